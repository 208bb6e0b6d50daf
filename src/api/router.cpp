/*
 * Turns one request into one response by matching its path against registered patterns and running
 * the chosen handler. Registration fills a list of routes plus indexes into it, which the lookup
 * uses to try only routes that could fit. A request then passes the before hooks, the lookup, the
 * rate limit, the body reading and the handler, and any of these may end it early. Failures along
 * that path become error replies, and the after hooks then see whatever response came out. The
 * tables have no lock, so registration has to be finished before requests are dispatched from
 * several threads.
 */
#include "api/router.hpp"

#include <exception>

#include "api/multipart.hpp"

#include "base/log.hpp"

namespace orbelo::api {

namespace {

// Empty segments are dropped: "/a//b/" gives "a" and "b", while "/" and "" give no parts. A
// trailing slash is therefore lost here, which is why find compares it separately.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= path.size()) {
        auto slash = path.find('/', i);
        if (slash == std::string::npos) slash = path.size();
        if (slash > i) parts.push_back(path.substr(i, slash - i));
        i = slash + 1;
    }
    return parts;
}

// A trailing slash is part of the path: "/a/" is not "/a".
bool same_trailing_slash(const std::string& pattern, const std::string& path) {
    // The size test keeps the root "/" from counting as a path with a trailing slash.
    bool p = pattern.size() > 1 && pattern.back() == '/';
    bool q = path.size() > 1 && path.back() == '/';
    return p == q;
}

}  // namespace

std::string read_body(const BodySource& body, std::size_t max_bytes, const std::string& too_large_message) {
    const std::string too_large =
        too_large_message.empty() ? std::string("Corps de requete trop volumineux") : too_large_message;
    // The limit is cast to signed so that an unknown length, -1, passes this test; compared as
    // unsigned it would look huge and be refused. The loop below then enforces the limit.
    if (body.content_length > static_cast<long long>(max_bytes)) throw HttpError(413, too_large);
    std::string out;
    if (body.content_length == 0 || !body.read) return out;
    // Comes after the limit check, so a declared length cannot reserve more than max_bytes.
    if (body.content_length > 0) out.reserve(static_cast<std::size_t>(body.content_length));
    char buffer[16384];
    for (;;) {
        long long n = body.read(buffer, sizeof buffer);
        // A read error or time-out, an unfinished chunked body: never handed on as if whole.
        if (n < 0) throw HttpError(400, "Corps de requete incomplet");
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        // Tested after the append, so the buffer may pass the limit by at most one read of 16384
        // bytes before the refusal.
        if (out.size() > max_bytes) throw HttpError(413, too_large);
    }
    // A reader that ends early without an error is caught here: 100 bytes declared and 60 received
    // answers 400. With an unknown length, the reader's 0 is the only sign of the end.
    if (body.content_length > 0 && out.size() < static_cast<std::size_t>(body.content_length))
        throw HttpError(400, "Corps de requete incomplet");
    return out;
}

Router::Router() : limiter_(std::make_shared<RateLimiter>()) {}

void Router::add(const std::string& method, const std::string& pattern, Handler handler, RouteOptions options) {
    Route route;
    route.method = method;
    route.pattern = pattern;
    for (auto& part : split_path(pattern)) {
        // The size test makes an empty "<>" a literal segment. "<id>" becomes a parameter named
        // "id", and "<path:file>" a rest named "file".
        if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
            std::string inner = part.substr(1, part.size() - 2);
            if (inner.rfind("path:", 0) == 0)
                route.segments.push_back({Segment::rest, inner.substr(5)});
            else
                route.segments.push_back({Segment::param, inner});
        } else {
            route.segments.push_back({Segment::literal, part});
            ++route.literal_count;
        }
    }
    route.handler = std::move(handler);
    route.options = std::move(options);
    // Also true for "/", which has no segments: 0 equals 0, and its key becomes "/".
    if (route.literal_count == static_cast<int>(route.segments.size())) {
        std::string path;
        for (const auto& seg : route.segments) path += "/" + seg.text;
        if (path.empty() || (pattern.size() > 1 && pattern.back() == '/')) path += "/";
        // routes_.size() is the index this route gets from the push_back at the end, so the route
        // must be appended after all the indexes are filled.
        literal_routes_[path].push_back(routes_.size());
    }
    if (!route.segments.empty() && route.segments.back().kind == Segment::rest) {
        rest_routes_.push_back(routes_.size());
    } else {
        if (routes_by_length_.size() <= route.segments.size()) routes_by_length_.resize(route.segments.size() + 1);
        routes_by_length_[route.segments.size()].push_back(routes_.size());
    }
    routes_.push_back(std::move(route));
}

