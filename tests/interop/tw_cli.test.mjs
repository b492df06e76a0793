// The tw client's signed artefacts against nostr-tools: the NIP-42 AUTH
// event of the one-shot publisher, the Blossom read authorization and the
// encrypted draft frames for the owner's desktop application.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { verifyEvent } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { bridge } from './bridge.mjs';
import { keypair } from './keys.mjs';

const call = bridge('tw_cli_tool');

const CHANNEL = '8F14E45F-CEEA-467F-A0E6-A3B2C4D5E6F7';

test('AUTH events verify and carry challenge, relay and (only when given) the attestation', () => {
  const agent = keypair();
  const authTag = ['auth', keypair().pk, 'kind=24200', 'ab'.repeat(64)];
  for (const [relay, tag, expectRelay] of [
    ['ws://127.0.0.1:7777', undefined, 'ws://127.0.0.1:7777'],
    ['wss://Relay.Example.com/', authTag, 'wss://relay.example.com/'],
  ]) {
    const req = { secret: agent.skHex, challenge: 'c'.repeat(1024), relay, created_at: 1700000000 };
    if (tag) req.auth_tag = tag;
    const out = call('auth_event', req);
    assert.equal(out.ok, true);
    const ev = out.event;
    assert.equal(verifyEvent(ev), true);
    assert.equal(ev.kind, 22242);
    assert.equal(ev.content, '');
    assert.equal(ev.pubkey, agent.pk);
    const want = [['challenge', 'c'.repeat(1024)], ['relay', expectRelay]];
    if (tag) want.push(tag);
    assert.deepEqual(ev.tags, want);
  }
  for (const relay of ['http://127.0.0.1:7777', 'ws://a://b', 'not a url']) {
    const out = call('auth_event', { secret: agent.skHex, challenge: 'x', relay, created_at: 1 });
    assert.equal(out.ok, false);
    assert.match(out.error, /^URL parse error: /);
  }
});

test('Blossom read authorizations are URL-safe base64 of a verifiable kind 24242 event', () => {
  const agent = keypair();
  const hash = 'a'.repeat(64);
  const out = call('blossom_get', { secret: agent.skHex, url: `http://Relay.Example:3000/media/${hash}.png` });
  assert.equal(out.ok, true);
  assert.match(out.header, /^Nostr [A-Za-z0-9_-]+$/);
  const ev = JSON.parse(Buffer.from(out.header.slice(6), 'base64url').toString('utf8'));
  assert.equal(verifyEvent(ev), true);
  assert.equal(ev.kind, 24242);
  assert.equal(ev.content, 'Get media');
  assert.deepEqual(ev.tags.map((t) => t[0]), ['t', 'expiration', 'server']);
  assert.deepEqual(ev.tags[0], ['t', 'get']);
  assert.equal(Number(ev.tags[1][1]) - ev.created_at, 600);
  assert.deepEqual(ev.tags[2], ['server', 'relay.example:3000']);
});

function openFrame(owner, agent, out) {
  assert.equal(out.ok, true, out.error);
  const ev = out.event;
  assert.equal(verifyEvent(ev), true);
  assert.equal(ev.kind, 24200);
  assert.deepEqual(ev.tags, [['p', owner.pk], ['agent', agent.pk], ['frame', 'telemetry']]);
  const key = nip44.v2.utils.getConversationKey(owner.sk, agent.pk);
  return JSON.parse(nip44.v2.decrypt(ev.content, key));
}

test('draft frames decrypt for the owner with their members in order', () => {
  const owner = keypair();
  const agent = keypair();
  const created = call('draft_create', {
    secret: agent.skHex, owner: owner.pk, channel: `  ${CHANNEL} `, display_name: ' Scout ', system_prompt: 'Be brief.',
  });
  const env = openFrame(owner, agent, created);
  assert.deepEqual(Object.keys(env), ['seq', 'timestamp', 'kind', 'agentIndex', 'channelId', 'sessionId', 'turnId', 'payload']);
  assert.equal(env.seq, 0);
  assert.equal(env.kind, 'agent_management_request');
  assert.equal(env.agentIndex, null);
  assert.equal(env.sessionId, null);
  assert.equal(env.turnId, null);
  assert.equal(env.channelId, CHANNEL);
  assert.match(env.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$/);
  assert.deepEqual(Object.keys(env.payload), ['type', 'action', 'requestId', 'request']);
  assert.equal(env.payload.requestId, created.request_id);
  assert.match(created.request_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(env.payload.request, { channelId: CHANNEL, displayName: 'Scout', systemPrompt: 'Be brief.' });
  assert.deepEqual(Object.keys(env.payload.request), ['channelId', 'displayName', 'systemPrompt']);

  const updated = openFrame(owner, agent, call('draft_update', {
    secret: agent.skHex, owner: owner.pk, channel: CHANNEL, agent_name: 'scout', respond_to: 'anyone',
  }));
  assert.equal(updated.payload.action, 'update');
  assert.deepEqual(updated.payload.request, { channelId: CHANNEL, agentName: 'scout', respondTo: 'anyone' });

  const project = openFrame(owner, agent, call('draft_project_channel', {
    secret: agent.skHex, owner: owner.pk, home_channel: CHANNEL, name: 'web', visibility: 'private', ttl: 3600,
    template: 'standup',
  }));
  assert.equal(project.kind, 'project_channel_request');
  assert.deepEqual(Object.keys(project.payload.request), ['homeChannelId', 'name', 'visibility', 'ttlSeconds', 'templateName']);
  assert.equal(project.payload.request.ttlSeconds, 3600);
});
