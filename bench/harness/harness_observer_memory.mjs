// Whole-process benchmark: what tw-harness keeps in memory after big updates
// with the relay observer on. (Run through bench/harness/harness_observer_memory.sh,
// which builds the programs and sets TW_BINARY_DIR.)
//
// One harness with AGENTS agents (tw-fake-acp-agent) and --relay-observer,
// one channel per agent. Each round the owner posts in every channel at once;
// each agent answers its prompt with one session/update line of MB megabytes
// (a tool_call_update holding 10 KB text blocks), which goes whole to the
// observer as acp_read. The harness runs with
// GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072, so that blocks of that
// size and more go back to the system when freed and the resident size shows
// what the harness keeps rather than what the allocator caches.
//
// Reported per binary: the resident size (VmRSS) of the idle harness (its
// agents started, no turn yet) and SETTLE seconds after each round's last
// turn ended, the peak (VmHWM), and after the last round its distance from
// the idle size and its growth over the round before.
//
// Usage: node bench/harness/harness_observer_memory.mjs [--rounds N] [--agents N] [--mb N] [--settle S]
//                                               [--baseline PATH_TO_TW_HARNESS]
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {
  admin, attestation, bounded, keyPair, ownerMessage, programs, seedChannel, submit, until,
} from '../../tests/e2e/fixture.mjs';
import { benchOptions, benchRun, bigUpdate, turnCleared } from './harness_turns.mjs';

const sleep = (t) => new Promise((r) => setTimeout(r, t));
const mib = (kib) => (kib / 1024).toFixed(1);

// VmRSS and VmHWM of `pid`, in KiB.
function memoryOf(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  return { rss: field('VmRSS'), hwm: field('VmHWM') };
}

async function measure(run, relay, relayKey, harnessBinary, name) {
  const agent = keyPair();
  const owner = keyPair();
  const auth = attestation(owner, agent);
  const channels = [];
  for (let i = 0; i < options.agents; ++i) channels.push(await seedChannel(relay.url, relayKey, [agent, owner]));
  const script = path.join(run.dir, `${name}.json`);
  fs.writeFileSync(script, JSON.stringify({
    methods: { 'session/prompt': { steps: [{ update: bigUpdate(options.mb) }], result: { stopReason: 'end_turn' } } },
  }));
  const harness = run.spawn(
    harnessBinary,
    ['--agent-owner', owner.pk, '--agent-command', programs.fakeAcpAgent, '--agent-args', script,
      '--agents', String(options.agents), '--relay-observer'],
    run.env({ TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, TW_AUTH_TAG: auth.text, NO_COLOR: '1',
      GLIBC_TUNABLES: 'glibc.malloc.mmap_threshold=131072', SPDLOG_LEVEL: process.env.BENCH_LOG ?? 'tw_harness=info' }),
  );
  let out = '';
  readline.createInterface({ input: harness.stdout }).on('line', (line) => {
    out += line + '\n';
    if (process.env.BENCH_LOG) console.error(`[${name}] ${line}`);
  });
  await until(() => (out.includes('presence set to online') ? true : undefined), `the harness to start\n${out}${harness.stderrText}`);
  await sleep(options.settle * 1000);
  const rows = [{ what: 'idle', ...memoryOf(harness.pid) }];
  for (let round = 1; round <= options.rounds; ++round) {
    await admin(relay.url, 'clear_log', {});
    const posts = channels.map((c) => ownerMessage(owner, agent, c, `round ${round}`));
    await Promise.all(posts.map((e) => submit(relay.url, owner, e)));
    await Promise.all(posts.map((e, i) => turnCleared(relay.url, agent, e.id, `the turn in channel ${i}, round ${round}\n${out}`)));
    await sleep(options.settle * 1000);
    rows.push({ what: `round ${round}`, ...memoryOf(harness.pid) });
  }
  await submit(relay.url, owner, ownerMessage(owner, agent, channels[0], '!shutdown'));
  const exit = await bounded(harness.exited, `the harness to stop\n${out}`, 90000);
  if (exit.code !== 0) throw new Error(`the harness ended with ${JSON.stringify(exit)}\n${out}`);
  const idle = rows[0].rss;
  const last = rows[rows.length - 1].rss;
  const before = rows[rows.length - 2].rss;
  return { name, binary: harnessBinary, rows, aboveIdle: last - idle, lastGrowth: last - before };
}

function report(results) {
  const names = results.map((r) => r.name);
  const width = Math.max(...names.map((n) => n.length), 10);
  console.log(`resident MiB ${options.settle} s after each round (peak in brackets):`);
  console.log(`  ${''.padEnd(9)} ${names.map((n) => n.padStart(width + 10)).join(' ')}`);
  for (let i = 0; i < results[0].rows.length; ++i) {
    const cells = results.map((r) => `${mib(r.rows[i].rss)} (${mib(r.rows[i].hwm)})`.padStart(width + 10));
    console.log(`  ${results[0].rows[i].what.padEnd(9)} ${cells.join(' ')}`);
  }
  for (const r of results) {
    console.log(`${r.name} (${r.binary}): round ${options.rounds} is ${mib(r.aboveIdle)} MiB above idle, ` +
      `${mib(r.lastGrowth)} MiB over round ${options.rounds - 1}`);
  }
}

async function main() {
  const title = `; ${options.rounds} rounds of ${options.agents} agents x one ${options.mb} MB update`;
  await benchRun(title, async (run, relay, relayKey) => {
    const results = [await measure(run, relay, relayKey, programs.twHarness, 'this build')];
    if (options.baseline) results.push(await measure(run, relay, relayKey, options.baseline, 'baseline'));
    report(results);
  });
}

const options = benchOptions({ rounds: 3, agents: 8, mb: 8, settle: 10, baseline: undefined }, 'baseline',
  '[--rounds N] [--agents N] [--mb N] [--settle S] [--baseline PATH_TO_TW_HARNESS]');
if (options.rounds < 2) {
  console.error('at least 2 rounds: the last is compared with the one before');
  process.exit(2);
}
await main();
