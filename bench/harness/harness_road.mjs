// Whole-process benchmark of tw-harness on loopback (run through
// bench/harness/harness_road.sh, which builds the programs and sets TW_BINARY_DIR).
//
// Latency: the owner posts messages one after another in one channel over
// the WebSocket; each is timed from the relay's OK to the moment
// tw-fake-acp-agent reads its session/prompt (the agent stamps CLOCK_MONOTONIC,
// the clock of process.hrtime.bigint()). Beside it, in the same run, a plain
// client (a child process of this script) receives the same event on its own
// subscription and makes, one after another, the REST requests the harness
// made before its prompt in a captured turn, NIP-98 signed; it is timed from
// the same OK to its last answer.
//
// Memory: the harness's peak resident size (VmHWM) with 2 agents and 100
// subscribed channels against 1 agent and 1 channel, each serving the same
// number of turns (the large set-up spreads them over its channels, two at a
// time).
//
// Usage: node bench/harness/harness_road.mjs [--messages N] [--warmup N] [--channels N] [--turns N]
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { finalizeEvent, nip98, WebSocket } from '../../tests/interop/peers.mjs';
import {
  admin, attestation, bounded, keyPair, ownerMessage, programs, seedChannel, until,
} from '../../tests/e2e/fixture.mjs';
import { benchRun, turnCleared } from './harness_turns.mjs';

const now = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const percentile = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(p * xs.length))];

// A NIP-42 authenticated WebSocket to the relay: `publish` resolves at the
// relay's OK with the moment it arrived; `subscribe` hands over each event.
class RelaySocket {
  static async open(wsUrl, key) {
    const socket = new RelaySocket(new WebSocket(wsUrl));
    const challenge = await bounded(socket.next((m) => m[0] === 'AUTH'), 'the relay\'s AUTH challenge');
    const auth = finalizeEvent(
      { kind: 22242, created_at: Math.floor(Date.now() / 1000), tags: [['relay', wsUrl], ['challenge', challenge[1]]], content: '' },
      key.sk,
    );
    const ok = socket.next((m) => m[0] === 'OK' && m[1] === auth.id);
    socket.ws.send(JSON.stringify(['AUTH', auth]));
    const answer = await bounded(ok, 'the AUTH answer');
    if (!answer[2]) throw new Error(`AUTH refused: ${answer[3]}`);
    return socket;
  }

  constructor(ws) {
    this.ws = ws;
    this.waiters = [];
    this.handlers = new Map();
    ws.on('error', (error) => {
      for (const w of this.waiters.splice(0)) w.reject(error);
    });
    ws.on('message', (data) => {
      const at = now();
      const message = JSON.parse(data.toString());
      if (message[0] === 'EVENT') this.handlers.get(message[1])?.(message[2], at);
      const waiter = this.waiters.findIndex((w) => w.match(message));
      if (waiter >= 0) this.waiters.splice(waiter, 1)[0].resolve([...message, at]);
    });
  }

  next(match) {
    return new Promise((resolve, reject) => this.waiters.push({ match, resolve, reject }));
  }

  async publish(event) {
    const ok = this.next((m) => m[0] === 'OK' && m[1] === event.id);
    this.ws.send(JSON.stringify(['EVENT', event]));
    const answer = await bounded(ok, `the OK for ${event.id}`);
    if (!answer[2]) throw new Error(`event refused: ${answer[3]}`);
    return answer[4];
  }

  async subscribe(id, filter, onEvent) {
    this.handlers.set(id, onEvent);
    const eose = this.next((m) => m[0] === 'EOSE' && m[1] === id);
    this.ws.send(JSON.stringify(['REQ', id, filter]));
    await bounded(eose, `EOSE of ${id}`);
  }

  close() {
    this.ws.close();
  }
}

