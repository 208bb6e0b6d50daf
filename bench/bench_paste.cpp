// One run under an X display: how long a paste into the Qt test window takes end to end, less
// the fixed waits of the paste path, next to xdotool typing the same text into the same window.
// Usage: bench_paste [repetitions]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/voice/output.hpp"
#include "platform/clipboard_x11.hpp"
#include "platform/input_x11.hpp"
#include "support/desktop.hpp"

using namespace orbelo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* TEXT = "Bonjour é àç, voici un texte dicté de taille ordinaire.";

// Until the window's text ends like `expected` (xdotool may drop characters on the way);
// whether it is exactly `expected`.
bool wait_text(test::TestWindow& window, const std::string& expected, bool& exact) {
    // The last ten bytes, "ordinaire." for TEXT. The expected text must have at least ten bytes:
    // with fewer, the subtraction wraps and substr throws.
    const std::string tail = expected.substr(expected.size() - 10);
    const auto deadline = Clock::now() + test::DESKTOP_WAIT;
    // Polls without sleeping, so no sleep interval is added to the measured time. On a timeout
    // exact keeps whatever value it had.
    while (Clock::now() < deadline) {
        std::string now = window.text();
        if (now.size() >= tail.size() && now.compare(now.size() - tail.size(), tail.size(), tail) == 0) {
            exact = now == expected;
            return true;
        }
    }
    return false;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
    if (!test::x_display_available()) {
        std::fprintf(stderr, "bench_paste: no X display on DISPLAY\n");
        return 1;
    }
    auto window = test::TestWindow::start();
    if (!window) {
        std::fprintf(stderr, "bench_paste: test window did not start\n");
        return 1;
    }
    auto clipboard = platform::make_x11_clipboard();
    auto input = platform::make_x11_input();
    OutputModule output(*clipboard, *input);
    const OutputTimings timings;
    // The sum of three waits taken from default timings. It is subtracted from every paste, which
    // leaves the time that the work itself takes.
    const double fixed_waits_ms =
        std::chrono::duration<double, std::milli>(timings.modifier_release_settle + timings.modifier_to_key_gap +
                                                  timings.paste_consume_delay)
            .count();

    double paste_total = 0, type_total = 0;
    int type_wrong = 0;
    for (int i = 0; i < repetitions; ++i) {
        // Cleared before the clock starts, here and before the typing, because the text left by
        // the previous step would satisfy wait_text at once.
        window->set_text("");
        auto start = Clock::now();
        bool exact = false;
        // A paste has to arrive whole: a matching end with different text before it stops the
        // bench, whereas typing is allowed to differ.
        if (!output.paste_text(TEXT) || !wait_text(*window, TEXT, exact) || !exact) {
            std::fprintf(stderr, "bench_paste: paste did not arrive\n");
            return 1;
        }
        paste_total += ms_since(start) - fixed_waits_ms;

        window->set_text("");
        start = Clock::now();
        ProcessOptions xdotool;
        xdotool.argv = {"xdotool", "type", TEXT};
        // The time for typing includes starting the xdotool process, since the clock is already
        // running.
        auto typed = run_process(std::move(xdotool), {}, std::chrono::seconds(60));
        // Only the end of the text has to arrive here. A difference before it sets exact to false
        // and is counted in type_wrong below, and its time still enters the mean.
        if (!typed || typed->exit_code != 0 || !wait_text(*window, TEXT, exact)) {
            std::fprintf(stderr, "bench_paste: xdotool type did not arrive (window holds \"%s\")\n",
                         window->text().c_str());
            return 1;
        }
        type_total += ms_since(start);
        if (!exact) ++type_wrong;
    }
    std::printf("text: %zu bytes, %d repetitions\n", std::string(TEXT).size(), repetitions);
    // Means over the repetitions, not medians, so one slow round shifts them. The paste figure
    // already has the waits taken off in each round.
    std::printf("paste_text, end to end less %.0f ms of fixed waits: %.1f ms\n", fixed_waits_ms,
                paste_total / repetitions);
    std::printf("xdotool type, end to end:                        %.1f ms (wrong text %d of %d times)\n",
                type_total / repetitions, type_wrong, repetitions);
    return 0;
}
