#pragma once
// The rules a tool run applies whatever the model says: the French safety block rebuilt before
// each turn, the e-mail cap, the repeat refusal, blocked tools, write detection and write
// policy, loop detection; and the texts that give the model its starting context.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/store/agent.hpp"
#include "base/json.hpp"

namespace orbelo {

inline constexpr int EMAIL_TOOLS_MAX_PER_SESSION = 3;
inline constexpr std::size_t LOOP_RECENT_CALLS = 5;
inline constexpr int LOOP_REPEAT_THRESHOLD = 3;
inline constexpr const char* GLOBAL_WRITE_KEY = "__global__";

const std::vector<std::string>& write_prefixes();
const std::vector<std::string>& repeatable_tools();
const std::vector<std::string>& email_tools();
bool is_repeatable_tool(const std::string& tool);
bool is_email_tool(const std::string& tool);

// What the connector says of a tool (MCP annotations); absent hints say nothing.
struct ToolHints {
    std::optional<bool> read_only;
    std::optional<bool> destructive;
};

// A write: a name starting with one of the write prefixes, or annotations of its server saying
// it changes something (readOnlyHint false, destructiveHint true); a tool annotated read-only is
// never a write. Words inside a name are no guess of either.
bool is_write_tool(const std::string& tool, const ToolHints& hints = {});

// Successful calls per tool, in the order tools first succeeded.
using SuccessCounts = std::vector<std::pair<std::string, int>>;
void count_success(SuccessCounts& counts, const std::string& tool);
int success_count(const SuccessCounts& counts, const std::string& tool);

std::string build_safety_prompt(const Agent* agent, const SuccessCounts& successful_tools, double cost_used_usd,
                                double cost_budget_usd, int email_calls_used);

// "Action bloquée : ..." when a pattern of `blocked` matches; a pattern ending in "*" matches
// the names starting with what precedes the star.
bool matches_blocked(const std::string& tool, const std::vector<std::string>& blocked);

// The refusal of the e-mail cap, the repeat rule or the blocked tools, in that order.
std::optional<std::string> hard_rule_refusal(const std::string& tool, const Agent* agent,
                                             const SuccessCounts& successful_tools, int email_calls_used);

struct WritePolicy {
    std::string mode = "auto";  // "none", "ask", "auto"
    int max_writes = 1;
};
// The permission object of the write key when the agent has one, else the agent's own.
WritePolicy write_policy_for(const Agent& agent, const std::string& write_key);

// The first N of `inputs[N]` in a script, or nothing.
std::optional<int> script_field_index(const std::string& script);

// The call signature used to spot a loop.
std::string call_signature(const std::string& tool, const Json& params);
// Appends the call to `recent` (at most LOOP_RECENT_CALLS kept); the French stop message when
// the same signature now occurs LOOP_REPEAT_THRESHOLD times or more.
std::optional<std::string> detect_loop(const std::string& tool, const Json& params, std::deque<std::string>& recent,
                                       std::size_t max_recent = LOOP_RECENT_CALLS);

// Readable key-value form of tool arguments, cut to `max_chars` code points.
std::string render_arguments(const Json& params, std::size_t max_chars = 200);

// The Google account the Google Workspace connector works for: the one credentials file in
// `credentials_dir` (names with "placeholder" skipped), else GOOGLE_USER_EMAIL.
std::optional<std::string> google_account(const std::string& credentials_dir);

struct InitialContextInputs {
    std::string memory_text;     // empty without memory
    std::string memory_hint;     // the system hint put before the memory text
    std::string safari_context;  // used only for a Safari agent
    std::optional<std::string> google_account;
    std::string default_prompt;  // used when everything else is empty
};
// The context the model sees at the first turn.
std::string build_initial_context(const Agent* agent, const InitialContextInputs& inputs);

bool is_safari_agent(const Agent* agent);

}  // namespace orbelo
