#pragma once
// The local HTTP server: the per-process token, the port choice, the run files through which
// other processes find the server, the application object (router, guard, cookie, security
// headers, error replies, limiter, page templates) and CivetWeb serving it on its own threads.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/connection_gate.hpp"
#include "api/guard.hpp"
#include "api/router.hpp"
#include "api/templates.hpp"
#include "base/threads.hpp"
#include "core/backend/account_services.hpp"

struct mg_context;
namespace orbelo::sio {
class SocketIoServer;
}

namespace orbelo::api {

namespace fs = std::filesystem;

class RemoteControl;

inline constexpr int DEFAULT_PORT = 5123;
inline constexpr int PORT_FALLBACK_ATTEMPTS = 10;
// CivetWeb serves each connection on a worker thread of its own, from its first request to its
// close; long streams hold one each. Each WebSocket and each parked long-poll of the Socket.IO
// layer holds a worker. The network may hold at most NETWORK_CONNECTIONS_TOTAL of them: the rest
// stay for loopback clients. More than a thousand clients at once, with room for the program's
// own beside them, so that a new connection finds a worker at once up to there: a rotation
// makes each newcomer wait for the connections queued before it, however short their turns
// (some 400 ms at a thousand connections with 128 or 256 workers on a loaded machine). Beyond
// them the connection gate rotates the workers. A worker that waits costs about 23 KiB
// resident (its stack and thread storage; 1,100 of them make the idle program some 22 MB
// larger than 128 did), some 0.3 ms of the start and no wake-up; one that has served holds
// about 24 KiB more (the handlers' stack).
inline constexpr int SERVER_THREADS = 1100;
// A request's head must arrive whole within this time; one read of its body waits at most this
// long for its bytes.
inline constexpr int REQUEST_TIMEOUT_MS = 10000;
// A body must arrive whole within this time (it is refused with 400 otherwise).
inline constexpr int BODY_DEADLINE_MS = 30000;
// Connections the kernel holds for the server beyond those it has accepted (it caps this at
// net.core.somaxconn).
inline constexpr const char* LISTEN_BACKLOG = "4096";
inline constexpr const char* PORT_FILE = ".orbelo_port";
inline constexpr const char* CSRF_FILE = ".orbelo_csrf";
inline constexpr const char* SESSION_SECRET_FILE = ".orbelo_session_secret";

// The local token of this process (ORBELO_CSRF_TOKEN): drawn once, never stored except in
// `.orbelo_csrf`.
const std::string& orbelo_csrf_token();

// True when a TCP socket cannot be bound to 127.0.0.1 on that port.
bool is_port_in_use(int port);
// The first port of [start, start + attempts) that is not in use.
std::optional<int> find_free_port(int start = DEFAULT_PORT, int attempts = PORT_FALLBACK_ATTEMPTS);

// Key `enabled` of the settings.yaml blocks; true when absent, false when unreadable.
struct FeatureFlags {
    bool chat = true;
    bool miniapp = true;
    bool artifacts = true;
    bool automation = true;
};
FeatureFlags read_feature_flags(const fs::path& data_dir);

// The signing key of web-session cookies: read from its file, else drawn and written owner-only
// (a failed write leaves it for this run only).
std::string load_or_create_session_secret(const fs::path& data_dir);

struct ServerConfig {
    fs::path data_dir;  // run files and settings.yaml
    fs::path web_root;  // holds static/ and the template folders
    std::string local_token;
    // Loopback only unless a layer that phones reach (Socket.IO) is present.
    bool listen_all_interfaces = false;
    int threads = SERVER_THREADS;
    int request_timeout_ms = REQUEST_TIMEOUT_MS;
    int body_deadline_ms = BODY_DEADLINE_MS;
    // What peers of the network may hold (with listen_all_interfaces).
    ConnectionLimits network_limits;
    std::function<bool()> backend_configured;
    std::function<std::optional<User>()> current_user;
    std::function<std::optional<std::string>()> pairing_token;
};
// The process's configuration: the data directory, the shipped web folder, the local token,
// the hosted-backend switch and the account's signed-in user.
ServerConfig default_server_config();

// The application object: routes, hooks, templates, globals.
class App {
public:
    explicit App(ServerConfig config);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Router& router() { return router_; }
    TemplateStore& templates() { return templates_; }
    const ServerConfig& config() const { return config_; }
    const std::string& session_secret() const { return session_secret_; }
    // Writes the secret drawn at construction (none was stored) to its file, once.
    void save_drawn_session_secret();
    const Json& page_globals() const { return globals_; }
    // The features on at start-up (settings.yaml read once, by the constructor).
    const FeatureFlags& feature_flags() const { return flags_; }
    // A page rendered with the globals; a template failure becomes the 500 reply.
    Response render(const std::string& name, const Json& context = Json::object(), int status = 200) const;
    Response handle(Request& request, const BodySource& body) { return router_.dispatch(request, body); }

