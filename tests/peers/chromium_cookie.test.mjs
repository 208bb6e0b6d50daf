// The local token's bootstrap in a real browser: headless Chromium loads /?token=, gets the
// HttpOnly cookie, is let in by the cookie alone afterwards, and cannot mutate with it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumInstalled, launchChromium } from './browser.mjs';
import { requirePrerequisite } from './prerequisite.mjs';
import { startOrbelo as startApp } from './orbelo_app.mjs';

async function startOrbelo() {
  return startApp(mkdtempSync(join(tmpdir(), 'orbelo-chromium-')));
}

test('the ?token= bootstrap sets an HttpOnly cookie and a cookie-only POST is refused', async (t) => {
  if (!requirePrerequisite(t, chromiumInstalled(), 'chromium not installed')) return;
  const app = await startOrbelo();
  const profile = mkdtempSync(join(tmpdir(), 'orbelo-chromium-profile-'));
  // A new empty profile folder; playwright passes it as --user-data-dir.
  const context = await launchChromium(profile);
  try {
    const page = context.pages()[0] || await context.newPage();
    const base = `http://localhost:${app.port}`;
    const first = await page.goto(`${base}/?token=${app.token}`);
    // The guard let the request through; / leads to the home page.
    assert.equal(first.status(), 200);
    assert.equal(new URL(page.url()).pathname, '/v3/agents');

    const cookies = await context.cookies(base);
    const cookie = cookies.find((c) => c.name === 'orbelo_local');
    assert.ok(cookie, 'cookie orbelo_local set');
    assert.equal(cookie.value, app.token);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(cookie.path, '/');
    assert.equal(cookie.expires, -1, 'a session cookie');
    assert.equal(await page.evaluate(() => document.cookie), '', 'not readable from scripts');

    // Later loads pass on the cookie alone.
    const again = await page.goto(`${base}/v3/agents`);
    assert.equal(again.status(), 200);
    const read = await page.evaluate(async () => {
      const r = await fetch('/api/status');
      return { status: r.status, body: await r.json() };
    });
    assert.equal(read.status, 200);
    assert.equal(read.body.paused, false);

    // A mutation carried by the cookie only, as a forged form or script would send it.
    const post = await page.evaluate(async () => {
      const r = await fetch('/api/status', { method: 'POST', body: '{}', headers: { 'Content-Type': 'application/json' } });
      return { status: r.status, body: await r.json() };
    });
    assert.deepEqual(post, { status: 403, body: { error: 'Token invalide' } });

    // Without the cookie the same page is refused.
    await context.clearCookies();
    const refused = await page.goto(`${base}/v3/agents`);
    assert.equal(refused.status(), 403);
    assert.match(await page.content(), /Accès refusé/);
  } finally {
    await context.close();
    await app.stop();
    rmSync(profile, { recursive: true, force: true });
    rmSync(app.root, { recursive: true, force: true });
  }
});
