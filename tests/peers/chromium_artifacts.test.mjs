// The documents page in headless Chromium against the real program: a document created,
// shown in a frame that runs none of its scripts, edited, exported, kept as a template; an HTML
// template imported and filled with an image; a refused import shown beside its form; a document
// deleted; no other console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { png } from './documents_support.mjs';


test('documents page: create, view, edit, export, templates', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-docpage-'));
  const app = await startOrbelo(root);
  // A document written by the model, with a script that must not run.
  const chat = await app.call('POST', '/api/artifacts', {
    title: 'Page du modèle', format: 'html', source: { type: 'chat', ref: 'conv-1' },
    content: '<h1>Offre</h1><p id="t">avant</p><script>document.getElementById("t").textContent = "exécuté"</script>'
      + '<img alt="x" src="data:," onerror="document.getElementById(\'t\').textContent = \'exécuté\'">',
  });
  assert.equal(chat.status, 200);
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-docpage-profile-'));
  const context = await launchChromium(profile, { acceptDownloads: true });
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.on('dialog', (d) => d.accept());
    page.setDefaultTimeout(15000);
    await page.goto(`${app.base}/?token=${app.token}`);
    await page.click('nav a[href="/v3/artifacts"]');
    await page.waitForSelector('#doc-list li');
    assert.match(await page.textContent('#doc-list li'), /Page du modèle.*HTML · conversation/);

    // The model's page in its frame: shown, its script not run, the frame sandboxed.
    await page.click('#doc-list li button.open');
    await page.waitForFunction(() => document.getElementById('doc-frame').srcdoc.includes('Offre'));
    assert.equal(await page.getAttribute('#doc-frame', 'sandbox'), '');
    const frame = page.frameLocator('#doc-frame');
    assert.equal(await frame.locator('h1').textContent(), 'Offre');
    assert.equal(await frame.locator('#t').textContent(), 'avant');

    // A new Markdown document through the form, with the keyboard.
    await page.fill('#new-title', 'Rapport d’été');
    await page.fill('#new-content', '# Bilan\n\nUn mot **gras** et 5 * 3.');
    await page.press('#new-title', 'Enter');
    await page.waitForFunction(() => document.getElementById('new-ok').textContent === '« Rapport d’été » créé');
    assert.equal(await page.textContent('#doc-view-title'), 'Rapport d’été');
    await frame.locator('h1', { hasText: 'Bilan' }).waitFor();
    assert.equal(await frame.locator('p strong').textContent(), 'gras');
    assert.equal(await frame.locator('p').textContent(), 'Un mot gras et 5 * 3.');

    // Edited: the frame shows the new content.
    await page.click('#doc-edit summary');
    await page.fill('#edit-content', '# Bilan final\n\n- *un*\n- deux');
    await page.click('#form-edit button[type=submit]');
    await page.waitForFunction(() => document.getElementById('edit-ok').textContent === 'Modifications enregistrées');
    await frame.locator('h1', { hasText: 'Bilan final' }).waitFor();
    assert.equal(await frame.locator('li em').textContent(), 'un');

    // Exports download as files named after the title.
    for (const [link, name, magic] of [['#export-docx', 'rapport-d-t.docx', 'PK'], ['#export-pdf', 'rapport-d-t.pdf', '%PDF-']]) {
      const [dl] = await Promise.all([page.waitForEvent('download'), page.click(link)]);
      assert.equal(dl.suggestedFilename(), name);
      const saved = join(root, name);
      await dl.saveAs(saved);
      assert.equal(readFileSync(saved).subarray(0, magic.length).toString('latin1'), magic);
    }

    // Kept as a template.
    await page.fill('#promote-name', 'Bilan type');
    await page.click('#form-promote button');
    await page.waitForSelector('#tpl-list li .tpl-name:text("Bilan type")');

    // A refused import, then an HTML template with a text and an image field.
    await page.setInputFiles('#tpl-file', { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('x') });
    await page.click('#form-import button[type=submit]');
    await page.waitForFunction(() => document.getElementById('import-error').textContent !== '');
    assert.equal(await page.textContent('#import-error'), 'Seuls .docx, .pptx et .html sont acceptes');
    await page.setInputFiles('#tpl-file', { name: 'Offre client.html', mimeType: 'text/html',
      buffer: Buffer.from('<h1>Offre pour {{ client }}</h1><p>{{ logo }}</p><p>{{ remarque }}</p>') });
    assert.equal(await page.inputValue('#tpl-name'), 'Offre client');
    await page.click('#form-import button[type=submit]');
    await page.waitForFunction(() => document.getElementById('import-ok').textContent.includes('3 champs'));
    const row = page.locator('#tpl-list li', { hasText: 'Offre client' });
    await row.locator('button.fill').click();
    await page.waitForSelector('#fill-box:not([hidden])');
    await page.fill('#fill-fields input[data-key="client"]', 'Acme <SA>');
    await page.setInputFiles('#fill-fields input[data-key="logo"]', { name: 'logo.png', mimeType: 'image/png', buffer: png(40, 20) });
    await page.fill('#fill-doc-title', 'Offre Acme');
    await page.click('#form-fill button[type=submit]');
    await page.waitForFunction(() => document.getElementById('doc-view-title').textContent === 'Offre Acme');
    await frame.locator('h1', { hasText: 'Offre pour' }).waitFor();
    assert.equal(await frame.locator('h1').textContent(), 'Offre pour Acme <SA>');
    await frame.locator('img[alt="logo"]').waitFor();
    assert.equal(await frame.locator('img[alt="logo"]').evaluate((i) => i.complete && i.naturalWidth), 40);
    assert.match(await page.textContent('#doc-view-meta'), /rempli depuis un modèle/);

    // Deleted after confirmation.
    await page.click('#doc-delete');
    await page.waitForSelector('#doc-view', { state: 'hidden' });
    await page.waitForFunction(() => document.querySelectorAll('#doc-list li').length === 2);
    const titles = await page.$$eval('#doc-list .doc-title', (n) => n.map((x) => x.textContent));
    assert.deepEqual(titles.sort(), ['Page du modèle', 'Rapport d’été']);

    // The refused import is the one 400 the console saw.
    assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
    assert.equal(problems.length, 1);
  } finally {
    await context.close();
    await app.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
