// An ACP agent built on the official SDK's stable v1 entry that offers three
// models through a "model" config option and answers each turn at once,
// unless the prompt asks it to hold ("[hold]"): such a turn waits until the
// file named by SDK_AGENT_GATE exists; with SDK_AGENT_FAIL_FIRST=1 its first
// turn fails with JSON-RPC -32603. Session ids carry the process id, so
// the sessions of a pool's agents differ. Every request it reads is appended
// to the file named by ACP_AGENT_LOG (one JSON object per line, with "pid").
import fs from 'node:fs';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';

const logFile = process.env.ACP_AGENT_LOG;
const gate = process.env.SDK_AGENT_GATE;
const models = ['m-a', 'm-b', 'm-c'];
function log(method, params) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify({ pid: process.pid, method, params }) + '\n');
}
function modelOption(current) {
  return {
    id: 'model', name: 'Model', category: 'model', type: 'select', currentValue: current,
    options: models.map((m) => ({ value: m, name: m })),
  };
}

let made = 0;
let prompts = 0;
const current = new Map(); // session id -> model

const app = acp
  .agent({ name: 'sdk-model-agent' })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    log('initialize', params);
    return { protocolVersion: 1, agentCapabilities: {}, agentInfo: { name: 'sdk-model-agent', version: '1.0.0' }, authMethods: [] };
  })
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    made += 1;
    const sessionId = `sdk-${process.pid}-${made}`;
    current.set(sessionId, models[0]);
    log('session/new', { sessionId });
    return { sessionId, configOptions: [modelOption(models[0])] };
  })
  .onRequest(acp.methods.agent.session.setConfigOption, ({ params }) => {
    log('session/set_config_option', params);
    if (params.configId === 'model') current.set(params.sessionId, params.value);
    return { configOptions: [modelOption(current.get(params.sessionId) ?? models[0])] };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params }) => {
    const text = params.prompt.map((b) => b.text ?? '').join('\n');
    log('session/prompt', { sessionId: params.sessionId, model: current.get(params.sessionId), text });
    prompts += 1;
    if (prompts === 1 && process.env.SDK_AGENT_FAIL_FIRST === '1') throw acp.RequestError.internalError(undefined, 'provider failed');
    if (gate && text.includes('[hold]')) {
      while (!fs.existsSync(gate)) await new Promise((resolve) => setTimeout(resolve, 20));
    }
    return { stopReason: 'end_turn' };
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    log('session/cancel', params);
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
// A turn still held waits on a timer: the agent ends with its connection.
process.exit(0);
