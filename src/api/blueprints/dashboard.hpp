#pragma once
// The control panel of the running application: the `dashboard` group (status, logs,
// history, shortcuts, statistics, pause, quit, restart, kill) and the first half of the
// `system` group (help, health check, update routes, delegation, popup queue).
#include <chrono>
#include <optional>
#include <string>

#include "base/error.hpp"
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

// The `limit` of the logs route: LOGS_DEFAULT_LIMIT when absent, else a whole number of at
// most nine digits with an optional minus sign, spaces around it ignored (0 or less: no line).
Result<int> parse_logs_limit(const std::optional<std::string>& text);

// What the resume route hands the waiting agent: the answer's text, trimmed. No body, a body
// that is not an object and an absent or null text give an empty answer; a text of another
// kind is invalid_input.
struct ResumeAnswer {
    std::string text;
};
Result<ResumeAnswer> parse_resume(const Json& body);

void register_dashboard_routes(App& app);
void register_system_routes(App& app);

}  // namespace orbelo::api
