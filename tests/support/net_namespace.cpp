#include "support/net_namespace.hpp"

#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/process.hpp"

namespace orbelo::test {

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
