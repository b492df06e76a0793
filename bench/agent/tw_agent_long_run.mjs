// A long run of tw-agent against the strict fake provider of each wire shape,
// driven by the official ACP SDK's client: SESSIONS sessions at once, each
// with tw-dev-mcp as its tool server, ROUNDS prompts each; the stand-in model
// answers every prompt with two parallel shell calls and then a text, in a
// small context window, so handoffs come often. Some prompts are cancelled
// while they run, a blank prompt comes now and then, and tool servers are
// killed now and then. Printed per
// shape: requests the provider saw, requests it refused (with the first
// refusals), stop reasons, failed prompts, handoffs and the wall time.
//
//   node bench/agent/tw_agent_long_run.mjs TW_AGENT TW_DEV_MCP TW_FAKE_LLM [SESSIONS] [ROUNDS] [SHAPES]
//
// SHAPES: a comma-separated list of anthropic, chat, responses, openrouter,
// databricks (default: all). Exits 1 when any request was refused or any
// prompt failed.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Readable, Writable } from 'node:stream';
import { createRequire } from 'node:module';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { childProcesses, startFake } from './tw_agent_bench.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', '..', 'tests', 'interop', 'package.json'));
const acp = await import(pathToFileURL(require.resolve('@agentclientprotocol/sdk')).href);

const [agentProgram, devMcp, fakeLlm, sessionsText, roundsText, shapesText] = process.argv.slice(2);
const sessions = Number(sessionsText || 4);
const rounds = Number(roundsText || 150);
const CONTEXT_WINDOW = 20000;  // tokens, as the fake counts them (a token per four bytes)
const MAX_OUTPUT = 2048;
const CANCEL_EVERY = 9;        // every ninth prompt of a session is cancelled while it runs
const KILL_EVERY = 40;         // a tool server is killed after every fortieth prompt in all
const BLANK_EVERY = 50;        // a blank prompt (refused as invalid params) before every fiftieth

const shapes = {
  anthropic: (url) => ({ TW_AGENT_PROVIDER: 'anthropic', ANTHROPIC_API_KEY: 'k', ANTHROPIC_MODEL: 'claude-long', ANTHROPIC_BASE_URL: url }),
  chat: (url) => ({ TW_AGENT_PROVIDER: 'openai', OPENAI_COMPAT_API_KEY: 'k', OPENAI_COMPAT_MODEL: 'gpt-long', OPENAI_COMPAT_BASE_URL: url, OPENAI_COMPAT_API: 'chat' }),
  responses: (url) => ({ TW_AGENT_PROVIDER: 'openai', OPENAI_COMPAT_API_KEY: 'k', OPENAI_COMPAT_MODEL: 'gpt-long', OPENAI_COMPAT_BASE_URL: url, OPENAI_COMPAT_API: 'responses' }),
  openrouter: (url) => ({ TW_AGENT_PROVIDER: 'openrouter', OPENROUTER_API_KEY: 'k', OPENROUTER_MODEL: 'x/long', OPENROUTER_BASE_URL: `${url}/api/v1` }),
  databricks: (url) => ({ TW_AGENT_PROVIDER: 'databricks', DATABRICKS_TOKEN: 't', DATABRICKS_MODEL: 'dbx-long', DATABRICKS_HOST: url }),
};
const chosen = shapesText ? shapesText.split(',') : Object.keys(shapes);

// The tw-dev-mcp processes the agent started.
function toolServers(agentPid) {
  return childProcesses(agentPid).filter((c) => c.name.startsWith('tw-dev-mcp')).map((c) => c.pid);
}

