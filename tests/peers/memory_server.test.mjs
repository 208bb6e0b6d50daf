// The memory routes of the real program and the published memory MCP server on one
// memory.jsonl, the server driven by the official SDK client: what the routes write the server
// reads, and what the server adds survives a later edit through the routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startOrbelo } from './orbelo_app.mjs';

const require = createRequire(import.meta.url);
const MEMORY_SERVER = join(require.resolve('@modelcontextprotocol/server-memory/package.json'), '..', 'dist', 'index.js');

async function tool(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.notEqual(r.isError, true, JSON.stringify(r.content));
  return JSON.parse(r.content[0].text);
}

test('routes and the npm memory server share memory.jsonl', async () => {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-memory-'));
  const app = await startOrbelo(root);
  const client = new Client({ name: 'peer-check', version: '1.0.0' });
  try {
    const ok = async (method, path, body) => {
      const r = await app.call(method, path, body);
      assert.equal(r.status, 200, `${method} ${path}: ${r.text}`);
      assert.equal(r.body.ok, true);
      return r.body;
    };
    await ok('POST', '/api/memory', { name: 'Léa', entityType: 'personne', observations: ['joue du piano'] });
    await ok('POST', '/api/memory', { name: 'Orbelo', entityType: 'projet' });
    await ok('POST', '/api/memory/relations', { from: 'Léa', to: 'Orbelo', relationType: 'contribue à' });

    await client.connect(new StdioClientTransport({
      command: process.execPath,
      args: [MEMORY_SERVER],
      env: { PATH: process.env.PATH, HOME: root, MEMORY_FILE_PATH: join(app.data, 'memory.jsonl') },
      stderr: 'ignore',
    }));
    const graph = await tool(client, 'read_graph');
    assert.deepEqual(graph.entities.map((e) => [e.name, e.entityType, e.observations]),
      [['Léa', 'personne', ['joue du piano']], ['Orbelo', 'projet', []]]);
    assert.deepEqual(graph.relations.map((r) => [r.from, r.relationType, r.to]), [['Léa', 'contribue à', 'Orbelo']]);
    const found = await tool(client, 'search_nodes', { query: 'piano' });
    assert.deepEqual(found.entities.map((e) => e.name), ['Léa']);

    // The server adds what an agent learnt; the routes see it and keep it through their edits.
    await tool(client, 'create_entities', { entities: [{ name: 'Acme', entityType: 'entreprise', observations: ['client depuis 2024'] }] });
    await tool(client, 'add_observations', { observations: [{ entityName: 'Léa', contents: ['préfère le thé'] }] });
    const seen = (await app.call('GET', '/api/memory/Acme')).body;
    assert.deepEqual(seen.entity.observations, ['client depuis 2024']);

    await ok('PUT', `/api/memory/${encodeURIComponent('Léa')}`, { name: 'Léa Martin' });
    await ok('POST', '/api/memory/Orbelo/observations', { observation: 'assistant vocal' });

    const after = await tool(client, 'read_graph');
    const byName = Object.fromEntries(after.entities.map((e) => [e.name, e.observations]));
    assert.deepEqual(byName, {
      'Léa Martin': ['joue du piano', 'préfère le thé'],
      Orbelo: ['assistant vocal'],
      Acme: ['client depuis 2024'],
    });
    assert.deepEqual(after.relations.map((r) => [r.from, r.relationType, r.to]), [['Léa Martin', 'contribue à', 'Orbelo']]);
    const renamed = await tool(client, 'search_nodes', { query: 'Martin' });
    assert.deepEqual(renamed.entities.map((e) => e.name), ['Léa Martin']);

    // The tool sets the program declares for its memory connector are the published server's tools.
    const sets = (await ok('GET', '/api/mcps/memory/tool-sets')).tool_sets;
    const declared = sets.flatMap((s) => s.tools).sort();
    const offered = (await client.listTools()).tools.map((t) => t.name).sort();
    assert.deepEqual(declared, offered);
  } finally {
    await client.close().catch(() => {});
    await app.stop();
    rmSync(root, { recursive: true, force: true });
  }
});
