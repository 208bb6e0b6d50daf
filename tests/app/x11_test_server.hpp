#pragma once
// A private Xvfb server for keyboard tests: keys pressed there cannot reach (or come from)
// other tests sharing the session's display, and a layout change stays inside it.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace orbelo::test {

class X11TestServer {
public:
    // Nothing when Xvfb is missing or does not start.
    static std::unique_ptr<X11TestServer> start() {
        if (!find_program("Xvfb")) return nullptr;
        ProcessOptions po;
        po.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "+extension", "RECORD",
                   "+extension", "XTEST", "-nolisten", "tcp"};
        po.stderr_mode = OutputMode::discard;
        auto child = ChildProcess::spawn(po);
        if (!child) return nullptr;
        auto line = (*child)->read_line(std::chrono::seconds(20));
        if (!line || line->empty()) return nullptr;
        auto server = std::unique_ptr<X11TestServer>(new X11TestServer);
        server->child_ = std::move(*child);
        server->display_ = ":" + *line;
        return server;
    }

    ~X11TestServer() {
        if (child_) child_->stop(std::chrono::seconds(2));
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
    std::unique_ptr<ChildProcess> child_;
    std::string display_;
};

}  // namespace orbelo::test
