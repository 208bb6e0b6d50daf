// Stand-in for the Google Workspace MCP connector's sign-in, written with the official SDK: its
// tool start_google_auth answers an authorisation address (GOOGLE_ACCOUNTS_URL) whose redirect
// is this process's own loopback receiver; the receiver writes the account's credentials file
// into the shared folder of the home directory, as the connector does once the user signed in.
import http from 'node:http';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const receiver = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const code = url.searchParams.get('code');
  if (url.pathname !== '/oauth2callback' || !code) {
    res.writeHead(400);
    res.end();
    return;
  }
  const dir = join(process.env.HOME, '.google_workspace_mcp', 'credentials');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'new@example.com.json'), JSON.stringify({ token: `gw-${code}` }), { mode: 0o600 });
  res.writeHead(200, { 'content-type': 'text/plain' });
  res.end('ok');
});
await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
const port = receiver.address().port;

const server = new Server({ name: 'google-workspace-stub', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: [{
    name: 'start_google_auth',
    description: 'Starts the Google sign-in',
    inputSchema: { type: 'object', properties: { user_google_email: { type: 'string' }, service_name: { type: 'string' } } },
  }],
}));
server.setRequestHandler(CallToolRequestSchema, async () => {
  const q = new URLSearchParams({
    client_id: process.env.STUB_CLIENT_ID || '', redirect_uri: `http://127.0.0.1:${port}/oauth2callback`,
    response_type: 'code', code_challenge: 'stub-challenge', code_challenge_method: 'S256', state: 'stub', scope: 'email',
  });
  return { content: [{ type: 'text', text: `Open the link below.\nAuthorization URL: ${process.env.GOOGLE_ACCOUNTS_URL}/o/oauth2/v2/auth?${q} then come back.` }] };
});
await server.connect(new StdioServerTransport());
