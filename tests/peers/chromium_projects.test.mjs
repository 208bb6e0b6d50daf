// The projects pages in headless Chromium against the real program (local mode, the fake
// Mistral API for the explanation, real python3): a project created, its script picked as a
// file, explained and vetted before it is stored, its form filled and run with its progress
// shown while the script still runs, its dashboard, its secret saved and shown masked, the
// meeting controls answering; no console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, existsSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { startFake } from './fake_services.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { requirePrerequisite } from './prerequisite.mjs';

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const KEY = 'test-mistral-key-0123456789';

// A script that reports its first step, then waits for the test to let it finish.
function slowSquare(gate) {
  return `# /// script
# [tool.orbelo]
# version = "1.0.0"
# secrets = ["jeton_meteo"]
# ///
import os
import time
from sdk import field_number, progress, stat, step

GATE = ${JSON.stringify(gate)}

def describe():
    return {"title": "Carré lent", "form": [field_number("n", "Nombre")]}

def run(inputs):
    yield progress(30, "première étape")
    yield step("attente", "running")
    for _ in range(1200):
        if os.path.exists(GATE):
            break
        time.sleep(0.05)
    yield progress(100, "fini")
    n = inputs["n"]
    return {"report": "Résultat : %d" % (n * n), "dashboard": [stat("Carré", n * n)]}
`;
}

function completion(content) {
  return { id: 'cmpl-page', object: 'chat.completion', created: 0, model: 'mistral-small-2603',
    choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    usage: { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 } };
}

