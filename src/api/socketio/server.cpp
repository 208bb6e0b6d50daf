/*
 * Runs Engine.IO sessions on CivetWeb's HTTP and WebSocket callbacks and carries Socket.IO packets
 * over them. Incoming bytes pass from handle_post or handle_ws_data through on_engine_packet to
 * on_sio_packet, which posts application handlers to the worker pool. Outgoing packets go from
 * emit through send into the session's queue, which a poll empties or drain writes to the
 * WebSocket. One heartbeat thread watches the deadlines of all sessions. Core's mutex guards the
 * tables and each session's mutex its state; the two are taken one after the other, not nested.
 */
#include "api/socketio/server.hpp"

#include <civetweb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "api/connection_end.hpp"
#include "api/socketio/packet.hpp"
#include "api/socketio/worker_pool.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"

namespace orbelo::sio {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds SHUTDOWN_BOUND{5000};
// Bound of the wait for an answer of the event loop (no session: the heartbeat sleeps until poked).
constexpr std::chrono::milliseconds HEARTBEAT_MAX_SLEEP{1000};
// The terminating zero takes one byte, so values of up to 127 characters fit.
constexpr std::size_t QUERY_VALUE_MAX = 128;
constexpr std::string_view CLOSE_NORMAL{"\x03\xe8", 2};  // WebSocket close code 1000

// Engine.IO error answers.
enum class EioError {
    // The numbers go to the client as `code` in reply_error, so they must keep their values.
    unknown_transport = 0,
    unknown_sid = 1,
    bad_handshake_method = 2,
    bad_request = 3,
    forbidden = 4,
    unsupported_protocol_version = 5
};

const char* eio_error_message(EioError e) {
    switch (e) {
        case EioError::unknown_transport: return "Transport unknown";
        case EioError::unknown_sid: return "Session ID unknown";
        case EioError::bad_handshake_method: return "Bad handshake method";
        case EioError::bad_request: return "Bad request";
        case EioError::forbidden: return "Forbidden";
        case EioError::unsupported_protocol_version: return "Unsupported protocol version";
    }
    return "Bad request";
}

const char* status_text(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 413: return "Payload Too Large";
        case 429: return "Too Many Requests";
        case 503: return "Service Unavailable";
        default: return status < 400 ? "OK" : "Error";
    }
}

std::string query_value(const mg_request_info* info, const char* name) {
    if (!info->query_string) return {};
    char buf[QUERY_VALUE_MAX];
    int n = mg_get_var(info->query_string, std::strlen(info->query_string), name, buf, sizeof buf);
    // A missing parameter reads as empty, like one without a value. One that is too long must not
    // read as empty, or an overlong sid would count as a request for a new session.
    if (n < 0) return n == -2 ? std::string("\x01") : std::string();  // too long: matches nothing
    return std::string(buf, static_cast<std::size_t>(n));
}

// Header values come from the peer; keep them to one line.
std::string header_safe(const char* value) {
    std::string out = value ? value : "";
    out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }), out.end());
    return out;
}

}  // namespace

// One HTTP request on its connection: whether its body is read to its end, which the connection
// needs to go on after the answer.
struct HttpExchange {
    mg_connection* conn;
    // Set by handle_post alone. While it is false and the request has a body, reply ends the
    // connection.
    bool body_read = false;
};

// ---- sessions ---------------------------------------------------------------------------------

enum class Transport { polling, websocket };
// A connect packet leads from none to connecting while the handler runs, then to connected, or
// back to none on a refusal. A disconnect packet also returns to none, so one session can connect
// again.
enum class SioState { none, connecting, connected };

struct Session;

// One WebSocket connection, alive from the handshake until CivetWeb closes it.
struct Link {
    // Other threads may use it only under write_mutex with `open` still true: after on_ws_close
    // the pointer is dead.
    mg_connection* conn = nullptr;
    std::string sid;  // the session it upgrades, empty for a WebSocket-only session
    std::string remote_addr;
    std::mutex write_mutex;
    bool open = true;                  // under write_mutex; false once CivetWeb has closed the connection
    std::atomic<bool> closing{false};  // the server closes it: incoming data ends the connection
    // Weak because the session owns the link through `ws` or `probe`; two strong pointers would
    // keep each other alive.
    std::weak_ptr<Session> session;
    // Fragmented message being reassembled (transport thread only).
    std::string fragments;
    int fragment_opcode = 0;
    bool in_fragment = false;

    // Writes the packets as frames, in order, with one write for the whole batch; false when the
    // connection is gone or the write failed.
    bool write(const std::vector<EnginePacket>& packets, bool then_close) {
        std::string out;
        // A close frame is 2 header bytes and a 2-byte code. A data frame adds at most 11 bytes to
        // its data: 10 of header and the type digit.
        std::size_t size = then_close ? 4 : 0;
        for (const auto& p : packets) size += p.data.size() + 11;
        out.reserve(size);
        for (const auto& p : packets) {
            append_ws_frame(out, p.binary ? MG_WEBSOCKET_OPCODE_BINARY : MG_WEBSOCKET_OPCODE_TEXT,
                            encode_engine_text(p));
        }
        if (then_close) append_ws_frame(out, MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE, CLOSE_NORMAL);
        std::lock_guard lock(write_mutex);
        if (!open) return false;
        // Set under the same lock as the write, so handle_ws_data takes no further message once
        // the close frame is on its way.
        if (then_close) closing = true;
        // Nothing to send counts as success. A batch may be empty together with then_close, in
        // which case `out` holds the close frame.
        if (out.empty()) return true;
        // The connection lock keeps CivetWeb's own frames (its close answer) out of ours.
        mg_lock_connection(conn);
        int n = mg_write(conn, out.data(), out.size());
        mg_unlock_connection(conn);
        // After a partial write the peer would read the next frame from the middle of this one, so
        // anything short of the full size is a failure.
        return n == static_cast<int>(out.size());
    }

    // A server frame: FIN set, no mask, the length in the shortest form.
    static void append_ws_frame(std::string& out, int opcode, std::string_view payload) {
        out += static_cast<char>(0x80 | opcode);
        std::size_t n = payload.size();
        // 126 and 127 are markers, not lengths. A payload of 125 bytes has the length byte 125;
        // 300 bytes give 126, 0x01, 0x2C; 70000 bytes give 127 and eight bytes, highest first.
        if (n < 126) {
            out += static_cast<char>(n);
        } else if (n <= 0xffff) {
            out += static_cast<char>(126);
            out += static_cast<char>((n >> 8) & 0xff);
            out += static_cast<char>(n & 0xff);
        } else {
            out += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
        }
        out += payload;
    }
};

// Whoever takes the entry out of Session::acks under the session's mutex runs its callback, which
// keeps it to one run. The peer's answer passes the arguments; a time-out, a disconnect packet or
// the end of the session passes nullopt.
struct PendingAck {
    AckCallback callback;
    bool run_inline = false;  // only sets a promise: run on the thread that resolves it
    // Checked by the heartbeat, which emit pokes after adding an entry.
    Clock::time_point deadline;
};

// Lock order: in_mutex first, then mutex. Processing a packet under in_mutex takes mutex several
// times, so taking them the other way round could deadlock.
struct Session {
    std::string sid;  // Engine.IO session id
    std::string remote_addr;

    // Serialises incoming packets (decoder state, Socket.IO handling).
    std::mutex in_mutex;
    SioDecoder decoder;

    std::mutex mutex;            // everything below
    std::condition_variable cv;  // wakes the waiting poll
    // Changes at most once, from polling to websocket, when the client confirms its upgrade.
    Transport transport = Transport::polling;
    bool closed = false;
    bool close_after_queue = false;    // send the close (packet or frame) once the queue is out
    Clock::time_point linger_until{};  // a closed polling session waits for its last poll
    std::deque<EnginePacket> queue;
    // send adds the data size plus one byte for the type of each packet, and the taker of the
    // queue sets it back to 0. Beyond max_queued_bytes the session is closed.
    std::size_t queued_bytes = 0;
    // At most one GET and one POST of a session may be in progress; a second one of the same kind
    // closes the session.
    bool get_active = false;
    bool post_active = false;
    bool draining = false;  // a thread is writing the queue to the WebSocket
    // The connection in use. It is reset as soon as the closing frame is entrusted to a writer, so
    // no later packet can follow that frame.
    std::shared_ptr<Link> ws;
    // A connection that asks to take over from polling. Polling goes on until the client sends its
    // upgrade packet, and then the link moves to `ws`.
    std::shared_ptr<Link> probe;
    bool probe_answered = false;

    // These time points take effect only when run_heartbeat looks at them, so code that sets one
    // nearer than the thread may be sleeping for has to call poke_heartbeat.
    Clock::time_point next_ping{};
    Clock::time_point pong_deadline{};
    bool awaiting_pong = false;
    Clock::time_point connect_deadline{};
    Clock::time_point upgrade_deadline{};

