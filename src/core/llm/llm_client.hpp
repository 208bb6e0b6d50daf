#pragma once
// The one door to a language model: one-message chat, streamed multi-turn chat with tools, the
// next-action step of the agent tool loop, the model choice of agent runs and the LLM
// tie-break between close routing candidates.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/llm/llm_provider.hpp"
#include "core/llm/llm_types.hpp"

namespace orbelo {

// One executed step of the tool loop: action {tool, params} and its text result.
struct ToolStep {
    Json action = Json::object();
    std::string result;
};

// The object the model returns at each turn: reasoning, action {tool, params} or null, done,
// response, delegate {message, reason}. Returned as found, keys unchecked.
using NextAction = Json;

struct TiebreakCandidate {
    std::string id;
    std::string name;
    std::string description;
};

struct ChatOptions {
    std::optional<std::string> system_prompt;
    std::optional<std::string> image_base64;      // PNG screenshot
    std::optional<std::string> reasoning_effort;  // "none", "high" or absent
    std::optional<std::string> model;
};

// A reply with the usage of this very call (other threads' calls never show here).
struct ChatAnswer {
    std::string text;
    std::optional<TokenUsage> usage;
};

struct NextActionRequest {
    std::string user_request;
    std::vector<ToolStep> history;  // oldest first
    std::string observation;
    std::string extra_system;
    std::size_t history_result_limit = 200;
    std::string prompt_id = "agent_iterative_system";
    std::optional<std::string> model_override;
};

struct NextActionAnswer {
    NextAction action;
    std::optional<TokenUsage> usage;
};

inline constexpr std::size_t NEXT_ACTION_HISTORY_STEPS = 5;
inline constexpr std::size_t NEXT_ACTION_OBSERVATION_MAX = 6000;

// Blended US-dollar price per million tokens by model.
const std::map<std::string, double>& price_per_m_usd();

class LLMClient {
public:
    static constexpr const char* MODEL = "mistral-small-2603";
    static constexpr const char* MODEL_MEDIUM = "mistral-medium-2604";
    static constexpr const char* MODEL_LARGE = MODEL;
    static constexpr const char* MODEL_SMALL = MODEL;

    explicit LLMClient(std::string model = MODEL, std::string provider_id = "mistral");
    // With a provider made by the caller (tests, private clients).
    LLMClient(std::string model, std::unique_ptr<LLMProvider> provider);

    const std::string& model() const { return model_; }
    const std::string& provider_id() const { return provider_id_; }
    // Made on first use and kept.
    Result<LLMProvider*> provider();

    Result<ChatAnswer> chat(const std::string& user_message, const ChatOptions& options = {});
    // Events handed on unchanged; a "usage" event updates last_token_usage first.
    Status stream_chat(const std::vector<LLMMessage>& messages, const LLMProvider::StreamOptions& options,
                       const StreamSink& sink);
    // Never fails on a malformed reply (see parse_next_action); provider errors pass through.
    Result<NextActionAnswer> generate_next_action(const NextActionRequest& request);

    // Usage of the last call that reported one, shared by every thread (best effort).
    std::optional<TokenUsage> last_token_usage() const;
    void reset_last_token_usage();

private:
    void set_usage(const std::optional<TokenUsage>& usage);
    std::string model_;
    std::string provider_id_;
    std::mutex provider_mutex_;
    std::unique_ptr<LLMProvider> provider_;
    mutable std::mutex usage_mutex_;
    std::optional<TokenUsage> last_usage_;
};

// The process-wide client: made on the first call; replaced only when another provider id is
// asked for. An existing client is returned whatever `model` says.
std::shared_ptr<LLMClient> get_llm_client(const std::string& model = LLMClient::MODEL,
                                          const std::optional<std::string>& provider_id = {});

// The system and user messages of one next-action turn.
std::vector<LLMMessage> build_next_action_messages(const NextActionRequest& request);
// The object of a model reply: the first ```json block (invalid: {done true, reasoning
// "JSON invalide: ..."}), else the first "{" where an object decodes, else {done true,
// reasoning "Erreur parsing"}. An empty reply counts as "{}".
NextAction parse_next_action(const std::string& reply);

// How usage rows are reported: (usage, model, source label). Default: track_llm_call.
using UsageReporter =
    std::function<void(const std::optional<TokenUsage>&, const std::string& model, const std::string& source)>;
UsageReporter default_usage_reporter();

// A chat through `client` whose usage is reported under `source`; a reporting failure is
// ignored, a call failure returned.
Result<std::string> chat_and_report(LLMClient& client, const UsageReporter& report, const std::string& user_message,
                                    const std::optional<std::string>& system_prompt, const std::string& source);
// The same through the process-wide client.
Result<std::string> chat(const std::string& user_message, const std::optional<std::string>& system_prompt = {},
                         const std::string& source = "util_chat");

// What the model choice of an agent run reads of the agent.
struct AgentModelInputs {
    bool has_connectors = false;
    bool has_required_categories = false;
    std::string llm_tier;
};
struct ModelChoice {
    std::string model;
    std::optional<std::string> reasoning_effort;  // absent, "high" or "none"
    bool operator==(const ModelChoice&) const = default;
};
// Thinking (connectors, categories or tier "thinking") on a hosted backend: the medium model
// without effort; otherwise the default model with "high" when thinking, "none" when not.
ModelChoice resolve_llm_model(const AgentModelInputs& agent, bool hosted);
ModelChoice resolve_llm_model(const AgentModelInputs& agent);  // hosted: is_supabase_configured()

inline constexpr const char* TIEBREAK_MODEL = "mistral-small-2603";
// (user message, system prompt, model) -> reply text.
using TiebreakChatFn = std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)>;
// The default chat of the tie-break through `client`, reporting usage as "router_tiebreak".
TiebreakChatFn tiebreak_chat_through(LLMClient& client, UsageReporter report);
// The chosen candidate id, or nothing; never fails.
std::optional<std::string> tiebreak_with_llm(const std::string& user_input,
                                             const std::vector<TiebreakCandidate>& candidates,
                                             TiebreakChatFn llm_chat_fn = {});

}  // namespace orbelo
