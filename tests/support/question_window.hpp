// Answers the program's question window (choice dialog) under Xvfb with a key, through xdotool.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"

namespace orbelo::test {

inline bool run_xdotool(const std::vector<std::string>& args, std::string* out = nullptr) {
    ProcessOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run_process(o, {}, std::chrono::seconds(10));
    if (out && r) *out = r->stdout_text;
    return r && r->exit_code == 0;
}

// The first visible window named "Orbelo", or "".
inline std::string find_question_window() {
    std::string ids;
    if (!run_xdotool({"search", "--onlyvisible", "--name", "^Orbelo$"}, &ids) || ids.empty()) return {};
    return ids.substr(0, ids.find('\n'));
}

// Waits (at most `bound`: a loaded machine starts the window slowly) for the question window
// and presses `key` in it, again while the window stays: it is mapped before it takes keys.
inline bool answer_question_window(const std::string& key, std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::string id;
    while (std::chrono::steady_clock::now() < until) {
        if (id.empty()) id = find_question_window();
        if (id.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        run_xdotool({"windowfocus", "--sync", id});
        if (!run_xdotool({"key", key})) return false;
        for (int i = 0; i < 20; ++i) {
            std::string ids;
            run_xdotool({"search", "--onlyvisible", "--name", "^Orbelo$"}, &ids);
            if (ids.find(id) == std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

}  // namespace orbelo::test
