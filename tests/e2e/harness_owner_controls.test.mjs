// tw-harness with a pool of outside agents built on the official ACP SDK,
// and the owner's cancels and rotations ("!cancel", "!rotate", the
// cancel_turn control frame): each acts on the work that ran when it was
// sent. A second cancel of one turn, or one that comes late from a distant
// relay, leaves the next turn alone; a cancel while a turn is being
// interrupted for a merge cancels the merge too; a rotation just after a
// turn answered (its metric still on the way) still opens a new session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { finalizeEvent, nip44 } from '../interop/peers.mjs';
import { Run, admin, bounded, ownerMessage, relayWithChannel, startHarness, submit, until } from './fixture.mjs';

const controlAgent = path.join(process.env.TW_SOURCE_DIR ?? '', 'tests', 'interop', 'agents', 'sdk_control_agent.mjs');

// A TCP link to `port` that holds every chunk between `minMs` and `maxMs`
// in each direction, in order.
function slowLink(port, minMs, maxMs) {
  const sockets = new Set();
  const forward = (from, to) => {
    const queue = [];
    let timer = null;
    let ended = false;
    const drain = () => {
      timer = null;
      while (queue.length > 0 && queue[0].due <= Date.now()) {
        const { chunk } = queue.shift();
        if (!to.destroyed) to.write(chunk);
      }
      if (queue.length > 0) timer = setTimeout(drain, queue[0].due - Date.now());
      else if (ended && !to.destroyed) to.end();
    };
    from.on('data', (chunk) => {
      const last = queue.length > 0 ? queue[queue.length - 1].due : 0;
      queue.push({ chunk, due: Math.max(last, Date.now() + minMs + Math.random() * (maxMs - minMs)) });
      if (!timer) timer = setTimeout(drain, queue[0].due - Date.now());
    });
    from.on('end', () => {
      ended = true;
      if (!timer) drain();
    });
  };
  const server = net.createServer((client) => {
    const upstream = net.connect(port, '127.0.0.1');
    for (const s of [client, upstream]) {
      sockets.add(s);
      s.on('error', () => {
        client.destroy();
        upstream.destroy();
      });
      s.on('close', () => sockets.delete(s));
    }
    forward(client, upstream);
    forward(upstream, client);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        ws: `ws://127.0.0.1:${server.address().port}`,
        close: () => {
          for (const s of sockets) s.destroy();
          server.close();
        },
      });
    });
  });
}

