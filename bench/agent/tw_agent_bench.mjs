// What the tw-agent benches share: the loopback fake provider, tw-agent
// started against it with a plain JSON-RPC client on its stdio, and what
// /proc tells of a process and its children.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';

// The fake provider (tw-fake-llm) with the given options; its url.
export async function startFake(fakeLlm, options = []) {
  const child = spawn(fakeLlm, ['--exit-on-stdin-eof', ...options], { stdio: ['pipe', 'pipe', 'inherit'] });
  const rl = readline.createInterface({ input: child.stdout });
  const port = await new Promise((resolve) => rl.once('line', (l) => resolve(Number(l))));
  return { child, url: `http://127.0.0.1:${port}` };
}

// tw-agent on Anthropic's route to the fake at `url`, HOME at `home`, with
// `env` besides; `send` makes a request and resolves to its answer, `ok`
// gives an answer's result or throws its error.
export function startAgent(agentProgram, url, home, env = {}) {
  const agent = spawn(agentProgram, [], {
    env: {
      PATH: process.env.PATH,
      HOME: home,
      TW_AGENT_PROVIDER: 'anthropic',
      ANTHROPIC_API_KEY: 'bench',
      ANTHROPIC_MODEL: 'claude-bench',
      ANTHROPIC_BASE_URL: url,
      TW_AGENT_NO_HINTS: '1',
      ...env,
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  agent.stderr.resume();
  const waiting = new Map();
  let nextId = 1;
  readline.createInterface({ input: agent.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.method === undefined && waiting.has(msg.id)) {
      waiting.get(msg.id)(msg);
      waiting.delete(msg.id);
    }
  });
  const send = (method, params) => {
    const id = nextId++;
    const answered = new Promise((resolve) => waiting.set(id, resolve));
    agent.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    return answered;
  };
  const ok = (msg, what) => {
    if (msg.error) throw new Error(`${what}: ${msg.error.message}`);
    return msg.result;
  };
  return { agent, send, ok };
}

export function statusKb(pid, field) {
  const m = new RegExp(`${field}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : NaN;
}

// The processes whose parent is `pid`: [{ pid, name }].
export function childProcesses(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    const close = stat.lastIndexOf(')');
    if (Number(stat.slice(close + 2).split(' ')[1]) !== pid) continue;
    out.push({ pid: Number(entry), name: stat.slice(stat.indexOf('(') + 1, close) });
  }
  return out;
}
