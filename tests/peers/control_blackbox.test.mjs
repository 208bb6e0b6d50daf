// The real program's control routes, black-box (headless, local mode, its own data
// directory): parallel status calls start one update check against a local HTTPS release
// host trusted through a test CA; restart gives a new process and token; quit exits 0 and
// removes the lock and PID files; kill ends the process with SIGKILL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, existsSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { requirePrerequisite } from './prerequisite.mjs';
import { assertNoSanitizerReport, serving, spawnOrbelo } from './orbelo_app.mjs';
import { SANITIZER_ENV, SANITIZER_VARIABLES, SLOWDOWN } from './sanitizer_env.mjs';

const BOUND_MS = 30000 * SLOWDOWN;

async function until(what, fn) {
  const deadline = Date.now() + BOUND_MS;
  while (Date.now() < deadline) {
    const v = await fn();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}`);
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

function makeCa(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Orbelo Test CA');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'host.key', '-out', 'host.csr', '-subj', '/CN=localhost');
  writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  run('x509', '-req', '-in', 'host.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'host.pem',
    '-days', '2', '-extfile', 'ext.cnf');
}

// The running program of `data` with its process id, once it answers.
async function ready(data) {
  return until('the server', async () => {
    const server = await serving(data);
    return server && { ...server, pid: Number(readFileSync(join(data, '.tarnwick.pid'), 'utf8')) };
  });
}

// Ends what a failed step left running: the programs this test started, and `pids`.
async function endAll(apps, pids = []) {
  for (const app of apps) {
    if (app.proc.exitCode === null && app.proc.signalCode === null) app.proc.kill('SIGKILL');
    await app.exited;
  }
  for (const pid of pids) if (pid && alive(pid)) process.kill(pid, 'SIGKILL');
}

function post(s, path) {
  return fetch(`http://127.0.0.1:${s.port}${path}`, { method: 'POST', headers: { 'X-Orbelo-Token': s.token } });
}

test('status, restart, quit and kill of the real program', async (t) => {
  if (!requirePrerequisite(t, existsSync('/usr/bin/openssl'), 'openssl not installed')) return;
  const root = mkdtempSync(join(tmpdir(), 'orbelo-control-'));
  const started = [];
  let host, restarted;
  try {
    makeCa(root);
    let hits = 0;
    host = createServer({ key: readFileSync(join(root, 'host.key')), cert: readFileSync(join(root, 'host.pem')) },
      (req, res) => {
        if (req.url !== '/release-info.json') { res.writeHead(404).end(); return; }
        hits += 1;
        // Held a little, so that every status call arrives while the check runs.
        setTimeout(() => {
          res.writeHead(200, { 'content-type': 'application/json' })
            .end(JSON.stringify({ stable: { version: '99.0.0', changelog: ['Nouveautés'] } }));
        }, 500);
      });
    await new Promise((r) => host.listen(0, '127.0.0.1', r));
    const release = `https://localhost:${host.address().port}`;

    // A packaged run reads the manifest; the test CA is its CA bundle.
    const a = spawnOrbelo(root, 'data-a', { ORBELO_PACKAGED: '1', SSL_CERT_FILE: join(root, 'ca.pem'), ORBELO_RELEASE_BASE_URL: release });
    started.push(a);
    const sa = await ready(a.data);
    const status = () => fetch(`http://127.0.0.1:${sa.port}/api/status`, { headers: { 'X-Orbelo-Token': sa.token } })
      .then((r) => r.json());
    const first = await Promise.all(Array.from({ length: 10 }, status));
    for (const s of first) assert.equal(s.update_available, false);
    const after = await until('the background check', async () => { const s = await status(); return s.update_available ? s : null; });
    assert.equal(after.update_version, '99.0.0');
    assert.equal(after.version, readFileSync(join(process.env.ORBELO_BUILD_DIR, 'launcher', 'VERSION'), 'utf8').trim());
    assert.equal(hits, 1);

    // Restart: this process ends with 0, a new one takes its place with a new token.
    assert.equal((await (await post(sa, '/api/restart')).json()).message, 'Redémarrage en cours...');
    assert.deepEqual(await a.exited, { code: 0, signal: null });
    const sb = await until('the restarted process', async () => {
      const s = await ready(a.data).catch(() => null);
      return s && s.pid !== sa.pid && s.token !== sa.token ? s : null;
    });
    restarted = sb.pid;
    assert.ok(alive(sb.pid));
    await post(sb, '/api/kill').catch(() => null);
    await until('the restarted process to be killed', () => !alive(sb.pid));
    host.close();

    // Quit: exit code 0, lock and PID files removed.
    const c = spawnOrbelo(root, 'data-c');
    started.push(c);
    const sc = await ready(c.data);
    assert.equal((await (await post(sc, '/api/quit')).json()).message, 'Arrêt en cours...');
    assert.deepEqual(await c.exited, { code: 0, signal: null });
    assert.equal(existsSync(join(c.data, '.orbelo.lock')), false);
    assert.equal(existsSync(join(c.data, '.tarnwick.pid')), false);

    // Kill: no answer, the hard-kill signal.
    const d = spawnOrbelo(root, 'data-d');
    started.push(d);
    const sd = await ready(d.data);
    await post(sd, '/api/kill').catch(() => null);
    assert.deepEqual(await d.exited, { code: null, signal: 'SIGKILL' });
    // The restarted process writes its reports beside those of the one that started it.
    for (const app of started) assertNoSanitizerReport(app);
  } finally {
    await endAll(started, [restarted]);
    host?.close();
    rmSync(root, { recursive: true, force: true });
  }
});

