// The sanitizer settings of the test run (suppression files, exit codes), passed on to the
// program each check starts with an environment of its own.
export const SANITIZER_ENV = Object.fromEntries(
  Object.entries(process.env).filter(([name]) => /^(ASAN|LSAN|TSAN|UBSAN)_OPTIONS$/.test(name)));

// How many times slower than a plain build the program runs (a sanitizer build's factor, from
// the build): a bound on a wait for the program is written for a plain build and multiplied
// by it.
export const SLOWDOWN = Math.max(1, Number(process.env.ORBELO_TEST_SLOWDOWN) || 1);
