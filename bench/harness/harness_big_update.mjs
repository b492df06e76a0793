// Whole-process benchmark: does one agent's big update stall tw-harness's
// other channels? (Run through bench/harness/harness_big_update.sh, which builds the
// programs and sets TW_BINARY_DIR.)
//
// One harness with 2 agents (tw-fake-acp-agent) and --relay-observer, two
// channels A and B. Each round the owner posts in A; the agent that takes the
// prompt writes one session/update line of MB megabytes made of 10 KB text
// blocks (a tool result holding several files), which goes whole to the
// observer as acp_read and is fitted into a frame. Right after that agent has
// read its prompt the owner posts a one-line message in B, served by the
// other agent. Meanwhile the relay pings the harness every 100 ms, from
// before the post in A until 3 s after the B turn is over.
//
// Reported per binary: the Ping -> Pong times the relay saw (its steady
// clock), the time from sending the B post to the B agent reading its prompt
// (the agent stamps CLOCK_MONOTONIC, the clock of process.hrtime.bigint()),
// and to the B turn's end (the harness's deletion of its reactions, seen in
// the relay's log, polled every 50 ms).
//
// Usage: node bench/harness/harness_big_update.mjs [--rounds N] [--mb N] [--baseline PATH_TO_TW_HARNESS]
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {
  admin, attestation, bounded, keyPair, ownerMessage, programs, seedChannel, submit, until,
} from '../../tests/e2e/fixture.mjs';
import { benchOptions, benchRun, bigUpdate, turnCleared } from './harness_turns.mjs';

const now = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;
const sleep = (t) => new Promise((r) => setTimeout(r, t));
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const stampsOf = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(BigInt) : []);

async function measure(run, relay, relayKey, harnessBinary, name) {
  const agent = keyPair();
  const owner = keyPair();
  const auth = attestation(owner, agent);
  const channelA = await seedChannel(relay.url, relayKey, [agent, owner]);
  const channelB = await seedChannel(relay.url, relayKey, [agent, owner]);
  const stamps = path.join(run.dir, `${name}-stamps`);
  const counter = path.join(run.dir, `${name}-counter`);
  fs.writeFileSync(counter, '100');  // the first turns below stay small
  const script = path.join(run.dir, `${name}.json`);
  // Every prompt counts itself; the first after the counter is reset sends
  // the big update.
  fs.writeFileSync(script, JSON.stringify({
    prompt_stamps: stamps,
    methods: {
      'session/prompt': {
        steps: [{ nth: { counter, n: 1, then: [{ update: bigUpdate(options.mb) }] } }],
        result: { stopReason: 'end_turn' },
      },
    },
  }));
  const harness = run.spawn(
    harnessBinary,
    ['--agent-owner', owner.pk, '--agent-command', programs.fakeAcpAgent, '--agent-args', script, '--agents', '2',
      '--relay-observer'],
    run.env({ TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, TW_AUTH_TAG: auth.text, NO_COLOR: '1',
      SPDLOG_LEVEL: process.env.BENCH_LOG ?? 'tw_harness=info' }),
  );
  let out = '';
  readline.createInterface({ input: harness.stdout }).on('line', (line) => {
    out += line + '\n';
    if (process.env.BENCH_LOG) console.error(`[${name}] ${line}`);
  });
  await until(() => (out.includes('presence set to online') ? true : undefined), `the harness to start\n${out}${harness.stderrText}`);
  // A first turn in each channel makes the sessions.
  for (const channel of [channelA, channelB]) {
    const e = ownerMessage(owner, agent, channel, 'hello');
    await submit(relay.url, owner, e);
    await turnCleared(relay.url, agent, e.id, `the first turn in ${channel}\n${out}`);
  }

  const pings = [];
  const toPrompt = [];
  const toEnd = [];
  for (let round = 1; round <= options.rounds; ++round) {
    fs.writeFileSync(counter, '0');
    await admin(relay.url, 'clear_log', {});
    let pinging = true;
    const pinger = (async () => {
      for (let i = 0; pinging; ++i) {
        await admin(relay.url, 'inject', { kind: 'ping', text: `r${round}-${i}` });
        await sleep(100);
      }
    })();
    await sleep(300);
    const count = stampsOf(stamps).length;
    const a = ownerMessage(owner, agent, channelA, `big ${round}`);
    await submit(relay.url, owner, a);
    await until(() => (stampsOf(stamps).length > count ? true : undefined), `the prompt in A, round ${round}\n${out}`, 120000);
    const b = ownerMessage(owner, agent, channelB, `small ${round}`);
    // Timed from the request: the relay hands the event on before it answers.
    const ok = now();
    await submit(relay.url, owner, b);
    const [stamp] = await until(() => {
      const all = stampsOf(stamps);
      return all.length > count + 1 ? all.slice(count + 1) : undefined;
    }, `the prompt in B, round ${round}\n${out}`, 120000);
    const end = await turnCleared(relay.url, agent, b.id, `the turn in B, round ${round}\n${out}`);
    toPrompt.push(ms(stamp - ok));
    toEnd.push(ms(end - ok));
    await turnCleared(relay.url, agent, a.id, `the turn in A, round ${round}\n${out}`);
    await sleep(3000);
    pinging = false;
    await pinger;
    await sleep(200);
    for (const p of (await admin(relay.url, 'log')).pings) {
      pings.push(p.answered_ns === null ? Infinity : (p.answered_ns - p.sent_ns) / 1e6);
    }
  }
  await submit(relay.url, owner, ownerMessage(owner, agent, channelA, '!shutdown'));
  const exit = await bounded(harness.exited, `the harness to stop\n${out}`, 90000);
  if (exit.code !== 0) throw new Error(`the harness ended with ${JSON.stringify(exit)}\n${out}`);
  const answered = pings.filter(Number.isFinite);
  const fmt = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
  console.log(`${name} (${harnessBinary}):`);
  console.log(`  relay Ping -> Pong over ${pings.length} pings: max ${Math.max(...answered).toFixed(1)} ms, ` +
    `median ${median(answered).toFixed(1)} ms, over 500 ms: ${answered.filter((x) => x > 500).length}, ` +
    `unanswered: ${pings.length - answered.length}`);
  console.log(`  B post sent -> B agent reads its prompt: ${fmt(toPrompt)} ms`);
  console.log(`  B post sent -> B turn over (reactions deleted, +50 ms polling): ${fmt(toEnd)} ms`);
}

async function main() {
  await benchRun(`; ${options.rounds} rounds of a ${options.mb} MB update`, async (run, relay, relayKey) => {
    await measure(run, relay, relayKey, programs.twHarness, 'this build');
    if (options.baseline) await measure(run, relay, relayKey, options.baseline, 'baseline');
  });
}

const options = benchOptions({ rounds: 3, mb: 4, baseline: undefined }, 'baseline',
  '[--rounds N] [--mb N] [--baseline PATH_TO_TW_HARNESS]');
await main();
