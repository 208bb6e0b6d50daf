/*
 * Signs connectors in: start chooses between a Microsoft device code, a browser flow with a
 * loopback receiver, a sign-in run by the connector's own tool server, and the OAuth flows of HTTP
 * connectors. Receiver handlers and spawned threads finish the browser flows by themselves, while
 * a device code flow advances when poll is called after start. Gmail, Outlook and device code
 * sign-ins store their tokens first and enable the connector afterwards. Receivers, device flows
 * and threads are shared under mutex_; the destructor sets stopping_, wakes the waits and joins
 * the threads.
 */
#include "connectors/sign_in.hpp"

#include <civetweb.h>

#include <cstdlib>
#include <set>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/idle_listeners.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "connectors/mcp_client.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/oauth_flow.hpp"
#include "connectors/token_stores.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/crypto.hpp"
#include "platform/browser.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("api.mcps.auth"); }

// An unset variable and an empty one both give the fallback. Trailing slashes are removed because
// callers append paths that begin with one: "host//" becomes "host".
std::string base_url_from_env(const char* env, const char* fallback) {
    const char* v = std::getenv(env);
    std::string url = v && *v ? v : fallback;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

const char* GMAIL_SCOPES[] = {"openid", "email", "https://www.googleapis.com/auth/gmail.modify",
                              "https://www.googleapis.com/auth/gmail.compose",
                              "https://www.googleapis.com/auth/calendar"};

// OAuth takes the scopes as one space-separated string; the credentials file stores the same list
// as a JSON array.
std::string joined_scopes() {
    std::string s;
    for (const char* scope : GMAIL_SCOPES) s += (s.empty() ? "" : " ") + std::string(scope);
    return s;
}

std::string query_of(const std::vector<std::pair<std::string, std::string>>& fields) { return form_encode(fields); }

// Both arguments enter the page as HTML without escaping, so a caller must escape outside text
// first, as the Gmail handler does with the account address. error_page escapes its own text.
std::string done_page(const std::string& heading, const std::string& extra_line) {
    std::string body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orbelo</title></head><body>"
        "<h1>&#10003; " +
        heading + "</h1>";
    if (!extra_line.empty()) body += "<p>" + extra_line + "</p>";
    body +=
        "<p>Vous pouvez fermer cette fenetre.</p>"
        "<script>setTimeout(function(){window.close();},5000);</script></body></html>";
    return body;
}

std::string error_page(const std::string& text) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orbelo</title></head><body><p>" +
           html_escape(text) + "</p></body></html>";
}

// A file name made from the account address, only when it is a plain address.
std::string credentials_name(const std::string& email) {
    if (email.empty() || email.size() > 254 || email.find('@') == std::string::npos) return "default.json";
    for (char c : email) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
                  c == '-' || c == '_' || c == '+';
        if (!ok) return "default.json";
    }
    // A leading dot passes the character list but would make a hidden file on Unix.
    if (email.front() == '.') return "default.json";
    return email + ".json";
}

// A body that does not parse, or is not an object, becomes an empty object. Callers then meet
// missing fields and need no separate path for parse errors.
Json answer_json(const std::string& body) {
    auto j = parse_json(body);
    if (!j) logger()->warn("Réponse JSON illisible, lue comme vide: {}", j.error().message);
    return j && j->is_object() ? std::move(*j) : Json::object();
}

// A missing key and a value of another type both give an empty string, so callers have one case to
// test. contains comes first because operator[] on a const Json must not be given a missing key.
std::string text_of(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// Zero and negative values count as absent, which keeps lifetimes and poll intervals positive: 900
// stays 900, while 0 or -5 gives the fallback. Fractions are cut first, so 0.5 gives the fallback
// too.
long long number_of(const Json& j, const char* key, long long fallback) {
    if (j.contains(key) && j[key].is_number()) {
        long long v = j[key].get<long long>();
        return v > 0 ? v : fallback;
    }
    return fallback;
}

// The snapshot of the Google credentials folder: file name -> last write time.
std::map<std::string, fs::file_time_type> google_files() {
    // A missing folder gives an empty map. Compared with such a snapshot, each file found later
    // counts as new.
    std::map<std::string, fs::file_time_type> out;
    std::error_code ec;
    fs::path dir = google_credentials_dir();
    if (!fs::is_directory(dir, ec)) return out;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (!e.is_regular_file(ec)) continue;
        out[e.path().filename().string()] = e.last_write_time(ec);
    }
    return out;
}

// Pause between two scans of the credentials folder; the destructor cuts it short through stop_.
inline constexpr std::chrono::milliseconds GOOGLE_WORKSPACE_WATCH_PERIOD{500};

}  // namespace

