// git-credential-nostr as real git runs it. Its answer checked by
// nostr-tools; then git itself (Debian's 2.39 and a git of 2.46 or later)
// against a loopback git HTTP server that challenges every request with its
// method and lets through only tokens made for that request's repository,
// method and time window (servers/git_http_server.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip98 from 'nostr-tools/nip98';
import { bytesToHex } from '@noble/hashes/utils.js';

import { startGitServer } from './servers/git_http_server.mjs';

const binaryDir = process.env.TW_BINARY_DIR;
assert.ok(binaryDir, 'TW_BINARY_DIR must name the build directory');
const sourceDir = process.env.TW_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
const harness = path.join(binaryDir, 'src/programs/tw-harness');

// ------------------------------------------------------------ the gits

function gitVersion(git) {
  if (!fs.existsSync(git)) return null;
  const r = spawnSync(git, ['--version'], { encoding: 'utf8', timeout: 30000 });
  const m = /git version (\d+)\.(\d+)/.exec(r.stdout ?? '');
  return m ? [Number(m[1]), Number(m[2])] : null;
}
const atLeast = (v, major, minor) => v !== null && (v[0] > major || (v[0] === major && v[1] >= minor));

const oldGit = '/usr/bin/git';
const oldGitVersion = gitVersion(oldGit);
// git sends the authtype capability from 2.46 on: the one in ../shared/tools,
// else a system git new enough.
const newGit = [path.resolve(sourceDir, '../shared/tools/git/bin/git'), oldGit].find((g) =>
  atLeast(gitVersion(g), 2, 46),
);
const needsNewGit = newGit ? false : 'needs git 2.46 or later: neither ../shared/tools/git/bin/git nor the system git is';
const needsOldGit = oldGitVersion && !atLeast(oldGitVersion, 2, 46) ? false : 'needs a git older than 2.46 at /usr/bin/git';

// ------------------------------------------------------------ a scratch world

// Runs a program without blocking this process (the server lives here), in
// a process group of its own: past the time limit the whole group is killed
// (git's remote helper included).
function run(program, args, { env, cwd, input, timeoutMs = 120000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }, timeoutMs);
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

