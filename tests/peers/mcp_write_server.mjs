// A small MCP server written with the official SDK whose tools read and write a notes file
// ($NOTES_FILE), for the agent engine's write-policy checks.
import fs from 'node:fs';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

const file = process.env.NOTES_FILE;
const read = () => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '');
const text = (t) => ({ content: [{ type: 'text', text: t }] });

const TOOLS = [
  { name: 'list_notes', description: 'Lists the notes', inputSchema: { type: 'object' },
    annotations: { readOnlyHint: true } },
  { name: 'add_note', description: 'Adds a note',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] } },
  { name: 'tidy', description: 'Empties the notes', inputSchema: { type: 'object' },
    annotations: { readOnlyHint: false, destructiveHint: true } },
  // A read whose name holds "run": nothing in its name or hints says it writes.
  { name: 'run_report', description: 'Counts the notes', inputSchema: { type: 'object' } },
];

const server = new Server({ name: 'notes', version: '1.0.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: TOOLS }));
server.setRequestHandler(CallToolRequestSchema, async (req) => {
  switch (req.params.name) {
    case 'list_notes': return text(read() || '(aucune note)');
    case 'add_note': fs.appendFileSync(file, `${req.params.arguments?.text ?? ''}\n`); return text('Note ajoutée');
    case 'tidy': fs.writeFileSync(file, ''); return text('Notes vidées');
    case 'run_report': return text(`Rapport : ${read().split('\n').filter(Boolean).length} note(s)`);
    default: return { content: [{ type: 'text', text: 'unknown tool' }], isError: true };
  }
});
await server.connect(new StdioServerTransport());
