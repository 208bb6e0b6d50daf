#pragma once
// Checks of agent bodies sent to the agents routes (and to the configuration import): plain
// functions over JSON that return the text to answer with 400, or nothing when valid; and the
// agents routes' bodies parsed, with those checks, into what each route hands on.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/store/agent.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::api {

// Accepted value sets.
const std::vector<std::string>& valid_output_modes();                // paste, capsule
const std::vector<std::string>& valid_write_modes();                 // ask, auto, none
const std::vector<std::string>& valid_update_tiers();                // fast, large, small, thinking
const std::vector<std::string>& valid_capture_screenshot();          // never, auto, always
const std::vector<std::string>& valid_orchestrator_agent_outputs();  // libre, return, display
const std::vector<std::string>& valid_interaction_modes();           // none, text
const std::vector<std::string>& valid_stt_models();                  // the voxtral models and ""

inline constexpr int MAX_WRITES_MIN = 1;
inline constexpr int MAX_WRITES_MAX = 6;
inline constexpr int MAX_RETRIES_MAX = 5;
inline constexpr std::size_t TOOL_PATTERNS_MAX = 50;
inline constexpr std::size_t TOOL_PATTERN_MAX_CHARS = 100;
inline constexpr std::size_t AGENT_NAME_MAX_CHARS = 200;
inline constexpr std::size_t AGENT_PROMPT_MAX_CHARS = 10000;
inline constexpr std::size_t CREATE_MAX_MODULES = 20;
inline constexpr std::size_t ROUTING_KEYWORDS_MAX = 20;
inline constexpr std::size_t ROUTING_KEYWORD_MAX_CHARS = 50;

// A JSON string among `values`.
bool is_one_of(const Json& value, const std::vector<std::string>& values);
// A JSON integer (not a boolean, not a fraction) within [lo, hi].
bool is_int_between(const Json& value, long long lo, long long hi);

// Per-connector permissions: an object of {write_mode (default "auto"), max_writes
// (default 1)} by connector id.
std::optional<std::string> check_mcp_permissions(const Json& value);
// A list of at most 50 strings of at most 100 characters; `field` names the list in the
// messages ("blocked_tools" or "allowed_tools").
std::optional<std::string> check_tool_patterns(const Json& value, std::string_view field = "blocked_tools");

// max_retries as an integer: a number truncated toward zero, a string spelling an integer.
// On success `out` holds the value; else the message (not an integer / out of 0..5).
std::optional<std::string> check_max_retries(const Json& value, int& out);

// A hotkey given to an update: at least one modifier before the key.
std::optional<std::string> check_hotkey_modifiers(const std::string& hotkey);

// The field checks of a create body, in their order (name, prompt, output mode, retries,
// write mode, writes, permissions, tool patterns, modules); absent fields take their
// defaults. The body must be an object.
std::optional<std::string> validate_agent_create(const Json& body);
// The field checks of an update body, in their order, for the keys present (the hotkey's
// holder is the caller's check).
std::optional<std::string> validate_agent_update(const Json& body);

// ---- the agents routes' bodies. A refusal is an invalid_input error whose message is the
// text answered (400); the checks run in the order the functions above name, the first
// failing one answers.

// What a create body is completed and checked with, besides itself.
struct AgentCreateContext {
    // The hotkeys pool: a new agent may take one of these whatever the binding rule says.
    std::vector<std::string> pool_keys;
    // The write policy these connectors suggest (suggest_write_defaults); empty: none.
    std::function<Json(const std::vector<std::string>& connectors)> write_policy;
};
// POST /api/agents.
struct AgentCreate {
    std::string name = "Nouvel Agent";
    // The other fields in the store's dict form (create_agent): the body's, their defaults, the
    // thinking tier when connectors, a chain or an orchestrator need it, and the connectors'
    // write policy when the body chose no write mode.
    Json fields = Json::object();
};
// A missing or empty body, validate_agent_create, a name that is not text, a new hotkey that
// would swallow typing elsewhere (hotkey_refusal).
Result<AgentCreate> parse_agent_create(const Json& body, const AgentCreateContext& context = {});

// What an update body is checked against.
struct AgentUpdateContext {
    std::string id;               // the agent the path names
    std::optional<Agent> stored;  // that agent as stored; none for an unknown id
    SharedAgentList agents;       // the store's list (null: none), for a hotkey's holder
};
// PUT /api/agents/<id>.
struct AgentUpdate {
    // The keys an update takes that the body holds (others are ignored); a hotkey that is
    // not truthy becomes "", max_retries an integer, and the tier "thinking" when the agent
    // as it will be needs it.
    Json fields = Json::object();
    // A library agent's prompt changed without confirm_detach: answered 409, nothing stored.
    bool detach_required = false;
};
// A missing or empty body; a hotkey that is not text, lacks a modifier, would swallow typing
// (unless the agent holds it already) or another agent holds; validate_agent_update.
Result<AgentUpdate> parse_agent_update(const Json& body, const AgentUpdateContext& context);

// POST /api/agents/<id>/run. A body that is not an object counts as an empty one.
struct AgentRun {
    std::string text;  // trimmed, never empty
    bool via_mcp = false;
    bool also_output = false;  // the agent's own output as well as the answer
};
Result<AgentRun> parse_agent_run(const Json& body);

// POST /api/agents/generate-description. A body that is not an object counts as an empty one.
struct DescriptionRequest {
    std::string system_prompt;  // never empty, at most AGENT_PROMPT_MAX_CHARS characters
    std::string name;
};
Result<DescriptionRequest> parse_description_request(const Json& body);

}  // namespace orbelo::api
