/*
 * Signs a connector in to its MCP server with the OAuth authorization-code grant and PKCE.
 * start_auth records a flow and gives it a thread, which discovers the authorization server,
 * registers a client, opens the browser, waits for the callback, exchanges the code and tries the
 * token by listing tools; poll_auth then hands the outcome over once. mutex_ guards the flow
 * tables and what threads exchange through a flow, and changed_ wakes the waiting one. Concurrent
 * flows share one local callback server, counted by waiting_. server_life_ covers its start and
 * stop, and is taken before mutex_ when both are needed.
 */
#include "connectors/oauth_flow.hpp"

#include <civetweb.h>

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "connectors/mcp_config.hpp"
#include "connectors/token_stores.hpp"
#include "mcp/client_session.hpp"
#include "platform/browser.hpp"
#include "base/idle_listeners.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("oauth"); }

// scheme://host[:port] of an address; empty when it has none.
std::string origin_of(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return {};
    // The search starts after "://", so the scheme's own slashes do not end the origin. Without a
    // path, query or fragment the whole string is returned.
    auto end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

// An address that already has a query gets "&": "/auth?x=1" plus a=b becomes "/auth?x=1&a=b",
// where a second "?" would corrupt the first field.
std::string with_query(const std::string& url, const std::vector<std::pair<std::string, std::string>>& fields) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + form_encode(fields);
}

const char* PAGE_SUCCESS =
    "<html><body><h2>Connexion reussie !</h2><p>Vous pouvez fermer cette page et retourner dans "
    "Orbelo.</p></body></html>";
const char* PAGE_FAILURE =
    "<html><body><h2>Echec de la connexion</h2><p>Vous pouvez fermer cette page et reessayer "
    "depuis Orbelo.</p></body></html>";

}  // namespace

// The same string goes into the client registration, the authorization request and the code
// exchange, where OAuth requires a match. Changing the port or path also makes stored
// registrations unusable, so new ones are made.
std::string oauth_callback_url(int port) { return "http://localhost:" + std::to_string(port) + "/callback"; }

std::string pkce_verifier() { return random_urlsafe_token(32); }

// Must stay in step with the "S256" method named in the authorization address. The challenge goes
// out through the browser; the verifier is sent later, directly to the token endpoint.
std::string pkce_challenge_s256(const std::string& verifier) { return base64url_encode(sha256(verifier)); }

// The state ties a browser callback to its flow: it is the key of by_state_ and comes back in the
// callback's query.
std::string oauth_random_state() { return random_urlsafe_token(32); }

// Takes the value from a WWW-Authenticate header. resource_metadata="abc", scope="x" gives abc; an
// unquoted value ends at the first comma or space. A missing key or an unclosed quote gives an
// empty string, which sends the caller to its fallback.
std::string resource_metadata_hint(const std::string& header) {
    const std::string key = "resource_metadata=";
    auto p = header.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    if (p < header.size() && header[p] == '"') {
        auto e = header.find('"', p + 1);
        return e == std::string::npos ? std::string() : header.substr(p + 1, e - p - 1);
    }
    auto e = header.find_first_of(", ", p);
    return header.substr(p, e == std::string::npos ? std::string::npos : e - p);
}

// Shared by the flow's thread, the callback server's thread and pollers. The first four fields are
// set before the thread starts and do not change afterwards; the others are written under mutex_.
struct OAuthFlows::Flow {
    std::string mcp_id;
    std::string server_url;
    std::string state;
    std::string verifier;
    // The callback's answer; claimed once its request is taken, called_back once its page
    // has been written (the flow may close the callback server from then on).
    bool claimed = false;
    bool called_back = false;
    // Written once, together with called_back, by the callback that claimed the flow. That is why
    // the flow's thread can read both strings without the lock after its wait.
    std::string code;
    std::string callback_error;
    // The result.
    bool done = false;
    bool success = false;
    // Shown to the user through poll_auth, which substitutes a generic text when it is empty.
    std::string message;
};

OAuthFlows::OAuthFlows(OAuthFlowOptions options) : options_(std::move(options)) {
    if (!options_.open_browser) options_.open_browser = open_in_system_browser;
}

