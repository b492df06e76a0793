// A stand-in Databricks workspace over https with a private CA: the
// `oidc-provider` authorization server mounted under /oidc (the public
// client "databricks-cli", PKCE, loopback redirects, refresh-token rotation
// with reuse detection), a model-serving endpoint and its catalog that take
// only access tokens the authorization server still holds valid, and a
// stand-in browser that signs in through the server's own pages.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import Provider from 'oidc-provider';

// A throwaway CA and a certificate for localhost and 127.0.0.1, made with
// the openssl command in `dir`.
export function makeCa(dir) {
  const file = (name) => path.join(dir, name);
  const ssl = (...args) => execFileSync('openssl', args, { stdio: 'ignore' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  ssl('req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '2', '-subj', '/CN=interop-ca');
  ssl('req', ...ec, '-keyout', file('srv.key'), '-out', file('srv.csr'), '-subj', '/CN=localhost');
  fs.writeFileSync(file('srv.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  ssl('x509', '-req', '-in', file('srv.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
    '-out', file('srv.pem'), '-days', '2', '-extfile', file('srv.ext'));
  return {
    caFile: file('ca.pem'),
    ca: fs.readFileSync(file('ca.pem')),
    cert: fs.readFileSync(file('srv.pem')),
    key: fs.readFileSync(file('srv.key')),
  };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => resolve(body));
    req.on('error', reject);
  });
}

function sendJson(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

// Starts the workspace on 127.0.0.1. `authorizeQuery` is a query the
// authorization endpoint names in the discovery document as its own (the
// server ignores parameters it does not know).
export async function startWorkspace(tls, { authorizeQuery } = {}) {
  const server = https.createServer({ cert: tls.cert, key: tls.key });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `https://127.0.0.1:${server.address().port}`;
  const issuer = `${base}/oidc`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: 'databricks-cli',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://localhost'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    scopes: ['openid', 'offline_access', 'all-apis'],
    cookies: { keys: ['interop-cookie-key'] },
    features: { devInteractions: { enabled: true }, revocation: { enabled: true } },
    rotateRefreshToken: true,
    // As a workspace does for its CLI client: a refresh token with every
    // login (an OpenID provider would ask for prompt=consent first), living
    // on after the browser session.
    issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
    expiresWithSession: async () => false,
    ttl: { AccessToken: 3600, AuthorizationCode: 60, Grant: 86400, Interaction: 600, RefreshToken: 86400, Session: 86400 },
    findAccount: async (_ctx, sub) => ({ accountId: sub, claims: async () => ({ sub }) }),
  });
  const callback = provider.callback();

  const ws = {
    base,
    issuer,
    provider,
    tokenRequests: 0,       // POSTs to the token endpoint, refused ones included
    refreshes: [],          // outcome of each refresh grant: 'ok' or the error
    revokedGrants: 0,       // grants revoked (reuse detection among them)
    failNextToken: [],      // statuses to answer the next token requests with
    modelCalls: { ok: 0, refused: 0 },
    authorizeRequests: [],  // the query of each authorization request
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
  provider.on('grant.success', (ctx) => {
    if (ctx.oidc.params.grant_type === 'refresh_token') ws.refreshes.push('ok');
  });
  provider.on('grant.error', (ctx, error) => {
    if (ctx.oidc.params?.grant_type === 'refresh_token') ws.refreshes.push(`${error.error}: ${error.error_description}`);
  });
  provider.on('grant.revoked', () => { ws.revokedGrants += 1; });

  // An access token the authorization server still holds valid.
  async function valid(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
    if (!m) return false;
    return (await provider.AccessToken.find(m[1])) !== undefined;
  }

  let metadata;
  server.on('request', async (req, res) => {
    try {
      const url = new URL(req.url, base);
      if (url.pathname === '/oidc/.well-known/oauth-authorization-server') {
        // The workspace's discovery document, as the server describes itself.
        const doc = { ...metadata };
        if (authorizeQuery) doc.authorization_endpoint += `?${authorizeQuery}`;
        sendJson(res, 200, doc);
        return;
      }
      if (url.pathname === '/oidc/token' && req.method === 'POST') {
        ws.tokenRequests += 1;
        const status = ws.failNextToken.shift();
        if (status) {
          sendJson(res, status, { error: 'temporarily_unavailable', error_description: 'try again later' });
          return;
        }
      }
      if (url.pathname === '/oidc/auth') {
        ws.authorizeRequests.push(url.search);
      }
      if (url.pathname === '/oidc' || url.pathname.startsWith('/oidc/')) {
        req.originalUrl = req.url;
        req.url = req.url.slice('/oidc'.length) || '/';
        callback(req, res);
        return;
      }
      if (url.pathname === '/api/2.0/serving-endpoints' && req.method === 'GET') {
        if (!(await valid(req))) {
          sendJson(res, 401, { error_code: 'UNAUTHENTICATED', message: 'invalid token' });
          return;
        }
        sendJson(res, 200, { endpoints: [{ name: 'model-x', task: 'llm/v1/chat', state: { ready: 'READY' } }] });
        return;
      }
      const invocation = /^\/serving-endpoints\/([^/]+)\/invocations$/.exec(url.pathname);
      if (invocation && req.method === 'POST') {
        await readBody(req);
        if (!(await valid(req))) {
          ws.modelCalls.refused += 1;
          sendJson(res, 401, { error_code: 'UNAUTHENTICATED', message: 'invalid token' });
          return;
        }
        ws.modelCalls.ok += 1;
        sendJson(res, 200, {
          id: 'chatcmpl-1',
          object: 'chat.completion',
          model: invocation[1],
          choices: [{ index: 0, message: { role: 'assistant', content: 'answered' }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 5, completion_tokens: 1, total_tokens: 6 },
        });
        return;
      }
      sendJson(res, 404, { error: 'not found' });
    } catch (e) {
      if (!res.headersSent) sendJson(res, 500, { error: String(e) });
    }
  });

  metadata = JSON.parse((await fetchText(`${issuer}/.well-known/openid-configuration`, { ca: tls.ca })).body);

  // Makes the server forget an access token, as when it expires there.
  ws.expireAccessToken = async (value) => {
    const token = await provider.AccessToken.find(value);
    if (token) await token.destroy();
  };
  // A refresh with `refreshToken` by someone else (the token endpoint's own
  // form), for example a stolen token used a second time.
  ws.refreshAsOther = async (refreshToken) => {
    const body = new URLSearchParams({ grant_type: 'refresh_token', refresh_token: refreshToken, client_id: 'databricks-cli' });
    const r = await fetchText(`${issuer}/token`, {
      ca: tls.ca, method: 'POST', body: body.toString(), headers: { 'content-type': 'application/x-www-form-urlencoded' },
    });
    return { status: r.status, body: JSON.parse(r.body) };
  };
  return ws;
}

// One request; resolves with { status, headers, body }.
export function fetchText(url, { ca, method = 'GET', headers = {}, body } = {}) {
  const u = new URL(url);
  const lib = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = lib.request(u, { method, headers, ca, timeout: 20000 }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`no answer from ${url}`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// The stand-in browser: opens `url`, follows redirects with its cookies,
// fills and submits the sign-in and consent forms it is shown, and stops at
// the loopback redirect, whose page it returns.
export async function signIn(url, { ca, login = 'interop-user' }) {
  const cookies = new Map();
  let next = { url, method: 'GET' };
  for (let step = 0; step < 20; step += 1) {
    const headers = {};
    if (cookies.size) headers.cookie = [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    if (next.body !== undefined) headers['content-type'] = 'application/x-www-form-urlencoded';
    const r = await fetchText(next.url, { ca, method: next.method, headers, body: next.body });
    for (const line of [].concat(r.headers['set-cookie'] ?? [])) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
    const here = new URL(next.url);
    if (here.hostname === 'localhost' && here.protocol === 'http:') return r;
    if (r.status >= 300 && r.status < 400) {
      next = { url: new URL(r.headers.location, next.url).href, method: 'GET' };
      continue;
    }
    const form = /<form[^>]*action="([^"]+)"[^>]*>([\s\S]*?)<\/form>/i.exec(r.body);
    if (r.status !== 200 || !form) throw new Error(`sign-in stopped at ${next.url}: ${r.status} ${r.body.slice(0, 300)}`);
    const fields = new URLSearchParams();
    for (const input of form[2].matchAll(/<input([^>]*)>/gi)) {
      const name = /name="([^"]*)"/.exec(input[1])?.[1];
      if (!name) continue;
      const value = /value="([^"]*)"/.exec(input[1])?.[1];
      fields.set(name, value ?? (name === 'password' ? 'secret' : login));
    }
    next = { url: new URL(form[1], next.url).href, method: 'POST', body: fields.toString() };
  }
  throw new Error('sign-in took too many steps');
}
