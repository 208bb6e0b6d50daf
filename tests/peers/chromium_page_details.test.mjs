// What a user meets on the pages, in headless Chromium against the real program (local mode, its
// own data directory, the fake Mistral API): on Connexions a connector installed then switched
// off stays in "Mes connecteurs", Gmail's sign-in without credentials shows its setup text and
// no error, "Configurer" brings its form into view; the new-agent form shows the write policy
// that is saved; each pool row shows its key beside its label; a key test the service answers
// 503 is said as a sentence; the academy's bar is drawn empty at 0 of 8 and filled in the accent
// colour as lessons are done (read from the screenshot's pixels). No console error.
// SHOTS_DIR, when set, receives a screenshot of each page checked.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { startFake } from './fake_services.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { START_BOUND_MS, startOrbelo } from './orbelo_app.mjs';

const KEY = 'test-mistral-key-0123456789';
const ACCENT = [0xf9, 0x73, 0x16];
const LIGHT_BG = [0xff, 0xff, 0xff];

// The pixels of a PNG screenshot (8-bit RGB or RGBA, not interlaced): {width, height, at(x, y)}.
function decodePng(buffer) {
  let offset = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString('ascii', offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.equal(body[8], 8, '8-bit PNG');
      assert.equal(body[12], 0, 'not interlaced');
      channels = { 2: 3, 6: 4 }[body[9]];
      assert.ok(channels, `colour type ${body[9]}`);
    } else if (type === 'IDAT') data.push(body);
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? pixels[y * stride + i - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const c = y > 0 && i >= channels ? pixels[(y - 1) * stride + i - channels] : 0;
      let v = line[i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + i] = v & 0xff;
    }
  }
  return { width, height, at: (x, y) => [...pixels.subarray(y * stride + x * channels, y * stride + x * channels + 3)] };
}

const near = (rgb, want) => rgb.every((v, i) => Math.abs(v - want[i]) <= 24);

// A panel below the page's sticky header, in the upper half of the window.
function inSight(id) {
  const r = document.getElementById(id).getBoundingClientRect();
  const header = document.querySelector('header.top').getBoundingClientRect();
  return r.top >= header.bottom - 1 && r.top < window.innerHeight / 2;
}

async function shot(page, name) {
  if (process.env.SHOTS_DIR) await page.screenshot({ path: join(process.env.SHOTS_DIR, `${name}.png`) });
}

