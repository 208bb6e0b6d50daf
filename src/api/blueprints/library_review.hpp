#pragma once
// The library tab of the agents page: what the agent library offers that the user does not
// have, installing a selection, and hiding or showing library items again. Read-only scans,
// recomputed on every request.
#include "base/json.hpp"

namespace orbelo {
class AgentManager;
class SettingsManager;
}  // namespace orbelo

namespace orbelo::api {

class App;

// The scan result with `count` (new items + group additions + update conflicts); the empty
// result when the store has no library data. Throws what the scan throws.
Json library_review_scan(const AgentManager& agents, const SettingsManager& settings);

void register_library_review_routes(App& app);

}  // namespace orbelo::api
