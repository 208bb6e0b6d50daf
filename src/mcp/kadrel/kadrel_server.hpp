#pragma once
// orbelo-kadrel: the administration MCP server. An outside MCP client starts it; every tool
// becomes one or a few requests to the local HTTP API of the running application, sent with
// the local token, and the API's JSON answer goes back as text. It keeps no data of its own.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "mcp/server.hpp"

namespace orbelo::kadrel_mcp {

namespace fs = std::filesystem;

inline constexpr const char* SERVER_NAME = "orbelo-kadrel";
inline constexpr const char* SERVER_VERSION = "2.0.0";
inline constexpr int DEFAULT_PORT = 5123;
inline constexpr std::chrono::milliseconds API_TIMEOUT{30000};

inline constexpr const char* NOT_RUNNING_TEXT = "Orbelo n'est pas lance. Demarrez l'application Orbelo d'abord.";
inline constexpr const char* TIMEOUT_TEXT = "Timeout: L'API Orbelo ne repond pas.";

// The folders whose .orbelo_port and .orbelo_csrf tell where the application listens, in the
// order they are read: ORBELO_DATA_DIR alone when it is set, else the per-system data folder
// and then the development data folder of the project tree.
std::vector<fs::path> run_file_folders();

// Where the local API listens and the token it expects.
struct ApiEndpoint {
    int port = DEFAULT_PORT;
    std::string token;
    bool operator==(const ApiEndpoint&) const = default;
};

// ORBELO_PORT when it holds a port number, else the first folder whose .orbelo_port holds
// one, else DEFAULT_PORT. The token: ORBELO_CSRF_TOKEN when set, else .orbelo_csrf of the
// folder the port came from, else of the first folder that has one, else empty.
ApiEndpoint discover_endpoint(const std::vector<fs::path>& folders);

// The local server decodes a path and tidies it before routing: a slash or a backslash, even
// encoded, splits it, "." and ".." segments are folded, trailing dots dropped and a control
// character cuts it. An id that would be changed that way is refused: the reason, or nothing.
std::optional<std::string> unsafe_segment_reason(std::string_view id);
// One path segment: everything outside the unreserved characters is percent-encoded.
std::string encode_segment(std::string_view id);

struct LocalApiOptions {
    std::vector<fs::path> folders = run_file_folders();
    std::string host = "localhost";
    std::chrono::milliseconds timeout = API_TIMEOUT;
};

// The request helper: the decoded JSON reply whatever its status, or {ok: false, error}.
// The endpoint is read at start and the token at the first request; after a refusal for the
// token or a refused connection both are read again, and when they changed (the application
// restarted) the request is sent once more.
class LocalApi {
public:
    explicit LocalApi(LocalApiOptions options = {});
    Json call(const std::string& method, const std::string& path, const std::optional<Json>& data = std::nullopt);
    const ApiEndpoint& endpoint() const { return endpoint_; }

private:
    struct Sent;
    Sent send(const std::string& method, const std::string& path, const std::optional<Json>& data);

    LocalApiOptions options_;
    ApiEndpoint endpoint_;
    bool token_read_ = false;
};

// How a table tool builds its request body.
enum class BodyKind {
    none,      // no body
    rest,      // every argument except those of the path
    fields,    // the listed fields
    argument,  // one argument as the whole body
};

struct BodyField {
    const char* key;       // key in the body
    const char* argument;  // argument it comes from
    const char* fallback;  // JSON text used when the argument is absent; nullptr: left out
};

class KadrelServer;
using ComposedTool = Json (KadrelServer::*)(const Json& arguments);
using ReplyShape = Json (*)(Json reply);

// One tool of the list. A composed tool runs its code; any other is one request whose reply,
// reshaped when `shape` is set, is the answer.
struct ToolDef {
    const char* name;
    const char* description;
    const char* schema;  // the inputSchema as JSON text
    const char* method = nullptr;
    const char* path = nullptr;  // "{x}": the argument x, encoded as one segment
    BodyKind body = BodyKind::none;
    std::vector<BodyField> fields = {};
    const char* body_argument = nullptr;  // BodyKind::argument
    const char* flag_query = nullptr;     // "key=arg": "?key=true" when the argument is true
    ReplyShape shape = nullptr;
    ComposedTool composed = nullptr;
};

// The 50 tools, in list order.
const std::vector<ToolDef>& tool_table();
std::vector<mcp::ServerTool> kadrel_tools();
const std::string& kadrel_instructions();

// Checks arguments against a tool's input schema: the text of the first fault, or nothing.
std::optional<std::string> check_arguments(const Json& schema, const Json& arguments);

class KadrelServer {
public:
    explicit KadrelServer(LocalApi& api);
    // The tools/call result of one call.
    Json call(const std::string& name, const Json& arguments);
    // The answer object of one call (before it becomes text).
    Json answer(const ToolDef& tool, const Json& arguments);

    Json list_agents(const Json& args);
    Json create_agent(const Json& args);
    Json create_group(const Json& args);
    Json add_to_group(const Json& args);
    Json remove_from_group(const Json& args);
    Json list_groups(const Json& args);
    Json browse_mcp_library(const Json& args);
    Json install_mcp(const Json& args);
    Json test_mcp(const Json& args);
    Json update_settings(const Json& args);

private:
    Json get(const std::string& path) { return api_.call("GET", path); }
    Json put(const std::string& path, const Json& body) { return api_.call("PUT", path, body); }
    Json post(const std::string& path, const Json& body) { return api_.call("POST", path, body); }
    // Adds agent_id to the group's scope and gives it the group's security and connectors.
    Json join_group(const std::string& group_id, const std::string& agent_id);

    LocalApi& api_;
    std::vector<std::pair<const ToolDef*, Json>> tools_;  // with their parsed schemas
    bool compact_ = false;  // the answer is written without spaces (the compact agent listing)
};

// The list_agents compact listing; the update_agent detach hint.
Json compact_agent_listing(const Json& agents);
Json detach_hint(Json reply);

// The server on stdin and stdout (the "-m orbelo_kadrel_mcp" role).
int run_kadrel_mcp(const std::vector<std::string>& argv);

}  // namespace orbelo::kadrel_mcp
