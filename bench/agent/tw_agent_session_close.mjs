// What tw-agent holds across many sessions opened and closed, each with
// tw-dev-mcp as its tool server, against the loopback fake provider.
//
//   node bench/agent/tw_agent_session_close.mjs TW_AGENT TW_DEV_MCP TW_FAKE_LLM [CYCLES]
//
// One tw-agent serves CYCLES (default 200) rounds of session/new (one
// tw-dev-mcp), one prompt and session/close. Every other round closes the
// session while its prompt still waits for the provider (a reply held back
// 10 s), so the close cancels it; the others close an idle session after its
// turn ended. Then 50 sessions are opened, prompted once and kept (what an
// agent held before it closed sessions), and closed together. Printed:
// tw-agent's resident size (VmRSS) and its open descriptors, its child
// processes and the entries in the TMPDIR it and its servers use, at the
// start, with one idle session open, after that session was closed, after
// 50, 100, ... rounds, with the 50 kept sessions and after their close; then
// the longest close.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { childProcesses, startAgent, startFake, statusKb } from './tw_agent_bench.mjs';

const [agentProgram, devMcp, fakeLlm, cyclesText] = process.argv.slice(2);
const cycles = Number(cyclesText ?? 200);

// The child processes of `pid` and their resident sizes together.
function childrenOf(pid) {
  const children = childProcesses(pid);
  let rssKb = 0;
  for (const c of children) {
    try {
      rssKb += statusKb(c.pid, 'VmRSS') || 0;
    } catch {}
  }
  return { n: children.length, rssKb };
}

async function main() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-close-bench-'));
  const serverTmp = path.join(tmp, 'tmp');
  fs.mkdirSync(serverTmp);
  const fake = await startFake(fakeLlm);
  const { agent, send, ok: expectOk } = startAgent(agentProgram, fake.url, tmp, { TMPDIR: serverTmp });
  const sample = (label) => {
    const row = {
      label,
      rssKb: statusKb(agent.pid, 'VmRSS'),
      fds: fs.readdirSync(`/proc/${agent.pid}/fd`).length,
      children: childrenOf(agent.pid),
      tmp: fs.readdirSync(serverTmp).length,
    };
    console.log(
      `${row.label.padEnd(28)} ${(row.rssKb / 1024).toFixed(1).padStart(8)} MB ${String(row.fds).padStart(6)} fds ` +
        `${String(row.children.n).padStart(4)} children (${(row.children.rssKb / 1024).toFixed(1).padStart(6)} MB) ` +
        `${String(row.tmp).padStart(4)} in TMPDIR`,
    );
    return row;
  };
  const hold = async () => {
    const r = await fetch(`${fake.url}/_admin/reply`, {
      method: 'POST',
      body: JSON.stringify({ path: '/v1/messages', delay_ms: 10000, body: JSON.stringify({ id: 'm', type: 'message', role: 'assistant', content: [{ type: 'text', text: 'late' }], stop_reason: 'end_turn' }) }),
    });
    if (!r.ok) throw new Error(`admin reply: ${r.status}`);
  };
  const open = async () =>
    expectOk(await send('session/new', { cwd: tmp, mcpServers: [{ name: 'dev', command: devMcp, args: [], env: [{ name: 'TMPDIR', value: serverTmp }] }] }), 'session/new').sessionId;
  const prompt = (sessionId) => send('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'hi' }] });

  expectOk(await send('initialize', { protocolVersion: 1, clientCapabilities: {} }), 'initialize');
  console.log('checkpoint                       tw-agent RSS');
  sample('start');
  const first = await open();
  expectOk(await prompt(first), 'prompt');
  sample('one idle session');
  expectOk(await send('session/close', { sessionId: first }), 'session/close');
  sample('that session closed');

  let longestCloseMs = 0;
  let cancelled = 0;
  for (let i = 1; i <= cycles; i++) {
    const sid = await open();
    let started;
    if (i % 2 === 0) {
      await hold();
      const running = prompt(sid);
      await new Promise((r) => setTimeout(r, 50));
      started = Date.now();
      const closed = send('session/close', { sessionId: sid });
      const answer = expectOk(await running, 'prompt');
      if (answer.stopReason === 'cancelled') cancelled += 1;
      expectOk(await closed, 'session/close');
    } else {
      expectOk(await prompt(sid), 'prompt');
      started = Date.now();
      expectOk(await send('session/close', { sessionId: sid }), 'session/close');
    }
    longestCloseMs = Math.max(longestCloseMs, Date.now() - started);
    if (i % 50 === 0) sample(`after ${i} open+close`);
  }
  const kept = [];
  for (let i = 0; i < 50; i++) {
    const sid = await open();
    expectOk(await prompt(sid), 'prompt');
    kept.push(sid);
  }
  const keptRow = sample('50 idle sessions kept');
  const servers = keptRow.children.n;
  await Promise.all(kept.map(async (sid) => expectOk(await send('session/close', { sessionId: sid }), 'session/close')));
  sample('those 50 closed');
  console.log(`the 50 kept sessions' servers: ${servers} processes`);
  console.log(`prompts cancelled by their close: ${cancelled} of ${Math.floor(cycles / 2)}; longest close: ${longestCloseMs} ms`);
  agent.stdin.end();
  await new Promise((r) => agent.on('close', r));
  fake.child.stdin.end();
  fs.rmSync(tmp, { recursive: true, force: true });
}

await main();
