/*
 * Plain TCP sockets for tests, with a small HTTP/1.x reply parser on top. The one-shot path
 * connects, sends a whole request, gathers bytes until the peer closes or goes quiet, then hands
 * the text to the parser. A held connection has the same poll-then-recv loop, but keeps bytes
 * received past a marker in a buffer that later reads drain first. Timeouts in these loops bound
 * each wait for data, not the whole exchange, so a peer that keeps trickling bytes extends the
 * call. The listener at the end plays the server side on its own thread.
 */
#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>

namespace orbelo::test {

// Names are matched as stored, in lower case, so "Content-Type" finds nothing where "content-type"
// does. An absent header and one with an empty value both give an empty string; has_header() tells
// them apart.
std::string RawReply::header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string{} : it->second;
}

bool RawReply::has_header(const std::string& name) const { return headers.count(name) > 0; }

std::optional<RawReply> raw_http(const std::string& addr, int port, const std::string& request,
                                 const std::string& bind_addr, int timeout_ms, bool half_close) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    auto fail = [fd]() -> std::optional<RawReply> {
        ::close(fd);
        return std::nullopt;
    };
    if (!bind_addr.empty()) {
        // sin_port stays 0, so only the source address is fixed and the kernel picks the source
        // port.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, bind_addr.c_str(), &local.sin_addr) != 1) return fail();
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail();
    }
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, addr.c_str(), &remote.sin_addr) != 1) return fail();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) return fail();
    std::size_t sent = 0;
    while (sent < request.size()) {
        // send() may take only part of the buffer, hence the loop over what is left. MSG_NOSIGNAL
        // turns a write to a closed connection into an error return instead of a SIGPIPE that
        // would end the test program.
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return fail();
        sent += static_cast<std::size_t>(n);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string raw;
    char buf[8192];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // A timeout ends the reading without discarding anything: what arrived so far is still
        // parsed, and gives a reply if the head is complete.
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return parse_raw_reply(raw);
}

std::optional<RawReply> parse_raw_reply(const std::string& raw) {
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos || raw.rfind("HTTP/1.", 0) != 0) return std::nullopt;
    RawReply reply;
    // "HTTP/1.1 " takes 9 characters, so in "HTTP/1.1 404 Not Found" the three characters from
    // index 9 are "404".
    reply.status = std::stoi(raw.substr(9, 3));
    // Skips the status line. With no header at all, the first line end is head_end itself, pos
    // becomes head_end + 2 and the loop does not run.
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < head_end) {
        // The last header line ends at head_end, so this search succeeds for each line the loop
        // enters.
        auto eol = raw.find("\r\n", pos);
        std::string line = raw.substr(pos, eol - pos);
        pos = eol + 2;
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        // The cast to unsigned char matters: tolower() is undefined for a negative char other than
        // EOF.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        // A repeated header, such as two Set-Cookie lines, keeps one entry per line.
        reply.headers.emplace(name, value);
    }
    // The body is the raw bytes after the blank line: Content-Length is not checked and chunked
    // framing stays in the text.
    reply.body = raw.substr(head_end + 4);
    return reply;
}

bool loopback_port_open(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The kernel completes the handshake for a listening socket, so this can succeed before the
    // server calls accept().
    const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return open;
}

std::optional<RawConnection> RawConnection::open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return RawConnection(fd);
}

// The source is left with -1, which its destructor skips, so the descriptor has one owner and is
// closed once.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
    // Without this test, a self-move would close the descriptor the object goes on using.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pending_ = std::move(other.pending_);
    }
    return *this;
}

RawConnection::~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
}

// False can come after part of the data has gone out, so sending the same data again could repeat
// bytes.
bool RawConnection::send(const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// With "head\r\n\r\nabc" buffered and "\r\n\r\n" as marker, this returns "head\r\n\r\n" and leaves
// "abc" for the next read. A marker already buffered is served without touching the socket.
std::string RawConnection::read_until(const std::string& marker, int timeout_ms) {
    char buf[8192];
    while (pending_.find(marker) == std::string::npos) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
    auto at = pending_.find(marker);
    std::string out;
    if (at == std::string::npos) {
        // No marker came: the caller gets all that was gathered and the buffer is left empty, so
        // the result must be searched to know which case it was.
        out.swap(pending_);
    } else {
        out = pending_.substr(0, at + marker.size());
        pending_.erase(0, at + marker.size());
    }
    return out;
}

std::string RawConnection::read_all(int timeout_ms) {
    std::string out = std::exchange(pending_, std::string());
    char buf[8192];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool RawConnection::wait_closed(int timeout_ms) {
    // Bytes already buffered were sent by the peer, so the answer is no before the socket is even
    // looked at.
    if (!pending_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
}

RawConnection::Ending RawConnection::read_to_end(int timeout_ms) {
    Ending end;
    end.data = std::exchange(pending_, std::string());
    char buf[8192];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // Both flags are still false here, which is how a timeout differs from an ending.
        if (::poll(&p, 1, timeout_ms) <= 0) return end;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            end.data.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A reset that follows the FIN (the peer closed with bytes of ours unread) shows once
        // the FIN is read.
        pollfd after{fd_, 0, 0};
        // No events are requested because poll() reports POLLERR and POLLHUP regardless. The zero
        // timeout only looks at the present state. After a FIN alone our sending side is still
        // open, so neither flag shows and the ending counts as closed.
        end.reset = n < 0 || (::poll(&after, 1, 0) == 1 && (after.revents & (POLLERR | POLLHUP)));
        end.closed = !end.reset;
        return end;
    }
}

int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Binding to port 0 made the kernel choose; getsockname() reads the choice back.
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

ClosingListener::ClosingListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket and port are set, since the thread uses fd_ straight away.
    thread_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;  // the pace at which a stop is noticed
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Counted before the close, so a client that has seen its connection end is already in
            // accepted().
            ++accepted_;
            ::close(client);
        }
    });
}

ClosingListener::~ClosingListener() {
    // The order matters: the thread must be joined before fd_ is closed, or it could poll a
    // descriptor number already reused elsewhere.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace orbelo::test
