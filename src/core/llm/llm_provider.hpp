#pragma once
// LLM backends: the Mistral AI REST API (chat, function calling, streamed replies, web search
// through vendor agents) and the locally installed `claude` command-line LLM.
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/llm/llm_types.hpp"
#include "core/llm/mistral_api.hpp"

namespace orbelo {

class LLMProvider {
public:
    virtual ~LLMProvider() = default;
    virtual std::string name() const = 0;
    virtual std::string provider_id() const = 0;
    virtual bool is_available() = 0;

    virtual Result<LLMResponse> chat(const std::vector<LLMMessage>& messages,
                                     const std::optional<std::string>& model = {},
                                     const std::optional<std::string>& reasoning_effort = {}) = 0;
    // tool_choice is sent as given ("auto" when absent).
    virtual Result<LLMResponse> chat_with_tools(const std::vector<LLMMessage>& messages,
                                                const std::vector<ToolSchema>& tools,
                                                const std::optional<std::string>& model = {},
                                                const std::optional<std::string>& reasoning_effort = {},
                                                const std::optional<std::string>& tool_choice = {}) = 0;

    struct StreamOptions {
        std::optional<std::string> model;
        std::vector<ToolSchema> tools;
        std::string tool_choice = "auto";
        std::optional<std::string> reasoning_effort;
        // Asked while the answer streams, even while the model is silent; true ends the stream
        // (its result is then kind cancelled, unless it had ended already).
        std::function<bool()> should_stop;
    };
    // Events go to sink as they are made; "done" ends a stream that ended normally.
    // Base behaviour: "{provider_id} ne supporte pas le streaming".
    virtual Status stream_chat(const std::vector<LLMMessage>& messages, const StreamOptions& options,
                               const StreamSink& sink);
};

// Turns stream payloads ("data:" lines, already cut) into events: text deltas, tool calls once
// complete (on finish_reason "tool_calls" or at the end), usage. Pure.
class StreamEventParser {
public:
    explicit StreamEventParser(std::string requested_model) : model_(std::move(requested_model)) {}
    // One payload; false once "[DONE]" was seen (later payloads are ignored) or after a payload
    // that is not a JSON object (`broken()` then tells so).
    bool feed(const std::string& payload, std::vector<LLMStreamEvent>& out);
    // A payload was not a JSON object: the stream cannot be trusted past it.
    bool broken() const { return broken_; }
    // Remaining tool calls, then "done".
    void finish(std::vector<LLMStreamEvent>& out);
    bool ended() const { return ended_; }

private:
    void flush(std::vector<LLMStreamEvent>& out);
    struct Partial {
        std::string id, name, arguments;
    };
    std::string model_;
    std::map<long long, Partial> calls_;
    bool ended_ = false;
    bool broken_ = false;
};

// Waits and limits of the Mistral provider; tests shorten them.
struct MistralRetryPolicy {
    int max_attempts = 3;
    std::chrono::milliseconds backoff_base{1000};      // 1 s, then 2 s
    std::chrono::milliseconds retry_after_cap{10000};  // no wait longer than this
    std::chrono::milliseconds stream_max{300000};      // whole stream
    mistral::Timeouts timeouts{};                      // connect 5 s, read 60 s
    // How a wait is spent (default: sleep on this thread).
    std::function<void(std::chrono::milliseconds)> sleep;
};

inline constexpr std::chrono::seconds WEB_SEARCH_CACHE_TTL{300};
inline constexpr std::size_t WEB_SEARCH_CACHE_MAX = 100;

class MistralProvider : public LLMProvider {
public:
    static constexpr const char* MODEL_FAST = "mistral-small-2603";
    static constexpr const char* MODEL_MEDIUM = "mistral-medium-2604";
    static constexpr const char* MODEL_LARGE = MODEL_FAST;
    static constexpr const char* MODEL_SMALL = MODEL_FAST;

    struct Options {
        std::string model = MODEL_FAST;
        std::string base_url;                          // empty: mistral::base_url()
        std::function<Result<std::string>()> api_key;  // default: require_api_key("mistral")
        std::function<bool()> key_configured;          // default: is_configured("mistral")
        MistralRetryPolicy policy{};
        std::function<std::chrono::system_clock::time_point()> clock;  // web-search cache
    };

    MistralProvider();
    explicit MistralProvider(Options options);

    std::string name() const override { return "Mistral AI"; }
    std::string provider_id() const override { return "mistral"; }
    bool is_available() override;
    const std::string& default_model() const { return options_.model; }