std::string google_accounts_base_url() {
    return base_url_from_env(GOOGLE_ACCOUNTS_BASE_URL_ENV, GOOGLE_ACCOUNTS_DEFAULT_BASE_URL);
}
std::string google_api_base_url() { return base_url_from_env(GOOGLE_API_BASE_URL_ENV, GOOGLE_API_DEFAULT_BASE_URL); }

// One loopback HTTP receiver: serves one request at a time until the handler says the flow is
// over, the time is up or the owner stops.
struct ConnectorSignIn::Receiver {
    // The handler's verdict: the page to send, and whether the flow ends with it. With finished
    // false the receiver goes on waiting for another request.
    struct Reply {
        int status = 200;
        std::string html;
        bool finished = false;
    };
    // Must be set before open, because server threads may call it as soon as the server runs. It
    // is called with serve_mutex held.
    std::function<Reply(const std::string& path, const std::string& query)> handle;
    mg_context* ctx = nullptr;
    int port = 0;
    // Guards finished and is held briefly. It is separate from serve_mutex so that a timeout or a
    // stop can be noticed while a handler is still busy with a code exchange.
    std::mutex mutex;
    std::mutex serve_mutex;  // one request at a time
    std::condition_variable changed;
    bool finished = false;

    // Runs on a civetweb thread. data is the raw pointer registered in open; the shared_ptr held
    // by the thread that open_and_wait spawns keeps the Receiver alive until the server has
    // stopped.
    static int on_request(mg_connection* conn, void* data) {
        auto* self = static_cast<Receiver*>(data);
        const mg_request_info* info = mg_get_request_info(conn);
        // query_string is null when the request has no query, so both strings get a default before
        // they are used.
        std::string path = info && info->local_uri ? info->local_uri : "/";
        std::string query = info && info->query_string ? info->query_string : "";
        Reply reply;
        {
            std::lock_guard serve(self->serve_mutex);
            bool over;
            {
                std::lock_guard lock(self->mutex);
                // wait_and_close sets finished on timeout or stop as well, so a request arriving
                // while the server shuts down gets a 410 and starts no code exchange.
                over = self->finished;
            }
            if (over) {
                reply = {410, error_page("Cette connexion est terminee."), false};
            } else {
                try {
                    reply = self->handle(path, query);
                } catch (const std::exception& e) {
                    // An exception must not travel into civetweb's C code. It ends the flow here
                    // with a 500 page.
                    logger()->error("Receveur OAuth: {}", e.what());
                    reply = {500, error_page("Erreur interne"), true};
                }
            }
        }
        mg_printf(conn,
                  "HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
                  "Cache-Control: no-store\r\nConnection: close\r\n\r\n",
                  reply.status, reply.status == 200 ? "OK" : "Error", reply.html.size());
        mg_write(conn, reply.html.data(), reply.html.size());
        // Signalled after the page has been written, because the signal lets wait_and_close stop
        // the server.
        if (reply.finished) {
            std::lock_guard lock(self->mutex);
            self->finished = true;
            self->changed.notify_all();
        }
        // A non-zero return tells civetweb that the request has been answered; zero would let it
        // carry on with its own handling.
        return reply.status;
    }

    // listening: "127.0.0.1:0" or "127.0.0.1:8400".
    bool open(const std::string& listening) {
        // civetweb reads name and value pairs up to the closing nullptr. The strings have to live
        // only until mg_start returns.
        const char* opts[] = {"listening_ports", listening.c_str(), "num_threads", "2", nullptr};
        mg_callbacks callbacks{};
        ctx = mg_start(&callbacks, nullptr, opts);
        if (!ctx) return false;
        // Registered on "/", the handler receives every path, so a flow that cares about the path
        // must test it itself, as Gmail's does.
        mg_set_request_handler(ctx, "/", &Receiver::on_request, this);
        mg_server_port ports[2]{};
        // Without a port no redirect address can be built, so the server is stopped again and open
        // reports failure.
        if (mg_get_server_ports(ctx, 2, ports) < 1) {
            stop_waking_listeners([this] { mg_stop(ctx); });
            ctx = nullptr;
            return false;
        }
        port = ports[0].port;
        return true;
    }

    void wait_and_close(std::chrono::milliseconds timeout, const std::atomic<bool>& stopping) {
        {
            std::unique_lock lock(mutex);
            // The predicate is tested before sleeping, so a callback that finished the flow before
            // this thread got here is not missed.
            changed.wait_for(lock, timeout, [&] { return finished || stopping; });
            // Also set after a timeout or a stop, which makes on_request refuse late callbacks.
            finished = true;
        }
        // Runs after mutex is released: mg_stop waits for requests in progress, and on_request
        // needs that mutex to complete. Stopping with it held would deadlock.
        if (ctx) stop_waking_listeners([this] { mg_stop(ctx); });
        ctx = nullptr;
    }
};

