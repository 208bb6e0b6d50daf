#pragma once
// What the connector registry needs from components built above or beside it: the connector
// library and catalog, the sign-in status of a connector's configuration form, and the agent
// store. Start-up installs the implementations; until then each answers as an empty library,
// catalog and agent store would, and says so once in the log.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "connectors/mcp_config.hpp"

namespace orbelo {

class ConnectorLibrary {
public:
    virtual ~ConnectorLibrary() = default;
    // The packaged connector library: id -> entry.
    virtual Json local_library() = 0;
    // The remote catalog: id -> entry (may use the network once a day; never fails).
    virtual Json remote_catalog() = 0;
    // A record built from the local library entry of this id, enabled as given; nothing when
    // the library has no such entry.
    virtual std::optional<MCPConfig> install_from_local_library(const std::string& mcp_id, bool enabled) = 0;
    // Brings a library or catalog record up to date with its entry; true when it changed.
    virtual bool sync_library_metadata(MCPConfig& record, const Json& entry) = 0;
};

enum class CredentialState {
    not_applicable,  // the connector needs no sign-in
    has_credentials,
    missing,
    check_failed,
};

class ConnectorAuthStatus {
public:
    virtual ~ConnectorAuthStatus() = default;
    virtual CredentialState credential_state(const MCPConfig& record) = 0;
};

struct AgentConnectorUse {
    std::string id;
    std::string name;
    std::vector<std::string> connectors;
};

class AgentConnectorStore {
public:
    virtual ~AgentConnectorStore() = default;
    virtual std::vector<AgentConnectorUse> list_agents() = 0;
    // Removes the connector id from every agent.
    virtual Status scrub_mcp_from_all_agents(const std::string& mcp_id) = 0;
};

void install_connector_library(std::shared_ptr<ConnectorLibrary> library);
void install_connector_auth_status(std::shared_ptr<ConnectorAuthStatus> status);
void install_agent_connector_store(std::shared_ptr<AgentConnectorStore> store);

// The installed implementation, or the neutral one.
std::shared_ptr<ConnectorLibrary> connector_library();
std::shared_ptr<ConnectorAuthStatus> connector_auth_status();
std::shared_ptr<AgentConnectorStore> agent_connector_store();

}  // namespace orbelo
