// Runs one node:test file for CTest: its own exit code when a case failed; 77 (CTest's
// SKIP_RETURN_CODE) when nothing failed but a case was skipped for a missing prerequisite, so
// CTest reports it skipped instead of passed. Under CI (the CI variable set) a skipped case
// fails the run: the machine is meant to have everything there. With ORBELO_PEER_DESKTOP set
// the file runs on a virtual desktop of its own (ORBELO_TEST_DESKTOP_RUNNER).
//
// The file runs in a network namespace of its own (in_netns.sh: loopback up, 198.18.0.1 on it):
// the program's port range is its own there, and nothing it starts meets another instance on
// this machine. Where no namespace can be made the check is skipped (failed under CI). The file
// is also a process group of its own; when it ends, or at the run's bound, the group and
// every process left in its namespace (the programs with their watchdogs, which take groups of
// their own, Chromium, the fakes, the desktop's servers) are killed.
import { spawn } from 'node:child_process';
import { readdirSync, readlinkSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SKIPPED_EXIT = 77;
const here = dirname(fileURLToPath(import.meta.url));
const file = process.argv[2];
// Started from inside another node:test run (a check of this very runner), the file must
// still report as a run of its own, not as that run's child.
const env = { ...process.env };
delete env.NODE_TEST_CONTEXT;
delete env.ORBELO_PEER_DESKTOP;
// Below CTest's own limit, so that a run that hangs still shows the cases it got through (the
// sanitizer presets, with longer limits, give theirs).
const RUN_LIMIT_MS = 1000 * (Number(process.env.ORBELO_PEER_RUN_LIMIT_S) || 240);
// How long the namespace may take to appear, and how long the last processes may take to go.
const NAMESPACE_BOUND_MS = 10000;
const SWEEP_BOUND_MS = 10000;
const POLL_MS = 10;

let command = [process.execPath, '--test', '--test-reporter=tap', file];
if (process.env.ORBELO_PEER_DESKTOP && process.env.ORBELO_TEST_DESKTOP_RUNNER)
  command = [process.env.ORBELO_TEST_DESKTOP_RUNNER, ...command];
command = ['sh', join(here, 'in_netns.sh'), ...command];

const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const networkOf = (pid) => {
  try { return readlinkSync(`/proc/${pid}/ns/net`); } catch { return null; }
};
const ownNetwork = networkOf('self');

// The processes in the network namespace `ns` (all started by this run: it is the run's own).
function processesIn(ns) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (/^\d+$/.test(entry) && Number(entry) !== process.pid && networkOf(entry) === ns)
      found.push(Number(entry));
  }
  return found;
}

function killGroup(pid) {
  try { process.kill(-pid, 'SIGKILL'); } catch { /* already gone */ }
}

// Kills the group, then whatever is still in the namespace, until nothing is left; returns how
// many processes of the namespace were found after the group went.
async function endEverything(pid, ns) {
  killGroup(pid);
  if (!ns) return 0;
  const left = new Set();
  const deadline = Date.now() + SWEEP_BOUND_MS;
  for (;;) {
    const alive = processesIn(ns);
    if (alive.length === 0 || Date.now() > deadline) break;
    for (const p of alive) {
      left.add(p);
      try { process.kill(p, 'SIGKILL'); } catch { /* gone meanwhile */ }
    }
    await pause(POLL_MS);
  }
  return left.size;
}

const child = spawn(command[0], command.slice(1),
  { env, stdio: ['inherit', 'pipe', 'inherit'], detached: true });
let stdout = '';
child.stdout.setEncoding('utf8');
child.stdout.on('data', (text) => { stdout += text; process.stdout.write(text); });
const ended = new Promise((resolve) => {
  child.once('error', (error) => resolve({ error }));
  child.once('close', (code, signal) => resolve({ code, signal }));
});

// The namespace, once in_netns.sh has entered it (same process: it execs).
let ns = null;
const nsDeadline = Date.now() + NAMESPACE_BOUND_MS;
while (child.pid && child.exitCode === null && Date.now() < nsDeadline) {
  const current = networkOf(child.pid);
  if (current && current !== ownNetwork) {
    ns = current;
    break;
  }
  await pause(POLL_MS);
}

let stopping = null;
for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(sig, async () => {
    stopping ??= endEverything(child.pid, ns);
    await stopping;
    process.exit(1);
  });
}

let timer;
const bound = new Promise((resolve) => { timer = setTimeout(() => resolve({ timedOut: true }), RUN_LIMIT_MS); });
const run = await Promise.race([ended, bound]);
clearTimeout(timer);
const left = await (stopping ??= endEverything(child.pid, ns));

if (run.timedOut) {
  await ended;
  console.error(`run_peer: ${file} still running after ${RUN_LIMIT_MS / 1000} s: ended, with ` +
    'everything it started');
  process.exit(1);
}
if (left > 0) console.error(`run_peer: ${left} process(es) still running after the file ended: killed`);
if (run.error) {
  console.error(`run_peer: ${run.error.message}`);
  process.exit(1);
}
if (run.code !== 0) process.exit(run.code ?? 1);
if (!/^# skipped [1-9]/m.test(stdout)) process.exit(0);
if (process.env.CI) {
  console.error('run_peer: skipped under CI (CI is set): a case never passes by skipping there');
  process.exit(1);
}
process.exit(SKIPPED_EXIT);