// One run: the fake relay with a channel, the harness with `agents` SDK
// agents (started as "codex-acp", so that their turns report usage and
// each turn publishes its metric) and `args`; through a slow link when
// `link` gives its delays.
async function startRun(run, { args = [], agents = 2, env = {}, link } = {}) {
  const road = await relayWithChannel(run);
  const bin = path.join(run.dir, 'bin');
  fs.mkdirSync(bin);
  const wrapper = path.join(bin, 'codex-acp');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec "${process.execPath}" "${controlAgent}" "$@"\n`, { mode: 0o755 });
  const logFile = path.join(run.dir, 'agent.log');
  let slow;
  let harnessRoad = road;
  if (link) {
    slow = await slowLink(Number(new URL(road.relay.url).port), link[0], link[1]);
    run.closeLink = slow.close;
    harnessRoad = { ...road, relay: { ...road.relay, ws: slow.ws } };
  }
  const harness = await startHarness(
    run, harnessRoad,
    ['--agent-command', wrapper, '--agents', String(agents), '--relay-observer', '--context-message-limit', '0',
      '--no-typing', ...args],
    { SPDLOG_LEVEL: 'tw_harness=info,pool=info', ACP_AGENT_LOG: logFile, CONTROL_DIR: run.dir, ...env },
  );
  const { agent, owner, relay, channel } = road;
  const self = {
    road, harness, slow, out: harness.out,
    entries: () => (fs.existsSync(logFile)
      ? fs.readFileSync(logFile, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []),
    prompts: () => self.entries().filter((e) => e.method === 'session/prompt'),
    // How often each marker was in a prompt the agent answered (not cancelled).
    answered: () => {
      const counts = {};
      for (const e of self.entries())
        if (e.method === 'answer' && e.stopReason === 'end_turn') for (const m of e.markers) counts[m] = (counts[m] ?? 0) + 1;
      return counts;
    },
    release: (name) => fs.writeFileSync(path.join(run.dir, `release-${name}`), ''),
    mention: async (text) => {
      const event = ownerMessage(owner, agent, channel, text);
      await submit(relay.url, owner, event);
      return event;
    },
    command: (word) => submit(relay.url, owner, ownerMessage(owner, agent, channel, word)),
    // A cancel_turn frame, signed now; posted by `post`.
    cancelFrame: (requestId) => {
      const key = nip44.getConversationKey(owner.sk, agent.pk);
      const content = nip44.encrypt(JSON.stringify({ type: 'cancel_turn', channelId: channel, requestId }), key);
      return finalizeEvent({ kind: 24200, created_at: Math.floor(Date.now() / 1000), tags: [['p', agent.pk]], content },
        owner.sk);
    },
    post: (event) => submit(relay.url, owner, event),
    // The owner's "control_result" answers, in the order they were sent.
    results: async () => {
      const key = nip44.getConversationKey(owner.sk, agent.pk);
      return (await admin(relay.url, 'log')).frames
        .filter((f) => f.incoming && !f.text.startsWith('<close '))
        .map((f) => JSON.parse(f.text))
        .filter((m) => m[0] === 'EVENT' && m[1].kind === 24200 && m[1].tags.some((t) => t[0] === 'p' && t[1] === owner.pk))
        .map((m) => JSON.parse(nip44.decrypt(m[1].content, key)))
        .flatMap((f) => (f.kind === 'batch' ? f.payload.events : [f]))
        .filter((f) => f.kind === 'control_result')
        .map((f) => f.payload);
    },
    // The agent's seen mark on `event` reached the relay: the harness queued it.
    seen: async (event) => (await admin(relay.url, 'events'))
      .some((e) => e.kind === 7 && e.pubkey === agent.pk && e.tags.some((t) => t[0] === 'e' && t[1] === event.id)),
    stop: async () => {
      await self.command('!shutdown');
      assert.deepEqual(await bounded(harness.exited, `the harness to stop\n${self.out()}`, 90000), { code: 0, signal: null });
      assert.deepEqual(await run.settled([relay.child]), []);
    },
  };
  return self;
}

const promptWith = (r, marker) => r.prompts().find((p) => p.markers.includes(marker));

for (const [label, twice] of [
  ['two cancel_turn frames sent together', { frames: true, gapMs: 0 }],
  ['two cancel_turn frames 300 ms apart', { frames: true, gapMs: 300 }],
  ['"!rotate" typed twice', { frames: false, gapMs: 0 }],
  ['"!rotate" typed twice, 300 ms apart', { frames: false, gapMs: 300 }],
]) {
  test(`${label} end one turn; the mentions waiting behind it are each answered once`, async () => {
    const run = new Run();
    try {
      const r = await startRun(run, { args: ['--multiple-event-handling', 'queue'] });
      await r.mention('[m a] [hold a]');
      await until(() => promptWith(r, 'a'), `the first turn\n${r.out()}`);
      // The turn of the waiting mentions holds until both signals are taken.
      const waiting = [await r.mention('[m b] [hold b]'), await r.mention('[m c]')];
      for (const e of waiting) await until(async () => ((await r.seen(e)) ? true : undefined), `b and c queued\n${r.out()}`);
      const send = async (i) => {
        if (twice.frames) await r.post(r.cancelFrame(`r-${i}`));
        else await r.command(`!rotate${' '.repeat(i)}`);  // two events, not one sent twice
      };
      await send(1);
      if (twice.gapMs) await new Promise((resolve) => setTimeout(resolve, twice.gapMs));
      await send(2);
      if (twice.frames) {
        await until(async () => ((await r.results()).length === 2 ? true : undefined), `both answers\n${r.out()}`);
      } else {
        await until(() => (r.out().split('!rotate received').length === 3 ? true : undefined), `both rotations\n${r.out()}`);
      }
      r.release('b');
      await until(() => {
        const n = r.answered();
        return n.b && n.c ? true : undefined;
      }, `b and c answered\n${JSON.stringify(r.entries())}\n${r.out()}`, 30000);
      if (twice.frames) {
        assert.deepEqual((await r.results()).map((p) => [p.requestId, p.status]), [['r-1', 'sent'], ['r-2', 'no_active_turn']]);
      } else {
        // The first rotation's new session serves the waiting mentions.
        assert.notEqual(promptWith(r, 'b').sessionId, promptWith(r, 'a').sessionId);
      }
      await r.stop();
      const counts = r.answered();
      assert.deepEqual(counts, { b: 1, c: 1 });
      assert.equal(r.entries().filter((e) => e.method === 'session/cancel').length, 1, JSON.stringify(r.entries()));
    } finally {
      run.closeLink?.();
      await run.close();
    }
  });
}

for (const mode of ['interrupt', 'owner-interrupt', 'steer']) {
  for (const phase of ['while the interrupted turn winds down', 'while the merged prompt runs']) {
    test(`${mode}: "!cancel" ${phase} drops what came before it`, async () => {
      const run = new Run();
      try {
        const windDown = phase.startsWith('while the interrupted');
        // While winding down, the agent answers a cancel only once the
        // owner's "!cancel" has been taken.
        const r = await startRun(run, {
          args: ['--multiple-event-handling', mode],
          env: windDown ? { CANCEL_WAITS_FOR: 'cancel-ok' } : {},
        });
        await r.mention('[m a] [hold a]');
        await until(() => promptWith(r, 'a'), `the first turn\n${r.out()}`);
        await r.mention('[m b] [hold b]');
        if (windDown) {
          await until(() => (r.entries().some((e) => e.method === 'session/cancel') ? true : undefined),
            `the interrupt's cancel\n${r.out()}`);
        } else {
          await until(() => r.prompts().find((p) => p.markers.includes('a') && p.markers.includes('b')),
            `the merged prompt\n${JSON.stringify(r.entries())}\n${r.out()}`);
        }
        await r.command('!cancel');
        await until(() => (/!cancel received|mode=Cancel/.test(r.out()) ? true : undefined), `the cancel taken\n${r.out()}`);
        fs.writeFileSync(path.join(run.dir, 'cancel-ok'), '');
        // Whatever still holds a or b may end now: nothing should.
        r.release('a');
        r.release('b');
        await r.mention('[m d]');
        await until(() => (r.answered().d ? true : undefined), `d answered\n${JSON.stringify(r.entries())}\n${r.out()}`);
        await r.stop();
        assert.deepEqual(r.answered(), { d: 1 }, JSON.stringify(r.entries()));
        assert.deepEqual(promptWith(r, 'd').markers, ['d']);
      } finally {
        await run.close();
      }
    });
  }
}

