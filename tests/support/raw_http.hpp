#pragma once
// A minimal HTTP/1.1 client over a plain socket that can bind its own source address, so a
// test can reach a server as another machine of the network would.
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbelo::test {

struct RawReply {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const;  // first value or empty
    bool has_header(const std::string& lower_name) const;
};

// Sends `request` (a complete request text) to addr:port from bind_addr (empty: any) and
// reads the reply until the server closes. Nothing when the connection failed. With
// half_close, the sending side is shut once the request is out, as a client that stopped
// sending would.
std::optional<RawReply> raw_http(const std::string& addr, int port, const std::string& request,
                                 const std::string& bind_addr = "", int timeout_ms = 10000, bool half_close = false);

// Whether something accepts connections on 127.0.0.1:port now.
bool loopback_port_open(int port);

// A reply text (head, then body) parsed as raw_http does; nothing when it is no HTTP reply.
std::optional<RawReply> parse_raw_reply(const std::string& raw);

// One connection to 127.0.0.1 for requests sent in parts (a head, then its body) or held open.
class RawConnection {
public:
    static std::optional<RawConnection> open(int port);
    RawConnection(RawConnection&& other) noexcept;
    RawConnection& operator=(RawConnection&& other) noexcept;
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection();

    bool send(const std::string& data);
    // What arrived until `marker` is in it, the peer closed or timeout_ms passed without data.
    std::string read_until(const std::string& marker, int timeout_ms);
    // Everything until the peer closes (or timeout_ms passes without data).
    std::string read_all(int timeout_ms);
    // Whether the peer closes within timeout_ms with nothing more sent (reset counts as closed).
    bool wait_closed(int timeout_ms);
    // Everything until the peer ends the connection, and how: closed, with its FIN alone, or
    // reset, as a peer that closes with bytes of ours unread does (its FIN may come first);
    // neither when timeout_ms passes without data.
    struct Ending {
        std::string data;
        bool closed = false;
        bool reset = false;
    };
    Ending read_to_end(int timeout_ms);

private:
    explicit RawConnection(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::string pending_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();
// Ports a server started on free_loopback_port() tries from it: another process's outgoing
// connection may take that ephemeral port before the server binds it.
inline constexpr int FREE_PORT_TRIES = 8;

// A loopback port that accepts each connection and closes it at once, counting them: a
// client's connection attempts (its retries included) as seen from the other end.
class ClosingListener {
public:
    ClosingListener();  // on a port of the system's choosing: nothing can take it first
    ~ClosingListener();
    ClosingListener(const ClosingListener&) = delete;
    ClosingListener& operator=(const ClosingListener&) = delete;
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace orbelo::test
