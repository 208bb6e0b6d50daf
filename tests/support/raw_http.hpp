#pragma once
// A minimal HTTP/1.1 client over a plain socket that can bind its own source address, so a
// test can reach a server as another machine of the network would.
#include <map>
#include <optional>
#include <string>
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
                                 const std::string& bind_addr = "", int timeout_ms = 10000,
                                 bool half_close = false);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();
// Ports a server started on free_loopback_port() tries from it: another process's outgoing
// connection may take that ephemeral port before the server binds it.
inline constexpr int FREE_PORT_TRIES = 8;

}  // namespace orbelo::test
