#include "support/desktop_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "base/process.hpp"
#include "support/wait.hpp"

extern char** environ;

namespace orbelo::test {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bound of a service's start (a loaded machine starts Xvfb in seconds, not in tens of them).
constexpr auto START_BOUND = 30s;
// Between SIGTERM and SIGKILL at the end of the session.
constexpr auto STOP_GRACE = 2s;
constexpr auto POLL_PACE = 10ms;
// The descriptor on which dbus-daemon prints its address.
constexpr int READY_FD = 3;
// The display numbers tried, from a place that depends on the process id (desktops started at
// once try different numbers first).
constexpr int FIRST_DISPLAY = 100;
constexpr int DISPLAY_SPAN = 900;
constexpr int DISPLAY_TRIES = 64;

const char* const EXPORTED[] = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "PULSE_SERVER"};

std::string program_for(const char* variable, const char* fallback) {
    const char* chosen = std::getenv(variable);
    return chosen && *chosen ? chosen : fallback;
}

struct Spawned {
    pid_t pid = -1;
    int ready = -1;  // read end of READY_FD, or -1
};

// Starts argv[0] (found on PATH) with this process's environment plus `extra`; its output
// goes to `log`. The child is killed when this process ends. It never sees the addresses of a
// desktop this process runs on (scripts/test-env.sh): sound servers of two desktops on one
// session bus would fight for its name, and all but the first would end.
Spawned spawn_service(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& extra, const std::filesystem::path& log,
                      bool ready_pipe, std::string& why) {
    auto program = find_program(argv[0]);
    if (!program) {
        why = argv[0] + " absent";
        return {};
    }
    // Everything the child needs is built before fork: after it, only system calls.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        const auto name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [k, v] : extra) replaced = replaced || k == name;
        for (const char* outer : EXPORTED) replaced = replaced || name == outer;
        if (!replaced) env_text.push_back(std::move(entry));
    }
    for (const auto& [k, v] : extra) env_text.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string path = program->string();

    int pipe_fds[2] = {-1, -1};
    if (ready_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        why = "pipe: " + std::string(std::strerror(errno));
        return {};
    }
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent ended before the line above
        // A group of its own: a signal to the test's group (^C, a time-out) leaves the desktop
        // up until the test has ended its own children.
        ::setpgid(0, 0);
        ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        if (ready_pipe) ::dup2(pipe_fds[1], READY_FD);
        ::execve(path.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    if (log_fd >= 0) ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    if (ready_pipe) ::close(pipe_fds[1]);
    if (pid < 0) {
        why = "fork: " + std::string(std::strerror(errno));
        if (ready_pipe) ::close(pipe_fds[0]);
        return {};
    }
    return {pid, ready_pipe ? pipe_fds[0] : -1};
}

// The first line the service prints on READY_FD; nothing when it ends or the bound passes.
std::optional<std::string> ready_line(int fd) {
    std::string line;
    const auto until = Clock::now() + START_BOUND;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 1))) <= 0) continue;
        char c;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

std::string log_tail(const std::filesystem::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.size() > 600) text = "…" + text.substr(text.size() - 600);
    return text.empty() ? std::string{} : ": " + text;
}

bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// The process named by the lock file of an X display, or -1.
pid_t lock_holder(int display) {
    std::ifstream in("/tmp/.X" + std::to_string(display) + "-lock");
    long pid = -1;
    if (!(in >> pid)) return -1;
    return static_cast<pid_t>(pid);
}

bool socket_answers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

