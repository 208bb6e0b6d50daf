/*
 * Runs the client end of a JSON-RPC session over a child process's pipes or over HTTP POSTs. A
 * request is stored under a fresh id, handed to the transport and awaited on a timer; an answer, a
 * failed send or a closed connection fills in the outcome and cancels that timer to wake the
 * coroutine. The pipe transport does its reads and writes on the loop, while the HTTP one blocks
 * in worker threads that post results back to it. A transport must be started before answers can
 * arrive, and initialize comes before listing or calling tools.
 */
#include "mcp/client_session.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace orbelo::mcp {

namespace {

// Size of one read, not a limit on a message: LineReader joins a line that spans several chunks.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// How long a child may take to leave on its own once its stdin is closed.
constexpr std::chrono::milliseconds CHILD_EXIT_GRACE{300};
// Connect, read and total limit of the DELETE that ends an HTTP session.
constexpr std::chrono::milliseconds DELETE_TIMEOUT{2000};
// Bounds the loop in list_tools, so a server that keeps returning a cursor cannot hold it forever.
constexpr int MAX_TOOL_PAGES = 100;
constexpr const char* CLIENT_NAME = "orbelo";
constexpr const char* CLIENT_VERSION = "0.1.0";

// %g drops trailing zeros: 1500 ms gives "1.5s" and 15000 ms gives "15s".
std::string seconds_text(std::chrono::milliseconds d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%gs", static_cast<double>(d.count()) / 1000.0);
    return buf;
}

void log_warn(const char*, const std::string& text) { get_logger("mcp")->warn(text); }

// Keeps at most n bytes, so text received from a server cannot flood an error message.
std::string cut(std::string s, std::size_t n) {
    if (s.size() > n) s.resize(n);
    return s;
}

}  // namespace

// ------------------------------------------------------------------------ stdio transport

struct StdioTransport::State : std::enable_shared_from_this<StdioTransport::State> {
    explicit State(asio::io_context& io) : in(io), out(io) {}
    std::unique_ptr<ChildProcess> child;
    asio::posix::stream_descriptor in;   // the child's stdin
    asio::posix::stream_descriptor out;  // the child's stdout
    // Shared by all reads, which works because the next read starts after feed has consumed the
    // previous chunk.
    std::array<char, READ_CHUNK> buffer{};
    LineReader reader;
    struct Outgoing {
        std::string text;
        FailHandler on_fail;
        DeliveredHandler on_delivered;
    };
    // The front element stays here while it is being written, since async_write refers to its
    // text. push_back on a deque does not move existing elements, so messages may be added
    // meanwhile.
    std::deque<Outgoing> queue;
    bool writing = false;
    bool closed = false;
    MessageHandler on_message;
    ClosedHandler on_closed;

    // Reads one chunk, passes its complete lines on, then starts itself again. The chain ends when
    // the transport closes or a read fails; end of file means the child closed its stdout.
    void read_more() {
        out.async_read_some(asio::buffer(buffer), [self = shared_from_this()](std::error_code ec, std::size_t n) {
            if (self->closed) return;
            if (ec) {
                self->finish(ec == asio::error::eof ? "Connection closed" : "Connection closed: " + ec.message());
                return;
            }
            self->reader.feed(
                std::string_view(self->buffer.data(), n),
                [&](std::string_view line) {
                    // Blank lines, including a lone carriage return, are skipped without a
                    // warning.
                    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
                    auto parsed = parse_json(line);
                    if (!parsed) {
                        log_warn("mcp", "stdio: ignored a line that is not JSON");
                        return;
                    }
                    // A handler may close the transport while several lines of one chunk remain;
                    // the closed test keeps those from being delivered.
                    if (self->on_message && !self->closed) self->on_message(*parsed);
                },
                [&](const Error& e) { log_warn("mcp", "stdio: " + e.detail); });
            if (!self->closed) self->read_more();
        });
    }

