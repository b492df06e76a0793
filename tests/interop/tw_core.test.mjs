// The shared protocol core against independent peers: owner attestations
// signed and checked with the Schnorr primitive nostr-tools uses
// (@noble/curves), and agent memory records read and written with
// nostr-tools' NIP-44.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { schnorr } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { hmac } from '@noble/hashes/hmac.js';
import { bytesToHex, hexToBytes, utf8ToBytes, concatBytes } from '@noble/hashes/utils.js';
import { bridge } from './bridge.mjs';
import { keypair } from './keys.mjs';

const call = bridge('tw_core_tool');

// The owner's statement as nostr-tools' Schnorr primitive signs it.
const attestationDigest = (agentHex, conditions) =>
  sha256(utf8ToBytes(`nostr:agent-auth:${agentHex}:${conditions}`));

function nobleAttestation(owner, agentHex, conditions) {
  const sig = schnorr.sign(attestationDigest(agentHex, conditions), owner.sk);
  return JSON.stringify(['auth', owner.pk, conditions, bytesToHex(sig)]);
}

const SIG_FAILED = 'invalid input: signature verification failed: signature failed verification';

test('attestations we sign verify with @noble/curves schnorr', () => {
  const owner = keypair();
  const agent = keypair();
  for (const conditions of ['', 'kind=9', 'kind=1&kind=7&created_at<4294967295&created_at>0']) {
    const out = call('attest', { owner_secret: owner.skHex, agent: agent.pk, conditions });
    assert.equal(out.ok, true);
    const [label, ownerHex, cond, sigHex] = out.tag;
    assert.deepEqual([label, ownerHex, cond], ['auth', owner.pk, conditions]);
    assert.match(sigHex, /^[0-9a-f]{128}$/);
    assert.equal(out.text, JSON.stringify(out.tag));
    assert.ok(schnorr.verify(hexToBytes(sigHex), attestationDigest(agent.pk, conditions), hexToBytes(owner.pk)));
    // Bound to the agent key and to the conditions.
    const other = keypair();
    assert.equal(schnorr.verify(hexToBytes(sigHex), attestationDigest(other.pk, conditions), hexToBytes(owner.pk)), false);
    assert.equal(schnorr.verify(hexToBytes(sigHex), attestationDigest(agent.pk, conditions + 'x'), hexToBytes(owner.pk)), false);
  }
});

test('attestations @noble/curves signs verify here and name the owner', () => {
  const owner = keypair();
  const agent = keypair();
  for (const conditions of ['', 'created_at<1800000000', 'kind=0&kind=65535']) {
    const text = nobleAttestation(owner, agent.pk, conditions);
    assert.deepEqual(call('verify_attestation', { text, agent: agent.pk }), { ok: true, owner: owner.pk });
    // Surrounding white space is allowed around the JSON value.
    assert.equal(call('verify_attestation', { text: `\n ${text} \t`, agent: agent.pk }).ok, true);
  }
});

test('self-attestation, a wrong agent and tampering are refused with exact texts', () => {
  const owner = keypair();
  const agent = keypair();
  const self = nobleAttestation(agent, agent.pk, '');
  assert.deepEqual(call('verify_attestation', { text: self, agent: agent.pk }), {
    ok: false,
    error: 'invalid input: owner and agent pubkeys must differ (self-attestation rejected)',
  });
  const good = nobleAttestation(owner, agent.pk, 'kind=1');
  assert.deepEqual(call('verify_attestation', { text: good, agent: keypair().pk }), { ok: false, error: SIG_FAILED });
  const tampered = JSON.parse(good);
  tampered[2] = 'kind=2';
  assert.deepEqual(call('verify_attestation', { text: JSON.stringify(tampered), agent: agent.pk }), {
    ok: false,
    error: SIG_FAILED,
  });
  const upper = JSON.parse(good);
  upper[1] = upper[1].toUpperCase();
  assert.deepEqual(call('verify_attestation', { text: JSON.stringify(upper), agent: agent.pk }), {
    ok: false,
    error: `invalid input: owner pubkey must be 64 lowercase hex chars, got "${upper[1]}"`,
  });
  // Conditions that break the grammar are refused before the signature is looked at,
  // even when the owner signed them.
  const signedBad = nobleAttestation(owner, agent.pk, 'kind=+1');
  assert.deepEqual(call('verify_attestation', { text: signedBad, agent: agent.pk }), {
    ok: false,
    error: 'invalid input: kind value is not a valid decimal: "+1"',
  });
});

