// The web interface's pages in headless Chromium against the real program (local mode, its
// own data directory, the fake Mistral API): opened through the bootstrap link, a Mistral key
// tested then saved and shown masked, a combination added to the pool and given to an agent,
// the history listing a dictation's entry; no console error on any page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { startFake } from './fake_services.mjs';
import { START_BOUND_MS, startOrbelo as startShared } from './orbelo_app.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo as startApp } from './orbelo_app.mjs';

const KEY = 'test-mistral-key-0123456789';

async function startOrbelo(mistralUrl) {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-pages-'));
  return startApp(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistralUrl }, { files: {
    'agents.yaml': 'agents:\n  - id: dictee\n    name: Dictée rapide\n    hotkey: ""\n    enabled: true\n',
    // One entry as a finished dictation writes it.
    'history.jsonl': `${JSON.stringify({
    id: 'a1b2c3d4', timestamp: '2026-12-15T10:00:00', mode: 'transcription',
    input_text: '', output_text: 'Bonjour depuis la dictée', duration_ms: 1800, success: true, metadata: {},
  })}\n`,
  } });
}

test('settings, hotkeys, history and help pages work in Chromium', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const mistral = await startFake('mistral');
  const app = await startOrbelo(mistral.url);
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-pages-profile-'));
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
    page.on('dialog', (d) => d.accept());
    const base = `http://localhost:${app.port}`;

    const first = await page.goto(`${base}/?token=${app.token}`);
    assert.equal(first.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/v3/agents');
    await page.waitForFunction(() => document.getElementById('st-version').textContent !== '—');
    // The agent list comes from a request of its own, which may answer after the status.
    await page.waitForFunction(() => document.getElementById('agents-body').textContent !== '');
    assert.match(await page.textContent('#agents-body'), /Dictée rapide/);

    // Settings: a refused key stays out, the right one is saved after its test.
    await page.goto(`${base}/v3/settings`);
    const row = 'form[data-provider="mistral"]';
    await page.waitForSelector(row);
    await page.fill(`${row} input`, 'wrong-key-000000000000');
    await page.press(`${row} input`, 'Enter');
    await page.waitForFunction((sel) => document.querySelector(`${sel} .error`).textContent !== '', row);
    assert.equal(await page.textContent(`${row} .error`), 'Test échoué: Clé invalide');
    assert.equal(existsSync(join(app.data, '.env')), false);

    await page.fill(`${row} input`, KEY);
    await page.click(`${row} button[type=submit]`);
    await page.waitForFunction((sel) => document.querySelector(`${sel} .ok`)?.textContent === 'Clé sauvegardée', row);
    await page.reload();
    await page.waitForSelector(`${row} .mask`);
    assert.equal(await page.textContent(`${row} .mask`), `****...${KEY.slice(-4)}`);
    assert.equal(await page.getAttribute(`${row} input`, 'value'), null, 'the key is never put back in the page');
    assert.ok(!(await page.content()).includes(KEY));
    const env = readFileSync(join(app.data, '.env'), 'utf8');
    assert.match(env, new RegExp(`^MISTRAL_API_KEY=${KEY}$`, 'm'));
    assert.equal(statSync(join(app.data, '.env')).mode & 0o777, 0o600);

    // Vocabulary through the keyboard.
    await page.focus('#vocab-words');
    await page.keyboard.type('Orbelo, Kadrel');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('vocab-ok').textContent === 'Vocabulaire enregistré');
    assert.equal(await page.textContent('#vocab-count'), '2/100 mots');

    // Hotkeys: a new combination joins the pool and is given to the agent.
    await page.goto(`${base}/v3/hotkeys`);
    await page.waitForSelector('#pool-body tr');
    await page.fill('#new-key', 'ctrl+alt+k');
    await page.click('#form-add button[type=submit]');
    await page.waitForSelector('#pool-body tr[data-key="alt+ctrl+k"]');
    await page.selectOption('#assign-agent', 'dictee');
    await page.selectOption('#assign-key', 'alt+ctrl+k');
    await page.click('#form-assign button[type=submit]');
    await page.waitForFunction(() => document.querySelector('#pool-body tr[data-key="alt+ctrl+k"] td:nth-child(2)')?.textContent === 'Dictée rapide');
    const agents = await page.evaluate(async () => (await fetch('/api/hotkeys/all')).json());
    assert.deepEqual(agents.used.filter((u) => u.key === 'alt+ctrl+k').map((u) => u.id), ['dictee']);

    // History: the dictation's entry and the time saved.
    await page.goto(`${base}/v3/history`);
    await page.waitForSelector('#history-list li');
    assert.match(await page.textContent('#history-list'), /Bonjour depuis la dictée/);
    // The totals come from a request of their own, after the list.
    await page.waitForFunction(() => document.querySelector('#hs-total')?.textContent === '1');

    await page.goto(`${base}/v3/help`);
    await page.waitForSelector('#health-list li');
    assert.match(await page.textContent('#health-list'), /Clé API Mistral : Configurée/);

    assert.deepEqual(problems, []);
    assert.deepEqual(refusals, [`${base}/v3/settings`], 'only the refused key answered 400');
  } finally {
    await context.close();
    await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(app.root, { recursive: true, force: true });
  }
});

