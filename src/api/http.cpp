/*
 * Reads values out of a request and turns a response record into the bytes to send. Header lookups
 * ignore case and take the first match. The factories fill a Response; serialize_response and
 * serialize_stream_head then share head_lines and each add their own framing header and the blank
 * line. Security headers stay out of the record's list and are merged in late, by head_lines when
 * sending and by Response::header when asked, and in both the response's own header of that name
 * wins.
 */
#include "api/http.hpp"

#include <cctype>
#include <ctime>

#include "api/responses.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace orbelo::api {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

}  // namespace

std::string Request::header(std::string_view name) const { return std::string(header_view(name)); }

// An absent header and an empty one look the same here; has_header tells them apart.
std::string_view Request::header_view(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

bool Request::has_header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return true;
    return false;
}

// Parses the whole query again at each call, so keep the result rather than asking twice. Unlike
// header names, query names are matched with their case.
std::optional<std::string> Request::query(std::string_view name) const {
    for (auto& [k, v] : parse_query(query_string))
        if (k == name) return v;
    return std::nullopt;
}

// Searches every Cookie header in order and returns the first match. Items are cut at their first
// "=", so "a=b=c" gives "b=c" for "a", and a pair of quotes around the value is removed.
std::optional<std::string> Request::cookie(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (!iequals(k, "cookie")) continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            auto semi = rest.find(';');
            std::string_view item = trim_view(rest.substr(0, semi));
            // Advanced before the tests below, because their "continue" would otherwise see the
            // same item for ever.
            rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
            auto eq = item.find('=');
            if (eq == std::string_view::npos) continue;
            if (trim_view(item.substr(0, eq)) != name) continue;
            std::string_view value = trim_view(item.substr(eq + 1));
            // A lone quote is both first and last character; without the size test the length
            // would wrap below zero.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
    }
    return std::nullopt;
}

std::string Request::param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? std::string{} : it->second;
}

Json Request::json_strict() const {
    if (header("content-type").find("json") == std::string::npos)
        throw HttpError(415, "Type de contenu non pris en charge : JSON attendu");
    auto doc = parse_json(body);
    if (!doc) throw HttpError(400, "JSON invalide");
    return std::move(*doc);
}

// A body holding the literal null gives the same result as an empty or invalid one, so the caller
// cannot tell them apart.
Json Request::json_lenient() const {
    if (body.empty()) return nullptr;
    auto doc = parse_json(body);
    return doc ? std::move(*doc) : Json(nullptr);
}

// The new header goes to the end of the list, whatever place the old one had.
void Response::set_header(const std::string& name, const std::string& value) {
    std::erase_if(headers, [&](const auto& h) { return iequals(h.first, name); });
    headers.emplace_back(name, value);
}

void Response::add_header(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }

// For a name added several times this gives the first value only, although head_lines sends them
// all.
std::string Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    if (security_headers)
        for (const auto& [k, v] : api::security_headers())
            if (iequals(k, name)) return v;
    return {};
}

Response Response::json(const Json& value, int status) {
    Response r;
    r.status = status;
    r.body = dump_json(value, -1);
    r.body += '\n';
    r.set_header("Content-Type", "application/json");
    return r;
}

Response Response::html(std::string body, int status) {
    return text(std::move(body), status, "text/html; charset=utf-8");
}

Response Response::text(std::string body, int status, const std::string& content_type) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.set_header("Content-Type", content_type);
    return r;
}

Response Response::redirect(const std::string& location, int status) {
    Response r = html("<!doctype html>\n<title>Redirection</title>\n", status);
    r.set_header("Location", location);
    return r;
}

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 409: return "Conflict";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        // An unlisted status is still sent with its own number, only with this phrase.
        default: return "Unknown";
    }
}

namespace {

// Room for a usual head (status line, the security headers, a few of the route's), reserved at
// once so that it is not grown step by step.
constexpr std::size_t HEAD_BYTES = 1024;

// The security headers' lines, written once.
const std::vector<std::string>& security_header_lines() {
    // Built at the first call, which C++ makes safe between threads. The lines keep the order of
    // security_headers(), since head_lines uses one index for both.
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        for (const auto& [k, v] : security_headers()) out.push_back(k + ": " + v + "\r\n");
        return out;
    }();
    return lines;
}

// Ends without the blank line, so that the caller can still add its framing header.
std::string head_lines(const Response& response) {
    std::string out;
    out.reserve(HEAD_BYTES);
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += reason_phrase(response.status);
    out += "\r\n";
    bool dated = false;
    // The security headers a header of the response replaces, by their index.
    unsigned replaced = 0;
    // Bit i of the mask stands for secure[i]: a response with its own version of the third header
    // sets bit 2 (value 4), and lines[2] is then left out. The list must therefore hold no more
    // entries than unsigned has bits.
    const auto& secure = security_headers();
    for (const auto& [k, v] : response.headers) {
        // Framing belongs to the two callers; a length kept from the route could contradict the
        // one they write.
        if (iequals(k, "content-length") || iequals(k, "transfer-encoding")) continue;
        dated = dated || iequals(k, "date");
        if (response.security_headers)
            for (std::size_t i = 0; i < secure.size(); ++i)
                if (iequals(k, secure[i].first)) replaced |= 1u << i;
        // A line break in a value would let it forge headers of its own.
        out += k;
        out += ": ";
        // Each CR or LF becomes one space, so the value keeps its length and stays on one line.
        for (char c : v) out += (c == '\r' || c == '\n') ? ' ' : c;
        out += "\r\n";
    }
    if (response.security_headers) {
        const auto& lines = security_header_lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (!(replaced & (1u << i))) out += lines[i];
    }
    if (!dated) {
        // Formatted once a second per thread, not at every answer.
        thread_local std::time_t formatted_at = -1;
        thread_local std::string formatted;
        const auto now = std::chrono::system_clock::now();
        const std::time_t second = std::chrono::system_clock::to_time_t(now);
        if (second != formatted_at) {
            formatted = http_date(now);
            formatted_at = second;
        }
        out += "Date: ";
        out += formatted;
        out += "\r\n";
    }
    return out;
}

}  // namespace

std::string serialize_response(const Response& response, bool head_only) {
    std::string out = head_lines(response);
    // The 40 bytes are 16 for "Content-Length: ", 4 for the two line ends and 20 for the digits of
    // the largest 64-bit size.
    out.reserve(out.size() + 40 + (head_only ? 0 : response.body.size()));
    out += "Content-Length: ";
    // The size of the body is given even when head_only leaves the body out, as an answer to HEAD
    // should announce what GET would send.
    out += std::to_string(response.body.size());
    out += "\r\n\r\n";
    if (!head_only) out += response.body;
    return out;
}

std::string serialize_stream_head(const Response& response) {
    // The length is not known yet, so no Content-Length is sent; what follows this head must be in
    // chunked form.
    return head_lines(response) + "Transfer-Encoding: chunked\r\n\r\n";
}

}  // namespace orbelo::api
