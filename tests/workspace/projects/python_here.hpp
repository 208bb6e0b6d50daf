#pragma once
// The python3 interpreter of this machine by its real path (the system's, else the one on PATH
// asked for its own path, past any launcher shim), for tests that run scripts with an
// environment of their own; empty when there is none.
#include <unistd.h>

#include <string>

#include "base/process.hpp"
#include "base/text.hpp"

namespace orbelo::test {

inline const std::string& python_here() {
    static const std::string path = [] {
        if (::access("/usr/bin/python3", X_OK) == 0) return std::string("/usr/bin/python3");
        ProcessOptions o;
        o.argv = {"python3", "-c", "import sys; print(sys.executable)"};
        auto r = run_process(o, {}, std::chrono::seconds(20));
        return r && r->exit_code == 0 ? trim(r->stdout_text) : std::string();
    }();
    return path;
}

}  // namespace orbelo::test