    SioState sio = SioState::none;
    std::string socket_sid;
    std::vector<EnginePacket> held;  // emitted while the connect handler runs
    // Not reset when the client connects again within the session, so a late answer to an old
    // event cannot match a new one.
    std::uint64_t next_ack_id = 0;
    std::map<std::uint64_t, PendingAck> acks;
};

// Both pointers are weak: an Ack that a handler stores for later keeps neither the server nor the
// session alive.
struct Ack::State {
    std::weak_ptr<SocketIoServer::Core> core;
    std::weak_ptr<Session> session;
    std::uint64_t id = 0;
    std::atomic<bool> used{false};
};

// Owned by a shared pointer so that tasks on the pool can hold it through shared_from_this while
// they run.
class SocketIoServer::Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(SocketIoOptions options)
        : opt(std::move(options)), pool(WorkerPool::create(opt.max_handler_threads)), admission(admission_limits()) {}

    // Must stay declared before `pool` and `admission`: members are initialised in declaration
    // order, and both of those read the options.
    SocketIoOptions opt;
    std::shared_ptr<WorkerPool> pool;
    AdmissionLimits admission_limits() const {
        return {opt.max_sessions, opt.max_sessions_per_address, opt.max_sessions_per_loopback, opt.reserved_sessions,
                opt.trusted_addresses};
    }

    mutable std::mutex mutex;                                            // maps, handlers, flags below
    // Keeps sessions alive and matches what `admission` counts: entries come in through
    // open_session and leave through erase_session_locked or the final clear of shutdown.
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions;  // by Engine.IO sid
    // Holds a session from its connect packet on, while the handler still decides, so presence
    // here does not mean connected.
    std::unordered_map<std::string, std::shared_ptr<Session>> sockets;   // by Socket.IO sid
    // An entry lives from an accepted handshake to on_ws_close and stands for one place taken with
    // hold_one.
    std::unordered_map<const mg_connection*, std::shared_ptr<Link>> links;
    ConnectHandler connect_handler;
    // Shared pointers, so a posted call keeps its handler even when `on` replaces it meanwhile.
    std::unordered_map<std::string, std::shared_ptr<EventHandler>> handlers;
    DisconnectHandler disconnect_handler;
    RequestGuard guard;
    bool keep_alive = true;  // CivetWeb's own setting, read once at attach
    bool stopping = false;
    SessionAdmission admission;  // under mutex, beside `sessions`

    // Server threads this layer holds (parked long-polls and WebSockets); lock-free, so it is
    // taken under any other lock.
    std::atomic<std::size_t> held{0};
    // Takes a place only when one is left; each success must be paired with one release_one. A
    // failed exchange reloads the count and the limit is tested again, so racing threads cannot
    // pass it. A limit of 0 means none.
    bool hold_one() {
        std::size_t now = held.load();
        do {
            if (opt.max_held_requests != 0 && now >= opt.max_held_requests) return false;
        } while (!held.compare_exchange_weak(now, now + 1));
        return true;
    }
    void release_one() { --held; }

    std::mutex heartbeat_mutex;  // leaf lock: taken with nothing else held after it
    std::condition_variable heartbeat_cv;
    bool heartbeat_dirty = false;  // under heartbeat_mutex: a deadline may have moved closer
    bool heartbeat_stop = false;   // under heartbeat_mutex
    std::thread heartbeat;

    // The flag stays set when the thread is busy scanning, so a poke that comes before its wait
    // makes that wait return at once.
    void poke_heartbeat() {
        {
            std::lock_guard lock(heartbeat_mutex);
            heartbeat_dirty = true;
        }
        heartbeat_cv.notify_all();
    }

    // -- civetweb entry points
    static int on_http(mg_connection* conn, void* cbdata);
    // CivetWeb calls these per connection in this order: connect before the handshake is answered,
    // ready after it, data for each frame, close at the end. Returning 1 from connect refuses the
    // WebSocket; returning 0 from data ends it.
    static int on_ws_connect(const mg_connection* conn, void* cbdata);
    static void on_ws_ready(mg_connection* conn, void* cbdata);
    static int on_ws_data(mg_connection* conn, int bits, char* data, std::size_t len, void* cbdata);
    static void on_ws_close(const mg_connection* conn, void* cbdata);

    int handle_http(HttpExchange& ex);
    void handle_poll(HttpExchange& ex, const std::shared_ptr<Session>& s);
    void handle_post(HttpExchange& ex, const std::shared_ptr<Session>& s);
    int handle_ws_data(mg_connection* conn, int bits, const char* data, std::size_t len);

    // Writes the answer in one piece; it says "Connection: close" when the connection ends after
    // it (close_connection, the request's head, an unread body, the frame), and then ends it.
    void reply(const HttpExchange& ex, int status, const char* content_type, std::string_view body,
               bool close_connection = false, std::string_view extra_headers = {}) const;
    void reply_error(const HttpExchange& ex, EioError error, int status = 400, bool close_connection = false) const;

    // -- sessions
    bool stopping_now() const {
        std::lock_guard lock(mutex);
        return stopping;
    }
    std::shared_ptr<Session> find_session(const std::string& sid) const;
    std::shared_ptr<Session> find_socket(const std::string& sid) const;
    bool may_open_session(const std::string& remote_addr) const;
    // The caller holds `mutex`, and keeps holding it while it acts on the answer.
    bool may_open_session_locked(const std::string& remote_addr) const;
    void erase_session_locked(std::unordered_map<std::string, std::shared_ptr<Session>>::iterator it);
    // Checks the caps and enters the session under one lock: a burst never passes them.
    // Nothing when a cap is reached.
    std::shared_ptr<Session> open_session(Transport transport, const std::string& remote_addr,
                                          std::shared_ptr<Link> link);
    std::string handshake_packet(const Session& s, bool can_upgrade) const;

    // Queues packets; false when the session is closed.
    bool send(const std::shared_ptr<Session>& s, std::vector<EnginePacket> packets);
    // Starts writing the queue to the WebSocket when no one does; `lock` is released.
    void wake(const std::shared_ptr<Session>& s, std::unique_lock<std::mutex>& lock, bool inline_drain);
    // Run only by the thread for which wake has set `draining`.
    void drain(const std::shared_ptr<Session>& s);
    void close_session(const std::shared_ptr<Session>& s, const std::string& reason, bool tell_peer);
    void forget_session(const std::shared_ptr<Session>& s);

    // -- incoming packets (callers hold s->in_mutex)
    Status on_engine_packet(const std::shared_ptr<Session>& s, EnginePacket packet);
    Status on_sio_packet(const std::shared_ptr<Session>& s, SioPacket packet);
    void finish_connect(const std::shared_ptr<Session>& s, const ConnectVerdict& verdict);

    // -- outgoing Socket.IO packets
    bool send_sio(const std::shared_ptr<Session>& s, const SioPacket& packet);
    bool emit(const std::string& sid, const std::string& event, Json args, AckCallback cb, bool run_inline,
              std::chrono::milliseconds timeout);

    void run_heartbeat();
    void post(std::function<void()> task) { pool->post(std::move(task)); }
    void shutdown();
};

// Makes Ack objects; it is the one class Ack lets in.
class SessionLink {
public:
    static Ack make_ack(const std::shared_ptr<SocketIoServer::Core>& core, const std::shared_ptr<Session>& s,
                        std::uint64_t id) {
        Ack ack;
        ack.state_ = std::make_shared<Ack::State>();
        ack.state_->core = core;
        ack.state_->session = s;
        ack.state_->id = id;
        return ack;
    }
    static void send(const Ack::State& state, Json args) {
        auto core = state.core.lock();
        auto s = state.session.lock();
        // When the server or the session is gone, the answer is dropped silently.
        if (!core || !s) return;
        SioPacket p;
        p.type = SioType::ack;
        p.id = state.id;
        // An array is taken as the argument list itself and anything else becomes its single
        // argument, so 5 is sent as [5].
        p.data = args.is_array() ? std::move(args) : Json::array({std::move(args)});
        core->send_sio(s, p);
    }
};

void Ack::operator()(Json args) const {
    // The exchange lets one caller through, so the peer gets a single answer even when two threads
    // call at once. Without state, as when the event asked for no acknowledgement, nothing
    // happens.
    if (!state_ || state_->used.exchange(true)) return;
    SessionLink::send(*state_, std::move(args));
}

// ---- replies ----------------------------------------------------------------------------------

