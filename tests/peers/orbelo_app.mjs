// Starts the real program headless in local mode on a data directory of its own, and the small
// JSON client the checks use against it.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { SANITIZER_ENV } from './sanitizer_env.mjs';

export const START_BOUND_MS = 30000;

// `root` is the home folder; the data directory is root/<name>. With `captureOutput` the
// program's standard output and error are kept, for output().
export async function startOrbelo(root, name = 'data', extraEnv = {}, { captureOutput = false } = {}) {
  const data = join(root, name);
  mkdirSync(data, { recursive: true });
  const env = {
    PATH: process.env.PATH, ...SANITIZER_ENV, HOME: root, ORBELO_DATA_DIR: data, ORBELO_HEADLESS: '1',
    SUPABASE_URL: '', SUPABASE_ANON_KEY: '', ORBELO_RELEASE_BASE_URL: 'http://127.0.0.1:9',
    ORBELO_MISTRAL_BASE_URL: 'http://127.0.0.1:9', ...extraEnv,
  };
  const proc = spawn(process.env.ORBELO_EXECUTABLE, [], {
    env, cwd: root, stdio: captureOutput ? ['ignore', 'pipe', 'pipe'] : 'ignore' });
  let printed = '';
  if (captureOutput) {
    proc.stdout.setEncoding('utf8').on('data', (d) => { printed += d; });
    proc.stderr.setEncoding('utf8').on('data', (d) => { printed += d; });
  }
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const deadline = Date.now() + START_BOUND_MS;
  while (Date.now() < deadline) {
    if (existsSync(join(data, '.orbelo_port'))) {
      const port = Number(readFileSync(join(data, '.orbelo_port'), 'utf8'));
      try {
        const r = await fetch(`http://127.0.0.1:${port}/api/auth/status`);
        if (r.ok) {
          const token = readFileSync(join(data, '.orbelo_csrf'), 'utf8');
          const base = `http://127.0.0.1:${port}`;
          return {
            proc, data, port, token, base,
            output: () => printed,
            // JSON call with the local token: {status, body (parsed, else the text), headers}.
            async call(method, path, body, headers = {}) {
              const init = { method, headers: { 'X-Orbelo-Token': token, ...headers } };
              if (body !== undefined) {
                init.headers['Content-Type'] ??= 'application/json';
                init.body = typeof body === 'string' ? body : JSON.stringify(body);
              }
              const r = await fetch(`${base}${path}`, init);
              const text = await r.text();
              let parsed = text;
              try { parsed = JSON.parse(text); } catch { /* not JSON */ }
              return { status: r.status, body: parsed, text, headers: r.headers };
            },
            async stop() {
              proc.kill('SIGTERM');
              await exited;
            },
          };
        }
      } catch { /* not listening yet */ }
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  proc.kill('SIGKILL');
  throw new Error('orbelo did not start');
}
