// `tw` through an https proxy (https_proxy=https://...), the way curl and
// browsers use one: TLS to the proxy, CONNECT, then TLS to the relay inside
// the tunnel. Each TLS peer is held to its own name: the proxy's certificate
// to the proxy's name or address, the relay's to the relay's. The proxy is
// Node's TLS server with a CONNECT handler; a private CA, trusted through
// SSL_CERT_FILE, signs every certificate.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';

import { keypair } from './keys.mjs';
import { startRelayProcess } from './relay_process.mjs';

const binaryDir = process.env.TW_BINARY_DIR;
assert.ok(binaryDir, 'TW_BINARY_DIR must name the build directory');
const relayProgram = path.join(binaryDir, 'tests', 'support', 'tw-fake-relay');
const twProgram = path.join(binaryDir, 'src', 'programs', 'tw-dev-mcp');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-https-proxy-'));
fs.symlinkSync(twProgram, path.join(dir, 'tw'));
const started = [];
after(async () => {
  for (const stop of started) await stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

// ------------------------------------------------------------ certificates

const openssl = (args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
openssl(['req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=tw-proxy-test-ca']);
openssl(['req', '-x509', ...ec, '-keyout', 'other-ca.key', '-out', 'other-ca.pem', '-days', '2', '-subj', '/CN=tw-other-ca']);

// A server certificate signed by `ca`: `cn` and, when given, `san`
// ("DNS:localhost", "IP:127.0.0.1", ...).
function leaf(name, cn, san, ca = 'ca') {
  const ext = ['basicConstraints=CA:FALSE', 'keyUsage=digitalSignature,keyEncipherment', 'extendedKeyUsage=serverAuth'];
  if (san) ext.push(`subjectAltName=${san}`);
  fs.writeFileSync(path.join(dir, `${name}.cnf`), `${ext.join('\n')}\n`);
  openssl(['req', ...ec, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${cn}`]);
  openssl(['x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.pem`, '-CAkey', `${ca}.key`, '-CAcreateserial',
    '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.cnf`]);
  return { cert: path.join(dir, `${name}.pem`), key: path.join(dir, `${name}.key`) };
}
const certs = {
  byName: leaf('by-name', 'localhost', 'DNS:localhost'),
  byAddress: leaf('by-address', '127.0.0.1', 'IP:127.0.0.1'),
  elsewhere: leaf('elsewhere', 'elsewhere.example', 'DNS:elsewhere.example'),
  cnOnly: leaf('cn-only', '127.0.0.1', null),
  untrusted: leaf('untrusted', 'localhost', 'DNS:localhost,IP:127.0.0.1', 'other-ca'),
};

// ------------------------------------------------------------ peers

async function relayWith(cert) {
  const relay = await startRelayProcess(relayProgram, ['--tls-cert', cert.cert, '--tls-key', cert.key]);
  started.push(relay.stop);
  return relay.port;
}

// A CONNECT proxy over TLS on 127.0.0.1: one tunnel per connection, to the
// CONNECT request's host and port. `tunnels` lists the targets it opened.
async function proxyWith(cert) {
  const tunnels = [];
  const sockets = new Set();
  const server = tls.createServer({ cert: fs.readFileSync(cert.cert), key: fs.readFileSync(cert.key) }, (client) => {
    sockets.add(client);
    client.on('close', () => sockets.delete(client));
    client.on('error', () => {});
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) {
        if (head.length > 8192) client.destroy();
        return;
      }
      client.off('data', onData);
      const m = /^CONNECT ([^\s:]+|\[[^\]]+\]):(\d+) HTTP\/1\.[01]\r\n/.exec(head.subarray(0, end + 2).toString('latin1'));
      if (!m) {
        client.end('HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      tunnels.push(`${m[1]}:${m[2]}`);
      const upstream = net.connect(Number(m[2]), m[1].replace(/^\[|\]$/g, ''), () => {
        client.write('HTTP/1.1 200 Connection established\r\n\r\n');
        const rest = head.subarray(end + 4);
        if (rest.length) upstream.write(rest);
        client.pipe(upstream);
        upstream.pipe(client);
      });
      sockets.add(upstream);
      upstream.on('close', () => {
        sockets.delete(upstream);
        client.destroy();
      });
      upstream.on('error', () => client.destroy());
      client.on('close', () => upstream.destroy());
    };
    client.on('data', onData);
  });
  server.on('tlsClientError', () => {});
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  started.push(async () => {
    for (const s of sockets) s.destroy();
    await new Promise((resolve) => server.close(resolve));
  });
  return { port: server.address().port, tunnels };
}

// `tw messages send` to `relayUrl` through `proxyUrl`; the result of the
// process, run without blocking this one (the proxy lives here).
function twThrough(proxyUrl, relayUrl) {
  const agent = keypair();
  const env = {
    PATH: process.env.PATH,
    HOME: dir,
    TW_PRIVATE_KEY: agent.skHex,
    SSL_CERT_FILE: path.join(dir, 'ca.pem'),
    https_proxy: proxyUrl,
    TW_TIMEOUT_SECS: '20',
  };
  const args = [`--relay=${relayUrl}`, 'messages', 'send', '--channel', '8f14e45f-ceea-467f-a0e6-a3b2c4d5e6f7', '--content', 'hi'];
  return new Promise((resolve) => {
    const child = spawn(path.join(dir, 'tw'), args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout, stderr });
    });
  });
}

// ------------------------------------------------------------ cases

test('each TLS peer of a tunnel is checked against its own name', async () => {
  const relays = {
    byAddress: await relayWith(certs.byAddress),
    byName: await relayWith(certs.byName),
    cnOnly: await relayWith(certs.cnOnly),
  };
  const cases = [
    // The proxy by its name, the relay by its address: the proxy's
    // certificate names no address, the relay's no name.
    { what: 'proxy by name, relay by address', proxy: ['localhost', certs.byName], relay: 'byAddress', ok: true },
    { what: 'proxy and relay by address', proxy: ['127.0.0.1', certs.byAddress], relay: 'byAddress', ok: true },
    { what: "the proxy's certificate names another host", proxy: ['localhost', certs.elsewhere], relay: 'byAddress' },
    { what: "the proxy's certificate names no address", proxy: ['127.0.0.1', certs.byName], relay: 'byAddress' },
    { what: "the proxy's address only in its CN", proxy: ['127.0.0.1', certs.cnOnly], relay: 'byAddress', refusal: /IP address mismatch/ },
    { what: "the proxy's certificate from an untrusted CA", proxy: ['localhost', certs.untrusted], relay: 'byAddress' },
    { what: "the relay's certificate names no address", proxy: ['localhost', certs.byName], relay: 'byName' },
    // (curl names this refusal inside a tunnel by the socket, not the
    // certificate: only the status is checked.)
    { what: "the relay's address only in its CN", proxy: ['localhost', certs.byName], relay: 'cnOnly' },
  ];
  for (const c of cases) {
    const [proxyHost, proxyCert] = c.proxy;
    const proxy = await proxyWith(proxyCert);
    const relayPort = relays[c.relay];
    const r = await twThrough(`https://${proxyHost}:${proxy.port}`, `https://127.0.0.1:${relayPort}`);
    const detail = `${c.what}: status ${r.status}\n${r.stderr}`;
    if (c.ok) {
      assert.equal(r.status, 0, detail);
      assert.equal(JSON.parse(r.stdout).accepted, true, detail);
      assert.ok(proxy.tunnels.includes(`127.0.0.1:${relayPort}`), `${c.what}: no tunnel through the proxy`);
      continue;
    }
    assert.equal(r.status, 2, detail);
    assert.equal(r.stdout, '', detail);
    if (c.refusal) assert.match(r.stderr, c.refusal, detail);
    // A refused proxy is never asked for a tunnel.
    if (c.what.startsWith("the proxy's")) assert.deepEqual(proxy.tunnels, [], detail);
  }
});
