// `tw` lists against @nostr-relay/core with its sqlite store, reached through
// a REST side that asks the relay library one REQ per /query (as a relay's
// REST front does). Its `until` is inclusive and it knows no `before_id`; it
// serves at most 1,000 events an answer. Every list is whole, or cut by its
// own --limit and then says so.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, symlinkSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { NostrRelay } from '@nostr-relay/core';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';
import { finalizeEvent } from 'nostr-tools/pure';
import { getToken } from 'nostr-tools/nip98';
import { keypair } from './keys.mjs';
import { startRelayProcess, relayAdmin } from './relay_process.mjs';

const binaryDir = process.env.TW_BINARY_DIR;
const twProgram = path.join(binaryDir ?? '', 'src', 'programs', 'tw-dev-mcp');

const CHANNEL = '3e4f5a6b-7c8d-4e9f-8a0b-1c2d3e4f5a6b';
const BUSY = 1700000040;

const state = { dir: undefined, server: undefined, repo: undefined, relay: undefined, queries: 0 };
const agent = keypair();
const other = keypair();
const ids = {};

function sign(who, kind, content, tags, created_at) {
  return finalizeEvent({ kind, content, tags, created_at }, who.sk);
}

const seeded = [];

async function store(events) {
  seeded.push(...events);
  // Straight into the relay's store: the lists are read through the relay.
  for (const e of events) {
    const r = await state.repo.upsert(e);
    assert.equal(r.isDuplicate, false);
  }
  return new Set(events.map((e) => e.id));
}

// Forty events one a second, then 700 within second BUSY.
function crowded(make) {
  const out = [];
  for (let i = 0; i < 40; i++) out.push(make(i, BUSY - 40 + i));
  for (let i = 0; i < 700; i++) out.push(make(40 + i, BUSY));
  return out;
}

function tw(args) {
  return new Promise((resolve) => {
    execFile(path.join(state.dir, 'tw'), [`--relay=http://127.0.0.1:${state.server.address().port}`, ...args],
      { env: { PATH: process.env.PATH, HOME: state.dir, TW_PRIVATE_KEY: agent.skHex }, timeout: 60000, maxBuffer: 64 << 20 },
      (error, stdout, stderr) => resolve({ code: error ? error.code : 0, out: stdout, err: stderr }));
  });
}

