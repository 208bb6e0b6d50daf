// The web interface's pages in headless Chromium against the real program (local mode, its
// own data directory, the fake Mistral API): opened through the bootstrap link, a Mistral key
// tested then saved and shown masked, a combination added to the pool and given to an agent,
// the history listing a dictation's entry; no console error on any page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, existsSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { startFake } from './fake_services.mjs';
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
