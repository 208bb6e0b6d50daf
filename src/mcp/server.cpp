/*
 * Turns lines of JSON-RPC text into MCP answers and moves them between two file descriptors.
 * serve() reads bytes and a LineReader cuts them into lines; handle_line() parses a line and
 * frames the answer, and handle() decides what that answer is. Tool calls go out through the
 * handler given to the constructor. Work is sequential: a line's answer is written before the next
 * line is handled, so a slow tool holds up what follows.
 */
#include "mcp/server.hpp"

#include <unistd.h>

#include <cerrno>

#include "mcp/jsonrpc.hpp"

namespace orbelo::mcp {

Json text_result(const std::string& text, bool is_error) {
    Json r = {{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}};
    if (is_error) r["isError"] = true;
    return r;
}

McpServer::McpServer(ServerInfo info, std::vector<ServerTool> tools, CallHandler on_call)
    : info_(std::move(info)), tools_(std::move(tools)), on_call_(std::move(on_call)) {}

std::optional<Json> McpServer::handle(const Json& message) {
    // A batch is answered by recursion, item by item and in order. One request and one
    // notification give an array with one answer; a batch that yields no answers, an empty one
    // included, gives nothing.
    if (message.is_array()) {
        Json answers = Json::array();
        for (const auto& item : message)
            if (auto a = handle(item)) answers.push_back(std::move(*a));
        if (answers.empty()) return std::nullopt;
        return answers;
    }
    auto m = decode_rpc(message);
    if (!m) {
        Json id = message.is_object() && message.contains("id") ? message["id"] : Json(nullptr);
        // The sender's id is kept only if it is a string or an integer; 1.5 or an object becomes
        // null.
        if (!id.is_string() && !id.is_number_integer()) id = nullptr;
        return make_error(id, RPC_INVALID_REQUEST, "Invalid Request");
    }
    if (m->kind != RpcMessage::Kind::request) return std::nullopt;
    const Json params = m->params.is_object() ? m->params : Json::object();

    if (m->method == "initialize") {
        std::string asked = json_string(params, "protocolVersion");
        // A supported version is echoed back; otherwise the first entry of the supported list is
        // offered.
        std::string version =
            is_supported_protocol_version(asked) ? asked : std::string(MCP_SUPPORTED_PROTOCOL_VERSIONS[0]);
        Json result = {{"protocolVersion", version},
                       {"capabilities", {{"tools", {{"listChanged", false}}}}},
                       {"serverInfo", {{"name", info_.name}, {"version", info_.version}}}};
        if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
        return make_result(m->id, result);
    }
    if (m->method == "ping") return make_result(m->id, Json::object());
    if (m->method == "tools/list") {
        Json list = Json::array();
        for (const auto& t : tools_)
            list.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
        return make_result(m->id, Json{{"tools", list}});
    }
    if (m->method == "tools/call") {
        auto name = params.find("name");
        if (name == params.end() || !name->is_string())
            return make_error(m->id, RPC_INVALID_PARAMS, "Missing tool name");
        // Absent or wrongly typed arguments become an empty object, so the handler can look up
        // keys without checking the type.
        Json args =
            params.contains("arguments") && params["arguments"].is_object() ? params["arguments"] : Json::object();
        try {
            return make_result(m->id, on_call_(name->get<std::string>(), args));
        } catch (const std::exception& e) {
            // A failing tool is a successful call with an error result, not a JSON-RPC error.
            return make_result(m->id, text_result(e.what(), true));
        }
    }
    return make_error(m->id, RPC_METHOD_NOT_FOUND, "Method not found");
}

std::optional<std::string> McpServer::handle_line(std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return std::nullopt;
    auto parsed = parse_json(line);
    if (!parsed) return frame_line(make_error(nullptr, RPC_PARSE_ERROR, "Parse error"));
    auto answer = handle(*parsed);
    if (!answer) return std::nullopt;
    return frame_line(*answer);
}

namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // The interrupted call wrote nothing, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // write may take only part of the data; the remainder goes round again.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

int McpServer::serve(int in_fd, int out_fd) {
    LineReader reader;
    char buf[64 * 1024];
    bool open = true;
    while (open) {
        ssize_t n = ::read(in_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reader.feed(
            std::string_view(buf, static_cast<std::size_t>(n)),
            [&](std::string_view line) {
                // A failed write clears open, which ends the loop before the next read.
                if (auto answer = handle_line(line); answer && !write_all(out_fd, *answer)) open = false;
            },
            [&](const Error&) {
                if (!write_all(out_fd, frame_line(make_error(nullptr, RPC_INVALID_REQUEST, "Message too long"))))
                    open = false;
            });
    }
    // A last request without its line break is still answered.
    if (open && !reader.pending().empty())
        if (auto answer = handle_line(reader.pending())) write_all(out_fd, *answer);
    return 0;
}

}  // namespace orbelo::mcp
