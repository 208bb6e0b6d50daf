#pragma once
// The request and response records of the local HTTP server, independent of the server library.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"

namespace orbelo::api {

struct StreamedForm;

// Bodies above this are refused with 413 unless a route sets its own cap.
inline constexpr std::size_t DEFAULT_MAX_BODY_BYTES = 1024 * 1024;

struct Request {
    std::string method;  // upper case
    std::string path;    // decoded, without the query
    // As sent, without the query: routes match it segment by segment and decode each part,
    // so that an encoded "/" stays inside its parameter. Empty: `path` is used.
    std::string raw_path;
    std::string query_string;                                  // raw, without '?'
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string remote_addr;
    std::string http_version;  // "1.1", "1.0"; empty when unknown
    std::string body;
    // A multipart body the route asked to have streamed: its parts, file parts on disk; the
    // body itself is then empty. Null otherwise, or when the body was no valid form.
    std::shared_ptr<StreamedForm> form;
    std::map<std::string, std::string> params;  // path parameters of the matched route

    // Set by the guard: the response must set the token cookie.
    bool set_token_cookie = false;

    std::string header(std::string_view name) const;  // any case; empty when absent
    // The same without a copy: valid while the request's headers are unchanged.
    std::string_view header_view(std::string_view name) const;
    bool has_header(std::string_view name) const;
    std::optional<std::string> query(std::string_view name) const;  // first value, decoded
    std::optional<std::string> cookie(std::string_view name) const;
    std::string param(const std::string& name) const;
    bool is_api() const { return path.rfind("/api/", 0) == 0; }

    // The body as JSON: the content type must name JSON (415 otherwise) and the body must
    // parse (400 otherwise). Throws HttpError, which the router turns into the error reply.
    Json json_strict() const;
    // The body as JSON whatever the content type; null when it is empty or does not parse.
    Json json_lenient() const;
};

// Writes one piece of a streamed body; false once the client has gone. An empty piece sends
// nothing: it only checks, without waiting, that the client is still there (the server's
// writer may be asked so from another thread than the one writing).
using BodyWriter = std::function<bool(std::string_view chunk)>;

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::string body;
    // A body produced while it is sent (server-sent events): when set, `body` is ignored and
    // the server calls it once the head has gone out, on the request's thread.
    std::function<void(const BodyWriter& write)> stream;
    // The frame's security headers go with it, after `headers` and under any header of the same
    // name there (set with apply_security_headers; written when the head is serialised).
    bool security_headers = false;

    // Replaces every header of that name (any case).
    void set_header(const std::string& name, const std::string& value);
    void add_header(const std::string& name, const std::string& value);
    // The value sent for that name (the security headers included), or empty text.
    std::string header(std::string_view name) const;

    static Response json(const Json& value, int status = 200);
    static Response html(std::string body, int status = 200);
    static Response text(std::string body, int status = 200,
                         const std::string& content_type = "text/plain; charset=utf-8");
    static Response redirect(const std::string& location, int status = 302);
};

// Raised by a route (or a body reader) to answer with an HTTP error: the frame gives it the
// JSON error shape under /api/ and its default page elsewhere.
class HttpError : public std::runtime_error {
public:
    HttpError(int status, std::string description) : std::runtime_error(description), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The standard reason phrase of a status ("Not Found").
const char* reason_phrase(int status);
// Header names are ASCII: lowered without asking the locale.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// The whole HTTP/1.1 response text (status line, headers, Content-Length, body), written in
// one piece so the peer never waits on a delayed acknowledgement.
std::string serialize_response(const Response& response, bool head_only = false);
// The head of a streamed response: status line and headers, the body sent in chunks.
std::string serialize_stream_head(const Response& response);

}  // namespace orbelo::api