test('projects page: create, vet, store, run live, secrets', async (t) => {
  if (!requirePrerequisite(t, existsSync(CHROMIUM), 'chromium not installed')) return;
  if (!requirePrerequisite(t, spawnSync('python3', ['-c', 'print(1)']).status === 0, 'python3 absent')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-projpage-'));
  const mistral = await startFake('mistral');
  const app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY });
  const gate = join(root, 'gate');
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-projpage-profile-'));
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
    await page.click('nav a[href="/v3/scripts"]');
    await page.waitForSelector('#proj-empty:not([hidden])');

    // A new project, with the keyboard.
    await page.fill('#new-name', 'Carré lent');
    await page.fill('#new-description', 'Élève un nombre au carré');
    await page.press('#new-name', 'Enter');
    await page.waitForURL(/\/v3\/projects\?id=/);
    await page.waitForSelector('#proj-view:not([hidden])');
    assert.equal(await page.textContent('#proj-name'), 'Carré lent');
    assert.equal(await page.textContent('#proj-script-state'), 'Aucun script pour l\'instant.');

    // The script picked as a file: what it does and its risks, read before it is stored.
    await mistral.control('/__fake/push', { endpoint: 'chat', body: completion('Il élève au carré le nombre saisi.') });
    await page.setInputFiles('#script-file', { name: 'carre.py', mimeType: 'text/x-python', buffer: Buffer.from(slowSquare(gate)) });
    await page.click('#script-analyse');
    await page.waitForSelector('#review:not([hidden])');
    assert.equal(await page.textContent('#review-explanation'), 'Il élève au carré le nombre saisi.');
    assert.match(await page.textContent('#review-level'), /Niveau de risque : faible\./);
    assert.match(await page.textContent('#review-facts'), /Secrets demandésjeton_meteo/);
    assert.match(await page.textContent('#review-facts'), /Modes de lancement.*lancement planifié, appel web \(webhook\)/);
    assert.doesNotMatch(await page.textContent('#review-facts'), /schedule/);
    assert.equal(await page.isHidden('#ack-risk'), true);
    const id = new URL(page.url()).searchParams.get('id');
    assert.equal(existsSync(join(app.data, 'projects', id, 'carre.py')), false);  // not stored yet
    await page.click('#script-save');
    await page.waitForFunction(() => document.getElementById('save-ok').textContent === 'Script enregistré');
    assert.match(await page.textContent('#proj-script-state'), /Script : carre\.py · version 1\.0\.0/);

    // The form of the script, run: its first step shows while the script still waits.
    await page.waitForSelector('#run-box:not([hidden]) #in-n');
    await page.fill('#in-n', '6');
    await page.click('#run-start');
    await page.waitForFunction(() => document.getElementById('run-progress-label').textContent === '30 % — première étape');
    assert.equal(await page.isHidden('#run-outcome'), true);
    assert.match(await page.textContent('#run-steps'), /attente \(en cours\)/);
    writeFileSync(gate, '');
    await page.waitForFunction(() => document.getElementById('run-result').textContent === 'Résultat : 36');
    assert.equal(await page.textContent('#run-progress-label'), '100 % — fini');
    assert.match(await page.textContent('#dashboard'), /Carré\s*36/);
    await page.waitForSelector('#runs li');
    assert.match(await page.textContent('#runs li'), /réussi/);

    // The declared secret: saved, shown masked, never in clear.
    await page.waitForSelector('#secrets-box:not([hidden])');
    await page.fill('#secret-jeton_meteo', 'jeton-tres-secret-1234');
    await page.click('#secrets li button[type=submit]');
    await page.waitForFunction(() => document.getElementById('secrets').textContent.includes('configuré (****...1234)'));
    assert.equal((await page.content()).includes('jeton-tres-secret'), false);
    assert.match(await page.textContent('#secrets'), /JETON_METEO_API_KEY/);

    // A second script pasted in place of the first: the first is kept as a version, read back
    // and restored.
    await page.setInputFiles('#script-file', []);
    await page.fill('#script-source', 'def run(inputs):\n    return {"report": "Bonjour"}\n');
    await mistral.control('/__fake/push', { endpoint: 'chat', body: completion('Il dit bonjour.') });
    await page.click('#script-analyse');
    await page.waitForFunction(() => document.getElementById('review-explanation').textContent === 'Il dit bonjour.');
    await page.click('#script-save');
    await page.waitForSelector('#versions-box:not([hidden]) #versions li');
    assert.equal(await page.locator('#versions li').count(), 1);
    await page.click('#versions li button:text("Voir")');
    await page.waitForSelector('#version-source:not([hidden])');
    assert.match(await page.textContent('#version-source'), /première étape/);
    await page.click('#versions li button:text("Restaurer")');
    await page.waitForFunction(() => document.getElementById('versions-ok').textContent === 'Version restaurée');
    const restored = await app.call('GET', `/api/miniapp/projects/${id}`);
    assert.equal(restored.body.describe.title, 'Carré lent');
    assert.equal(await page.locator('#versions li').count(), 2);

    // The meeting controls answer (no microphone here: the refusal is shown beside them).
    await page.waitForSelector('#meeting:not([hidden])');
    assert.equal(await page.isDisabled('#meeting-stop'), true);
    await page.click('#meeting-start');
    await page.waitForFunction(() => document.getElementById('meeting-error').textContent !== '');
    assert.equal(await page.textContent('#meeting-error'), "Micro indisponible : impossible d'ouvrir le microphone");
    assert.equal(await page.isDisabled('#meeting-stop'), true);
    assert.equal(await page.isDisabled('#meeting-start'), false);
    // The refused start is the one failed request the console shows.
    const refused = problems.findIndex((p) => /status of 409/.test(p));
    if (refused >= 0) problems.splice(refused, 1);

    // Settings: keywords for the voice route.
    await page.click('#proj-settings summary');
    await page.fill('#set-keywords', 'Carré, nombre');
    await page.click('#form-settings button[type=submit]');
    await page.waitForFunction(() => document.getElementById('settings-ok').textContent === 'Réglages enregistrés');
    const saved = await app.call('GET', `/api/miniapp/projects/${id}`);
    assert.deepEqual(saved.body.project.routing_keywords, ['carré', 'nombre']);

    assert.deepEqual(problems, []);
  } finally {
    writeFileSync(gate, '');
    await context.close();
    await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});

