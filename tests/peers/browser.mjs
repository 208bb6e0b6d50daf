// Headless Chromium for the page checks: where it is and how it starts, in one place.
import { existsSync } from 'node:fs';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// As root (no sandbox), without GPU, and without the browser's own traffic to the network.
export const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export const chromiumInstalled = () => existsSync(CHROMIUM);

// A browser on the profile folder; options go to playwright (acceptDownloads, ...).
export function launchChromium(profile, options = {}) {
  return chromium.launchPersistentContext(profile,
    { executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, ...options });
}

// A browser without a profile of its own.
export function launchChromiumBrowser(options = {}) {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, ...options });
}
