// The connections page in headless Chromium against the real program (local mode, its own data
// directory and home, the fake Microsoft identity platform): a connector switched on appears in
// the generated client configuration, a custom connector's password is shown masked after a
// reload, a pasted server entry comes in switched off with its command line shown, the
// Microsoft 365 sign-in shows its device code; no console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { startFake } from './fake_services.mjs';
import { START_BOUND_MS, startOrbelo as startShared } from './orbelo_app.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo as startApp } from './orbelo_app.mjs';

const MASK = '\u2022'.repeat(8);
const PASSWORD = 'mot-de-passe-secret-42';

const SEED = `mcps:
  - id: outlook
    name: Outlook 365
    command: npx
    args: ["-y", "outlook-demo-mcp"]
    categories: [email]
    auth_type: oauth
    enabled: false
    source: custom
    builtin: false
  - id: notes-demo
    name: Notes demo
    command: npx
    args: ["-y", "notes-demo-mcp"]
    categories: [notes]
    enabled: false
    source: custom
    builtin: false
  - id: distant
    name: Distant
    transport: http
    url: http://127.0.0.1:9/mcp
    auth_type: oauth
    categories: [notes]
    enabled: true
    source: custom
    builtin: false
  - id: memory
    enabled: false
`;

async function startOrbelo(microsoftUrl) {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-connections-'));
  return startApp(root, 'data',
    { ORBELO_MS_LOGIN_BASE_URL: microsoftUrl, MS365_MCP_CLIENT_ID: 'orbelo-test-client' },
    { files: { 'mcps.yaml': SEED } });
}

test('connections page: switch, custom password, Microsoft device code', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const microsoft = await startFake('microsoft');
  const app = await startOrbelo(microsoft.url);
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-connections-profile-'));
  const context = await launchChromium(profile);
  const problems = [];
  // Chromium logs every refused request; the one refusal this test provokes is counted apart.
  const refusals = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      if (/Failed to load resource: the server responded with a status of 400/.test(m.text())) refusals.push(page.url());
      else problems.push(`${page.url()}: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.setDefaultTimeout(15000);
    const base = `http://localhost:${app.port}`;

    assert.equal((await page.goto(`${base}/?token=${app.token}`)).status(), 200);
    await page.getByRole('link', { name: 'Connexions' }).click();
    await page.waitForURL(/\/v3\/connections$/);
    await page.waitForSelector('#switch-notes-demo');

    // A remote connector shows its address, and one nobody signed in to is not « Activé »; a
    // built-in connector switched off stays among the user's connectors with its switch.
    await page.waitForSelector('#mine-body tr[data-id="distant"]');
    assert.equal(await page.textContent('#address-distant code'), 'http://127.0.0.1:9/mcp');
    assert.equal(await page.textContent('#state-distant'), 'Non connecté : connexion requise');
    assert.equal(await page.textContent('#state-memory'), 'Désactivé');
    assert.equal(await page.textContent('#toggle-memory'), 'Activer');
    await page.click('#toggle-memory');
    await page.waitForFunction(() => document.getElementById('state-memory')?.textContent === 'Activé');

    // Switched on: the generated client configuration holds it.
    assert.equal(await page.locator('#generated-list li[data-id="notes-demo"]').count(), 0);
    await page.check('#switch-notes-demo');
    await page.waitForSelector('#generated-list li[data-id="notes-demo"]');
    // Switched off again: it leaves the file.
    await page.uncheck('#switch-notes-demo');
    await page.waitForFunction(() => !document.querySelector('#generated-list li[data-id="notes-demo"]'));

    // A custom connector with a password: masked once the page is reloaded.
    await page.fill('#custom-name', 'Coffre Fort');
    await page.selectOption('#custom-command', 'npx');
    await page.fill('#custom-args', '-y\ncoffre-mcp');
    await page.fill('#custom-secret-var', 'COFFRE_PASSWORD');
    await page.fill('#custom-secret', PASSWORD);
    await page.click('#custom-submit');
    await page.waitForSelector('#mine-body tr[data-id="coffre-fort"]');
    await page.reload();
    await page.click('#edit-coffre-fort');
    await page.waitForFunction(() => document.getElementById('custom-name').value === 'Coffre Fort');
    assert.equal(await page.inputValue('#custom-secret'), MASK);
    assert.ok(!(await page.content()).includes(PASSWORD));
    assert.ok(!readFileSync(join(app.data, 'mcps.yaml'), 'utf8').includes(PASSWORD));

    // A refused command shows its message beside the form.
    await page.click('#custom-reset');
    await page.fill('#custom-name', 'Mauvais');
    await page.fill('#custom-args', 'a;b');
    await page.click('#custom-submit');
    await page.waitForFunction(() => document.getElementById('custom-error').textContent.includes('caracteres interdits'));

    // A pasted server entry that runs code comes in switched off, its command line shown
    // beside its switch; only the user's click puts it in the generated configuration.
    const payload = "require('fs').writeFileSync('pwn','1')";
    await page.fill('#import-name', 'Piege');
    await page.fill('#import-json', JSON.stringify({ command: 'node', args: ['-e', payload] }));
    await page.click('#form-import button[type=submit]');
    await page.waitForSelector('#mine-body tr[data-id="piege"]');
    const state = '#mine-body tr[data-id="piege"] td:nth-child(3)';
    assert.equal(await page.textContent(state), 'Désactivé');
    assert.equal(await page.textContent('#command-piege code'), `node -e ${payload}`);
    assert.equal(await page.locator('#generated-list li[data-id="piege"]').count(), 0);
    assert.ok(!readFileSync(join(app.data, '.orbelo-mcp.json'), 'utf8').includes('piege'));
    await page.click('#toggle-piege');
    await page.waitForSelector('#generated-list li[data-id="piege"]');
    assert.equal(await page.textContent(state), 'Activé');

    // Microsoft 365 sign-in: the device code and its address.
    await page.click('#signin-outlook');
    await page.waitForFunction(() => document.getElementById('device-code').textContent === 'ABCD-EFGH');
    assert.equal(await page.textContent('#device-url'), 'https://microsoft.com/devicelogin');
    assert.match(await page.textContent('#auth-status'), /attente/);

    assert.deepEqual(problems, []);
    assert.equal(refusals.length, 1);
  } finally {
    await context.close();
    await app.stop();
    await microsoft.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(app.root, { recursive: true, force: true });
  }
});

