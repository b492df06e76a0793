// tw-agent driven by the official ACP SDK's client, with tw-dev-mcp as its
// MCP server and the fake LLM provider: a tool-using turn under permission.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Readable, Transform, Writable } from 'node:stream';
import { fileURLToPath } from 'node:url';
import * as acp from '@agentclientprotocol/sdk';

const binary = process.env.TW_BINARY_DIR;
const twAgent = path.join(binary, 'src', 'programs', 'tw-agent');
const twDevMcp = path.join(binary, 'src', 'programs', 'tw-dev-mcp');
const fakeLlm = path.join(binary, 'tests', 'support', 'tw-fake-llm');

// Starts the fake provider; resolves with its base URL.
function startFake(args = []) {
  const child = spawn(fakeLlm, ['--exit-on-stdin-eof', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (port) => resolve({ child, url: `http://127.0.0.1:${port.trim()}` }));
    child.once('error', reject);
  });
}

// tw-agent on the Anthropic route of `baseUrl`, with a clean environment.
function startAgent(home, baseUrl) {
  return spawn(twAgent, [], {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: {
      PATH: process.env.PATH,
      HOME: home,
      TW_AGENT_PROVIDER: 'anthropic',
      ANTHROPIC_API_KEY: 'test-key',
      ANTHROPIC_MODEL: 'claude-test',
      ANTHROPIC_BASE_URL: baseUrl,
      TW_AGENT_NO_HINTS: '1',
    },
  });
}

