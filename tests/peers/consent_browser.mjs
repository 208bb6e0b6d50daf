// The user's browser in the OAuth checks, started by a stand-in xdg-open: headless Chromium
// opens the authorisation address, presses the consent page's button (OAUTH_CONSENT "approve",
// the default, or "deny"), follows the redirects to the loopback callback, and writes what the
// callback page showed to OAUTH_RESULT_FILE as {status, url, text}.
//   node consent_browser.mjs <authorisation address>
import { writeFileSync, renameSync } from 'node:fs';
import { launchChromiumBrowser } from './browser.mjs';
import { SLOWDOWN } from './sanitizer_env.mjs';

const [address] = process.argv.slice(2);
const choice = process.env.OAUTH_CONSENT === 'deny' ? 'deny' : 'approve';
const out = process.env.OAUTH_RESULT_FILE;
const BOUND_MS = 60000 * SLOWDOWN;

function report(result) {
  if (!out) return;
  writeFileSync(`${out}.tmp`, JSON.stringify(result));
  renameSync(`${out}.tmp`, out);
}

const browser = await launchChromiumBrowser();
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(BOUND_MS);
  const seen = [];
  const isCallback = (url) => new URL(url).pathname === '/callback';
  page.on('response', (r) => { if (isCallback(r.url())) seen.push(r.status()); });
  page.on('requestfailed', (r) => { if (isCallback(r.url())) seen.push(`failed: ${r.failure()?.errorText}`); });
  await page.goto(address);
  await Promise.all([page.waitForURL((u) => isCallback(u.href)), page.click(`#${choice}`)]);
  await page.waitForLoadState('load');
  const status = seen.find((s) => typeof s === 'number') ?? 0;
  report({ status, url: page.url(), text: (await page.textContent('body')) ?? '', seen });
} catch (e) {
  report({ status: 0, url: '', text: `browser: ${e.message}` });
} finally {
  await browser.close();
}