    // Starts a write if none is running. async_write may take several system calls for one
    // message, so two at once could mix their bytes; the writing flag keeps them in sequence.
    // Calling it at any time is harmless: it returns when busy, empty or closed.
    void write_next() {
        if (writing || queue.empty() || closed) return;
        writing = true;
        asio::async_write(in, asio::buffer(queue.front().text),
                          [self = shared_from_this()](std::error_code ec, std::size_t) {
                              self->writing = false;
                              // shutdown clears the queue while a write may be in flight; its
                              // messages have already been told of the failure there.
                              if (self->queue.empty()) return;
                              // Taken off the queue before any handler runs, so the shutdown
                              // inside finish does not report this message a second time.
                              auto sent = std::move(self->queue.front());
                              self->queue.pop_front();
                              if (ec && !self->closed) {
                                  if (sent.on_fail) sent.on_fail("Write failed: " + ec.message());
                                  self->finish("Connection closed: " + ec.message());
                                  return;
                              }
                              // The handler may send again and so start the next write itself; the
                              // write_next that follows then returns at once.
                              if (!ec && sent.on_delivered) sent.on_delivered();
                              self->write_next();
                          });
    }

    // Ends a connection that broke by itself and reports the reason. An intended close goes
    // straight to shutdown, which does not call on_closed.
    void finish(const std::string& reason) {
        if (closed) return;
        auto handler = on_closed;
        shutdown();
        if (handler) handler(reason);
    }

    // Runs once; later calls return at the first test. It fails the messages still queued, then
    // lets the child leave by itself before stopping it.
    void shutdown() {
        if (closed) return;
        // Set before the handlers below run: a send made from one of them is refused instead of
        // changing the queue during the loop.
        closed = true;
        std::error_code ignored;
        in.close(ignored);
        out.close(ignored);
        for (auto& out : queue)
            if (out.on_fail) out.on_fail("Connection closed");
        queue.clear();
        if (child) {
            // The child sees end of file on its stdin once both our copies are closed: the
            // duplicate in the descriptor above and the one ChildProcess holds.
            child->close_stdin();
            if (!child->wait(CHILD_EXIT_GRACE)) child->stop(PROCESS_KILL_GRACE);
        }
    }
};

// Forces the three stream modes whatever the caller chose, since the protocol needs both pipes.
// Reading does not begin here but in start, once the handlers are set; early output waits in the
// pipe.
Result<std::unique_ptr<StdioTransport>> StdioTransport::spawn(asio::io_context& io, ProcessOptions options) {
    options.stdin_mode = StdinMode::pipe;
    options.stdout_mode = OutputMode::capture;
    options.stderr_mode = OutputMode::inherit;
    auto child = ChildProcess::spawn(std::move(options));
    if (!child) return tl::unexpected(child.error());
    std::unique_ptr<StdioTransport> t(new StdioTransport());
    t->state_ = std::make_shared<State>(io);
    // The stream descriptors close what they are given, and so does the child object. Duplicates
    // give each its own descriptor, so neither closes a number the other still uses.
    int in_fd = ::dup((*child)->stdin_fd());
    int out_fd = ::dup((*child)->stdout_fd());
    if (in_fd < 0 || out_fd < 0) {
        // One dup may have succeeded; it belongs to no stream descriptor yet and has to be closed
        // by hand.
        if (in_fd >= 0) ::close(in_fd);
        if (out_fd >= 0) ::close(out_fd);
        return fail(ErrorKind::io, "Impossible de lire le connecteur", "dup failed");
    }
    t->state_->in.assign(in_fd);
    t->state_->out.assign(out_fd);
    t->state_->child = std::move(*child);
    return t;
}

StdioTransport::~StdioTransport() {
    if (state_) state_->shutdown();
}

// The handlers are stored before the first read, so no line can arrive without a receiver.
void StdioTransport::start(MessageHandler on_message, ClosedHandler on_closed) {
    state_->on_message = std::move(on_message);
    state_->on_closed = std::move(on_closed);
    state_->read_more();
}

