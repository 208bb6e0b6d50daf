// The MCP client runtime against real MCP servers from npm: server-everything and a small
// server written with the official SDK (tests/peers/mcp_test_server.mjs).
#include "connectors/mcp_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "base/http_client.hpp"
#include "base/process.hpp"
#include "connectors/mcp_peers.hpp"
#include "support/env_guard.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using test::stdio_entry;

// Checks the MCP client end to end against real child processes and loopback HTTP servers. Each
// test hands options() a map of connector entries, replaces the hooks it studies, builds an
// MCPClient from the result and connects with ensure_servers before calling tools. What the client
// passes to a connector is read back through tools that report it, through event files or through
// /proc. Idle time runs on the fixture's clock, while call and handshake limits run on real time,
// so those tests use short limits or a stop check.
class McpClientTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Seconds handed to the client by options(). A test moves it by hand to make a connector idle
    // for hours without waiting. It is atomic because some tests use one client from several
    // threads.
    std::atomic<double> clock{1000.0};

    // Writes the configuration file anew on each call, so a second call in one test replaces what
    // the first wrote. Every credential hook starts out closed or returns a fixed fake value, and
    // a test opens just the ones it needs. The clock hook captures the fixture, so the options
    // must not outlive it.
    MCPClientOptions options(const Json& servers) {
        dir.write(".orbelo-mcp.json", Json{{"mcpServers", servers}}.dump(2));
        MCPClientOptions o;
        o.config_file = dir / ".orbelo-mcp.json";
        o.load_token = [](const std::string&) { return std::nullopt; };
        o.token_file_exists = [](const std::string&) { return false; };
        // Never the token store of the home folder: a refused token has nothing fresher here.
        o.refresh_token = [](const std::string&) { return std::nullopt; };
        // Recognisable fake values: a test can look for them in a child's environment and tell
        // exactly which credential reached it.
        o.load_ms365_token = [] { return std::optional<std::string>("ms-token"); };
        o.fernet_key = [] { return Result<std::string>("fernet-key"); };
        o.is_verified_builtin = [](const std::string&) { return false; };
        o.is_verified_connector = [](const std::string&) { return false; };
        o.provider_key = [](const std::string&) { return std::nullopt; };
        o.program_value = [](const std::string&) { return std::nullopt; };
        o.clock = [this] { return clock.load(); };
        return o;
    }
};

// The name given here comes back in the answer of shared_tool ("from alpha"), which lets a test
// tell which process answered.
Json test_server(const std::string& name) { return stdio_entry({test::test_server_script(), "stdio", name}); }

TEST_F(McpClientTest, EverythingOverStdioListsAndCallsTools) {
    MCPClient client(options({{"everything", stdio_entry({test::everything_script(), "stdio"})}}));
    // Asking for no connector at all succeeds and counts as all connected.
    auto empty = client.ensure_servers({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->all_connected);
    EXPECT_TRUE(empty->failed.empty());

    auto r = client.ensure_servers({"everything"});
    ASSERT_TRUE(r) << r.error().detail;
    ASSERT_TRUE(r->all_connected);
    auto tools = client.get_available_tools();
    auto has = [&](const std::string& n) {
        return std::any_of(tools.begin(), tools.end(), [&](const ToolSchema& t) { return t.name == n; });
    };
    EXPECT_TRUE(has("echo"));
    EXPECT_TRUE(has("get-sum"));
    EXPECT_EQ(client.get_tool_server("echo"), "everything");

    auto echo = client.execute_tool("echo", Json{{"message", "bonjour é"}});
    // A Result with a value means only that there is an answer to show, and that answer can itself
    // be a text starting with "Error". The Result's own error is kept for calls that got none:
    // time-out, cancellation, client not started.
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, "Echo: bonjour é");
    auto sum = client.execute_tool("get-sum", Json{{"a", 2}, {"b", 3}});
    ASSERT_TRUE(sum);
    // Only the digit is looked for, since the wording around 2 + 3 = 5 belongs to the npm server.
    EXPECT_NE(sum->find('5'), std::string::npos);
    // Arguments the tool's schema refuses come back flagged as an error.
    auto bad = client.execute_tool("get-sum", Json{{"a", "x"}});
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->starts_with("Error")) << *bad;
    auto unknown = client.execute_tool("nope", Json::object());
    ASSERT_TRUE(unknown);
    // The middle of this message lists the server's tool names, so the test compares just its two
    // ends.
    EXPECT_TRUE(unknown->starts_with("Error: Unknown tool 'nope'. Available: ['")) << *unknown;
    EXPECT_TRUE(unknown->ends_with("']...")) << *unknown;

    // A long-running tool hits the limit of its call; the connector stays usable.
    auto slow = client.execute_tool("trigger-long-running-operation", Json{{"duration", 60}, {"steps", 2}}, 1500ms);
    // The operation asks for 60 seconds and the call allows 1500 ms, so the call ends on its own
    // limit, which the message gives in seconds as 1.5s.
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
    EXPECT_EQ(slow.error().message, "MCP operation timed out after 1.5s");
    auto again = client.execute_tool("echo", Json{{"message", "encore"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "Echo: encore");

    client.stop();
    EXPECT_FALSE(client.started());
    // A stopped client does not reconnect by itself on a tool call; only ensure_servers brings it
    // back.
    auto after = client.execute_tool("echo", Json{{"message", "x"}});
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "MCP not started. Call start() first.");
    // A stopped client starts again on the next ensure_servers with the configuration it read.
    auto back = client.ensure_servers({"everything"});
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->all_connected);
}