// The registry, OAuth flows, client and library come in as functions, so each is looked up when a
// flow needs it and not at construction.
ConnectorSignIn::ConnectorSignIn(SignInOptions options, std::function<MCPRegistry&()> registry,
                                 std::function<OAuthFlows&()> oauth, std::function<std::shared_ptr<MCPClient>()> client,
                                 std::function<Json()> local_library)
    : options_(std::move(options)),
      registry_(std::move(registry)),
      oauth_(std::move(oauth)),
      client_(std::move(client)),
      local_library_(std::move(local_library)) {
    // Hooks left empty get their defaults here, before a flow can copy options_, so that
    // open_browser and now can be called without a test.
    if (!options_.open_browser)
        options_.open_browser = [](const std::string& url) { return open_in_system_browser(url); };
    if (!options_.now)
        options_.now = [] {
            // Seconds of wall-clock time since the epoch. A monotonic clock would not do, because
            // the Gmail credentials file turns this value into a calendar expiry.
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    if (!options_.google_setting)
        options_.google_setting = [](const std::string& name) { return get_api_key_manager().env(name); };
}

// Shutdown has an order: set stopping_, wake the waits, take the threads out of the list, and join
// them once mutex_ is released. The threads take mutex_ on their way out, so joining with it held
// would deadlock.
ConnectorSignIn::~ConnectorSignIn() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& r : receivers_) {
            // Taking the receiver's mutex closes the gap between its test of stopping_ and its
            // sleep, where a notification would be lost. The order is mutex_ first, then the
            // receiver's; the waiting thread never holds both.
            std::lock_guard rl(r->mutex);
            r->changed.notify_all();
        }
        stop_.notify_all();
        threads.swap(threads_);
    }
    // The threads and the receivers' handlers use this object, so its members must stay alive
    // until each thread has ended.
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

// The thread stays in threads_ until the destructor joins it. work must not be started for
// something the caller wants an answer from, since errors only reach the log.
void ConnectorSignIn::spawn(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back([work = std::move(work)] {
        set_thread_name("MCP-SignIn");
        // An exception leaving a std::thread would terminate the process.
        try {
            work();
        } catch (const std::exception& e) {
            logger()->error("Connexion du connecteur: {}", e.what());
        }
    });
}

// Called once the tokens are stored. A failure to enable is only logged, whether returned or
// thrown, so a sign-in that did succeed is not reported to the user as failed.
void ConnectorSignIn::enable_quietly(const std::string& mcp_id) {
    try {
        if (auto done = registry_().enable(mcp_id, true); !done)
            logger()->warn("Activation de {} après connexion: {}", mcp_id, done.error().detail);
    } catch (const std::exception& e) {
        logger()->warn("Activation de {} après connexion: {}", mcp_id, e.what());
    }
}

// Connectors with a flow of their own are matched by id first; the others need an HTTP address.
// The answer describes the start of the sign-in, not its result.
SignInAnswer ConnectorSignIn::start(const std::string& mcp_id) {
    if (mcp_id == "outlook" || mcp_id == "outlook-graph") return start_device_code(mcp_id);
    if (mcp_id == "orbelo-gmail") return start_gmail(mcp_id);
    if (mcp_id == "orbelo-outlook") return start_outlook(mcp_id);
    if (mcp_id == "google-workspace") return start_google_workspace(mcp_id);

    std::string url;
    // An installed record decides alone. The library is read only when nothing is installed under
    // this id, so an installed connector without an HTTP address gets the coming_soon answer even
    // if the library has one.
    if (auto m = registry_().get_mcp(mcp_id)) {
        if (m->transport == "http" && !m->url.empty()) url = m->url;
    } else {
        Json lib = local_library_ ? local_library_() : Json::object();
        if (lib.is_object() && lib.contains(mcp_id) && lib[mcp_id].is_object()) {
            const Json& e = lib[mcp_id];
            if (text_of(e, "transport") == "http") url = text_of(e, "url");
        }
    }
    if (!url.empty()) return {200, oauth_().start_auth(mcp_id, url)};
    return {200, {{"ok", false}, {"coming_soon", true}, {"message", "Connexion bientot disponible"}}};
}

