// Starts the real program on a data directory of its own (local mode, headless unless asked
// otherwise, outside services pointed at a closed loopback port unless given), and the small
// JSON client the checks use against it. The one launcher of the peer checks.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { chownSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { SANITIZER_ENV, SANITIZER_VARIABLES, SLOWDOWN, sanitizerReports } from './sanitizer_env.mjs';

export const START_BOUND_MS = 30000 * SLOWDOWN;
// After SIGTERM, the program's bounded shutdown; past it, SIGKILL.
export const STOP_BOUND_MS = 10000 * SLOWDOWN;
// The variables of the virtual desktop, passed on to a program that uses it.
const DESKTOP_VARIABLES = ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'PULSE_SERVER'];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const tail = (app) => app.output.slice(-OUTPUT_TAIL_CHARS) || '(nothing printed)';

// The address and token of the program serving `data`, once it answers; null before.
export async function serving(data) {
  if (!existsSync(join(data, '.orbelo_port'))) return null;
  const port = Number(readFileSync(join(data, '.orbelo_port'), 'utf8'));
  try {
    const r = await fetch(`http://127.0.0.1:${port}/api/auth/status`);
    if (!r.ok) return null;
    return { port, token: readFileSync(join(data, '.orbelo_csrf'), 'utf8').trim() };
  } catch { return null; }
}

// How long a check waits for a port of the loopback to be free again (a stopped program's
// socket can outlive its exit event for a moment).
export const PORT_FREE_BOUND_MS = 10000 * SLOWDOWN;

// `server` (a net.Server) listening on 127.0.0.1:port as soon as the port is free; throws past
// PORT_FREE_BOUND_MS.
export async function listenWhenFree(server, port) {
  const deadline = Date.now() + PORT_FREE_BOUND_MS;
  for (;;) {
    const error = await new Promise((resolve) => {
      const failed = (e) => resolve(e);
      server.once('error', failed);
      server.listen(port, '127.0.0.1', () => { server.off('error', failed); resolve(null); });
    });
    if (!error) return server;
    if (error.code !== 'EADDRINUSE' || Date.now() > deadline)
      throw new Error(`port ${port} still taken after ${PORT_FREE_BOUND_MS} ms: ${error.message}`);
    await pause(50);
  }
}

// Resolves once 127.0.0.1:port is free (bound by nothing); throws past PORT_FREE_BOUND_MS.
export async function portFree(port) {
  const probe = await listenWhenFree(createServer(), port);
  await new Promise((resolve) => probe.close(resolve));
}

// What a start that fails shows of the program's output: its end.
export const OUTPUT_TAIL_CHARS = 8000;

// Starts the program without waiting for it: {proc, data, exited (resolves {code, signal}),
// output (what it printed: all of it when `output` is set, else its last OUTPUT_TAIL_CHARS)}.
//   root: its HOME; name: the data directory root/<name>; extraEnv: added to its environment;
//   files: {name: text} written into the data directory first; headless: false for the
//   program with its windows; desktop: pass the virtual desktop's variables on; output: keep
//   all it prints; executable: the program (default ORBELO_EXECUTABLE); account: {uid, gid}
//   it runs as, through setpriv (root's checks only), the folders made here given to it.
export function spawnOrbelo(root, name = 'data', extraEnv = {},
  { files = {}, headless = true, desktop = !headless, output = false,
    executable = process.env.ORBELO_EXECUTABLE, account = null } = {}) {
  const data = join(root, name);
  mkdirSync(data, { recursive: true });
  for (const [file, text] of Object.entries(files)) writeFileSync(join(data, file), text);
  const give = (path) => { if (account) chownSync(path, account.uid, account.gid); };
  give(data);
  for (const file of Object.keys(files)) give(join(data, file));
  const env = {
    PATH: process.env.PATH, ...SANITIZER_ENV, HOME: root, ORBELO_DATA_DIR: data,
    SUPABASE_URL: '', SUPABASE_ANON_KEY: '', ORBELO_RELEASE_BASE_URL: 'http://127.0.0.1:9',
    ORBELO_MISTRAL_BASE_URL: 'http://127.0.0.1:9',
  };
  if (headless) env.ORBELO_HEADLESS = '1';
  if (desktop) for (const k of DESKTOP_VARIABLES) if (process.env[k]) env[k] = process.env[k];
  Object.assign(env, extraEnv);
  // A sanitizer build writes its reports (its own and those of the children that inherit the
  // options) to files of this check, read when it stops; a plain build ignores the options.
  const sanitizerLog = join(root, '.sanitizer', name, 'report');
  mkdirSync(join(root, '.sanitizer', name), { recursive: true });
  give(join(root, '.sanitizer'));
  give(join(root, '.sanitizer', name));
  for (const v of SANITIZER_VARIABLES) env[v] = [env[v], `log_path=${sanitizerLog}`].filter(Boolean).join(':');
  const [command, args] = account
    ? ['setpriv', ['--reuid', String(account.uid), '--regid', String(account.gid), '--clear-groups', executable]]
    : [executable, []];
  const proc = spawn(command, args, { env, cwd: root, stdio: ['ignore', 'pipe', 'pipe'] });
  const app = { proc, root, data, env, executable, output: '', sanitizerLog };
  const keep = (b) => {
    app.output += b.toString();
    if (!output && app.output.length > 2 * OUTPUT_TAIL_CHARS) app.output = app.output.slice(-OUTPUT_TAIL_CHARS);
  };
  proc.stdout.on('data', keep);
  proc.stderr.on('data', keep);
  app.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  return app;
}

