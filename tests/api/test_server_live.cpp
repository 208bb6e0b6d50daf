// The server frame over real sockets: the guard table, the cookie, the security headers,
// the port choice and the run files.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "api/responses.hpp"
#include "api/blueprints/auth.hpp"
#include "api/server.hpp"
#include "base/encoding.hpp"
#include "base/idle_listeners.hpp"
#include "base/json.hpp"
#include "base/wiring_gate.hpp"
#include "support/net_namespace.hpp"
#include "support/prerequisite.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo::api {
namespace {

using test::raw_http;
using test::RawReply;

// Starts LocalServer inside the test process and sends it hand-written HTTP text over sockets,
// then compares status, headers, body and the files left on disk. The fixture's server reads its
// login mode and pairing state through callbacks, so a test changes them by assigning a field
// between requests, with no restart. Guard rows flow from the table through request_text to
// raw_http, and check() judges the reply. Tests of start and stop build their own servers in their
// own directories, because they need a chosen port or a pause between begin() and serve(). The
// last few call plain functions with no server at all.
enum class Peer { loopback, lan };
// How a row presents its token; request_text() turns each value into a header, a cookie or a
// query. query and local_query_only produce the same text, and only the cookie rule at the end of
// check() tells them apart.
enum class Token {
    none,
    header,
    cookie,
    query,
    wrong_header,
    short_header,
    long_header,
    first_wrong_header,
    last_wrong_header,
    pairing_query,
    short_pairing_query,
    local_query_only
};
// Drives two callbacks at once: local means no backend is configured, hosted_signed_out a backend
// with no user, hosted_signed_in a backend with user u1.
enum class Backend { local, hosted_signed_out, hosted_signed_in };

// One request and the answer it must get. The peer decides which of the two table tests runs the
// row, and a null expect leaves the body unchecked.
struct GuardCase {
    const char* name;
    Peer peer;
    const char* method;
    const char* path;
    Token token;
    Backend backend;
    int status;
    // The "error" of the JSON answer, or a text the body holds.
    const char* expect;
};

constexpr const char* PASSED_API = "Route introuvable";  // the guard let it reach routing
constexpr const char* PASSED_PAGE = "Page introuvable";
constexpr const char* LISTED = "[";  // the agents list answered
// Holds letters outside hexadecimal and has 17 characters, so it cannot equal the local token by
// chance: a row that passes with it passed on the pairing rule.
constexpr const char* PAIRING = "0123456789pairing";

// Rows that must pass the guard mostly name a path with no route, so a 404 shows that the guard
// let the request through without depending on what a real route does. Read them in pairs: the
// cookie alone passes a GET on /api/no-such-route (404) but not a POST on /api/status (403), where
// the header is wanted. Rows do not depend on their order, as check() sets the state anew for
// each.
const GuardCase CASES[] = {
    {"header token", Peer::loopback, "GET", "/api/no-such-route", Token::header, Backend::local, 404, PASSED_API},
    // Paths are read as sent: an encoded dot segment names no path at all.
    {"encoded dot segment", Peer::loopback, "GET", "/static/%2e%2e/api/status", Token::none, Backend::local, 404,
     PASSED_API},
    {"cookie token", Peer::loopback, "GET", "/api/no-such-route", Token::cookie, Backend::local, 404, PASSED_API},
    {"query token", Peer::loopback, "GET", "/api/no-such-route", Token::query, Backend::local, 404, PASSED_API},
    {"no token", Peer::loopback, "GET", "/api/status", Token::none, Backend::local, 403, "Acces refuse"},
    {"wrong token", Peer::loopback, "GET", "/api/status", Token::wrong_header, Backend::local, 403, "Acces refuse"},
    // The token is compared whole: a prefix of it, or it with one more character, is wrong.
    {"token one short", Peer::loopback, "GET", "/api/status", Token::short_header, Backend::local, 403, "Acces refuse"},
    {"token one long", Peer::loopback, "GET", "/api/status", Token::long_header, Backend::local, 403, "Acces refuse"},
    // Every character counts: the token with only its first, or only its last, changed is wrong.
    {"token first wrong", Peer::loopback, "GET", "/api/status", Token::first_wrong_header, Backend::local, 403,
     "Acces refuse"},
    {"token last wrong", Peer::loopback, "GET", "/api/status", Token::last_wrong_header, Backend::local, 403,
     "Acces refuse"},
    {"page without token", Peer::loopback, "GET", "/v3/agents", Token::none, Backend::local, 403,
     "Accès refusé — ouvrez Orbelo depuis l'application."},
    {"page with cookie", Peer::loopback, "GET", "/v3/no-such-page", Token::cookie, Backend::hosted_signed_out, 404,
     PASSED_PAGE},
    {"post cookie only", Peer::loopback, "POST", "/api/status", Token::cookie, Backend::local, 403, "Token invalide"},
    {"delete query only", Peer::loopback, "DELETE", "/api/agents/x", Token::query, Backend::local, 403,
     "Token invalide"},
    {"post header", Peer::loopback, "POST", "/api/no-such-route", Token::header, Backend::local, 404, PASSED_API},
    {"public login without token", Peer::loopback, "POST", "/api/auth/login", Token::none, Backend::hosted_signed_out,
     302, "Redirection"},
    {"public status signed out", Peer::loopback, "GET", "/api/auth/status", Token::none, Backend::hosted_signed_out,
     200, nullptr},
    {"hosted signed out", Peer::loopback, "GET", "/api/status", Token::header, Backend::hosted_signed_out, 401,
     "Non authentifie"},
    {"hosted signed in", Peer::loopback, "GET", "/api/no-such-route", Token::header, Backend::hosted_signed_in, 404,
     PASSED_API},
    {"webhook without token", Peer::loopback, "PUT", "/api/webhooks/abc", Token::none, Backend::hosted_signed_out, 405,
     "Methode non autorisee"},
    {"oauth landing", Peer::loopback, "GET", "/auth/callback", Token::none, Backend::local, 302, "Redirection"},
    {"list read with pairing", Peer::loopback, "GET", "/api/agents", Token::pairing_query, Backend::local, 200, LISTED},
    {"lan api", Peer::lan, "GET", "/api/status", Token::header, Backend::local, 403, "Acces refuse"},
    {"lan page", Peer::lan, "GET", "/v3/agents", Token::cookie, Backend::local, 403, "Acces refuse"},
    {"lan public login", Peer::lan, "POST", "/api/auth/login", Token::none, Backend::local, 403, "Acces refuse"},
    {"lan static", Peer::lan, "GET", "/static/app.css", Token::none, Backend::hosted_signed_out, 200, "body{}"},
    {"lan socket.io handshake", Peer::lan, "GET", "/socket.io/?EIO=4&transport=polling", Token::none, Backend::local,
     200, "\"sid\""},
    {"lan webhook", Peer::lan, "POST", "/api/webhooks/abc", Token::none, Backend::hosted_signed_out, 401,
     "Signature invalide"},
    {"lan list without token", Peer::lan, "GET", "/api/agents", Token::none, Backend::local, 403, "Acces refuse"},
    {"lan list with local token", Peer::lan, "GET", "/api/hotkeys", Token::local_query_only, Backend::local, 403,
     "Acces refuse"},
    {"lan list with pairing", Peer::lan, "GET", "/api/agents", Token::pairing_query, Backend::local, 200, LISTED},
    {"lan list pairing one short", Peer::lan, "GET", "/api/agents", Token::short_pairing_query, Backend::local, 403,
     "Acces refuse"},
    {"lan list pairing signed out", Peer::lan, "GET", "/api/agents", Token::pairing_query, Backend::hosted_signed_out,
     401, "Non authentifie"},
    {"lan list post", Peer::lan, "POST", "/api/agents", Token::pairing_query, Backend::local, 403, "Acces refuse"},
};

// GoogleTest builds a new fixture for each test, so the server, token and directories are not
// shared, and a test may add routes or change the mode without undoing it.
class ServerLive : public ::testing::Test {
protected:
    // The namespace is entered before the server starts because a socket belongs to the network
    // namespace it was made in: a server started first would not be reachable at the address kept
    // in lan. An ASSERT that fails here keeps the test body from running.
    void SetUp() override {
        // A network of this case's own, where another machine is a second loopback address;
        // refused, only the cases from another machine need it.
        lan = test::enter_network_namespace(lan_refused);
        // The "lan static" row and the Host cases fetch this file; the row looks for this very
        // text in the body.
        web.write("static/app.css", "body{}");
        // Drawn here and handed to the server, so that requests can carry the right token or one
        // altered in a known way.
        token = random_hex_token(32);
        ServerConfig config;
        config.data_dir = data.path();
        config.web_root = web.path();
        config.local_token = token;
        // Without this, requests to the lan address would fail to connect instead of getting the
        // guard's answer.
        config.listen_all_interfaces = true;
        // Bodies that stop arriving are given up quickly.
        config.request_timeout_ms = 300;
        config.backend_configured = [this] { return backend != Backend::local; };
        // The address given here comes back in AuthStatusAnswersByMode, so the two must change
        // together.
        config.current_user = [this]() -> std::optional<User> {
            if (backend == Backend::hosted_signed_in) return User{"u1", "a@b.fr"};
            return std::nullopt;
        };
        // No value, rather than an empty one, stands for remote control being off: there is then
        // no pairing token to compare with.
        config.pairing_token = [this]() -> std::optional<std::string> {
            if (remote_control_on) return std::string(PAIRING);
            return std::nullopt;
        };
        server = std::make_unique<LocalServer>(config);
        auto chosen = server->start(test::free_loopback_port(), test::FREE_PORT_TRIES);
        ASSERT_TRUE(chosen);
        // May be later than the port asked for, since start() can move on to the next ones;
        // requests and Host headers must use this one.
        port = *chosen;
    }

