/*
 * Serves a filtered agent list as JSON. On each request the handler passes the store's agents and
 * the raw `scope` query to the filter, which splits the scope into ids and then walks the agents
 * once. The filter and the splitter work only on their arguments.
 */
#include "api/blueprints/orchestrable.hpp"

#include <algorithm>
#include <functional>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/server.hpp"
#include "base/text.hpp"

namespace orbelo::api {

namespace {

Response handle_orchestrable(const ApiServices& sv, Request& req) {
    return Response::json(orchestrable_agents(sv.agents().list_agents(), req.query("scope").value_or("")));
}

}  // namespace

std::vector<std::string> scope_ids(std::string_view scope) {
    std::vector<std::string> ids;
    std::size_t start = 0;
    // `<=` allows a last pass at the end of the text, where the piece is empty and dropped: "a,
    // b," is cut at 0, 2 and 5 and gives "a" and "b".
    while (start <= scope.size()) {
        std::size_t comma = scope.find(',', start);
        if (comma == std::string_view::npos) comma = scope.size();
        std::string id = trim(scope.substr(start, comma - start));
        if (!id.empty()) ids.push_back(std::move(id));
        start = comma + 1;
    }
    return ids;
}

Json orchestrable_agents(const std::vector<Agent>& agents, const std::string& scope) {
    const std::vector<std::string> ids = scope_ids(scope);
    Json out = Json::array();
    for (const auto& a : agents) {
        if (!a.enabled || a.archived || a.is_orchestrator || !a.requires_voice) continue;
        // No ids means no restriction, so a scope of "," acts like an absent one.
        if (!ids.empty() && std::find(ids.begin(), ids.end(), a.id) == ids.end()) continue;
        out.push_back(a.to_dict());
    }
    return out;
}

void register_orchestrable_routes(App& app) {
    app.router().get("/api/agents/orchestrable", std::bind_front(handle_orchestrable, api_services()));
}

}  // namespace orbelo::api
