// `tw` writes of one user's own records in a row against @nostr-relay/core
// with its sqlite store at its default options: it keeps its answer to a
// filter for a second (filterResultCacheTtl) and keeps one version of a
// replaceable or addressable record. Reached through a REST side that asks
// the relay library for each /query and hands it each /events, as a relay's
// REST front does. Every write exits 0 and stands: none is built on an
// answer the relay kept from before the previous write, and none is judged
// by one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync, symlinkSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { NostrRelay } from '@nostr-relay/core';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';
import { keypair } from './keys.mjs';

const binaryDir = process.env.TW_BINARY_DIR;
const twProgram = path.join(binaryDir ?? '', 'src', 'programs', 'tw-dev-mcp');

const state = { dir: undefined, server: undefined, repo: undefined, relay: undefined, posts: 0 };
const agent = keypair();

function tw(args) {
  return new Promise((resolve) => {
    execFile(path.join(state.dir, 'tw'), [`--relay=http://127.0.0.1:${state.server.address().port}`, ...args],
      { env: { PATH: process.env.PATH, HOME: state.dir, TW_PRIVATE_KEY: agent.skHex }, timeout: 60000 },
      (error, stdout, stderr) => resolve({ code: error ? error.code : 0, out: stdout, err: stderr }));
  });
}

function readBody(req) {
  return new Promise((resolve) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => resolve(body));
  });
}

before(async () => {
  assert.ok(binaryDir, 'TW_BINARY_DIR must point at the build directory');
  assert.ok(existsSync(twProgram), `tw-dev-mcp not built: ${twProgram}`);
  state.dir = mkdtempSync(path.join(tmpdir(), 'tw-writes-relay-core-'));
  symlinkSync(twProgram, path.join(state.dir, 'tw'));
  state.repo = new EventRepositorySqlite(path.join(state.dir, 'relay.db'));
  await state.repo.init();
  // Default options: the filter result cache is on.
  state.relay = new NostrRelay(state.repo, { logLevel: 3 });
  state.server = createServer(async (req, res) => {
    const body = await readBody(req);
    const answer = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(value));
    };
    try {
      if (req.method === 'POST' && req.url === '/query') return answer(200, await state.relay.findEvents(JSON.parse(body)));
      if (req.method === 'POST' && req.url === '/events') {
        state.posts++;
        const event = JSON.parse(body);
        const r = await state.relay.handleEvent(event);
        return answer(200, { accepted: r.success, event_id: event.id, message: r.message ?? '' });
      }
    } catch (e) {
      return answer(400, { error: String(e.message ?? e) });
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => state.server.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  if (state.server) await new Promise((resolve) => state.server.close(resolve));
  if (state.relay) await state.relay.destroy();
  if (state.repo) await state.repo.destroy();
  if (state.dir) rmSync(state.dir, { recursive: true, force: true });
});

async function held(kind) {
  const events = await state.relay.findEvents([{ kinds: [kind], authors: [agent.pk] }]);
  assert.equal(events.length, 1, `one version of kind ${kind} kept`);
  return events[0];
}

test('ten emoji sets in a row each exit 0 and every shortcode stays', async () => {
  for (let i = 0; i < 10; i++) {
    const r = await tw(['emoji', 'set', '--shortcode', `e${i}`, '--url', `https://e.example/${i}.png`]);
    assert.equal(r.code, 0, `write ${i}: ${r.err}`);
  }
  const set = await held(30030);
  const codes = set.tags.filter((t) => t[0] === 'emoji').map((t) => t[1]).sort();
  assert.deepEqual(codes, Array.from({ length: 10 }, (_, i) => `e${i}`).sort());
});

test('ten profile changes in a row each exit 0 and the last of each field stays', async () => {
  for (let i = 0; i < 10; i++) {
    const r = await tw(['users', 'set-profile', i % 2 ? '--about' : '--name', `p${i}`]);
    assert.equal(r.code, 0, `write ${i}: ${r.err}`);
  }
  const profile = JSON.parse((await held(0)).content);
  assert.equal(profile.about, 'p9');
  assert.equal(profile.display_name ?? profile.name, 'p8');
});
