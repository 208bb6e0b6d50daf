// The installed program: `cmake --install` into a prefix of the check's own puts the executable
// and its modules in <prefix>/bin and every file a packaged run reads (the seed files, the web
// interface's templates and static files, the scripts' Python files, the version) under
// <prefix>/share/orbelo. Started from there with an empty home, by this account and (as root)
// by an unprivileged one, the program makes its data directory in it, serves every page of the
// interface (each page the navigation, the academy and the pages themselves link to), every
// static file and the API, and stops cleanly; its windows module and browser view module load
// from beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { START_BOUND_MS, STOP_BOUND_MS, serving } from './orbelo_app.mjs';
import { SANITIZER_ENV, SANITIZER_VARIABLES, SLOWDOWN, sanitizerReports } from './sanitizer_env.mjs';

const SOURCE = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const INSTALL_BOUND_MS = 120000 * SLOWDOWN;

// Every file under `dir`, as paths relative to it.
function filesUnder(dir) {
  return readdirSync(dir, { recursive: true }).filter((p) => statSync(join(dir, p)).isFile());
}

function install(prefix) {
  const r = spawnSync(process.env.CMAKE_COMMAND || 'cmake', ['--install', process.env.ORBELO_BUILD_DIR, '--prefix', prefix],
    { encoding: 'utf8', timeout: INSTALL_BOUND_MS });
  assert.equal(r.status, 0, `cmake --install failed:\n${r.stdout}\n${r.stderr}`);
}

// The installed program, packaged, with nothing but a home of its own (no data directory
// given), run by `account`: this one's, or an unprivileged one through setpriv.
function startInstalled(prefix, home, sanitizerLog, account) {
  const env = {
    PATH: process.env.PATH, ...SANITIZER_ENV, HOME: home, ORBELO_HEADLESS: '1',
    SUPABASE_URL: '', SUPABASE_ANON_KEY: '', ORBELO_RELEASE_BASE_URL: 'http://127.0.0.1:9',
    ORBELO_MISTRAL_BASE_URL: 'http://127.0.0.1:9',
  };
  for (const v of SANITIZER_VARIABLES) env[v] = [env[v], `log_path=${sanitizerLog}`].filter(Boolean).join(':');
  const [command, ...args] = [...account.wrap, join(prefix, 'bin', 'orbelo')];
  const proc = spawn(command, args, { env, cwd: home, stdio: ['ignore', 'pipe', 'pipe'] });
  const app = { proc, env, output: '', sanitizerLog };
  proc.stdout.on('data', (b) => { app.output += b; });
  proc.stderr.on('data', (b) => { app.output += b; });
  app.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  return app;
}

// This account, and an unprivileged one when this one is root.
const UNPRIVILEGED = 65534;
function accounts() {
  const list = [{ name: 'this account', wrap: [], uid: process.getuid() }];
  if (process.getuid() === 0 && spawnSync('setpriv', ['--version']).status === 0)
    list.push({ name: 'an unprivileged account', uid: UNPRIVILEGED,
      wrap: ['setpriv', '--reuid', String(UNPRIVILEGED), '--regid', String(UNPRIVILEGED), '--clear-groups', '--'] });
  return list;
}

