#pragma once
// Installs the library templates assigned to the signed-in account (its own and its
// companies'): agents, groups, connectors and scripted projects. Once per account after a
// sign-in, marked in provision_state.json only when every install went through; on demand
// after joining a company. Connectors it installs start switched off; a script is installed
// only with a valid signature.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/account.hpp"
#include "agents/library/library.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

class AgentManager;
class MCPRegistry;
class ConnectorCatalog;
class SupabaseClient;

inline constexpr const char* PROVISION_STATE_FILENAME = "provision_state.json";
inline constexpr const char* ASSIGNMENTS_RPC = "get_my_assignments";

// What a project or script template hands to the workspace's project store.
struct ProjectTemplate {
    std::string library_id;
    std::string name;
    std::string description;
    long long version = 1;
    std::string script;     // signature already checked
    std::string signature;  // Ed25519, hex: kept with the script and checked again before each run
    int key_version = 1;
    Json launch_modes = Json::array();
};

struct ProvisioningOptions {
    std::filesystem::path data_dir;    // default: the data directory
    std::function<bool()> configured;  // default is_supabase_configured
    // A client for the backend's address and public key; default get_supabase().
    std::function<std::shared_ptr<const SupabaseClient>()> client;
    std::function<AgentManager&()> agents;       // default get_agent_manager
    std::function<MCPRegistry&()> registry;      // default get_mcp_registry
    std::function<ConnectorCatalog&()> catalog;  // default get_connector_catalog
    std::function<ScriptKeys()> script_keys;     // default configured_script_keys
    // The workspace's project store: 1 when created, 0 when a project with this library id
    // exists; nothing installed means this kind is not available here (skipped).
    std::function<Result<int>(const ProjectTemplate&)> install_project;
    std::function<void(const std::string& title, const std::string& message)> notify;
};

class ClientPackProvisioning : public AccountProvisioning {
public:
    explicit ClientPackProvisioning(ProvisioningOptions options = {});

    void install_starter_upgrade() override;
    // Installs the assigned pack once per account.
    void provision_client_pack(const std::string& user_id, const std::string& access_token) override;
    // Installs what is missing, without the once-only marker; the number installed.
    int sync_company_templates(const std::string& access_token) override;

    // The once-only marker of an account (migrating the older markers when found).
    bool is_provisioned(const std::string& user_id);
    std::filesystem::path state_file() const;

    struct RunResult {
        int installed = 0;
        int failed = 0;
    };
    // Fetches the assignments and installs them (no marker). Kind network/http_status when the
    // assignments or the templates could not be read.
    Result<RunResult> install_assigned(const std::string& access_token, const char* log_prefix);
    // One template: 1 installed, 0 skipped; an error when it failed.
    Result<int> install_one_template(const Json& row);

private:
    Status mark_provisioned(const std::string& user_id);
    void tell_user(int count);
    ProvisioningOptions options_;
};

// Installed behind the account's provisioning at start-up.
void install_client_pack_provisioning(ProvisioningOptions options = {});

}  // namespace orbelo
