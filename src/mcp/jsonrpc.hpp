#pragma once
// JSON-RPC 2.0 messages of MCP, newline-delimited framing and the server-sent events reader of
// streamable HTTP. Every reader treats malformed, oversized or truncated input as an Error.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::mcp {

// Protocol revisions this program speaks, newest first; the client asks for the first.
inline constexpr const char* MCP_CLIENT_PROTOCOL_VERSION = "2025-06-18";
inline constexpr std::string_view MCP_SUPPORTED_PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                       "2024-11-05"};
bool is_supported_protocol_version(std::string_view version);

// Largest message accepted from a peer (one line, one event, one HTTP body).
inline constexpr std::size_t MCP_MAX_MESSAGE_BYTES = 32u << 20;

// Standard JSON-RPC error codes.
inline constexpr int RPC_PARSE_ERROR = -32700;
inline constexpr int RPC_INVALID_REQUEST = -32600;
inline constexpr int RPC_METHOD_NOT_FOUND = -32601;
inline constexpr int RPC_INVALID_PARAMS = -32602;
inline constexpr int RPC_INTERNAL_ERROR = -32603;

struct RpcMessage {
    enum class Kind { request, notification, response, error };
    Kind kind = Kind::notification;
    Json id;             // number or text; null for notifications
    std::string method;  // requests and notifications
    Json params;         // requests and notifications; null when absent
    Json result;         // responses
    int error_code = 0;  // errors
    std::string error_message;
    Json error_data;
};

// One decoded JSON value (an object or a batch array) into its messages. Kind parse for text
// that is not JSON, invalid_input for JSON that is not a JSON-RPC 2.0 message.
Result<std::vector<RpcMessage>> parse_rpc(std::string_view text);
Result<RpcMessage> decode_rpc(const Json& value);

Json make_request(const Json& id, std::string_view method, const Json& params = nullptr);
Json make_notification(std::string_view method, const Json& params = nullptr);
Json make_result(const Json& id, const Json& result);
Json make_error(const Json& id, int code, std::string_view message);
// The message as one line of compact JSON ending in "\n"; invalid UTF-8 is replaced.
std::string frame_line(const Json& message);

// Splits a byte stream into lines (without "\n" and a trailing "\r"). A line longer than
// max_bytes is reported once as an error and skipped up to its end.
class LineReader {
public:
    explicit LineReader(std::size_t max_bytes = MCP_MAX_MESSAGE_BYTES) : max_(max_bytes) {}
    // Calls on_line for each complete line; on_error for each oversized one.
    void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
              const std::function<void(const Error&)>& on_error);
    // What is left without a final line break (a truncated last line).
    const std::string& pending() const { return buffer_; }

private:
    std::size_t max_;
    std::string buffer_;
    bool skipping_ = false;
};

struct SseEvent {
    std::string event = "message";
    std::string data;
    std::string id;
};

// Server-sent events (text/event-stream): "event:", "data:", "id:", comments, CRLF/LF/CR
// line ends; an event ends at a blank line. An event whose data exceeds max_bytes is
// reported as an error and dropped.
class SseReader {
public:
    explicit SseReader(std::size_t max_bytes = MCP_MAX_MESSAGE_BYTES) : max_(max_bytes) {}
    void feed(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event,
              const std::function<void(const Error&)>& on_error);
    // True when bytes of an unfinished event are held (the stream ended mid-event).
    bool has_partial() const;

private:
    void line(std::string_view text, const std::function<void(const SseEvent&)>& on_event,
              const std::function<void(const Error&)>& on_error);
    std::size_t max_;
    std::string buffer_;
    bool last_was_cr_ = false;
    SseEvent current_;
    bool has_data_ = false;
    bool oversized_ = false;
};

}  // namespace orbelo::mcp