async function admin(url, route, body) {
  const r = await fetch(`${url}/_admin/${route}`, {
    method: body === undefined ? 'GET' : 'POST',
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(r.status, 200, `admin ${route}`);
  return r.json().catch(() => null);
}

function anthropicReply(content, stop) {
  return JSON.stringify({
    id: 'msg', type: 'message', role: 'assistant', content, stop_reason: stop,
    usage: { input_tokens: 12, output_tokens: 3 },
  });
}

test('a tool-using turn: permission allowed once, the tool runs, end_turn', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-interop-'));
  const fake = await startFake();
  let agent;
  try {
    await admin(fake.url, 'reply', {
      path: '/v1/messages',
      body: anthropicReply([{ type: 'tool_use', id: 'call_1', name: 'dev__shell', input: { command: 'echo interop-ok' } }], 'tool_use'),
    });
    await admin(fake.url, 'reply', {
      path: '/v1/messages',
      body: anthropicReply([{ type: 'text', text: 'all done' }], 'end_turn'),
    });

    agent = startAgent(dir, fake.url);
    const exited = new Promise((resolve) => agent.once('exit', (code) => resolve(code)));

    const updates = [];
    const permissions = [];
    const client = acp
      .client({ name: 'interop-client' })
      .onRequest(acp.methods.client.session.requestPermission, ({ params }) => {
        permissions.push(params);
        return { outcome: { outcome: 'selected', optionId: 'allow_once' } };
      })
      .onNotification(acp.methods.client.session.update, ({ params }) => {
        updates.push(params.update);
      })
      .onNotification('*', () => {});
    const connection = client.connect(acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout)));
    const peer = connection.agent;

    const init = await peer.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
    assert.equal(init.protocolVersion, 1);
    assert.equal(init.agentInfo.name, 'tw-agent');

    const session = await peer.request('session/new', {
      cwd: dir,
      mcpServers: [{ name: 'dev', command: twDevMcp, args: [], env: [] }],
    });
    assert.match(session.sessionId, /^ses_[0-9a-f]{16}$/);

    const answer = await peer.request('session/prompt', {
      sessionId: session.sessionId,
      prompt: [{ type: 'text', text: 'run the check' }],
    });
    assert.equal(answer.stopReason, 'end_turn');

    // One permission request, in the version-1 form, for the shell call.
    assert.equal(permissions.length, 1);
    assert.equal(permissions[0].toolCall.toolCallId, 'call_1');
    assert.equal(permissions[0].toolCall.title, 'dev__shell');
    assert.deepEqual(permissions[0].options.map((o) => o.optionId), ['allow_once', 'reject_once']);

    const tool = updates.filter((u) => u.toolCallId === 'call_1').map((u) => u.status);
    assert.deepEqual(tool, ['pending', 'in_progress', 'completed']);
    const completed = updates.find((u) => u.toolCallId === 'call_1' && u.status === 'completed');
    assert.match(completed.content[0].content.text, /interop-ok/);
    assert.deepEqual(completed.rawOutput, { isError: false });
    const message = updates.find((u) => u.sessionUpdate === 'agent_message_chunk');
    assert.equal(message.content.text, 'all done');

    // The tool's output went back to the model.
    const requests = await admin(fake.url, 'requests');
    assert.equal(requests.length, 2);
    assert.match(requests[1].body, /interop-ok/);

    agent.stdin.end();
    assert.equal(await exited, 0);
    agent = undefined;
  } finally {
    if (agent) agent.kill('SIGKILL');
    fake.child.stdin.end();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a tool call made while its tool server restarts waits for the restart and is answered', async () => {
  // The model's first call ends the tool server mid-call; its next call,
  // made at once, comes while the server is not yet due for its restart.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-interop-'));
  const config = path.join(dir, 'server.json');
  fs.writeFileSync(config, JSON.stringify({
    tools: [{ name: 'die' }, { name: 'echo' }],
    counter: path.join(dir, 'starts'),
    calls: { die: { type: 'exit', code: 1 }, echo: { type: 'echo' } },
  }));
  const server = fileURLToPath(new URL('./servers/mcp_test_server.mjs', import.meta.url));
  const fake = await startFake();
  let agent;
  try {
    await admin(fake.url, 'reply', {
      path: '/v1/messages',
      body: anthropicReply([{ type: 'tool_use', id: 'call_1', name: 't__die', input: {} }], 'tool_use'),
    });
    await admin(fake.url, 'reply', {
      path: '/v1/messages',
      body: anthropicReply([{ type: 'tool_use', id: 'call_2', name: 't__echo', input: { said: 'again' } }], 'tool_use'),
    });
    await admin(fake.url, 'reply', {
      path: '/v1/messages',
      body: anthropicReply([{ type: 'text', text: 'done' }], 'end_turn'),
    });
    agent = startAgent(dir, fake.url);
    const exited = new Promise((resolve) => agent.once('exit', (code) => resolve(code)));
    const updates = [];
    const client = acp
      .client({ name: 'interop-client' })
      .onRequest(acp.methods.client.session.requestPermission, () => ({ outcome: { outcome: 'selected', optionId: 'allow_once' } }))
      .onNotification(acp.methods.client.session.update, ({ params }) => { updates.push(params.update); })
      .onNotification('*', () => {});
    const peer = client.connect(acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout))).agent;
    await peer.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
    const session = await peer.request('session/new', {
      cwd: dir,
      mcpServers: [{ name: 't', command: process.execPath, args: [server, config], env: [] }],
    });
    const answer = await peer.request('session/prompt', {
      sessionId: session.sessionId,
      prompt: [{ type: 'text', text: 'go' }],
    });
    assert.equal(answer.stopReason, 'end_turn');
    const second = updates.find((u) => u.toolCallId === 'call_2' && u.status !== 'pending' && u.status !== 'in_progress');
    assert.equal(second?.status, 'completed', JSON.stringify(second));
    assert.match(second.content[0].content.text, /"said":"again"/);
    assert.equal(fs.readFileSync(path.join(dir, 'starts'), 'utf8'), '2');
    // What went back to the model: the answer of the restarted server.
    const requests = await admin(fake.url, 'requests');
    assert.equal(requests.length, 3);
    assert.doesNotMatch(requests[2].body, /recovering/);
    assert.match(requests[2].body, /\\"said\\":\\"again\\"/);
    agent.stdin.end();
    assert.equal(await exited, 0);
    agent = undefined;
  } finally {
    if (agent) agent.kill('SIGKILL');
    fake.child.stdin.end();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('session/cancel written together with session/prompt cancels that prompt', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-interop-'));
  // Nothing listens on the provider's port: the cancelled prompt never calls it.
  const agent = startAgent(dir, 'http://127.0.0.1:9');
  try {
    const exited = new Promise((resolve) => agent.once('exit', (code) => resolve(code)));
    const replies = new Map();
    const waiters = new Map();
    readline.createInterface({ input: agent.stdout }).on('line', (line) => {
      const message = JSON.parse(line);
      if (message.id === undefined || message.method !== undefined) return;
      replies.set(message.id, message);
      waiters.get(message.id)?.(message);
    });
    const reply = (id) => (replies.has(id) ? Promise.resolve(replies.get(id)) : new Promise((r) => waiters.set(id, r)));
    const line = (value) => JSON.stringify(value) + '\n';

    agent.stdin.write(line({ jsonrpc: '2.0', id: 1, method: 'session/new', params: { cwd: dir, mcpServers: [] } }));
    const sessionId = (await reply(1)).result.sessionId;
    agent.stdin.write(
      line({ jsonrpc: '2.0', id: 2, method: 'session/prompt', params: { sessionId, prompt: [{ type: 'text', text: 'hi' }] } }) +
        line({ jsonrpc: '2.0', method: 'session/cancel', params: { sessionId } }),
    );
    assert.deepEqual((await reply(2)).result, { stopReason: 'cancelled' });
    agent.stdin.end();
    assert.equal(await exited, 0);
  } finally {
    agent.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// A model call of 32 s, longer than the keepalive period: the SDK's client
// (with only the handlers a plain client has) reports no error for anything
// tw-agent writes, and tw-agent's stdout is never silent for more than 31 s.
// The period is a fixed 30 s in the program, so this takes real time.
test('a 32 s model call: keepalives a plain ACP client accepts, then end_turn', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-interop-'));
  const fake = await startFake(['--max-delay-secs', '60']);
  let agent;
  const errors = [];
  const consoleError = console.error;
  try {
    await admin(fake.url, 'reply', {
      path: '/v1/messages',
      delay_ms: 32000,
      body: anthropicReply([{ type: 'text', text: 'slow but done' }], 'end_turn'),
    });
    agent = startAgent(dir, fake.url);
    const exited = new Promise((resolve) => agent.once('exit', (code) => resolve(code)));
    // When each piece of tw-agent's output arrived, and the lines themselves.
    const arrivals = [];
    let written = '';
    const tap = new Transform({
      transform(chunk, _encoding, done) {
        arrivals.push(Date.now());
        written += chunk;
        done(null, chunk);
      },
    });
    agent.stdout.pipe(tap);
    // The SDK reports what it cannot handle through console.error.
    console.error = (...args) => { errors.push(args); };

    const updates = [];
    const client = acp
      .client({ name: 'plain-client' })
      .onNotification(acp.methods.client.session.update, ({ params }) => { updates.push(params.update); });
    const peer = client.connect(acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(tap))).agent;
    await peer.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
    const session = await peer.request('session/new', { cwd: dir, mcpServers: [] });

    const sent = Date.now();
    const answer = await peer.request('session/prompt', {
      sessionId: session.sessionId,
      prompt: [{ type: 'text', text: 'take your time' }],
    });
    const answered = Date.now();
    assert.equal(answer.stopReason, 'end_turn');
    assert.equal(updates.find((u) => u.sessionUpdate === 'agent_message_chunk')?.content.text, 'slow but done');
    assert.deepEqual(errors, []);

    const lines = written.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
    const keepalives = lines.filter((m) => m.method === '_tarnwick/keepalive');
    assert.ok(keepalives.length >= 1, 'no keepalive during a 32 s call');
    assert.deepEqual(keepalives[0].params, { sessionId: session.sessionId });
    assert.equal(lines.filter((m) => m.params?.update?.sessionUpdate === 'keepalive').length, 0);

    // The keepalive broke the call's silence: it came before the answer.
    // How long the silences were is a figure of this run, not an assertion:
    // the 30 s period itself is proven on a manual clock in the unit tests,
    // and a loaded machine may hold any process up for a second or two.
    const keepaliveAt = lines.findIndex((m) => m.method === '_tarnwick/keepalive');
    const answerAt = lines.findIndex((m) => m.result?.stopReason === 'end_turn');
    assert.ok(keepaliveAt >= 0 && keepaliveAt < answerAt, 'no keepalive before the answer');
    const during = [sent, ...arrivals.filter((t) => t >= sent && t <= answered), answered];
    const longest = Math.max(...during.slice(1).map((t, i) => t - during[i]));
    assert.ok(longest < answered - sent, `stdout silent for the whole call (${longest} ms)`);
    assert.ok(answered - sent >= 32000, `the call took only ${answered - sent} ms`);
    console.log(`# longest silence of stdout during the ${answered - sent} ms call: ${longest} ms`);

    agent.stdin.end();
    assert.equal(await exited, 0);
    agent = undefined;
  } finally {
    console.error = consoleError;
    if (agent) agent.kill('SIGKILL');
    fake.child.stdin.end();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
