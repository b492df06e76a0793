// tw-agent's Databricks login against a real OAuth 2.0 server (oidc-provider,
// refresh tokens rotated and a reused one taken as stolen: the whole grant
// is revoked), with several tw-agent processes on one token cache driven by
// the official ACP SDK, as tw-harness runs them with --agents N.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';
import { binaryDir } from './bridge.mjs';
import { makeCa, signIn, startWorkspace } from './servers/oauth_workspace.mjs';

const twAgent = path.join(binaryDir, 'src', 'programs', 'tw-agent');

let tls;
let caDir;
before(() => {
  caDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-oauth-ca-'));
  tls = makeCa(caDir);
});
after(() => fs.rmSync(caDir, { recursive: true, force: true }));

// Resolves with the result of `op`, or fails once `ms` have passed.
function within(ms, op, what = 'answer') {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([op, limit]).finally(() => clearTimeout(timer));
}

// One test's world: a workspace, a home folder whose token cache every agent
// shares, and an `xdg-open` that only notes the URLs it is asked to open.
async function world(options) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-oauth-'));
  const home = path.join(dir, 'home');
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(home);
  fs.mkdirSync(bin);
  const browserLog = path.join(dir, 'browser.log');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\necho "$1" >> '${browserLog}'\n`, { mode: 0o755 });
  const ws = await startWorkspace(tls, options);
  const agents = [];
  const env = {
    PATH: `${bin}:${process.env.PATH}`,
    HOME: home,
    SSL_CERT_FILE: tls.caFile,
    TW_AGENT_PROVIDER: 'databricks',
    DATABRICKS_HOST: ws.base,
    DATABRICKS_MODEL: 'model-x',
    TW_AGENT_NO_HINTS: '1',
  };
  const w = {
    dir, home, ws, env, agents,
    browserOpenings: () => (fs.existsSync(browserLog) ? fs.readFileSync(browserLog, 'utf8').split('\n').filter(Boolean) : []),
    forgetBrowserOpenings: () => fs.rmSync(browserLog, { force: true }),
    cacheFile() {
      const folder = path.join(home, '.config', 'tw-agent', 'oauth', 'databricks');
      const names = fs.existsSync(folder) ? fs.readdirSync(folder).filter((n) => n.endsWith('.json')) : [];
      assert.equal(names.length, 1, `one cache file in ${folder}: ${names}`);
      return path.join(folder, names[0]);
    },
    readCache() { return JSON.parse(fs.readFileSync(w.cacheFile(), 'utf8')); },
    // Time passes for the cached token: its expiry is moved into the past
    // (written whole and renamed, as the agents write it).
    expireCache() {
      const file = w.cacheFile();
      const token = JSON.parse(fs.readFileSync(file, 'utf8'));
      token.expires_at = Math.floor(Date.now() / 1000) - 10;
      fs.writeFileSync(`${file}.test-tmp`, JSON.stringify(token, null, 2), { mode: 0o600 });
      fs.renameSync(`${file}.test-tmp`, file);
      return token;
    },
    async close() {
      for (const a of agents) a.child.kill('SIGKILL');
      await ws.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return w;
}

// `tw-agent auth databricks`, with the stand-in browser signing in at the
// URL the login prints.
async function login(w) {
  const child = spawn(twAgent, ['auth', 'databricks'], { env: w.env, stdio: ['ignore', 'ignore', 'pipe'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let stderr = '';
  const page = new Promise((resolve, reject) => {
    readline.createInterface({ input: child.stderr }).on('line', (line) => {
      stderr += `${line}\n`;
      const m = /^\s+(https:\/\/\S+)$/.exec(line);
      if (m) signIn(m[1], { ca: tls.ca }).then(resolve, reject);
    });
  });
  const code = await within(30000, exited, 'end of the login');
  assert.equal(code, 0, stderr);
  assert.match((await page).body, /signed in/);
  // The login opened the browser once; from here on nothing should.
  assert.equal(w.browserOpenings().length, 1);
  w.forgetBrowserOpenings();
  return w.readCache();
}

// A tw-agent serving ACP, initialised.
async function startAgent(w) {
  const child = spawn(twAgent, [], { env: w.env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  const stderrWaiters = new Set();
  child.stderr.on('data', (c) => {
    stderr += c;
    for (const check of stderrWaiters) check();
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const connection = acp.client({ name: 'interop-oauth' })
    .onNotification('*', () => {})
    .connect(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout)));
  const peer = connection.agent;
  const agent = { child, peer, exited, stderr: () => stderr };
  // The agent's stderr is a pipe of its own: a line written before an answer
  // on stdout may be read here after that answer. Resolves with what the
  // agent wrote once it matches, or with all of it when none does in time.
  agent.stderrMatching = (re, ms = 10000) => {
    let check;
    const matched = new Promise((resolve) => {
      check = () => { if (re.test(stderr)) resolve(); };
      stderrWaiters.add(check);
      check();
    });
    return within(ms, matched, `stderr matching ${re}`).then(() => stderr, () => stderr)
      .finally(() => stderrWaiters.delete(check));
  };
  w.agents.push(agent);
  await within(20000, peer.request('initialize', { protocolVersion: 1, clientCapabilities: {} }), 'initialize');
  agent.newSession = async () => (await peer.request('session/new', { cwd: w.dir, mcpServers: [] })).sessionId;
  agent.prompt = (sessionId) => peer.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'hello' }] });
  return agent;
}

async function answered(agent, sessionId) {
  const reply = await within(20000, agent.prompt(sessionId), 'prompt answer');
  assert.equal(reply.stopReason, 'end_turn', agent.stderr());
}

test('the login signs in through the server\'s pages, also at an authorization endpoint with a query', async () => {
  for (const authorizeQuery of [undefined, 'workspace=ws-1']) {
    const w = await world({ authorizeQuery });
    try {
      const token = await login(w);
      assert.ok(token.access_token && token.refresh_token);
      assert.equal(fs.statSync(w.cacheFile()).mode & 0o777, 0o600);
      assert.equal(w.ws.authorizeRequests.length, 1);
      const query = new URLSearchParams(w.ws.authorizeRequests[0]);
      assert.equal(query.get('response_type'), 'code');
      assert.equal(query.get('code_challenge_method'), 'S256');
      if (authorizeQuery) assert.ok(w.ws.authorizeRequests[0].startsWith(`?${authorizeQuery}&response_type=code&`));
      // The login works for the agents.
      const agent = await startAgent(w);
      await answered(agent, await agent.newSession());
    } finally {
      await w.close();
    }
  }
});

test('A refreshes, then B (started earlier) needs a token: B uses the newest refresh token', async () => {
  const w = await world();
  try {
    await login(w);
    w.expireCache();
    const b = await startAgent(w);  // holds the expired pair in memory
    const a = await startAgent(w);
    const aSession = await a.newSession();  // A refreshes: the server rotates the refresh token
    await answered(a, aSession);
    const rotated = w.readCache();
    w.expireCache();  // and later A's token has expired too
    await answered(b, await b.newSession());
    await answered(a, aSession);
    assert.deepEqual(w.ws.refreshes, ['ok', 'ok']);
    assert.equal(w.ws.revokedGrants, 0);
    assert.notEqual(w.readCache().refresh_token, rotated.refresh_token);
    assert.deepEqual(w.browserOpenings(), []);
  } finally {
    await w.close();
  }
});

test('processes whose token expired, prompted at the same moment, refresh once', async () => {
  // "client": the cached token's expiry has passed when the agents start;
  // "server": the server expired the token the agents hold (a 401, then a refresh).
  for (const expiry of ['client', 'server']) {
    for (const count of [2, 4]) {
      const w = await world();
      try {
        const first = await login(w);
        const loginTokenRequests = w.ws.tokenRequests;
        if (expiry === 'client') w.expireCache();
        const agents = [];
        for (let i = 0; i < count; i += 1) agents.push(await startAgent(w));
        let sessions = [];
        if (expiry === 'server') {
          for (const a of agents) sessions.push(await a.newSession());
          await w.ws.expireAccessToken(first.access_token);
        }
        const replies = await within(30000, Promise.allSettled(agents.map(async (a, i) => {
          const id = sessions[i] ?? await a.newSession();
          return a.prompt(id);
        })), 'prompt answers');
        const stops = replies.map((r) => (r.status === 'fulfilled' ? r.value.stopReason : `${r.reason.code} ${r.reason.message}`));
        assert.deepEqual(stops, Array(count).fill('end_turn'), `${expiry} ${count}`);
        assert.equal(w.ws.tokenRequests - loginTokenRequests, 1, `${expiry} ${count}: refresh requests`);
        assert.deepEqual(w.ws.refreshes, ['ok']);
        assert.equal(w.ws.revokedGrants, 0);
        assert.deepEqual(w.browserOpenings(), []);
      } finally {
        await w.close();
      }
    }
  }
});

test('a 503 from the token endpoint during a refresh is tried again', async () => {
  const w = await world();
  try {
    const first = await login(w);
    const agent = await startAgent(w);
    const session = await agent.newSession();
    await w.ws.expireAccessToken(first.access_token);
    w.ws.failNextToken.push(503);
    const before = w.ws.tokenRequests;
    await answered(agent, session);
    assert.equal(w.ws.tokenRequests - before, 2);
    assert.deepEqual(w.ws.refreshes, ['ok']);
    assert.deepEqual(w.browserOpenings(), []);
  } finally {
    await w.close();
  }
});

test('sessions of one process waiting for a refresh share it: one refresh\'s attempts, its failure, one budget', async () => {
  const w = await world();
  try {
    const first = await login(w);
    const agent = await startAgent(w);
    const sessions = [];
    for (let i = 0; i < 4; i += 1) sessions.push(await agent.newSession());
    // The server expires the token the agent holds, and its token endpoint
    // is down for as many attempts as four refreshes would make.
    await w.ws.expireAccessToken(first.access_token);
    w.ws.failNextToken.push(...Array(12).fill(503));
    const before = w.ws.tokenRequests;
    const outcomes = await within(60000, Promise.all(sessions.map((s) => agent.prompt(s).then(() => null, (e) => e))));
    for (const e of outcomes) {
      assert.ok(e, 'the prompt failed');
      // An outage, not a lost login.
      assert.equal(e.code, -32603, e.message);
      assert.match(e.message, /oauth refresh failed: temporarily_unavailable/);
    }
    assert.equal(w.ws.tokenRequests - before, 3, 'the attempts of one refresh');
    assert.deepEqual(w.ws.refreshes, []);
    assert.equal(w.ws.revokedGrants, 0);
    // The login is kept: once the endpoint is back, the next prompt refreshes.
    w.ws.failNextToken.length = 0;
    await answered(agent, sessions[0]);
    assert.deepEqual(w.ws.refreshes, ['ok']);
  } finally {
    await w.close();
  }
});

test('sessions opened together while the token endpoint is down share one refresh and are all answered', async () => {
  const w = await world();
  try {
    await login(w);
    w.expireCache();
    const agent = await startAgent(w);
    // Down for as many attempts as three refreshes one after another would make.
    w.ws.failNextToken.push(...Array(9).fill(503));
    const before = w.ws.tokenRequests;
    const opened = await within(60000, Promise.all([0, 1, 2].map(
      () => agent.peer.request('session/new', { cwd: w.dir, mcpServers: [] }),
    )), 'session/new answers');
    assert.equal(new Set(opened.map((r) => r.sessionId)).size, 3);
    // Each offers the configured model, as a session opened without a catalog does.
    for (const r of opened) assert.deepEqual(r.models.availableModels.map((m) => m.modelId), ['model-x']);
    assert.equal(w.ws.tokenRequests - before, 3, 'the attempts of one refresh');
    assert.deepEqual(w.ws.refreshes, []);
    assert.equal(w.ws.revokedGrants, 0);
    // The login is kept: once the endpoint is back, a prompt refreshes it.
    w.ws.failNextToken.length = 0;
    await answered(agent, opened[0].sessionId);
    assert.deepEqual(w.ws.refreshes, ['ok']);
    assert.deepEqual(w.browserOpenings(), []);
  } finally {
    await w.close();
  }
});

test('without a usable login a prompt fails at once, naming the command that restores it', async () => {
  const cases = [
    {
      name: 'revoked grant, expired access token',
      async setup(w) {
        const first = await login(w);
        // The refresh token is used twice elsewhere: the server takes it as
        // stolen and revokes the grant.
        assert.equal((await w.ws.refreshAsOther(first.refresh_token)).status, 200);
        assert.equal((await w.ws.refreshAsOther(first.refresh_token)).body.error, 'invalid_grant');
        assert.equal(w.ws.revokedGrants, 1);
        w.expireCache();
      },
      text: /the Databricks login has expired or was revoked: run `tw-agent auth databricks`/,
    },
    { name: 'no login', setup: async () => {}, text: /no Databricks login yet: run `tw-agent auth databricks`/ },
  ];
  for (const c of cases) {
    const w = await world();
    try {
      await c.setup(w);
      const agent = await startAgent(w);
      const sessions = [await agent.newSession(), await agent.newSession()];
      const start = Date.now();
      // Two sessions at once: neither waits for the other.
      const outcomes = await within(20000, Promise.all(sessions.map((s) => agent.prompt(s).then(() => null, (e) => e))));
      const elapsed = Date.now() - start;
      for (const e of outcomes) {
        assert.ok(e, `${c.name}: the prompt failed`);
        assert.equal(e.code, -32000, `${c.name}: ${e.message}`);
        assert.match(e.message, c.text, c.name);
      }
      assert.ok(elapsed < 2000, `${c.name}: failed after ${elapsed} ms`);
      assert.deepEqual(w.browserOpenings(), [], c.name);
      // Model discovery at session/new said the same.
      assert.match(await agent.stderrMatching(c.text), c.text, c.name);
    } finally {
      await w.close();
    }
  }
});
