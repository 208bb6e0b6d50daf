// The real program with its settings window and tray on the virtual desktop (not headless):
// the window opens on the v3 page with its token (checked in the page through the browser
// view's DevTools port, and by a few pixels of a screenshot of the X window); closing it asks
// the question, answered with xdotool; "Garder en arrière-plan" hides it and pauses the page;
// POST /api/ui/raise shows it again and resumes the page; "Quitter Orbelo" ends the process
// with exit code 0. The tray under trayer: the icon appears, turns red while recording and
// grey when paused, its menu stays open across polls, pauses, resumes, opens the hidden
// window on a fresh page and quits.
// Under ThreadSanitizer (ORBELO_STANDIN_VIEW_PROGRAM set) the program runs on a stand-in browser
// view (tests/ui/standin_view_module.cpp), which logs what the window asks of it: the window,
// the close question, the tray and our calls to the view are checked as they are, and only the
// browser view's own cases (the page in it, its pixels, its export and file chooser) are left
// out, for the reason LEFT_OUT gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import WebSocket from 'ws';
import { requirePrerequisite } from './prerequisite.mjs';
import { assertNoSanitizerReport, serving, spawnOrbelo } from './orbelo_app.mjs';
import { SANITIZER_ENV, SLOWDOWN } from './sanitizer_env.mjs';

const BOUND_MS = 60000 * SLOWDOWN;
// A call of a desktop tool (a screenshot, a window search).
const TOOL_BOUND_MS = 10000 * SLOWDOWN;
const TOOL = process.env.ORBELO_X_WINDOW_TOOL;
const STANDIN = process.env.ORBELO_STANDIN_VIEW_PROGRAM;
const LEFT_OUT = 'ThreadSanitizer build: the browser view\'s cases (the page in the window, its pixels, ' +
  'its export and its file chooser) are left out, and the window and the tray run on a stand-in view. ' +
  'Qt WebEngine runs Chromium\'s threads inside the program, uninstrumented: the sanitizer cannot see ' +
  'their locks and would report races that are not ours, and no suppression may hide our frames.';
const PAUSE_JS = 'window.__orbeloPausePolling && window.__orbeloPausePolling()';
const RESUME_JS = 'window.__orbeloResumePolling && window.__orbeloResumePolling()';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A bound that does not keep node alive once the race is decided.
const bound = (ms, value) => new Promise((r) => setTimeout(() => r(value), ms).unref());

async function until(what, fn, bound = BOUND_MS) {
  const deadline = Date.now() + bound;
  while (Date.now() < deadline) {
    const v = await fn();
    if (v) return v;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: TOOL_BOUND_MS });
  return { ok: r.status === 0, out: r.stdout ?? '' };
}
const have = (cmd) => run('which', [cmd]).ok;
const xdotool = (...args) => run('xdotool', args);
const ids = (r) => r.out.split('\n').filter(Boolean);

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function prerequisites(t) {
  return requirePrerequisite(t, !!process.env.DISPLAY && have('xdotool') && TOOL && existsSync(TOOL),
    'no X display, xdotool or window tool');
}