async function until(what, fn, bound, app) {
  const deadline = Date.now() + bound;
  while (Date.now() < deadline) {
    if (app.proc.exitCode !== null || app.proc.signalCode !== null) throw new Error(`orbelo ended:\n${app.output}`);
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}:\n${app.output}`);
}

// The same-origin pages and static files a page links to (href and src attributes).
function linksOf(html) {
  return [...html.matchAll(/(?:href|src)="(\/(?:v2|v3|static)\b[^"#?]*)/g)].map((m) => m[1]);
}

// Started from the prefix by `account` with an empty home under `root`: its data directory made
// there, every page, every static file and the API served, a clean stop.
async function servesFromItsPrefix(t, prefix, root, account) {
  let app;
  try {
    const home = join(root, 'home');
    const sanitizer = join(root, 'sanitizer');
    for (const dir of [root, home, sanitizer]) {
      mkdirSync(dir, { mode: dir === root ? 0o755 : 0o700 });
      chownSync(dir, account.uid, account.uid);
    }
    app = startInstalled(prefix, home, join(sanitizer, 'report'), account);
    const data = join(home, '.local', 'share', 'Orbelo');
    const server = await until('the installed program', () => serving(data), START_BOUND_MS, app);
    assert.equal(statSync(data).mode & 0o777, 0o700);
    const base = `http://127.0.0.1:${server.port}`;
    const get = async (path) => {
      const r = await fetch(base + path, { headers: { 'X-Orbelo-Token': server.token }, redirect: 'manual' });
      return { status: r.status, type: r.headers.get('content-type') ?? '', location: r.headers.get('location'),
        body: Buffer.from(await r.arrayBuffer()) };
    };

    // Every page reachable from the first one and from the bare /v2 pages, and each static file
    // they name.
    const seen = new Set();
    const queue = ['/v3', '/v2'];
    let pages = 0;
    while (queue.length) {
      const path = queue.shift();
      if (seen.has(path)) continue;
      seen.add(path);
      const r = await get(path);
      assert.equal(r.status, 200, `${path}: ${r.status} ${r.body.toString().slice(0, 300)}`);
      if (!r.type.startsWith('text/html')) continue;
      pages += 1;
      const html = r.body.toString();
      assert.match(html, /<title>[^<]*Orbelo/, `${path} is no page of the interface`);
      for (const link of linksOf(html)) if (!seen.has(link)) queue.push(link);
    }
    t.diagnostic(`${account.name}: ${pages} pages and ${seen.size - pages} other files served`);
    assert.ok(seen.has('/v3/settings') && seen.has('/v3/lesson/1') && seen.has('/v2/settings'), [...seen].join(' '));

    // Every static file, as shipped.
    for (const file of filesUnder(join(SOURCE, 'src/api/static'))) {
      const r = await get(`/static/${file}`);
      assert.equal(r.status, 200, `/static/${file}: ${r.status}`);
      assert.ok(r.body.equals(readFileSync(join(SOURCE, 'src/api/static', file))), `/static/${file} differs`);
    }

    // The API, with what it reads from the installed seed files.
    const json = async (path) => {
      const r = await get(path);
      assert.equal(r.status, 200, `${path}: ${r.status} ${r.body.toString().slice(0, 300)}`);
      return JSON.parse(r.body.toString());
    };
    const status = await json('/api/status');
    assert.equal(typeof status, 'object');
    const agents = await json('/api/agents');
    const list = Array.isArray(agents) ? agents : agents.agents;
    assert.ok(list.some((a) => a.id === 'transcription'), JSON.stringify(agents).slice(0, 300));
    for (const path of ['/api/agents/library', '/api/mcps/library', '/api/mcps/templates'])
      assert.ok(JSON.stringify(await json(path)).length > 20, `${path} is empty`);
    await json('/api/settings');
    await json('/api/hotkeys');

    app.proc.kill('SIGTERM');
    const end = await Promise.race([app.exited,
      new Promise((r) => setTimeout(() => r({ code: 'still running' }), STOP_BOUND_MS).unref())]);
    assert.equal(end.code, 0, app.output);
    const reports = sanitizerReports(app.sanitizerLog);
    assert.equal(reports, '', reports);
    assert.doesNotMatch(app.output, /Modele introuvable/);
  } finally {
    if (app && app.proc.exitCode === null && app.proc.signalCode === null) {
      app.proc.kill('SIGKILL');
      await app.exited;
    }
  }
}

test('the installed program serves every page, its static files and the API from its prefix', async (t) => {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-installed-'));
  const prefix = join(root, 'prefix');
  try {
    install(prefix);
    const share = join(prefix, 'share', 'orbelo');
    for (const file of ['bin/orbelo', 'bin/liborbelo_gui.so', 'bin/liborbelo_webview.so', 'share/orbelo/VERSION'])
      assert.ok(existsSync(join(prefix, file)), `${file} not installed`);
    // Every file of the folders the program reads at run time, at the same place under its root.
    for (const folder of ['defaults', 'src/api/templates', 'src/api/templates_v2', 'src/api/templates_v3', 'src/api/static',
      'src/workspace/projects/python'])
      for (const file of filesUnder(join(SOURCE, folder)).filter((f) => !f.includes('__pycache__')))
        assert.ok(existsSync(join(share, folder, file)), `${folder}/${file} not installed`);

    // The windows module loads from beside the executable: the capsule gets as far as the
    // missing display.
    const capsule = spawnSync(join(prefix, 'bin', 'orbelo'), ['--capsule-process'],
      { env: { PATH: process.env.PATH, ...SANITIZER_ENV, HOME: root }, encoding: 'utf8', timeout: START_BOUND_MS });
    assert.match(capsule.stderr, /Aucune fenêtre possible \(aucun affichage/, capsule.stderr);
    // The browser view's module loads and holds its entry point (in a plain build: a sanitizer
    // build's module needs the sanitizer's runtime loaded first, as only the program has it).
    if (Object.keys(SANITIZER_ENV).length === 0) {
      const view = spawnSync('python3', ['-c', 'import ctypes, sys; ctypes.CDLL(sys.argv[1]).orbelo_webview_create',
        join(prefix, 'bin', 'liborbelo_webview.so')], { encoding: 'utf8', timeout: START_BOUND_MS });
      assert.equal(view.status, 0, view.stderr);
    }

    chmodSync(root, 0o755);
    for (const account of accounts()) await servesFromItsPrefix(t, prefix, join(root, String(account.uid)), account);
  } finally {
    rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
});
