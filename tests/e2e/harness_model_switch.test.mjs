// tw-harness with a pool of three agents built on the official ACP SDK that
// offer three models: the owner's switch_model for an idle channel applies
// to that channel's next session whichever agent serves it, ten times over,
// while the other channel's sessions keep `--model`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { finalizeEvent, nip44 } from '../interop/peers.mjs';
import {
  Run, admin, bounded, ownerMessage, programs, relayWithChannel, seedChannel, startHarness, submit, until,
} from './fixture.mjs';

const sdkAgent = path.join(process.env.TW_SOURCE_DIR ?? '', 'tests', 'interop', 'agents', 'sdk_model_agent.mjs');

function tagged(event, name, value) {
  return event.tags.some((t) => t[0] === name && t[1] === value);
}

// The observer events the owner received, decrypted ("batch" frames opened).
async function ownerEvents(relayUrl, owner, agent) {
  const key = nip44.getConversationKey(owner.sk, agent.pk);
  return (await admin(relayUrl, 'log')).frames
    .filter((f) => f.incoming && !f.text.startsWith('<close '))
    .map((f) => JSON.parse(f.text))
    .filter((m) => m[0] === 'EVENT' && m[1].kind === 24200 && tagged(m[1], 'p', owner.pk))
    .map((m) => JSON.parse(nip44.decrypt(m[1].content, key)))
    .flatMap((f) => (f.kind === 'batch' ? f.payload.events : [f]));
}

function agentLog(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

test('an idle switch_model follows its channel to whichever SDK agent serves it', async () => {
  const run = new Run();
  try {
    const road = await relayWithChannel(run);
    const { agent, owner, relay, relayKey, channel: other } = road;
    const switched = await seedChannel(relay.url, relayKey, [agent, owner]);
    const logFile = path.join(run.dir, 'agent.log');
    const gate = path.join(run.dir, 'gate');
    fs.writeFileSync(gate, '');
    const harness = await startHarness(
      run, road,
      ['--agent-command', process.execPath, '--agent-args', sdkAgent, '--agents', '3', '--relay-observer',
        '--session-policy', 'thread', '--model', 'm-a', '--no-typing'],
      { SPDLOG_LEVEL: 'tw_harness=debug,pool=info', ACP_AGENT_LOG: logFile, SDK_AGENT_GATE: gate },
    );
    const out = harness.out;
    const prompts = () => agentLog(logFile).filter((m) => m.method === 'session/prompt');
    const message = (ch, text, root) => {
      const e = ownerMessage(owner, agent, ch, text);
      if (!root) return e;
      return finalizeEvent({ kind: 9, created_at: e.created_at, tags: [...e.tags, ['e', root, '', 'reply']], content: text }, owner.sk);
    };
    const post = async (e) => {
      await submit(relay.url, owner, e);
      return e;
    };
    const root = await post(message(switched, 'the thread'));
    await until(() => (prompts().length === 1 ? true : undefined), `the first prompt\n${out()}`);

    const asked = []; // [event id, model]
    const others = [];
    const models = ['m-a', 'm-b', 'm-c'];
    // Every turn's agent is back in its slot (an idle switch needs the
    // agent holding the channel's session idle).
    const returned = () => out().split('\n').filter((l) => l.includes(' agent_returned ')).length;
    for (let round = 1; round <= 10; round += 1) {
      await until(() => (returned() === prompts().length ? true : undefined), `round ${round}: agents back\n${out()}`);
      const model = models[round % 3];
      const requestId = `switch-${round}`;
      const payload = { type: 'switch_model', channelId: switched, modelId: model, requestId };
      const content = nip44.encrypt(JSON.stringify(payload), nip44.getConversationKey(owner.sk, agent.pk));
      await submit(relay.url, owner, finalizeEvent(
        { kind: 24200, created_at: Math.floor(Date.now() / 1000), tags: [['p', agent.pk]], content }, owner.sk));
      const answer = await until(async () => (await ownerEvents(relay.url, owner, agent))
        .find((e) => e.kind === 'control_result' && e.payload.requestId === requestId), `answer ${requestId}\n${out()}`);
      assert.equal(answer.payload.status, "switched", `${JSON.stringify(answer.payload)}\n${out()}`);
      // Two held turns of the other channel take the first idle agents
      // before or after the switched channel's turn: its agent changes.
      fs.rmSync(gate, { force: true });
      const before = prompts().length;
      const mine = message(switched, `question ${round}`, root.id);
      if (round % 2 === 1) {
        await post(mine);
        await until(() => (prompts().length === before + 1 ? true : undefined), `round ${round}\n${out()}`);
      }
      for (let i = 0; i < 2; i += 1) others.push((await post(message(other, `[hold] other ${round}-${i}`))).id);
      await until(() => (prompts().length >= before + 2 ? true : undefined), `round ${round} holds\n${out()}`);
      if (round % 2 === 0) await post(mine);
      await until(() => (prompts().length === before + 3 ? true : undefined), `round ${round} prompts\n${out()}`);
      asked.push([mine.id, model]);
      fs.writeFileSync(gate, '');
    }
    const all = prompts();
    const promptOf = (id) => all.find((p) => p.params.text.includes(`Event ID: ${id}`));
    const pids = new Set();
    for (const [id, model] of asked) {
      const p = promptOf(id);
      assert.ok(p, id);
      assert.equal(p.params.model, model, `${id} ran on ${p.params.sessionId}`);
      pids.add(p.pid);
    }
    assert.ok(pids.size > 1, 'the switched channel was served by more than one agent');
    for (const id of others) {
      const p = promptOf(id);
      assert.ok(p, id);
      assert.equal(p.params.model, 'm-a', `${id} ran on ${p.params.sessionId}`);
    }

    await submit(relay.url, owner, ownerMessage(owner, agent, other, '!shutdown'));
    assert.deepEqual(await bounded(harness.exited, `the harness to stop\n${out()}`, 90000), { code: 0, signal: null });
    assert.deepEqual(await run.settled([relay.child]), []);
  } finally {
    await run.close();
  }
});
