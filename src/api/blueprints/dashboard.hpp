#pragma once
// The control panel of the running application: the `dashboard` group (status, logs,
// history, shortcuts, statistics, pause, quit, restart, kill) and the first half of the
// `system` group (help, health check, update routes, delegation, popup queue).
#include <chrono>

#include "base/json.hpp"

namespace orbelo::api {

class App;

inline constexpr std::chrono::milliseconds CONTROL_EXIT_DELAY{500};
inline constexpr std::chrono::milliseconds UPDATE_EXIT_DELAY{1000};
inline constexpr int LOGS_DEFAULT_LIMIT = 200;
inline constexpr int LOGS_MAX_LIMIT = 500;
inline constexpr int HISTORY_ROUTE_LIMIT = 20;

// The fixed utility and system entries and one entry per agent with its use count.
Json shortcut_overview();

void register_dashboard_routes(App& app);
void register_system_routes(App& app);

}  // namespace orbelo::api
