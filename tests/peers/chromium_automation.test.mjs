// The automations page in headless Chromium against the real program: an interval automation
// created with the form (its project picked by name from the projects list), run now through a real python3 script, its result and runs shown,
// edited; a webhook automation with its address and its secret shown once, then called with a
// signed body; bad inputs refused beside the form; no console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { mkdtempSync, mkdirSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo } from './orbelo_app.mjs';

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const PROJECT = 'proj-meteo';

test('automations page: create, run now, runs, edit, webhook secret once', async (t) => {
  if (!requirePrerequisite(t, existsSync(CHROMIUM), 'chromium not installed')) return;
  if (!requirePrerequisite(t, existsSync('/usr/bin/python3'), 'python3 not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-autopage-'));
  const data = join(root, 'data');
  const folder = join(data, 'projects', PROJECT);
  mkdirSync(folder, { recursive: true });
  const now = new Date().toISOString();
  writeFileSync(join(folder, 'meta.json'), JSON.stringify({ id: PROJECT, name: 'Météo', created_at: now, updated_at: now }));
  writeFileSync(join(folder, 'script.py'), [
    'import json',
    'def run(inputs):',
    '    if "_webhook_payload" in inputs:',
    '        return {"report": "webhook " + json.dumps(inputs["_webhook_payload"], sort_keys=True)}',
    '    return {"report": "Bonjour " + inputs.get("ville", "?")}',
    '',
  ].join('\n'));
  const other = join(data, 'projects', 'proj-ventes');
  mkdirSync(other, { recursive: true });
  writeFileSync(join(other, 'meta.json'), JSON.stringify({ id: 'proj-ventes', name: 'Ventes', created_at: now, updated_at: now }));
  writeFileSync(join(data, 'settings.yaml'), 'miniapp:\n  python_executable: /usr/bin/python3\n');
  const app = await startOrbelo(root);
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-autopage-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.on('dialog', (d) => d.accept());
    page.setDefaultTimeout(20000);
    await page.goto(`${app.base}/?token=${app.token}`);
    await page.click('nav a[href="/v3/automation"]');
    await page.waitForSelector('#auto-empty:not([hidden])');

    // The project picker lists the projects by name.
    await page.waitForSelector('#auto-project option[value="proj-ventes"]', { state: 'attached' });
    const options = await page.$$eval('#auto-project option', (os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(options.slice(1).sort(), [[PROJECT, 'Météo'], ['proj-ventes', 'Ventes']]);
    assert.equal(options[0][0], '');

    // Bad inputs are refused beside the form, nothing is created.
    await page.click('#auto-save');
    assert.equal(await page.$eval('#auto-project', (s) => s.validity.valueMissing), true);
    await page.fill('#auto-name', 'Météo du matin');
    await page.selectOption('#auto-project', { label: 'Météo' });
    await page.fill('#auto-every', '5');
    await page.fill('#auto-inputs', '{pas du json');
    await page.click('#auto-save');
    await page.waitForFunction(() => document.getElementById('form-error').textContent.includes('JSON invalide'));
    await page.fill('#auto-every', '20000');
    await page.fill('#auto-inputs', '{"ville": "Lyon"}');
    await page.locator('#auto-every').evaluate((e) => e.removeAttribute('max'));
    await page.click('#auto-save');
    await page.waitForFunction(() => document.getElementById('form-error').textContent === 'every_minutes doit etre entre 1 et 10080');

    await page.fill('#auto-every', '5');
    await page.click('#auto-save');
    await page.waitForFunction(() => document.getElementById('form-ok').textContent === 'Automatisation créée.');
    const row = page.locator('#auto-list tr', { hasText: 'Météo du matin' });
    assert.match(await row.textContent(), /Météo.*Toutes les 5 min/);

    // Run now: the script's report comes back, the result and the runs list follow.
    await row.locator('button', { hasText: 'Lancer maintenant' }).click();
    await page.waitForFunction(() => document.getElementById('list-ok').textContent === 'Exécution réussie : Bonjour Lyon');
    await page.waitForFunction(() => document.querySelector('#auto-list tr .last-result')?.textContent === '✅ Réussie');
    assert.match(await page.textContent('#runs-list li'), /✅ .* — Bonjour Lyon/);

    // A run that fails (this project has no script) is shown as a failure, where errors go.
    const failing = await app.call('POST', '/api/automation/automations',
      { name: 'Ventes du soir', project_id: 'proj-ventes', trigger: { type: 'interval', every_minutes: 60 } });
    assert.equal(failing.status, 200, JSON.stringify(failing.body));
    const everyMinute = await app.call('POST', '/api/automation/automations',
      { name: 'Relevé continu', project_id: PROJECT, trigger: { type: 'interval', every_minutes: 1 } });
    assert.equal(everyMinute.status, 200, JSON.stringify(everyMinute.body));
    await page.reload();
    assert.match(await page.locator('#auto-list tr', { hasText: 'Relevé continu' }).textContent(), /Toutes les minutes/);
    assert.equal((await app.call('DELETE', `/api/automation/automations/${everyMinute.body.automation.id}`)).status, 200);
    await page.reload();
    await page.locator('#auto-list tr', { hasText: 'Ventes du soir' }).locator('button', { hasText: 'Lancer maintenant' }).click();
    await page.waitForFunction(() => document.getElementById('list-error').textContent.startsWith('Échec de l\'exécution : '));
    assert.equal(await page.textContent('#list-ok'), '');
    // The page lists that run's record next; the automation is deleted once it has.
    await page.waitForFunction(() => document.getElementById('runs-titre').textContent === 'Exécutions de « Ventes du soir »');
    assert.equal((await app.call('DELETE', `/api/automation/automations/${failing.body.automation.id}`)).status, 200);
    await page.reload();
    await page.waitForSelector('#auto-list tr:has-text("Météo du matin")');

    // Edited in place.
    await row.locator('button', { hasText: 'Modifier' }).click();
    assert.deepEqual(await page.$eval('#auto-project', (s) => [s.value, s.disabled]), [PROJECT, true]);
    await page.selectOption('#auto-type', 'daily');
    await page.fill('#auto-at', '07:05');
    await page.click('#auto-save');
    await page.waitForFunction(() => document.getElementById('form-ok').textContent === 'Automatisation enregistrée.');
    assert.match(await page.locator('#auto-list tr', { hasText: 'Météo du matin' }).textContent(), /Chaque jour à 07:05/);

    // A webhook automation: its address and its secret, shown once.
    await page.fill('#auto-name', 'Commandes');
    assert.deepEqual(await page.$eval('#auto-project', (s) => [s.value, s.disabled]), ['', false]);
    await page.selectOption('#auto-project', { label: 'Météo' });
    await page.selectOption('#auto-type', 'webhook');
    await page.click('#auto-save');
    await page.waitForSelector('#webhook-secret-box:not([hidden])');
    const url = await page.textContent('#webhook-url');
    const secret = await page.textContent('#webhook-secret');
    assert.match(url, new RegExp(`^${app.base}/api/webhooks/[0-9a-f-]{36}$`));
    assert.match(secret, /^[0-9a-f]{64}$/);
    const listed = await app.call('GET', '/api/automation/automations');
    assert.ok(!JSON.stringify(listed.body).includes(secret));

    const body = JSON.stringify({ commande: 42 });
    const signature = 'sha256=' + createHmac('sha256', secret).update(body).digest('hex');
    const unsigned = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    assert.equal(unsigned.status, 401);
    const signed = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Hub-Signature-256': signature }, body });
    assert.equal(signed.status, 202);

    // After a reload the secret is gone; the webhook's run is listed.
    await page.reload();
    const hook = page.locator('#auto-list tr', { hasText: 'Commandes' });
    await hook.waitFor();
    for (let i = 0; i < 100; i += 1) {
      await hook.locator('button', { hasText: 'Exécutions' }).click();
      await page.waitForSelector('#runs-box:not([hidden])');
      if ((await page.locator('#runs-list li').count()) > 0) break;
      await page.waitForTimeout(100);  // polling pace while the queued run finishes
    }
    assert.match(await page.textContent('#runs-list li'), /webhook \{"commande": 42\}/);
    assert.ok(await page.locator('#webhook-secret-box').isHidden());
    assert.match(await page.textContent('#webhook-url'), /\/api\/webhooks\//);
  } finally {
    await context.close();
    await app.stop();
  }
  // The one refusal the test provoked (the interval out of range) is the only console error.
  assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
  assert.equal(problems.length, 1);
});
