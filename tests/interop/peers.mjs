// The independent peers the end-to-end runs (tests/e2e) use, re-exported from
// here so that they resolve against this folder's installed packages.
export * as acp from '@agentclientprotocol/sdk';
export { Client as McpClient } from '@modelcontextprotocol/sdk/client/index.js';
export { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
export { finalizeEvent, verifyEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
export * as nip19 from 'nostr-tools/nip19';
export * as nip44 from 'nostr-tools/nip44';
export * as nip98 from 'nostr-tools/nip98';
export { default as WebSocket } from 'ws';
