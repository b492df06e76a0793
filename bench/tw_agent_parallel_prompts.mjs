// Sessions of one tw-agent prompted at once against a slow model: each
// answer should take the model's time, whatever the number of sessions
// (no model call waits behind another session's).
//
//   node bench/tw_agent_parallel_prompts.mjs TW_FAKE_LLM SESSIONS MODEL_MS TW_AGENT [BASELINE_TW_AGENT]
//
// The loopback fake provider answers every call after MODEL_MS; SESSIONS
// sessions are opened, then all prompted in the same moment. Printed for
// each tw-agent binary: the time from the prompts to each answer, the
// slowest, and how it compares with the model's time.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

const [fakeLlm, sessionsText, modelMsText, ...agentPrograms] = process.argv.slice(2);
const sessions = Number(sessionsText);
const modelMs = Number(modelMsText);

async function startFake() {
  const child = spawn(fakeLlm, ['--exit-on-stdin-eof'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const rl = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve) => rl.once('line', (l) => resolve(Number(l))));
  return { child, url: `http://127.0.0.1:${port}` };
}

async function measure(agentProgram) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-parallel-bench-'));
  const fake = await startFake();
  const agent = spawn(agentProgram, [], {
    env: {
      PATH: process.env.PATH,
      HOME: tmp,
      TW_AGENT_PROVIDER: 'anthropic',
      ANTHROPIC_API_KEY: 'bench',
      ANTHROPIC_MODEL: 'claude-bench',
      ANTHROPIC_BASE_URL: fake.url,
      TW_AGENT_NO_HINTS: '1',
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  agent.stderr.resume();
  const waiting = new Map();
  let nextId = 1;
  readline.createInterface({ input: agent.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.method === undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  });
  const send = (method, params) => {
    const id = nextId++;
    const answered = new Promise((resolve) => waiting.set(id, resolve));
    agent.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    return answered;
  };
  const ok = (msg, what) => {
    if (msg.error) throw new Error(`${what}: ${msg.error.message}`);
    return msg.result;
  };
  const reply = await fetch(`${fake.url}/_admin/reply`, {
    method: 'POST',
    body: JSON.stringify({
      path: '/v1/messages',
      times: sessions,
      delay_ms: modelMs,
      body: JSON.stringify({ id: 'm', type: 'message', role: 'assistant', content: [{ type: 'text', text: 'slow' }], stop_reason: 'end_turn' }),
    }),
  });
  if (!reply.ok) throw new Error(`admin reply: ${reply.status}`);

  ok(await send('initialize', { protocolVersion: 1, clientCapabilities: {} }), 'initialize');
  const ids = [];
  for (let i = 0; i < sessions; i++) ids.push(ok(await send('session/new', { cwd: tmp, mcpServers: [] }), 'session/new').sessionId);
  const start = Date.now();
  const times = await Promise.all(ids.map(async (sessionId) => {
    const answer = ok(await send('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'hi' }] }), 'prompt');
    if (answer.stopReason !== 'end_turn') throw new Error(`stopReason ${answer.stopReason}`);
    return Date.now() - start;
  }));
  times.sort((a, b) => a - b);
  console.log(agentProgram);
  console.log(`  answers after (ms): ${times.join(' ')}`);
  console.log(`  slowest: ${times[times.length - 1]} ms (${(times[times.length - 1] / modelMs).toFixed(2)} x the model's time)`);
  agent.stdin.end();
  fake.child.stdin.end();
  await new Promise((resolve) => agent.once('exit', resolve));
  fs.rmSync(tmp, { recursive: true, force: true });
}

async function main() {
  console.log(`${sessions} sessions prompted at once, the model answers each call after ${modelMs} ms`);
  for (const agentProgram of agentPrograms) await measure(agentProgram);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
