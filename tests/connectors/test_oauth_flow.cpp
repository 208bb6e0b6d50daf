/*
 * Runs whole OAuth sign-ins against a fake server on the loopback address. start_auth begins a
 * flow that goes on in the background, calls open_browser with the authorisation address and waits
 * for the callback on its port; Browser stands in there and follows the redirect back. poll_auth
 * then gives the outcome, and the tests check it along with the token files, the page shown and
 * the requests the server received. Tests steer a flow by setting switches on the server, the
 * browser hook or the options before start_auth.
 */
#include "connectors/oauth_flow.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "connector_test_env.hpp"
#include "connectors/token_stores.hpp"
#include "fakes/fake_oauth.hpp"
#include "support/env_guard.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using test::EnvGuard;
using test::TempDir;

// The redirect itself is wanted, so this relies on http_request handing back the answer instead of
// following it. A failed request gives an empty string.
std::string location_of(const std::string& url) {
    HttpRequest r;
    r.url = url;
    auto res = http_request(r);
    return res ? res->header("location") : std::string();
}

// Plays the browser: follows the authorisation page to the loopback callback and keeps the
// page shown there.
struct Browser {
    std::mutex mutex;
    std::vector<std::string> opened;
    long callback_status = 0;
    std::string callback_page;
    std::function<std::string(std::string)> rewrite = [](std::string s) { return s; };

    bool open(const std::string& url) {
        std::string callback = rewrite(location_of(url));
        // Swaps the first 16 characters, scheme and host name, for the numeric loopback address
        // and keeps the port and query, so what localhost resolves to has no influence. The prefix
        // is cut by length, not checked.
        callback.replace(0, std::string("http://localhost").size(), "http://127.0.0.1");
        HttpRequest r;
        r.url = callback;
        auto res = http_request(r);
        // Only the recording is locked: the request is made before, so two flows that open at once
        // do not wait for each other's answer.
        std::lock_guard lock(mutex);
        opened.push_back(url);
        if (res) {
            callback_status = res->status;
            callback_page = res->body;
        }
        // Says that a browser opened, not that the sign-in worked; the flow learns that from the
        // callback.
        return true;
    }
};

class OAuthFlowTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard env;
    test::FakeOAuthServer server;
    Browser browser;
    int port = test::free_loopback_port();

    void SetUp() override {
        test::shared_data_dir();
        env.set("HOME", dir.path().string());
        server.start();
    }

    OAuthFlowOptions options() {
        OAuthFlowOptions o;
        o.callback_port = port;
        o.callback_timeout = 20s;
        // The callback keeps a pointer to the fixture, which outlives the flows because each test
        // holds its OAuthFlows as a local.
        o.open_browser = [this](const std::string& url) { return browser.open(url); };
        return o;
    }

    // A finished flow gives its outcome to one poll only, so the answer that ended the wait is
    // kept and returned; polling again here would lose it. If the wait runs out, the status
    // returned matches none that the tests expect.
    static Json wait_done(OAuthFlows& flows, const std::string& id) {
        Json p;
        if (test::wait_until([&] {
                p = flows.poll_auth(id);
                return p["status"] != "pending";
            }))
            return p;
        return Json{{"status", "still pending"}};
    }
};