std::unique_ptr<DesktopSession> DesktopSession::start(const DesktopOptions& options, std::string& why) {
    why.clear();
    std::string dir_template = (std::filesystem::temp_directory_path() / "orbelo-desktop-XXXXXX").string();
    if (!::mkdtemp(dir_template.data())) {
        why = "mkdtemp: " + std::string(std::strerror(errno));
        return nullptr;
    }
    std::unique_ptr<DesktopSession> s(new DesktopSession());
    s->dir_ = dir_template;
    const auto run = s->dir_ / "run";
    std::filesystem::create_directories(run / "pulse");
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);

    // The number is ours to give, and Xvfb is told no -displayfd (which turns its locking
    // off): left to pick one, the server would see only the abstract sockets of its own
    // network namespace, take a number that a server of another namespace holds and replace
    // that one's socket file. Given a number, it takes that number's lock file in /tmp, which
    // every namespace shares, or ends at once when the number is taken; the next one is
    // tried. It is ready once the lock names it and its socket file answers.
    // -noreset: the server would otherwise reset each time its last client leaves, and a
    // client connecting during the reset would find no display.
    std::string failed;
    static std::atomic<int> started{0};
    const int base = static_cast<int>(::getpid()) + 37 * started++;
    for (int attempt = 0; attempt < DISPLAY_TRIES && s->display_.empty(); ++attempt) {
        const int number = FIRST_DISPLAY + (base + attempt) % DISPLAY_SPAN;
        std::vector<std::string> xvfb = {program_for("ORBELO_TEST_XVFB", "Xvfb"),
                                         ":" + std::to_string(number),
                                         "-screen",
                                         "0",
                                         options.screen,
                                         "-nolisten",
                                         "tcp",
                                         "-noreset",
                                         "+extension",
                                         "RECORD",
                                         "+extension",
                                         "XTEST"};
        xvfb.insert(xvfb.end(), options.xvfb_args.begin(), options.xvfb_args.end());
        auto x = spawn_service(xvfb, {}, s->dir_ / "xvfb.log", false, failed);
        s->xvfb_ = {x.pid, "Xvfb"};
        if (x.pid < 0) {
            why = "X server: " + failed;
            return nullptr;
        }
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
        bool ended = false;
        wait_until(
            [&] {
                if (exited(x.pid)) {
                    ended = true;  // reaped: the number is taken
                    s->xvfb_.pid = -1;
                    return true;
                }
                if (lock_holder(number) != x.pid || !socket_answers(socket)) return false;
                s->display_ = ":" + std::to_string(number);
                return true;
            },
            START_BOUND, POLL_PACE);
        if (!ended && s->display_.empty()) break;  // neither ready nor ended within the bound
    }
    if (s->display_.empty()) {
        why = "X server did not start" + log_tail(s->dir_ / "xvfb.log");
        return nullptr;
    }

    std::vector<std::string> missing;
    if (options.bus) {
        // A socket with a path: an abstract one belongs to the network namespace it was made
        // in, and the desktop may serve tests in other namespaces (scripts/test-env.sh).
        auto bus = spawn_service(
            {program_for("ORBELO_TEST_DBUS_DAEMON", "dbus-daemon"), "--session", "--address=unix:dir=" + run.string(),
             "--nofork", "--print-address=" + std::to_string(READY_FD)},
            {}, s->dir_ / "dbus.log", true, failed);
        s->bus_ = {bus.pid, "dbus-daemon"};
        if (bus.pid < 0) {
            missing.push_back("D-Bus: " + failed);
        } else {
            auto address = ready_line(bus.ready);
            ::close(bus.ready);
            if (address && !address->empty())
                s->bus_address_ = *address;
            else
                missing.push_back("D-Bus did not start" + log_tail(s->dir_ / "dbus.log"));
        }
    }

    if (options.sound) {
        // The socket is opened last, so that a client finding it finds the sink and the
        // default source too.
        const auto socket = run / "pulse" / "native";
        std::ofstream(s->dir_ / "default.pa") << "load-module module-null-sink sink_name=orbelo_null\n"
                                                 "load-module module-always-sink\n"
                                                 "set-default-sink orbelo_null\n"
                                                 "set-default-source orbelo_null.monitor\n"
                                                 "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                              << socket.string() << "\n";
        std::vector<std::pair<std::string, std::string>> pulse_env = {
            {"HOME", s->dir_.string()},
            {"XDG_CONFIG_HOME", (s->dir_ / "config").string()},
            {"XDG_RUNTIME_DIR", run.string()},
            {"PULSE_RUNTIME_PATH", (run / "pulse").string()}};
        if (!s->bus_address_.empty()) pulse_env.emplace_back("DBUS_SESSION_BUS_ADDRESS", s->bus_address_);
        auto pulse =
            spawn_service({program_for("ORBELO_TEST_PULSEAUDIO", "pulseaudio"), "--daemonize=no", "--system=no",
                           "--use-pid-file=no", "--exit-idle-time=-1", "--disallow-exit", "--realtime=no",
                           "--high-priority=no", "--log-target=stderr", "-n", "-F", (s->dir_ / "default.pa").string()},
                          pulse_env, s->dir_ / "pulse.log", false, failed);
        s->pulse_ = {pulse.pid, "pulseaudio"};
        if (pulse.pid < 0) {
            missing.push_back("PulseAudio: " + failed);
        } else {
            bool up = false;
            wait_until(
                [&] {
                    if (exited(pulse.pid)) {
                        s->pulse_.pid = -1;  // reaped: its id is no longer ours to signal
                        return true;
                    }
                    up = socket_answers(socket.string());
                    return up;
                },
                START_BOUND, POLL_PACE);
            if (up) {
                s->pulse_server_ = "unix:" + socket.string();
            } else {
                missing.push_back("PulseAudio did not start" + log_tail(s->dir_ / "pulse.log"));
            }
        }
    }
    for (const auto& m : missing) why += (why.empty() ? "" : "; ") + m;
    return s;
}

DesktopSession::~DesktopSession() {
    // All three asked at once, then each waited for.
    for (Service* service : {&pulse_, &bus_, &xvfb_})
        if (service->pid > 0) ::kill(service->pid, SIGTERM);
    for (Service* service : {&pulse_, &bus_, &xvfb_}) stop(*service);
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void DesktopSession::stop(Service& service) {
    if (service.pid <= 0) return;
    int status = 0;
    if (!wait_until([&] { return ::waitpid(service.pid, &status, WNOHANG) != 0; }, STOP_GRACE, POLL_PACE)) {
        ::kill(service.pid, SIGKILL);
        ::waitpid(service.pid, &status, 0);
    }
    service.pid = -1;
}

std::vector<std::pair<std::string, std::string>> DesktopSession::environment() const {
    std::vector<std::pair<std::string, std::string>> env = {{"DISPLAY", display_},
                                                            {"XDG_RUNTIME_DIR", (dir_ / "run").string()}};
    if (has_bus()) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    if (has_sound()) env.emplace_back("PULSE_SERVER", pulse_server_);
    return env;
}

void DesktopSession::export_environment() const {
    clear_environment();
    for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

void DesktopSession::clear_environment() {
    for (const char* name : EXPORTED) ::unsetenv(name);
}

}  // namespace orbelo::test
