// No test can read as passed when it checked nothing. Every registered test tells CTest when it
// skipped (a skip expression or exit code), and its name is the same on every build; every
// desktop case without its X server is skipped, or failed under CI (the CI variable set), unless
// it never needed it; so is a browser check without Chromium and a network case where network
// namespaces are refused, and so is a check that starts the program (it runs only in a network
// namespace of its own); and a case that skips for any other reason fails under CI.
//
// The nested CTest runs work in a scratch test directory that points at the build tree, so
// that they never touch the logs of the run they are part of.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const BUILD = process.env.ORBELO_BUILD_DIR;
const BOUND_MS = 240000;
const scratch = mkdtempSync(join(tmpdir(), 'orbelo-ctest-'));
writeFileSync(join(scratch, 'CTestTestfile.cmake'), `subdirs("${BUILD}")\n`);
after(() => rmSync(scratch, { recursive: true, force: true }));

function environment(extra = {}, drop = []) {
  const env = { ...process.env, ...extra };
  for (const key of drop) delete env[key];
  return env;
}

function registered() {
  const run = spawnSync('ctest', ['--test-dir', scratch, '--show-only=json-v1'],
    { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024, timeout: BOUND_MS });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout).tests.map((t) => ({
    name: t.name,
    command: t.command ?? [],
    properties: Object.fromEntries((t.properties ?? []).map((p) => [p.name, p.value])),
  }));
}

// CTest's verdict on each test it ran: Passed, Skipped, Failed, Not Run, Timeout, ...
function ctest(selection, env, prefix = []) {
  const argv = [...prefix, 'ctest', '--test-dir', scratch, '-j2', ...selection];
  const run = spawnSync(argv[0], argv.slice(1),
    { env, encoding: 'utf8', timeout: BOUND_MS, maxBuffer: 64 * 1024 * 1024 });
  const out = new Map();
  for (const line of (run.stdout ?? '').split('\n')) {
    const m = line.match(/Test +#\d+: (\S+) \.*\s*(?:\*\*\*)?(Passed|Skipped|Failed|Not Run|Timeout|Exception)/);
    if (m) out.set(m[1], m[2]);
  }
  assert.ok(out.size > 0, `ctest ran nothing:\n${run.stdout}\n${run.stderr}`);
  return out;
}

// Locally each is skipped or passed; under CI the skipped ones fail and the passed ones pass.
function checkTakenAway(selection, extra, prefix = []) {
  const local = ctest(selection, environment(extra, ['CI']), prefix);
  const ci = ctest(selection, environment({ ...extra, CI: 'true' }), prefix);
  const skipped = [...local].filter(([, v]) => v === 'Skipped').map(([n]) => n);
  assert.ok(skipped.length > 0, `nothing skipped: ${JSON.stringify([...local])}`);
  for (const [name, verdict] of local) {
    assert.ok(verdict === 'Skipped' || verdict === 'Passed', `${name}: ${verdict} without its prerequisite`);
    assert.equal(ci.get(name), verdict === 'Skipped' ? 'Failed' : 'Passed', `${name} under CI`);
  }
  return local;
}

// A few tests of each kind, which must all be registered: GoogleTest cases (plain, desktop,
// whole program), peer checks (plain, desktop, in the LAN namespace).
const KNOWN_TESTS = [
  'ServerLive.GuardCasesFromLoopback',
  'AppProcess.TerminationSignalEndsTheProcessWithCodeZero',
  'DesktopSession.ClientsOfAnotherNetworkNamespaceReachEveryServer',
  'E2eAgentRun.SpokenRequestRunsTheAgentWithItsConnector',
  'peer_chromium_cookie',
  'peer_config_transfer',
  'peer_settings_window',
  'peer_remote_control',
  'peer_ctest_prerequisites',
];

test('every test that can skip reports it to CTest, under a name that holds from build to build', () => {
  const tests = registered();
  const names = new Set(tests.map((t) => t.name));
  for (const name of KNOWN_TESTS) assert.ok(names.has(name), `${name} is not registered`);
  for (const t of tests) {
    // A GoogleTest case (discovered, or named with a filter) or a peer check.
    const canSkip = t.command.some((arg) => arg.startsWith('--gtest_') || arg.endsWith('run_peer.mjs')) ||
      t.properties.SKIP_REGULAR_EXPRESSION !== undefined;
    const detects = t.properties.SKIP_REGULAR_EXPRESSION || t.properties.SKIP_RETURN_CODE !== undefined;
    if (canSkip) assert.ok(detects, `${t.name} has no skip expression or skip exit code: a skip would read as passed`);
    assert.doesNotMatch(t.name, /GetParam\(\) =|-byte object/, `${t.name}: printed bytes in the name`);
    const locks = [t.properties.RESOURCE_LOCK ?? []].flat();
    const labels = [t.properties.LABELS ?? []].flat();
    if (labels.includes('desktop'))
      assert.ok(!locks.includes('x11_desktop') && !locks.includes('pulse_audio'), `${t.name} holds a shared desktop lock`);
  }
});

test('desktop cases without their X server: skipped, failed under CI', () => {
  // Every desktop case but the peer checks (which take their desktop from the same program,
  // and are covered by the browser case below for the rule).
  checkTakenAway(['-L', '^desktop$', '-LE', '^peers$'], { ORBELO_TEST_XVFB: '/nonexistent/Xvfb' });
});

test('a browser check without Chromium: skipped, failed under CI', () => {
  checkTakenAway(['-R', '^peer_chromium_cookie$'], { CHROMIUM: '/nonexistent/chromium' });
});

test('network cases and checks that start the program where namespaces are refused: skipped, failed under CI', (t) => {
  // Without the right to create namespaces (the capability dropped for the nested run).
  if (spawnSync('setpriv', ['--bounding-set', '-sys_admin', 'true']).status !== 0) {
    t.skip('setpriv cannot drop a capability here');
    return;
  }
  const local = checkTakenAway(
    ['-R', '^(NetworkPeers\\..*|ServerLive\\.(GuardCasesFrom.*|ForeignHostNamesAreRefused)|' +
      'AppProcess\\.TerminationSignalEndsTheProcessWithCodeZero|peer_config_transfer)$'], {},
    ['setpriv', '--bounding-set', '-sys_admin']);
  assert.equal(local.get('ServerLive.GuardCasesFromLoopback'), 'Passed');
  assert.equal(local.get('AppProcess.TerminationSignalEndsTheProcessWithCodeZero'), 'Skipped');
  assert.equal(local.get('peer_config_transfer'), 'Skipped');
});

test('a case that skips for any reason fails under CI', () => {
  // A case that skips by itself unless run as the child of another case.
  const program = join(BUILD, 'tests', 'app', 'test_app');
  const args = ['--gtest_also_run_disabled_tests', '--gtest_filter=Orphans.DISABLED_Sleeper'];
  const local = spawnSync(program, args, { env: environment({}, ['CI', 'ORBELO_TEST_SLEEPER']), encoding: 'utf8' });
  assert.equal(local.status, 0, local.stdout);
  assert.match(local.stdout, /\[  SKIPPED \] Orphans\.DISABLED_Sleeper/);
  const ci = spawnSync(program, args, { env: environment({ CI: 'true' }, ['ORBELO_TEST_SLEEPER']), encoding: 'utf8' });
  assert.equal(ci.status, 1, ci.stdout);
  assert.match(ci.stdout, /skipped under CI/);
  assert.match(ci.stdout, /\[  FAILED  \] Orphans\.DISABLED_Sleeper/);
  assert.doesNotMatch(ci.stdout, /\[  SKIPPED \]/);
});