TEST(OAuthPkce, ChallengeMatchesTheRfcExampleAndStatesDiffer) {
    EXPECT_EQ(pkce_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    std::string v = pkce_verifier();
    // 43 is the length of 32 bytes in base64url without padding: 256 bits at 6 a character,
    // rounded up. The alphabet check below also rules out padding.
    EXPECT_EQ(v.size(), 43u);
    EXPECT_EQ(v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(oauth_random_state(), oauth_random_state());
    EXPECT_EQ(resource_metadata_hint(R"(Bearer error="x", resource_metadata="https://a/b")"), "https://a/b");
    EXPECT_EQ(resource_metadata_hint("Bearer realm=x"), "");
    EXPECT_EQ(oauth_callback_url(), "http://localhost:19284/callback");
}

TEST_F(OAuthFlowTest, SignInStoresTheTokenAndTheRegistration) {
    OAuthFlows flows(options());
    Json started = flows.start_auth("remote", server.mcp_url());
    EXPECT_EQ(
        started,
        Json({{"ok", true}, {"poll", true}, {"instructions", "Completez l'authentification dans votre navigateur"}}));
    Json done = wait_done(flows, "remote");
    EXPECT_EQ(done, Json({{"status", "success"}, {"message", "Authentification reussie"}}));
    EXPECT_EQ(browser.callback_status, 200);
    EXPECT_EQ(browser.callback_page,
              "<html><body><h2>Connexion reussie !</h2><p>Vous pouvez fermer cette page et "
              "retourner dans Orbelo.</p></body></html>");
    EXPECT_EQ(load_token("remote"), "access-code-1");
    EXPECT_TRUE(has_valid_token("remote"));
    auto stored = Json::parse(*read_file(token_dir() / "remote.json"));
    EXPECT_EQ(stored.value("token_url", ""), server.url() + "/auth/token");
    auto client_file = token_dir() / "remote_client.json";
    EXPECT_EQ(Json::parse(*read_file(client_file))["client_id"], "client-1");
    // The mask keeps the read, write and execute bits of owner, group and others, so the equality
    // fails if anyone but the owner has access.
    EXPECT_EQ(fs::status(client_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The token is sent only to the origin it was issued for.
    EXPECT_EQ(load_token_for("remote", server.url() + "/other"), "access-code-1");
    EXPECT_EQ(load_token_for("remote", "https://elsewhere.example/mcp"), std::nullopt);
    // The finished flow's answer was given once; then the stored token answers.
    EXPECT_EQ(flows.poll_auth("remote"), Json({{"status", "success"}, {"message", "Deja connecte"}}));
    // The new token opened a session and listed the tools, as the MCP client will.
    std::vector<std::string> with_token;
    // The sign-in also makes requests without the token, so the filter keeps only the posts that
    // carry it; comparing whole vectors then checks their order too.
    for (const auto& r : server.requests())
        if (r.method == "POST" && r.path == "/mcp" && r.header("Authorization") == "Bearer access-code-1")
            with_token.push_back(Json::parse(r.body).value("method", ""));
    EXPECT_EQ(with_token, (std::vector<std::string>{"initialize", "notifications/initialized", "tools/list"}));

    // A second sign-in reuses the registration.
    flows.start_auth("remote", server.mcp_url());
    EXPECT_EQ(wait_done(flows, "remote")["status"], "success");
    EXPECT_EQ(server.registrations(), 1);
    // The last address opened is the second sign-in's, so client-1 there shows that the stored
    // registration was used again.
    auto authorize = browser.opened.back();
    EXPECT_NE(authorize.find("code_challenge_method=S256"), std::string::npos);
    EXPECT_NE(authorize.find("client_id=client-1"), std::string::npos);
}

TEST_F(OAuthFlowTest, FailuresEndTheFlowWithTheirReason) {
    // The two cases differ in the page: a refused consent is answered with 400, while a callback
    // with its code cut off gets a 200 page although the flow still ends in error.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
        long page_status;
    } cases[] = {
        {"refused consent", [&] { server.consent_given = false; }, "Autorisation refusée : access_denied", 400},
        {"no code", [&] { browser.rewrite = [](std::string s) { return s.substr(0, s.find("&code=")); }; },
         "No authorization code received", 200},
    };
    for (auto& c : cases) {
        server.consent_given = true;
        browser.rewrite = [](std::string s) { return s; };
        c.arrange();
        OAuthFlows flows(options());
        ASSERT_EQ(flows.start_auth("remote", server.mcp_url())["ok"], true);
        EXPECT_EQ(wait_done(flows, "remote"), Json({{"status", "error"}, {"message", c.message}})) << c.name;
        EXPECT_EQ(browser.callback_status, c.page_status) << c.name;
        EXPECT_EQ(flows.poll_auth("remote"), Json({{"status", "error"}, {"message", "Aucun flow en cours"}}));
    }
    EXPECT_FALSE(has_valid_token("remote"));
}

TEST_F(OAuthFlowTest, EachFailureEndsTheFlowWithItsOwnMessageAndNoToken) {
    struct Case {
        const char* name;
        std::function<void(OAuthFlowOptions&)> arrange;
        std::string message;  // the whole message, or its start when it ends with "…"
        bool browser_opened;
    };
    int held_fd = -1;
    // Order matters: the cases share the id remote, and a client stored by an earlier flow could
    // be reused without registering again, so a refused registration placed later might not be
    // met.
    const std::vector<Case> cases = {
        {"registration refused", [&](OAuthFlowOptions&) { server.registration_refused = true; },
         "Enregistrement du client refusé (HTTP 400)", false},
        {"the browser does not open",
         [&](OAuthFlowOptions& o) { o.open_browser = [](const std::string&) { return false; }; },
         "Impossible d'ouvrir le navigateur", false},
        {"code exchange refused", [&](OAuthFlowOptions&) { server.exchange_refused = true; },
         "Échange du code refusé (HTTP 400)", true},
        {"the server refuses the new token", [&](OAuthFlowOptions&) { server.token_refused = true; },
         "Le serveur MCP refuse le jeton : …", true},
        {"the callback port is taken",
         [&](OAuthFlowOptions&) {
             held_fd = ::socket(AF_INET, SOCK_STREAM, 0);
             int one = 1;
             ::setsockopt(held_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
             sockaddr_in a{};
             a.sin_family = AF_INET;
             a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
             a.sin_port = htons(static_cast<uint16_t>(port));
             ASSERT_EQ(::bind(held_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
             // The socket has to listen, not just bind: on Linux, two sockets with SO_REUSEADDR
             // may share a port while neither is listening.
             ASSERT_EQ(::listen(held_fd, 1), 0);
         },
         "Port de rappel " + std::to_string(port) + " indisponible", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.registration_refused = server.exchange_refused = server.token_refused = false;
        browser.opened.clear();
        OAuthFlowOptions o = options();
        c.arrange(o);
        OAuthFlows flows(o);
        // Even a taken port or a refused registration lets start_auth answer ok; the failure shows
        // only in the poll.
        ASSERT_EQ(flows.start_auth("remote", server.mcp_url())["ok"], true);
        Json done = wait_done(flows, "remote");
        EXPECT_EQ(done["status"], "error");
        const std::string message = done.value("message", "");
        // A trailing … marks a prefix: it is cut off by its size in bytes (three in UTF-8), and
        // the message has to start with what is left.
        if (c.message.ends_with("…"))
            EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - std::string("…").size())))
                << message;
        else
            EXPECT_EQ(message, c.message);
        EXPECT_EQ(!browser.opened.empty(), c.browser_opened);
        // Nothing says connected afterwards.
        EXPECT_FALSE(has_valid_token("remote"));
        EXPECT_EQ(flows.poll_auth("remote"), Json({{"status", "error"}, {"message", "Aucun flow en cours"}}));
        if (held_fd >= 0) {
            ::close(held_fd);
            held_fd = -1;
        }
    }
}

TEST_F(OAuthFlowTest, TwoConnectorsSignInAtOnceThroughTheOneCallbackPort) {
    OAuthFlows flows(options());
    ASSERT_EQ(flows.start_auth("crm", server.mcp_url())["ok"], true);
    ASSERT_EQ(flows.start_auth("docs", server.mcp_url())["ok"], true);
    // The limit is one flow for each connector: docs is refused a second time while crm and docs
    // run side by side.
    EXPECT_EQ(flows.start_auth("docs", server.mcp_url()),
              Json({{"ok", false}, {"error", "Flow OAuth deja en cours pour ce MCP"}}));
    EXPECT_EQ(wait_done(flows, "crm")["status"], "success");
    EXPECT_EQ(wait_done(flows, "docs")["status"], "success");
    auto crm = load_token("crm"), docs = load_token("docs");
    ASSERT_TRUE(crm && docs);
    EXPECT_NE(*crm, *docs) << "each flow kept the code of its own callback";
}

TEST_F(OAuthFlowTest, AWrongStateIsRefusedAndTheFlowKeepsWaiting) {
    server.forged_state = "forged";
    OAuthFlowOptions o = options();
    o.callback_timeout = 1s;  // the flow ends by itself once the forged callback is refused
    OAuthFlows flows(o);
    ASSERT_EQ(flows.start_auth("remote", server.mcp_url())["ok"], true);
    EXPECT_EQ(flows.start_auth("remote", server.mcp_url()),
              Json({{"ok", false}, {"error", "Flow OAuth deja en cours pour ce MCP"}}));
    Json done = wait_done(flows, "remote");
    EXPECT_EQ(browser.callback_status, 400);
    EXPECT_NE(browser.callback_page.find("Echec de la connexion"), std::string::npos);
    // The forged callback gets a 400 page, yet the flow ends with the timeout message: the wrong
    // state neither finished the flow nor failed it.
    EXPECT_EQ(done, Json({{"status", "error"}, {"message", "Délai d'authentification dépassé"}}));
}

TEST_F(OAuthFlowTest, MissingMetadataFallsBackToTheDefaultAddresses) {
    server.metadata_available = false;
    OAuthFlows flows(options());
    flows.start_auth("remote", server.mcp_url());
    EXPECT_EQ(wait_done(flows, "remote")["status"], "success");
    auto stored = Json::parse(*read_file(token_dir() / "remote.json"));
    // With metadata the path is /auth/token; the plain /token is the default built from the
    // server's address.
    EXPECT_EQ(stored.value("token_url", ""), server.url() + "/token");
}

TEST_F(OAuthFlowTest, BadInputIsRefusedAtOnce) {
    OAuthFlows flows(options());
    // Ids become file names such as remote.json in the token folder, so ../x would name a file
    // outside it. Both refusals come straight from start_auth, with no flow to poll.
    EXPECT_EQ(flows.start_auth("../x", server.mcp_url())["ok"], false);
    EXPECT_EQ(flows.start_auth("remote", "file:///etc/passwd")["ok"], false);
    EXPECT_EQ(flows.poll_auth("never"), Json({{"status", "error"}, {"message", "Aucun flow en cours"}}));
}

}  // namespace
}  // namespace orbelo