    // The token with its character at `at` replaced by another hex digit.
    std::string changed_at(std::size_t at) const {
        std::string changed = token;
        // '0' becomes '1' and any other character becomes '0', so the result differs from the
        // token at exactly this place and keeps its length. The index must lie within the token.
        changed[at] = changed[at] == '0' ? '1' : '0';
        return changed;
    }

    // Writes the whole request, with the Host as given. "Connection: close" makes the exchange end
    // with this one answer.
    std::string request_text(const GuardCase& c, const std::string& host) const {
        std::string path = c.path;
        std::string headers = "Host: " + host + "\r\nConnection: close\r\n";
        switch (c.token) {
            case Token::none: break;
            case Token::header: headers += "X-Orbelo-Token: " + token + "\r\n"; break;
            // The right length with the wrong content, so a refusal cannot come from the length
            // alone.
            case Token::wrong_header: headers += "X-Orbelo-Token: " + std::string(64, 'f') + "\r\n"; break;
            case Token::short_header: headers += "X-Orbelo-Token: " + token.substr(0, token.size() - 1) + "\r\n"; break;
            case Token::long_header: headers += "X-Orbelo-Token: " + token + "0\r\n"; break;
            case Token::first_wrong_header: headers += "X-Orbelo-Token: " + changed_at(0) + "\r\n"; break;
            case Token::last_wrong_header: headers += "X-Orbelo-Token: " + changed_at(token.size() - 1) + "\r\n"; break;
            // The token's cookie comes second, after an unrelated one, so the server has to pick
            // it out of the list by name.
            case Token::cookie: headers += "Cookie: theme=dark; orbelo_local=" + token + "\r\n"; break;
            // The query is appended with "?", so a row that uses a query token must have a path
            // without a query of its own, as the present ones do.
            case Token::query:
            case Token::local_query_only: path += "?token=" + token; break;
            case Token::pairing_query: path += std::string("?token=") + PAIRING; break;
            case Token::short_pairing_query:
                // Drops the last character, leaving "0123456789pairin", which must not count as a
                // match.
                path += "?token=" + std::string(PAIRING).substr(0, std::string(PAIRING).size() - 1);
                break;
        }
        // Says that no body follows, so that the server has nothing to wait for on a POST, PUT or
        // DELETE.
        if (std::string(c.method) != "GET") headers += "Content-Length: 0\r\n";
        return std::string(c.method) + " " + path + " HTTP/1.1\r\n" + headers + "\r\n";
    }

