// orbelo -m orbelo_kadrel_mcp driven by the official MCP SDK client over stdio, against the real
// program in local mode on a data directory of its own: the tool list, an agent and a connector
// created, changed and deleted, ids built to leave their path segment, and the program restarted
// (new token, another port) between two calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { listenWhenFree, portFree, startOrbelo } from './orbelo_app.mjs';
import { SANITIZER_ENV } from './sanitizer_env.mjs';

const TOOLS = [
  'list_agents', 'get_agent', 'create_agent', 'create_group', 'update_agent', 'delete_agent', 'archive_agent',
  'restore_agent', 'get_available_hotkeys', 'list_groups', 'add_to_group', 'remove_from_group', 'list_packages',
  'list_mcps', 'get_mcp', 'browse_mcp_library', 'install_mcp', 'get_mcp_config', 'configure_mcp', 'start_mcp_auth',
  'poll_mcp_auth', 'toggle_mcp', 'add_mcp', 'delete_mcp', 'list_mcp_tools', 'test_mcp', 'get_mcp_suggested_agents',
  'reinstall_mcp', 'list_projects', 'create_project', 'get_project', 'update_project', 'delete_project',
  'upload_script', 'validate_script', 'list_connector_scripts', 'list_project_secrets', 'set_project_secret',
  'delete_project_secret', 'list_automations', 'create_automation', 'get_automation', 'update_automation',
  'delete_automation', 'run_automation_now', 'get_automation_runs', 'get_automation_webhook_url', 'get_settings',
  'update_settings', 'get_orbelo_status',
];

let root, app, client;

async function call(name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  assert.ok(!r.isError, r.content[0].text);
  return JSON.parse(r.content[0].text);
}

async function agentStored(id) {
  return (await app.call('GET', `/api/agents/${encodeURIComponent(id)}`)).body;
}

before(async () => {
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'orbelo-kadrel-'));
  app = await startOrbelo(root);
  client = new Client({ name: 'peer-check', version: '1.0.0' });
  await client.connect(new StdioClientTransport({
    command: process.env.ORBELO_EXECUTABLE,
    args: ['-m', 'orbelo_kadrel_mcp'],
    env: { PATH: process.env.PATH, ...SANITIZER_ENV, HOME: root, ORBELO_DATA_DIR: app.data },
    stderr: 'inherit',
  }));
});

after(async () => {
  await client?.close();
  await app?.stop();
  fs.rmSync(root, { recursive: true, force: true });
});

test('identity, guide and the 50 tools in order', async () => {
  assert.deepEqual(client.getServerVersion(), { name: 'orbelo-kadrel', version: '2.0.0' });
  const guide = client.getInstructions();
  assert.match(guide, /^# Orbelo Kadrel — Guide de configuration\n/);
  assert.ok(guide.includes('1. JAMAIS inventer une cle API, un token ou un secret. Toujours demander a l\'utilisateur.'));
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name), TOOLS);
  const group = tools.find((t) => t.name === 'create_group');
  assert.deepEqual(group.inputSchema.required, ['name']);
  assert.equal(group.inputSchema.properties.max_writes.maximum, 6);
  assert.deepEqual(group.inputSchema.properties.agents.items.required, ['name']);

  const missing = await client.callTool({ name: 'get_agent', arguments: {} });
  assert.equal(missing.isError, true);
  assert.match(missing.content[0].text, /'agent_id' est requis/);
  assert.deepEqual(await call('nope'), { ok: false, error: 'Unknown tool: nope' });

  // The base pack as the guide tells it is the one this program installs: every key its
  // agents hold, by their names, and the connectors switched on.
  const start = guide.indexOf('## Pack de base');
  const section = guide.slice(start, guide.indexOf('\n## ', start + 1));
  const agents = (await app.call('GET', '/api/agents')).body;
  const bound = agents.filter((a) => a.hotkey);
  assert.ok(bound.length > 0);
  const named = new Set([...section.matchAll(/\((ctrl\+[^,)]+)/g)].map((m) => m[1]));
  assert.deepEqual([...named].sort(), [...new Set(bound.map((a) => a.hotkey))].sort());
  for (const a of bound) assert.ok(section.includes(`${a.name} (${a.hotkey}`), `${a.name} (${a.hotkey}) in the guide`);
  const enabled = (await app.call('GET', '/api/mcps/list')).body.filter((m) => m.enabled).map((m) => m.id);
  const line = /Connecteurs actifs par defaut : (.+)\./.exec(section);
  assert.ok(line, section);
  assert.deepEqual(line[1].split(' et ').sort(), enabled.sort());
});

