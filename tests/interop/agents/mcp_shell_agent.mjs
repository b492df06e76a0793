// A minimal outside ACP agent on the official SDK's stable v1 entry: on each
// prompt it starts the first MCP server named in session/new with the MCP
// SDK's stdio client, calls its "shell" tool with the command read from the
// file SHELL_AGENT_COMMAND_FILE names, closes the server and ends the turn.
import fs from 'node:fs';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const sessions = new Map(); // session id -> { cwd, mcpServers }
let next = 0;

async function runShell(server, cwd, command) {
  const env = Object.fromEntries((server.env ?? []).map(({ name, value }) => [name, value]));
  const transport = new StdioClientTransport({
    command: server.command,
    args: server.args ?? [],
    env: { PATH: process.env.PATH ?? '', HOME: process.env.HOME ?? '', TMPDIR: process.env.TMPDIR ?? '/tmp', ...env },
    cwd,
    stderr: 'inherit',
  });
  const mcp = new Client({ name: 'mcp-shell-agent', version: '1.0.0' });
  await mcp.connect(transport);
  try {
    return await mcp.callTool({ name: 'shell', arguments: { command } });
  } finally {
    await mcp.close();
  }
}

const app = acp
  .agent({ name: 'mcp-shell-agent' })
  .onRequest(acp.methods.agent.initialize, () => ({
    protocolVersion: 1,
    agentCapabilities: {},
    agentInfo: { name: 'mcp-shell-agent', version: '1.0.0' },
    authMethods: [],
  }))
  .onRequest(acp.methods.agent.session.new, ({ params }) => {
    next += 1;
    const sessionId = `shell-session-${next}`;
    sessions.set(sessionId, { cwd: params.cwd, mcpServers: params.mcpServers ?? [] });
    return { sessionId };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const session = sessions.get(params.sessionId);
    const server = session?.mcpServers.find((s) => s.command);
    if (!server) return { stopReason: 'refusal' };
    const command = fs.readFileSync(process.env.SHELL_AGENT_COMMAND_FILE, 'utf8').trim();
    const result = await runShell(server, session.cwd, command);
    const text = (result.content ?? []).map((c) => c.text ?? '').join('');
    await client.notify('session/update', {
      sessionId: params.sessionId,
      update: { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text } },
    });
    return { stopReason: result.isError ? 'refusal' : 'end_turn' };
  })
  .onNotification(acp.methods.agent.session.cancel, () => {});

const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
await connection.closed;
