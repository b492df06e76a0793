// Whole-process run of tw-harness with tw-agent and tw-dev-mcp on loopback
// (run through bench/harness_sessions.sh, which builds the programs and sets
// TW_BINARY_DIR): what the agent side holds after many sessions.
//
//   threads:   thread policy, N top-level mentions one a second; every
//              mention must be prompted; then the tool servers under
//              tw-agent and the memory of the harness, tw-agent and its
//              tool servers.
//   rotation:  channel policy with --max-turns-per-session 1, N mentions one
//              after another in one channel; then the tool servers.
//   capped:    thread policy with TW_AGENT_MAX_SESSIONS=8, N top-level
//              mentions; how many were prompted.
//
// The fake provider answers every request with a short end_turn reply; a
// mention counts as prompted once a provider request carries its event id.
//
// Usage: node bench/harness_sessions.mjs [--threads N] [--rotations N] [--capped N] [--gap-ms N]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { finalizeEvent, nip98 } from '../tests/interop/peers.mjs';
import {
  Run, admin, agentProviderEnv, attestation, keyPair, ownerMessage, programs, seedChannel, until,
} from '../tests/e2e/fixture.mjs';

const options = { threads: 48, rotations: 12, capped: 14, 'gap-ms': 1000 };

function statusOf(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm')) ?? [0, 0])[1]);
    let fds = 0;
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`).length;
    } catch {}
    return { rssKb: kb('VmRSS'), hwmKb: kb('VmHWM'), fds };
  } catch {
    return { rssKb: 0, hwmKb: 0, fds: 0 };
  }
}

const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;

async function scenario(run, relay, relayKey, llm, { name, policy, turnsPerSession, maxSessions, mentions, sequential }) {
  const agent = keyPair();
  const owner = keyPair();
  const auth = attestation(owner, agent);
  const channel = await seedChannel(relay.url, relayKey, [agent, owner]);
  await admin(llm.url, 'reset', {});
  const args = ['--agent-owner', owner.pk, '--agent-command', programs.twAgent, '--mcp-command', programs.twDevMcp,
    '--agents', '1', '--session-policy', policy];
  if (turnsPerSession) args.push('--max-turns-per-session', String(turnsPerSession));
  const env = run.env({
    ...agentProviderEnv(llm.url), TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, TW_AUTH_TAG: auth.text,
    NO_COLOR: '1', SPDLOG_LEVEL: process.env.BENCH_LOG ?? 'tw_harness=info',
  });
  if (maxSessions) env.TW_AGENT_MAX_SESSIONS = String(maxSessions);
  const harness = run.spawn(programs.twHarness, args, env);
  harness.out = '';
  readline.createInterface({ input: harness.stdout }).on('line', (line) => {
    harness.out += line + '\n';
    if (process.env.BENCH_LOG) console.error(`[${name}] ${line}`);
  });
  await until(() => (harness.out.includes('presence set to online') ? true : undefined),
    `the harness to start\n${harness.out}${harness.stderrText}`);

  const prompted = async (events) => {
    const requests = await admin(llm.url, 'requests');
    return events.filter((e) => requests.some((r) => r.body.includes(e.id)));
  };
  const events = [];
  const started = Date.now();
  for (let i = 0; i < mentions; ++i) {
    const event = ownerMessage(owner, agent, channel, `mention ${i}`);
    events.push(event);
    await publish(relay, owner, event);
    if (sequential) {
      await until(async () => ((await prompted([event])).length === 1 ? true : undefined),
        `the prompt of mention ${i}\n${harness.out.slice(-4000)}`, 120000);
    } else {
      await new Promise((r) => setTimeout(r, options['gap-ms']));
    }
  }
  // Every mention prompted, or no progress for 60 s.
  let last = -1;
  let lastChange = Date.now();
  let done = [];
  for (;;) {
    done = await prompted(events);
    if (done.length === events.length) break;
    if (done.length !== last) {
      last = done.length;
      lastChange = Date.now();
    }
    if (Date.now() - lastChange > 60000) break;
    await new Promise((r) => setTimeout(r, 250));
  }
  const promptedIn = (Date.now() - started) / 1000;
  // The last turn's clean-up (closes are sent after a turn ends): wait until
  // the tool server count stays put for 3 s.
  let servers = -1;
  let steadySince = Date.now();
  const settleEnd = Date.now() + 60000;
  while (Date.now() < settleEnd) {
    const n = run.pidsOf(programs.twDevMcp).length;
    if (n !== servers) {
      servers = n;
      steadySince = Date.now();
    } else if (Date.now() - steadySince > 3000) {
      break;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  const agents = run.pidsOf(programs.twAgent);
  const agentStatus = agents.length ? statusOf(agents[0]) : { rssKb: 0, hwmKb: 0, fds: 0 };
  const serverPids = run.pidsOf(programs.twDevMcp);
  const serverKb = serverPids.reduce((sum, pid) => sum + statusOf(pid).rssKb, 0);
  const harnessStatus = statusOf(harness.pid);
  const tmpEntries = fs.readdirSync(run.tmp).length;
  const deadLettered = (harness.out.match(/dead.?letter/gi) ?? []).length;
  const closes = (harness.out.match(/session\/close|closed session|closing session/gi) ?? []).length;
  console.log(`${name}: ${done.length} of ${events.length} mentions prompted (${promptedIn.toFixed(1)} s); ` +
    `${serverPids.length} tw-dev-mcp processes under tw-agent; ` +
    `tw-harness RSS ${mib(harnessStatus.rssKb)} (peak ${mib(harnessStatus.hwmKb)}); ` +
    `tw-agent RSS ${mib(agentStatus.rssKb)} (peak ${mib(agentStatus.hwmKb)}), ${agentStatus.fds} descriptors; ` +
    `tool servers ${mib(serverKb)} together; ${tmpEntries} entries in TMPDIR; ` +
    `${deadLettered} dead-letter log lines; ${closes} close log lines`);

  harness.kill('SIGTERM');
  const end = await Promise.race([harness.exited, new Promise((r) => setTimeout(() => r({ timeout: true }), 60000))]);
  if (end.timeout || end.code !== 0) console.log(`${name}: the harness ended with ${JSON.stringify(end)}`);
  await run.settled([relay.child, llm.child]).catch((e) => console.log(`${name}: ${e.message}`));
}

// Posts `event` to the relay's REST interface, NIP-98 signed by `author`
// (the relay fans it out to the harness's subscription).
async function publish(relay, author, event) {
  const url = `${relay.url}/events`;
  const token = await nip98.getToken(url, 'POST', (e) => finalizeEvent(e, author.sk), true, event);
  const r = await fetch(url, {
    method: 'POST', headers: { authorization: token, 'content-type': 'application/json' }, body: JSON.stringify(event),
  });
  const answer = await r.json();
  if (r.status !== 200 || !answer.accepted) throw new Error(`the relay refused ${event.id}: ${JSON.stringify(answer)}`);
}

async function main() {
  const run = new Run();
  const stop = async () => {
    for (const pid of run.leftovers()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    await run.close();
  };
  for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stop().finally(() => process.exit(130)));
  const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
  console.log(`load average at start: ${load()} (${os.cpus().length} CPUs)`);
  try {
    const relayKey = keyPair();
    const relay = await run.startFake(programs.fakeRelay, ['--self-secret', relayKey.skHex]);
    const llm = await run.startFake(programs.fakeLlm, []);
    if (options.threads) {
      await scenario(run, relay, relayKey, llm, { name: `thread policy, ${options.threads} top-level mentions`,
        policy: 'thread', mentions: options.threads });
    }
    if (options.rotations) {
      await scenario(run, relay, relayKey, llm, { name: `channel policy, 1 turn per session, ${options.rotations} mentions`,
        policy: 'channel', turnsPerSession: 1, mentions: options.rotations, sequential: true });
    }
    if (options.capped) {
      await scenario(run, relay, relayKey, llm, { name: `thread policy, TW_AGENT_MAX_SESSIONS=8, ${options.capped} mentions`,
        policy: 'thread', maxSessions: 8, mentions: options.capped });
    }
    console.log(`load average at end: ${load()}`);
  } finally {
    await stop();
  }
}

for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in options) || !/^\d+$/.test(process.argv[i + 1] ?? '')) {
    console.error(`usage: node ${path.basename(process.argv[1])} [--threads N] [--rotations N] [--capped N] [--gap-ms N]`);
    process.exit(2);
  }
  options[key] = Number(process.argv[i + 1]);
}
await main();