// What a user meets on the page: a long name without spaces wraps in the title instead of
// widening the page; the spellings of a provider's name are one row, reserved to the program's
// settings (no buttons, its box as wide as the others), and the variable shown is the secret's.
test('projects page: long names wrap, provider keys are reserved in the secret rows', async (t) => {
  if (!requirePrerequisite(t, existsSync(CHROMIUM), 'chromium not installed')) return;
  if (!requirePrerequisite(t, spawnSync('python3', ['-c', 'print(1)']).status === 0, 'python3 absent')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-projrows-'));
  const mistral = await startFake('mistral');
  const app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY });
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-projrows-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true, viewport: { width: 1100, height: 800 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  try {
    const made = await app.call('POST', '/api/miniapp/projects', { name: 'Rapport'.repeat(28), description: '' });
    assert.equal(made.status, 200, JSON.stringify(made.body));
    const id = made.body.project.id;
    const source = '# /// script\n# [tool.orbelo]\n# secrets = ["mistral", "Mistral", " mistral", "MISTRAL", "mistral-", "jeton_meteo"]\n# ///\ndef run(inputs):\n    return {}\n';
    const stored = await app.call('POST', `/api/miniapp/projects/${id}/script`, { source });
    assert.equal(stored.status, 200, JSON.stringify(stored.body));
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.setDefaultTimeout(20000);
    await page.goto(`${app.base}/?token=${app.token}`);
    await page.goto(`${app.base}/v3/projects?id=${id}`);
    await page.waitForSelector('#secrets-box:not([hidden]) #secrets li');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 1100);
    assert.equal(await page.isHidden('#isolation-notice'), true);  // bubblewrap works here
    assert.equal(await page.locator('#secrets li').count(), 2);
    const provider = page.locator('#secrets li').nth(0);
    assert.match(await provider.textContent(), /Clé réservée à Orbelo : réglez-la dans Réglages › Clés API/);
    assert.match(await provider.textContent(), /MISTRAL_API_KEY/);
    assert.equal(await provider.locator('button').count(), 0);
    assert.equal(await provider.locator('input').isDisabled(), true);
    const own = page.locator('#secrets li').nth(1);
    assert.match(await own.textContent(), /JETON_METEO_API_KEY/);
    const widths = await page.$$eval('#secrets input', (inputs) => inputs.map((i) => i.getBoundingClientRect().width));
    assert.equal(widths[0], widths[1]);
    assert.ok(widths[0] >= 192, String(widths));

    // Where scripts run without their sandbox, the page says so once.
    await page.route(`**/api/miniapp/projects/${id}`, async (route) => {
      const response = await route.fetch();
      await route.fulfill({ response, json: { ...(await response.json()), isolated: false } });
    });
    await page.reload();
    await page.waitForSelector('#isolation-notice:not([hidden])');
    assert.match(await page.textContent('#isolation-notice'), /sans isolation/);
    await page.click('#isolation-ok');
    assert.equal(await page.isHidden('#isolation-notice'), true);
    await page.reload();
    await page.waitForSelector('#proj-view:not([hidden])');
    assert.equal(await page.isHidden('#isolation-notice'), true);
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});

// A form of the four field types drawn as their controls, whose values reach the script with
// the types of the contract: a boolean, a list of texts, an ISO date text and the local path of
// the uploaded file.
const FIELDS_SCRIPT = `import json
from sdk import step

def describe():
    return {"title": "Champs", "form": [
        {"id": "actif", "type": "checkbox", "label": "Actif"},
        {"id": "couleurs", "type": "multiselect", "label": "Couleurs", "options": ["rouge", "vert", "bleu"]},
        {"id": "jour", "type": "date", "label": "Jour"},
        {"id": "fichier", "type": "file", "label": "Fichier", "accept": "csv"},
    ]}

def run(inputs):
    yield step("lecture", "running")
    if "note" not in inputs:
        return {"need_input": {"message": "Une note ?", "form": [{"id": "note", "type": "text", "label": "Note"}]}}
    yield step("lecture", "done")
    path = inputs.get("fichier")
    with open(path, encoding="utf-8") as f:
        content = f.read()
    types = {k: type(v).__name__ for k, v in inputs.items()}
    return {"report": "## Reçu\\n\\n**types** : " + json.dumps(types) + "\\n\\n<img src=x onerror=alert(1)>",
            "types": types, "content": content}
`;

