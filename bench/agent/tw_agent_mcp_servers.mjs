// tw-agent with the MCP servers people install beside tw-dev-mcp, driven by
// the official ACP SDK's client against the strict fake provider (Anthropic's
// route), whose stand-in model makes the calls each prompt's "call: NAME
// {ARGUMENTS}" lines ask for.
//
//   node bench/agent/tw_agent_mcp_servers.mjs TW_AGENT TW_DEV_MCP TW_FAKE_LLM [CASE ...] [--turns N]
//
// Cases (all by default):
//   names  a server listing files.read, a-b_c, a 128-character and a
//          129-character name beside tw-dev-mcp: the calls of the dotted
//          and dashed tools and of tw-dev-mcp's shell, and what was logged
//          of names left out or offered under another
//   long   the official filesystem, memory and everything servers and
//          tw-dev-mcp, N turns (300) of scripted tool use over every server's
//          tools and pictures, one server killed (SIGKILL) every 50 turns:
//          turns answered, tool calls failed, and tw-agent's resident size,
//          peak, descriptors and child processes at the start, the middle
//          and the end
//   big    the filesystem server's read_text_file of a 40 MB file, then one
//          70 MiB answer line while a 3-second call runs beside it on the
//          same server: what each call answered, restarts, and tw-agent's
//          peak resident size against the longest line it keeps (64 MiB)
//   exits  a server that exits 2 s after answering, then is called again; a
//          server that exits 0.2 s into a call while a helper it started
//          holds its stdout, beside a 3-second call: how each call ended,
//          after how long, zombies, and the next call
//
// Measured on the shared 15-core workplace machine (busy): long: 300 of 300
// turns answered, 300 tool calls completed, 5 servers killed and restarted;
// after turns 10 / 150 / 300 tw-agent held 17.3 / 19.1 / 19.8 MB resident
// (the session's history grows by each turn's results), 29 / 29 / 29
// descriptors, 4 / 4 / 4 children, no zombies. big: both over-long answers
// (the 40 MB file, which the filesystem server sends twice in one line, and
// the 70 MiB line) fail their own call with "answer dropped: io: line
// exceeds max (67108864 bytes)", the 3-second call beside them is answered,
// the server is not restarted, and tw-agent's peak is 81 MB (1.27x the
// 64 MiB it may keep of a line). exits: the call after an idle exit is
// answered first time; both calls on a server that exits 0.2 s into one of
// them fail 0.22 s after they began, no zombie and no helper is left, and
// the next call restarts the server and is answered.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
import { Readable, Writable } from 'node:stream';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { childProcesses, startFake, statusKb } from './tw_agent_bench.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const interop = path.join(here, '..', '..', 'tests', 'interop');
const require = createRequire(path.join(interop, 'package.json'));
const acp = await import(pathToFileURL(require.resolve('@agentclientprotocol/sdk')).href);
const modules = path.join(interop, 'node_modules', '@modelcontextprotocol');
const testServer = path.join(interop, 'servers', 'mcp_test_server.mjs');

const args = process.argv.slice(2);
const [agentProgram, devMcp, fakeLlm] = args;
let turns = 300;
const cases = [];
for (let i = 3; i < args.length; i++) {
  if (args[i] === '--turns') turns = Number(args[++i]);
  else cases.push(args[i]);
}
const KILL_EVERY = 50;

