/*
 * Turns JSON text into checked JSON-RPC messages, builds outgoing ones, and cuts incoming byte
 * streams into lines or server-sent events. Text enters through parse_rpc, which checks its size,
 * parses it and passes each message to decode_rpc; rejections come back as values in the Result.
 * The two stream readers report through callbacks instead, and keep unfinished input between feed
 * calls, so the chunks of one stream must go to the same reader in order. The functions that build
 * messages do not check their arguments.
 */
#include "mcp/jsonrpc.hpp"

#include <algorithm>

namespace orbelo::mcp {

bool is_supported_protocol_version(std::string_view version) {
    return std::find(std::begin(MCP_SUPPORTED_PROTOCOL_VERSIONS), std::end(MCP_SUPPORTED_PROTOCOL_VERSIONS), version) !=
           std::end(MCP_SUPPORTED_PROTOCOL_VERSIONS);
}

namespace {

// Fractional numbers are refused: 7 and "7" pass, 7.5 does not. Null is refused too, and the one
// place that tolerates it tests for it separately.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

tl::unexpected<Error> bad(std::string detail) {
    return fail(ErrorKind::invalid_input, "Message MCP invalide", std::move(detail));
}

}  // namespace

Result<RpcMessage> decode_rpc(const Json& v) {
    if (!v.is_object()) return bad("not an object");
    auto ver = v.find("jsonrpc");
    if (ver == v.end() || !ver->is_string() || ver->get<std::string>() != "2.0") return bad("jsonrpc is not \"2.0\"");
    RpcMessage m;
    auto method = v.find("method");
    auto id = v.find("id");
    if (method != v.end()) {
        if (!method->is_string()) return bad("method is not a string");
        m.method = method->get<std::string>();
        if (auto p = v.find("params"); p != v.end()) {
            if (!p->is_object() && !p->is_array()) return bad("params is not structured");
            m.params = *p;
        }
        // The presence of the key decides, not its value: a method with "id": null is rejected as
        // a bad id rather than taken for a notification.
        if (id == v.end()) {
            m.kind = RpcMessage::Kind::notification;
        } else {
            if (!valid_id(*id)) return bad("bad id");
            m.kind = RpcMessage::Kind::request;
            m.id = *id;
        }
        return m;
    }
    if (id == v.end()) return bad("neither method nor id");
    // Null is let through here for error replies, whose sender may not have been able to read the
    // request's id; a result with a null id is refused below.
    if (!valid_id(*id) && !id->is_null()) return bad("bad id");
    m.id = *id;
    auto result = v.find("result");
    auto error = v.find("error");
    // Presence is tested, not value, so "result": null is a valid response. Having both keys, or
    // neither, falls through to the last return.
    if (result != v.end() && error == v.end()) {
        if (id->is_null()) return bad("result without id");
        m.kind = RpcMessage::Kind::response;
        m.result = *result;
        return m;
    }
    if (error != v.end() && result == v.end()) {
        if (!error->is_object()) return bad("error is not an object");
        auto code = error->find("code");
        auto message = error->find("message");
        if (code == error->end() || !code->is_number_integer()) return bad("error without code");
        m.kind = RpcMessage::Kind::error;
        long long c = code->get<long long>();
        // The range is checked before narrowing: 3000000000 does not fit in 32 bits and becomes
        // RPC_INTERNAL_ERROR instead of a wrapped number.
        m.error_code = c < INT32_MIN || c > INT32_MAX ? RPC_INTERNAL_ERROR : static_cast<int>(c);
        m.error_message = message != error->end() && message->is_string() ? message->get<std::string>() : std::string();
        if (auto d = error->find("data"); d != error->end()) m.error_data = *d;
        return m;
    }
    return bad("response needs exactly one of result and error");
}

Result<std::vector<RpcMessage>> parse_rpc(std::string_view text) {
    if (text.size() > MCP_MAX_MESSAGE_BYTES)
        return fail(ErrorKind::invalid_input, "Message MCP trop long", "oversized message");
    auto parsed = parse_json(text);
    if (!parsed) return tl::unexpected(parsed.error());
    std::vector<RpcMessage> out;
    if (parsed->is_array()) {
        if (parsed->empty()) return bad("empty batch");
        // One bad item rejects the whole batch, and the messages decoded before it are dropped.
        for (const auto& item : *parsed) {
            auto m = decode_rpc(item);
            if (!m) return tl::unexpected(m.error());
            out.push_back(std::move(*m));
        }
        return out;
    }
    auto m = decode_rpc(*parsed);
    if (!m) return tl::unexpected(m.error());
    out.push_back(std::move(*m));
    return out;
}

Json make_request(const Json& id, std::string_view method, const Json& params) {
    Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // A null params is left out, because decode_rpc accepts only an object or an array under that
    // key.
    if (!params.is_null()) m["params"] = params;
    return m;
}

Json make_notification(std::string_view method, const Json& params) {
    Json m = {{"jsonrpc", "2.0"}, {"method", method}};
    if (!params.is_null()) m["params"] = params;
    return m;
}

Json make_result(const Json& id, const Json& result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}; }

