// orbelo -m orbelo_system_mcp driven by the official MCP SDK client over stdio, on a temporary
// home with a stand-in xdg-open that records its argument vector.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const exe = process.env.ORBELO_EXECUTABLE;
let home, bin, log, client;

function write(rel, text, ageSeconds = 0) {
  const p = path.join(home, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, text);
  if (ageSeconds) {
    const t = new Date(Date.now() - ageSeconds * 1000);
    fs.utimesSync(p, t, t);
  }
  return p;
}

async function call(name, args = {}) {
  const r = await client.callTool({ name, arguments: args });
  assert.equal(r.content.length, 1);
  assert.equal(r.content[0].type, 'text');
  return JSON.parse(r.content[0].text);
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'orbelo-sys-'));
  bin = path.join(home, 'bin-stand-ins');
  log = path.join(home, 'xdg-open.log');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'),
    `#!/bin/sh\nfor a in "$@"; do printf '%s\\0' "$a"; done >> "${log}"\nprintf '\\n' >> "${log}"\n`, { mode: 0o755 });
  client = new Client({ name: 'peer-check', version: '1.0.0' });
  await client.connect(new StdioClientTransport({
    command: exe,
    args: ['-m', 'orbelo_system_mcp'],
    env: { HOME: home, PATH: `${bin}:/usr/bin:/bin`, XDG_DATA_HOME: path.join(home, 'data'),
           XDG_DATA_DIRS: path.join(home, 'nothing'), XDG_CONFIG_HOME: path.join(home, 'config') },
    stderr: 'inherit',
  }));
});

after(async () => {
  await client?.close();
  fs.rmSync(home, { recursive: true, force: true });
});

test('identity, instructions and the six tools in order', async () => {
  assert.equal(client.getServerVersion().name, 'orbelo-system');
  assert.equal(client.getServerVersion().version, '0.1.0');
  assert.match(client.getInstructions(), /^# Orbelo System — controle systeme par la voix\n/);
  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name),
    ['open_app', 'open_path', 'find_files', 'open_settings', 'list_settings_panels', 'system_info']);
  const find = tools.find((t) => t.name === 'find_files');
  assert.deepEqual(find.inputSchema.required, ['query']);
  assert.equal(find.inputSchema.properties.max_results.maximum, 20);
});

test('find_files lists the newest first', async () => {
  write('Documents/budget-2025.ods', 'a', 5000);
  write('Desktop/budget-final.ods', 'b', 60);
  write('Downloads/budget-brouillon.ods', 'c', 600);
  const r = await call('find_files', { query: 'BUDGET', max_results: 3 });
  assert.equal(r.status, 'ok');
  assert.deepEqual(r.results.map((h) => h.name), ['budget-final.ods', 'budget-brouillon.ods', 'budget-2025.ods']);
  assert.ok(r.results[0].modified > r.results[1].modified);
});

test('open_path hands the path to xdg-open as one argument and refuses what it must', async () => {
  const doc = write('Documents/note de réunion.txt', 'x');
  assert.deepEqual(await call('open_path', { target: doc }), { status: 'opened', path: doc });
  const recorded = fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
  assert.deepEqual(recorded[recorded.length - 1].split('\0').filter(Boolean), [doc]);

  write('.ssh/id_rsa', 'k');
  fs.symlinkSync(path.join(home, '.ssh'), path.join(home, 'Documents', 'cles'));
  assert.equal((await call('open_path', { target: '~/.ssh/id_rsa' })).status, 'blocked');
  const viaLink = await call('open_path', { target: path.join(home, 'Documents', 'cles', 'id_rsa') });
  assert.equal(viaLink.status, 'blocked');
  const script = write('Documents/installer.sh', '#!/bin/sh\n');
  assert.equal((await call('open_path', { target: script })).status, 'blocked');
  const exeFile = write('Documents/outil', '#!/bin/sh\n');
  fs.chmodSync(exeFile, 0o755);
  assert.equal((await call('open_path', { target: exeFile })).status, 'blocked');
  assert.deepEqual(await call('open_path', {}), { status: 'error', error: "Argument manquant : 'target'" });
  const missing = await call('open_path', { target: '~/rien.pdf' });
  assert.deepEqual(missing, { status: 'not_found', target: path.join(home, 'rien.pdf') });
});

test('the other tools answer with their statuses', async () => {
  assert.deepEqual(await call('open_app', { name: '  ' }), { status: 'not_found', query: '  ' });
  assert.deepEqual(await call('list_settings_panels'), { panels: [] });
  const panel = await call('open_settings', { panel: 'bluetooth' });
  assert.equal(panel.status, 'unknown_panel');
  const battery = await call('system_info', { what: 'Battery' });
  assert.equal(battery.field, 'battery');
  assert.equal(typeof battery.available, 'boolean');
  assert.equal((await call('system_info', { what: 'cpu' })).status, 'unknown_field');
  assert.deepEqual(await call('nope'), { status: 'error', error: 'Unknown tool: nope' });
});
