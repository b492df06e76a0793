// The harness's ACP client against an agent built on the official ACP SDK
// (stable v1 entry), through the acp_tool bridge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { bridge } from './bridge.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const acpTool = bridge('acp_tool');

test('initialize, session/new, a prompt with a permission request, and a cancelled prompt', () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-acp-interop-'));
  try {
    const log = path.join(dir, 'agent.log');
    process.env.ACP_AGENT_LOG = log;  // the bridge's agent inherits it
    const answer = acpTool('session', {
      command: process.execPath,
      args: [path.join(here, 'agents', 'sdk_agent.mjs')],
      cwd: dir,
      mcp_server: { name: 'tw-dev-mcp', command: '/opt/tw/tw-dev-mcp', env: [['TW_SERVER_URL', 'ws://localhost:3000'], ['TW_AUTH_TAG', 'tag']] },
    });
    const seen = fs.readFileSync(log, 'utf8').trim().split('\n').map((l) => JSON.parse(l));

    // Our initialize (protocol 2) is accepted; the v1 agent answers 1.
    assert.equal(seen[0].method, 'initialize');
    assert.equal(seen[0].params.protocolVersion, 2);
    assert.deepEqual(seen[0].params.clientInfo, { name: 'tw-harness', version: '0.1.0' });
    assert.equal(answer.initialize.protocolVersion, 1);
    assert.equal(answer.initialize.agentInfo.name, 'sdk-agent');

    // session/new with one MCP server, parsed by the SDK's schema.
    assert.equal(seen[1].method, 'session/new');
    assert.equal(seen[1].params.cwd, dir);
    assert.deepEqual(seen[1].params.mcpServers, [
      { name: 'tw-dev-mcp', command: '/opt/tw/tw-dev-mcp', args: [], env: [{ name: 'TW_SERVER_URL', value: 'ws://localhost:3000' }, { name: 'TW_AUTH_TAG', value: 'tag' }] },
    ]);
    assert.equal(answer.session.sessionId, 'sdk-session-1');

    // The first prompt: message and tool call updates, a permission request
    // our allow_once answer satisfies, end_turn.
    assert.deepEqual(seen[2].params.prompt, [{ type: 'text', text: 'hello' }]);
    const permission = seen.find((e) => e.method === 'permission_answer');
    assert.deepEqual(permission.answer, { outcome: { outcome: 'selected', optionId: 'allow' } });
    const kinds = answer.reads.filter((m) => m.method === 'session/update').map((m) => m.params.update.sessionUpdate);
    assert.deepEqual(kinds, ['agent_message_chunk', 'tool_call', 'tool_call_update']);
    assert.equal(answer.first, 'EndTurn');

    // The second prompt, abandoned and cleaned up with session/cancel.
    assert.equal(answer.abandoned, true);
    const cancel = seen.find((e) => e.method === 'session/cancel');
    assert.deepEqual(cancel.params, { sessionId: 'sdk-session-1' });
    assert.equal(answer.second, 'Cancelled');
  } finally {
    delete process.env.ACP_AGENT_LOG;
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