    // What the route groups do with the Socket.IO layer: attached once the server runs it
    // (before it serves), detached before it stops.
    struct SocketIoUser {
        std::function<void(sio::SocketIoServer&, int port)> attach;
        std::function<void()> detach;
    };
    void add_socketio_user(SocketIoUser user) { socketio_users_.push_back(std::move(user)); }
    void attach_socketio(sio::SocketIoServer& server, int port);
    void detach_socketio();

    // The guard the routes and the Socket.IO layer pass (set by register_blueprints).
    const GuardContext& guard() const { return guard_; }
    void set_guard(GuardContext guard) { guard_ = std::move(guard); }

    // The phone remote control, when its group is registered.
    std::shared_ptr<RemoteControl> remote_control() const { return remote_control_; }
    void set_remote_control(std::shared_ptr<RemoteControl> remote) { remote_control_ = std::move(remote); }

private:
    ServerConfig config_;
    Router router_;
    TemplateStore templates_;
    std::string session_secret_;
    bool session_secret_drawn_ = false;
    FeatureFlags flags_;
    Json globals_;
    GuardContext guard_;
    std::vector<SocketIoUser> socketio_users_;
    std::shared_ptr<RemoteControl> remote_control_;
};

// Builds the application object with the route groups, guard, cookie hook, security headers
// and error replies.
std::unique_ptr<App> create_app(ServerConfig config);
// What the request guard reads, from the server's configuration.
GuardContext guard_context(const ServerConfig& config);
// The route groups, then the guard and the cookie hook.
void register_blueprints(App& app);

// One running server: CivetWeb on a port, serving an App.
class LocalServer {
public:
    explicit LocalServer(ServerConfig config);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Picks the first free port from first_port, writes the run files, builds the app and
    // starts serving. Nothing when no port is free (then nothing is written) or the server
    // could not start. begin() then serve().
    std::optional<int> start(int first_port = DEFAULT_PORT, int attempts = PORT_FALLBACK_ATTEMPTS);
    // Opens the port on a thread of its own: picks it and starts CivetWeb, whose accept thread
    // then waits for serve(). A second call does nothing.
    void begin(int first_port = DEFAULT_PORT, int attempts = PORT_FALLBACK_ATTEMPTS);
    // Builds the app meanwhile, waits for the port, installs the routes, lets connections in
    // and writes the run files. The port, or nothing as start() says.
    std::optional<int> serve();
    void stop();
    std::optional<int> port() const;
    App* app() { return app_.get(); }

    // What the request callback reads.
    struct Serving {
        App* app = nullptr;
        ConnectionGate* gate = nullptr;
        BodyDeadlines* body_deadlines = nullptr;
    };
    // What CivetWeb's callbacks reach through its context.
    struct ContextHooks {
        ConnectionGate* gate = nullptr;
        Event accepting;  // set once the routes are installed
    };

private:
    void open(int first_port, int attempts);

    ServerConfig config_;
    std::unique_ptr<App> app_;
    mg_context* context_ = nullptr;
    std::unique_ptr<sio::SocketIoServer> socketio_;
    std::shared_ptr<ConnectionGate> gate_;
    std::shared_ptr<ContextHooks> hooks_;
    BodyDeadlines body_deadlines_;
    Serving serving_;
    std::optional<int> port_;
    std::thread opening_;
    bool opened_ = false;
    std::vector<std::string> notices_;  // printed by serve(), on the thread that serves
    mutable std::mutex mutex_;
};

// The process-wide server: its port opened ahead, while start-up goes on (a no-op once done).
void begin_server_start(int port = DEFAULT_PORT);
// The process-wide server (start-up calls it once): begun when it was not, then served.
std::optional<int> start_server(int port = DEFAULT_PORT);
// The chosen port, or 5123 before one was chosen.
int get_active_port();
// http://localhost:<active port>/?token=<local token>
std::string get_bootstrap_url();
// Ends the phone remote control of the process-wide server, its quick tunnel and its screen
// stream (exit clean-up).
void stop_remote_control();

}  // namespace orbelo::api
