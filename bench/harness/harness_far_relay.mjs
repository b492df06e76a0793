// tw-harness behind a far relay (run through bench/harness/harness_far_relay.sh,
// which builds the programs and sets TW_BINARY_DIR).
//
// Every byte between tw-harness and the fake relay, WebSocket and REST
// alike, goes through a delaying TCP proxy in this process: each chunk is
// held `delay` ms (or a uniformly drawn delay within a range) in each
// direction, in order per connection; a new connection costs one extra
// round trip, as its handshake would. For each distance the bench runs:
//
// - backlog: `channels` channels with `mentions` owner mentions each stored
//   before the start (read back with --replay-floor), a pool of `agents`
//   scripted agents (tw-fake-acp-agent, answering at once): the time from
//   the start to the first prompt and to the last waiting mention prompted,
//   each mention's number of prompts (must be 1), the seen marks ("👀") the
//   relay stored, and the REST connections the harness opened;
// - live: then `live` mentions posted one at a time over the WebSocket, each
//   timed from the relay's OK to the agent reading its prompt, and from the
//   harness's dispatch (its "agent_claimed" line) to its "turn starting"
//   line, p50 and p99;
// - cut: a separate start with a few waiting mentions where the proxy cuts
//   every connection the moment the discovery's first query passes through:
//   the harness must retry, start and prompt each mention once.
//
// Usage: node bench/harness/harness_far_relay.mjs [--channels N] [--mentions N]
//   [--agents N] [--live N] [--cut-mentions N] [--distances 0,250,600-900]
//   [--cut-distances 0,300] [--marks-wait SECONDS] [--turn-ms MS]
//
// --turn-ms: each agent takes that long over every prompt before it
// answers (0, the default: at once), as the agents of a real pool do.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { finalizeEvent, WebSocket } from '../../tests/interop/peers.mjs';
import { admin, attestation, bounded, keyPair, programs, seedChannel, until } from '../../tests/e2e/fixture.mjs';
import { benchRun } from './harness_turns.mjs';

const kSeen = '\u{1F440}';
const hr = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;
const percentile = (xs, p) => {
  if (xs.length === 0) return NaN;
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.max(0, Math.ceil(p * s.length) - 1))];
};

// ------------------------------------------------------------ the proxy
// A delaying TCP proxy to 127.0.0.1:`target`. `delay` is [low, high] ms one
// way. Counts the connections by kind (a WebSocket upgrade, or REST).
class FarLink {
  constructor(target, delay) {
    this.target = target;
    this.delay = delay;
    this.sockets = new Set();
    this.rest = 0;
    this.websocket = 0;
    this.onClientData = null;  // (text) => void, sees what the harness sends
    this.server = net.createServer((client) => this.accept(client));
  }

  listen() {
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', () => resolve(this.server.address().port)));
  }

  draw() {
    const [lo, hi] = this.delay;
    return lo + Math.random() * (hi - lo);
  }

  // One direction: chunks delivered in order, each no sooner than its delay.
  // One timer at a time walks the queue: a timer per chunk could fire out
  // of order (Node orders timers of different lengths by their lists, not
  // by their due times), which reordered a stream's bytes under jitter.
  pipe(from, to) {
    const queue = [];  // [due, chunk], due never decreasing
    let timer = null;
    let ended = false;
    let last = 0;
    const flush = () => {
      timer = null;
      const now = Date.now();
      while (queue.length > 0 && queue[0][0] <= now) {
        const [, chunk] = queue.shift();
        if (!to.destroyed) to.write(chunk);
      }
      if (queue.length > 0) timer = setTimeout(flush, queue[0][0] - now);
      else if (ended) to.end();
    };
    from.on('data', (chunk) => {
      const at = Math.max(last, Date.now() + this.draw());
      last = at;
      queue.push([at, chunk]);
      if (!timer) timer = setTimeout(flush, Math.max(0, at - Date.now()));
    });
    from.on('end', () => {
      ended = true;
      if (!timer && queue.length === 0) to.end();
    });
  }