test('a cancel_turn that a distant relay delivers after its turn ended answers "no_active_turn" and spares the next turn',
  async () => {
    const run = new Run();
    try {
      const r = await startRun(run, { args: ['--multiple-event-handling', 'queue'], link: [600, 900] });
      await r.mention('[m a] [hold a]');
      await until(() => promptWith(r, 'a'), `the first turn\n${r.out()}`, 90000);
      const b = await r.mention('[m b] [hold b]');
      await until(async () => ((await r.seen(b)) ? true : undefined), `b queued\n${r.out()}`, 90000);
      // Signed while a's turn runs; on its way to the harness after that
      // turn ended and b's began.
      const frame = r.cancelFrame('late');
      r.release('a');
      await until(() => promptWith(r, 'b'), `b's turn\n${r.out()}`, 90000);
      await r.post(frame);
      await until(async () => ((await r.results()).length === 1 ? true : undefined), `the answer\n${r.out()}`, 90000);
      assert.deepEqual(await r.results(), [{ type: 'cancel_turn', status: 'no_active_turn', requestId: 'late' }]);
      r.release('b');
      await until(() => (r.answered().b ? true : undefined), `b answered\n${r.out()}`, 90000);
      await r.stop();
      assert.deepEqual(r.answered(), { a: 1, b: 1 });
      assert.equal(r.entries().filter((e) => e.method === 'session/cancel').length, 0);
    } finally {
      run.closeLink?.();
      await run.close();
    }
  });

test('a "!rotate" signed while a turn ran and delivered after it ended spares the next turn and rotates its session after it',
  async () => {
    const run = new Run();
    try {
      const r = await startRun(run, { args: ['--multiple-event-handling', 'queue'] });
      await r.mention('[m a] [hold a]');
      await until(() => promptWith(r, 'a'), `the first turn\n${r.out()}`);
      const b = await r.mention('[m b] [hold b]');
      await until(async () => ((await r.seen(b)) ? true : undefined), `b queued\n${r.out()}`);
      // Written while a's turn runs; it reaches the harness once b's turn,
      // in a's session, has begun.
      const rotate = ownerMessage(r.road.owner, r.road.agent, r.road.channel, '!rotate');
      r.release('a');
      await until(() => promptWith(r, 'b'), `b's turn\n${r.out()}`);
      assert.equal(promptWith(r, 'b').sessionId, promptWith(r, 'a').sessionId);
      await r.post(rotate);
      await until(() => (r.out().includes('!rotate received') ? true : undefined), `the rotation\n${r.out()}`);
      r.release('b');
      await until(() => (r.answered().b ? true : undefined), `b answered\n${r.out()}`);
      await r.mention('[m c]');
      await until(() => (r.answered().c ? true : undefined), `c answered\n${r.out()}`);
      assert.notEqual(promptWith(r, 'c').sessionId, promptWith(r, 'b').sessionId, r.out());
      await r.stop();
      assert.deepEqual(r.answered(), { a: 1, b: 1, c: 1 });
      assert.equal(r.entries().filter((e) => e.method === 'session/cancel').length, 0);
    } finally {
      await run.close();
    }
  });

for (const holdMs of [1000, 2500]) {
  test(`"!rotate" while the answered turn's metric is held ${holdMs} ms opens a new session for the next mention`, async () => {
    const run = new Run();
    try {
      const r = await startRun(run);
      await admin(r.road.relay.url, 'fault', { method: 'POST', path: '/events', body_holds: '"kind":44200', delay_ms: holdMs });
      await r.mention('[m a]');
      await until(() => (r.out().includes('turn complete for channel') ? true : undefined), `a's answer\n${r.out()}`);
      await r.command('!rotate');
      await until(() => (r.out().includes('!rotate received') ? true : undefined), `the rotation\n${r.out()}`);
      await r.mention('[m b]');
      await until(() => (r.answered().b ? true : undefined), `b answered\n${r.out()}`);
      assert.notEqual(promptWith(r, 'b').sessionId, promptWith(r, 'a').sessionId, r.out());
      await r.stop();
      assert.deepEqual(r.answered(), { a: 1, b: 1 });
    } finally {
      run.closeLink?.();
      await run.close();
    }
  });
}
