// What the whole-process tw-harness benchmarks share: their options, a run
// with the fake relay, the big update an agent sends and the wait for a
// turn's end as the relay sees it.
import os from 'node:os';
import path from 'node:path';
import { Run, admin, keyPair, programs, until } from '../../tests/e2e/fixture.mjs';

// `defaults` overridden by the command line's "--name value" pairs: a whole
// number for each option but `pathOption` (a program), taken as given. Any
// other argument prints `usage` (what follows the script's name) and exits 2.
export function benchOptions(defaults, pathOption, usage) {
  const options = { ...defaults };
  for (let i = 2; i < process.argv.length; i += 2) {
    const key = process.argv[i].replace(/^--/, '');
    const value = process.argv[i + 1];
    if (!(key in options) || value === undefined || (key !== pathOption && !/^\d+$/.test(value))) {
      console.error(`usage: node ${path.basename(process.argv[1])} ${usage}`);
      process.exit(2);
    }
    options[key] = key === pathOption ? value : Number(value);
  }
  return options;
}

// One benchmark run: `body(run, relay, relayKey)` with the fake relay started,
// the load average printed before (after `title`) and after it, and every
// process of the run killed at its end, also on SIGINT and SIGTERM.
export async function benchRun(title, body) {
  const run = new Run();
  const stop = async () => {
    // Whatever of this run is still alive (the run's processes carry its marker).
    for (const pid of run.leftovers()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    await run.close();
  };
  for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => stop().finally(() => process.exit(130)));
  const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');
  console.log(`load average at start: ${load()} (${os.cpus().length} CPUs)${title}`);
  try {
    const relayKey = keyPair();
    const relay = await run.startFake(programs.fakeRelay, ['--self-secret', relayKey.skHex]);
    await body(run, relay, relayKey);
    console.log(`load average at end: ${load()}`);
  } finally {
    await stop();
  }
}

// A tool call's result of `mb` megabytes in 10 KB text blocks (a tool result
// holding several files), as the update of a session/update line.
export function bigUpdate(mb) {
  let text = '';
  while (text.length < 10240) text += 'line of a file that a tool read, with "quotes" and a tab\t\n';
  text = text.slice(0, 10240);
  const content = [];
  for (let i = 0; i * 10240 < mb * 1024 * 1024; ++i) {
    content.push({ type: 'content', content: { type: 'text', text: String.fromCharCode(97 + (i % 26)) + text.slice(1) } });
  }
  return { sessionUpdate: 'tool_call_update', toolCallId: 'call-1', status: 'completed', content };
}

// The events the relay's log shows it took: by REST (a 200 answer) or over
// a WebSocket (an EVENT answered with OK true), in the log's order per road.
export function takenEvents(log) {
  const taken = log.requests
    .filter((r) => r.method === 'POST' && r.target === '/events' && r.status === 200)
    .map((r) => JSON.parse(r.body));
  const sent = new Map();  // "connection id" -> event
  for (const f of log.frames) {
    if (f.incoming && f.text.startsWith('["EVENT",{')) {
      const e = JSON.parse(f.text)[1];
      sent.set(`${f.connection} ${e.id}`, e);
    } else if (!f.incoming && f.text.startsWith('["OK",')) {
      const m = JSON.parse(f.text);
      const e = sent.get(`${f.connection} ${m[1]}`);
      if (e && m[2] === true) taken.push(e);
    }
  }
  return taken;
}

// Both of the harness's reactions on `eventId` posted and deleted again: the
// moment (process.hrtime.bigint()) it was seen, polled every 50 ms.
export async function turnCleared(relayUrl, agent, eventId, what = `the clean-up of the turn on ${eventId}`) {
  return until(async () => {
    // The relay drops deleted events from its store: read both from the log.
    const posted = takenEvents(await admin(relayUrl, 'log')).filter((e) => e.pubkey === agent.pk);
    const deleted = posted.filter((e) => e.kind === 5).flatMap((e) => e.tags.filter((t) => t[0] === 'e').map((t) => t[1]));
    const reactions = posted.filter((e) => e.kind === 7 && e.tags.some((t) => t[0] === 'e' && t[1] === eventId));
    return reactions.length >= 2 && reactions.every((r) => deleted.includes(r.id)) ? process.hrtime.bigint() : undefined;
  }, what, 120000);
}