void SocketIoServer::Core::reply(const HttpExchange& ex, int status, const char* content_type, std::string_view body,
                                 bool close_connection, std::string_view extra_headers) const {
    mg_connection* conn = ex.conn;
    const mg_request_info* info = mg_get_request_info(conn);
    const FrameConnection frame = opt.connection ? opt.connection(conn) : FrameConnection{};
    // The unread bytes would be taken for the head of the next request, so such a connection
    // cannot be kept.
    const bool body_unread = api::has_body_to_read(conn, info) && !ex.body_read;
    const bool closing =
        close_connection || body_unread || frame.ending || !keep_alive || !api::head_keeps_alive(conn, info);
    std::string out;
    out.reserve(256 + body.size());
    out += "HTTP/1.1 " + std::to_string(status) + " " + status_text(status) + "\r\n";
    out += "Date: " + http_date(std::chrono::system_clock::now()) + "\r\n";
    // A null type leaves the header out, as for the empty 204 answer.
    if (content_type) out += std::string("Content-Type: ") + content_type + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Any origin is accepted; credentials (cookies) are never let through cross-origin.
    if (const char* origin = mg_get_header(conn, "Origin")) {
        // The value is the caller's own origin, so Vary keeps a cache from giving this answer to
        // another origin.
        out += "Access-Control-Allow-Origin: " + header_safe(origin) + "\r\nVary: Origin\r\n";
    }
    out += extra_headers;
    for (const auto& [name, value] : opt.response_headers) out += name + ": " + value + "\r\n";
    if (closing) out += "Connection: close\r\n";
    out += "\r\n";
    out += body;
    mg_write(conn, out.data(), out.size());
    if (closing && frame.socket) api::end_after_answer(*frame.socket, body_unread);
}

void SocketIoServer::Core::reply_error(const HttpExchange& ex, EioError error, int status,
                                       bool close_connection) const {
    Json body = {{"code", static_cast<int>(error)}, {"message", eio_error_message(error)}};
    reply(ex, status, "application/json", body.dump(), close_connection);
}

// ---- session table ----------------------------------------------------------------------------

std::shared_ptr<Session> SocketIoServer::Core::find_session(const std::string& sid) const {
    std::lock_guard lock(mutex);
    auto it = sessions.find(sid);
    return it == sessions.end() ? nullptr : it->second;
}

std::shared_ptr<Session> SocketIoServer::Core::find_socket(const std::string& sid) const {
    std::lock_guard lock(mutex);
    auto it = sockets.find(sid);
    return it == sockets.end() ? nullptr : it->second;
}

// Testing `stopping` under the same lock as the insertion ensures that no session enters the table
// after shutdown has copied it.
bool SocketIoServer::Core::may_open_session_locked(const std::string& remote_addr) const {
    return !stopping && admission.may_open(remote_addr);
}

// Erasing and uncounting go together here, so that the address gets its place back exactly once.
// The caller holds `mutex`.
void SocketIoServer::Core::erase_session_locked(
    std::unordered_map<std::string, std::shared_ptr<Session>>::iterator it) {
    admission.closed(it->second->remote_addr);
    sessions.erase(it);
}

// An early answer only, for refusing a WebSocket before its handshake. The count may change
// afterwards, so open_session checks again.
bool SocketIoServer::Core::may_open_session(const std::string& remote_addr) const {
    std::lock_guard lock(mutex);
    return may_open_session_locked(remote_addr);
}

// A session born on a WebSocket has nothing to upgrade to and announces an empty list.
std::string SocketIoServer::Core::handshake_packet(const Session& s, bool can_upgrade) const {
    Json open = {{"sid", s.sid},
                 {"upgrades", can_upgrade ? Json::array({"websocket"}) : Json::array()},
                 {"pingInterval", opt.ping_interval.count()},
                 {"pingTimeout", opt.ping_timeout.count()},
                 {"maxPayload", opt.max_payload}};
    return open.dump();
}

std::shared_ptr<Session> SocketIoServer::Core::open_session(Transport transport, const std::string& remote_addr,
                                                            std::shared_ptr<Link> link) {
    auto s = std::make_shared<Session>();
    s->sid = random_id();
    s->remote_addr = remote_addr;
    s->transport = transport;
    auto now = Clock::now();
    s->next_ping = now + opt.ping_interval;
    s->connect_deadline = now + opt.connect_timeout;
    // Queued before the session can be found by others, so the open packet is the first thing the
    // client receives.
    s->queue.push_back(EnginePacket::text(EngineType::open, handshake_packet(*s, transport == Transport::polling)));
    {
        std::lock_guard lock(mutex);
        // The session was built outside the lock; on refusal it is simply dropped, as nothing
        // refers to it yet.
        if (!may_open_session_locked(remote_addr)) return nullptr;
        sessions[s->sid] = s;
        admission.opened(remote_addr);
    }
    if (link) {
        s->ws = link;
        link->session = s;
    }
    // The thread may be asleep without a deadline, or until one later than this session's connect
    // deadline.
    poke_heartbeat();
    return s;
}

void SocketIoServer::Core::forget_session(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mutex);
    // May be called more than once: only an entry that still holds this very session is removed,
    // so the address is not uncounted twice.
    auto it = sessions.find(s->sid);
    if (it != sessions.end() && it->second == s) erase_session_locked(it);
}

// ---- sending ----------------------------------------------------------------------------------

bool SocketIoServer::Core::send(const std::shared_ptr<Session>& s, std::vector<EnginePacket> packets) {
    std::unique_lock lock(s->mutex);
    if (s->closed) return false;
    for (auto& p : packets) {
        s->queued_bytes += p.data.size() + 1;
        s->queue.push_back(std::move(p));
    }
    // Reached when the peer reads more slowly than the application sends. The lock has to go
    // first, because close_session takes it again.
    if (s->queued_bytes > opt.max_queued_bytes) {
        lock.unlock();
        close_session(s, "transport error", false);
        return false;
    }
    // The calling thread writes to the WebSocket itself, unless another thread is already doing
    // so.
    wake(s, lock, true);
    return true;
}

// Called with s->mutex held through `lock`; every path returns with it released, so the caller
// must not touch the session's state afterwards without locking again.
void SocketIoServer::Core::wake(const std::shared_ptr<Session>& s, std::unique_lock<std::mutex>& lock,
                                bool inline_drain) {
    // There is no connection to write to here: a parked poll, if there is one, wakes and takes the
    // queue.
    if (s->transport == Transport::polling || !s->ws) {
        s->cv.notify_all();
        lock.unlock();
        return;
    }
    // The current writer looks at the queue again before it stops, so it picks up what was just
    // added. A second writer could put frames out of order.
    if (s->draining) {
        lock.unlock();
        return;
    }
    s->draining = true;
    lock.unlock();
    // The heartbeat and close_session pass false, so that a slow peer blocks a pool thread rather
    // than them.
    if (inline_drain) {
        drain(s);
    } else {
        post([self = shared_from_this(), s] { self->drain(s); });
    }
}

// Takes the whole queue under the lock and writes it outside, so senders can go on queuing during
// a slow write. It repeats until a look under the lock finds nothing left.
void SocketIoServer::Core::drain(const std::shared_ptr<Session>& s) {
    while (true) {
        std::vector<EnginePacket> batch;
        std::shared_ptr<Link> link;
        bool then_close = false;
        {
            std::lock_guard lock(s->mutex);
            // An empty queue is still work when a close is due: the loop then writes the close
            // frame alone. `draining` is cleared under the lock that saw the queue empty, so a
            // later send starts a new writer.
            if (s->queue.empty() && !(s->close_after_queue && s->ws)) {
                s->draining = false;
                return;
            }
            batch.assign(std::make_move_iterator(s->queue.begin()), std::make_move_iterator(s->queue.end()));
            s->queue.clear();
            s->queued_bytes = 0;
            link = s->ws;
            if (s->close_after_queue) {
                then_close = true;
                s->close_after_queue = false;
                // The local `link` keeps the connection object alive for the last write, while the
                // session already stops using it.
                s->ws.reset();
            }
        }
        bool ok = link && link->write(batch, then_close);
        if (then_close) {
            std::lock_guard lock(s->mutex);
            s->draining = false;
            return;
        }
        // `draining` is cleared before the session is closed, so no writer is left marked as
        // active. The batch that failed is lost.
        if (!ok) {
            {
                std::lock_guard lock(s->mutex);
                s->draining = false;
            }
            close_session(s, "transport error", false);
            return;
        }
    }
}

