#pragma once
// Marks the key events this program synthesises itself (a paste, a selection copy, the
// phone's key presses) so that the global hotkey listener does not take them for the user's.
// Whoever sends keys holds a SyntheticInputScope while it does; the listener asks
// synthetic_input_active() for each combination. Events of the hook arrive a little after
// they were sent, so the scope counts as active for SYNTHETIC_INPUT_TAIL after it ends.
#include <chrono>

namespace orbelo::platform {

inline constexpr std::chrono::milliseconds SYNTHETIC_INPUT_TAIL{250};

class SyntheticInputScope {
public:
    SyntheticInputScope();
    ~SyntheticInputScope();
    SyntheticInputScope(const SyntheticInputScope&) = delete;
    SyntheticInputScope& operator=(const SyntheticInputScope&) = delete;
};

// True while a scope lives, or less than `tail` after the last one ended.
bool synthetic_input_active(std::chrono::milliseconds tail = SYNTHETIC_INPUT_TAIL);

}  // namespace orbelo::platform
