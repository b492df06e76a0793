// Shared by the suites: finds a C++ bridge program in the build tree and
// calls one of its subcommands with a JSON request on stdin.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';

export const binaryDir = process.env.TW_BINARY_DIR;
assert.ok(binaryDir, 'TW_BINARY_DIR must point at the build directory');

export function bridge(name) {
  const tool = path.join(binaryDir, 'tests', 'interop', name);
  assert.ok(existsSync(tool), `bridge not built: ${tool}`);
  return function call(command, request) {
    const run = spawnSync(tool, [command], { input: JSON.stringify(request), encoding: 'utf8', timeout: 30000 });
    assert.equal(run.error, undefined, String(run.error));
    const answer = JSON.parse(run.stdout);
    if (run.status !== 0) throw new Error(`${command}: ${answer.error}`);
    return answer;
  };
}
