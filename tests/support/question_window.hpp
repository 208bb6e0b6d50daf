// Answers the program's question window (choice dialog) under Xvfb with a key, through xdotool.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/wait.hpp"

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

// How often the window is looked for, and how long a press is given to close it before the
// key goes again: each look starts xdotool.
inline constexpr std::chrono::milliseconds QUESTION_WINDOW_PACE{50};
inline constexpr std::chrono::milliseconds QUESTION_WINDOW_CLOSE{1000};

// Waits (at most `bound`: a loaded machine starts the window slowly) for the question window
// and presses `key` in it, again while the window stays: it is mapped before it takes keys.
inline bool answer_question_window(const std::string& key, std::chrono::seconds bound = std::chrono::seconds(60)) {
    std::string id;
    bool refused = false;
    const bool answered = wait_until(
        [&] {
            if (id.empty()) id = find_question_window();
            if (id.empty()) return false;
            run_xdotool({"windowfocus", "--sync", id});
            if (!run_xdotool({"key", key})) {
                refused = true;
                return true;
            }
            return wait_until(
                [&] {
                    std::string ids;
                    run_xdotool({"search", "--onlyvisible", "--name", "^Orbelo$"}, &ids);
                    return ids.find(id) == std::string::npos;
                },
                QUESTION_WINDOW_CLOSE, QUESTION_WINDOW_PACE);
        },
        bound, QUESTION_WINDOW_PACE);
    return answered && !refused;
}

}  // namespace orbelo::test
