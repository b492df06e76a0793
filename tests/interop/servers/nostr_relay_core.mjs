// A relay made of @nostr-relay/core and its sqlite repository, as its README
// wires it (WebSocket messages to NostrRelay.handleMessage, NIP-42 on), with
// a small REST side for the programs that also read and write over HTTP:
//   POST /query   a JSON array of filters, answered as one REQ would be
//                 (the repository's caps: 100 without "limit", at most
//                 --max-limit, 1000 by default); a filter listing more than
//                 256 values in one member is refused with 400, as the
//                 library's validator refuses it
//   POST /events  one event, handled as an EVENT message
//   POST /_seed   a JSON array of events, stored as they are (test set-up)
//   GET /count    the number of requests each route served, of REQs by
//                 the channel ("#h") their first filter names and in all
//                 ("REQ"), and of stored or live events sent ("EVENT sent"),
//                 as JSON
//   POST /_drop   ends every WebSocket connection (a relay restart, as its
//                 clients see it)
// A plain GET of / or /info is answered 426 (no information document), except
// with --max-subscriptions N: the library then keeps N subscriptions a client
// and its information document says so (NIP-11 `limitation`). NIP-98 headers
// are not checked. Prints its port on the first line of stdout; ends
// on SIGTERM, or when stdin closes with --exit-on-stdin-eof.
// With --default-subscriptions the library keeps its own default of 20
// subscriptions a client (past it the oldest is dropped without a word);
// otherwise 5,000.
// Usage: node nostr_relay_core.mjs [--max-limit N] [--default-subscriptions] [--max-subscriptions N]
//        [--exit-on-stdin-eof]
import { createServer } from 'node:http';
import { WebSocketServer } from 'ws';
import { NostrRelay } from '@nostr-relay/core';
import { EventRepositorySqlite } from '@nostr-relay/event-repository-sqlite';

const args = process.argv.slice(2);
const maxLimitAt = args.indexOf('--max-limit');
const maxLimit = maxLimitAt >= 0 ? Number(args[maxLimitAt + 1]) : undefined;
const maxSubsAt = args.indexOf('--max-subscriptions');
const maxSubscriptions = maxSubsAt >= 0 ? Number(args[maxSubsAt + 1]) : undefined;

const repository = new EventRepositorySqlite(':memory:');
await repository.init();
// Another maximum beside the default of 100 for a filter without "limit".
if (maxLimit !== undefined) repository.maxLimit = maxLimit;
// One subscription a channel: an agent in hundreds of channels keeps them
// all (the library keeps 20 a client unless told otherwise).
const relay = new NostrRelay(
  repository,
  maxSubscriptions !== undefined
    ? { hostname: '127.0.0.1', maxSubscriptionsPerClient: maxSubscriptions }
    : args.includes('--default-subscriptions')
      ? { hostname: '127.0.0.1' }
      : { hostname: '127.0.0.1', maxSubscriptionsPerClient: 5000 },
);

const MAX_VALUES = 256;
const MAX_BODY = 32 << 20;
const served = {};

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        reject(new Error('body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function answer(res, status, value) {
  const text = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

// One filter that lists too many values, as the validator words it.
function tooMany(filters) {
  for (const f of filters)
    for (const [key, value] of Object.entries(f ?? {}))
      if (Array.isArray(value) && value.length > MAX_VALUES) return `invalid: ${key} must contain at most ${MAX_VALUES} items`;
  return null;
}

const server = createServer(async (req, res) => {
  const path = new URL(req.url, 'http://127.0.0.1').pathname;
  served[`${req.method} ${path}`] = (served[`${req.method} ${path}`] ?? 0) + 1;
  try {
    if (req.method === 'GET' && path === '/count') return answer(res, 200, served);
    if (req.method === 'GET' && path === '/' && maxSubscriptions !== undefined)
      return answer(res, 200, { name: 'nostr-relay-core', limitation: { max_subscriptions: maxSubscriptions } });
    if (req.method === 'GET') {
      res.writeHead(426, { 'content-type': 'text/plain' });
      return res.end('Upgrade Required');
    }
    if (req.method !== 'POST') return answer(res, 405, { error: 'method not allowed' });
    if (path === '/_drop') {
      for (const c of wss.clients) c.terminate();
      return answer(res, 200, { dropped: true });
    }
    const body = JSON.parse(await readBody(req));
    if (path === '/query') {
      if (!Array.isArray(body)) return answer(res, 400, { error: 'invalid: body must be a JSON array of filters' });
      const refused = tooMany(body);
      if (refused) return answer(res, 400, { error: refused });
      return answer(res, 200, await relay.findEvents(body));
    }
    if (path === '/events') {
      const r = await relay.handleEvent(body);
      return answer(res, 200, { accepted: r.success, event_id: body.id, message: r.message ?? '' });
    }
    if (path === '/_seed') {
      let stored = 0;
      for (const e of body) {
        const r = await relay.handleEvent(e);
        if (r.success) stored += 1;
        else process.stderr.write(`seed refused ${e.id}: ${r.message}\n`);
      }
      return answer(res, 200, { stored });
    }
    return answer(res, 404, { error: 'not found' });
  } catch (e) {
    return answer(res, 400, { error: `invalid: ${e.message}` });
  }
});

const wss = new WebSocketServer({ server });
wss.on('connection', (ws) => {
  const send = ws.send.bind(ws);
  ws.send = (data, ...rest) => {
    if (typeof data === 'string' && data.startsWith('["EVENT"')) served['EVENT sent'] = (served['EVENT sent'] ?? 0) + 1;
    return send(data, ...rest);
  };
  relay.handleConnection(ws, '127.0.0.1');
  ws.on('message', async (data) => {
    let message;
    try {
      message = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (!Array.isArray(message)) return;
    if (message[0] === 'REQ') {
      const channel = message[2]?.['#h']?.[0] ?? '';
      served[`REQ ${channel}`] = (served[`REQ ${channel}`] ?? 0) + 1;
      served.REQ = (served.REQ ?? 0) + 1;
      const refused = tooMany(message.slice(2));
      if (refused) return ws.send(JSON.stringify(['CLOSED', message[1], refused]));
    }
    try {
      await relay.handleMessage(ws, message);
    } catch (e) {
      process.stderr.write(`message failed: ${e.message}\n`);
    }
  });
  ws.on('close', () => relay.handleDisconnect(ws));
});

// A test's client keeps its connection between posts, and ours sends a post
// at most once: with Node's idle limit (5 s) a post made just as the server
// drops the idle connection was lost now and then ("connection closed before
// any answer"). Idle connections stay open here; the process ends with its test.
server.keepAliveTimeout = 0;
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
async function stop() {
  for (const c of wss.clients) c.terminate();
  server.close();
  await relay.destroy();
  process.exit(0);
}
process.on('SIGTERM', stop);
if (args.includes('--exit-on-stdin-eof')) {
  process.stdin.on('end', stop);
  process.stdin.resume();
}
