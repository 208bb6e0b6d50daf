#include "api/connection_gate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

namespace orbelo::api {

namespace {

struct Peer {
    std::string address;
    std::uint16_t port = 0;
    bool loopback = false;
};

bool describe(const sockaddr* sa, socklen_t len, Peer& out) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return false;
        out.port = ntohs(in->sin_port);
        out.loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return false;
        out.port = ntohs(in6->sin6_port);
        const bool mapped_loopback = IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
        out.loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || mapped_loopback;
    } else {
        return false;
    }
    out.address = text;
    return true;
}

std::mutex g_gates_mutex;
std::map<int, std::shared_ptr<ConnectionGate>> g_gates;  // by listening port
std::atomic<int> g_gate_count{0};

std::shared_ptr<ConnectionGate> gate_for(int accepted_fd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (::getsockname(accepted_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return nullptr;
    int port = 0;
    if (local.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    else if (local.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    std::lock_guard lock(g_gates_mutex);
    auto it = g_gates.find(port);
    return it == g_gates.end() ? nullptr : it->second;
}

}  // namespace

namespace {

std::int64_t ticks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

// The slot a worker bound for the connection it serves: every hook of a connection runs on its
// worker, so its requests after the first touch their slot without the lock.
struct BoundSlot {
    const void* gate = nullptr;
    std::shared_ptr<void> slot;
};
thread_local BoundSlot t_bound;

}  // namespace

ConnectionGate::ConnectionGate(ConnectionLimits limits, int workers) : limits_(limits), workers_(workers) {
    if (workers_ > 0) relief_ = std::thread([this] { run_relief(); });
}

ConnectionGate::~ConnectionGate() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // A worker's binding outlives the gate; another gate at the same address never takes it.
        for (auto& h : held_) h->listed = false;
    }
    wake_.notify_all();
    if (relief_.joinable()) relief_.join();
}

template <class Pred>
void ConnectionGate::drop_locked(Pred pred) {
    std::erase_if(held_, [&](const Slot& h) {
        if (!pred(*h)) return false;
        if (h->state.load() != State::ended) live_.fetch_sub(1);
        h->listed = false;
        return true;
    });
}

bool ConnectionGate::admit(int fd, const sockaddr* peer, socklen_t peer_len) {
    Peer who;
    if (!describe(peer, peer_len, who)) return true;  // not an IP peer: not the network's
    std::lock_guard lock(mutex_);
    // A number just handed out by accept names no earlier connection any more.
    drop_locked([fd](const Held& h) { return h.fd == fd; });
    if (!who.loopback) {
        auto over = [&] {
            int same = 0, network = 0;
            for (const auto& h : held_) {
                if (!h->network) continue;
                ++network;
                same += h->address == who.address;
            }
            return same >= limits_.per_address || network >= limits_.total;
        };
        if (over()) {
            prune();
            if (over()) return false;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    auto slot = std::make_shared<Held>();
    slot->fd = fd;
    slot->address = who.address;
    slot->port = who.port;
    slot->network = !who.loopback;
    slot->since = ticks(now);
    held_.push_back(std::move(slot));
    live_.fetch_add(1);
    if (relieve_locked(now)) wake_.notify_all();
    return true;
}

ConnectionGate::Held* ConnectionGate::find_locked(const std::string& address, std::uint16_t port) {
    for (auto& h : held_)
        if (h->port == port && h->address == address) return h.get();
    return nullptr;
}

ConnectionGate::Held* ConnectionGate::slot_of(const std::string& address, std::uint16_t port) {
    if (t_bound.gate == this) {
        auto* h = static_cast<Held*>(t_bound.slot.get());
        if (h->listed.load() && h->port == port && h->address == address) return h;
    }
    std::lock_guard lock(mutex_);
    for (auto& h : held_)
        if (h->port == port && h->address == address) {
            t_bound = {this, h};
            return h.get();
        }
    return nullptr;
}

void ConnectionGate::on_taken() {
    const auto now = ticks(std::chrono::steady_clock::now());
    std::lock_guard lock(mutex_);
    for (auto& h : held_)
        if (h->taken.load() == 0) {
            h->taken = now;
            return;
        }
}

void ConnectionGate::on_request(const std::string& address, std::uint16_t port) {
    auto* h = slot_of(address, port);
    if (!h) return;
    const auto now = ticks(std::chrono::steady_clock::now());
    if (h->turn_since.load() == 0) h->turn_since = now;
    if (h->taken.load() == 0) h->taken = now;
    auto state = h->state.load();
    while (state != State::ended && !h->state.compare_exchange_weak(state, State::serving)) {
    }
}

// A connection just answered is not idle long enough to be cut: room is made by the relief
// passes, which find it once it has stayed without a request.
void ConnectionGate::on_answered(const std::string& address, std::uint16_t port) {
    if (auto* h = slot_of(address, port)) {
        h->since = ticks(std::chrono::steady_clock::now());
        auto state = h->state.load();
        while (state != State::ended && !h->state.compare_exchange_weak(state, State::idle)) {
        }
    }
}

void ConnectionGate::on_close(const std::string& address, std::uint16_t port) {
    if (t_bound.gate == this) t_bound = {};
    std::lock_guard lock(mutex_);
    drop_locked([&](const Held& h) { return h.port == port && h.address == address; });
}

namespace {

// Connections the kernel holds, not yet accepted, on a listening socket.
int accept_queue(int listener) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (listener < 0 || ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return static_cast<int>(info.tcpi_unacked);
}

}  // namespace

std::chrono::steady_clock::duration ConnectionGate::compute_turn() {
    const int wanting = live_.load() + accept_queue(listener_.load());
    return std::clamp<std::chrono::steady_clock::duration>(
        std::chrono::steady_clock::duration(ROTATION) * workers_ / std::max(wanting, 1), TURN_MIN, TURN_MAX);
}

std::optional<int> ConnectionGate::give_way(const std::string& address, std::uint16_t port) {
    const int live = live_.load();
    if (workers_ <= 0 || live <= workers_) return std::nullopt;
    auto* h = slot_of(address, port);
    if (!h) return std::nullopt;
    // Its turn: ROTATION shared among every connection that wants a worker, computed by one of
    // the workers once per TURN_PERIOD (the queue is a system call away).
    const auto now = ticks(std::chrono::steady_clock::now());
    auto at = turn_at_.load(std::memory_order_acquire);
    if ((at == 0 || now - at >= std::chrono::steady_clock::duration(TURN_PERIOD).count()) &&
        turn_at_.compare_exchange_strong(at, now)) {
        turn_.store(compute_turn().count(), std::memory_order_release);
    }
    // The worker computing the first turn may not have stored it yet: the least turn meanwhile.
    const auto turn = std::max<std::int64_t>(turn_.load(std::memory_order_acquire),
                                             std::chrono::steady_clock::duration(TURN_MIN).count());
    if (now - h->turn_since.load() < turn) return std::nullopt;
    // Only a request being served: the relief may have taken the connection meanwhile.
    auto expected = State::serving;
    if (!h->state.compare_exchange_strong(expected, State::ended)) return std::nullopt;
    live_.fetch_sub(1);
    return h->fd;
}

bool ConnectionGate::on_body_progress(const std::string& address, std::uint16_t port) {
    auto* h = slot_of(address, port);
    if (!h) return true;
    const auto now = ticks(std::chrono::steady_clock::now());
    // Moved from what this worker set last: a 0 found instead is the relief's cut.
    auto mark = h->body_mark;
    if (!h->body_since.compare_exchange_strong(mark, now)) return false;
    h->body_mark = now;
    return true;
}

bool ConnectionGate::on_body_read(const std::string& address, std::uint16_t port) {
    auto* h = slot_of(address, port);
    if (!h) return true;
    auto mark = h->body_mark;
    h->body_mark = 0;
    return mark == 0 || h->body_since.compare_exchange_strong(mark, 0);
}

bool ConnectionGate::ending(const std::string& address, std::uint16_t port) {
    auto* h = slot_of(address, port);
    return h && h->state.load() == State::ended;
}

int ConnectionGate::network_connections() {
    std::lock_guard lock(mutex_);
    prune();
    return static_cast<int>(std::count_if(held_.begin(), held_.end(), [](const Slot& h) { return h->network; }));
}

std::optional<int> ConnectionGate::socket_of(const std::string& address, std::uint16_t port) {
    if (auto* h = slot_of(address, port); h && h->network) return h->fd;
    return std::nullopt;
}

std::optional<int> ConnectionGate::connection_socket(const std::string& address, std::uint16_t port) {
    if (auto* h = slot_of(address, port)) return h->fd;
    return std::nullopt;
}

void ConnectionGate::prune() {
    drop_locked([](const Held& h) {
        sockaddr_storage now{};
        socklen_t len = sizeof now;
        if (::getpeername(h.fd, reinterpret_cast<sockaddr*>(&now), &len) != 0) return true;
        Peer who;
        return !describe(reinterpret_cast<sockaddr*>(&now), len, who) || who.address != h.address || who.port != h.port;
    });
}

namespace {

// Whether the socket's unread bytes hold a whole request head: a connection still waiting in
// the server's queue with its request in hand.
bool head_waits_unread(int fd) {
    char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) return false;
    std::string_view seen(buf, static_cast<std::size_t>(n));
    return seen.find("\r\n\r\n") != std::string_view::npos || seen.find("\n\n") != std::string_view::npos;
}

bool bytes_wait_unread(int fd) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

bool ConnectionGate::relieve_locked(std::chrono::steady_clock::time_point now) {
    if (workers_ <= 0) return false;
    int waiting = live_.load() - workers_;
    if (waiting <= 0) return false;
    // Only connections that have waited IDLE_CUT_GRACE are given room, and only connections
    // idle for IDLE_BEFORE_CUT make it: a keep-alive connection cut at every answer would make
    // each of its requests a new connection, and its next request could cross the cut.
    const auto grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(IDLE_CUT_GRACE).count();
    const auto idle_before =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.idle_before_cut).count();
    const auto head_grace = std::chrono::duration_cast<std::chrono::steady_clock::duration>(HEAD_GRACE).count();
    const auto body_stall = std::chrono::duration_cast<std::chrono::steady_clock::duration>(BODY_STALL).count();
    const auto at = ticks(now);
    int waited = 0;
    for (const auto& h : held_)
        if (h->state.load() == State::fresh && h->since.load() + grace <= at) ++waited;
    if (waited == 0) return true;
    waiting = std::min(waiting, waited);
    // One worker for each connection that waits: idle ones first (oldest first), then the ones
    // whose first head has not come whole within its grace. The sockets are looked at oldest
    // first, only until enough are found.
    struct Candidate {
        Held* held;
        std::int64_t since;
        bool idle;
    };
    std::vector<Candidate> candidates;
    for (auto& h : held_) {
        const auto state = h->state.load();
        const auto since = h->since.load();
        if (state == State::idle && at - since >= idle_before)
            candidates.push_back({h.get(), since, true});
        else if (const auto taken = h->taken.load(); state == State::fresh && taken != 0 && at - taken >= head_grace)
            candidates.push_back({h.get(), since, false});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.idle != b.idle ? a.idle : a.since < b.since; });
    // Bodies that do not move hold their worker as surely as an idle connection.
    for (auto& h : held_) {
        if (waiting <= 0) break;
        auto body_since = h->body_since.load();
        if (h->state.load() != State::serving || body_since == 0 || at - body_since < body_stall) continue;
        if (bytes_wait_unread(h->fd)) continue;
        // Unless the body has moved or come whole meanwhile: its worker then answers the cut
        // body (saying the connection ends), and CivetWeb reads the end of the connection.
        if (!h->body_since.compare_exchange_strong(body_since, 0)) continue;
        ::shutdown(h->fd, SHUT_RD);
        --waiting;
    }
    for (const auto& c : candidates) {
        if (waiting <= 0) break;
        // Its next request has come (its head or body is unread): it is no idle one. A fresh
        // one with its head waiting in the queue is no slow one.
        if (c.idle ? bytes_wait_unread(c.held->fd) : head_waits_unread(c.held->fd)) continue;
        // A request may have begun since: only a connection still without one is cut.
        auto expected = c.idle ? State::idle : State::fresh;
        if (!c.held->state.compare_exchange_strong(expected, State::ended)) continue;
        // Entered while the connection is open (its close removes it under this lock), so the
        // number still names it.
        ::shutdown(c.held->fd, SHUT_RD);
        live_.fetch_sub(1);
        --waiting;
    }
    return true;
}

void ConnectionGate::run_relief() {
    pthread_setname_np(pthread_self(), "conn-relief");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Wakes at once when pressure starts, then looks again while it lasts.
        if (relieve_locked(std::chrono::steady_clock::now()))
            wake_.wait_for(lock, RELIEF_PERIOD);
        else
            wake_.wait(lock);
    }
}

