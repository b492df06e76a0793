// tw-harness and an outside agent built on the official ACP SDK: with one
// turn per session, the session of each turn is rotated; an agent that
// advertises session/close is sent a close for it after its turn, one that
// does not is sent none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  Run, bounded, ownerMessage, programs, relayWithChannel, startHarness, submit, until,
} from './fixture.mjs';

const sdkAgent = path.join(process.env.TW_SOURCE_DIR ?? '', 'tests', 'interop', 'agents', 'sdk_session_agent.mjs');

// The agent's requests as "new", "prompt <id>", "close <id>", in order.
function requests(logFile) {
  if (!fs.existsSync(logFile)) return [];
  return fs.readFileSync(logFile, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((m) => m.method.startsWith('session/'))
    .map((m) => (m.method === 'session/new' ? 'new' : `${m.method.slice('session/'.length)} ${m.params.sessionId}`));
}

async function rotateTwice(advertiseClose) {
  const run = new Run();
  try {
    const road = await relayWithChannel(run);
    const { agent, owner, relay, channel } = road;
    const logFile = path.join(run.dir, 'agent.log');
    const harness = await startHarness(
      run, road,
      ['--agent-command', process.execPath, '--agent-args', sdkAgent, '--mcp-command', programs.twDevMcp, '--agents', '1',
        '--max-turns-per-session', '1'],
      { SPDLOG_LEVEL: 'tw_harness=info,pool=info', ACP_AGENT_LOG: logFile, SDK_AGENT_CLOSE: advertiseClose ? '1' : '0' },
    );
    const out = harness.out;

    const rotations = () => out().split('\n').filter((l) => l.includes('rotating session for')).length;
    for (const [i, text] of ['first', 'second'].entries()) {
      await submit(relay.url, owner, ownerMessage(owner, agent, channel, text));
      await until(() => (rotations() === i + 1 ? true : undefined), `rotation ${i + 1}\n${out()}`);
    }
    if (advertiseClose) {
      await until(() => (requests(logFile).filter((r) => r.startsWith('close')).length === 2 ? true : undefined),
        `both closes\n${requests(logFile).join('\n')}\n${out()}`);
      assert.deepEqual(requests(logFile), [
        'new', 'prompt sdk-session-1', 'close sdk-session-1', 'new', 'prompt sdk-session-2', 'close sdk-session-2',
      ]);
      assert.match(out(), /closed session sdk-session-2/);
    }

    await submit(relay.url, owner, ownerMessage(owner, agent, channel, '!shutdown'));
    assert.deepEqual(await bounded(harness.exited, `the harness to stop\n${out()}`, 90000), { code: 0, signal: null });
    if (!advertiseClose) {
      // Each rotated session's close would have come before the next session,
      // or while the agent sat idle before the shutdown.
      assert.deepEqual(requests(logFile), ['new', 'prompt sdk-session-1', 'new', 'prompt sdk-session-2']);
    }
    assert.deepEqual(await run.settled([relay.child]), []);
  } finally {
    await run.close();
  }
}

test('an SDK agent that advertises session/close is sent a close for each rotated session', () => rotateTwice(true));

test('an SDK agent that does not advertise session/close is sent none', () => rotateTwice(false));