    void check(const GuardCase& c, const std::string& lan_addr) {
        SCOPED_TRACE(c.name);
        backend = c.backend;
        // On for all rows, so a refused pairing token is refused by the guard's rules and not
        // because pairing is off; that case has its own test.
        remote_control_on = true;
        const bool from_lan = c.peer == Peer::lan;
        std::string host = (from_lan ? lan_addr : std::string("localhost")) + ":" + std::to_string(port);
        auto reply = from_lan ? raw_http(lan_addr, port, request_text(c, host), lan_addr)
                              : raw_http("127.0.0.1", port, request_text(c, host));
        // A failed ASSERT returns from check() only, so the loop that called it goes on with the
        // next row.
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        // A JSON object with an "error" must match in full. Any other body is searched instead:
        // "body{}" is not JSON, and the agents list is an array, so "[" is looked for in its text.
        if (c.expect) {
            auto doc = parse_json(reply->body);
            if (doc && doc->is_object() && doc->contains("error"))
                EXPECT_EQ((*doc)["error"], c.expect);
            else
                EXPECT_NE(reply->body.find(c.expect), std::string::npos) << reply->body;
        }
        // Checked whatever the status, so refusals and 404s must carry these headers as well as
        // pages do.
        for (const auto& [name, value] : security_headers()) {
            std::string lower = name;
            // The reply's headers are looked up by lower-case name. The cast matters because
            // std::tolower is undefined for a negative char.
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(reply->header(lower), value) << name;
        }
        // A refused origin or token, or a pass on the pairing token, never hands out the local token.
        if ((reply->status == 403 && c.token != Token::query) || c.token == Token::pairing_query) {
            // "delete query only" is a 403 given to the right local token in a query, so nothing
            // is asserted about its cookie. The lan row with that token uses local_query_only,
            // which keeps it under this check. Pairing rows are checked even when they answer 200,
            // since a paired device must not receive the stronger local token.
            EXPECT_FALSE(reply->has_header("set-cookie"));
        }
    }