// The threads are joined before the server is stopped because they use it and this object. The
// stop wakes a flow waiting for its callback, but an HTTP request in progress runs to its own end
// or timeout, which can delay destruction.
OAuthFlows::~OAuthFlows() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that a waiter cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    if (callback_) stop_waking_listeners([this] { mg_stop(callback_); });
}

// Returns as soon as the thread is started: ok means that the flow began, not that it succeeded.
// Later failures are reported through poll_auth.
Json OAuthFlows::start_auth(const std::string& mcp_id, const std::string& server_url) {
    if (!is_valid_connector_id(mcp_id)) return Json{{"ok", false}, {"error", "Identifiant de connecteur invalide"}};
    std::string origin = origin_of(server_url);
    if (origin.rfind("http://", 0) != 0 && origin.rfind("https://", 0) != 0)
        return Json{{"ok", false}, {"error", "Adresse du serveur MCP invalide"}};
    auto flow = std::make_shared<Flow>();
    flow->mcp_id = mcp_id;
    flow->server_url = server_url;
    flow->state = oauth_random_state();
    flow->verifier = pkce_verifier();
    {
        // The test for a running flow and the insertion share one lock, so two simultaneous calls
        // for the same id cannot both start. A finished flow that nobody polled is simply
        // replaced.
        std::lock_guard lock(mutex_);
        auto it = flows_.find(mcp_id);
        if (it != flows_.end() && !it->second->done)
            return Json{{"ok", false}, {"error", "Flow OAuth deja en cours pour ce MCP"}};
        flows_[mcp_id] = flow;
        by_state_[flow->state] = flow;
        threads_.emplace_back([this, flow] {
            // Linux allows 15 characters for a thread name. The prefix takes 6, leaving the first
            // 9 of the connector id.
            set_thread_name(("OAuth-" + flow->mcp_id).substr(0, 15));
            run_flow(flow);
        });
    }
    return Json{{"ok", true}, {"poll", true}, {"instructions", "Completez l'authentification dans votre navigateur"}};
}

// A finished result is delivered once, because the flow is removed with it. A later poll finds no
// flow and answers from the token store: success if a valid token exists, else an error.
Json OAuthFlows::poll_auth(const std::string& mcp_id) {
    std::unique_lock lock(mutex_);
    auto it = flows_.find(mcp_id);
    if (it == flows_.end()) {
        // The token store is consulted without the mutex, so that running flows and callbacks do
        // not wait for it.
        lock.unlock();
        if (has_valid_token(mcp_id)) return Json{{"status", "success"}, {"message", "Deja connecte"}};
        return Json{{"status", "error"}, {"message", "Aucun flow en cours"}};
    }
    // This copy of the shared pointer keeps the flow alive after its entry is erased below, while
    // the message is still being read.
    auto flow = it->second;
    if (!flow->done) return Json{{"status", "pending"}};
    flows_.erase(it);
    if (flow->success) return Json{{"status", "success"}, {"message", flow->message.empty() ? "OK" : flow->message}};
    return Json{{"status", "error"}, {"message", flow->message.empty() ? "Erreur inconnue" : flow->message}};
}

// Ends a flow in one locked step, so a poll that sees done also sees the matching success and
// message. Removing the state means that a late callback no longer finds the flow.
void OAuthFlows::finish(Flow& flow, bool success, std::string text) {
    {
        std::lock_guard lock(mutex_);
        by_state_.erase(flow.state);
        flow.done = true;
        flow.success = success;
        flow.message = std::move(text);
    }
    changed_.notify_all();
}

