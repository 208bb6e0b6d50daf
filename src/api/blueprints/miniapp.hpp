#pragma once
// The scripted projects route group: the projects pages and the JSON API under /api/miniapp
// to create and configure projects, upload and vet a script (nothing is stored before the
// vetting lets it through), explain, probe and lock it, manage its declared secrets and its
// archived versions, run it from the page with live progress, and publish it to the library.
// Registered only when projects are switched on at start-up; every route answers 404 once
// they are switched off.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/routing/routing_embeddings.hpp"
#include "agents/run/tool_delegation.hpp"
#include "api/blueprints/artifacts.hpp"
#include "base/json.hpp"
#include "core/backend/account_services.hpp"
#include "workspace/projects/project_store.hpp"
#include "workspace/projects/script_runner.hpp"
#include "workspace/projects/script_vetting.hpp"

namespace orbelo {
class SupabaseClient;
}

namespace orbelo::api {

class App;

inline constexpr std::size_t MAX_SCRIPT_BYTES = 1048576;
// An uploaded script's file name, in bytes: the script and the files named after it
// ("<name>.lock.req", "<name>.sig") fit the file system with the temporary name each is
// written under ("<file>.<pid>.<tid>.tmp").
inline constexpr std::size_t MAX_SCRIPT_FILE_NAME_BYTES = MAX_STORED_FILE_NAME_BYTES - (sizeof(".lock.req") - 1);
inline constexpr std::size_t MAX_PROJECT_NAME = 200;
inline constexpr std::size_t MAX_PROJECT_DESCRIPTION = 500;
inline constexpr std::size_t MAX_PROJECT_TEMPLATES = 3;
inline constexpr std::size_t MAX_SECRET_VALUE = 4096;
inline constexpr std::chrono::milliseconds DEPENDENCY_LOCK_TIMEOUT{120000};
// Reading a script's form at upload: its own bound, well below a run's time-out.
inline constexpr std::chrono::milliseconds UPLOAD_DESCRIBE_TIMEOUT{20000};
// A page run: how long one wait for the script's next event lasts, and the time after which
// the page stops waiting for a silent script (the runner's own time-out normally ends it first).
inline constexpr std::chrono::milliseconds RUN_EVENT_WAIT{5000};
inline constexpr std::chrono::milliseconds RUN_STREAM_DEADLINE{600000};
inline constexpr const char* SCRIPTS_BUCKET = "scripts";

struct MiniappRouteServices {
    // Default: the store of the app's data directory.
    std::function<std::shared_ptr<workspace::ProjectStore>()> store;
    // Describe and check; default: a runner with the program's settings.
    std::function<std::unique_ptr<workspace::ScriptRunner>()> runner;
    // The page's runs, each recorded in the project; default: the script tool delegation over
    // the store and the runner above.
    std::function<std::unique_ptr<ToolDelegation>()> delegation;
    workspace::VettingChat chat;  // default: default_vetting_chat()
    workspace::ScanOptions scan;
    std::function<EmbeddingRouter&()> embeddings;  // default: get_embedding_router
    EmbedFn embed;                                 // default: the router's own
    // The artifact templates {id, name, kind}; default: the app's data directory's store.
    std::function<Json()> templates;
    std::function<bool()> backend_configured;                       // default is_supabase_configured
    std::function<std::optional<User>()> current_user;              // default get_current_user
    std::function<std::string()> access_token;                      // default: the account's
    std::function<std::shared_ptr<const SupabaseClient>()> client;  // default get_supabase
    std::function<std::optional<std::filesystem::path>()> uv;       // default: uv on PATH
    // Whether scripts run in their sandbox here; default script_sandbox_available.
    std::function<bool()> sandboxed;
    std::chrono::milliseconds lock_timeout = DEPENDENCY_LOCK_TIMEOUT;
    std::chrono::milliseconds describe_timeout = UPLOAD_DESCRIBE_TIMEOUT;
};
// Replaces what the group uses; empty members take the defaults. Call before the app is built.
void set_miniapp_route_services(MiniappRouteServices services);

// settings.yaml `miniapp.enabled` of that data directory (with the shipped defaults), read now;
// false when unreadable.
bool projects_enabled(const std::filesystem::path& data_dir);

// "Rapport hebdo (v2)" -> "rapport-hebdo-v2"; empty when nothing is left.
std::string library_slug(const std::string& name);
// "cle_api-openai" -> "Cle Api Openai"; the id itself when nothing is left.
std::string secret_label(const std::string& id);
// One server-sent event: "data: " + {type, ...data} + two line feeds.
std::string sse_event(const std::string& type, const Json& data = Json::object());

void register_miniapp_routes(App& app);
// /v3/scripts, the projects page of the navigation.
void register_scripts_page(App& app);

}  // namespace orbelo::api