before(async () => {
  assert.ok(binaryDir, 'TW_BINARY_DIR must point at the build directory');
  assert.ok(existsSync(twProgram), `tw-dev-mcp not built: ${twProgram}`);
  state.dir = mkdtempSync(path.join(tmpdir(), 'tw-relay-core-'));
  symlinkSync(twProgram, path.join(state.dir, 'tw'));
  state.repo = new EventRepositorySqlite(path.join(state.dir, 'relay.db'));
  await state.repo.init();
  state.relay = new NostrRelay(state.repo, { logLevel: 3 });
  state.server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', async () => {
      if (req.method === 'POST' && req.url === '/query') {
        state.queries++;
        try {
          const events = await state.relay.findEvents(JSON.parse(body));
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(events));
        } catch (e) {
          res.writeHead(400, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ error: String(e.message ?? e) }));
        }
        return;
      }
      // The relay library wired as its README shows serves no information document.
      res.writeHead(req.method === 'GET' && req.url === '/' ? 426 : 404);
      res.end();
    });
  });
  await new Promise((resolve) => state.server.listen(0, '127.0.0.1', resolve));

  const root = sign(other, 9, 'root', [['h', CHANNEL]], 1600000000);
  await store([root]);
  ids.root = root.id;
  const coord = `30617:${other.pk}:r`;
  ids.reactions = await store(crowded((i, at) => sign(keypair(), 7, '+', [['e', root.id]], at)));
  ids.issues = await store(crowded((i, at) => sign(other, 1621, `issue ${i}`, [['a', coord], ['subject', 's']], at)));
  ids.repos = await store(crowded((i, at) => sign(other, 30617, '', [['d', `repo-${i}`]], at)));
  ids.projects = await store(crowded((i, at) => sign(other, 30621, '', [['d', `project-${i}`]], at)));
  // 1,200 replies four to a second, as fast as a script posts them.
  const replies = [];
  for (let i = 0; i < 1200; i++) replies.push(sign(other, 9, `reply ${i}`, [['h', CHANNEL], ['e', root.id, '', 'root']], 1650000000 + Math.floor(i / 4)));
  ids.thread = await store(replies);
  ids.thread.add(root.id);
  // 1,200 channels and 1,000 messages, one a second.
  const channels = [];
  for (let i = 0; i < 1200; i++) {
    const d = `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    channels.push(sign(agent, 39000, '', [['d', d], ['name', `c${i}`], ['public']], 1660000000 + i));
  }
  await store(channels);
  const messages = [];
  for (let i = 0; i < 1000; i++) messages.push(sign(other, 9, `m${i}`, [['h', CHANNEL]], 1670000000 + i));
  ids.messages = await store(messages);
});

after(async () => {
  if (state.server) await new Promise((resolve) => state.server.close(resolve));
  if (state.relay) await state.relay.destroy();
  if (state.repo) await state.repo.destroy();
  if (state.dir) rmSync(state.dir, { recursive: true, force: true });
});

test('the relay library gives a crowded second again under an inclusive until', async () => {
  // The rule the lists are read against: a page at the border second
  // brings the same events back, whatever before_id says.
  const first = await state.relay.findEvents([{ kinds: [7], '#e': [ids.root], limit: 500 }]);
  assert.equal(first.length, 500);
  assert.ok(first.every((e) => e.created_at === BUSY));
  const again = await state.relay.findEvents([{ kinds: [7], '#e': [ids.root], limit: 500, until: BUSY, before_id: first[499].id }]);
  assert.deepEqual(new Set(again.map((e) => e.id)), new Set(first.map((e) => e.id)));
  const most = await state.relay.findEvents([{ kinds: [7], '#e': [ids.root], limit: 5000 }]);
  assert.equal(most.length, 740);
});

test('every list is whole however many events share a second', async () => {
  const cases = [
    ['issues list', ['issues', 'list', '--repo-owner', other.pk, '--repo-id', 'r'], ids.issues],
    ['repos list', ['repos', 'list', '--owner', other.pk], ids.repos],
    ['projects list', ['projects', 'list', '--owner', other.pk], ids.projects],
    ['messages thread', ['messages', 'thread', '--channel', CHANNEL, '--event', ids.root], ids.thread],
  ];
  for (const [label, args, want] of cases) {
    const r = await tw(args);
    assert.equal(r.code, 0, `${label}: ${r.err}`);
    assert.equal(r.err, '', label);
    const printed = JSON.parse(r.out).map((e) => e.id);
    assert.equal(printed.length, want.size, label);
    assert.deepEqual(new Set(printed), want, label);
  }
  const r = await tw(['reactions', 'get', '--event', ids.root]);
  assert.equal(r.code, 0, r.err);
  assert.equal(r.err, '');
  const counted = JSON.parse(r.out).reactions.reduce((n, g) => n + g.count, 0);
  assert.equal(counted, 740);
});

test('a list cut by its own --limit says so, and a repeated border event counts once', async () => {
  const note = (n) => `note: the list stops at ${n} (--limit); more exist\n`;
  const cases = [
    [['channels', 'list', '--limit', '1000'], 'channel_id', 1000, note(1000)],
    [['channels', 'list', '--limit', '1200'], 'channel_id', 1200, ''],
    [['channels', 'search', '--query', 'c', '--limit', '1000'], 'channel_id', 1000, note(1000)],
    [['messages', 'get', '--channel', CHANNEL, '--limit', '200'], 'id', 200, note(200)],
  ];
  for (const [args, member, printed, err] of cases) {
    const r = await tw(args);
    const label = args.join(' ');
    assert.equal(r.code, 0, `${label}: ${r.err}`);
    assert.equal(r.err, err, label);
    const rows = JSON.parse(r.out);
    assert.equal(rows.length, printed, label);
    assert.equal(new Set(rows.map((row) => row[member])).size, printed, `${label}: none twice`);
  }
});

test('the loopback fake relay capped without before_id answers as the relay library does', async () => {
  // The rule the C++ suites stand on when they cap the fake relay this way.
  const program = path.join(binaryDir, 'tests', 'support', 'tw-fake-relay');
  assert.ok(existsSync(program), `relay not built: ${program}`);
  const fake = await startRelayProcess(program);
  try {
    const base = `http://127.0.0.1:${fake.port}`;
    await relayAdmin(base, 'seed', seeded);
    await relayAdmin(base, 'caps', { max_limit: 1000, default_limit: 100, before_id: false });
    const asker = keypair();
    const query = async (filters) => {
      const url = `${base}/query`;
      const auth = await getToken(url, 'POST', (e) => finalizeEvent(e, asker.sk), true, filters);
      const res = await fetch(url, { method: 'POST', headers: { Authorization: auth, 'Content-Type': 'application/json' }, body: JSON.stringify(filters) });
      assert.equal(res.status, 200, await res.clone().text());
      return res.json();
    };
    const reactions = { kinds: [7], '#e': [ids.root] };
    const some = (await state.relay.findEvents([{ ...reactions, limit: 1 }]))[0];
    const filters = [
      { ...reactions },
      { ...reactions, limit: 500 },
      { ...reactions, limit: 5000 },
      { ...reactions, limit: 500, until: BUSY, before_id: some.id },
      { ...reactions, until: BUSY - 1 },
      { ...reactions, limit: 500, until: BUSY - 10, since: BUSY - 20 },
      { kinds: [39000], limit: 2000 },
    ];
    // Within one second the two may pick different events: the seconds given, and how many of each, agree.
    const seconds = (events) => events.map((e) => e.created_at).sort((a, b) => b - a);
    for (const f of filters) {
      const want = await state.relay.findEvents([f]);
      const got = await query([f]);
      assert.deepEqual(seconds(got), seconds(want), JSON.stringify(f));
    }
  } finally {
    await fake.stop();
  }
});
