#pragma once
// GET /api/agents/orchestrable: the agents a group's orchestrator may call.
#include <string>
#include <string_view>
#include <vector>

#include "agents/store/agent.hpp"
#include "base/json.hpp"

namespace orbelo::api {

class App;

// The ids a `scope` query names: comma-separated, each piece trimmed, empty pieces dropped.
std::vector<std::string> scope_ids(std::string_view scope);

// The dict form of the enabled, non-archived, non-orchestrator agents that require voice, in
// store order; `scope` (comma-separated ids, pieces trimmed) keeps only those ids when it
// names at least one.
Json orchestrable_agents(const std::vector<Agent>& agents, const std::string& scope);

void register_orchestrable_routes(App& app);

}  // namespace orbelo::api
