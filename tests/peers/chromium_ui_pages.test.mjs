// Every page of the web interface in one headless Chromium against the real program signed in
// to the fake hosted backend: each opens through the bootstrap link with no console error and
// shows what it is for (the agents and hotkeys pages list what the program holds); on the
// memory, history, remote control, help and v2 pages its main action runs (the connections,
// chat, documents, projects and automations pages have checks of their own for theirs); the academy's eight lessons show the user's own keys and complete
// once each (one usage row per lesson); the updates badge matches its route; the statistics
// of an administrator count more rows than one capped read of the backend answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { startFake } from './fake_services.mjs';
import { startOrbelo } from './orbelo_app.mjs';
import { requirePrerequisite } from './prerequisite.mjs';

const EMAIL = 'test@orbelo.dev';
const PASSWORD = 'motdepasse-test';
const PROFILES = 1201;
const OLD_ROWS = 1300;
const RECENT_ROWS = 150;

const AGENTS = `agents:
  - id: transcription
    name: Dictée
    hotkey: ctrl+alt+d
    enabled: true
  - id: correction-quick
    name: Correction rapide
    hotkey: ctrl+alt+c
    enabled: true
  - id: mon-redacteur
    name: Plume
    library_id: ghostwriter
    hotkey: ""
    enabled: true
`;

const HISTORY = `${JSON.stringify({ id: 'h-seed', timestamp: '2026-12-01T10:00:00+00:00', mode: 'transcription',
  input_text: '', output_text: 'Compte rendu envoyé', duration_ms: 1200, success: true, metadata: {} })}\n`;

async function seedBackend(backend) {
  const day = (d) => new Date(Date.now() - d * 86400000).toISOString();
  await backend.control('/__fake/rows/profiles', Array.from({ length: PROFILES }, (_, i) => ({
    id: `p${i}`, created_at: i < 1190 ? '2025-01-01T00:00:00+00:00' : day(1) })));
  const rows = [];
  for (let i = 0; i < OLD_ROWS; i++) {
    rows.push({ id: i + 1, user_id: `p${i % 9}`, metric_type: 'agent_execution', value: 1, recorded_at: '2025-02-01T10:00:00+00:00' });
  }
  for (let i = 0; i < RECENT_ROWS; i++) {
    rows.push({ id: OLD_ROWS + i + 1, user_id: `p${i % 40}`, metric_type: 'stt_minutes', value: 2, recorded_at: day(2) });
  }
  await backend.control('/__fake/rows/usage_metrics', rows);
}

const statusShown = () => document.getElementById('app-status')?.textContent !== '';
const digits = (s) => s.replace(/\s/g, '');