test('projects page: checkbox, multiple choice, date and file fields reach the script', async (t) => {
  if (!requirePrerequisite(t, existsSync(CHROMIUM), 'chromium not installed')) return;
  if (!requirePrerequisite(t, spawnSync('python3', ['-c', 'print(1)']).status === 0, 'python3 absent')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-projfields-'));
  const mistral = await startFake('mistral');
  const app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY });
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-projfields-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM, headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const problems = [];
  try {
    const created = await app.call('POST', '/api/miniapp/projects', { name: 'Champs', description: '' });
    const id = created.body.project.id;
    const stored = await app.call('POST', `/api/miniapp/projects/${id}/script`, { source: FIELDS_SCRIPT });
    assert.equal(stored.status, 200, JSON.stringify(stored.body));

    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.on('dialog', (d) => d.accept());
    page.setDefaultTimeout(20000);
    await page.goto(`${app.base}/?token=${app.token}`);
    await page.goto(`${app.base}/v3/projects?id=${id}`);
    await page.waitForSelector('#run-box:not([hidden]) #in-actif');

    // Each field is its own control.
    assert.equal(await page.getAttribute('#in-actif', 'type'), 'checkbox');
    assert.equal(await page.$eval('#in-couleurs', (s) => s.multiple), true);
    assert.equal(await page.getAttribute('#in-jour', 'type'), 'date');
    assert.equal(await page.getAttribute('#in-fichier', 'type'), 'file');
    assert.equal(await page.getAttribute('#in-fichier', 'accept'), '.csv');

    await page.check('#in-actif');
    await page.selectOption('#in-couleurs', ['rouge', 'bleu']);
    await page.fill('#in-jour', '2026-12-16');
    await page.setInputFiles('#in-fichier', { name: 'notes.csv', mimeType: 'text/csv', buffer: Buffer.from('a,b\n1,2\n') });
    await page.waitForFunction(() => document.querySelector('.file-field [role=status]').textContent === 'Fichier prêt : notes.csv');

    // The script asks for more: its question replaces the form, the step is listed once.
    await page.click('#run-start');
    await page.waitForSelector('#in-note');
    assert.equal(await page.textContent('#run-message'), 'Une note ?');
    assert.equal(await page.locator('#run-steps li').count(), 1);
    await page.fill('#in-note', 'bien');
    await page.click('#run-start');
    await page.waitForSelector('#run-result h4');

    // Its report is Markdown, drawn as such, and markup in it stays text.
    assert.equal(await page.textContent('#run-result h4'), 'Reçu');
    assert.equal(await page.textContent('#run-result strong'), 'types');
    assert.equal(await page.locator('#run-result img').count(), 0);
    assert.match(await page.textContent('#run-result'), /<img src=x onerror=alert\(1\)>/);
    assert.equal(await page.textContent('#run-steps'), 'lecture (terminé)');
    assert.equal(await page.textContent('#run-progress-label'), 'Terminé');

    // The next run starts from the whole form again, without a reload.
    await page.waitForSelector('#in-actif');
    assert.equal(await page.locator('#in-note').count(), 0);

    // What the script received, from its run record.
    const detail = await app.call('GET', `/api/miniapp/projects/${id}`);
    const run = detail.body.runs[0];
    assert.equal(run.ok, true, JSON.stringify(run));
    assert.deepEqual(run.result.types, { actif: 'bool', couleurs: 'list', jour: 'str', fichier: 'str', note: 'str' });
    assert.equal(run.inputs.actif, true);
    assert.deepEqual(run.inputs.couleurs, ['rouge', 'bleu']);
    assert.equal(run.inputs.jour, '2026-12-16');
    assert.match(run.inputs.fichier, /chat-uploads\/.+\/notes\.csv$/);
    assert.equal(run.result.content, 'a,b\n1,2\n');

    // A probe the script does not offer is said in words.
    await page.click('#script-check');
    await page.waitForFunction(() => document.getElementById('tools-ok').textContent === 'Ce script ne propose pas de vérification.');

    assert.deepEqual(problems, []);
  } finally {
    await context.close();
    await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
