// The connections page in headless Chromium against the real program (local mode, its own data
// directory and home, the fake Microsoft identity platform): a connector switched on appears in
// the generated client configuration, a custom connector's password is shown masked after a
// reload, a pasted server entry comes in switched off with its command line shown, the
// Microsoft 365 sign-in shows its device code; no console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startFake } from './fake_services.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { SANITIZER_ENV } from './sanitizer_env.mjs';

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const START_BOUND_MS = 30000;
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
`;

async function startOrbelo(microsoftUrl) {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-connections-'));
  const data = join(root, 'data');
  mkdirSync(data, { recursive: true });
  writeFileSync(join(data, 'mcps.yaml'), SEED);
  const env = {
    PATH: process.env.PATH, ...SANITIZER_ENV, HOME: root, ORBELO_DATA_DIR: data, ORBELO_HEADLESS: '1',
    SUPABASE_URL: '', SUPABASE_ANON_KEY: '', ORBELO_MISTRAL_BASE_URL: 'http://127.0.0.1:9',
    ORBELO_RELEASE_BASE_URL: 'http://127.0.0.1:9', ORBELO_MS_LOGIN_BASE_URL: microsoftUrl,
    MS365_MCP_CLIENT_ID: 'orbelo-test-client',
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

async function stop(proc) {
  if (proc.exitCode !== null) return;
  const exited = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
  await exited;
  clearTimeout(timer);
}

test('connections page: switch, custom password, Microsoft device code', async (t) => {
  if (!requirePrerequisite(t, existsSync(CHROMIUM), 'chromium not installed')) return;
  const microsoft = await startFake('microsoft');
  const app = await startOrbelo(microsoft.url);
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-connections-profile-'));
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
    const base = `http://localhost:${app.port}`;

    assert.equal((await page.goto(`${base}/?token=${app.token}`)).status(), 200);
    await page.getByRole('link', { name: 'Connexions' }).click();
    await page.waitForURL(/\/v3\/connections$/);
    await page.waitForSelector('#switch-notes-demo');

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
    await stop(app.proc);
    await microsoft.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(app.root, { recursive: true, force: true });
  }
});
