#pragma once
// The process-wide list of connectors: the built-ins, the user file mcps.yaml, the connector
// library and the remote catalog, one provider per e-mail and calendar category. Every change
// writes mcps.yaml (keeping top-level keys it does not manage) and regenerates the client
// configuration .orbelo-mcp.json. Callers get copies and change records only through the
// operations below; an operation whose save fails reports it.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "connectors/mcp_config.hpp"
#include "connectors/registry_hooks.hpp"
#include "core/config/api_keys.hpp"

namespace orbelo {

namespace fs = std::filesystem;

inline constexpr const char* MCPS_FILENAME = "mcps.yaml";
inline constexpr const char* MCP_JSON_FILENAME = ".orbelo-mcp.json";

// "mac" on macOS, "windows" everywhere else.
std::string current_mcp_platform();

// Ids dropped from the user file at load, and ids renamed at load (none today).
const std::vector<std::string>& removed_mcp_ids();
const std::vector<std::pair<std::string, std::string>>& renamed_mcp_ids();

// Environment variables never written to the generated client configuration.
inline constexpr std::array<std::string_view, 4> MCP_JSON_FORBIDDEN_ENV = {
    "ORBELO_FERNET_KEY", "GOOGLE_OAUTH_CLIENT_ID", "GOOGLE_OAUTH_CLIENT_SECRET", "MS365_MCP_OAUTH_TOKEN"};

struct MCPRegistryOptions {
    fs::path mcps_file;      // mcps.yaml
    fs::path mcp_json_file;  // .orbelo-mcp.json
    fs::path defaults_dir;   // the packaged seed mcps.yaml, read when the user file is missing
    std::string platform = current_mcp_platform();
    std::vector<MCPConfig> builtins;
    // Null: the process-wide installed implementation (or its neutral stand-in).
    std::shared_ptr<ConnectorLibrary> library;
    std::shared_ptr<ConnectorAuthStatus> auth_status;
    std::shared_ptr<AgentConnectorStore> agents;
    // API-key providers for ${provider} references; default get_provider.
    std::function<std::optional<APIProvider>(const std::string&)> provider_lookup;
    // Default revoke_token.
    std::function<Result<bool>(const std::string&)> revoke_token;
};

struct CustomConnectorInput {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    Json env = Json::object();
    std::string description;
    std::optional<std::string> config_hint;
    std::optional<std::string> required_api_key;
    std::optional<std::string> auth_type;
    std::vector<CustomParam> custom_params;
    // Connectors that arrive by import start switched off: the user sees their command line
    // and turns them on.
    bool enabled = true;
};

struct DeleteMcpResult {
    bool deleted = false;
    bool token_revoked = false;
    Json agents_affected = Json::array();  // [{id, name}]
    Json to_json() const;
};

enum class UniqueProviderRule { apply, skip };

class MCPRegistry {
public:
    explicit MCPRegistry(MCPRegistryOptions options);

    // Reads everything again (the constructor does it once).
    void load();

    std::vector<MCPConfig> list_all() const;
    // How many connectors are enabled, and how many there are (without copying them).
    std::pair<int, int> enabled_and_total() const;
    std::vector<MCPConfig> list_enabled() const;
    std::optional<MCPConfig> get_mcp(const std::string& mcp_id) const;

    // false for an unknown id; switching on applies the one-provider rule.
    Result<bool> enable(const std::string& mcp_id, bool enabled = true);
    Result<MCPConfig> add_custom(const CustomConnectorInput& input);
    // Fields among name, command, args, env, description, config_hint, required_api_key,
    // auth_type, custom_params. Kind not_found for an unknown id, conflict for a built-in or
    // library one.
    Result<MCPConfig> update_custom(const std::string& mcp_id, const Json& fields);
    // false for an unknown or built-in id.
    Result<bool> delete_custom(const std::string& mcp_id);
    Result<MCPConfig> duplicate_mcp(const std::string& mcp_id, const std::string& new_name = {});
    // Fields among categories, description, permissions, and command and args for a record
    // that is not built-in. No one-provider check.
    Result<MCPConfig> update_mcp_config(const std::string& mcp_id, const Json& fields);
    // Any record, built-in included; a deleted built-in returns at the next load.
    Result<DeleteMcpResult> delete_mcp(const std::string& mcp_id);