TEST_F(McpClientTest, ChildEnvironmentIsBuiltFromAnAllowList) {
    test::EnvGuard env;
    // The first variable is named nowhere in the entry and must not reach the child. The second is
    // named by WITH_REF, which tests whether a reference can pull it in.
    env.set("ORBELO_TEST_SECRET_TOKEN", "leak").set("ORBELO_TEST_REF", "expanded");
    Json e = stdio_entry({test::everything_script(), "stdio"}, Json{{"FROM_ENTRY", "plain"},
                                                                    {"WITH_REF", "x-${ORBELO_TEST_REF}-y"},
                                                                    {"UNKNOWN_REF", "${ORBELO_TEST_NOT_SET}"}});
    // Ids that would get the encryption key and the Microsoft token if they were verified
    // built-ins; here they are user entries.
    auto o = options({{"orbelo-gmail", e}, {"ms365", e}});
    MCPClient client(o);
    auto r = client.ensure_servers({"orbelo-gmail"});
    ASSERT_TRUE(r && r->all_connected);
    // get-env answers with the child's own environment as JSON, so the checks below see what the
    // process really received, not what the client meant to send.
    auto text = client.execute_tool("get-env", Json::object());
    ASSERT_TRUE(text);
    auto vars = parse_json(*text);
    ASSERT_TRUE(vars) << *text;
    EXPECT_EQ(json_string(*vars, "FROM_ENTRY"), "plain");
    // The reference stays as written because the entry does not define that name and the fixture's
    // program_value hook returns nothing, even though the variable is set in this process.
    EXPECT_EQ(json_string(*vars, "WITH_REF"), "x-${ORBELO_TEST_REF}-y") << "the program's variables stay with it";
    EXPECT_EQ(json_string(*vars, "UNKNOWN_REF"), "${ORBELO_TEST_NOT_SET}");
    EXPECT_FALSE(vars->contains("ORBELO_TEST_SECRET_TOKEN"));
    EXPECT_FALSE(vars->contains("ORBELO_FERNET_KEY"));
    // PATH is not in the entry, so it shows that the child does get some variables of the base
    // environment.
    EXPECT_TRUE(vars->contains("PATH"));

    // The verified built-in of the same id gets the key.
    o.is_verified_builtin = [](const std::string& id) { return id == "ms365"; };
    // Reads the same configuration file as the first client; only the answer of
    // is_verified_builtin differs, so that alone explains the change in the child's environment.
    MCPClient verified(o);
    ASSERT_TRUE(verified.ensure_servers({"ms365"}));
    auto vtext = verified.execute_tool("get-env", Json::object());
    ASSERT_TRUE(vtext);
    auto vvars = parse_json(*vtext);
    ASSERT_TRUE(vvars);
    // The value comes from the load_ms365_token hook. Being verified under this id brings the
    // Microsoft token and not the encryption key, as the next check shows.
    EXPECT_EQ(json_string(*vvars, "MS365_MCP_OAUTH_TOKEN"), "ms-token");
    EXPECT_FALSE(vvars->contains("ORBELO_FERNET_KEY"));
}

