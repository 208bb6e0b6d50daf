#pragma once
// Runs of the connectors served in process: the built-in Gmail and Outlook mail connectors
// (a keyword shortcut for Gmail digests with no model call, then a streamed function-calling
// loop) and the project scripts an agent lists, as tools of the ordinary tool loop. Both go
// through the workspace's tool delegation (agents/tool_delegation.hpp).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/store/agent.hpp"
#include "agents/run/agent_runner.hpp"
#include "agents/run/tool_delegation.hpp"

namespace orbelo {

inline constexpr int CONNECTOR_MAX_ITER = 5;
inline constexpr const char* GMAIL_CONNECTOR_ID = "orbelo-gmail";
inline constexpr const char* OUTLOOK_CONNECTOR_ID = "orbelo-outlook";
const std::vector<std::string>& builtin_connectors();
extern const char* const CONNECTOR_SYSTEM_NOTE;

bool agent_uses_builtin_connector(const Agent& agent);
// "lire_urgences", "synthese" or nothing, from French keywords of the request.
std::optional<std::string> gmail_digest_action(const std::string& request);
// {periode, scope} of a "synthese" request.
Json gmail_digest_params(const std::string& request);

// True when the agent lists no built-in connector or one of those it lists has a valid token.
bool connector_token_ok(const AgentRunnerServices& services, const Agent& agent);

// The Gmail digest served with no model call, or nothing when the shortcut does not apply.
std::optional<AgentRunOutcome> try_gmail_digest_fastpath(AgentRunner& runner, const std::string& request,
                                                         const Agent& agent, bool is_sub_agent,
                                                         const RunCancel& cancel);
// The streamed function-calling loop over the agent's built-in connectors. The agent's write
// policy (blocked tools, write mode, confirmation, limit) applies to the two write actions.
Result<AgentRunOutcome> run_connector_agent(AgentRunner& runner, const std::string& request, const Agent& agent,
                                            bool is_sub_agent, RunCancel& cancel);

// The description of the agent's script tools and their map; empty without a project store.
std::pair<std::string, ScriptToolMap> script_connector_tools(const AgentRunnerServices& services, const Agent* agent);

struct ScriptToolStep {
    std::string result;
    bool error = false;  // the script failed, or its run was refused
};
// One script tool chosen by the model: confirmation when its permission asks (never cut short
// by a cancel), then the run.
ScriptToolStep run_script_tool(const AgentRunnerServices& services, const Agent& agent, const Project& project,
                               const Json& params, int turn);

}  // namespace orbelo