// The program with a window: Qt WebEngine without its sandbox (tests run as root) and without
// GPU (Xvfb), its DevTools on a port of ours. In an AddressSanitizer build two checks are off for
// this program, which hosts Chromium (Qt WebEngine): the sized-delete check, since Chromium frees
// some of its own objects with a size of another type when a hidden page is discarded; and the
// leak check at exit, since Chromium keeps objects to the end from code without frame pointers,
// whose stacks cannot be told apart from ours (full unwinding makes this check outrun its time).
// Our window code is leak-checked by the in-process window and tray tests.
async function start(root, extraEnv = {}) {
  const devtools = await freePort();
  const app = spawnOrbelo(root, 'data', {
    ASAN_OPTIONS: [SANITIZER_ENV.ASAN_OPTIONS, 'new_delete_type_mismatch=0:detect_leaks=0'].filter(Boolean).join(':'),
    QTWEBENGINE_DISABLE_SANDBOX: '1', QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}`, ORBELO_STANDIN_VIEW_LOG: join(root, 'standin-view.log'),
    ...extraEnv,
  }, { headless: false, output: true, executable: STANDIN });
  app.devtools = devtools;
  app.server = await until('the server', () => serving(app.data));
  return app;
}

// One request on a connection of its own: a kept-alive socket the server has just closed
// would fail the call without the request having been handled.
function api(app, method, path) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port: app.server.port, path, method, agent: false,
      headers: { 'X-Orbelo-Token': app.server.token, 'Content-Length': 0 } }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, json: async () => JSON.parse(body) }));
    });
    req.on('error', reject);
    req.end();
  });
}

// The settings window: the program's own visible top-level window named "Orbelo".
function settingsWindow(app) {
  const found = ids(xdotool('search', '--all', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '^Orbelo$'));
  return found.find((id) => /Geometry: 1200x800/.test(xdotool('getwindowgeometry', id).out)) ?? null;
}

// The page in the browser view, through the DevTools protocol.
async function connectPage(app) {
  const target = await until('the page target', async () => {
    try {
      const list = await (await fetch(`http://127.0.0.1:${app.devtools}/json/list`)).json();
      return list.find((t) => t.type === 'page' && t.url.includes('/v3/'));
    } catch { return null; }
  });
  const ws = new WebSocket(target.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  let next = 1;
  const pending = new Map();
  ws.on('message', (m) => {
    const msg = JSON.parse(m.toString());
    if (pending.has(msg.id)) { pending.get(msg.id)(msg); pending.delete(msg.id); }
  });
  // userGesture: run as if the user had clicked (a file chooser opens only then).
  const evaluate = (expression, userGesture = false) => new Promise((resolve, reject) => {
    const id = next++;
    pending.set(id, (msg) => (msg.error || msg.result.exceptionDetails
      ? reject(new Error(JSON.stringify(msg.error ?? msg.result.exceptionDetails)))
      : resolve(msg.result.result.value)));
    ws.send(JSON.stringify({ id, method: 'Runtime.evaluate', params: { expression, returnByValue: true, userGesture } }));
  });
  return { evaluate, close: () => ws.close() };
}

// What the window's view was given: the page's token, the pause and resume hooks run since
// watchHooks(), a fresh page since markPage(). Read in the page itself through DevTools, or
// from the stand-in view's log.
async function connectView(app) {
  if (STANDIN) return standInView(app);
  const page = await connectPage(app);
  await until('the loaded page', () => page.evaluate('document.readyState === "complete"'));
  return {
    page,
    token: () => page.evaluate('document.querySelector(\'meta[name="orbelo-token"]\').content'),
    watchHooks: () => page.evaluate(`(() => {
      window.__hooks = { pause: 0, resume: 0 };
      const pause = window.__orbeloPausePolling, resume = window.__orbeloResumePolling;
      window.__orbeloPausePolling = () => { window.__hooks.pause += 1; return pause(); };
      window.__orbeloResumePolling = () => { window.__hooks.resume += 1; return resume(); };
    })()`),
    hooks: () => page.evaluate('window.__hooks'),
    markPage: () => page.evaluate('window.__before = true'),
    freshPage: () => page.evaluate('window.__before === undefined && document.readyState === "complete"'),
    close: () => page.close(),
  };
}

function standInView(app) {
  const calls = () => {
    try {
      return readFileSync(app.env.ORBELO_STANDIN_VIEW_LOG, 'utf8').split('\n').filter(Boolean);
    } catch { return []; }
  };
  const loads = () => calls().filter((l) => l.startsWith('load ')).map((l) => l.slice(5));
  const scripts = () => calls().filter((l) => l.startsWith('script ')).map((l) => l.slice(7));
  let hooksFrom = 0;
  let loadsFrom = 0;
  return {
    // The address the window loads first is the sign-in link: the token rides in it.
    token: async () => {
      const url = loads().at(-1);
      return url ? new URL(url).searchParams.get('token') : null;
    },
    watchHooks: async () => { hooksFrom = scripts().length; },
    hooks: async () => {
      const since = scripts().slice(hooksFrom);
      return { pause: since.filter((s) => s === PAUSE_JS).length, resume: since.filter((s) => s === RESUME_JS).length };
    },
    markPage: async () => { loadsFrom = loads().length; },
    freshPage: async () => loads().length > loadsFrom,
    close: () => {},
  };
}

