/*
 * Turns the settings' `miniapp` mapping into a MiniappSettings, replacing an unusable value by its
 * default instead of failing. Numbers pass through number_of and then a range test; the run
 * time-out is read before the CPU limit because that limit's default is built from it.
 * read_miniapp_settings loads the settings again on each call and keeps no copy.
 */
#include "workspace/projects/miniapp_settings.hpp"

#include <cmath>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace orbelo::workspace {

namespace {

// Takes a number or a text holding one. The trimmed text must be used up whole: "180" gives 180,
// while "180s" stops after three characters and reads as absent.
std::optional<double> number_of(const Json& block, const char* key) {
    auto it = block.find(key);
    if (it == block.end()) return std::nullopt;
    if (it->is_number() && !it->is_boolean()) {
        const double v = it->get<double>();
        if (std::isfinite(v)) return v;
    }
    if (it->is_string()) {
        const std::string s = trim(it->get<std::string>());
        try {
            std::size_t used = 0;
            const double v = std::stod(s, &used);
            if (used == s.size() && std::isfinite(v)) return v;
        } catch (const std::exception&) {
            // A string that is no number reads as absent, like any other unusable value here.
        }
    }
    return std::nullopt;
}

long long positive_or(const Json& block, const char* key, long long fallback) {
    auto v = number_of(block, key);
    // The upper bound keeps the cast below in range. A fraction is cut: 0.5 passes this test,
    // becomes 0 and so gives the fallback.
    if (!v || *v <= 0 || *v > 1e12) return fallback;
    const auto whole = static_cast<long long>(*v);
    return whole > 0 ? whole : fallback;
}

}  // namespace

MiniappSettings miniapp_settings(const Json& settings) {
    MiniappSettings s;
    Json block = Json::object();
    if (settings.is_object())
        if (auto it = settings.find("miniapp"); it != settings.end() && it->is_object()) block = *it;
    if (auto t = number_of(block, "run_timeout_s"); t && *t > 0 && *t < 1e9) s.run_timeout_s = *t;
    const std::string python = trim(json_string(block, "python_executable"));
    if (!python.empty()) s.python_executable = python;
    s.max_memory_mb = positive_or(block, "max_memory_mb", DEFAULT_MAX_MEMORY_MB);
    s.max_file_mb = positive_or(block, "max_file_mb", DEFAULT_MAX_FILE_MB);
    // Follows the time-out just read: 60.5 s is cut to 60 and gives 65 s of CPU time.
    const long long cpu_default = std::max<long long>(1, static_cast<long long>(s.run_timeout_s) + CPU_MARGIN_S);
    s.max_cpu_s = positive_or(block, "max_cpu_s", cpu_default);
    s.summarize_run_logs = json_bool(block, "summarize_run_logs", false);
    return s;
}

MiniappSettings read_miniapp_settings() {
    try {
        return miniapp_settings(load_yaml_with_defaults("settings.yaml"));
    } catch (const std::exception& e) {
        get_logger("miniapp")->warn("Réglages mini-app illisibles: {}", e.what());
        return {};
    }
}

std::filesystem::path python_modules_dir() { return project_root() / "src" / "workspace" / "projects" / "python"; }

}  // namespace orbelo::workspace
