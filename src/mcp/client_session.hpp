#pragma once
// The client side of an MCP session on an Asio event loop: a transport (a child process over
// stdio, or streamable HTTP) and the request/response bookkeeping, initialisation with
// protocol-version negotiation, tool listing and tool calls. Everything here runs on the
// loop's one thread; coroutines are cancelled through Asio's cancellation slots.
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "mcp/jsonrpc.hpp"

namespace orbelo::mcp {

// What a failed step throws on the loop; the text says what happened.
class McpError : public std::runtime_error {
public:
    // session_expired: a streamable-HTTP server no longer knows the session (404 to a request
    // carrying its id); the client must open a new one.
    enum class Kind { failure, timeout, cancelled, closed, rpc, session_expired };
    McpError(Kind kind, const std::string& text, int rpc_code = 0)
        : std::runtime_error(text), kind_(kind), rpc_code_(rpc_code) {}
    Kind kind() const { return kind_; }
    int rpc_code() const { return rpc_code_; }

private:
    Kind kind_;
    int rpc_code_;
};

// Carries messages; lives on the loop. The handlers are called on the loop.
class ClientTransport {
public:
    using MessageHandler = std::function<void(const Json&)>;
    using ClosedHandler = std::function<void(const std::string& reason)>;
    using FailHandler = std::function<void(const std::string& reason)>;
    using DeliveredHandler = std::function<void()>;
    virtual ~ClientTransport() = default;
    virtual void start(MessageHandler on_message, ClosedHandler on_closed) = 0;
    // on_fail: this message could not be delivered (or its HTTP answer was an error).
    // on_delivered: the peer has it (written to the child; an HTTP answer with a 2xx status).
    virtual void send(const Json& message, FailHandler on_fail, DeliveredHandler on_delivered = nullptr) = 0;
    // The protocol version agreed at initialisation (HTTP sends it on later requests).
    virtual void set_protocol_version(const std::string&) {}
    virtual void close() = 0;
};

// A child process speaking newline-delimited JSON-RPC on its stdin and stdout. Its stderr is
// passed through to ours.
class StdioTransport : public ClientTransport {
public:
    // Kind not_found / io when the process cannot be started.
    static Result<std::unique_ptr<StdioTransport>> spawn(asio::io_context& io, ProcessOptions options);
    ~StdioTransport() override;
    void start(MessageHandler on_message, ClosedHandler on_closed) override;
    void send(const Json& message, FailHandler on_fail, DeliveredHandler on_delivered = nullptr) override;
    void close() override;
    pid_t pid() const;

    struct State;

private:
    StdioTransport() = default;
    std::shared_ptr<State> state_;
};

struct HttpTransportOptions {
    std::string url;
    std::string bearer;  // empty: no Authorization header
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds read_timeout{15000};
};

// Streamable HTTP: each message is a POST accepting JSON or an SSE stream; the session id
// and protocol version given by the server are sent back on every later request; close
// ends the session with a DELETE. Each POST runs on a short-lived worker thread whose
// results are posted back to the loop. A 404 to a request carrying the session id fails it
// with SESSION_EXPIRED_TEXT.
inline constexpr const char* SESSION_EXPIRED_TEXT = "HTTP 404: session expired";
class HttpTransport : public ClientTransport {
public:
    // The loop is shared: a worker still finishing after close posts to a live loop.
    HttpTransport(std::shared_ptr<asio::io_context> io, HttpTransportOptions options);
    ~HttpTransport() override;
    void start(MessageHandler on_message, ClosedHandler on_closed) override;
    void send(const Json& message, FailHandler on_fail, DeliveredHandler on_delivered = nullptr) override;
    void set_protocol_version(const std::string& version) override;
    void close() override;
    std::string session_id() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

struct ToolInfo {
    std::string name;
    std::string description;
    Json input_schema;  // null when the server gave none
    Json annotations;   // the server's hints (readOnlyHint, destructiveHint, ...); null when none
};

struct ToolCallResult {
    Json content = Json::array();
    bool is_error = false;
};

struct ServerIdentity {
    std::string protocol_version;
    std::string name;
    std::string version;
    std::string instructions;
};

// One MCP session over a transport.
class ClientSession : public std::enable_shared_from_this<ClientSession> {
public:
    static constexpr std::chrono::milliseconds NO_LIMIT{std::chrono::hours(24 * 365)};

    ClientSession(asio::io_context& io, std::unique_ptr<ClientTransport> transport);
    ~ClientSession();
    void start();

    // A request and its result; throws McpError (rpc for an error answer, timeout, closed,
    // cancelled when the awaiting coroutine is cancelled).
    asio::awaitable<Json> request(std::string method, Json params, std::chrono::milliseconds timeout = NO_LIMIT);
    void notify(std::string method, Json params = nullptr);
    // A notification, awaited until the peer has it (throws as request does).
    asio::awaitable<void> notify_delivered(std::string method, Json params,
                                           std::chrono::milliseconds timeout = NO_LIMIT);

    // initialize, then notifications/initialized, delivered before anything else is sent.
    // Throws when the server's protocol version is not one this program speaks.
    asio::awaitable<ServerIdentity> initialize(std::chrono::milliseconds timeout = NO_LIMIT);
    // Every page of tools/list.
    asio::awaitable<std::vector<ToolInfo>> list_tools(std::chrono::milliseconds timeout = NO_LIMIT);
    asio::awaitable<ToolCallResult> call_tool(std::string name, Json arguments,
                                              std::chrono::milliseconds timeout = NO_LIMIT);
    // Ends the transport (and a child process); pending requests fail as closed.
    void close();
    // Closed, or forgotten by its server (any thread).
    bool closed() const { return closed_.load() || expired_.load(); }
    bool expired() const { return expired_.load(); }
    ClientTransport& transport() { return *transport_; }

private:
    struct Pending {
        explicit Pending(asio::io_context& io) : timer(io) {}
        asio::steady_timer timer;
        std::optional<Json> result;
        std::optional<McpError> error;
    };
    void on_message(const Json& message);
    void on_closed(const std::string& reason);
    void answer_server_request(const RpcMessage& m);

    asio::io_context& io_;
    std::unique_ptr<ClientTransport> transport_;
    std::map<long long, std::shared_ptr<Pending>> pending_;
    long long next_id_ = 0;
    std::atomic<bool> closed_{false};
    std::atomic<bool> expired_{false};
    std::string closed_reason_;
};

}  // namespace orbelo::mcp