// Ends a session once: the first caller wins, and its reason is the one the disconnect handler
// gets. State is taken out under s->mutex, the tables are cleaned under Core's mutex, and
// callbacks come last with neither held, so they may use the server again. tell_peer decides
// whether queued packets and a close still go out in order.
void SocketIoServer::Core::close_session(const std::shared_ptr<Session>& s, const std::string& reason, bool tell_peer) {
    bool was_connected = false;
    std::string socket_sid;
    std::map<std::uint64_t, PendingAck> acks;
    std::shared_ptr<Link> probe;
    bool linger = false;
    {
        std::unique_lock lock(s->mutex);
        if (s->closed) return;
        s->closed = true;
        // Read before the state is reset. Only an accepted client leads to the disconnect handler;
        // one still connecting, or refused, does not.
        was_connected = s->sio == SioState::connected;
        s->sio = SioState::none;
        socket_sid = std::move(s->socket_sid);
        s->socket_sid.clear();
        // Taken out under the lock, so neither the heartbeat nor a late answer can run the same
        // callbacks.
        acks.swap(s->acks);
        s->held.clear();
        probe = std::move(s->probe);
        s->probe.reset();
        if (s->transport == Transport::polling) {
            // What is queued goes out first; the close packet comes in a poll of its own, since
            // the client handles a close at once but the packets before it a tick later.
            s->close_after_queue = tell_peer;
            // The last polls take them; after that, or on time-out, the session is gone.
            linger = tell_peer || !s->queue.empty() || s->get_active;
            // Bounds the wait for a client that does not poll again: the heartbeat forgets the
            // session after this time.
            s->linger_until = Clock::now() + opt.ping_timeout;
            s->cv.notify_all();
            lock.unlock();
        } else if (s->ws) {
            if (tell_peer) {
                // The close frame goes after the queue, in the same write as its last batch.
                s->close_after_queue = true;
                wake(s, lock, false);
            } else {
                // The queued packets are dropped here, but the connection still gets a close
                // frame, written by the pool since the write may block.
                auto link = std::move(s->ws);
                s->ws.reset();
                s->queue.clear();
                lock.unlock();
                post([link] { link->write({}, true); });
            }
        }
    }
    // An upgrade in progress ends with its session, so that connection is closed as well.
    if (probe) post([probe] { probe->write({}, true); });
    {
        std::lock_guard lock(mutex);
        if (!socket_sid.empty()) {
            auto it = sockets.find(socket_sid);
            if (it != sockets.end() && it->second == s) sockets.erase(it);
        }
        // A polling session lingers for its last poll; the heartbeat forgets it later.
        if (!linger) {
            auto it = sessions.find(s->sid);
            if (it != sessions.end() && it->second == s) erase_session_locked(it);
        }
    }
    poke_heartbeat();
    for (auto& [id, ack] : acks) {
        if (ack.run_inline) {
            // Run here rather than posted: call() blocks its thread until this happens, and if
            // such callers filled the pool, a posted callback could find no thread.
            ack.callback(std::nullopt);
        } else if (ack.callback) {
            post([cb = std::move(ack.callback)] { cb(std::nullopt); });
        }
    }
    if (was_connected) {
        DisconnectHandler handler;
        {
            std::lock_guard lock(mutex);
            // Copied under the lock and run on the pool, so the handler may itself call the
            // server.
            handler = disconnect_handler;
        }
        if (handler) post([handler, socket_sid, reason] { handler(socket_sid, reason); });
    }
}

bool SocketIoServer::Core::send_sio(const std::shared_ptr<Session>& s, const SioPacket& packet) {
    auto packets = encode_sio_for_engine(packet);
    std::unique_lock lock(s->mutex);
    if (s->closed) return false;
    // The client must see the connect answer before any event. finish_connect sends these packets
    // right after it, or drops them when the client is refused.
    if (s->sio == SioState::connecting) {
        for (auto& p : packets) s->held.push_back(std::move(p));
        return true;
    }
    if (s->sio != SioState::connected) return false;
    // Released first, because send takes the same mutex.
    lock.unlock();
    return send(s, std::move(packets));
}

bool SocketIoServer::Core::emit(const std::string& sid, const std::string& event, Json args, AckCallback cb,
                                bool run_inline, std::chrono::milliseconds timeout) {
    auto s = find_socket(sid);
    if (!s) return false;
    SioPacket p;
    p.type = SioType::event;
    Json data = Json::array({event});
    // Each element of an array becomes an argument of its own: event "a" with [1,2] is sent as
    // ["a",1,2]. A null gives the name alone.
    if (args.is_array()) {
        for (auto& a : args) data.push_back(std::move(a));
    } else if (!args.is_null()) {
        data.push_back(std::move(args));
    }
    p.data = std::move(data);
    if (cb) {
        // Registered before the packet is sent, as the answer can arrive on another thread before
        // send_sio returns.
        std::lock_guard lock(s->mutex);
        if (s->closed || s->sio == SioState::none) return false;
        p.id = s->next_ack_id++;
        s->acks[*p.id] = PendingAck{std::move(cb), run_inline, Clock::now() + timeout};
    }
    // The time-out of this acknowledgement may come before the moment the heartbeat sleeps for.
    if (p.id) poke_heartbeat();
    if (send_sio(s, p)) return true;
    // The caller learns of the failure from the return value, so the callback is dropped without a
    // call. If close_session has already taken the entry, the erase does nothing.
    if (p.id) {
        std::lock_guard lock(s->mutex);
        s->acks.erase(*p.id);
    }
    return false;
}

// ---- incoming ---------------------------------------------------------------------------------

Status SocketIoServer::Core::on_engine_packet(const std::shared_ptr<Session>& s, EnginePacket packet) {
    // A binary message can only be an attachment of the Socket.IO packet announced before it. An
    // error returned from here makes the caller close the session with "parse error".
    if (packet.binary) {
        auto done = s->decoder.feed_binary(packet.data);
        if (!done) return tl::unexpected(done.error());
        // Empty while further attachments are awaited.
        if (*done) return on_sio_packet(s, std::move(**done));
        return {};
    }
    switch (packet.type) {
        case EngineType::message: {
            auto done = s->decoder.feed_text(packet.data);
            if (!done) return tl::unexpected(done.error());
            if (*done) return on_sio_packet(s, std::move(**done));
            return {};
        }
        case EngineType::pong: {
            std::lock_guard lock(s->mutex);
            s->awaiting_pong = false;
            // The next ping is counted from the answer, not from the ping before it.
            s->next_ping = Clock::now() + opt.ping_interval;
            return {};
        }
        // A client's ping gets its own data back.
        case EngineType::ping: send(s, {EnginePacket::text(EngineType::pong, packet.data)}); return {};
        case EngineType::close: close_session(s, "transport close", false); return {};
        default: return {};  // open, upgrade and noop carry nothing here
    }
}

Status SocketIoServer::Core::on_sio_packet(const std::shared_ptr<Session>& s, SioPacket packet) {
    // Only the root namespace is served. A connect to another one is told so and the session goes
    // on; its other packets are ignored.
    if (packet.nsp != "/") {
        if (packet.type == SioType::connect) {
            SioPacket refusal;
            refusal.type = SioType::connect_error;
            refusal.nsp = packet.nsp;
            refusal.data = Json{{"message", "Invalid namespace"}};
            send(s, encode_sio_for_engine(refusal));
        }
        return {};
    }
    switch (packet.type) {
        case SioType::connect: {
            std::string socket_sid = random_id();
            {
                std::lock_guard lock(s->mutex);
                // A second connect packet, sent while the first is being decided or after it was
                // accepted, is ignored.
                if (s->closed || s->sio != SioState::none) return {};
                s->sio = SioState::connecting;
                s->socket_sid = socket_sid;
                // Suspends the connect time-out however long the handler takes. A refusal or a
                // later disconnect sets a new deadline.
                s->connect_deadline = Clock::time_point::max();
            }
            ConnectHandler handler;
            {
                std::lock_guard lock(mutex);
                // Entered before the handler runs, so the handler can already emit to this id;
                // send_sio holds those packets back.
                sockets[socket_sid] = s;
                handler = connect_handler;
            }
            ConnectRequest request{socket_sid, packet.data ? *packet.data : Json(nullptr), s->remote_addr};
            // Posted because the handler may block, and this thread still has to read the client's
            // other packets.
            post([self = shared_from_this(), s, handler, request = std::move(request)] {
                // Without a handler every client is accepted.
                ConnectVerdict verdict = ConnectVerdict::accept();
                if (handler) {
                    try {
                        verdict = handler(request);
                    } catch (const std::exception& e) {
                        get_logger("socketio")->error("Gestionnaire de connexion en échec: {}", e.what());
                        // An exception counts as a refusal; otherwise the client would stay in the
                        // connecting state without an answer.
                        verdict = ConnectVerdict::refuse("Erreur interne");
                    }
                }
                self->finish_connect(s, verdict);
            });
            return {};
        }
        case SioType::disconnect: {
            std::string socket_sid;
            std::map<std::uint64_t, PendingAck> acks;
            {
                std::lock_guard lock(s->mutex);
                // Leaves only the Socket.IO layer: the Engine.IO session stays open, and the
                // client has connect_timeout to connect again.
                if (s->sio != SioState::connected) return {};
                s->sio = SioState::none;
                s->connect_deadline = Clock::now() + opt.connect_timeout;
                socket_sid = std::move(s->socket_sid);
                s->socket_sid.clear();
                acks.swap(s->acks);
            }
            // The connect deadline has just moved from "none" to a near one.
            poke_heartbeat();
            DisconnectHandler handler;
            {
                std::lock_guard lock(mutex);
                sockets.erase(socket_sid);
                handler = disconnect_handler;
            }
            // No answer can match these any more, so their callers are told now instead of at the
            // time-out.
            for (auto& [id, ack] : acks) {
                if (ack.run_inline)
                    ack.callback(std::nullopt);
                else if (ack.callback)
                    post([cb = std::move(ack.callback)] { cb(std::nullopt); });
            }
            if (handler) post([handler, socket_sid] { handler(socket_sid, "client namespace disconnect"); });
            return {};
        }
        case SioType::event:
        case SioType::binary_event: {
            std::string socket_sid;
            {
                std::lock_guard lock(s->mutex);
                // Events sent before the connect answer are dropped, not kept for later.
                if (s->sio != SioState::connected) return {};
                socket_sid = s->socket_sid;
            }
            // check_payload has already ensured an array whose first element is the name, hence
            // the access without a test.
            Json& data = *packet.data;
            std::string name = data[0].get<std::string>();
            if (is_reserved_event(name)) return {};
            std::shared_ptr<EventHandler> handler;
            {
                std::lock_guard lock(mutex);
                auto it = handlers.find(name);
                if (it != handlers.end()) handler = it->second;
            }
            // An event without a handler is ignored, and if it asked for an acknowledgement none
            // is sent.
            if (!handler) return {};
            EventCall call;
            call.sid = std::move(socket_sid);
            call.event = std::move(name);
            call.args = Json::array();
            // Starts at 1, after the name: ["move",3,4] gives the arguments [3,4].
            for (std::size_t i = 1; i < data.size(); ++i) call.args.push_back(std::move(data[i]));
            if (packet.id) call.ack = SessionLink::make_ack(shared_from_this(), s, *packet.id);
            post([handler, call = std::move(call)] { (*handler)(call); });
            return {};
        }
        case SioType::ack:
        case SioType::binary_ack: {
            PendingAck ack;
            {
                std::lock_guard lock(s->mutex);
                auto it = s->acks.find(*packet.id);
                // An unknown id is no error: the answer may simply have come after the time-out
                // removed the entry.
                if (it == s->acks.end()) return {};
                ack = std::move(it->second);
                s->acks.erase(it);
            }
            Json args = std::move(*packet.data);
            if (ack.run_inline) {
                // This sets the promise that call() waits on, directly on the transport thread,
                // without needing a pool thread.
                ack.callback(std::move(args));
            } else if (ack.callback) {
                post([cb = std::move(ack.callback), args = std::move(args)]() mutable { cb(std::move(args)); });
            }
            return {};
        }
        case SioType::connect_error:
            // Only a server sends this type; from a client it is an error that ends the session.
            return fail(ErrorKind::parse, "Paquet Socket.IO invalide", "CONNECT_ERROR reçu d'un client");
    }
    return {};
}

