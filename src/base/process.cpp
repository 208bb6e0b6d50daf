/*
 * Starts programs and talks to them over pipes, either for one complete run (run_process) or
 * through a ChildProcess that the caller keeps. Both go through spawn_child, which prepares all
 * the child needs, calls vfork and learns over a status pipe whether the exec worked. run_process
 * then alternates a step that looks at exit and deadlines with a poll round that moves the data.
 * An exit is first observed and only later reaped, because the process id and group id stay
 * reserved until then: signals have to come before the reap. ChildProcess keeps that order between
 * threads with state_mutex_ and result_.
 */
#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#ifndef CLOSE_RANGE_CLOEXEC
// For system headers that lack the name. A kernel that does not know the flag refuses the call,
// and run_child then closes the descriptors itself.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace orbelo {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Searched only when neither the caller nor this process's environment gives a PATH.
constexpr const char* DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";
// The most input one poll round offers to the child in a single write.
constexpr std::size_t IO_CHUNK = 64 * 1024;
// Without a pidfd, how often a wait looks at the child again.
constexpr std::chrono::milliseconds EXIT_POLL_SLICE{10};

// Variables a child may inherit from this process; everything else (tokens, keys) stays here.
constexpr std::string_view CHILD_ENV_NAMES[] = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "LANG",
    "LANGUAGE",
    "TZ",
    "TMPDIR",
    "TERM",
    "SHELL",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "XDG_RUNTIME_DIR",
    "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS",
    "XDG_SESSION_TYPE",
    "DBUS_SESSION_BUS_ADDRESS",
    "PULSE_SERVER",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "REQUESTS_CA_BUNDLE",
    "ORBELO_DATA_DIR",
    // A sanitized build's children (the same executable in its other roles) read the same
    // suppressions and exit codes.
    "ASAN_OPTIONS",
    "LSAN_OPTIONS",
    "TSAN_OPTIONS",
    "UBSAN_OPTIONS",
};

bool allowed_for_child(std::string_view name) {
    // The locale variables are let through by prefix, so LC_ALL and LC_CTYPE pass without a place
    // in the list.
    if (name.starts_with("LC_")) return true;
    for (auto allowed : CHILD_ENV_NAMES)
        if (name == allowed) return true;
    return false;
}

// Owns one file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        // Moving an object onto itself must not close its descriptor, hence the test; otherwise
        // the old one is closed before the new one is taken over.
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives up ownership: the object holds -1 afterwards, so its destructor closes nothing and the
    // caller has to.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Moves a close-on-exec descriptor above 0..2 so that the child's dup2 calls never clobber
// one source with another.
int lift_fd(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // The close below may change errno, while callers build their message from the reason the
    // duplication failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return lifted;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    // Close-on-exec is set as the pipe is made, not by a later call: a child started by another
    // thread in between would inherit the ends, and a stray write end keeps the reader from ever
    // seeing end of stream.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(lift_fd(fds[0]));
    write_end.reset(lift_fd(fds[1]));
    return read_end.valid() && write_end.valid();
}

Fd open_null(int flags) { return Fd(lift_fd(::open("/dev/null", flags | O_CLOEXEC))); }

bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    // The regular-file test matters because folders usually carry the execute bit too. stat
    // follows symbolic links, so a link to a program counts.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// A write that cannot raise SIGPIPE in this process, whatever its signal policy.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size) {
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE that was already waiting before the write belongs to someone else and is left
    // pending; only one that appears during the write is consumed below.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    sigemptyset(&pending);
    sigpending(&pending);
    // A write cut short by a closed pipe raises SIGPIPE too, even when it returns a partial
    // count: consume whatever this write raised before unblocking it.
    if (!was_pending && sigismember(&pending, SIGPIPE) == 1) {
        // A zero time-out makes sigtimedwait take the pending signal without ever waiting for one.
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return n;
}

// Turns a wake-up time into poll's argument: -1 (no limit) without one, 0 when it has passed.
// Rounding goes up, so 0.4 ms left becomes 1; rounded down it would be 0 and the caller would spin
// until the time came. The cap keeps the cast to int in range.
int poll_timeout_ms(std::optional<TimePoint> wake) {
    if (!wake) return -1;
    auto now = Clock::now();
    if (*wake <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake - now).count();
    return ms > 1'000'000 ? 1'000'000 : static_cast<int>(ms);
}

// ---- starting a child -------------------------------------------------------------------

enum ChildStage : int { STAGE_GROUP = 1, STAGE_LIMITS, STAGE_FDS, STAGE_CWD, STAGE_EXEC };

// Sent through the status pipe as raw bytes, which works because both ends are the same program.
// It is far below the size up to which pipe writes are atomic, so the parent reads a whole record
// or none.
struct ChildFailure {
    int stage = 0;
    int error = 0;
};

struct ChildLimit {
    int resource;
    rlimit value;
};

// Everything the child needs, prepared before fork: after it only async-signal-safe calls run.
struct ChildPlan {
    // The pointers own nothing: the strings and arrays behind them belong to spawn_child and have
    // to stay alive and unmoved until the child has called execve.
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* cwd = nullptr;
    int std_fds[3] = {-1, -1, -1};  // -1: keep the parent's
    // One place for each add_limit call in spawn_plan; a fourth kind of limit needs a larger
    // array.
    ChildLimit limits[3]{};
    int limit_count = 0;
    bool new_group = true;
    bool subreaper = false;
    bool private_files = false;
    int status_fd = -1;
    sigset_t empty_mask{};
};

