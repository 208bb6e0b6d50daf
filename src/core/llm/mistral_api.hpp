#pragma once
// Every call this program makes to the Mistral AI API, in one place: addresses, request
// bodies, answers, and the error texts for the statuses that callers test. Retry policies
// belong to the callers (LLM provider, speech-to-text, embeddings).
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"

namespace orbelo::mistral {

// The public API host; ORBELO_MISTRAL_BASE_URL overrides it. Read from the process
// environment only (never from the .env key store).
inline constexpr const char* DEFAULT_BASE_URL = "https://api.mistral.ai";
inline constexpr const char* BASE_URL_ENV = "ORBELO_MISTRAL_BASE_URL";
// The base address without a trailing "/".
std::string base_url();

inline constexpr const char* CHAT_PATH = "/v1/chat/completions";
inline constexpr const char* AGENTS_PATH = "/v1/agents";
inline constexpr const char* CONVERSATIONS_PATH = "/v1/conversations";
inline constexpr const char* TRANSCRIPTIONS_PATH = "/v1/audio/transcriptions";
inline constexpr const char* EMBEDDINGS_PATH = "/v1/embeddings";
inline constexpr const char* MODELS_PATH = "/v1/models";

inline constexpr const char* EMBED_MODEL = "mistral-embed";
inline constexpr const char* DEFAULT_STT_MODEL = "voxtral-mini-latest";

struct Timeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds read{60000};
};

// ---- chat completions ----------------------------------------------------------------------

struct ChatRequest {
    std::string model;
    Json messages = Json::array();  // chat-completions messages as sent
    std::optional<std::string> reasoning_effort;
    Json tools;                              // null or an array of {type "function", function {...}}
    std::optional<std::string> tool_choice;  // sent with tools ("auto" when absent)
    bool stream = false;
    Json to_json() const;
};

struct ToolCall {
    std::string id;
    std::string name;
    Json arguments = Json::object();  // decoded; {} when missing or invalid
    std::string raw_arguments;
};

struct Usage {
    long long prompt_tokens = 0;
    long long completion_tokens = 0;
    long long total_tokens = 0;
    static std::optional<Usage> from_json(const Json& j);  // nothing when not an object
};

struct ChatReply {
    std::string content;  // text, or the text parts of a list joined
    std::vector<ToolCall> tool_calls;
    std::optional<Usage> usage;
    std::string finish_reason;
};

// The message of the first choice; content given as text or as a list of typed parts.
ChatReply parse_chat_reply(const Json& body);
// "content" as text: a text as is, the "text" of every part of type "text" for a list.
std::string content_text(const Json& content);

// One decoded server-sent chunk of a streamed completion.
struct StreamDelta {
    std::string content;
    Json tool_calls = Json::array();  // the delta's tool_calls as sent
    std::string finish_reason;
    std::optional<Usage> usage;
};
StreamDelta parse_stream_chunk(const Json& chunk);

// Splits a server-sent event stream into its "data:" payloads; "[DONE]" ends it.
class SseReader {
public:
    // Bytes as they arrive; returns the complete payloads found.
    std::vector<std::string> feed(std::string_view bytes);
    bool done() const { return done_; }

private:
    std::string buffer_;
    std::string data_;
    bool done_ = false;
};

// Tool calls of a stream, assembled from their deltas (by index; arguments concatenated).
class ToolCallAssembler {
public:
    void add(const Json& tool_call_deltas);
    std::vector<ToolCall> finish() const;
    bool empty() const { return calls_.empty(); }

private:
    struct Partial {
        long long index = 0;
        std::string id, name, arguments;
    };
    std::vector<Partial> calls_;
};

// ---- status texts ---------------------------------------------------------------------------

// The "message" field of a JSON error body, else the first 200 characters of the body.
std::string error_detail(std::string_view body);

// LLM calls: 400 "Requête invalide (400): {detail}", 401 "Clé API Mistral invalide ou
// expirée (401)", 429 "Quota API dépassé (429): {detail}" + " [Retry-After={v}s]" when the
// header was sent, 503 "Service Mistral indisponible (503): {detail}", else
// "Erreur API Mistral ({status}): {detail}".
std::string llm_status_text(long status, std::string_view body, std::string_view retry_after);
// Speech-to-text: the same except 429 "Quota API dépassé, réessayez dans quelques secondes
// (429): {detail}" (no Retry-After marker) and 503 "Service Mistral temporairement
// indisponible (503): {detail}".
std::string stt_status_text(long status, std::string_view body);

// kind http_status (not_found for 404), message = the status text.
Error status_error(long status, std::string message, std::string_view body);

// ---- the client -----------------------------------------------------------------------------

struct Transcription {
    std::string text;
};

struct ConversationOutput {
    std::string role;
    Json content;  // text or typed parts
};

// Content type of an audio take by its file name: .webm, .mp3, .ogg, else audio/wav.
std::string audio_content_type(std::string_view file_name);

class Client {
public:
    Client(std::string base_url, std::string api_key, Timeouts timeouts = {});

    const std::string& base() const { return base_; }

    // POST of a JSON body to a path of the API, whatever the answer's status.
    Result<HttpResponse> post_json(std::string_view path, const Json& body,
                                   std::optional<std::chrono::milliseconds> read_timeout = {}) const;

    // POST /v1/chat/completions (not streamed); LLM status texts.
    Result<ChatReply> chat(const ChatRequest& request) const;
    // Streamed: on_delta gets each chunk (returns false to stop); the assembled reply is
    // returned at the end. A non-200 answer is an error with the LLM status text.
    Result<ChatReply> stream_chat(const ChatRequest& request,
                                  const std::function<bool(const StreamDelta&)>& on_delta) const;

    // POST /v1/agents -> the new agent's id.
    Result<std::string> create_agent(const std::string& model, const std::string& name, const std::string& instructions,
                                     const Json& tools = Json::array({{{"type", "web_search"}}})) const;
    // POST /v1/conversations -> outputs; kind not_found when the agent is unknown (404).
    Result<std::vector<ConversationOutput>> start_conversation(const std::string& agent_id, const Json& inputs) const;

    // POST /v1/audio/transcriptions (multipart); speech-to-text status texts.
    Result<Transcription> transcribe(const std::string& audio, const std::string& file_name, const std::string& model,
                                     const std::string& language, const std::string& context_bias,
                                     std::optional<std::chrono::milliseconds> read_timeout = {}) const;

    // POST /v1/embeddings -> the first vector; LLM status texts.
    Result<std::vector<double>> embed(const std::string& text, const std::string& model = EMBED_MODEL) const;

    // GET /v1/models: the answer as it is (200 when the key works, 401 when refused).
    Result<HttpResponse> list_models(std::optional<std::chrono::milliseconds> timeout = {}) const;

private:
    HttpRequest request(std::string method, std::string_view path) const;
    std::string base_;
    std::string api_key_;
    Timeouts timeouts_;
};

// Text of the conversation outputs: for a list content the "text" of every "text" part,
// for a text content the text itself when the role is "assistant".
std::string conversation_text(const std::vector<ConversationOutput>& outputs);

}  // namespace orbelo::mistral