void SocketIoServer::Core::finish_connect(const std::shared_ptr<Session>& s, const ConnectVerdict& verdict) {
    if (verdict.accepted) {
        // Room stays kept for this client's address (see SessionAdmission).
        std::lock_guard core_lock(mutex);
        // Done before the session is looked at, so that the two mutexes are not held together. The
        // address therefore stays trusted even when the client left while the handler ran.
        admission.trust(s->remote_addr);
    }
    std::unique_lock lock(s->mutex);
    // The session may have closed while the handler ran. close_session has then cleaned up
    // already, and there is nobody to answer.
    if (s->closed || s->sio != SioState::connecting) return;
    std::vector<EnginePacket> packets;
    SioPacket answer;
    if (verdict.accepted) {
        s->sio = SioState::connected;
        answer.type = SioType::connect;
        answer.data = Json{{"sid", s->socket_sid}};
        packets = encode_sio_for_engine(answer);
        // The held packets follow the answer in one list, so the client sees its id first and then
        // the events in the order they were emitted.
        for (auto& p : s->held) packets.push_back(std::move(p));
        s->held.clear();
    } else {
        // The engine session survives a refusal. What the handler emitted is dropped, and the
        // client may try again until the new connect deadline.
        s->sio = SioState::none;
        s->connect_deadline = Clock::now() + opt.connect_timeout;
        std::string socket_sid = std::move(s->socket_sid);
        s->socket_sid.clear();
        s->held.clear();
        answer.type = SioType::connect_error;
        Json data = {{"message", verdict.message}};
        if (!verdict.data.is_null()) data["data"] = verdict.data;
        answer.data = std::move(data);
        packets = encode_sio_for_engine(answer);
        lock.unlock();
        {
            std::lock_guard core_lock(mutex);
            // Removed before the refusal is sent, so nothing can be emitted to this id any more.
            auto it = sockets.find(socket_sid);
            if (it != sockets.end() && it->second == s) sockets.erase(it);
        }
        poke_heartbeat();
        send(s, std::move(packets));
        return;
    }
    lock.unlock();
    send(s, std::move(packets));
}

// ---- HTTP long-polling ------------------------------------------------------------------------

int SocketIoServer::Core::on_http(mg_connection* conn, void* cbdata) {
    // The exception must stop here, since the calling CivetWeb frames are C code and cannot be
    // unwound.
    auto* core = static_cast<Core*>(cbdata);
    HttpExchange ex{conn};
    try {
        return core->handle_http(ex);
    } catch (const std::exception& e) {
        get_logger("socketio")->error("Requête Socket.IO en échec: {}", e.what());
        core->reply_error(ex, EioError::bad_request);
        return 400;
    }
}

int SocketIoServer::Core::handle_http(HttpExchange& ex) {
    mg_connection* conn = ex.conn;
    const mg_request_info* info = mg_get_request_info(conn);
    if (stopping_now()) {
        reply(ex, 503, "text/plain; charset=UTF-8", "Service Unavailable", true);
        return 503;
    }
    RequestGuard g;
    {
        // Copied, so the guard runs without the lock and a slow one does not hold up other
        // sessions.
        std::lock_guard lock(mutex);
        g = guard;
    }
    if (g) {
        // Asked before any parameter is read, so a refused request creates and touches no session.
        if (auto refusal = g(conn)) {
            reply(ex, refusal->status, refusal->content_type.c_str(), refusal->body);
            return refusal->status;
        }
    }
    std::string method = info->request_method ? info->request_method : "";
    // A browser's preflight request: it carries no session, and only a cross-origin one needs the
    // permission headers.
    if (method == "OPTIONS") {
        const bool cross_origin = mg_get_header(conn, "Origin") != nullptr;
        reply(ex, 204, nullptr, "", false,
              cross_origin ? "Access-Control-Allow-Methods: GET, POST\r\nAccess-Control-Allow-Headers: Content-Type\r\n"
                           : "");
        return 204;
    }
    if (query_value(info, "EIO") != "4") {
        reply_error(ex, EioError::unsupported_protocol_version);
        return 400;
    }
    std::string transport = query_value(info, "transport");
    if (transport == "websocket") {  // a plain request where an upgrade was expected
        reply_error(ex, EioError::bad_request);
        return 400;
    }
    if (transport != "polling") {
        reply_error(ex, EioError::unknown_transport);
        return 400;
    }
    std::string sid = query_value(info, "sid");
    // Without a sid this is a handshake, which only a GET may start.
    if (sid.empty()) {
        if (method != "GET") {
            reply_error(ex, EioError::bad_handshake_method);
            return 400;
        }
        auto s = open_session(Transport::polling, info->remote_addr, nullptr);
        if (!s) {
            reply_error(ex, EioError::forbidden, 403);
            return 403;
        }
        // The queue already holds the open packet, so this first poll is answered at once.
        handle_poll(ex, s);
        return 200;
    }
    auto s = find_session(sid);
    bool usable = false;
    bool polling = true;
    if (s) {
        std::lock_guard lock(s->mutex);
        // A closed session still answers GETs while it has packets or a close to hand over. A POST
        // to it is useless and gets the unknown-session answer.
        usable = !s->closed || (method == "GET" && (!s->queue.empty() || s->close_after_queue));
        polling = s->transport == Transport::polling;
    }
    // A client that posts to a session closed by the server is done with it (its own close).
    if (s && !usable) forget_session(s);
    // After an upgrade, packets arriving by HTTP would bypass the order of the WebSocket.
    if (usable && !polling) {
        reply_error(ex, EioError::bad_request);
        return 400;
    }
    if (!usable) {
        reply_error(ex, EioError::unknown_sid);
        return 400;
    }
    if (method == "GET") {
        handle_poll(ex, s);
        return 200;
    }
    if (method == "POST") {
        handle_post(ex, s);
        return 200;
    }
    reply_error(ex, EioError::bad_request);
    return 400;
}