// Asks Microsoft for a device code and keeps it under mcp_id. No thread is started: poll has to be
// called with the same id to move the flow on.
SignInAnswer ConnectorSignIn::start_device_code(const std::string& mcp_id) {
    HttpRequest req;
    req.method = "POST";
    req.url = ms365_authority() + "/devicecode";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = form_encode({{"client_id", ms365_client_id()}, {"scope", MS365_SCOPES}});
    req.connect_timeout = options_.http_timeout;
    req.read_timeout = options_.http_timeout;
    req.total_timeout = options_.http_timeout;
    auto res = http_request(req);
    Json a = res ? answer_json(res->body) : Json::object();
    // A successful status is not enough: without device_code poll has nothing to send, and without
    // user_code the user has nothing to type.
    if (!res || !res->ok() || text_of(a, "device_code").empty() || text_of(a, "user_code").empty()) {
        logger()->error("Code d'appareil Microsoft: {}",
                        res ? "statut " + std::to_string(res->status) : res.error().detail);
        return {500, {{"ok", false}, {"error", "Auth service error"}}};
    }
    // One reading of the clock serves both limits. With now 1000, expires_in 900 and interval 5,
    // the flow expires at 1900 and the first request to Microsoft may leave at 1005.
    double now = options_.now();
    DeviceFlow flow;
    flow.device_code = text_of(a, "device_code");
    flow.expires_at = now + static_cast<double>(number_of(a, "expires_in", DEVICE_CODE_DEFAULT_EXPIRES_S));
    flow.interval = number_of(a, "interval", DEVICE_CODE_DEFAULT_INTERVAL_S);
    flow.next_poll_at = now + static_cast<double>(flow.interval);
    {
        std::lock_guard lock(mutex_);
        // Starting again for the same id replaces the pending flow; poll then follows the new
        // code.
        device_flows_[mcp_id] = flow;
    }
    std::string url = text_of(a, "verification_uri");
    if (url.empty()) url = MS_DEVICE_LOGIN_URL;
    // The answer's device_code field carries the user_code, the short code to type. The real
    // device_code redeems the token and stays in device_flows_.
    return {200,
            {{"ok", true},
             {"mcp_id", mcp_id},
             {"device_code", text_of(a, "user_code")},
             {"url", url},
             {"instructions", "Connectez-vous avec votre compte Microsoft 365"},
             {"poll", true}}};
}

