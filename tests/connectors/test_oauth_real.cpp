// Remote-connector sign-in against a real authorization server: a streamable-HTTP MCP server
// built with the official SDK and protected by the SDK's own OAuth support
// (tests/peers/mcp_oauth_server.mjs). The user's browser is headless Chromium, started by a
// stand-in xdg-open on PATH (tests/peers/consent_browser.mjs), which presses the consent
// page's button. Then the MCP client lists the server's tools with the stored token, and
// refreshes it when the server refuses it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/process.hpp"
#include "connectors/mcp_client.hpp"
#include "connectors/mcp_peers.hpp"
#include "connectors/oauth_flow.hpp"
#include "connectors/token_stores.hpp"
#include "support/env_guard.hpp"
#include "support/prerequisite.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;

constexpr auto BOUND = 120s;

const char* CHROMIUM = "/usr/bin/chromium";

class OAuthRealTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::EnvGuard env;
    std::unique_ptr<ChildProcess> server;
    int port = 0;
    int callback_port = 0;

    void SetUp() override {
        const char* chromium = std::getenv("CHROMIUM");
        ORBELO_REQUIRE_PREREQUISITE(fs::exists(chromium ? chromium : CHROMIUM), "Chromium absent");
        ORBELO_REQUIRE_PREREQUISITE(find_program("node").has_value(), "node absent");
        env.set("HOME", (dir / "home").string());
        fs::create_directories(dir / "home");
        auto node = find_program("node");
        env.set("PATH", (dir / "bin").string() + ":" + std::getenv("PATH"));

        ProcessOptions o;
        o.argv = {node->string(), (test::peers_dir() / "mcp_oauth_server.mjs").string()};
        o.cwd = test::peers_dir();
        o.env = base_child_environment();
        o.stderr_mode = OutputMode::inherit;
        auto c = ChildProcess::spawn(o);
        ASSERT_TRUE(c) << c.error().message;
        server = std::move(*c);
        auto line = server->read_line(30s);
        ASSERT_TRUE(line && line->starts_with("PORT ")) << (line ? *line : "no line");
        port = std::stoi(line->substr(5));
        callback_port = test::free_loopback_port();
    }

    // The stand-in xdg-open: children get an environment of their own, so what the browser
    // needs is written into the script.
    void browser_will(const std::string& consent) {
        const char* chromium = std::getenv("CHROMIUM");
        dir.write("bin/xdg-open",
                  "#!/bin/sh\nOAUTH_CONSENT='" + consent + "' OAUTH_RESULT_FILE='" + (dir / "browser.json").string() +
                      "' CHROMIUM='" + std::string(chromium ? chromium : CHROMIUM) + "' exec '" +
                      find_program("node")->string() + "' '" + (test::peers_dir() / "consent_browser.mjs").string() +
                      "' \"$1\" >> '" + (dir / "browser.log").string() + "' 2>&1\n");
        fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
    }

    void TearDown() override {
        if (server) server->stop(PROCESS_KILL_GRACE);
    }

    std::string mcp_url() const { return "http://localhost:" + std::to_string(port) + "/mcp"; }

    OAuthFlowOptions flow_options() const {
        OAuthFlowOptions o;
        o.callback_port = callback_port;
        o.callback_timeout = BOUND;
        return o;
    }

    Json wait_until_done(OAuthFlows& flows, const std::string& id) {
        Json r;
        if (test::wait_until(
                [&] {
                    r = flows.poll_auth(id);
                    return r["status"] != "pending";
                },
                BOUND))
            return r;
        return Json{{"status", "timeout"}};
    }

    Json browser_result() {
        if (test::wait_until([&] { return fs::exists(dir / "browser.json"); }, BOUND))
            return Json::parse(test::read_text(dir / "browser.json"));
        return Json{{"status", -1}, {"text", test::read_text(dir / "browser.log")}};
    }

    bool callback_listening() {
        return test::wait_until(
            [&] {
                return test::raw_http("127.0.0.1", callback_port,
                                      "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                    .has_value();
            },
            BOUND);
    }

    Json control(const std::string& method, const std::string& path) {
        auto r = test::raw_http("127.0.0.1", port,
                                method + " " + path +
                                    " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n"
                                    "Connection: close\r\n\r\n");
        return r ? Json::parse(r->body) : Json();
    }

    MCPClientOptions client_options() {
        dir.write(".orbelo-mcp.json",
                  Json{{"mcpServers", {{"secure-crm", {{"url", mcp_url()}, {"type", "http"}}}}}}.dump());
        MCPClientOptions o;
        o.config_file = dir / ".orbelo-mcp.json";
        o.is_verified_builtin = [](const std::string&) { return false; };
        return o;
    }
};

