// Whole-process benchmark: tw-harness while whatever reads its stdout (its
// log) or its stderr (its agents' stderr) stops or reads slowly. Run through
// bench/harness/harness_output_stall.sh, which builds the programs and sets
// TW_BINARY_DIR. The harness's stdout or stderr is a pipe (FIFO) or a stream
// socket made and read by bench/harness/output_reader.py, at the pace each part asks.
//
// Parts (--only a,b,...; all by default), each for this build and, with
// --baseline, for another tw-harness binary (the fakes stay this build's):
//   turns   default log filter, 200 one-line turns in a row with stdout never
//           read, then SIGTERM: the turns that reached the agent, and the
//           time from SIGTERM to the exit and its status (if the harness has
//           not ended 10 s after SIGTERM, stdout is read from then on); the
//           same with stdout read.
//   stream  SPDLOG_LEVEL=info, one agent streaming 5,000 message chunks a
//           second (a log line each), stdout unread for 10 s: the time from
//           posting in another channel to its agent reading the prompt (a
//           post every 2 s), the relay's Ping -> Pong times (a Ping every
//           100 ms), then the line telling how many log lines were dropped,
//           and the lines torn.
//   stderr  two agents writing 60,000 short lines each to their stderr, the
//           harness's stderr a socket and a FIFO, read 4 KiB every 25 ms,
//           64 KiB every 400 ms and as fast as it comes: lines lost and torn,
//           notices, and how long each agent took to write its lines.
//   long    two agents writing 3,000 lines each at once, every 100th of
//           100,000 bytes, the harness's stderr a socket and a FIFO read as
//           fast as it comes: lines spliced or lost.
// --busy N starts N busy loops beside the run (with `taskset -c 0` around the
// script they all share one CPU with the programs).
//
// Usage: node bench/harness/harness_output_stall.mjs [--only PARTS] [--baseline TW_HARNESS] [--busy N]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Run, admin, bounded, keyPair, ownerMessage, programs, seedChannel, submit, until } from '../../tests/e2e/fixture.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const now = () => process.hrtime.bigint();  // CLOCK_MONOTONIC, as the reader's and the agents' stamps
const ms = (ns) => Number(ns) / 1e6;
const sleep = (t) => new Promise((r) => setTimeout(r, t));
const lines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean) : []);
const stamps = (file) => lines(file).map(BigInt);
const stats = (xs) => {
  if (!xs.length) return 'none';
  const s = [...xs].sort((a, b) => a - b);
  const at = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return `median ${at(0.5).toFixed(0)} ms, max ${s[s.length - 1].toFixed(0)} ms`;
};

let files = 0;
// A file name for what `title` says.
const slug = (title) => `${title.replace(/\W+/g, '-')}-${++files}`;

const options = { only: 'turns,stream,stderr,long', baseline: undefined, busy: 0 };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  const value = process.argv[i + 1];
  if (!(key in options) || value === undefined || (key === 'busy' && !/^\d+$/.test(value)) ||
      (key === 'baseline' && !fs.existsSync(value))) {
    console.error(`usage: node ${path.basename(process.argv[1])} [--only turns,stream,stderr,long] [--baseline TW_HARNESS] [--busy N]`);
    process.exit(2);
  }
  options[key] = key === 'busy' ? Number(value) : value;
}

// The harness under bench/harness/output_reader.py: `fd` (1 or 2) is a `kind` pipe
// or socket that the reader reads `piece` bytes every `everyMs` ms, not
// while the file `hold` exists.
class Harness {
  constructor(run, name, binary, args, env, { fd, kind, piece = 65536, everyMs = 0, held = false }) {
    this.out = path.join(run.dir, `${name}.out`);
    this.report = path.join(run.dir, `${name}.report`);
    this.hold = path.join(run.dir, `${name}.hold`);
    if (held) fs.writeFileSync(this.hold, '');
    this.child = run.spawn('python3', [path.join(here, 'output_reader.py'), '--fd', String(fd), '--kind', kind,
      '--out', this.out, '--report', this.report, '--piece', String(piece), '--every-ms', String(everyMs),
      '--hold', this.hold, '--', binary, ...args], env);
    // The harness's other output, read all along.
    this.child.stdoutText = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      this.child.stdoutText += chunk;
    });
  }
  events() {
    return lines(this.report).map((l) => JSON.parse(l));
  }
  async pid() {
    return until(() => this.events().find((e) => e.pid)?.pid, 'the harness to start');
  }
  hold_reading() {
    fs.writeFileSync(this.hold, '');
  }
  read() {
    fs.rmSync(this.hold, { force: true });
  }
  ended() {
    return this.events().find((e) => 'exit' in e);
  }
  async signal(name) {
    process.kill(await this.pid(), name);
  }
  // Everything the reader took once the harness and the reader have ended.
  async finished(what, limit = 120000) {
    await bounded(this.child.exited, what, limit);
    return fs.readFileSync(this.out, 'utf8');
  }
}

