#include "api/server.hpp"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "api/blueprints/agents.hpp"
#include "api/blueprints/artifacts.hpp"
#include "api/blueprints/automation.hpp"
#include "api/blueprints/auth.hpp"
#include "api/blueprints/chat.hpp"
#include "api/blueprints/dashboard.hpp"
#include "api/blueprints/hotkeys.hpp"
#include "api/blueprints/library_publish.hpp"
#include "api/blueprints/library_review.hpp"
#include "api/blueprints/mcps.hpp"
#include "api/blueprints/meeting.hpp"
#include "api/blueprints/memory.hpp"
#include "api/blueprints/miniapp.hpp"
#include "api/blueprints/orchestrable.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/projects_library.hpp"
#include "api/blueprints/settings.hpp"
#include "api/blueprints/telecommande.hpp"
#include "api/blueprints/ui_routes.hpp"
#include "api/connection_end.hpp"
#include "api/responses.hpp"
#include "api/socketio/server.hpp"
#include "base/console.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/store_problems.hpp"
#include "base/memory_release.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/wiring_gate.hpp"
#include "core/backend/account_services.hpp"
#include "base/idle_listeners.hpp"
#include "workspace/automations/scheduler.hpp"

namespace orbelo::api {

namespace {

void print(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

bool is_hex_token(const std::string& s) {
    if (s.size() != 64) return false;
    return s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string content_type_for(const fs::path& file) {
    const char* type = mg_get_builtin_mime_type(file.c_str());
    std::string out = type ? type : "application/octet-stream";
    if (out.rfind("text/", 0) == 0 || out == "application/javascript") out += "; charset=utf-8";
    return out;
}

void register_static_files(App& app) {
    fs::path root = app.config().web_root / "static";
    app.router().get("/static/<path:file>", [root](Request& r) {
        std::error_code ec;
        const fs::path target = root / r.param("file");
        if (!path_inside(target, root, FolderItself::outside) || !fs::is_regular_file(target, ec))
            throw HttpError(404, "Route introuvable");
        auto bytes = read_file(target);
        if (!bytes) throw HttpError(404, "Route introuvable");
        return Response::text(std::move(*bytes), 200, content_type_for(target));
    });
}

// A socket per connection beyond the workers' own: a desktop session's usual soft limit (1,024
// descriptors) would refuse connections before the workers are taken. Raised once toward the hard
// limit, never beyond what the server can use.
constexpr rlim_t OPEN_FILES_WANTED = 8192;
void raise_open_files_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= OPEN_FILES_WANTED) return;
    const rlim_t wanted = std::min<rlim_t>(OPEN_FILES_WANTED, limit.rlim_max);
    if (wanted <= limit.rlim_cur) return;
    const rlim_t was = limit.rlim_cur;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        get_logger("server")->debug("Descripteurs ouverts: limite portée de {} à {}", was, wanted);
}

// held_workers: the server threads the Socket.IO layer may hold with parked polls and WebSockets.
sio::SocketIoOptions socketio_options(int held_workers, ConnectionGate* gate) {
    sio::SocketIoOptions options;
    options.max_held_requests = static_cast<std::size_t>(held_workers);
    // Each answer names its own content type.
    for (const auto& h : security_headers()) options.response_headers.push_back(h);
    // Its answers end their connections as the frame's do.
    if (gate)
        options.connection = [gate](const mg_connection* conn) {
            const mg_request_info* info = mg_get_request_info(conn);
            const auto port = static_cast<std::uint16_t>(info->remote_port);
            return sio::FrameConnection{gate->connection_socket(info->remote_addr, port),
                                        gate->ending(info->remote_addr, port)};
        };
    return options;
}

// Whether the peer of a connection being answered is still there: it has neither closed nor
// reset its side. Never waits; bytes it sent ahead (a next request) stay unread.
bool peer_still_connected(int fd) {
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    if (::poll(&p, 1, 0) < 0) return true;
    if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return false;
    if (p.revents & POLLIN) {
        char c;
        const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
    }
    return true;
}

// The context's user data: the connection gate, and the hold of the accept thread.
ConnectionGate* gate_of(const mg_connection* conn) {
    auto* hooks = static_cast<LocalServer::ContextHooks*>(mg_get_user_data(mg_get_context(conn)));
    return hooks ? hooks->gate : nullptr;
}
void on_gate_event(const mg_connection* conn, void (ConnectionGate::*event)(const std::string&, std::uint16_t)) {
    ConnectionGate* gate = gate_of(conn);
    const mg_request_info* info = mg_get_request_info(conn);
    if (gate && info) (gate->*event)(info->remote_addr, static_cast<std::uint16_t>(info->remote_port));
}
// A worker takes a connection from CivetWeb's queue; its peer is not known yet.
int on_connection_taken(const mg_connection* conn, void** data) {
    *data = nullptr;
    if (ConnectionGate* gate = gate_of(conn)) gate->on_taken();
    return 0;
}
int on_head_read(mg_connection* conn) {
    on_gate_event(conn, &ConnectionGate::on_request);
    return 0;
}
void on_answered(const mg_connection* conn, int) { on_gate_event(conn, &ConnectionGate::on_answered); }
void answer_request_for_another_server(const mg_connection* conn);
void on_connection_close(const mg_connection* conn) {
    answer_request_for_another_server(conn);
    on_gate_event(conn, &ConnectionGate::on_close);
}

int let_the_guard_decide(mg_connection*, void*) { return 1; }

// CivetWeb starts its accept thread once every worker runs; that thread waits here until the
// routes are installed, so that no connection is taken before they answer (the listening
// socket queues them meanwhile).
void* on_thread_start(const mg_context* ctx, int thread_type) {
    if (thread_type == 0)
        if (auto* hooks = static_cast<LocalServer::ContextHooks*>(mg_get_user_data(ctx))) hooks->accepting.wait();
    return nullptr;
}

int log_message(const mg_connection*, const char* message) {
    if (message) get_logger("server")->error("{}", trim(message));
    return 1;
}

// The authority of an absolute-form target ("http://host:port/path"), or nothing.
std::optional<std::string> absolute_authority(const char* target) {
    if (!target) return std::nullopt;
    std::string_view t = target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (t.size() < scheme.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < scheme.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(t[i])) == scheme[i];
        if (!same) continue;
        auto rest = t.substr(scheme.size());
        return std::string(rest.substr(0, rest.find_first_of("/?#")));
    }
    return std::nullopt;
}

Request request_from(const mg_request_info* info) {
    Request request;
    request.method = info->request_method ? info->request_method : "GET";
    // The server leaves the path as sent (decode_url off): routes decode it segment by
    // segment, so that an encoded "/" stays inside its parameter ("Paris%2FLyon").
    request.raw_path = info->local_uri ? info->local_uri : "/";
    request.path = url_decode(request.raw_path, false);
    request.query_string = info->query_string ? info->query_string : "";
    request.remote_addr = info->remote_addr;
    request.http_version = info->http_version ? info->http_version : "";
    request.headers.reserve(static_cast<std::size_t>(std::max(info->num_headers, 0)));
    for (int i = 0; i < info->num_headers; ++i) {
        const char* raw = info->http_headers[i].name;
        std::string name = raw ? raw : "";
        for (auto& c : name) c = ascii_lower(c);
        // CivetWeb reads "Host : x" as Host, blanking the spaces before the colon in place: a
        // second blank byte right after the name shows them. The name keeps a space, which
        // the guard refuses as HTTP/1.1 says.
        const char* value = info->http_headers[i].value;
        if (raw && value && raw + name.size() + 1 < value && raw[name.size() + 1] == '\0') name += ' ';
        request.headers.emplace_back(std::move(name), info->http_headers[i].value ? info->http_headers[i].value : "");
    }
    // An absolute-form target names the host itself: its authority replaces any Host header
    // (RFC 7230, 5.4), so the guard's Host rule judges what the client really asked for.
    if (auto authority = absolute_authority(info->request_uri)) {
        std::erase_if(request.headers, [](const auto& h) { return h.first == "host"; });
        request.headers.emplace_back("host", *authority);
    }
    return request;
}

bool has_dot_segment(const std::string& path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string_view part(path.data() + start, slash - start);
        if (part == "." || part == "..") return true;
        start = slash + 1;
    }
    return false;
}