// Queues the message and returns; the outcome comes later through one of the handlers. On a closed
// transport on_fail runs inside this call, so callers must be ready for it before send returns.
void StdioTransport::send(const Json& message, FailHandler on_fail, DeliveredHandler on_delivered) {
    if (state_->closed) {
        if (on_fail) on_fail("Connection closed");
        return;
    }
    state_->queue.push_back({frame_line(message), std::move(on_fail), std::move(on_delivered)});
    state_->write_next();
}

void StdioTransport::close() { state_->shutdown(); }

pid_t StdioTransport::pid() const { return state_->child ? state_->child->pid() : -1; }

// ------------------------------------------------------------------------- HTTP transport

struct HttpTransport::State {
    // Owning the loop keeps it alive for a worker that posts after the transport is gone.
    std::shared_ptr<asio::io_context> io;
    HttpTransportOptions options;
    mutable std::mutex mutex;  // session id and protocol version, read by the workers
    std::string session_id;
    std::string protocol_version;
    // Set on close and read by the workers, which use it to drop out of a running stream.
    std::atomic<bool> closed{false};
    // Loop only.
    MessageHandler on_message;
    ClosedHandler on_closed;
};

HttpTransport::HttpTransport(std::shared_ptr<asio::io_context> io, HttpTransportOptions options)
    : state_(std::make_shared<State>()) {
    state_->io = std::move(io);
    state_->options = std::move(options);
}

HttpTransport::~HttpTransport() { close(); }

void HttpTransport::start(MessageHandler on_message, ClosedHandler on_closed) {
    state_->on_message = std::move(on_message);
    state_->on_closed = std::move(on_closed);
}

void HttpTransport::set_protocol_version(const std::string& version) {
    std::lock_guard lock(state_->mutex);
    state_->protocol_version = version;
}

std::string HttpTransport::session_id() const {
    std::lock_guard lock(state_->mutex);
    return state_->session_id;
}

