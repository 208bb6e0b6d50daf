#pragma once
// The chat's records: a conversation, a message, the rolling summary kept in a conversation's
// free context, and one streamed event with its framing as a server-sent event.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace orbelo::workspace::chat {

enum class Role { user, assistant, tool, system };
const char* to_string(Role role);
// "user", "assistant", "tool" or "system"; anything else gives the fallback.
Role role_from_text(std::string_view text, Role fallback = Role::assistant);

inline constexpr const char* DEFAULT_CONVERSATION_TITLE = "Nouvelle conversation";
// The one key of `agent_context` the chat writes.
inline constexpr const char* CONTEXT_SUMMARY_KEY = "context_summary";

struct ChatConversation {
    std::string id;
    std::string title;
    std::optional<std::string> user_id;
    Json agent_context = Json::object();
    std::optional<std::string> project_id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    bool archived = false;

    // The eight keys, in this order.
    Json to_json() const;
    // Nothing without an id; other fields take their defaults (a null context gives {}).
    static std::optional<ChatConversation> from_json(const Json& j);
};

struct ChatMessage {
    Role role = Role::assistant;
    std::string content;
    Json metadata = Json::object();
    std::optional<std::string> id;
    std::optional<std::string> created_at;

    ChatMessage() = default;
    ChatMessage(Role r, std::string text, Json meta = Json::object())
        : role(r), content(std::move(text)), metadata(meta.is_object() ? std::move(meta) : Json::object()) {}

    // role, content, metadata, id, created_at.
    Json to_json() const;
    // A missing role is "assistant", a missing content empty, missing metadata {}.
    static ChatMessage from_json(const Json& j);
};

// The rolling summary of older messages, under `context_summary` in `agent_context`.
struct ContextSummary {
    std::string text;
    long long covers_count = 0;  // how many of the oldest eligible messages it accounts for
    std::optional<std::string> updated_at;

    Json to_json() const;
    // Anything but an object gives an empty summary; a bad or negative count gives 0.
    static ContextSummary from_json(const Json& j);
};

// The types of streamed events.
namespace event {
inline constexpr const char* TEXT = "text";
inline constexpr const char* TOOL = "tool";
inline constexpr const char* TITLE = "title";
inline constexpr const char* USAGE = "usage";
inline constexpr const char* FORM = "form";
inline constexpr const char* DASHBOARD = "dashboard";
inline constexpr const char* PROGRESS = "progress";
inline constexpr const char* STEP = "step";
inline constexpr const char* LOG = "log";
inline constexpr const char* ARTIFACT_START = "artifact_start";
inline constexpr const char* ARTIFACT_DELTA = "artifact_delta";
inline constexpr const char* ARTIFACT_END = "artifact_end";
inline constexpr const char* ERROR = "error";
inline constexpr const char* DONE = "done";
}  // namespace event

bool is_stream_event_type(std::string_view type);

struct StreamEvent {
    std::string type;
    Json data = Json::object();

    // {"type": type, then the keys of data in their order}; a "type" key of data is not repeated.
    Json to_json() const;
    // "data: " + to_json() on one line + "\n\n": one chunk of the response body.
    std::string frame() const;
};

StreamEvent text_event(std::string delta);
StreamEvent error_event(std::string message);
// message_id: the stored assistant message's id, or null.
StreamEvent done_event(const std::optional<std::string>& message_id);

// JSON on one line with a blank after each separating comma and colon, non-ASCII kept as it
// is, invalid UTF-8 replaced: {"type": "done", "message_id": null}.
std::string dump_spaced_json(const Json& value);

}  // namespace orbelo::workspace::chat
