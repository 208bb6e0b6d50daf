#pragma once
// What the network may hold of the local server. CivetWeb hands every accepted connection to a
// worker before any callback of ours runs, so idle or trickling peers of the network could hold
// every worker and keep the program's own loopback clients waiting. The gate decides at accept
// time: loopback always passes; another address passes while it holds fewer than its share and
// the network as a whole fewer than its total; the rest is closed at once.
#include <sys/socket.h>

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

struct ConnectionLimits {
    int per_address = NETWORK_CONNECTIONS_PER_ADDRESS;
    int total = NETWORK_CONNECTIONS_TOTAL;
};

class ConnectionGate {
public:
    explicit ConnectionGate(ConnectionLimits limits = {}) : limits_(limits) {}

    // Whether the connection just accepted on fd from peer may be served; a network one that
    // may is counted until its socket is closed.
    bool admit(int fd, const sockaddr* peer, socklen_t peer_len);
    // Network connections counted now (closed ones are dropped first).
    int network_connections();
    // The socket of a counted network connection, by its peer.
    std::optional<int> socket_of(const std::string& address, std::uint16_t port);

private:
    struct Held {
        int fd;
        std::string address;
        std::uint16_t port;
    };
    // Drops the entries whose socket is closed (or whose number now names another socket).
    void prune();

    ConnectionLimits limits_;
    std::mutex mutex_;
    std::vector<Held> held_;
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
    void disarm(int id);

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