// Reports the errno of the call that has just failed, so nothing may run between that call and
// this one. It leaves by _exit because the child still borrows the parent's memory: exit would run
// the parent's exit handlers and flush its buffers.
[[noreturn]] void child_fail(const ChildPlan& plan, int stage) {
    ChildFailure f{stage, errno};
    while (::write(plan.status_fd, &f, sizeof f) < 0 && errno == EINTR) {
    }
    _exit(127);
}

// Runs in the parent's memory after vfork, so it may not allocate, take locks or return. The order
// counts: signals are reset while still blocked, the streams are put in place before the other
// descriptors are marked for closing, and the folder is changed before execve, so a relative
// program path such as "./tool" is looked up from the child's working directory.
[[noreturn]] void run_child(const ChildPlan& plan) {
    // Handlers and ignored signals of this process must not leak into the child.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Results are ignored on purpose of the loop's range: the C library keeps a few real-time
    // signal numbers for itself and refuses them.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);

    // Done by the child before its exec. Since spawn_child returns only after the exec, the group
    // already exists when the parent first signals it by the negative id.
    if (plan.new_group && setpgid(0, 0) != 0) child_fail(plan, STAGE_GROUP);
    if (plan.subreaper) {
        // Both survive the exec; a refusal leaves the child as it would have been.
        prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    }
    for (int i = 0; i < plan.limit_count; ++i)
        if (setrlimit(plan.limits[i].resource, &plan.limits[i].value) != 0) child_fail(plan, STAGE_LIMITS);
    // dup2 leaves the copy without the close-on-exec flag, so 0..2 survive the exec while the
    // originals do not. This holds only because the sources lie above 2: dup2 of a descriptor onto
    // itself does nothing and would leave the flag set.
    for (int target = 0; target < 3; ++target)
        if (plan.std_fds[target] >= 0 && dup2(plan.std_fds[target], target) < 0) child_fail(plan, STAGE_FDS);
    if (plan.cwd && chdir(plan.cwd) != 0) child_fail(plan, STAGE_CWD);
    // The child's own: vfork shares no file system attributes with this process.
    if (plan.private_files) umask(077);

    // No descriptor of this process beyond 0..2 survives the exec; the status pipe stays
    // open until then (it is close-on-exec itself).
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        // Closes everything around the status pipe at once: with status 9, the ranges 3..8 and 10
        // to the end. With status 3 the first range would run from 3 to 2, which the kernel
        // refuses, and the loop below takes over.
        const unsigned status = static_cast<unsigned>(plan.status_fd);
        bool ok =
            syscall(SYS_close_range, 3U, status - 1, 0U) == 0 && syscall(SYS_close_range, status + 1, ~0U, 0U) == 0;
        if (!ok) {
            // The limit can be unknown (-1) or very large; the cap bounds how many close calls the
            // child makes while the parent stands still.
            long max_fd = sysconf(_SC_OPEN_MAX);
            if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
            for (int fd = 3; fd < max_fd; ++fd)
                if (fd != plan.status_fd) ::close(fd);
        }
    }

    // A blocked mask survives an exec, so without this the new program would start with every
    // signal blocked. Signals that arrived meanwhile now act with their default effect.
    sigprocmask(SIG_SETMASK, &plan.empty_mask, nullptr);
    // Returns only on failure; on success the status pipe closes by itself, and that is what the
    // parent takes for a good start.
    execve(plan.path, plan.argv, plan.envp);
    child_fail(plan, STAGE_EXEC);
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

struct Spawned {
    pid_t pid = -1;
    bool group = false;
    Fd in, out, err;
};

// Turns the child's report into an error for the user, with the stage and the system's text as
// detail: a missing program gives "stage 5: No such file or directory" and not_found. execve also
// answers ENOENT when the interpreter named in a script's first line is missing, so that case
// reads the same.
Error start_failure(const ChildFailure& f, const std::string& name, const ProcessOptions& o) {
    std::string detail = std::string("stage ") + std::to_string(f.stage) + ": " + std::strerror(f.error);
    switch (f.stage) {
        case STAGE_EXEC:
            if (f.error == ENOENT || f.error == ENOTDIR)
                return Error(ErrorKind::not_found, "Programme introuvable : " + name, detail);
            if (f.error == EACCES || f.error == ENOEXEC || f.error == EPERM)
                return Error(ErrorKind::invalid_input, "Programme non exécutable : " + name, detail);
            break;
        case STAGE_CWD: {
            std::string cwd = o.cwd ? o.cwd->string() : std::string();
            if (f.error == ENOENT || f.error == ENOTDIR)
                return Error(ErrorKind::not_found, "Dossier de travail introuvable : " + cwd, detail);
            return Error(ErrorKind::io, "Dossier de travail inaccessible : " + cwd, detail);
        }
        case STAGE_LIMITS:
            return Error(ErrorKind::io, "Impossible d'appliquer les limites de ressources pour " + name, detail);
        default: break;
    }
    return Error(ErrorKind::io, "Impossible de lancer le programme " + name, detail);
}

// The texts a child is started from, checked; the plan's pointers point into them.
struct SpawnTexts {
    std::vector<std::string> env_lines;
    std::string program_text;
    std::string cwd_text;
};

