/*
 * Runs blocking HTTP requests through libcurl, and encodes and decodes URL text. http_request and
 * both forms of http_stream go to perform, which checks the request, sets up one easy handle and
 * runs the transfer on the calling thread. Meanwhile the callbacks fill a Transfer on perform's
 * stack, call the caller's functions and abort through their return value, leaving a flag or a
 * held exception that says why. perform then turns that state into a response, a rethrown
 * exception or an Error. The URL helpers at the end do not need libcurl.
 */
#include "base/http_client.hpp"

// Calls go through a table of the library's functions: no type-checking macros over their names.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "base/shared_library.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"

namespace orbelo {

namespace {

using Clock = std::chrono::steady_clock;

// Opened at the first request: libcurl brings some thirty libraries (TLS, Kerberos, LDAP, SSH,
// IDN) that the start-up would otherwise load and relocate before the server can answer.
// clang-format off
#define ORBELO_CURL_FUNCTIONS(F)                                                              \
    F(curl_global_init) F(curl_easy_init) F(curl_easy_cleanup) F(curl_easy_setopt)            \
    F(curl_easy_getinfo) F(curl_easy_perform) F(curl_easy_strerror) F(curl_slist_append)      \
    F(curl_slist_free_all) F(curl_mime_init) F(curl_mime_free) F(curl_mime_addpart)           \
    F(curl_mime_name) F(curl_mime_data) F(curl_mime_filename) F(curl_mime_type) F(curl_url)   \
    F(curl_url_set) F(curl_url_get) F(curl_url_cleanup) F(curl_free)
// clang-format on

struct Curl {
    // Each name in the list above becomes a member here and is bound in loaded_curl, so a new
    // libcurl call needs its name added there first.
    ORBELO_CURL_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
};

// A null api makes perform answer "unavailable", with failure as the detail for the log.
struct LoadedCurl {
    const Curl* api = nullptr;
    std::string failure;  // why it is missing, for the log
};

// Loaded and initialised once; the handle is kept for good.
const LoadedCurl& loaded_curl() {
    // The static is initialised once even when several threads make their first request together,
    // which also keeps curl_global_init to a single call. A failed load is remembered too: later
    // requests fail at once without trying again.
    static const LoadedCurl loaded = [] {
        LoadedCurl out;
        void* library = open_shared_library(ORBELO_CURL_SONAME, &out.failure);
        if (!library) return out;
        auto* c = new Curl();
        bool ok = true;
#define ORBELO_BIND_CURL(fn) ORBELO_BIND_LIBRARY_FUNCTION(library, *c, ok, fn)
        ORBELO_CURL_FUNCTIONS(ORBELO_BIND_CURL)
#undef ORBELO_BIND_CURL
        if (!ok || c->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            // When ok is still true here, the functions were found and it is curl_global_init that
            // failed.
            out.failure = std::string(ORBELO_CURL_SONAME) + (ok ? ": curl_global_init" : ": fonction absente");
            delete c;
            return out;
        }
        out.api = c;
        return out;
    }();
    return loaded;
}

// Only called once a request has a handle, so libcurl is there.
const Curl& curl() { return *loaded_curl().api; }

// Plain ASCII ranges, independent of the locale: the bytes of an accented UTF-8 letter do not
// match, so is_token refuses them and url_encode escapes them.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Owners of the libcurl handles: movable, not copyable, freed once.
struct EasyDeleter {
    // unique_ptr does not call its deleter on null, so this runs only for a handle that libcurl
    // made, when curl() has its table.
    void operator()(CURL* h) const { curl().curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct MimeDeleter {
    void operator()(curl_mime* m) const { curl().curl_mime_free(m); }
};
using MimeHandle = std::unique_ptr<curl_mime, MimeDeleter>;

class HeaderList {
public:
    // False when libcurl cannot allocate; the list built so far is then untouched and still owned
    // here.
    bool append(const std::string& line) {
        // Appending to a list that has entries returns the same head. The old pointer must
        // therefore be released before the reset, which would otherwise free the list it is about
        // to keep.
        curl_slist* head = curl().curl_slist_append(list_.get(), line.c_str());
        if (!head) return false;
        (void)list_.release();
        list_.reset(head);
        return true;
    }
    curl_slist* get() const { return list_.get(); }

private:
    struct Deleter {
        void operator()(curl_slist* l) const { curl().curl_slist_free_all(l); }
    };
    std::unique_ptr<curl_slist, Deleter> list_;
};

using HeadersCallback = std::function<bool(const HttpResponse&)>;
using ChunkCallback = std::function<bool(std::string_view)>;

// State shared with the libcurl callbacks of one transfer.
struct Transfer {
    // Needed by progress_callback, which is given only this struct, to ask libcurl whether the
    // connection stands.
    CURL* easy = nullptr;
    HttpResponse response;
    const HeadersCallback* on_headers = nullptr;
    const ChunkCallback* on_chunk = nullptr;  // null: the body is collected
    bool streaming = false;
    // Set before on_headers is called, so that it runs at most once per transfer, whether from the
    // first body bytes or from perform at the end.
    bool headers_delivered = false;

    std::chrono::milliseconds read_timeout{0};
    bool connected = false;
    Clock::time_point last_activity{};
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;

    const std::function<bool()>* should_stop = nullptr;
    // libcurl reports a callback's abort with a general code; this flag and the next let
    // http_transfer_error tell a silent peer from a caller who gave up.
    bool read_timed_out = false;
    bool cancelled = false;
    std::exception_ptr failure;  // thrown by a callback of the caller, rethrown after the transfer
};

// Returns false when the transfer must stop, with either cancelled or failure set. The exception
// is held because it must not unwind through libcurl's C frames.
bool deliver_headers(Transfer& t) {
    if (t.headers_delivered) return true;
    t.headers_delivered = true;
    if (!t.on_headers || !*t.on_headers) return true;
    try {
        if ((*t.on_headers)(t.response)) return true;
        t.cancelled = true;
    } catch (...) {
        t.failure = std::current_exception();
    }
    return false;
}

// For "HTTP/1.1 200 OK" the space is at index 8 and the three digits after it give 2, 20, then
// 200. Fewer than three digits, or another character among them, gives 0.
long parse_status_line(std::string_view line) {
    // "HTTP/1.1 200 OK", "HTTP/2 204"
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    long status = 0;
    int digits = 0;
    for (size_t i = space + 1; i < line.size() && digits < 3; ++i, ++digits) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return digits == 3 ? status : 0;
}

// libcurl calls this once per header line, line break included. Returning anything but the full
// length would abort the transfer, so lines that are not understood are skipped with that same
// length.
size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    t.last_activity = Clock::now();
    const std::string_view line = trim_view(std::string_view(data, length));
    if (line.substr(0, 5) == "HTTP/") {
        // A new response (after a 100-continue or a followed redirect): its headers replace
        // the previous ones.
        t.response.headers.clear();
        t.response.status = parse_status_line(line);
        return length;
    }
    const auto colon = line.find(':');
    // The blank line that ends the headers has no colon and leaves here.
    if (colon == std::string_view::npos || colon == 0) return length;
    // Names are stored in lower case, which HttpResponse::header relies on. A name that comes
    // twice keeps its last value.
    t.response.headers[to_lower_ascii(trim_view(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    return length;
}

// Returning 0 for bytes received makes libcurl stop with a write error; each path that does so has
// first set cancelled or failure, which perform looks at before the code.
size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const size_t length = size * count;
    t.last_activity = Clock::now();
    // The caller sees status and headers before the first chunk, and can refuse the body before
    // any of it is handed over.
    if (!deliver_headers(t)) return 0;
    if (!t.streaming) {
        t.response.body.append(data, length);
        return length;
    }
    if (t.on_chunk && *t.on_chunk) {
        try {
            if (!(*t.on_chunk)(std::string_view(data, length))) {
                t.cancelled = true;
                return 0;
            }
        } catch (...) {
            t.failure = std::current_exception();
            return 0;
        }
    }
    // Time spent by the caller on the chunk is not the peer's silence.
    t.last_activity = Clock::now();
    return length;
}

// Read time-out: no byte either way for read_timeout once the connection stands (the connect
// phase has its own time-out).
int progress_callback(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& t = *static_cast<Transfer*>(user);
    const auto now = Clock::now();
    // The caller's stop test is polled here, even during the connect phase; libcurl calls this
    // about once a second when nothing moves. A non-zero return aborts the transfer.
    if (t.should_stop && *t.should_stop) {
        bool stop = false;
        try {
            stop = (*t.should_stop)();
        } catch (...) {
            t.failure = std::current_exception();
            return 1;
        }
        if (stop) {
            t.cancelled = true;
            return 1;
        }
    }
    if (!t.connected) {
        // This time stays 0 until the connection, TLS included, is ready for the request. The
        // silence clock starts at that moment, so a slow connect does not eat into read_timeout.
        curl_off_t pretransfer = 0;
        if (curl().curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer <= 0)
            return 0;
        t.connected = true;
        t.last_activity = now;
    }
    // The totals are compared for any difference, not only for growth. With a read_timeout of
    // 30000 ms, a byte at second 29 restarts the count, and the transfer ends only once 30 more
    // seconds pass without one. A read_timeout of 0 or less turns this check off.
    if (down != t.last_down || up != t.last_up) {
        t.last_down = down;
        t.last_up = up;
        t.last_activity = now;
        return 0;
    }
    if (t.read_timeout.count() > 0 && now - t.last_activity >= t.read_timeout) {
        t.read_timed_out = true;
        return 1;
    }
    return 0;
}

// The characters HTTP allows in a header name or a method, with at least one required. Spaces,
// colons and line breaks are out, so neither can spill into the rest of the request.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view s) {
    // The length 3 is needed for the NUL to be among the characters searched; without it the
    // literal would end just before. A line break would start another header, and a NUL would cut
    // the line short at c_str().
    return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The address for a log line: no credentials, query or fragment.
std::string loggable_url(const std::string& url) {
    // make_error also comes through here to report that libcurl could not be loaded, so the table
    // is checked before curl() dereferences it.
    if (!loaded_curl().api) return {};
    CURLU* u = curl().curl_url();
    if (!u) return {};
    std::string out;
    if (curl().curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        curl().curl_url_set(u, CURLUPART_USER, nullptr, 0);
        curl().curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
        curl().curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
        curl().curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
        char* text = nullptr;
        if (curl().curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
            out = text;
            curl().curl_free(text);
        }
    }
    curl().curl_url_cleanup(u);
    return out;
}

void scrub(std::string& text, const std::string& secret) {
    if (secret.empty()) return;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
        text.replace(pos, secret.size(), "***");
}

// The message is for the user and the detail for the log; the bearer token is masked in both,
// since libcurl's own text or a header name may end up there.
Error make_error(ErrorKind kind, std::string message, const HttpRequest& request, std::string cause) {
    std::string detail = request.method + " " + loggable_url(request.url);
    if (!cause.empty()) detail += ": " + cause;
    scrub(message, request.bearer);
    scrub(detail, request.bearer);
    return Error{kind, std::move(message), std::move(detail)};
}

// What a failed connection means for the user, in French; libcurl's own English text stays in
// the detail for the log.
std::string network_cause(CURLcode rc) {
    // Time-outs and cancellations do not get this far: http_transfer_error sorts them out first. A
    // code without a sentence of its own keeps its number in the text.
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return "adresse du service introuvable";
        case CURLE_COULDNT_CONNECT: return "service injoignable";
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR: return "connexion sécurisée refusée";
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return "connexion interrompue";
        case CURLE_TOO_MANY_REDIRECTS: return "trop de redirections";
        default: return "erreur réseau " + std::to_string(static_cast<int>(rc));
    }
}

Error out_of_memory(const HttpRequest& request) {
    return make_error(ErrorKind::internal, "Client HTTP indisponible", request, "libcurl allocation failed");
}

// An empty method means GET, and "post" becomes "POST": http_set_body compares with upper-case
// names, and the method is sent as written here.
std::string http_method_text(const HttpRequest& request) {
    std::string m = request.method.empty() ? "GET" : request.method;
    for (char& c : m)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return m;
}

// The request's headers, checked, and its bearer token.
std::optional<Error> http_fill_headers(const HttpRequest& request, HeaderList& headers) {
    for (const auto& [name, value] : request.headers) {
        if (!is_token(name) || !is_header_value(value))
            return make_error(ErrorKind::invalid_input, "En-tête HTTP invalide", request, "header " + name);
        // "Name;" sends an empty header; "Name:" would remove it.
        if (!headers.append(value.empty() ? name + ";" : name + ": " + value)) return out_of_memory(request);
    }
    if (!request.bearer.empty()) {
        // The token is checked like any other value, but the error names only the header, not its
        // content.
        if (!is_header_value(request.bearer))
            return make_error(ErrorKind::invalid_input, "En-tête HTTP invalide", request, "header Authorization");
        if (!headers.append("Authorization: Bearer " + request.bearer)) return out_of_memory(request);
    }
    return std::nullopt;
}

// Address, protocols, time-outs, callbacks, redirects and certificate checks.
void http_set_transfer_options(CURL* h, const HttpRequest& request, Transfer& transfer, char* error_buffer) {
    // libcurl keeps this pointer and writes a more precise text there when a transfer fails;
    // http_transfer_error reads it.
    curl().curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl().curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Other schemes that libcurl may support, such as file, are refused, both for the first
    // address and for those a redirect leads to.
    curl().curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl().curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Without this libcurl may use signals for its time-outs, which does not suit a program with
    // several threads.
    curl().curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl reads 0 as its own default here, and as no limit for the total time below. Raising
    // both to at least 1 ms makes a zero or negative time-out expire almost at once instead.
    curl().curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                            static_cast<long>(std::max<std::int64_t>(request.connect_timeout.count(), 1)));
    if (request.total_timeout)
        curl().curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                                static_cast<long>(std::max<std::int64_t>(request.total_timeout->count(), 1)));
    // progress_callback is called only when this is 0; the read time-out and should_stop both
    // depend on it.
    curl().curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl().curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress_callback);
    curl().curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl().curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, header_callback);
    curl().curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl().curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback);
    curl().curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl().curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl().curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to carry the name of the host, beyond being signed by a
    // known authority.
    curl().curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // With no bundle found, libcurl keeps the certificate store it was built with.
    if (const std::string& bundle = ca_bundle_path(); !bundle.empty())
        curl().curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
}

