// Runs one node:test file for CTest: its own exit code when a case failed; 77 (CTest's
// SKIP_RETURN_CODE) when nothing failed but a case was skipped for a missing prerequisite, so
// CTest reports it skipped instead of passed. Under CI (the CI variable set) a skipped case
// fails the run: the machine is meant to have everything there. With ORBELO_PEER_DESKTOP set
// the file runs on a virtual desktop of its own (ORBELO_TEST_DESKTOP_RUNNER).
import { spawnSync } from 'node:child_process';

const SKIPPED_EXIT = 77;
const file = process.argv[2];
// Started from inside another node:test run (a check of this very runner), the file must
// still report as a run of its own, not as that run's child.
const env = { ...process.env };
delete env.NODE_TEST_CONTEXT;
delete env.ORBELO_PEER_DESKTOP;
// Below CTest's own limit, so that a run that hangs still shows the cases it got through (the
// sanitizer presets, with longer limits, give theirs).
const RUN_LIMIT_MS = 1000 * (Number(process.env.ORBELO_PEER_RUN_LIMIT_S) || 240);
let command = [process.execPath, '--test', '--test-reporter=tap', file];
if (process.env.ORBELO_PEER_DESKTOP && process.env.ORBELO_TEST_DESKTOP_RUNNER)
  command = [process.env.ORBELO_TEST_DESKTOP_RUNNER, ...command];
const run = spawnSync(command[0], command.slice(1),
  { env, stdio: ['inherit', 'pipe', 'inherit'], encoding: 'utf8', maxBuffer: 64 * 1024 * 1024,
    timeout: RUN_LIMIT_MS, killSignal: 'SIGKILL' });
process.stdout.write(run.stdout ?? '');
if (run.error) {
  console.error(`run_peer: ${run.error.message}`);
  process.exit(1);
}
if (run.status !== 0) process.exit(run.status ?? 1);
if (!/^# skipped [1-9]/m.test(run.stdout ?? '')) process.exit(0);
if (process.env.CI) {
  console.error('run_peer: skipped under CI (CI is set): a case never passes by skipping there');
  process.exit(1);
}
process.exit(SKIPPED_EXIT);
