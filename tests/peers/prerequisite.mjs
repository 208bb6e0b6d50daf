// A case that needs something of the machine (here a browser): skipped where it is missing,
// and failed under CI (the CI variable set), where the machine is meant to have everything.
import assert from 'node:assert/strict';

// True when the case may go on; otherwise it is skipped (or fails under CI) and the caller
// returns.
export function requirePrerequisite(t, ok, what) {
  if (ok) return true;
  if (process.env.CI) assert.fail(`prérequis absent sous CI: ${what}`);
  t.skip(what);
  return false;
}
