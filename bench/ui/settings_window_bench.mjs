// Resident memory of the real program with its settings window open and idle for 10 s, and
// of its capsule child, beside the same figures of a headless run; and the time from the
// start of the process to the window's first painted page (the page's own pixels seen in a
// screenshot of the X window). One run of each, printed as a table with the ratios.
//
//   scripts/test-env.sh node bench/ui/settings_window_bench.mjs [build/default]
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import WebSocket from '../../tests/peers/node_modules/ws/wrapper.mjs';

const build = resolve(process.argv[2] ?? 'build/default');
const EXE = join(build, 'launcher', 'orbelo');
const TOOL = join(build, 'tests', 'ui', 'orbelo_x_window_tool');
const IDLE_MS = 10_000;
const BOUND_MS = 60_000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn) {
  const deadline = Date.now() + BOUND_MS;
  while (Date.now() < deadline) {
    const v = await fn();
    if (v) return v;
    await sleep(20);
  }
  throw new Error(`timed out waiting for ${what}`);
}
const run = (cmd, args) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 10000 });
  return { ok: r.status === 0, out: r.stdout ?? '' };
};
const freePort = () => new Promise((ok) => {
  const s = createServer().listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => ok(port)); });
});

function rssKiB(pid) {
  try { return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]); } catch { return 0; }
}
function children(pid) {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push({ pid: Number(d), cmd: readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0') });
    } catch { /* gone */ }
  }
  return out;
}
function descendants(pid) {
  const all = [];
  for (const c of children(pid)) all.push(c, ...descendants(c.pid));
  return all;
}

async function measure(headless) {
  const root = mkdtempSync(join(tmpdir(), 'orbelo-bench-'));
  const data = join(root, 'data');
  const devtools = await freePort();
  const env = { PATH: process.env.PATH, HOME: root, ORBELO_DATA_DIR: data, SUPABASE_URL: '', SUPABASE_ANON_KEY: '',
    DISPLAY: process.env.DISPLAY ?? '', QTWEBENGINE_DISABLE_SANDBOX: '1', QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${devtools}` };
  for (const k of ['DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR']) if (process.env[k]) env[k] = process.env[k];
  if (headless) env.ORBELO_HEADLESS = '1';
  const t0 = performance.now();
  const proc = spawn(EXE, [], { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let windowStepAt = null;
  proc.stdout.on('data', (b) => {
    output += b;
    if (windowStepAt === null && output.includes('Ouverture de la fenêtre native')) windowStepAt = performance.now();
  });
  proc.stderr.on('data', (b) => { output += b; });
  const result = { headless };
  try {
    const server = await until('the server', async () => {
      if (!existsSync(join(data, '.orbelo_port'))) return null;
      const port = Number(readFileSync(join(data, '.orbelo_port'), 'utf8'));
      try {
        return (await fetch(`http://127.0.0.1:${port}/api/auth/status`)).ok
          ? { port, token: readFileSync(join(data, '.orbelo_csrf'), 'utf8').trim() } : null;
      } catch { return null; }
    });
    await until('the hotkeys', () => output.includes('En attente de raccourcis...'));
    if (!headless) {
      const window = await until('the window', () => run('xdotool', ['search', '--all', '--onlyvisible', '--pid',
        String(proc.pid), '--name', '^Orbelo$']).out.split('\n').filter(Boolean)
        .find((id) => /Geometry: 1200x800/.test(run('xdotool', ['getwindowgeometry', id]).out)));
      const target = await until('the page', async () => {
        try {
          return (await (await fetch(`http://127.0.0.1:${devtools}/json/list`)).json())
            .find((t) => t.type === 'page' && t.url.includes('/v3/'));
        } catch { return null; }
      });
      const ws = new WebSocket(target.webSocketDebuggerUrl);
      await new Promise((ok) => ws.once('open', ok));
      const evaluate = (expression) => new Promise((ok) => {
        ws.once('message', (m) => ok(JSON.parse(m.toString()).result?.result?.value));
        ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } }));
      });
      const box = await until('the layout', () => evaluate(`(() => {
        const a = document.querySelector('nav a[aria-current="page"]');
        if (!a) return null;
        const r = a.getBoundingClientRect();
        return { x: Math.floor(r.left) + 2, y: Math.floor(r.top) + 2 };
      })()`));
      ws.close();
      // The tint behind the current navigation link, in the X window's own pixels.
      await until('the painted page', () => {
        const r = run(TOOL, ['shot', window, join(root, 'w.png'), String(box.x), String(box.y)]);
        const rgb = r.out.trim().split('\n')[1]?.split(' ').map(Number) ?? [];
        return r.ok && rgb.length === 3 && [255, 247, 237].every((v, i) => Math.abs(rgb[i] - v) <= 6);
      });
      result.paintMs = performance.now() - t0;
      result.windowStepMs = windowStepAt - t0;
      result.loadLine = /première page chargée en (\d+) ms/.exec(output)?.[1];
    }
    // Two pause toggles: their notices start the capsule child.
    for (let i = 0; i < 2; i++)
      await until('a pause toggle', async () => {
        try {
          return (await fetch(`http://127.0.0.1:${server.port}/api/pause`,
            { method: 'POST', headers: { 'X-Orbelo-Token': server.token } })).ok;
        } catch { return false; }
      });
    const capsule = await until('the capsule', () => children(proc.pid).find((c) => c.cmd.includes('--capsule-process')));
    await sleep(IDLE_MS);
    result.main = rssKiB(proc.pid);
    result.capsule = rssKiB(capsule.pid);
    result.webengine = descendants(proc.pid).filter((c) => /QtWebEngineProcess/.test(c.cmd[0] ?? ''))
      .reduce((sum, c) => sum + rssKiB(c.pid), 0);
  } finally {
    proc.kill('SIGTERM');
    await new Promise((ok) => { if (proc.exitCode !== null) ok(); else proc.once('exit', ok); });
    rmSync(root, { recursive: true, force: true });
  }
  return result;
}

const headless = await measure(true);
const window = await measure(false);
const mib = (k) => (k / 1024).toFixed(1);
console.log('figure                                   headless   window   ratio');
console.log(`main process RSS (MiB, idle 10 s)        ${mib(headless.main).padStart(8)} ${mib(window.main).padStart(8)}   ${(window.main / headless.main).toFixed(2)}`);
console.log(`capsule child RSS (MiB)                  ${mib(headless.capsule).padStart(8)} ${mib(window.capsule).padStart(8)}   ${(window.capsule / headless.capsule).toFixed(2)}`);
console.log(`QtWebEngineProcess children RSS (MiB)    ${mib(headless.webengine).padStart(8)} ${mib(window.webengine).padStart(8)}`);
console.log(`start to first painted page (ms)                   ${window.paintMs.toFixed(0).padStart(8)}`);
console.log(`  of which start to the window step (ms)            ${window.windowStepMs.toFixed(0).padStart(8)}`);
console.log(`  program's own first-load line (ms in the step)    ${String(window.loadLine).padStart(8)}`);