test('what the guide and the tool descriptions name exists and is accepted', async () => {
  const guide = client.getInstructions();
  const { tools } = await client.listTools();
  // Every connector id the sign-in reminder names is one this program knows.
  const start = guide.indexOf('## Auth OAuth');
  const reminder = guide.slice(start);
  const ids = [...reminder.matchAll(/\*\*[^*(]+\(([a-z0-9-]+)\)\*\*/g)].map((m) => m[1]);
  assert.ok(ids.length >= 2, reminder);
  const library = (await app.call('GET', '/api/mcps/library')).body.library;
  for (const id of ids) assert.ok(id in library, `${id}, named by the guide, is in the library`);
  const installExample = tools.find((t) => t.name === 'install_mcp').inputSchema.properties.mcp_id.description;
  for (const id of /\(ex: ([^)]+)\)/.exec(installExample)[1].split(', '))
    assert.ok(id in library, `${id}, the install_mcp example, is in the library`);
  // update_settings offers only what the program changes.
  const settings = tools.find((t) => t.name === 'update_settings').inputSchema.properties;
  assert.equal(settings.language, undefined);

  // The configure_mcp example, as the description gives it, is accepted by the files connector.
  const described = tools.find((t) => t.name === 'configure_mcp').inputSchema.properties.values.description;
  const example = JSON.parse(/\(ex: (\{.*\})\)/.exec(described)[1]);
  const folder = fs.mkdtempSync(path.join(root, 'dossier-'));
  example.folders = [folder];
  assert.equal((await call('install_mcp', { mcp_id: 'filesystem' })).ok, true);
  const configured = await call('configure_mcp', { mcp_id: 'filesystem', values: example });
  assert.equal(configured.ok, true, JSON.stringify(configured));

  // A connector that works is never told to be reinstalled: the memory connector declares its tools.
  const memory = await call('test_mcp', { mcp_id: 'memory' });
  assert.doesNotMatch(memory.diagnosis, /reinstall/, JSON.stringify(memory));
  assert.equal(memory.ready, true, JSON.stringify(memory));
  assert.equal(memory.tool_count, 9, JSON.stringify(memory));

  // The mail connector's next step is its sign-in, as the guide's reminder says.
  const gmail = await call('install_mcp', { mcp_id: 'orbelo-gmail' });
  assert.equal(gmail.ok, true, JSON.stringify(gmail));
  assert.equal(gmail.next_step, "Appelez start_mcp_auth(mcp_id='orbelo-gmail') pour lancer l'authentification.");
  assert.ok(reminder.includes('start_mcp_auth("orbelo-gmail")'), reminder);
});

test('a setting the program does not change is said not applied', async () => {
  const alone = await call('update_settings', { language: 'en' });
  assert.equal(alone.ok, false, JSON.stringify(alone));
  assert.deepEqual(alone.not_applied, ['language']);
  assert.match(alone.error, /language/);

  const mixed = await call('update_settings', { language: 'en', audio: { max_recording_seconds: 120, bitrate: 9 } });
  assert.equal(mixed.ok, true, JSON.stringify(mixed));
  assert.deepEqual(mixed.not_applied, ['language', 'audio.bitrate']);
  assert.match(mixed.warning, /language, audio\.bitrate/);
  assert.equal(mixed.settings.audio.max_recording_seconds, 120);

  const applied = await call('update_settings', { audio: { max_recording_seconds: 90 } });
  assert.equal(applied.ok, true);
  assert.equal(applied.not_applied, undefined);
  assert.equal((await call('get_settings')).audio.max_recording_seconds, 90);
});

test('an agent created, changed and deleted through the tools', async () => {
  const created = await call('create_agent', {
    name: 'Lecteur kadrel', system_prompt: 'Lis le texte et resume-le.', voice: false, output_mode: 'paste',
  });
  assert.equal(created.ok, true, JSON.stringify(created));
  const id = created.agent.id;
  let stored = (await agentStored(id)).agent;
  assert.equal(stored.requires_voice, false);
  assert.equal(stored.capture_screenshot, 'never');
  assert.equal(stored.output_mode, 'paste');
  assert.equal(stored.llm_tier, 'thinking');
  const listing = await call('list_agents');
  assert.ok(listing.agents.some((a) => a.id === id && a.name === 'Lecteur kadrel'));

  const updated = await call('update_agent', { agent_id: id, name: 'Lecteur renomme', write_mode: 'ask', max_writes: 2 });
  assert.equal(updated.ok, true, JSON.stringify(updated));
  stored = (await agentStored(id)).agent;
  assert.equal(stored.name, 'Lecteur renomme');
  assert.equal(stored.write_mode, 'ask');
  assert.equal(stored.max_writes, 2);
  const refused = await call('update_agent', { agent_id: id, name: 'x'.repeat(201) });
  assert.equal(refused.ok, false);
  assert.equal((await agentStored(id)).agent.name, 'Lecteur renomme');

  assert.equal((await call('delete_agent', { agent_id: id })).ok, true);
  assert.deepEqual(await call('get_agent', { agent_id: id }), { ok: false, error: 'Agent not found' });
});

