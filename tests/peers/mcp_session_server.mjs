// A streamable-HTTP MCP server written with the official SDK, for the client's session checks.
//   node mcp_session_server.mjs     prints "PORT <n>" once listening on a free loopback port
// MCP_SESSION_MODE chooses what it does besides serving:
//   forgetful  the tool `forget` makes the server drop every session once it has answered; a
//              request that carries a dropped Mcp-Session-Id gets 404, as the transport says a
//              server does for a session it no longer knows.
//   strict     a request that comes before its session's notifications/initialized is refused
//              (-32602 "Received request before initialization was complete"); the server takes
//              its time over that notification: it waits for the next request of the session
//              (at most HOLD_MS) and answers that one first.
// GET /__stats answers {initializes, initializes_with_session, refused}.
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ErrorCode, ListToolsRequestSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const mode = process.env.MCP_SESSION_MODE ?? 'forgetful';
const HOLD_MS = 500;
const stats = { initializes: 0, initializes_with_session: 0, refused: 0 };
const transports = new Map();  // session id -> transport
const held = new Map();        // session id -> lets a held notification go on

const TOOLS = [
  { name: 'echo', description: 'Repeats its text', inputSchema: { type: 'object', properties: { text: { type: 'string' } } },
    annotations: { readOnlyHint: true } },
  { name: 'forget', description: 'Forgets every session once answered', inputSchema: { type: 'object' },
    annotations: { readOnlyHint: true } },
];

function makeServer() {
  const server = new Server({ name: `session-${mode}`, version: '1.0.0' }, { capabilities: { tools: {} } });
  let initialized = false;
  server.oninitialized = () => { initialized = true; };
  const ready = () => {
    if (mode === 'strict' && !initialized) {
      stats.refused += 1;
      throw new McpError(ErrorCode.InvalidParams, 'Received request before initialization was complete');
    }
  };
  server.setRequestHandler(ListToolsRequestSchema, async () => { ready(); return { tools: TOOLS }; });
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    ready();
    if (req.params.name === 'forget') {
      setImmediate(() => transports.clear());
      return { content: [{ type: 'text', text: 'sessions oubliées' }] };
    }
    return { content: [{ type: 'text', text: `écho: ${req.params.arguments?.text ?? ''}` }] };
  });
  return server;
}

const readBody = (req) => new Promise((resolve) => {
  let data = '';
  req.on('data', (c) => { data += c; });
  req.on('end', () => {
    try { resolve(data ? JSON.parse(data) : undefined); } catch { resolve(undefined); }
  });
});

const httpServer = http.createServer(async (req, res) => {
  if (req.url === '/__stats') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(stats));
    return;
  }
  const sid = req.headers['mcp-session-id'];
  const body = req.method === 'POST' ? await readBody(req) : undefined;
  const messages = Array.isArray(body) ? body : body ? [body] : [];
  if (messages.some((m) => m?.method === 'initialize')) {
    stats.initializes += 1;
    if (sid) stats.initializes_with_session += 1;
  }
  let transport = sid ? transports.get(sid) : undefined;
  if (!transport) {
    if (sid) {
      res.writeHead(404, { 'Content-Type': 'application/json' })
        .end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32001, message: 'Session not found' }, id: null }));
      return;
    }
    const created = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => transports.set(id, created),
    });
    await makeServer().connect(created);
    transport = created;
  }
  if (mode === 'strict' && sid) {
    if (messages.some((m) => m?.method === 'notifications/initialized')) {
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, HOLD_MS);
        held.set(sid, () => { clearTimeout(timer); resolve(); });
      });
      held.delete(sid);
    } else if (held.has(sid)) {
      // The notification goes on once this request has had its answer.
      res.on('close', held.get(sid));
      await transport.handleRequest(req, res, body);
      return;
    }
  }
  await transport.handleRequest(req, res, body);
});
httpServer.listen(0, '127.0.0.1', () => console.log(`PORT ${httpServer.address().port}`));
