// tw-fake-relay as a child process for the suites that drive real programs
// against it: started with --exit-on-stdin-eof, its port read from its first
// line, ended by closing its stdin (SIGKILL after 5 s).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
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
