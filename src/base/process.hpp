#pragma once
// Child processes: an argument list (never a shell), an environment built for the child,
// a working folder, pipes, a time-out then kill, resource limits, an own process group.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orbelo {

using Environment = std::map<std::string, std::string>;

// Starts from nothing; adds the variables a child usually needs to run (PATH, HOME, LANG,
// LC_*, TMPDIR, USER, DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, SSL_CERT_FILE, ...)
// copied from this process when set. Secrets of this process never pass.
Environment base_child_environment();
// This process's whole environment (for tests and for the few children that must see it).
Environment current_environment();

struct ResourceLimits {
    std::optional<unsigned long long> address_space_bytes;  // RLIMIT_AS
    std::optional<unsigned long long> cpu_seconds;          // RLIMIT_CPU
    std::optional<unsigned long long> file_size_bytes;      // RLIMIT_FSIZE
};

enum class StdinMode { null, pipe };
enum class OutputMode { capture, inherit, discard };

struct ProcessOptions {
    std::vector<std::string> argv;   // argv[0] is looked up on PATH when it has no '/'
    std::optional<Environment> env;  // absent: base_child_environment()
    std::optional<std::filesystem::path> cwd;
    StdinMode stdin_mode = StdinMode::null;
    OutputMode stdout_mode = OutputMode::capture;
    OutputMode stderr_mode = OutputMode::capture;
    ResourceLimits limits;
    bool new_process_group = true;  // the child leads its own group; kills reach its children
    // Linux: the child becomes the subreaper of everything it starts (a process whose parent
    // ends is handed to it, whatever session it moved to) and gets SIGTERM when the thread that
    // started it ends. run_process: at a time-out every process below it is killed first.
    bool subreaper = false;
    // The child makes its files 0600 and its folders 0700 whatever the umask (umask 077): for
    // children that write into the data folder (a recompressed upload, a dependency lock, a
    // script's run), whose files are the user's alone.
    bool private_files = false;

    // run_process only. Standard output handed over piece by piece as it arrives, on the
    // calling thread, instead of being kept in stdout_text.
    std::function<void(std::string_view)> on_stdout;
    // run_process only. More standard output than this ends the child at once (SIGKILL to its
    // group) with output_exceeded set; what came before the limit is kept or handed over.
    std::size_t stdout_limit = SIZE_MAX;
    // run_process only. Bytes of standard error kept; the rest is read and dropped.
    std::size_t stderr_limit = SIZE_MAX;
    // run_process only. Once the child has ended, what is left of its group is killed and its
    // pipes are read at most this long more: a process it left behind elsewhere may hold them
    // open, and the child's own answer is already there. Absent: read until end of stream.
    std::optional<std::chrono::milliseconds> exit_drain;
};

// Between SIGTERM and SIGKILL when a time-out ends a child.
inline constexpr std::chrono::milliseconds PROCESS_KILL_GRACE{500};

struct ProcessResult {
    int exit_code = -1;             // -1 when killed by a signal
    int term_signal = 0;            // the signal that ended it, else 0
    bool timed_out = false;         // ended by us after the time-out
    bool output_exceeded = false;   // ended by us past stdout_limit
    bool stderr_truncated = false;  // standard error went past stderr_limit
    std::string stdout_text;
    std::string stderr_text;
};

// Runs to completion, feeding `input` on standard input (when not empty, stdin is a pipe).
// On time-out: SIGTERM to the group, a short grace, then SIGKILL. Fails only when the child
// could not be started (ErrorKind::not_found for a missing program).
Result<ProcessResult> run_process(ProcessOptions options, const std::string& input = {},
                                  std::optional<std::chrono::milliseconds> timeout = {});

// A running child for long-lived work (capsule, MCP servers): write to its stdin, read its
// stdout line by line, end it. Not copyable; the destructor kills a child still running.
// One thread may read (read_line, read_all_*) while another writes (write_stdin, close_stdin).
// wait, running, terminate, kill and stop may be called from any thread at once: the child is
// reaped under a lock, and a reaped child is never signalled (its id may be reused).
class ChildProcess {
public:
    static Result<std::unique_ptr<ChildProcess>> spawn(ProcessOptions options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Writes all bytes to the child's stdin; false when the pipe is closed.
    bool write_stdin(std::string_view data);
    void close_stdin();
    // Next line of stdout without its "\n"; nothing at end of stream or after the time-out.
    std::optional<std::string> read_line(std::optional<std::chrono::milliseconds> timeout = {});
    // Reads the rest of stderr/stdout until end of stream (captured mode only).
    std::string read_all_stdout();
    std::string read_all_stderr();
    int stdin_fd() const { return in_fd_; }
    int stdout_fd() const { return out_fd_; }
    int stderr_fd() const { return err_fd_; }

    bool running();
    // Waits for the end; nothing when still running after the time-out.
    std::optional<ProcessResult> wait(std::optional<std::chrono::milliseconds> timeout = {});
    void terminate();  // SIGTERM to the process (group)
    void kill();       // SIGKILL to the process (group)
    // Lets the child run on after this object is gone (an application the user asked to
    // open); a background thread reaps it when it ends.
    void release();
    // terminate, wait up to grace, then kill and wait.
    ProcessResult stop(std::chrono::milliseconds grace);

private:
    ChildProcess() = default;
    void signal(int sig);
    const ProcessResult& reap_locked();  // under state_mutex_
    // Reads stdout and stderr together until the end of one of them (no deadlock on a full pipe).
    void drain(bool until_stdout_end);
    pid_t pid_ = -1;
    bool group_ = false;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    int pid_fd_ = -1;
    std::string out_buffer_;
    std::string err_buffer_;
    std::mutex state_mutex_;
    std::optional<ProcessResult> result_;  // under state_mutex_
};

// Looks a program up on PATH (or the given PATH text); nothing when absent.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::optional<std::string>& path = {});

// Whether a process with this id exists.
bool process_exists(pid_t pid);

// Linux: kills (SIGKILL) every process below `root`, found through /proc, again until none is
// left or a short bound passes; the number of processes signalled.
std::size_t kill_descendants(pid_t root);

}  // namespace orbelo
