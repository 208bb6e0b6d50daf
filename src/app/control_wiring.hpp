#pragma once
// Hands the local API the application's own operations (pause, quit, restart, kill, the
// hotkey listener, the update install's exit) and starts-up the updater's collaborators.
#include <chrono>

namespace orbelo {

class SessionState;

inline constexpr std::chrono::milliseconds IDLE_POLL{500};

// True as soon as nothing records or processes; false once `timeout` has passed.
bool wait_for_idle(SessionState& state, std::chrono::milliseconds timeout, std::chrono::milliseconds poll = IDLE_POLL);

void install_app_control();

}  // namespace orbelo
