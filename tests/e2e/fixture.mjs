// Shared by the end-to-end runs: starts built programs on loopback with
// bounded waits, seeds a channel on the fake relay, scripts the fake LLM
// provider, and checks afterwards that no process or temporary directory of
// the run is left.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { finalizeEvent, generateSecretKey, getPublicKey, nip19, nip98, verifyEvent } from '../interop/peers.mjs';

export const binaryDir = process.env.TW_BINARY_DIR;
assert.ok(binaryDir, 'TW_BINARY_DIR must point at the build directory');
export const programs = {
  twAgent: path.join(binaryDir, 'src', 'programs', 'tw-agent'),
  twDevMcp: path.join(binaryDir, 'src', 'programs', 'tw-dev-mcp'),
  twHarness: path.join(binaryDir, 'src', 'programs', 'tw-harness'),
  fakeRelay: path.join(binaryDir, 'tests', 'support', 'tw-fake-relay'),
  fakeLlm: path.join(binaryDir, 'tests', 'support', 'tw-fake-llm'),
  fakeAcpAgent: path.join(binaryDir, 'tests', 'support', 'tw-fake-acp-agent'),
  twCoreTool: path.join(binaryDir, 'tests', 'interop', 'tw_core_tool'),
  shellAgent: path.join(process.env.TW_SOURCE_DIR ?? '', 'tests', 'interop', 'agents', 'mcp_shell_agent.mjs'),
};

const kWait = 60000;

// Resolves with `promise`, or fails naming `what` after `ms`.
export function bounded(promise, what, ms = kWait) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Polls `probe` until it returns a value other than undefined; bounded.
export async function until(probe, what, ms = kWait) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value !== undefined) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export function keyPair() {
  const sk = generateSecretKey();
  return { sk, skHex: Buffer.from(sk).toString('hex'), pk: getPublicKey(sk), nsec: nip19.nsecEncode(sk) };
}

// The owner's attestation of the agent, as the TW_AUTH_TAG value and as the tag.
export function attestation(owner, agent) {
  const run = spawnSync(programs.twCoreTool, ['attest'], {
    input: JSON.stringify({ owner_secret: owner.skHex, agent: agent.pk, conditions: '' }),
    encoding: 'utf8',
    timeout: kWait,
  });
  assert.equal(run.status, 0, run.stderr);
  const answer = JSON.parse(run.stdout);
  assert.ok(answer.ok, answer.error);
  return { text: answer.text, tag: answer.tag };
}

