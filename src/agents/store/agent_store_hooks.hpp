#pragma once
// What the agent store calls in other agent components (routing embeddings, the global
// routing cache, the agent library, the start-up migrations). Each interface has a neutral
// default; start-up installs the real ones. A store may also be given its own (tests).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/store/agent.hpp"
#include "base/json.hpp"

namespace orbelo {

class AgentManager;

// Routing embeddings of agents and the global routing cache. Calls never fail the store's
// operation: the store catches and logs anything thrown.
class AgentRoutingHooks {
public:
    virtual ~AgentRoutingHooks() = default;
    // Recomputes the agent's routing embedding (network call; run outside the store lock).
    virtual void update_embedding(const Agent& agent) { (void)agent; }
    virtual void remove_embedding(const std::string& agent_id) { (void)agent_id; }
    virtual void invalidate_routing_cache() {}
    // Fills the index for `agents` when any of them is stale; the number embedded (network
    // call; run off the store's load).
    virtual int backfill_embeddings(const std::vector<Agent>& agents) {
        (void)agents;
        return 0;
    }
};

// A library template found for a library id.
struct LibraryTemplate {
    Json definition = Json::object();
    int version = 1;
};

// The agent library as the store needs it.
class AgentLibraryHooks {
public:
    virtual ~AgentLibraryHooks() = default;
    // The library data (empty object when there is none); `user_id` may be empty.
    virtual Json load_library_data(const std::string& user_id) {
        (void)user_id;
        return Json::object();
    }
    // The template of `library_id` in `library_data`, or nothing.
    virtual std::optional<LibraryTemplate> find_template(const std::string& library_id, const Json& library_data) {
        (void)library_id;
        (void)library_data;
        return std::nullopt;
    }
    // An older minimal entry marked `builtin` without a prompt, completed from the packaged
    // library; nothing to read it unchanged.
    virtual std::optional<Json> enrich_builtin_entry(const Json& entry) {
        (void)entry;
        return std::nullopt;
    }
};

// The chain of steps run after a load has read the entries. `entries_changed` tells that
// the reading itself skipped or rewrote entries. The chain owns the save decision; the
// neutral one saves exactly when `entries_changed`.
class AgentMigrationHooks {
public:
    virtual ~AgentMigrationHooks() = default;
    virtual void run_startup_chain(AgentManager& store, bool entries_changed);
};

// Install process-wide implementations; nullptr puts the neutral one back.
void install_agent_routing_hooks(std::shared_ptr<AgentRoutingHooks> hooks);
void install_agent_library_hooks(std::shared_ptr<AgentLibraryHooks> hooks);
void install_agent_migration_hooks(std::shared_ptr<AgentMigrationHooks> hooks);

// The installed implementations (never null).
std::shared_ptr<AgentRoutingHooks> agent_routing_hooks();
std::shared_ptr<AgentLibraryHooks> agent_library_hooks();
std::shared_ptr<AgentMigrationHooks> agent_migration_hooks();

}  // namespace orbelo
