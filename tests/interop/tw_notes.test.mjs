// `tw notes` as a process against tw-fake-relay (also a process), checked
// with nostr-tools: the note and deletion events it publishes verify, the
// naddr it prints decodes to the note's address, and an naddr that
// nostr-tools encodes (relay hints included) finds a note nostr-tools signed.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { twAgainstRelay } from './relay_process.mjs';
import { keypair } from './keys.mjs';

import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';

const { admin, tw } = twAgainstRelay('tw-notes-');


function labelled(stdout) {
  const out = {};
  for (const line of stdout.split('\n').filter((l) => l !== '')) {
    assert.match(line, /^[a-z_]+ +\S/);
    assert.ok(line.length > 11 && line[10] === ' ', line);
    out[line.slice(0, 11).trimEnd()] = line.slice(11);
  }
  return out;
}

test('our naddr decodes in nostr-tools and our events verify', async () => {
  const agent = keypair();
  const env = { TW_PRIVATE_KEY: agent.skHex };
  await admin('clear_log', {});
  const set = tw(['notes', 'set', '--name', 'team.guide_v1', '--title', 'Guide', '--tag', 'ops', '--content', '-'], env,
    '# Guide\n');
  assert.equal(set.status, 0, set.stderr);
  const lines = labelled(set.stdout);
  assert.deepEqual(Object.keys(lines), ['event_id', 'naddr', 'coordinate', 'slug', 'title']);

  const decoded = nip19.decode(lines.naddr);
  assert.equal(decoded.type, 'naddr');
  assert.deepEqual(decoded.data, { identifier: 'team.guide_v1', pubkey: agent.pk, kind: 30023, relays: [] });
  assert.equal(lines.coordinate, `30023:${agent.pk}:team.guide_v1`);

  const { requests } = await admin('log');
  const posted = requests.filter((r) => r.method === 'POST' && r.target.split('?')[0] === '/events');
  assert.equal(posted.length, 1);
  const event = JSON.parse(posted[0].body);
  assert.equal(verifyEvent(event), true);
  assert.equal(event.id, lines.event_id);
  assert.deepEqual(event.tags, [['d', 'team.guide_v1'], ['title', 'Guide'], ['t', 'ops'],
    ['published_at', String(event.created_at)]]);

  // get prints the same naddr; rm publishes a deletion nostr-tools accepts.
  const got = tw(['notes', 'get', '--naddr', lines.naddr], env);
  assert.equal(got.status, 0, got.stderr);
  assert.equal(JSON.parse(got.stdout).naddr, lines.naddr);

  await admin('clear_log', {});
  const rm = tw(['notes', 'rm', '--name', 'team.guide_v1'], env);
  assert.equal(rm.status, 0, rm.stderr);
  const deletion = JSON.parse((await admin('log')).requests.find((r) => r.target.split('?')[0] === '/events').body);
  assert.equal(verifyEvent(deletion), true);
  assert.equal(deletion.kind, 5);
  assert.deepEqual(deletion.tags, [['a', `30023:${agent.pk}:team.guide_v1`]]);
});

test('an naddr from nostr-tools reads a note nostr-tools signed', async () => {
  const author = keypair();
  const reader = keypair();
  const note = finalizeEvent({
    kind: 30023,
    created_at: Math.round(Date.now() / 1000) - 60,
    tags: [['d', 'Their Note'], ['title', 'Theirs'], ['summary', 's'], ['published_at', '+17']],
    content: 'hello from elsewhere',
  }, author.sk);
  await admin('seed', [note]);
  const naddr = nip19.naddrEncode({ identifier: 'Their Note', pubkey: author.pk, kind: 30023, relays: ['wss://relay.example'] });

  const got = tw(['notes', 'get', '--naddr', naddr], { TW_PRIVATE_KEY: reader.skHex });
  assert.equal(got.status, 0, got.stderr);
  const out = JSON.parse(got.stdout);
  assert.equal(out.id, note.id);
  assert.equal(out.pubkey, author.pk);
  assert.equal(out.title, 'Theirs');
  assert.equal(out.published_at, 17);
  assert.equal(out.content, 'hello from elsewhere');
  // Our naddr drops the relay hints but names the same address.
  assert.deepEqual(nip19.decode(out.naddr).data, { identifier: 'Their Note', pubkey: author.pk, kind: 30023, relays: [] });

  const text = tw(['notes', 'get', '--naddr', `nostr:${naddr}`, '--content-only'], { TW_PRIVATE_KEY: reader.skHex });
  assert.equal(text.status, 0, text.stderr);
  assert.equal(text.stdout, 'hello from elsewhere\n');
});