// The child's ends of its standard streams and the status pipe, and ours.
struct SpawnEnds {
    Fd child_in, child_out, child_err, status_r, status_w;
};

Error spawn_io_failure(const std::string& name, const char* what) {
    return Error(ErrorKind::io, "Impossible de lancer le programme " + name,
                 std::string(what) + ": " + std::strerror(errno));
}

// The arguments and environment checked for NUL bytes and bad names, the program found on PATH.
Result<SpawnTexts> spawn_texts(const ProcessOptions& o) {
    if (o.argv.empty() || o.argv[0].empty())
        return fail(ErrorKind::invalid_input, "Aucun programme à lancer", "empty argv");
    const std::string& name = o.argv[0];
    // The system takes arguments as NUL-terminated strings: "a\0b" would reach the program as "a"
    // without any error.
    for (const auto& arg : o.argv)
        if (has_nul(arg))
            return fail(ErrorKind::invalid_input, "Argument invalide pour " + name, "argument holds a NUL byte");

    SpawnTexts texts;
    // An environment given by the caller replaces the filtered one entirely; the two are not
    // merged.
    const Environment env = o.env ? *o.env : base_child_environment();
    texts.env_lines.reserve(env.size());
    for (const auto& [key, value] : env) {
        // A "=" in the name would move the split: name "A=B" with value "c" gives the line
        // "A=B=c", which the child reads as A with value "B=c".
        if (key.empty() || key.find('=') != std::string::npos || has_nul(key) || has_nul(value))
            return fail(ErrorKind::invalid_input, "Variable d'environnement invalide pour " + name,
                        "bad environment entry");
        texts.env_lines.push_back(key + "=" + value);
    }

    std::filesystem::path program;
    // A name with a slash is not checked here: the child's execve decides, after its change of
    // folder.
    if (name.find('/') != std::string::npos) {
        program = name;
    } else {
        std::optional<std::string> search;
        // The search uses the PATH the child will get. When its environment has none, find_program
        // falls back to the PATH of this process.
        if (auto it = env.find("PATH"); it != env.end()) search = it->second;
        auto found = find_program(name, search);
        if (!found) return fail(ErrorKind::not_found, "Programme introuvable : " + name, "not on PATH");
        program = *found;
    }
    texts.program_text = program.string();
    texts.cwd_text = o.cwd ? o.cwd->string() : std::string();
    return texts;
}

// The pipes and /dev/null ends the child's streams take, and the status pipe.
Status spawn_open_ends(const ProcessOptions& o, Spawned& s, SpawnEnds& ends) {
    const std::string& name = o.argv[0];
    if (o.stdin_mode == StdinMode::pipe) {
        if (!make_pipe(ends.child_in, s.in)) return tl::unexpected(spawn_io_failure(name, "stdin pipe"));
    } else {
        ends.child_in = open_null(O_RDONLY);
        if (!ends.child_in.valid()) return tl::unexpected(spawn_io_failure(name, "/dev/null"));
    }
    auto output = [&](OutputMode mode, Fd& child_end, Fd& our_end) {
        // The ends are swapped compared with stdin: here the child writes and this process reads.
        if (mode == OutputMode::capture) return make_pipe(our_end, child_end);
        if (mode == OutputMode::discard) {
            child_end = open_null(O_WRONLY);
            return child_end.valid();
        }
        // Neither captured nor discarded: child_end stays at -1, run_child skips its dup2 and the
        // child keeps this process's stream.
        return true;
    };
    if (!output(o.stdout_mode, ends.child_out, s.out)) return tl::unexpected(spawn_io_failure(name, "stdout"));
    if (!output(o.stderr_mode, ends.child_err, s.err)) return tl::unexpected(spawn_io_failure(name, "stderr"));
    if (!make_pipe(ends.status_r, ends.status_w)) return tl::unexpected(spawn_io_failure(name, "status pipe"));
    return {};
}

ChildPlan spawn_plan(const ProcessOptions& o, const SpawnTexts& texts, const SpawnEnds& ends,
                     const std::vector<char*>& argv, const std::vector<char*>& envp) {
    ChildPlan plan;
    plan.path = texts.program_text.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.cwd = o.cwd ? texts.cwd_text.c_str() : nullptr;
    plan.std_fds[0] = ends.child_in.get();
    plan.std_fds[1] = ends.child_out.get();
    plan.std_fds[2] = ends.child_err.get();
    plan.new_group = o.new_process_group;
    plan.subreaper = o.subreaper;
    plan.private_files = o.private_files;
    plan.status_fd = ends.status_w.get();
    sigemptyset(&plan.empty_mask);
    // Sets the soft and the hard limit to the same value, so an unprivileged child cannot raise it
    // again. With a hard limit of 4 GiB in force, a request for 8 GiB becomes 4 GiB and one for 1
    // GiB stays as it is. No value leaves the inherited limit alone.
    auto add_limit = [&](int resource, const std::optional<unsigned long long>& value) {
        if (!value) return;
        rlimit current{};
        getrlimit(resource, &current);
        rlim_t v = static_cast<rlim_t>(*value);
        // An unprivileged process cannot raise its hard limit; stay under it.
        if (current.rlim_max != RLIM_INFINITY && v > current.rlim_max) v = current.rlim_max;
        plan.limits[plan.limit_count++] = ChildLimit{resource, rlimit{v, v}};
    };
    add_limit(RLIMIT_AS, o.limits.address_space_bytes);
    add_limit(RLIMIT_CPU, o.limits.cpu_seconds);
    add_limit(RLIMIT_FSIZE, o.limits.file_size_bytes);
    return plan;
}