// The method and body: a multipart form, a plain GET or HEAD, or the body as it is.
std::optional<Error> http_set_body(CURL* h, const HttpRequest& request, const std::string& method, MimeHandle& mime) {
    if (!request.multipart.empty()) {
        // The form belongs to perform through the reference: libcurl uses it during the whole
        // transfer, so it must not be freed on leaving this function.
        mime.reset(curl().curl_mime_init(h));
        if (!mime) return out_of_memory(request);
        for (const auto& part : request.multipart) {
            curl_mimepart* p = curl().curl_mime_addpart(mime.get());
            curl().curl_mime_name(p, part.name.c_str());
            // The size is given, so a value may hold NUL bytes; libcurl makes its own copy.
            curl().curl_mime_data(p, part.value.data(), part.value.size());
            if (!part.filename.empty()) {
                curl().curl_mime_filename(p, part.filename.c_str());
                curl().curl_mime_type(
                    p, part.content_type.empty() ? "application/octet-stream" : part.content_type.c_str());
            } else if (!part.content_type.empty()) {
                curl().curl_mime_type(p, part.content_type.c_str());
            }
        }
        curl().curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        // A form implies POST; any other method only changes the word sent.
        if (method != "POST") curl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET" && request.body.empty()) {
        curl().curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl().curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        const bool bodiless = request.body.empty() && (method == "GET" || method == "DELETE" || method == "OPTIONS");
        if (!bodiless) {
            // libcurl does not copy the body, so request.body must stay unchanged until the
            // transfer ends. An empty POST or PUT also comes through here and is sent with a
            // length of 0.
            curl().curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl().curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
        // The body option above makes the request a POST; PUT, PATCH and the others then replace
        // the word on the request line.
        if (method != "POST") curl().curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return std::nullopt;
}

// Why a transfer failed: cancelled, silent too long, timed out before or after connecting, or the network.
Error http_transfer_error(CURL* h, const HttpRequest& request, const Transfer& transfer, CURLcode rc,
                          const char* error_buffer) {
    std::string cause = error_buffer[0] ? std::string(trim(error_buffer)) : curl().curl_easy_strerror(rc);
    const std::string code_text = "curl " + std::to_string(static_cast<int>(rc)) + " (" + cause + ")";
    // The caller's decision comes first, whatever rc holds: it can even be CURLE_OK, when
    // on_headers refused a response without a body.
    if (transfer.cancelled)
        return make_error(ErrorKind::cancelled, "Transfert interrompu", request, "cancelled by caller");
    if (transfer.read_timed_out)
        return make_error(ErrorKind::timeout, "Délai de réponse dépassé", request,
                          "no byte for " + std::to_string(request.read_timeout.count()) + " ms");
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t pretransfer = 0;
        curl().curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        // Both time limits give the same libcurl code. A transfer that got past the connect phase
        // ran out of total time; otherwise the connection itself took too long.
        const bool connected = transfer.connected || pretransfer > 0;
        return make_error(ErrorKind::timeout, connected ? "Délai de la requête dépassé" : "Délai de connexion dépassé",
                          request, code_text);
    }
    return make_error(ErrorKind::network, "Connexion impossible: " + network_cause(rc), request, code_text);
}

// Blocks until the transfer ends. A 404 or a 500 is returned as a response, not as an error:
// errors are kept for requests that are refused or do not complete. An exception from one of the
// caller's functions comes out of here.
Result<HttpResponse> perform(const HttpRequest& request, const HeadersCallback* on_headers,
                             const ChunkCallback* on_chunk, bool streaming) {
    const std::string method = http_method_text(request);
    if (!is_token(method))
        return tl::unexpected(make_error(ErrorKind::invalid_input, "Méthode HTTP invalide", request, {}));

    if (!loaded_curl().api)
        return tl::unexpected(
            make_error(ErrorKind::unavailable, "Client HTTP indisponible", request, loaded_curl().failure));
    // Declared before the easy handle so as to be destroyed after it: libcurl keeps the list's
    // pointer without copying the list.
    HeaderList headers;
    if (auto refused = http_fill_headers(request, headers)) return tl::unexpected(std::move(*refused));

    EasyHandle easy(curl().curl_easy_init());
    if (!easy) return tl::unexpected(out_of_memory(request));
    CURL* h = easy.get();

    Transfer transfer;
    transfer.easy = h;
    transfer.on_headers = on_headers;
    transfer.on_chunk = on_chunk;
    transfer.streaming = streaming;
    transfer.read_timeout = request.read_timeout;
    transfer.should_stop = &request.should_stop;

    char error_buffer[CURL_ERROR_SIZE] = {};
    http_set_transfer_options(h, request, transfer, error_buffer);
    MimeHandle mime;
    if (auto refused = http_set_body(h, request, method, mime)) return tl::unexpected(std::move(*refused));
    curl().curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    transfer.last_activity = Clock::now();
    const CURLcode rc = curl().curl_easy_perform(h);
    // libcurl has returned, so the exception can go on its way; the owners above free the handle,
    // the form and the headers as it unwinds.
    if (transfer.failure) std::rethrow_exception(transfer.failure);

    if (rc == CURLE_OK) {
        long code = 0;
        if (curl().curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code != 0)
            transfer.response.status = code;
        // A response without a body, such as a 204, never reaches write_callback, so its headers
        // are delivered here.
        if (!deliver_headers(transfer)) {
            if (transfer.failure) std::rethrow_exception(transfer.failure);
        } else {
            return std::move(transfer.response);
        }
    }
    return tl::unexpected(http_transfer_error(h, request, transfer, rc, error_buffer));
}

}  // namespace