    Result<LLMResponse> chat(const std::vector<LLMMessage>& messages, const std::optional<std::string>& model = {},
                             const std::optional<std::string>& reasoning_effort = {}) override;
    Result<LLMResponse> chat_with_tools(const std::vector<LLMMessage>& messages, const std::vector<ToolSchema>& tools,
                                        const std::optional<std::string>& model = {},
                                        const std::optional<std::string>& reasoning_effort = {},
                                        const std::optional<std::string>& tool_choice = {}) override;
    Status stream_chat(const std::vector<LLMMessage>& messages, const StreamOptions& options,
                       const StreamSink& sink) override;

    Result<std::string> web_search(const std::string& request, const std::optional<std::string>& model = {},
                                   const std::optional<std::string>& system_prompt = {});

    // The request body of a chat completion (exposed for tests).
    Json request_body(const std::vector<LLMMessage>& messages, const std::string& model,
                      const std::optional<std::string>& reasoning_effort, const std::vector<ToolSchema>& tools,
                      const std::optional<std::string>& tool_choice, bool stream) const;

private:
    Result<std::shared_ptr<mistral::Client>> client();
    void wait(std::chrono::milliseconds ms) const;
    std::chrono::milliseconds backoff(int attempt) const;  // attempt from 1
    // Retry-After in whole seconds, capped; nothing when absent or not an integer.
    std::optional<std::chrono::milliseconds> retry_after_wait(const std::string& header) const;
    Result<HttpResponse> post_with_429_retry(mistral::Client& c, const char* path, const Json& body,
                                             const std::string& model);
    Result<std::string> ensure_agent(mistral::Client& c, const std::string& model,
                                     const std::optional<std::string>& system_prompt);
    Status stream_once(mistral::Client& c, const Json& body, const std::string& model, const StreamOptions& options,
                       const StreamSink& sink, bool& emitted);

    Options options_;
    std::mutex mutex_;
    std::shared_ptr<mistral::Client> client_;
    std::string api_key_;  // read once, with the client
    std::map<std::string, std::string> agent_ids_;
    using CacheKey = std::pair<std::string, std::string>;
    struct CacheEntry {
        CacheKey key;
        std::chrono::system_clock::time_point stored;
        std::string text;
    };
    std::list<CacheEntry> cache_;  // oldest first
};

// "Tu es un assistant précis qui effectue des recherches web." + blank line + the
// presentation rule, or the given prompt + blank line + the rule.
std::string web_search_instructions(const std::optional<std::string>& system_prompt);

inline constexpr std::chrono::milliseconds CLAUDE_CLI_TIMEOUT{60000};
inline constexpr std::chrono::milliseconds CLAUDE_CLI_PROBE_TIMEOUT{5000};

class ClaudeCLIProvider : public LLMProvider {
public:
    struct Options {
        std::optional<std::string> search_path;  // PATH text; absent: the process PATH
        std::chrono::milliseconds timeout = CLAUDE_CLI_TIMEOUT;
        std::chrono::milliseconds probe_timeout = CLAUDE_CLI_PROBE_TIMEOUT;
    };
    ClaudeCLIProvider();
    explicit ClaudeCLIProvider(Options options);

    std::string name() const override { return "Claude (CLI)"; }
    std::string provider_id() const override { return "claude-cli"; }
    bool is_available() override;

    Result<LLMResponse> chat(const std::vector<LLMMessage>& messages, const std::optional<std::string>& model = {},
                             const std::optional<std::string>& reasoning_effort = {}) override;
    Result<LLMResponse> chat_with_tools(const std::vector<LLMMessage>& messages, const std::vector<ToolSchema>& tools,
                                        const std::optional<std::string>& model = {},
                                        const std::optional<std::string>& reasoning_effort = {},
                                        const std::optional<std::string>& tool_choice = {}) override;

    // The prompt sent on standard input and the system prompt, from a message list.
    static std::pair<std::string, std::string> flatten(const std::vector<LLMMessage>& messages);

private:
    std::optional<std::filesystem::path> find_cli();
    Options options_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
    std::optional<bool> accepts_prompt_file_;
};

// Provider ids in table order: "mistral", "claude-cli".
std::vector<std::string> provider_ids();
struct ProviderOptions {
    std::optional<std::string> model;  // MistralProvider only; ignored by the CLI provider
};
// A new provider for an id; kind invalid_input "Unknown provider: {id}. Available: {ids}".
// The options are not defaulted: get_provider(id) alone is the API-key registry's look-up.
Result<std::unique_ptr<LLMProvider>> get_provider(const std::string& provider_id, const ProviderOptions& options);
std::vector<ProviderStatus> get_available_providers();

}  // namespace orbelo