// One run: a private temporary directory, also TMPDIR of every program it
// starts. Every program passes TMPDIR on to its children, so it marks the
// run's processes, and their own temporary directories land there.
export class Run {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-e2e-'));
    this.tmp = path.join(this.dir, 'tmp');
    this.home = path.join(this.dir, 'home');
    fs.mkdirSync(this.tmp);
    fs.mkdirSync(this.home);
    this.marker = `TMPDIR=${this.tmp}`;
    this.children = [];
  }

  // A clean environment with the run's HOME and TMPDIR.
  env(extra = {}) {
    return { PATH: process.env.PATH, HOME: this.home, TMPDIR: this.tmp, ...extra };
  }

  spawn(command, args, env, stdio = ['pipe', 'pipe', 'pipe']) {
    const child = spawn(command, args, { stdio, env, detached: true });
    child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    child.stderrText = '';
    child.stderr?.setEncoding('utf8');
    child.stderr?.on('data', (chunk) => {
      child.stderrText += chunk;
    });
    this.children.push(child);
    return child;
  }

  // A fake (relay or LLM provider) that prints its port as its first line.
  async startFake(command, args) {
    const child = this.spawn(command, [...args, '--exit-on-stdin-eof'], this.env());
    const port = await bounded(
      new Promise((resolve, reject) => {
        readline.createInterface({ input: child.stdout }).once('line', (line) => resolve(line.trim()));
        child.once('error', reject);
        child.once('exit', () => reject(new Error(`${command} exited: ${child.stderrText}`)));
      }),
      `the port of ${path.basename(command)}`,
    );
    return { child, url: `http://127.0.0.1:${port}`, ws: `ws://127.0.0.1:${port}` };
  }

  // Pids of live processes whose environment carries this run's marker.
  leftovers() {
    const found = [];
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
      let environ;
      try {
        environ = fs.readFileSync(`/proc/${entry}/environ`);
        const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
        if (/^\d+ \(.*\) Z/s.test(stat)) continue;
      } catch {
        continue;
      }
      if (environ.toString('latin1').split('\0').includes(this.marker)) found.push(Number(entry));
    }
    return found;
  }

  // Pids of the run's live processes running `program`.
  pidsOf(program) {
    return this.leftovers().filter((pid) => {
      try {
        return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === program;
      } catch {
        return false;
      }
    });
  }

  // Waits (bounded) until no process of the run is left, the fakes excepted
  // (given as children still to be stopped), and returns what is in TMPDIR.
  async settled(keep = []) {
    const keepPids = new Set(keep.map((c) => c.pid));
    await until(() => (this.leftovers().every((p) => keepPids.has(p)) ? true : undefined), 'the run\'s processes to end');
    return fs.readdirSync(this.tmp);
  }

  // Kills every process of the run still alive (the programs' children
  // included), then closes the run: the end of a benchmark, however it ends.
  async stop() {
    for (const pid of this.leftovers()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {}
    }
    await this.close();
  }

  // Stops every child still running (its whole group) and removes the run's directory.
  async close() {
    for (const child of this.children) {
      if (child.exitCode === null && child.signalCode === null) {
        try {
          child.stdin?.end();
          process.kill(-child.pid, 'SIGKILL');
        } catch {}
      }
    }
    await Promise.all(this.children.map((c) => bounded(c.exited, 'a child to be reaped', 5000).catch(() => {})));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function admin(url, route, body) {
  const r = await bounded(
    fetch(`${url}/_admin/${route}`, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    }),
    `admin ${route}`,
  );
  assert.equal(r.status, 200, `admin ${route}`);
  return r.json().catch(() => null);
}

// Channel C on the fake relay: metadata (39000) and membership (39002) naming
// the agent and the owner, signed by the relay's own key.
export async function seedChannel(relayUrl, relayKey, members) {
  const channel = randomUUID();
  const now = Math.floor(Date.now() / 1000);
  const metadata = finalizeEvent(
    { kind: 39000, created_at: now, tags: [['d', channel], ['name', 'e2e']], content: '' },
    relayKey.sk,
  );
  const membership = finalizeEvent(
    { kind: 39002, created_at: now, tags: [['d', channel], ...members.map((m) => ['p', m.pk])], content: '' },
    relayKey.sk,
  );
  await admin(relayUrl, 'seed', [metadata, membership]);
  return channel;
}

// The run's fake relay with channel C whose members are a new agent and its
// owner, and the owner's attestation of the agent.
export async function relayWithChannel(run) {
  const agent = keyPair();
  const owner = keyPair();
  const relayKey = keyPair();
  const auth = attestation(owner, agent);
  const relay = await run.startFake(programs.fakeRelay, ['--self-secret', relayKey.skHex]);
  const channel = await seedChannel(relay.url, relayKey, [agent, owner]);
  return { agent, owner, relayKey, auth, relay, channel };
}

// tw-harness (or `program`) for the agent and owner of relayWithChannel,
// with `args` after --agent-owner and `env` over the run's environment;
// resolves once its presence is online. `harness.out()` is its stdout so far.
export async function startHarness(run, { agent, owner, auth, relay }, args, env, program = programs.twHarness) {
  const harness = run.spawn(
    program,
    ['--agent-owner', owner.pk, ...args],
    run.env({ TW_SERVER_URL: relay.ws, TW_PRIVATE_KEY: agent.skHex, TW_AUTH_TAG: auth.text, NO_COLOR: '1', ...env }),
  );
  let out = '';
  readline.createInterface({ input: harness.stdout }).on('line', (line) => {
    out += line + '\n';
  });
  harness.out = () => out;
  await until(() => (out.includes('presence set to online') ? true : undefined), `the harness to start\n${out}${harness.stderrText}`);
  return harness;
}

