#pragma once
// A small router: method and path patterns with parameters ("/api/agents/<id>") and a rest
// of path ("/static/<path:file>"), hooks before and after every request, a body cap per route
// enforced while the body is read, per-route rate limits, and every handler wrapped so that
// nothing it throws gets past the router (a JSON field of the wrong kind answers 400).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/http.hpp"
#include "api/rate_limiter.hpp"

namespace orbelo::api {

// The answer to a request whose JSON holds a field of the wrong kind or out of range: any
// nlohmann::json exception a handler lets out.
inline constexpr const char* INVALID_FIELD_MESSAGE = "Requête invalide: champ de type inattendu";

using Handler = std::function<Response(Request&)>;
// Returns a response to answer at once (the route is not run), or nothing to go on.
using BeforeHook = std::function<std::optional<Response>(Request&)>;
// Runs on every response, refusals and errors included, in the order added.
using AfterHook = std::function<void(const Request&, Response&)>;
// Builds the reply of an HTTP error (404, 405, 413, 429, 500, ...).
using ErrorRenderer = std::function<Response(const Request&, int status, const std::string& description)>;

struct RouteOptions {
    std::size_t max_body = DEFAULT_MAX_BODY_BYTES;
    std::optional<RateLimit> limit;
    // The answer to a body over max_body, declared or as read (default: the frame's 413).
    std::function<Response()> too_large = {};
    // Same, for an answer that depends on the request (its content type); wins over too_large.
    std::function<Response(const Request&)> too_large_for = {};
    // Answers before the rate limit counts the request (a state the limit must not hide).
    std::function<std::optional<Response>(Request&)> before_limit = {};
    // When set, a multipart body is streamed: its file parts go to temporary files in the
    // folder this names while the body is read, never held in memory (Request::form).
    std::function<std::filesystem::path(const Request&)> stream_uploads_to = {};
};

// Where the router reads a request body from.
struct BodySource {
    long long content_length = -1;  // -1: unknown (chunked)
    // Reads up to n bytes; 0 at the end, negative on error, time-out or an unfinished body.
    std::function<long long(char* buffer, std::size_t n)> read;
};

class Router {
public:
    Router();

    void add(const std::string& method, const std::string& pattern, Handler handler, RouteOptions options = {});
    void get(const std::string& pattern, Handler h, RouteOptions o = {}) {
        add("GET", pattern, std::move(h), std::move(o));
    }
    void post(const std::string& pattern, Handler h, RouteOptions o = {}) {
        add("POST", pattern, std::move(h), std::move(o));
    }
    void put(const std::string& pattern, Handler h, RouteOptions o = {}) {
        add("PUT", pattern, std::move(h), std::move(o));
    }
    void patch(const std::string& pattern, Handler h, RouteOptions o = {}) {
        add("PATCH", pattern, std::move(h), std::move(o));
    }
    void del(const std::string& pattern, Handler h, RouteOptions o = {}) {
        add("DELETE", pattern, std::move(h), std::move(o));
    }

    void before(BeforeHook hook);
    void after(AfterHook hook);
    void set_error_renderer(ErrorRenderer renderer);
    void set_limiter(std::shared_ptr<RateLimiter> limiter);
    RateLimiter& limiter() { return *limiter_; }

    // The whole pipeline for one request: before hooks, routing, limit, body, handler,
    // error replies, after hooks.
    Response dispatch(Request& request, const BodySource& body);

    // Whether some route has exactly this pattern (for tests and registration checks).
    bool has_route(const std::string& method, const std::string& pattern) const;
    // Every route as (method, pattern), in the order added.
    std::vector<std::pair<std::string, std::string>> routes() const;

private:
    struct Segment {
        enum Kind { literal, param, rest } kind;
        std::string text;  // literal text or parameter name
    };
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<Segment> segments;
        int literal_count = 0;
        Handler handler;
        RouteOptions options;
    };
    // `encoded`: the path is as sent, each segment decoded before it is compared.
    const Route* find(const std::string& method, const std::string& path, std::map<std::string, std::string>& params,
                      bool& path_matched, bool encoded = false) const;
    // Whether the route's segments match the path's parts; with params, its parameters then.
    static bool match(const Route& route, const std::vector<std::string>& parts,
                      std::map<std::string, std::string>* params);
    Response error(const Request& request, int status, const std::string& description) const;
    Response run(Request& request, const BodySource& body);

    std::vector<Route> routes_;
    // Routes of literal segments only, by their path as a request names it ("/api/status"):
    // the indexes of routes_, in the order added. Such a route wins over any other its path
    // matches.
    std::unordered_map<std::string, std::vector<std::size_t>> literal_routes_;
    // The other routes a path of n parts may match, in the order added: those of n segments
    // without a rest (by n), and those ending with a rest.
    std::vector<std::vector<std::size_t>> routes_by_length_;
    std::vector<std::size_t> rest_routes_;
    std::vector<BeforeHook> before_;
    std::vector<AfterHook> after_;
    ErrorRenderer error_renderer_;
    std::shared_ptr<RateLimiter> limiter_;
};

// Reads a whole body, refusing (HttpError 413) as soon as it is known to exceed max_bytes, and
// (HttpError 400) a body that ends before its declared length or fails to arrive whole.
std::string read_body(const BodySource& body, std::size_t max_bytes, const std::string& too_large_message = {});

}  // namespace orbelo::api
