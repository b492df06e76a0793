// Our Nostr primitives against nostr-tools: signatures, NIP-19, NIP-44, NIP-98
// and Blossom authorization, in both directions.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { finalizeEvent, generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import * as nip44 from 'nostr-tools/nip44';
import * as nip98 from 'nostr-tools/nip98';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bridge } from './bridge.mjs';

const call = bridge('nostr_tool');

const now = () => Math.round(Date.now() / 1000);

// Contents that exercise every escape rule of the id serialisation.
const contents = [
  '',
  'plain text',
  'line\nbreak "quoted" back\\slash\r\ttab\bback\fform',
  '\u0000\u0001\u001f control \u007f del',
  'unicode café ✓ 😀 \u2028\u2029 </script>',
  'x'.repeat(5000),
];
const tags = [['e', 'a'.repeat(64), 'wss://relay.example', 'root'], ['p', 'b'.repeat(64)], ['t'], ['agent', 'ü\n"']];

test('events we sign verify in nostr-tools (both member orders)', () => {
  const sk = generateSecretKey();
  for (const content of contents) {
    const out = call('sign', { secret: bytesToHex(sk), created_at: 1700000000, kind: 1, tags, content });
    for (const text of [out.event, out.sorted]) {
      const event = JSON.parse(text);
      assert.equal(event.content, content);
      assert.equal(event.pubkey, getPublicKey(sk));
      assert.ok(verifyEvent(event), `nostr-tools rejected our event for content ${JSON.stringify(content)}`);
    }
    assert.deepEqual(Object.keys(JSON.parse(out.event)), ['id', 'pubkey', 'created_at', 'kind', 'tags', 'content', 'sig']);
    assert.deepEqual(Object.keys(JSON.parse(out.sorted)), ['content', 'created_at', 'id', 'kind', 'pubkey', 'sig', 'tags']);
  }
});

test('events nostr-tools signs verify here; tampered ones do not', () => {
  const sk = generateSecretKey();
  for (const content of contents) {
    const event = finalizeEvent({ kind: 30174, created_at: now(), tags, content }, sk);
    const answer = call('verify', { event: JSON.stringify(event) });
    assert.equal(answer.ok, true, answer.error);
    assert.equal(answer.id, event.id);
    const tampered = { ...event, content: content + ' ' };
    assert.equal(call('verify', { event: JSON.stringify(tampered) }).ok, false);
  }
});

test('NIP-19 keys and notes round-trip both ways', () => {
  const sk = generateSecretKey();
  const ours = call('keys', { secret: bytesToHex(sk) });
  assert.equal(ours.npub, nip19.npubEncode(getPublicKey(sk)));
  assert.equal(ours.nsec, nip19.nsecEncode(sk));
  assert.equal(nip19.decode(ours.npub).data, getPublicKey(sk));
  assert.equal(bytesToHex(nip19.decode(ours.nsec).data), bytesToHex(sk));

  const theirNpub = nip19.npubEncode(getPublicKey(sk));
  assert.equal(call('nip19-decode', { type: 'npub', text: theirNpub }).hex, getPublicKey(sk));
  assert.equal(call('nip19-decode', { type: 'npub', text: theirNpub.toUpperCase() }).hex, getPublicKey(sk));
  assert.equal(call('nip19-decode', { type: 'nsec', text: nip19.nsecEncode(sk) }).hex, bytesToHex(sk));
  // Keys given as nsec parse as secrets.
  assert.equal(call('keys', { secret: nip19.nsecEncode(sk).toUpperCase() }).pubkey, getPublicKey(sk));

  const id = bytesToHex(sha256(new TextEncoder().encode('some event')));
  const theirNote = nip19.noteEncode(id);
  assert.equal(call('nip19-encode', { type: 'note', id }).text, theirNote);
  assert.equal(call('nip19-decode', { type: 'note', text: theirNote }).hex, id);
  assert.equal(call('nip19-decode', { type: 'note', text: 'nostr:' + theirNote }).hex, id);
  assert.equal(nip19.decode(call('nip19-encode', { type: 'note', id }).text).data, id);
});

test('NIP-19 naddr round-trips both ways, longer than 90 characters', () => {
  const pubkey = getPublicKey(generateSecretKey());
  for (const addr of [
    { identifier: 'mem/' + 'deep/'.repeat(30) + 'entry', pubkey, kind: 30174, relays: ['wss://relay.example', 'wss://two.example/'] },
    { identifier: '', pubkey, kind: 0, relays: [] },
    { identifier: 'ünïcode ✓', pubkey, kind: 39000, relays: [] },
  ]) {
    const theirs = nip19.naddrEncode(addr);
    const ours = call('nip19-encode', { type: 'naddr', ...addr }).text;
    assert.equal(ours, theirs);
    const decodedHere = call('nip19-decode', { type: 'naddr', text: theirs });
    assert.deepEqual(decodedHere, addr);
    assert.deepEqual(nip19.decode(ours).data, addr);
  }
});

