#pragma once
// The `miniapp` block of settings.yaml as the runner and the vetting read it, afresh at each
// use, and where the program's own Python modules for scripts live.
#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace orbelo::workspace {

inline constexpr double DEFAULT_RUN_TIMEOUT_S = 180;
inline constexpr long long DEFAULT_MAX_MEMORY_MB = 1024;
inline constexpr long long DEFAULT_MAX_FILE_MB = 100;
inline constexpr long long CPU_MARGIN_S = 5;
// The interpreter when `python_executable` is empty: python3 looked up on PATH.
inline constexpr const char* DEFAULT_PYTHON = "python3";

struct MiniappSettings {
    double run_timeout_s = DEFAULT_RUN_TIMEOUT_S;  // above 0
    std::string python_executable = DEFAULT_PYTHON;
    long long max_memory_mb = DEFAULT_MAX_MEMORY_MB;
    long long max_file_mb = DEFAULT_MAX_FILE_MB;
    long long max_cpu_s = static_cast<long long>(DEFAULT_RUN_TIMEOUT_S) + CPU_MARGIN_S;
    bool summarize_run_logs = false;
};

// From a whole settings mapping; a block that is missing or not a mapping counts as empty. A
// time-out that is not a number above 0 gives 180 s; limits that are not positive numbers give
// their defaults.
MiniappSettings miniapp_settings(const Json& settings);
// settings.yaml through the data directory and the shipped defaults; never throws.
MiniappSettings read_miniapp_settings();

// The folder of the harness, the kit, the LLM helper and the syntax-tree reader, under the
// program root.
std::filesystem::path python_modules_dir();

}  // namespace orbelo::workspace
