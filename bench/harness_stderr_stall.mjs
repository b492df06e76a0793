// Whole-process benchmark: tw-harness while nothing reads its stderr (run
// through bench/harness_stderr_stall.sh, which builds the programs and sets
// TW_BINARY_DIR).
//
// Two agents; the first writes 20 MiB of lines to its stderr as it starts.
// In the stalled run the harness's stderr pipe is not read for 10 s, in the
// baseline it is read all along. Each run times the start (spawn to
// presence online) and the owner's message (relay OK to the moment an agent
// reads its session/prompt, stamped on CLOCK_MONOTONIC), then reads the
// stderr and reports the dropped-lines notice.
//
// Usage: node bench/harness_stderr_stall.mjs [--stall-ms N] [--mib N]
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { Run, keyPair, ownerMessage, programs, seedChannel, submit, until } from '../tests/e2e/fixture.mjs';

const now = () => process.hrtime.bigint();
const ms = (ns) => (Number(ns) / 1e6).toFixed(1);
const options = { 'stall-ms': 10000, mib: 20 };
for (let i = 2; i < process.argv.length; i += 2) {
  const key = process.argv[i].replace(/^--/, '');
  if (!(key in options) || !/^\d+$/.test(process.argv[i + 1] ?? '')) {
    console.error(`usage: node ${path.basename(process.argv[1])} [--stall-ms N] [--mib N]`);
    process.exit(2);
  }
  options[key] = Number(process.argv[i + 1]);
}

async function once(run, relay, relayKey, name, stallMs) {
  const agent = keyPair();
  const owner = keyPair();
  const channel = await seedChannel(relay.url, relayKey, [agent, owner]);
  const stamps = path.join(run.dir, `${name}-stamps`);
  const line = `noise ${agent.skHex} ${'.'.repeat(120)}`;
  const script = {
    prompt_stamps: stamps,
    on_start: [{ nth: { counter: path.join(run.dir, `${name}-starts`), n: 1,
      then: [{ stderr_lines: { n: Math.ceil((options.mib << 20) / (line.length + 1)), text: line } }] } }],
  };
  const scriptFile = path.join(run.dir, `${name}.json`);
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const started = now();
  const harness = run.spawn(
    programs.twHarness,
    ['--agent-owner', owner.pk, '--agent-command', programs.fakeAcpAgent, '--agent-args', scriptFile, '--agents', '2'],
    run.env({ TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, NO_COLOR: '1',
      SPDLOG_LEVEL: 'tw_harness=info' }),
  );
  if (stallMs > 0) {
    harness.stderr.pause();
    setTimeout(() => harness.stderr.resume(), stallMs);
  }
  harness.out = '';
  readline.createInterface({ input: harness.stdout }).on('line', (l) => {
    harness.out += l + '\n';
  });
  await until(() => (harness.out.includes('presence set to online') ? true : undefined),
    `the harness to start\n${harness.out}`, 120000);
  const online = now();
  const event = ownerMessage(owner, agent, channel, 'hello');
  await submit(relay.url, owner, event);
  const ok = now();
  const stamp = await until(() => {
    const all = fs.existsSync(stamps) ? fs.readFileSync(stamps, 'utf8').split('\n').filter(Boolean) : [];
    return all.length ? BigInt(all[0]) : undefined;
  }, 'the prompt', 120000);
  const stalledLeft = stallMs > 0 ? Math.max(0, stallMs - Number(ok - started) / 1e6) : 0;
  console.log(`${name}: spawn -> online ${ms(online - started)} ms, relay OK -> prompt read ${ms(stamp - ok)} ms` +
    ` (stderr still unread for ${stalledLeft.toFixed(0)} ms after the message)`);
  // Reading resumes before the end, so the notice can go out.
  if (stalledLeft > 0) await new Promise((r) => setTimeout(r, stalledLeft + 500));
  harness.kill('SIGTERM');
  const end = await harness.exited;
  const notices = harness.stderrText.split('\n').filter((l) => l.includes(' stderr dropped: '));
  const notice = notices.length ? `${notices.length} notice(s), first: ${notices[0]}` : undefined;
  const leaked = harness.stderrText.toLowerCase().includes(agent.skHex);
  console.log(`${name}: exit ${JSON.stringify(end)}, stderr ${harness.stderrText.length} bytes, key shown: ${leaked}` +
    `, notice: ${notice ?? '(none)'}`);
}

const run = new Run();
try {
  const relayKey = keyPair();
  const relay = await run.startFake(programs.fakeRelay, ['--self-secret', relayKey.skHex]);
  await once(run, relay, relayKey, 'baseline (stderr read)', 0);
  await once(run, relay, relayKey, `stderr unread for ${options['stall-ms']} ms`, options['stall-ms']);
} finally {
  for (const pid of run.leftovers()) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {}
  }
  await run.close();
}
