// A streamable-HTTP MCP server protected by the official SDK's own OAuth server support: the
// SDK's router serves discovery (authorization-server and protected-resource metadata),
// dynamic client registration, the authorize and token endpoints with PKCE; its bearer
// middleware guards /mcp and answers 401 with the resource-metadata hint. The provider below
// keeps clients, codes and tokens in memory and shows a consent page with two buttons.
//   node mcp_oauth_server.mjs        prints "PORT <n>" once listening on a free loopback port
// Environment: OAUTH_TOKEN_TTL (seconds, default 3600).
// Control: POST /__control/expire-access makes every issued access token invalid at once (the
// client still believes it valid), so the next call gets a 401 and must refresh.
import { randomUUID } from 'node:crypto';
import express from 'express';
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidTokenError, InvalidGrantError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const TTL = Number(process.env.OAUTH_TOKEN_TTL || 3600);

const clients = new Map();
const pending = new Map();  // consent request id -> { client, params }
const codes = new Map();    // code -> { client, params }
const access = new Map();   // access token -> { clientId, scopes, expiresAt }
const refresh = new Map();  // refresh token -> clientId
const counters = { issued: 0, refreshed: 0, mcp401: 0 };

function issue(clientId, scopes) {
  const token = randomUUID();
  const refreshToken = randomUUID();
  access.set(token, { clientId, scopes, expiresAt: Math.floor(Date.now() / 1000) + TTL });
  refresh.set(refreshToken, clientId);
  counters.issued += 1;
  return { access_token: token, token_type: 'bearer', expires_in: TTL, refresh_token: refreshToken, scope: scopes.join(' ') };
}

const provider = {
  get clientsStore() {
    return {
      getClient: (id) => clients.get(id),
      registerClient: (client) => { clients.set(client.client_id, client); return client; },
    };
  },
  async authorize(client, params, res) {
    const rid = randomUUID();
    pending.set(rid, { client, params });
    res.type('html').send(`<!doctype html><html><body><h1>Autoriser ${client.client_name ?? ''} ?</h1>
<a id="approve" href="/consent?rid=${rid}&ok=1">Autoriser</a>
<a id="deny" href="/consent?rid=${rid}&ok=0">Refuser</a></body></html>`);
  },
  async challengeForAuthorizationCode(client, code) {
    const entry = codes.get(code);
    if (!entry || entry.client.client_id !== client.client_id) throw new InvalidGrantError('unknown code');
    return entry.params.codeChallenge;
  },
  async exchangeAuthorizationCode(client, code) {
    const entry = codes.get(code);
    if (!entry || entry.client.client_id !== client.client_id) throw new InvalidGrantError('unknown code');
    codes.delete(code);
    return issue(client.client_id, entry.params.scopes ?? []);
  },
  async exchangeRefreshToken(client, token) {
    if (refresh.get(token) !== client.client_id) throw new InvalidGrantError('unknown refresh token');
    refresh.delete(token);
    counters.refreshed += 1;
    return issue(client.client_id, []);
  },
  async verifyAccessToken(token) {
    const entry = access.get(token);
    if (!entry || entry.expiresAt < Date.now() / 1000) throw new InvalidTokenError('invalid token');
    return { token, clientId: entry.clientId, scopes: entry.scopes, expiresAt: entry.expiresAt };
  },
};

function makeServer() {
  const server = new Server({ name: 'oauth-protected', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: [{ name: 'whoami', description: 'Names the signed-in client', inputSchema: { type: 'object' } }],
  }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => ({
    content: [{ type: 'text', text: `client ${req.params.name}` }],
  }));
  return server;
}

const app = express();
const listener = app.listen(0, '127.0.0.1', () => {
  const base = `http://localhost:${listener.address().port}`;
  const mcpUrl = new URL(`${base}/mcp`);
  app.use(express.json());
  app.use(mcpAuthRouter({ provider, issuerUrl: new URL(base), resourceServerUrl: mcpUrl }));
  app.get('/consent', (req, res) => {
    const entry = pending.get(String(req.query.rid));
    if (!entry) return res.status(400).send('unknown request');
    pending.delete(String(req.query.rid));
    const target = new URL(entry.params.redirectUri);
    if (req.query.ok === '1') {
      const code = randomUUID();
      codes.set(code, entry);
      target.searchParams.set('code', code);
    } else {
      target.searchParams.set('error', 'access_denied');
    }
    if (entry.params.state !== undefined) target.searchParams.set('state', entry.params.state);
    res.redirect(target.href);
  });
  app.post('/__control/expire-access', (_req, res) => {
    for (const entry of access.values()) entry.expiresAt = 0;
    res.json({ ok: true });
  });
  app.get('/__control/counters', (_req, res) => res.json(counters));
  const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl) });
  app.post('/mcp', (req, res, next) => {
    res.on('finish', () => { if (res.statusCode === 401) counters.mcp401 += 1; });
    next();
  }, bearer, async (req, res) => {
    const server = makeServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => { transport.close(); server.close(); });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  process.stdout.write(`PORT ${listener.address().port}\n`);
});
