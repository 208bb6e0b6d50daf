#pragma once
// The process's one MCP client. A single thread, MCP-EventLoop, owns every connector session:
// local connectors as child processes speaking MCP over stdio, remote ones over streamable
// HTTP with a bearer token. Connectors are connected on demand by id (ensure_servers), their
// tools gathered into one registry, offered to the model (get_available_tools,
// get_tools_description) and called with execute_tool, whose answer is always text. An idle
// timer closes connectors unused for a while. Every public operation may be called from any
// thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "core/llm/llm_types.hpp"

namespace orbelo {

namespace fs = std::filesystem;

// Limits. Tests shorten them through MCPClientOptions.
inline constexpr std::chrono::milliseconds MCP_OPERATION_TIMEOUT{60000};
inline constexpr std::chrono::milliseconds MCP_LOOP_START_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds MCP_STOP_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds MCP_JOIN_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds MCP_HTTP_OPEN_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds MCP_HTTP_STEP_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds MCP_HTTP_CLIENT_TIMEOUT{15000};
inline constexpr std::chrono::seconds MCP_GC_INTERVAL{1800};
// How often a waiting caller looks at its stop check.
inline constexpr std::chrono::milliseconds MCP_STOP_CHECK_INTERVAL{50};
// How long the loop, while a caller waits for it or just after it answered one, looks for more
// work before it sleeps in the reactor: a local connector answers within it, a caller's next
// call comes within it, and waking the loop costs as much as the rest of a round trip. (The caller itself sleeps: one
// that spins keeps the loop or the connector from the processor they share on a busy machine.)
inline constexpr std::chrono::microseconds MCP_ANSWER_SPIN{1000};
// What a call ended by its caller's stop check answers (kind cancelled).
inline constexpr const char* MCP_CALL_CANCELLED = "Appel de l'outil interrompu";

// Reasons recorded for a connector that failed in ensure_servers.
inline constexpr const char* MCP_FAIL_AUTH_EXPIRED = "auth_expired";
inline constexpr const char* MCP_FAIL_AUTH_MISSING = "auth_missing";
inline constexpr const char* MCP_FAIL_TIMEOUT = "timeout";
inline constexpr const char* MCP_FAIL_ERROR = "error";

// Idle seconds after which a connected connector is closed; 0 means never.
std::map<std::string, std::chrono::seconds> default_cleanup_rules();

// Outcome of one ensure_servers call: its own failures, never another call's.
struct EnsureServersResult {
    bool all_connected = true;
    std::vector<std::string> failed;             // ids, in the order asked
    std::map<std::string, std::string> reasons;  // id -> reason, for those that have one
};

// What the client needs from the rest of the program; each absent function takes the
// process-wide default (token stores, key store, credential cipher, connector registry).
struct MCPClientOptions {
    fs::path config_file;  // the generated .orbelo-mcp.json; empty: the registry's path
    // Remote connectors: the access token (may refresh over the network) and whether its
    // token file exists.
    std::function<std::optional<std::string>(const std::string&)> load_token;
    std::function<bool(const std::string&)> token_file_exists;
    // A token refused with a 401 although believed valid: refreshed once, then the connection
    // is tried again. Default refresh_token_now_for with the entry's address.
    std::function<std::optional<std::string>(const std::string&)> refresh_token;
    std::function<std::optional<std::string>()> load_ms365_token;
    std::function<Result<std::string>()> fernet_key;
    // A ${NAME} reference in an entry's env expands from the entry's own variables, from the
    // variables every connector is given, then from the key store: the key of the known
    // provider whose variable NAME is, wherever that key is kept. Default: the process-wide
    // key store. The program's own settings and secrets (ORBELO_*, SUPABASE_*, the Google
    // OAuth client, the credential key) never expand this way.
    std::function<std::optional<std::string>(const std::string&)> provider_key;
    // Those of the program's own values that a verified connector needs (the Google OAuth
    // client for google-workspace). Default: the key store's live values.
    std::function<std::optional<std::string>(const std::string&)> program_value;
    // Whether an id is the verified built-in connector of that id (the only ones given the
    // encryption key, the Microsoft 365 token and the program's ORBELO_* variables).
    std::function<bool(const std::string&)> is_verified_builtin;
    // Whether an id's record came with the program, its library or its catalog, not from the
    // user (typed or imported): the condition for the program values it needs.
    std::function<bool(const std::string&)> is_verified_connector;
    // Environment every local connector starts from (an allow-list); default
    // base_child_environment().
    std::function<std::map<std::string, std::string>()> base_environment;
    std::map<std::string, std::chrono::seconds> cleanup_rules = default_cleanup_rules();
    std::chrono::milliseconds gc_interval = MCP_GC_INTERVAL;
    std::chrono::milliseconds operation_timeout = MCP_OPERATION_TIMEOUT;
    std::chrono::milliseconds http_open_timeout = MCP_HTTP_OPEN_TIMEOUT;
    std::chrono::milliseconds http_step_timeout = MCP_HTTP_STEP_TIMEOUT;
    std::chrono::milliseconds stop_timeout = MCP_STOP_TIMEOUT;
    std::chrono::microseconds answer_spin = MCP_ANSWER_SPIN;  // 0: the loop sleeps at once
    // Development run: a missing config_file falls back to this one.
    std::optional<fs::path> fallback_config_file;
    bool packaged = false;  // selects the "config not found" console lines
    // Seconds since the epoch, for last-use times; default the system clock.
    std::function<double()> clock;
};

class MCPClient {
public:
    explicit MCPClient(MCPClientOptions options = {});
    ~MCPClient();
    MCPClient(const MCPClient&) = delete;
    MCPClient& operator=(const MCPClient&) = delete;

