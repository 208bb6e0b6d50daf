#pragma once
// The server side shared by the program's own MCP servers: initialisation with
// protocol-version negotiation, tools/list, tools/call and ping over newline-delimited
// JSON-RPC on standard input and output, one message at a time.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace orbelo::mcp {

struct ServerInfo {
    std::string name;
    std::string version;
    std::string instructions;
};

struct ServerTool {
    std::string name;
    std::string description;
    Json input_schema;  // a JSON Schema object
};

// A tools/call answer: one text content item.
Json text_result(const std::string& text, bool is_error = false);

class McpServer {
public:
    // Answers a tools/call: the CallToolResult object. What it throws becomes an error result.
    using CallHandler = std::function<Json(const std::string& name, const Json& arguments)>;

    McpServer(ServerInfo info, std::vector<ServerTool> tools, CallHandler on_call);

    // The answer to one decoded message, nothing for notifications and responses.
    std::optional<Json> handle(const Json& message);
    // The same for one line of input; text that is not JSON-RPC gets an error answer.
    std::optional<std::string> handle_line(std::string_view line);
    // Reads requests from in_fd until it ends, writing answers to out_fd. Returns 0.
    int serve(int in_fd = 0, int out_fd = 1);

private:
    ServerInfo info_;
    std::vector<ServerTool> tools_;
    CallHandler on_call_;
};

}  // namespace orbelo::mcp