function relaySaw(relay, needles) {
  return admin(relay.url, 'log').then((log) => (log.frames.some((f) => f.incoming && needles.every((n) => f.text.includes(n)))
    ? true : undefined));
}

function harnessArgs(owner, script, agents, extra = []) {
  return ['--agent-owner', owner.pk, '--agent-command', programs.fakeAcpAgent, '--agent-args', script,
    '--agents', String(agents), ...extra];
}

// A log line as the harness writes them without colour.
const logLine = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z +(TRACE|DEBUG|INFO|WARN|ERROR) [\w:.-]+: /;

async function turns(run, relay, relayKey, binary, title, read) {
  const name = slug(title);
  const agent = keyPair();
  const owner = keyPair();
  const channel = await seedChannel(relay.url, relayKey, [agent, owner]);
  const stampFile = path.join(run.dir, `${name}-stamps`);
  const script = path.join(run.dir, `${name}.json`);
  fs.writeFileSync(script, JSON.stringify({
    prompt_stamps: stampFile,
    methods: { 'session/prompt': { steps: [{ update: { sessionUpdate: 'agent_message_chunk',
      content: { type: 'text', text: 'ok' } } }], result: { stopReason: 'end_turn' } } },
  }));
  const env = run.env({ TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, NO_COLOR: '1' });
  const h = new Harness(run, name, binary, harnessArgs(owner, script, 2), env, { fd: 1, kind: 'fifo', held: !read });
  await until(() => relaySaw(relay, ['"REQ"', channel]), `${name}: the harness to subscribe`, 60000);
  let done = 0;
  for (let i = 1; i <= 200; ++i) {
    await submit(relay.url, owner, ownerMessage(owner, agent, channel, `turn ${i}`));
    try {
      await until(() => (stamps(stampFile).length >= i ? true : undefined), 'a turn', 15000);
      done = i;
    } catch {
      break;  // no prompt for 15 s: the harness has stopped serving
    }
  }
  const signalled = now();
  await h.signal('SIGTERM');
  let readFrom;
  try {
    await until(() => h.ended(), 'the exit', 10000);
  } catch {
    readFrom = now();
    h.read();
  }
  const end = await until(() => h.ended(), `${name}: the exit once stdout is read`, 120000);
  h.read();
  await h.finished(`${name}: the reader`);
  console.log(`turns, ${title}: ${done} of 200 turns reached the agent; SIGTERM -> exit ${ms(BigInt(end.ns) - signalled).toFixed(0)} ms,` +
    ` status ${end.exit ?? `signal ${end.signal}`}` +
    (readFrom ? ` (stdout read from ${ms(readFrom - signalled).toFixed(0)} ms after SIGTERM)` : read ? ' (stdout read)' : ' (stdout never read)'));
}