    // Only prints that connectors are connected lazily.
    void initialize();
    // Idempotent; starts MCP-EventLoop and arms the idle timer. Kind internal when the loop
    // did not come up.
    Status start();
    // Closes every connector and ends the loop, bounded by stop_timeout plus the join.
    void stop();
    bool started() const;

    // Connects the named connectors that are not connected yet. Kind parse when the
    // configuration file exists but cannot be read; connection failures are values.
    // should_stop: looked at while a connection is made (the process started, its handshake
    // and tool listing); once true that connection is given up (its process ended) and so are
    // the ids after it, all of them in `failed`, none of them counted unreachable.
    using StopCheck = std::function<bool()>;
    Result<EnsureServersResult> ensure_servers(const std::vector<std::string>& server_names,
                                               const StopCheck& should_stop = {});
    // The reasons of the latest ensure_servers of any thread.
    std::map<std::string, std::string> last_failure_reasons() const;
    // id -> reason for every connector whose latest connection attempt (of any call) failed;
    // a later successful connection takes it off.
    std::map<std::string, std::string> unreachable_servers() const;

    // Tools of the connectors in filter_servers (all when empty), registration order. A
    // non-empty allowed_tools keeps only those names and ignores blocked_tools; a blocked
    // pattern ending in "*" removes every name starting with what precedes it.
    std::vector<ToolSchema> get_available_tools(const std::vector<std::string>& filter_servers = {},
                                                const std::vector<std::string>& blocked_tools = {},
                                                const std::vector<std::string>& allowed_tools = {}) const;
    // The same tools as prompt text (fixed French texts for some, some hidden).
    std::string get_tools_description(const std::vector<std::string>& filter_servers = {},
                                      const std::vector<std::string>& blocked_tools = {},
                                      const std::vector<std::string>& allowed_tools = {}) const;
    // Connectors a call may run on; nothing: any connected one. A name offered by several of
    // them belongs to the one among them that registered it last, for describing, executing,
    // the write key and the hints alike.
    using ServerFilter = std::optional<std::vector<std::string>>;

    // The connector the tool runs on: the one that registered it last and is still open.
    std::optional<std::string> get_tool_server(const std::string& tool_name,
                                               const ServerFilter& servers = std::nullopt) const;
    // The annotations of the tool's server for it (null when none or unknown).
    Json get_tool_annotations(const std::string& tool_name, const ServerFilter& servers = std::nullopt) const;
    // The tool's text result; a failure of the tool is a text starting "Error". Kind timeout
    // ("MCP operation timed out after 60.0s", also for a call that stop() ends) or unavailable
    // ("MCP not started. Call start() first.") only. A remote connector whose server forgot
    // the session gets a new one and the call is made again once.
    // timeout: the limit of this call (default operation_timeout). should_stop: looked at while
    // the call waits; once true the call is cancelled on its connector (the server is told)
    // and the answer is kind cancelled, MCP_CALL_CANCELLED.
    Result<std::string> execute_tool(const std::string& tool_name, const Json& arguments,
                                     std::optional<std::chrono::milliseconds> timeout = {},
                                     const ServerFilter& servers = std::nullopt, const StopCheck& should_stop = {});

    // Connected connector ids, in connection order.
    std::vector<std::string> connected_servers() const;
    // Runs the idle check once now (the timer runs it every gc_interval). A connector with a
    // call in flight is never closed by it.
    void run_idle_check();
    // Closes one connector (its tools leave the registry); false when it was not connected.
    bool close_server(const std::string& server_id);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The process-wide client, created, started and initialised on first use.
std::shared_ptr<MCPClient> get_mcp_client();
// Stops the process-wide client and forgets it; nothing when none exists.
void close_mcp();
// Whether a process-wide client exists (without creating one).
bool mcp_client_exists();

}  // namespace orbelo
