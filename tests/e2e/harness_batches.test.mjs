// tw-harness with an agent built on the official ACP SDK: what it takes into
// a turn is answered, and in the right thread. With `--dedup drop` a mention
// whose turn fails (JSON-RPC -32603) is retried and answered, the log naming
// it; with `--session-policy channel` mentions in three threads that wait
// behind a busy turn are prompted a thread at a time, each prompt's reply
// target the thread of every request in it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { finalizeEvent } from '../interop/peers.mjs';
import {
  Run, admin, bounded, ownerMessage, relayWithChannel, startHarness, submit, until,
} from './fixture.mjs';

const sdkAgent = path.join(process.env.TW_SOURCE_DIR ?? '', 'tests', 'interop', 'agents', 'sdk_model_agent.mjs');

function agentLog(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

async function withHarness(args, env, body) {
  const run = new Run();
  try {
    const road = await relayWithChannel(run);
    const logFile = path.join(run.dir, 'agent.log');
    const harness = await startHarness(
      run, road,
      ['--agent-command', process.execPath, '--agent-args', sdkAgent, '--agents', '1', '--no-typing', ...args],
      { SPDLOG_LEVEL: 'tw_harness=info,pool=info', ACP_AGENT_LOG: logFile, ...env(run) },
    );
    const prompts = () => agentLog(logFile).filter((m) => m.method === 'session/prompt');
    await body({ ...road, harness, prompts, run });
    await submit(road.relay.url, road.owner, ownerMessage(road.owner, road.agent, road.channel, '!shutdown'));
    assert.deepEqual(await bounded(harness.exited, `the harness to stop\n${harness.out()}`, 90000), { code: 0, signal: null });
    assert.deepEqual(await run.settled([road.relay.child]), []);
  } finally {
    await run.close();
  }
}

test('drop mode: a mention whose turn fails is retried and answered, the log naming it', () => withHarness(
  ['--dedup', 'drop', '--multiple-event-handling', 'queue'],
  () => ({ SDK_AGENT_FAIL_FIRST: '1' }),
  async ({ agent, owner, relay, channel, harness, prompts }) => {
    const mention = ownerMessage(owner, agent, channel, 'answer me even if it fails once');
    await submit(relay.url, owner, mention);
    // The retry comes after the first backoff (about 5 s).
    await until(() => (prompts().length === 2 ? true : undefined), `the retry\n${harness.out()}`, 30000);
    for (const p of prompts()) assert.ok(p.params.text.includes(`Event ID: ${mention.id}`), p.params.text);
    const requeued = harness.out().split('\n').find((l) => l.includes('requeueing failed batch with backoff'));
    assert.ok(requeued && requeued.includes(`event_ids=${mention.id}`), harness.out());
  },
));

test('channel sessions: each thread waiting behind a busy turn is prompted with its own reply target', () => withHarness(
  ['--session-policy', 'channel'],
  (run) => ({ SDK_AGENT_GATE: path.join(run.dir, 'gate'), SPDLOG_LEVEL: 'tw_harness=debug,pool=info' }),
  async ({ agent, owner, relay, relayKey, channel, harness, prompts, run }) => {
    const busy = ownerMessage(owner, agent, channel, '[hold] keep me busy');
    await submit(relay.url, owner, busy);
    await until(() => (prompts().length === 1 ? true : undefined), `the busy turn\n${harness.out()}`);
    // Three threads started by earlier messages (stored, not addressed to
    // the agent), then mentions in each, two in the first.
    const now = Math.floor(Date.now() / 1000);
    const roots = [0, 1, 2].map((i) => finalizeEvent(
      { kind: 9, created_at: now - 60, tags: [['h', channel]], content: `thread ${i}` }, owner.sk));
    await admin(relay.url, 'seed', roots);
    const threadOf = new Map();
    let n = 0;
    for (const i of [0, 1, 2, 0]) {
      n += 1;
      const reply = finalizeEvent({
        kind: 9, created_at: now, content: `question ${n} in thread ${i}`,
        tags: [['h', channel], ['e', roots[i].id, '', 'reply'], ['p', agent.pk]],
      }, owner.sk);
      await submit(relay.url, owner, reply);
      threadOf.set(reply.id, roots[i].id);
    }
    // All five are admitted (queued) before the busy turn ends.
    const admitted = () => harness.out().split('\n').filter((l) => l.includes('admitted event: resolved session scope')).length;
    await until(() => (admitted() === 5 ? true : undefined), `the mentions admitted\n${harness.out()}`);
    fs.writeFileSync(path.join(run.dir, 'gate'), '');
    await until(() => (prompts().length === 4 ? true : undefined), `three more prompts\n${harness.out()}`);
    const seen = new Set();
    for (const p of prompts().slice(1)) {
      const threads = new Set([...threadOf].filter(([id]) => p.params.text.includes(`Event ID: ${id}`)).map(([, r]) => r));
      assert.equal(threads.size, 1, p.params.text);
      const [root] = threads;
      assert.ok(p.params.text.includes(`--reply-to ${root}\``), p.params.text);
      for (const other of roots) if (other.id !== root) assert.ok(!p.params.text.includes(`--reply-to ${other.id}`), p.params.text);
      seen.add(root);
    }
    assert.equal(seen.size, 3);
  },
));