// The owner's kind 9 in `channel` p-tagging the agent.
export function ownerMessage(owner, agent, channel, content) {
  return finalizeEvent(
    { kind: 9, created_at: Math.floor(Date.now() / 1000), tags: [['h', channel], ['p', agent.pk]], content },
    owner.sk,
  );
}

// Scripts the Anthropic route of the fake provider: first a shell call of
// tw-dev-mcp running `command`, then a closing text. `before` are replies
// served ahead of the tool call (failures of the first round); `holdMs`
// holds the tool call's answer back that long.
export async function scriptToolThenText(llmUrl, command, closing, { before = [], holdMs = 0, toolTimes = 1 } = {}) {
  const reply = (content, stop) =>
    JSON.stringify({
      id: 'msg', type: 'message', role: 'assistant', content, stop_reason: stop,
      usage: { input_tokens: 12, output_tokens: 3 },
    });
  for (const failure of before) await admin(llmUrl, 'reply', { path: '/v1/messages', ...failure });
  await admin(llmUrl, 'reply', {
    path: '/v1/messages',
    delay_ms: holdMs,
    times: toolTimes,
    body: reply([{ type: 'tool_use', id: 'call_1', name: 'tw-dev-mcp__shell', input: { command } }], 'tool_use'),
  });
  await admin(llmUrl, 'reply', { path: '/v1/messages', body: reply([{ type: 'text', text: closing }], 'end_turn') });
}

// tw-agent's environment for the Anthropic route of the fake provider.
export function agentProviderEnv(llmUrl) {
  return {
    TW_AGENT_PROVIDER: 'anthropic',
    ANTHROPIC_API_KEY: 'test-key',
    ANTHROPIC_MODEL: 'claude-test',
    ANTHROPIC_BASE_URL: llmUrl,
    TW_AGENT_NO_HINTS: '1',
  };
}

// The shell command that answers event `eventId` in `channel`.
export function replyCommand(channel, eventId, content) {
  return `tw messages send --channel ${channel} --reply-to ${eventId} --content '${content}'`;
}

// The relay holds exactly one kind 9 by the agent: content `reply`, valid
// signature, the owner's attestation, C's h tag, e tags naming only `event`;
// and no kind 9 carries `unposted` (the model's closing text). Returns it.
export function assertOneReply(stored, { agent, channel, event, reply, auth, unposted }) {
  const byAgent = stored.filter((e) => e.kind === 9 && e.pubkey === agent.pk);
  assert.equal(byAgent.length, 1, `kind 9 events by the agent: ${JSON.stringify(byAgent)}`);
  const [posted] = byAgent;
  assert.equal(posted.content, reply);
  assert.ok(verifyEvent(posted), 'the reply verifies');
  assert.deepEqual(posted.tags.find((t) => t[0] === 'auth'), auth.tag);
  assert.deepEqual(posted.tags.filter((t) => t[0] === 'h'), [['h', channel]]);
  const eTags = posted.tags.filter((t) => t[0] === 'e');
  assert.ok(eTags.length > 0 && eTags.every((t) => t[1] === event.id), JSON.stringify(posted.tags));
  if (unposted !== undefined) assert.ok(!stored.some((e) => e.kind === 9 && e.content.includes(unposted)));
  return posted;
}

// The tw-dev-mcp entry of session/new as the harness builds it.
export function devMcpServer(relayUrl, agent, auth) {
  return {
    name: 'tw-dev-mcp',
    command: programs.twDevMcp,
    args: [],
    env: [
      { name: 'TW_SERVER_URL', value: relayUrl },
      { name: 'TW_PRIVATE_KEY', value: agent.nsec },
      { name: 'TW_AUTH_TAG', value: auth.text },
    ],
  };
}

// Publishes `event` through the relay's REST endpoint, NIP-98 signed by `by`.
export async function submit(relayUrl, by, event) {
  const url = `${relayUrl}/events`;
  const token = await nip98.getToken(url, 'POST', (e) => finalizeEvent(e, by.sk), true, event);
  const r = await bounded(
    fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', authorization: token }, body: JSON.stringify(event) }),
    'POST /events',
  );
  assert.equal(r.status, 200, await r.text());
}
