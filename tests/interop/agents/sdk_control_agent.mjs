// An ACP agent built on the official SDK's stable v1 entry for runs where the
// owner cancels and rotates turns. Sessions are numbered per process
// (`<AGENT_NAME>-s<n>`). A prompt whose text holds "[hold NAME]" waits until
// the file `release-NAME` appears in CONTROL_DIR, or until it is cancelled;
// every other prompt ends at once. A turn that ends by itself reports its
// usage. It offers no native steers (an unknown method is answered
// "Method not found"). Every prompt and every answer is appended to the file
// named by ACP_AGENT_LOG (one JSON object per line), with the "[m NAME]"
// markers the prompt's text holds.
import fs from 'node:fs';
import path from 'node:path';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';

const logFile = process.env.ACP_AGENT_LOG;
const controlDir = process.env.CONTROL_DIR ?? '.';
const name = process.env.AGENT_NAME ?? `agent-${process.pid}`;
const cancelWaitsFor = process.env.CANCEL_WAITS_FOR;
function log(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify({ agent: name, ...entry }) + '\n');
}

function textOf(prompt) {
  return (prompt ?? []).filter((b) => b && b.type === 'text').map((b) => b.text).join('\n');
}
function tagged(text, tag) {
  return [...text.matchAll(new RegExp(`\\[${tag} ([^\\]]+)\\]`, 'g'))].map((m) => m[1]);
}

const cancels = new Map(); // session id -> resolve
let made = 0;

const app = acp
  .agent({ name: 'sdk-control-agent' })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: 1,
    agentCapabilities: {},
    agentInfo: { name: 'sdk-control-agent', version: '1.0.0' },
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, () => {
    made += 1;
    const sessionId = `${name}-s${made}`;
    log({ method: 'session/new', sessionId });
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params }) => {
    const { sessionId } = params;
    const text = textOf(params.prompt);
    const markers = [...new Set(tagged(text, 'm'))].sort();
    const holds = tagged(text, 'hold');
    log({ method: 'session/prompt', sessionId, markers, holds });
    let stopReason = 'end_turn';
    if (holds.length > 0) {
      const release = holds.map((h) => path.join(controlDir, `release-${h}`));
      stopReason = await new Promise((resolve) => {
        const poll = setInterval(() => {
          if (release.some((f) => fs.existsSync(f))) {
            clearInterval(poll);
            cancels.delete(sessionId);
            resolve('end_turn');
          }
        }, 10);
        cancels.set(sessionId, () => {
          clearInterval(poll);
          if (!cancelWaitsFor) return resolve('cancelled');
          const gate = setInterval(() => {
            if (!fs.existsSync(path.join(controlDir, cancelWaitsFor))) return;
            clearInterval(gate);
            resolve('cancelled');
          }, 10);
        });
      });
    }
    log({ method: 'answer', sessionId, markers, stopReason });
    if (stopReason !== 'end_turn') return { stopReason };
    return { stopReason, usage: { inputTokens: 10, outputTokens: 2, totalTokens: 12 } };
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    log({ method: 'session/cancel', sessionId: params.sessionId });
    const resolve = cancels.get(params.sessionId);
    cancels.delete(params.sessionId);
    if (resolve) resolve();
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const connection = app.connect(stream);
await connection.closed;
// A prompt still held keeps its poll running: the agent ends with its stdin.
process.exit(0);
