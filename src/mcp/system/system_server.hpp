#pragma once
// orbelo-system: the MCP server that opens applications, files, folders, web addresses and
// settings panels, finds recent files and reads battery, Wi-Fi and microphone state. Every
// command is a program with an argument list and a time limit, never a shell. macOS and
// Windows use their own commands; Linux uses xdg-open, the desktop's .desktop files, the
// user's XDG folders, /sys/class/power_supply, nmcli and pactl.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "mcp/server.hpp"

namespace orbelo::system_mcp {

namespace fs = std::filesystem;

enum class Os { mac, windows, linux };
Os current_os();

inline constexpr const char* SERVER_NAME = "orbelo-system";
inline constexpr const char* SERVER_VERSION = "0.1.0";
inline constexpr int MATCH_THRESHOLD = 60;
inline constexpr int DISAMBIG_GAP = 15;
inline constexpr int OPEN_SCORE = 80;
inline constexpr std::size_t MAX_MATCHES = 3;
inline constexpr int DEFAULT_MAX_RESULTS = 5;
inline constexpr int MAX_RESULTS_LIMIT = 20;

struct SystemServerOptions {
    Os os = current_os();
    std::chrono::milliseconds reading_timeout{3000};
    std::chrono::milliseconds search_timeout{5000};
    std::chrono::milliseconds open_timeout{10000};
    fs::path power_supply_dir = "/sys/class/power_supply";
    // Folders whose files are never opened nor listed: the program's data directory.
    std::vector<fs::path> private_folders = {resolve_data_dir()};
};

struct AppEntry {
    std::string name;
    std::string path;
    std::vector<std::string> exec;  // Linux: the command of its .desktop file
};

struct FileHit {
    std::string path;
    std::string name;
    double modified = 0;
};

class SystemServer {
public:
    explicit SystemServer(SystemServerOptions options = {});
    // The result object of one tool call (every failure is a status, never a throw).
    Json call(const std::string& tool, const Json& arguments);

    Json open_app(const std::string& name);
    Json open_path(const std::string& target);
    Json find_files(const std::string& query, const std::string& scope, int max_results);
    Json open_settings(const std::string& panel);
    Json list_settings_panels();
    Json system_info(const std::string& what);

    const std::vector<AppEntry>& app_index();

private:
    // "" when it worked, else the error text; "timeout" for a time-out.
    std::string open_with_os(const std::string& target, bool wait_limit = true);
    std::string run_reading(std::vector<std::string> argv);
    fs::path home() const;
    std::optional<fs::path> alias_folder(const std::string& alias) const;
    std::vector<fs::path> scope_folders(const std::string& scope) const;

    SystemServerOptions options_;
    std::optional<std::vector<AppEntry>> index_;
};

std::vector<mcp::ServerTool> system_tools();
const std::string& system_instructions();

// 2·M / (length of both), Ratcliff/Obershelp over code points.
double similarity(std::u32string_view a, std::u32string_view b);
int match_score(const std::string& query, const std::string& name);

// Dot components, refused segments and file-name patterns, .env files.
bool is_sensitive_path(const std::string& path);
// An executable file, a script or a launcher: a known extension (trailing dots ignored), the
// execute bit, or its content (a "#!" line, an ELF header, a desktop entry).
bool is_executable_target(const fs::path& path);
// Why a resolved path (no link left in it) may not be opened even though its text is not
// sensitive: a place of the system (/proc, /sys, /dev, /run, /etc, /boot), a file of one of
// `private_folders`, one of several names of a file (a hard link may name a secret), or
// anything but a regular file or a folder. Empty when none applies.
std::string refused_place(const fs::path& resolved, const std::vector<fs::path>& private_folders);

// The user's folder for an XDG name (DOCUMENTS, DOWNLOAD, DESKTOP, PICTURES, MUSIC, VIDEOS)
// from user-dirs.dirs, else the usual name under home.
fs::path xdg_user_dir(const fs::path& home, const std::string& xdg_name);

// Readings of the system commands.
Json parse_pmset(const std::string& out);
Json parse_networksetup(const std::string& out);
Json parse_osascript_volume(const std::string& out);
Json parse_windows_battery(const std::string& out);
Json parse_netsh(const std::string& out);
Json parse_nmcli_wifi(const std::string& out);
Json parse_pactl_mic(const std::string& mute_out, const std::string& volume_out);
Json read_linux_battery(const fs::path& power_supply_dir);

// A .desktop file's Exec value as an argument list, field codes dropped.
std::vector<std::string> parse_desktop_exec(const std::string& exec);

// The server on stdin and stdout (the "-m orbelo_system_mcp" role).
int run_system_mcp(const std::vector<std::string>& argv);

}  // namespace orbelo::system_mcp
