// Whole-process benchmark: tw-harness while nothing reads its stderr (run
// through bench/harness/harness_stderr_stall.sh, which builds the programs and sets
// TW_BINARY_DIR).
//
// Two agents in two channels, the harness run with --relay-observer. Once it
// is online the owner's first message starts a turn whose agent writes a
// numbered notification to its stdout every 250 ms (the harness reads an
// agent's output while a request of its own is open), each stamped with the
// moment it was written (CLOCK_MONOTONIC, the clock of process.hrtime.bigint()).
// Then the first agent writes 20 MiB of lines to its stderr, and 200 ms later
// the owner writes in the other channel. In the stalled run the harness's
// stderr pipe is not read until 10 s after the noise began; in the baseline
// it is read all along, and in a third run it is read for 500 ms, then not
// for 500 ms, over and over (a reader slower than the noise, whose pauses
// are shorter than the outlet's stall limit of 1 s). Each run
// times the start (spawn to presence online), the second message (relay OK to the moment an agent reads its
// session/prompt), and, as the owner subscribed to the relay, how late each
// tick's observer frame is: from the agent's write to the frame's arrival at
// this subscriber (the relay hands an ephemeral event on as it takes it),
// for all ticks and for those written while the stderr was unread. Frames
// leave once a second, one channel's at a time, so up to about 2 s is the
// publisher's own pace. Then it reads the stderr and reports how many
// noise lines came out and the dropped-lines notice. BENCH_DEBUG=1 lists every frame and tick.
//
// Usage: node bench/harness/harness_stderr_stall.mjs [--stall-ms N] [--gap-ms N] [--mib N] [--harness PATH]
//   --harness: the tw-harness to time (default: the one in TW_BINARY_DIR),
//   e.g. one built from an older commit; the fakes stay those of TW_BINARY_DIR.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { finalizeEvent, nip44, WebSocket } from '../../tests/interop/peers.mjs';
import { Run, bounded, keyPair, ownerMessage, programs, seedChannel, submit, until } from '../../tests/e2e/fixture.mjs';

const now = () => process.hrtime.bigint();
const ms = (ns) => (Number(ns) / 1e6).toFixed(1);
const options = { 'stall-ms': 10000, 'gap-ms': 500, mib: 20, harness: programs.twHarness };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  const value = process.argv[i + 1] ?? '';
  const ok = key === 'harness' ? fs.existsSync(value) : key in options && /^\d+$/.test(value);
  if (!ok) {
    console.error(`usage: node ${path.basename(process.argv[1])} [--stall-ms N] [--gap-ms N] [--mib N] [--harness PATH]`);
    process.exit(2);
  }
  options[key] = key === 'harness' ? path.resolve(value) : Number(value);
}

const kTickMethod = '_bench/tick';
const kTickEveryMs = 250;

// The owner's subscription to the observer frames the agent key sends it:
// calls `onTick(params, arrivedNs)` for each tick notification the agent
// wrote, read from a frame (or a batch frame's events).
async function subscribeFrames(wsUrl, owner, agent, onTick) {
  const ws = new WebSocket(wsUrl);
  const key = nip44.getConversationKey(owner.sk, agent.pk);
  const waiters = [];
  const next = (match) => new Promise((resolve, reject) => waiters.push({ match, resolve, reject }));
  ws.on('error', (error) => {
    for (const w of waiters.splice(0)) w.reject(error);
  });
  ws.on('message', (data) => {
    const at = now();
    const message = JSON.parse(data.toString());
    if (message[0] === 'EVENT' && message[1] === 'frames') {
      const frame = JSON.parse(nip44.decrypt(message[2].content, key));
      if (process.env.BENCH_DEBUG) {
        console.error(`frame at ${at}: ${frame.kind} ${frame.channelId} ${(frame.payload.events ?? []).map((e) => e.kind).join(',')}`);
      }
      for (const e of frame.kind === 'batch' ? frame.payload.events : [frame]) {
        if (e.kind === 'acp_read' && e.payload?.method === kTickMethod) onTick(e.payload.params, at);
      }
    }
    const w = waiters.findIndex((x) => x.match(message));
    if (w >= 0) waiters.splice(w, 1)[0].resolve(message);
  });
  const challenge = await bounded(next((m) => m[0] === 'AUTH'), 'the relay\'s AUTH challenge');
  const auth = finalizeEvent({ kind: 22242, created_at: Math.floor(Date.now() / 1000),
    tags: [['relay', wsUrl], ['challenge', challenge[1]]], content: '' }, owner.sk);
  const ok = next((m) => m[0] === 'OK' && m[1] === auth.id);
  ws.send(JSON.stringify(['AUTH', auth]));
  if (!(await bounded(ok, 'the AUTH answer'))[2]) throw new Error('AUTH refused');
  const eose = next((m) => m[0] === 'EOSE' && m[1] === 'frames');
  ws.send(JSON.stringify(['REQ', 'frames', { kinds: [24200], authors: [agent.pk], '#p': [owner.pk] }]));
  await bounded(eose, 'EOSE of the frames subscription');
  return ws;
}

