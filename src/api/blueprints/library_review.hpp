#pragma once
// The library tab of the agents page: what the agent library offers that the user does not
// have, installing a selection, and hiding or showing library items again. Read-only scans,
// recomputed on every request.
#include <cstddef>
#include <string>
#include <vector>

#include "agents/store/agent_manager.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {
class SettingsManager;
}  // namespace orbelo

namespace orbelo::api {

class App;

// Library ids a body may name: the user keeps the dismissed ones in the settings.
inline constexpr std::size_t LIBRARY_IDS_MAX = 1000;

// The bodies of the group's routes as records. A parse function checks every field before the
// route changes anything; its error is the route's answer (error_reply). A library id is a text
// of at most NAME_MAX_CHARS characters without control characters; a list holds at most
// LIBRARY_IDS_MAX of them.

// POST /api/library-review/apply: both lists [] when absent or null. An entry of
// group_additions that is no object is skipped, an orch_id that is no text reads as empty,
// and child_library_ids that are no list of texts as none.
struct LibrarySelection {
    std::vector<std::string> library_ids;
    std::vector<LibraryGroupAddition> group_additions;
};
Result<LibrarySelection> parse_library_selection(const Json& body);

// POST /api/library-review/dismiss: library_ids as sent ([] when absent or null), empty ones
// included; the route marks only the others.
struct LibraryDismissal {
    std::vector<std::string> library_ids;
};
Result<LibraryDismissal> parse_library_dismissal(const Json& body);

// POST /api/library-review/restore.
struct LibraryRestore {
    std::string library_id;  // not empty
};
Result<LibraryRestore> parse_library_restore(const Json& body);

// The scan result with `count` (new items + group additions + update conflicts); the empty
// result when the store has no library data. Throws what the scan throws.
Json library_review_scan(const AgentManager& agents, const SettingsManager& settings);

void register_library_review_routes(App& app);

}  // namespace orbelo::api