function completion(content) {
  return { id: 'cmpl-pages', object: 'chat.completion', created: 0, model: 'mistral-medium-latest',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}

// What the pages show: times and agent names in the history (a deleted agent said so), no
// "null" and a hidden rename form in the memory cards, names holding "/" or "#" edited and
// deleted, the utility keys as they are bound, a mode change said as a success, the header
// in step with a pause and a quit, and an agent's question answered from the page.
test('what the pages show, and an agent answered from the page', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const mistral = await startFake('mistral');
  const root = mkdtempSync(join(tmpdir(), 'orbelo-shown-'));
  const data = join(root, 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'agents.yaml'), `agents:
  - id: dictee
    name: Dictée rapide
    hotkey: ""
    enabled: true
  - id: guide
    name: Guide
    hotkey: ""
    enabled: true
    mcps: [orbelo-system]
    interaction_mode: text
    write_mode: none
  - id: ghostwriter
    name: Rédacteur
    hotkey: ctrl+shift+e
    enabled: true
  - id: traduction-fr-en
    name: Dictée traduite
    hotkey: ""
    enabled: true
`);
  const entry = (id, mode, output) => JSON.stringify({ id, timestamp: '2026-12-16T06:33:29.017801', mode,
    input_text: '', output_text: output, duration_ms: 900, success: true, metadata: {} });
  // The ghost-writer key's run is kept under the mode of the same name, the translation key's
  // under its mode "traduction": both are named by the agent that ran.
  writeFileSync(join(data, 'history.jsonl'), [entry('a1b2c3d4', 'dictee', 'Première'),
    entry('c0ffee01', 'ghostwriter', 'Rédigé'), entry('c0ffee02', 'traduction', 'Translated'),
    entry('e5f6a7b8', 'gone1234', 'Seconde')].map((l) => `${l}\n`).join(''));
  const app = await startShared(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY });
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-shown-profile-'));
  const context = await launchChromium(profile);
  const problems = [];
  let quitting = false;
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error' && !quitting) problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.on('dialog', (d) => d.accept());
    page.setDefaultTimeout(START_BOUND_MS);
    const base = `http://localhost:${app.port}`;
    await page.goto(`${base}/?token=${app.token}`);

    // Accueil: the last action as a date, the utility keys as bound.
    await page.waitForFunction(() => document.getElementById('st-last').textContent !== '—');
    assert.doesNotMatch(await page.textContent('#st-last'), /T\d\d:|\.\d{6}/);
    await page.waitForSelector('#utility-list li[data-id="quit"]');
    assert.match(await page.textContent('#utility-list li[data-id="repeat"]'), /non assigné/);
    assert.match(await page.textContent('#utility-list li[data-id="quit"]'), /Relancer/);
    assert.doesNotMatch(await page.textContent('#utility-list'), /ctrl\+shift\+r|1-3/i);

    // History: names, never ids; dates as read.
    await page.goto(`${base}/v3/history`);
    await page.waitForSelector('#history-list li[data-id="e5f6a7b8"]');
    const history = await page.textContent('#history-list');
    assert.match(history, /Dictée rapide/);
    assert.match(history, /Agent supprimé/);
    assert.doesNotMatch(history, /gone1234|· dictee|2026-12-16T/);
    assert.match(await page.textContent('#history-list li[data-id="c0ffee01"] .meta'), /· Rédacteur$/);
    assert.match(await page.textContent('#history-list li[data-id="c0ffee02"] .meta'), /· Dictée traduite$/);
    assert.equal((await app.call('GET', '/api/history')).body.find((e) => e.id === 'c0ffee01').agent_name, 'Rédacteur');

    // Memory: a name holding "/" is edited and deleted; no "null", the rename form hidden.
    assert.equal((await app.call('POST', '/api/memory', { name: 'Paris/Lyon', entityType: 'lieu' })).status, 200);
    await page.goto(`${base}/v3/memory`);
    const card = 'article.entity[data-name="Paris/Lyon"]';
    await page.waitForSelector(card);
    assert.doesNotMatch(await page.textContent(card), /null/);
    assert.equal(await page.isHidden(`${card} .rename-form`), true);
    await page.click(`${card} button.rename`);
    assert.equal(await page.isVisible(`${card} .rename-form`), true);
    await page.fill(`${card} .rename-form input[id^="rename-"]`, 'Lyon/Paris');
    await page.click(`${card} .rename-form button[type=submit]`);
    const renamed = 'article.entity[data-name="Lyon/Paris"]';
    await page.waitForSelector(renamed);
    await page.click(`${renamed} button:has-text("Supprimer")`);
    await page.waitForSelector(renamed, { state: 'detached' });
    assert.deepEqual((await app.call('GET', '/api/memory')).body.entities, []);

    // Hotkeys: a combination holding "#" is removed; the mode change is a success.
    assert.equal((await app.call('POST', '/api/hotkeys', { key: 'ctrl+alt+#' })).status, 200);
    await page.goto(`${base}/v3/hotkeys`);
    const hash = '#pool-body tr[data-key="alt+ctrl+#"]';
    await page.waitForSelector(hash);
    await page.click(`${hash} button`);
    await page.waitForSelector(hash, { state: 'detached' });
    await page.waitForSelector('#mode-history');
    await page.selectOption('#mode-history', 'paste');
    await page.waitForFunction(() => document.getElementById('system-ok').textContent === 'Mode mis a jour.');
    assert.equal(await page.textContent('#system-error'), '');

    // An agent that asks: its question is answered from the page, and the run goes on.
    await mistral.control('/__fake/push', { endpoint: 'chat', body: completion(JSON.stringify({
      reasoning: 'Il me manque la ville.', action: null, done: false, delegate: { message: 'Quelle ville ?', reason: 'ville' } })) });
    // A tool agent answers only after one tool call: a harmless one.
    await mistral.control('/__fake/push', { endpoint: 'chat', body: completion(JSON.stringify({
      reasoning: 'Je regarde les réglages.', action: { tool: 'list_settings_panels', params: {} }, done: false })) });
    await mistral.control('/__fake/push', { endpoint: 'chat',
      body: completion(JSON.stringify({ reasoning: 'Merci.', action: null, done: true, response: 'Lyon est noté.' })) });
    await page.goto(`${base}/v3/agents`);
    const guide = '#agents-body tr[data-id="guide"]';
    await page.waitForSelector(guide);
    await page.click(`${guide} button[aria-label="Exécuter Guide"]`);
    await page.fill('#run-text', 'Note ma ville');
    await page.click('#btn-run');
    await page.waitForSelector('#delegation:not([hidden])');
    assert.match(await page.textContent('#delegation-question'), /Quelle ville \?/);
    await page.fill('#delegation-answer', 'Lyon');
    await page.click('#delegation button[type=submit]');
    await page.waitForFunction(() => document.getElementById('run-result').textContent !== '');
    assert.equal(await page.textContent('#run-result'), 'Lyon est noté.');
    assert.equal(await page.isHidden('#delegation'), true);

    // The header follows a pause at once (polling held), then a quit.
    await page.evaluate(() => window.__orbeloPausePolling());
    await page.click('#btn-pause');
    await page.waitForFunction(() => /En pause/.test(document.getElementById('app-status').textContent));
    await page.evaluate(() => window.__orbeloResumePolling());
    quitting = true;
    await page.click('#btn-quit');
    await page.waitForFunction(() => /Arrêt en cours|ne répond pas/.test(document.getElementById('app-status').textContent));
    await page.waitForFunction(() => /ne répond pas/.test(document.getElementById('app-status').textContent));
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});

