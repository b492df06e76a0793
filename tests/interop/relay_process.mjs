// tw-fake-relay as a child process for the suites that drive real programs
// against it: started with --exit-on-stdin-eof, its port read from its first
// line, ended by closing its stdin (SIGKILL after 5 s).
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';

export async function startRelayProcess(program, args = []) {
  const child = spawn(program, ['--exit-on-stdin-eof', ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('relay printed no port')), 10000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(Number(line));
    });
    child.once('exit', (code) => reject(new Error(`relay exited early (${code})`)));
  });
  const stop = async () => {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.stdin.end();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(timer);
  };
  return { child, port, stop };
}

// One request to the relay's admin routes; GET without a body.
export async function relayAdmin(httpUrl, what, body) {
  const res = await fetch(`${httpUrl}/_admin/${what}`, {
    method: body === undefined ? 'GET' : 'POST',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(res.status, 200, await res.clone().text());
  return res.json();
}

// For the suites that run `tw` as a process against the relay process: a
// scratch HOME holding `tw` (tw-dev-mcp under that name) and a relay, made
// before the suite's tests and removed after them. `tw` runs one command
// with the relay's URL, the given environment and optional standard input.
export function twAgainstRelay(prefix) {
  const binaryDir = process.env.TW_BINARY_DIR;
  assert.ok(binaryDir, 'TW_BINARY_DIR must point at the build directory');
  const relayProgram = path.join(binaryDir, 'tests', 'support', 'tw-fake-relay');
  const twProgram = path.join(binaryDir, 'src', 'programs', 'tw-dev-mcp');
  assert.ok(existsSync(relayProgram), `relay not built: ${relayProgram}`);
  assert.ok(existsSync(twProgram), `tw-dev-mcp not built: ${twProgram}`);

  const suite = { dir: undefined, relay: undefined };
  suite.httpUrl = () => `http://127.0.0.1:${suite.relay.port}`;
  suite.admin = (what, body) => relayAdmin(suite.httpUrl(), what, body);
  suite.tw = (args, env, input) => {
    const run = spawnSync(path.join(suite.dir, 'tw'), [`--relay=${suite.httpUrl()}`, ...args], {
      encoding: 'utf8',
      timeout: 30000,
      input,
      env: { PATH: process.env.PATH, HOME: suite.dir, ...env },
    });
    assert.equal(run.error, undefined, String(run.error));
    return run;
  };
  before(async () => {
    suite.dir = mkdtempSync(path.join(tmpdir(), prefix));
    symlinkSync(twProgram, path.join(suite.dir, 'tw'));
    suite.relay = await startRelayProcess(relayProgram);
  });
  after(async () => {
    if (suite.relay) await suite.relay.stop();
    if (suite.dir) rmSync(suite.dir, { recursive: true, force: true });
  });
  return suite;
}