void SocketIoServer::Core::handle_poll(HttpExchange& ex, const std::shared_ptr<Session>& s) {
    std::unique_lock lock(s->mutex);
    // Two polls would split the queue between two answers whose order of arrival is open. The
    // session is closed instead, which also wakes the poll already waiting.
    if (s->get_active) {
        lock.unlock();
        close_session(s, "transport error", true);
        reply_error(ex, EioError::bad_request);
        return;
    }
    s->get_active = true;
    // A poll with nothing to answer parks on its server thread, while this layer holds fewer
    // than its share of them; beyond it, it answers at once and the client polls again.
    const bool parked = s->queue.empty() && !s->closed && hold_one();
    // A parked poll waits longer than one ping interval, so the next ping normally ends it. For an
    // interval of 25 s and a timeout of 20 s it waits at most 45 s. When not parked the deadline
    // is now, and the wait below only tests its condition.
    auto deadline = parked ? Clock::now() + opt.ping_interval + opt.ping_timeout : Clock::now();
    // The condition is tested again after each wake-up, under the lock, so a stray wake-up does
    // not end the poll.
    s->cv.wait_until(lock, deadline, [&] {
        return !s->queue.empty() || s->closed || s->probe_answered || s->transport != Transport::polling;
    });
    // Given back before the answer is written: only the waiting counts against the limit.
    if (parked) release_one();
    std::vector<EnginePacket> out;
    bool finished = false;
    if (!s->queue.empty()) {
        out.assign(std::make_move_iterator(s->queue.begin()), std::make_move_iterator(s->queue.end()));
        s->queue.clear();
        s->queued_bytes = 0;
        // When a close packet is still due the session has to stay for one more poll, which will
        // fetch it.
        finished = s->closed && !s->close_after_queue;
    } else if (s->closed) {
        // The close packet goes alone, and the session is then forgotten. A session closed without
        // telling the peer ends this poll with a noop.
        out.push_back(EnginePacket::text(s->close_after_queue ? EngineType::close : EngineType::noop));
        s->close_after_queue = false;
        finished = true;
    } else {
        // Time ran out, a probe was answered or the transport changed. The client still needs one
        // valid packet, since an empty payload is not one.
        out.push_back(EnginePacket::text(EngineType::noop));
    }
    // Cleared before the answer is written, because the client may send its next poll the moment
    // it arrives.
    s->get_active = false;
    lock.unlock();
    if (finished) forget_session(s);
    reply(ex, 200, "text/plain; charset=UTF-8", encode_polling_payload(out));
}

void SocketIoServer::Core::handle_post(HttpExchange& ex, const std::shared_ptr<Session>& s) {
    mg_connection* conn = ex.conn;
    {
        std::unique_lock lock(s->mutex);
        // Two bodies handled at once would have no defined order between their packets.
        if (s->post_active) {
            lock.unlock();
            close_session(s, "transport error", true);
            reply_error(ex, EioError::bad_request);
            return;
        }
        s->post_active = true;
    }
    // Called before the answers that follow, since the client may post again as soon as it has
    // one. It takes s->mutex, so it must not run with that lock held.
    auto done = [&] {
        std::lock_guard lock(s->mutex);
        s->post_active = false;
    };
    const mg_request_info* info = mg_get_request_info(conn);
    // Refuses by the announced length without reading a byte. The length is negative when unknown,
    // so the loop below checks the real size as well.
    if (info->content_length > static_cast<long long>(opt.max_payload)) {
        done();
        close_session(s, "transport error", true);
        reply(ex, 413, "text/plain; charset=UTF-8", "Payload Too Large", true);
        return;
    }
    std::string body;
    if (info->content_length > 0) body.reserve(static_cast<std::size_t>(info->content_length));
    char buf[16384];
    int n;
    while (true) {
        n = mg_read(conn, buf, sizeof buf);
        // 0 is the end of the body and a negative number a failed read.
        if (n <= 0) break;
        body.append(buf, static_cast<std::size_t>(n));
        if (body.size() > opt.max_payload) {
            done();
            close_session(s, "transport error", true);
            reply(ex, 413, "text/plain; charset=UTF-8", "Payload Too Large", true);
            return;
        }
    }
    // Cut short, it leaves the connection unusable for a next request.
    ex.body_read =
        n == 0 && (info->content_length < 0 || body.size() == static_cast<std::size_t>(info->content_length));
    auto packets = decode_polling_payload(body);
    Status status;
    if (!packets) {
        status = tl::unexpected(packets.error());
    } else {
        // Held for the whole body, so its packets are handled in order and attachments stay behind
        // the packet that announces them.
        std::lock_guard in(s->in_mutex);
        for (auto& p : *packets) {
            status = on_engine_packet(s, std::move(p));
            // Packets before the bad one have already taken effect; those after it are dropped.
            if (!status) break;
        }
    }
    done();
    if (!status) {
        close_session(s, "parse error", true);
        reply_error(ex, EioError::bad_request);
        return;
    }
    reply(ex, 200, "text/html", "ok");
}

// ---- WebSocket --------------------------------------------------------------------------------

int SocketIoServer::Core::on_ws_connect(const mg_connection* conn, void* cbdata) {
    auto* core = static_cast<Core*>(cbdata);
    // A refusal is answered here like a polling request, then CivetWeb closes the connection
    // (the request asked for an upgrade, not for keep-alive).
    HttpExchange out{const_cast<mg_connection*>(conn)};
    try {
        const mg_request_info* info = mg_get_request_info(conn);
        RequestGuard g;
        {
            std::lock_guard lock(core->mutex);
            if (core->stopping) {
                core->reply(out, 503, "text/plain; charset=UTF-8", "Service Unavailable", true);
                return 1;
            }
            // Read under the same lock as `stopping` and called after it is released.
            g = core->guard;
        }
        if (g) {
            if (auto refusal = g(conn)) {
                core->reply(out, refusal->status, refusal->content_type.c_str(), refusal->body, true);
                return 1;
            }
        }
        if (query_value(info, "EIO") != "4") {
            core->reply_error(out, EioError::unsupported_protocol_version, 400, true);
            return 1;
        }
        std::string transport = query_value(info, "transport");
        // Polling is a known transport used in the wrong place, so it gets a different error from
        // an unknown name.
        if (transport != "websocket") {
            core->reply_error(out, transport == "polling" ? EioError::bad_request : EioError::unknown_transport, 400,
                              true);
            return 1;
        }
        auto link = std::make_shared<Link>();
        link->conn = out.conn;
        link->sid = query_value(info, "sid");
        link->remote_addr = info->remote_addr;
        if (link->sid.empty()) {
            // Refuses while an HTTP answer is still possible. The session itself is opened in
            // on_ws_ready, where the caps are checked again.
            if (!core->may_open_session(link->remote_addr)) {
                core->reply_error(out, EioError::forbidden, 403, true);
                return 1;
            }
        } else {
            auto s = core->find_session(link->sid);
            std::optional<EioError> error;
            if (!s) {
                error = EioError::unknown_sid;
            } else {
                std::lock_guard lock(s->mutex);
                // An upgrade needs an open session that still polls and has no other candidate
                // connection.
                if (s->closed)
                    error = EioError::unknown_sid;
                else if (s->transport != Transport::polling || s->probe)
                    error = EioError::bad_request;
            }
            if (error) {
                core->reply_error(out, *error, 400, true);
                return 1;
            }
        }
        // A WebSocket holds its server thread for its whole life.
        if (!core->hold_one()) {
            core->reply(out, 503, "text/plain; charset=UTF-8", "Service Unavailable", true);
            return 1;
        }
        // Entered last, once a place is held, because on_ws_close gives that place back only for a
        // connection it finds here. Returning 0 lets the handshake go on.
        std::lock_guard lock(core->mutex);
        core->links[conn] = std::move(link);
        return 0;
    } catch (const std::exception& e) {
        get_logger("socketio")->error("Connexion WebSocket refusée: {}", e.what());
        core->reply_error(out, EioError::bad_request, 400, true);
        return 1;
    }
}

void SocketIoServer::Core::on_ws_ready(mg_connection* conn, void* cbdata) {
    auto* core = static_cast<Core*>(cbdata);
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(core->mutex);
        // The handshake is complete at this point, so frames may be written from here on.
        auto it = core->links.find(conn);
        if (it == core->links.end()) return;
        link = it->second;
    }
    if (link->sid.empty()) {
        auto s = core->open_session(Transport::websocket, link->remote_addr, link);
        if (!s) {  // the caps were reached since the handshake was checked
            // Marks the link only: handle_ws_data then ends the connection at its next frame.
            link->closing = true;
            return;
        }
        // wake takes over this lock and releases it.
        std::unique_lock lock(s->mutex);
        core->wake(s, lock, true);  // the open packet
        return;
    }
    auto s = core->find_session(link->sid);
    if (!s) {
        link->closing = true;
        return;
    }
    std::lock_guard lock(s->mutex);
    // Checked again because the session may have closed, been upgraded or got another probe since
    // on_ws_connect looked.
    if (s->closed || s->transport != Transport::polling || s->probe) {
        link->closing = true;
        return;
    }
    // Only a candidate for now: the session goes on polling until the client has tested this
    // connection and confirmed it.
    s->probe = link;
    s->probe_answered = false;
    s->upgrade_deadline = Clock::now() + core->opt.upgrade_timeout;
    link->session = s;
    // The upgrade deadline may be nearer than the one the heartbeat sleeps for.
    core->poke_heartbeat();
}