test('NIP-44 payloads decrypt both ways', () => {
  const a = generateSecretKey();
  const b = generateSecretKey();
  const key = nip44.v2.utils.getConversationKey(a, getPublicKey(b));
  for (const plaintext of ['a', 'hello 😀 ünïcode', 'x'.repeat(65535), '{"frame":"telemetry"}']) {
    const ours = call('nip44-encrypt', { secret: bytesToHex(a), peer: getPublicKey(b), plaintext });
    assert.equal(ours.conversation_key, bytesToHex(key));
    assert.equal(nip44.v2.decrypt(ours.payload, key), plaintext);

    const theirs = nip44.v2.encrypt(plaintext, key);
    assert.equal(call('nip44-decrypt', { secret: bytesToHex(b), peer: getPublicKey(a), payload: theirs }).plaintext, plaintext);
  }
  const payload = nip44.v2.encrypt('secret', key);
  const stranger = generateSecretKey();
  assert.throws(() => call('nip44-decrypt', { secret: bytesToHex(stranger), peer: getPublicKey(a), payload }), /invalid MAC/);
});

test('our NIP-98 header passes nostr-tools validation', async () => {
  const sk = generateSecretKey();
  const url = 'https://relay.example/query?limit=5';
  const bodyObject = { filters: [{ kinds: [1], '#h': ['chan'] }], limit: 5 };
  const body = JSON.stringify(bodyObject);
  const { header } = call('nip98-sign', { secret: bytesToHex(sk), url, method: 'POST', body, now: now() });
  assert.ok(header.startsWith('Nostr '));
  assert.match(header.slice(6), /^[A-Za-z0-9+/]+={0,2}$/);
  assert.equal(await nip98.validateToken(header, url, 'post'), true);
  const event = await nip98.unpackEventFromToken(header);
  assert.equal(await nip98.validateEvent(event, url, 'POST', bodyObject), true);
  assert.deepEqual(event.tags.map((t) => t[0]), ['u', 'method', 'nonce', 'payload']);
  assert.match(event.tags[2][1], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(event.pubkey, getPublicKey(sk));
  await assert.rejects(nip98.validateToken(header, url + '&x', 'post'), /url tag invalid/);

  const get = call('nip98-sign', { secret: bytesToHex(sk), url, method: 'GET', now: now() }).header;
  assert.equal(await nip98.validateToken(get, url, 'GET'), true);
  assert.deepEqual((await nip98.unpackEventFromToken(get)).tags.map((t) => t[0]), ['u', 'method', 'nonce']);
});

test('nostr-tools NIP-98 tokens verify here', async () => {
  const sk = generateSecretKey();
  const url = 'https://relay.example/events';
  const payload = { id: 'x', kind: 1 };
  const token = await nip98.getToken(url, 'POST', (e) => finalizeEvent(e, sk), true, payload);
  const ok = call('nip98-verify', { header: token, url, method: 'POST', body: JSON.stringify(payload), now: now() });
  assert.equal(ok.ok, true, ok.error);
  assert.equal(ok.pubkey, getPublicKey(sk));
  const wrongBody = call('nip98-verify', { header: token, url, method: 'POST', body: '{}', now: now() });
  assert.equal(wrongBody.ok, false);
  assert.match(wrongBody.error, /payload/);
  const stale = call('nip98-verify', { header: token, url, method: 'POST', body: JSON.stringify(payload), now: now() + 3600 });
  assert.equal(stale.ok, false);
});

test('Blossom authorization: URL-safe base64 without padding, verifiable by nostr-tools and here', () => {
  const sk = generateSecretKey();
  const t = now();
  const hash = bytesToHex(sha256(new TextEncoder().encode('blob')));
  for (let pad = 0; pad < 3; pad++) {
    const content = 'Upload file' + '?'.repeat(pad);
    const { header } = call('blossom-sign', {
      secret: bytesToHex(sk), content, verb: 'upload', sha256: hash, expiration: t + 600, server: 'relay.example', now: t,
    });
    assert.match(header, /^Nostr [A-Za-z0-9_-]+$/);
    const event = JSON.parse(Buffer.from(header.slice(6), 'base64url').toString('utf8'));
    assert.ok(verifyEvent(event));
    assert.equal(event.kind, 24242);
    assert.deepEqual(event.tags, [['t', 'upload'], ['x', hash], ['expiration', String(t + 600)], ['server', 'relay.example']]);
    assert.equal(call('blossom-verify', { header, verb: 'upload', sha256: hash, server: 'relay.example', now: t }).ok, true);
  }
  // A header made in Node verifies here.
  const event = finalizeEvent({ kind: 24242, created_at: t, content: 'Get media', tags: [['t', 'get'], ['expiration', String(t + 60)]] }, sk);
  const header = 'Nostr ' + Buffer.from(JSON.stringify(event)).toString('base64url');
  assert.equal(call('blossom-verify', { header, verb: 'get', now: t }).ok, true);
  assert.equal(call('blossom-verify', { header, verb: 'get', now: t + 60 }).ok, false);
});