BodyDeadlines::~BodyDeadlines() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

int BodyDeadlines::arm(int fd, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    int id = ++next_id_;
    armed_[id] = {fd, deadline};
    cv_.notify_all();
    return id;
}

bool BodyDeadlines::disarm(int id) {
    std::lock_guard lock(mutex_);
    return armed_.erase(id) > 0;
}

void BodyDeadlines::run() {
    pthread_setname_np(pthread_self(), "body-deadlines");
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        auto next = now + std::chrono::hours(1);
        for (auto it = armed_.begin(); it != armed_.end();) {
            if (it->second.second <= now) {
                // Armed while its request is being read: the socket is still that connection's.
                ::shutdown(it->second.first, SHUT_RD);
                it = armed_.erase(it);
            } else {
                next = std::min(next, it->second.second);
                ++it;
            }
        }
        cv_.wait_until(lock, next);
    }
}

void install_connection_gate(int port, std::shared_ptr<ConnectionGate> gate) {
    std::lock_guard lock(g_gates_mutex);
    if (gate)
        g_gates[port] = std::move(gate);
    else
        g_gates.erase(port);
    g_gate_count = static_cast<int>(g_gates.size());
}

}  // namespace orbelo::api

// CivetWeb accepts on its own thread and queues the connection for a worker; this is the one
// point before that where a connection can be refused. The executable's definition takes the
// place of the C library's for every caller; without an installed gate it only forwards.
extern "C" int accept(int fd, sockaddr* addr, socklen_t* addr_len) {
    sockaddr_storage own{};
    socklen_t own_len = sizeof own;
    sockaddr* peer = addr ? addr : reinterpret_cast<sockaddr*>(&own);
    socklen_t* peer_len = addr ? addr_len : &own_len;
    const socklen_t room = *peer_len;
    int accepted = ::accept4(fd, peer, peer_len, 0);
    if (accepted < 0 || orbelo::api::g_gate_count.load(std::memory_order_relaxed) == 0) return accepted;
    auto gate = orbelo::api::gate_for(accepted);
    if (!gate) return accepted;
    gate->set_listener(fd);
    if (gate->admit(accepted, peer, std::min(room, *peer_len))) return accepted;
    ::close(accepted);
    errno = ECONNABORTED;
    return -1;
}