// Any letter case finds the header. A missing header and an empty one both give an empty string.
std::string HttpResponse::header(std::string_view name) const {
    const auto it = headers.find(to_lower_ascii(name));
    return it == headers.end() ? std::string() : it->second;
}

Result<HttpResponse> http_request(const HttpRequest& request) { return perform(request, nullptr, nullptr, false); }

// response.body stays empty in the result, since the chunks go to on_chunk; returning false from
// it ends the call with a cancelled error.
Result<HttpResponse> http_stream(const HttpRequest& request, const std::function<bool(std::string_view)>& on_chunk) {
    return perform(request, nullptr, &on_chunk, true);
}

Result<HttpResponse> http_stream(const HttpRequest& request, const std::function<bool(const HttpResponse&)>& on_headers,
                                 const std::function<bool(std::string_view)>& on_chunk) {
    return perform(request, &on_headers, &on_chunk, true);
}

std::string url_encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // char may be signed: without the cast, a byte above 127 would give a negative index. For
        // 0xC3 the halves are 12 and 3, written "%C3"; a space becomes "%20", not "+".
        const auto u = static_cast<unsigned char>(c);
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
    }
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// An incomplete or invalid escape is kept as it stands: "100%" and "%zz" come out unchanged. The
// text is decoded once, so "%2541" gives "%41".
std::string url_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%' && i + 2 < text.size()) {
            int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2B" gives 2 * 16 + 11 = 43, a "+" that stays one even with plus_as_space,
                // because the loop continues past the replacement below.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (c == '+' && plus_as_space) ? ' ' : c;
    }
    return out;
}

// Pairs keep their order and repeated names are all kept. "a=1&&b" gives ("a", "1") and ("b", ""):
// empty items are dropped, and a name without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (item.empty()) continue;
        // Items are cut before decoding, so an escaped "&" or "=" stays inside its value. Only the
        // first "=" separates: "a=b=c" is "a" with the value "b=c".
        auto eq = item.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(url_decode(item), "");
        else
            out.emplace_back(url_decode(item.substr(0, eq)), url_decode(item.substr(eq + 1)));
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Each field writes at least its "=", so out is empty only before the first one. The
        // fields ("q", "a b") and ("n", "1") give "q=a%20b&n=1".
        if (!out.empty()) out += '&';
        out += url_encode(name);
        out += '=';
        out += url_encode(value);
    }
    return out;
}

}  // namespace orbelo