// Starts the child and returns only once its exec has worked or failed, so a missing program is an
// error here and not an exit code 127 later. On success the caller owns the process id and has to
// reap it.
Result<Spawned> spawn_child(const ProcessOptions& o) {
    auto texts = spawn_texts(o);
    if (!texts) return tl::unexpected(texts.error());
    const std::string& name = o.argv[0];

    std::vector<char*> argv;
    for (const auto& arg : o.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers are taken once env_lines is complete: a vector that grows moves its strings,
    // and short ones keep their characters inside the string object itself.
    for (const auto& line : texts->env_lines) envp.push_back(const_cast<char*>(line.c_str()));
    envp.push_back(nullptr);

    Spawned s;
    s.group = o.new_process_group;
    SpawnEnds ends;
    if (auto opened = spawn_open_ends(o, s, ends); !opened) return tl::unexpected(opened.error());
    const ChildPlan plan = spawn_plan(o, *texts, ends, argv, envp);

    // All signals blocked across the fork: the child resets the dispositions before any can
    // land. vfork: the child only makes system calls until it execs or ends, and the parent,
    // suspended until then, copies none of its page tables (tens of milliseconds in a process
    // of this size).
    sigset_t all, old_mask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_mask);
    pid_t pid = vfork();
    if (pid == 0) run_child(plan);
    // Kept because restoring the signal mask comes before the error message is built.
    int fork_errno = errno;
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    if (pid < 0) {
        errno = fork_errno;
        return tl::unexpected(spawn_io_failure(name, "vfork"));
    }

    // Our copies of the child's ends have to go before the read below: while this process holds
    // status_w, the pipe never ends and the read would wait forever. In the same way a kept
    // child_out would hide the end of the output.
    ends.status_w.reset();
    ends.child_in.reset();
    ends.child_out.reset();
    ends.child_err.reset();

    ChildFailure failure;
    ssize_t n;
    do {
        n = ::read(ends.status_r.get(), &failure, sizeof failure);
    } while (n < 0 && errno == EINTR);
    // A full record means that a step before or at the exec failed. End of stream (0 bytes) means
    // that the exec went through and closed the pipe.
    if (n == static_cast<ssize_t>(sizeof failure)) {
        // The failed child has already left through _exit; reaping it here keeps it from staying
        // behind as a zombie.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return tl::unexpected(start_failure(failure, name, o));
    }
    s.pid = pid;
    return s;
}

// ---- waiting for a child ----------------------------------------------------------------

int open_pidfd(pid_t pid) {
    // Gives -1 on a kernel without the call; the waits then look at the child in short slices.
    long fd = syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

// Whether the child has ended, without reaping it: while it is a zombie its id (and its group
// id) cannot be reused, so signals to the group stay safe.
bool has_exited(pid_t pid) {
    // Zeroed because WNOHANG reports success also when nobody has ended; si_pid is then 0, which
    // differs from the child's id, and the answer is false.
    siginfo_t info{};
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return true;  // ECHILD: someone else reaped it
    return info.si_pid == pid;
}

// Waits without reaping; false only when the deadline passed first. The exit is tested before the
// clock, so a time-out of zero still notices a child that has already ended. A pidfd becomes
// readable at the exit and wakes the poll at once.
bool wait_for_exit(pid_t pid, int pidfd, std::optional<TimePoint> deadline) {
    for (;;) {
        if (has_exited(pid)) return true;
        if (deadline && Clock::now() >= *deadline) return false;
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, poll_timeout_ms(deadline));
        } else {
            auto slice = EXIT_POLL_SLICE;
            if (deadline) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                // The last slice is cut to the time left: with 3 ms to go it sleeps 3 ms and not
                // 10.
                if (left < slice) slice = left;
            }
            if (slice.count() > 0) ::usleep(static_cast<useconds_t>(slice.count() * 1000));
        }
    }
}

// Collects the exit status and frees the process id, so no signal may be sent to it afterwards. It
// blocks until the child ends. If the child was already collected elsewhere, the result keeps its
// default values.
ProcessResult reap(pid_t pid) {
    ProcessResult result;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
        if (WIFEXITED(status)) {
            result.exit_code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            result.term_signal = WTERMSIG(status);
        }
    }
    return result;
}

void send_signal(pid_t pid, bool group, int sig) {
    // Guards against the special targets of kill: 0 means this process's own group, and -1 means
    // every process it may signal.
    if (pid <= 0) return;
    if (group)
        ::kill(-pid, sig);
    else
        ::kill(pid, sig);
}