// Builds the whole request on the calling thread, then gives it to a worker of its own. Two
// messages sent in a row may therefore reach the server in either order; notify_delivered exists
// for when the order matters.
void HttpTransport::send(const Json& message, FailHandler on_fail, DeliveredHandler on_delivered) {
    auto s = state_;
    if (s->closed) {
        if (on_fail) on_fail("Connection closed");
        return;
    }
    HttpRequest req;
    req.method = "POST";
    req.url = s->options.url;
    // Invalid UTF-8 is written as replacement characters; the default handler would throw.
    req.body = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.bearer = s->options.bearer;
    req.connect_timeout = s->options.connect_timeout;
    req.read_timeout = s->options.read_timeout;
    req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    {
        std::lock_guard lock(s->mutex);
        if (!s->session_id.empty()) req.headers.emplace_back("Mcp-Session-Id", s->session_id);
        if (!s->protocol_version.empty()) req.headers.emplace_back("MCP-Protocol-Version", s->protocol_version);
    }
    // Worked out now, because message is a reference that need not outlive this call.
    const bool is_initialize = json_string(message, "method") == "initialize";

    start_detached("mcp-http", [s, req = std::move(req), on_fail = std::move(on_fail),
                                on_delivered = std::move(on_delivered), is_initialize]() mutable {
        // Runs on the worker and hands the value to the loop. closed is tested again there, since
        // the transport may close between the post and the handler.
        auto deliver = [&](Json value) {
            asio::post(*s->io, [s, value = std::move(value)] {
                if (!s->closed && s->on_message) s->on_message(value);
            });
        };
        auto failed = [&](std::string reason) {
            asio::post(*s->io, [s, on_fail, reason = std::move(reason)] {
                if (!s->closed && on_fail) on_fail(reason);
            });
        };
        long status = 0;
        bool sse = false;
        std::string body;
        SseReader sse_reader;
        bool too_long = false;
        auto result = http_stream(
            req,
            [&](const HttpResponse& head) {
                status = head.status;
                std::string type = head.header("content-type");
                // Media types ignore case. The cast matters because tolower is undefined for
                // negative char values. The test below is a search, as parameters such as a
                // charset may follow the type.
                for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                sse = type.find("text/event-stream") != std::string::npos;
                // Just the answer to initialize may set the session id. It is stored before the
                // body is read, hence before the result reaches the loop, so the next message
                // already carries it.
                if (is_initialize && head.ok()) {
                    std::string sid = head.header("mcp-session-id");
                    if (!sid.empty()) {
                        std::lock_guard lock(s->mutex);
                        s->session_id = sid;
                    }
                }
                return !s->closed.load();
            },
            [&](std::string_view chunk) {
                if (s->closed) return false;
                // Events are delivered as they arrive. An error answer sent as an event stream is
                // gathered in body instead, to be quoted in the reason.
                if (sse && status >= 200 && status < 300) {
                    sse_reader.feed(
                        chunk,
                        [&](const SseEvent& ev) {
                            if (ev.event != "message" || ev.data.empty()) return;
                            auto parsed = parse_json(ev.data);
                            if (parsed)
                                deliver(std::move(*parsed));
                            else
                                log_warn("mcp", "http: ignored an event that is not JSON");
                        },
                        [&](const Error& e) { log_warn("mcp", "http: " + e.detail); });
                    return true;
                }
                // Tested before appending, so body does not grow past the limit.
                if (body.size() + chunk.size() > MCP_MAX_MESSAGE_BYTES) {
                    too_long = true;
                    return false;
                }
                body.append(chunk);
                return true;
            });
        // Nobody is told here: closing the session has its own path that fails the pending
        // requests.
        if (s->closed) return;
        // Comes before the test of result, so that a stream stopped by our own callback is
        // reported by its real cause.
        if (too_long) return failed("HTTP answer too long");
        if (!result) {
            if (result.error().kind == ErrorKind::timeout) return failed("timeout: " + result.error().message);
            return failed(result.error().message +
                          (result.error().detail.empty() ? std::string() : " (" + result.error().detail + ")"));
        }
        // A 404 means a lost session just when this request carried an id. The request's own
        // headers are searched, not the current state. Without an id, as for initialize, it falls
        // through to a plain "HTTP 404".
        if (status == 404 && !req.headers.empty()) {
            bool had_session = false;
            for (auto& [k, v] : req.headers) had_session |= k == "Mcp-Session-Id";
            if (had_session) return failed(SESSION_EXPIRED_TEXT);
        }
        // A 401 with the body "no token" gives "HTTP 401 Unauthorized: no token"; the quoted body
        // is cut at 200 bytes.
        if (status < 200 || status >= 300) {
            std::string reason = "HTTP " + std::to_string(status);
            if (status == 401) reason += " Unauthorized";
            if (!body.empty()) reason += ": " + cut(body, 200);
            return failed(reason);
        }
        // Posted before a JSON body is delivered, so the sender learns of delivery first. With an
        // event stream this point comes after the stream has ended, so its messages were posted
        // earlier.
        if (on_delivered)
            asio::post(*s->io, [s, on_delivered] {
                if (!s->closed) on_delivered();
            });
        // Streamed messages have already been delivered, and an accepted notification has no body
        // to parse.
        if (sse || status == 202 || body.find_first_not_of(" \t\r\n") == std::string::npos) return;
        auto parsed = parse_json(body);
        if (!parsed) return failed("Invalid JSON answer");
        deliver(std::move(*parsed));
    });
}

