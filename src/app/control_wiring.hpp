#pragma once
// Hands the local API the application's own operations (pause, quit, restart, kill, the
// hotkey listener, the update install's exit) and starts-up the updater's collaborators.
#include <chrono>

namespace orbelo {

class SessionState;

inline constexpr std::chrono::milliseconds IDLE_POLL{500};

// True as soon as nothing records or processes; false once `timeout` has passed.
bool wait_for_idle(SessionState& state, std::chrono::milliseconds timeout,
                   std::chrono::milliseconds poll = IDLE_POLL);

void install_app_control();

// Start-up wires the voice pipeline and the hotkeys once the server answers. Meanwhile the
// control operations that reach what the wiring sets up (the hotkey registry, the built-in
// modes, the listener) wait for it, at most WIRING_WAIT, so that a request sent during
// start-up is answered as it would be after it. Outside these two calls nothing waits.
inline constexpr std::chrono::milliseconds WIRING_WAIT{30000};
void begin_wiring();
void end_wiring();
// True once no wiring is under way (at once when none is); false when the bound ran out.
bool await_wiring(std::chrono::milliseconds bound = WIRING_WAIT);
// How many calls wait for the wiring now (for tests).
int wiring_waiters();

}  // namespace orbelo
