// The sanitizer settings of the test run (suppression files, exit codes), passed on to the
// program each check starts with an environment of its own.
export const SANITIZER_ENV = Object.fromEntries(
  Object.entries(process.env).filter(([name]) => /^(ASAN|LSAN|TSAN|UBSAN)_OPTIONS$/.test(name)));