// ------------------------------------------------------------ plain client
// Child mode: reads {ws, http, secret, auth, channel, owner, requests} from
// argv, prints "ready" once subscribed, then for each owner message in the
// channel replays the requests one after another and prints "<id> <ns>
// <ns spent signing>".
async function plainClient(config) {
  const key = { sk: Uint8Array.from(Buffer.from(config.secret, 'hex')) };
  let signing = 0n;
  const sign = (e) => {
    const start = now();
    const signed = finalizeEvent(e, key.sk);
    signing += now() - start;
    return signed;
  };
  // Signing in JavaScript is slow until compiled: warm it up first.
  for (let i = 0; i < 200; ++i) sign({ kind: 1, created_at: i, tags: [], content: String(i) });
  const socket = await RelaySocket.open(config.ws, key);
  let chain = Promise.resolve();
  const since = Math.floor(Date.now() / 1000);
  await socket.subscribe('plain', { kinds: [9], '#h': [config.channel], since }, (event) => {
    if (event.pubkey !== config.owner) return;
    chain = chain.then(async () => {
      signing = 0n;
      for (const request of config.requests) {
        const url = `${config.http}${request.target}`;
        let body;
        if (request.body) {
          let payload = JSON.parse(request.body);
          // A write is made afresh under this client's key, so the relay stores it anew.
          if (request.target === '/events') {
            payload = sign({ kind: payload.kind, created_at: Math.floor(Date.now() / 1000),
              tags: payload.tags.map((t) => (t[0] === 'auth' ? config.auth.tag : t.map((v) => v.replaceAll(request.event, event.id)))),
              content: payload.content });
          } else {
            payload = JSON.parse(JSON.stringify(payload).replaceAll(request.event, event.id));
          }
          body = JSON.stringify(payload);
        }
        const token = await nip98.getToken(url, request.method, sign, true, body === undefined ? undefined : JSON.parse(body));
        const headers = { authorization: token };
        if (body !== undefined) headers['content-type'] = 'application/json';
        if (request.authHeader) headers['x-auth-tag'] = config.auth.text;
        const r = await fetch(url, { method: request.method, headers, body });
        await r.arrayBuffer();
        if (r.status >= 300) process.stderr.write(`${request.method} ${request.target}: ${r.status}\n`);
      }
      process.stdout.write(`${event.id} ${now()} ${signing}\n`);
    });
  });
  process.stdout.write('ready\n');
  process.stdin.on('end', () => {
    socket.close();
    process.exit(0);
  });
  process.stdin.resume();
}

// ------------------------------------------------------------ the harness
const stampsOf = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(BigInt) : []);

// Starts tw-harness as the agent `agent` of `owner` with tw-fake-acp-agent
// following `script`; resolves once its presence is online.
async function startHarness(run, relay, { agent, owner, auth, agents, script, name }) {
  const scriptFile = path.join(run.dir, `${name}.json`);
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const harness = run.spawn(
    programs.twHarness,
    ['--agent-owner', owner.pk, '--agent-command', programs.fakeAcpAgent, '--agent-args', scriptFile,
      '--agents', String(agents)],
    run.env({ TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, TW_AUTH_TAG: auth.text, NO_COLOR: '1',
      SPDLOG_LEVEL: process.env.BENCH_LOG ?? 'tw_harness=info' }),
  );
  harness.out = '';
  readline.createInterface({ input: harness.stdout }).on('line', (line) => {
    harness.out += line + '\n';
    if (process.env.BENCH_LOG) console.error(`[${name}] ${line}`);
  });
  await until(() => (harness.out.includes('presence set to online') ? true : undefined),
    `the harness to start\n${harness.out}${harness.stderrText}`);
  return harness;
}

async function stopHarness(run, harness, owner, socket, agent, channel, keep) {
  await socket.publish(ownerMessage(owner, agent, channel, '!shutdown'));
  const end = await bounded(harness.exited, `the harness to stop\n${harness.out}`, 90000);
  if (end.code !== 0) throw new Error(`the harness ended with ${JSON.stringify(end)}\n${harness.out}`);
  await run.settled(keep);
}

// Waits for the clean-up of the turns on `events`, then empties the relay's
// log, so that reading it stays cheap (a long log makes this process spend
// its time parsing and collecting, late to see the next OK).
async function turnsCleared(relayUrl, agent, events) {
  for (const event of events) await turnCleared(relayUrl, agent, event.id);
  await admin(relayUrl, 'clear_log', {});
}

const kWorkingMark = '\u{1F4AC}';