bool names_100_continue(const char* expect) {
    if (!expect) return false;
    std::string v = trim(expect);
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v == "100-continue";
}

// Marks a connection whose request CivetWeb's error hook has answered.
char g_answered_by_error;

// The frame's own answer to a request it cannot serve: fixed status line, Date, the security
// headers, the JSON error shape (a plain text for a page), nothing of the request echoed, and
// the connection's end said.
std::string refusal(int status, const std::string& message, bool page) {
    Response r = page ? Response::text(message, status, "text/plain; charset=utf-8")
                      : Response::json({{"ok", false}, {"error", message}}, status);
    apply_security_headers(r);
    r.set_header("Connection", "close");
    return serialize_response(r);
}

// Every error CivetWeb would answer by itself (a malformed head, an unknown transfer coding, a
// head too large) gets the frame's own answer; CivetWeb then ends the connection.
int on_http_error(mg_connection* conn, int status, const char*) {
    const mg_request_info* info = mg_get_request_info(conn);
    const char* coding = mg_get_header(conn, "Transfer-Encoding");
    if (status == 400 && coding && mg_strcasecmp(coding, "chunked") != 0 && mg_strcasecmp(coding, "identity") != 0)
        status = 501;
    std::string message = "Requete invalide";
    if (status == 501)
        message = "Transfer-Encoding non pris en charge";
    else if (status == 413)
        message = "Requete trop volumineuse";
    else if (status >= 500)
        message = "Erreur interne";
    const std::string target = info && info->request_uri ? info->request_uri : "";
    const bool page = !target.empty() && target.front() == '/' && target.rfind("/api/", 0) != 0;
    const std::string out = refusal(status, message, page);
    mg_write(conn, out.data(), out.size());
    mg_set_user_connection_data(conn, &g_answered_by_error);
    return 0;
}