const summary = (xs) => {
  if (!xs.length) return 'none';
  const s = [...xs].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `${s.length} ticks, median ${at(0.5).toFixed(0)} ms, p90 ${at(0.9).toFixed(0)} ms, max ${s[s.length - 1].toFixed(0)} ms`;
};

async function once(run, relay, relayKey, name, stallMs, gapMs = 0) {
  const agent = keyPair();
  const owner = keyPair();
  const ticking = await seedChannel(relay.url, relayKey, [agent, owner]);
  const other = await seedChannel(relay.url, relayKey, [agent, owner]);
  const stamps = path.join(run.dir, `${name}-stamps`);
  const promptStamps = () => (fs.existsSync(stamps)
    ? fs.readFileSync(stamps, 'utf8').split('\n').filter(Boolean).map(BigInt) : []);
  // The first agent's noise starts once this file is there.
  const go = path.join(run.dir, `${name}-go`);
  const line = `noise ${agent.skHex} ${'.'.repeat(120)}`;
  const ticks = Math.ceil((stallMs + 5000) / kTickEveryMs);
  const noiseCount = Math.ceil((options.mib << 20) / (line.length + 1));
  const script = {
    prompt_stamps: stamps,
    on_start: [{ nth: { counter: path.join(run.dir, `${name}-starts`), n: 1, then: [{ background: [
      { wait_for_file: go }, { stderr_lines: { n: noiseCount, text: line } }] }] } }],
    // The harness reads an agent's output while it waits for an answer: the
    // first turn ticks.
    methods: { 'session/prompt': { steps: [{ nth: { counter: path.join(run.dir, `${name}-prompts`), n: 1,
      then: [{ ticks: { method: kTickMethod, n: ticks, every_ms: kTickEveryMs } }] } }],
    result: { stopReason: 'end_turn' } } },
  };
  const scriptFile = path.join(run.dir, `${name}.json`);
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const arrived = new Map();  // tick -> [written, arrived]
  const socket = await subscribeFrames(relay.ws, owner, agent, (params, at) => {
    if (!arrived.has(params.tick)) arrived.set(params.tick, [BigInt(params.monotonicNs), at]);
  });
  const started = now();
  const harness = run.spawn(
    options.harness,
    ['--agent-owner', owner.pk, '--agent-command', programs.fakeAcpAgent, '--agent-args', scriptFile, '--agents', '2',
      '--relay-observer'],
    run.env({ TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, NO_COLOR: '1',
      SPDLOG_LEVEL: 'tw_harness=info' }),
  );
  // Nothing but the agents' stderr comes there: unread from the start, it
  // stalls once the noise fills the pipe.
  if (stallMs > 0) harness.stderr.pause();
  harness.out = '';
  readline.createInterface({ input: harness.stdout }).on('line', (l) => {
    harness.out += l + '\n';
  });
  await until(() => (harness.out.includes('presence set to online') ? true : undefined),
    `the harness to start\n${harness.out}`, 120000);
  const online = now();
  // The ticking turn first, then the noise, then a message in the other channel.
  await submit(relay.url, owner, ownerMessage(owner, agent, ticking, 'tick'));
  await until(() => (promptStamps().length >= 1 ? true : undefined), 'the ticking turn', 120000);
  fs.writeFileSync(go, '');
  const noise = now();
  const resumed = noise + BigInt(stallMs) * 1000000n;
  if (stallMs > 0) setTimeout(() => harness.stderr.resume(), stallMs);
  // A reader slower than the noise: it reads, then looks away for a while.
  let gaps;
  if (gapMs > 0) {
    gaps = setInterval(() => (harness.stderr.isPaused() ? harness.stderr.resume() : harness.stderr.pause()), gapMs);
  }
  // Let the noise fill the harness's stderr pipe first.
  await new Promise((r) => setTimeout(r, 200));
  await submit(relay.url, owner, ownerMessage(owner, agent, other, 'hello'));
  const ok = now();
  const stamp = await until(() => promptStamps()[1], 'the prompt in the other channel', 120000);
  const stalledLeft = Math.max(0, Number(resumed - ok) / 1e6);
  console.log(`${name}: spawn -> online ${ms(online - started)} ms, relay OK -> prompt read ${ms(stamp - ok)} ms` +
    ` (stderr still unread for ${stalledLeft.toFixed(0)} ms after the message)`);
  // Every tick's frame, or 15 s past the last tick.
  const lastTick = noise + BigInt(ticks * kTickEveryMs) * 1000000n;
  await until(() => (arrived.size >= ticks || now() > lastTick + 15000000000n ? true : undefined),
    'the ticks\' frames', 120000);
  socket.close();
  if (process.env.BENCH_DEBUG) {
    for (const [tick, [written, at]] of [...arrived].sort((a, b) => a[0] - b[0])) {
      console.error(`tick ${tick}: written +${ms(written - noise)} ms, late ${ms(at - written)} ms`);
    }
  }
  const late = (list) => list.map(([written, at]) => Number(at - written) / 1e6);
  const all = [...arrived.values()];
  console.log(`${name}: observer frame lateness (agent's write -> frame at the relay), all ticks: ${summary(late(all))}`);
  if (stallMs > 0) {
    const unread = all.filter(([written]) => written >= noise && written < resumed);
    console.log(`${name}: observer frame lateness, ticks written while stderr unread: ${summary(late(unread))}`);
  }
  console.log(`${name}: ${ticks - arrived.size} of ${ticks} ticks without a frame`);
  if (gaps) {
    clearInterval(gaps);
    harness.stderr.resume();
  }
  harness.kill('SIGTERM');
  const end = await harness.exited;
  const notices = harness.stderrText.split('\n').filter((l) => l.includes(' stderr dropped: '));
  const notice = notices.length ? `${notices.length} notice(s), first: ${notices[0]}` : undefined;
  const leaked = harness.stderrText.toLowerCase().includes(agent.skHex);
  // The noise lines that came out (masked), against those the agent wrote.
  const noiseLines = harness.stderrText.split('\n').filter((l) => l.startsWith('noise ')).length;
  console.log(`${name}: ${noiseLines} of ${noiseCount} noise lines on the harness's stderr`);
  console.log(`${name}: exit ${JSON.stringify(end)}, stderr ${harness.stderrText.length} bytes, key shown: ${leaked}` +
    `, notice: ${notice ?? '(none)'}`);
}

const run = new Run();
try {
  const relayKey = keyPair();
  const relay = await run.startFake(programs.fakeRelay, ['--self-secret', relayKey.skHex]);
  await once(run, relay, relayKey, 'baseline (stderr read)', 0);
  await once(run, relay, relayKey, `stderr read with ${options['gap-ms']} ms gaps`, 0, options['gap-ms']);
  await once(run, relay, relayKey, `stderr unread for ${options['stall-ms']} ms`, options['stall-ms']);
} finally {
  for (const pid of run.leftovers()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  await run.close();
}