test('the printed sign-in link opens the interface, stays out of the logs; a second start asks the first', async () => {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-link-'));
  const data = join(root, 'data');
  const env = { PATH: process.env.PATH, ...SANITIZER_ENV, HOME: root, ORBELO_DATA_DIR: data, ORBELO_HEADLESS: '1',
    SUPABASE_URL: '', SUPABASE_ANON_KEY: '', ORBELO_RELEASE_BASE_URL: 'http://127.0.0.1:9' };
  const sanitizerLog = join(root, 'sanitizer-report');
  for (const v of SANITIZER_VARIABLES) env[v] = [env[v], `log_path=${sanitizerLog}`].filter(Boolean).join(':');
  const started = [];
  // The program, started as a user does: its own printed lines are what this case reads.
  const start = () => {
    const proc = spawn(process.env.ORBELO_EXECUTABLE, [], { env, cwd: root, stdio: ['ignore', 'pipe', 'inherit'] });
    const app = { proc, out: '', exited: new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal }))) };
    proc.stdout.on('data', (b) => { app.out += b.toString(); });
    started.push(app);
    return app;
  };
  try {
    const first = start();
    const { proc } = first;
    const s = await ready(data);
    const link = await until('the sign-in link', () => /^Lien de connexion : (\S+)$/m.exec(first.out)?.[1]);
    assert.match(first.out, new RegExp(`^Admin UI: http://127\\.0\\.0\\.1:${s.port}$`, 'm'), 'the line stays as it was');
    assert.equal(link, `http://localhost:${s.port}/?token=${s.token}`);
    assert.equal((await fetch(`http://127.0.0.1:${s.port}/`)).status, 403, 'the bare address still refuses');
    const page = await fetch(link, { redirect: 'manual' });
    assert.equal(page.status, 302);
    assert.match(page.headers.get('set-cookie') ?? '', /^orbelo_local=/, 'the link signs the browser in');
    const logs = await (await fetch(`http://127.0.0.1:${s.port}/api/logs?limit=500`, { headers: { 'X-Orbelo-Token': s.token } })).json();
    const text = logs.map((l) => l.message).join('\n');
    assert.match(text, /Admin UI/);
    assert.ok(!text.includes(s.token), 'the token never reaches the log ring');

    // A second start on the same data directory: refused with code 1, after asking the first.
    const second = start();
    const end = await second.exited;
    assert.equal(end.code, 1, second.out);
    assert.match(second.out, /Orbelo deja lance \(PID \d+\)/);
    assert.match(second.out, /Orbelo tourne sans fenêtre/, second.out);
    assert.equal(proc.exitCode, null, 'the first one runs on');
    proc.kill('SIGTERM');
    assert.deepEqual(await first.exited, { code: 0, signal: null });
    assertNoSanitizerReport({ sanitizerLog });
  } finally {
    await endAll(started);
    rmSync(root, { recursive: true, force: true });
  }
});