// CivetWeb ends, without a word, a connection whose request it takes for another server's: an
// absolute-form target naming another authority than this server's port, or "*". Such a request
// is answered 400 before the connection closes. CivetWeb holds a lock of its own meanwhile: the
// answer goes out only if it can without waiting on the peer.
void answer_request_for_another_server(const mg_connection* conn) {
    if (mg_get_user_connection_data(conn) == &g_answered_by_error) return;
    const mg_request_info* info = mg_get_request_info(conn);
    ConnectionGate* gate = gate_of(conn);
    if (!info || !gate || info->local_uri || !info->request_uri || !info->request_method) return;
    if (auto fd = gate->connection_socket(info->remote_addr, static_cast<std::uint16_t>(info->remote_port))) {
        const std::string out = refusal(400, "Requete invalide", false);
        (void)::send(*fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
}

// One request on its connection: its body as it is read (the deadline armed for it, the gate
// watching it), and whether the connection goes on after the answer, which says so when not.
class Exchange {
public:
    Exchange(mg_connection* conn, const LocalServer::Serving& serving, const mg_request_info* info,
             const Request& request)
        : conn_(conn),
          gate_(serving.gate),
          deadlines_(serving.body_deadlines),
          address_(request.remote_addr),
          port_(static_cast<std::uint16_t>(info->remote_port)),
          keeps_alive_(head_keeps_alive(conn, info)),
          head_only_(request.method == "HEAD") {
        if (!has_body_to_read(conn, info)) return;
        has_body_ = true;
        length_ = info->content_length;
        deadline_ =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(serving.app->config().body_deadline_ms);
        // One read may wait on a peer that sends a byte now and then, from loopback as from the
        // network: the deadline ends the socket's reading side; any read after it fails.
        if (auto fd = socket()) armed_ = deadlines_->arm(*fd, deadline_);
        // A client that asked to be told before it sends its body hears "100 Continue" when the
        // route starts reading it; refused before that, it gets the final answer alone.
        expects_continue_ = request.http_version == "1.1" && names_100_continue(mg_get_header(conn, "Expect"));
    }
    ~Exchange() { end_body(); }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // What the router reads the body from; the function holds only this object's address.
    BodySource body() {
        BodySource body;
        if (!has_body_) {
            body.content_length = 0;
            return body;
        }
        body.content_length = length_;
        body.read = [this](char* buffer, std::size_t n) { return read(buffer, n); };
        return body;
    }

    // Writes the answer (its head and body, or its head and its streamed chunks) and ends the
    // connection after it when it has to; the status.
    int answer(Response& response) {
        const bool streamed = response.stream && !head_only_;
        bool closing = ends_connection(response);
        std::optional<int> leaving;
        // Connections wait for a worker: this one makes room, and says so in this answer, so
        // that its client sends its next request on a new connection rather than into a closed
        // one. A stream holds its worker for as long as it lasts.
        if (!closing && !streamed && gate_) leaving = gate_->give_way(address_, port_);
        closing = closing || leaving;
        if (closing) response.set_header("Connection", "close");
        if (streamed)
            write_stream(response);
        else
            write_whole(response);
        if (closing) end_connection();
        return response.status;
    }

private:
    std::optional<int> socket() {
        if (!fd_ && gate_) fd_ = gate_->connection_socket(address_, port_);
        return fd_;
    }

    long long read(char* buffer, std::size_t n) {
        if (ended_) return failed_ ? -1 : 0;
        if (std::chrono::steady_clock::now() > deadline_) return fail();
        if (expects_continue_ && !continued_) {
            continued_ = true;
            static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
            mg_write(conn_, CONTINUE, sizeof CONTINUE - 1);
        }
        // The gate sees how the body moves: one that stalls gives way while others wait.
        if (gate_ && !started_) {
            started_ = true;
            if (!gate_->on_body_progress(address_, port_)) return fail();
        }
        const long long got = mg_read(conn_, buffer, n);
        if (got < 0 || (got == 0 && length_ > 0 && consumed_ < length_)) return fail();
        if (got > 0) consumed_ += got;
        if (got == 0 || (length_ > 0 && consumed_ >= length_)) {
            // Whole: nothing watches it any more, whatever the route then takes.
            if (!end_body()) return fail();
            return got;
        }
        if (gate_ && !gate_->on_body_progress(address_, port_)) return fail();
        return got;
    }

    long long fail() {
        end_body();
        failed_ = true;
        return -1;
    }

    // The deadline and the gate let go of the body; false when either had cut it first.
    bool end_body() {
        if (ended_) return !failed_;
        ended_ = true;
        bool whole = true;
        if (armed_) whole = deadlines_->disarm(*armed_);
        armed_.reset();
        if (started_ && gate_) whole = gate_->on_body_read(address_, port_) && whole;
        if (!whole) failed_ = true;
        return whole;
    }

    // Whether the connection cannot go on after this answer: the route or the request's head
    // says so, the body is not read to its end (left unread, cut or failed), or the gate has
    // cut the connection or counted it out.
    bool ends_connection(const Response& response) {
        if (!keeps_alive_) return true;
        for (const auto& [name, value] : response.headers)
            if (name.size() == 10 && mg_strcasecmp(name.c_str(), "Connection") == 0 && names_token(value, "close"))
                return true;
        if (has_body_ && (!ended_ || failed_)) return true;
        return gate_ && gate_->ending(address_, port_);
    }

    void write_whole(Response& response) {
        // A large body goes out from where it is rather than copied after the head.
        constexpr std::size_t COPIED_BODY_BYTES = 64 * 1024;
        const bool apart = !head_only_ && response.body.size() > COPIED_BODY_BYTES;
        std::string out = serialize_response(response, head_only_ || apart);
        mg_write(conn_, out.data(), out.size());
        if (apart) mg_write(conn_, response.body.data(), response.body.size());
        const std::size_t held = out.size() + response.body.size();
        out = {};
        response.body = {};
        release_memory_soon(held);
    }

    void write_stream(Response& response) {
        std::string head = serialize_stream_head(response);
        std::atomic<bool> open{mg_write(conn_, head.data(), head.size()) > 0};
        const std::optional<int> fd = socket();
        BodyWriter write = [conn = conn_, &open, fd](std::string_view chunk) {
            if (chunk.empty()) return open.load() && (!fd || peer_still_connected(*fd));
            if (open.load() && mg_send_chunk(conn, chunk.data(), static_cast<unsigned>(chunk.size())) <= 0)
                open = false;
            return open.load();
        };
        run_on_large_stack([&] {
            try {
                response.stream(write);
            } catch (const std::exception& e) {
                get_logger("server")->error("Flux interrompu: {}", e.what());
            }
        });
        if (open) mg_send_chunk(conn_, "", 0);
    }

    // After an answer that said "Connection: close": CivetWeb then reads the end of the
    // connection instead of waiting for a next request (or for the rest of an unread body).
    void end_connection() {
        if (const auto fd = socket()) end_after_answer(*fd, has_body_ && !ended_);
    }

    mg_connection* conn_;
    ConnectionGate* gate_;
    BodyDeadlines* deadlines_;
    const std::string& address_;
    std::uint16_t port_;
    bool keeps_alive_;
    bool head_only_;
    std::optional<int> fd_;
    bool has_body_ = false;
    long long length_ = 0;  // -1: chunked
    std::chrono::steady_clock::time_point deadline_{};
    std::optional<int> armed_;
    bool expects_continue_ = false;
    bool continued_ = false;
    bool started_ = false;
    long long consumed_ = 0;
    bool ended_ = false;   // the body is read to its end, or failed
    bool failed_ = false;  // cut, late, short or unreadable
};

int on_request(mg_connection* conn, void* cbdata) {
    const auto* serving = static_cast<const LocalServer::Serving*>(cbdata);
    const mg_request_info* info = mg_get_request_info(conn);
    Request request = request_from(info);
    Exchange exchange(conn, *serving, info, request);
    Response response;
    if (has_dot_segment(request.path)) {
        // An encoded "." or ".." segment would name another path than the one the guard reads.
        response = Response::json({{"ok", false}, {"error", "Route introuvable"}}, 404);
        apply_security_headers(response);
    } else {
        const BodySource body = exchange.body();
        // CivetWeb's workers have small stacks; the handlers get a full-size one.
        struct Handling {
            App* app;
            Request* request;
            const BodySource* body;
            Response* response;
        } handling{serving->app, &request, &body, &response};
        run_on_large_stack([h = &handling] { *h->response = h->app->handle(*h->request, *h->body); });
    }
    return exchange.answer(response);
}

}  // namespace

const std::string& orbelo_csrf_token() {
    static const std::string token = random_hex_token(32);
    return token;
}

bool is_port_in_use(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    // As the server's own listening socket: a port held only by closing connections is free.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool in_use = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
    ::close(fd);
    return in_use;
}

std::optional<int> find_free_port(int start, int attempts) {
    for (int p = start; p < start + attempts; ++p)
        if (p > 0 && p < 65536 && !is_port_in_use(p)) return p;
    return std::nullopt;
}

FeatureFlags read_feature_flags(const fs::path& data_dir) {
    FeatureFlags flags;
    Json settings;
    try {
        settings = load_yaml_with_defaults("settings.yaml", data_dir, defaults_dir());
    } catch (...) {
        return FeatureFlags{false, false, false, false};
    }
    auto flag = [&](const char* block) {
        try {
            if (!settings.is_object() || !settings.contains(block)) return true;
            const Json& b = settings[block];
            if (!b.is_object() || !b.contains("enabled")) return true;
            const Json& v = b["enabled"];
            return v.is_boolean() ? v.get<bool>() : false;
        } catch (...) {
            return false;
        }
    };
    flags.chat = flag("chat");
    flags.miniapp = flag("miniapp");
    flags.artifacts = flag("artifacts");
    flags.automation = flag("automation");
    return flags;
}

namespace {

// The stored secret; nothing when there is none, or when the file does not read: the file is
// then named to the user and `keep` set, so that no new secret is written over it.
std::optional<std::string> read_session_secret(const fs::path& data_dir, bool* keep = nullptr) {
    const fs::path file = data_dir / SESSION_SECRET_FILE;
    const StoreFileRead read = read_store_file(file);
    if (read.state == StoreFileRead::State::unreadable) {
        if (keep) *keep = true;
        report_unreadable_file(file.string(), read.error,
                               "les sessions ouvertes dans le navigateur ne sont pas gardées d'un démarrage à "
                               "l'autre");
        return std::nullopt;
    }
    std::string secret = trim(read.text);
    if (read.state == StoreFileRead::State::read && is_hex_token(secret)) return secret;
    return std::nullopt;
}

void write_session_secret(const fs::path& data_dir, const std::string& secret) {
    (void)create_private_folders(data_dir);
    (void)write_file_atomic(data_dir / SESSION_SECRET_FILE, secret, FileMode::secret);
}

}  // namespace

std::string load_or_create_session_secret(const fs::path& data_dir) {
    bool keep = false;
    if (auto secret = read_session_secret(data_dir, &keep)) return *secret;
    std::string secret = random_hex_token(32);
    if (!keep) write_session_secret(data_dir, secret);
    return secret;
}

void App::save_drawn_session_secret() {
    if (!session_secret_drawn_) return;
    session_secret_drawn_ = false;
    write_session_secret(config_.data_dir, session_secret_);
}

ServerConfig default_server_config() {
    ServerConfig config;
    config.data_dir = get_app_data_dir();
    config.web_root = project_root() / "src" / "api";
    config.local_token = orbelo_csrf_token();
    config.backend_configured = [] { return is_supabase_configured(); };
    config.current_user = [] { return get_current_user(); };
    // Phones reach the Socket.IO layer over the LAN; the guard keeps them to its allow-list.
    config.listen_all_interfaces = sio::socketio_available();
    return config;
}

App::App(ServerConfig config) : config_(std::move(config)) {
    templates_.add_folder(config_.web_root / "templates");
    // A new secret reaches its file once the server answers (save_drawn_session_secret): the
    // write waits for the disk.
    bool keep = false;
    if (auto secret = read_session_secret(config_.data_dir, &keep)) {
        session_secret_ = *secret;
    } else {
        session_secret_ = random_hex_token(32);
        session_secret_drawn_ = !keep;
    }
    flags_ = read_feature_flags(config_.data_dir);
    const FeatureFlags& flags = flags_;
    auto built =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    globals_ = {
        {"csrf_token", config_.local_token},
#if defined(__APPLE__)
        {"IS_MAC", true},
#else
        {"IS_MAC", false},
#endif
        {"asset_v", std::to_string(built)},
        {"chat_enabled", flags.chat},
        {"miniapp_enabled", flags.miniapp},
        {"artifacts_enabled", flags.artifacts},
        {"automation_enabled", flags.automation},
    };
    templates_.set_globals(globals_);
    router_.set_error_renderer(frame_error);
}

void App::attach_socketio(sio::SocketIoServer& server, int port) {
    for (const auto& user : socketio_users_)
        if (user.attach) user.attach(server, port);
}

void App::detach_socketio() {
    for (const auto& user : socketio_users_)
        if (user.detach) user.detach();
}

Response App::render(const std::string& name, const Json& context, int status) const {
    auto html = templates_.render(name, context);
    if (!html) {
        get_logger("api")->error("Modele {}: {} ({})", name, html.error().message, html.error().detail);
        throw std::runtime_error("template " + name);
    }
    return Response::html(std::move(*html), status);
}

GuardContext guard_context(const ServerConfig& config) {
    GuardContext guard;
    guard.local_token = config.local_token;
    guard.backend_configured = config.backend_configured;
    auto current_user = config.current_user;
    guard.signed_in = [current_user] { return current_user && current_user().has_value(); };
    guard.pairing_token = config.pairing_token;
    guard.own_addresses = list_own_addresses;
    return guard;
}

void register_blueprints(App& app) {
    register_static_files(app);
    // Route groups, always present.
    register_dashboard_routes(app);
    register_settings_routes(app);
    register_mcps_routes(app);
    register_hotkeys_routes(app);
    register_memory_routes(app);
    // Before the agents group, whose /api/agents/<id> would take "orchestrable".
    register_orchestrable_routes(app);
    register_agents_routes(app);
    register_library_review_routes(app);
    register_library_publish_routes(app);
    register_system_routes(app);
    register_auth_routes(app);
    // Workspace groups, present when their feature is on at start-up.
    const FeatureFlags& flags = app.feature_flags();
    if (flags.miniapp) {
        register_miniapp_routes(app);
        register_projects_library_routes(app);
        register_meeting_routes(app);
    }
    if (flags.artifacts) register_artifacts_routes(app);
    if (flags.chat) register_chat_routes(app);
    if (flags.automation) register_automation_routes(app);
    register_v3_pages(app);
    register_v2_pages(app);
    register_ui_routes(app);
    if (flags.miniapp) register_scripts_page(app);
    std::shared_ptr<RemoteControl> remote = register_telecommande_routes(app);

    GuardContext guard = guard_context(app.config());
    if (remote) {
        if (!guard.pairing_token) guard.pairing_token = [remote] { return remote->pairing_token(); };
        // A phone coming through the quick tunnel names the tunnel's host.
        guard.own_addresses = [own = guard.own_addresses, remote] {
            std::vector<std::string> list = own ? own() : std::vector<std::string>{};
            if (auto host = remote->tunnel_host()) list.push_back(*host);
            return list;
        };
    }
    app.set_guard(guard);
    app.router().before([guard](Request& r) { return run_guard(r, guard); });
    // While start-up wires the voice pipeline and the agent engine, a request that passed the
    // guard waits for it; the public routes, which read only the account, answer at once.
    app.router().before([](Request& r) -> std::optional<Response> {
        if (r.path.rfind("/api/", 0) == 0 && !is_public_api_route(r.path)) (void)await_wiring();
        return std::nullopt;
    });
    std::string token = app.config().local_token;
    app.router().after([token](const Request& r, Response& resp) { apply_token_cookie(r, resp, token); });
    print("📋 Routes du serveur local enregistrées");
}

std::unique_ptr<App> create_app(ServerConfig config) {
    auto app = std::make_unique<App>(std::move(config));
    register_blueprints(*app);
    // Last, so that they replace whatever a route or a refusal set.
    app->router().after([](const Request&, Response& r) { apply_security_headers(r); });
    allow_phone_microphone(*app);
    adjust_chat_headers(*app);
    return app;
}

LocalServer::LocalServer(ServerConfig config) : config_(std::move(config)) {}

LocalServer::~LocalServer() { stop(); }

std::optional<int> LocalServer::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

void LocalServer::stop() {
    // An opening still under way ends first; its context is then stopped like any other.
    std::thread opening;
    {
        std::lock_guard lock(mutex_);
        opening = std::move(opening_);
    }
    if (opening.joinable()) opening.join();
    mg_context* ctx;
    std::unique_ptr<sio::SocketIoServer> socketio;
    std::shared_ptr<ConnectionGate> gate;
    std::shared_ptr<ContextHooks> hooks;
    {
        std::lock_guard lock(mutex_);
        ctx = context_;
        context_ = nullptr;
        socketio = std::move(socketio_);
        if (gate_ && port_) install_connection_gate(*port_, nullptr);
        gate = std::move(gate_);
        hooks = std::move(hooks_);
        // A later start opens a port again.
        opened_ = false;
    }
    // A held accept thread is let go, or mg_stop would wait for it for ever.
    if (hooks) hooks->accepting.set();
    // The route groups let go of it first; then it wakes its parked long-polls, which
    // mg_stop would otherwise wait on.
    if (socketio && app_) app_->detach_socketio();
    if (socketio) socketio->shutdown();
    if (ctx) stop_waking_listeners([ctx] { mg_stop(ctx); });
    serving_ = Serving{};
    // The workers' hooks reach the gate until mg_stop has returned.
    gate.reset();
}

void LocalServer::begin(int first_port, int attempts) {
    // Before the workers start: they share a few arenas instead of keeping one each.
    set_server_allocator_policy();
    static const unsigned library = mg_init_library(0);
    (void)library;
    std::lock_guard lock(mutex_);
    if (opening_.joinable() || opened_) return;
    opening_ = start_thread("server-open", [this, first_port, attempts] { open(first_port, attempts); });
}

void LocalServer::open(int first_port, int attempts) {
    std::vector<std::string> notices;
    auto finish = [&](mg_context* ctx, std::shared_ptr<ConnectionGate> gate, std::shared_ptr<ContextHooks> hooks,
                      std::optional<int> port) {
        std::lock_guard lock(mutex_);
        opened_ = true;
        notices_ = std::move(notices);
        context_ = ctx;
        gate_ = std::move(gate);
        hooks_ = std::move(hooks);
        if (port) port_ = port;
    };
    const int last = first_port + attempts - 1;
    auto chosen = find_free_port(first_port, attempts);
    if (!chosen) {
        notices.push_back("Ports " + std::to_string(first_port) + "-" + std::to_string(last) +
                          " tous occupes — une autre instance de Orbelo tourne peut-etre (y compris sous "
                          "un autre compte Windows)");
        finish(nullptr, nullptr, nullptr, std::nullopt);
        return;
    }
    bool announced = false;
    // A port found free may be taken by another process before the server binds it: then the
    // next free one of the range is tried.
    while (chosen) {
        if (*chosen != first_port && !announced) {
            notices.push_back("Port " + std::to_string(first_port) +
                              " occupe (autre instance, possiblement un autre compte Windows) — repli sur " +
                              std::to_string(*chosen));
            announced = true;
        }
        std::string listen =
            config_.listen_all_interfaces ? std::to_string(*chosen) : "127.0.0.1:" + std::to_string(*chosen);
        std::string threads = std::to_string(config_.threads);
        std::string request_timeout = std::to_string(config_.request_timeout_ms);
        const char* options[] = {"listening_ports", listen.c_str(), "num_threads", threads.c_str(), "enable_keep_alive",
                                 "yes", "keep_alive_timeout_ms", "5000", "tcp_nodelay", "1",
                                 // Connections beyond the workers wait in the kernel's queue,
                                 // not in SYN retries a second apart.
                                 "listen_backlog", LISTEN_BACKLOG, "request_timeout_ms", request_timeout.c_str(),
                                 // Otherwise it follows request_timeout_ms.
                                 "websocket_timeout_ms", "30000", "enable_directory_listing", "no", "decode_url", "no",
                                 // Absolute-form targets are served; the guard's Host rule
                                 // judges their authority.
                                 "enable_auth_domain_check", "no",
                                 // No preflight answered before the guard, no wildcard origin.
                                 "access_control_allow_origin", "", "access_control_allow_methods", "",
                                 "access_control_allow_headers", "", nullptr};
        raise_open_files_limit();
        mg_callbacks callbacks{};
        callbacks.log_message = log_message;
        callbacks.http_error = on_http_error;
        callbacks.init_connection = on_connection_taken;
        callbacks.begin_request = on_head_read;
        callbacks.end_request = on_answered;
        callbacks.connection_close = on_connection_close;
        callbacks.init_thread = on_thread_start;
        unsigned code = 0;
        char text[256] = {};
        mg_error_data error{&code, text, sizeof text};
        // In place before the first accept: the network never holds more than its share, and
        // the workers are watched from the first connection.
        auto gate = std::make_shared<ConnectionGate>(config_.network_limits, config_.threads);
        auto hooks = std::make_shared<ContextHooks>();
        hooks->gate = gate.get();
        install_connection_gate(*chosen, gate);
        mg_init_data init{&callbacks, hooks.get(), options};
        mg_context* ctx = mg_start2(&init, &error);
        if (ctx) {
            finish(ctx, std::move(gate), std::move(hooks), chosen);
            return;
        }
        install_connection_gate(*chosen, nullptr);
        std::string reason = text;
        // CivetWeb 1.15 reports a port it could not bind only as "Failed to setup server
        // ports" (the probe above cannot rule out a process taking the port in between).
        bool in_use = reason.find("Address already in use") != std::string::npos ||
                      reason.find("Cannot bind") != std::string::npos ||
                      reason.find("Failed to setup server ports") != std::string::npos;
        if (!in_use) {
            notices.push_back("❌ Serveur local arrêté: " + reason);
            finish(nullptr, nullptr, nullptr, std::nullopt);
            return;
        }
        chosen = *chosen < last ? find_free_port(*chosen + 1, last - *chosen) : std::nullopt;
    }
    finish(nullptr, nullptr, nullptr, std::nullopt);
}

std::optional<int> LocalServer::start(int first_port, int attempts) {
    begin(first_port, attempts);
    return serve();
}

std::optional<int> LocalServer::serve() {
    const bool no_port = [this] {
        std::lock_guard lock(mutex_);
        return opened_ && !context_;
    }();
    // The routes are registered while the port opens, unless it is known already that none did.
    if (!app_ && !no_port) app_ = create_app(config_);
    std::thread opening;
    {
        std::lock_guard lock(mutex_);
        opening = std::move(opening_);
    }
    if (opening.joinable()) opening.join();

    mg_context* ctx;
    ContextHooks* hooks;
    ConnectionGate* gate;
    std::optional<int> chosen;
    std::vector<std::string> notices;
    {
        std::lock_guard lock(mutex_);
        ctx = context_;
        hooks = hooks_.get();
        gate = gate_.get();
        chosen = port_;
        notices = std::move(notices_);
    }
    for (const auto& line : notices) print(line);
    if (!ctx || !chosen || serving_.app) return serving_.app ? chosen : std::nullopt;
    if (!app_) app_ = create_app(config_);

    auto socketio = std::make_unique<sio::SocketIoServer>(
        socketio_options(std::max(1, config_.threads - LOOPBACK_RESERVED_WORKERS), gate));
    // Nobody connects unless a route group says otherwise (the phone remote control).
    socketio->on_connect([](const sio::ConnectRequest&) { return sio::ConnectVerdict::refuse("Connexion refusée"); });
    app_->attach_socketio(*socketio, *chosen);
    GuardContext guard = app_->guard();
    socketio->set_guard([guard](const mg_connection* conn) -> std::optional<sio::GuardRefusal> {
        Request request = request_from(mg_get_request_info(conn));
        auto refusal = run_guard(request, guard);
        if (!refusal) return std::nullopt;
        return sio::GuardRefusal{refusal->status, "application/json", refusal->body};
    });
    socketio->attach(ctx);
    {
        std::lock_guard lock(mutex_);
        socketio_ = std::move(socketio);
    }
    serving_ = Serving{app_.get(), gate, &body_deadlines_};
    mg_set_request_handler(ctx, "/", on_request, &serving_);
    // The guard decides who gets in. Without an authorization handler CivetWeb would
    // look for a .htpasswd file at every request.
    mg_set_auth_handler(ctx, "/", let_the_guard_decide, nullptr);
    // Every route in place: connections are taken from now on.
    hooks->accepting.set();
    // Only once the port is ours: clients take the port file as the sign we listen. They
    // describe this process only, so they are not waited onto the disk. Owner-only from
    // creation: the token never sits in a readable file.
    (void)create_private_folders(config_.data_dir);
    // Without them the capsule and the tray cannot reach this process: said on the console.
    for (auto st : {write_run_file(config_.data_dir / CSRF_FILE, config_.local_token, FileMode::secret),
                    write_run_file(config_.data_dir / PORT_FILE, std::to_string(*chosen))})
        if (!st) print("⚠️  " + st.error().message + " : la capsule et le menu ne joindront pas Orbelo");
    print("Admin UI: http://127.0.0.1:" + std::to_string(*chosen));
    // The link that signs in, beside it: on the terminal only, never in the log ring
    // (and so never in the logs route), since it carries the token.
    console_private_line("Lien de connexion : http://localhost:" + std::to_string(*chosen) +
                         "/?token=" + config_.local_token);
    app_->save_drawn_session_secret();
    return chosen;
}

namespace {

std::mutex g_server_mutex;
LocalServer* g_server = nullptr;  // lives until exit: its threads serve until the end

}  // namespace

void begin_server_start(int port) {
    std::lock_guard lock(g_server_mutex);
    if (!g_server) g_server = new LocalServer(default_server_config());
    g_server->begin(port, PORT_FALLBACK_ATTEMPTS);
}

std::optional<int> start_server(int port) {
    std::lock_guard lock(g_server_mutex);
    if (!g_server) g_server = new LocalServer(default_server_config());
    g_server->begin(port, PORT_FALLBACK_ATTEMPTS);
    auto chosen = g_server->serve();
    // Once the server listens: webhooks and run-now reach the scheduler through it.
    if (chosen) (void)automations::start_scheduler_if_enabled();
    return chosen;
}

int get_active_port() {
    std::lock_guard lock(g_server_mutex);
    if (g_server)
        if (auto p = g_server->port()) return *p;
    return DEFAULT_PORT;
}

void stop_remote_control() {
    std::shared_ptr<RemoteControl> remote;
    {
        std::lock_guard lock(g_server_mutex);
        if (g_server && g_server->app()) remote = g_server->app()->remote_control();
    }
    if (!remote) return;
    remote->stop_tunnel();
    // The phone's screen stream ends with the program, and its thread is joined.
    remote->detach();
}

std::string get_bootstrap_url() {
    return "http://localhost:" + std::to_string(get_active_port()) + "/?token=" + orbelo_csrf_token();
}

}  // namespace orbelo::api
