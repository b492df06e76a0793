// An ACP agent built on the official SDK's stable v1 entry, for acp.test.mjs.
// It appends what it receives to the file named by ACP_AGENT_LOG (one JSON
// object per line). The first prompt streams a message and a tool call, asks
// for permission and ends the turn; later prompts wait for session/cancel.
import fs from 'node:fs';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';

const logFile = process.env.ACP_AGENT_LOG;
function log(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify(entry) + '\n');
}

const cancelled = new Map(); // session id -> resolve
let prompts = 0;

const app = acp
  .agent({ name: 'sdk-agent' })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    log({ method: 'initialize', params });
    return { protocolVersion: 1, agentCapabilities: {}, agentInfo: { name: 'sdk-agent', version: '1.0.0' }, authMethods: [] };
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    log({ method: 'session/new', params });
    return { sessionId: 'sdk-session-1' };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    log({ method: 'session/prompt', params });
    const sessionId = params.sessionId;
    prompts += 1;
    if (prompts === 1) {
      await client.notify('session/update', {
        sessionId,
        update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: 'working' } },
      });
      await client.notify('session/update', {
        sessionId,
        update: { sessionUpdate: 'tool_call', toolCallId: 'call-1', title: 'Run ls', kind: 'execute', status: 'pending' },
      });
      const answer = await client.request('session/request_permission', {
        sessionId,
        toolCall: { toolCallId: 'call-1', title: 'Run ls', kind: 'execute' },
        options: [
          { optionId: 'always', name: 'Always allow', kind: 'allow_always' },
          { optionId: 'allow', name: 'Allow', kind: 'allow_once' },
          { optionId: 'reject', name: 'Reject', kind: 'reject_once' },
        ],
      });
      log({ method: 'permission_answer', answer });
      const allowed = answer.outcome.outcome === 'selected' && answer.outcome.optionId === 'allow';
      await client.notify('session/update', {
        sessionId,
        update: { sessionUpdate: 'tool_call_update', toolCallId: 'call-1', status: allowed ? 'completed' : 'failed' },
      });
      return { stopReason: allowed ? 'end_turn' : 'refusal' };
    }
    await new Promise((resolve) => cancelled.set(sessionId, resolve));
    return { stopReason: 'cancelled' };
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    log({ method: 'session/cancel', params });
    const resolve = cancelled.get(params.sessionId);
    if (resolve) resolve();
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