test('conditions grammar table', () => {
  const table = [
    ['', null],
    ['kind=0', null],
    ['kind=65535', null],
    ['kind=1&kind=1', null],
    ['created_at<5&created_at>10', null],
    ['created_at>4294967295', null],
    ['kind=00', 'kind value has leading zero: "00"'],
    ['kind=007', 'kind value has leading zero: "007"'],
    ['kind=65536', 'kind value 65536 out of range [0, 65535]'],
    ['created_at>4294967296', 'created_at> value 4294967296 out of range [0, 4294967295]'],
    ['created_at<999999999999999999999', 'created_at< value out of range: number too large to fit in target type'],
    ['kind=', 'kind value must not be empty'],
    ['kind=+1', 'kind value is not a valid decimal: "+1"'],
    ['kind=1&', "empty clause in conditions (leading/trailing/double '&')"],
    ['&kind=1', "empty clause in conditions (leading/trailing/double '&')"],
    ['kind=1 ', 'conditions must not contain whitespace'],
    ['KIND=1', 'unsupported clause: "KIND=1"'],
    ['created_at=5', 'unsupported clause: "created_at=5"'],
    ['kind=1&tag=\u00e9\u0007', 'unsupported clause: "tag=\u00e9\\u{7}"'],
  ];
  for (const [conditions, error] of table) {
    const out = call('conditions', { conditions });
    if (error === null) assert.equal(out.ok, true, conditions);
    else assert.deepEqual(out, { ok: false, error: `invalid input: ${error}` }, conditions);
  }
});

// d tag as the owner derives it with nostr-tools' conversation key.
function ownerDTag(ownerSk, agentPk, slug) {
  const key = nip44.v2.utils.getConversationKey(ownerSk, agentPk);
  return bytesToHex(hmac(sha256, key, concatBytes(utf8ToBytes('agent-memory/v1/d-tag'), new Uint8Array([0]), utf8ToBytes(slug))));
}