// path, then what shows that the page works, run on the open page.
const PAGES = [
  ['/v3', async (page) => { await page.waitForFunction(() => document.getElementById('agents-body').textContent.includes('Dictée')); }],
  ['/v3/agents', async (page) => { await page.waitForFunction(() => document.getElementById('agents-body').textContent.includes('Plume')); }],
  ['/v3/hotkeys', async (page) => { await page.waitForSelector('#pool-body tr'); }],
  ['/v3/memory', async (page) => {
    // An entity added from the form is listed.
    await page.waitForFunction(statusShown);
    await page.fill('#ent-name', 'Dupont');
    await page.fill('#ent-type', 'personne');
    await page.fill('#ent-obs', 'client de Lyon');
    await page.click('#form-entity button[type=submit]');
    await page.waitForFunction(() => document.getElementById('entity-ok').textContent !== '');
    await page.waitForFunction(() => document.getElementById('mem-groups').textContent.includes('Dupont'));
  }],
  ['/v3/connections', async (page) => {
    // The library lists its connectors (their installs have a check of their own).
    await page.waitForFunction(statusShown);
    await page.waitForSelector('#library-list li');
  }],
  ['/v3/settings', async (page) => { await page.waitForSelector('#vocab-words'); await page.waitForFunction(statusShown); }],
  ['/v3/history', async (page) => {
    // The seeded entry listed, then deleted from its button.
    await page.waitForSelector('#history-list li[data-id="h-seed"]');
    assert.match(await page.textContent('#history-list li[data-id="h-seed"]'), /Compte rendu envoyé/);
    await page.click('#history-list li[data-id="h-seed"] button:text("Supprimer")');
    await page.waitForSelector('#history-empty:not([hidden])');
  }],
  ['/v3/telecommande', async (page) => {
    // Switched on: its address and QR code shown; switched off again.
    await page.waitForFunction(statusShown);
    await page.click('#btn-toggle');
    await page.waitForSelector('#qr-card:not([hidden])');
    assert.match(await page.textContent('#tc-url'), /^http:\/\/.+:\d+\/trackpad\?token=/);
    assert.equal(await page.textContent('#tc-state'), 'Activée');
    await page.click('#btn-toggle');
    await page.waitForSelector('#qr-card[hidden]', { state: 'attached' });
    assert.equal(await page.textContent('#tc-state'), 'Désactivée');
  }],
  ['/v3/help', async (page) => {
    await page.waitForSelector('#health-list li');
    await page.waitForSelector('#stats:not([hidden])');
    assert.equal(digits(await page.textContent('#stats-total')), String(PROFILES));
    assert.equal(digits(await page.textContent('#stats-new')), '11');
    assert.equal(digits(await page.textContent('#stats-active')), '40');
    assert.match(digits(await page.textContent('#stats-features li[data-feature="agent_execution"]')), new RegExp(`:${OLD_ROWS}$`));
    assert.match(digits(await page.textContent('#stats-features li[data-feature="stt_minutes"]')), new RegExp(`:${RECENT_ROWS}$`));
    assert.equal(await page.locator('#stats-daily tr').count(), 1);
    await page.click('#btn-stats');
    await page.waitForFunction(() => !document.getElementById('btn-stats').disabled);
    assert.equal(digits(await page.textContent('#stats-total')), String(PROFILES));
  }],
  ['/v3/onboarding', async (page) => {
    assert.equal(new URL(page.url()).pathname, '/v3/academy');
    await page.waitForFunction(() => document.getElementById('academy-count').textContent.startsWith('0 leçon'));
    assert.equal(await page.getAttribute('#academy-next', 'href'), '/v3/lesson/1');
  }],
  ['/profiles', async (page) => { assert.equal(new URL(page.url()).pathname, '/v3/agents'); }],
  ...['agents', 'hotkeys', 'memory', 'connections', 'settings', 'help'].map((p) => [`/v2/${p}`, async (page) => {
    await page.waitForSelector('#v2-list li');
    if (p === 'agents') assert.match(await page.textContent('#v2-list'), /Dictée — Ctrl\+Alt\+D/);
    await page.click('#v2-refresh');
    await page.waitForSelector('#v2-list li');
  }]),
  ['/v2', async (page) => { await page.waitForSelector('#v2-list li'); }],
];

// The symbolic agent of each lesson, and the keys of the agents above.
const LESSON_AGENTS = ['transcription', 'correction', 'traduction_fr', 'redacteur', 'recherche_web', 'email_group',
  'assistant', 'router_global'];
const OWN_KEYS = { 1: 'Ctrl+Alt+D', 2: 'Ctrl+Alt+C' };
const label = (key) => key.split('+').map((p) => (['ctrl', 'alt', 'shift', 'space'].includes(p)
  ? p[0].toUpperCase() + p.slice(1) : p.toUpperCase())).join('+');

