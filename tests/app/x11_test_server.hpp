#pragma once
// A private Xvfb server for keyboard tests: keys pressed there cannot reach (or come from)
// other tests sharing the session's display, and a layout change stays inside it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/desktop_session.hpp"

namespace orbelo::test {

class X11TestServer {
public:
    // Nothing when Xvfb is missing or does not start.
    static std::unique_ptr<X11TestServer> start() {
        DesktopOptions options;
        options.bus = false;
        options.sound = false;
        options.screen = "640x480x24";
        std::string why;
        auto session = DesktopSession::start(options, why);
        if (!session) return nullptr;
        auto server = std::unique_ptr<X11TestServer>(new X11TestServer);
        server->display_ = session->display();
        server->session_ = std::move(session);
        return server;
    }

    const std::string& display() const { return display_; }

    // Runs a program against this display; true when it exits with 0.
    bool run(std::vector<std::string> argv) const {
        ProcessOptions po;
        po.argv = std::move(argv);
        Environment env = base_child_environment();
        env["DISPLAY"] = display_;
        po.env = env;
        auto result = run_process(po, {}, std::chrono::seconds(30));
        return result && result->exit_code == 0;
    }

    bool xdotool(std::vector<std::string> args) const {
        args.insert(args.begin(), "xdotool");
        return run(std::move(args));
    }

private:
    X11TestServer() = default;
    std::unique_ptr<DesktopSession> session_;
    std::string display_;
};

}  // namespace orbelo::test