// A temporary directory with: bin/ (the helper link), a key file, bare
// repositories under srv/git/ served by a git HTTP server, and git's
// environment configured the way the harness's managed environment does.
async function world(t, { names = ['repo.git'], server = {}, git = newGit } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-git-real-'));
  const bin = path.join(dir, 'bin');
  const home = path.join(dir, 'home');
  const root = path.join(dir, 'srv');
  fs.mkdirSync(bin);
  fs.mkdirSync(home);
  fs.mkdirSync(path.join(root, 'git'), { recursive: true });
  fs.symlinkSync(harness, path.join(bin, 'git-credential-nostr'));
  const sk = generateSecretKey();
  const keyfile = path.join(dir, 'agent.key');
  fs.writeFileSync(keyfile, `${bytesToHex(sk)}\n`, { mode: 0o600 });
  const plain = { PATH: '/usr/bin:/bin', HOME: home, GIT_CONFIG_NOSYSTEM: '1', LC_ALL: 'C' };
  for (const name of names) {
    const bare = path.join(root, 'git', name);
    assert.equal((await run(oldGit, ['init', '-q', '--bare', '-b', 'main', bare], { env: plain })).status, 0);
    assert.equal((await run(oldGit, ['-C', bare, 'config', 'http.receivepack', 'true'], { env: plain })).status, 0);
  }
  const srv = await startGitServer({ root, ...server });
  t.after(async () => {
    await srv.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  let keyfileConfig = keyfile;
  const config = () => [
    ['user.name', 'Agent'],
    ['user.email', `${getPublicKey(sk)}@tarnwick`],
    ['init.defaultBranch', 'main'],
    [`credential.${srv.origin}/git.helper`, ''],
    [`credential.${srv.origin}/git.helper`, 'nostr'],
    [`credential.${srv.origin}/git.useHttpPath`, 'true'],
    ['nostr.keyfile', keyfileConfig],
    ['core.askPass', ''],
  ];
  const env = (extra = {}) => {
    const e = {
      PATH: `${path.dirname(git)}:${bin}:/usr/bin:/bin`,
      HOME: home,
      GIT_CONFIG_NOSYSTEM: '1',
      GIT_TERMINAL_PROMPT: '0',
      LC_ALL: 'C',
    };
    const pairs = config();
    e.GIT_CONFIG_COUNT = String(pairs.length);
    pairs.forEach(([k, v], i) => {
      e[`GIT_CONFIG_KEY_${i}`] = k;
      e[`GIT_CONFIG_VALUE_${i}`] = v;
    });
    return { ...e, ...extra };
  };
  const w = {
    dir,
    sk,
    keyfile,
    srv,
    url: (name) => `${srv.origin}/git/${name}`,
    setKeyfile: (p) => (keyfileConfig = p),
    git: (args, opts = {}) => run(git, args, { env: env(opts.env), cwd: opts.cwd ?? dir, input: opts.input }),
    // A commit straight into a bare repository, past the server.
    seed: async (name, file = 'a.txt', content = 'one\n') => {
      const work = fs.mkdtempSync(path.join(dir, 'seed-'));
      const g = (args) => run(oldGit, args, { env: { ...plain, ...env() }, cwd: work });
      assert.equal((await g(['init', '-q', '-b', 'main'])).status, 0);
      fs.writeFileSync(path.join(work, file), content);
      assert.equal((await g(['add', '.'])).status, 0);
      assert.equal((await g(['commit', '-q', '-m', `seed ${file}`])).status, 0);
      const pushed = await g(['push', '-q', '--force', path.join(root, 'git', name), 'HEAD:main']);
      assert.equal(pushed.status, 0, pushed.stderr);
    },
  };
  return w;
}

const ok = (r) => `status ${r.status}${r.signal ? ` (${r.signal})` : ''}\n${r.stderr}`;

// Every request that reached git's backend carried a token made for its own
// method and repository; returns the requests since `from`.
function assertEveryPassCarriedItsOwnToken(w, from = 0) {
  const seen = w.srv.log.slice(from);
  for (const entry of seen) {
    if (entry.verdict !== 'ok') continue;
    assert.equal(entry.token.method, entry.method, JSON.stringify(entry));
  }
  return seen;
}

// ------------------------------------------------------------ the helper alone

test('the credential passes nostr-tools NIP-98 validation', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-git-cred-'));
  try {
    const helper = path.join(dir, 'git-credential-nostr');
    fs.symlinkSync(harness, helper);
    const sk = generateSecretKey();
    const request = [
      'capability[]=authtype',
      'protocol=https',
      'host=relay.example',
      'path=git/team/repo.git/git-receive-pack',
      'wwwauth[]=Nostr realm="git", method="POST"',
      '',
      '',
    ].join('\n');
    const env = { PATH: process.env.PATH, HOME: dir, NOSTR_PRIVATE_KEY: bytesToHex(sk), GIT_CONFIG_NOSYSTEM: '1' };
    const run1 = spawnSync(helper, ['get'], { input: request, env, encoding: 'utf8', timeout: 30000 });
    assert.equal(run1.status, 0, run1.stderr);
    const lines = run1.stdout.split('\n');
    assert.deepEqual(lines.filter((l) => !l.startsWith('credential=')), [
      'capability[]=authtype', 'authtype=Nostr', 'ephemeral=true', 'quit=true', '', '',
    ]);
    const credential = lines.find((l) => l.startsWith('credential=')).slice('credential='.length);
    const url = 'https://relay.example/git/team/repo.git';
    assert.equal(await nip98.validateToken(`Nostr ${credential}`, url, 'POST'), true);
    const event = JSON.parse(Buffer.from(credential, 'base64').toString('utf8'));
    assert.equal(verifyEvent(event), true);
    assert.equal(event.pubkey, getPublicKey(sk));
    assert.deepEqual(event.tags.slice(0, 2), [['u', url], ['method', 'POST']]);
    assert.equal(event.tags.length, 3);
    assert.equal(event.tags[2][0], 'nonce');
    assert.match(event.tags[2][1], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    await assert.rejects(nip98.validateToken(`Nostr ${credential}`, url, 'GET'));
    // The same request answered again at once: another event.
    const run2 = spawnSync(helper, ['get'], { input: request, env, encoding: 'utf8', timeout: 30000 });
    const credential2 = run2.stdout.split('\n').find((l) => l.startsWith('credential=')).slice('credential='.length);
    const event2 = JSON.parse(Buffer.from(credential2, 'base64').toString('utf8'));
    assert.notEqual(event2.id, event.id);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// ------------------------------------------------------------ real git, real server

test('clone, fetch, ls-remote and pushes: each request gets a token for its own method and URL', { skip: needsNewGit }, async (t) => {
  const w = await world(t);
  await w.seed('repo.git');
  const clone = path.join(w.dir, 'clone');

  const cloned = await w.git(['clone', '-q', w.url('repo.git'), clone]);
  assert.equal(cloned.status, 0, ok(cloned));
  const cloneLog = assertEveryPassCarriedItsOwnToken(w);
  assert.ok(cloneLog.some((e) => e.method === 'POST' && e.verdict === 'ok'), JSON.stringify(cloneLog));
  // Each POST first met a challenge: the GET's token was not taken for it.
  assert.ok(cloneLog.some((e) => e.method === 'POST' && e.verdict === 'wrong method'), JSON.stringify(cloneLog));

  await w.seed('repo.git', 'b.txt', 'two\n');
  let mark = w.srv.log.length;
  const fetched = await w.git(['fetch', '-q', 'origin'], { cwd: clone });
  assert.equal(fetched.status, 0, ok(fetched));
  assert.ok(assertEveryPassCarriedItsOwnToken(w, mark).some((e) => e.method === 'POST' && e.verdict === 'ok'));

  mark = w.srv.log.length;
  const listed = await w.git(['ls-remote', w.url('repo.git')]);
  assert.equal(listed.status, 0, ok(listed));
  assert.match(listed.stdout, /\trefs\/heads\/main\n/);
  assertEveryPassCarriedItsOwnToken(w, mark);

  // A new branch.
  mark = w.srv.log.length;
  assert.equal((await w.git(['switch', '-q', '-c', 'topic'], { cwd: clone })).status, 0);
  fs.writeFileSync(path.join(clone, 'c.txt'), 'three\n');
  assert.equal((await w.git(['add', '.'], { cwd: clone })).status, 0);
  assert.equal((await w.git(['commit', '-q', '-m', 'topic'], { cwd: clone })).status, 0);
  const pushed = await w.git(['push', '-q', 'origin', 'topic'], { cwd: clone });
  assert.equal(pushed.status, 0, ok(pushed));
  const pushLog = assertEveryPassCarriedItsOwnToken(w, mark);
  assert.ok(pushLog.some((e) => e.path.endsWith('/git-receive-pack') && e.verdict === 'ok'), JSON.stringify(pushLog));

  // More than git's 1 MiB post buffer: a probe, then a chunked upload.
  mark = w.srv.log.length;
  fs.writeFileSync(path.join(clone, 'big.bin'), crypto.randomBytes(3 * 1024 * 1024));
  assert.equal((await w.git(['add', '.'], { cwd: clone })).status, 0);
  assert.equal((await w.git(['commit', '-q', '-m', 'big'], { cwd: clone })).status, 0);
  const big = await w.git(['push', '-q', 'origin', 'topic'], { cwd: clone });
  assert.equal(big.status, 0, ok(big));
  const bigLog = assertEveryPassCarriedItsOwnToken(w, mark);
  assert.ok(bigLog.filter((e) => e.path.endsWith('/git-receive-pack') && e.verdict === 'ok').length >= 2, JSON.stringify(bigLog));

  const remote = await run(oldGit, ['-C', path.join(w.dir, 'srv/git/repo.git'), 'rev-parse', 'topic'], {
    env: { PATH: '/usr/bin:/bin', HOME: w.dir },
  });
  const local = await w.git(['rev-parse', 'HEAD'], { cwd: clone });
  assert.equal(remote.stdout, local.stdout);
});

test('a server that takes each token once: fetch, a clone right after ls-remote, and pushes pass', { skip: needsNewGit }, async (t) => {
  const w = await world(t, { server: { oneTime: true } });
  await w.seed('repo.git');
  const clone = path.join(w.dir, 'clone');
  const cloned = await w.git(['clone', '-q', w.url('repo.git'), clone]);
  assert.equal(cloned.status, 0, ok(cloned));

  // A fetch makes several POSTs, git sending each the token of the one
  // before, which such a server refuses.
  await w.seed('repo.git', 'b.txt', 'two\n');
  const fetched = await w.git(['fetch', '-q', 'origin'], { cwd: clone });
  assert.equal(fetched.status, 0, ok(fetched));

  // Two git processes within the same second.
  const listed = await w.git(['ls-remote', w.url('repo.git')]);
  assert.equal(listed.status, 0, ok(listed));
  const again = await w.git(['clone', '-q', w.url('repo.git'), path.join(w.dir, 'again')]);
  assert.equal(again.status, 0, ok(again));

  fs.writeFileSync(path.join(clone, 'c.txt'), 'three\n');
  assert.equal((await w.git(['add', '.'], { cwd: clone })).status, 0);
  assert.equal((await w.git(['commit', '-q', '-m', 'three'], { cwd: clone })).status, 0);
  const pushed = await w.git(['push', '-q', 'origin', 'HEAD:refs/heads/topic'], { cwd: clone });
  assert.equal(pushed.status, 0, ok(pushed));
  // (A pack above git's post buffer is sent with the token of its probe:
  // git cannot send a streamed request again, so such a server refuses it
  // whatever the helper answers.)

  const passed = assertEveryPassCarriedItsOwnToken(w).filter((e) => e.verdict === 'ok');
  assert.equal(new Set(passed.map((e) => e.token.id)).size, passed.length, JSON.stringify(w.srv.log));
});

test('a push whose POST comes after the first token left the window passes', { skip: needsNewGit }, async (t) => {
  // The window is short and the server ignores the method: only the time
  // can refuse the first token when the pack is sent.
  const windowSeconds = 3;
  let onPass = () => true;
  const w = await world(t, { server: { windowSeconds, checkMethod: false, allow: (pk, e) => onPass(pk, e) } });
  await w.seed('repo.git');
  const clone = path.join(w.dir, 'clone');
  assert.equal((await w.git(['clone', '-q', w.url('repo.git'), clone])).status, 0);
  fs.writeFileSync(path.join(clone, 'late.txt'), 'late\n');
  assert.equal((await w.git(['add', '.'], { cwd: clone })).status, 0);
  assert.equal((await w.git(['commit', '-q', '-m', 'late'], { cwd: clone })).status, 0);

  // The pre-push hook runs between the ref listing and the pack: it waits
  // until the token of the listing is out of the server's window.
  const mark = w.srv.log.length;
  const stamp = path.join(w.dir, 'listing-token-time');
  const hook = path.join(clone, '.git', 'hooks', 'pre-push');
  fs.writeFileSync(
    hook,
    [
      '#!/bin/sh',
      'cat >/dev/null',
      `t0=$(cat '${stamp}')`,
      'i=0',
      `while [ "$(date +%s)" -le $((t0 + ${windowSeconds})) ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done`,
      '',
    ].join('\n'),
    { mode: 0o755 },
  );
  // The first token the server accepts in this push tells the hook its time.
  onPass = (_pk, entry) => {
    if (!fs.existsSync(stamp)) fs.writeFileSync(stamp, String(entry.token.created_at));
    return true;
  };
  const pushed = await w.git(['push', '-q', 'origin', 'main'], { cwd: clone });
  assert.equal(pushed.status, 0, ok(pushed));
  const log = w.srv.log.slice(mark);
  const posts = log.filter((e) => e.method === 'POST');
  assert.equal(posts[0].verdict, 'outside the window', JSON.stringify(log));
  assert.equal(posts.at(-1).verdict, 'ok', JSON.stringify(log));
  assert.ok(posts.at(-1).token.created_at > posts[0].token.created_at, JSON.stringify(log));
});

// git sends a path as its URL was written: "[", "]", "^" and "|" raw, a
// space or a non-ASCII letter escaped.
test('repositories named with a space, a non-ASCII letter, brackets, ^ or | authenticate', { skip: needsNewGit }, async (t) => {
  const w = await world(t, { names: ['my repo.git', 'café.git', 'a[1].git', 'x^y|z.git'] });
  for (const [name, url] of [
    ['my repo.git', w.url('my%20repo.git')],
    ['café.git', w.url('café.git')],
    ['café.git', w.url('caf%C3%A9.git')],
    ['a[1].git', w.url('a[1].git')],
    ['x^y|z.git', w.url('x^y|z.git')],
  ]) {
    await w.seed(name);
    const mark = w.srv.log.length;
    const listed = await w.git(['ls-remote', url]);
    assert.equal(listed.status, 0, `${url}: ${ok(listed)}`);
    const clone = fs.mkdtempSync(path.join(w.dir, 'clone-'));
    const cloned = await w.git(['clone', '-q', url, clone]);
    assert.equal(cloned.status, 0, `${url}: ${ok(cloned)}`);
    fs.writeFileSync(path.join(clone, 'n.txt'), url);
    assert.equal((await w.git(['add', '.'], { cwd: clone })).status, 0);
    assert.equal((await w.git(['commit', '-q', '-m', 'n'], { cwd: clone })).status, 0);
    const pushed = await w.git(['push', '-q', 'origin', 'HEAD:refs/heads/n'], { cwd: clone });
    assert.equal(pushed.status, 0, `${url}: ${ok(pushed)}`);
    assertEveryPassCarriedItsOwnToken(w, mark);
    const remote = await run(oldGit, ['-C', path.join(w.dir, 'srv/git', name), 'branch', '-D', 'n'], {
      env: { PATH: '/usr/bin:/bin', HOME: w.dir },
    });
    assert.equal(remote.status, 0, remote.stderr);
  }
});

test('a linked nostr.keyfile works', { skip: needsNewGit }, async (t) => {
  const w = await world(t);
  await w.seed('repo.git');
  const link = path.join(w.dir, 'linked.key');
  fs.symlinkSync(w.keyfile, link);
  w.setKeyfile(link);
  const listed = await w.git(['ls-remote', w.url('repo.git')]);
  assert.equal(listed.status, 0, ok(listed));
  assert.match(listed.stdout, /\trefs\/heads\/main\n/);
});

test('a key the server refuses ends in git\'s authentication error, without a loop', { skip: needsNewGit }, async (t) => {
  // Listing is allowed, pushing is not: every POST is refused.
  const w = await world(t, { server: { allow: (_pubkey, entry) => entry.method !== 'POST' } });
  await w.seed('repo.git');
  const clone = path.join(w.dir, 'clone');
  const listed = await w.git(['clone', '-q', w.url('repo.git'), clone]);
  assert.notEqual(listed.status, 0);
  const posts = w.srv.log.filter((e) => e.method === 'POST');
  // A run of refusals of one request gets at most 8 tokens (one more came
  // with the listing).
  assert.ok(posts.length <= 9, JSON.stringify(w.srv.log));
  assert.ok(posts.every((e) => e.verdict !== 'ok'));
  assert.match(listed.stderr, /401|Authentication failed/);
});

test('git 2.39: the helper names the missing capability and git 2.46, and nothing waits', { skip: needsOldGit }, async (t) => {
  const w = await world(t, { git: oldGit });
  await w.seed('repo.git');
  const listed = await w.git(['ls-remote', w.url('repo.git')]);
  assert.notEqual(listed.status, 0);
  assert.equal(listed.signal, null, 'git was killed: it waited');
  assert.match(listed.stderr, /capability\[\]=authtype/);
  assert.match(listed.stderr, /git 2\.46 or later/);
  assert.match(listed.stderr, /terminal prompts disabled/);
});
