/*
 * Decides whether a request may go on to its route, and hands out the cookie that carries the
 * local token. run_guard takes its checks in a fixed order: shape of the head, Host, network
 * origin, token, then for /api/ paths the token header on mutations and the signed-in account. The
 * first failing check gives the refusal; an empty result lets the request through. It may also
 * mark the Request, and apply_token_cookie reads that mark once the response exists, so both must
 * be given the same Request.
 */
#include "api/guard.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace orbelo::api {

namespace {

// Matched by whole path, which is why "/api/auth/login/oauth" has an entry beside
// "/api/auth/login". A route listed here skips the token, the header asked of mutations and the
// sign-in check, but stays closed to other machines unless is_lan_allowed accepts it too.
constexpr std::array<const char*, 7> PUBLIC_API_ROUTES = {
    "/api/auth/login",       "/api/auth/logout",          "/api/auth/status",   "/api/auth/register",
    "/api/auth/login/oauth", "/api/auth/forgot-password", "/api/system-health",
};
constexpr std::array<const char*, 2> OAUTH_CALLBACK_ROUTES = {"/auth/callback", "/auth/connected"};

bool is_mutation(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "DELETE" || method == "PATCH";
}

// The two reads that is_lan_allowed opens to other machines but that still need a token: run_guard
// takes them out of the LAN exemption and accepts the pairing token for them alone. Keep the paths
// in step with is_lan_allowed.
bool is_list_read(const Request& r) {
    return r.method == "GET" && (r.path == "/api/agents" || r.path == "/api/hotkeys");
}

bool same_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

Response access_denied() { return Response::json({{"error", "Acces refuse"}}, 403); }

}  // namespace

bool is_loopback_address(const std::string& address) { return address == "127.0.0.1" || address == "::1"; }

bool is_public_api_route(const std::string& path) {
    return std::any_of(PUBLIC_API_ROUTES.begin(), PUBLIC_API_ROUTES.end(), [&](const char* p) { return path == p; });
}

bool is_oauth_callback_route(const std::string& path) {
    return std::any_of(OAUTH_CALLBACK_ROUTES.begin(), OAUTH_CALLBACK_ROUTES.end(),
                       [&](const char* p) { return path == p; });
}

bool is_lan_allowed(const std::string& method, const std::string& path) {
    if (path == "/trackpad" || path == "/connect" || path == "/sw.js") return true;
    if (path.starts_with("/socket.io") || path.starts_with("/static/") || path.starts_with("/api/webhooks/"))
        return true;
    // Only the reads are open: a POST to /api/agents from another machine is refused as network
    // origin.
    return method == "GET" && (path == "/api/agents" || path == "/api/hotkeys");
}

// Splits the value into name and port, then compares the name alone; the port must be digits but
// is not matched with the server's. "[::1]:8080" gives "::1" and "8080". A bare "::1" is cut at
// its first colon, leaves an empty name and is refused.
bool is_allowed_host(std::string_view host, bool lan, const std::vector<std::string>& own) {
    std::string_view name;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        name = host.substr(1, close - 1);
        std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
    } else {
        auto colon = host.find(':');
        name = host.substr(0, colon);
        if (colon != std::string_view::npos) port = host.substr(colon + 1);
    }
    if (host.find_first_of(" \t/@") != std::string_view::npos) return false;
    // An empty port passes, so "localhost:" counts as "localhost".
    if (!port.empty() && port.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (same_ascii(name, "localhost") || name == "127.0.0.1" || name == "::1") return true;
    if (!lan || name.empty()) return false;
    // The machine's addresses are written in lower case.
    return std::any_of(own.begin(), own.end(), [&](const std::string& a) { return same_ascii(a, name); });
}

