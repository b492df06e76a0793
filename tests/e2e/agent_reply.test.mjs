// The agent side of a channel reply, driven over ACP as the harness drives an
// agent (the MCP server entry and its environment built the same way): the
// agent runs `tw messages send` through tw-dev-mcp's shell and the reply lands
// on the fake relay; nothing of the run is left behind. Once with tw-agent
// asking the fake provider, once with an outside agent built on the SDKs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Readable, Writable } from 'node:stream';
import { acp } from '../interop/peers.mjs';
import {
  Run, admin, agentProviderEnv, assertOneReply, bounded, devMcpServer, ownerMessage, programs, relayWithChannel,
  replyCommand, scriptToolThenText,
} from './fixture.mjs';

// Starts the relay, seeds channel C and the owner's message E.
async function channelWithMessage(run) {
  const { agent, owner, auth, relay, channel } = await relayWithChannel(run);
  const event = ownerMessage(owner, agent, channel, 'please answer');
  await admin(relay.url, 'seed', event);
  return { agent, owner, auth, relay, channel, event, reply: 'R: answered over loopback' };
}

// One prompt turn over ACP with the SDK's client; permissions allowed once.
async function promptTurn(child, road) {
  const permissions = [];
  const client = acp
    .client({ name: 'e2e-harness' })
    .onRequest(acp.methods.client.session.requestPermission, ({ params }) => {
      permissions.push(params.toolCall.title);
      return { outcome: { outcome: 'selected', optionId: 'allow_once' } };
    })
    .onNotification('*', () => {});
  const peer = client.connect(acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout))).agent;
  await bounded(peer.request('initialize', { protocolVersion: 1, clientCapabilities: {} }), 'initialize');
  const session = await bounded(
    peer.request('session/new', { cwd: road.run.dir, mcpServers: [devMcpServer(road.relay.url, road.agent, road.auth)] }),
    'session/new',
  );
  const answer = await bounded(
    peer.request('session/prompt', {
      sessionId: session.sessionId,
      prompt: [{ type: 'text', text: `[${road.channel}] ${road.event.id}: please answer` }],
    }),
    'the prompt turn',
  );
  return { stopReason: answer.stopReason, permissions };
}

// End of input ends the agent with 0; its MCP server and the shell's
// children go with it. Returns what is left in the run's TMPDIR.
async function endsCleanly(run, child, fakes) {
  child.stdin.end();
  assert.deepEqual(await bounded(child.exited, 'the agent to exit'), { code: 0, signal: null });
  return run.settled(fakes);
}

test('tw-agent answers a channel message with tw messages send through tw-dev-mcp', async () => {
  const run = new Run();
  try {
    const road = { run, ...(await channelWithMessage(run)) };
    const llm = await run.startFake(programs.fakeLlm, []);
    const closing = 'closing text of the model';
    await scriptToolThenText(llm.url, replyCommand(road.channel, road.event.id, road.reply), closing);

    const child = run.spawn(programs.twAgent, [], run.env(agentProviderEnv(llm.url)));
    const turn = await promptTurn(child, road);
    assert.equal(turn.stopReason, 'end_turn', child.stderrText);
    assert.deepEqual(turn.permissions, ['tw-dev-mcp__shell']);

    const posted = assertOneReply(await admin(road.relay.url, 'events'), { ...road, unposted: closing });
    // The provider saw the tool's output (the relay's acceptance) in its second round.
    const requests = await admin(llm.url, 'requests');
    assert.equal(requests.length, 2);
    assert.match(requests[1].body, new RegExp(posted.id));

    // tw-agent closes tw-dev-mcp's input at its end: it removes its shim and session directories.
    assert.deepEqual(await endsCleanly(run, child, [road.relay.child, llm.child]), []);
  } finally {
    await run.close();
  }
});

test('an outside agent on the SDKs answers through the MCP server named in session/new', async () => {
  const run = new Run();
  try {
    const road = { run, ...(await channelWithMessage(run)) };
    const commandFile = path.join(run.dir, 'command');
    fs.writeFileSync(commandFile, replyCommand(road.channel, road.event.id, road.reply));

    const child = run.spawn(process.execPath, [programs.shellAgent], run.env({ SHELL_AGENT_COMMAND_FILE: commandFile }));
    const turn = await promptTurn(child, road);
    assert.equal(turn.stopReason, 'end_turn', child.stderrText);

    assertOneReply(await admin(road.relay.url, 'events'), road);
    // The SDK's client closes tw-dev-mcp's input: it removes its shim and session directories.
    assert.deepEqual(await endsCleanly(run, child, [road.relay.child]), []);
  } finally {
    await run.close();
  }
});