// Where each ${NAME} of a connector's env takes its value from, for an imported connector and
// for the verified google-workspace: the key store and the entry only, never the program's own
// settings and secrets, except the one client a verified connector needs.
TEST_F(McpClientTest, ReferencesExpandFromTheKeyStoreAndTheEntryOnly) {
    test::EnvGuard env;
    // These are set in this process so that a leak would show its real value in the child.
    // ORBELO_DATA_DIR also points the program's data at the temporary folder.
    env.set("SUPABASE_SERVICE_KEY", "service-secret")
        .set("GOOGLE_OAUTH_CLIENT_SECRET", "google-secret")
        .set("ORBELO_DATA_DIR", dir.path().string());
    // One row is one env value with the text each kind of connector must receive. Where value and
    // expectation are the same, the reference must be left unexpanded.
    struct Row {
        const char* value;
        const char* imported;  // in the env of an imported connector
        const char* google;    // in that of the verified google-workspace
    } rows[] = {
        {"${MISTRAL_API_KEY}", "sk-from-env-file", "sk-from-env-file"},
        {"Bearer ${OWN_TOKEN}", "Bearer own-1", "Bearer own-1"},
        {"${SUPABASE_SERVICE_KEY}", "${SUPABASE_SERVICE_KEY}", "${SUPABASE_SERVICE_KEY}"},
        {"${GOOGLE_OAUTH_CLIENT_SECRET}", "${GOOGLE_OAUTH_CLIENT_SECRET}", "google-secret"},
        {"${ORBELO_FERNET_KEY}", "${ORBELO_FERNET_KEY}", "${ORBELO_FERNET_KEY}"},
        {"${ORBELO_DATA_DIR}/x", "${ORBELO_DATA_DIR}/x", "${ORBELO_DATA_DIR}/x"},
        {"${HOME}", std::getenv("HOME"), std::getenv("HOME")},
        {"${UNKNOWN_KEY}", "${UNKNOWN_KEY}", "${UNKNOWN_KEY}"},
    };
    // OWN_TOKEN sits in the same env as the values that refer to it, so row 1 turns "Bearer
    // ${OWN_TOKEN}" into "Bearer own-1" from the entry alone.
    Json vars = {{"OWN_TOKEN", "own-1"}};
    // Row i travels as variable V0, V1 and so on, and is read back under the same name below. Both
    // loops must use the same numbering.
    for (std::size_t i = 0; i < std::size(rows); ++i) vars["V" + std::to_string(i)] = rows[i].value;
    Json e = stdio_entry({test::everything_script(), "stdio"}, vars);
    auto o = options({{"imported", e}, {"google-workspace", e}});
    // Stands in for the key store and knows one name only, so a row can get sk-from-env-file from
    // nowhere else.
    o.provider_key = [](const std::string& name) -> std::optional<std::string> {
        if (name == "MISTRAL_API_KEY") return "sk-from-env-file";
        return std::nullopt;
    };
    // Gives out whatever this process has set, secrets included. A reference that stays unexpanded
    // was therefore held back by the client, not by this hook: SUPABASE_SERVICE_KEY has a value
    // here, yet neither connector may see it.
    o.program_value = [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    o.is_verified_connector = [](const std::string& id) { return id == "google-workspace"; };
    // Each id gets a client of its own because both entries run the same server and share the tool
    // get-env; with one client the answer could come from the other child.
    for (const char* id : {"imported", "google-workspace"}) {
        SCOPED_TRACE(id);
        MCPClient client(o);
        ASSERT_TRUE(client.ensure_servers({id}));
        auto text = client.execute_tool("get-env", Json::object());
        ASSERT_TRUE(text);
        auto got = parse_json(*text);
        ASSERT_TRUE(got) << *text;
        for (std::size_t i = 0; i < std::size(rows); ++i)
            EXPECT_EQ(json_string(*got, "V" + std::to_string(i)),
                      std::string(id) == "imported" ? rows[i].imported : rows[i].google)
                << rows[i].value;
        // Beyond the unexpanded references, the variables themselves must not be inherited under
        // their own names.
        EXPECT_FALSE(got->contains("ORBELO_DATA_DIR"));
        EXPECT_FALSE(got->contains("SUPABASE_SERVICE_KEY"));
        client.stop();
    }
}

TEST_F(McpClientTest, ResultTextsAndSharedToolNames) {
    MCPClient client(options({{"alpha", test_server("alpha")}, {"beta", test_server("beta")}}));
    // One unknown id does not stop the others: alpha and beta connect, and only "missing" is
    // reported as failed.
    auto r = client.ensure_servers({"alpha", "beta", "missing"});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->all_connected);
    EXPECT_EQ(r->failed, std::vector<std::string>{"missing"});
    EXPECT_TRUE(r->reasons.empty());  // an unknown id has no reason

    // Pairs a tool with the exact text the caller gets. An empty result still yields a text, and a
    // failing tool's answer carries the "Error: " prefix once, also for fail_prefixed.
    struct Case {
        const char* tool;
        const char* expected;
    } cases[] = {
        {"shared_tool", "from beta"},  // the connector connected last
        {"empty", "OK (empty result)"},
        {"fail", "Error: boom"},
        {"fail_prefixed", "Error: already"},
    };
    for (const auto& c : cases) {
        auto out = client.execute_tool(c.tool, Json::object());
        ASSERT_TRUE(out) << c.tool;
        EXPECT_EQ(*out, c.expected) << c.tool;
    }
    // The owner reported here and the process that answered above must agree, otherwise a caller
    // would be told the wrong connector.
    EXPECT_EQ(client.get_tool_server("shared_tool"), "beta");
    // Closing one owner leaves the other's tool reachable.
    EXPECT_TRUE(client.close_server("beta"));
    EXPECT_EQ(client.get_tool_server("shared_tool"), "alpha");
    auto out = client.execute_tool("shared_tool", Json::object());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "from alpha");
    EXPECT_EQ(client.connected_servers(), std::vector<std::string>{"alpha"});
    EXPECT_TRUE(client.close_server("alpha"));
    auto gone = client.execute_tool("shared_tool", Json::object());
    ASSERT_TRUE(gone);
    // With every connector closed the message keeps its form and its list is simply empty.
    EXPECT_EQ(*gone, "Error: Unknown tool 'shared_tool'. Available: []...");
}

