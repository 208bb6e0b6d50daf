#pragma once
// Publishing to the hosted template library: the route a template author uses from a machine
// that holds the backend's service key, and the upsert it shares with the project routes. A
// template that carries a script is published only with a signature that installs verify.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/library/library.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {
class SupabaseClient;
}

namespace orbelo::api {

class App;

inline constexpr const char* LIBRARY_TEMPLATES_TABLE = "library_templates";
inline constexpr const char* BACKEND_LOCAL_ONLY_MESSAGE = "Supabase non configuré — mode local uniquement";
inline constexpr const char* ADMIN_MISSING_MESSAGE = "Admin Supabase non configuré";

struct LibraryPublishServices {
    std::function<bool()> backend_configured;                      // default is_supabase_configured
    std::function<std::shared_ptr<const SupabaseClient>()> admin;  // default get_supabase_admin
    std::function<std::optional<ScriptSigningKey>()> signing_key;  // default configured_signing_key
    std::function<ScriptKeys()> trusted_keys;                      // default configured_script_keys
};
// Replaces what publishing uses; empty members take the process-wide ones.
void set_library_publish_services(LibraryPublishServices services);
LibraryPublishServices library_publish_services();

struct PublishedTemplate {
    long long version = 0;
    bool created = false;
};
// Reads the row's version (0 when absent), then upserts {id, type, version + 1, data,
// changelog, platform} by id. Two publications at the same moment may write one version.
Result<PublishedTemplate> upsert_template(const SupabaseClient& admin, const std::string& id, const std::string& type,
                                          const Json& data, const std::string& changelog, const std::string& platform);

// The data of a template with its script signed: `signature` and `key_version` set (any given
// ones replaced) when `script` is a non-empty text, the data unchanged otherwise. An error
// with a French message when the script cannot be signed so that installs accept it.
Result<Json> sign_template_script(Json data, const LibraryPublishServices& services);

void register_library_publish_routes(App& app);

}  // namespace orbelo::api