  accept(client) {
    this.sockets.add(client);
    client.on('close', () => this.sockets.delete(client));
    client.on('error', () => {});
    let counted = false;
    client.on('data', (chunk) => {
      const text = chunk.toString('latin1');
      if (!counted) {
        counted = true;
        if (/^upgrade:\s*websocket/im.test(text)) ++this.websocket;
        else ++this.rest;
      }
      this.onClientData?.(text);
    });
    client.pause();
    // The handshake's round trip before the first byte can pass.
    setTimeout(() => {
      const upstream = net.connect(this.target, '127.0.0.1');
      this.sockets.add(upstream);
      upstream.on('close', () => {
        this.sockets.delete(upstream);
        client.destroy();
      });
      upstream.on('error', () => client.destroy());
      client.on('close', () => upstream.destroy());
      upstream.on('connect', () => {
        this.pipe(client, upstream);
        this.pipe(upstream, client);
        client.resume();
      });
    }, this.draw() * 2);
  }

  // Resets every open connection, both sides.
  cut() {
    for (const s of [...this.sockets]) s.resetAndDestroy ? s.resetAndDestroy() : s.destroy();
  }

  close() {
    this.cut();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

// ------------------------------------------------------------ the relay side
class OwnerSocket {
  static async open(wsUrl, key) {
    const s = new OwnerSocket(new WebSocket(wsUrl));
    const challenge = await bounded(s.next((m) => m[0] === 'AUTH'), 'the AUTH challenge');
    const auth = finalizeEvent({ kind: 22242, created_at: Math.floor(Date.now() / 1000),
      tags: [['relay', wsUrl], ['challenge', challenge[1]]], content: '' }, key.sk);
    const ok = s.next((m) => m[0] === 'OK' && m[1] === auth.id);
    s.ws.send(JSON.stringify(['AUTH', auth]));
    await bounded(ok, 'the AUTH answer');
    return s;
  }

  constructor(ws) {
    this.ws = ws;
    this.waiters = [];
    ws.on('message', (data) => {
      const at = hr();
      const m = JSON.parse(data.toString());
      const i = this.waiters.findIndex((w) => w.match(m));
      if (i >= 0) this.waiters.splice(i, 1)[0].resolve([...m, at]);
    });
  }

  next(match) {
    return new Promise((resolve) => this.waiters.push({ match, resolve }));
  }

  async publish(event) {
    const ok = this.next((m) => m[0] === 'OK' && m[1] === event.id);
    this.ws.send(JSON.stringify(['EVENT', event]));
    const answer = await bounded(ok, `the OK of ${event.id}`);
    if (!answer[2]) throw new Error(`refused: ${answer[3]}`);
    return answer[4];
  }
}

const mention = (owner, agent, channel, token, createdAt) => finalizeEvent(
  { kind: 9, created_at: createdAt, tags: [['h', channel], ['p', agent.pk]], content: `please look at ${token} now` },
  owner.sk,
);

// ------------------------------------------------------------ one harness
// The prompts the agents read, as the tokens they carry.
function promptedTokens(inputLog) {
  const counts = new Map();
  if (!fs.existsSync(inputLog)) return counts;
  for (const line of fs.readFileSync(inputLog, 'utf8').split('\n')) {
    if (!line.includes('"session/prompt"')) continue;
    for (const m of line.matchAll(/far_\d+_\d+_x/g)) counts.set(m[0], (counts.get(m[0]) ?? 0) + 1);
  }
  return counts;
}

async function startHarness(run, name, relayWs, { agent, owner, auth, agents, floor }) {
  const dir = path.join(run.dir, name);
  fs.mkdirSync(dir);
  const script = { prompt_stamps: path.join(dir, 'stamps'), log_input: path.join(dir, 'input'), numbered_sessions: true };
  // Agents that take time per turn, as real ones do (--turn-ms).
  if (options['turn-ms'] > 0) {
    script.methods = { 'session/prompt': { delay_ms: options['turn-ms'], result: { stopReason: 'end_turn' } } };
  }
  fs.writeFileSync(path.join(dir, 'script.json'), JSON.stringify(script));
  const started = hr();
  const harness = run.spawn(programs.twHarness,
    ['--agent-owner', owner.pk, '--agent-command', programs.fakeAcpAgent, '--agent-args', path.join(dir, 'script.json'),
      '--agents', String(agents), '--replay-floor', String(floor)],
    run.env({ TW_SERVER_URL: relayWs, TW_PRIVATE_KEY: agent.skHex, TW_AUTH_TAG: auth.text, NO_COLOR: '1',
      SPDLOG_LEVEL: 'tw_harness=debug,tw_harness::relay=info,tw_harness::pool=info,pool=info,canvas=info,engram=info,observer=info' }));
  harness.lines = [];
  readline.createInterface({ input: harness.stdout }).on('line', (line) => {
    harness.lines.push(line);
    if (process.env.BENCH_LOG) console.error(`[${name}] ${line}`);
  });
  harness.started = started;
  harness.gone = harness.exited.then((end) => {
    throw new Error(`the harness ended: ${JSON.stringify(end)}\n${harness.lines.join('\n').slice(-3000)}${harness.stderrText}`);
  });
  harness.gone.catch(() => {});
  harness.dir = dir;
  harness.script = script;
  harness.text = () => harness.lines.join('\n');
  harness.prompts = () => promptedTokens(script.log_input);
  harness.stamps = () => (fs.existsSync(script.prompt_stamps)
    ? fs.readFileSync(script.prompt_stamps, 'utf8').split('\n').filter(Boolean).map(BigInt) : []);
  return harness;
}

async function stopHarness(harness) {
  harness.kill('SIGTERM');
  const end = await bounded(harness.exited, 'the harness to stop', 120000);
  if (end.code !== 0) console.log(`  (the harness ended with ${JSON.stringify(end)})`);
}

// Dispatch -> "turn starting" per turn, paired by channel, from the log.
function dispatchToPrompt(lines, since) {
  const stamp = (line) => Date.parse(line.slice(0, line.indexOf(' ')));
  const claimed = new Map();
  const out = [];
  for (const line of lines.slice(since)) {
    let m = line.match(/agent_claimed .*channel=([0-9a-f-]{36})/);
    if (m) {
      claimed.set(m[1], stamp(line));
      continue;
    }
    m = line.match(/turn starting for channel ([0-9a-f-]{36})/);
    if (m && claimed.has(m[1])) {
      out.push(stamp(line) - claimed.get(m[1]));
      claimed.delete(m[1]);
    }
  }
  return out;
}

// The events the seen marks went to that the relay took, by REST (a 200
// answer) or over a WebSocket (an OK true), deleted since or not.
async function seenMarks(relayUrl, agent) {
  const log = await admin(relayUrl, 'log');
  const targets = new Set();
  const take = (e) => {
    if (e.pubkey !== agent.pk || e.kind !== 7 || e.content !== kSeen) return;
    for (const t of e.tags) if (t[0] === 'e') targets.add(t[1]);
  };
  for (const r of log.requests) {
    if (r.method !== 'POST' || r.target !== '/events' || r.status !== 200 || !r.body) continue;
    take(JSON.parse(r.body));
  }
  const sent = new Map();  // "connection id" -> event
  for (const f of log.frames) {
    if (f.incoming && f.text.startsWith('["EVENT",{')) {
      const m = JSON.parse(f.text);
      if (m[1]?.kind === 7) sent.set(`${f.connection} ${m[1].id}`, m[1]);
    } else if (!f.incoming && f.text.startsWith('["OK",')) {
      const m = JSON.parse(f.text);
      const e = sent.get(`${f.connection} ${m[1]}`);
      if (e && m[2] === true) take(e);
    }
  }
  return targets;
}

// ------------------------------------------------------------ the runs
async function backlogAndLive(run, relay, relayKey, delay, label) {
  const link = new FarLink(Number(new URL(relay.url).port), delay);
  const port = await link.listen();
  const agent = keyPair();
  const owner = keyPair();
  const auth = attestation(owner, agent);
  await admin(relay.url, 'clear_log', {});
  const floor = Math.floor(Date.now() / 1000) - 60;
  const channels = [];
  const waiting = [];
  for (let c = 0; c < options.channels; ++c) {
    const channel = await seedChannel(relay.url, relayKey, [agent, owner]);
    channels.push(channel);
    for (let i = 0; i < options.mentions; ++i) {
      waiting.push(mention(owner, agent, channel, `far_${c}_${i}_x`, floor + 1 + Math.floor(i / 10)));
    }
  }
  for (let i = 0; i < waiting.length; i += 200) await admin(relay.url, 'seed', waiting.slice(i, i + 200));
  const harness = await startHarness(run, `backlog-${label}`, `ws://127.0.0.1:${port}`,
    { agent, owner, auth, agents: options.agents, floor });
  const tokens = waiting.map((e) => e.content.match(/far_\d+_\d+_x/)[0]);
  const firstPrompt = await Promise.race([harness.gone,
    until(() => harness.stamps()[0], `a first prompt\n${harness.text()}`, 600000)]);
  await Promise.race([harness.gone, until(() => {
    const seen = harness.prompts();
    return tokens.every((t) => seen.has(t)) ? true : undefined;
  }, `every waiting mention prompted\n${harness.text().slice(-4000)}`, 1200000)]);
  const allAt = hr();
  // The seen marks still on their way get time to land (bounded by
  // `marks-wait` seconds after the last prompt).
  let marks = new Set();
  const marksDeadline = Date.now() + options['marks-wait'] * 1000;
  for (;;) {
    marks = await seenMarks(relay.url, agent);
    if (waiting.every((e) => marks.has(e.id)) || Date.now() > marksDeadline) break;
    // Seldom: the relay serves its whole request log on its own thread.
    await new Promise((r) => setTimeout(r, 5000));
  }
  const marksAt = hr();
  const prompted = harness.prompts();
  const twice = tokens.filter((t) => prompted.get(t) !== 1).length;
  const backlogRest = link.rest;

  // Live mentions, one at a time, after the backlog.
  const socket = await OwnerSocket.open(relay.ws, owner);
  const okToPrompt = [];
  const since = harness.lines.length;
  for (let i = 0; i < options.live; ++i) {
    const before = harness.stamps().length;
    const event = mention(owner, agent, channels[i % channels.length], `far_live_${i}_x`, Math.floor(Date.now() / 1000));
    const ok = await socket.publish(event);
    const stamp = await until(() => harness.stamps()[before], `the prompt of live mention ${i}\n${harness.text().slice(-3000)}`, 120000);
    okToPrompt.push(ms(stamp - ok));
    await until(() => (harness.text().includes(`turn complete for channel ${channels[i % channels.length]}`) &&
      harness.lines.slice(since).filter((l) => l.includes('turn complete for')).length > i ? true : undefined),
    `the end of live turn ${i}`, 120000);
  }
  socket.ws.close();
  const dispatch = dispatchToPrompt(harness.lines, since);
  const backlogDispatch = dispatchToPrompt(harness.lines.slice(0, since), 0);
  await stopHarness(harness);
  const lost = harness.lines.filter((l) => l.includes('reaction lost')).length;
  await link.close();
  return {
    label,
    firstPromptMs: ms(firstPrompt - harness.started),
    allPromptedMs: ms(allAt - harness.started),
    promptedOnce: tokens.length - twice,
    waiting: tokens.length,
    seen: waiting.filter((e) => marks.has(e.id)).length,
    marksMs: ms(marksAt - harness.started),
    lostLines: lost,
    restBacklog: backlogRest,
    restAll: link.rest,
    websocket: link.websocket,
    liveOk: okToPrompt,
    liveDispatch: dispatch,
    backlogDispatch,
  };
}

async function cutDuringDiscovery(run, relay, relayKey, delay, label) {
  const link = new FarLink(Number(new URL(relay.url).port), delay);
  const port = await link.listen();
  const agent = keyPair();
  const owner = keyPair();
  const auth = attestation(owner, agent);
  const floor = Math.floor(Date.now() / 1000) - 60;
  const channel = await seedChannel(relay.url, relayKey, [agent, owner]);
  const waiting = [];
  for (let i = 0; i < options['cut-mentions']; ++i) waiting.push(mention(owner, agent, channel, `far_9${i}_0_x`, floor + 1));
  await admin(relay.url, 'seed', waiting);
  let cuts = 0;
  link.onClientData = (text) => {
    if (cuts === 0 && text.includes('POST /query') || (cuts === 0 && text.includes('"kinds":[39002]'))) {
      if (!text.includes('39002')) return;
      ++cuts;
      link.onClientData = null;
      link.cut();
    }
  };
  const harness = await startHarness(run, `cut-${label}`, `ws://127.0.0.1:${port}`,
    { agent, owner, auth, agents: 1, floor });
  const ended = harness.exited.then((end) => ({ end }));
  const tokens = waiting.map((e) => e.content.match(/far_\d+_\d+_x/)[0]);
  const outcome = await Promise.race([ended, until(() => {
    const seen = harness.prompts();
    return tokens.every((t) => seen.has(t)) ? { ok: true } : undefined;
  }, 'the waiting mentions after a cut', 180000).catch((e) => ({ error: e.message }))]);
  const prompted = harness.prompts();
  const once = tokens.filter((t) => prompted.get(t) === 1).length;
  if (!outcome.end) await stopHarness(harness);
  await link.close();
  const exit = outcome.end ? `exited ${JSON.stringify(outcome.end)}: ${harness.lines.filter((l) => /error/.test(l)).slice(-1)[0] ?? harness.stderrText.trim()}` : 'kept running';
  return { label, cuts, once, waiting: tokens.length, exit };
}

function parseDistances(text) {
  return text.split(',').map((d) => {
    const [lo, hi] = d.split('-').map(Number);
    return { label: d, delay: [lo, hi ?? lo] };
  });
}

async function main() {
  const distances = parseDistances(options.distances);
  await benchRun(` (${options.channels} channels x ${options.mentions} waiting mentions, ${options.agents} agents, ` +
    `${options['turn-ms']} ms a turn)`,
    async (run, relay, relayKey) => {
      const rows = [];
      for (const d of distances) {
        console.log(`backlog and live at ${d.label} ms each way ...`);
        const r = await backlogAndLive(run, relay, relayKey, d.delay, d.label);
        rows.push(r);
        console.log(`  first prompt ${r.firstPromptMs.toFixed(0)} ms, all prompted ${r.allPromptedMs.toFixed(0)} ms, ` +
          `prompted once ${r.promptedOnce}/${r.waiting}, seen marks ${r.seen}/${r.waiting}, ` +
          `live relay OK->prompt p50 ${percentile(r.liveOk, 0.5).toFixed(0)} ms, REST connections ${r.restAll}`);
      }
      const cuts = [];
      for (const d of parseDistances(options['cut-distances'])) {
        console.log(`cut during discovery at ${d.label} ms each way ...`);
        cuts.push(await cutDuringDiscovery(run, relay, relayKey, d.delay, d.label));
      }
      const f = (x) => (Number.isFinite(x) ? x.toFixed(0) : '-');
      console.log('');
      console.log(['distance (ms each way)', ...rows.map((r) => r.label)].join(' | '));
      const line = (name, g) => console.log([name, ...rows.map(g)].join(' | '));
      line('first prompt (ms from start)', (r) => f(r.firstPromptMs));
      line('all waiting prompted (ms from start)', (r) => f(r.allPromptedMs));
      line('waiting mentions prompted once', (r) => `${r.promptedOnce}/${r.waiting}`);
      line('seen marks on the relay', (r) => `${r.seen}/${r.waiting}`);
      line('  the last of them (ms from start)', (r) => f(r.marksMs));
      line('"reaction lost" log lines', (r) => String(r.lostLines));
      line('backlog dispatch->prompt p50/p99 (ms)', (r) => `${f(percentile(r.backlogDispatch, 0.5))}/${f(percentile(r.backlogDispatch, 0.99))}`);
      line('live dispatch->prompt p50/p99 (ms)', (r) => `${f(percentile(r.liveDispatch, 0.5))}/${f(percentile(r.liveDispatch, 0.99))}`);
      line('live relay OK->prompt p50/p99 (ms)', (r) => `${f(percentile(r.liveOk, 0.5))}/${f(percentile(r.liveOk, 0.99))}`);
      line('REST connections (backlog / whole run)', (r) => `${r.restBacklog}/${r.restAll}`);
      line('WebSocket connections', (r) => String(r.websocket));
      console.log('');
      for (const c of cuts) {
        console.log(`cut during discovery at ${c.label} ms: ${c.cuts} cut(s), ${c.once}/${c.waiting} prompted once, harness ${c.exit}`);
      }
    });
}

const options = { channels: 20, mentions: 30, agents: 4, live: 20, 'cut-mentions': 5, distances: '0,250,600-900',
  'cut-distances': '0,300', 'marks-wait': 600, 'turn-ms': 0 };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  const value = process.argv[i + 1];
  const listed = key === 'distances' || key === 'cut-distances';
  if (!(key in options) || value === undefined || (listed ? !/^[\d,-]+$/.test(value) : !/^\d+$/.test(value))) {
    console.error('usage: node harness_far_relay.mjs [--channels N] [--mentions N] [--agents N] [--live N] ' +
      '[--cut-mentions N] [--distances 0,250,600-900] [--cut-distances 0,300] [--marks-wait SECONDS] [--turn-ms MS]');
    process.exit(2);
  }
  options[key] = listed ? value : Number(value);
}
await main();
// The run's processes are gone by now; what may still hold the loop (the
// delaying proxy's held packets and timers of cut connections) is ended with it.
process.exit(process.exitCode ?? 0);