namespace {

// A transport error, a status other than 200 and a body that is not a JSON object are all
// failures. Both discovery steps take a failure as missing metadata and fall back to defaults.
Result<Json> get_json(const std::string& url, std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.url = url;
    req.headers = {{"Accept", "application/json"}};
    req.follow_redirects = true;
    req.connect_timeout = timeout;
    req.read_timeout = timeout;
    req.total_timeout = timeout;
    auto res = http_request(req);
    if (!res) return tl::unexpected(res.error());
    if (res->status != 200) return fail(ErrorKind::http_status, "HTTP " + std::to_string(res->status), url);
    auto j = parse_json(res->body);
    if (!j || !j->is_object()) return fail(ErrorKind::parse, "Réponse JSON invalide", url);
    return *j;
}

// A missing key and a value of another type both read as empty, so callers need just one emptiness
// test before using a field.
std::string text_of(const Json& j, const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

// The authorization-server metadata address of an issuer (RFC 8414: the well-known part goes
// between the host and the issuer's path).
std::string metadata_url(const std::string& issuer) {
    // An issuer with path "/tenant/" gives "/.well-known/oauth-authorization-server/tenant" on its
    // host. Trailing slashes are dropped, and an issuer without a path adds nothing after the
    // well-known part.
    std::string origin = origin_of(issuer);
    std::string path = issuer.substr(origin.size());
    while (!path.empty() && path.back() == '/') path.pop_back();
    return origin + "/.well-known/oauth-authorization-server" + path;
}

}  // namespace

namespace {

// What the steps of an authorization learn and hand on: the server's addresses and our client.
struct OAuthGrant {
    // The MCP server's own origin, not the authorization server's, which may be another host. It
    // is stored beside the tokens.
    std::string origin;
    std::string redirect;
    OAuthServerMetadata meta;
    // The whole registration is kept, not just its id, because it may carry a client_secret that
    // the code exchange must send.
    Json client;
    std::string client_id;
};

// The authorization server: the server's 401 may name its protected-resource metadata (RFC
// 9728); else the server's own origin.
Result<std::string> oauth_discover_issuer(const std::string& server_url, const std::string& origin,
                                          std::chrono::milliseconds timeout) {
    std::string issuer = origin;
    // An initialize request without a token: a protected server is expected to refuse it with 401,
    // and that refusal says where to look for its authorization server.
    HttpRequest probe;
    probe.method = "POST";
    probe.url = server_url;
    probe.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}};
    probe.body =
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"Orbelo","version":"1"}}})";
    probe.connect_timeout = timeout;
    probe.read_timeout = timeout;
    probe.total_timeout = timeout;
    auto res = http_request(probe);
    // An unreachable server ends the flow here. A status other than 401 does not: the issuer then
    // stays the server's own origin.
    if (!res) return tl::unexpected(res.error());
    std::string hint = res->status == 401 ? resource_metadata_hint(res->header("www-authenticate")) : "";
    if (hint.empty() && res->status == 401) hint = origin + "/.well-known/oauth-protected-resource";
    // A hint that is not an absolute http or https address is ignored, leaving the server's own
    // origin as the issuer.
    if (!hint.empty() && origin_of(hint).rfind("http", 0) == 0) {
        if (auto prm = get_json(hint, timeout)) {
            // Only the first listed authorization server is considered. Indexing a missing key on
            // this mutable object yields null, so the array test also covers its absence.
            if ((*prm)["authorization_servers"].is_array() && !(*prm)["authorization_servers"].empty() &&
                (*prm)["authorization_servers"][0].is_string())
                issuer = (*prm)["authorization_servers"][0].get<std::string>();
        }
    }
    return issuer;
}

// The issuer's metadata; without it, the authorization server's default addresses.
OAuthServerMetadata oauth_discover_metadata(const std::string& issuer, const std::string& server_url,
                                            std::chrono::milliseconds timeout) {
    OAuthServerMetadata meta;
    if (auto m = get_json(metadata_url(issuer), timeout)) {
        meta.issuer = text_of(*m, "issuer");
        meta.authorization_endpoint = text_of(*m, "authorization_endpoint");
        meta.token_endpoint = text_of(*m, "token_endpoint");
        meta.registration_endpoint = text_of(*m, "registration_endpoint");
        if ((*m)["scopes_supported"].is_array())
            for (const auto& s : (*m)["scopes_supported"])
                if (s.is_string()) meta.scopes_supported.push_back(s);
        if (!meta.token_endpoint.empty()) logger()->info("[OAuth] Discovered token_endpoint: {}", meta.token_endpoint);
    } else {
        logger()->warn("[OAuth] Discovery failed for {}", server_url);
    }
    // Each endpoint falls back separately, at the root of the issuer's host without its path. If
    // the metadata names only a token endpoint, that one is kept and the others become /authorize
    // and /register.
    std::string as_origin = origin_of(issuer);
    if (meta.authorization_endpoint.empty()) meta.authorization_endpoint = as_origin + "/authorize";
    if (meta.token_endpoint.empty()) meta.token_endpoint = as_origin + "/token";
    if (meta.registration_endpoint.empty()) meta.registration_endpoint = as_origin + "/register";
    return meta;
}