// Servers that break their answer (tests/peers/fixtures/odd_mcp_server.py): content that is
// not a list is a failed call; a call answered by a line that is not JSON, another id, a null
// id or nothing ends when its caller gives up on it, and the connector's next call still runs.
TEST_F(McpClientTest, BrokenToolAnswersFailAndUnansweredCallsEndWhenTheCallerStops) {
    const std::string script = (test::peers_dir() / "fixtures" / "odd_mcp_server.py").string();
    auto odd = [&](const char* mode) {
        return Json{{"command", "python3"}, {"args", {script, mode, mode}}, {"type", "stdio"}, {"description", ""}};
    };
    auto o = options({{"ok", odd("ok")},
                      {"not_a_list", odd("not_a_list")},
                      {"garbage", odd("garbage")},
                      {"wrong_id", odd("wrong_id")},
                      {"null_id", odd("null_id")},
                      {"silent", odd("silent")}});
    // Far beyond the test: a call that ignored its caller's stop would fail as a time-out.
    o.operation_timeout = std::chrono::minutes(5);
    MCPClient client(std::move(o));
    const std::vector<std::string> all = {"ok", "not_a_list", "garbage", "wrong_id", "null_id", "silent"};
    // All six complete the handshake; their faults show only once a tool is called.
    auto r = client.ensure_servers(all);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->all_connected) << ::testing::PrintToString(r->failed);

    // All six connectors offer lire_notes, so the list of one server is what sends the call to the
    // right one. Passing no limit leaves the five minutes set above in force.
    auto call_on = [&](const std::string& server, const MCPClient::StopCheck& stop) {
        return client.execute_tool("lire_notes", Json::object(), std::nullopt, std::vector<std::string>{server}, stop);
    };
    auto never = [] { return false; };
    // True from the first time it is asked, so the unanswered calls below end without any real
    // waiting.
    auto now = [] { return true; };
    auto answered = call_on("not_a_list", never);
    ASSERT_TRUE(answered);
    // This server did answer, if badly, so the failure comes back as a text in the value and not
    // as an error of the Result.
    EXPECT_EQ(*answered, "Error executing lire_notes: Invalid tools/call result: content is not a list");
    for (const char* server : {"garbage", "wrong_id", "null_id", "silent"}) {
        auto given_up = call_on(server, now);
        ASSERT_FALSE(given_up) << server << ": " << *given_up;
        // The kind tells a caller's stop apart from a time-out, which would also have ended the
        // call.
        EXPECT_EQ(given_up.error().kind, ErrorKind::cancelled) << server << ": " << given_up.error().message;
        EXPECT_EQ(given_up.error().message, MCP_CALL_CANCELLED) << server;
    }
    auto fine = call_on("ok", never);
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, "notes de ok");
    // Giving up on a call does not close its connector: all six are still connected, including the
    // four that never gave a usable answer.
    EXPECT_EQ(client.connected_servers().size(), all.size());
}

// The three filter arguments are, in order, the servers, the blocked patterns and the allow-list.
// An empty one puts no restriction on the result.
TEST_F(McpClientTest, ToolFiltersAndDescription) {
    MCPClient client(options({{"alpha", test_server("alpha")}}));
    ASSERT_TRUE(client.ensure_servers({"alpha"}));
    auto names = [](const std::vector<ToolSchema>& tools) {
        std::vector<std::string> out;
        for (const auto& t : tools) out.push_back(t.name);
        return out;
    };
    EXPECT_EQ(names(client.get_available_tools({}, {}, {"read_graph"})), std::vector<std::string>{"read_graph"});
    // The allow-list wins over a blocked pattern.
    EXPECT_EQ(names(client.get_available_tools({}, {"read_*"}, {"read_graph"})),
              std::vector<std::string>{"read_graph"});
    // "create_*" is a pattern while "fail" matches that whole name only, which is why
    // fail_prefixed must survive below.
    auto blocked = names(client.get_available_tools({}, {"create_*", "fail"}));
    EXPECT_EQ(std::count(blocked.begin(), blocked.end(), "create_entities"), 0);
    EXPECT_EQ(std::count(blocked.begin(), blocked.end(), "fail"), 0);
    EXPECT_EQ(std::count(blocked.begin(), blocked.end(), "fail_prefixed"), 1);
    // A server the client does not have gives an empty list, not an error.
    EXPECT_TRUE(client.get_available_tools({"other"}).empty());

    std::string d =
        client.get_tools_description({"alpha"}, {}, {"described", "empty", "read_graph", "create_entities"});
    // The tools do not come in the order of the allow-list, which names described before empty. A
    // parameter shows its choices joined by bars, its type, or "any", then its description and
    // "(requis)" if it has them.
    EXPECT_EQ(d,
              "- empty: Returns nothing\n"
              "- described: Has parameters\n"
              "  Params:\n"
              "    mode: fast | slow (requis)\n"
              "    count: integer — How many (requis)\n"
              "    note: string\n"
              "    anything: any\n"
              "- read_graph: Lit tout le knowledge graph");
    // A description is cut at 100 characters, never inside one.
    EXPECT_EQ(client.get_tools_description({"alpha"}, {}, {"accents"}),
              "- accents: Récupère les éléments détaillés du rapport trimestriel, les échéances à venir et "
              "les écarts budgétai...");
}

TEST_F(McpClientTest, IdleCheckClosesByRule) {
    auto o = options({{"alpha", test_server("alpha")}, {"memory", test_server("memory")}});
    // A rule of 0s means the connector is never closed for being idle, and "_default" covers ids
    // without a rule of their own. So memory stays open for good and alpha has 7200 seconds.
    o.cleanup_rules = {{"memory", 0s}, {"_default", 7200s}};
    MCPClient client(o);
    ASSERT_TRUE(client.ensure_servers({"alpha", "memory"}));
    // The clock goes from 1000 to 8000. Alpha was last used at 1000, so it has been idle for 7000
    // of its 7200 seconds and stays.
    clock = clock + 7000;
    client.run_idle_check();
    EXPECT_EQ(client.connected_servers().size(), 2u);
    // At 8300 alpha has been idle for 7300 seconds and goes past its rule. The earlier check did
    // not count as a use, or the idle time would be only 300.
    clock = clock + 300;
    client.run_idle_check();
    EXPECT_EQ(client.connected_servers(), std::vector<std::string>{"memory"});
    auto closed = client.execute_tool("shared_tool", Json::object());
    ASSERT_TRUE(closed);
    // With alpha gone, the shared name leads to the one connector that still offers it.
    EXPECT_EQ(*closed, "from memory");
    // Named again, it connects again.
    ASSERT_TRUE(client.ensure_servers({"alpha"}));
    EXPECT_EQ(client.connected_servers().size(), 2u);
}

