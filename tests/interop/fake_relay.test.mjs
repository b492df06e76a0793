// The test relay (tw-fake-relay) against nostr-tools as an independent client:
// NIP-42 login, publish and live subscription over NIP-01, and a NIP-98
// signed /query. Shows the fixture speaks the standard protocols, not only
// our own reading of them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';

import { relayAdmin, startRelayProcess } from './relay_process.mjs';

import WebSocket from 'ws';
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import * as nip98 from 'nostr-tools/nip98';

useWebSocketImplementation(WebSocket);

const binaryDir = process.env.TW_BINARY_DIR;
assert.ok(binaryDir, 'TW_BINARY_DIR must point at the build directory');
const program = path.join(binaryDir, 'tests', 'support', 'tw-fake-relay');
assert.ok(existsSync(program), `relay not built: ${program}`);

let relay;
let port;
const httpUrl = () => `http://127.0.0.1:${port}`;
const wsUrl = () => `ws://127.0.0.1:${port}`;
const now = () => Math.round(Date.now() / 1000);

// Bounded wait for a condition (the relay runs in another process).
async function until(what, check, limitMs = 5000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

const admin = (what, body) => relayAdmin(httpUrl(), what, body);

async function login(secret) {
  const relay = await Relay.connect(wsUrl());
  await until('the AUTH challenge', () => relay.challenge);
  const reason = await relay.auth((template) => finalizeEvent(template, secret));
  return { relay, reason };
}

before(async () => {
  relay = await startRelayProcess(program);
  port = relay.port;
  assert.ok(port > 0 && port < 65536, `port ${port}`);
});

after(async () => {
  if (relay) await relay.stop();
});

test('nostr-tools logs in with NIP-42, publishes, and receives a live event', async () => {
  const alice = generateSecretKey();
  const bob = generateSecretKey();
  const a = await login(alice);
  const b = await login(bob);
  try {
    // Both logins were accepted, under the right keys.
    const connections = await admin('connections');
    const pubkeys = connections.map((c) => c.pubkey);
    assert.ok(pubkeys.includes(getPublicKey(alice)));
    assert.ok(pubkeys.includes(getPublicKey(bob)));

    const stored = finalizeEvent(
      { kind: 1, created_at: now() - 60, tags: [['t', 'interop']], content: 'stored first' },
      alice,
    );
    await a.relay.publish(stored);

    const received = [];
    let eose = false;
    const sub = b.relay.subscribe([{ kinds: [1], '#t': ['interop'] }], {
      onevent: (e) => received.push(e),
      oneose: () => {
        eose = true;
      },
    });
    await until('EOSE', () => eose);
    assert.deepEqual(received.map((e) => e.id), [stored.id]);

    const live = finalizeEvent(
      { kind: 1, created_at: now(), tags: [['t', 'interop']], content: 'hello live' },
      alice,
    );
    await a.relay.publish(live); // resolves on OK true, rejects on OK false
    await until('the live event', () => received.length === 2);
    assert.equal(received[1].id, live.id);
    assert.equal(received[1].content, 'hello live');
    sub.close();

    // The relay refuses what nostr-tools would refuse: a forged event.
    const forged = { ...finalizeEvent({ kind: 1, created_at: now(), tags: [], content: 'x' }, alice) };
    forged.content = 'changed';
    await assert.rejects(a.relay.publish(forged), /invalid/);
  } finally {
    a.relay.close();
    b.relay.close();
  }
});

test('a refused login surfaces as a failed auth in nostr-tools', async () => {
  await admin('opening', { refuse_auth: 'restricted: not a member' });
  const relay = await Relay.connect(wsUrl());
  try {
    await until('the AUTH challenge', () => relay.challenge);
    await assert.rejects(
      relay.auth((template) => finalizeEvent(template, generateSecretKey())),
      /restricted: not a member/,
    );
  } finally {
    relay.close();
  }
});

test("nostr-tools' NIP-98 token is accepted on /query and bound to its payload", async () => {
  const secret = generateSecretKey();
  const seeded = finalizeEvent({ kind: 30023, created_at: now(), tags: [['d', 'nip98']], content: 'doc' }, secret);
  await admin('seed', [seeded]);

  const url = `${httpUrl()}/query`;
  const filters = [{ kinds: [30023], '#d': ['nip98'] }];
  const body = JSON.stringify(filters);
  const sign = (e) => finalizeEvent(e, secret);

  const token = await nip98.getToken(url, 'POST', sign, true, filters);
  const ok = await fetch(url, { method: 'POST', headers: { Authorization: token, 'Content-Type': 'application/json' }, body });
  assert.equal(ok.status, 200, await ok.clone().text());
  assert.deepEqual((await ok.json()).map((e) => e.id), [seeded.id]);

  // Signed for another payload: refused.
  const other = await nip98.getToken(url, 'POST', sign, true, [{ kinds: [1] }]);
  const refused = await fetch(url, { method: 'POST', headers: { Authorization: other }, body });
  assert.equal(refused.status, 401);

  // Both requests are in the relay's log with their headers.
  const log = await admin('log');
  const queries = log.requests.filter((r) => r.target === '/query');
  assert.ok(queries.length >= 2);
  const auth = queries.at(-2).headers.find(([k]) => k.toLowerCase() === 'authorization');
  assert.equal(auth[1], token);
});