// Keeps the last length seen and compares each further item with it as text: "5, 5" passes, "5, 6"
// is refused at the second item, and so is "5, 05". The comparison of names relies on
// Request::headers holding them in lower case.
bool has_conflicting_headers(const Request& r) {
    int hosts = 0;
    std::optional<std::string> length;
    for (const auto& [name, value] : r.headers) {
        // A second Host is refused even when it repeats the first one's value.
        if (name == "host" && ++hosts > 1) return true;
        if (name != "content-length") continue;
        std::string_view rest = value;
        while (true) {
            auto comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (length && *length != item) return true;
            length = std::string(item);
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

bool has_malformed_head(const Request& r) {
    // A name with white space in it ("Host :") is no header a reader agrees on.
    for (const auto& [name, value] : r.headers)
        if (name.empty() || name.find_first_of(" \t") != std::string::npos) return true;
    // HTTP/1.1 makes Host mandatory.
    return r.http_version == "1.1" && !r.has_header("host");
}

std::optional<Response> run_guard(Request& r, const GuardContext& ctx) {
    // Which Host or which length counts would depend on who reads the request: refused.
    if (has_conflicting_headers(r) || has_malformed_head(r)) {
        if (r.is_api()) return Response::json({{"ok", false}, {"error", "Requete invalide"}}, 400);
        return Response::text("Requête invalide", 400);
    }
    const bool loopback = is_loopback_address(r.remote_addr);
    const bool lan_path = is_lan_allowed(r.method, r.path);

    // A page of another site reaching us under its own name (DNS rebinding) is refused.
    const std::string_view host = r.header_view("host");
    // Loopback names are tried first, so the machine's addresses are listed only for a LAN path
    // whose Host is something else. On other paths a Host naming a LAN address is refused, even
    // from loopback. A missing Host, which has_malformed_head lets through for HTTP/1.0, fails
    // here.
    bool host_ok = is_allowed_host(host, false, {});
    if (!host_ok && lan_path && ctx.own_addresses) host_ok = is_allowed_host(host, true, ctx.own_addresses());
    if (!host_ok) return access_denied();

    // 1. Network origin.
    if (!loopback && !lan_path) return access_denied();

    // 2. Local token.
    const bool list_read = is_list_read(r);
    const bool public_route = is_public_api_route(r.path);
    const bool skip_token = (lan_path && !list_read) || public_route || is_oauth_callback_route(r.path);
    if (!skip_token) {
        const std::string_view header = r.header_view(LOCAL_TOKEN_HEADER);
        const std::string cookie = r.cookie(LOCAL_TOKEN_COOKIE).value_or("");
        auto query_token = r.query_string.empty() ? std::nullopt : r.query("token");
        const bool query_ok = query_token && constant_time_equals(*query_token, ctx.local_token);
        // Without the header, the cookie or the ?token= link: a cookie left by an earlier run
        // (another token) must not lock out the link this run hands out.
        bool by_local = loopback && (header.empty() ? constant_time_equals(cookie, ctx.local_token) || query_ok
                                                    : constant_time_equals(header, ctx.local_token));
        bool by_pairing = false;
        // The pairing token counts only in the query and only for the list reads; while pairing is
        // off the function gives nothing and no query can match.
        if (!by_local && list_read && ctx.pairing_token) {
            auto pairing = ctx.pairing_token();
            by_pairing = pairing && query_token && constant_time_equals(*query_token, *pairing);
        }
        if (!by_local && !by_pairing) {
            if (r.is_api()) return access_denied();
            return Response::html("Accès refusé — ouvrez Orbelo depuis l'application.", 403);
        }
        // Needs by_local, so a client admitted by the pairing token is never given the local
        // token. A cookie that already matches is not sent again.
        if (by_local && query_ok && !constant_time_equals(cookie, ctx.local_token)) r.set_token_cookie = true;
    }

    // 3. Pages.
    if (!r.is_api()) return std::nullopt;

    // 4. Mutations need the header itself: a cookie or a query alone is not enough.
    const bool webhook = r.path.starts_with("/api/webhooks/");
    // A browser attaches the cookie by itself, whereas this header has to be set by the page's own
    // code. The check is therefore repeated here even though the cookie satisfied step 2.
    if (is_mutation(r.method) && !public_route && !webhook &&
        !constant_time_equals(r.header_view(LOCAL_TOKEN_HEADER), ctx.local_token))
        return Response::json({{"error", "Token invalide"}}, 403);

    // 5. Public routes and webhooks (these check their own signature).
    if (public_route || webhook) return std::nullopt;

    // 6. Local mode: no sign-in.
    if (!ctx.backend_configured || !ctx.backend_configured()) return std::nullopt;

    // 7. Signed-in account.
    if (!ctx.signed_in || !ctx.signed_in()) return Response::json({{"error", "Non authentifie"}}, 401);
    return std::nullopt;
}

void apply_token_cookie(const Request& request, Response& response, const std::string& token) {
    if (!request.set_token_cookie) return;
    // Added rather than set, so that a Set-Cookie of the route survives. HttpOnly hides the token
    // from scripts, SameSite=Strict keeps it off requests started by other sites, and without an
    // expiry it is a session cookie.
    response.add_header("Set-Cookie",
                        std::string(LOCAL_TOKEN_COOKIE) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
}

std::vector<std::string> list_own_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    // On failure the list is empty, and is_allowed_host then accepts loopback names only.
    if (getifaddrs(&list) != 0) return out;
    // By address, not by interface: an address other than a loopback one that sits on the
    // loopback interface (a service address) is still this machine's.
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // getifaddrs may give an interface without an address; the family cannot be read before
        // this test.
        if (!a->ifa_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
            if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) out.emplace_back(text);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) continue;
            if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) out.emplace_back(text);
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace orbelo::api