TEST_F(McpClientTest, FailuresAndLateConfiguration) {
    // Two ways to fail: a program that cannot be run at all, and one that starts but ends at once
    // without speaking the protocol. Both are reported with the reason "error".
    MCPClient client(options({{"broken", Json{{"command", "/nonexistent/program"}, {"type", "stdio"}}},
                              {"exits", Json{{"command", "node"}, {"args", {"-e", "0"}}}}}));
    auto r = client.ensure_servers({"broken", "exits"});
    ASSERT_TRUE(r);
    // The failed ids keep the order in which they were asked for.
    EXPECT_EQ(r->failed, (std::vector<std::string>{"broken", "exits"}));
    EXPECT_EQ(r->reasons.at("broken"), "error");
    EXPECT_EQ(r->reasons.at("exits"), "error");
    EXPECT_EQ(client.last_failure_reasons(), r->reasons);

    // A connector enabled after the first read is found.
    dir.write(".orbelo-mcp.json", Json{{"mcpServers", {{"alpha", test_server("alpha")}}}}.dump());
    auto late = client.ensure_servers({"alpha"});
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->all_connected);
    // The failed ones stay known as unreachable after later calls; the one that connected is not.
    EXPECT_EQ(client.unreachable_servers(),
              (std::map<std::string, std::string>{{"broken", "error"}, {"exits", "error"}}));
    // This map covers the latest ensure_servers call only, so a call that succeeds empties it,
    // while unreachable_servers keeps earlier failures.
    EXPECT_TRUE(client.last_failure_reasons().empty());

    // A file that exists but cannot be read is the caller's error.
    MCPClient unreadable([&] {
        auto o = options(Json::object());
        dir.write(".orbelo-mcp.json", "{not json");
        return o;
    }());
    auto bad = unreadable.ensure_servers({"alpha"});
    // An unreadable file fails the whole call, unlike an unknown or broken connector, which is
    // listed in failed inside a successful Result.
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, ErrorKind::parse);
}

}  // namespace
}  // namespace orbelo

