import { readdirSync, readFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';

// The sanitizers' option variables (a plain build reads none of them).
export const SANITIZER_VARIABLES = ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'TSAN_OPTIONS', 'UBSAN_OPTIONS'];

// The sanitizer settings of the test run (suppression files, exit codes), passed on to the
// program each check starts with an environment of its own.
export const SANITIZER_ENV = Object.fromEntries(
  Object.entries(process.env).filter(([name]) => /^(ASAN|LSAN|TSAN|UBSAN)_OPTIONS$/.test(name)));

// How many times slower than a plain build the program runs (a sanitizer build's factor, from
// the build): a bound on a wait for the program is written for a plain build and multiplied
// by it.
export const SLOWDOWN = Math.max(1, Number(process.env.ORBELO_TEST_SLOWDOWN) || 1);

// What a sanitizer wrote to the files of `logPath` (its log_path option: one file
// <logPath>.<pid> for each process that reported), when any holds a report; '' otherwise.
const REPORT = /ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:|SUMMARY: \w+Sanitizer/;
export function sanitizerReports(logPath) {
  if (!logPath) return '';
  let names;
  try { names = readdirSync(dirname(logPath)); } catch { return ''; }
  return names.filter((n) => n.startsWith(`${basename(logPath)}.`))
    .map((n) => readFileSync(join(dirname(logPath), n), 'utf8'))
    .filter((text) => REPORT.test(text)).join('\n');
}
