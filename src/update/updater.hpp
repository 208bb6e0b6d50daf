#pragma once
// The updater: the running version, the release manifest of the release host (packaged
// builds) or git (a build run from its checkout), a memory cache for the status and update
// routes, a persistent cache (update_cache.json in the data directory) for the weekly
// scheduler and the settings page's banner, and the scheduler thread with its toast.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/threads.hpp"

namespace orbelo::update {

namespace fs = std::filesystem;

inline constexpr const char* RELEASE_BASE_URL_DEFAULT = "https://releases.orbelo.app";
inline constexpr const char* RELEASE_BASE_URL_ENV = "ORBELO_RELEASE_BASE_URL";
inline constexpr const char* UPDATE_CACHE_FILE = "update_cache.json";
inline constexpr std::chrono::seconds UPDATE_CACHE_TTL{86400};
inline constexpr std::chrono::milliseconds UPDATE_FIRST_CHECK_DELAY{30'000};
inline constexpr std::chrono::milliseconds SCHEDULER_WAKEUP{3'600'000};
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{604800};
inline constexpr std::chrono::milliseconds MANIFEST_TIMEOUT{10'000};
inline constexpr const char* GIT_DOWNLOAD_URL = "https://git-scm.com/downloads";
inline constexpr const char* NO_PACKAGE_MESSAGE = "Aucun paquet d'installation pour ce système dans cette version";

// The release host's base address (ORBELO_RELEASE_BASE_URL overrides the default).
std::string release_base_url();

enum class Platform { linux, mac, windows };
Platform current_platform();

struct UpdaterOptions {
    fs::path cache_file;                  // update_cache.json
    fs::path root;                        // the program's root folder (the checkout in development)
    std::vector<fs::path> version_files;  // VERSION files tried in order
    std::string base_url;
    std::function<std::string()> channel;  // "beta" or "stable"
    std::function<void(const std::string& title, const std::string& message)> toast;
    bool development = false;
    Platform platform = current_platform();
    std::chrono::milliseconds first_delay = UPDATE_FIRST_CHECK_DELAY;
    std::chrono::milliseconds wakeup = SCHEDULER_WAKEUP;
    std::chrono::seconds check_interval = UPDATE_CHECK_INTERVAL;
    std::function<double()> now;  // seconds since the epoch
    // Development self-update: run in the root after the pull.
    std::vector<std::string> build_command = {"cmake", "--build", "--preset", "default"};
    std::chrono::milliseconds git_timeout{30'000};
    std::chrono::milliseconds build_timeout{1'800'000};
};

// The "beta" / "stable" rule over a settings.yaml `update.channel` value.
std::string channel_from_settings(const Json& settings);

// What the status route tells of the update cache.
struct UpdateSummary {
    bool fresh = false;  // the cache holds a record younger than its lifetime
    bool available = false;
    std::optional<std::string> version;
};

class Updater {
public:
    explicit Updater(UpdaterOptions options);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    std::string current_version() const;
    bool is_development_mode() const { return options_.development; }
    Platform platform() const { return options_.platform; }

    // A check (network or git), stored in the memory cache and returned.
    Json get_update_info();
    std::optional<Json> get_cached_update_info() const;
    void set_update_cache(const Json& info);
    // {update_available, update_version} from the memory cache only.
    Json get_update_status_summary() const;
    UpdateSummary update_summary() const;
    // Starts one background check when none runs; false when one was running already.
    bool start_background_check();
    bool background_check_running() const;

    Json check_releases(bool include_prerelease);  // the release manifest
    Json check_for_updates();                      // development: git
    // Development: pull and build, on the caller's thread; `progress` hears each step.
    std::pair<bool, std::string> apply_update(const std::function<void(const std::string&)>& progress = {});
    // Development: what stops a pull and build before it starts (no git, not a repository, no
    // build tool); nothing when it may start.
    std::optional<std::string> source_update_refusal() const;
    // Development: the pull and build on a thread of its own ("update-apply"); false when one
    // is running already.
    bool start_source_update();
    // The latest one of this process: {running, success (null while running), message}; null
    // when none ran.
    Json source_update_status() const;

    void start_scheduler();
    void stop_scheduler();
    bool scheduler_running() const;
    void due_check();
    void scheduled_check();

    std::optional<Json> get_persistent_update_status() const;
    void mark_manual_check_done(const std::optional<std::string>& version);

    Json load_cache() const;
    void save_cache(const Json& cache) const;

private:
    double now() const;
    void scheduler_loop(std::shared_ptr<Event> stop);

    std::string read_version() const;
    bool fresh_cache_locked() const;

    UpdaterOptions options_;
    mutable std::once_flag version_once_;
    mutable std::string version_;
    mutable std::mutex cache_mutex_;
    Json cached_;
    double cached_at_ = 0;

    mutable std::mutex bg_mutex_;
    bool bg_running_ = false;

    struct SourceUpdate {
        std::mutex mutex;
        // Set once, under the mutex; read without it while no update has ever started.
        std::atomic<bool> ran{false};
        bool running = false;
        std::optional<bool> success;
        std::string message;
    };
    // Shared with the thread, which never touches the updater itself.
    std::shared_ptr<SourceUpdate> source_update_ = std::make_shared<SourceUpdate>();
    // One git command on the checkout at a time: a check's fetch rewrites what a pull reads.
    std::shared_ptr<std::mutex> git_mutex_ = std::make_shared<std::mutex>();

    mutable std::mutex scheduler_mutex_;
    std::thread scheduler_;
    std::shared_ptr<Event> scheduler_stop_;
    std::shared_ptr<std::atomic<bool>> scheduler_alive_;
};

// The process-wide updater (data directory cache, the program's VERSION, settings channel).
// The toast is installed at start-up.
Updater& get_updater();
void set_update_toast(std::function<void(const std::string&, const std::string&)> toast);

}  // namespace orbelo::update