// exchange lets one call through, so the destructor can repeat an explicit close. The DELETE runs
// detached and its result is dropped: closing does not wait for the server.
void HttpTransport::close() {
    if (!state_ || state_->closed.exchange(true)) return;
    // Takes and releases the mutex by itself; calling it under the lock below would deadlock, as
    // the mutex is not recursive.
    std::string sid = session_id();
    if (sid.empty()) return;
    HttpRequest req;
    req.method = "DELETE";
    req.url = state_->options.url;
    req.bearer = state_->options.bearer;
    req.headers = {{"Mcp-Session-Id", sid}};
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->protocol_version.empty())
            req.headers.emplace_back("MCP-Protocol-Version", state_->protocol_version);
    }
    req.connect_timeout = DELETE_TIMEOUT;
    req.read_timeout = DELETE_TIMEOUT;
    req.total_timeout = DELETE_TIMEOUT;
    start_detached("mcp-http-close", [req = std::move(req)] { (void)http_request(req); });
}

// -------------------------------------------------------------------------- session

namespace {
// The empty capabilities object tells the server that no optional client feature is offered, which
// matches answer_server_request refusing all but ping.
Json client_initialize_params() {
    return {{"protocolVersion", MCP_CLIENT_PROTOCOL_VERSION},
            {"capabilities", Json::object()},
            {"clientInfo", {{"name", CLIENT_NAME}, {"version", CLIENT_VERSION}}}};
}
Json cancelled_params(long long id, bool cancelled) {
    return {{"requestId", id}, {"reason", cancelled ? "cancelled" : "timeout"}};
}
}  // namespace

ClientSession::ClientSession(asio::io_context& io, std::unique_ptr<ClientTransport> transport)
    : io_(io), transport_(std::move(transport)) {}

ClientSession::~ClientSession() { close(); }

// The session owns the transport, which stores these handlers; weak pointers avoid a cycle that
// would keep both alive. The session must itself be held by a shared_ptr, otherwise the weak
// pointer is empty and messages are dropped.
void ClientSession::start() {
    std::weak_ptr<ClientSession> weak = weak_from_this();
    transport_->start(
        [weak](const Json& m) {
            if (auto self = weak.lock()) self->on_message(m);
        },
        [weak](const std::string& reason) {
            if (auto self = weak.lock()) self->on_closed(reason);
        });
}

// The transport's close does not call the closed handler, so the session fails its pending
// requests itself. After a connection loss closed_ is already set and the first reason is kept.
void ClientSession::close() {
    if (closed_) return;
    if (transport_) transport_->close();
    on_closed("Connection closed");
}

void ClientSession::on_closed(const std::string& reason) {
    closed_ = true;
    closed_reason_ = reason;
    // Cancelling a timer queues the waiting coroutine rather than resuming it here. Each error is
    // stored before its cancel, and the later erase by id finds nothing, which is harmless.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) {
        p->error = McpError(McpError::Kind::closed, reason);
        p->timer.cancel();
    }
}

// Every request gets an answer, so the server is not left waiting. A failed send is ignored, as
// there is no caller to tell.
void ClientSession::answer_server_request(const RpcMessage& m) {
    if (m.method == "ping")
        transport_->send(make_result(m.id, Json::object()), nullptr);
    else
        transport_->send(make_error(m.id, RPC_METHOD_NOT_FOUND, "Method not found"), nullptr);
}

// Matches answers to pending requests by id; a batch is unpacked by calling itself per item. An
// unknown id is dropped without a warning, since it may be a late answer to a request that timed
// out or was cancelled.
void ClientSession::on_message(const Json& message) {
    if (message.is_array()) {
        for (const auto& item : message) on_message(item);
        return;
    }
    auto m = decode_rpc(message);
    if (!m) {
        log_warn("mcp", "ignored a malformed message: " + m.error().detail);
        return;
    }
    switch (m->kind) {
        case RpcMessage::Kind::request: answer_server_request(*m); return;
        case RpcMessage::Kind::notification: return;
        case RpcMessage::Kind::response:
        case RpcMessage::Kind::error: {
            // Our own ids are integers, so an id of another type, such as null in an error,
            // matches nothing.
            if (!m->id.is_number_integer()) return;
            auto it = pending_.find(m->id.get<long long>());
            if (it == pending_.end()) return;
            auto p = it->second;
            // Removed on the first answer, so a duplicate cannot replace the result.
            pending_.erase(it);
            if (m->kind == RpcMessage::Kind::response)
                p->result = std::move(m->result);
            else
                p->error =
                    McpError(McpError::Kind::rpc,
                             "MCP error " + std::to_string(m->error_code) + ": " + m->error_message, m->error_code);
            p->timer.cancel();
            return;
        }
    }
}

