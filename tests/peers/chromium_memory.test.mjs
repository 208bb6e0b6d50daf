// The memory page in headless Chromium against the real program: an entity and a relation
// added through the forms, the entity renamed and its relation following, an observation
// added, the types' icons and colours shown; no console error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo } from './orbelo_app.mjs';

test('memory page: add, relate, rename, observe', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-mempage-'));
  mkdirSync(join(root, 'data'), { recursive: true });
  writeFileSync(join(root, 'data', 'memory.jsonl'),
    `${JSON.stringify({ type: 'entity', name: 'Acme', entityType: 'entreprise', observations: ['client'] })}\n`);
  const app = await startOrbelo(root);
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-mempage-profile-'));
  const context = await launchChromium(profile);
  const problems = [];
  try {
    const page = context.pages()[0] || await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.on('dialog', (d) => d.accept());
    page.setDefaultTimeout(15000);
    await page.goto(`${app.base}/?token=${app.token}`);
    await page.click('nav a[href="/v3/memory"]');
    await page.waitForSelector('article.entity[data-name="Acme"]');
    assert.match(await page.textContent('section.type-group[data-type="entreprise"] h3'), /🏢 entreprise \(1\)/);
    assert.equal(await page.$eval('article.entity[data-name="Acme"]', (n) => getComputedStyle(n).borderLeftColor),
      'rgb(139, 92, 246)');

    // Add an entity through the form, with the keyboard.
    await page.fill('#ent-name', 'Léa');
    await page.fill('#ent-type', 'personne');
    await page.fill('#ent-obs', 'joue du piano\n\naime le thé');
    await page.press('#ent-name', 'Enter');
    await page.waitForSelector('article.entity[data-name="Léa"]');
    assert.equal(await page.textContent('#entity-ok'), '« Léa » ajoutée');
    assert.match(await page.textContent('section.type-group[data-type="personne"] h3'), /👤 personne/);

    // A relation between the two.
    await page.selectOption('#rel-from', 'Léa');
    await page.selectOption('#rel-to', 'Acme');
    await page.fill('#rel-type', 'travaille chez');
    await page.click('#form-relation button[type=submit]');
    await page.waitForSelector('article.entity[data-name="Acme"] li.relation[data-from="Léa"]');
    // The same again is refused, in French, beside the form.
    await page.fill('#rel-type', 'travaille chez');
    await page.click('#form-relation button[type=submit]');
    await page.waitForFunction(() => document.getElementById('relation-error').textContent !== '');
    assert.equal(await page.textContent('#relation-error'), 'Cette relation existe déjà, ou une des entités a disparu.');

    // Rename: the relation follows on both cards.
    const lea = 'article.entity[data-name="Léa"]';
    await page.click(`${lea} button.rename`);
    await page.fill(`${lea} .rename-form input[id^="rename-"]`, 'Léa Martin');
    await page.click(`${lea} .rename-form button[type=submit]`);
    await page.waitForSelector('article.entity[data-name="Léa Martin"]');
    assert.equal(await page.$('article.entity[data-name="Léa"]'), null);
    assert.equal(await page.textContent('article.entity[data-name="Acme"] li.relation span'), 'Léa Martin → travaille chez → Acme');
    assert.equal(await page.textContent('article.entity[data-name="Léa Martin"] li.relation span'), 'Léa Martin → travaille chez → Acme');

    // An observation, then a search.
    const martin = 'article.entity[data-name="Léa Martin"]';
    await page.fill(`${martin} .obs-form input`, 'habite Lyon');
    await page.press(`${martin} .obs-form input`, 'Enter');
    await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.includes('habite Lyon'), `${martin} ul.observations`);
    await page.fill('#mem-q', 'LYON');
    await page.waitForFunction(() => document.getElementById('mem-count').textContent === '1 résultat');
    assert.equal(await page.$('article.entity[data-name="Acme"]'), null);
    await page.fill('#mem-q', '');
    await page.waitForSelector('article.entity[data-name="Acme"]');

    // Delete Acme: its relation goes with it.
    await page.click('article.entity[data-name="Acme"] button.danger');
    await page.waitForFunction(() => !document.querySelector('article.entity[data-name="Acme"]'));
    assert.equal(await page.$(`${martin} li.relation`), null);

    const file = readFileSync(join(app.data, 'memory.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(file, [{ type: 'entity', name: 'Léa Martin', entityType: 'personne',
      observations: ['joue du piano', 'aime le thé', 'habite Lyon'] }]);
    assert.match(await page.textContent('#mem-location'), /memory\.jsonl$/);
    // The refused duplicate relation is the one 400 the console saw.
    assert.deepEqual(problems.filter((p) => !/status of 400/.test(p)), []);
    assert.equal(problems.length, 1);
  } finally {
    await context.close();
    await app.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
