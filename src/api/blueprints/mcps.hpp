#pragma once
// The connectors route group: the connections page, reads of the registry, the connector
// library and the remote catalog, switching and re-pinning connectors, custom connectors and
// their configuration, imports, sign-in flows and the administrators' assignments.
#include <filesystem>
#include <functional>
#include <memory>

#include "connectors/sign_in.hpp"

namespace orbelo {
class MCPRegistry;
class MCPClient;
class OAuthFlows;
class SupabaseClient;
class ConnectorCatalog;
class MCPTemplateManager;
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

}  // namespace orbelo::api
