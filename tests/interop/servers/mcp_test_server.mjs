// A scriptable MCP server for the client tests, on the MCP SDK's low-level
// Server over stdio. Its behaviour comes from a JSON file named by argv[2]:
//
//   tools       [{name, description?, inputSchema?, starts?: [n, ...]}]
//               listed tools; "starts" limits a tool to those start numbers
//   pageSize    tools per tools/list page (nextCursor paging); all when absent
//   endless     with pageSize: every page holds pageSize new tools (t0, t1, ...)
//               and a fresh nextCursor, without end
//   deepSchema  the listed tools are followed by one named "deep" whose
//               inputSchema holds arrays nested this deep
//   record      file that receives every incoming message, one JSON per line
//   pidFile     file that receives this process's id, one line per start
//   counter     file holding how often this server was started (start numbers
//               begin at 1); without it every start is number 1
//   initialize  "answer" (default), "hang" or "exit"; or an object from start
//               number to one of these
//   calls       {toolName: action or [action, ...]}; a list is used one entry
//               per call, its last entry repeating. Actions:
//                 {"type":"echo"}              text: {"arguments": ..., "has": bool}
//                 {"type":"text","text":s} or {"type":"text","repeat":"x","count":n}
//                 {"type":"content","content":[...],"isError":bool}
//                 {"type":"error","code":n,"message":s}   JSON-RPC error answer
//                 {"type":"exit","code":n}                the process exits mid-call
//                 {"type":"hang"}                          no answer until cancelled
//                 {"type":"proc"}             text: {"pid","cwd","start"}
//                 {"type":"spawn","command":s,"close":bool}
//                                              runs /bin/sh -c s in a process group
//                                              of its own, appends its pid to
//                                              childFile, then never answers; with
//                                              "close" it closes its stdout instead
//                 {"type":"big","bytes":n}    text of n "x": an answer line of n bytes and more
//                 {"type":"gate"}             answers "passed" once an "open" call came
//                 {"type":"open"}             lets every waiting "gate" call through
//                 {"type":"sleep","ms":n}     answers "slept" after n ms
//                 {"type":"answerThenExit","code":n,"delayMs":n,"helper":s}
//                                              answers "bye", then exits once it was written
//                                              (and delayMs more passed); with "helper", first
//                                              starts /bin/sh -c s as helperThenExit does
//                 {"type":"helperThenExit","command":s,"code":n,"delayMs":n}
//                                              runs /bin/sh -c s in our process group with our
//                                              stdio (it holds our stdout), appends its pid
//                                              to childFile, then exits (after delayMs)
//                                              without answering
//   endFile     file that receives "ended" when the input ends
//   onInputEnd  "stay": keep running after the input ended, and ignore
//               SIGTERM (only SIGKILL ends it); otherwise the process ends
//               once nothing is left to do
//   spawnAtStart  a command run at start as the "spawn" action runs it
//   childFile   file that receives the pid of each spawned command
//   onTerm      "endChildren": on SIGTERM, SIGKILL the process group of every
//               spawned command, then exit (as tw-dev-mcp ends its commands)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

let start = 1;
if (config.counter) {
  try {
    start = Number(fs.readFileSync(config.counter, 'utf8')) + 1;
  } catch {
    start = 1;
  }
  fs.writeFileSync(config.counter, String(start));
}

if (config.pidFile) fs.appendFileSync(config.pidFile, `${process.pid}\n`);

function record(message) {
  if (config.record) fs.appendFileSync(config.record, JSON.stringify(message) + '\n');
}

const tools = (config.tools ?? [])
  .filter((t) => !t.starts || t.starts.includes(start))
  .map((t) => {
    const out = { name: t.name, inputSchema: t.inputSchema ?? { type: 'object' } };
    if (t.description !== undefined) out.description = t.description;
    return out;
  });

// Commands in process groups of their own: a signal to our group misses them.
const children = [];
function spawnCommand(command) {
  const child = spawn('/bin/sh', ['-c', command], { detached: true, stdio: 'ignore' });
  children.push(child.pid);
  if (config.childFile) fs.appendFileSync(config.childFile, `${child.pid}\n`);
}
if (config.spawnAtStart) spawnCommand(config.spawnAtStart);

const callCounts = new Map();
function nextAction(name) {
  const entry = config.calls?.[name];
  if (!entry) return { type: 'echo' };
  if (!Array.isArray(entry)) return entry;
  const n = callCounts.get(name) ?? 0;
  callCounts.set(name, n + 1);
  return entry[Math.min(n, entry.length - 1)];
}