// Opens a receiver on a free port, sends the browser to Google and returns at once. The handler
// does the rest when the redirect arrives: exchange the code, write the credentials file, enable
// the connector.
SignInAnswer ConnectorSignIn::start_gmail(const std::string& mcp_id) {
    // A missing setting and one made of blanks both come back empty, so the test below covers
    // both.
    auto setting = [this](const char* name) {
        auto v = options_.google_setting ? options_.google_setting(name) : std::nullopt;
        return v ? trim(*v) : std::string();
    };
    const std::string client_id = setting("GOOGLE_OAUTH_CLIENT_ID");
    const std::string client_secret = setting("GOOGLE_OAUTH_CLIENT_SECRET");
    if (client_id.empty() || client_secret.empty())
        return {400,
                {{"ok", false},
                 {"needs_setup", true},
                 {"setup_url", GOOGLE_CONSOLE_CREDENTIALS_URL},
                 {"setup_instructions",
                  "Crees un OAuth Client ID (type: Application bureau) dans Google Cloud Console et configure "
                  "GOOGLE_OAUTH_CLIENT_ID et GOOGLE_OAUTH_CLIENT_SECRET dans .env"}}};
    // PKCE: the browser carries the challenge, a hash of the verifier, while the verifier stays in
    // the handler until the exchange. Google can then match the exchange with this start.
    std::string verifier = random_urlsafe_token(64);
    std::string challenge = pkce_challenge_s256(verifier);
    std::string state = random_urlsafe_token(32);

    auto receiver = std::make_shared<Receiver>();
    auto opts = options_;
    // The handler is set before the port is known, so it shares this string, which is filled in
    // after open.
    auto redirect = std::make_shared<std::string>();
    // Runs on a server thread after start_gmail has returned, so it holds copies of the locals.
    // this remains valid because the destructor waits for the receiver to close.
    receiver->handle = [redirect, state, verifier, client_id, client_secret, opts, this, mcp_id](
                           const std::string& path, const std::string& query) -> Receiver::Reply {
        // A request that is not the callback of this flow leaves it waiting.
        if (path != "/oauth2callback") return {404, error_page("Introuvable"), false};
        std::map<std::string, std::string> q;
        // emplace keeps the first value when a parameter is repeated.
        for (auto& [k, v] : parse_query(query)) q.emplace(k, v);
        // The state ties the redirect to this start. A missing one reads as empty and is refused
        // before the comparison.
        if (q["state"].empty() || !constant_time_equals(q["state"], state))
            return {400, error_page("Etat OAuth invalide"), false};
        // The state matched but there is no code, as when the user refuses access. The flow ends
        // here.
        if (q["code"].empty()) return {400, error_page("Code d'autorisation manquant"), true};
        HttpRequest req;
        req.method = "POST";
        req.url = google_token_url();
        req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        // OAuth requires redirect_uri to equal the one sent in the authorization address; both are
        // read from the same string.
        req.body = form_encode({{"grant_type", "authorization_code"},
                                {"client_id", client_id},
                                {"client_secret", client_secret},
                                {"code", q["code"]},
                                {"redirect_uri", *redirect},
                                {"code_verifier", verifier}});
        req.connect_timeout = req.read_timeout = opts.http_timeout;
        req.total_timeout = opts.http_timeout;
        auto res = http_request(req);
        Json token = res ? answer_json(res->body) : Json::object();
        if (!res || !res->ok() || text_of(token, "access_token").empty()) {
            logger()->error("Echange du code Google: {}",
                            res ? "statut " + std::to_string(res->status) : res.error().detail);
            // Ends the flow, because an authorization code can be used once and a reload of the
            // page could not succeed.
            return {500, error_page("Echec de l'echange du code"), true};
        }
        std::string email;
        HttpRequest who;
        who.url = google_api_base_url() + "/oauth2/v2/userinfo";
        who.bearer = text_of(token, "access_token");
        who.connect_timeout = who.read_timeout = opts.userinfo_timeout;
        who.total_timeout = opts.userinfo_timeout;
        // The address serves the file name and the final page. If this request fails, email stays
        // empty, the credentials go to default.json and the sign-in goes on.
        if (auto info = http_request(who); info && info->ok()) email = text_of(answer_json(info->body), "email");
        long long expires_in = number_of(token, "expires_in", 3600);
        Json scopes = Json::array();
        for (const char* s : GMAIL_SCOPES) scopes.push_back(s);
        // Besides the access token, the file holds what a refresh needs: refresh token, token
        // address, client id and secret. expiry is now plus expires_in, so 3600 gives one hour
        // after the exchange.
        Json creds = {{"token", text_of(token, "access_token")},
                      {"refresh_token", text_of(token, "refresh_token")},
                      {"token_uri", google_token_url()},
                      {"client_id", client_id},
                      {"client_secret", client_secret},
                      {"scopes", scopes},
                      {"expiry", iso_utc(SystemTime(std::chrono::duration_cast<SystemTime::duration>(
                                     std::chrono::duration<double>(opts.now() + static_cast<double>(expires_in)))))}};
        // The folder comes before the file. Its result is dropped because the write below is
        // checked.
        fs::path dir = google_credentials_dir();
        (void)create_private_folders(dir);
        if (auto st = write_file_atomic(dir / credentials_name(email), creds.dump(2), FileMode::secret); !st) {
            logger()->error("Identifiants Google: {}", st.error().detail);
            return {500, error_page("Impossible d'enregistrer les identifiants"), true};
        }
        // Comes after the write, so the connector is not enabled without its credentials.
        enable_quietly(mcp_id);
        return {200, done_page("Gmail connecte !", "Compte : " + html_escape(email)), true};
    };
    // Port 0 asks the system for a free port, so this flow does not depend on a fixed one.
    if (!receiver->open("127.0.0.1:0")) {
        logger()->error("Receveur OAuth Gmail: ouverture impossible");
        return {500,
                {{"ok", false},
                 {"error",
                  "Impossible de démarrer le serveur de callback OAuth local. Vérifiez qu'aucune autre "
                  "instance de Orbelo ne tourne, puis réessayez."}}};
    }
    {
        // The server already runs, and a request could be reading redirect on another thread.
        // Handlers run under serve_mutex, so the write takes it too.
        std::lock_guard serve(receiver->serve_mutex);
        *redirect = "http://127.0.0.1:" + std::to_string(receiver->port) + "/oauth2callback";
    }
    // access_type offline asks Google for a refresh token, and prompt consent makes it issue one
    // again to a user who had already agreed.
    std::string auth_url = google_accounts_base_url() + "/o/oauth2/v2/auth?" +
                           query_of({{"client_id", client_id},
                                     {"redirect_uri", *redirect},
                                     {"response_type", "code"},
                                     {"scope", joined_scopes()},
                                     {"access_type", "offline"},
                                     {"prompt", "consent"},
                                     {"state", state},
                                     {"code_challenge", challenge},
                                     {"code_challenge_method", "S256"}});
    open_and_wait(receiver, auth_url, "Gmail", options_.gmail_timeout);
    // ok means that the sign-in has started. poll is false because the receiver completes it
    // without the caller.
    return {200,
            {{"ok", true},
             {"mcp_id", mcp_id},
             {"instructions",
              "Un navigateur va s'ouvrir — connectez-vous a Gmail et autorisez l'acces. Une fois "
              "termine, relancez votre agent Email."},
             {"poll", false}}};
}

// Keeps a loopback receiver listed while it waits for the browser's redirect.
void ConnectorSignIn::open_and_wait(const std::shared_ptr<Receiver>& receiver, const std::string& auth_url,
                                    const char* provider, std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        // Listed before its thread starts, so that the destructor finds it and can wake its wait.
        receivers_.push_back(receiver);
    }
    // A browser that does not open is only logged; the receiver still waits until its timeout.
    if (!options_.open_browser(auth_url)) logger()->warn("Navigateur non ouvert pour la connexion {}", provider);
    // The captured shared_ptr keeps the receiver alive for the server threads, which hold a raw
    // pointer. It leaves the list after the server has closed.
    spawn([this, receiver, timeout] {
        receiver->wait_and_close(timeout, stopping_);
        std::lock_guard lock(mutex_);
        std::erase(receivers_, receiver);
    });
}

