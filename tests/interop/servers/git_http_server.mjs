// A loopback git HTTP server of the suites' own: git's `git http-backend`
// (CGI) behind a Nostr challenge on every request. A request reaches the
// backend only with `Authorization: Nostr <token>` that nostr-tools reads as
// a kind 27235 event with a valid signature, whose `u` names this request's
// repository and whose `method` is this request's method, made within the
// server's time window. Every other request gets 401 with
// `WWW-Authenticate: Nostr realm="git", method="<its method>"`.
//
// With `oneTime`, a token is taken once: a token id the server has seen
// before (on any request, refused or not) is refused.
//
// Each request is logged: { method, path, verdict, token } where verdict is
// "ok" or the reason it was refused, and token the event's u, method and
// created_at when one came.
import http from 'node:http';
import { spawn } from 'node:child_process';

import { verifyEvent } from 'nostr-tools/pure';
import * as nip98 from 'nostr-tools/nip98';

// The repository a git request names, as the credential helper's `u` does:
// the path before "/info/refs", or without a trailing service name.
function repositoryPath(path) {
  const at = path.indexOf('/info/refs');
  if (at >= 0) return path.slice(0, at);
  for (const service of ['/git-upload-pack', '/git-receive-pack']) {
    if (path.endsWith(service)) return path.slice(0, -service.length);
  }
  return path;
}

// Two spellings of one URL compare equal: escapes in either case of hex.
function canonicalUrl(text) {
  return new URL(text).href.replace(/%[0-9a-fA-F]{2}/g, (e) => e.toUpperCase());
}

