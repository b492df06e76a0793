// An ACP agent built on the official SDK's stable v1 entry whose sessions are
// numbered and whose turns end at once. It advertises session/close
// (`agentCapabilities.sessionCapabilities.close`) when SDK_AGENT_CLOSE is 1,
// and answers a close either way, so that a close sent to an agent that did
// not advertise it is seen too. Every request it reads is appended to the
// file named by ACP_AGENT_LOG (one JSON object per line).
import fs from 'node:fs';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';

const logFile = process.env.ACP_AGENT_LOG;
const advertiseClose = process.env.SDK_AGENT_CLOSE === '1';
function log(method, params) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify({ method, params }) + '\n');
}

const open = new Set();
let made = 0;

const app = acp
  .agent({ name: 'sdk-session-agent' })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    log('initialize', params);
    const agentCapabilities = advertiseClose ? { sessionCapabilities: { close: {} } } : {};
    return { protocolVersion: 1, agentCapabilities, agentInfo: { name: 'sdk-session-agent', version: '1.0.0' }, authMethods: [] };
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    log('session/new', params);
    made += 1;
    const sessionId = `sdk-session-${made}`;
    open.add(sessionId);
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.prompt, ({ params }) => {
    log('session/prompt', { sessionId: params.sessionId });
    return { stopReason: 'end_turn' };
  })
  .onRequest(acp.methods.agent.session.close, ({ params }) => {
    log('session/close', params);
    open.delete(params.sessionId);
    return {};
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    log('session/cancel', params);
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