// Reads what is there; false at end of stream or on error.
bool read_into(int fd, std::string& out) {
    char buf[16 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // One successful read per call: the pipes are blocking, and a second read without a new
        // poll could hang on an empty one. A closed descriptor or any other error counts as the
        // end.
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

}  // namespace

// ---- environment ------------------------------------------------------------------------

Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // Skips entries without a name or without "=". The split is at the first "=", so "A=b=c"
        // gives A the value "b=c".
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

Environment base_child_environment() {
    Environment env;
    for (auto& [name, value] : current_environment())
        if (allowed_for_child(name)) env.emplace(name, value);
    return env;
}

// ---- run_process ------------------------------------------------------------------------

namespace {

// Moves forward only. A time-out goes through terminating to killed; too much output or a throwing
// callback jumps straight to killed.
enum class ProcessRunPhase { running, terminating, killed };

// One run_process call's state between its poll rounds.
struct ProcessRun {
    ProcessRun(const ProcessOptions& options, const std::string& input, Spawned& s)
        : options(options), input(input), s(s), pidfd(open_pidfd(s.pid)) {}

    const ProcessOptions& options;
    const std::string& input;
    Spawned& s;
    Fd pidfd;
    ProcessResult result;
    std::size_t written = 0;
    // Counts what was passed on, also to the callback, in which case stdout_text stays empty and
    // could not serve for the limit.
    std::size_t stdout_seen = 0;
    std::string chunk;
    std::exception_ptr failure;  // thrown by on_stdout: the child is ended, then it goes on
    ProcessRunPhase phase = ProcessRunPhase::running;
    std::optional<TimePoint> deadline;
    // When the current phase ends; it has a meaning only after running was left.
    TimePoint next_step{};
    bool exited = false;
    std::optional<TimePoint> drain_end;
};

// The descriptors one poll round watches.
struct ProcessPollSet {
    // Room for the three streams and the pidfd. A slot of -1 marks a stream that is not watched in
    // this round, so its revents are never looked at.
    pollfd fds[4];
    int count = 0;
    int in_slot = -1, out_slot = -1, err_slot = -1;
};

// The end of the child noticed, the drain after it, the time-out's terminate then kill; true
// when the run is over.
bool process_run_step_phase(ProcessRun& run) {
    Spawned& s = run.s;
    if (!run.exited) run.exited = has_exited(s.pid);
    if (run.exited && !s.out.valid() && !s.err.valid()) return true;

    const auto now = Clock::now();
    // Without exit_drain the run goes on after the exit for as long as some other process holds
    // the output pipes, until the time-out steps in.
    if (run.exited && run.options.exit_drain && !run.drain_end) {
        // The leader is a zombie until reaped: its group id is still ours.
        if (s.group) send_signal(s.pid, true, SIGKILL);
        run.drain_end = now + *run.options.exit_drain;
    }
    if (run.drain_end && now >= *run.drain_end) return true;
    // A child that ended in time and is only being drained does not count as timed out.
    if (run.phase == ProcessRunPhase::running && run.deadline && now >= *run.deadline && !run.drain_end) {
        run.result.timed_out = true;
        // Below a subreaper that is still alive sits everything it started.
        if (run.options.subreaper && !run.exited) kill_descendants(s.pid);
        send_signal(s.pid, s.group, SIGTERM);
        run.phase = ProcessRunPhase::terminating;
        run.next_step = now + PROCESS_KILL_GRACE;
    } else if (run.phase == ProcessRunPhase::terminating && now >= run.next_step) {
        send_signal(s.pid, s.group, SIGKILL);
        run.phase = ProcessRunPhase::killed;
        run.next_step = now + PROCESS_KILL_GRACE;
    } else if (run.phase == ProcessRunPhase::killed && run.exited && now >= run.next_step) {
        return true;  // something outside the group still holds the pipes
    }
    return false;
}

// Waits for the child's pipes, its end or the next step; poll's answer.
int process_run_poll(const ProcessRun& run, ProcessPollSet& set) {
    const Spawned& s = run.s;
    if (s.in.valid()) {
        set.in_slot = set.count;
        set.fds[set.count++] = pollfd{s.in.get(), POLLOUT, 0};
    }
    if (s.out.valid()) {
        set.out_slot = set.count;
        set.fds[set.count++] = pollfd{s.out.get(), POLLIN, 0};
    }
    if (s.err.valid()) {
        set.err_slot = set.count;
        set.fds[set.count++] = pollfd{s.err.get(), POLLIN, 0};
    }
    // Has no slot: its only task is to end the poll, and the next round asks has_exited itself.
    if (!run.exited && run.pidfd.valid()) set.fds[set.count++] = pollfd{run.pidfd.get(), POLLIN, 0};

    std::optional<TimePoint> wake;
    if (run.phase == ProcessRunPhase::running)
        wake = run.deadline;
    else if (run.phase == ProcessRunPhase::terminating || run.exited)
        wake = run.next_step;
    if (run.drain_end && (!wake || *run.drain_end < *wake)) wake = run.drain_end;
    if (!run.exited && !run.pidfd.valid()) {
        auto slice = Clock::now() + EXIT_POLL_SLICE;
        if (!wake || slice < *wake) wake = slice;
    }
    return poll(set.fds, static_cast<nfds_t>(set.count), poll_timeout_ms(wake));
}

void process_run_write_input(ProcessRun& run) {
    // The pipe is non-blocking, so a write may take only part of the chunk; `written` remembers
    // where the next round goes on. Closing after the last byte is what tells the child that its
    // input is complete.
    Spawned& s = run.s;
    std::size_t chunk = std::min(IO_CHUNK, run.input.size() - run.written);
    ssize_t n = write_no_sigpipe(s.in.get(), run.input.data() + run.written, chunk);
    if (n > 0) {
        run.written += static_cast<std::size_t>(n);
        if (run.written == run.input.size()) s.in.reset();
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        s.in.reset();  // the child stopped reading
    }
}

// Standard output up to its limit, to the callback or the result; past it, or when the
// callback threw, the child is killed.
void process_run_read_stdout(ProcessRun& run) {
    Spawned& s = run.s;
    const ProcessOptions& options = run.options;
    std::string& chunk = run.chunk;
    chunk.clear();
    if (!read_into(s.out.get(), chunk)) s.out.reset();
    // stdout_seen never passes the limit, so the subtraction cannot wrap. With a limit of 100 and
    // 90 seen, a chunk of 30 is cut to 10 and marks the run as exceeded; a chunk of exactly 10
    // does not.
    if (chunk.size() > options.stdout_limit - run.stdout_seen) {
        chunk.resize(options.stdout_limit - run.stdout_seen);
        run.result.output_exceeded = true;
    }
    run.stdout_seen += chunk.size();
    if (!chunk.empty() && !run.failure) {
        if (options.on_stdout) {
            try {
                options.on_stdout(chunk);
            } catch (...) {
                // Kept instead of passed on: leaving here would skip the kill and the reap.
                // run_process rethrows it once the child is gone.
                run.failure = std::current_exception();
            }
        } else {
            run.result.stdout_text += chunk;
        }
    }
    if ((run.result.output_exceeded || run.failure) && run.phase != ProcessRunPhase::killed) {
        send_signal(s.pid, s.group, SIGKILL);
        run.phase = ProcessRunPhase::killed;
        run.next_step = Clock::now() + PROCESS_KILL_GRACE;
        // Nothing more is wanted from this stream; closed, it no longer holds up the end of the
        // run.
        s.out.reset();
    }
}

void process_run_read_stderr(ProcessRun& run) {
    Spawned& s = run.s;
    std::string& chunk = run.chunk;
    chunk.clear();
    if (!read_into(s.err.get(), chunk)) s.err.reset();
    const std::size_t limit = run.options.stderr_limit;
    // Past its limit stderr is still read but dropped, so the child does not block on a full pipe,
    // and the run is not ended for it. With a limit of 10 and 8 kept, a chunk of 5 adds 2
    // characters and sets stderr_truncated.
    const std::size_t room = limit - std::min(limit, run.result.stderr_text.size());
    if (chunk.size() > room) run.result.stderr_truncated = true;
    run.result.stderr_text.append(chunk, 0, std::min(room, chunk.size()));
}

}  // namespace

// Feeds `input` to the child while collecting its output, until it has ended. Without a time-out
// it waits as long as the child takes. An exception from on_stdout reaches the caller, but only
// after the child was killed and reaped.
Result<ProcessResult> run_process(ProcessOptions options, const std::string& input,
                                  std::optional<std::chrono::milliseconds> timeout) {
    // Input needs a pipe whatever mode was asked for; options is taken by value so that it can be
    // changed here.
    if (!input.empty()) options.stdin_mode = StdinMode::pipe;
    auto spawned = spawn_child(options);
    if (!spawned) return tl::unexpected(spawned.error());
    Spawned& s = *spawned;
    ProcessRun run(options, input, s);

    if (s.in.valid()) {
        if (input.empty())
            s.in.reset();  // the child sees end of input at once
        else
            fcntl(s.in.get(), F_SETFL, fcntl(s.in.get(), F_GETFL) | O_NONBLOCK);
    }
    run.deadline = timeout ? std::optional<TimePoint>(Clock::now() + *timeout) : std::nullopt;

    for (;;) {
        if (process_run_step_phase(run)) break;
        ProcessPollSet set;
        int r = process_run_poll(run, set);
        if (r < 0 && errno != EINTR) {
            send_signal(s.pid, s.group, SIGKILL);  // cannot watch it any more: do not hang
            wait_for_exit(s.pid, run.pidfd.get(), std::nullopt);
            break;
        }
        // A time-out or an interrupted poll has no data to move; the next step looks at the
        // deadlines. Below, any revents count, hang-ups and errors included: the read or write
        // that follows finds the end and closes the stream.
        if (r <= 0) continue;
        if (set.in_slot >= 0 && set.fds[set.in_slot].revents) process_run_write_input(run);
        if (set.out_slot >= 0 && set.fds[set.out_slot].revents) process_run_read_stdout(run);
        if (set.err_slot >= 0 && set.fds[set.err_slot].revents) process_run_read_stderr(run);
    }

    s.in.reset();
    s.out.reset();
    s.err.reset();
    ProcessResult status = reap(s.pid);
    run.result.exit_code = status.exit_code;
    run.result.term_signal = status.term_signal;
    if (run.failure) std::rethrow_exception(run.failure);
    return std::move(run.result);
}

// ---- ChildProcess -----------------------------------------------------------------------

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(ProcessOptions options) {
    auto spawned = spawn_child(options);
    if (!spawned) return tl::unexpected(spawned.error());
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = spawned->pid;
    child->group_ = spawned->group;
    // From here on the plain descriptors belong to the ChildProcess and are closed by its members;
    // left in `spawned`, they would be closed when this function returns.
    child->in_fd_ = spawned->in.release();
    child->out_fd_ = spawned->out.release();
    child->err_fd_ = spawned->err.release();
    child->pid_fd_ = open_pidfd(child->pid_);
    return child;
}

ChildProcess::~ChildProcess() {
    close_fd(in_fd_);
    // A child that was not waited for is killed and reaped, so dropping the object leaves no
    // zombie. The kill comes first, as the reap would otherwise wait for the child to end by
    // itself.
    if (!result_ && pid_ > 0) {
        signal(SIGKILL);
        result_ = reap(pid_);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pid_fd_);
}

void ChildProcess::release() {
    if (result_ || pid_ <= 0) return;
    pid_t pid = pid_;
    // The child lives on without this object, and the thread waits for it so that it does not
    // become a zombie. It works on a copy of the id because the object may be gone long before.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    // Marks the child as finished with, so the destructor does not kill it, signals are no longer
    // sent and wait returns this default result at once.
    result_ = ProcessResult{};
}

// Writes all of `data` and blocks while the pipe is full. False means that stdin is closed, or was
// closed here after a failed write; part of the data may have been taken. Empty data only tells
// whether stdin is open.
bool ChildProcess::write_stdin(std::string_view data) {
    while (!data.empty()) {
        if (in_fd_ < 0) return false;
        ssize_t n = write_no_sigpipe(in_fd_, data.data(), data.size());
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            close_stdin();
            return false;
        }
    }
    return in_fd_ >= 0;
}