    // Kept apart: the server writes its run files in data and serves static files from web.
    test::TempDir data, web;
    // lan is empty when the namespace was refused, and lan_refused then holds the reason that the
    // prerequisite check reports.
    std::string lan, lan_refused;
    std::string token;
    // Atomic because the test thread writes these while the server's callbacks read them on other
    // threads.
    std::atomic<Backend> backend{Backend::local};
    std::atomic<bool> remote_control_on{false};
    // Declared after the directories and the state that its callbacks read. Members are destroyed
    // in reverse order, so the server goes first and no callback finds a field already gone.
    std::unique_ptr<LocalServer> server;
    int port = 0;
};

TEST_F(ServerLive, GuardCasesFromLoopback) {
    for (const auto& c : CASES)
        if (c.peer == Peer::loopback) check(c, "");
}

TEST_F(ServerLive, GuardCasesFromAnotherMachine) {
    // Comes before the loop because these rows need the second address, both to connect to and to
    // name in Host.
    ORBELO_REQUIRE_PREREQUISITE(!lan.empty(), lan_refused);
    for (const auto& c : CASES)
        if (c.peer == Peer::lan) check(c, lan);
}

// The same path and token answer 200 in the "list read with pairing" row; only the switch differs,
// so the 403 comes from it.
TEST_F(ServerLive, PairingTokenCountsOnlyWhileRemoteControlIsOn) {
    remote_control_on = false;
    auto reply = raw_http(
        "127.0.0.1", port,
        std::string("GET /api/agents?token=") + PAIRING + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 403);
}

// All these requests come from loopback and only the Host changes, so the name alone decides. The
// foreign names include some that begin like a permitted one, which a prefix comparison would let
// through; LOCALHOST shows that case does not count.
TEST_F(ServerLive, ForeignHostNamesAreRefused) {
    struct HostCase {
        std::string host;
        const char* path;
        int status;
    };
    std::vector<HostCase> cases = {
        {"evil.example:" + std::to_string(port), "/api/auth/status", 403},
        {"127.0.0.1.evil.example", "/api/auth/status", 403},
        {"localhost@evil.example", "/api/auth/status", 403},
        {"LOCALHOST:" + std::to_string(port), "/api/auth/status", 200},
        {"127.0.0.1:" + std::to_string(port), "/api/auth/status", 200},
        {"[::1]:" + std::to_string(port), "/api/auth/status", 200},
        {"evil.example", "/static/app.css", 403},
    };
    // The network address of this machine (here, of the case's namespace) names it too.
    ORBELO_REQUIRE_PREREQUISITE(!lan.empty(), lan_refused);
    // Under the machine's network address even a loopback connection gets what another machine
    // would: the API is refused while static files are served.
    cases.push_back({lan + ":" + std::to_string(port), "/api/auth/status", 403});
    cases.push_back({lan + ":" + std::to_string(port), "/static/app.css", 200});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " " + c.path);
        auto reply =
            raw_http("127.0.0.1", port,
                     std::string("GET ") + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
    }
    // HTTP/1.0 is used because an HTTP/1.1 request without Host is already a bad request (400);
    // this one gets as far as the guard's own 403.
    auto no_host = raw_http("127.0.0.1", port, "GET /api/auth/status HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(no_host);
    EXPECT_EQ(no_host->status, 403);
}

// During start-up's wiring a request that passed the guard waits for it and is then answered
// as after it; the public routes and the guard's refusals answer at once.
TEST_F(ServerLive, DuringTheWiringPassedRequestsWaitForIt) {
    // The gate belongs to the process and not to this server, so it must be open again when the
    // test ends.
    begin_wiring();
    struct Done {
        // Ends the wiring on an early return from a failed ASSERT too. When the test passes this
        // is the second call, after the explicit one below, so end_wiring() has to bear being
        // called twice.
        ~Done() { end_wiring(); }
    } done;
    const std::string head = "Host: localhost:" + std::to_string(port) + "\r\nConnection: close\r\n";
    // launch::async gives the blocking request a thread of its own; a deferred task would not run
    // before get(), and the wait for a waiter below would find none.
    auto waiting = std::async(std::launch::async, [&] {
        return raw_http("127.0.0.1", port,
                        "GET /api/no-such-route HTTP/1.1\r\n" + head + "X-Orbelo-Token: " + token + "\r\n\r\n");
    });
    // Only once the request is counted as waiting is it certain that it passed the guard and is
    // being held. The next two requests are sent after that, while the gate is still closed.
    ASSERT_TRUE(orbelo::test::wait_until([] { return wiring_waiters() > 0; }));
    ASSERT_EQ(wiring_waiters(), 1);
    auto status = raw_http("127.0.0.1", port, "GET /api/auth/status HTTP/1.1\r\n" + head + "\r\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->status, 200);
    auto refused = raw_http("127.0.0.1", port, "GET /api/status HTTP/1.1\r\n" + head + "\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    // Still one: neither the public route nor the refusal joined the waiters, and the first
    // request has not been let go early.
    EXPECT_EQ(wiring_waiters(), 1);
    end_wiring();
    auto reply = waiting.get();
    ASSERT_TRUE(reply);
    // The ordinary 404 of an unknown route, so the held request went on to routing as if it had
    // come after the wiring.
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(parse_json(reply->body).value_or(Json())["error"], "Route introuvable");
}

TEST_F(ServerLive, BootstrapQuerySetsTheCookieOnce) {
    auto first = raw_http("127.0.0.1", port,
                          "GET /?token=" + token + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 302);  // the home page
    // Compared as a whole, attributes and their order included. HttpOnly keeps page scripts from
    // reading the token, SameSite=Strict keeps it out of requests from other sites, and with no
    // expiry it is a session cookie.
    EXPECT_EQ(first->header("set-cookie"), "orbelo_local=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    // Already holding the cookie: nothing set again.
    auto again = raw_http("127.0.0.1", port,
                          "GET /?token=" + token + " HTTP/1.1\r\nHost: localhost\r\nCookie: orbelo_local=" + token +
                              "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_header("set-cookie"));
}

// Each run draws a new token while the browser may still hold the old cookie. A cookie that is
// merely present must not stop the new one from being set; its value has to match.
TEST_F(ServerLive, BootstrapQueryReplacesACookieOfAnEarlierRun) {
    const std::string stale = "Cookie: orbelo_local=" + std::string(64, 'e') + "\r\n";
    auto refused = raw_http("127.0.0.1", port,
                            "GET /v3/agents HTTP/1.1\r\nHost: localhost\r\n" + stale + "Connection: close\r\n\r\n");
    ASSERT_TRUE(refused);
    // The old cookie alone counts as a wrong token, so the page stays closed until the link is
    // opened.
    EXPECT_EQ(refused->status, 403);
    auto link =
        raw_http("127.0.0.1", port,
                 "GET /?token=" + token + " HTTP/1.1\r\nHost: localhost\r\n" + stale + "Connection: close\r\n\r\n");
    ASSERT_TRUE(link);
    // The right token in the query wins over the wrong cookie sent with it. The new cookie has the
    // same name, so it takes the old one's place in the browser.
    EXPECT_EQ(link->status, 302);
    EXPECT_EQ(link->header("set-cookie"), "orbelo_local=" + token + "; HttpOnly; SameSite=Strict; Path=/");
}

TEST_F(ServerLive, AuthStatusAnswersByMode) {
    // A missing reply, or one that is not JSON, becomes a null value, so the comparisons below
    // fail with a readable message.
    auto get = [&] {
        auto reply = raw_http("127.0.0.1", port,
                              "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        return parse_json(reply ? reply->body : "").value_or(Json());
    };
    backend = Backend::local;
    // The whole object is compared, so an added field fails too: "mode" appears in local mode and
    // must be absent when a backend is configured.
    EXPECT_EQ(get(), Json({{"configured", false}, {"authenticated", false}, {"mode", "local"}}));
    backend = Backend::hosted_signed_out;
    EXPECT_EQ(get(), Json({{"configured", true}, {"authenticated", false}}));
    backend = Backend::hosted_signed_in;
    Json signed_in = get();
    EXPECT_EQ(signed_in["user"]["email"], "a@b.fr");
    EXPECT_EQ(signed_in["user"]["is_admin"], false);
}

// A route that counts the requests reaching it and echoes their body.
struct BodySink {
    // Atomic because the route runs on the server's threads while the test reads the count.
    std::atomic<int> reached{0};
    void install(LocalServer& server) {
        // The route keeps a pointer to this sink, so no request may reach it once the sink is
        // gone. The tests read each reply before they return.
        server.app()->router().post("/api/test/echo", [this](Request& r) {
            ++reached;
            return Response::json({{"ok", true}, {"body", r.body}});
        });
    }
};

TEST_F(ServerLive, BodiesThatDoNotArriveWholeNeverReachTheRoute) {
    BodySink sink;
    sink.install(*server);
    // Shared by all cases and complete but for the body's framing, with a valid token, so a 400
    // can only be about the body.
    const std::string head =
        "POST /api/test/echo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-Orbelo-Token: " + token +
        "\r\nContent-Type: application/json\r\n";
    const std::string sixteen = "{\"a\":\"01234567\"}";  // 16 bytes
    ASSERT_EQ(sixteen.size(), 16u);
    // The first case promises 200 bytes and sends 16. Chunk sizes are hexadecimal: "10" is exactly
    // the 16 bytes sent, while "40" announces 64 and leaves 48 missing. A chunked body ends only
    // with its "0" chunk, so the second case is incomplete although its one chunk is whole.
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"short of its length", head + "Content-Length: 200\r\n\r\n" + sixteen, 400},
        {"chunked without its last chunk", head + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + sixteen + "\r\n", 400},
        {"chunk cut short", head + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + sixteen, 400},
        {"whole chunked body", head + "Transfer-Encoding: chunked\r\n\r\n10\r\n" + sixteen + "\r\n0\r\n\r\n", 200},
        {"whole body", head + "Content-Length: 16\r\n\r\n" + sixteen, 200},
    };
    // With the half-close the server sees the end of the data at once. Without it the connection
    // stays open and silent, and the fixture's 300 ms request time-out has to end the wait. Both
    // ways must give the same answers.
    for (bool half_close : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (half_close ? " (client stops sending)" : " (read time-out)"));
            // One sink serves all ten runs, so each looks at the difference and not at the total.
            int before = sink.reached;
            auto reply = raw_http("127.0.0.1", port, c.request, "", 10000, half_close);
            // The 10 s allowed here lie far above the server's 300 ms, so it is the server that
            // gives up first.
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, c.status);
            EXPECT_EQ(sink.reached - before, c.status == 200 ? 1 : 0);
            if (c.status == 200) {
                // The route gets the 16 bytes without the chunk sizes around them, the same as
                // with Content-Length.
                EXPECT_EQ(parse_json(reply->body).value_or(Json())["body"], sixteen);
            }
        }
    }
}

// A repeated Host is refused even when both values agree, while a repeated Content-Length is
// refused only when the values differ. Two lengths would leave it open where the body ends.
TEST_F(ServerLive, RepeatedHostOrDifferentLengthsAreBadRequests) {
    BodySink sink;
    sink.install(*server);
    const std::string start = "POST /api/test/echo HTTP/1.1\r\nX-Orbelo-Token: " + token +
                              "\r\nContent-Type: application/json\r\nConnection: close\r\n";
    struct Case {
        const char* name;
        std::string headers;
        int status;
    } cases[] = {
        {"loopback then foreign host", "Host: localhost\r\nHost: evil.example\r\nContent-Length: 2\r\n", 400},
        {"the same host twice", "Host: localhost\r\nHost: localhost\r\nContent-Length: 2\r\n", 400},
        {"two lengths", "Host: localhost\r\nContent-Length: 2\r\nContent-Length: 3\r\n", 400},
        {"two lengths in one header", "Host: localhost\r\nContent-Length: 2, 3\r\n", 400},
        {"one length repeated", "Host: localhost\r\nContent-Length: 2\r\nContent-Length: 2\r\n", 200},
        {"one of each", "Host: localhost\r\nContent-Length: 2\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int before = sink.reached;
        // The body "{}" is 2 bytes, matching the valid Content-Length; the blank line before it
        // closes the headers.
        auto reply = raw_http("127.0.0.1", port, start + c.headers + "\r\n{}");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status);
        EXPECT_EQ(sink.reached - before, c.status == 200 ? 1 : 0);
    }
    // The Socket.IO layer's requests pass the same check.
    auto sio = raw_http("127.0.0.1", port,
                        "GET /socket.io/?EIO=4&transport=polling HTTP/1.1\r\nHost: localhost\r\n"
                        "Host: evil.example\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(sio);
    // 400 and not the 403 of a foreign name: the answer is about the repeated header.
    EXPECT_EQ(sio->status, 400);
}

TEST_F(ServerLive, RunFilesHoldPortAndTokenOwnerOnly) {
    EXPECT_EQ(test::read_text(data / PORT_FILE), std::to_string(port));
    EXPECT_EQ(test::read_text(data / CSRF_FILE), token);
    struct stat st {};
    ASSERT_EQ(::stat((data / CSRF_FILE).c_str(), &st), 0);
    // The mask keeps the permission bits only; 0600 lets the owner read and write and gives group
    // and others nothing, as these files hold secrets.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((data / SESSION_SECRET_FILE).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The session secret is kept across runs.
    std::string secret = test::read_text(data / SESSION_SECRET_FILE);
    // The server has already made the file, so this call must return what it holds instead of
    // drawing a new secret.
    EXPECT_EQ(load_or_create_session_secret(data.path()), secret);
}

// Holds a listening socket on 127.0.0.1:port for its lifetime.
struct PortHolder {
    int fd = -1;
    // Callers must check fd: it is -1 when the port could not be held, for instance because
    // another process has it.
    explicit PortHolder(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            // Marks the failure for the caller and keeps the destructor from closing the same
            // number again, which could by then belong to another descriptor.
            fd = -1;
        }
    }
    ~PortHolder() {
        if (fd >= 0) ::close(fd);
    }
};

// For tests that start a server by themselves. One directory serves as both data and web root, and
// no callbacks are set, which auth status reports as local mode.
ServerConfig private_config(const test::TempDir& dir) {
    ServerConfig config;
    config.data_dir = dir.path();
    config.web_root = dir.path();
    config.local_token = random_hex_token(32);
    return config;
}

TEST(ServerStart, FallsBackToTheNextFreePort) {
    test::TempDir dir;
    // Two consecutive free ports: hold the first.
    int first = 0;
    std::unique_ptr<PortHolder> held;
    // A port found free can be taken before it is held, hence the retries. A port of 65535 is
    // skipped as it has no successor, and so is one whose successor is busy, since the test
    // expects exactly that one.
    for (int tries = 0; tries < 20 && !held; ++tries) {
        first = test::free_loopback_port();
        if (first >= 65535 || is_port_in_use(first + 1)) continue;
        held = std::make_unique<PortHolder>(first);
        if (held->fd < 0) held.reset();
    }
    ASSERT_TRUE(held);
    // Makes sure that the check start() relies on does see the held port.
    EXPECT_TRUE(is_port_in_use(first));
    LocalServer server(private_config(dir));
    // Two tries cover the held port and the one after it: with 40000 held, the server must end up
    // on 40001.
    auto chosen = server.start(first, 2);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, first + 1);
    // The file names the port really taken, not the one asked for; a client that reads it would
    // otherwise reach the holder.
    EXPECT_EQ(test::read_text(dir / PORT_FILE), std::to_string(first + 1));
    auto reply = raw_http("127.0.0.1", first + 1,
                          "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
}

// Idle, the accept thread sleeps in its long round (no wake-up every 2 s) and still takes
// each connection at once; a stop wakes it, so stopping does not wait for the round to end.
TEST(ServerStart, IdleAcceptThreadSleepsYetAcceptsAndStops) {
    test::TempDir dir;
    auto server = std::make_unique<LocalServer>(private_config(dir));
    auto chosen = server->start(test::free_loopback_port(), test::FREE_PORT_TRIES);
    ASSERT_TRUE(chosen);
    // Polled, because the accept thread needs a moment to go back to sleep after a connection.
    auto asleep = [] { return test::wait_until([] { return idle_listener_count() >= 1; }); };
    ASSERT_TRUE(asleep());
    // Each round starts with the thread asleep again, so each request has to wake it, not just the
    // first.
    for (int round = 0; round < 3; ++round) {
        auto reply = raw_http("127.0.0.1", *chosen,
                              "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(reply) << round;
        EXPECT_EQ(reply->status, 200);
        ASSERT_TRUE(asleep()) << round;
    }
    // Stopped on another thread so that the test can bound the time it takes.
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    // Far below the long round: a stop that waited for it would show here.
    ASSERT_EQ(stopped.wait_for(std::chrono::milliseconds(IDLE_LISTENER_ROUND_MS / 3)), std::future_status::ready);
    // The count covers the whole process; zero shows that the stopped server left no sleeping
    // listener behind.
    EXPECT_EQ(idle_listener_count(), 0);
}

TEST(ServerStart, PortTakenAfterTheCheckFallsBackToo) {
    // Held on another loopback address, the port looks free to the check on 127.0.0.1 but the
    // bind on all interfaces fails: as when another process takes it in between.
    test::TempDir dir;
    int first = 0;
    int fd = -1;
    for (int tries = 0; tries < 20 && fd < 0; ++tries) {
        first = test::free_loopback_port();
        // Same conditions as in the test above: the next port must exist and be free for the
        // fallback to land on it.
        if (first >= 65535 || is_port_in_use(first + 1)) continue;
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(first));
        addr.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ASSERT_GE(fd, 0);
    // The point of the set-up: the port is held and yet the check calls it free. Without this the
    // test would only repeat the ordinary fallback.
    ASSERT_FALSE(is_port_in_use(first));
    ServerConfig config = private_config(dir);
    config.listen_all_interfaces = true;
    LocalServer server(config);
    // The first try passes the check and fails at the bind, and must count as one of the two
    // tries, not as the end of the start.
    auto chosen = server.start(first, 2);
    ::close(fd);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, first + 1);
    EXPECT_EQ(test::read_text(dir / PORT_FILE), std::to_string(first + 1));
}

// The port opens while start-up goes on: a client that connects before the routes are in
// place is held until they are and gets their answer, never CivetWeb's own 404.
TEST(ServerStart, ARequestSentBeforeTheRoutesGetsTheirAnswer) {
    test::TempDir dir;
    LocalServer server(private_config(dir));
    // Returns without promising an open port, so port() is polled until it has a value.
    server.begin(test::free_loopback_port(), test::FREE_PORT_TRIES);
    std::optional<int> port;
    ASSERT_TRUE(test::wait_until([&] { return (port = server.port()).has_value(); }));
    // Listening, but not yet announced.
    EXPECT_FALSE(std::filesystem::exists(dir / PORT_FILE));
    auto early = test::RawConnection::open(*port);
    ASSERT_TRUE(early);
    // Sent in full before serve() is called, so the request is there while no route exists yet.
    ASSERT_TRUE(early->send("GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    // Puts the server into service and returns the same port that was already listening.
    ASSERT_EQ(server.serve(), port);
    auto reply = test::parse_raw_reply(early->read_all(10000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(parse_json(reply->body).value_or(Json()),
              Json({{"configured", false}, {"authenticated", false}, {"mode", "local"}}));
    // Written by now but absent before serve(): whoever waits for the file finds a server whose
    // routes are in place.
    EXPECT_EQ(test::read_text(dir / PORT_FILE), std::to_string(*port));
}

// Stopped before it served, the server lets its held accept thread go and ends.
TEST(ServerStart, StopBeforeServingEnds) {
    test::TempDir dir;
    auto server = std::make_unique<LocalServer>(private_config(dir));
    server->begin(test::free_loopback_port(), test::FREE_PORT_TRIES);
    // Run apart from the test thread, so that a stop that hangs shows as a failed time limit.
    auto stopped = std::async(std::launch::async, [&] { server->stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The port was never announced, so nothing is left that points to a server that has ended.
    EXPECT_FALSE(std::filesystem::exists(dir / PORT_FILE));
}

TEST(ServerStart, NoFreePortWritesNothing) {
    test::TempDir dir;
    int port = test::free_loopback_port();
    PortHolder held(port);
    ASSERT_GE(held.fd, 0);
    LocalServer server(private_config(dir));
    // One try on a port that is held: start() has nowhere else to go and must return no value.
    EXPECT_FALSE(server.start(port, 1));
    EXPECT_FALSE(server.port());
    // Neither file may exist after a failed start, or another program would take the port and
    // token for those of a running server.
    EXPECT_FALSE(std::filesystem::exists(dir / PORT_FILE));
    EXPECT_FALSE(std::filesystem::exists(dir / CSRF_FILE));
}

TEST(LocalToken, SixtyFourLowerHexDrawnOnce) {
    const std::string& t = orbelo_csrf_token();
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The same address, not just the same text: the token is drawn once and callers share that one
    // string.
    EXPECT_EQ(&t, &orbelo_csrf_token());
    // Two draws of 32 random bytes coincide with a chance too small to matter.
    EXPECT_NE(random_hex_token(32), random_hex_token(32));
}

TEST(AdminEmails, SplitAtCommasWithoutTrimming) {
    struct Case {
        const char* env;
        const char* email;
        bool admin;
    } cases[] = {{"", "a@b.fr", false},
                 {"a@b.fr,c@d.fr", "c@d.fr", true},
                 {"a@b.fr, c@d.fr", "c@d.fr", false},
                 {"a@b.fr,,", "a@b.fr", true},
                 {"A@b.fr", "a@b.fr", false}};
    for (const auto& c : cases) {
        ::setenv("ADMIN_EMAILS", c.env, 1);
        // The variable is changed between calls and each result follows it, so it must be read
        // anew and not kept from the first call.
        EXPECT_EQ(is_admin_email(c.email), c.admin) << c.env;
    }
    ::unsetenv("ADMIN_EMAILS");
    // With the variable unset nobody is an admin.
    EXPECT_FALSE(is_admin_email("a@b.fr"));
}

TEST(FeatureFlags, EnabledUnlessSaidOtherwise) {
    test::TempDir dir;
    // There is no settings file yet, and that leaves all four features on.
    auto flags = read_feature_flags(dir.path());
    EXPECT_TRUE(flags.chat && flags.miniapp && flags.artifacts && flags.automation);
    // Covers a real false, a quoted string, a section without "enabled" and, for automation, no
    // section at all. Only the first two turn the feature off.
    dir.write("settings.yaml", "chat:\n  enabled: false\nminiapp:\n  enabled: 'oui'\nartifacts: {}\n");
    // Read again from the same directory: the new file must take effect at once.
    flags = read_feature_flags(dir.path());
    EXPECT_FALSE(flags.chat);
    EXPECT_FALSE(flags.miniapp);  // not a boolean: off
    EXPECT_TRUE(flags.artifacts);
    EXPECT_TRUE(flags.automation);
}

}  // namespace
}  // namespace orbelo::api
