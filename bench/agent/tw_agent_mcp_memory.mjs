// Peak memory of tw-agent while an MCP server lists tools in hostile ways.
//
//   node bench/agent/tw_agent_mcp_memory.mjs TW_AGENT [CASE ...]
//   node bench/agent/tw_agent_mcp_memory.mjs server MODE     (the scripted MCP server)
//
// For each case tw-agent runs on its own, gets an ACP initialize
// and a session/new naming this file as its MCP server in that MODE, then
// its input closes. Printed per case: the size of the largest tools/list
// reply, tw-agent's peak resident size (VmHWM), the peak above the idle case,
// that growth over the reply size, the wall time and session/new's answer.
//
// Cases (all by default):
//   idle        one ordinary tool (the baseline)
//   dense-96    one page of 96 tools with dense schemas (formats, enums, nested
//   dense-128   items, no prose) of at most 4,096 bytes each: honest servers
//   endless     pages forever: 20,000 tools a page, a fresh nextCursor each time
//   huge-page   one page of 1,700,000 tools (about 63 MB)
//   tiny-values one tool whose input schema is 63 MB of [] values
//
// Measured on the 8-core workplace machine: before the reader's compact
// tree, dense-96 and dense-128 failed session/new (-32700 "too many values");
// after, both create the session (0.5 MB reply, 8-11 MB above idle, of
// which the reader's tree is about 3.2 bytes a byte of the reply by its own
// accounting; the rest is what the session builds from the tools), and
// tiny-values is refused at 7.0x its size with its error.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const self = fileURLToPath(import.meta.url);

function tools(from, count) {
  const parts = new Array(count);
  for (let i = 0; i < count; i++) parts[i] = `{"name":"t${from + i}","inputSchema":{}}`;
  return parts.join(',');
}

// The input schema of a tool as servers generated from typed code write it:
// dense, at most `limit` bytes.
function denseSchema(tool, limit) {
  const properties = {};
  const required = [];
  let best = null;
  for (let p = 0; ; p++) {
    const name = `f${tool}_${p}`;
    switch (p % 4) {
      case 0: properties[name] = { type: 'string', format: 'date-time' }; break;
      case 1: properties[name] = { type: 'string', enum: ['asc', 'desc', 'none', 'auto'] }; break;
      case 2:
        properties[name] = {
          type: 'array',
          items: { type: 'object', properties: { id: { type: 'integer', minimum: 0 }, at: { type: 'string', format: 'uri' } }, required: ['id'] },
          maxItems: 64,
        };
        break;
      default: properties[name] = { type: 'number', minimum: 0, maximum: 1 };
    }
    if (p % 3 === 0) required.push(name);
    const text = JSON.stringify({ type: 'object', properties, required, additionalProperties: false });
    if (text.length > limit) return best;
    best = text;
  }
}

function denseTools(count) {
  const parts = [];
  for (let i = 0; i < count; i++) parts.push(`{"name":"tool_${i}","inputSchema":${denseSchema(i, 4096)}}`);
  return `{"tools":[${parts.join(',')}]}`;
}

function replyLine(id, resultText) {
  return `{"jsonrpc":"2.0","id":${JSON.stringify(id)},"result":${resultText}}\n`;
}

function listReply(mode, cursor) {
  switch (mode) {
    case 'idle':
      return '{"tools":[{"name":"ok","inputSchema":{"type":"object"}}]}';
    case 'dense-96':
      return denseTools(96);
    case 'dense-128':
      return denseTools(128);
    case 'endless': {
      const from = cursor ? Number(cursor) : 0;
      return `{"tools":[${tools(from, 20000)}],"nextCursor":"${from + 20000}"}`;
    }
    case 'huge-page':
      return `{"tools":[${tools(0, 1700000)}]}`;
    case 'tiny-values': {
      const n = Math.floor((63 * 1000 * 1000) / 3);
      return `{"tools":[{"name":"t","inputSchema":{"x":[${'[],'.repeat(n - 1)}[]]}}]}`;
    }
    default:
      throw new Error(`unknown mode ${mode}`);
  }
}

