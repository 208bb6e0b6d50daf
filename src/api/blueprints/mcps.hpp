#pragma once
// The connectors route group: the connections page, reads of the registry, the connector
// library and the remote catalog, switching and re-pinning connectors, custom connectors and
// their configuration, imports, sign-in flows and the administrators' assignments.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "connectors/sign_in.hpp"

namespace orbelo {
class MCPRegistry;
class MCPClient;
class OAuthFlows;
class SupabaseClient;
class ConnectorCatalog;
class MCPTemplateManager;
struct MCPConfig;
}  // namespace orbelo

namespace orbelo::api {

class App;

struct ConnectorRouteServices {
    std::function<MCPRegistry&()> registry;                        // default get_mcp_registry
    std::function<OAuthFlows&()> oauth;                            // default get_oauth_flows
    std::function<std::shared_ptr<MCPClient>()> client;            // default get_mcp_client
    std::function<std::shared_ptr<const SupabaseClient>()> admin;  // default get_supabase_admin
    std::function<ConnectorCatalog&()> catalog;                    // default get_connector_catalog
    std::function<MCPTemplateManager&()> templates;                // default get_template_manager
    // The user's home directory (the desktop client's configuration file); default home_dir().
    std::function<std::filesystem::path()> home;
    SignInOptions sign_in;
};

// Replaces what the group uses; empty members take the process-wide ones. Call before the
// app is built.
void set_connector_route_services(ConnectorRouteServices services);
ConnectorRouteServices connector_route_services();

void register_mcps_routes(App& app);

// The desktop client's configuration file under `home` for this system.
std::filesystem::path claude_desktop_config_path(const std::filesystem::path& home);

// ---- the request bodies of the group, each read into its record by one function. A body
// that is not an object is refused as the body reader refuses it ("Corps JSON invalide"), a
// field of the wrong kind with the router's INVALID_FIELD_MESSAGE; the other texts are the
// route's own. The checks run in the order the route has always answered them.

// PUT /api/mcps/config/<server>: the older editor's fields (each one only when sent).
struct ServerEdit {
    std::optional<std::string> description;
    std::optional<std::string> browser;
    std::optional<std::vector<std::string>> folders;
};
Result<ServerEdit> parse_server_edit(const Json& body);

// POST /api/mcps/<id>/toggle.
struct ToggleChoice {
    bool enabled = true;
};
Result<ToggleChoice> parse_toggle(const Json& body);

// POST /api/admin/mcps/assignments.
struct McpAssignment {
    std::string user_id;
    std::string mcp_id;
    std::string reason;
};
Result<McpAssignment> parse_assignment(const Json& body);

// POST /api/mcps/custom: a connector added by hand, its launch checked.
struct CustomConnectorForm {
    std::string name;               // trimmed
    std::string command;            // trimmed
    std::vector<std::string> args;  // each as text
    Json env = Json::object();
    Json custom_params = Json::array();  // as sent, checked; passwords are sealed when stored
    std::string description;
    std::optional<std::string> config_hint;
    std::optional<std::string> required_api_key;
    std::optional<std::string> auth_type;
};
Result<CustomConnectorForm> parse_custom_connector(const Json& body);

// PUT /api/mcps/custom/<id>, read against the stored connector (null: unknown id): a command
// left out is the stored one for the checks, masked environment values keep the stored ones.
struct CustomConnectorEdit {
    // The registry's update fields as sent (name, command, args, description, config_hint,
    // required_api_key, auth_type, env).
    Json fields = Json::object();
    // As sent, checked; passwords are sealed against the stored ones.
    std::optional<Json> custom_params;
};
Result<CustomConnectorEdit> parse_custom_edit(const Json& body, const MCPConfig* stored);

// PUT /api/mcps/<id>/config: the submitted form, under "values" or as the body itself.
struct ConfigValues {
    Json values = Json::object();
};
Result<ConfigValues> parse_config_values(const Json& body);

// PUT /api/mcps/<id>/permissions: permission id -> allowed.
struct PermissionsEdit {
    Json permissions = Json::object();
};
Result<PermissionsEdit> parse_permissions(const Json& body);

// POST /api/mcps/<id>/duplicate: empty name for the registry's "<name> (copie)".
struct DuplicateRequest {
    std::string name;  // trimmed
};
Result<DuplicateRequest> parse_duplicate(const Json& body);

// POST /api/mcps/import-json: a server pasted as the desktop client writes it, under
// "config", and the name it is given (else one drawn from its package, else its command).
struct PastedServer {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    Json env = Json::object();
};
Result<PastedServer> parse_pasted_server(const Json& body);

// POST /api/mcps/import-claude: the server keys chosen (entries that are not text are passed over).
struct DesktopImportChoice {
    std::vector<std::string> ids;
};
Result<DesktopImportChoice> parse_desktop_import(const Json& body);

// POST /api/mcps/complete-setup: the connectors kept on, sorted, each once.
struct SetupChoice {
    std::vector<std::string> mcps;
};
Result<SetupChoice> parse_setup_choice(const Json& body);

}  // namespace orbelo::api
