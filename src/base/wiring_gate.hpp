#pragma once
// Start-up wires the voice pipeline, the agent engine and the hotkeys once the local server
// answers. Meanwhile what reaches the parts the wiring sets up (the API's routes, the control
// operations of the capsule and the phone) waits for it, at most WIRING_WAIT, so that a
// request sent during start-up is answered as it would be after it. Outside these two calls
// nothing waits.
#include <chrono>

namespace orbelo {

inline constexpr std::chrono::milliseconds WIRING_WAIT{30000};

void begin_wiring();
void end_wiring();
// True once no wiring is under way (at once when none is); false when the bound ran out.
bool await_wiring(std::chrono::milliseconds bound = WIRING_WAIT);
// How many calls wait for the wiring now (for tests).
int wiring_waiters();

}  // namespace orbelo
