// tw-dev-mcp against the official MCP SDK client over stdio.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { keyPieces } from './keys.mjs';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { generateSecretKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { createHash } from 'node:crypto';

const binaryDir = process.env.TW_BINARY_DIR;
assert.ok(binaryDir, 'TW_BINARY_DIR must name the build directory');
const program = path.join(binaryDir, 'src/programs/tw-dev-mcp');

const DESCRIPTIONS = {
  shell:
    'Run a shell command (bash by default; set `TW_SHELL` to use cmd, PowerShell, or another shell). Ephemeral process per call. Output tail-truncated to ~8KB for the LLM; full output (first 10MB) saved to artifact file. timeout_ms defaults to 120000 (2 min) if omitted; capped at 1,200,000 (20 min). For long-running commands (git push with hooks, cargo build, test suites), use 300000+. On PATH: rg (prefer over grep; flags: -n -i -l -g <glob> -C <n> --files), tree (flags: -d <depth>; shows line counts), and tw (Tarnwick relay CLI — run tw --help for commands).',
  read_file:
    'Read a text file and return its contents with line numbers. Returns lines in `{number}:{content}` format. Use `offset` (0-based) and `limit` (default 2000) to window into large files. Path resolved relative to workdir (defaults to server cwd). Prefer over cat/head/tail.',
  view_image:
    'Load an image from a file path, http(s) URL, or data: URL and return it as an MCP image content block that multimodal LLMs (Anthropic, OpenAI-compatible, etc.) can see. Resizes to a longest-edge of 1568px by default (override with `max_dim`, range 64..=2048). Pass-through for already-small PNG/JPEG; transcodes oversize input to PNG (if alpha) or JPEG q85. Animated GIF/WebP rejected — provide a still frame. Hard cap 20 MiB source, ~4 MiB on the wire. Relative paths resolve against `workdir` (defaults to server cwd).',
  str_replace:
    'Atomic find-and-replace in a file. old_str must occur exactly once unless replace_all is true, in which case all occurrences are replaced. Returns a unified diff. Path resolved relative to workdir (defaults to server cwd). Prefer over sed/awk.',
  todo:
    'Session checklist only for work that must continue across turns or survive context compaction. Do not use for work you can finish in the current turn. Omit `todos` to read; provide the full {text, done} list to replace it. Open items let the _Stop hook advise against ending.',
  _Stop:
    "Returns open todo items if any exist. Used by the agent's _Stop lifecycle hook to advise against ending with incomplete work.",
  _PostCompact: 'Internal hook. Agent invokes after handoff; returns todo state for re-injection.',
};

const REQUIRED = {
  shell: ['command'],
  read_file: ['path'],
  view_image: ['source'],
  str_replace: ['path', 'old_str', 'new_str'],
  todo: [],
  _Stop: [],
  _PostCompact: [],
};

const PROPERTIES = {
  shell: ['command', 'timeout_ms', 'workdir'],
  read_file: ['limit', 'offset', 'path', 'workdir'],
  view_image: ['max_dim', 'source', 'workdir'],
  str_replace: ['new_str', 'old_str', 'path', 'replace_all', 'workdir'],
  todo: ['todos'],
  _Stop: [],
  _PostCompact: [],
};

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function serverDirs(tmp) {
  return fs.readdirSync(tmp).filter((n) => n.startsWith('tw-dev-mcp-'));
}