namespace orbelo {
namespace {

using test::HttpPeer;

// server-everything over streamable HTTP on a port found free; tried again on another one when
// the port was taken before the server could bind it (its log says which).
HttpPeer start_everything_http() {
    test::TempDir logs;
    for (int attempt = 0; attempt < test::FREE_PORT_TRIES; ++attempt) {
        HttpPeer p;
        p.port = test::free_loopback_port();
        const auto log = logs / ("everything-" + std::to_string(attempt) + ".log");
        ProcessOptions o;
        // The shell receives the script as $0 and the log as $1, so neither path needs quoting
        // inside the command. exec replaces the shell with node, so the child held in p is the
        // server itself and ending it leaves no orphan.
        o.argv = {"sh", "-c", "exec node \"$0\" streamableHttp >\"$1\" 2>&1", test::everything_script(), log.string()};
        auto env = base_child_environment();
        // The server takes its port from this variable; the rest of its environment is the base
        // one for child processes.
        env["PORT"] = std::to_string(p.port);
        o.env = env;
        o.stdout_mode = OutputMode::discard;
        o.stderr_mode = OutputMode::discard;
        auto c = ChildProcess::spawn(o);
        // An empty peer has port 0, which callers check to learn that no server was started.
        if (!c) return {};
        p.child = std::move(*c);
        std::string said;
        // Waits for whichever comes first: the server listens, the port is taken, or the process
        // has ended. Without the last two, a failed start would use up the whole wait before the
        // next try.
        test::wait_until([&] {
            said = test::read_text(log);
            return said.find("listening on port") != std::string::npos ||
                   said.find("already in use") != std::string::npos || !p.child->running();
        });
        if (said.find("listening on port") != std::string::npos) return p;
        std::fprintf(stderr, "server-everything: port %d taken before it bound it (try %d of %d)\n", p.port,
                     attempt + 1, test::FREE_PORT_TRIES);
    }
    return {};
}

// The token the server will accept goes in through its environment. As with the other peers, a
// port of 0 means the start failed.
HttpPeer start_bearer_server(const std::string& token) {
    return test::start_http_peer(test::test_server_script(), {"http", "secured"}, {{"MCP_TEST_TOKEN", token}});
}

Json http_entry(int port, const std::string& path = "/mcp") {
    return {{"url", "http://127.0.0.1:" + std::to_string(port) + path}, {"type", "http"}};
}

TEST_F(McpClientTest, EverythingOverStreamableHttp) {
    auto peer = start_everything_http();
    ASSERT_NE(peer.port, 0);
    MCPClient client(options({{"remote", http_entry(peer.port)}}));
    auto r = client.ensure_servers({"remote"});
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->all_connected) << (r->reasons.empty() ? "" : r->reasons.begin()->second);
    auto tools = client.get_available_tools({"remote"});
    // A loose lower bound, since the exact number of tools depends on the npm package.
    EXPECT_GT(tools.size(), 5u);
    for (const auto& t : tools) EXPECT_TRUE(t.parameters.is_object()) << t.name;
    // server-everything answers tools/call as an SSE stream.
    auto echo = client.execute_tool("echo", Json{{"message", "par HTTP"}});
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, "Echo: par HTTP");
    auto bad = client.execute_tool("get-sum", Json{{"a", "x"}});
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->starts_with("Error")) << *bad;
    // The same limit as over stdio, here on an HTTP answer that is still open. The echo after it
    // shows that the connector survives a call given up this way.
    auto slow = client.execute_tool("trigger-long-running-operation", Json{{"duration", 60}, {"steps", 2}}, 1500ms);
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind, ErrorKind::timeout);
    auto again = client.execute_tool("echo", Json{{"message", "encore"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "Echo: encore");
}

TEST_F(McpClientTest, BearerEndpointNamesWhyATokenFailedAndRefreshesARefusedOne) {
    auto peer = start_bearer_server("s3cret");
    ASSERT_NE(peer.port, 0);
    // "down" points at a port that was just found free, so nothing should be listening there.
    auto o = options({{"secured", http_entry(peer.port)}, {"down", http_entry(test::free_loopback_port())}});
    // The hooks below refer to these locals, which lets the test change tokens between calls on
    // one client. They must be declared before the client so that they outlive it.
    std::map<std::string, std::string> tokens;
    std::set<std::string> files;
    o.load_token = [&](const std::string& id) -> std::optional<std::string> {
        auto it = tokens.find(id);
        if (it == tokens.end()) return std::nullopt;
        return it->second;
    };
    o.token_file_exists = [&](const std::string& id) { return files.count(id) > 0; };
    std::vector<std::string> refreshes;
    std::optional<std::string> fresh;
    // Records every request before answering, so the test can count refreshes. Until fresh is set
    // it answers that there is nothing newer.
    o.refresh_token = [&](const std::string& id) {
        refreshes.push_back(id);
        return fresh;
    };
    MCPClient client(o);

    // Token and file are separate because together they choose the reason: neither gives
    // auth_missing, while a file without a usable token gives auth_expired.
    struct Case {
        std::optional<std::string> token;
        bool file;
        const char* reason;  // nullptr: connects
    } cases[] = {
        {std::nullopt, false, "auth_missing"},
        {std::nullopt, true, "auth_expired"},          // token file left but unreadable
        {std::string("wrong"), true, "auth_expired"},  // 401
        {std::string("s3cret"), true, nullptr},
    };
    // All rows run on the same client, so each one also shows that the failure before it is not
    // held against the next attempt. The connecting row must stay last, since later rows would
    // find the connector already open.
    for (const auto& c : cases) {
        tokens.clear();
        files.clear();
        if (c.token) tokens["secured"] = *c.token;
        if (c.file) files.insert("secured");
        auto r = client.ensure_servers({"secured"});
        ASSERT_TRUE(r);
        if (!c.reason) {
            EXPECT_TRUE(r->all_connected);
            continue;
        }
        ASSERT_EQ(r->failed, std::vector<std::string>{"secured"});
        EXPECT_EQ(r->reasons.at("secured"), c.reason);
        EXPECT_TRUE(client.connected_servers().empty());
    }
    auto out = client.execute_tool("shared_tool", Json::object());
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "from secured");
    // Only the refused token was offered to a refresh, which had nothing fresher.
    EXPECT_EQ(refreshes, std::vector<std::string>{"secured"});

    // A refused token whose refresh gives the right one: one refresh, then it connects.
    EXPECT_TRUE(client.close_server("secured"));
    refreshes.clear();
    tokens["secured"] = "stale";
    fresh = "s3cret";
    auto refreshed = client.ensure_servers({"secured"});
    ASSERT_TRUE(refreshed);
    EXPECT_TRUE(refreshed->all_connected) << ::testing::PrintToString(refreshed->reasons);
    EXPECT_EQ(refreshes, std::vector<std::string>{"secured"});

    // Nothing listening: a connection error, classified as error with a token.
    tokens["down"] = "a-long-token-value";
    auto down = client.ensure_servers({"down"});
    ASSERT_TRUE(down);
    EXPECT_EQ(down->reasons.at("down"), "error");
}

}  // namespace
}  // namespace orbelo

namespace orbelo {
namespace {

// Looks through the command lines of all running processes for one that contains both texts. The
// marker carries the test's process id, so a parallel run of the same test is not mistaken for
// this one.
bool process_with_marker_exists(const std::string& marker, const std::string& also = "setInterval") {
    // If /proc cannot be opened, the loop has nothing to visit and the answer is false.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string pid = e.path().filename().string();
        // Only the entries of /proc named with digits alone are processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "cmdline");
        // The arguments in cmdline are separated by null bytes. Reading through iterators keeps
        // them all in the string, so the search reaches every argument. A process that has just
        // ended gives an empty text and does not match.
        std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmd.find(marker) != std::string::npos && cmd.find(also) != std::string::npos) return true;
    }
    return false;
}

