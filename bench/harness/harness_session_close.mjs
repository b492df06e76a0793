// What tw-agent holds under tw-harness as sessions come and go, on loopback
// (run through bench/harness/harness_session_close.sh, which builds the programs and
// sets TW_BINARY_DIR). tw-harness runs one tw-agent (on the fake provider)
// with tw-dev-mcp as every session's tool server; the owner posts mentions
// one a second. Three runs:
//   threads   --session-policy thread, 48 top-level mentions (48 sessions)
//   rotation  --max-turns-per-session 1, 12 mentions in one channel
//   capped    --session-policy thread, TW_AGENT_MAX_SESSIONS=8, 14 mentions
// Printed for each: the mentions the agent was prompted with (from the
// harness's delivery lines), the tw-dev-mcp processes under tw-agent at the
// most and once the turns are over (with their resident size together), the
// resident size (VmRSS) of tw-harness and of tw-agent at the end, and the
// sessions the harness closed.
//
// Usage: node bench/harness/harness_session_close.mjs [--harness PATH] [--agent PATH] [--only NAME]
// (--harness and --agent run other builds of the two programs, e.g. a
// baseline; the rest comes from TW_BINARY_DIR).
import fs from 'node:fs';
import {
  Run, agentProviderEnv, bounded, ownerMessage, programs, relayWithChannel, startHarness, submit, until,
} from '../../tests/e2e/fixture.mjs';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const harnessProgram = option('--harness') ?? programs.twHarness;
const agentProgram = option('--agent') ?? programs.twAgent;
const only = option('--only');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function rssKb(pid) {
  try {
    const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
    return m ? Number(m[1]) : NaN;
  } catch {
    return NaN;
  }
}

// Live (not zombie) children of `pid` that run `program`: how many, and
// their resident sizes together.
function childrenRunning(pid, program) {
  let n = 0;
  let kb = 0;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z' || Number(fields[1]) !== pid) continue;
      if (fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0')[0] !== program) continue;
      n += 1;
      kb += rssKb(entry) || 0;
    } catch {}
  }
  return { n, kb };
}

async function scenario({ name, harnessArgs, agentEnv = {}, mentions, threads }) {
  const run = new Run();
  try {
    const road = await relayWithChannel(run);
    const { agent, owner, relay, channel } = road;
    const llm = await run.startFake(programs.fakeLlm, []);
    const harness = await startHarness(
      run, road,
      ['--agent-command', agentProgram, '--mcp-command', programs.twDevMcp, '--agents', '1', '--no-typing', ...harnessArgs],
      { SPDLOG_LEVEL: 'tw_harness=info,pool=info', ...agentProviderEnv(llm.url), ...agentEnv },
      harnessProgram,
    );
    const out = harness.out;

    const agentPid = () => run.pidsOf(agentProgram).find((p) => {
      try {
        const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === harness.pid;
      } catch {
        return false;
      }
    });
    let most = 0;
    const watch = setInterval(() => {
      const pid = agentPid();
      if (pid) most = Math.max(most, childrenRunning(pid, programs.twDevMcp).n);
    }, 100);
    const ids = [];
    for (let i = 0; i < mentions; i += 1) {
      const event = ownerMessage(owner, agent, channel, `mention ${i + 1}${threads ? '' : ' in the channel'}`);
      ids.push(event.id);
      await submit(relay.url, owner, event);
      await sleep(1000);
    }
    const prompted = () => ids.filter((id) => out().includes(id)).length;
    await until(() => (prompted() === mentions ? true : undefined), `every mention prompted (${prompted()}/${mentions})`, 120000)
      .catch(() => {});
    // The closes after the last turn.
    await sleep(3000);
    clearInterval(watch);
    const pid = agentPid();
    const servers = pid ? childrenRunning(pid, programs.twDevMcp) : { n: NaN, kb: NaN };
    const figures = {
      scenario: name,
      mentions,
      prompted: prompted(),
      devMcpMost: most,
      devMcpAfter: servers.n,
      devMcpRssKb: servers.kb,
      harnessRssKb: rssKb(harness.pid),
      agentRssKb: pid ? rssKb(pid) : NaN,
      closed: out().split('\n').filter((l) => l.includes('closed session ')).length,
      agentsStarted: out().split('\n').filter((l) => l.includes('agent initialized: ')).length,
    };
    await submit(relay.url, owner, ownerMessage(owner, agent, channel, '!shutdown'));
    await bounded(harness.exited, 'the harness to stop', 90000);
    return figures;
  } finally {
    await run.close();
  }
}

const scenarios = [
  { name: 'threads', harnessArgs: ['--session-policy', 'thread'], mentions: 48, threads: true },
  { name: 'rotation', harnessArgs: ['--max-turns-per-session', '1'], mentions: 12, threads: false },
  { name: 'capped', harnessArgs: ['--session-policy', 'thread'], agentEnv: { TW_AGENT_MAX_SESSIONS: '8' }, mentions: 14, threads: true },
];
console.log(`tw-harness ${harnessProgram}\ntw-agent ${agentProgram}`);
for (const s of scenarios) {
  if (only && s.name !== only) continue;
  const f = await scenario(s);
  console.log(
    `${f.scenario}: prompted ${f.prompted}/${f.mentions}, tw-dev-mcp under tw-agent at most ${f.devMcpMost}, after ` +
      `${f.devMcpAfter} (${(f.devMcpRssKb / 1024).toFixed(1)} MB together); VmRSS tw-harness ${(f.harnessRssKb / 1024).toFixed(1)} MB, tw-agent ` +
      `${(f.agentRssKb / 1024).toFixed(1)} MB; sessions closed ${f.closed}; agents started ${f.agentsStarted}`,
  );
}
