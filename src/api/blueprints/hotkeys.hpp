#pragma once
// The hotkeys route group: the pool of combinations, the system shortcuts, the browser's key
// map, the listener pause while a combination is typed, and agent key reassignment.
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::api {

class App;

inline constexpr double HOTKEY_CAPTURE_PAUSE_S = 120.0;
inline constexpr std::size_t HOTKEY_MAX_CHARS = 64;

// The bodies of the group's routes as records. A parse function checks every field, in the
// order the route names its faults, before the route changes anything; its error is the
// route's answer (error_reply). Keys come out normalised (normalize_hotkey) and at most
// HOTKEY_MAX_CHARS long.

// POST /api/hotkeys.
struct HotkeyAddition {
    std::string key;    // one combination
    std::string label;  // trimmed, at most HOTKEY_MAX_CHARS characters
};
Result<HotkeyAddition> parse_hotkey_addition(const Json& body);

// PUT /api/hotkeys/system: a new combination, the history key's output mode, or both.
struct SystemHotkeyChange {
    std::string id;                   // repeat, history, escape or project_router
    std::optional<std::string> key;   // a combination that can be bound
    std::optional<std::string> mode;  // clipboard or paste, history only
};
Result<SystemHotkeyChange> parse_system_hotkey_change(const Json& body);

// POST /api/hotkeys/reassign (type "agent", or the older "profile").
struct HotkeyReassignment {
    std::string agent_id;
    std::string key;  // one combination, or empty to unbind
};
Result<HotkeyReassignment> parse_hotkey_reassignment(const Json& body);

void register_hotkeys_routes(App& app);

}  // namespace orbelo::api
