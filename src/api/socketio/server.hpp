#pragma once
// Socket.IO 5 server (default namespace) over Engine.IO 4, served by a CivetWeb context on the
// same port as the HTTP routes: HTTP long-polling, WebSocket, and the upgrade between them.
//
// Threaded mode: every connect, event and acknowledgement handler runs on a worker thread of its
// own (never on a transport thread), so handlers may block and may run side by side. Any origin
// is accepted. Emitting to one session id is allowed from any thread.
//
// Life-cycle, for the HTTP frame that owns the CivetWeb context:
//   SocketIoServer sio(options);
//   sio.set_guard(...);                 // optional, before attach
//   sio.on_connect(...); sio.on(...);   // handlers, any time
//   sio.attach(ctx);                    // after mg_start, before serving
//   ...
//   sio.shutdown();                     // before mg_stop: wakes waiting polls, closes sessions
//   mg_stop(ctx);                       // then destroy sio
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/socketio/admission.hpp"
#include "base/json.hpp"

struct mg_context;
struct mg_connection;

namespace orbelo::sio {

// True when this build can serve Socket.IO (CivetWeb has WebSocket support). The frame listens
// on all interfaces when it is true, on 127.0.0.1 only otherwise.
bool socketio_available();

// The path prefix served; the frame's network allow-list lets other machines reach it.
inline constexpr const char* SOCKETIO_PATH = "/socket.io/";

// What the frame that owns the CivetWeb context knows of a connection being answered.
struct FrameConnection {
    std::optional<int> socket;  // its socket, when known
    bool ending = false;        // the frame ends it after this answer, whatever the request asked
};

struct SocketIoOptions {
    std::chrono::milliseconds ping_interval{25000};
    std::chrono::milliseconds ping_timeout{20000};
    // A new session must connect to the namespace within this time.
    std::chrono::milliseconds connect_timeout{45000};
    // A WebSocket probe must complete the upgrade within this time.
    std::chrono::milliseconds upgrade_timeout{10000};
    // Default bound for acknowledgements asked of a client.
    std::chrono::milliseconds ack_timeout{30000};
    // Largest body of one polling POST and one WebSocket message, in bytes.
    std::size_t max_payload = 10'000'000;
    // Bytes waiting to go out to one session before it is closed as stuck.
    std::size_t max_queued_bytes = 64'000'000;
    std::size_t max_sessions = 512;
    std::size_t max_sessions_per_address = 8;
    std::size_t max_sessions_per_loopback = 32;
    // The last places of the table, kept for loopback and for the addresses of the last
    // `trusted_addresses` clients the connect handler accepted (the paired phone).
    std::size_t reserved_sessions = 64;
    std::size_t trusted_addresses = 4;
    // Worker threads running handlers at one time; more calls wait for a free one.
    std::size_t max_handler_threads = 64;
    // Server threads this layer may hold at once with parked long-polls and WebSockets (0: no
    // bound); the HTTP frame keeps the others for its own requests.
    std::size_t max_held_requests = 0;
    // Extra headers put on every HTTP answer (the frame's security headers).
    std::vector<std::pair<std::string, std::string>> response_headers;
    // The frame's view of a connection (nothing: CivetWeb's alone). An answer after which the
    // connection ends says "Connection: close"; with the socket known, the connection then ends
    // at once, lingering while the client may still send a body left unread.
    std::function<FrameConnection(const mg_connection*)> connection;
};

// A refusal decided by the frame's request guard.
struct GuardRefusal {
    int status = 403;
    std::string content_type = "application/json";
    std::string body;
};
// Called for every /socket.io/ request (polling) and WebSocket handshake, on the server thread
// that carries it; nothing lets the request through. A refused WebSocket handshake gets the
// refusal as its HTTP answer, then the connection is closed.
using RequestGuard = std::function<std::optional<GuardRefusal>(const mg_connection*)>;

struct ConnectRequest {
    std::string sid;          // Socket.IO session id given to the client once accepted
    Json auth;                // the client's auth object; null when it sent none
    std::string remote_addr;  // client address
};

struct ConnectVerdict {
    bool accepted = true;
    std::string message;  // CONNECT_ERROR message when refused
    Json data;            // optional CONNECT_ERROR data

    static ConnectVerdict accept() { return {}; }
    static ConnectVerdict refuse(std::string message, Json data = nullptr) {
        return {false, std::move(message), std::move(data)};
    }
};

class SessionLink;  // internal

// Answers an event the client sent with an acknowledgement callback. Copyable; the first call
// sends the answer, later calls do nothing. Empty when the client asked for none.
class Ack {
public:
    Ack() = default;
    explicit operator bool() const { return static_cast<bool>(state_); }
    // `args`: the list of values the client's callback receives.
    void operator()(Json args = Json::array()) const;

private:
    friend class SessionLink;
    struct State;
    std::shared_ptr<State> state_;
};

struct EventCall {
    std::string sid;
    std::string event;
    Json args;  // the event's arguments (array); binary ones are Json::binary values
    Ack ack;
};

using ConnectHandler = std::function<ConnectVerdict(const ConnectRequest&)>;
using EventHandler = std::function<void(const EventCall&)>;
// reason: "client namespace disconnect", "server namespace disconnect", "transport close",
// "ping timeout", "parse error", "transport error", "server shutting down".
using DisconnectHandler = std::function<void(const std::string& sid, const std::string& reason)>;
// The client's acknowledgement arguments, or nothing when it never answered (time-out, gone).
using AckCallback = std::function<void(std::optional<Json> args)>;

class SocketIoServer {
public:
    explicit SocketIoServer(SocketIoOptions options = {});
    ~SocketIoServer();  // shutdown(); must run after mg_stop when attached
    SocketIoServer(const SocketIoServer&) = delete;
    SocketIoServer& operator=(const SocketIoServer&) = delete;

    void set_guard(RequestGuard guard);
    // Registers the polling and WebSocket handlers on SOCKETIO_PATH of ctx.
    void attach(mg_context* ctx);
    // Closes every session, wakes waiting polls and waits (bounded) for running handlers.
    // Idempotent; afterwards every request is refused.
    void shutdown();

    // Without a connect handler every connection is accepted.
    void on_connect(ConnectHandler handler);
    void on(const std::string& event, EventHandler handler);
    void on_disconnect(DisconnectHandler handler);

    // False when sid names no connected session.
    bool emit(const std::string& sid, const std::string& event);
    bool emit(const std::string& sid, const std::string& event, Json data);
    // args is the argument list; on_ack, when given, gets the client's acknowledgement.
    bool emit_args(const std::string& sid, const std::string& event, Json args, AckCallback on_ack = {},
                   std::optional<std::chrono::milliseconds> ack_timeout = {});
    // Emits and waits for the acknowledgement; nothing on time-out or disconnection.
    std::optional<Json> call(const std::string& sid, const std::string& event, Json args,
                             std::chrono::milliseconds timeout);
    // Server-side disconnection: the client is told ("io server disconnect") and the
    // transport is closed. False when sid names no connected session.
    bool disconnect(const std::string& sid);

    // The places kept at the end of the table (see SocketIoOptions::reserved_sessions) are open
    // to this address from now on, as to the address of a client the connect handler accepted:
    // a client the application vouched for before its handshake (a page opened with a token).
    void keep_room_for(const std::string& address);

    bool is_connected(const std::string& sid) const;
    std::vector<std::string> connected_sids() const;
    // Engine.IO sessions still held (connected to the namespace or not).
    std::size_t session_count() const;

    class Core;  // internal

private:
    std::shared_ptr<Core> core_;
};

}  // namespace orbelo::sio