// The client registration, reused while it names our redirect address; else a new one, stored.
Result<Json> oauth_client_registration(const std::string& mcp_id, const OAuthGrant& grant,
                                       std::chrono::milliseconds http_timeout) {
    auto client_path = _client_path(mcp_id);
    if (!client_path) return tl::unexpected(client_path.error());
    Json client;
    if (auto text = read_file(*client_path)) {
        auto j = parse_json(*text);
        // The redirect address must match exactly, because the server refuses one that was not
        // registered: after a change of callback port the stored client is passed over. An
        // unreadable or damaged file likewise leads to a new registration.
        if (j && j->is_object() && !text_of(*j, "client_id").empty() && (*j)["redirect_uris"].is_array() &&
            std::find((*j)["redirect_uris"].begin(), (*j)["redirect_uris"].end(), Json(grant.redirect)) !=
                (*j)["redirect_uris"].end())
            client = *j;
    }
    if (!client.is_null()) return client;
    HttpRequest reg;
    reg.method = "POST";
    reg.url = grant.meta.registration_endpoint;
    reg.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    // Registers a public client: "none" means that the token endpoint expects no client
    // authentication, and PKCE proves instead that the code's redeemer started the flow.
    reg.body = Json{
        {"client_name", "Orbelo"},
        {"redirect_uris", Json::array({grant.redirect})},
        {"grant_types", Json::array({"authorization_code", "refresh_token"})},
        {"response_types", Json::array({"code"})},
        {"token_endpoint_auth_method",
         "none"}}.dump();
    reg.connect_timeout = http_timeout;
    reg.read_timeout = http_timeout;
    auto res = http_request(reg);
    if (!res) return tl::unexpected(res.error());
    auto j = parse_json(res->body);
    if (!res->ok() || !j || !j->is_object() || text_of(*j, "client_id").empty())
        return fail(ErrorKind::http_status,
                    "Enregistrement du client refusé (HTTP " + std::to_string(res->status) + ")");
    client = Json::object();
    // Null fields are left out of the stored copy: {client_id: "abc", client_secret: null} is kept
    // as just the client_id.
    for (auto it = j->begin(); it != j->end(); ++it)
        if (!it.value().is_null()) client[it.key()] = it.value();
    (void)create_private_folders(client_path->parent_path());
    // Written with the secret file mode since the answer may contain a client_secret. A failed
    // write ends the sign-in before the browser is opened.
    if (auto st = write_file_atomic(*client_path, client.dump(2), FileMode::secret); !st)
        return tl::unexpected(st.error());
    return client;
}

// The address carries the challenge and the state, never the verifier. "resource" names the MCP
// server for which the token is requested.
std::string oauth_authorization_url(const OAuthFlows::Flow& flow, const OAuthGrant& grant) {
    std::vector<std::pair<std::string, std::string>> query = {
        {"response_type", "code"},         {"client_id", grant.client_id},
        {"redirect_uri", grant.redirect},  {"code_challenge", pkce_challenge_s256(flow.verifier)},
        {"code_challenge_method", "S256"}, {"state", flow.state},
        {"resource", flow.server_url}};
    // Requests every scope the server advertises, joined by spaces: "read" and "write" become
    // "read write". With none advertised the parameter is omitted, leaving the choice to the
    // server.
    if (!grant.meta.scopes_supported.empty()) {
        std::string scope;
        for (const auto& s : grant.meta.scopes_supported) scope += (scope.empty() ? "" : " ") + s;
        query.emplace_back("scope", scope);
    }
    return with_query(grant.meta.authorization_endpoint, query);
}

