/*
 * Points sanitizer output at per-process files through the environment, then gathers the files
 * that contain a report. The first step must precede the start of the program, the second follow
 * its end.
 */
#include "support/sanitizer_log.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace orbelo::test {

namespace fs = std::filesystem;

void log_sanitizer_reports_to(std::map<std::string, std::string>& env, const fs::path& base) {
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        std::string& options = env[name];
        // Options are separated by colons: "a=1" becomes "a=1:log_path=<base>", keeping what was
        // already set.
        if (!options.empty()) options += ':';
        options += "log_path=" + base.string();
    }
}

std::string sanitizer_reports(const fs::path& base) {
    static constexpr const char* MARKS[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                            "WARNING: ThreadSanitizer", "runtime error:", "Sanitizer: "};
    std::string out;
    std::error_code ec;
    // The dot keeps neighbours out: for base "san", "san.123" matches and "sanity.txt" does not.
    const std::string prefix = base.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(base.parent_path(), ec)) {
        if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const std::string report = text.str();
        for (const char* mark : MARKS)
            if (report.find(mark) != std::string::npos) {
                out += report;
                // One mark is enough; going on could append the same report twice.
                break;
            }
    }
    return out;
}

}  // namespace orbelo::test