test('a connector added, switched off and deleted through the tools', async () => {
  const server = fileURLToPath(new URL('mcp_test_server.mjs', import.meta.url));
  const added = await call('add_mcp', {
    name: 'Outil kadrel', command: 'node', args: [server, 'stdio', 'kadrel'], description: 'Outil de test',
  });
  assert.equal(added.ok, true, JSON.stringify(added));
  const id = added.mcp.id;
  const got = await call('get_mcp', { mcp_id: id });
  assert.equal(got.mcp.name, 'Outil kadrel');
  assert.equal(got.mcp.command, 'node');

  assert.deepEqual(await call('toggle_mcp', { mcp_id: id, enabled: false }), { ok: true, enabled: false });
  const listed = (await call('list_mcps')).mcps.find((m) => m.id === id);
  assert.equal(listed.enabled, false);
  const checked = await call('test_mcp', { mcp_id: id });
  assert.equal(checked.ready, false);
  assert.equal(checked.diagnosis, 'Connecteur desactive — appelez toggle_mcp(enabled=true).');

  assert.equal((await call('delete_mcp', { mcp_id: id })).ok, true);
  assert.deepEqual(await call('get_mcp', { mcp_id: id }), { ok: false, error: 'MCP not found' });

  // Switched on, with a server file that does not exist: nothing says it has a tool.
  const ghost = await call('add_mcp', {
    name: 'Outil fantome', command: 'node', args: [path.join(root, 'absent.mjs')], description: 'Introuvable',
  });
  assert.equal(ghost.ok, true, JSON.stringify(ghost));
  await call('toggle_mcp', { mcp_id: ghost.mcp.id, enabled: true });
  const missing = await call('test_mcp', { mcp_id: ghost.mcp.id });
  assert.equal(missing.enabled, true, JSON.stringify(missing));
  assert.equal(missing.ready, false, JSON.stringify(missing));
  await call('delete_mcp', { mcp_id: ghost.mcp.id });
});

test('an id built to leave its path segment stays in it', async () => {
  const target = (await call('create_agent', { name: 'Cible kadrel' })).agent.id;
  const settingsBefore = (await app.call('GET', '/api/settings')).body;
  for (const bad of [`${target}.`, `../agents/${target}`, `..\\agents\\${target}`, '../settings',
    `x/../${target}`, '', '\u0000']) {
    const r = await call('delete_agent', { agent_id: bad });
    assert.equal(r.ok, false, bad);
    assert.match(r.error, /^Identifiant invalide \(agent_id\)/, bad);
    const u = await call('update_agent', { agent_id: bad, name: 'Pris' });
    assert.equal(u.ok, false, bad);
  }
  // Characters with a meaning in an address reach the route as part of the id.
  for (const odd of ['a b?include_archived=true#x', '%2E%2E%2Fsettings', `${target}%00`]) {
    assert.deepEqual(await call('get_agent', { agent_id: odd }), { ok: false, error: 'Agent not found' }, odd);
    assert.deepEqual(await call('delete_agent', { agent_id: odd }), { ok: false, error: 'Agent not found' }, odd);
  }
  assert.equal((await agentStored(target)).agent.name, 'Cible kadrel');
  assert.deepEqual((await app.call('GET', '/api/settings')).body, settingsBefore);
  await call('delete_agent', { agent_id: target });
});

test('the program restarted between two calls, on another port then on the same', async () => {
  const before = await call('get_orbelo_status');
  assert.notEqual(before.ok, false, JSON.stringify(before));
  const kept = (await call('create_agent', { name: 'Survivant kadrel' })).agent.id;

  // Its old port held while it starts again, so that it takes another one; its token is new.
  const oldPort = app.port, oldToken = app.token;
  await app.stop();
  const holder = await listenWhenFree(net.createServer((s) => s.destroy()), oldPort);
  app = await startOrbelo(root);
  await new Promise((resolve) => holder.close(resolve));
  assert.notEqual(app.port, oldPort);
  assert.notEqual(app.token, oldToken);
  const moved = await call('get_agent', { agent_id: kept });
  assert.equal(moved.ok, true, JSON.stringify(moved));

  // Again without holding the port: the same one (in this check's own network namespace
  // nothing else takes the range, so the first free port is the old one), another token.
  const movedToken = app.token;
  await app.stop();
  await portFree(oldPort);
  app = await startOrbelo(root);
  assert.equal(app.port, oldPort);
  assert.notEqual(app.token, movedToken);
  const again = await call('delete_agent', { agent_id: kept });
  assert.equal(again.ok, true, JSON.stringify(again));
});
