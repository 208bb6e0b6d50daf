#pragma once
// The small JSON routes of the interface's pages: academy progress, lesson completion (with
// its usage row) and the hotkeys the lessons show, the updates badge, the administrators'
// usage statistics read from the hosted backend, and the retired profile routes.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/store/agent.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/backend/account_services.hpp"
#include "core/backend/supabase.hpp"

namespace orbelo {
class ConnectorCatalog;
namespace workspace {
class ProjectStore;
}
}  // namespace orbelo

namespace orbelo::api {

class App;

// What the group acts on besides the api services; empty members take the process-wide ones.
struct UiRoutesContext {
    std::function<std::shared_ptr<const SupabaseClient>()> client;       // default get_supabase
    std::function<std::string()> access_token;                           // default: the account's
    std::function<void(const UsageEvent&)> track_usage;                  // default orbelo::track_usage
    std::function<ConnectorCatalog&()> catalog;                          // default get_connector_catalog
    std::function<std::shared_ptr<workspace::ProjectStore>()> projects;  // default get_project_store
    std::function<Json(const std::string& user_id)> library_data;        // default get_library_data
    std::function<bool()> miniapp_enabled;                               // default is_miniapp_enabled
    std::function<std::chrono::system_clock::time_point()> now;          // default the system clock
};
// Call before the app is built.
void set_ui_routes_context(UiRoutesContext context);

// The agent each lesson's hands-on step uses, by symbolic key: {id, hotkey, name, output_mode};
// keys without a matching agent are absent.
Json academy_hotkeys(const std::vector<Agent>& agents);

struct MonitoringRates {
    double stt_per_min = 0.003;  // US dollars per minute of speech-to-text
    double llm_per_1m = 0.75;    // US dollars per million LLM tokens
    // MISTRAL_STT_COST_PER_MIN and MISTRAL_LLM_COST_PER_1M; a missing or unreadable value
    // keeps its default.
    static MonitoringRates from_env();
};

// The statistics object (configured true) counted on the server or over every row, never on
// one capped page. Fails when the user counts or the usage rows cannot be read.
Result<Json> monitoring_stats(const SupabaseClient& client, const std::string& access_token,
                              std::chrono::system_clock::time_point now, const MonitoringRates& rates);

// UTC, ISO 8601 with an explicit offset ("2026-12-16T14:00:00+00:00").
std::string iso_utc(std::chrono::system_clock::time_point t);

void register_ui_routes(App& app);

}  // namespace orbelo::api