// The timer serves as both time limit and wake-up signal. The coroutine uses the session after the
// wait, so the caller must keep the session alive until it ends.
asio::awaitable<Json> ClientSession::request(std::string method, Json params, std::chrono::milliseconds timeout) {
    if (closed_) throw McpError(McpError::Kind::closed, closed_reason_);
    const long long id = ++next_id_;
    auto p = std::make_shared<Pending>(io_);
    p->timer.expires_after(timeout);
    // Registered before the message leaves, so that its answer can be matched.
    pending_[id] = p;
    std::weak_ptr<ClientSession> weak = weak_from_this();
    transport_->send(make_request(id, method, params), [weak, id](const std::string& reason) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->pending_.find(id);
        if (it == self->pending_.end()) return;
        auto pending = it->second;
        self->pending_.erase(it);
        const bool expired = reason == SESSION_EXPIRED_TEXT;
        // closed_ stays false here, so a later close still goes through the whole shutdown, while
        // closed() already reports the session as unusable.
        if (expired) self->expired_ = true;
        pending->error = McpError(expired ? McpError::Kind::session_expired : McpError::Kind::failure, reason);
        pending->timer.cancel();
    });
    std::error_code ec;
    co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Needed after a timeout or cancellation; in the other cases the entry is already gone.
    pending_.erase(id);
    // The outcome is tested before ec, because an answer also wakes the wait by cancelling the
    // timer and leaves operation_aborted. It also wins when it arrives just as the timer expires.
    if (p->result) co_return std::move(*p->result);
    if (p->error) throw *p->error;
    // With neither result nor error stored, an aborted wait means the coroutine was cancelled; no
    // error code means the time ran out.
    const bool cancelled = ec == asio::error::operation_aborted;
    // initialize is never cancelled by notification: a client that gives it up closes the session.
    if (!closed_ && method != "initialize") notify("notifications/cancelled", cancelled_params(id, cancelled));
    if (cancelled) throw McpError(McpError::Kind::cancelled, method + " cancelled");
    throw McpError(McpError::Kind::timeout, method + " timeout (" + seconds_text(timeout) + ")");
}

void ClientSession::notify(std::string method, Json params) {
    if (closed_) return;
    transport_->send(make_notification(method, params), nullptr);
}

// A notification has no id and gets no answer, so this Pending is not in pending_: the transport's
// two handlers settle it. They share ownership of it and may run after this coroutine has given
// up.
asio::awaitable<void> ClientSession::notify_delivered(std::string method, Json params,
                                                      std::chrono::milliseconds timeout) {
    if (closed_) throw McpError(McpError::Kind::closed, closed_reason_);
    auto p = std::make_shared<Pending>(io_);
    p->timer.expires_after(timeout);
    transport_->send(
        make_notification(method, params),
        [p](const std::string& reason) {
            if (p->result || p->error) return;
            p->error = McpError(McpError::Kind::failure, reason);
            p->timer.cancel();
        },
        [p] {
            if (p->result || p->error) return;
            // Just a mark of success: the optional is filled, although the value in it is null.
            p->result = Json(nullptr);
            p->timer.cancel();
        });
    std::error_code ec;
    // send may have called a handler already, when no wait existed for its cancel to end; waiting
    // then would last the full timeout.
    if (!p->result && !p->error) co_await p->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (p->result) co_return;
    // Keeps the kind and puts the method in front, because the transport's reason does not name
    // it.
    if (p->error) throw McpError(p->error->kind(), method + ": " + p->error->what());
    if (closed_) throw McpError(McpError::Kind::closed, closed_reason_);
    if (ec == asio::error::operation_aborted) throw McpError(McpError::Kind::cancelled, method + " cancelled");
    throw McpError(McpError::Kind::timeout, method + " timeout (" + seconds_text(timeout) + ")");
}