// Same course as start_gmail, but on a fixed port. The redirect address is therefore known before
// open, and the handler can take a plain copy of it.
SignInAnswer ConnectorSignIn::start_outlook(const std::string& mcp_id) {
    std::string verifier = random_urlsafe_token(64);
    std::string challenge = pkce_challenge_s256(verifier);
    std::string state = random_urlsafe_token(32);
    const int port = options_.outlook_port;
    const std::string redirect = "http://localhost:" + std::to_string(port);
    auto receiver = std::make_shared<Receiver>();
    auto opts = options_;
    // The path is ignored because this redirect address has none; state alone tells the callback
    // from other requests, such as one for the page icon.
    receiver->handle = [this, opts, state, verifier, redirect, mcp_id](const std::string&,
                                                                       const std::string& query) -> Receiver::Reply {
        std::map<std::string, std::string> q;
        for (auto& [k, v] : parse_query(query)) q.emplace(k, v);
        // Anything but this flow's callback leaves the receiver waiting.
        if (q["state"].empty() || !constant_time_equals(q["state"], state))
            return {400, error_page("Etat OAuth invalide"), false};
        // Unlike the Gmail handler, this one leaves the receiver open, so a later redirect with
        // the same state and a code is still accepted until outlook_timeout.
        if (q["code"].empty()) return {400, error_page("Code d'autorisation manquant"), false};
        HttpRequest req;
        req.method = "POST";
        req.url = ms365_authority() + "/token";
        req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        // No client secret is sent. The code_verifier shows that the exchange comes from the
        // program that started the sign-in.
        req.body = form_encode({{"grant_type", "authorization_code"},
                                {"client_id", ms365_client_id()},
                                {"code", q["code"]},
                                {"redirect_uri", redirect},
                                {"code_verifier", verifier}});
        req.connect_timeout = req.read_timeout = opts.http_timeout;
        req.total_timeout = opts.http_timeout;
        auto res = http_request(req);
        Json token = res ? answer_json(res->body) : Json::object();
        if (!res || !res->ok() || text_of(token, "access_token").empty()) {
            logger()->error("Echange du code Microsoft: {}",
                            res ? "statut " + std::to_string(res->status) : res.error().detail);
            return {500, error_page("Echec de l'echange du code"), true};
        }
        // Not saved, the connector could not sign in: never shown as connected.
        if (auto st = store_ms365_token(token); !st) {
            logger()->error("Jeton Microsoft non enregistre: {}", st.error().detail);
            return {500, error_page("Impossible d'enregistrer les identifiants"), true};
        }
        enable_quietly(mcp_id);
        return {200, done_page("Outlook connecte !", ""), true};
    };
    // A fixed port can be taken by another program, or by an earlier Outlook sign-in still waiting
    // for its redirect. The start then fails before a browser is opened.
    if (!receiver->open("127.0.0.1:" + std::to_string(port))) {
        logger()->error("Receveur OAuth Outlook: port {} indisponible", port);
        return {500,
                {{"ok", false},
                 {"error", "Le port " + std::to_string(port) +
                               " est occupe (autre instance de Orbelo ou autre application). Fermez-la puis "
                               "reessayez."}}};
    }
    // prompt select_account makes Microsoft show the account choice even when the browser is
    // already signed in.
    std::string auth_url = ms365_authority() + "/authorize?" +
                           query_of({{"client_id", ms365_client_id()},
                                     {"response_type", "code"},
                                     {"redirect_uri", redirect},
                                     {"scope", MS365_SCOPES},
                                     {"code_challenge", challenge},
                                     {"code_challenge_method", "S256"},
                                     {"state", state},
                                     {"prompt", "select_account"}});
    open_and_wait(receiver, auth_url, "Outlook", options_.outlook_timeout);
    return {200,
            {{"ok", true},
             {"mcp_id", mcp_id},
             {"instructions",
              "Un navigateur va s'ouvrir — connectez-vous a votre compte Microsoft (personnel ou "
              "professionnel) et autorisez l'acces. Une fois termine, relancez votre agent Email."},
             {"poll", false}}};
}