TEST_F(OAuthRealTest, ConsentGivenSignsInAndTheClientUsesTheToken) {
    browser_will("approve");
    OAuthFlows flows(flow_options());
    Json started = flows.start_auth("secure-crm", mcp_url());
    ASSERT_EQ(started["ok"], true) << started.dump();

    // Before the browser comes back, a planted callback with a state of its own is refused.
    ASSERT_TRUE(callback_listening());
    auto planted = test::raw_http("127.0.0.1", callback_port,
                                  "GET /callback?code=vole&state=pas-le-bon HTTP/1.1\r\n"
                                  "Host: localhost\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(planted);
    EXPECT_EQ(planted->status, 400);
    EXPECT_NE(planted->body.find("Echec de la connexion"), std::string::npos);

    Json done = wait_until_done(flows, "secure-crm");
    Json page = browser_result();
    ASSERT_EQ(done["status"], "success") << done.dump() << " " << page.dump();
    EXPECT_EQ(page["status"], 200) << page.dump();
    EXPECT_NE(page["text"].get<std::string>().find("Connexion reussie"), std::string::npos);
    EXPECT_TRUE(fs::exists(dir / "home/.orbelo/tokens/secure-crm_client.json"));
    auto token = load_token_for("secure-crm", mcp_url());
    ASSERT_TRUE(token);

    {
        MCPClient client(client_options());
        auto r = client.ensure_servers({"secure-crm"});
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->all_connected) << (r->reasons.empty() ? "" : r->reasons.begin()->second);
        auto tools = client.get_available_tools({"secure-crm"});
        ASSERT_EQ(tools.size(), 1u);
        EXPECT_EQ(tools[0].name, "whoami");
        client.stop();
    }

    // The server stops taking the token before the client expects it: one 401, a refresh at
    // the discovered token endpoint, and the connection goes through with the new token.
    control("POST", "/__control/expire-access");
    {
        MCPClient client(client_options());
        auto r = client.ensure_servers({"secure-crm"});
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->all_connected) << (r->reasons.empty() ? "" : r->reasons.begin()->second);
        client.stop();
    }
    Json counters = control("GET", "/__control/counters");
    EXPECT_EQ(counters["refreshed"], 1) << counters.dump();
    auto renewed = load_token_for("secure-crm", mcp_url());
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, *token);
    // The token is bound to this server's origin: the same connector at another address
    // gets nothing.
    EXPECT_FALSE(load_token_for("secure-crm", "http://127.0.0.1:" + std::to_string(port) + "/mcp"));
}

TEST_F(OAuthRealTest, RefusedConsentShowsTheErrorPageAndFailsTheFlow) {
    browser_will("deny");
    OAuthFlows flows(flow_options());
    ASSERT_EQ(flows.start_auth("secure-crm", mcp_url())["ok"], true);
    Json done = wait_until_done(flows, "secure-crm");
    Json page = browser_result();
    EXPECT_EQ(done["status"], "error") << done.dump();
    EXPECT_EQ(page["status"], 400) << page.dump();
    EXPECT_NE(page["text"].get<std::string>().find("Echec de la connexion"), std::string::npos) << page.dump();
    EXPECT_FALSE(load_token_for("secure-crm", mcp_url()));
    EXPECT_FALSE(has_valid_token("secure-crm"));
}

}  // namespace
}  // namespace orbelo