let gates = [];

const server = new Server({ name: 'tw-test-server', version: '1.0.0' }, { capabilities: { tools: {} } });

server.setRequestHandler(ListToolsRequestSchema, async (request) => {
  const size = config.pageSize ?? tools.length;
  const from = request.params?.cursor ? Number(request.params.cursor) : 0;
  if (config.endless) {
    const page = [];
    for (let i = from; i < from + size; i++) page.push({ name: `t${i}`, inputSchema: { type: 'object' } });
    return { tools: page, nextCursor: String(from + size) };
  }
  const page = tools.slice(from, from + size);
  if (config.deepSchema) {
    let nested = [];
    for (let i = 1; i < config.deepSchema; i++) nested = [nested];
    page.push({ name: 'deep', inputSchema: { type: 'object', nested } });
  }
  const result = { tools: page };
  if (from + size < tools.length) result.nextCursor = String(from + size);
  return result;
});

const text = (t) => ({ content: [{ type: 'text', text: t }] });

server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
  const action = nextAction(request.params.name);
  switch (action.type) {
    case 'echo':
      return text(JSON.stringify({ arguments: request.params.arguments ?? null, has: 'arguments' in request.params }));
    case 'text':
      return text(action.text ?? (action.repeat ?? 'x').repeat(action.count ?? 0));
    case 'content':
      return { content: action.content, isError: action.isError };
    case 'error':
      throw new McpError(action.code ?? -32000, action.message ?? 'failed');
    case 'exit':
      process.exit(action.code ?? 3);
      break;
    case 'hang':
      await new Promise((resolve) => extra.signal.addEventListener('abort', resolve));
      return text('cancelled');
    case 'big':
      return text('x'.repeat(action.bytes ?? 0));
    case 'gate':
      await new Promise((resolve) => gates.push(resolve));
      return text('passed');
    case 'open': {
      const waiting = gates;
      gates = [];
      for (const resolve of waiting) resolve();
      return text(`opened ${waiting.length}`);
    }
    case 'answerThenExit':
      if (action.helper) {
        const helper = spawn('/bin/sh', ['-c', action.helper], { stdio: 'inherit' });
        if (config.childFile) fs.appendFileSync(config.childFile, `${helper.pid}\n`);
      }
      // Our stdout is a pipe, written synchronously: once the answer went
      // out, the next turn of the loop may end the process.
      setTimeout(() => process.exit(action.code ?? 0), action.delayMs ?? 0);
      return text('bye');
    case 'sleep':
      await new Promise((resolve) => setTimeout(resolve, action.ms ?? 0));
      return text('slept');
    case 'helperThenExit': {
      const helper = spawn('/bin/sh', ['-c', action.command], { stdio: 'inherit' });
      if (config.childFile) fs.appendFileSync(config.childFile, `${helper.pid}\n`);
      if (action.delayMs) {
        setTimeout(() => process.exit(action.code ?? 0), action.delayMs);
        await new Promise(() => {});
      }
      process.exit(action.code ?? 0);
      break;
    }
    case 'proc':
      return text(JSON.stringify({ pid: process.pid, cwd: process.cwd(), start }));
    case 'spawn':
      spawnCommand(action.command);
      if (action.close) {
        fs.closeSync(1);
        setInterval(() => {}, 60000);
      }
      await new Promise(() => {});
      break;
    default:
      throw new McpError(-32602, `unknown action ${action.type}`);
  }
});

process.stdin.on('end', () => {
  if (config.endFile) fs.writeFileSync(config.endFile, 'ended\n');
  if (config.onInputEnd === 'stay') setInterval(() => {}, 60000);
});
if (config.onTerm === 'endChildren') {
  process.on('SIGTERM', () => {
    for (const pid of children) {
      try {
        process.kill(-pid, 'SIGKILL');
      } catch {}
    }
    process.exit(0);
  });
} else if (config.onInputEnd === 'stay') {
  process.on('SIGTERM', () => {});
}

const transport = new StdioServerTransport();
await server.connect(transport);
const deliver = transport.onmessage;
transport.onmessage = (message, extra) => {
  record(message);
  if (message.method === 'initialize') {
    const mode = typeof config.initialize === 'object' ? config.initialize?.[String(start)] : config.initialize;
    if (mode === 'hang') return;
    if (mode === 'exit') process.exit(4);
  }
  deliver(message, extra);
};