TEST_F(McpClientTest, ATimedOutConnectionLeavesNothingBehind) {
    const std::string marker = "orbelo-silent-" + std::to_string(::getpid());
    // setInterval keeps node alive without ever answering. The marker is an extra argument that
    // the script ignores; it is there to be found in the command line.
    auto o = options({{"silent", Json{{"command", "node"}, {"args", {"-e", "setInterval(() => {}, 1000)", marker}}}},
                      {"alpha", test_server("alpha")}});
    o.operation_timeout = 1500ms;
    MCPClient client(o);
    auto r = client.ensure_servers({"silent"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->failed, std::vector<std::string>{"silent"});
    EXPECT_EQ(r->reasons.at("silent"), "error");
    EXPECT_TRUE(client.connected_servers().empty());
    // The process may take a moment to disappear after ensure_servers returns, so its end is
    // waited for and not checked once.
    EXPECT_TRUE(test::wait_until([&] { return !process_with_marker_exists(marker); }))
        << "the half-started connector process was left running";
}

// A server that reads its input and never answers initialize: the caller's stop ends the
// handshake it waits for, the process goes, and what comes after it is given up too. Nothing is
// counted unreachable: the caller stopped, the connectors did not fail.
TEST_F(McpClientTest, AStoppedCallerGivesUpTheHandshake) {
    const std::string script = (test::peers_dir() / "fixtures" / "odd_mcp_server.py").string();
    const std::string marker = "orbelo-handshake-" + std::to_string(::getpid());
    // The marker is part of this path, and the path is an argument of the script, so the same text
    // identifies both the signal file and the process.
    const auto seen = dir / (marker + ".seen");
    auto o =
        options({{"mute", Json{{"command", "python3"}, {"args", {script, "silent_handshake", "mute", seen.string()}}}},
                 {"alpha", test_server("alpha")}});
    // Far beyond the stop: a handshake that ignored it would end only there, as an error.
    o.operation_timeout = 30s;
    MCPClient client(std::move(o));
    // The stop check turns true once the script has created its file, so the stop falls during the
    // handshake and not before the process is up.
    auto r = client.ensure_servers({"mute", "alpha"}, [&] { return std::filesystem::exists(seen); });
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->all_connected);
    EXPECT_EQ(r->failed, (std::vector<std::string>{"mute", "alpha"}));
    EXPECT_TRUE(r->reasons.empty()) << ::testing::PrintToString(r->reasons);
    EXPECT_TRUE(client.unreachable_servers().empty());
    EXPECT_TRUE(client.connected_servers().empty());
    EXPECT_TRUE(test::wait_until([&] { return !process_with_marker_exists(marker, "silent_handshake"); }))
        << "the connector whose handshake was given up was left running";
    // A later call without a stop check connects alpha normally: being given up leaves no mark on
    // a connector.
    ASSERT_TRUE(client.ensure_servers({"alpha"}).value().all_connected);
}

TEST_F(McpClientTest, AConnectorThatEndedIsConnectedAgain) {
    MCPClient client(options({{"alpha", test_server("alpha")}}));
    ASSERT_TRUE(client.ensure_servers({"alpha"}).value().all_connected);
    // This call still gets its answer; the server ends afterwards, which the client notices only a
    // little later.
    auto bye = client.execute_tool("quit", Json::object());
    ASSERT_TRUE(bye);
    EXPECT_EQ(*bye, "bye");
    // Until the client has seen the connector end: its calls then fail.
    std::string failed;
    // Early rounds may still be answered, so the loop goes on until the first failure. A Result
    // error is stored with its own "no answer" prefix so that the check below rejects it and shows
    // it.
    EXPECT_TRUE(test::wait_until([&] {
        auto out = client.execute_tool("shared_tool", Json::object());
        if (!out)
            failed = "no answer: " + out.error().message;
        else if (out->starts_with("Error"))
            failed = *out;
        return !failed.empty();
    }));
    EXPECT_TRUE(failed.starts_with("Error executing shared_tool: Connection closed")) << failed;
    // The test never closed alpha itself. ensure_servers has to notice that the process is gone
    // and start a new one, not count the dead one as connected.
    ASSERT_TRUE(client.ensure_servers({"alpha"}).value().all_connected);
    auto again = client.execute_tool("shared_tool", Json::object());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "from alpha");
}

}  // namespace
}  // namespace orbelo

namespace orbelo {
namespace {

// A file that does not exist yet gives no lines, so callers may start polling before the server
// has written anything.
std::vector<std::string> lines_of(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Until the file holds `count` lines equal to `line` (the server's own event log).
bool wait_for_event(const std::filesystem::path& file, const std::string& line, std::size_t count) {
    return test::wait_until([&] {
        auto all = lines_of(file);
        // At least, not exactly: the log keeps growing through the whole test, so a later step has
        // to ask for a higher count than the one before.
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line)) >= count;
    });
}

// A call made on a thread of its own. Should a check end the case while the call still waits,
// stop() ends the call and the thread is joined: it is never left running past its case.
class CallInFlight {
public:
    // The thread starts inside the initializer list and at once uses result and client_. Members
    // are initialized in the order they are declared, so thread_ has to stay the last one.
    CallInFlight(MCPClient& client, const std::string& tool)
        : client_(client), thread_([this, tool] { result = client_.execute_tool(tool, Json::object()); }) {}
    // Stopping comes before joining: a call to a tool that holds would otherwise keep the join
    // waiting until the call reaches its limit. After a normal join() there is nothing left to do,
    // and the client is not stopped.
    ~CallInFlight() {
        if (!thread_.joinable()) return;
        client_.stop();
        thread_.join();
    }
    // The running thread holds the address of this object, so a copy would leave it writing to the
    // original.
    CallInFlight(const CallInFlight&) = delete;
    CallInFlight& operator=(const CallInFlight&) = delete;
    void join() { thread_.join(); }