function shot(id, file, points) {
  const r = run(TOOL, ['shot', id, file, ...points.flat().map(String)]);
  assert.ok(r.ok, `screenshot of ${id} failed`);
  const [size, ...pixels] = r.out.trim().split('\n');
  return { size, pixels: pixels.map((l) => l.split(' ').map(Number)) };
}

const near = (rgb, want, tolerance = 12) => rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);

// The close question: the dialog child's visible window "Orbelo", 400 × 330 for two options
// without a free answer (the capsule is another such child).
async function answerCloseQuestion(app, keys) {
  const question = await until('the close question', () => ids(xdotool('search', '--onlyvisible', '--name', '^Orbelo$'))
    .find((id) => !ids(xdotool('search', '--all', '--pid', String(app.proc.pid), '--name', '^Orbelo$')).includes(id) &&
      /Geometry: 400x330/.test(xdotool('getwindowgeometry', id).out)));
  await until('the question to take the focus', () => xdotool('windowfocus', '--sync', question).ok);
  assert.ok(xdotool('key', '--clearmodifiers', ...keys).ok);
}

async function stop(app) {
  if (app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill('SIGKILL');
  await app.exited;
}

// A killed program's watchdog process may still be clearing its files away meanwhile.
function removeRoot(root) {
  rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
}

// The browser view's own cases: the page in the window (its title and path), a few of its
// pixels on the X window, the configuration export saved by the window and the page's French
// file chooser.
async function browserViewCases(page, window, root) {
  assert.match(await page.evaluate('document.title'), /^Orbelo — /);
  assert.match(await page.evaluate('location.pathname'), /^\/v3\//);

  // A few pixels where the page's own layout says they are: the page background, the
  // header's bottom border and the tint behind the current navigation link.
  // Read anew each time: the header grows once its status line is filled in.
  const layout = `(() => {
    const h = document.querySelector('header.top').getBoundingClientRect();
    const a = document.querySelector('nav a[aria-current="page"]').getBoundingClientRect();
    // the pixel row that holds most of the 1px border, wherever a wrapped header ends
    return { hb: Math.floor(h.bottom - 0.5), ax: Math.floor(a.left) + 2, ay: Math.floor(a.top) + 2 };
  })()`;
  const expected = [[255, 255, 255], [229, 231, 235], [255, 247, 237]];
  const png = join(root, 'settings-window.png');
  let points = null;
  let painted = null;
  await until('the painted page', async () => {
    const box = await page.evaluate(layout);
    points = [[60, 400], [600, box.hb], [box.ax, box.ay]];
    painted = shot(window, png, points);
    return painted.size === '1200 800' && painted.pixels.every((p, i) => near(p, expected[i], 6));
  }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify({ points, painted })}`); });
  if (process.env.ORBELO_KEEP_SCREENSHOT) run('cp', [png, process.env.ORBELO_KEEP_SCREENSHOT]);

  // The configuration export from the window: saved in the download folder, the page says
  // where, and the file is the export.
  await page.evaluate("location.assign('/v3/settings')");
  await until('the settings page in the window', () => page.evaluate(
    "location.pathname === '/v3/settings' && document.readyState === 'complete' && window.__orbeloInWindow === true")
    .catch(() => false));
  await page.evaluate("document.getElementById('btn-export').click()");
  const saved = await until('the export saved', () => page.evaluate("document.getElementById('export-ok').textContent")
    .then((text) => /^Configuration enregistrée dans (.+)$/.exec(text)?.[1]).catch(() => null));
  assert.equal(dirname(saved), join(root, 'Downloads'));
  assert.match(basename(saved), /^orbelo-config-\d{4}-\d{2}-\d{2}\.json$/);
  assert.equal(JSON.parse(readFileSync(saved, 'utf8'))._meta.format, 'orbelo-config');
  assert.equal(await page.evaluate("document.getElementById('import-pick').textContent"), 'Choisir un fichier');

  // The page's file chooser is the program's own, in French (its title here; its types,
  // sizes and dates are Qt's translated dialog's), and Escape closes it choosing nothing.
  await page.evaluate("document.getElementById('import-file').click()", true);
  const chooser = await until('the file chooser', () => ids(xdotool('search', '--onlyvisible', '--name', '^Choisir un fichier$'))[0]);
  // Painted: Qt's dialog background in its corner.
  const chooserPng = join(root, 'chooser.png');
  await until('the painted file chooser', () => near(shot(chooser, chooserPng, [[4, 4]]).pixels[0], [239, 239, 239], 8));
  if (process.env.ORBELO_KEEP_CHOOSER) run('cp', [chooserPng, process.env.ORBELO_KEEP_CHOOSER]);
  xdotool('windowfocus', '--sync', chooser);
  xdotool('key', 'Escape');
  await until('the file chooser closed', () => !ids(xdotool('search', '--onlyvisible', '--name', '^Choisir un fichier$')).length);
  assert.equal(await page.evaluate("document.getElementById('import-file-name').textContent"), 'Aucun fichier choisi');
}

test('the settings window: page with its token, close question, raise, quit', async (t) => {
  if (!prerequisites(t)) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-window-'));
  const app = await start(root);
  try {
    const window = await until('the settings window', () => settingsWindow(app));
    assert.equal(xdotool('getwindowname', window).out.trim(), 'Orbelo');
    const view = await connectView(app);
    assert.equal(await until('the page with its token', () => view.token()), app.server.token);
    if (STANDIN) t.diagnostic(LEFT_OUT);
    else await browserViewCases(view.page, window, root);
    await view.watchHooks();

    // Close, "Garder en arrière-plan" (the second button): hidden, page paused, still running.
    assert.ok(run(TOOL, ['close', window]).ok);
    await answerCloseQuestion(app, ['Tab', 'space']);
    await until('the window hidden', () => settingsWindow(app) === null);
    await until('the pause hook', async () => (await view.hooks()).pause === 1);
    assert.equal(app.proc.exitCode, null);

    const raised = await api(app, 'POST', '/api/ui/raise');
    assert.equal(raised.status, 200);
    assert.deepEqual(await raised.json(), { ok: true });
    await until('the window shown again', () => settingsWindow(app) === window);
    await until('the resume hook', async () => (await view.hooks()).resume === 1);

    // Hidden again, then a second start on the same data directory: it is refused with code 1
    // and brings the first one's window back.
    assert.ok(run(TOOL, ['close', window]).ok);
    await answerCloseQuestion(app, ['Tab', 'space']);
    await until('the window hidden again', () => settingsWindow(app) === null);
    const second = spawnSync(app.executable, [], { env: app.env, cwd: root, encoding: 'utf8', timeout: BOUND_MS });
    assert.equal(second.status, 1, second.stdout);
    assert.match(second.stdout, /Orbelo deja lance/);
    assert.match(second.stdout, /a été affichée/);
    await until('the window shown by the second start', () => settingsWindow(app) === window);

    // Close, "Quitter Orbelo" (the first button): the process ends with exit code 0.
    assert.ok(run(TOOL, ['close', window]).ok);
    await answerCloseQuestion(app, ['space']);
    view.close();
    const end = await Promise.race([app.exited, bound(BOUND_MS, { code: 'still running' })]);
    // A sanitizer's report first: it says more than the exit code it sets.
    assertNoSanitizerReport(app);
    assert.equal(end.code, 0, app.output);
    assert.doesNotMatch(app.output, /Erreur interface native/);
    // The browser view's and Qt's own messages are in the debug log, not on the console.
    assert.doesNotMatch(app.output, /qt\.webenginecontext|GL Type|ALSA lib|:ERROR:|:WARNING:/);
    assert.match(app.output, /Ouverture de la fenêtre native/);
    // No notification area on this desktop: said once, and the window went on.
    assert.match(app.output, /⚠️ {2}Menu bar non disponible: /);
    assert.equal((app.output.match(/Graceful shutdown/g) ?? []).length, 1, app.output);
  } finally {
    await stop(app);
    removeRoot(root);
  }
});

// The tray icon: the program's small visible window that trayer holds.
function trayIcon(app) {
  for (const id of ids(xdotool('search', '--all', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '.*'))) {
    const m = /Geometry: (\d+)x(\d+)/.exec(xdotool('getwindowgeometry', id).out);
    if (m && Number(m[1]) <= 64 && Number(m[2]) <= 64) return { id, w: Number(m[1]), h: Number(m[2]) };
  }
  return null;
}

function iconColour(icon, png) {
  return shot(icon.id, png, [[Math.floor(icon.w / 2), Math.floor(icon.h / 2)]]).pixels[0];
}

const BLUE = [66, 133, 244];
const RED = [234, 67, 53];
const GREY = [128, 128, 128];

async function status(app) {
  return (await api(app, 'GET', '/api/status')).json();
}

// The open context menu: a visible popup of the program, apart from the icon and the window.
function openMenu(app, icon) {
  return ids(xdotool('search', '--all', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '.*'))
    .find((id) => id !== icon.id && !/Geometry: (1200x800|\d{1,2}x\d{1,2})$/m.test(xdotool('getwindowgeometry', id).out)) ?? null;
}

// The windows under the pointer, from the top-level one down to the one a click reaches.
const underPointer = () => ids(run(TOOL, ['under', 'root']));

// A click goes to the deepest window under the pointer, or to a client that grabs the pointer:
// one that lands while the previous menu still holds the pointer, or on a window over the icon
// (a tooltip, a notice), is lost. The pointer is put on the icon's middle as the icon is now
// (the notification area may have resized or moved it), and the click goes once no menu is
// open, the pointer is free and the icon is the window under it.
async function popUpMenu(app, icon) {
  // A click that lands while the program is still busy with its last menu may be lost: the
  // click is sent again, on the same conditions, until a menu opens.
  return until('the tray menu', async () => {
    await clickIcon(app, icon);
    return until('the menu of this click', () => openMenu(app, icon), CLICK_MENU_MS).catch(() => null);
  }).catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(desktopState(app, icon))}`);
  });
}

