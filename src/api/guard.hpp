#pragma once
// The request guard that every request passes before its route, and the token cookie.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "base/encoding.hpp"

namespace orbelo::api {

inline constexpr const char* LOCAL_TOKEN_HEADER = "X-Orbelo-Token";
inline constexpr const char* LOCAL_TOKEN_COOKIE = "orbelo_local";

// What the guard reads besides the request. Every function may be empty (then: false,
// nothing, no address).
struct GuardContext {
    std::string local_token;
    std::function<bool()> backend_configured;
    std::function<bool()> signed_in;
    // The phone remote control's pairing token while it is enabled.
    std::function<std::optional<std::string>()> pairing_token;
    // The machine's own non-loopback addresses (accepted as Host for the LAN paths).
    std::function<std::vector<std::string>()> own_addresses;
};

bool is_loopback_address(const std::string& address);
bool is_public_api_route(const std::string& path);
bool is_oauth_callback_route(const std::string& path);
// The paths a client on another machine may reach.
bool is_lan_allowed(const std::string& method, const std::string& path);
// Whether the Host header names this machine: a loopback name or address, or (lan) one of
// its own addresses.
bool is_allowed_host(std::string_view host, bool lan, const std::vector<std::string>& own);

// A request HTTP/1.1 says to refuse with 400: more than one Host header, or Content-Length
// values that differ (repeated headers or a list in one header).
bool has_conflicting_headers(const Request& request);
// A header name holding white space, or an HTTP/1.1 request without Host.
bool has_malformed_head(const Request& request);

// Nothing when the request may go on; otherwise the refusal to send. May mark the request
// so that the response sets the token cookie.
std::optional<Response> run_guard(Request& request, const GuardContext& context);

// After every request: sets the cookie when the guard marked the request.
void apply_token_cookie(const Request& request, Response& response, const std::string& token);

// The machine's own addresses other than loopback ones (IPv4 and IPv6, without zone).
std::vector<std::string> list_own_addresses();

}  // namespace orbelo::api
