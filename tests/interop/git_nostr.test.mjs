// git-credential-nostr's answer checked by nostr-tools: the credential is a
// NIP-98 token for the request URL and the challenge's method.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { generateSecretKey, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip98 from 'nostr-tools/nip98';
import { bytesToHex } from '@noble/hashes/utils.js';

const binaryDir = process.env.TW_BINARY_DIR;
assert.ok(binaryDir, 'TW_BINARY_DIR must name the build directory');

test('the credential passes nostr-tools NIP-98 validation', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-git-cred-'));
  try {
    const helper = path.join(dir, 'git-credential-nostr');
    fs.symlinkSync(path.join(binaryDir, 'src/programs/tw-harness'), helper);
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
    const run = spawnSync(helper, ['get'], { input: request, env, encoding: 'utf8', timeout: 30000 });
    assert.equal(run.status, 0, run.stderr);
    const lines = run.stdout.split('\n');
    assert.deepEqual(lines.filter((l) => !l.startsWith('credential=')), [
      'capability[]=authtype', 'authtype=Nostr', 'ephemeral=true', 'quit=true', '', '',
    ]);
    const credential = lines.find((l) => l.startsWith('credential=')).slice('credential='.length);
    const url = 'https://relay.example/git/team/repo.git';
    assert.equal(await nip98.validateToken(`Nostr ${credential}`, url, 'POST'), true);
    const event = JSON.parse(Buffer.from(credential, 'base64').toString('utf8'));
    assert.equal(verifyEvent(event), true);
    assert.equal(event.pubkey, getPublicKey(sk));
    assert.deepEqual(event.tags, [['u', url], ['method', 'POST']]);
    await assert.rejects(nip98.validateToken(`Nostr ${credential}`, url, 'GET'));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
