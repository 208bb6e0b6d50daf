// run_peer.mjs ends a check at its bound with everything the check started: the test file, a
// process it put in a session of its own, and an orphan no longer its child. Stopped by a signal
// (SIGTERM, Ctrl-C, a closed terminal), it ends the same way the program with its watchdog (a
// group of its own) and a fake.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { START_BOUND_MS } from './orbelo_app.mjs';

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Running and not a zombie waiting for its parent.
function running(pid) {
  try { return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8')); } catch { return false; }
}

test('a check that hangs is ended at its bound, with all it started', () => {
  const dir = mkdtempSync(join(tmpdir(), 'orbelo-run-peer-'));
  try {
    const pids = join(dir, 'pids');
    const env = { ...process.env, ORBELO_PEER_RUN_LIMIT_S: '5', ORBELO_HANG_PIDS: pids };
    delete env.CI;
    const run = spawnSync(process.execPath, ['run_peer.mjs', join('fixtures', 'hang.test.mjs')],
      { env, encoding: 'utf8', timeout: 120000 });
    assert.equal(run.status, 1, run.stderr);
    assert.match(run.stderr, /still running after 5 s: ended, with everything it started/);
    assert.ok(existsSync(pids), run.stderr);
    const started = readFileSync(pids, 'utf8').split('\n').filter(Boolean).map(Number);
    assert.equal(started.length, 3);
    for (const pid of started) assert.equal(running(pid), false, `process ${pid} still runs`);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a check stopped from outside ends with the program, its watchdog and the fake it started', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'orbelo-run-peer-'));
  let run;
  let started = [];
  try {
    const pids = join(dir, 'pids');
    const env = { ...process.env, ORBELO_HANG_PIDS: pids };
    delete env.CI;
    run = spawn(process.execPath, ['run_peer.mjs', join('fixtures', 'hang_with_program.test.mjs')],
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    run.stdout.on('data', (b) => { output += b; });
    run.stderr.on('data', (b) => { output += b; });
    const exited = new Promise((resolve) => run.once('exit', (code, signal) => resolve({ code, signal })));
    const until = Date.now() + 2 * START_BOUND_MS;
    while (!existsSync(pids) && run.exitCode === null && Date.now() < until) await pause(20);
    assert.ok(existsSync(pids), `the program never ran with its watchdog:\n${output}`);
    started = readFileSync(pids, 'utf8').split('\n').filter(Boolean)
      .map((line) => ({ pid: Number(line.split(' ')[0]), command: line.slice(line.indexOf(' ') + 1) }));
    const program = process.env.ORBELO_EXECUTABLE;
    assert.ok(started.some((p) => p.command === program), output);
    assert.ok(started.some((p) => p.command.startsWith(`${program} --watchdog-process `)), output);
    assert.ok(started.some((p) => p.command.startsWith(`${process.env.ORBELO_FAKE_SERVICES} mistral`)), output);

    run.kill('SIGTERM');
    assert.deepEqual(await exited, { code: 1, signal: null }, output);
    for (const p of started) assert.equal(running(p.pid), false, `${p.command} (${p.pid}) still runs`);
  } finally {
    // What a failed case leaves is not left running.
    if (run && run.exitCode === null && run.signalCode === null) run.kill('SIGKILL');
    for (const p of started) if (running(p.pid)) try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
    rmSync(dir, { recursive: true, force: true });
  }
});
