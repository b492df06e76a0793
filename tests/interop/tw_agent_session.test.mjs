// tw-agent driven by the official ACP SDK's client (stable v1 entry):
// initialize, session/new with an MCP server built on the MCP SDK,
// session/set_model, session/cancel and session/close (with tw-dev-mcp as
// the session's tool server). The replies are checked with the SDK's own
// schemas for v1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Readable, Transform, Writable } from 'node:stream';
import { fileURLToPath, pathToFileURL } from 'node:url';
import * as acp from '@agentclientprotocol/sdk';
import { binaryDir } from './bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const agentProgram = path.join(binaryDir, 'src', 'programs', 'tw-agent');
// The schemas the SDK validates v1 messages with (not among its exports).
const schemas = await import(pathToFileURL(path.join(here, 'node_modules', '@agentclientprotocol', 'sdk', 'dist', 'v1', 'schema', 'zod.gen.js')).href);

// Starts tw-agent with a configuration that never reaches a provider.
function startAgent(home) {
  const child = spawn(agentProgram, [], {
    env: {
      TW_AGENT_PROVIDER: 'anthropic',
      ANTHROPIC_API_KEY: 'test-key',
      ANTHROPIC_MODEL: 'claude-test',
      ANTHROPIC_BASE_URL: 'http://127.0.0.1:9',
      TW_AGENT_NO_HINTS: '1',
      HOME: home,
      PATH: process.env.PATH,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  // What the agent writes, as written: the SDK's client takes some error
  // answers for success, so the suite reads the answers on the wire too.
  let written = '';
  const tap = new Transform({
    transform(chunk, _encoding, done) {
      written += chunk;
      done(null, chunk);
    },
  });
  child.stdout.pipe(tap);
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(tap));
  const wire = () => written.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  return { child, exited, stream, stderr: () => stderr, wire };
}

// Resolves with the result of `op`, or fails once `ms` have passed.
function within(ms, op) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms`)), ms); });
  return Promise.race([op, limit]).finally(() => clearTimeout(timer));
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The processes whose parent is `pid`.
function childrenOf(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;  // gone meanwhile
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[1]) === pid) out.push(Number(entry));
  }
  return out;
}

// Polls `done` every 10 ms; true once it holds, false when `ms` passed first.
async function pollUntil(ms, done) {
  const until = Date.now() + ms;
  for (;;) {
    if (done()) return true;
    if (Date.now() >= until) return false;
    await new Promise((r) => setTimeout(r, 10));
  }
}

test('initialize, session/new with an MCP server, set_model and cancel', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-acp-'));
  const agent = startAgent(dir);
  try {
    const pidFile = path.join(dir, 'server.pid');
    const serverConfig = path.join(dir, 'server.json');
    fs.writeFileSync(serverConfig, JSON.stringify({ tools: [{ name: 'echo' }], pidFile }));

    const outcome = await within(60000, acp.client().connectWith(agent.stream, async (ctx) => {
      const init = await ctx.request('initialize', { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
      const session = await ctx.request('session/new', {
        cwd: dir,
        mcpServers: [{
          name: 'sdk',
          command: process.execPath,
          args: [path.join(here, 'servers', 'mcp_test_server.mjs'), serverConfig],
          env: [{ name: 'SDK_SERVER', value: '1' }],
        }],
      });
      const refused = await ctx.request('session/new', { cwd: 'relative', mcpServers: [] }).then(() => null, (e) => e);
      const model = await ctx.request('session/set_model', { sessionId: session.sessionId, modelId: 'claude-opus-4-5' });
      const notOffered = await ctx.request('session/set_model', { sessionId: session.sessionId, modelId: ' other ' })
        .then(() => null, (e) => e);
      await ctx.notify('session/cancel', { sessionId: session.sessionId });
      // The connection still answers after the notification.
      const again = await ctx.request('session/set_model', { sessionId: session.sessionId, modelId: 'claude-test' });
      return { init, session, refused, model, notOffered, again };
    }));

    // The SDK's schemas accept the replies; defaults would hide a faulty
    // capability or info object, so those are checked on their own too.
    schemas.zInitializeResponse.parse(outcome.init);
    schemas.zAgentCapabilities.parse(outcome.init.agentCapabilities);
    schemas.zImplementation.parse(outcome.init.agentInfo);
    assert.equal(outcome.init.protocolVersion, 1);
    assert.deepEqual(outcome.init.agentInfo, { name: 'tw-agent', version: '0.1.0' });
    assert.equal(outcome.init.agentCapabilities.loadSession, false);

    schemas.zNewSessionResponse.parse(outcome.session);
    assert.match(outcome.session.sessionId, /^ses_[0-9a-f]{16}$/);
    // At an endpoint other than Anthropic's own only the configured model is
    // offered; set_model still takes any model such an endpoint may serve.
    assert.deepEqual(outcome.session.models, {
      availableModels: [{ modelId: 'claude-test', name: 'claude-test' }],
      currentModelId: 'claude-test',
    });
    assert.ok(outcome.refused, 'a relative cwd is refused');
    assert.equal(outcome.refused.code, -32602);
    assert.equal(outcome.refused.message, 'session/new: cwd must be an absolute path');
    assert.deepEqual(outcome.model, { sessionId: outcome.session.sessionId, modelId: 'claude-opus-4-5' });
    assert.equal(outcome.notOffered?.code, -32602);
    assert.equal(outcome.notOffered?.message, 'session/set_model: model not offered:  other ');
    assert.deepEqual(outcome.again, { sessionId: outcome.session.sessionId, modelId: 'claude-test' });

    // The MCP server ran for the session and goes with the agent.
    const [serverPid] = fs.readFileSync(pidFile, 'utf8').trim().split('\n').map(Number);
    assert.ok(serverPid > 0);
    agent.child.stdin.end();
    const exit = await within(30000, agent.exited);
    assert.deepEqual(exit, { code: 0, signal: null }, agent.stderr());
    for (let i = 0; i < 100 && alive(serverPid); i += 1) await new Promise((r) => setTimeout(r, 50));
    assert.equal(alive(serverPid), false);
  } finally {
    agent.child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('initialize advertises session/close; a closed session ends its tool server; unknown sessions close', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-acp-close-'));
  const agent = startAgent(dir);
  try {
    const tmp = path.join(dir, 'tmp');
    fs.mkdirSync(tmp);
    const devMcp = path.join(binaryDir, 'src', 'programs', 'tw-dev-mcp');
    const outcome = await within(60000, acp.client().connectWith(agent.stream, async (ctx) => {
      const init = await ctx.request(acp.methods.agent.initialize, { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
      const session = await ctx.request(acp.methods.agent.session.new, {
        cwd: dir,
        mcpServers: [{ name: 'dev', command: devMcp, args: [], env: [{ name: 'TMPDIR', value: tmp }] }],
      });
      const servers = childrenOf(agent.child.pid);
      const foldersBefore = fs.readdirSync(tmp);

      // Closing the live session: its answer, then its server gone, all
      // within 2 s of the request.
      const asked = Date.now();
      const closed = await ctx.request(acp.methods.agent.session.close, { sessionId: session.sessionId });
      const gone = await pollUntil(Math.max(0, 2000 - (Date.now() - asked)), () => servers.every((pid) => !alive(pid)));
      const foldersAfter = fs.readdirSync(tmp);

      const unknown = await ctx.request(acp.methods.agent.session.close, { sessionId: 'ses_0000000000000000' });
      const again = await ctx.request(acp.methods.agent.session.close, { sessionId: session.sessionId });
      const late = await ctx.request('session/set_model', { sessionId: session.sessionId, modelId: 'm' })
        .then(() => null, (e) => e);
      return { init, session, servers, foldersBefore, closed, gone, foldersAfter, unknown, again, late };
    }));

    schemas.zInitializeResponse.parse(outcome.init);
    schemas.zAgentCapabilities.parse(outcome.init.agentCapabilities);
    assert.deepEqual(outcome.init.agentCapabilities.sessionCapabilities, { close: {} });
    schemas.zSessionCapabilities.parse(outcome.init.agentCapabilities.sessionCapabilities);

    assert.equal(outcome.servers.length, 1, 'one tool server under the agent');
    assert.ok(outcome.foldersBefore.length > 0, 'tw-dev-mcp made its temporary folders');
    schemas.zCloseSessionResponse.parse(outcome.closed);
    assert.deepEqual(outcome.closed, {});
    assert.ok(outcome.gone, `tool server ${outcome.servers} still running 2 s after session/close`);
    assert.deepEqual(outcome.foldersAfter, [], 'the tool server removed its temporary folders');
    assert.deepEqual(outcome.unknown, {});
    assert.deepEqual(outcome.again, {});
    assert.equal(outcome.late?.code, -32602);
    assert.equal(outcome.late?.message, 'session/set_model: unknown session');

    // On the wire every close was a success (the client would also take
    // -32002 for one): the answers come in request order, the closes third
    // to fifth.
    const answers = agent.wire().filter((m) => m.method === undefined);
    assert.deepEqual(answers.slice(2, 5).map((m) => [m.result, m.error]), [[{}, undefined], [{}, undefined], [{}, undefined]]);

    agent.child.stdin.end();
    const exit = await within(30000, agent.exited);
    assert.deepEqual(exit, { code: 0, signal: null }, agent.stderr());
  } finally {
    agent.child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
