// Sessions of one tw-agent prompted at once against a slow model: each
// answer should take the model's time, whatever the number of sessions
// (no model call waits behind another session's).
//
//   node bench/agent/tw_agent_parallel_prompts.mjs TW_FAKE_LLM SESSIONS MODEL_MS TW_AGENT [BASELINE_TW_AGENT]
//
// The loopback fake provider answers every call after MODEL_MS; SESSIONS
// sessions are opened, then all prompted in the same moment. Printed for
// each tw-agent binary: the time from the prompts to each answer, the
// slowest, and how it compares with the model's time.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startAgent, startFake } from './tw_agent_bench.mjs';

const [fakeLlm, sessionsText, modelMsText, ...agentPrograms] = process.argv.slice(2);
const sessions = Number(sessionsText);
const modelMs = Number(modelMsText);

async function measure(agentProgram) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-parallel-bench-'));
  const fake = await startFake(fakeLlm);
  const { agent, send, ok } = startAgent(agentProgram, fake.url, tmp);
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