// Broken stores: an agents.yaml and a settings.yaml that do not read. The home page says which
// files, where their copies are and how to restore them, beside the empty agent list.
test('files that do not read are named on the home page with their copies', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-broken-'));
  const data = join(root, 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'agents.yaml'), 'agents: [\n  - {id: a\n');
  writeFileSync(join(data, 'settings.yaml'), 'audio: {max_recording_seconds: 100\n');
  const app = await startShared(root, 'data');
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-broken-profile-'));
  const context = await launchChromium(profile);
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.setDefaultTimeout(START_BOUND_MS);
    await page.goto(`http://localhost:${app.port}/?token=${app.token}`);
    for (const file of ['agents.yaml', 'settings.yaml']) {
      const item = `#store-problems:not([hidden]) li[data-file="${file}"]`;
      await page.waitForSelector(item);
      const text = await page.textContent(item);
      assert.match(text, new RegExp(`Le fichier ${file.replace('.', '\\.')} est illisible`));
      assert.match(text, /quittez Orbelo/);
      const copy = /gardée dans (\S+?)\. /.exec(text)?.[1];
      assert.ok(copy && existsSync(copy), text);
      assert.equal(readFileSync(copy, 'utf8'), file === 'agents.yaml' ? 'agents: [\n  - {id: a\n' : 'audio: {max_recording_seconds: 100\n');
    }

    // The pages' own words are French: no English label or hint.
    const english = /\b(thinking|fast|prompt|Settings|API Keys|heuristic|Dashboard|medium)\b/i;
    await page.click('#btn-new');
    await page.waitForSelector('#editor:not([hidden])');
    assert.doesNotMatch(await page.textContent('#agent-form'), english);
    await page.goto(`http://localhost:${app.port}/v3/help`);
    await page.waitForSelector('#health-list li');
    assert.match(await page.textContent('#health-list'), /Ouvrez la page Réglages/);
    assert.doesNotMatch(await page.textContent('main'), english);
    await page.goto(`http://localhost:${app.port}/v3/hotkeys`);
    await page.waitForFunction(() => document.getElementById('layout-name').textContent !== '—');
    assert.doesNotMatch(await page.textContent('main'), english);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await app.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