void ChildProcess::close_stdin() { close_fd(in_fd_); }

// Looks in the buffer before the pipe, because one read may bring several lines. For "a\nb"
// followed by the end of the stream the calls give "a", then "b", then nothing. nullopt stands for
// the end as well as for a time-out; after a time-out the unfinished line stays in the buffer for
// the next call.
std::optional<std::string> ChildProcess::read_line(std::optional<std::chrono::milliseconds> timeout) {
    const std::optional<TimePoint> deadline =
        timeout ? std::optional<TimePoint>(Clock::now() + *timeout) : std::nullopt;
    for (;;) {
        auto pos = out_buffer_.find('\n');
        if (pos != std::string::npos) {
            std::string line = out_buffer_.substr(0, pos);
            out_buffer_.erase(0, pos + 1);
            return line;
        }
        if (out_fd_ < 0) {
            if (out_buffer_.empty()) return std::nullopt;
            return std::exchange(out_buffer_, std::string());  // last line without its "\n"
        }
        pollfd p{out_fd_, POLLIN, 0};
        int r = poll(&p, 1, poll_timeout_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return std::nullopt;
        if (r < 0 || !read_into(out_fd_, out_buffer_)) close_fd(out_fd_);
    }
}

// Reads until the chosen stream ends, with no time limit, and gathers the other one meanwhile: a
// child stuck on a full stderr pipe would never finish its stdout. What comes from the other
// stream stays in its buffer for a later call.
void ChildProcess::drain(bool until_stdout_end) {
    for (;;) {
        int target = until_stdout_end ? out_fd_ : err_fd_;
        if (target < 0) return;
        pollfd fds[2];
        int count = 0, out_slot = -1, err_slot = -1;
        if (out_fd_ >= 0) {
            out_slot = count;
            fds[count++] = pollfd{out_fd_, POLLIN, 0};
        }
        if (err_fd_ >= 0) {
            err_slot = count;
            fds[count++] = pollfd{err_fd_, POLLIN, 0};
        }
        int r = poll(fds, static_cast<nfds_t>(count), -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            close_fd(target == out_fd_ ? out_fd_ : err_fd_);
            return;
        }
        if (out_slot >= 0 && fds[out_slot].revents && !read_into(out_fd_, out_buffer_)) close_fd(out_fd_);
        if (err_slot >= 0 && fds[err_slot].revents && !read_into(err_fd_, err_buffer_)) close_fd(err_fd_);
    }
}

std::string ChildProcess::read_all_stdout() {
    drain(true);
    // Includes text that earlier read_line calls had read from the pipe but not handed out; the
    // buffer is left empty.
    return std::exchange(out_buffer_, std::string());
}

std::string ChildProcess::read_all_stderr() {
    drain(false);
    return std::exchange(err_buffer_, std::string());
}

bool ChildProcess::running() {
    std::lock_guard lock(state_mutex_);
    if (result_ || pid_ <= 0) return false;
    // Only looks: an ended child stays a zombie until wait, stop or the destructor reaps it. The
    // lock keeps another thread from reaping it between the test of result_ and this call.
    return !has_exited(pid_);
}

// The caller holds state_mutex_ and has seen the child exit; otherwise the reap would block with
// the lock held. When two threads waited for the same exit, the second finds result_ set and gets
// the same answer.
const ProcessResult& ChildProcess::reap_locked() {
    if (!result_) result_ = reap(pid_);
    return *result_;
}

std::optional<ProcessResult> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
    {
        std::lock_guard lock(state_mutex_);
        if (result_) return result_;
    }
    const std::optional<TimePoint> deadline =
        timeout ? std::optional<TimePoint>(Clock::now() + *timeout) : std::nullopt;
    // Waited for without the lock (the exit is only observed, not reaped), so that another
    // thread can still signal the child meanwhile.
    if (!wait_for_exit(pid_, pid_fd_, deadline)) return std::nullopt;
    std::lock_guard lock(state_mutex_);
    return reap_locked();
}