// The code exchanged for tokens, stored; the access token.
Result<std::string> oauth_exchange_code(const OAuthFlows::Flow& flow, const OAuthGrant& grant,
                                        std::chrono::milliseconds http_timeout) {
    // redirect_uri, client_id and resource repeat the authorization request, and the verifier must
    // be the one whose hash was sent there; otherwise the server refuses the code.
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "authorization_code"}, {"code", flow.code},
        {"redirect_uri", grant.redirect},     {"client_id", grant.client_id},
        {"code_verifier", flow.verifier},     {"resource", flow.server_url}};
    if (!text_of(grant.client, "client_secret").empty())
        form.emplace_back("client_secret", text_of(grant.client, "client_secret"));
    HttpRequest token_req;
    token_req.method = "POST";
    token_req.url = grant.meta.token_endpoint;
    token_req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    token_req.body = form_encode(form);
    token_req.connect_timeout = http_timeout;
    token_req.read_timeout = http_timeout;
    auto res = http_request(token_req);
    if (!res) return tl::unexpected(res.error());
    auto tokens = parse_json(res->body);
    if (!res->ok() || !tokens || !tokens->is_object() || text_of(*tokens, "access_token").empty())
        return fail(ErrorKind::http_status, "Échange du code refusé (HTTP " + std::to_string(res->status) + ")");
    // Fields the server omits are stored as empty strings, except the lifetime: a missing or
    // non-integer expires_in, even the string "7200", becomes 3600 seconds. The token endpoint is
    // kept so that it need not be discovered again.
    Json stored = {
        {"access_token", text_of(*tokens, "access_token")},
        {"refresh_token", text_of(*tokens, "refresh_token")},
        {"expires_in", (*tokens)["expires_in"].is_number_integer() ? (*tokens)["expires_in"].get<long long>() : 3600},
        {"scopes", text_of(*tokens, "scope")},
        {"token_url", grant.meta.token_endpoint},
        {"origin", grant.origin}};
    if (auto st = store_token(flow.mcp_id, stored); !st) return tl::unexpected(st.error());
    return text_of(*tokens, "access_token");
}

}  // namespace

// The browser step: the authorization page opened, then the wait for its callback.
Status OAuthFlows::await_browser_callback(Flow& flow, const std::string& auth_url) {
    // The server must be listening before the browser opens, because an already signed-in user may
    // be redirected back at once. After a success here, each way out calls release_callback_server
    // once; a failure has already given back its own count.
    if (auto st = ensure_callback_server(); !st) return tl::unexpected(st.error());
    logger()->info("[OAuth] Opening browser: {}", auth_url.substr(0, 100));
    if (!options_.open_browser(auth_url)) {
        release_callback_server();
        return fail(ErrorKind::unavailable, "Impossible d'ouvrir le navigateur");
    }
    {
        std::unique_lock lock(mutex_);
        // True when the callback arrived or the object is stopping, false on timeout. The two true
        // cases are told apart below by called_back, so a callback that did arrive wins over a
        // stop.
        bool answered =
            changed_.wait_for(lock, options_.callback_timeout, [&] { return flow.called_back || stopping_; });
        // Unlocked first because release_callback_server takes the same mutex, and stopping the
        // server waits for handler threads that may need it too.
        lock.unlock();
        release_callback_server();
        if (!answered) return fail(ErrorKind::timeout, "Délai d'authentification dépassé");
        if (!flow.called_back) return fail(ErrorKind::cancelled, "Authentification annulée");
    }
    // A refusal is tested before the missing code, since an error callback normally has no code
    // and the server's reason is the more useful message.
    if (!flow.callback_error.empty())
        return fail(ErrorKind::cancelled, "Autorisation refusée : " + flow.callback_error);
    if (flow.code.empty()) return fail(ErrorKind::invalid_input, "No authorization code received");
    return {};
}

// The order follows the data: the issuer gives the metadata, the metadata gives the registration
// endpoint, the registration gives the client id, and the address needs them all. The redirect is
// set before the registration step, which compares stored clients against it.
Result<std::string> OAuthFlows::authorize(Flow& flow) {
    OAuthGrant grant;
    grant.origin = origin_of(flow.server_url);
    auto issuer = oauth_discover_issuer(flow.server_url, grant.origin, options_.discovery_timeout);
    if (!issuer) return tl::unexpected(issuer.error());
    grant.meta = oauth_discover_metadata(*issuer, flow.server_url, options_.discovery_timeout);
    grant.redirect = oauth_callback_url(options_.callback_port);
    auto client = oauth_client_registration(flow.mcp_id, grant, options_.http_timeout);
    if (!client) return tl::unexpected(client.error());
    grant.client = std::move(*client);
    grant.client_id = text_of(grant.client, "client_id");
    if (auto st = await_browser_callback(flow, oauth_authorization_url(flow, grant)); !st)
        return tl::unexpected(st.error());
    return oauth_exchange_code(flow, grant, options_.http_timeout);
}