int SocketIoServer::Core::on_ws_data(mg_connection* conn, int bits, char* data, std::size_t len, void* cbdata) {
    auto* core = static_cast<Core*>(cbdata);
    try {
        // As in on_http, exceptions stop before they reach CivetWeb; here they end the connection.
        return core->handle_ws_data(conn, bits, data, len);
    } catch (const std::exception& e) {
        get_logger("socketio")->error("Message WebSocket en échec: {}", e.what());
        return 0;
    }
}

int SocketIoServer::Core::handle_ws_data(mg_connection* conn, int bits, const char* data, std::size_t len) {
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mutex);
        auto it = links.find(conn);
        if (it != links.end()) link = it->second;
    }
    if (!link || link->closing) return 0;
    // The low four bits are the kind of frame and the top bit says that the message is complete:
    // 0x81 is a whole text message, 0x01 the first piece of a longer one.
    int opcode = bits & 0x0f;
    bool fin = (bits & 0x80) != 0;
    switch (opcode) {
        // Ends the connection; the session is closed later by on_ws_close.
        case MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE: return 0;
        case MG_WEBSOCKET_OPCODE_PING: {
            // Keeps the pong from being written in the middle of a batch that another thread is
            // sending.
            std::lock_guard lock(link->write_mutex);
            if (link->open) mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_PONG, data, len);
            return 1;
        }
        case MG_WEBSOCKET_OPCODE_PONG: return 1;
        default: break;
    }
    auto s = link->session.lock();
    std::string message;
    int message_opcode = opcode;
    if (opcode == MG_WEBSOCKET_OPCODE_CONTINUATION) {
        // A continuation needs a message that has begun.
        if (!link->in_fragment) return 0;
        link->fragments.append(data, len);
        // Continuation frames do not say what they continue; the first frame decided between text
        // and binary.
        message_opcode = link->fragment_opcode;
    } else if (opcode == MG_WEBSOCKET_OPCODE_TEXT || opcode == MG_WEBSOCKET_OPCODE_BINARY) {
        // A new message may not start before the previous one is complete.
        if (link->in_fragment) return 0;
        link->fragments.assign(data, len);
        link->fragment_opcode = opcode;
    } else {
        return 0;
    }
    // Tests the sum of the pieces so far, so a message split into small frames meets the same
    // limit as a whole one.
    if (link->fragments.size() > opt.max_payload) {
        if (s) close_session(s, "transport error", false);
        return 0;
    }
    if (!fin) {
        link->in_fragment = true;
        return 1;
    }
    link->in_fragment = false;
    message.swap(link->fragments);
    // The link has no session, for instance because the session has been freed since.
    if (!s) return 0;

    bool is_probe = false;
    {
        std::lock_guard lock(s->mutex);
        if (s->closed) return 0;
        // The link is either the candidate, the connection in use, or one the session has already
        // given up, which ends here.
        if (s->probe == link)
            is_probe = true;
        else if (s->ws != link)
            return 0;
    }
    if (is_probe) {
        if (message_opcode != MG_WEBSOCKET_OPCODE_TEXT) return 0;
        // A ping with the text "probe", answered with "3probe". It is written straight to this
        // link because the session's queue still belongs to polling.
        if (message == "2probe") {
            link->write({EnginePacket::text(EngineType::pong, "probe")}, false);
            std::lock_guard lock(s->mutex);
            s->probe_answered = true;
            s->cv.notify_all();  // the waiting poll ends with a noop so the client can pause
            return 1;
        }
        if (message == "5") {
            std::unique_lock lock(s->mutex);
            // Checked again, since the lock was released after the test above and the heartbeat
            // may have dropped the probe.
            if (s->closed || s->probe != link) return 0;
            // From here on wake writes to the WebSocket instead of waking a poll.
            s->transport = Transport::websocket;
            s->ws = link;
            s->probe.reset();
            s->probe_answered = false;
            // A poll that is still parked sees the new transport and ends.
            s->cv.notify_all();
            wake(s, lock, true);  // what was queued for polling goes out here
            return 1;
        }
        return 0;
    }
    EnginePacket packet;
    if (message_opcode == MG_WEBSOCKET_OPCODE_BINARY) {
        packet = EnginePacket::bytes(std::move(message));
    } else {
        auto decoded = decode_engine_text(message);
        if (!decoded) {
            close_session(s, "parse error", false);
            return 0;
        }
        packet = std::move(*decoded);
    }
    Status status;
    {
        // Keeps the decoder and the order of packets intact should a POST of the same session
        // still be in progress after the upgrade.
        std::lock_guard in(s->in_mutex);
        status = on_engine_packet(s, std::move(packet));
    }
    if (!status) {
        close_session(s, "parse error", false);
        return 0;
    }
    std::lock_guard lock(s->mutex);
    // The packet itself may have closed the session, as a close packet does; 0 then ends the
    // connection too.
    return s->closed ? 0 : 1;
}

void SocketIoServer::Core::on_ws_close(const mg_connection* conn, void* cbdata) {
    auto* core = static_cast<Core*>(cbdata);
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(core->mutex);
        auto it = core->links.find(conn);
        // Only connections accepted by on_ws_connect are listed, so a place is given back only
        // where one was taken.
        if (it == core->links.end()) return;
        link = std::move(it->second);
        core->links.erase(it);
    }
    core->release_one();
    {
        // Waits for a write in progress. After this no thread writes to `conn`, which CivetWeb
        // frees once the callback returns.
        std::lock_guard lock(link->write_mutex);
        link->open = false;
    }
    auto s = link->session.lock();
    if (!s) return;
    bool active = false;
    {
        std::lock_guard lock(s->mutex);
        // Neither branch applies when the session gave up the link itself, because it was then
        // closed already.
        if (s->ws == link) {
            active = true;
        } else if (s->probe == link) {
            // A failed upgrade costs only the probe: the session goes on polling.
            s->probe.reset();
            s->probe_answered = false;
            s->cv.notify_all();
        }
    }
    if (active) {
        core->close_session(s, "transport close", false);
        // Does nothing when close_session has already removed the entry.
        core->forget_session(s);
    }
}

// ---- heartbeat --------------------------------------------------------------------------------

void SocketIoServer::Core::run_heartbeat() {
    set_thread_name("sio-heartbeat");
    while (true) {
        // Copies the pointers, so that each session is then locked without holding Core's mutex.
        // Sessions opened during the scan poke the thread and are seen in the next round.
        std::vector<std::shared_ptr<Session>> all;
        {
            std::lock_guard lock(mutex);
            all.reserve(sessions.size());
            for (const auto& [sid, s] : sessions) all.push_back(s);
        }
        auto now = Clock::now();
        // Nothing due: sleep until a session, an ack or a probe pokes the thread.
        auto next = Clock::time_point::max();
        // Collected here and acted on after the loop, because closing and forgetting take locks
        // that must not be taken under a session's own.
        std::vector<std::pair<std::shared_ptr<Session>, const char*>> to_close;
        std::vector<std::shared_ptr<Session>> to_forget;
        std::vector<std::shared_ptr<Link>> stale_probes;
        std::vector<PendingAck> expired;
        for (const auto& s : all) {
            std::unique_lock lock(s->mutex);
            if (s->closed) {
                if (now >= s->linger_until)
                    to_forget.push_back(s);
                else
                    next = std::min(next, s->linger_until);
                continue;
            }
            // The entry is moved out under the lock, so an answer that arrives now finds nothing
            // and the callback runs once.
            for (auto it = s->acks.begin(); it != s->acks.end();) {
                if (now >= it->second.deadline) {
                    expired.push_back(std::move(it->second));
                    it = s->acks.erase(it);
                } else {
                    next = std::min(next, it->second.deadline);
                    ++it;
                }
            }
            if (s->probe) {
                if (now >= s->upgrade_deadline) {
                    stale_probes.push_back(std::move(s->probe));
                    s->probe.reset();
                    s->probe_answered = false;
                } else {
                    next = std::min(next, s->upgrade_deadline);
                }
            }
            // Covers a client that opened a session but did not connect, was refused, or
            // disconnected without coming back.
            if (s->sio == SioState::none && now >= s->connect_deadline) {
                to_close.emplace_back(s, "connect timeout");
                continue;
            }
            if (s->sio == SioState::none) next = std::min(next, s->connect_deadline);
            // Either a pong or the next ping is awaited, not both. With an interval of 25 s and a
            // timeout of 20 s, a client that falls silent right after a pong is pinged 25 s later
            // and closed 20 s after that.
            if (s->awaiting_pong) {
                if (now >= s->pong_deadline) {
                    to_close.emplace_back(s, "ping timeout");
                    continue;
                }
                next = std::min(next, s->pong_deadline);
            } else if (now >= s->next_ping) {
                s->awaiting_pong = true;
                s->pong_deadline = now + opt.ping_timeout;
                next = std::min(next, s->pong_deadline);
                // Queued directly, since send would lock the mutex that is already held here.
                s->queue.push_back(EnginePacket::text(EngineType::ping));
                s->queued_bytes += 1;
                // This releases the lock, so the session must not be touched again in this round.
                wake(s, lock, false);
                continue;
            } else {
                next = std::min(next, s->next_ping);
            }
        }
        // Takes each session's lock anew. One that was closed in the meantime is left as it is.
        for (auto& [s, reason] : to_close) close_session(s, reason, false);
        for (auto& s : to_forget) forget_session(s);
        for (auto& link : stale_probes) post([link] { link->write({}, true); });
        for (auto& ack : expired) {
            if (ack.run_inline)
                ack.callback(std::nullopt);
            else if (ack.callback)
                post([cb = std::move(ack.callback)] { cb(std::nullopt); });
        }
        // The thread may now sleep for long; pointers kept here would hold closed sessions in
        // memory until it wakes.
        all.clear();
        to_close.clear();
        to_forget.clear();
        std::unique_lock hb_lock(heartbeat_mutex);
        const auto woken = [&] { return heartbeat_dirty || heartbeat_stop; };
        if (next == Clock::time_point::max())
            heartbeat_cv.wait(hb_lock, woken);
        else
            heartbeat_cv.wait_until(hb_lock, next, woken);
        // Cleared before the next scan, not after it, so that a poke during the scan is kept.
        heartbeat_dirty = false;
        if (heartbeat_stop) return;
    }
}

