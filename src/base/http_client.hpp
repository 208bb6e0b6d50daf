#pragma once
// The HTTP client of every outside call (libcurl): explicit connect and read time-outs,
// bearer header, multipart bodies, streamed bodies, the shared CA trust.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orbelo {

struct MultipartPart {
    std::string name;
    std::string value;         // text value or file bytes
    std::string filename;      // non-empty: a file part
    std::string content_type;  // for file parts
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;                      // sent as is (set Content-Type yourself)
    std::vector<MultipartPart> multipart;  // when not empty, replaces body
    std::string bearer;                    // non-empty: "Authorization: Bearer <bearer>"
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds read_timeout{30000};  // longest wait without any byte
    std::optional<std::chrono::milliseconds> total_timeout;
    bool follow_redirects = false;
    // Asked while the transfer runs (at least about once a second, even when nothing arrives);
    // true ends it, kind cancelled.
    std::function<bool()> should_stop;
};

struct HttpResponse {
    long status = 0;
    // Header names in lower case; a repeated header keeps its last value.
    std::map<std::string, std::string> headers;
    std::string body;

    std::string header(std::string_view name) const;  // any case; empty when absent
    bool ok() const { return status >= 200 && status < 300; }
};

// Returns the answer whatever its status; an Error (kind network or timeout) only when no
// answer came, kind invalid_input for a method or header holding line breaks. Only http and
// https addresses are accepted. The error text never contains the bearer or the body.
Result<HttpResponse> http_request(const HttpRequest& request);

// Streams the body: on_chunk gets bytes as they arrive and returns false to stop (then the
// result is kind cancelled). The response's body stays empty; status and headers are set.
Result<HttpResponse> http_stream(const HttpRequest& request, const std::function<bool(std::string_view)>& on_chunk);
// Same, with on_headers called once with the final status and headers before the first chunk
// (at the end when the body is empty); returning false stops (kind cancelled).
Result<HttpResponse> http_stream(const HttpRequest& request, const std::function<bool(const HttpResponse&)>& on_headers,
                                 const std::function<bool(std::string_view)>& on_chunk);

// application/x-www-form-urlencoded and query strings.
std::string url_encode(std::string_view s);
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);
// Decodes %XX and '+' as in a query string.
std::string url_decode(std::string_view text, bool plus_as_space = true);
// Parses "a=1&b=2" into pairs, decoded.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

}  // namespace orbelo
