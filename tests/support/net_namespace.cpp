#include "support/net_namespace.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/process.hpp"

namespace orbelo::test {

namespace {

std::mutex own_network_mutex;
std::string own_network_refusal = "the test program did not ask for one";

// The loopback interface up, without a child: main() runs this for every test program.
bool loopback_up(std::string& why) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (ok) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    if (!ok) why = std::string("lo up: ") + std::strerror(errno);
    ::close(fd);
    return ok;
}

// A /dev/shm of the program's own, where the right to mount is there (root). What a library
// keeps there outlives its process: a child killed while libjack (under PortAudio) holds the
// lock of its metadata database there leaves every later audio open on the machine waiting.
void own_shared_memory() {
    if (::unshare(CLONE_NEWNS) != 0) return;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
}

}  // namespace

bool enter_own_network(std::string& why) {
    why.clear();
    if (::unshare(CLONE_NEWNET) != 0)
        why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    else
        loopback_up(why);
    own_shared_memory();
    std::lock_guard lock(own_network_mutex);
    own_network_refusal = why;
    return why.empty();
}

std::string own_network_missing() {
    std::lock_guard lock(own_network_mutex);
    return own_network_refusal;
}

std::string enter_network_namespace(std::string& why) {
    why.clear();
    if (!find_program("ip")) {
        why = "ip (iproute2) absent";
        return {};
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("network namespace refused (unshare): ") + std::strerror(errno);
        return {};
    }
    const std::string address = std::string(NAMESPACE_PEER_ADDRESS) + "/32";
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "orbelo0", "type", "veth", "peer", "name", "orbelo1"},
        {"ip", "addr", "add", address, "dev", "orbelo0"},
        {"ip", "link", "set", "orbelo0", "up"},
        {"ip", "link", "set", "orbelo1", "up"},
    };
    for (const auto& step : steps) {
        // A child started from this thread lives in its namespace.
        ProcessOptions options;
        options.argv = step;
        auto done = run_process(options, {}, std::chrono::seconds(10));
        if (!done || done->exit_code != 0) {
            std::string command;
            for (const auto& word : step) command += (command.empty() ? "" : " ") + word;
            why = command + ": " + (done ? done->stderr_text : done.error().detail);
            return {};
        }
    }
    return NAMESPACE_PEER_ADDRESS;
}

}  // namespace orbelo::test