void Router::before(BeforeHook hook) { before_.push_back(std::move(hook)); }
void Router::after(AfterHook hook) { after_.push_back(std::move(hook)); }
void Router::set_error_renderer(ErrorRenderer renderer) { error_renderer_ = std::move(renderer); }
void Router::set_limiter(std::shared_ptr<RateLimiter> limiter) {
    // A null limiter is ignored: the constructor's one stays, since run and limiter() dereference
    // the pointer unchecked.
    if (limiter) limiter_ = std::move(limiter);
}

bool Router::has_route(const std::string& method, const std::string& pattern) const {
    for (const auto& r : routes_)
        if (r.method == method && r.pattern == pattern) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> Router::routes() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : routes_) out.emplace_back(r.method, r.pattern);
    return out;
}

bool Router::match(const Route& route, const std::vector<std::string>& parts,
                   std::map<std::string, std::string>* params) {
    std::size_t i = 0;
    for (std::size_t s = 0; s < route.segments.size(); ++s) {
        const auto& seg = route.segments[s];
        if (seg.kind == Segment::rest) {
            // A rest needs at least one part and must be the last segment: "/static/<path:file>"
            // does not match "/static".
            if (i >= parts.size() || s + 1 != route.segments.size()) return false;
            if (params) {
                std::string rest;
                for (std::size_t j = i; j < parts.size(); ++j) rest += (j > i ? "/" : "") + parts[j];
                (*params)[seg.text] = rest;
            }
            return true;
        }
        if (i >= parts.size()) return false;
        if (seg.kind == Segment::literal) {
            if (parts[i] != seg.text) return false;
        } else if (params) {
            (*params)[seg.text] = parts[i];
        }
        ++i;
    }
    return i == parts.size();
}

// Sets path_matched when a pattern fits under another method, which lets run tell 405 from 404.
// The result points into routes_, so adding a route may invalidate it.
const Router::Route* Router::find(const std::string& method, const std::string& path,
                                  std::map<std::string, std::string>& params, bool& path_matched, bool encoded) const {
    // A path as a literal route names it (no empty segment, nothing encoded) is looked up
    // directly; a literal route beats every pattern with parameters.
    if (method != "HEAD" && !path.empty() && path.front() == '/' && path.find("//") == std::string::npos &&
        (!encoded || path.find('%') == std::string::npos))
        if (auto it = literal_routes_.find(path); it != literal_routes_.end())
            for (std::size_t i : it->second)
                if (routes_[i].method == method) {
                    path_matched = true;
                    return &routes_[i];
                }
    // HEAD requests come here even for literal paths, because a GET route may serve them. So does
    // a literal path asked with an unregistered method, to find out whether the path exists.
    auto parts = split_path(path);
    if (encoded)
        for (auto& part : parts) part = url_decode(part, false);
    const Route* best = nullptr;
    path_matched = false;
    // Only the routes a path of this many parts can match, in the order they were added.
    static const std::vector<std::size_t> NONE;
    const auto& same_length = parts.size() < routes_by_length_.size() ? routes_by_length_[parts.size()] : NONE;
    std::size_t a = 0, b = 0;
    // Merges two ascending index lists so that candidates come in registration order: with {0, 3}
    // and {1}, routes 0, 1 and 3 are tried in turn.
    while (a < same_length.size() || b < rest_routes_.size()) {
        const bool from_length =
            b >= rest_routes_.size() || (a < same_length.size() && same_length[a] < rest_routes_[b]);
        const Route& route = routes_[from_length ? same_length[a++] : rest_routes_[b++]];
        if (!match(route, parts, nullptr)) continue;
        // Routes ending with a rest are exempt from the trailing slash rule.
        if (from_length && !same_trailing_slash(route.pattern, path)) continue;
        path_matched = true;
        bool method_ok = route.method == method || (method == "HEAD" && route.method == "GET");
        if (!method_ok) continue;
        // Literal segments win over parameters, whatever the order of registration.
        if (!best || route.literal_count > best->literal_count) best = &route;
    }
    // Parameters are filled in a second pass, for the winner alone, so that rejected candidates
    // leave none behind.
    if (best) match(*best, parts, &params);
    return best;
}

