#include "app/lifecycle.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "app/hotkey_callbacks.hpp"
#include "base/console.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/singleton.hpp"
#include "base/text.hpp"
#include "core/session/session_state.hpp"
#include "core/session/shell.hpp"

extern char** environ;

namespace orbelo {

namespace fs = std::filesystem;

namespace {

void print(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// The program behind a process id, from /proc; empty when unreadable (gone, zombie, not ours).
fs::path process_executable(pid_t pid) {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return {};
    std::string text = exe.string();
    // A program replaced on disk (a rebuild, an update) still counts as itself.
    const std::string deleted = " (deleted)";
    if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)
        text.resize(text.size() - deleted.size());
    return text;
}

bool process_alive_and_ours(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

int g_original_stdout = -1;
int g_original_stderr = -1;

}  // namespace

Lifecycle::Lifecycle(Options options) : options_(std::move(options)) {
    if (options_.registry) {
        registry_ = options_.registry;
    } else {
        own_registry_ = std::make_unique<ChildrenRegistry>(options_.data_dir / CHILDREN_REGISTRY_FILE);
        registry_ = own_registry_.get();
    }
    if (options_.executable.empty()) options_.executable = executable_path();
    own_exe_ = process_executable(getpid());
    if (own_exe_.empty()) own_exe_ = options_.executable;
}

Lifecycle::~Lifecycle() {
    stop_watchdog();
    std::lock_guard lock(mutex_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

// ---- single instance --------------------------------------------------------------------

bool make_data_folder(const fs::path& data_dir) {
    if (auto made = create_private_folders(data_dir); !made) {
        print("Orbelo ne démarre pas. " + made.error().message);
        return false;
    }
    return true;
}

bool Lifecycle::check_single_instance() {
    const fs::path& data = options_.data_dir;
    held_elsewhere_ = false;
    if (!make_data_folder(data)) return false;
    // A folder that refuses writes is said as such: only a lock held by a live instance means
    // that Orbelo already runs.
    auto unwritable = [&](int err) {
        print("Orbelo ne démarre pas. Le dossier de données " + data.string() +
              " ne peut pas être écrit : " + system_error_text(err));
        return false;
    };
    fs::path lock_path = data / LOCK_FILE;
    std::error_code ec;
    const bool lock_was_there = fs::exists(fs::symlink_status(lock_path, ec));
    // Not truncated before the lock is ours: a refused start leaves the other's files alone.
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return unwritable(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err != EWOULDBLOCK) return unwritable(err);
        held_elsewhere_ = true;
        std::string old_pid = "?";
        if (auto text = read_file(options_.data_dir / PID_FILE)) {
            std::string t = trim(*text);
            if (!t.empty()) old_pid = t;
        }
        print("Orbelo deja lance (PID " + old_pid + ")");
        return false;
    }
    if (::ftruncate(fd, 0) != 0) {
        // The lock is what matters; an unemptied lock file is harmless.
    }
    // A folder where nothing can be written (a full disk) would lose every change the user
    // makes, and no other program could reach this one: the start stops here and says why.
    if (auto written = write_run_file(data / PID_FILE, std::to_string(getpid())); !written) {
        ::close(fd);
        if (!lock_was_there) fs::remove(lock_path, ec);
        print("Orbelo ne démarre pas. " + written.error().message);
        return false;
    }
    // Saves cut short by a crash of an earlier run leave temporary files beside the data
    // directory's own files and those of its folders; the stores of many records sweep theirs.
    remove_stale_temp_files_in(options_.data_dir, 1);
    std::lock_guard lock(mutex_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = fd;
    return true;
}

void Lifecycle::cleanup_pid_file() {
    int fd;
    {
        std::lock_guard lock(mutex_);
        fd = lock_fd_;
        lock_fd_ = -1;
    }
    if (fd < 0) return;  // not ours: the files belong to whoever holds the lock
    ::close(fd);
    std::error_code ec;
    fs::remove(options_.data_dir / PID_FILE, ec);
    fs::remove(options_.data_dir / LOCK_FILE, ec);
}

void Lifecycle::cleanup_port_file() {
    std::error_code ec;
    fs::remove(options_.data_dir / ".orbelo_port", ec);
}

void Lifecycle::cleanup_csrf_file() {
    std::error_code ec;
    fs::remove(options_.data_dir / ".orbelo_csrf", ec);
}

// ---- orphans ----------------------------------------------------------------------------

bool Lifecycle::is_own_process(pid_t pid) const {
    if (pid <= 0 || pid == getpid()) return false;
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != getuid()) return false;
    fs::path exe = process_executable(pid);
    return !exe.empty() && exe == own_exe_;
}

void Lifecycle::kill_orphans() {
    if (!registry_->exists()) return;
    for (pid_t pid : registry_->take_all()) {
        if (!is_own_process(pid)) continue;
        if (::kill(pid, 0) != 0) continue;
        print("🧹 Killing orphan process " + std::to_string(pid));
        if (::kill(pid, SIGTERM) != 0) continue;
        auto deadline = std::chrono::steady_clock::now() + options_.orphan_grace;
        while (std::chrono::steady_clock::now() < deadline && is_own_process(pid))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (is_own_process(pid)) ::kill(pid, SIGKILL);
    }
    // The sweep of leftover workers by command line concerns macOS and Windows only.
}

void Lifecycle::cleanup_stale_update_artifacts() {
    // Leftovers of an interrupted update exist only for the macOS bundle.
}

// ---- watchdog ---------------------------------------------------------------------------

void Lifecycle::clean_registry() { registry_->retain(process_alive_and_ours); }

void Lifecycle::watchdog_loop(std::shared_ptr<Event> stop) {
    // Its only work is the registry clean-up every 900th period: it sleeps until then instead
    // of waking each period for nothing.
    const auto clean_every = options_.watchdog_period * WATCHDOG_REGISTRY_CLEAN_EVERY;
    while (!stop->wait_for(clean_every)) {
        try {
            clean_registry();
        } catch (...) {
            get_logger("lifecycle")
                ->warn("watchdog: nettoyage du registre des processus impossible: {}", current_exception_text());
        }
    }
    print("👋 Watchdog thread arrêté");
}

void Lifecycle::start_watchdog() {
    std::lock_guard lock(watchdog_mutex_);
    if (watchdog_thread_.joinable() || watchdog_process_) return;
    if (options_.watchdog == WatchdogKind::thread) {
        auto stop = std::make_shared<Event>();
        watchdog_stop_ = stop;
        print("👁️  Watchdog thread démarré");
        watchdog_thread_ = start_thread("watchdog", [this, stop] { watchdog_loop(stop); });
        return;
    }
    ProcessOptions po;
    po.argv = {options_.executable.string(), WATCHDOG_PROCESS_FLAG, std::to_string(getpid())};
    po.stdout_mode = OutputMode::discard;
    po.stderr_mode = OutputMode::discard;
    po.new_process_group = true;
    auto child = ChildProcess::spawn(std::move(po));
    if (!child) {
        print("⚠️  Watchdog process non démarré: " + child.error().message);
        return;
    }
    pid_t pid = (*child)->pid();
    watchdog_process_ = std::move(*child);
    (void)registry_->add(pid);
    print("✅ Watchdog process démarré (PID " + std::to_string(pid) + ")");
}

void Lifecycle::stop_watchdog() {
    std::thread thread;
    std::shared_ptr<Event> stop;
    std::unique_ptr<ChildProcess> process;
    {
        // Taken out under the lock: a second caller finds nothing left to stop.
        std::lock_guard lock(watchdog_mutex_);
        thread = std::move(watchdog_thread_);
        stop = std::move(watchdog_stop_);
        process = std::move(watchdog_process_);
    }
    if (process) {
        try {
            registry_->remove(process->pid());
        } catch (...) {
            get_logger("lifecycle")
                ->warn("watchdog: PID {} laissé au registre des processus: {}", process->pid(),
                       current_exception_text());
        }
        process->terminate();
        process->wait(WATCHDOG_STOP_WAIT);
        // Destroying the handle ends it should it still run.
    }
    if (stop) stop->set();
    if (thread.joinable()) {
        auto done = std::make_shared<Event>();
        // A bounded join: the thread wakes on its stop event at once in practice.
        std::thread joiner([t = std::move(thread), done]() mutable {
            t.join();
            done->set();
        });
        if (done->wait_for(WATCHDOG_STOP_WAIT))
            joiner.join();
        else
            joiner.detach();
    }
}

bool Lifecycle::watchdog_running() const {
    std::lock_guard lock(watchdog_mutex_);
    return watchdog_thread_.joinable() || (watchdog_process_ && watchdog_process_->running());
}

// ---- teardown ---------------------------------------------------------------------------

void Lifecycle::set_teardown_hooks(TeardownHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

TeardownHooks Lifecycle::hooks() const {
    std::lock_guard lock(mutex_);
    return hooks_;
}

void Lifecycle::run_step(const char* name, const std::function<void()>& step) {
    if (!step) return;
    try {
        step();
    } catch (const std::exception& e) {
        get_logger("lifecycle")->warn("{}: {}", name, e.what());
    } catch (...) {
        get_logger("lifecycle")->warn("{}: erreur inconnue", name);
    }
}

void Lifecycle::stop_recording() { run_step("recording", hooks().stop_recording); }

void Lifecycle::cleanup_all() {
    TeardownHooks h = hooks();
    run_step("capsule", h.shutdown_capsule ? h.shutdown_capsule
                                           : std::function<void()>([] { get_capsule_client().shutdown(1.0); }));
    run_step("hotkeys", h.stop_hotkey_listener);
    run_step("mcp", h.close_mcp);
    run_step("telecommande", h.stop_remote_control);
    run_step("watchdog", [this] { stop_watchdog(); });
    run_step("processing", [] { get_session_state().stop_watchdogs(); });
    run_step("meetings", h.finish_meetings);
    run_step("recorder", h.shutdown_recorder);
}

void Lifecycle::graceful_shutdown(std::optional<ThreadTracking> tracked) {
    print("🔄 Graceful shutdown...");
    get_session_state().request_cancel();
    TeardownHooks h = hooks();
    run_step("recording", [&] {
        if (h.stop_recording) h.stop_recording();
        if (h.shutdown_recorder) h.shutdown_recorder();
    });
    run_step("hotkeys", h.stop_hotkey_listener);
    run_step("mcp", h.close_mcp);
    run_step("telecommande", h.stop_remote_control);
    run_step("watchdog", [this] { stop_watchdog(); });

    if (!tracked) {
        std::lock_guard lock(mutex_);
        tracked = thread_tracking_;
    }
    if (!tracked || !tracked->lock || !tracked->threads) {
        print("✅ Shutdown complete (no thread management)");
        return;
    }
    std::vector<TrackedThread> copy;
    {
        std::lock_guard lock(*tracked->lock);
        copy = *tracked->threads;
    }
    for (const auto& t : copy)
        if (t.finished) t.finished->wait_for(options_.thread_join);
    if (!tracked->cleanup_finished) {
        print("✅ Shutdown complete");
        return;
    }
    run_step("threads", tracked->cleanup_finished);
    std::size_t left;
    {
        std::lock_guard lock(*tracked->lock);
        left = tracked->threads->size();
    }
    print("✅ Shutdown complete (" + std::to_string(left) + " threads restants)");
}

void Lifecycle::set_thread_tracking(ThreadTracking tracking) {
    std::lock_guard lock(mutex_);
    thread_tracking_ = std::move(tracking);
}

void Lifecycle::set_restart_command(std::vector<std::string> argv) {
    std::lock_guard lock(mutex_);
    restart_argv_ = std::move(argv);
}

std::vector<std::string> Lifecycle::restart_command() const {
    std::lock_guard lock(mutex_);
    if (!restart_argv_.empty()) return restart_argv_;
    return {options_.executable.string()};
}

Lifecycle& get_lifecycle() {
    Lifecycle::Options options;
    options.data_dir = get_app_data_dir();
    options.registry = &get_children_registry();
    options.watchdog = is_packaged() ? WatchdogKind::thread : WatchdogKind::process;
    Lifecycle& lifecycle = instance<Lifecycle>(std::move(options));
    // The voice modes' workers are the threads a graceful shutdown waits for.
    static std::once_flag tracking_once;
    std::call_once(tracking_once, [&] { lifecycle.set_thread_tracking(get_tracked_threads().tracking()); });
    return lifecycle;
}

// ---- signals ----------------------------------------------------------------------------

namespace {

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void block_termination_signals() {
    sigset_t set = termination_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void install_signal_handlers(Lifecycle& lifecycle, std::chrono::milliseconds grace) {
    // The signals stay blocked everywhere; this one thread takes them from the queue, so the
    // handling runs as ordinary code, never inside a signal handler.
    start_detached("signals", [&lifecycle, grace] {
        sigset_t set = termination_signals();
        int signum = 0;
        if (sigwait(&set, &signum) != 0) return;
        // Later signals stay pending and blocked: they change nothing.
        print("⏹️  Signal " + std::to_string(signum) + " reçu — arrêt propre");
        auto done = std::make_shared<Event>();
        start_detached("signal-cleanup", [&lifecycle, done] {
            lifecycle.cleanup_all();
            done->set();
        });
        if (!done->wait_for(grace))
            get_logger("lifecycle")->warn("nettoyage inachevé après {} ms — arrêt immédiat", grace.count());
        immediate_exit(0);
    });
}

void immediate_exit(int code) {
    flush_console_tee();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips LeakSanitizer's check at the end of the process: an AddressSanitizer build
    // runs it here, and a leak found ends the process with the sanitizer's own exit code.
    __lsan_do_leak_check();
#endif
    _exit(code);
}

// ---- restart ----------------------------------------------------------------------------

void remember_original_streams() {
    if (g_original_stdout < 0) g_original_stdout = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (g_original_stderr < 0) g_original_stderr = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(ErrorKind::invalid_input, "Commande vide");
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (g_original_stdout >= 0) posix_spawn_file_actions_adddup2(&actions, g_original_stdout, STDOUT_FILENO);
    if (g_original_stderr >= 0) posix_spawn_file_actions_adddup2(&actions, g_original_stderr, STDERR_FILENO);
    // Nothing of this process beyond the three streams reaches the new one.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(ErrorKind::io, std::string("Démarrage impossible: ") + std::strerror(rc));
    return pid;
}

void hard_restart(Lifecycle& lifecycle) {
    print("🔄 HARD RESTART - Redémarrage complet...");
    notify("Orbelo", "Redémarrage de Orbelo...");
    lifecycle.stop_recording();
    lifecycle.cleanup_all();
    // The new instance must find the lock free: release it before it starts.
    lifecycle.cleanup_pid_file();
    auto started = spawn_detached(lifecycle.restart_command());
    if (!started) {
        print(std::string(is_packaged() ? "❌ Erreur restart packagé: " : "❌ Erreur restart: ") +
              started.error().message);
        notify("Orbelo", "Erreur redemarrage - relancez manuellement");
    }
    immediate_exit(0);
}

void emergency_stop(Lifecycle& lifecycle) {
    print("DOUBLE ECHAP - Redemarrage...");
    get_session_state().request_cancel();
    hard_restart(lifecycle);
}

// ---- exit hooks -------------------------------------------------------------------------

namespace {

void hook_cleanup_pid_file() { get_lifecycle().cleanup_pid_file(); }
void hook_cleanup_all() { get_lifecycle().cleanup_all(); }
void hook_cleanup_port_file() { get_lifecycle().cleanup_port_file(); }
void hook_cleanup_csrf_file() { get_lifecycle().cleanup_csrf_file(); }

}  // namespace

void register_exit_hooks_pid_and_cleanup() {
    std::atexit(hook_cleanup_pid_file);
    std::atexit(hook_cleanup_all);
}

void register_exit_hooks_port_and_csrf() {
    std::atexit(hook_cleanup_port_file);
    std::atexit(hook_cleanup_csrf_file);
}

// ---- development watchdog process -------------------------------------------------------

int run_watchdog_process(const std::vector<std::string>& args, std::chrono::milliseconds period) {
    if (args.empty()) {
        print(std::string("Usage: orbelo ") + WATCHDOG_PROCESS_FLAG + " <pid>");
        return 1;
    }
    const std::string& arg = args[0];
    pid_t pid = 0;
    bool numeric = !arg.empty() && arg.size() <= 9 && arg.find_first_not_of("0123456789") == std::string::npos;
    if (numeric) pid = static_cast<pid_t>(std::stol(arg));
    if (!numeric || pid <= 0) {
        print("PID invalide: " + arg);
        return 1;
    }
    if (!process_exists(pid)) {
        print("Process " + arg + " n'existe pas");
        return 1;
    }
    print("👁️  Watchdog démarré - surveille PID " + arg);
    // A process that has ended but is not reaped yet (a zombie) counts as gone; one that
    // refuses the test for lack of permission counts as alive.
    auto gone = [pid] {
        if (!process_exists(pid)) return true;
        std::error_code ec;
        (void)fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        return ec == std::errc::no_such_file_or_directory;
    };
    // A process descriptor becomes readable when the process ends: wait on it instead of
    // polling. Without one (an older kernel), the check runs every period.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        pollfd watched{pidfd, POLLIN, 0};
        while (!gone()) {
            const int ready = ::poll(&watched, 1, -1);
            if (ready > 0 || (ready < 0 && errno != EINTR)) break;
        }
        ::close(pidfd);
    }
    while (!gone()) std::this_thread::sleep_for(period);
    print("👋 Process " + arg + " terminé, watchdog s'arrête");
    return 0;
}

}  // namespace orbelo
