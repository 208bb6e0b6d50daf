// Tool runs against real MCP servers written with the official SDK (tests/peers), the model's
// turns answered by the fake Mistral AI API: which connector a shared tool name runs on, what
// counts as a write, and streamable-HTTP sessions that a server forgets or that it refuses to
// use before they are initialised.
#include <gtest/gtest.h>

#include "agents/run/agent_runner.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "connectors/mcp_client.hpp"
#include "connectors/mcp_peers.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/session/session_state.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "../scripted_model.hpp"

namespace orbelo {
namespace {

using test::call;
using test::done;
using test::stdio_entry;

class ToolRunsLive : public ::testing::Test {
protected:
    void SetUp() override {
        ORBELO_REQUIRE_PREREQUISITE(find_program("node").has_value(), "node");
        ORBELO_REQUIRE_PREREQUISITE(fs::exists(test::peers_dir() / "node_modules/@modelcontextprotocol/sdk"),
                                    "the npm packages of tests/peers");
        fake.start();
    }

    // A client over these connectors and a runner whose model is the fake service.
    void make(const Json& servers) {
        dir.write(".orbelo-mcp.json", Json{{"mcpServers", servers}}.dump());
        MCPClientOptions o;
        o.config_file = dir / ".orbelo-mcp.json";
        o.load_token = [](const std::string&) { return std::nullopt; };
        o.token_file_exists = [](const std::string&) { return false; };
        o.is_verified_builtin = [](const std::string&) { return false; };
        client = std::make_shared<MCPClient>(o);
        MistralProvider::Options p;
        p.base_url = fake.url();
        p.api_key = [] { return Result<std::string>(test::FAKE_MISTRAL_KEY); };
        p.key_configured = [] { return true; };
        p.policy.sleep = [](std::chrono::milliseconds) {};
        AgentRunnerServices s;
        s.state = &state;
        s.tools = mcp_tool_host(client);
        s.llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::make_unique<MistralProvider>(p));
        s.resolve_model = [](const Agent&) { return ModelChoice{LLMClient::MODEL, "high"}; };
        s.notify = [this](const std::string& t, const std::string& m) { notices.push_back(t + "|" + m); };
        runner = std::make_unique<AgentRunner>(std::move(s));
    }

    Agent agent(const std::string& id, std::vector<std::string> mcps, const std::string& write_mode = "auto") {
        Agent a;
        a.id = id;
        a.name = id;
        a.mcps = std::move(mcps);
        a.write_mode = write_mode;
        a.max_writes = 5;
        a.max_retries = 3;
        return a;
    }

    // One run whose model calls these tools in turn, then answers "fini".
    std::vector<std::string> run(const Agent& a, const std::vector<std::pair<std::string, Json>>& tools) {
        for (const auto& [tool, params] : tools) fake.push_chat_text(call(tool, params));
        fake.push_chat_text(done("fini"));
        RunCancel cancel(&state);
        auto outcome = runner->run_agent("fais-le", a, true, cancel);
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
        if (!outcome || !outcome->results) return {};
        return *outcome->results;
    }

    // The text the model was shown at its last turn.
    std::string last_prompt() {
        auto requests = fake.requests_to("/v1/chat/completions");
        return requests.empty() ? std::string() : requests.back().body;
    }

