// Long-run benchmark: does what tw-harness keeps grow with the sessions it has
// made? (Run through bench/harness/harness_session_memory.sh, which builds the
// programs and sets TW_BINARY_DIR.)
//
// One harness, one long-lived tw-fake-acp-agent that advertises session/close
// and numbers its sessions, --session-policy thread, --multiple-event-handling
// queue, --max-turns-per-session 3. The owner posts MENTIONS mentions, at most
// WINDOW of them not yet prompted at a time: one in ten starts a new thread,
// the others reply in one of the 64 newest threads (so threads go past the
// agent's 32 thread sessions and are closed as least recently used, come back
// later, and sessions rotate every third turn).
//
// The fake relay's store is emptied (the channel's own events put back) at
// every sample: its queries scan the whole store, and a store of every
// mention, answer and mark made a long run crawl. The harness keeps none of
// those events; a reply whose root has gone is still a reply in its thread.
//
// Heap in use is the allocator's own figure: every EVERY mentions (once each
// of them was prompted) gdb attaches to the harness and calls glibc's
// malloc_stats(), whose "in use bytes" (all arenas and mmapped blocks) the
// harness prints on its stderr. No preload library and nothing in the
// harness itself; the harness is paused for the moment of the call.
//
// Printed: heap in use at each sample, and the growth after the warm-up
// (WARMUP mentions) in kB per 10,000 mentions: the least-squares slope, and
// the mean difference of samples 12,000 mentions apart, which takes out the
// saw-tooth of the relay connection's duplicate filter (two generations of
// 12,000 ids); with the sessions the harness opened and closed.
//
// Usage: node bench/harness/harness_session_memory.mjs [--mentions N] [--warmup N] [--every N] [--window N]
//                                              [--harness PATH_TO_TW_HARNESS]
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { finalizeEvent } from '../../tests/interop/peers.mjs';
import { admin, bounded, ownerMessage, programs, relayWithChannel, submit, until } from '../../tests/e2e/fixture.mjs';
import { benchOptions, benchRun } from './harness_turns.mjs';

const options = benchOptions({ mentions: 22000, warmup: 2000, every: 500, window: 4, harness: programs.twHarness },
  'harness', '[--mentions N] [--warmup N] [--every N] [--window N] [--harness PATH_TO_TW_HARNESS]');

// A small deterministic generator (mulberry32), so runs are alike.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// The harness's heap in use, in bytes, from malloc_stats() called through gdb.
async function heapInUse(harness) {
  const before = harness.stderrText.length;
  execFileSync('gdb', ['-q', '-batch', '-p', String(harness.pid), '-ex', 'call (void) malloc_stats()'],
    { stdio: 'ignore', timeout: 60000 });
  const report = await until(() => {
    const text = harness.stderrText.slice(before);
    const m = /Total \(incl\. mmap\):\s*\nsystem bytes\s*=\s*\d+\s*\nin use bytes\s*=\s*(\d+)/.exec(text);
    return m ? Number(m[1]) : undefined;
  }, 'the allocator\'s report on the harness\'s stderr', 30000);
  return report;
}

const kSpan = 12000;

function slope(points) {
  const n = points.length;
  const mx = points.reduce((s, p) => s + p.x, 0) / n;
  const my = points.reduce((s, p) => s + p.y, 0) / n;
  let num = 0;
  let den = 0;
  for (const p of points) {
    num += (p.x - mx) * (p.y - my);
    den += (p.x - mx) ** 2;
  }
  return den === 0 ? 0 : num / den;
}