async function serve(mode) {
  let largest = 0;
  const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
  for await (const line of rl) {
    if (!line.trim()) continue;
    const msg = JSON.parse(line);
    if (msg.id === undefined) continue;
    let out;
    if (msg.method === 'initialize') {
      out = replyLine(msg.id, '{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"bench","version":"1"}}');
    } else if (msg.method === 'tools/list') {
      out = replyLine(msg.id, listReply(mode, msg.params?.cursor));
      largest = Math.max(largest, out.length);
      if (process.env.TW_BENCH_SIZE_FILE) fs.writeFileSync(process.env.TW_BENCH_SIZE_FILE, String(largest));
    } else {
      out = `{"jsonrpc":"2.0","id":${JSON.stringify(msg.id)},"error":{"code":-32601,"message":"Method not found"}}\n`;
    }
    if (!process.stdout.write(out)) await new Promise((r) => process.stdout.once('drain', r));
  }
}

function runCase(agent, mode, tmp) {
  return new Promise((resolve) => {
    const sizeFile = path.join(tmp, `${mode}.size`);
    const env = {
      PATH: process.env.PATH,
      HOME: tmp,
      TW_AGENT_PROVIDER: 'anthropic',
      ANTHROPIC_API_KEY: 'bench',
      ANTHROPIC_MODEL: 'claude-bench',
      ANTHROPIC_BASE_URL: 'http://127.0.0.1:9',
    };
    const started = Date.now();
    // tw-agent's own peak (VmHWM), read when it has answered: GNU time would
    // report the largest of it and the tool server it started and reaped.
    const child = spawn(agent, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let peakKb = NaN;
    let stderr = '';
    child.stderr.on('data', (d) => {
      stderr += d;
      if (stderr.length > 1 << 20) stderr = stderr.slice(-(1 << 19));
    });
    let answer = '(no answer)';
    const rl = readline.createInterface({ input: child.stdout, crlfDelay: Infinity });
    rl.on('line', (line) => {
      let msg;
      try {
        msg = JSON.parse(line);
      } catch {
        return;
      }
      if (msg.id === 2) {
        answer = msg.error ? `error: ${String(msg.error.message).slice(0, 200)}` : 'session created';
        try {
          const m = /VmHWM:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'));
          if (m) peakKb = Number(m[1]);
        } catch {}
        child.stdin.end();
      }
    });
    const server = { name: 's', command: process.execPath, args: [self, 'server', mode], env: [{ name: 'TW_BENCH_SIZE_FILE', value: sizeFile }] };
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1, clientCapabilities: {} } }) + '\n');
    child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'session/new', params: { cwd: tmp, mcpServers: [server] } }) + '\n');
    child.on('close', (code) => {
      let size = 0;
      try {
        size = Number(fs.readFileSync(sizeFile, 'utf8'));
      } catch {}
      resolve({ mode, code, peakKb, reply: size, seconds: (Date.now() - started) / 1000, answer });
    });
  });
}

async function main() {
  const [agent, ...cases] = process.argv.slice(2);
  const modes = cases.length ? cases : ['idle', 'dense-96', 'dense-128', 'endless', 'huge-page', 'tiny-values'];
  if (!modes.includes('idle')) modes.unshift('idle');
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-agent-mcp-memory-'));
  try {
    let idleKb = 0;
    console.log('case         reply MB   peak MB   over idle MB   growth/reply   seconds   session/new');
    for (const mode of modes) {
      const r = await runCase(agent, mode, tmp);
      if (mode === 'idle') idleKb = r.peakKb;
      const over = (r.peakKb - idleKb) / 1024;
      const replyMb = r.reply / (1024 * 1024);
      const growth = mode === 'idle' || !r.reply ? '-' : (over / replyMb).toFixed(1) + 'x';
      console.log(
        `${mode.padEnd(12)} ${replyMb.toFixed(1).padStart(8)}   ${(r.peakKb / 1024).toFixed(0).padStart(7)}   ` +
          `${over.toFixed(0).padStart(12)}   ${growth.padStart(12)}   ${r.seconds.toFixed(1).padStart(7)}   ${r.answer}`,
      );
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

if (process.argv[2] === 'server') {
  await serve(process.argv[3]);
} else {
  await main();
}