// The connector's own server handles the redirect here, so no Receiver is opened. A thread asks
// that server for the address, opens it and watches the credentials folder for the result.
SignInAnswer ConnectorSignIn::start_google_workspace(const std::string& mcp_id) {
    auto present = [this](const char* name) {
        auto v = options_.google_setting ? options_.google_setting(name) : std::nullopt;
        return v && !trim(*v).empty();
    };
    bool id_set = present("GOOGLE_OAUTH_CLIENT_ID"), secret_set = present("GOOGLE_OAUTH_CLIENT_SECRET");
    // Each half may come from either place: a client id in the settings and a secret in the
    // connector's parameters pass together.
    if (auto m = registry_().get_mcp(mcp_id))
        for (const auto& p : m->custom_params) {
            if (p.env_var == "GOOGLE_OAUTH_CLIENT_ID" && !p.value.empty()) id_set = true;
            if (p.env_var == "GOOGLE_OAUTH_CLIENT_SECRET" && !p.value.empty()) secret_set = true;
        }
    if (!id_set || !secret_set)
        return {400,
                {{"ok", false},
                 {"needs_setup", true},
                 {"setup_url", GOOGLE_CONSOLE_CREDENTIALS_URL},
                 {"setup_instructions",
                  "Configurez vos credentials Google Cloud (Client ID + Secret) dans les parametres du connecteur."}}};
    // The earlier accounts are signed out only once the new sign-in wrote its file.
    auto before = google_files();
    // Reaching the server can take time, so this runs on a thread and the caller is answered at
    // once. Failures from here on are reported in the log alone.
    spawn([this, before, mcp_id] {
        auto client = client_();
        if (!client) return;
        auto ensured = client->ensure_servers({mcp_id});
        if (!ensured) {
            logger()->error("Google Workspace: {}", ensured.error().detail);
            return;
        }
        // The user has not chosen an account yet, so a placeholder address is passed. The watch
        // below ignores files with "placeholder" in their name for the same reason.
        auto text = client->execute_tool(
            "start_google_auth",
            {{"user_google_email", GOOGLE_WORKSPACE_PLACEHOLDER_EMAIL}, {"service_name", "Google Workspace"}});
        if (!text) {
            logger()->error("Google Workspace start_google_auth: {}", text.error().message);
            return;
        }
        const std::string marker = "Authorization URL: ";
        auto at = text->find(marker);
        if (at == std::string::npos) {
            logger()->error("Google Workspace: pas d'adresse d'autorisation dans la reponse");
            return;
        }
        std::string url = text->substr(at + marker.size());
        // The address ends at the first blank or line break: "Authorization URL: U then" gives
        // "U". Without one, find_first_of returns npos and substr keeps the whole rest.
        url = url.substr(0, url.find_first_of(" \t\r\n"));
        // The closing slash ends the host name. Without it, a longer host that merely begins with
        // the same text would pass the prefix test.
        const std::string host = google_accounts_base_url() + "/";
        if (!url.starts_with(host)) {
            logger()->error("Google Workspace: adresse d'autorisation refusee");
            return;
        }
        if (!options_.open_browser(url)) logger()->warn("Navigateur non ouvert pour Google Workspace");
        // Wait for a new or rewritten credentials file, then drop the others.
        std::unique_lock lock(mutex_);
        // This watch shares outlook_timeout as its limit. The steady clock keeps the limit
        // unaffected by changes of the system time.
        auto deadline = std::chrono::steady_clock::now() + options_.outlook_timeout;
        while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
            // The folder is read without mutex_, so that start and poll for other connectors are
            // not held up by disk access.
            lock.unlock();
            std::string fresh;
            for (const auto& [name, time] : google_files()) {
                if (!name.ends_with(".json") || name.find("placeholder") != std::string::npos) continue;
                auto old = before.find(name);
                // A name absent from the snapshot or a changed write time marks the new sign-in,
                // which also covers the same account signing in again. If several files match, the
                // last in name order is kept.
                if (old == before.end() || old->second != time) fresh = name;
            }
            if (!fresh.empty()) {
                std::error_code ec;
                // Drops the other JSON files and whatever carries "placeholder" in its name. Other
                // files stay, and a failed removal does not stop the loop.
                for (const auto& [name, time] : google_files())
                    if (name != fresh && (name.find("placeholder") != std::string::npos || name.ends_with(".json")))
                        fs::remove(google_credentials_dir() / name, ec);
                logger()->info("Google Workspace connecte ({})", fresh);
                return;
            }
            lock.lock();
            // wait_for releases mutex_ while it sleeps, and the predicate lets the destructor end
            // the watch without waiting for the period.
            stop_.wait_for(lock, GOOGLE_WORKSPACE_WATCH_PERIOD, [this] { return stopping_.load(); });
        }
    });
    return {200,
            {{"ok", true},
             {"mcp_id", mcp_id},
             {"instructions",
              "Un navigateur va s'ouvrir — connectez-vous à Google et autorisez l'accès. Une fois "
              "terminé, relancez votre agent Gmail."},
             {"poll", false}}};
}