// A renderer that throws is caught here because dispatch calls this from its own catch blocks,
// where a new exception would leave the router.
Response Router::error(const Request& request, int status, const std::string& description) const {
    if (error_renderer_) {
        try {
            return error_renderer_(request, status, description);
        } catch (...) {
            get_logger("api")->error("{} {}: page d'erreur {} impossible, texte brut envoyé: {}", request.method,
                                     request.path, status, current_exception_text());
        }
    }
    return Response::text(description, status);
}

Response Router::run(Request& request, const BodySource& body) {
    for (auto& hook : before_)
        if (auto answer = hook(request)) return std::move(*answer);

    bool path_matched = false;
    // The raw path keeps an encoded "/" inside its segment; each segment is decoded on its own.
    const bool encoded = !request.raw_path.empty();
    const Route* route =
        find(request.method, encoded ? request.raw_path : request.path, request.params, path_matched, encoded);
    if (!route) {
        if (path_matched) return error(request, 405, "Methode non autorisee");
        return error(request, 404, "Route introuvable");
    }
    if (route->options.before_limit)
        if (auto answer = route->options.before_limit(request)) return std::move(*answer);
    // The count is kept per pattern, not per path: "/api/agents/1" and "/api/agents/2" share one
    // for the same address. HEAD served by a GET route counts as GET.
    if (route->options.limit &&
        !limiter_->hit(route->method + " " + route->pattern, request.remote_addr, *route->options.limit))
        return error(request, 429, "Trop de requêtes : limite de " + rate_limit_words(*route->options.limit));

    // The body is read only after routing and the limit, so a request refused earlier costs no
    // reading. Without a multipart boundary, it goes into memory even on a streaming route.
    try {
        std::optional<std::string> boundary;
        if (route->options.stream_uploads_to) boundary = multipart_boundary(request.header("content-type"));
        if (boundary)
            request.form = read_multipart_to_files(body, route->options.max_body, *boundary,
                                                   route->options.stream_uploads_to(request));
        else
            request.body = read_body(body, route->options.max_body);
    } catch (const HttpError& e) {
        if (e.status() != 413 || (!route->options.too_large && !route->options.too_large_for)) throw;
        // The rest of the body is never read: the connection ends with this answer.
        Response answer =
            route->options.too_large_for ? route->options.too_large_for(request) : route->options.too_large();
        answer.set_header("Connection", "close");
        return answer;
    }
    try {
        // Only the handler's JSON exceptions become 400; one thrown by a before hook reaches
        // dispatch and answers 500.
        return route->handler(request);
    } catch (const Json::exception&) {
        return error(request, 400, INVALID_FIELD_MESSAGE);
    }
}

Response Router::dispatch(Request& request, const BodySource& body) {
    Response response;
    try {
        response = run(request, body);
    } catch (const HttpError& e) {
        response = error(request, e.status(), e.what());
        // The body may be partly unread after a 413, so its remaining bytes must not be taken for
        // a next request.
        if (e.status() == 413) response.set_header("Connection", "close");
    } catch (const std::exception& e) {
        // The exception's text goes to the log only; the client gets a fixed message.
        get_logger("api")->error("{} {}: {}", request.method, request.path, e.what());
        response = error(request, 500, "Erreur interne");
    } catch (...) {
        get_logger("api")->error("{} {}: erreur inconnue", request.method, request.path);
        response = error(request, 500, "Erreur interne");
    }
    for (auto& hook : after_) {
        // Each hook has its own try, so the later ones still run after a failure, on the response
        // as the failed hook left it.
        try {
            hook(request, response);
        } catch (const std::exception& e) {
            get_logger("api")->error("after-request {}: {}", request.path, e.what());
        }
    }
    return response;
}

}  // namespace orbelo::api