// The timeout applies to the request and to the notification separately, so the whole may take up
// to twice as long.
asio::awaitable<ServerIdentity> ClientSession::initialize(std::chrono::milliseconds timeout) {
    Json params = client_initialize_params();
    Json result = co_await request("initialize", std::move(params), timeout);
    if (!result.is_object()) throw McpError(McpError::Kind::failure, "Invalid initialize result");
    ServerIdentity id;
    id.protocol_version = json_string(result, "protocolVersion");
    if (!is_supported_protocol_version(id.protocol_version))
        throw McpError(McpError::Kind::failure, "Unsupported protocol version: " + cut(id.protocol_version, 40));
    if (auto info = result.find("serverInfo"); info != result.end() && info->is_object()) {
        id.name = json_string(*info, "name");
        id.version = json_string(*info, "version");
    }
    id.instructions = json_string(result, "instructions");
    // Set after the version is accepted and before the notification, which thus is the first HTTP
    // message to carry the version header.
    transport_->set_protocol_version(id.protocol_version);
    // A strict server refuses every request that overtakes this notification.
    co_await notify_delivered("notifications/initialized", nullptr, timeout);
    co_return id;
}

// Follows nextCursor until it is empty or the page limit is reached, and then returns what was
// gathered. The timeout is per page. An error on any page throws and discards the earlier ones.
asio::awaitable<std::vector<ToolInfo>> ClientSession::list_tools(std::chrono::milliseconds timeout) {
    std::vector<ToolInfo> tools;
    std::string cursor;
    for (int page = 0; page < MAX_TOOL_PAGES; ++page) {
        Json params = Json::object();
        if (!cursor.empty()) params["cursor"] = cursor;
        Json result = co_await request("tools/list", std::move(params), timeout);
        auto list = result.is_object() ? result.find("tools") : result.end();
        if (!result.is_object() || list == result.end() || !list->is_array())
            throw McpError(McpError::Kind::failure, "Invalid tools/list result");
        for (const auto& t : *list) {
            // An entry without a usable name is skipped, so one bad tool does not hide the others.
            if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) continue;
            ToolInfo info;
            info.name = t["name"].get<std::string>();
            info.description = json_string(t, "description");
            if (auto s = t.find("inputSchema"); s != t.end() && s->is_object()) info.input_schema = *s;
            if (auto a = t.find("annotations"); a != t.end() && a->is_object()) info.annotations = *a;
            tools.push_back(std::move(info));
        }
        cursor = json_string(result, "nextCursor");
        if (cursor.empty()) break;
    }
    co_return tools;
}

asio::awaitable<ToolCallResult> ClientSession::call_tool(std::string name, Json arguments,
                                                         std::chrono::milliseconds timeout) {
    // Anything but an object, null included, is sent as an empty object.
    if (!arguments.is_object()) arguments = Json::object();
    Json params = Json::object();
    params["name"] = std::move(name);
    params["arguments"] = std::move(arguments);
    Json result = co_await request("tools/call", std::move(params), timeout);
    ToolCallResult out;
    if (!result.is_object()) throw McpError(McpError::Kind::failure, "Invalid tools/call result");
    // A result without content is an empty one (the SDKs read it so); content that is there
    // but not a list is a broken answer, never an empty success.
    if (auto c = result.find("content"); c != result.end()) {
        if (!c->is_array()) throw McpError(McpError::Kind::failure, "Invalid tools/call result: content is not a list");
        out.content = *c;
    }
    // A tool that reports its own failure is returned with this flag; a JSON-RPC error is thrown
    // by request instead.
    out.is_error = json_bool(result, "isError", false);
    co_return out;
}

}  // namespace orbelo::mcp