    Json get_for_agents() const;
    std::vector<MCPConfig> get_by_category(const std::string& category) const;
    std::vector<MCPConfig> get_enabled_by_category(const std::string& category) const;
    bool has_category(const std::string& category) const;
    std::vector<std::pair<std::string, std::vector<MCPConfig>>> get_categories_with_mcps() const;

    // For the catalog, library install and configuration forms: change one record in place
    // (its id stays), or add or replace a whole one; both check the launch command and save.
    Result<MCPConfig> modify_mcp(const std::string& mcp_id, const std::function<Status(MCPConfig&)>& change);
    Result<MCPConfig> upsert_mcp(MCPConfig record, UniqueProviderRule rule);
    // The one-provider rule for a record just switched on: the ids it disabled (no save).
    std::vector<std::string> apply_unique_provider(const std::string& mcp_id);

    // Holds the registry (re-entrant) across several operations: other callers wait.
    std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mutex_); }

    // Writes mcps.yaml then regenerates the client configuration.
    Status save();
    Status regenerate_mcp_json();

    // The configuration form of a connector and a submitted one applied (config_forms.hpp),
    // with the process-wide API-key store.
    std::optional<Json> get_config_schema(const std::string& mcp_id) const;
    Result<bool> apply_config(const std::string& mcp_id, const Json& values);

    // Turns ${provider id} references into ${ENV_VAR} of that provider.
    Json resolve_env_references(const Json& env) const;

    const MCPRegistryOptions& options() const { return options_; }

private:
    MCPConfig* find_locked(const std::string& mcp_id);
    const MCPConfig* find_locked(const std::string& mcp_id) const;
    std::string free_id_locked(const std::string& base) const;
    std::vector<std::string> unique_provider_locked(const MCPConfig& record);
    Status save_locked();
    Status regenerate_locked();
    Status normalize_params(std::vector<CustomParam>& params, const std::vector<CustomParam>& previous) const;
    void load_locked();
    // The steps of load_locked.
    struct LoadSources;
    void seed_builtins_locked();
    LoadSources load_sources() const;
    void load_entry_locked(const Json& entry, LoadSources& sources, bool& dirty);
    bool migrate_unique_providers_locked();
    std::shared_ptr<ConnectorLibrary> library() const;
    std::shared_ptr<ConnectorAuthStatus> auth_status() const;
    std::shared_ptr<AgentConnectorStore> agents() const;

    MCPRegistryOptions options_;
    mutable std::recursive_mutex mutex_;  // the record list, for a whole operation
    std::vector<MCPConfig> records_;
    // What mcps.yaml holds (as loaded, or last saved): the records go back to it when a save is
    // refused, so that what is shown and started is what is stored.
    std::vector<MCPConfig> stored_records_;
    // mcps.yaml exists but could not be read: the seed is in use, and the file is never saved
    // over until the user changes a connector (it is then set aside first).
    bool unreadable_file_ = false;
    std::vector<std::string> builtin_ids_;
};

// The process-wide registry, created and loaded on first use.
MCPRegistry& get_mcp_registry();
// get_for_agents() of the process-wide registry.
Json get_available_mcps();
// The process-wide default paths.
MCPRegistryOptions default_mcp_registry_options();
// Where the generated client configuration of the process-wide registry goes (creating nothing):
// the data directory a run was given, or a packaged run's; the project root of a development run.
fs::path default_mcp_json_file();
// The user file `mcps_file` read on its own, without loading a registry: when it cannot be
// used it is reported at once (home page and notice), as a registry's load reports it. A file
// already reported is left as reported.
void report_unreadable_mcps_file(const fs::path& mcps_file);

}  // namespace orbelo
