// The hosted sign-in in a real browser (headless Chromium) against the fake backend: the OAuth
// round trip through the system browser (a stand-in xdg-open on PATH writes the address it is
// given; Chromium then follows it), restarts with a saved session and with the backend down,
// the sign-in rate limit, and local mode when no backend is configured.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, chmodSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startFake } from './fake_services.mjs';
import { startOrbelo as startApp } from './orbelo_app.mjs';
import { SLOWDOWN } from './sanitizer_env.mjs';

const BOUND_MS = 30000 * SLOWDOWN;
const POLL_MS = 50;
const LOGIN_LIMIT = 5;  // sign-in attempts allowed per minute and client address

async function waitFor(check, what) {
  const deadline = Date.now() + BOUND_MS;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, POLL_MS));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// A folder holding the program's home, data folder and a bin/ with the stand-in xdg-open.
function makeRoot() {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-oauth-'));
  mkdirSync(join(root, 'bin'));
  const opened = join(root, 'opened-url');
  writeFileSync(join(root, 'bin', 'xdg-open'),
    `#!/bin/sh\nprintf '%s' "$1" > '${opened}.tmp' && mv '${opened}.tmp' '${opened}'\n`);
  chmodSync(join(root, 'bin', 'xdg-open'), 0o755);
  return { root, opened };
}

async function startOrbelo(root, backend) {
  rmSync(join(root, 'data', '.orbelo_port'), { force: true });
  const app = await startApp(root, 'data', {
    PATH: `${join(root, 'bin')}:${process.env.PATH}`, SUPABASE_URL: backend.url, SUPABASE_ANON_KEY: backend.key,
  });
  // The browser's pages are on localhost, the host the cookie is set for.
  app.base = `http://localhost:${app.port}`;
  return app;
}

async function stopOrbelo(app) {
  if (app) await app.stop();
}

async function status(app) {
  return (await fetch(`http://127.0.0.1:${app.port}/api/auth/status`)).json();
}

// A page of the browser let in by the local token (the ?token= bootstrap sets the cookie).
async function openApp(app) {
  const page = await context.newPage();
  await page.goto(`${app.base}/?token=${app.token}`);
  return page;
}

let context = null;
let profile = null;

before(async () => {
  if (!chromiumInstalled()) return;
  profile = mkdtempSync(join(tmpdir(), 'orbelo-oauth-profile-'));
  context = await launchChromium(profile);
  context.setDefaultTimeout(BOUND_MS);
});

after(async () => {
  if (context) await context.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

test('OAuth sign-in through the system browser, then restarts', async (t) => {
  if (!requirePrerequisite(t, context !== null, 'chromium not installed')) return;
  const { root, opened } = makeRoot();
  const fake = await startFake('supabase');
  let app = null;
  try {
    await fake.control('/__fake/users', { email: 'oauth@example.com', password: 'unused-password' });
    await fake.control('/__fake/authorize', { email: 'oauth@example.com' });
    const backend = { url: fake.url, key: 'fake-anon-key' };
    app = await startOrbelo(root, backend);
    assert.deepEqual(await status(app), { configured: true, authenticated: false });

    const page = await openApp(app);
    const login = await page.goto(`${app.base}/login`);
    assert.equal(login.status(), 200);
    await page.click('button[data-provider="google"]');

    const url = await waitFor(() => existsSync(opened) && readFileSync(opened, 'utf8'), 'the browser opener');
    const authorize = new URL(url);
    assert.equal(`${authorize.origin}${authorize.pathname}`, `${fake.url}/auth/v1/authorize`);
    assert.equal(authorize.searchParams.get('provider'), 'google');
    assert.equal(authorize.searchParams.get('redirect_to'), `${app.base}/auth/callback`);

    // The system browser: authorize page -> /auth/callback?code= -> /auth/connected.
    const browser = await context.newPage();
    await browser.goto(url);
    assert.equal(browser.url(), `${app.base}/auth/connected`);
    assert.match(await browser.content(), /Connexion réussie/);
    await browser.close();

    const signedIn = await status(app);
    assert.equal(signedIn.authenticated, true);
    assert.equal(signedIn.user.email, 'oauth@example.com');
    // The login page, polling the status, moves on by itself.
    await page.waitForURL(`${app.base}/v3/agents`);
    await page.close();

    await stopOrbelo(app);
    assert.ok(existsSync(join(app.data, '.session')));
    app = await startOrbelo(root, backend);
    const restored = await status(app);
    assert.equal(restored.authenticated, true);
    assert.equal(restored.user.email, 'oauth@example.com');

    await stopOrbelo(app);
    await fake.stop();
    app = await startOrbelo(root, backend);
    assert.equal((await status(app)).authenticated, false);
    assert.ok(existsSync(join(app.data, '.session')), 'the saved session survives an unreachable backend');
  } finally {
    await stopOrbelo(app);
    await fake.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('the sixth sign-in attempt within a minute answers 429', async (t) => {
  if (!requirePrerequisite(t, context !== null, 'chromium not installed')) return;
  const { root } = makeRoot();
  const fake = await startFake('supabase');
  let app = null;
  try {
    app = await startOrbelo(root, { url: fake.url, key: 'fake-anon-key' });
    const page = await openApp(app);
    await page.goto(`${app.base}/login`);
    const attempts = await page.evaluate(async (count) => {
      const answers = [];
      for (let i = 0; i < count; i++) {
        const r = await fetch('/api/auth/login', {
          method: 'POST', headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ email: 'test@orbelo.dev', password: 'mauvais-mot-de-passe' }),
        });
        answers.push({ status: r.status, body: await r.json() });
      }
      return answers;
    }, LOGIN_LIMIT + 1);
    await page.close();
    for (const answer of attempts.slice(0, LOGIN_LIMIT)) {
      assert.equal(answer.status, 200);
      assert.equal(answer.body.success, false);
      assert.match(answer.body.message, /Invalid login credentials/);
    }
    const refused = attempts[LOGIN_LIMIT];
    assert.equal(refused.status, 429);
    assert.equal(refused.body.ok, false);
    assert.match(refused.body.error, /^Trop de requêtes/);
    assert.equal((await status(app)).authenticated, false);
  } finally {
    await stopOrbelo(app);
    await fake.stop();
    rmSync(root, { recursive: true, force: true });
  }
});

test('with both backend settings blank the program runs in local mode', async (t) => {
  if (!requirePrerequisite(t, context !== null, 'chromium not installed')) return;
  const { root } = makeRoot();
  let app = null;
  try {
    app = await startOrbelo(root, { url: '', key: '' });
    assert.deepEqual(await status(app), { configured: false, authenticated: false, mode: 'local' });
    const page = await openApp(app);
    const landed = await page.goto(`${app.base}/login`);
    const redirect = await landed.request().redirectedFrom().response();
    assert.equal(redirect.url(), `${app.base}/login`);
    assert.equal(redirect.status(), 302);
    assert.equal(page.url(), `${app.base}/v3/agents`);
    await page.close();
  } finally {
    await stopOrbelo(app);
    rmSync(root, { recursive: true, force: true });
  }
});