namespace {

// An MCP session opened with the new token on an event loop of this thread (never the MCP
// client's): initialize, the initialized notification, tools/list. The number of tools, or why
// the server would not have it.
Result<std::size_t> list_tools_with(const std::string& url, const std::string& token,
                                    std::chrono::milliseconds timeout) {
    // A loop of its own, run by this thread alone, lets the function block until the answer
    // without holding up other MCP sessions.
    auto io = std::make_shared<asio::io_context>(1);
    mcp::HttpTransportOptions ho;
    ho.url = url;
    ho.bearer = token;
    ho.connect_timeout = timeout;
    ho.read_timeout = timeout;
    auto session = std::make_shared<mcp::ClientSession>(*io, std::make_unique<mcp::HttpTransport>(io, ho));
    session->start();
    // Starts as an error, so a coroutine that ends without setting a result cannot be taken for a
    // success.
    Result<std::size_t> out = fail(ErrorKind::internal, "Session MCP non ouverte");
    // Capturing by reference works because run() below does not return before the coroutine has
    // finished, so session, out and timeout outlive it.
    asio::co_spawn(
        *io,
        [&]() -> asio::awaitable<void> {
            try {
                co_await session->initialize(timeout);
                auto tools = co_await session->list_tools(timeout);
                out = tools.size();
            } catch (const std::exception& e) {
                out = fail(ErrorKind::http_status, e.what());
            }
            // Closed after success and failure alike: run() returns when no work is left on the
            // loop, and an open session could keep some pending.
            session->close();
        },
        asio::detached);
    io->run();
    return out;
}

}  // namespace

// The body of the flow's thread. Each path calls finish once, because a flow not marked done would
// stay "pending" for pollers and block another start for that id. The catch also keeps an
// exception from leaving the thread, which would terminate the process.
void OAuthFlows::run_flow(std::shared_ptr<Flow> flow) {
    try {
        auto token = authorize(*flow);
        if (!token) {
            logger()->error("[OAuth] Flow failed for {}: {} {}", flow->mcp_id, token.error().message,
                            token.error().detail);
            // The poller gets the message alone; the technical detail goes just to the log.
            finish(*flow, false, token.error().message);
            return;
        }
        // The new token opens a session and lists the tools, as the MCP client will.
        auto tools = list_tools_with(flow->server_url, *token, options_.http_timeout);
        if (!tools) {
            logger()->error("[OAuth] Flow failed for {}: {}", flow->mcp_id, tools.error().message);
            // A token its server refuses is no sign-in: the connector stays disconnected.
            (void)revoke_token(flow->mcp_id);
            // Finished after the revocation: poll_auth answers from the token store once this
            // result is consumed, and would report success if the refused token were still there.
            finish(*flow, false, "Le serveur MCP refuse le jeton : " + utf8_truncate(tools.error().message, 200));
            return;
        }
        logger()->info("[OAuth] Connected — {} tools available", *tools);
        finish(*flow, true, "Authentification reussie");
    } catch (const std::exception& e) {
        logger()->error("[OAuth] Flow failed for {}: {}", flow->mcp_id, e.what());
        finish(*flow, false, e.what());
    }
}

Status OAuthFlows::ensure_callback_server() {
    // A flow that needs the server while another one's last user stops it waits for the port
    // to be free again, instead of failing to bind it.
    std::lock_guard life(server_life_);
    {
        std::lock_guard lock(mutex_);
        // Counted even when the server already runs, so that another flow's release does not stop
        // it under this one.
        ++waiting_;
        if (callback_) return {};
    }
    // Bound to the loopback address, so the callback can be reached from this machine only.
    std::string port = "127.0.0.1:" + std::to_string(options_.callback_port);
    const char* opts[] = {"listening_ports", port.c_str(), "num_threads", "2", nullptr};
    mg_callbacks callbacks{};
    mg_context* ctx = mg_start(&callbacks, nullptr, opts);
    // The caller does not release after a failure, so the count is taken back here; otherwise it
    // would never return to zero and a later server would not be stopped.
    if (!ctx) {
        std::lock_guard lock(mutex_);
        --waiting_;
        return fail(ErrorKind::unavailable,
                    "Port de rappel " + std::to_string(options_.callback_port) + " indisponible");
    }
    // Registered at the root: on_callback does not look at the path, it recognises a callback by
    // its query.
    mg_set_request_handler(ctx, "/", &OAuthFlows::on_callback, this);
    std::lock_guard lock(mutex_);
    callback_ = ctx;
    return {};
}