test('every page, the academy, the badge and the statistics in Chromium', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const backend = await startFake('supabase');
  await seedBackend(backend);
  const root = mkdtempSync(join(tmpdir(), 'orbelo-ui-pages-'));
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-ui-pages-profile-'));
  let app = null;
  let context = null;
  try {
    app = await startOrbelo(root, 'data', {
      SUPABASE_URL: backend.url, SUPABASE_ANON_KEY: 'fake-anon-key', ADMIN_EMAILS: `${EMAIL},autre@orbelo.dev`,
    }, { files: { 'agents.yaml': AGENTS, 'history.jsonl': HISTORY } });
    const login = await app.call('POST', '/api/auth/login', { email: EMAIL, password: PASSWORD });
    assert.equal(login.body.success, true, JSON.stringify(login.body));
    for (const n of [0, 9]) {
      assert.equal((await app.call('GET', `/v3/lesson/${n}`)).status, 404, `lesson ${n}`);
      assert.equal((await app.call('POST', `/api/academy/complete/${n}`)).body.error, 'invalid_lesson');
    }

    context = await launchChromium(profile);
    const page = context.pages()[0] || await context.newPage();
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`${page.url()}: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`${page.url()}: ${e.message}`));
    page.setDefaultTimeout(15000);
    const base = `http://localhost:${app.port}`;

    const first = await page.goto(`${base}/?token=${app.token}`);
    assert.equal(first.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/v3/agents');
    // The badge says what its route counts (the library may refresh meanwhile: asked again then).
    await page.waitForFunction(statusShown);
    for (let attempt = 0; ; attempt++) {
      const before = (await app.call('GET', '/api/updates-summary')).body.total;
      await page.reload();
      await page.waitForSelector('#updates-badge[data-total]', { state: 'attached' });
      const after = (await app.call('GET', '/api/updates-summary')).body.total;
      if (before !== after && attempt < 5) continue;
      assert.equal(await page.getAttribute('#updates-badge', 'data-total'), String(after));
      assert.equal(await page.isHidden('#updates-badge'), after === 0);
      if (after) assert.match(await page.textContent('#updates-badge'), new RegExp(`^${after} nouveauté`));
      break;
    }

    // Pages of features that are on (chat, documents, projects, automations) come from the
    // navigation; each opens with its heading (their own checks run their actions).
    const nav = await page.$$eval('header nav a', (links) => links.map((a) => new URL(a.href).pathname));
    const listed = new Set(PAGES.map(([p]) => p));
    for (const path of nav) if (!listed.has(path)) PAGES.push([path, async (p) => {
      await p.waitForLoadState('networkidle');
      assert.ok(await p.textContent('main h1'));
    }]);
    assert.ok(nav.includes('/v3/academy'));

    for (const [path, works] of PAGES) {
      await t.test(path, async () => {
        const r = await page.goto(`${base}${path}`);
        assert.equal(r.status(), 200, path);
        await works(page);
      });
    }

    // The lessons: the user's own keys (those of the agents the program holds), then each
    // completed from its page.
    const { hotkeys } = (await app.call('GET', '/api/academy/hotkeys')).body;
    for (let n = 1; n <= 8; n++) {
      await page.goto(`${base}/v3/lesson/${n}`);
      await page.waitForFunction(() => document.querySelector('.lesson-hotkey').textContent !== '…');
      const agent = hotkeys[LESSON_AGENTS[n - 1]];
      const shown = await page.textContent('.lesson-hotkey');
      assert.equal(shown, agent?.hotkey ? label(agent.hotkey) : 'aucun raccourci', `lesson ${n}`);
      if (OWN_KEYS[n]) assert.equal(shown, OWN_KEYS[n], `lesson ${n}`);
      const missing = await page.textContent('#lesson-missing');
      if (!agent) assert.match(missing, /Aucun agent de ce type/, `lesson ${n}`);
      else if (!agent.hotkey) assert.match(missing, new RegExp(`« ${agent.name} » n'a pas encore de raccourci`), `lesson ${n}`);
      else assert.equal(await page.isHidden('#lesson-missing'), true, `lesson ${n}`);
      await page.click('#btn-complete');
      await page.waitForFunction(() => document.getElementById('complete-ok').textContent === '✅ Leçon terminée');
      if (n === 3) {
        await page.click('#btn-complete');
        await page.waitForFunction(() => document.getElementById('complete-ok').textContent === '✅ Leçon déjà terminée');
      }
      const next = await page.getAttribute('#lesson-next', 'href');
      assert.equal(next, n < 8 ? `/v3/lesson/${n + 1}` : '/v3/academy');
    }
    await page.goto(`${base}/v3/academy`);
    await page.waitForFunction(() => document.getElementById('academy-count').textContent === 'Bravo : les 8 leçons sont terminées.');
    assert.equal(await page.locator('#lesson-list li[data-done]').count(), 8);

    const rows = (await backend.control('/__fake/rows/usage_metrics'))
      .filter((r) => r.metric_type === 'academy_lesson_completed');
    assert.deepEqual(rows.map((r) => r.value).sort((a, b) => a - b), [1, 2, 3, 4, 5, 6, 7, 8]);
    assert.equal(new Set(rows.map((r) => r.user_id)).size, 1, 'the signed-in user\'s rows');
    assert.ok(rows[0].user_id);

    assert.deepEqual(problems, []);
  } finally {
    if (context) await context.close();
    if (app) await app.stop();
    await backend.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(root, { recursive: true, force: true });
  }
});
