// run_peer.mjs ends a check at its bound with everything the check started: the test file, a
// process it put in a session of its own, and an orphan no longer its child.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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
