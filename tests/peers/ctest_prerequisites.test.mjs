// A whole-program test or a browser check whose prerequisite is missing must never read as
// passed: CTest reports it skipped, and under CI (the CI variable set) failed. Each case runs
// CTest itself on one registered test, with the display or the browser taken away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';

const BUILD = process.env.ORBELO_BUILD_DIR;
const BOUND_MS = 120000;

// CTest's verdict on one test: "Passed", "Skipped", "Failed" or what else it printed.
function verdict(name, env) {
  const run = spawnSync('ctest', ['--test-dir', BUILD, '-R', `^${name.replace(/\./g, '\\.')}$`],
    { env, encoding: 'utf8', timeout: BOUND_MS });
  const line = (run.stdout ?? '').split('\n').find((l) => l.includes(`Test #`) && l.includes(name));
  assert.ok(line, `ctest n'a pas lancé ${name}:\n${run.stdout}\n${run.stderr}`);
  const m = line.match(/(Passed|\*\*\*Skipped|\*\*\*Failed|\*\*\*Not Run)/);
  return m ? m[1].replace(/\*/g, '') : line;
}

function environment(extra, drop) {
  const env = { ...process.env, ...extra };
  for (const key of drop) delete env[key];
  return env;
}

const cases = [
  { name: 'E2eDictation.TakesThatFailLeaveNothingBehind', missing: {}, drop: ['DISPLAY'] },
  { name: 'peer_chromium_cookie', missing: { CHROMIUM: '/nonexistent/chromium' }, drop: [] },
  { name: 'X11InputTest.CharactersOnTheShiftedLevelComeOutShifted', missing: {}, drop: ['DISPLAY'] },
];

for (const c of cases) {
  test(`${c.name}: skipped without its prerequisite, failed under CI`, () => {
    assert.equal(verdict(c.name, environment(c.missing, [...c.drop, 'CI'])), 'Skipped');
    assert.equal(verdict(c.name, environment({ ...c.missing, CI: 'true' }, c.drop)), 'Failed');
  });
}
