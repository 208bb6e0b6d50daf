#include "base/paths.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "base/files.hpp"
#include "base/yaml.hpp"

namespace orbelo {

namespace {

struct PathState {
    std::once_flag once;
    RunKind kind = RunKind::development;
    fs::path exe;
    fs::path root;
};

PathState* g_paths = new PathState();

std::optional<std::string> env_value(const char* name) {
    const char* v = getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

fs::path read_exe_path() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::current_path(ec) / "orbelo";
    return p;
}

// The value of `key` in a CMakeCache.txt, read a block at a time up to the line that holds
// it: the cache runs to some hundred kilobytes and this runs first thing at every start.
std::optional<std::string> cache_entry(const fs::path& cache, std::string_view key) {
    const int fd = ::open(cache.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    constexpr std::size_t BLOCK = 16384;
    std::string window;
    std::optional<std::string> found;
    for (;;) {
        const std::size_t used = window.size();
        window.resize(used + BLOCK);
        const ssize_t n = ::read(fd, window.data() + used, BLOCK);
        if (n < 0 && errno == EINTR) {
            window.resize(used);
            continue;
        }
        window.resize(used + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        // Whole lines only, unless the file has ended.
        const bool ended = n <= 0;
        const std::size_t complete = ended ? window.size() : window.rfind('\n');
        if (complete == std::string::npos) continue;  // a line longer than the block so far
        std::size_t start = 0;
        while (start < complete) {
            std::size_t end = window.find('\n', start);
            if (end == std::string::npos || end > complete) end = complete;
            const std::string_view line(window.data() + start, end - start);
            if (line.substr(0, key.size()) == key) {
                found = std::string(line.substr(key.size()));
                break;
            }
            start = end + 1;
        }
        if (found || ended) break;
        window.erase(0, complete + 1);
    }
    ::close(fd);
    return found;
}

// The source tree a build folder was configured from: CMakeCache.txt names it.
std::optional<fs::path> source_tree_of_build(const fs::path& exe_dir) {
    for (fs::path dir = exe_dir; !dir.empty(); dir = dir.parent_path()) {
        if (auto home = cache_entry(dir / "CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=")) {
            if (!home->empty() && home->back() == '\r') home->pop_back();
            return fs::path(*home);
        }
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

PathState& paths() {
    std::call_once(g_paths->once, [] {
        auto& s = *g_paths;
        s.exe = read_exe_path();
        auto dir = s.exe.parent_path();
        auto tree = source_tree_of_build(dir);
        bool forced = env_value("ORBELO_PACKAGED").value_or("") == "1";
        if (tree && !forced) {
            s.kind = RunKind::development;
            s.root = *tree;
        } else {
            s.kind = RunKind::packaged;
            // Installed layout: <prefix>/bin/orbelo and <prefix>/share/orbelo/...
            auto share = dir.parent_path() / "share" / "orbelo";
            std::error_code ec;
            s.root = fs::is_directory(share, ec) ? share : dir;
        }
    });
    return *g_paths;
}

}  // namespace

RunKind run_kind() { return paths().kind; }
fs::path executable_path() { return paths().exe; }
fs::path executable_dir() { return paths().exe.parent_path(); }
fs::path project_root() { return paths().root; }
fs::path defaults_dir() { return project_root() / "defaults"; }

bool data_dir_given() {
    auto v = env_value("ORBELO_DATA_DIR");
    return v && !v->empty();
}

fs::path resolve_data_dir() {
    if (data_dir_given()) return fs::path(*env_value("ORBELO_DATA_DIR"));
    if (run_kind() == RunKind::development) return project_root() / "data";
    return per_system_data_dir();
}

fs::path per_system_data_dir() {
    fs::path home = env_value("HOME").value_or("/tmp");
#if defined(__APPLE__)
    return home / "Library" / "Application Support" / "Orbelo";
#elif defined(_WIN32)
    auto appdata = env_value("APPDATA");
    fs::path base = appdata && !appdata->empty() ? fs::path(*appdata) : home / "AppData" / "Roaming";
    return base / "Orbelo";
#else
    return home / ".local" / "share" / "Orbelo";
#endif
}

fs::path get_app_data_dir() {
    auto dir = resolve_data_dir();
    // The user's chats, history and memory: the folder and the parents it needs are theirs alone.
    // When that fails, the plain call throws the system's reason.
    if (!create_private_folders(dir)) fs::create_directories(dir);
    return dir;
}

fs::path get_user_file_path(const std::string& filename) { return get_app_data_dir() / filename; }

fs::path crash_log_dir() {
    fs::path home = env_value("HOME").value_or("/tmp");
#if defined(__APPLE__)
    return home / "Library" / "Application Support" / "Orbelo";
#elif defined(_WIN32)
    auto local = env_value("LOCALAPPDATA");
    return (local && !local->empty() ? fs::path(*local) : home) / "Orbelo";
#else
    return home / ".orbelo";
#endif
}

namespace {

// The file's state when its read error was last printed: a file read on every request says
// it is broken once, and again only when it changed (or after it read well in between).
struct ReportedState {
    fs::file_time_type time{};
    std::uintmax_t size = 0;
    std::string message;
    bool operator==(const ReportedState&) const = default;
};

std::mutex g_reported_mutex;
std::map<fs::path, ReportedState>& reported_errors() {
    static auto* reported = new std::map<fs::path, ReportedState>();
    return *reported;
}

void report_read_error(const fs::path& path, const std::string& message) {
    std::error_code ec;
    ReportedState now;
    now.time = fs::last_write_time(path, ec);
    now.size = fs::file_size(path, ec);
    if (ec) now.size = 0;
    now.message = message;
    {
        std::lock_guard lock(g_reported_mutex);
        auto [it, added] = reported_errors().try_emplace(path, now);
        if (!added) {
            if (it->second == now) return;
            it->second = now;
        }
    }
    std::fprintf(stdout, "[config_loader] Erreur lecture %s: %s\n", path.c_str(), message.c_str());
    std::fflush(stdout);
}

void forget_read_error(const fs::path& path) {
    std::lock_guard lock(g_reported_mutex);
    reported_errors().erase(path);
}

// nullopt: the source gave nothing (missing, unreadable or malformed); move on.
std::optional<Json> read_yaml_source(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        forget_read_error(path);
        return std::nullopt;
    }
    auto text = read_file(path);
    if (!text) {
        report_read_error(path, "lecture impossible");
        return std::nullopt;
    }
    auto parsed = parse_yaml(*text);
    if (!parsed) {
        report_read_error(path, parsed.error().message);
        return std::nullopt;
    }
    forget_read_error(path);
    if (parsed->is_null()) return Json::object();
    return *parsed;
}

}  // namespace

Json load_yaml_with_defaults(const std::string& filename, const fs::path& data_dir, const fs::path& defaults) {
    if (auto v = read_yaml_source(data_dir / filename)) return *v;
    if (auto v = read_yaml_source(defaults / filename)) return *v;
    return Json::object();
}

Json load_yaml_with_defaults(const std::string& filename) {
    fs::path data;
    try {
        data = get_app_data_dir();
    } catch (const std::exception& e) {
        data = resolve_data_dir();
    }
    return load_yaml_with_defaults(filename, data, defaults_dir());
}

void reset_paths_for_tests() {
    // The previous state stays reachable (and alive): another thread may still hold it.
    static std::vector<PathState*>* const retired = new std::vector<PathState*>;
    retired->push_back(g_paths);
    g_paths = new PathState();
}

}  // namespace orbelo