test('memory records we build are read by the owner with nostr-tools', () => {
  const agent = keypair();
  const owner = keypair();
  const bodies = [
    { slug: 'core', profile: 'I review pull requests.\n"Be kind" \u0001 café' },
    { slug: 'mem/project/notes', value: 'remember the release on Friday' },
    { slug: 'mem/x', value: null },
  ];
  for (const body of bodies) {
    const out = call('engram_build', { agent_secret: agent.skHex, owner: owner.pk, body, created_at: 1700000000 });
    assert.equal(out.ok, true);
    const event = JSON.parse(out.event);
    assert.ok(verifyEvent(event));
    assert.equal(event.kind, 30174);
    assert.equal(event.pubkey, agent.pk);
    assert.equal(event.created_at, 1700000000);
    assert.deepEqual(event.tags, [['d', ownerDTag(owner.sk, agent.pk, body.slug)], ['p', owner.pk]]);
    const key = nip44.v2.utils.getConversationKey(owner.sk, agent.pk);
    const plaintext = nip44.v2.decrypt(event.content, key);
    assert.deepEqual(JSON.parse(plaintext), body);
    assert.ok(!/\s/.test(plaintext.replace(/"(?:[^"\\]|\\.)*"/g, '')), 'compact JSON');
    // Both parties read it back through our reader and derive the same d tag.
    const asOwner = call('engram_read', { event: out.event, agent: agent.pk, owner: owner.pk, reader_secret: owner.skHex, peer: agent.pk });
    const asAgent = call('engram_read', { event: out.event, agent: agent.pk, owner: owner.pk, reader_secret: agent.skHex, peer: owner.pk });
    assert.deepEqual(asOwner, { ok: true, body });
    assert.deepEqual(asAgent, { ok: true, body });
    const dAgent = call('engram_d_tag', { secret: agent.skHex, peer: owner.pk, slug: body.slug }).d;
    const dOwner = call('engram_d_tag', { secret: owner.skHex, peer: agent.pk, slug: body.slug }).d;
    assert.equal(dAgent, dOwner);
    assert.equal(dAgent, event.tags[0][1]);
  }
});

test('memory records nostr-tools builds are read here', () => {
  const agent = keypair();
  const owner = keypair();
  const key = nip44.v2.utils.getConversationKey(agent.sk, owner.pk);
  const make = (plaintext, d, extraTags = []) =>
    JSON.stringify(finalizeEvent({
      kind: 30174, created_at: 1700000001,
      tags: [['d', d], ['p', owner.pk.toUpperCase()], ...extraTags],
      content: nip44.v2.encrypt(plaintext, key),
    }, agent.sk));
  const read = (event) => call('engram_read', { event, agent: agent.pk, owner: owner.pk, reader_secret: owner.skHex, peer: agent.pk });

  const good = make('{"value":"v","slug":"mem/a","extra":1}', ownerDTag(owner.sk, agent.pk, 'mem/a'));
  assert.deepEqual(read(good), { ok: true, body: { slug: 'mem/a', value: 'v' } });
  const otherSlug = make('{"slug":"mem/a","value":"v"}', ownerDTag(owner.sk, agent.pk, 'mem/b'));
  assert.deepEqual(read(otherSlug), { ok: false, error: 'invalid envelope: body slug does not re-derive to d tag' });
  const dup = make('{"slug":"mem/a","slug":"mem/a","value":"v"}', ownerDTag(owner.sk, agent.pk, 'mem/a'));
  const dupAnswer = read(dup);
  assert.equal(dupAnswer.ok, false);
  assert.ok(dupAnswer.error.startsWith('invalid body: invalid JSON body: duplicate object member name: "slug"'), dupAnswer.error);
  const twoP = make('{"slug":"mem/a","value":"v"}', ownerDTag(owner.sk, agent.pk, 'mem/a'), [['p', owner.pk]]);
  assert.deepEqual(read(twoP), { ok: false, error: 'invalid envelope: multiple p tags' });
  const notForUs = make('{"slug":"mem/a","value":"v"}', ownerDTag(owner.sk, agent.pk, 'mem/a'));
  const stranger = keypair();
  assert.deepEqual(
    call('engram_read', { event: notForUs, agent: agent.pk, owner: owner.pk, reader_secret: stranger.skHex, peer: agent.pk }),
    { ok: false, error: 'decrypt failed' });
});

test('plaintext limit: 65535 bytes are encrypted, 65536 are refused', () => {
  const agent = keypair();
  const owner = keypair();
  const frame = JSON.stringify({ slug: 'mem/a', value: '' }).length;
  const value = 'v'.repeat(65535 - frame);
  const out = call('engram_build', { agent_secret: agent.skHex, owner: owner.pk, body: { slug: 'mem/a', value }, created_at: 1 });
  assert.equal(out.ok, true);
  const event = JSON.parse(out.event);
  const key = nip44.v2.utils.getConversationKey(owner.sk, agent.pk);
  assert.equal(nip44.v2.decrypt(event.content, key).length, 65535);
  assert.deepEqual(
    call('engram_build', { agent_secret: agent.skHex, owner: owner.pk, body: { slug: 'mem/a', value: value + 'v' }, created_at: 1 }),
    { ok: false, error: 'body exceeds 65535-byte plaintext limit (65536 bytes)' });
});

test('relay authority through the URL parser', () => {
  const table = [
    ['ws://127.0.0.1:3000', '127.0.0.1:3000'],
    ['wss://[::1]:9000', '[::1]:9000'],
    ['wss://alice:pw@Relay.Example.com:8443/x', 'relay.example.com:8443'],
    ['ws://relay.example.com:443', 'relay.example.com'],
    ['wss://relay.example.com:443/', 'relay.example.com'],
    ['not a url', ''],
  ];
  for (const [url, authority] of table) {
    assert.equal(call('authority', { url }).authority, authority, url);
    // The host part matches what the WHATWG parser in Node sees.
    if (authority) assert.equal(new URL(url).hostname.toLowerCase(), authority.replace(/:\d+$/, '').replace(/^\[(.*)\]$/, '[$1]'));
  }
});