// The REST requests of the harness's connection logged up to the prompt of
// the turn on `eventId` (the agent holds that prompt's answer), without the
// working mark, which the harness starts together with the prompt.
function turnRequests(log, eventId) {
  return log.requests
    .filter((r) => !r.websocket_upgrade)
    .filter((r) => {
      if (r.target !== '/events' || !r.body) return true;
      const e = JSON.parse(r.body);
      return !(e.kind === 7 && e.content === kWorkingMark);
    })
    .map((r) => ({
      method: r.method,
      target: r.target,
      body: r.body || undefined,
      event: eventId,
      authHeader: r.headers.some(([n]) => n.toLowerCase() === 'x-auth-tag'),
      status: r.status,
    }));
}

// Starts the plain client replaying `requests`; `finished(id)` resolves with
// the moment it was done with event `id`.
async function startPlainClient(run, relay, { plain, plainAuth, channel, owner, requests }) {
  const client = run.spawn(process.execPath, [fileURLToPath(import.meta.url), '--plain-client', JSON.stringify({
    ws: relay.ws, http: relay.url, secret: plain.skHex, auth: plainAuth, channel, owner: owner.pk, requests,
  })], run.env({ TW_BINARY_DIR: process.env.TW_BINARY_DIR }));
  const done = new Map();
  client.signingMs = new Map();
  const lines = readline.createInterface({ input: client.stdout });
  const ready = new Promise((resolve) => lines.once('line', resolve));
  await bounded(Promise.race([ready, client.exited.then((end) => {
    throw new Error(`the plain client ended (${JSON.stringify(end)}): ${client.stderrText}`);
  })]), 'the plain client to subscribe');
  lines.on('line', (line) => {
    const [id, at, signing] = line.split(' ');
    done.set(id, BigInt(at));
    client.signingMs.set(id, ms(BigInt(signing)));
  });
  client.finished = (id) => until(() => done.get(id), `the plain client on ${id}\n${client.stderrText}`);
  return client;
}

async function latency(run, relay, relayKey) {
  const agent = keyPair();
  const owner = keyPair();
  const plain = keyPair();
  const auth = attestation(owner, agent);
  const plainAuth = attestation(owner, plain);
  const channel = await seedChannel(relay.url, relayKey, [agent, owner, plain]);
  const stamps = path.join(run.dir, 'prompt_stamps');
  // The first turn makes the session; the second, whose answer the agent
  // holds back, is the one whose requests the plain client replays.
  const instant = { result: { stopReason: 'end_turn' } };
  const harness = await startHarness(run, relay, {
    agent, owner, auth, agents: 1, name: 'latency',
    script: { prompt_stamps: stamps, methods: { 'session/prompt': [instant, { ...instant, delay_ms: 1500 }, instant] } },
  });
  const socket = await RelaySocket.open(relay.ws, owner);

  let requests;
  let client;
  const harnessMs = [];
  const plainMs = [];
  const signingMs = [];
  const warmup = Math.max(options.warmup, 2);
  for (let i = 1; i <= warmup + options.messages; ++i) {
    const count = stampsOf(stamps).length;
    const event = ownerMessage(owner, agent, channel, `message ${i}`);
    const ok = await socket.publish(event);
    const [stamp] = await until(() => {
      const all = stampsOf(stamps);
      return all.length > count ? all.slice(count) : undefined;
    }, `the prompt of message ${i}\n${harness.out}`);
    if (i === 2) {
      // What is logged shortly after the prompt is the turn's road plus the
      // working mark started together with the prompt.
      await new Promise((r) => setTimeout(r, 300));
      requests = turnRequests(await admin(relay.url, 'log'), event.id);
    }
    const plainDone = client ? await client.finished(event.id) : undefined;
    if (i > warmup) {
      harnessMs.push(ms(stamp - ok));
      plainMs.push(ms(plainDone - ok));
      signingMs.push(client.signingMs.get(event.id));
    }
    await turnsCleared(relay.url, agent, [event]);
    if (i === 2) client = await startPlainClient(run, relay, { plain, plainAuth, channel, owner, requests });
  }
  client.stdin.end();
  await bounded(client.exited, 'the plain client to stop');
  await stopHarness(run, harness, owner, socket, agent, channel, [relay.child]);
  socket.close();
  if (client.stderrText) console.log(`plain client errors:\n${client.stderrText}`);
  return { requests, harnessMs, plainMs, signingMs };
}