// Every process below `pid`, and how many of them are zombies.
function descendants(pid) {
  const out = [];
  const queue = [pid];
  while (queue.length) {
    const p = queue.shift();
    for (const c of childProcesses(p)) {
      let state = '?';
      try {
        const stat = fs.readFileSync(`/proc/${c.pid}/stat`, 'utf8');
        state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      } catch {}
      let cmd = '';
      try {
        cmd = fs.readFileSync(`/proc/${c.pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
      } catch {}
      out.push({ pid: c.pid, parent: p, state, cmd });
      queue.push(c.pid);
    }
  }
  return out;
}

function figures(pid) {
  const all = descendants(pid);
  return {
    rssMb: statusKb(pid, 'VmRSS') / 1024,
    peakMb: statusKb(pid, 'VmHWM') / 1024,
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    children: childProcesses(pid).length,
    descendants: all.length,
    zombies: all.filter((p) => p.state === 'Z').length,
  };
}

function show(label, f) {
  return `${label}: rss ${f.rssMb.toFixed(1)} MB, peak ${f.peakMb.toFixed(1)} MB, ${f.fds} fds, ` +
    `${f.children} children (${f.descendants} processes below, ${f.zombies} zombies)`;
}

// tw-agent with the ACP SDK's client; `run(ctx)` gets the connection, the
// agent and the tool call updates seen so far.
async function withAgent(tmp, run) {
  const fake = await startFake(fakeLlm, ['--model', '--no-bodies']);
  const agent = spawn(agentProgram, [], {
    env: {
      PATH: process.env.PATH,
      HOME: tmp,
      TW_AGENT_NO_HINTS: '1',
      TW_AGENT_PROVIDER: 'anthropic',
      ANTHROPIC_API_KEY: 'k',
      ANTHROPIC_MODEL: 'claude-bench',
      ANTHROPIC_BASE_URL: fake.url,
      SPDLOG_LEVEL: 'tw_agent=info',
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const log = { restarts: 0, lines: [] };
  readline.createInterface({ input: agent.stderr }).on('line', (line) => {
    if (/restarting \(attempt/.test(line)) log.restarts += 1;
    log.lines.push(line);
    if (log.lines.length > 40) log.lines.shift();
  });
  const exited = new Promise((resolve) => agent.once('exit', (code) => resolve(code)));
  const stream = acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));
  const calls = new Map();  // toolCallId -> { title, status, text, at, ended }
  const app = acp.client()
    .onRequest('session/request_permission', async (arg) => {
      const params = arg.params ?? arg;
      const allow = params.options.find((o) => o.kind === 'allow_once') ?? params.options[0];
      return { outcome: { outcome: 'selected', optionId: allow.optionId } };
    })
    .onNotification('session/update', async (arg) => {
      const params = arg.params ?? arg;
      try {
        track(params.update);
      } catch (e) {
        console.error('update not followed:', e);
      }
    })
    .onNotification('*', async () => {});
  function track(u) {
      if (u.sessionUpdate === 'tool_call') calls.set(u.toolCallId, { title: u.title, status: u.status, text: '', at: Date.now() });
      if (u.sessionUpdate === 'tool_call_update') {
        const c = calls.get(u.toolCallId) ?? { at: Date.now() };
        if (u.status) c.status = u.status;
        if (u.status === 'completed' || u.status === 'failed') c.ended = Date.now();
        for (const part of u.content ?? []) if (part.content?.type === 'text') c.text += part.content.text;
        calls.set(u.toolCallId, c);
      }
  }
  let result;
  await app.connectWith(stream, async (ctx) => {
    await ctx.request('initialize', { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
    result = await run(ctx, agent, calls, log);
  });
  agent.stdin.end();
  const code = await exited;
  fake.child.stdin.end();
  return { result, code, log };
}

const node = process.execPath;
const filesystem = (dir) => ({ name: 'fs', command: node, args: [path.join(modules, 'server-filesystem', 'dist', 'index.js'), dir], env: [] });
const memory = (file) => ({ name: 'mem', command: node, args: [path.join(modules, 'server-memory', 'dist', 'index.js')], env: [{ name: 'MEMORY_FILE_PATH', value: file }] });
const everything = () => ({ name: 'ev', command: node, args: [path.join(modules, 'server-everything', 'dist', 'index.js'), 'stdio'], env: [] });
const dev = (dir) => ({ name: 'dev', command: devMcp, args: [], env: [{ name: 'TMPDIR', value: dir }] });
function scripted(dir, config) {
  const file = path.join(dir, `t-${Math.random().toString(36).slice(2)}.json`);
  fs.writeFileSync(file, JSON.stringify(config));
  return { name: 't', command: node, args: [testServer, file], env: [] };
}

// A real 8 x 8 PNG, made here.
function png() {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(8, 0);
  ihdr.writeUInt32BE(8, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const rows = Buffer.alloc(8 * (1 + 8 * 3), 0x7f);
  for (let r = 0; r < 8; r++) rows[r * 25] = 0;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

async function caseLong(tmp) {
  const dir = path.join(tmp, 'work');
  fs.mkdirSync(path.join(dir, 'tmp'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'notes\n'.repeat(200));
  fs.writeFileSync(path.join(dir, 'pic.png'), png());
  const script = (n) => [
    `call: fs__read_text_file {"path":"${dir}/notes.txt"}`,
    `call: fs__list_directory {"path":"${dir}"}`,
    `call: fs__write_file {"path":"${dir}/out-${n % 10}.txt","content":"turn ${n}"}`,
    `call: fs__read_media_file {"path":"${dir}/pic.png"}`,
    `call: mem__create_entities {"entities":[{"name":"e${n}","entityType":"turn","observations":["seen at ${n}"]}]}`,
    `call: mem__search_nodes {"query":"e${n - 1}"}`,
    `call: ev__echo {"message":"turn ${n}"}`,
    'call: ev__get-tiny-image {}',
    `call: ev__get-sum {"a":${n},"b":1}`,
    `call: dev__shell {"command":"echo turn ${n}"}`,
  ][n % 10];
  const names = ['fs', 'mem', 'ev', 'dev'];
  const { result, code, log } = await withAgent(tmp, async (ctx, agent, calls) => {
    const session = await ctx.request('session/new', {
      cwd: dir,
      mcpServers: [filesystem(dir), memory(path.join(tmp, 'memory.jsonl')), everything(), dev(path.join(dir, 'tmp'))],
    });
    const out = { stops: {}, failedPrompts: 0, kills: [], marks: [] };
    for (let n = 1; n <= turns; n++) {
      try {
        const answer = await ctx.request('session/prompt', { sessionId: session.sessionId, prompt: [{ type: 'text', text: script(n) }] });
        out.stops[answer.stopReason] = (out.stops[answer.stopReason] ?? 0) + 1;
      } catch (e) {
        out.failedPrompts += 1;
      }
      if (n === 10 || n === Math.floor(turns / 2) || n === turns) out.marks.push([n, figures(agent.pid)]);
      if (n % KILL_EVERY === 0 && n < turns) {
        const name = names[(n / KILL_EVERY - 1) % names.length];
        const victim = childProcesses(agent.pid).find((c) => {
          const cmd = fs.readFileSync(`/proc/${c.pid}/cmdline`, 'utf8');
          return name === 'dev' ? cmd.includes('tw-dev-mcp') : cmd.includes(`server-${{ fs: 'filesystem', mem: 'memory', ev: 'everything' }[name]}`);
        });
        if (victim) {
          process.kill(victim.pid, 'SIGKILL');
          out.kills.push(`${name} after turn ${n}`);
          // The next turn comes once tw-agent has reaped it (it knows then).
          const until = Date.now() + 10000;
          while (fs.existsSync(`/proc/${victim.pid}`) && Date.now() < until) await new Promise((r) => setTimeout(r, 5));
        }
      }
    }
    out.calls = [...calls.values()];
    return out;
  });
  const failed = result.calls.filter((c) => c.status !== 'completed');
  console.log(`long: ${turns} turns, stop reasons ${JSON.stringify(result.stops)}, ${result.failedPrompts} prompts failed; ` +
    `${result.calls.length} tool calls, ${failed.length} not completed; killed: ${result.kills.join(', ')}; ` +
    `${log.restarts} restarts; agent exit ${code}`);
  for (const c of failed.slice(0, 5)) console.log(`  not completed: ${c.title}: ${c.status} ${String(c.text).slice(0, 200)}`);
  for (const [n, f] of result.marks) console.log(`  ${show(`after turn ${n}`, f)}`);
}

async function caseBig(tmp) {
  const dir = path.join(tmp, 'big');
  fs.mkdirSync(dir, { recursive: true });
  const line = 'a line of text in a large file, read whole by the filesystem server\n';
  fs.writeFileSync(path.join(dir, 'big.txt'), line.repeat(Math.ceil(40e6 / line.length)));
  const test = scripted(dir, {
    tools: [{ name: 'huge' }, { name: 'slow' }, { name: 'echo' }],
    calls: { huge: { type: 'big', bytes: 70 * 1024 * 1024 }, slow: { type: 'sleep', ms: 3000 } },
    pidFile: path.join(dir, 't.pids'),
  });
  const { result, code, log } = await withAgent(tmp, async (ctx, agent, calls) => {
    const session = await ctx.request('session/new', { cwd: dir, mcpServers: [filesystem(dir), test] });
    const before = figures(agent.pid);
    const prompt = (text) => ctx.request('session/prompt', { sessionId: session.sessionId, prompt: [{ type: 'text', text }] });
    const stops = [];
    stops.push((await prompt(`call: fs__read_text_file {"path":"${dir}/big.txt"}`)).stopReason);
    stops.push((await prompt('call: t__huge\ncall: t__slow')).stopReason);
    stops.push((await prompt('call: t__echo')).stopReason);
    return { before, after: figures(agent.pid), stops, calls: [...calls.values()] };
  });
  const starts = fs.readFileSync(path.join(dir, 't.pids'), 'utf8').trim().split('\n').length;
  console.log(`big: stop reasons ${result.stops.join(', ')}; test server started ${starts} time(s); ${log.restarts} restarts; agent exit ${code}`);
  for (const c of result.calls) {
    console.log(`  ${c.title}: ${c.status} after ${((c.ended - c.at) / 1000).toFixed(1)} s: ${String(c.text).slice(0, 160).replaceAll('\n', ' ')}`);
  }
  console.log(`  ${show('before', result.before)}`);
  console.log(`  ${show('after', result.after)}; peak over 64 MiB kept: ${(result.after.peakMb / 64).toFixed(2)}x`);
}

async function caseExits(tmp) {
  const dir = path.join(tmp, 'exits');
  fs.mkdirSync(dir, { recursive: true });
  const test = scripted(dir, {
    tools: [{ name: 'bye' }, { name: 'leave' }, { name: 'slow' }, { name: 'echo' }],
    calls: {
      bye: { type: 'answerThenExit', delayMs: 2000 },
      leave: { type: 'helperThenExit', command: 'exec sleep 600', delayMs: 200 },
      slow: { type: 'sleep', ms: 3000 },
    },
    pidFile: path.join(dir, 't.pids'),
    childFile: path.join(dir, 'helpers.pids'),
  });
  const { result, code, log } = await withAgent(tmp, async (ctx, agent, calls) => {
    const session = await ctx.request('session/new', { cwd: dir, mcpServers: [test] });
    const prompt = (text) => ctx.request('session/prompt', { sessionId: session.sessionId, prompt: [{ type: 'text', text }] });
    const out = { steps: [] };
    await prompt('call: t__bye');
    await new Promise((r) => setTimeout(r, 3000));
    await prompt('call: t__echo');
    out.steps.push(['after the idle exit', [...calls.values()].slice(-1)[0]]);
    await prompt('call: t__leave\ncall: t__slow');
    out.steps.push(['the exit mid-call', [...calls.values()].slice(-2)]);
    out.zombies = figures(agent.pid).zombies;
    const helpers = fs.readFileSync(path.join(dir, 'helpers.pids'), 'utf8').trim().split('\n').map(Number);
    out.helpersLeft = helpers.filter((p) => fs.existsSync(`/proc/${p}`) && !fs.readFileSync(`/proc/${p}/stat`, 'utf8').includes(') Z')).length;
    await prompt('call: t__echo');
    out.steps.push(['the call after', [...calls.values()].slice(-1)[0]]);
    return out;
  });
  const starts = fs.readFileSync(path.join(dir, 't.pids'), 'utf8').trim().split('\n').length;
  console.log(`exits: server started ${starts} times; ${log.restarts} restarts; agent exit ${code}`);
  for (const [label, c] of result.steps) {
    for (const one of [].concat(c)) {
      console.log(`  ${label}: ${one.title}: ${one.status} after ${((one.ended - one.at) / 1000).toFixed(2)} s: ${String(one.text).slice(0, 160)}`);
    }
  }
  console.log(`  zombies below tw-agent after the exit: ${result.zombies}; helpers still running: ${result.helpersLeft}`);
}

async function caseNames(tmp) {
  const dir = path.join(tmp, 'names');
  fs.mkdirSync(path.join(dir, 'tmp'), { recursive: true });
  const n128 = 'n'.repeat(128);
  const n129 = 'n'.repeat(129);
  const test = scripted(dir, { tools: [{ name: 'files.read' }, { name: 'a-b_c' }, { name: n128 }, { name: n129 }] });
  const { result, code, log } = await withAgent(tmp, async (ctx, agent, calls) => {
    const session = await ctx.request('session/new', { cwd: dir, mcpServers: [test, dev(path.join(dir, 'tmp'))] });
    const prompt = (text) => ctx.request('session/prompt', { sessionId: session.sessionId, prompt: [{ type: 'text', text }] });
    await prompt('call: t__files_read {"path":"x"}');
    await prompt('call: t__a-b_c {}');
    await prompt('call: dev__shell {"command":"echo from tw-dev-mcp"}');
    return { calls: [...calls.values()] };
  });
  console.log(`names: session opened; agent exit ${code}`);
  for (const c of result.calls) console.log(`  ${c.title}: ${c.status}: ${String(c.text).slice(0, 120).replaceAll('\n', ' ')}`);
  for (const line of log.lines) if (/left out|offered as/.test(line)) console.log(`  log: ${line.slice(0, 260)}`);
}

const chosen = cases.length ? cases : ['names', 'long', 'big', 'exits'];
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-mcp-servers-'));
try {
  for (const c of chosen) await { names: caseNames, long: caseLong, big: caseBig, exits: caseExits }[c](tmp);
} finally {
  fs.rmSync(tmp, { recursive: true, force: true });
}
process.exit(0);