async function connect(workdir, tmp, env = {}) {
  const transport = new StdioClientTransport({
    command: program,
    args: [],
    cwd: workdir,
    env: { PATH: process.env.PATH, HOME: process.env.HOME ?? '/', TMPDIR: tmp, ...env },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'interop', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out waiting for ${what}`);
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (e) {
    return e.code !== 'ESRCH';
  }
}

test('handshake, tool list and tool calls through the SDK client', async () => {
  const workdir = tempDir('tw-interop-work-');
  const tmp = tempDir('tw-interop-tmp-');
  const { client } = await connect(workdir, tmp);
  try {
    assert.deepEqual(client.getServerVersion(), { name: 'tw-dev-mcp', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    const instructions = client.getInstructions();
    assert.ok(instructions.startsWith(`Working directory: ${fs.realpathSync(workdir)}\nDetected stack: unknown\n`));

    // Shim and session directories exist while serving.
    const dirs = serverDirs(tmp).sort();
    assert.equal(dirs.length, 2);
    const shim = dirs.find((d) => !d.startsWith('tw-dev-mcp-session-'));
    assert.ok(shim);
    const shimPath = path.join(tmp, shim);
    assert.equal(fs.statSync(shimPath).mode & 0o777, 0o700);
    assert.deepEqual(fs.readdirSync(shimPath).sort(), ['.lock', 'rg', 'tree', 'tw']);
    // rg and tree go to the small front; tw straight to the full program it would exec.
    for (const l of ['rg', 'tree']) {
      assert.equal(fs.readlinkSync(path.join(shimPath, l)), fs.realpathSync(program));
    }
    assert.equal(fs.readlinkSync(path.join(shimPath, 'tw')), fs.realpathSync(`${program}-full`));

    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((t) => t.name),
      ['_PostCompact', '_Stop', 'read_file', 'shell', 'str_replace', 'todo', 'view_image'],
    );
    for (const t of tools) {
      assert.deepEqual(Object.keys(t).sort(), ['description', 'inputSchema', 'name']);
      assert.equal(t.description, DESCRIPTIONS[t.name], t.name);
      assert.equal(t.inputSchema.type, 'object');
      assert.deepEqual(t.inputSchema.required ?? [], REQUIRED[t.name], t.name);
      assert.deepEqual(Object.keys(t.inputSchema.properties ?? {}).sort(), PROPERTIES[t.name], t.name);
    }
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.equal(
      byName.shell.inputSchema.properties.timeout_ms.description,
      'Defaults to 120000 ms (2 min) if omitted; capped at 1,200,000 ms (20 min).\nFor long-running commands (git push with hooks, cargo build, test suites), use 300000+.',
    );
    assert.equal(byName.todo.inputSchema.additionalProperties, false);
    assert.equal(byName.todo.inputSchema.properties.todos.maxItems, 50);
    assert.equal(byName._Stop.inputSchema.additionalProperties, false);
    assert.equal(byName.str_replace.inputSchema.properties.replace_all.default, false);

    // shell
    const sh = await client.callTool({ name: 'shell', arguments: { command: 'echo out; echo err >&2; exit 3' } });
    assert.equal(sh.isError, false);
    const r = JSON.parse(text(sh));
    assert.equal(r.exit_code, 3);
    assert.equal(r.stdout, 'out\n');
    assert.equal(r.stderr, 'err\n');
    assert.equal(r.timed_out, false);
    assert.deepEqual(r.note, []);
    assert.deepEqual(Object.keys(r), [
      'duration_ms', 'exit_code', 'note', 'stderr', 'stderr_artifact', 'stderr_truncated',
      'stdout', 'stdout_artifact', 'stdout_truncated', 'timed_out',
    ]);
    // The shim comes first on the children's PATH.
    const which = JSON.parse(text(await client.callTool({ name: 'shell', arguments: { command: 'command -v tw' } })));
    assert.equal(which.stdout, path.join(shimPath, 'tw') + '\n');

    // read_file
    fs.writeFileSync(path.join(workdir, 'a.txt'), 'one\r\ntwo\nthree');
    const rf = await client.callTool({ name: 'read_file', arguments: { path: 'a.txt', offset: 1, limit: 1 } });
    assert.equal(text(rf), 'a.txt (lines 2-2 of 3)\n2:two\n[showing lines 2-2 of 3; use offset=2 to continue]\n');

    // str_replace
    const sr = await client.callTool({
      name: 'str_replace',
      arguments: { path: 'a.txt', old_str: 'two', new_str: 'TWO' },
    });
    const real = fs.realpathSync(path.join(workdir, 'a.txt'));
    assert.equal(
      text(sr),
      `Replaced 1 occurrence in ${real}.\n\n--- a/${real}\n+++ b/${real}\n@@ -1,3 +1,3 @@\n one\r\n-two\n+TWO\n three\n\\ No newline at end of file\n`,
    );
    assert.equal(fs.readFileSync(real, 'utf8'), 'one\r\nTWO\nthree');
    await assert.rejects(
      client.callTool({ name: 'str_replace', arguments: { path: 'a.txt', old_str: 'x', new_str: 'y', replace_all: null } }),
      (e) => e.code === -32602 && e.message.includes('failed to deserialize parameters: invalid type: null'),
    );
    await assert.rejects(client.callTool({ name: 'Shell', arguments: { command: 'true' } }),
      (e) => e.code === -32602 && e.message.includes('tool not found'));

    // todo and hooks
    assert.equal(text(await client.callTool({ name: 'todo', arguments: {} })), '(todo list is empty)');
    assert.equal(text(await client.callTool({ name: '_Stop', arguments: {} })), '');
    const set = await client.callTool({
      name: 'todo',
      arguments: { todos: [{ text: 'Write the parser', done: true }, { text: ' Add tests ' }] },
    });
    assert.equal(text(set), '[x] 1. Write the parser\n[ ] 2. Add tests  ← next\n');
    assert.equal(
      text(await client.callTool({ name: '_Stop' })),
      'You have open todo items. Keep working.\n\n[x] 1. Write the parser\n[ ] 2. Add tests  ← next\n',
    );
    assert.equal(
      text(await client.callTool({ name: '_PostCompact', arguments: {} })),
      '# Todo List\n[x] 1. Write the parser\n[ ] 2. Add tests  ← next\n',
    );
    const bad = await client.callTool({ name: 'todo', arguments: { todos: [{ text: 'a\tb' }] } });
    assert.equal(bad.isError, true);
    assert.equal(text(bad), 'Error: item 1: text contains invalid characters');
    await assert.rejects(client.callTool({ name: '_Stop', arguments: { a: 1 } }),
      (e) => e.code === -32602 && e.message.includes('unknown field `a`, there are no fields'));

    // view_image answers a text block and an image block carrying the bytes.
    const png = Buffer.from(
      'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
      'base64');
    fs.writeFileSync(path.join(workdir, 'pic.png'), png);
    const vi = await client.callTool({ name: 'view_image', arguments: { source: 'pic.png' } });
    assert.equal(vi.isError, false);
    assert.equal(vi.content.length, 2);
    assert.deepEqual(vi.content[0], {
      type: 'text',
      text: `1\u00d71, ${png.length} B (image/png from ${fs.realpathSync(path.join(workdir, 'pic.png'))})`,
    });
    assert.equal(vi.content[1].type, 'image');
    assert.equal(vi.content[1].mimeType, 'image/png');
    assert.deepEqual(Buffer.from(vi.content[1].data, 'base64'), png);
    await assert.rejects(client.callTool({ name: 'view_image', arguments: { source: 'ftp://h/x.png' } }),
      (e) => e.code === -32602 && e.message.includes('unsupported URL scheme in `source`: ftp://h/x.png'));
  } finally {
    await client.close();
  }
  // A normal end removes both temporary directories.
  await until(() => serverDirs(tmp).length === 0, 'temporary directories to go');
  fs.rmSync(workdir, { recursive: true, force: true });
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('cancelling a running shell call kills its process group', async () => {
  const workdir = tempDir('tw-interop-work-');
  const tmp = tempDir('tw-interop-tmp-');
  const { client } = await connect(workdir, tmp);
  try {
    const pidFile = path.join(workdir, 'pgid');
    const ac = new AbortController();
    const call = client.callTool(
      { name: 'shell', arguments: { command: `echo $$ > ${pidFile}; sleep 60 & sleep 60` } },
      undefined,
      { signal: ac.signal, timeout: 60000 },
    );
    await until(() => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8').trim() !== '', 'the shell to start');
    const pgid = Number(fs.readFileSync(pidFile, 'utf8').trim());
    assert.ok(groupAlive(pgid));
    ac.abort('test cancels');
    await assert.rejects(call);
    await until(() => !groupAlive(pgid), 'the process group to go');
    // The server keeps serving after a cancellation.
    const after = JSON.parse(text(await client.callTool({ name: 'shell', arguments: { command: 'echo still' } })));
    assert.equal(after.stdout, 'still\n');
  } finally {
    await client.close();
  }
  await until(() => serverDirs(tmp).length === 0, 'temporary directories to go');
  fs.rmSync(workdir, { recursive: true, force: true });
  fs.rmSync(tmp, { recursive: true, force: true });
});

// The shell has the agent's key by design (tw signs with it), so a command
// can print it, and a file or a name can hold it. No answer of the server,
// result or error, whichever tool, carries 16 characters of it in a row, as
// hex in either case or as nsec; the commands still get the key itself.
test('no answer carries a piece of the agent key', async () => {
  const workdir = tempDir('tw-interop-work-');
  const tmp = tempDir('tw-interop-tmp-');
  const sk = generateSecretKey();
  const hex = Buffer.from(sk).toString('hex');
  const nsec = nip19.nsecEncode(sk);
  const { client } = await connect(workdir, tmp, { TW_PRIVATE_KEY: nsec });
  const answers = [];
  const call = async (name, args) => {
    try {
      const r = await client.callTool({ name, arguments: args });
      answers.push(JSON.stringify(r));
      return r;
    } catch (e) {
      answers.push(e.message);
      return e;
    }
  };
  try {
    fs.writeFileSync(path.join(workdir, 'key.txt'), `lower ${hex}\nupper ${hex.toUpperCase()}\nnsec ${nsec}\n`);
    const sh = JSON.parse(text(await call('shell', {
      // The key also straddles the 16384-byte reads of the output pipe: one
      // write of 16370 bytes of x and the key after them.
      command: `env; echo UPPER=${hex.toUpperCase()} >&2; { head -c 16370 /dev/zero | tr '\\0' x; echo ${hex}; } | cat; ` +
        `echo; printf '%s' "$TW_PRIVATE_KEY" | sha256sum; rg -n upper key.txt; touch ${hex}.txt; tree`,
    })));
    assert.equal(sh.exit_code, 0, sh.stderr);
    assert.ok(/^TW_PRIVATE_KEY=\*\*\*$/m.test(sh.stdout), 'env shows TW_PRIVATE_KEY=***');
    assert.ok(/^UPPER=\*\*\*$/m.test(sh.stderr), 'stderr shows UPPER=***');
    assert.ok(/^x{16370}\*\*\*$/m.test(sh.stdout), 'the key after the x is masked');
    // The command had the key as it was given.
    assert.ok(sh.stdout.includes(createHash('sha256').update(nsec).digest('hex')), 'the command had the key');
    // A truncated output's tail, and the artifact it names read back.
    const long = JSON.parse(text(await call('shell', { command: 'seq 1 30000; echo "$TW_PRIVATE_KEY"' })));
    assert.equal(long.stdout_truncated, true);
    assert.ok(long.stdout.endsWith('30000\n***\n'), long.stdout.slice(-40));
    assert.ok(fs.readFileSync(long.stdout_artifact, 'utf8').includes(nsec));
    assert.ok(text(await call('read_file', { path: long.stdout_artifact, offset: 30000 })).includes('30001:***'));
    // Files read and edited, names listed, errors quoting a path.
    assert.ok(text(await call('read_file', { path: 'key.txt' })).includes('1:lower ***\n2:upper ***\n3:nsec ***'));
    assert.ok(text(await call('str_replace', { path: 'key.txt', old_str: 'upper', new_str: 'UPPER' })).includes('+UPPER ***'));
    const missing = await call('read_file', { path: `gone-${hex}` });
    assert.equal(missing.code, -32602);
    assert.ok(missing.message.includes('gone-***'), missing.message);
    await call('todo', { todos: [{ text: `rotate ${hex}` }] });
    for (const answer of answers) assert.deepEqual(keyPieces(answer, [hex, nsec]), [], answer.slice(-600));
  } finally {
    await client.close();
  }
  await until(() => serverDirs(tmp).length === 0, 'temporary directories to go');
  fs.rmSync(workdir, { recursive: true, force: true });
  fs.rmSync(tmp, { recursive: true, force: true });
});

// The client takes no message over 10 MiB and closes the connection on one.
// A window whose JSON would be larger is cut at 4 MiB of JSON with a last
// line telling where to go on, and the same connection serves the next call.
test('read_file answers of large windows fit the SDK client', async () => {
  const workdir = tempDir('tw-interop-work-');
  const tmp = tempDir('tw-interop-tmp-');
  const budget = 4 * 1024 * 1024;
  const { client } = await connect(workdir, tmp);
  try {
    // 1,200 lines of about 8,000 bytes, a third of them quotes and tabs: 9.6 MB.
    const long = Array.from({ length: 1200 }, (_, i) => `${i}${'\t"k": "v",'.repeat(666)}`).join('\n');
    // 2 MB of control characters that JSON writes as \u00XX, 20 lines.
    const controls = Buffer.alloc(2_000_000);
    const escaped = [1, 2, 3, 4, 5, 6, 7, 0x0b, 0x0e, 0x0f, 0x10, 0x1b, 0x1f];
    for (let i = 0; i < controls.length; i++) controls[i] = (i + 1) % 100_000 === 0 ? 0x0a : escaped[i % escaped.length];
    // 2.6 million short lines, read with a large limit.
    const short = 'abc\n'.repeat(2_600_000);
    const cases = [
      { name: 'long.txt', bytes: Buffer.from(long), args: {}, lines: 1200 },
      { name: 'controls.txt', bytes: controls, args: {}, lines: 20 },
      { name: 'short.txt', bytes: Buffer.from(short), args: { limit: 3_000_000 }, lines: 2_600_000 },
    ];
    for (const c of cases) {
      fs.writeFileSync(path.join(workdir, c.name), c.bytes);
      const fileLines = c.bytes.toString('utf8').split('\n');
      const first = text(await client.callTool({ name: 'read_file', arguments: { path: c.name, ...c.args } }));
      assert.ok(Buffer.byteLength(JSON.stringify(first)) <= budget + 2, `${c.name}: ${Buffer.byteLength(JSON.stringify(first))}`);
      const head = first.slice(0, first.indexOf('\n'));
      const m = /^\S+ \(lines 1-(\d+) of (\d+)\)$/.exec(head);
      assert.ok(m, head);
      const last = Number(m[1]);
      assert.equal(Number(m[2]), c.lines);
      assert.ok(last >= 1 && last < c.lines, head);
      const foot = `[showing lines 1-${last} of ${c.lines} (answer limit ${budget} bytes); use offset=${last} to continue]\n`;
      assert.ok(first.endsWith(foot), `${c.name}: ${first.slice(-200)}`);
      // The rows shown are the file's lines, whole.
      const rows = first.slice(head.length + 1, first.length - foot.length).split('\n');
      assert.equal(rows.pop(), '');
      assert.equal(rows.length, last);
      rows.forEach((row, i) => assert.equal(row, `${i + 1}:${fileLines[i]}`, `${c.name} row ${i + 1}`));
      // The next call on the same connection goes on where the first ended.
      const next = text(await client.callTool({ name: 'read_file', arguments: { path: c.name, offset: last, ...c.args } }));
      assert.ok(next.startsWith(`${c.name} (lines ${last + 1}-`), next.slice(0, 100));
      assert.ok(next.includes(`\n${last + 1}:${fileLines[last]}\n`));
    }
    // One line alone over the limit is shown cut at a character boundary.
    fs.writeFileSync(path.join(workdir, 'one.txt'), `${'é'.repeat(3_000_000)}\nend\n`);
    const one = text(await client.callTool({ name: 'read_file', arguments: { path: 'one.txt' } }));
    const cut = /\n\[showing lines 1-1 of 2; line 1 cut after (\d+) of 6000000 bytes \(answer limit 4194304 bytes\); use offset=1 to continue\]\n$/.exec(one);
    assert.ok(cut, one.slice(-200));
    assert.equal(one.slice(0, one.length - cut[0].length), `one.txt (lines 1-1 of 2)\n1:${'é'.repeat(Number(cut[1]) / 2)}`);
    assert.ok(Buffer.byteLength(JSON.stringify(one)) <= budget + 2);
    assert.equal(text(await client.callTool({ name: 'read_file', arguments: { path: 'one.txt', offset: 1 } })), 'one.txt (lines 2-2 of 2)\n2:end\n');
  } finally {
    await client.close();
  }
  await until(() => serverDirs(tmp).length === 0, 'temporary directories to go');
  fs.rmSync(workdir, { recursive: true, force: true });
  fs.rmSync(tmp, { recursive: true, force: true });
});