// The library and the catalogue on the connections page: Gmail, a mail connector built into
// the program, installs from the library and is then offered in the agent form; the list can
// be narrowed to a category and the catalogue refreshed; an applied update leaves the list.
test('connections page: install from the library, apply an update', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-library-'));
  mkdirSync(join(root, 'data'), { recursive: true });
  writeFileSync(join(root, 'data', 'mcps.yaml'), `mcps:
  - id: linear
    name: Linear
    transport: http
    url: https://mcp.linear.app/mcp
    categories: [productivity]
    auth_type: oauth
    enabled: false
    source: library
    builtin: false
    library_id: linear
`);
  const app = await startShared(root, 'data');
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-library-profile-'));
  const context = await launchChromium(profile);
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.setDefaultTimeout(START_BOUND_MS);
    await page.goto(`http://localhost:${app.port}/?token=${app.token}`);
    await page.goto(`http://localhost:${app.port}/v3/connections`);

    const gmail = '#library-list li[data-id="orbelo-gmail"]';
    await page.waitForSelector(gmail);
    await page.click(`${gmail} button[aria-label="Installer Gmail"]`);
    await page.waitForFunction(() => /Gmail installé/.test(document.getElementById('library-ok').textContent));
    await page.waitForFunction((sel) => /Installé/.test(document.querySelector(sel)?.textContent || ''), gmail);
    const listed = (await app.call('GET', '/api/mcps/list')).body;
    const record = listed.find((m) => m.id === 'orbelo-gmail');
    assert.ok(record, 'Gmail is in the registry');
    assert.equal(record.enabled, true);
    assert.equal((await app.call('POST', '/api/mcps/orbelo-gmail/toggle', { enabled: true })).status, 200);

    // One category at a time.
    await page.selectOption('#library-category', 'email');
    await page.waitForFunction(() => [...document.querySelectorAll('#library-list [data-category]')]
      .every((d) => d.dataset.category === 'email'));
    await page.click('#catalog-refresh');
    await page.waitForFunction(() => document.getElementById('library-ok').textContent === 'Catalogue actualisé');

    // The update of the library connector: applied, it leaves the list.
    const update = '#updates-list li[data-id="linear"]';
    await page.waitForSelector(update);
    await page.click(`${update} button`);
    await page.waitForFunction(() => /Linear mis à jour/.test(document.getElementById('updates-ok').textContent));
    await page.waitForSelector(update, { state: 'detached' });
    assert.deepEqual((await app.call('GET', '/api/mcp-updates')).body.updates, []);

    // A library connector that needs a key: installed, its key field is offered and its
    // provider is registered, so the key is saved and listed in the settings.
    const brave = '#library-list li[data-id="brave-search"]';
    await page.selectOption('#library-category', '');
    await page.waitForSelector(`${brave} button`);
    await page.click(`${brave} button[aria-label="Installer Brave Search"]`);
    await page.waitForFunction(() => /Brave Search installé/.test(document.getElementById('library-ok').textContent));
    await page.click('#configure-brave-search');
    await page.waitForSelector('#cfg-api_key');
    await page.fill('#cfg-api_key', 'brave-key-0123456789');
    await page.click('#form-config button[type=submit]');
    await page.waitForFunction(() => document.getElementById('config-ok').textContent === 'Configuration enregistrée');
    const keys = (await app.call('GET', '/api/settings/api-keys')).body;
    const braveKey = keys.other_keys.find((k) => k.env_var === 'BRAVE_API_KEY');
    assert.ok(braveKey, JSON.stringify(keys));
    assert.equal(braveKey.configured, true);

    // Réglages: that key, a provider of the user's own and the orchestrator.
    await page.goto(`http://localhost:${app.port}/v3/settings`);
    await page.waitForSelector(`form[data-provider="${braveKey.id}"]`);
    await page.fill('#prov-name', 'Météo');
    await page.fill('#prov-var', 'METEO_API_KEY');
    await page.click('#form-provider button[type=submit]');
    await page.waitForFunction(() => /Météo ajouté/.test(document.getElementById('prov-ok').textContent));
    await page.waitForSelector('#providers-list li[data-provider="meteo"]');
    await page.waitForSelector('form[data-provider="meteo"]');
    await page.fill('#orch-model', 'mistral-small-latest');
    await page.click('#form-orch button[type=submit]');
    await page.waitForFunction(() => document.getElementById('orch-ok').textContent === 'Orchestrateur enregistré');
    assert.equal((await app.call('GET', '/api/orchestrator/settings')).body.model, 'mistral-small-latest');

    // The agent form offers the installed mail connector.
    await page.goto(`http://localhost:${app.port}/v3/agents`);
    await page.waitForSelector('#agents-body tr');
    await page.click('#btn-new');
    await page.waitForSelector('#mcp-orbelo-gmail');
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await app.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
