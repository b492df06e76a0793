// `tw messages send` as a whole process against tw-fake-relay (also a
// process): the relay requests in order, the published event checked with
// nostr-tools, then the same message read back with `tw messages get`. The
// channel records, profile, thread and emoji set are signed by nostr-tools
// and the owner attestation is made with @noble, so nothing here trusts our
// own signing code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';

import { twAgainstRelay } from './relay_process.mjs';
import { keypair } from './keys.mjs';

import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import { schnorr } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils.js';

const { admin, tw, ...suite } = twAgainstRelay('tw-messages-');

const CHANNEL = '8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7';
const now = () => Math.round(Date.now() / 1000);

// ["auth", owner, conditions, signature over "nostr:agent-auth:<agent>:<conditions>"]
function attestation(owner, agentPk, conditions = '') {
  const digest = sha256(utf8ToBytes(`nostr:agent-auth:${agentPk}:${conditions}`));
  return ['auth', owner.pk, conditions, bytesToHex(schnorr.sign(digest, owner.sk))];
}

test('a reply with a mention, a custom emoji and an image, sent by the tw process', async () => {
  const owner = keypair();
  const agent = keypair();
  const alice = keypair();
  const bob = keypair();
  const t = now() - 100;
  const sign = (who, kind, content, tags, at = t) => finalizeEvent({ kind, created_at: at, tags, content }, who.sk);
  const root = sign(bob, 9, 'root', [['h', CHANNEL]], t);
  const x = sign(bob, 9, 'reply', [['h', CHANNEL], ['e', root.id, '', 'reply']], t + 1);
  await admin('seed', [
    sign(owner, 39000, '', [['d', CHANNEL], ['name', 'general']]),
    sign(owner, 39002, '', [['d', CHANNEL], ['p', agent.pk], ['p', alice.pk]]),
    sign(alice, 0, JSON.stringify({ display_name: 'alice' }), []),
    sign(bob, 30030, '', [['d', 'tw:custom-emoji'], ['emoji', 'wave', 'https://e.test/wave.png']]),
    root,
    x,
  ]);
  const png = path.join(suite.dir, 'a.png');
  writeFileSync(png, Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), Buffer.from('0123456789')]));
  const auth = attestation(owner, agent.pk);
  const env = { TW_PRIVATE_KEY: agent.skHex, TW_AUTH_TAG: JSON.stringify(auth) };

  await admin('clear_log', {});
  const run = tw(['messages', 'send', '--channel', CHANNEL, '--content', 'hi @alice :wave:', '--reply-to', x.id, '--file', png], env);
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stderr, '');

  const { requests } = await admin('log');
  assert.deepEqual(requests.map((r) => `${r.method} ${r.target.split('?')[0]}`), [
    'POST /query', // R1 channel records
    'POST /query', // R2 member profiles for @alice
    'PUT /upload', // R3 the image
    'POST /query', // R4 the reply target
    'POST /query', // R5 the emoji palette
    'POST /events', // R6 the message
  ]);
  assert.deepEqual(JSON.parse(requests[3].body), [{ ids: [x.id], limit: 1 }]);

  const event = JSON.parse(requests[5].body);
  assert.equal(verifyEvent(event), true);
  assert.equal(event.kind, 9);
  assert.equal(event.pubkey, agent.pk);
  assert.match(event.content, /^hi @alice :wave:\n!\[image\]\(http:\/\/127\.0\.0\.1:\d+\/media\/[0-9a-f]{64}(\.png)?\)$/);
  const [imeta, ...rest] = event.tags.filter((tag) => tag[0] === 'imeta');
  assert.equal(rest.length, 0);
  assert.deepEqual(event.tags, [
    ['h', CHANNEL],
    ['e', root.id, '', 'root'],
    ['e', x.id, '', 'reply'],
    ['p', alice.pk],
    imeta,
    ['emoji', 'wave', 'https://e.test/wave.png'],
    auth,
  ]);
  assert.equal(imeta[1], `url ${event.content.match(/\((.*)\)$/)[1]}`);
  assert.equal(imeta[2], 'm image/png');

  const out = JSON.parse(run.stdout);
  assert.deepEqual(Object.keys(out), ['accepted', 'event_id', 'mention_pubkeys', 'message']);
  assert.equal(out.accepted, true);
  assert.equal(out.event_id, event.id);
  assert.deepEqual(out.mention_pubkeys, [alice.pk]);

  // Read back by another process, oldest first, in the compact rows.
  const read = tw(['--format', 'compact', 'messages', 'get', '--channel', CHANNEL.toUpperCase(), '--limit', '2'], env);
  assert.equal(read.status, 0, read.stderr);
  assert.deepEqual(JSON.parse(read.stdout), [
    { content: 'reply', created_at: x.created_at, id: x.id },
    { content: event.content, created_at: event.created_at, id: event.id },
  ]);

  // A mention of a non-member: the refusal, exit 1, nothing uploaded or published.
  await admin('clear_log', {});
  const refused = tw(['messages', 'send', '--channel', CHANNEL, '--content', 'hi', '--mention', bob.pk, '--file', png], env);
  assert.equal(refused.status, 1);
  assert.equal(refused.stdout, '');
  const error = JSON.parse(refused.stderr);
  assert.equal(error.error, 'user_error');
  assert.deepEqual(JSON.parse(error.message).missing_member_pubkeys, [bob.pk]);
  const after = await admin('log');
  assert.deepEqual(after.requests.map((r) => `${r.method} ${r.target}`), ['POST /query']);
});
