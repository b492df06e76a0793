// The harness's observer side against nostr-tools: the frames the observer
// publisher signs and encrypts for the owner, the turn metric payload, and
// owner frames nostr-tools encrypts for the agent.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { bridge } from './bridge.mjs';
import { keypair } from './keys.mjs';

const call = bridge('tw_harness_tool');

const decryptFrom = (owner, authorHex, content) =>
  nip44.v2.decrypt(content, nip44.v2.utils.getConversationKey(owner.sk, authorHex));

test('a published observer frame is a signed telemetry event the owner decrypts', () => {
  const agent = keypair();
  const owner = keypair();
  const { event } = call('publish_frame', {
    agent_secret: agent.skHex,
    owner: owner.pk,
    events: [{ kind: 'turn_started', payload: { b: [1, 'two'], a: 'é "q"' } }],
  });
  assert.equal(event.kind, 24200);
  assert.equal(event.pubkey, agent.pk);
  assert.ok(verifyEvent(event));
  assert.deepEqual(event.tags, [['p', owner.pk], ['agent', agent.pk], ['frame', 'telemetry']]);
  const plain = decryptFrom(owner, agent.pk, event.content);
  const frame = JSON.parse(plain);
  assert.deepEqual(Object.keys(frame), ['seq', 'timestamp', 'kind', 'agentIndex', 'channelId', 'sessionId', 'turnId', 'payload']);
  assert.equal(frame.seq, 1);
  assert.equal(frame.kind, 'turn_started');
  assert.equal(frame.agentIndex, 0);
  assert.equal(frame.channelId, null);
  assert.match(frame.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
  assert.equal(plain.slice(plain.indexOf('"payload":')), '"payload":{"a":"é \\"q\\"","b":[1,"two"]}}');
});

test('an encrypted turn metric decrypts to its exact JSON', () => {
  const agent = keypair();
  const owner = keypair();
  const out = call('encrypt_metric', { agent_secret: agent.skHex, owner: owner.pk, costUsd: 0.5 });
  assert.equal(out.ok, true);
  const plain = decryptFrom(owner, agent.pk, out.ciphertext);
  assert.equal(plain, out.json);
  assert.deepEqual(JSON.parse(plain), {
    harness: 'tw-harness',
    model: 'claude',
    channelId: null,
    sessionId: 'sess-1',
    turnId: null,
    turnSeq: 2,
    timestamp: '2026-01-02T03:04:05+00:00',
    turn: { inputTokens: 800, outputTokens: 200, totalTokens: null, costUsd: 0.5 },
    cumulative: null,
    deltaReliable: true,
    stopReason: 'end_turn',
  });
  assert.deepEqual(call('encrypt_metric', { agent_secret: agent.skHex, owner: owner.pk, costUsd: -0.01 }), {
    ok: false,
    error: 'invalid payload field: turn.costUsd must be finite and non-negative (got -0.01)',
  });
});

test('frames nostr-tools encrypts for the agent decrypt here', () => {
  const agent = keypair();
  const owner = keypair();
  const payload = { type: 'cancel_turn', requestId: 'r-1', nested: { z: 1 } };
  const content = nip44.v2.encrypt(JSON.stringify(payload), nip44.v2.utils.getConversationKey(owner.sk, agent.pk));
  const event = finalizeEvent({ kind: 24200, created_at: 1700000000, tags: [['p', agent.pk]], content }, owner.sk);
  assert.deepEqual(call('decrypt_frame', { agent_secret: agent.skHex, event }), { ok: true, payload });
  const short = finalizeEvent({ kind: 24200, created_at: 1700000000, tags: [], content: 'x'.repeat(131) }, owner.sk);
  assert.deepEqual(call('decrypt_frame', { agent_secret: agent.skHex, event: short }), {
    ok: false,
    error: 'invalid NIP-44 ciphertext length: 131',
  });
});