// HTTP connectors are answered by the OAuth flows. For a device code, one call sends at most one
// request to Microsoft, and the caller repeats it until the status is no longer pending.
SignInAnswer ConnectorSignIn::poll(const std::string& mcp_id) {
    // Remote connectors, installed or still only in the library (the start route signs both in).
    if (auto m = registry_().get_mcp(mcp_id)) {
        if (m->transport == "http") return {200, oauth_().poll_auth(mcp_id)};
    } else {
        Json lib = local_library_ ? local_library_() : Json::object();
        if (lib.is_object() && lib.contains(mcp_id) && lib[mcp_id].is_object() &&
            text_of(lib[mcp_id], "transport") == "http")
            return {200, oauth_().poll_auth(mcp_id)};
    }
    DeviceFlow flow;
    double now = options_.now();
    {
        std::lock_guard lock(mutex_);
        auto it = device_flows_.find(mcp_id);
        if (it == device_flows_.end()) return {400, {{"status", "error"}, {"message", "Aucun flow en cours"}}};
        // The expired flow is removed, so this answer comes once; the next poll finds no flow at
        // all.
        if (now > it->second.expires_at) {
            device_flows_.erase(it);
            return {200, {{"status", "expired"}, {"message", "Code expire, veuillez reessayer"}}};
        }
        // Microsoft asks for polls no closer than the interval: an early one is answered here.
        if (now < it->second.next_poll_at) return {200, {{"status", "pending"}}};
        // Moved forward before the request and under the lock, so a second poll arriving meanwhile
        // is answered pending. With now 1005 and interval 5, the next request may leave at 1010.
        it->second.next_poll_at = now + static_cast<double>(it->second.interval);
        // A copy, so that the HTTP request runs without mutex_.
        flow = it->second;
    }
    // start may have replaced the flow while the request was under way. Comparing device_code
    // keeps an old answer from erasing the new flow.
    auto drop = [&] {
        std::lock_guard lock(mutex_);
        if (auto it = device_flows_.find(mcp_id);
            it != device_flows_.end() && it->second.device_code == flow.device_code)
            device_flows_.erase(it);
    };
    HttpRequest req;
    req.method = "POST";
    req.url = ms365_authority() + "/token";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                            {"client_id", ms365_client_id()},
                            {"device_code", flow.device_code}});
    req.connect_timeout = req.read_timeout = options_.http_timeout;
    req.total_timeout = options_.http_timeout;
    auto res = http_request(req);
    // The flow stays in place after a transport error, so a later poll can try again with the same
    // code.
    if (!res) {
        logger()->error("Sondage Microsoft: {}", res.error().detail);
        return {200, {{"status", "error"}, {"message", "Auth polling error"}}};
    }
    Json a = answer_json(res->body);
    if (res->ok() && !text_of(a, "access_token").empty()) {
        // The code has been redeemed, so the flow goes even if storing the token fails; the user
        // then has to start again.
        drop();
        if (auto st = store_ms365_token(a); !st) {
            logger()->error("Jeton Microsoft non enregistre: {}", st.error().detail);
            return {200, {{"status", "error"}, {"message", st.error().message}}};
        }
        enable_quietly(mcp_id);
        return {200, {{"status", "success"}, {"message", "Authentification reussie"}}};
    }
    // Microsoft reports a sign-in still in progress as an error answer, so this field is read
    // whatever the status is.
    std::string error = text_of(a, "error");
    if (error == "authorization_pending") return {200, {{"status", "pending"}}};
    // The longer interval stays for the rest of this flow, and the next poll time is counted again
    // from now. The code check leaves a flow started meanwhile untouched.
    if (error == "slow_down") {
        std::lock_guard lock(mutex_);
        if (auto it = device_flows_.find(mcp_id);
            it != device_flows_.end() && it->second.device_code == flow.device_code) {
            it->second.interval += DEVICE_CODE_SLOW_DOWN_STEP_S;
            it->second.next_poll_at = now + static_cast<double>(it->second.interval);
        }
        return {200, {{"status", "pending"}}};
    }
    // access_denied is the standard name for a refusal; authorization_declined is Microsoft's.
    if (error == "authorization_declined" || error == "access_denied") {
        drop();
        return {200, {{"status", "declined"}, {"message", "Authentification refusee"}}};
    }
    // Microsoft can declare the code expired before the local expires_at is reached.
    if (error == "expired_token") {
        drop();
        return {200, {{"status", "expired"}, {"message", "Code expire"}}};
    }
    // An unknown error keeps the flow, so polling can continue until it expires. The message is
    // the provider's description, else the error code, else a general text.
    logger()->error("Sondage Microsoft: statut {}, erreur {}", res->status, error);
    std::string message = text_of(a, "error_description");
    if (message.empty()) message = error.empty() ? "Auth polling error" : error;
    return {200, {{"status", "error"}, {"message", message}}};
}

}  // namespace orbelo
