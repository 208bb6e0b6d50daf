// orbelo_test_desktop COMMAND [ARG...]: runs the command on a virtual desktop of its own (see
// desktop_session.hpp) and exits with its status. Without a desktop (Xvfb missing) the
// command still runs, with no display named, and its own prerequisite checks decide.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "support/desktop_session.hpp"

namespace {

volatile sig_atomic_t child_pid = 0;

void forward(int sig) {
    if (child_pid > 0) ::kill(child_pid, sig);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARG...]\n", argv[0]);
        return 2;
    }
    std::string why;
    auto desktop = orbelo::test::DesktopSession::start(why);
    if (desktop)
        desktop->export_environment();
    else
        orbelo::test::DesktopSession::clear_environment();
    if (!why.empty()) std::fprintf(stderr, "virtual desktop: %s\n", why.c_str());

    struct sigaction action {};
    action.sa_handler = forward;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);

    const pid_t self = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Killed with this runner (a time-out's SIGKILL reaches only the runner).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self) ::_exit(127);
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    child_pid = pid;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    desktop.reset();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
