// The agents page in headless Chromium against the real program (local mode, its own data
// directory, the fake Mistral API), opened through the bootstrap link: an agent made with a
// pool hotkey and a connector is bound, runs a typed request whose answer shows in the page,
// is archived and restored; an agent is installed from the library; no console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { startFake } from './fake_services.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo as startApp } from './orbelo_app.mjs';
import { SLOWDOWN } from './sanitizer_env.mjs';

const BOUND_MS = 30000 * SLOWDOWN;
const KEY = 'test-mistral-key-0123456789';
const ANSWER = 'Il fait beau à Lyon aujourd\'hui.';

async function startOrbelo(mistralUrl) {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-agents-page-'));
  return startApp(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistralUrl, MISTRAL_API_KEY: KEY });
}

function completion(content) {
  return { id: 'cmpl-page', object: 'chat.completion', created: 0, model: 'mistral-medium-latest',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}

test('agents page: create, bind, run, archive, restore, install from the library', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const mistral = await startFake('mistral');
  const app = await startOrbelo(mistral.url);
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-agents-profile-'));
  const context = await launchChromium(profile);
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    // Chromium logs every refused request; the one refusal this test provokes is counted apart.
    const refusals = [];
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      if (/Failed to load resource: the server responded with a status of 409/.test(m.text())) refusals.push(page.url());
      else problems.push(`${page.url()}: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.on('dialog', (d) => d.accept());
    page.setDefaultTimeout(BOUND_MS);
    const base = `http://localhost:${app.port}`;
    const first = await page.goto(`${base}/?token=${app.token}`);
    assert.equal(first.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/v3/agents');
    await page.waitForSelector('#agents-body tr[data-id]');

    // A new agent with a key of the pool and a connector.
    await page.click('#btn-new');
    await page.waitForSelector('#ag-hotkey option[value="ctrl+shift+b"]', { state: 'attached' });
    await page.fill('#ag-name', 'Météo du jour');
    await page.selectOption('#ag-hotkey', 'ctrl+shift+b');
    await page.fill('#ag-prompt', 'Tu réponds aux questions sur la météo.');
    await page.fill('#ag-description', 'Répond sur la météo');
    await page.check('#mcp-orbelo-system');
    await page.click('#btn-save');
    await page.waitForFunction(() => /enregistré/.test(document.getElementById('save-ok').textContent));
    const listed = await page.evaluate(async () => (await fetch('/api/agents')).json());
    const agent = listed.find((a) => a.name === 'Météo du jour');
    assert.ok(agent);
    assert.equal(agent.hotkey, 'ctrl+shift+b');
    assert.deepEqual(agent.mcps, ['orbelo-system']);
    const status = await page.evaluate(async () => (await fetch('/api/hotkeys/status')).json());
    assert.ok(status.used.includes('ctrl+shift+b'));
    assert.ok(!status.available.includes('ctrl+shift+b'));
    const row = `#agents-body tr[data-id="${agent.id}"]`;
    assert.match(await page.textContent(row), /Ctrl\+Shift\+B/);

    // A second agent of the same name: the store's refusal shows beside the name.
    await page.click('#btn-new');
    await page.fill('#ag-name', 'météo du jour');
    await page.click('#btn-save');
    await page.waitForFunction(() => document.getElementById('err-name').textContent !== '');
    assert.equal(await page.textContent('#err-name'), 'Un agent nommé "météo du jour" existe déjà');
    await page.click('#btn-cancel');

    // A typed request and its answer: one harmless tool of the connector, then the answer.
    await mistral.control('/__fake/push', { endpoint: 'chat', body: completion(JSON.stringify({
      reasoning: 'Je regarde les réglages.', action: { tool: 'list_settings_panels', params: {} }, done: false })) });
    await mistral.control('/__fake/push', { endpoint: 'chat',
      body: completion(JSON.stringify({ reasoning: 'Réponse directe.', action: null, done: true, response: ANSWER })) });
    await page.click(`${row} button[aria-label="Exécuter Météo du jour"]`);
    await page.fill('#run-text', 'Quel temps fait-il ?');
    await page.click('#btn-run');
    await page.waitForFunction(() => document.getElementById('run-result').textContent !== '');
    assert.equal(await page.textContent('#run-result'), ANSWER);

    // Archive, then restore.
    await page.click(`${row} button[aria-label="Archiver Météo du jour"]`);
    await page.waitForSelector(row, { state: 'detached' });
    await page.check('#show-archived');
    await page.waitForFunction((sel) => /Archivé/.test(document.querySelector(sel)?.textContent || ''), row);
    await page.click(`${row} button[aria-label="Restaurer Météo du jour"]`);
    await page.waitForFunction((sel) => /Actif/.test(document.querySelector(sel)?.textContent || ''), row);
    assert.equal((await page.evaluate(async (id) => (await fetch(`/api/agents/${id}`)).json(), agent.id)).agent.archived ?? false, false);

    // Edit it: the prompt changes, its connector and key stay.
    await page.click(`${row} button[aria-label="Modifier Météo du jour"]`);
    await page.waitForFunction(() => document.getElementById('ag-name').value === 'Météo du jour');
    await page.fill('#ag-prompt', 'Tu donnes la météo en une phrase.');
    await page.click('#btn-save');
    await page.waitForFunction(() => /enregistré/.test(document.getElementById('save-ok').textContent));
    const edited = (await page.evaluate(async (id) => (await fetch(`/api/agents/${id}`)).json(), agent.id)).agent;
    assert.equal(edited.system_prompt, 'Tu donnes la météo en une phrase.');
    assert.deepEqual(edited.mcps, ['orbelo-system']);
    assert.equal(edited.hotkey, 'ctrl+shift+b');

    // The library tab: install a template.
    await page.click('#tab-library');
    const libRow = '#library-body tr[data-id="reformulation-pro"]';
    await page.waitForSelector(libRow);
    await page.click(`${libRow} button[aria-label="Installer Ton professionnel"]`);
    await page.waitForFunction((sel) => /Installé/.test(document.querySelector(sel)?.textContent || ''), libRow);
    const after = await page.evaluate(async () => (await fetch('/api/agents')).json());
    assert.ok(after.some((a) => a.id === 'reformulation-pro' && a.source === 'library'));

    // Differences and reset of a library agent whose prompt was changed.
    const custom = await page.evaluate(async () => {
      const token = document.querySelector('meta[name="orbelo-token"]').content;
      const r = await fetch('/api/agents/correction', { method: 'PUT',
        headers: { 'Content-Type': 'application/json', 'X-Orbelo-Token': token },
        body: JSON.stringify({ system_prompt: 'Corrige sans rien changer au style.', confirm_detach: true }) });
      return r.status;
    });
    assert.equal(custom, 200);
    await page.click('#tab-mine');
    await page.click('#tab-library');
    const corrRow = '#library-body tr[data-id="correction"]';
    await page.waitForSelector(`${corrRow} button[aria-label^="Différences"]`);
    await page.click(`${corrRow} button[aria-label^="Différences"]`);
    await page.waitForFunction(() => document.getElementById('diff-mine').textContent !== '');
    assert.equal(await page.textContent('#diff-mine'), 'Corrige sans rien changer au style.');
    const libraryPrompt = await page.textContent('#diff-library');
    assert.ok(libraryPrompt.length > 20);
    await page.click(`${corrRow} button[aria-label^="Réinitialiser"]`);
    await page.waitForFunction((sel) => /Instructions réinitialisées/.test(document.querySelector(sel)?.textContent || ''), corrRow);
    const reset = (await page.evaluate(async () => (await fetch('/api/agents/correction')).json())).agent;
    assert.equal(reset.system_prompt, libraryPrompt);
    assert.equal(reset.customized ?? false, false);
    // A template of the simple library offers no comparison.
    assert.equal(await page.$(`${libRow} button[aria-label^="Différences"]`), null);

    assert.deepEqual(problems, []);
    assert.equal(refusals.length, 1, 'only the duplicate name answered 409');
  } finally {
    await context.close();
    await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(app.root, { recursive: true, force: true });
  }
});

// Saves the editor and waits for its answer; a refusal fails with the page's own message.
async function saved(page) {
  await page.click('#btn-save');
  await page.waitForFunction(() => /enregistré/.test(document.getElementById('save-ok').textContent) ||
    [...document.querySelectorAll('#agent-form .error')].some((e) => e.textContent !== ''));
  const errors = await page.evaluate(() => [...document.querySelectorAll('#agent-form .error')]
    .map((e) => e.textContent).filter(Boolean));
  assert.deepEqual(errors, []);
}

// The agent form keeps what it does not change: an agent built on the memory connector, edited
// only in its description, keeps the connector; the form offers the memory connector and the
// agent's options; the editor opens under the row clicked, the navigation stays in view, and an
// archived agent shows no key.
test('agent form: nothing lost on save, memory and options, opened where clicked', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const mistral = await startFake('mistral');
  const app = await startOrbelo(mistral.url);
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-agents-form-'));
  const context = await launchChromium(profile);
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.on('dialog', (d) => d.accept());
    page.setDefaultTimeout(BOUND_MS);
    const base = `http://localhost:${app.port}`;
    const call = (method, path, body) => fetch(`${base}${path}`, { method,
      headers: { 'X-Orbelo-Token': app.token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body) }).then((r) => r.json());
    const made = await call('POST', '/api/agents', { name: 'Carnet', system_prompt: 'Tu retiens ce que je dis.',
      mcps: ['memory'], description: 'Prend des notes', hotkey: '' });
    assert.equal(made.ok, true, JSON.stringify(made));
    const id = made.agent.id;
    await page.goto(`${base}/?token=${app.token}`);
    const row = `#agents-body tr[data-id="${id}"]`;
    await page.waitForSelector(row);

    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('header.top')).position), 'sticky');

    await page.click(`${row} button[aria-label="Modifier Carnet"]`);
    await page.waitForFunction(() => document.getElementById('ag-name').value === 'Carnet');
    assert.equal(await page.evaluate((rid) => document.getElementById('editor').closest('tr')?.previousElementSibling?.dataset.id, id), id,
      'the editor opens under its row');
    assert.equal(await page.isChecked('#mcp-memory'), true, 'the memory connector is offered and chosen');
    await page.fill('#ag-description', 'Prend des notes et s\'en souvient');
    await saved(page);
    let stored = (await call('GET', `/api/agents/${id}`)).agent;
    assert.equal(stored.description, 'Prend des notes et s\'en souvient');
    assert.deepEqual(stored.mcps, ['memory']);

    // The options a user sets, from the page.
    await page.check('#ag-web-search');
    await page.check('#ag-followup');
    await page.selectOption('#ag-capture', 'auto');
    await page.check('#ag-memory');
    await page.selectOption('#ag-memory-mode', 'ask');
    await page.fill('#ag-memory-max', '3');
    await saved(page);
    stored = (await call('GET', `/api/agents/${id}`)).agent;
    assert.equal(stored.web_search_enabled, true);
    assert.equal(stored.accepts_followup, true);
    assert.equal(stored.capture_screenshot, 'auto');
    assert.equal(stored.memory_enabled, true);
    assert.equal(stored.memory_write_mode, 'ask');
    assert.equal(stored.memory_max_writes, 3);
    assert.deepEqual(stored.mcps, ['memory']);
    await page.click('#btn-cancel');

    // The run panel opens under its row too.
    await page.click(`${row} button[aria-label="Exécuter Carnet"]`);
    assert.equal(await page.evaluate(() => document.getElementById('run').closest('tr')?.previousElementSibling?.dataset.id), id);

    // Archived, with a key: the key is not shown as its own.
    const keyed = await call('POST', '/api/agents', { name: 'Archivable', hotkey: 'ctrl+alt+j' });
    assert.equal(keyed.ok, true, JSON.stringify(keyed));
    assert.equal((await call('POST', `/api/agents/${keyed.agent.id}/archive`)).ok, true);
    await page.reload();
    await page.check('#show-archived');
    const archivedRow = `#agents-body tr[data-id="${keyed.agent.id}"]`;
    await page.waitForSelector(archivedRow);
    const keyCell = await page.textContent(`${archivedRow} td:nth-child(2)`);
    assert.doesNotMatch(keyCell, /Ctrl\+Alt\+J/);

    // First run: the shipped personas are offered on the home page until one is chosen.
    await page.waitForSelector('#first-run:not([hidden]) #personas-list li[data-id="essentiel"]');
    await page.click('button[aria-label="Choisir le profil Essentiel"]');
    await page.waitForSelector('#first-run', { state: 'hidden' });
    const templates = (await call('GET', '/api/mcps/templates'));
    assert.equal(templates.first_run, false);
    assert.equal(templates.current, 'essentiel');
    await page.reload();
    await page.waitForSelector('#first-run[data-loaded]', { state: 'attached' });
    assert.equal(await page.isHidden('#first-run'), true);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    app.proc.kill('SIGTERM');
    await new Promise((r) => app.proc.once('exit', r));
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(app.root, { recursive: true, force: true });
  }
});
