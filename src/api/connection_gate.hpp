#pragma once
// What the network may hold of the local server, and the workers that stay for loopback
// requests. CivetWeb hands every accepted connection to a worker of its own before any callback
// of ours runs, and the worker stays with it until it closes, whatever the connection does: a
// peer that sends half a head, or a keep-alive connection left idle, holds one as surely as a
// request being served. The gate sees every connection from accept to close:
// - at accept time, loopback always passes; another address passes while it holds fewer than
//   its share and the network as a whole fewer than its total; the rest is closed at once;
// - while more connections are open than there are workers, a connection being answered makes
//   room once it has held its worker for its turn: its answer says "Connection: close" and it
//   ends once that answer is written, so no request of its client crosses the close
//   (give_way). The turn is ROTATION shared among all that want a worker (the kernel's accept
//   queue counted, looked at once per TURN_PERIOD), so each waits about ROTATION, and a busy
//   keep-alive client is not made to reconnect at every request;
// - while connections have waited IDLE_CUT_GRACE for a worker, the ones without a request in
//   progress make room too: one idle for IDLE_BEFORE_CUT since its last answer, one whose
//   first head has not come whole HEAD_GRACE after a worker took it (and is not waiting unread
//   in the queue). One still queued holds no worker, and a client held up after its connect
//   sends its request into the queue: only the wait of a worker counts.
//   Their reading side is shut; CivetWeb ends them. A client that sends its next request as
//   soon as it has its answer is never idle that long. A request whose body has not moved for
//   BODY_STALL is ended the same way: the route sees its body cut, as at its deadline. Only a
//   body still being read is: a route that has its body whole may take its time.
// Requests being served (parked Socket.IO polls and WebSockets among them) are never cut: the
// Socket.IO layer holds at most its share of the workers. A connection the gate has cut or
// counted out is ending: an answer written on it says "Connection: close" (ending()).
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbelo::api {

inline constexpr int NETWORK_CONNECTIONS_PER_ADDRESS = 8;
inline constexpr int NETWORK_CONNECTIONS_TOTAL = 16;
// Workers that parked Socket.IO polls and WebSockets leave to everything else.
inline constexpr int LOOPBACK_RESERVED_WORKERS = 16;
inline constexpr std::chrono::milliseconds HEAD_GRACE{250};
// How long a connection waits for a worker before an idle one is cut to make room for it.
inline constexpr std::chrono::milliseconds IDLE_CUT_GRACE{100};
// How long a keep-alive connection has been without a request before it may be cut: far
// longer than a busy client takes to send its next request, or that request could cross the
// cut.
inline constexpr std::chrono::milliseconds IDLE_BEFORE_CUT{500};
// How long a request body may make no progress while connections wait for a worker.
inline constexpr std::chrono::milliseconds BODY_STALL{500};
inline constexpr std::chrono::milliseconds RELIEF_PERIOD{50};
// About how long every connection waits its turn for a worker while there are more than
// workers (at most, as the turns go round as fast as the answers come); each turn is kept
// between these bounds.
inline constexpr std::chrono::milliseconds ROTATION{100};
inline constexpr std::chrono::milliseconds TURN_MIN{2};
inline constexpr std::chrono::milliseconds TURN_MAX{250};
// How long a computed turn serves before the queue is looked at again.
inline constexpr std::chrono::milliseconds TURN_PERIOD{50};

struct ConnectionLimits {
    int per_address = NETWORK_CONNECTIONS_PER_ADDRESS;
    int total = NETWORK_CONNECTIONS_TOTAL;
    std::chrono::milliseconds idle_before_cut = IDLE_BEFORE_CUT;
};

class ConnectionGate {
public:
    // workers: the server's worker threads; 0 leaves every connection to its own time-outs.
    explicit ConnectionGate(ConnectionLimits limits = {}, int workers = 0);
    ~ConnectionGate();
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // Whether the connection just accepted on fd from peer may be served; one that may is
    // counted until it closes.
    bool admit(int fd, const sockaddr* peer, socklen_t peer_len);
    // The listening socket connections are accepted from (its queue counts as waiting).
    void set_listener(int fd) { listener_ = fd; }
    // The server's hooks, by peer: a request head was read; the request was answered (the
    // connection waits for the next one); the connection closes.
    // A worker took the next connection of the queue (CivetWeb hands them out in the order they
    // were accepted and names no peer before the first head is read).
    void on_taken();
    void on_request(const std::string& address, std::uint16_t port);
    void on_answered(const std::string& address, std::uint16_t port);
    void on_close(const std::string& address, std::uint16_t port);
    // Asked by the worker about to write a request's answer: the connection's socket when
    // connections wait for a worker and this one is to make room for them. It is then counted
    // out; its answer carries "Connection: close" and its reading side is shut once written.
    std::optional<int> give_way(const std::string& address, std::uint16_t port);
    // The worker reading a request's body: bytes came (or the read starts); the body is read
    // whole. False once the gate has cut that body (its reading side is shut): its connection
    // ends after the answer.
    bool on_body_progress(const std::string& address, std::uint16_t port);
    bool on_body_read(const std::string& address, std::uint16_t port);
    // Whether the connection ends after the answer being written: the gate cut it, or counted
    // it out (give_way), before or while its request was served.
    bool ending(const std::string& address, std::uint16_t port);
    // Network connections counted now (closed ones are dropped first).
    int network_connections();
    // The socket of a counted network connection, by its peer.
    std::optional<int> socket_of(const std::string& address, std::uint16_t port);
    // The socket of any open connection the gate sees (loopback included), by its peer.
    std::optional<int> connection_socket(const std::string& address, std::uint16_t port);

private:
    // fresh: accepted, no request yet (queued, or in a worker reading its head).
    enum class State : std::uint8_t { fresh, serving, idle, ended };
    // One per connection. The peer and fd are set at admit and never change; the state moves
    // between fresh, serving and idle on the connection's own worker without the lock, and to
    // ended only under mutex_.
    struct Held {
        int fd;
        std::string address;
        std::uint16_t port;
        bool network;
        std::atomic<State> state{State::fresh};
        std::atomic<std::int64_t> since{0};  // steady_clock ticks
        // Last progress of a body being read; 0: none. The worker moves it from the value it last
        // set (body_mark, its own) and the relief takes it to 0 to cut: whichever is first wins.
        std::atomic<std::int64_t> body_since{0};
        std::int64_t body_mark = 0;
        std::atomic<std::int64_t> turn_since{0};  // its first request; 0: none yet
        std::atomic<std::int64_t> taken{0};       // a worker took it; 0: still queued
        std::atomic<bool> listed{true};           // still in held_
    };
    using Slot = std::shared_ptr<Held>;
    Held* find_locked(const std::string& address, std::uint16_t port);
    // The connection's slot: the one its worker last bound when the peer is the same, else
    // looked up (and bound) under mutex_.
    Held* slot_of(const std::string& address, std::uint16_t port);
    // Under mutex_: takes the entries matching pred out of held_.
    template <class Pred>
    void drop_locked(Pred pred);
    // Drops the entries whose socket is closed (or whose number now names another socket).
    void prune();
    // Under mutex_: whether connections wait while every worker is taken; ends what may make
    // room; true while the pressure lasts.
    bool relieve_locked(std::chrono::steady_clock::time_point now);
    void run_relief();
    // ROTATION shared among the connections that want a worker now, within its bounds.
    std::chrono::steady_clock::duration compute_turn();

    ConnectionLimits limits_;
    int workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Slot> held_;
    // Entries of held_ not ended; written under mutex_.
    std::atomic<int> live_{0};
    std::atomic<int> listener_{-1};
    // The turn of give_way, and when it was computed (steady_clock ticks; 0: never).
    std::atomic<std::int64_t> turn_{0};
    std::atomic<std::int64_t> turn_at_{0};
    bool stopping_ = false;
    std::thread relief_;
};

// Ends the reading side of sockets whose body has not arrived by its deadline: a read that
// waits on a peer sending a byte now and then returns, and the request is refused.
class BodyDeadlines {
public:
    BodyDeadlines() = default;
    ~BodyDeadlines();
    BodyDeadlines(const BodyDeadlines&) = delete;
    BodyDeadlines& operator=(const BodyDeadlines&) = delete;

    // Returns the id to disarm with once the body is read.
    int arm(int fd, std::chrono::steady_clock::time_point deadline);
    // False when the deadline came first (the socket's reading side is shut).
    bool disarm(int id);

private:
    void run();

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<int, std::pair<int, std::chrono::steady_clock::time_point>> armed_;
    int next_id_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

// Puts the gate in front of the server listening on that port (nullptr removes it).
void install_connection_gate(int port, std::shared_ptr<ConnectionGate> gate);

}  // namespace orbelo::api