// ------------------------------------------------------------ memory
async function peakMemory(run, relay, relayKey, { agents, channels }) {
  const agent = keyPair();
  const owner = keyPair();
  const auth = attestation(owner, agent);
  const ids = [];
  for (let i = 0; i < channels; ++i) ids.push(await seedChannel(relay.url, relayKey, [agent, owner]));
  const stamps = path.join(run.dir, `stamps-${agents}-${channels}`);
  const harness = await startHarness(run, relay, {
    agent, owner, auth, agents, name: `memory-${agents}x${channels}`, script: { prompt_stamps: stamps },
  });
  if (!harness.out.includes(`discovered ${channels} channel(s)`)) throw new Error(`not all channels found:\n${harness.out}`);
  const socket = await RelaySocket.open(relay.ws, owner);
  // The same turns in both set-ups: `agents` messages at a time, each set in
  // as many different channels, so that every agent of the pool gets work.
  let sent = 0;
  while (sent < options.turns) {
    const batch = [];
    for (let a = 0; a < agents && sent < options.turns; ++a, ++sent) {
      batch.push(ownerMessage(owner, agent, ids[sent % ids.length], `turn ${sent}`));
    }
    for (const event of batch) await socket.publish(event);
    await until(() => (stampsOf(stamps).length >= sent ? true : undefined), `${sent} prompts\n${harness.out}`);
    await turnsCleared(relay.url, agent, batch);
  }
  const status = fs.readFileSync(`/proc/${harness.pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]);
  const figures = { hwmKb: field('VmHWM'), rssKb: field('VmRSS'), threads: Number(status.match(/^Threads:\s+(\d+)/m)[1]) };
  await stopHarness(run, harness, owner, socket, agent, ids[0], [relay.child]);
  socket.close();
  return figures;
}

async function main() {
  await benchRun('', async (run, relay, relayKey) => {
    const { requests, harnessMs, plainMs, signingMs } = await latency(run, relay, relayKey);
    console.log(`the harness's REST requests before its prompt (replayed by the plain client):`);
    for (const r of requests) console.log(`  ${r.method} ${r.target} ${r.status} ${r.body ? r.body.slice(0, 100) : ''}`);
    const row = (name, xs) =>
      console.log(`${name}: median ${median(xs).toFixed(3)} ms, p90 ${percentile(xs, 0.9).toFixed(3)} ms, ` +
        `min ${Math.min(...xs).toFixed(3)} ms, max ${Math.max(...xs).toFixed(3)} ms over ${xs.length} messages`);
    row('relay OK -> agent reads session/prompt (tw-harness)', harnessMs);
    row('relay OK -> plain client done (same event, same requests)', plainMs);
    row('  of which the plain client spent signing', signingMs);
    row('  the plain client without its signing', plainMs.map((x, i) => x - signingMs[i]));
    console.log(`latency ratio (medians): ${(median(harnessMs) / median(plainMs)).toFixed(2)}x`);

    const small = await peakMemory(run, relay, relayKey, { agents: 1, channels: 1 });
    const large = await peakMemory(run, relay, relayKey, { agents: 2, channels: options.channels });
    const mem = (name, f) => console.log(`${name}: VmHWM ${(f.hwmKb / 1024).toFixed(1)} MiB, VmRSS ${(f.rssKb / 1024).toFixed(1)} MiB, ${f.threads} threads`);
    mem('tw-harness, 1 agent, 1 channel', small);
    mem(`tw-harness, 2 agents, ${options.channels} channels`, large);
    console.log(`peak memory ratio: ${(large.hwmKb / small.hwmKb).toFixed(2)}x (${options.turns} turns each)`);
  });
}

// By default every channel of the large set-up gets one turn.
const options = { messages: 50, warmup: 5, channels: 100, turns: 100 };
if (process.argv[2] === '--plain-client') {
  await plainClient(JSON.parse(process.argv[3]));
} else {
  for (let i = 2; i < process.argv.length; i += 2) {
    const key = process.argv[i].replace(/^--/, '');
    if (!(key in options) || !/^\d+$/.test(process.argv[i + 1] ?? '')) {
      console.error(`usage: node ${path.basename(process.argv[1])} [--messages N] [--warmup N] [--channels N] [--turns N]`);
      process.exit(2);
    }
    options[key] = Number(process.argv[i + 1]);
  }
  await main();
}
