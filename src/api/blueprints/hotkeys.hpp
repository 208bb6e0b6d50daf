#pragma once
// The hotkeys route group: the pool of combinations, the system shortcuts, the browser's key
// map, the listener pause while a combination is typed, and agent key reassignment.
#include <cstddef>

namespace orbelo::api {

class App;

inline constexpr double HOTKEY_CAPTURE_PAUSE_S = 120.0;
inline constexpr std::size_t HOTKEY_MAX_CHARS = 64;

void register_hotkeys_routes(App& app);

}  // namespace orbelo::api