const CLICK_MENU_MS = 5000 * SLOWDOWN;

async function clickIcon(app, icon) {
  await until('no menu holding the pointer',
    () => openMenu(app, icon) === null && run(TOOL, ['pointer', 'root']).out.trim() === 'free');
  await until('the pointer on the icon', () => {
    const now = trayIcon(app);
    if (now?.id !== icon.id) return false;
    assert.ok(xdotool('mousemove', '--window', icon.id, String(Math.floor(now.w / 2)),
      String(Math.floor(now.h / 2))).ok);
    return underPointer().at(-1) === icon.id && run(TOOL, ['pointer', 'root']).out.trim() === 'free' &&
      openMenu(app, icon) === null;
  }).catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(desktopState(app, icon))}`); });
  assert.ok(xdotool('click', '3').ok);
}

// What the desktop shows now, for a failure's message: the pointer, what it is over, and the
// program's windows.
function desktopState(app, icon) {
  const windows = ids(xdotool('search', '--all', '--pid', String(app.proc.pid), '--name', '.*')).map((id) => {
    const g = xdotool('getwindowgeometry', id).out.replace(/\s+/g, ' ').trim();
    const visible = ids(xdotool('search', '--all', '--onlyvisible', '--pid', String(app.proc.pid), '--name', '.*')).includes(id);
    return `${id} ${visible ? 'mapped' : 'unmapped'} ${g}`;
  });
  return { icon, now: trayIcon(app), mouse: xdotool('getmouselocation').out.trim(), under: underPointer(),
    pointer: run(TOOL, ['pointer', 'root']).out.trim(), windows };
}

test('the tray: icon colours, a menu that stays open, pause, resume and quit', async (t) => {
  if (!prerequisites(t)) return;
  if (!requirePrerequisite(t, have('trayer'), 'trayer not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-tray-'));
  const host = spawn('trayer', ['--edge', 'bottom', '--align', 'right', '--widthtype', 'pixel', '--width', '96',
    '--heighttype', 'pixel', '--height', '32', '--transparent', 'false', '--tint', '0x000000', '--expand', 'false'],
  { stdio: 'ignore', env: { ...process.env } });
  let app;
  try {
    // The notification area is owned before the program looks for it.
    await until('trayer', () => ids(xdotool('search', '--all', '--onlyvisible', '--pid', String(host.pid), '--name', '.*')).length > 0);
    app = await start(root, { MISTRAL_API_KEY: 'test-key', ORBELO_MISTRAL_BASE_URL: 'http://127.0.0.1:9' });
    await until('the hotkeys', () => app.output.includes('En attente de raccourcis...'));
    const png = join(root, 'tray.png');
    const icon = await until('the tray icon', () => trayIcon(app));
    await until('the blue icon', () => near(iconColour(icon, png), BLUE));

    // Recording (the packaged dictation key): red.
    assert.ok(xdotool('key', 'ctrl+space').ok);
    await until('recording', async () => (await status(app)).recording === true);
    await until('the red icon', () => near(iconColour(icon, png), RED));

    // "Pause" from the menu stops the take and pauses: grey.
    await popUpMenu(app, icon);
    assert.ok(xdotool('key', 'Down', 'Down', 'Return').ok);
    await until('paused', async () => (await status(app)).paused === true);
    await until('the grey icon', () => near(iconColour(icon, png), GREY));

    // A menu left open stays open while the icon follows the status; its second item now
    // resumes.
    const menu = await popUpMenu(app, icon);
    assert.equal((await (await api(app, 'POST', '/api/pause')).json()).paused, false);
    await until('the blue icon', () => near(iconColour(icon, png), BLUE));
    assert.equal(openMenu(app, icon), menu);
    // Closed by a click beside it: Escape would also reach the program's own Escape key.
    assert.ok(xdotool('mousemove', '5', '5', 'click', '1').ok);
    await until('the menu closed', () => openMenu(app, icon) === null);

    await popUpMenu(app, icon);
    assert.ok(xdotool('key', 'Down', 'Down', 'Return').ok);
    await until('paused again', async () => (await status(app)).paused === true);
    // The icon is drawn again for the pause: a click during that redraw would be lost.
    await until('the grey icon again', () => near(iconColour(icon, png), GREY));
    await popUpMenu(app, icon);
    assert.ok(xdotool('key', 'Down', 'Down', 'Return').ok);
    await until('resumed', async () => (await status(app)).paused === false);
    await until('the blue icon again', () => near(iconColour(icon, png), BLUE));

    // "Ouvrir Dashboard" brings the hidden window back on a fresh page with its token.
    const window = await until('the settings window', () => settingsWindow(app));
    const view = await connectView(app);
    await view.markPage();
    assert.ok(run(TOOL, ['close', window]).ok);
    await answerCloseQuestion(app, ['Tab', 'space']);
    await until('the window hidden', () => settingsWindow(app) === null);
    await popUpMenu(app, icon);
    assert.ok(xdotool('key', 'Down', 'Return').ok);
    await until('the window shown again', () => settingsWindow(app) === window);
    await until('a fresh page', () => view.freshPage());
    assert.equal(await view.token(), app.server.token);
    view.close();

    // "Quitter": the program ends with exit code 0, its shutdown run once.
    await popUpMenu(app, icon);
    assert.ok(xdotool('key', 'Up', 'Return').ok);
    const end = await Promise.race([app.exited, bound(BOUND_MS, { code: 'still running' })]);
    // A sanitizer's report first: it says more than the exit code it sets.
    assertNoSanitizerReport(app);
    assert.equal(end.code, 0, app.output);
    assert.equal((app.output.match(/Graceful shutdown/g) ?? []).length, 1, app.output);
    assert.doesNotMatch(app.output, /Menu bar non disponible/);
  } finally {
    if (app) await stop(app);
    host.kill('SIGKILL');
    removeRoot(root);
  }
});

test('a headless start never loads the browser view', async (t) => {
  if (!requirePrerequisite(t, existsSync('/proc/self/maps'), 'no /proc')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-headless-'));
  const app = await start(root, { ORBELO_HEADLESS: '1' });
  try {
    await until('the hotkeys', () => app.output.includes('En attente de raccourcis...'));
    assert.doesNotMatch(readFileSync(`/proc/${app.proc.pid}/maps`, 'utf8'), /WebEngine|orbelo_webview/);
  } finally {
    await stop(app);
    removeRoot(root);
  }
});
