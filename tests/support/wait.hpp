#pragma once
// The one wait of the tests: on a condition, polled, with a bound written for a plain build and
// multiplied by the build's slowdown. A test never sleeps to let something happen.
#include <chrono>
#include <concepts>
#include <thread>
#include <utility>

#include "support/slowdown.hpp"

namespace orbelo::test {

// The bound of a wait on the code under test when nothing else is said.
inline constexpr std::chrono::milliseconds WAIT_BOUND{20000};
// How often a wait looks again.
inline constexpr std::chrono::milliseconds WAIT_PACE{5};

// A bound for a plain build, as this build needs it.
constexpr std::chrono::milliseconds scaled(std::chrono::milliseconds bound) { return bound * TEST_SLOWDOWN; }

// True as soon as `done()` holds; false when the scaled bound passed first. `between` runs
// between two looks (an event loop to spin); by default the wait pauses WAIT_PACE.
template <class Done, std::invocable Between>
bool wait_until(Done&& done, std::chrono::milliseconds bound, Between&& between) {
    const auto end = std::chrono::steady_clock::now() + scaled(bound);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return done();
        between();
    }
    return true;
}

// Same, looking again every `pace`: for a look that costs (a process started, a page read).
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds bound, std::chrono::milliseconds pace) {
    return wait_until(std::forward<Done>(done), bound, [pace] { std::this_thread::sleep_for(pace); });
}

template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds bound = WAIT_BOUND) {
    return wait_until(std::forward<Done>(done), bound, WAIT_PACE);
}

}  // namespace orbelo::test
