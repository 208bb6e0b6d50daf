#pragma once
// The persisted agent record, its chain modules and their dict form (agents.yaml entry, API body).
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

class MCPRegistry;

constexpr int MAX_MODULES = 10;
constexpr int MAX_STEPS = 6;
constexpr int MAX_MODULES_PER_STEP = 4;

// Maps the older tier names ("small", "large") to the current ones.
std::string normalize_tier(const std::string& tier);
// Ranking of connector write risks; an unlisted risk counts 0.
int write_risk_rank(const std::string& risk);

struct AgentModule {
    int id = 1;
    int step = 1;
    std::string name = "Module";
    std::string type = "llm";
    std::vector<std::string> mcps;
    std::string system_prompt;
    std::vector<int> inputs;
    std::string notification;
    bool is_final = false;
    Json options = Json::array();
    std::string agent_id;
    std::string agent_name;
    bool web_search_enabled = false;

    Json to_dict() const;
    // Throws std::invalid_argument when `data` is not a map.
    static AgentModule from_dict(const Json& data);
    bool operator==(const AgentModule&) const = default;
};

struct CategoryResolution {
    std::vector<std::string> mcps;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    bool disabled = false;
};

struct Agent {
    std::string id;
    std::string name;
    std::string hotkey;
    bool enabled = true;
    std::string category;
    std::vector<std::string> mcps;
    std::string system_prompt;
    std::string output_mode = "capsule";
    bool tts_enabled = false;
    bool accepts_followup = false;
    bool capture_selection = true;
    std::string capture_screenshot = "never";
    bool capture_window = true;
    bool is_chain = false;
    std::vector<AgentModule> modules;
    std::vector<int> final_output_modules;
    int step_timeout = 60;
    std::vector<std::string> required_categories;
    std::vector<std::string> preferred_mcps;
    std::string fallback_behavior = "warn";
    bool archived = false;
    bool favorite = false;
    std::string description;
    bool mcp_accessible = false;
    bool orchestrable = false;
    Json permissions = Json::object();
    bool requires_voice = true;
    bool use_llm = true;  // read from older entries only
    std::string llm_tier = "thinking";
    std::string stt_model;
    int max_retries = 1;
    std::string interaction_mode = "none";
    int delegation_timeout = 30;
    bool web_search_enabled = false;
    bool is_orchestrator = false;
    std::string orchestrator_mode = "router";
    std::vector<std::string> orchestrator_scope;
    std::string orchestrator_agent_output = "display";
    bool routing_scope_initialized = false;
    Json mcp_services = Json::object();
    std::vector<std::string> blocked_tools;
    std::vector<std::string> allowed_tools;
    std::string write_mode = "none";
    int max_writes = 1;
    Json mcp_permissions = Json::object();
    // The start-up write-safety defaults were applied once, or the user chose the write mode
    // (at create or update): they are never applied again.
    bool write_defaults_applied = false;
    bool memory_enabled = false;
    std::string memory_write_mode = "none";
    int memory_max_writes = 1;
    std::vector<std::string> routing_keywords;
    std::vector<std::string> script_connectors;
    std::string source = "user";
    std::string library_id;
    int library_version = 0;
    std::string library_prompt_hash;
    bool customized = false;
    std::vector<std::string> removed_children;

    Json to_dict() const;
    // Reads an entry, upgrading older shapes. Throws std::invalid_argument (or a
    // nlohmann type error) on a value it cannot use.
    static Agent from_dict(const Json& data);
    // French error texts; empty when valid or not a chain.
    std::vector<std::string> validate_chain() const;
    CategoryResolution resolve_mcps(const MCPRegistry& registry) const;
    CategoryResolution resolve_mcps() const;
    // Every field equal (JSON maps in the same key order).
    bool operator==(const Agent&) const = default;
};

// Agents read in place: the pointers stay valid as long as the list lives, which keeps
// their owner (the store's published list, a vector of its own) alive.
using SharedAgentList = std::shared_ptr<const std::vector<const Agent*>>;
// The list of `agents`, which it owns.
SharedAgentList share_agent_list(std::vector<Agent> agents);

// Field keys the store lets an update change, in dict order.
const std::vector<std::string>& agent_updatable_fields();
// Sets one field from a dict value, with the same conversions as from_dict.
// Returns false for an unknown key.
bool set_agent_field(Agent& agent, const std::string& key, const Json& value);

// First 16 lower-case hex characters of the SHA-256 of the trimmed prompt.
std::string compute_prompt_hash(const std::string& prompt);
// 8 characters of a random UUID4 text.
std::string new_agent_id();

// One-shot LLM chat: (user message, system prompt, usage source label).
using AgentChatFn =
    std::function<Result<std::string>(const std::string& user, const std::string& system, const std::string& source)>;
// The process-wide LLM layer's one-shot chat.
AgentChatFn default_agent_chat();

// Short description of what an agent does; never throws.
std::string generate_agent_description(const std::string& name, const std::string& prompt,
                                       const AgentChatFn& chat = default_agent_chat());
// Action verbs for keyword routing, with a word fallback; never throws.
std::vector<std::string> generate_routing_keywords(const std::string& name, const std::string& description,
                                                   const std::string& prompt,
                                                   const AgentChatFn& chat = default_agent_chat());
// The fallback alone: words of "{name} {description}" (at most 5).
std::vector<std::string> fallback_routing_keywords(const std::string& name, const std::string& description);
// Write policy suggested by the riskiest connector of the packaged mcp_library.yaml in
// `defaults` (empty: defaults_dir()); an empty object when there is none.
Json suggest_write_defaults(const std::vector<std::string>& mcp_ids, const std::filesystem::path& defaults = {});
// The `library` map of that file (null when it is missing or unreadable), read once for many
// agents, and the suggestion from it.
Json read_write_risk_library(const std::filesystem::path& defaults = {});
Json suggest_write_defaults_from(const std::vector<std::string>& mcp_ids, const Json& library);

// The agent behind the transcription button and "__transcription__": "corrected" picks the
// first agent with an LLM tier, any other mode the first of tier "none"; else the first
// agent; nothing for none.
std::optional<Agent> resolve_transcription_agent(const std::vector<Agent>& agents, const std::string& mic_mode = "raw");

// Raised by the store when a user agent's name is taken; an invalid-input error.
Error DuplicateAgentNameError(const std::string& name);
bool is_duplicate_agent_name_error(const Error& error);

}  // namespace orbelo