await benchRun(`; ${options.mentions} mentions, harness ${options.harness}`, async (run) => {
  const road = await relayWithChannel(run);
  const { agent, owner, auth, relay, channel } = road;
  const channelEvents = await admin(relay.url, 'events', {});
  const script = path.join(run.dir, 'agent.json');
  fs.writeFileSync(script, JSON.stringify({
    initialize: { protocolVersion: 1, agentInfo: { name: 'fake-agent' }, agentCapabilities: { sessionCapabilities: { close: {} } } },
    numbered_sessions: true,
  }));
  const harness = run.spawn(
    options.harness,
    ['--agent-owner', owner.pk, '--agent-command', programs.fakeAcpAgent, '--agent-args', script, '--agents', '1',
      '--no-typing', '--session-policy', 'thread', '--multiple-event-handling', 'queue', '--max-turns-per-session', '3'],
    run.env({ TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, TW_AUTH_TAG: auth.text, NO_COLOR: '1',
      SPDLOG_LEVEL: 'tw_harness=info,pool=info' }),
  );
  // Only what the benchmark needs of the log: the ids prompted, the sessions
  // opened and closed, the holds.
  const prompted = new Set();
  let started = false;
  let opened = 0;
  let closed = 0;
  let holds = 0;
  let waiter;
  readline.createInterface({ input: harness.stdout }).on('line', (line) => {
    if (line.includes('presence set to online')) started = true;
    if (line.includes('created session ')) opened += 1;
    if (line.includes('closed session ')) closed += 1;
    if (line.includes('busy-owner hold')) holds += 1;
    const m = /turn delivered Tarnwick events for channel [0-9a-f-]+: ([0-9a-f,]+)/.exec(line);
    if (m) for (const id of m[1].split(',')) prompted.add(id);
    if (waiter) waiter();
  });
  const changed = () => new Promise((resolve) => { waiter = resolve; });
  await until(() => (started ? true : undefined), `the harness to start\n${harness.stderrText}`, 60000);

  const next = random(92);
  const roots = [];
  const outstanding = [];
  const samples = [];
  const t0 = Date.now();
  for (let i = 1; i <= options.mentions; i += 1) {
    let event;
    if (roots.length === 0 || next() < 0.1) {
      event = ownerMessage(owner, agent, channel, `mention ${i}: a new thread`);
      roots.push(event.id);
      if (roots.length > 64) roots.shift();
    } else {
      const root = roots[Math.floor(next() * roots.length)];
      event = finalizeEvent({
        kind: 9, created_at: Math.floor(Date.now() / 1000),
        tags: [['h', channel], ['p', agent.pk], ['e', root, '', 'root'], ['e', root, '', 'reply']],
        content: `mention ${i} in a thread`,
      }, owner.sk);
    }
    await submit(relay.url, owner, event);
    outstanding.push(event.id);
    while (outstanding.length >= options.window || (i % options.every === 0 && outstanding.length > 0)) {
      while (outstanding.length > 0 && prompted.has(outstanding[0])) prompted.delete(outstanding.shift());
      if (outstanding.length < options.window && (i % options.every !== 0 || outstanding.length === 0)) break;
      await bounded(changed(), `mention ${i - outstanding.length + 1} to be prompted`, 120000);
    }
    if (i % options.every === 0) {
      await admin(relay.url, 'clear_log', {});
      await admin(relay.url, 'clear', {});
      await admin(relay.url, 'seed', channelEvents);
      const heap = await heapInUse(harness);
      samples.push({ x: i, y: heap });
      console.log(`${String(i).padStart(6)} mentions: heap in use ${(heap / 1024).toFixed(0).padStart(7)} kB; ` +
        `sessions opened ${opened}, closed ${closed}; holds ${holds}; ${((Date.now() - t0) / 1000).toFixed(0)} s`);
    }
  }
  const after = samples.filter((s) => s.x >= options.warmup);
  const perTen = slope(after) * 10000 / 1024;
  const first = after[0];
  const last = after[after.length - 1];
  console.log(`heap in use after the warm-up: ${(first.y / 1024).toFixed(0)} kB at ${first.x} mentions, ` +
    `${(last.y / 1024).toFixed(0)} kB at ${last.x}; growth ${perTen.toFixed(0)} kB per 10,000 mentions ` +
    `(least squares over ${after.length} samples); sessions opened ${opened}, closed ${closed}; holds ${holds}`);
  // The relay connection's duplicate filter turns over every 12,000 ids in a
  // saw-tooth; samples 12,000 mentions apart are at the same point of it
  // whenever a mention brings a whole number of ids.
  const at = new Map(samples.map((s) => [s.x, s.y]));
  const pairs = after.filter((s) => at.has(s.x + kSpan)).map((s) => at.get(s.x + kSpan) - s.y);
  if (pairs.length > 0) {
    const mean = pairs.reduce((a, b) => a + b, 0) / pairs.length;
    console.log(`growth between samples ${kSpan} mentions apart (the filter's turnover taken out): ` +
      `${(mean / 1024 * 10000 / kSpan).toFixed(0)} kB per 10,000 mentions (mean of ${pairs.length} pairs, ` +
      `least ${(Math.min(...pairs) / 1024 * 10000 / kSpan).toFixed(0)}, most ${(Math.max(...pairs) / 1024 * 10000 / kSpan).toFixed(0)})`);
  }
  await submit(relay.url, owner, ownerMessage(owner, agent, channel, '!shutdown'));
  await bounded(harness.exited, 'the harness to stop', 90000);
});