    // Written by the thread and not guarded, so it may be read only after join(). Empty means the
    // call never finished.
    std::optional<Result<std::string>> result;

private:
    MCPClient& client_;
    std::thread thread_;
};

TEST_F(McpClientTest, TwoThreadsOnOneClient) {
    const auto events = dir / "events.log";
    // The server writes its events to this file, which lets the test see when a child starts or a
    // call has really arrived.
    auto o = options({{"alpha", stdio_entry({test::test_server_script(), "stdio", "alpha"},
                                            Json{{"MCP_EVENT_LOG", events.string()}})}});
    MCPClient client(o);
    auto starts = [&] {
        std::size_t n = 0;
        // Each comparison adds 0 or 1, so n is the number of server processes started so far.
        for (const auto& l : lines_of(events)) n += l.starts_with("start ");
        return n;
    };
    {
        SCOPED_TRACE("the same id asked by two threads at once");
        std::atomic<int> ready{0};
        // Each thread writes its own element. With optional<bool> these are separate objects,
        // whereas a plain vector<bool> packs its bits and the two writes would race.
        std::vector<std::optional<bool>> connected(2);
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                // Both threads wait here until the other has arrived, so the two ensure_servers
                // calls overlap as closely as possible.
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                auto r = client.ensure_servers({"alpha"});
                // The threads only store their outcome; the checks run on the main thread after
                // both joins.
                connected[i] = r && r->all_connected;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(connected[0], true);
        EXPECT_EQ(connected[1], true);
        EXPECT_EQ(starts(), 1u) << "one child for one id";
        EXPECT_EQ(client.connected_servers(), std::vector<std::string>{"alpha"});
    }
    {
        SCOPED_TRACE("a call in flight during the idle check");
        CallInFlight caller(client, "hold");
        // The server has logged the call, so it is really in flight before the clock is moved.
        ASSERT_TRUE(wait_for_event(events, "hold", 1));
        clock = clock + 7300;  // idle for longer than its rule, by its last use
        client.run_idle_check();
        // The clock went from 1000 to 8300 and alpha's last use is 7300 seconds old, yet a
        // connector with a call under way must not be closed.
        EXPECT_EQ(client.connected_servers(), std::vector<std::string>{"alpha"});
        // A second call on the same connector while the first still waits: it must get through, as
        // it is what lets the first one finish.
        auto released = client.execute_tool("release", Json::object());
        caller.join();
        ASSERT_TRUE(released);
        EXPECT_EQ(*released, "released 1");
        const auto& held = caller.result;
        // Two levels: the thread stored a result, and that result is an answer, not an error.
        ASSERT_TRUE(held && *held);
        EXPECT_EQ(**held, "released");
        // Once the call is over, the connector idles from its end.
        clock = clock + 7300;
        client.run_idle_check();
        EXPECT_TRUE(client.connected_servers().empty());
    }
    {
        SCOPED_TRACE("stop() while a call is in flight");
        // The idle check above closed alpha, so it has to be connected again first.
        ASSERT_TRUE(client.ensure_servers({"alpha"}).value().all_connected);
        CallInFlight caller(client, "hold");
        // Two, because the line of the first held call is still in the log; waiting for one would
        // return at once, before this call had arrived.
        ASSERT_TRUE(wait_for_event(events, "hold", 2));
        client.stop();
        caller.join();
        const auto& held = caller.result;
        ASSERT_TRUE(held.has_value());
        ASSERT_FALSE(*held);
        EXPECT_EQ(held->error().kind, ErrorKind::timeout);
        // The text names the limit the call had, 60 seconds as this test sets none, and not the
        // time that passed: stop() ended the call long before.
        EXPECT_EQ(held->error().message, "MCP operation timed out after 60.0s");
        EXPECT_FALSE(client.started());
    }
}

// Reads the counters the server keeps about its sessions. A failed request gives a null value and
// an unreadable body a discarded one, so neither can equal the expected counters.
Json session_stats(const test::HttpPeer& peer) {
    HttpRequest r;
    r.url = peer.url("/__stats");
    auto res = http_request(r);
    return res ? Json::parse(res->body, nullptr, false) : Json();
}

TEST_F(McpClientTest, StreamableHttpSessions) {
    // One server mode, the calls to make in order, and the counters the server must report at the
    // end. In the forgetful mode, the second initialize belongs to the echo that follows "forget".
    struct Case {
        const char* mode;
        std::vector<std::pair<std::string, std::string>> calls;  // tool, expected answer
        Json stats;
    } cases[] = {
        // A server that forgot the session gets a new initialize, without the old session id.
        {"forgetful",
         {{"echo", "écho: un"}, {"forget", "sessions oubliées"}, {"echo", "écho: deux"}},
         {{"initializes", 2}, {"initializes_with_session", 0}, {"refused", 0}}},
        // notifications/initialized reaches the server before tools/list.
        {"strict", {{"echo", "écho: un"}}, {{"initializes", 1}, {"initializes_with_session", 0}, {"refused", 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A new server for each mode, so its counters start from zero.
        auto peer = test::start_http_peer(test::session_server_script(), {}, {{"MCP_SESSION_MODE", c.mode}});
        ASSERT_NE(peer.port, 0);
        MCPClient client(options({{"remote", {{"url", peer.url()}, {"type", "http"}}}}));
        auto r = client.ensure_servers({"remote"});
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->all_connected);
        int n = 0;
        for (const auto& [tool, expected] : c.calls) {
            // The first call sends "un" and every later one "deux", so in the forgetful mode the
            // last echo proves that the repeated request carried its own arguments.
            auto out = client.execute_tool(tool, Json{{"text", ++n == 1 ? "un" : "deux"}});
            ASSERT_TRUE(out) << tool;
            EXPECT_EQ(*out, expected) << tool;
        }
        // Compares the whole object, so an extra initialize or a refused request fails the test
        // even when all the answers were right.
        EXPECT_EQ(session_stats(peer), c.stats);
    }
}

}  // namespace
}  // namespace orbelo