// Starts the server on 127.0.0.1 and an ephemeral port.
//   root: GIT_PROJECT_ROOT (repositories under it, e.g. root/git/repo.git)
//   windowSeconds: how far created_at may lie from the server's clock
//   checkMethod: false makes the server ignore the token's method
//   allow(pubkey, request): false refuses a valid token (a key that may not)
//   oneTime: refuse a token id seen before
//   backend: argv of the CGI program
export async function startGitServer({
  root,
  windowSeconds = 60,
  checkMethod = true,
  allow = () => true,
  oneTime = false,
  backend = ['/usr/bin/git', 'http-backend'],
  cgiTimeoutMs = 120_000,
} = {}) {
  const log = [];
  const seenIds = new Set();
  const sockets = new Set();
  const children = new Set();
  let origin = '';

  async function judge(req) {
    const entry = { method: req.method, path: req.url.split('?')[0], verdict: 'no token', token: null };
    log.push(entry);
    const header = req.headers.authorization ?? '';
    if (!header.startsWith('Nostr ')) return entry;
    let event;
    try {
      event = await nip98.unpackEventFromToken(header);
    } catch (e) {
      entry.verdict = `unreadable token: ${e.message}`;
      return entry;
    }
    const tag = (name) => (Array.isArray(event.tags) ? event.tags.find((t) => t[0] === name)?.[1] : undefined);
    entry.token = { id: event.id, u: tag('u'), method: tag('method'), created_at: event.created_at, pubkey: event.pubkey };
    const expected = canonicalUrl(origin + repositoryPath(entry.path));
    let u = null;
    try {
      u = canonicalUrl(tag('u'));
    } catch {
      u = null;
    }
    const now = Math.floor(Date.now() / 1000);
    const seenBefore = oneTime && seenIds.has(event.id);
    if (oneTime) seenIds.add(event.id);
    if (!verifyEvent(event)) entry.verdict = 'bad signature';
    else if (seenBefore) entry.verdict = 'token used before';
    else if (!nip98.validateEventKind(event)) entry.verdict = 'wrong kind';
    else if (u !== expected) entry.verdict = `wrong url (want ${expected})`;
    else if (checkMethod && tag('method') !== req.method) entry.verdict = 'wrong method';
    else if (typeof event.created_at !== 'number' || Math.abs(now - event.created_at) > windowSeconds) {
      entry.verdict = 'outside the window';
    } else if (!allow(event.pubkey, entry)) entry.verdict = 'key not allowed';
    else entry.verdict = 'ok';
    return entry;
  }

  function challenge(req, res, entry) {
    res.writeHead(401, {
      'WWW-Authenticate': `Nostr realm="git", method="${req.method}"`,
      'Content-Type': 'text/plain',
      Connection: 'close',
    });
    res.end(`${entry.verdict}\n`);
  }

  function runBackend(req, res) {
    const [program, ...args] = backend;
    const url = new URL(req.url, origin);
    const env = {
      PATH: process.env.PATH,
      GIT_PROJECT_ROOT: root,
      GIT_HTTP_EXPORT_ALL: '1',
      GIT_CONFIG_NOSYSTEM: '1',
      HOME: root,
      REQUEST_METHOD: req.method,
      PATH_INFO: decodeURIComponent(url.pathname),
      QUERY_STRING: url.search.slice(1),
      REMOTE_USER: 'nostr',
      REMOTE_ADDR: '127.0.0.1',
      SERVER_PROTOCOL: `HTTP/${req.httpVersion}`,
    };
    if (req.headers['content-type']) env.CONTENT_TYPE = req.headers['content-type'];
    if (req.headers['content-length']) env.CONTENT_LENGTH = req.headers['content-length'];
    if (req.headers['content-encoding']) env.HTTP_CONTENT_ENCODING = req.headers['content-encoding'];
    if (req.headers['git-protocol']) env.HTTP_GIT_PROTOCOL = req.headers['git-protocol'];
    const child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    children.add(child);
    const timer = setTimeout(() => child.kill('SIGKILL'), cgiTimeoutMs);
    child.on('close', () => {
      clearTimeout(timer);
      children.delete(child);
    });
    child.stdin.on('error', () => {});
    req.pipe(child.stdin);
    let stderr = '';
    child.stderr.on('data', (d) => {
      if (stderr.length < 4096) stderr += d;
    });
    // CGI output: header lines up to an empty line, then the body.
    let head = Buffer.alloc(0);
    let started = false;
    child.stdout.on('data', (chunk) => {
      if (started) {
        res.write(chunk);
        return;
      }
      head = Buffer.concat([head, chunk]);
      const text = head.toString('latin1');
      const end = text.search(/\r?\n\r?\n/);
      if (end < 0) return;
      const sep = text.slice(end).match(/^\r?\n\r?\n/)[0];
      let status = 200;
      const headers = {};
      for (const line of text.slice(0, end).split(/\r?\n/)) {
        const colon = line.indexOf(':');
        if (colon < 0) continue;
        const name = line.slice(0, colon).trim();
        const value = line.slice(colon + 1).trim();
        if (name.toLowerCase() === 'status') status = Number.parseInt(value, 10);
        else headers[name] = value;
      }
      res.writeHead(status, headers);
      started = true;
      const body = head.subarray(Buffer.byteLength(text.slice(0, end + sep.length), 'latin1'));
      if (body.length) res.write(body);
    });
    child.on('close', (code) => {
      if (!started) {
        res.writeHead(500, { 'Content-Type': 'text/plain' });
        res.end(`backend exited ${code}: ${stderr}`);
        return;
      }
      res.end();
    });
  }

  async function handle(req, res, expectsContinue) {
    const entry = await judge(req);
    if (entry.verdict !== 'ok') {
      challenge(req, res, entry);
      req.resume();
      return;
    }
    if (expectsContinue) res.writeContinue();
    runBackend(req, res);
  }

  const server = http.createServer((req, res) => {
    handle(req, res, false).catch((e) => res.destroy(e));
  });
  // Refused requests are answered before their body is sent.
  server.on('checkContinue', (req, res) => {
    handle(req, res, true).catch((e) => res.destroy(e));
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    log,
    async close() {
      for (const child of children) child.kill('SIGKILL');
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
