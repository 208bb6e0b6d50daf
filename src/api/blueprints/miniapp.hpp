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
#include "base/error.hpp"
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

// ---- the request bodies, each read whole before anything is looked up or changed; a refusal
// is invalid_input with the French text the route answers. A null body reads as an empty one,
// a body of another kind than an object is refused.

// POST /api/miniapp/projects: the name and the description, trimmed.
struct NewProjectRequest {
    std::string name;
    std::string description;
};
Result<NewProjectRequest> parse_new_project(const Json& body);

// PATCH /api/miniapp/projects/<id>: the fields given, in the store's shape. `connectors` and
// `artifact_template_ids` are the texts of the lists as sent (the route keeps the known ones);
// `routing_keywords` are trimmed, lower-cased and given once each.
Result<workspace::ProjectConfigUpdate> parse_project_update(const Json& body);

// POST /api/miniapp/projects/<id>/secrets: the secret's id and value, trimmed. `declared`: the
// ids the project's script declares; `reserved`: whether an id names a model provider's key,
// which only the program's settings set.
struct SecretValueRequest {
    std::string id;
    std::string value;
};
Result<SecretValueRequest> parse_secret_value(const Json& body, const std::vector<std::string>& declared,
                                              const std::function<bool(const std::string&)>& reserved);

// POST /api/miniapp/projects/<id>/run: the script's inputs (absent or null: none).
struct RunRequest {
    Json inputs = Json::object();
};
Result<RunRequest> parse_run_request(const Json& body);

// What an upload or a restore grants the script: model access (when it asks for it) and the
// risk of a script judged dangerous. A JSON true or a text reading "true" says yes.
struct ScriptConsent {
    bool grant_llm_access = false;
    bool acknowledge_risk = false;
};
// `fields`: the JSON body, or a form's fields as texts.
Result<ScriptConsent> parse_script_consent(const Json& fields);

// A form's file part: the name the browser sent and the bytes.
struct UploadedFile {
    std::string name;
    std::string bytes;
};
// POST /api/miniapp/projects/<id>/script: the file part when there is one (a .py file, kept
// under a safe name that fits the file system), else the `source` field.
struct ScriptUpload {
    std::string bytes;
    std::string filename = workspace::DEFAULT_SCRIPT_FILENAME;
    ScriptConsent consent;
};
Result<ScriptUpload> parse_script_upload(const Json& fields, const std::optional<UploadedFile>& file = std::nullopt);

// POST /api/miniapp/validate-script: the `source` field.
struct ScriptSourceRequest {
    std::string source;
};
Result<ScriptSourceRequest> parse_script_source(const Json& fields);

void register_miniapp_routes(App& app);
// /v3/scripts, the projects page of the navigation.
void register_scripts_page(App& app);

}  // namespace orbelo::api
