#pragma once
// The sanitizer reports of a program a check starts: its options (and those of the children
// that inherit them) get a log_path of the check's, so that each process that reports writes
// the file <base>.<pid>, read when the program has stopped. A plain build reads no option.
#include <filesystem>
#include <map>
#include <string>

namespace orbelo::test {

// ASAN_OPTIONS, LSAN_OPTIONS, TSAN_OPTIONS and UBSAN_OPTIONS of `env` with log_path=<base>
// added.
void log_sanitizer_reports_to(std::map<std::string, std::string>& env, const std::filesystem::path& base);

// The text of those of the files <base>.<pid> that hold a report; empty when none does.
std::string sanitizer_reports(const std::filesystem::path& base);

}  // namespace orbelo::test