void ChildProcess::signal(int sig) {
    std::lock_guard lock(state_mutex_);
    // Tested under the lock that reaping also takes, so the id cannot be freed between this test
    // and the signal.
    if (result_) return;  // reaped: the id may belong to someone else now
    send_signal(pid_, group_, sig);
}

void ChildProcess::terminate() { signal(SIGTERM); }

void ChildProcess::kill() { signal(SIGKILL); }

// Asks with SIGTERM, then forces with SIGKILL once `grace` has passed. The lock is free during the
// waits, because terminate and kill take it themselves.
ProcessResult ChildProcess::stop(std::chrono::milliseconds grace) {
    {
        std::lock_guard lock(state_mutex_);
        if (result_) return *result_;
    }
    terminate();
    if (!wait_for_exit(pid_, pid_fd_, Clock::now() + grace)) {
        kill();
        wait_for_exit(pid_, pid_fd_, std::nullopt);
    }
    std::lock_guard lock(state_mutex_);
    // The leader is a zombie until reaped, so its group id is still ours: end what is left of
    // the group (children that outlived it) before reaping.
    if (group_ && !result_) send_signal(pid_, true, SIGKILL);
    return reap_locked();
}

// ---- lookups ----------------------------------------------------------------------------

std::optional<std::filesystem::path> find_program(const std::string& name, const std::optional<std::string>& path) {
    if (name.empty() || has_nul(name)) return std::nullopt;
    // A name with a slash is taken as a path and never searched for.
    if (name.find('/') != std::string::npos) {
        if (is_executable_file(name)) return std::filesystem::path(name);
        return std::nullopt;
    }
    std::string search;
    // A given but empty path is not the same as none: it searches nowhere and finds nothing, while
    // nullopt falls back to the environment.
    if (path) {
        search = *path;
    } else if (const char* p = getenv("PATH")) {
        search = p;
    } else {
        search = DEFAULT_PATH;
    }
    std::string_view rest(search);
    while (true) {
        // Without a further colon the position is npos, and substr then takes the whole rest as
        // the last entry. "/a::/b" gives "/a", an empty entry that is skipped, and "/b".
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        // An empty entry would mean the current folder: never searched.
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            if (is_executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

bool process_exists(pid_t pid) {
    if (pid <= 0) return false;  // 0 and negatives would address process groups
    // Signal 0 checks without sending anything. EPERM means that the process exists but belongs to
    // another user; a zombie counts as existing too.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// Parent of every process in /proc, as (pid, ppid) pairs.
std::vector<std::pair<pid_t, pid_t>> process_parents() {
    std::vector<std::pair<pid_t, pid_t>> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (*name < '0' || *name > '9') continue;
        const std::string path = std::string("/proc/") + name + "/stat";
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A process may end between the listing and this open; it is then simply left out. The
        // table is therefore not one exact moment, and kill_descendants reads it again each round.
        if (fd < 0) continue;
        char buf[512];
        ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "pid (comm) state ppid ...": the name may hold anything but ends at the last ')'.
        const char* close = std::strrchr(buf, ')');
        if (!close || close[1] == '\0' || close[2] == '\0') continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(close + 2, "%c %d", &state, &ppid) != 2) continue;
        out.emplace_back(static_cast<pid_t>(std::atoi(name)), static_cast<pid_t>(ppid));
    }
    ::closedir(proc);
    return out;
}

}  // namespace

// Sends SIGKILL to everything below root, but not to root itself, and repeats because a process
// can fork between the snapshot and its kill. The result adds up the successful signals of all
// rounds, so a process that is still listed in the next round is counted again.
std::size_t kill_descendants(pid_t root) {
    if (root <= 0) return 0;
    std::size_t signalled = 0;
    // Bounds the repetition: a process stuck in an uninterruptible system call stays listed as
    // living although SIGKILL was sent.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    for (;;) {
        const auto parents = process_parents();
        std::vector<pid_t> below, todo{root};
        // Walks down the tree from root: with 11 under 10 and 12 under 11, root 10 finds 11 first
        // and then 12 through it.
        while (!todo.empty()) {
            const pid_t p = todo.back();
            todo.pop_back();
            for (const auto& [pid, ppid] : parents)
                if (ppid == p && pid != root) {
                    below.push_back(pid);
                    todo.push_back(pid);
                }
        }
        std::size_t alive = 0;
        for (pid_t pid : below) {
            // Zombies stay listed until their parent reaps them: signalling them is harmless.
            if (::kill(pid, SIGKILL) == 0) ++alive;
        }
        signalled += alive;
        if (below.empty() || Clock::now() >= deadline) return signalled;
        // Killed processes become zombies of their parents; those that remain below root are
        // zombies only once no living process is left to fork again.
        bool live = false;
        for (pid_t pid : below) {
            const std::string path = "/proc/" + std::to_string(pid) + "/stat";
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buf[256];
            ssize_t n = ::read(fd, buf, sizeof buf - 1);
            ::close(fd);
            if (n <= 0) continue;
            buf[n] = '\0';
            const char* close = std::strrchr(buf, ')');
            // The state letter stands two places after the name's closing parenthesis. Z (zombie)
            // and X (dead) can no longer fork; any other state calls for one more round.
            if (close && close[1] && close[2] && close[2] != 'Z' && close[2] != 'X') live = true;
        }
        if (!live) return signalled;
        ::usleep(2000);
    }
}

}  // namespace orbelo
