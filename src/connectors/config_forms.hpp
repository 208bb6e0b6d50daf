#pragma once
// Connector configuration forms: the form of a connector (its explicit schema, else one built
// from its kind), its current values, the state of the API keys it links to and its sign-in
// state; and a submitted form checked and applied through the registry.
#include <optional>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/json.hpp"
#include "connectors/mcp_config.hpp"
#include "connectors/registry_hooks.hpp"
#include "core/config/api_keys.hpp"

namespace orbelo {

class MCPRegistry;

inline constexpr std::size_t CONFIG_VALUE_MAX_CHARS = 10000;

struct OAuthStatus {
    bool authenticated = false;
    bool applicable = false;
    std::optional<bool> has_credentials;
    std::optional<bool> needs_setup;
    std::optional<bool> coming_soon;
    std::optional<std::string> message;
    Json to_json() const;  // unset members left out
};

ConfigSchema _generate_default_schema(const MCPConfig& record);
// provider id -> {configured, masked, env_var} for each api_key_link field with a provider.
Json _get_provider_status(const ConfigSchema& schema, ApiKeyManager& keys);
// Local files only; never fails.
OAuthStatus _get_oauth_status(const MCPConfig& record);
// The sign-in state the unique-provider repair and the agents' category resolution go by, read
// from the connector's OAuth status (the built-in mail connectors' "oauth_google" and
// "oauth_microsoft" count as OAuth).
CredentialState credential_state_of(const MCPConfig& record);
// Installs credential_state_of as the process-wide connector credential check.
void install_connector_credential_check();
// (true, "") when every value passes the explicit schema (or there is none).
std::pair<bool, std::string> _validate_config_values(const MCPConfig& record, const Json& values);

// {mcp, schema, current_values, provider_status, oauth_status}; nothing for an unknown id.
// The variable of a connector's key: a provider id in upper case with "_API_KEY", or the
// name itself when the connector names its variable ("BRAVE_API_KEY").
std::string key_variable_for(const std::string& provider);
// The key store's provider of that variable, if any.
std::optional<APIProvider> provider_by_variable(ApiKeyManager& keys, const std::string& wanted);
// The provider a connector's key is saved under: the provider of that id, else the one of its
// variable, else a user-defined provider registered for the connector.
Result<APIProvider> ensure_key_provider(ApiKeyManager& keys, const std::string& wanted,
                                        const std::string& connector_name);

std::optional<Json> get_config_schema(const MCPRegistry& registry, ApiKeyManager& keys, const std::string& mcp_id);
// false for an unknown id; kind invalid_input with the French message for an invalid value,
// before anything changes.
Result<bool> apply_config(MCPRegistry& registry, ApiKeyManager& keys, const std::string& mcp_id, Json values);

}  // namespace orbelo