void SocketIoServer::Core::shutdown() {
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(mutex);
        // A second call returns at once, as when the destructor follows an explicit shutdown.
        if (stopping) return;
        // Set together with the copy below: a session is either in the copy or refused by
        // may_open_session_locked.
        stopping = true;
        for (const auto& [sid, s] : sessions) all.push_back(s);
    }
    {
        std::lock_guard lock(heartbeat_mutex);
        heartbeat_stop = true;
    }
    heartbeat_cv.notify_all();
    // Joined before the sessions are closed, so no ping or time-out interferes. The thread must
    // also be gone before Core is, as it holds only a plain pointer.
    if (heartbeat.joinable()) heartbeat.join();
    for (const auto& s : all) close_session(s, "server shutting down", true);
    // Comes after the closing loop, which has posted the close frames and the disconnect handlers
    // to this pool.
    pool->stop(SHUTDOWN_BOUND);
    std::lock_guard lock(mutex);
    sessions.clear();
    // Replaced together with the table it counts; the trusted addresses are forgotten too.
    admission = SessionAdmission(admission_limits());
    sockets.clear();
}

// ---- public API -------------------------------------------------------------------------------

bool socketio_available() { return mg_check_feature(MG_FEATURES_WEBSOCKET) != 0; }

SocketIoServer::SocketIoServer(SocketIoOptions options) : core_(std::make_shared<Core>(std::move(options))) {
    // A plain pointer is enough because the destructor joins the thread through shutdown; a shared
    // one would keep Core alive through its own thread.
    core_->heartbeat = std::thread([core = core_.get()] { core->run_heartbeat(); });
}

SocketIoServer::~SocketIoServer() { shutdown(); }

void SocketIoServer::set_guard(RequestGuard guard) {
    std::lock_guard lock(core_->mutex);
    core_->guard = std::move(guard);
}

void SocketIoServer::attach(mg_context* ctx) {
    const char* keep_alive = mg_get_option(ctx, "enable_keep_alive");
    // A missing option counts as off, and reply then closes each connection after its answer.
    core_->keep_alive = keep_alive && mg_strcasecmp(keep_alive, "yes") == 0;
    for (const char* uri : {"/socket.io/", "/socket.io"}) {
        // CivetWeb keeps a plain pointer to Core, so this object must outlive the callbacks of the
        // context.
        mg_set_request_handler(ctx, uri, &Core::on_http, core_.get());
        mg_set_websocket_handler(ctx, uri, &Core::on_ws_connect, &Core::on_ws_ready, &Core::on_ws_data,
                                 &Core::on_ws_close, core_.get());
    }
}

void SocketIoServer::shutdown() { core_->shutdown(); }

void SocketIoServer::on_connect(ConnectHandler handler) {
    std::lock_guard lock(core_->mutex);
    core_->connect_handler = std::move(handler);
}

void SocketIoServer::on(const std::string& event, EventHandler handler) {
    std::lock_guard lock(core_->mutex);
    // A second handler for the same event replaces the first.
    core_->handlers[event] = std::make_shared<EventHandler>(std::move(handler));
}

void SocketIoServer::on_disconnect(DisconnectHandler handler) {
    std::lock_guard lock(core_->mutex);
    core_->disconnect_handler = std::move(handler);
}

bool SocketIoServer::emit(const std::string& sid, const std::string& event) {
    // Without a callback no acknowledgement is registered, so the time-out of zero has no effect.
    return core_->emit(sid, event, Json::array(), {}, false, {});
}

bool SocketIoServer::emit(const std::string& sid, const std::string& event, Json data) {
    // Wrapped so that the value arrives as one argument: [1,2] is received as a single array,
    // whereas emit_args would send two arguments.
    return core_->emit(sid, event, Json::array({std::move(data)}), {}, false, {});
}

bool SocketIoServer::emit_args(const std::string& sid, const std::string& event, Json args, AckCallback on_ack,
                               std::optional<std::chrono::milliseconds> ack_timeout) {
    if (!args.is_array()) args = Json::array({std::move(args)});
    return core_->emit(sid, event, std::move(args), std::move(on_ack), false,
                       ack_timeout.value_or(core_->opt.ack_timeout));
}

// Blocks the caller until the client answers. nullopt stands for an unknown id, a failed send, a
// time-out or a session that ended. Handlers on the pool may use it, since the callback runs
// directly on the thread that resolves it.
std::optional<Json> SocketIoServer::call(const std::string& sid, const std::string& event, Json args,
                                         std::chrono::milliseconds timeout) {
    if (!args.is_array()) args = Json::array({std::move(args)});
    // Shared with the callback, which may still run after this function has given up waiting.
    auto promise = std::make_shared<std::promise<std::optional<Json>>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::atomic<bool>>(false);
    AckCallback cb = [promise, once](std::optional<Json> answer) {
        // A promise may be set only once; a second call is ignored instead of throwing.
        if (!once->exchange(true)) promise->set_value(std::move(answer));
    };
    if (!core_->emit(sid, event, std::move(args), std::move(cb), true, timeout)) return std::nullopt;
    // The heartbeat resolves the promise on time-out; the extra second covers its rounding.
    if (future.wait_for(timeout + HEARTBEAT_MAX_SLEEP) != std::future_status::ready) return std::nullopt;
    return future.get();
}

bool SocketIoServer::disconnect(const std::string& sid) {
    auto s = core_->find_socket(sid);
    if (!s) return false;
    SioPacket p;
    p.type = SioType::disconnect;
    if (!core_->send_sio(s, p)) return false;
    // The close follows the disconnect packet through the same queue, so the client reads the
    // reason before the connection ends.
    core_->close_session(s, "server namespace disconnect", true);
    return true;
}

bool SocketIoServer::is_connected(const std::string& sid) const {
    auto s = core_->find_socket(sid);
    if (!s) return false;
    std::lock_guard lock(s->mutex);
    // The table also lists clients whose connect handler is still running, hence the look at the
    // state.
    return s->sio == SioState::connected;
}

std::vector<std::string> SocketIoServer::connected_sids() const {
    std::vector<std::shared_ptr<Session>> all;
    {
        // Copied first, so that no session's mutex is taken under Core's.
        std::lock_guard lock(core_->mutex);
        for (const auto& [sid, s] : core_->sockets) all.push_back(s);
    }
    std::vector<std::string> out;
    for (const auto& s : all) {
        std::lock_guard lock(s->mutex);
        if (s->sio == SioState::connected) out.push_back(s->socket_sid);
    }
    return out;
}

std::size_t SocketIoServer::session_count() const {
    std::lock_guard lock(core_->mutex);
    // Includes closed polling sessions that still wait for their last poll.
    return core_->sessions.size();
}

void SocketIoServer::keep_room_for(const std::string& address) {
    std::lock_guard lock(core_->mutex);
    // Has the same effect as an accepted connect: the address may use the reserved places, until
    // enough newer ones push it off the list.
    core_->admission.trust(address);
}

}  // namespace orbelo::sio
