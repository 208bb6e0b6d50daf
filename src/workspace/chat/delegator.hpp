#pragma once
// The one way a delegated tool runs. AgentDelegator turns the user's orchestrable agents, the
// built-in mail connectors, ticket creation in the back office, a project's script and the
// editing of that script into function tools; it says which of them write (and so need the
// user's confirmation), writes the confirmation text of the ticket and of a script edit, and
// runs each call into a ToolResult. It keeps no state: one is made per request. The chat calls
// it through AgentDelegatorProtocol; the agent engine and the automations through the
// engine's ToolDelegation.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/run/tool_delegation.hpp"
#include "agents/store/agent.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "core/llm/llm_types.hpp"
#include "workspace/projects/project.hpp"
#include "workspace/projects/project_store.hpp"
#include "workspace/projects/script_runner.hpp"

namespace orbelo::workspace::chat {

inline constexpr const char* AGENT_TOOL_PREFIX = "agent_";
inline constexpr const char* CONNECTOR_TOOL_PREFIX = "connector_";
inline constexpr const char* SCRIPT_TOOL_PREFIX = "script_";
inline constexpr const char* EDIT_SCRIPT_TOOL_PREFIX = "edit_script_";
inline constexpr const char* TICKET_TOOL = "create_ticket";
// Diff lines shown in the open; the rest of a longer diff is folded below them.
inline constexpr std::size_t PREVIEW_DIFF_LINES = 200;

class AgentDelegatorProtocol {
public:
    virtual ~AgentDelegatorProtocol() = default;
    // The tools offered to the model with this project (or none).
    virtual std::vector<ToolSchema> available_tools(const std::optional<Project>& project) = 0;
    // Delegated failures come back as results with ok false and a French error.
    virtual ToolResult execute(const std::string& tool_name, const Json& arguments,
                               const std::optional<Project>& project) = 0;
    // Whether the call needs the user's confirmation first.
    virtual bool is_write_tool(const std::string& tool_name, const std::optional<Project>& project) = 0;
    // The confirmation text of a ticket or of this project's script edit; nothing otherwise.
    virtual std::optional<std::string> confirm_preview(const std::string& tool_name, const Json& arguments,
                                                       const std::optional<Project>& project) = 0;
    // The name a user knows the tool by (an agent's name); nothing when it has none.
    virtual std::optional<std::string> tool_title(const std::string& tool_name, const std::optional<Project>& project) {
        (void)tool_name;
        (void)project;
        return std::nullopt;
    }
};

// (success, ticket id or French message), as the account's ticket creation answers.
struct TicketReply {
    bool ok = false;
    std::string message;
};

class AgentDelegator final : public AgentDelegatorProtocol, public ToolDelegation {
public:
    // Unset members take the process's managers.
    struct Deps {
        std::function<std::vector<Agent>()> list_agents;
        std::function<std::optional<Agent>(const std::string& id)> get_agent;
        std::function<std::vector<std::string>(const Agent&)> agent_connectors;  // effective ids
        // A silent sub-agent run whose text comes back ("return" output).
        std::function<Result<std::string>(const std::string& instruction, const Agent&)> run_agent;
        std::function<std::shared_ptr<workspace::ProjectStore>()> projects;
        std::function<std::unique_ptr<workspace::ScriptRunnerProtocol>()> runner;
        std::unique_ptr<ToolDelegation> connectors;  // the built-in mail connectors
        std::function<bool()> hosted;                // is_supabase_configured
        std::function<TicketReply(const Json& fields)> create_ticket;
        // SecurityReport of a proposed script and its declared dependencies.
        std::function<Json(const std::string& source, const std::vector<std::string>& dependencies)> assess;
    };
    AgentDelegator();
    explicit AgentDelegator(Deps deps);

    // AgentDelegatorProtocol
    std::vector<ToolSchema> available_tools(const std::optional<Project>& project) override;
    ToolResult execute(const std::string& tool_name, const Json& arguments,
                       const std::optional<Project>& project) override;
    bool is_write_tool(const std::string& tool_name, const std::optional<Project>& project) override;
    std::optional<std::string> confirm_preview(const std::string& tool_name, const Json& arguments,
                                               const std::optional<Project>& project) override;
    std::optional<std::string> tool_title(const std::string& tool_name, const std::optional<Project>& project) override;

    // ToolDelegation (the agent engine): the same dispatch without a project.
    std::vector<ToolSchema> connector_tools() override;
    ToolResult execute(const std::string& tool_name, const Json& arguments) override;
    ToolResult execute_connector(const std::string& short_id, const Json& arguments) override;
    ToolResult execute_script(const orbelo::Project& project, const Json& arguments) override;

    // The script tool of a project whose script exists: its inputs schema from the cached
    // describe (described once, and cached, when nothing is cached yet).
    std::optional<ToolSchema> script_tool(const Project& project);

private:
    std::vector<ToolSchema> agent_tools(const std::optional<Project>& project);
    std::optional<Project> resolve_project(const std::string& project_id, const std::optional<Project>& given);
    ToolResult execute_agent(const std::string& tool_name, const Json& arguments);
    ToolResult execute_edit_script(const Project& project, const Json& arguments);
    ToolResult execute_create_ticket(const Json& arguments);
    std::optional<Json> cached_describe(const Project& project, const fs::path& script);
    void refresh_describe(const std::string& project_id);
    std::string edit_preview(const Project& project, const Json& arguments);

    Deps deps_;
};

// The agent engine's delegation over the process's managers.
std::unique_ptr<ToolDelegation> make_agent_delegator();

// The ticket tool's confirmation text.
std::string ticket_preview(const Json& arguments);
// The script edit's confirmation text for the current and the proposed script.
std::string script_edit_preview(const std::string& current_script, const std::string& proposed_script,
                                const std::string& summary);

}  // namespace orbelo::workspace::chat
