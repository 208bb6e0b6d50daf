#pragma once
// The records every LLM call speaks: chat-completions messages, tool schemas, replies, token
// usage and stream events.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

// One chat-completions message, passed to the vendor unchanged: {role, content} where content
// is a text or a list of parts; assistant turns may carry tool_calls, tool turns name and
// tool_call_id.
using LLMMessage = Json;

LLMMessage make_message(const std::string& role, const std::string& content);
// A user turn with a PNG screenshot: [{type text}, {type image_url, image_url "data:..."}].
LLMMessage make_image_message(const std::string& text, const std::string& image_base64);

struct ToolSchema {
    std::string name;
    std::string description;
    Json parameters;  // a JSON Schema object; null when missing
    // {type "function", function {name, description, parameters}} with an empty object schema
    // when parameters are missing.
    Json to_vendor() const;
};

struct ToolCall {
    std::string id;  // empty when the vendor sent none
    std::string name;
    Json arguments = Json::object();  // {} when empty or invalid
};

struct TokenUsage {
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    long long total_tokens = 0;  // computed locally
    static TokenUsage of(long long prompt, long long completion) { return {prompt, completion, prompt + completion}; }
    bool operator==(const TokenUsage&) const = default;
};

struct LLMResponse {
    std::string content;
    std::optional<std::vector<ToolCall>> tool_calls;  // absent when no tool was called
    std::optional<Json> raw_response;                 // absent for the command-line provider
    std::optional<TokenUsage> usage;
};

// One item of a stream: {type "text", delta}, {type "tool_call", name, arguments, id},
// {type "usage", prompt_tokens, completion_tokens, model}, {type "done"}.
using LLMStreamEvent = Json;
// Receives each event as soon as it is made; returning false stops the stream.
using StreamSink = std::function<bool(const LLMStreamEvent&)>;

struct ProviderStatus {
    std::string id;
    std::string name;
    bool available = false;
};

// Errors of LLM calls carry the vendor's status as "(429)"; rate limits add
// " [Retry-After=Ns]".
bool is_rate_limit_error(const Error& error);
// "API Mistral saturée, réessayez dans {wait_s}s" (60 when the marker is absent).
std::string format_rate_limit_message(const Error& error);

}  // namespace orbelo
