#pragma once
// The desktop process across its life and across runs: the single-instance lock and PID file,
// the ending of orphaned children at start, the watchdog, termination signals, the two
// teardown sequences, the hard restart and the run files.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/build_slowdown.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/threads.hpp"
#include "core/session/children.hpp"

namespace orbelo {

inline constexpr const char* LOCK_FILE = ".orbelo.lock";
inline constexpr const char* PID_FILE = ".tarnwick.pid";

// The plain build's bound; a sanitizer build runs the clean-up some times slower.
inline constexpr std::chrono::milliseconds SIGNAL_CLEANUP_GRACE{2000 * BUILD_SLOWDOWN};
inline constexpr std::chrono::milliseconds WATCHDOG_PERIOD{2000};
inline constexpr int WATCHDOG_REGISTRY_CLEAN_EVERY = 900;
inline constexpr std::chrono::milliseconds ORPHAN_TERM_GRACE{200};
inline constexpr std::chrono::milliseconds WATCHDOG_STOP_WAIT{1000};
inline constexpr std::chrono::milliseconds TRACKED_THREAD_JOIN{500};

// First argument that makes the application role run as the development watchdog process.
inline constexpr const char* WATCHDOG_PROCESS_FLAG = "--watchdog-process";

// The services the teardown sequences stop. Each owner installs its step; an empty step is
// skipped. A step may be called twice, from two threads.
struct TeardownHooks {
    std::function<void()> stop_recording;
    std::function<void()> shutdown_recorder;
    std::function<void()> stop_hotkey_listener;
    std::function<void()> close_mcp;
    // Finalises the meeting recordings still under way, so each leaves a complete WAV file.
    std::function<void()> finish_meetings;
    // Ends the phone remote control's quick tunnel (an outside process).
    std::function<void()> stop_remote_control;
    // Empty: the capsule client's shutdown with a 1 s bound.
    std::function<void()> shutdown_capsule;
};

// The short-lived operation threads graceful_shutdown waits for.
struct TrackedThread {
    std::string name;
    std::shared_ptr<Event> finished;  // set by the thread when it ends
};
struct ThreadTracking {
    std::mutex* lock = nullptr;
    std::vector<TrackedThread>* threads = nullptr;
    std::function<void()> cleanup_finished;  // may be empty
};

enum class WatchdogKind { thread, process };

class Lifecycle {
public:
    struct Options {
        std::filesystem::path data_dir;
        ChildrenRegistry* registry = nullptr;  // the process's registry when null
        WatchdogKind watchdog = WatchdogKind::thread;
        std::filesystem::path executable;  // this program; default executable_path()
        std::chrono::milliseconds watchdog_period = WATCHDOG_PERIOD;
        std::chrono::milliseconds orphan_grace = ORPHAN_TERM_GRACE;
        std::chrono::milliseconds thread_join = TRACKED_THREAD_JOIN;
    };
    explicit Lifecycle(Options options);
    ~Lifecycle();
    Lifecycle(const Lifecycle&) = delete;
    Lifecycle& operator=(const Lifecycle&) = delete;

    const std::filesystem::path& data_dir() const { return options_.data_dir; }
    ChildrenRegistry& children() { return *registry_; }

    // Takes the instance lock and writes the PID file; false (refusal printed) when another
    // instance holds it. Touches nothing of the other instance.
    bool check_single_instance();
    // After a refusal: whether another live instance holds the lock (rather than a data
    // folder that cannot be written).
    bool held_elsewhere() const { return held_elsewhere_; }
    void cleanup_pid_file();
    void cleanup_port_file();
    void cleanup_csrf_file();

    // Whether the process runs this program under this user (ids are reused across runs).
    bool is_own_process(pid_t pid) const;
    void kill_orphans();
    void cleanup_stale_update_artifacts();

    void start_watchdog();
    void stop_watchdog();
    bool watchdog_running() const;
    // The registry clean-up the watchdog runs every WATCHDOG_REGISTRY_CLEAN_EVERY wakes.
    void clean_registry();

    void set_teardown_hooks(TeardownHooks hooks);
    // Stops the recording when one runs (errors ignored).
    void stop_recording();
    void cleanup_all();
    // Without `tracked`, the list given to set_thread_tracking (if any) is waited for.
    void graceful_shutdown(std::optional<ThreadTracking> tracked = std::nullopt);
    void set_thread_tracking(ThreadTracking tracking);

    // The command a restart starts: this executable and these arguments.
    void set_restart_command(std::vector<std::string> argv);
    std::vector<std::string> restart_command() const;

private:
    TeardownHooks hooks() const;
    void run_step(const char* name, const std::function<void()>& step);
    void watchdog_loop(std::shared_ptr<Event> stop);

    Options options_;
    ChildrenRegistry* registry_;
    std::unique_ptr<ChildrenRegistry> own_registry_;
    std::filesystem::path own_exe_;

    mutable std::mutex mutex_;
    int lock_fd_ = -1;
    bool held_elsewhere_ = false;
    TeardownHooks hooks_;
    std::vector<std::string> restart_argv_;
    std::optional<ThreadTracking> thread_tracking_;

    // Watchdog: one of the two at a time.
    mutable std::mutex watchdog_mutex_;
    std::thread watchdog_thread_;
    std::shared_ptr<Event> watchdog_stop_;
    std::unique_ptr<ChildProcess> watchdog_process_;
};

// The process-wide lifecycle on the data directory (watchdog thread when packaged, process
// in a development run).
Lifecycle& get_lifecycle();

// Creates the data folder (and the parents it needs) when missing; false, with "Orbelo ne
// démarre pas." and the folder that could not be made and why printed, when the system refuses.
bool make_data_folder(const std::filesystem::path& data_dir);

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts later: call it
// first thing, so that only the signal thread ever sees them.
void block_termination_signals();
// Starts the thread that waits for the termination and interrupt signals. The first one runs
// cleanup_all on `signal-cleanup`, waits for it at most `grace`, then ends the process with
// code 0 at once; later ones do nothing.
void install_signal_handlers(Lifecycle& lifecycle, std::chrono::milliseconds grace = SIGNAL_CLEANUP_GRACE);

// Keeps copies of the standard streams as they are before the console tee, for the
// process a restart starts.
void remember_original_streams();

// Starts a program detached from this one (own session, original standard streams, this
// environment); returns its id.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv);

// Double Escape: cancel everything, clean up, start the program again and end at once.
[[noreturn]] void hard_restart(Lifecycle& lifecycle);
[[noreturn]] void emergency_stop(Lifecycle& lifecycle);

// Registers the exit hooks of the start-up sequence on the process-wide lifecycle; they run
// last-registered first on a normal end of the process.
void register_exit_hooks_pid_and_cleanup();
void register_exit_hooks_port_and_csrf();

// Ends the process at once with the code, without exit hooks, after flushing the console (and,
// in an AddressSanitizer build, after the leak check a normal end would run).
[[noreturn]] void immediate_exit(int code);

// The development watchdog process: watches `args[0]` (a process id) until it ends.
int run_watchdog_process(const std::vector<std::string>& args, std::chrono::milliseconds period = WATCHDOG_PERIOD);

}  // namespace orbelo
