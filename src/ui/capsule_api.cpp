/*
 * Reaches the desktop's HTTP server on the loopback address: reads lists of capsule items, posts
 * actions and builds an address for the browser. The port and the token are read from their files
 * again for each request, so new values take effect without rebuilding the object. A failed list
 * request comes back empty and a failed post comes back false. The free functions at the end build
 * on this: one merges two lists for a menu, the other repeats a fetch until it yields something.
 */
#include "ui/capsule_api.hpp"

#include <algorithm>
#include <charconv>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace orbelo {

CapsuleApi::CapsuleApi(std::function<std::filesystem::path(const std::string&)> file_path, CapsuleApiTimeouts timeouts)
    : file_path_(std::move(file_path)), timeouts_(timeouts) {}

std::filesystem::path CapsuleApi::file(const std::string& name) const {
    return file_path_ ? file_path_(name) : get_user_file_path(name);
}

// A missing, unreadable or malformed file gives the default port, so callers always have a port to
// try.
int CapsuleApi::port() const {
    try {
        const auto text = read_file(file(".orbelo_port"));
        if (!text) return CAPSULE_DEFAULT_PORT;
        const std::string t = trim(*text);
        int value = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
        // The end check refuses trailing text: "8080x" parses as 8080 but stops before the x.
        // "70000" parses whole and fails the range; a number too large for an int sets `ec`.
        if (ec != std::errc() || end != t.data() + t.size() || value < 1 || value > 65535) return CAPSULE_DEFAULT_PORT;
        return value;
    } catch (...) {
        return CAPSULE_DEFAULT_PORT;
    }
}

// Without a usable token the request still goes out, just without its header.
std::optional<std::string> CapsuleApi::token() const {
    try {
        const auto text = read_file(file(".orbelo_csrf"));
        if (!text) return std::nullopt;
        std::string t = trim(*text);
        // A token is one header value: anything with a line break is unusable.
        if (t.empty() || t.find_first_of("\r\n") != std::string::npos) return std::nullopt;
        return t;
    } catch (...) {
        return std::nullopt;
    }
}

std::string CapsuleApi::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

namespace {

HttpRequest make_request(const CapsuleApi& api, const std::string& method, const std::string& path,
                         std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.method = method;
    req.url = api.base_url() + path;
    if (const auto t = api.token()) req.headers.emplace_back("X-Orbelo-Token", *t);
    req.connect_timeout = timeout;
    req.read_timeout = timeout;
    req.total_timeout = timeout;
    return req;
}

}  // namespace

// An empty result covers both a failure and a list that really is empty; callers cannot tell them
// apart.
std::vector<CapsuleItem> CapsuleApi::get_list(const std::string& path, const std::string& key,
                                              std::chrono::milliseconds timeout) const {
    try {
        const auto res = http_request(make_request(*this, "GET", path, timeout));
        if (!res || !res->ok()) return {};
        const auto body = parse_json(res->body);
        if (!body || !body->is_object() || !body->contains(key)) return {};
        return capsule_items_from_json((*body)[key]);
    } catch (...) {
        return {};
    }
}

// False does not prove the action did not run: the time may run out after the server received the
// request.
bool CapsuleApi::post(const std::string& path, const Json& body, std::chrono::milliseconds timeout) const {
    try {
        HttpRequest req = make_request(*this, "POST", path, timeout);
        req.headers.emplace_back("Content-Type", "application/json");
        // A null body sends no content, unlike an empty object.
        if (!body.is_null()) req.body = dump_json(body, -1);
        const auto res = http_request(req);
        return res && res->ok();
    } catch (...) {
        return false;
    }
}

std::vector<CapsuleItem> CapsuleApi::capsule_actions() const {
    return get_list("/api/ui/capsule-actions", "actions", timeouts_.list);
}
std::vector<CapsuleItem> CapsuleApi::favorites() const {
    return get_list("/api/agents/favorites", "agents", timeouts_.list);
}
bool CapsuleApi::run_agent(const std::string& agent_id) const {
    return post("/api/ui/agent-run", Json{{"agent_id", agent_id}}, timeouts_.action);
}
bool CapsuleApi::finish_recording() const { return post("/api/ui/finish-recording", Json(), timeouts_.action); }
bool CapsuleApi::stop() const { return post("/api/ui/stop", Json(), timeouts_.action); }
bool CapsuleApi::raise() const { return post("/api/ui/raise", Json(), timeouts_.action); }
bool CapsuleApi::save_position(int x, int y) const {
    return post("/api/ui/capsule-position", Json{{"x", x}, {"y", y}}, timeouts_.position);
}
bool CapsuleApi::quit() const { return post("/api/quit", Json(), timeouts_.action); }
bool CapsuleApi::restart() const { return post("/api/restart", Json(), timeouts_.action); }

std::string CapsuleApi::browser_fallback_url() const {
    std::string url = base_url() + "/";
    // Encoded so that a character such as & or + in the token cannot change the query.
    if (const auto t = token()) url += "?token=" + url_encode(*t);
    return url;
}

// The two requests run one after the other, so the caller can wait for both list timeouts in turn.
MenuLists fetch_menu_lists(const CapsuleApi& api) {
    MenuLists lists;
    lists.actions = api.capsule_actions();
    lists.items = merge_menu_items(lists.actions, api.favorites());
    return lists;
}

// Calls `deliver` at most once: with the first list that isn't empty, or with an empty one when
// the attempts run out. An exception from `fetch` counts as an empty list.
void run_action_prefetch(const std::function<std::vector<CapsuleItem>()>& fetch,
                         const std::function<void(std::vector<CapsuleItem>)>& deliver,
                         const std::function<bool(std::chrono::milliseconds)>& sleep, PrefetchTiming timing) {
    // Kept as a double so fractions carry over: 25 ms with a growth of 1.5 waits 25, 37, then 56
    // ms (from 56.25).
    double pause = static_cast<double>(timing.first_pause.count());
    for (int attempt = 0; attempt < timing.attempts; ++attempt) {
        std::vector<CapsuleItem> list;
        try {
            list = fetch();
        } catch (...) {
            list.clear();
        }
        if (!list.empty()) {
            deliver(std::move(list));
            return;
        }
        // This cap also covers a first pause longer than the maximum.
        const auto wait = std::chrono::milliseconds(
            static_cast<long long>(std::min(pause, static_cast<double>(timing.max_pause.count()))));
        // A false from `sleep` ends the run with nothing delivered. The pause also follows the
        // last failed attempt, before the empty delivery.
        if (!sleep(wait)) return;
        pause = std::min(pause * timing.growth, static_cast<double>(timing.max_pause.count()));
    }
    deliver({});
}

}  // namespace orbelo
