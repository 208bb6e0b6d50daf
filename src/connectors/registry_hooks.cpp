/*
 * Holds one replaceable implementation per hook and falls back to a neutral object while the slot
 * is null. Install calls and getters share hooks_mutex, so a getter sees either the old pointer or
 * the new one. Getters return a shared_ptr copy: a caller keeps its implementation alive after a
 * replacement, and must ask again to get the new one.
 */
#include "connectors/registry_hooks.hpp"

#include <atomic>
#include <mutex>

#include "base/installed_interfaces.hpp"
#include "base/log.hpp"

namespace orbelo {

namespace {

// exchange returns the previous value, so of several concurrent callers exactly one sees false and
// logs. The flag belongs to the object: the library methods that share it log one line between
// them.
void note_neutral(std::atomic<bool>& said, const char* what) {
    if (!said.exchange(true)) get_logger("mcps")->info("[mcps] aucun {} installé: réponse neutre", what);
}

class NeutralLibrary final : public ConnectorLibrary {
public:
    Json local_library() override {
        note_neutral(said_, "catalogue de connecteurs");
        return Json::object();
    }
    Json remote_catalog() override {
        note_neutral(said_, "catalogue de connecteurs");
        return Json::object();
    }
    std::optional<MCPConfig> install_from_local_library(const std::string&, bool) override {
        note_neutral(said_, "catalogue de connecteurs");
        return std::nullopt;
    }
    // Returns false because the record was left as it was; this one does not log.
    bool sync_library_metadata(MCPConfig&, const Json&) override { return false; }

private:
    std::atomic<bool> said_{false};
};

class NeutralAuthStatus final : public ConnectorAuthStatus {
public:
    CredentialState credential_state(const MCPConfig&) override {
        note_neutral(said_, "statut de connexion");
        return CredentialState::not_applicable;
    }

private:
    std::atomic<bool> said_{false};
};

class NeutralAgentStore final : public AgentConnectorStore {
public:
    std::vector<AgentConnectorUse> list_agents() override {
        note_neutral(said_, "magasin d'agents");
        return {};
    }
    // There is no agent to edit, so the default Status is returned.
    Status scrub_mcp_from_all_agents(const std::string&) override {
        note_neutral(said_, "magasin d'agents");
        return {};
    }

private:
    std::atomic<bool> said_{false};
};

std::mutex hooks_mutex;
std::shared_ptr<ConnectorLibrary> installed_library;
std::shared_ptr<ConnectorAuthStatus> installed_status;
std::shared_ptr<AgentConnectorStore> installed_agents;

}  // namespace

// Passing null empties the slot, and the next getter call answers with the neutral object again.
void install_connector_library(std::shared_ptr<ConnectorLibrary> library) {
    std::lock_guard lock(hooks_mutex);
    note_interface_installed("connector_library", library != nullptr);
    installed_library = std::move(library);
}

void install_connector_auth_status(std::shared_ptr<ConnectorAuthStatus> status) {
    std::lock_guard lock(hooks_mutex);
    note_interface_installed("connector_auth_status", status != nullptr);
    installed_status = std::move(status);
}

void install_agent_connector_store(std::shared_ptr<AgentConnectorStore> store) {
    std::lock_guard lock(hooks_mutex);
    note_interface_installed("agent_connector_store", store != nullptr);
    installed_agents = std::move(store);
}

std::shared_ptr<ConnectorLibrary> connector_library() {
    // Built once, on the first call, so each fallback returns the same object and its said_ flag
    // lasts across calls.
    static auto neutral = std::make_shared<NeutralLibrary>();
    std::lock_guard lock(hooks_mutex);
    return installed_library ? installed_library : neutral;
}

std::shared_ptr<ConnectorAuthStatus> connector_auth_status() {
    static auto neutral = std::make_shared<NeutralAuthStatus>();
    std::lock_guard lock(hooks_mutex);
    return installed_status ? installed_status : neutral;
}

std::shared_ptr<AgentConnectorStore> agent_connector_store() {
    static auto neutral = std::make_shared<NeutralAgentStore>();
    std::lock_guard lock(hooks_mutex);
    return installed_agents ? installed_agents : neutral;
}

}  // namespace orbelo
