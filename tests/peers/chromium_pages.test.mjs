// The web interface's pages in headless Chromium against the real program (local mode, its
// own data directory, the fake Mistral API): opened through the bootstrap link, a Mistral key
// tested then saved and shown masked, a combination added to the pool and given to an agent,
// the history listing a dictation's entry; no console error on any page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync, mkdirSync, writeFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startFake } from './fake_services.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { SANITIZER_ENV } from './sanitizer_env.mjs';

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const START_BOUND_MS = 30000;
const KEY = 'test-mistral-key-0123456789';

async function startOrbelo(mistralUrl) {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-pages-'));
  const data = join(root, 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'agents.yaml'),
    'agents:\n  - id: dictee\n    name: Dictée rapide\n    hotkey: ""\n    enabled: true\n');
  // One entry as a finished dictation writes it.
  writeFileSync(join(data, 'history.jsonl'), `${JSON.stringify({
    id: 'a1b2c3d4', timestamp: '2026-12-15T10:00:00', mode: 'transcription',
    input_text: '', output_text: 'Bonjour depuis la dictée', duration_ms: 1800, success: true, metadata: {},
  })}\n`);
  const env = {
    PATH: process.env.PATH, ...SANITIZER_ENV, HOME: root, ORBELO_DATA_DIR: data, ORBELO_HEADLESS: '1',
    SUPABASE_URL: '', SUPABASE_ANON_KEY: '', ORBELO_MISTRAL_BASE_URL: mistralUrl,
    ORBELO_RELEASE_BASE_URL: 'http://127.0.0.1:9',
  };
  const proc = spawn(process.env.ORBELO_EXECUTABLE, [], { env, cwd: root, stdio: 'ignore' });
  const deadline = Date.now() + START_BOUND_MS;
  while (Date.now() < deadline) {
    if (existsSync(join(data, '.orbelo_port'))) {
      const port = Number(readFileSync(join(data, '.orbelo_port'), 'utf8'));
      try {
        const r = await fetch(`http://127.0.0.1:${port}/api/auth/status`);
        if (r.ok) return { proc, root, data, port, token: readFileSync(join(data, '.orbelo_csrf'), 'utf8') };
      } catch { /* not listening yet */ }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  proc.kill('SIGKILL');
  throw new Error('orbelo did not start');
}

test('settings, hotkeys, history and help pages work in Chromium', async (t) => {
  if (!requirePrerequisite(t, existsSync(CHROMIUM), 'chromium not installed')) return;
  const mistral = await startFake('mistral');
  const app = await startOrbelo(mistral.url);
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-pages-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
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
    app.proc.kill('SIGTERM');
    await new Promise((r) => app.proc.once('exit', r));
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(app.root, { recursive: true, force: true });
  }
});