test('connections, agents, shortcuts, settings and academy: what a user meets', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const mistral = await startFake('mistral');
  const root = mkdtempSync(join(tmpdir(), 'orbelo-page-details-'));
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-page-details-profile-'));
  let app = null;
  let context = null;
  try {
    app = await startOrbelo(root, 'data', { ORBELO_MISTRAL_BASE_URL: mistral.url, MISTRAL_API_KEY: KEY });
    context = await launchChromium(profile, { viewport: { width: 1200, height: 800 } });
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    // Chromium logs every refused request: the refusals this test provokes are counted apart.
    const refusals = [];
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      const refused = /Failed to load resource: the server responded with a status of (\d+)/.exec(m.text());
      if (refused) refusals.push(Number(refused[1]));
      else problems.push(`${page.url()}: ${m.text()}`);
    });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.on('dialog', (d) => d.accept());
    page.setDefaultTimeout(START_BOUND_MS);
    const base = `http://localhost:${app.port}`;
    assert.equal((await page.goto(`${base}/?token=${app.token}`)).status(), 200);

    await t.test('Connexions', async () => {
      // Gmail from the library, then switched off: still among the user's connectors.
      assert.equal((await app.call('POST', '/api/mcps/orbelo-gmail/install')).status, 200);
      assert.equal((await app.call('POST', '/api/mcps/orbelo-gmail/toggle', { enabled: false })).status, 200);
      await page.goto(`${base}/v3/connections`);
      const row = '#mine-body tr[data-id="orbelo-gmail"]';
      await page.waitForSelector(row);
      assert.equal(await page.textContent(`${row} td:nth-child(3)`), 'Désactivé');
      assert.equal(await page.textContent(`${row} button[id^="toggle-"]`), 'Activer');
      // Built-in connectors never switched on stay out of it (they are in the categories).
      const mine = await page.$$eval('#mine-body tr', (rows) => rows.map((r) => r.dataset.id));
      const available = (await app.call('GET', '/api/mcps/my-mcps')).body.available;
      for (const m of available) if (m.source === 'builtin') assert.ok(!mine.includes(m.id), m.id);

      // Gmail's sign-in without Google credentials: the setup text, no error, in sight.
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.click('#signin-orbelo-gmail');
      await page.waitForFunction(() => document.getElementById('auth-instructions').textContent.length > 0);
      assert.match(await page.textContent('#auth-instructions'), /Google Cloud/);
      assert.equal(await page.textContent('#auth-error'), '');
      assert.equal(await page.isVisible('#setup-box'), true);
      assert.match(await page.textContent('#setup-url'), /^https:\/\/console\.cloud\.google\.com\//);
      assert.equal(await page.isHidden('#device-box'), true);
      await page.waitForFunction(inSight, 'auth-card');
      await shot(page, 'connections-signin');

      // "Configurer" of the last connector of the page: its form comes into view.
      const last = page.locator('#categories button[id^="configure-"]').last();
      await last.scrollIntoViewIfNeeded();
      await page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
      await last.click();
      await page.waitForSelector('#config-card:not([hidden])');
      await page.waitForFunction(inSight, 'config-card');
      await shot(page, 'connections');
    });

    await t.test('Agents: the write policy shown is the one saved', async () => {
      // The knowledge base's library entry says its writes are of low risk: automatic, 3 a run.
      const risky = { id: 'memory' };
      const expected = ['auto', '3'];
      await page.goto(`${base}/v3/agents`);
      await page.waitForSelector('#agents-body tr[data-id]');
      await page.click('#btn-new');
      await page.waitForSelector(`#mcp-${risky.id}`);
      assert.equal(await page.inputValue('#ag-write-mode'), 'none');
      await page.check(`#mcp-${risky.id}`);
      await page.waitForFunction(() => document.getElementById('ag-write-mode').value !== 'none');
      assert.deepEqual([await page.inputValue('#ag-write-mode'), await page.inputValue('#ag-max-writes')], expected);
      assert.match(await page.textContent('#write-hint'), /proposée/);
      await shot(page, 'agents');
      await page.fill('#ag-name', 'Politique montrée');
      await page.fill('#ag-prompt', 'Tu notes ce que je dis.');
      await page.click('#btn-save');
      await page.waitForFunction(() => /enregistré/.test(document.getElementById('save-ok').textContent));
      const stored = (await app.call('GET', '/api/agents')).body.find((a) => a.name === 'Politique montrée');
      assert.deepEqual([stored.write_mode, String(stored.max_writes)], expected);

      // Unchecked again before saving: the form says "none", and so does the store.
      await page.click('#btn-new');
      await page.waitForSelector(`#mcp-${risky.id}`);
      await page.check(`#mcp-${risky.id}`);
      await page.waitForFunction(() => document.getElementById('ag-write-mode').value === 'auto');
      await page.uncheck(`#mcp-${risky.id}`);
      await page.waitForFunction(() => document.getElementById('ag-write-mode').value === 'none');
      // A policy chosen by hand is kept whatever the connectors.
      await page.selectOption('#ag-write-mode', 'ask');
      await page.check(`#mcp-${risky.id}`);
      assert.equal(await page.inputValue('#ag-write-mode'), 'ask');
      await page.fill('#ag-name', 'Politique choisie');
      await page.fill('#ag-prompt', 'Tu notes ce que je dis.');
      await page.click('#btn-save');
      await page.waitForFunction(() => /Politique choisie/.test(document.getElementById('save-ok').textContent));
      assert.equal((await app.call('GET', '/api/agents')).body.find((a) => a.name === 'Politique choisie').write_mode, 'ask');
    });

    await t.test('Raccourcis: each row shows its key beside its label', async () => {
      const added = await app.call('POST', '/api/hotkeys', { key: 'ctrl+alt+k', label: 'Mon raccourci' });
      assert.equal(added.status, 200);
      await page.goto(`${base}/v3/hotkeys`);
      const row = `#pool-body tr[data-key="${added.body.key}"] td:first-child`;
      await page.waitForSelector(row);
      assert.equal(await page.textContent(`${row} kbd`), 'Alt+Ctrl+K');
      assert.match(await page.textContent(row), /Mon raccourci/);
      // A label that only repeats the key is not said twice.
      assert.equal(await page.textContent('#pool-body tr[data-key="ctrl+shift+a"] td:first-child'), 'Ctrl+Shift+A');
      await shot(page, 'hotkeys');
    });

    await t.test('Réglages: a failing service is said as a sentence', async () => {
      await mistral.control('/__fake/push', { endpoint: 'models', status: 503, body: { message: 'Service unavailable' } });
      await page.goto(`${base}/v3/settings`);
      const form = 'form[data-provider="mistral"]';
      await page.waitForSelector(form);
      await page.click(`${form} button[type=button]:has-text("Tester")`);
      await page.waitForFunction((f) => document.querySelector(`${f} .error`).textContent.length > 0, form);
      const said = await page.textContent(`${form} .error`);
      assert.match(said, /erreur 503/);
      assert.match(said, /réessayez/);
      assert.notEqual(said.trim(), 'Erreur 503');
      await shot(page, 'settings');
    });

    await t.test('Académie: the bar at 0 of 8 is empty, then filled in the accent colour', async () => {
      await page.emulateMedia({ colorScheme: 'light' });
      await page.goto(`${base}/v3/academy`);
      await page.waitForFunction(() => /sur 8/.test(document.getElementById('academy-count').textContent));
      const bar = page.locator('#academy-bar');
      let png = decodePng(await bar.screenshot());
      const mid = Math.floor(png.height / 2);
      for (const x of [0.1, 0.5, 0.9].map((f) => Math.floor(png.width * f)))
        assert.ok(near(png.at(x, mid), LIGHT_BG), `empty bar at ${x}: ${png.at(x, mid)}`);
      await shot(page, 'academy-empty');
      for (const n of [1, 2, 3, 4]) assert.equal((await app.call('POST', `/api/academy/complete/${n}`)).status, 200);
      await page.reload();
      await page.waitForFunction(() => /^4 leçons/.test(document.getElementById('academy-count').textContent));
      png = decodePng(await bar.screenshot());
      assert.ok(near(png.at(Math.floor(png.width * 0.25), mid), ACCENT), `done part: ${png.at(Math.floor(png.width * 0.25), mid)}`);
      assert.ok(near(png.at(Math.floor(png.width * 0.75), mid), LIGHT_BG), `rest: ${png.at(Math.floor(png.width * 0.75), mid)}`);
      await shot(page, 'academy-half');
    });

    assert.deepEqual(problems, []);
    // The one refusal: Gmail's sign-in asking for its setup first.
    assert.deepEqual(refusals, [400]);
  } finally {
    if (context) await context.close();
    if (app) await app.stop();
    await mistral.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