Json make_error(const Json& id, int code, std::string_view message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

std::string frame_line(const Json& message) {
    // dump never writes a raw line break inside a compact document.
    std::string s = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    s.push_back('\n');
    return s;
}

void LineReader::feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line,
                      const std::function<void(const Error&)>& on_error) {
    // Each pass consumes one line end or the rest of the chunk. Fed "ab" and then "c\nd", the
    // reader emits "abc" and keeps "d".
    while (!bytes.empty()) {
        auto nl = bytes.find('\n');
        std::string_view part = bytes.substr(0, nl);
        // The rest of a line already reported in an earlier call is thrown away up to its line
        // break, without a second error.
        if (skipping_) {
            if (nl == std::string_view::npos) return;
            skipping_ = false;
            bytes.remove_prefix(nl + 1);
            continue;
        }
        // Testing before appending keeps the buffer within max_. A "\r" still counts here: with
        // max_ at 4, "abcd\r\n" is refused.
        if (buffer_.size() + part.size() > max_) {
            buffer_.clear();
            on_error(Error(ErrorKind::invalid_input, "Message MCP trop long", "oversized line"));
            if (nl == std::string_view::npos) {
                skipping_ = true;
                return;
            }
            bytes.remove_prefix(nl + 1);
            continue;
        }
        if (nl == std::string_view::npos) {
            buffer_.append(part);
            return;
        }
        buffer_.append(part);
        if (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
        std::string line = std::move(buffer_);
        buffer_.clear();
        bytes.remove_prefix(nl + 1);
        on_line(line);
    }
}

bool SseReader::has_partial() const { return !buffer_.empty() || has_data_; }

void SseReader::line(std::string_view text, const std::function<void(const SseEvent&)>& on_event,
                     const std::function<void(const Error&)>& on_error) {
    if (text.empty()) {
        if (oversized_) {
            on_error(Error(ErrorKind::invalid_input, "Événement SSE trop long", "oversized event"));
        } else if (has_data_) {
            // Every data line was stored with a "\n", so the last one is removed: lines "a" and
            // "b" give "a\nb".
            if (!current_.data.empty() && current_.data.back() == '\n') current_.data.pop_back();
            on_event(current_);
        }
        std::string last_id = current_.id;
        current_ = SseEvent{};
        current_.id = last_id;  // the last event id persists
        has_data_ = false;
        oversized_ = false;
        return;
    }
    if (text.front() == ':') return;  // comment
    std::string_view field = text, value;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        field = text.substr(0, colon);
        value = text.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
        if (oversized_) return;
        // The added line break counts: with max_ at 3, "ab" fits and "abc" does not.
        if (current_.data.size() + value.size() + 1 > max_) {
            oversized_ = true;
            current_.data.clear();
            return;
        }
        current_.data.append(value);
        current_.data.push_back('\n');
        has_data_ = true;
    } else if (field == "event") {
        current_.event = value.empty() ? "message" : std::string(value);
    } else if (field == "id") {
        if (value.find('\0') == std::string_view::npos) current_.id = std::string(value);
    }
    // "retry" and unknown fields are ignored.
}

void SseReader::feed(std::string_view bytes, const std::function<void(const SseEvent&)>& on_event,
                     const std::function<void(const Error&)>& on_error) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        // A CR ends the line at once, so this flag must survive between calls; otherwise a CRLF
        // split over two chunks would yield an extra blank line and end the event early.
        if (c == '\n' && last_was_cr_) {
            last_was_cr_ = false;
            continue;  // the LF of a CRLF
        }
        last_was_cr_ = c == '\r';
        if (c == '\r' || c == '\n') {
            std::string text = std::move(buffer_);
            buffer_.clear();
            line(text, on_event, on_error);
            continue;
        }
        // The flag stays set until the next blank line, where line() reports one error in place of
        // the event.
        if (buffer_.size() >= max_) {
            // A single line beyond the limit: drop it and the event it belongs to.
            oversized_ = true;
            continue;
        }
        buffer_.push_back(c);
    }
}

}  // namespace orbelo::mcp