async function runShape(shape) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `tw-agent-long-${shape}-`));
  const fake = await startFake(fakeLlm, ['--model', '--no-bodies', '--model-delay-ms', '5', '--context-window', String(CONTEXT_WINDOW)]);
  const agent = spawn(agentProgram, [], {
    env: {
      PATH: process.env.PATH,
      HOME: tmp,
      TW_AGENT_NO_HINTS: '1',
      TW_AGENT_MAX_CONTEXT_TOKENS: String(CONTEXT_WINDOW),
      TW_AGENT_MAX_OUTPUT_TOKENS: String(MAX_OUTPUT),
      TW_AGENT_MCP_RESTART_BASE_MS: '20',
      TW_AGENT_MAX_HANDOFFS: '1000',
      SPDLOG_LEVEL: 'tw_agent=info',
      ...shapes[shape](fake.url),
    },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let handoffs = 0;
  let stderrTail = [];
  readline.createInterface({ input: agent.stderr }).on('line', (line) => {
    if (/handoff #\d+/.test(line)) handoffs += 1;
    stderrTail.push(line);
    if (stderrTail.length > 20) stderrTail.shift();
  });
  const exited = new Promise((resolve) => agent.once('exit', (code, signal) => resolve({ code, signal })));
  const stream = acp.ndJsonStream(Writable.toWeb(agent.stdin), Readable.toWeb(agent.stdout));

  const stops = {};
  const failures = [];
  let updates = 0;
  let prompts = 0;
  let kills = 0;
  let blanks = 0;
  const start = Date.now();
  const app = acp.client()
    .onRequest('session/request_permission', async (params) => {
      const allow = params.options.find((o) => o.kind === 'allow_once') ?? params.options[0];
      return { outcome: { outcome: 'selected', optionId: allow.optionId } };
    })
    .onNotification('session/update', async () => { updates += 1; })
    .onNotification('*', async () => {});
  await app.connectWith(stream, async (ctx) => {
    await ctx.request('initialize', { protocolVersion: acp.PROTOCOL_VERSION, clientCapabilities: {} });
    const ids = [];
    for (let s = 0; s < sessions; s++) {
      const dir = path.join(tmp, `s${s}`);
      fs.mkdirSync(path.join(dir, 'tmp'), { recursive: true });
      const session = await ctx.request('session/new', {
        cwd: dir,
        mcpServers: [{ name: 'dev', command: devMcp, args: [], env: [{ name: 'TMPDIR', value: path.join(dir, 'tmp') }] }],
      });
      ids.push(session.sessionId);
    }
    await Promise.all(ids.map(async (sessionId, s) => {
      for (let round = 1; round <= rounds; round++) {
        if (round % BLANK_EVERY === 0) {
          const refused = await ctx.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: ' \n' }] })
            .then(() => null, (e) => e);
          if (refused?.code === -32602) blanks += 1;
          else failures.push(`${sessionId} round ${round}: blank prompt answered ${JSON.stringify(refused)}`);
        }
        const asked = ctx.request('session/prompt', {
          sessionId,
          prompt: [{ type: 'text', text: `session ${s} round ${round}: run the next step` }],
        });
        if (round % CANCEL_EVERY === 0) {
          setTimeout(() => { ctx.notify('session/cancel', { sessionId }).catch(() => {}); }, 3 + (round % 20));
        }
        try {
          const answer = await asked;
          stops[answer.stopReason] = (stops[answer.stopReason] ?? 0) + 1;
        } catch (e) {
          failures.push(`${sessionId} round ${round}: ${e.code} ${e.message}`);
        }
        prompts += 1;
        if (prompts % KILL_EVERY === 0) {
          const servers = toolServers(agent.pid);
          if (servers.length > 0) {
            try {
              process.kill(servers[prompts % servers.length], 'SIGKILL');
              kills += 1;
            } catch {}
          }
        }
      }
    }));
  });
  const seconds = (Date.now() - start) / 1000;
  const stats = await (await fetch(`${fake.url}/_admin/stats`)).json();
  agent.stdin.end();
  const exit = await exited;
  fake.child.stdin.end();
  fs.rmSync(tmp, { recursive: true, force: true });

  const requests = stats.reduce((n, r) => n + r.requests, 0);
  const refused = stats.reduce((n, r) => n + r.refused, 0);
  console.log(`${shape}: ${requests} requests, ${refused} refused; ${prompts} prompts (${JSON.stringify(stops)}), ` +
    `${failures.length} failed; ${blanks} blank prompts refused; ${handoffs} handoffs; ${kills} tool servers killed; ${updates} updates; ` +
    `${seconds.toFixed(1)} s; agent exit ${exit.code}`);
  for (const r of stats) for (const body of r.refusals) console.log(`  refused on ${r.path}: ${body.slice(0, 300)}`);
  for (const f of failures.slice(0, 5)) console.log(`  failed: ${f.slice(0, 300)}`);
  if (failures.length > 0 || refused > 0) console.log(`  agent log tail:\n    ${stderrTail.join('\n    ')}`);
  return refused === 0 && failures.length === 0 && exit.code === 0;
}

async function main() {
  console.log(`${sessions} sessions x ${rounds} prompts per shape; context window ${CONTEXT_WINDOW} tokens, ` +
    `max output ${MAX_OUTPUT}; every ${CANCEL_EVERY}th prompt cancelled, a tool server killed every ${KILL_EVERY} prompts`);
  let ok = true;
  for (const shape of chosen) ok = (await runShape(shape)) && ok;
  process.exit(ok ? 0 : 1);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