void OAuthFlows::release_callback_server() {
    std::lock_guard life(server_life_);
    mg_context* stop = nullptr;
    {
        std::lock_guard lock(mutex_);
        // With two flows waiting, the first release goes from 2 to 1 and leaves the server
        // running; the second reaches 0 and stops it.
        if (--waiting_ > 0) return;
        stop = callback_;
        callback_ = nullptr;
    }
    // Stopped outside mutex_, because mg_stop waits for its handler threads and one of them may be
    // blocked on that mutex in on_callback. server_life_ stays held, so a new flow cannot try to
    // bind the port yet.
    if (stop) stop_waking_listeners([stop] { mg_stop(stop); });
}

// Runs on a thread of the callback server, with data being the OAuthFlows given at registration.
// It matches the request to a flow, answers the browser, then wakes the flow's thread.
int OAuthFlows::on_callback(mg_connection* conn, void* data) {
    auto* self = static_cast<OAuthFlows*>(data);
    const mg_request_info* info = mg_get_request_info(conn);
    std::string query = info && info->query_string ? info->query_string : "";
    auto var = [&](const char* name) -> std::optional<std::string> {
        // Room for a decoded value of 4095 characters and its terminator. A longer value is
        // reported as negative, like an absent one, so both read as no value.
        std::vector<char> buf(4096);
        int n = mg_get_var(query.c_str(), query.size(), name, buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        return std::string(buf.data(), static_cast<std::size_t>(n));
    };
    bool accepted = false;
    std::shared_ptr<Flow> flow;
    std::optional<std::string> code, error;
    if (info && std::string(info->request_method) == "GET") {
        auto state = var("state");
        error = var("error");
        code = var("code");
        std::lock_guard lock(self->mutex_);
        // The loop goes through all known states without stopping at a match, and the comparison
        // takes constant time, so response time tells little about a guessed state. A flow that no
        // longer exists yields null from the weak pointer.
        if (state)
            for (auto& [known, weak] : self->by_state_)
                if (constant_time_equals(known, *state)) flow = weak.lock();
        // The first callback claims the flow. A reload of the page or a second request with the
        // same state gets the failure page and cannot replace the code. A callback carrying an
        // error also claims it, so that the flow learns of the refusal instead of waiting for its
        // timeout.
        if (flow && !flow->claimed) {
            flow->claimed = true;
            accepted = error.value_or("").empty();
        } else {
            flow.reset();
        }
    }
    // The page goes out before the flow hears of the callback: a failed flow closes this
    // server at once.
    const char* page = accepted ? PAGE_SUCCESS : PAGE_FAILURE;
    std::string body = page;
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
              "%zu\r\nConnection: close\r\n\r\n",
              accepted ? 200 : 400, accepted ? "OK" : "Bad Request", body.size());
    mg_write(conn, body.data(), body.size());
    // Null for an unknown state, an already claimed flow or a method other than GET; such requests
    // change no flow.
    if (flow) {
        std::lock_guard lock(self->mutex_);
        flow->called_back = true;
        flow->code = code.value_or("");
        flow->callback_error = error.value_or("");
    }
    self->changed_.notify_all();
    // A non-zero return tells civetweb that the request was handled, so it sends no page of its
    // own.
    return accepted ? 200 : 400;
}

OAuthFlows& get_oauth_flows() {
    // Created on first use, with initialisation that C++ makes thread-safe. Its destructor runs at
    // process exit and waits for flows still in progress.
    static OAuthFlows flows;
    return flows;
}

Json start_auth(const std::string& mcp_id, const std::string& server_url) {
    return get_oauth_flows().start_auth(mcp_id, server_url);
}

Json poll_auth(const std::string& mcp_id) { return get_oauth_flows().poll_auth(mcp_id); }

}  // namespace orbelo
