#pragma once
// The agents route group: the agents page, the store's list, create, read, update and delete
// with their body checks, text runs, favourites, archive and restore, the library views and
// installs, and the lists that the capsule, the administration server and MCP callers read.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "agents/store/agent.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::api {

class App;

inline constexpr const char* MCP_REFRESH_SIGNAL_FILE = ".mcp_refresh_signal";
inline constexpr const char* AGENT_CREATE_LIMIT = "20 per minute";
inline constexpr const char* AGENT_RUN_LIMIT = "30 per minute";
inline constexpr const char* LIBRARY_RESET_LIMIT = "10 per minute";

// What the group needs beyond the stores of ApiServices. Empty members take the process-wide
// ones; the hotkey registration map lives with the listener and is installed at start-up.
struct AgentsRouteHooks {
    // Combo -> whether it is bound right now.
    std::function<std::map<std::string, bool>()> hotkey_registration;
    // The runner's synchronous door: (text, agent, via_mcp, output override).
    std::function<Result<std::string>(const std::string&, const Agent&, bool, const std::optional<std::string>&)>
        run_agent_sync;
    // The connector rows offered to agent editing.
    std::function<Json()> available_mcps;
    // (prompt, name) -> a short description.
    std::function<std::string(const std::string&, const std::string&)> describe;
    // Where the packaged library files live (empty: the shipped defaults folder).
    std::filesystem::path defaults_dir;
};

void set_agents_route_hooks(AgentsRouteHooks hooks);

// Rewrites `.mcp_refresh_signal` in `data_dir` with the current Unix time; failures are
// logged and never reach the caller.
void write_mcp_refresh_signal(const std::filesystem::path& data_dir);

void register_agents_routes(App& app);

}  // namespace orbelo::api
