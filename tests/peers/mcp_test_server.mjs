// A small MCP server written with the official SDK, for the client checks.
//   node mcp_test_server.mjs stdio <name>   tools over stdio, each answer naming <name>
//   node mcp_test_server.mjs http <name>    streamable HTTP on a free loopback port (printed as
//                                           "PORT <n>"), requiring "Bearer $MCP_TEST_TOKEN"
// With MCP_EVENT_LOG set, the server appends "start <pid>" to that file when it starts and
// "hold" when a `hold` call begins (that call answers once `release` is called).
import fs from 'node:fs';
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const [mode = 'stdio', name = 'test'] = process.argv.slice(2);

const TOOLS = [
  { name: 'shared_tool', description: 'Says which server answered', inputSchema: { type: 'object', properties: {} } },
  { name: 'empty', description: 'Returns nothing. Really nothing at all.', inputSchema: { type: 'object' } },
  { name: 'fail', description: 'Fails', inputSchema: { type: 'object' } },
  { name: 'fail_prefixed', description: 'Fails with an Error prefix', inputSchema: { type: 'object' } },
  {
    name: 'described',
    description: 'Has parameters',
    inputSchema: {
      type: 'object',
      properties: {
        mode: { type: 'string', enum: ['fast', 'slow'] },
        count: { type: 'integer', description: 'How many' },
        note: { type: 'string', description: 'x'.repeat(81) },
        anything: {},
      },
      required: ['mode', 'count'],
    },
  },
  { name: 'read_graph', description: 'server text', inputSchema: { type: 'object' } },
  { name: 'create_entities', description: 'hidden', inputSchema: { type: 'object' } },
  { name: 'quit', description: 'Ends the server process', inputSchema: { type: 'object' } },
  { name: 'wait', description: 'Waits for ms milliseconds', inputSchema: { type: 'object', properties: { ms: { type: 'number' } } } },
  { name: 'add_entry', description: 'Adds an entry', inputSchema: { type: 'object', properties: { text: { type: 'string' } } } },
  { name: 'hold', description: 'Answers once release is called', inputSchema: { type: 'object' } },
  { name: 'release', description: 'Lets the held calls answer', inputSchema: { type: 'object' } },
  { name: 'accents', inputSchema: { type: 'object' },
    description: 'Récupère les éléments détaillés du rapport trimestriel, les échéances à venir et les écarts budgétaires constatés entre régions' },
];

const eventLog = process.env.MCP_EVENT_LOG;
const logEvent = (line) => { if (eventLog) fs.appendFileSync(eventLog, `${line}\n`); };
logEvent(`start ${process.pid}`);
let releaseHeld = [];

function makeServer() {
  const server = new Server({ name: `test-${name}`, version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: TOOLS }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    switch (req.params.name) {
      case 'shared_tool': return { content: [{ type: 'text', text: `from ${name}` }] };
      case 'empty': return { content: [] };
      case 'fail': return { content: [{ type: 'text', text: 'boom' }], isError: true };
      case 'fail_prefixed': return { content: [{ type: 'text', text: 'Error: already' }], isError: true };
      case 'quit':
        setTimeout(() => process.exit(0), 10);
        return { content: [{ type: 'text', text: 'bye' }] };
      case 'wait':
        await new Promise((r) => setTimeout(r, Number(req.params.arguments?.ms ?? 0)));
        return { content: [{ type: 'text', text: 'waited' }] };
      case 'add_entry': return { content: [{ type: 'text', text: `added by ${name}` }] };
      case 'hold':
        logEvent('hold');
        await new Promise((r) => { releaseHeld.push(r); });
        return { content: [{ type: 'text', text: 'released' }] };
      case 'release': {
        const waiting = releaseHeld;
        releaseHeld = [];
        waiting.forEach((r) => r());
        return { content: [{ type: 'text', text: `released ${waiting.length}` }] };
      }
      default: return { content: [{ type: 'text', text: `called ${req.params.name}` }] };
    }
  });
  return server;
}

if (mode === 'stdio') {
  await makeServer().connect(new StdioServerTransport());
} else {
  const token = process.env.MCP_TEST_TOKEN ?? '';
  const transports = new Map();
  const readBody = (req) => new Promise((resolve) => {
    let data = '';
    req.on('data', (c) => { data += c; });
    req.on('end', () => resolve(data ? JSON.parse(data) : undefined));
  });
  const httpServer = http.createServer(async (req, res) => {
    if (req.headers.authorization !== `Bearer ${token}`) {
      res.writeHead(401, { 'Content-Type': 'application/json' }).end('{"error":"invalid_token"}');
      return;
    }
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      if (sid) { res.writeHead(404).end(); return; }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      await makeServer().connect(transport);
    }
    const body = req.method === 'POST' ? await readBody(req) : undefined;
    await transport.handleRequest(req, res, body);
  });
  httpServer.listen(0, '127.0.0.1', () => console.log(`PORT ${httpServer.address().port}`));
}
