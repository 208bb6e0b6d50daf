#include "api/connection_end.hpp"

#include <civetweb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/text.hpp"

namespace orbelo::api {

namespace {

constexpr std::chrono::milliseconds LINGER_BOUND{1000};

// The answer is whole: its end goes out at once (a client still sending its body stops when it
// sees it), then what comes is dropped until the client closes too, within LINGER_BOUND. A
// pause in its sending (a loaded machine) does not end the wait early: a segment that came after
// the close would be answered with a reset.
void linger(int fd) {
    ::shutdown(fd, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + LINGER_BOUND;
    char sink[16384];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return;
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    }
}

}  // namespace

bool names_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view item = trim_view(list.substr(0, comma));
        if (item.size() == token.size() && mg_strncasecmp(item.data(), token.data(), token.size()) == 0) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

bool head_keeps_alive(const mg_connection* conn, const mg_request_info* info) {
    if (const char* connection = mg_get_header(conn, "Connection")) return names_token(connection, "keep-alive");
    return info->http_version && std::strcmp(info->http_version, "1.1") == 0;
}

bool has_body_to_read(const mg_connection* conn, const mg_request_info* info) {
    if (info->content_length >= 0) return info->content_length > 0;
    const char* coding = mg_get_header(conn, "Transfer-Encoding");
    return coding && mg_strcasecmp(coding, "chunked") == 0;
}

void end_after_answer(int fd, bool body_unread) {
    if (body_unread) linger(fd);
    ::shutdown(fd, SHUT_RD);
}

}  // namespace orbelo::api