    test::TempDir dir;
    test::FakeMistral fake;
    SessionState state;
    std::shared_ptr<MCPClient> client;
    std::unique_ptr<AgentRunner> runner;
    std::vector<std::string> notices;
};

TEST_F(ToolRunsLive, ASharedToolNameRunsOnTheAgentsOwnConnector) {
    make({{"alpha", stdio_entry({test::test_server_script(), "stdio", "alpha"})},
          {"beta", stdio_entry({test::test_server_script(), "stdio", "beta"})}});
    // Another agent connected beta last; it owns the name for the client as a whole.
    ASSERT_TRUE(client->ensure_servers({"alpha", "beta"}).value().all_connected);
    Agent a = agent("agent-a", {"alpha"});
    // beta's policy refuses writes: it must not apply to a's writes on alpha.
    a.mcp_permissions = Json{{"beta", {{"write_mode", "none"}}}};
    EXPECT_EQ(run(a, {{"shared_tool", Json::object()}, {"add_entry", {{"text", "x"}}}}),
              (std::vector<std::string>{"from alpha", "added by alpha"}));
    Agent b = agent("agent-b", {"beta"}, "auto");
    EXPECT_EQ(run(b, {{"shared_tool", Json::object()}}), std::vector<std::string>{"from beta"});
    // A tool no connector of the agent offers does not run elsewhere.
    make({{"alpha", stdio_entry({test::test_server_script(), "stdio", "alpha"})},
          {"notes", stdio_entry({(test::peers_dir() / "mcp_write_server.mjs").string()},
                                Json{{"NOTES_FILE", (dir / "notes.txt").string()}})}});
    ASSERT_TRUE(client->ensure_servers({"alpha", "notes"}).value().all_connected);
    auto results = run(agent("agent-a", {"alpha"}), {{"list_notes", Json::object()}});
    ASSERT_FALSE(results.empty());
    EXPECT_TRUE(results.front().starts_with("Error: Unknown tool 'list_notes'")) << results.front();
}

TEST_F(ToolRunsLive, AReadOnlyRunReportRunsForAReadOnlyAgent) {
    const auto notes = dir / "notes.txt";
    write_file_atomic(notes, "première\n");
    make({{"notes", stdio_entry({(test::peers_dir() / "mcp_write_server.mjs").string()},
                                Json{{"NOTES_FILE", notes.string()}})}});
    Agent reader = agent("lecteur", {"notes"}, "none");
    EXPECT_EQ(run(reader, {{"run_report", Json::object()}}), std::vector<std::string>{"Rapport : 1 note(s)"});
    // A write prefix and a destructive hint are still refused.
    EXPECT_EQ(run(reader, {{"add_note", {{"text", "x"}}}, {"tidy", Json::object()}}),
              (std::vector<std::string>{"Action bloquée : notes est en lecture seule.",
                                        "Action bloquée : notes est en lecture seule."}));
    EXPECT_EQ(read_file(notes).value_or(""), "première\n");
}

TEST_F(ToolRunsLive, StreamableHttpSessionsThroughAgentRuns) {
    auto forgetful = test::start_http_peer(test::session_server_script(), {}, {{"MCP_SESSION_MODE", "forgetful"}});
    auto strict = test::start_http_peer(test::session_server_script(), {}, {{"MCP_SESSION_MODE", "strict"}});
    ASSERT_NE(forgetful.port, 0);
    ASSERT_NE(strict.port, 0);
    make({{"forgetful", {{"url", forgetful.url()}, {"type", "http"}}},
          {"strict", {{"url", strict.url()}, {"type", "http"}}}});
    Agent a = agent("sessions", {"forgetful"});
    EXPECT_EQ(run(a, {{"forget", Json::object()}}), std::vector<std::string>{"sessions oubliées"});
    // The next run finds the session forgotten: a new one, and the call goes through.
    EXPECT_EQ(run(a, {{"echo", {{"text", "encore"}}}}), std::vector<std::string>{"écho: encore"});
    // A server that refuses requests before its session is initialised serves the run.
    EXPECT_EQ(run(agent("strict", {"strict"}), {{"echo", {{"text", "ok"}}}}), std::vector<std::string>{"écho: ok"});
    EXPECT_NE(last_prompt().find("echo"), std::string::npos) << "the model saw the strict server's tools";
    for (const auto& n : notices) EXPECT_EQ(n.find("Connecteurs indisponibles"), std::string::npos) << n;
    client->stop();
}

}  // namespace
}  // namespace orbelo