async function stream(run, relay, relayKey, binary, title) {
  const name = slug(title);
  const agent = keyPair();
  const owner = keyPair();
  const channelA = await seedChannel(relay.url, relayKey, [agent, owner]);
  const channelB = await seedChannel(relay.url, relayKey, [agent, owner]);
  const stampFile = path.join(run.dir, `${name}-stamps`);
  const counter = path.join(run.dir, `${name}-counter`);
  const script = path.join(run.dir, `${name}.json`);
  const pad = '.'.repeat(50);
  const chunks = 5000 * 12;
  // The first prompt (in A) streams for 12 s; the others answer at once.
  fs.writeFileSync(script, JSON.stringify({
    prompt_stamps: stampFile,
    methods: { 'session/prompt': { steps: [{ nth: { counter, n: 1, then: [{ updates: { n: chunks, per_second: 5000,
      update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `chunk {i} ${pad}` } } } }] } }],
    result: { stopReason: 'end_turn' } } },
  }));
  const env = run.env({ TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, NO_COLOR: '1', SPDLOG_LEVEL: 'info' });
  const h = new Harness(run, name, binary, harnessArgs(owner, script, 2), env, { fd: 1, kind: 'fifo' });
  await until(() => (fs.existsSync(h.out) && fs.readFileSync(h.out, 'utf8').includes('presence set to online') ? true : undefined),
    `${name}: the harness to start`, 60000);
  await admin(relay.url, 'clear_log', {});
  let pinging = true;
  const pinger = (async () => {
    for (let i = 0; pinging; ++i) {
      await admin(relay.url, 'inject', { kind: 'ping', text: `p${i}` });
      await sleep(100);
    }
  })();
  const latencies = [];
  let told;
  let unreadFrom;
  let unreadTo;
  try {
    await sleep(500);
    h.hold_reading();
    await until(() => (h.events().some((e) => e.read === false) ? true : undefined), 'the reader to stop');
    unreadFrom = now();
    // Stdout is read again 10 s after it stopped, whatever the turns do.
    const resume = sleep(10000).then(() => {
      unreadTo = now();
      h.read();
    });
    await submit(relay.url, owner, ownerMessage(owner, agent, channelA, 'stream'));
    await until(() => (stamps(stampFile).length >= 1 ? true : undefined), `${name}: the streaming prompt`, 60000);
    while (now() - unreadFrom < 9000000000n) {
      const count = stamps(stampFile).length;
      const sent = now();
      await submit(relay.url, owner, ownerMessage(owner, agent, channelB, `hello ${count}`));
      const stamp = await until(() => stamps(stampFile)[count], `${name}: the prompt in B`, 60000);
      latencies.push(ms(stamp - sent));
      await sleep(Math.max(0, 2000 - ms(now() - sent)));
    }
    await resume;
    try {
      told = await until(() => fs.readFileSync(h.out, 'utf8').split('\n').find((l) => / log lines? dropped: /.test(l)),
        'the count of dropped lines', 20000);
    } catch {
      told = undefined;
    }
    await sleep(1000);
  } finally {
    pinging = false;
    await pinger;
  }
  await sleep(300);
  const pings = (await admin(relay.url, 'log')).pings
    .filter((p) => BigInt(p.sent_ns) >= unreadFrom && BigInt(p.sent_ns) < unreadTo)
    .map((p) => (p.answered_ns === null ? Infinity : (p.answered_ns - p.sent_ns) / 1e6));
  const answered = pings.filter(Number.isFinite);
  await h.signal('SIGTERM');
  const out = await h.finished(`${name}: the harness to end`);
  const end = h.ended();
  let torn = 0;
  let streamed = 0;
  const all = out.split('\n');
  if (all[all.length - 1] === '') all.pop();
  for (const l of all) {
    const chunk = l.match(/ acp::stream: chunk (\d+) (.*)$/);
    if (!logLine.test(l) || (chunk && chunk[2] !== pad)) ++torn;
    else if (chunk) ++streamed;
  }
  console.log(`stream, ${title}: B post -> B agent reads its prompt while stdout unread: ` +
    `${latencies.map((x) => x.toFixed(0)).join(', ')} ms`);
  console.log(`stream, ${title}: relay Ping -> Pong while stdout unread, ${pings.length} pings: ${stats(answered)},` +
    ` over 500 ms: ${answered.filter((x) => x > 500).length}, unanswered: ${pings.length - answered.length}`);
  console.log(`stream, ${title}: after reading resumed: ${told ? `"${told.replace(logLine, '')}"` : 'no count of dropped lines'};` +
    ` ${streamed} chunk lines and ${all.length} lines in all came out, ${torn} torn; exit ${end?.exit ?? end?.signal}`);
}

async function agentsStderr(run, relay, binary, title, kind, pace, texts, expected) {
  const name = slug(title);
  const agent = keyPair();
  const owner = keyPair();
  const script = path.join(run.dir, `${name}.json`);
  const starts = [path.join(run.dir, `${name}-a`), path.join(run.dir, `${name}-b`)];
  const stampFiles = [path.join(run.dir, `${name}-a-stamps`), path.join(run.dir, `${name}-b-stamps`)];
  const go = path.join(run.dir, `${name}-go`);
  // The first agent to start writes lane a's lines, the second lane b's,
  // both once the second has started.
  fs.writeFileSync(script, JSON.stringify({
    on_start: [0, 1].map((k) => ({ nth: { counter: starts[k], n: k + 1, then: [{ background: [
      { wait_for_file: go }, { stamp: stampFiles[k] }, ...texts[k], { stamp: stampFiles[k] }] }] } })),
  }));
  const env = run.env({ TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, NO_COLOR: '1' });
  const h = new Harness(run, name, binary, harnessArgs(owner, script, 2, ['--no-presence']), env,
    { fd: 2, kind, ...pace });
  await until(() => (lines(starts[1]).join('') === '2' ? true : undefined), `${name}: both agents to start`, 60000);
  fs.writeFileSync(go, '');
  const written = await until(() => {
    const s = stampFiles.map(stamps);
    return s.every((x) => x.length >= 2) ? s.map((x) => ms(x[1] - x[0])) : undefined;
  }, `${name}: the agents to write their lines`, 600000);
  // The reader takes what the harness holds: until it has every line, or
  // nothing more comes for 5 s.
  let size = -1;
  let grown = now();
  await until(() => {
    const out = fs.readFileSync(h.out);
    if (out.length !== size) {
      size = out.length;
      grown = now();
    }
    return out.length >= expected || now() - grown > 5000000000n ? true : undefined;
  }, `${name}: the reader to take the lines`, 600000);
  await h.signal('SIGTERM');
  const out = await h.finished(`${name}: the harness to end`);
  const end = h.ended();
  return { out, written, end };
}

