#pragma once
// An httplib server already bound, served on a thread of its own that is returned once the
// server listens. httplib's stop() does nothing to a server whose loop has not begun yet, so
// a stop that came first would leave the join waiting forever.
#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/wait.hpp"

namespace orbelo::test {

template <class Server>
std::thread serve_in_background(Server& server) {
    std::thread thread([&server] { server.listen_after_bind(); });
    if (!wait_until([&server] { return server.is_running(); }, std::chrono::seconds(30))) {
        thread.detach();
        throw std::runtime_error("serve_in_background: the server did not start");
    }
    return thread;
}

}  // namespace orbelo::test