// Throws when the program's sanitizer reported anything (see spawnOrbelo), with the reports.
export function assertNoSanitizerReport(app) {
  const reports = sanitizerReports(app.sanitizerLog);
  if (reports) throw new Error(`orbelo's sanitizer reported:\n${reports}`);
}

// Throws unless a stopped program ended with 0 and without a sanitizer report.
export function assertCleanEnd(app, end) {
  assertNoSanitizerReport(app);
  if (end.code !== 0)
    throw new Error(`orbelo ended with ${end.code ?? end.signal} when stopped\n${tail(app)}`);
}

// Starts the program (see spawnOrbelo) and waits until it answers: the app with port, token,
// base, call() and stop(). Throws when it ends or does not answer within START_BOUND_MS.
export async function startOrbelo(root, name = 'data', extraEnv = {}, options = {}) {
  const app = spawnOrbelo(root, name, extraEnv, options);
  const { proc, data } = app;
  const deadline = Date.now() + START_BOUND_MS;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null || proc.signalCode !== null)
      throw new Error(`orbelo exited with ${proc.exitCode ?? proc.signalCode}\n${tail(app)}`);
    const server = await serving(data);
    if (server) {
      const { port, token } = server;
      const base = `http://127.0.0.1:${port}`;
      return Object.assign(app, {
        port, token, base,
        // JSON call with the local token: {status, body (parsed, else the text), text, headers}.
        async call(method, path, body, headers = {}) {
          const init = { method, headers: { 'X-Orbelo-Token': token, ...headers } };
          if (body !== undefined) {
            init.headers['Content-Type'] ??= 'application/json';
            init.body = typeof body === 'string' ? body : JSON.stringify(body);
          }
          let r;
          try {
            try {
              r = await fetch(`${base}${path}`, init);
            } catch (e) {
              // A kept-alive connection the server closed as the request left it: the request
              // never reached a route, and goes once more on a fresh connection.
              const running = proc.exitCode === null && proc.signalCode === null;
              if (e.cause?.code !== 'UND_ERR_SOCKET' || !running) throw e;
              r = await fetch(`${base}${path}`, init);
            }
          } catch (e) {
            // A refused connection says more with how the program ended, if it did.
            await Promise.race([app.exited, pause(500)]);
            const ended = proc.exitCode ?? proc.signalCode;
            throw new Error(`${method} ${path}: ${e.cause?.code ?? e.message}` +
              (ended !== null ? ` (orbelo ended: ${ended})\n${tail(app)}` : ''));
          }
          const text = await r.text();
          let parsed = text;
          try { parsed = JSON.parse(text); } catch { /* not JSON */ }
          return { status: r.status, body: parsed, text, headers: r.headers };
        },
        // SIGTERM, then SIGKILL past STOP_BOUND_MS; resolves {code, signal}. Throws when the
        // program did not end with 0 or its sanitizer reported anything.
        async stop() {
          if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
          const timer = setTimeout(() => proc.kill('SIGKILL'), STOP_BOUND_MS);
          const end = await app.exited;
          clearTimeout(timer);
          assertCleanEnd(app, end);
          return end;
        },
      });
    }
    await pause(50);
  }
  proc.kill('SIGKILL');
  await Promise.race([app.exited, pause(STOP_BOUND_MS)]);
  throw new Error(`orbelo did not start within ${START_BOUND_MS} ms; the end of its output:\n${tail(app)}`);
}