async function slowStderr(run, relay, binary, title, kind, pace) {
  const pad = '.'.repeat(40);
  const text = ['noise of agent a ' + pad, 'noise of agent b ' + pad];
  const lanes = text.map((t) => [{ stderr_lines: { n: 60000, text: t } }]);
  const { out, written, end } = await agentsStderr(run, relay, binary, title, kind, pace, lanes,
    60000 * (text[0].length + 1 + text[1].length + 1));
  const seen = [0, 0];
  let notices = 0;
  let other = 0;
  let firstNotice;
  for (const l of out.split('\n').filter(Boolean)) {
    const k = text.indexOf(l);
    if (k >= 0) ++seen[k];
    else if (l.includes(' stderr dropped: ')) {
      ++notices;
      firstNotice ??= l;
    } else ++other;
  }
  console.log(`stderr, ${title}: lost ${60000 - seen[0]} + ${60000 - seen[1]} of 120000 lines, ${other} other (torn) lines,` +
    ` ${notices} notice(s)${firstNotice ? ` ("${firstNotice}")` : ''}; agents wrote theirs in` +
    ` ${written.map((x) => (x / 1000).toFixed(1)).join(' s and ')} s; exit ${end?.exit ?? end?.signal}`);
}

async function longLines(run, relay, binary, title, kind) {
  const short = ['short line of agent a', 'short line of agent b'];
  const long = ['a'.repeat(99999), 'b'.repeat(99999)];
  const lanes = [0, 1].map((k) => Array.from({ length: 30 }, () => [
    { stderr_lines: { n: 99, text: short[k] } }, { stderr_lines: { n: 1, text: long[k] } }]).flat());
  const { out, written, end } = await agentsStderr(run, relay, binary, title, kind, undefined, lanes,
    2 * 30 * (99 * (short[0].length + 1) + long[0].length + 1));
  const seen = { [short[0]]: 0, [short[1]]: 0, [long[0]]: 0, [long[1]]: 0 };
  let spliced = 0;
  for (const l of out.split('\n').filter(Boolean)) {
    if (l in seen) ++seen[l];
    else if (!l.includes(' stderr dropped: ')) ++spliced;
  }
  const lost = 2 * 3000 - Object.values(seen).reduce((a, b) => a + b, 0);
  console.log(`long, ${title}: ${spliced} spliced lines, ${lost} of 6000 lines not whole` +
    ` (long lines whole: ${seen[long[0]]} + ${seen[long[1]]} of 30 + 30); agents wrote theirs in` +
    ` ${written.map((x) => (x / 1000).toFixed(1)).join(' s and ')} s; exit ${end?.exit ?? end?.signal}`);
}

async function main() {
  const run = new Run();
  const hogs = [];
  const stop = async () => {
    for (const hog of hogs) hog.kill('SIGKILL');
    await run.stop();
  };
  for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stop().finally(() => process.exit(130)));
  for (let i = 0; i < options.busy; ++i) hogs.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
  const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
  console.log(`load average at start: ${load()} (${os.cpus().length} CPUs, ${options.busy} busy loops beside)`);
  const binaries = [['this build', programs.twHarness]];
  if (options.baseline) binaries.push(['baseline', path.resolve(options.baseline)]);
  const parts = options.only.split(',');
  try {
    const relayKey = keyPair();
    const relay = await run.startFake(programs.fakeRelay, ['--self-secret', relayKey.skHex]);
    for (const [label, binary] of binaries) {
      const report = (part, title) => (e) => console.log(`${part}, ${title}: ${e.message}`);
      if (parts.includes('turns')) {
        for (const read of [false, true]) {
          const title = `${label}, stdout ${read ? 'read' : 'unread'}`;
          await turns(run, relay, relayKey, binary, title, read).catch(report('turns', title));
        }
      }
      if (parts.includes('stream')) {
        await stream(run, relay, relayKey, binary, label).catch(report('stream', label));
      }
      for (const kind of ['socket', 'fifo']) {
        if (parts.includes('stderr')) {
          for (const [pace, how] of [[{ piece: 4096, everyMs: 25 }, '4 KiB every 25 ms'],
            [{ piece: 65536, everyMs: 400 }, '64 KiB every 400 ms'], [undefined, 'as fast as it comes']]) {
            const title = `${label}, ${kind} read ${how}`;
            await slowStderr(run, relay, binary, title, kind, pace).catch(report('stderr', title));
          }
        }
        if (parts.includes('long')) {
          const title = `${label}, ${kind}`;
          await longLines(run, relay, binary, title, kind).catch(report('long', title));
        }
      }
    }
    console.log(`load average at end: ${load()}`);
  } finally {
    await stop();
  }
}

await main();
