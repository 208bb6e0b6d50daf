/*
 * Converts the chat's records to and from JSON and turns streamed events into server-sent event
 * frames. Reading is lenient: a missing or unusable field falls back to a default, and a
 * conversation without an id is the one input refused outright. Writing keeps a fixed set of keys
 * for each record, with null standing for an absent optional field. Frames take a separate path:
 * an event is merged into one object, then serialized by the recursive spaced writer instead of
 * the library's own compact dump.
 */
#include "workspace/chat/records.hpp"

#include <array>
#include <cmath>

namespace orbelo::workspace::chat {

namespace {

// A stored text field: a text as it is, a number or a boolean as its JSON text; null or
// absent gives nothing.
std::optional<std::string> text_of(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    // An id stored as 42 reads as "42"; an object or array likewise gives its JSON text. The
    // replace handler matters because the default one throws on invalid UTF-8.
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Recurses through objects and arrays to place the blanks after commas and colons, since the
// library's dump offers either no blanks or an indented, multi-line layout. Scalars are left to
// the library, which also handles quoting and escaping.
void dump_into(std::string& out, const Json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            // Wrapping the key in a Json value gives it the same quoting and escaping as a string
            // value.
            out += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace);
            out += ": ";
            dump_into(out, it.value());
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            dump_into(out, item);
        }
        out += ']';
    } else {
        // A number that is not finite becomes null: the browser's JSON reader takes no NaN.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

const char* to_string(Role role) {
    switch (role) {
        case Role::user: return "user";
        case Role::assistant: return "assistant";
        case Role::tool: return "tool";
        case Role::system: return "system";
    }
    // Reached only by a value outside the enumerators, for example one made by a cast.
    return "assistant";
}

// The match is exact and case-sensitive: "User" gives the fallback.
Role role_from_text(std::string_view text, Role fallback) {
    if (text == "user") return Role::user;
    if (text == "assistant") return Role::assistant;
    if (text == "tool") return Role::tool;
    if (text == "system") return Role::system;
    return fallback;
}

Json ChatConversation::to_json() const {
    return Json{{"id", id},
                {"title", title},
                {"user_id", or_null(user_id)},
                {"agent_context", agent_context.is_object() ? agent_context : Json::object()},
                {"project_id", or_null(project_id)},
                {"created_at", or_null(created_at)},
                {"updated_at", or_null(updated_at)},
                {"archived", archived}};
}

std::optional<ChatConversation> ChatConversation::from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    // The id goes through text_of, so a numeric id is accepted and an empty string counts as
    // present.
    auto id = text_of(j, "id");
    if (!id) return std::nullopt;
    ChatConversation c;
    c.id = *id;
    c.title = text_of(j, "title").value_or("");
    c.user_id = text_of(j, "user_id");
    // Anything but an object leaves the default {}, so code using the context can look up keys
    // without checking its type first.
    if (auto it = j.find("agent_context"); it != j.end() && it->is_object()) c.agent_context = *it;
    c.project_id = text_of(j, "project_id");
    c.created_at = text_of(j, "created_at");
    c.updated_at = text_of(j, "updated_at");
    if (auto it = j.find("archived"); it != j.end() && it->is_boolean()) c.archived = it->get<bool>();
    return c;
}

Json ChatMessage::to_json() const {
    return Json{{"role", to_string(role)},
                {"content", content},
                {"metadata", metadata.is_object() ? metadata : Json::object()},
                {"id", or_null(id)},
                {"created_at", or_null(created_at)}};
}

ChatMessage ChatMessage::from_json(const Json& j) {
    ChatMessage m;
    // Unlike a conversation, a malformed message is not refused: it becomes an empty assistant
    // message.
    if (!j.is_object()) return m;
    if (auto role = text_of(j, "role")) m.role = role_from_text(*role);
    m.content = text_of(j, "content").value_or("");
    if (auto it = j.find("metadata"); it != j.end() && it->is_object()) m.metadata = *it;
    m.id = text_of(j, "id");
    m.created_at = text_of(j, "created_at");
    return m;
}

Json ContextSummary::to_json() const {
    return Json{{"text", text}, {"covers_count", covers_count}, {"updated_at", or_null(updated_at)}};
}

ContextSummary ContextSummary::from_json(const Json& j) {
    ContextSummary s;
    if (!j.is_object()) return s;
    s.text = text_of(j, "text").value_or("");
    if (auto it = j.find("covers_count"); it != j.end() && it->is_number()) {
        const double n = it->get<double>();
        // Read as a double so that whole and fractional numbers both work: 12.7 gives 12, -3 keeps
        // 0. The cap at 1e15 comes before the cast because converting a double outside the range
        // of long long is undefined.
        if (std::isfinite(n) && n > 0) s.covers_count = n > 1e15 ? 1000000000000000LL : static_cast<long long>(n);
    }
    s.updated_at = text_of(j, "updated_at");
    return s;
}

bool is_stream_event_type(std::string_view type) {
    // A new event constant must be added here too, and the array size raised, or its type is not
    // recognized.
    static constexpr std::array<std::string_view, 14> types{
        event::TEXT,           event::TOOL,         event::TITLE, event::USAGE, event::FORM,
        event::DASHBOARD,      event::PROGRESS,     event::STEP,  event::LOG,   event::ARTIFACT_START,
        event::ARTIFACT_DELTA, event::ARTIFACT_END, event::ERROR, event::DONE};
    for (auto t : types)
        if (t == type) return true;
    return false;
}

Json StreamEvent::to_json() const {
    // The type goes in first, and the loop skips a "type" key in data, which would otherwise
    // overwrite it.
    Json out{{"type", type}};
    if (data.is_object())
        for (auto it = data.begin(); it != data.end(); ++it)
            if (it.key() != "type") out[it.key()] = it.value();
    return out;
}

// The blank line ends the event for the reader. Line breaks inside strings are escaped by the JSON
// writer, so content cannot end a frame early.
std::string StreamEvent::frame() const { return "data: " + dump_spaced_json(to_json()) + "\n\n"; }

StreamEvent text_event(std::string delta) { return {event::TEXT, Json{{"delta", std::move(delta)}}}; }

StreamEvent error_event(std::string message) { return {event::ERROR, Json{{"message", std::move(message)}}}; }

StreamEvent done_event(const std::optional<std::string>& message_id) {
    return {event::DONE, Json{{"message_id", or_null(message_id)}}};
}

std::string dump_spaced_json(const Json& value) {
    std::string out;
    dump_into(out, value);
    return out;
}

}  // namespace orbelo::workspace::chat
