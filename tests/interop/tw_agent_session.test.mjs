// tw-agent driven by the official ACP SDK's client (stable v1 entry):
// initialize, session/new with an MCP server built on the MCP SDK,
// session/set_model and session/cancel. The replies are checked with the
// SDK's own schemas for v1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Readable, Writable } from 'node:stream';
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
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  return { child, exited, stream, stderr: () => stderr };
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
      const model = await ctx.request('session/set_model', { sessionId: session.sessionId, modelId: ' other ' });
      await ctx.notify('session/cancel', { sessionId: session.sessionId });
      // The connection still answers after the notification.
      const again = await ctx.request('session/set_model', { sessionId: session.sessionId, modelId: 'claude-test' });
      return { init, session, refused, model, again };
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
    assert.deepEqual(outcome.session.models, {
      availableModels: [{ modelId: 'claude-test', name: 'claude-test' }],
      currentModelId: 'claude-test',
    });
    assert.ok(outcome.refused, 'a relative cwd is refused');
    assert.equal(outcome.refused.code, -32602);
    assert.equal(outcome.refused.message, 'session/new: cwd must be an absolute path');
    assert.deepEqual(outcome.model, { sessionId: outcome.session.sessionId, modelId: ' other ' });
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
