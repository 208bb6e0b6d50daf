// orbelo-kadrel against a scripted local API on loopback: discovery of the port and token,
// the request helper's failures and re-reads, the tool table, argument checks, ids kept in
// their segment and the composed tools with their warnings.
#include "mcp/kadrel/kadrel_server.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include "fakes/fake_http.hpp"
#include "mcp/jsonrpc.hpp"
#include "support/deep_json.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo::kadrel_mcp {
namespace {

using namespace std::chrono_literals;

// Drives KadrelServer over real HTTP: a tool call goes through LocalApi to a ScriptedApi on
// loopback, which logs the request and answers from its route table. The KadrelTest fixture joins
// them through a port file and a token file in a temporary folder, the same way the application is
// found. Tests then check both ends, the JSON text handed back and the requests logged. Requests
// without a scripted route get a 404 with "Route introuvable", and several expectations count on
// that. Discovery, the tool table and the argument checks are tested by direct calls, with no HTTP
// server.
struct Logged {
    std::string method, target, body;
};

// A local API whose routes each test scripts: "METHOD target" -> (status, JSON reply).
class ScriptedApi {
public:
    using Route = std::function<std::pair<int, Json>(const Json& body)>;

    // One handler serves every path of the five methods, and routes are looked up on each request,
    // so a test can script or replace them while the server runs. The handler captures this, which
    // ties the server's threads to the life of this object.
    ScriptedApi() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            Route route;
            std::string token;
            {
                // The lock covers only the log entry and the copies of the route and token. The
                // route itself runs unlocked, since a route may call log(), which takes the same
                // non-recursive mutex, or may block for a long time.
                std::lock_guard lock(mutex_);
                // Logged before the token check, so refused requests count too; the retry tests
                // rely on this. The target is the raw request target, with its query and percent
                // escapes intact, so route keys must spell the query out, as in "GET
                // /api/agents?include_archived=false".
                log_.push_back({req.method, req.target, req.body});
                auto it = routes_.find(req.method + " " + req.target);
                if (it != routes_.end()) route = it->second;
                token = token_;
            }
            if (!token.empty() && req.get_header_value("X-Orbelo-Token") != token) {
                res.status = 403;
                res.set_content(R"({"error":"Acces refuse"})", "application/json");
                return;
            }
            // An empty body is parsed as "null", because parsing an empty text would throw. A
            // route therefore sees a null value when the request had no body.
            auto [status, reply] = route ? route(Json::parse(req.body.empty() ? "null" : req.body))
                                         : std::pair<int, Json>{404, {{"ok", false}, {"error", "Route introuvable"}}};
            res.status = status;
            // A text reply stands for a page that is not JSON.
            if (reply.is_string())
                res.set_content(reply.get<std::string>(), "text/html");
            else
                res.set_content(reply.dump(), "application/json");
        };
        auto& s = http_.server();
        s.Get(".*", handler);
        s.Post(".*", handler);
        s.Put(".*", handler);
        s.Patch(".*", handler);
        s.Delete(".*", handler);
        // Started last, once all handlers are registered, so no request can meet a half-configured
        // server.
        http_.start();
    }

    // The server's threads end before the routes and the log they use.
    ~ScriptedApi() { http_.stop(); }

    // Replaces any earlier script for the same key. Tests use this to change an answer halfway
    // through.
    void on(const std::string& key, Route route) {
        std::lock_guard lock(mutex_);
        routes_[key] = std::move(route);
    }
    // The status and body are captured by copy, so the same answer is given to every request until
    // the key is scripted again.
    void reply(const std::string& key, int status, Json body) {
        on(key, [status, body](const Json&) { return std::pair<int, Json>{status, body}; });
    }
    // Only requests carrying this token are served; empty: any.
    void require_token(std::string t) {
        std::lock_guard lock(mutex_);
        token_ = std::move(t);
    }
    // Returns a copy, so a test can read it while server threads append to the original.
    std::vector<Logged> log() const {
        std::lock_guard lock(mutex_);
        return log_;
    }
    // Forgets the logged requests only. Routes and the required token stay, so request indexes
    // start again from 0 under the same script.
    void clear() {
        std::lock_guard lock(mutex_);
        log_.clear();
    }
    int port() const { return http_.port(); }
    // Tests call this to play an application that has ended. The destructor then stops the server
    // a second time, so stopping twice has to work.
    void stop() { http_.stop(); }

private:
    // Declared first and so destroyed last. Without the stop in the destructor, handler threads
    // could still run while the members below are being destroyed.
    test::FakeHttpServer http_;
    // Mutable so that log() can lock it while staying const.
    mutable std::mutex mutex_;
    std::map<std::string, Route> routes_;
    std::vector<Logged> log_;
    std::string token_;
};

class KadrelTest : public ::testing::Test {
protected:
    KadrelTest() {
        // The environment wins over the files, so a port or token set on the machine running the
        // tests would send the calls to the wrong place.
        env.unset("ORBELO_PORT").unset("ORBELO_CSRF_TOKEN").unset("ORBELO_DATA_DIR");
        // This body runs after the members are built, so local already exists when the files are
        // written. The tests depend on the endpoint being read after LocalApi's construction.
        data.write(".orbelo_port", std::to_string(api.port()) + "\n");
        data.write(".orbelo_csrf", "jeton-1\n");
        api.require_token("jeton-1");
    }
    LocalApiOptions options(std::chrono::milliseconds timeout = API_TIMEOUT) {
        // The temporary folder is the only one searched, which keeps the tests away from the run
        // files of a real installation.
        return {.folders = {data.path()}, .host = "127.0.0.1", .timeout = timeout};
    }
    // The answer of one tool call, decoded from its one text item.
    Json call(const std::string& tool, const Json& args = Json::object()) {
        Json r = server.call(tool, args);
        EXPECT_EQ(r["content"].size(), 1u);
        // Failures reported by the API, and those of reaching it, come back as ordinary text
        // holding an object with "ok" false. Only refused arguments set isError, so a test of
        // those must use server.call directly.
        EXPECT_FALSE(r.contains("isError")) << r.dump();
        // The raw text is kept because parsing loses the layout, and some tests check whether the
        // answer was compact or indented.
        last_text = r["content"][0]["text"].get<std::string>();
        return Json::parse(last_text);
    }
    // Lists the logged requests in order of arrival, in the same "METHOD target" form as the route
    // keys.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        for (const auto& l : api.log()) out.push_back(l.method + " " + l.target);
        return out;
    }
    // Fails by exception in two cases: at() throws when fewer requests were logged, and parse
    // throws when that request had no body.
    Json body_of(std::size_t i) const { return Json::parse(api.log().at(i).body); }

    // The order of these members matters. options() reads data, so data must come before local,
    // and server holds on to local, so it comes after. Destruction runs in reverse, which keeps
    // the API up until its client is gone.
    test::EnvGuard env;
    test::TempDir data;
    ScriptedApi api;
    LocalApi local{options()};
    KadrelServer server{local};
    std::string last_text;
};

// ------------------------------------------------------------------ discovery and requests

TEST(KadrelDiscovery, PortAndTokenFromTheirPlaces) {
    test::EnvGuard env;
    env.unset("ORBELO_PORT").unset("ORBELO_CSRF_TOKEN");
    test::TempDir a, b;
    // Folders are tried in order, and the first with a usable port also decides the token. With
    // "abc" in a and 5131 in b, the result is 5131 with t-b, never t-a. An empty token file beside
    // a good port gives an empty token rather than the next folder's. Only when the port comes
    // from ORBELO_PORT is the token taken from the first folder that has one. With nothing to
    // read, the port is 5123 and the token empty.
    struct Case {
        const char* what;
        const char* env_port;   // nullptr: unset
        const char* env_token;  // nullptr: unset
        const char* a_port;     // file content; nullptr: no file
        const char* a_token;
        const char* b_port;
        const char* b_token;
        int port;
        const char* token;
    } cases[] = {
        {"nothing at all", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 5123, ""},
        {"first folder", nullptr, nullptr, " 5130\n", "t-a\n", "5131", "t-b", 5130, "t-a"},
        {"unparsable file passed over, token of the same folder", nullptr, nullptr, "abc", "t-a", "5131", "t-b", 5131,
         "t-b"},
        {"port out of range passed over", nullptr, nullptr, "70000", nullptr, "5131", nullptr, 5131, ""},
        {"empty token file", nullptr, nullptr, "5130", "", nullptr, "t-b", 5130, ""},
        {"ORBELO_PORT not a number is ignored", "douze", nullptr, "5130", "t-a", nullptr, nullptr, 5130, "t-a"},
        {"ORBELO_PORT wins, token of the first folder with one", "6000", nullptr, "5130", nullptr, nullptr, "t-b", 6000,
         "t-b"},
        {"ORBELO_CSRF_TOKEN wins", nullptr, "t-env", "5130", "t-a", nullptr, nullptr, 5130, "t-env"},
    };
    for (const auto& c : cases) {
        // Both folders are reused by all cases, so the files of the previous case have to go
        // first. Removing a file that does not exist is not an error.
        for (auto* dir : {&a, &b}) {
            std::filesystem::remove(dir->path() / ".orbelo_port");
            std::filesystem::remove(dir->path() / ".orbelo_csrf");
        }
        if (c.a_port) a.write(".orbelo_port", c.a_port);
        if (c.a_token) a.write(".orbelo_csrf", c.a_token);
        if (c.b_port) b.write(".orbelo_port", c.b_port);
        if (c.b_token) b.write(".orbelo_csrf", c.b_token);
        // Each variable is set or unset on every pass, so a value from one case cannot leak into
        // the next.
        c.env_port ? (void)env.set("ORBELO_PORT", c.env_port) : (void)env.unset("ORBELO_PORT");
        c.env_token ? (void)env.set("ORBELO_CSRF_TOKEN", c.env_token) : (void)env.unset("ORBELO_CSRF_TOKEN");
        ApiEndpoint e = discover_endpoint({a.path(), b.path()});
        EXPECT_EQ(e.port, c.port) << c.what;
        EXPECT_EQ(e.token, c.token) << c.what;
    }
    // With ORBELO_DATA_DIR set, that folder is the whole list, with no default folders added
    // behind it.
    env.set("ORBELO_DATA_DIR", a.path().string());
    EXPECT_EQ(run_file_folders(), std::vector<fs::path>{a.path()});
}

TEST_F(KadrelTest, RepliesPassOnAndFailuresBecomeTheirErrorObjects) {
    // The HTTP status plays no part here: a 404 that carries a JSON body is handed on as that
    // body, unchanged.
    api.reply("GET /api/agents/inconnu", 404, {{"ok", false}, {"error", "Agent not found"}});
    EXPECT_EQ(call("get_agent", {{"agent_id", "inconnu"}}), (Json{{"ok", false}, {"error", "Agent not found"}}));
    // Pins the layout as well: two spaces of indentation, and keys in the order they were given,
    // "ok" before "error".
    EXPECT_EQ(last_text, "{\n  \"ok\": false,\n  \"error\": \"Agent not found\"\n}");

    // A switched-off feature answers with a page, not JSON.
    api.reply("GET /api/miniapp/projects", 404, "<html>Not Found</html>");
    Json html = call("list_projects");
    EXPECT_EQ(html["ok"], false);
    // Only the start is compared, since the rest of the message is not fixed by this test.
    EXPECT_TRUE(html["error"].get<std::string>().starts_with("Erreur API: JSON invalide")) << html;

    EXPECT_EQ(call("nope"), (Json{{"ok", false}, {"error", "Unknown tool: nope"}}));

    // Nothing listens: the application is not running.
    api.stop();
    // The port file still names the closed port, so the endpoint is found but the connection
    // fails. That failure has its own text, distinct from a timeout.
    EXPECT_EQ(call("get_settings"), (Json{{"ok", false}, {"error", NOT_RUNNING_TEXT}}));
}

TEST_F(KadrelTest, SilentApiRunsOutOfTime) {
    // Shared with the server's handler thread, which may still be waking after the test body ends.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        // The flag makes the wait independent of timing: a release that comes before the wait
        // starts is not lost, and a spurious wake-up goes back to waiting.
        bool released = false;
    };
    auto gate = std::make_shared<Gate>();
    api.on("GET /api/status", [gate](const Json&) {
        std::unique_lock lock(gate->m);
        // The limit of 30 seconds lies far above the client's 300 ms, so the client gives up
        // first, yet the handler thread still ends by itself if the gate is never opened.
        gate->cv.wait_for(lock, 30s, [&] { return gate->released; });
        return std::pair<int, Json>{200, {{"ok", true}}};
    });
    // A second client on the same files, with a short timeout, so the test does not have to sit
    // through the default one.
    LocalApi quick(options(300ms));
    KadrelServer s(quick);
    Json r = s.call("get_orbelo_status", Json::object());
    {
        std::lock_guard lock(gate->m);
        // Opened before the test ends. Otherwise stopping the fixture's server could have to wait
        // for the handler until its 30 seconds were over.
        gate->released = true;
    }
    gate->cv.notify_all();
    EXPECT_EQ(Json::parse(r["content"][0]["text"].get<std::string>()), (Json{{"ok", false}, {"error", TIMEOUT_TEXT}}));
}

// Replies that are not sound JSON become the API error object; sound JSON of an odd shape
// reaches the composed tools, which answer from what they can read.
TEST_F(KadrelTest, MalformedRepliesBecomeErrorsOrAreReadForWhatTheyHold) {
    api.require_token("");
    struct Unreadable {
        const char* what;
        std::string body;
        const char* error_start;
    } unreadable[] = {
        {"truncated", R"({"ok":true,"agents":[{"id":"a")", "Erreur API: "},
        {"empty", "", "Erreur API: "},
        {"nested 50,000 deep", test::nested_arrays(50'000), "Erreur API: "},
        {"past the message bound", std::string(mcp::MCP_MAX_MESSAGE_BYTES + 1, ' '),
         "Erreur API: reponse trop volumineuse"},
    };
    // The body is a text, so ScriptedApi sends it as it stands, without JSON quoting, and with
    // status 200. A good status alone must therefore not make a reply count as readable.
    for (const auto& c : unreadable) {
        api.reply("GET /api/settings", 200, c.body);
        Json r = call("get_settings");
        EXPECT_EQ(r["ok"], false) << c.what;
        EXPECT_TRUE(r["error"].get<std::string>().starts_with(c.error_start)) << c.what << ": " << r;
    }

    // Two tool sets with this count would overflow a plain sum. The case expects the total to stop
    // at 1,000,000, with -5 and the text item not lowering it, while tool_set_count still counts
    // all 4 items.
    constexpr long long huge = std::numeric_limits<long long>::max();
    // A reply that is not a listing at all, such as 42, is passed through, whereas an "agents"
    // value that is not a list reads as an empty one. Stray items are skipped, and a scope that is
    // text gives a group without members. For add_to_group, the agent itself has no route, so the
    // membership succeeds and the inheritance step ends in a warning.
    struct Odd {
        const char* what;
        const char* tool;
        Json args;
        std::vector<std::pair<std::string, Json>> routes;
        Json expected;
    } odd[] = {
        {"listing that is a number",
         "list_agents",
         Json::object(),
         {{"GET /api/agents?include_archived=false", 42}},
         42},
        {"listing whose agents are not a list",
         "list_agents",
         Json::object(),
         {{"GET /api/agents?include_archived=false", {{"agents", "pas une liste"}}}},
         {{"ok", true}, {"agents", Json::array()}, {"count", 0}}},
        {"listing with stray items and a scope that is not a list",
         "list_agents",
         Json::object(),
         {{"GET /api/agents?include_archived=false",
           Json::array({1, "x", {{"id", "a"}, {"name", 5}, {"is_orchestrator", true}, {"orchestrator_scope", "b"}}})}},
         {{"ok", true}, {"agents", {{{"id", "a"}, {"name", 5}, {"is_group", true}}}}, {"count", 1}}},
        {"tool counts out of range",
         "test_mcp",
         {{"mcp_id", "m"}},
         {{"GET /api/mcps/m", {{"ok", true}, {"mcp", {{"enabled", true}}}}},
          {"GET /api/mcps/m/tool-sets",
           {{"ok", true}, {"tool_sets", {{{"tool_count", huge}}, {{"tool_count", huge}}, {{"tool_count", -5}}, "x"}}}}},
         {{"ok", true},
          {"mcp_id", "m"},
          {"enabled", true},
          {"tool_set_count", 4},
          {"tool_count", 1'000'000},
          {"ready", true},
          {"diagnosis", "Pret : 4 tool-set(s), 1000000 outil(s)."}}},
        {"group record that is text",
         "add_to_group",
         {{"group_id", "g"}, {"agent_id", "a"}},
         {{"GET /api/agents/g", {{"ok", true}, {"agent", "texte"}}}, {"PUT /api/agents/g", {{"ok", true}}}},
         {{"ok", true}, {"warnings", {{{"step", "inheritance"}, {"error", "Route introuvable"}}}}}},
        {"configuration form of odd types",
         "install_mcp",
         {{"mcp_id", "k"}},
         {{"POST /api/mcps/k/install", {{"ok", true}}},
          {"GET /api/mcps/k/config-schema", {{"ok", true}, {"schema", {{"fields", "x"}}}, {"mcp", "y"}}}},
         {{"ok", true},
          {"requires_config", false},
          {"auth_type", "none"},
          {"config_fields", Json::array()},
          {"next_step", "Le connecteur est pret a l'emploi."}}},
    };
    for (const auto& c : odd) {
        // Routes pile up from case to case, and a key used again is overwritten, so each case must
        // script every route whose answer matters to it.
        for (const auto& [key, reply] : c.routes) api.reply(key, 200, reply);
        EXPECT_EQ(call(c.tool, c.args), c.expected) << c.what;
    }
}

TEST_F(KadrelTest, NewTokenIsReadAfterARefusal) {
    api.reply("GET /api/settings", 200, {{"language", "fr"}});
    api.reply("PUT /api/settings", 200, {{"ok", true}});
    // This first call makes the client take up the token jeton-1, which the next step then makes
    // stale.
    EXPECT_EQ(call("get_settings")["language"], "fr");
    EXPECT_EQ(api.log().at(0).method, "GET");

    // The application restarted on the same port with a new token.
    api.require_token("jeton-2");
    data.write(".orbelo_csrf", "jeton-2");
    api.clear();
    EXPECT_EQ(call("update_settings", {{"language", "en"}}), (Json{{"ok", true}}));
    // The first PUT is refused with 403. The client then reads the token file again, finds jeton-2
    // there and sends the request once more.
    EXPECT_EQ(targets(), (std::vector<std::string>{"PUT /api/settings", "PUT /api/settings"}));
    // The second attempt must carry the whole body again, not just the new token.
    EXPECT_EQ(body_of(1), (Json{{"language", "en"}}));

    // Refused and nothing new to read: the refusal is the answer, sent once.
    api.require_token("jeton-3");
    api.clear();
    // The file still holds jeton-2, the token that was just refused, so a second attempt could not
    // end differently. The API's refusal is returned as it came, without an "ok" key.
    EXPECT_EQ(call("get_settings"), (Json{{"error", "Acces refuse"}}));
    EXPECT_EQ(api.log().size(), 1u);

    // "Token invalide" from a mutation works the same way.
    api.require_token("");
    // The handler logs a request before running its route, so the log holds one entry during the
    // first attempt and two during the second. That is how this route refuses once and then
    // accepts.
    api.on("POST /api/mcps/m/toggle", [&](const Json&) {
        return api.log().size() == 1 ? std::pair<int, Json>{403, {{"error", "Token invalide"}}}
                                     : std::pair<int, Json>{200, {{"ok", true}, {"enabled", true}}};
    });
    // The file needs a token the client has not tried yet, or it would not send the request again.
    data.write(".orbelo_csrf", "jeton-4");
    api.clear();
    EXPECT_EQ(call("toggle_mcp", {{"mcp_id", "m"}, {"enabled", true}})["enabled"], true);
    ASSERT_EQ(api.log().size(), 2u);
    EXPECT_EQ(body_of(1), (Json{{"enabled", true}}));
}

TEST_F(KadrelTest, RestartOnAnotherPortIsFollowed) {
    api.reply("GET /api/status", 200, {{"paused", false}});
    EXPECT_EQ(call("get_orbelo_status"), (Json{{"paused", false}}));
    api.stop();

    // A second API with its own port, log and routes. Only the two files written below lead the
    // client to it.
    ScriptedApi restarted;
    restarted.require_token("jeton-neuf");
    restarted.reply("GET /api/status", 200, {{"paused", true}});
    data.write(".orbelo_port", std::to_string(restarted.port()));
    data.write(".orbelo_csrf", "jeton-neuf");
    // The old port no longer accepts connections, so the client reads both files again and repeats
    // the request at the new address within the same call.
    EXPECT_EQ(call("get_orbelo_status"), (Json{{"paused", true}}));
    // The new port and token are kept as the client's endpoint, not used just for the repeated
    // request.
    EXPECT_EQ(local.endpoint(), (ApiEndpoint{restarted.port(), "jeton-neuf"}));
}

// ------------------------------------------------------------------ the table and arguments

TEST(KadrelTools, FiftyToolsInOrderEachWellFormed) {
    // The order is part of what is checked. Adding, removing or moving a tool in the table means
    // changing this list as well.
    const std::vector<std::string> names = {"list_agents",
                                            "get_agent",
                                            "create_agent",
                                            "create_group",
                                            "update_agent",
                                            "delete_agent",
                                            "archive_agent",
                                            "restore_agent",
                                            "get_available_hotkeys",
                                            "list_groups",
                                            "add_to_group",
                                            "remove_from_group",
                                            "list_packages",
                                            "list_mcps",
                                            "get_mcp",
                                            "browse_mcp_library",
                                            "install_mcp",
                                            "get_mcp_config",
                                            "configure_mcp",
                                            "start_mcp_auth",
                                            "poll_mcp_auth",
                                            "toggle_mcp",
                                            "add_mcp",
                                            "delete_mcp",
                                            "list_mcp_tools",
                                            "test_mcp",
                                            "get_mcp_suggested_agents",
                                            "reinstall_mcp",
                                            "list_projects",
                                            "create_project",
                                            "get_project",
                                            "update_project",
                                            "delete_project",
                                            "upload_script",
                                            "validate_script",
                                            "list_connector_scripts",
                                            "list_project_secrets",
                                            "set_project_secret",
                                            "delete_project_secret",
                                            "list_automations",
                                            "create_automation",
                                            "get_automation",
                                            "update_automation",
                                            "delete_automation",
                                            "run_automation_now",
                                            "get_automation_runs",
                                            "get_automation_webhook_url",
                                            "get_settings",
                                            "update_settings",
                                            "get_orbelo_status"};
    auto tools = kadrel_tools();
    // Stops here on a different count, because the loop indexes names and the table with the same
    // i.
    ASSERT_EQ(tools.size(), names.size());
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const ToolDef& def = tool_table()[i];
        EXPECT_EQ(tools[i].name, names[i]);
        EXPECT_FALSE(tools[i].description.empty()) << def.name;
        const Json& schema = tools[i].input_schema;
        EXPECT_EQ(schema["type"], "object") << def.name;
        EXPECT_TRUE(schema["properties"].is_object()) << def.name;
        // A schema without "required" is read as an empty list, which suits tools whose arguments
        // are all optional.
        for (const auto& r : schema.value("required", Json::array()))
            EXPECT_TRUE(schema["properties"].contains(r)) << def.name << " " << r;
        // A tool is either composed or one request; its path ids are required texts.
        EXPECT_NE(def.composed == nullptr, def.method == nullptr) << def.name;
        // Tools without a path of their own skip the checks on paths, bodies and fields that
        // follow.
        if (!def.path) continue;
        std::string path = def.path;
        EXPECT_TRUE(path.starts_with("/api/")) << def.name;
        // Walks over every placeholder in the path. In "/api/x/{id}" the opening brace is at 7 and
        // the closing one at 10, so the name starts at 8 and is 10 - 7 - 1 = 2 characters long.
        for (auto at = path.find('{'); at != std::string::npos; at = path.find('{', at + 1)) {
            std::string id = path.substr(at + 1, path.find('}', at) - at - 1);
            EXPECT_EQ(schema["properties"][id]["type"], "string") << def.name << " " << id;
            // An id that was optional could leave a placeholder in the path with nothing to fill
            // it.
            EXPECT_NE(std::find(schema["required"].begin(), schema["required"].end(), id), schema["required"].end())
                << def.name << " " << id;
        }
        // Such a tool names one argument as its body. A misspelt name would compile, so it is
        // checked against the schema here, as are the field names below.
        if (def.body == BodyKind::argument) {
            EXPECT_TRUE(schema["properties"].contains(def.body_argument)) << def.name;
        }
        for (const auto& f : def.fields) EXPECT_TRUE(schema["properties"].contains(f.argument)) << def.name;
    }
}

TEST(KadrelTools, ArgumentsCheckedAgainstTheSchema) {
    // Returns a null value for an unknown name, so a tool misspelt in the table below would be
    // checked against no schema at all.
    auto schema_of = [](const std::string& name) {
        for (const auto& t : kadrel_tools())
            if (t.name == name) return t.input_schema;
        return Json();
    };
    // Faults name the exact place, down to 'agents[0].name' or 'mcps[1]'. An integer may be
    // written 3.0 but not 2.5, and bounds are inclusive: max_writes runs from 1 to 6, and 21
    // keywords break a limit of 20. Unknown arguments are accepted.
    struct Case {
        const char* tool;
        Json args;
        const char* fault;  // nullptr: accepted
    } cases[] = {
        {"get_agent", {{"agent_id", "a1"}}, nullptr},
        {"get_agent", Json::object(), "'agent_id' est requis"},
        {"get_agent", {{"agent_id", 12}}, "'agent_id' doit etre un texte"},
        {"toggle_mcp", {{"mcp_id", "m"}, {"enabled", "oui"}}, "'enabled' doit etre un booleen"},
        {"update_agent", {{"agent_id", "a"}, {"max_writes", 7}}, "'max_writes' doit etre au plus 6"},
        {"update_agent", {{"agent_id", "a"}, {"max_writes", 0}}, "'max_writes' doit etre au moins 1"},
        {"update_agent", {{"agent_id", "a"}, {"max_writes", 2.5}}, "'max_writes' doit etre un entier"},
        {"update_agent", {{"agent_id", "a"}, {"max_writes", 3.0}}, nullptr},
        {"update_agent", {{"agent_id", "a"}, {"write_mode", "toujours"}}, "'write_mode' doit valoir none, ask, auto"},
        {"update_agent",
         {{"agent_id", "a"}, {"routing_keywords", Json(std::vector<std::string>(21, "k"))}},
         "'routing_keywords' accepte au plus 20 elements"},
        {"update_agent", {{"agent_id", "a"}, {"mcps", {"gmail", 3}}}, "'mcps[1]' doit etre un texte"},
        {"create_group", {{"name", "G"}, {"agents", {{{"system_prompt", "x"}}}}}, "'agents[0].name' est requis"},
        {"create_group",
         {{"name", "G"}, {"agents", {{{"name", "A"}, {"voice", "non"}}}}},
         "'agents[0].voice' doit etre un booleen"},
        {"configure_mcp", {{"mcp_id", "m"}, {"values", Json::array()}}, "'values' doit etre un objet"},
        {"get_settings", {{"inconnu", 1}}, nullptr},
    };
    for (const auto& c : cases) {
        auto fault = check_arguments(schema_of(c.tool), c.args);
        if (!c.fault)
            EXPECT_FALSE(fault) << c.tool << " " << c.args << ": " << fault.value_or("");
        else
            EXPECT_EQ(fault.value_or("(accepte)"), c.fault) << c.tool << " " << c.args;
    }
}

// What the schema takes as an integer reaches the local API as one, as the API checks it.
TEST_F(KadrelTest, WholeNumbersWithAFractionAreSentAsIntegers) {
    api.reply("PUT /api/agents/a", 200, {{"ok", true}});
    api.reply("POST /api/agents", 200, {{"ok", true}, {"agent", {{"id", "g"}}}});
    // 2.0 passes the check as an integer and must leave as 2, while the text "2.0" in the
    // description has to stay a text.
    call("update_agent", {{"agent_id", "a"}, {"max_writes", 2.0}, {"description", "2.0"}});
    const Json sent = body_of(0);
    ASSERT_TRUE(sent.contains("max_writes"));
    // The type is tested on its own because 2 and 2.0 compare equal as JSON numbers, so the
    // comparison below would pass for either.
    EXPECT_TRUE(sent["max_writes"].is_number_integer()) << sent;
    EXPECT_EQ(sent["max_writes"], 2);
    EXPECT_EQ(sent["description"], "2.0");
    api.clear();
    // A composed tool builds its request itself, so the conversion has to hold on that path too.
    call("create_group", {{"name", "G"}, {"max_writes", 3.0}});
    EXPECT_TRUE(body_of(0)["max_writes"].is_number_integer()) << body_of(0);
}

TEST_F(KadrelTest, MissingArgumentIsTheLayersErrorAndSendsNothing) {
    // Bypasses the fixture's call(), which expects isError to be absent.
    Json r = server.call("delete_agent", Json::object());
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(r["content"][0]["text"], "Arguments invalides pour delete_agent : 'agent_id' est requis");
    // The arguments are checked before any request goes out, so a faulty delete never reaches the
    // API.
    EXPECT_TRUE(api.log().empty());
}

TEST_F(KadrelTest, IdsStayInTheirSegment) {
    // Refused are ids with a slash or backslash, ".", "..", a trailing dot, an empty id and
    // control characters. A leading ".." followed by text is accepted. Other special characters
    // are percent-encoded byte by byte: é becomes %C3%A9, and a "%2F" typed by the caller becomes
    // %252F, so it cannot turn into a slash when decoded. The NUL case passes its length, since
    // the literal would otherwise end at "a", a valid id.
    struct Case {
        std::string id;
        const char* sent;  // the path segment, or nullptr when refused
    } cases[] = {
        {"agent-1_x.y~z", "agent-1_x.y~z"},
        {"a b?c#d&e=f%2F", "a%20b%3Fc%23d%26e%3Df%252F"},
        {"..x", "..x"},
        {"réunion", "r%C3%A9union"},
        {"../settings", nullptr},
        {"..\\..\\settings", nullptr},
        {"a/b", nullptr},
        {"..", nullptr},
        {".", nullptr},
        {"agent.", nullptr},
        {"", nullptr},
        {"abc\n", nullptr},
        {std::string("a\0b", 3), nullptr},
    };
    api.require_token("");
    for (const auto& c : cases) {
        api.clear();
        // No route is scripted, so accepted ids get a 404. Only the logged target matters for
        // them.
        Json r = call("delete_agent", {{"agent_id", c.id}});
        if (c.sent) {
            EXPECT_EQ(targets(), std::vector<std::string>{"DELETE /api/agents/" + std::string(c.sent)}) << c.id;
        } else {
            EXPECT_TRUE(api.log().empty()) << c.id;
            EXPECT_EQ(r["ok"], false) << c.id;
            EXPECT_TRUE(r["error"].get<std::string>().starts_with("Identifiant invalide (agent_id)")) << r;
        }
    }
    // An id in a second segment, and one in a composed tool, are held to the same rule.
    api.clear();
    // The first id is fine once encoded and only the second is bad, so every segment has to be
    // checked before sending.
    call("delete_project_secret", {{"project_id", "p 1"}, {"secret_id", "../../settings"}});
    call("add_to_group", {{"group_id", "g/../x"}, {"agent_id", "a"}});
    // The group id is checked before the agent is created. Checking it later would leave an agent
    // behind outside any group.
    call("create_agent", {{"name", "N"}, {"group_id", "g\\x"}});
    call("install_mcp", {{"mcp_id", "../agents"}});
    call("test_mcp", {{"mcp_id", "x."}});
    // The streamed targets().front() is evaluated only when the expectation fails, that is when
    // the log has an entry, so it never reads an empty list.
    EXPECT_TRUE(api.log().empty()) << targets().front();
}

// ------------------------------------------------------------------ single-request tools

TEST_F(KadrelTest, RequestBodiesFollowTheirTool) {
    api.require_token("");
    // Ids that go into the path are left out of the body. Updates send only the arguments given,
    // while add_mcp, create_project and upload_script fill in defaults for missing ones. Two tools
    // reshape their input: configure_mcp sends the content of "values" as the whole body, and
    // set_project_secret renames secret_id to id. A false launcher_only drops the query instead of
    // sending false.
    struct Case {
        const char* tool;
        Json args;
        const char* target;
        Json body;  // null: no body sent
    } cases[] = {
        {"create_automation",
         {{"name", "A"}, {"project_id", "p"}, {"inputs", Json::object()}, {"trigger", {{"type", "webhook"}}}},
         "POST /api/automation/automations",
         {{"name", "A"}, {"project_id", "p"}, {"inputs", Json::object()}, {"trigger", {{"type", "webhook"}}}}},
        {"create_automation",
         {{"name", "A"},
          {"project_id", "p"},
          {"inputs", {{"x", 1}}},
          {"trigger", {{"type", "daily"}, {"at", "08:00"}}},
          {"hosted", false}},
         "POST /api/automation/automations",
         {{"name", "A"},
          {"project_id", "p"},
          {"inputs", {{"x", 1}}},
          {"trigger", {{"type", "daily"}, {"at", "08:00"}}},
          {"hosted", false}}},
        {"update_agent",
         {{"agent_id", "a1"}, {"name", "B"}, {"confirm_detach", true}},
         "PUT /api/agents/a1",
         {{"name", "B"}, {"confirm_detach", true}}},
        {"update_automation",
         {{"automation_id", "z"}, {"enabled", true}},
         "PATCH /api/automation/automations/z",
         {{"enabled", true}}},
        {"configure_mcp",
         {{"mcp_id", "fs"}, {"values", {{"folders", {"/tmp"}}}}},
         "PUT /api/mcps/fs/config",
         {{"folders", {"/tmp"}}}},
        {"add_mcp",
         {{"name", "N"}, {"command", "npx"}},
         "POST /api/mcps/custom",
         {{"name", "N"}, {"command", "npx"}, {"args", Json::array()}, {"env", Json::object()}, {"description", ""}}},
        {"set_project_secret",
         {{"project_id", "p"}, {"secret_id", "API_KEY"}, {"value", "v"}},
         "POST /api/miniapp/projects/p/secrets",
         {{"id", "API_KEY"}, {"value", "v"}}},
        {"upload_script",
         {{"project_id", "p"}, {"source", "print(1)"}},
         "POST /api/miniapp/projects/p/script",
         {{"source", "print(1)"}, {"acknowledge_risk", false}}},
        {"create_project", {{"name", "P"}}, "POST /api/miniapp/projects", {{"name", "P"}, {"description", ""}}},
        {"list_projects", {{"launcher_only", true}}, "GET /api/miniapp/projects?launcher=true", nullptr},
        {"list_projects", {{"launcher_only", false}}, "GET /api/miniapp/projects", nullptr},
        {"archive_agent", {{"agent_id", "a1"}}, "POST /api/agents/a1/archive", nullptr},
        {"run_automation_now", {{"automation_id", "z"}}, "POST /api/automation/automations/z/run-now", nullptr},
        {"get_automation_webhook_url", {{"automation_id", "z"}}, "GET /api/automation/webhook-url/z", nullptr},
    };
    for (const auto& c : cases) {
        api.clear();
        call(c.tool, c.args);
        // Comparing the whole list also shows that each tool makes exactly one request. The reply
        // is a 404, as no route is scripted, and is not looked at.
        ASSERT_EQ(targets(), std::vector<std::string>{c.target}) << c.tool;
        if (c.body.is_null())
            EXPECT_EQ(api.log()[0].body, "") << c.tool;
        else
            EXPECT_EQ(body_of(0), c.body) << c.tool;
    }
}

TEST_F(KadrelTest, ListsAreWrappedAndTheDetachErrorExplained) {
    // The API answers with a bare array here and with an object holding "projects" below. Both
    // come out in one shape: "ok", the list under its own name, and "count".
    api.reply("GET /api/mcps/list", 200, Json::array({{{"id", "gmail"}}, {{"id", "memory"}}}));
    EXPECT_EQ(call("list_mcps"), (Json{{"ok", true}, {"mcps", {{{"id", "gmail"}}, {{"id", "memory"}}}}, {"count", 2}}));
    api.reply("GET /api/miniapp/projects", 200, {{"projects", {{{"id", "p"}}}}});
    EXPECT_EQ(call("list_projects"), (Json{{"ok", true}, {"projects", {{{"id", "p"}}}}, {"count", 1}}));
    api.reply("GET /api/agents?include_archived=false", 200,
              Json::array({{{"id", "g"}, {"is_orchestrator", true}}, {{"id", "a"}}}));
    // Groups have no listing of their own. The agent listing is read and reduced to the records
    // with is_orchestrator set, so agent "a" disappears.
    EXPECT_EQ(call("list_groups"),
              (Json{{"ok", true}, {"groups", {{{"id", "g"}, {"is_orchestrator", true}}}}, {"count", 1}}));
    api.reply("PUT /api/agents/lib", 400, {{"ok", false}, {"error", "x"}, {"detach_required", true}});
    // The answer keeps its detach_required flag, and only the error text is replaced, by one that
    // explains the link to the library.
    Json detach = call("update_agent", {{"agent_id", "lib"}, {"system_prompt", "p"}});
    EXPECT_EQ(detach["detach_required"], true);
    EXPECT_TRUE(detach["error"].get<std::string>().starts_with("Cet agent est lie a la bibliotheque.")) << detach;
}

// ------------------------------------------------------------------ composed tools

TEST_F(KadrelTest, SettingsTheApplicationLeavesAloneAreSaidNotApplied) {
    const Json applied = {{"ok", true}, {"settings", {{"audio", {{"max_recording_seconds", 60}}}}}};
    // The API names the settings it skipped under "ignored". When nothing was applied, the answer
    // turns into a failure. When something was, "ok" stays true and a warning lists the skipped
    // keys, nested ones with a dot as in audio.rate. An "ignored" list without texts, such as [1,
    // null], leaves the reply as it came.
    struct Case {
        const char* what;
        Json args;
        Json reply;
        Json expected;
    } cases[] = {
        {"nothing left alone", {{"audio", {{"max_recording_seconds", 60}}}}, applied, applied},
        {"the only key left alone",
         {{"language", "en"}},
         {{"ok", true}, {"settings", Json::object()}, {"ignored", {"language"}}},
         {{"ok", false},
          {"error", "Reglage non applique : language (l'application ne modifie pas ce reglage)."},
          {"not_applied", {"language"}}}},
        {"one key of two left alone",
         {{"language", "en"}, {"audio", {{"max_recording_seconds", 60}, {"rate", 1}}}},
         {{"ok", true}, {"settings", applied["settings"]}, {"ignored", {"language", "audio.rate"}}},
         {{"ok", true},
          {"settings", applied["settings"]},
          {"ignored", {"language", "audio.rate"}},
          {"not_applied", {"language", "audio.rate"}},
          {"warning", "Non applique (l'application ne modifie pas ces reglages) : language, audio.rate."}}},
        {"a refusal passed on",
         {{"language", "en"}},
         {{"ok", false}, {"error", "No data"}},
         {{"ok", false}, {"error", "No data"}}},
        {"a list of odd items",
         {{"language", "en"}},
         {{"ok", true}, {"ignored", {1, nullptr}}},
         {{"ok", true}, {"ignored", {1, nullptr}}}},
    };
    for (const auto& c : cases) {
        api.clear();
        api.reply("PUT /api/settings", 200, c.reply);
        EXPECT_EQ(call("update_settings", c.args), c.expected) << c.what;
        // The arguments are sent on whole. The client filters nothing in advance and learns from
        // the reply what was skipped.
        EXPECT_EQ(body_of(0), c.args) << c.what;
    }
}

TEST_F(KadrelTest, AgentListingIsCompactWithGroupsAndParents) {
    api.reply("GET /api/agents?include_archived=false", 200,
              Json::array({{{"id", "g"},
                            {"name", "Email"},
                            {"hotkey", "ctrl+g"},
                            {"is_orchestrator", true},
                            {"orchestrator_scope", {"b", "disparu", "c"}}},
                           {{"id", "b"}, {"name", "Lecteur é"}, {"hotkey", ""}},
                           {{"id", "c"}, {"archived", true}}}));
    // The default listing is compact, on one line and with few fields. An empty hotkey is left
    // out, a missing name becomes null, and parent_group holds the group's name instead of its id.
    // In the scope, "disparu" matches no record and c has no name; together they give the single
    // "?" among the members.
    call("list_agents");
    EXPECT_EQ(
        last_text,
        R"({"ok":true,"agents":[{"id":"g","name":"Email","hotkey":"ctrl+g","is_group":true,"members":["Lecteur é","?"]},)"
        R"({"id":"b","name":"Lecteur é","parent_group":"Email"},{"id":"c","name":null,"parent_group":"Email","archived":true}],"count":3})");
    api.reply("GET /api/agents?include_archived=true", 200, Json::array({{{"id", "b"}, {"system_prompt", "p"}}}));
    // With "full" the records keep all their fields, such as system_prompt, and the text is
    // indented, which the search for a line break followed by spaces confirms.
    EXPECT_EQ(call("list_agents", {{"include_archived", true}, {"full", true}}),
              (Json{{"ok", true}, {"agents", {{{"id", "b"}, {"system_prompt", "p"}}}}, {"count", 1}}));
    EXPECT_NE(last_text.find("\n  "), std::string::npos);
}

TEST_F(KadrelTest, GroupCreationReusesFitsAndReportsWhatFailed) {
    api.require_token("");
    // Counts successful creations only. The group is created first and becomes n1, Redacteur is
    // n2, the refused Echoue uses no number, and Texte is n3.
    int next = 0;
    api.on("POST /api/agents", [&](const Json& body) {
        if (body["name"] == "Echoue")
            return std::pair<int, Json>{400, {{"ok", false}, {"error", "Agent name too long"}}};
        return std::pair<int, Json>{200, {{"ok", true}, {"agent", {{"id", "n" + std::to_string(++next)}}}}};
    });
    // Lecteur fits and is matched with "LECTEUR" regardless of case. Redacteur has the right name
    // but is not orchestrable, so a new agent is created in its place and a warning says why.
    api.reply("GET /api/agents?include_archived=false", 200,
              Json::array({{{"id", "lect"}, {"name", "Lecteur"}, {"requires_voice", true}, {"orchestrable", true}},
                           {{"id", "red"}, {"name", "Redacteur"}, {"orchestrable", false}}}));
    api.reply("PUT /api/agents/n1", 500, {{"ok", false}, {"error", "Operation failed"}});
    Json r = call("create_group", {{"name", "Email"},
                                   {"mcp", "gmail"},
                                   {"write_mode", "ask"},
                                   {"max_writes", 2},
                                   {"agents",
                                    {{{"name", "LECTEUR"}},
                                     {{"name", "Redacteur"}, {"voice", true}},
                                     {{"name", "Echoue"}},
                                     {{"name", "Texte"}, {"voice", false}, {"output_mode", "paste"}}}}});
    // A refused agent and a failed scope update do not undo the group. The call still succeeds,
    // and the failures appear in the message and the warnings.
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["group_id"], "n1");
    // The ids follow the order of the request, with the reused agent among the new ones and the
    // refused one missing. The count of 3 in the message is this list: one reused and two created.
    EXPECT_EQ(r["agents_created"], (Json{"lect", "n2", "n3"}));
    EXPECT_EQ(r["reused"], (Json{"Lecteur"}));
    EXPECT_EQ(r["message"],
              "Groupe 'Email' cree avec 3 agents (1 reutilises: Lecteur) (1 echecs) "
              "(1 homonymes incompatibles recrees) (1 etape(s) en echec, voir warnings)");
    EXPECT_EQ(r["warnings"], (Json{{{"name", "Redacteur"},
                                    {"warning",
                                     "Un agent existant nomme 'Redacteur' est incompatible (requires_voice=True, "
                                     "orchestrable=False) — un nouvel agent a ete cree au lieu de le reutiliser."}},
                                   {{"name", "Echoue"}, {"error", "Agent name too long"}},
                                   {{"step", "group_scope"}, {"error", "Operation failed"}}}));

    auto log = api.log();
    ASSERT_EQ(log.size(), 6u);  // group, listing, three agents, scope
    Json group = body_of(0);
    EXPECT_EQ(group["is_orchestrator"], true);
    EXPECT_EQ(group["mcps"], (Json{"gmail"}));
    EXPECT_EQ(group["write_mode"], "ask");
    EXPECT_EQ(group["blocked_tools"], Json::array());
    // Index 4, as the reused agent causes no request: 0 is the group, 1 the listing, 2 Redacteur,
    // 3 Echoue and 4 Texte. The agent takes max_writes and the connector from the group's
    // arguments.
    Json text_agent = body_of(4);
    EXPECT_EQ(text_agent["name"], "Texte");
    EXPECT_EQ(text_agent["requires_voice"], false);
    EXPECT_EQ(text_agent["capture_screenshot"], "never");
    EXPECT_EQ(text_agent["output_mode"], "paste");
    EXPECT_EQ(text_agent["orchestrable"], true);
    EXPECT_EQ(text_agent["max_writes"], 2);
    EXPECT_EQ(text_agent["mcps"], (Json{"gmail"}));
    EXPECT_EQ(log[5].method + " " + log[5].target, "PUT /api/agents/n1");
    // The scope is written last, because the ids of the new agents are known only after their
    // creation.
    EXPECT_EQ(body_of(5), (Json{{"orchestrator_scope", {"lect", "n2", "n3"}}}));

    // All well: no warnings, the plain message.
    api.reply("PUT /api/agents/n4", 200, {{"ok", true}});
    api.clear();
    // The counter goes on from 3, so this group is n4, the id whose update was scripted just above
    // to succeed.
    Json plain = call("create_group", {{"name", "Vide"}, {"agents", {{{"name", "Seul"}}}}});
    EXPECT_EQ(plain["message"], "Groupe 'Vide' cree avec 1 agents");
    EXPECT_FALSE(plain.contains("warnings"));
    EXPECT_EQ(body_of(0)["mcps"], Json::array());
}

TEST_F(KadrelTest, GroupMembershipMergesAndReportsItsSteps) {
    api.require_token("");
    Json group = {{"ok", true},
                  {"agent",
                   {{"id", "g"},
                    {"orchestrator_scope", {"x"}},
                    {"mcps", {"b", "c"}},
                    {"write_mode", "ask"},
                    {"blocked_tools", {"send_*"}}}}};
    api.reply("GET /api/agents/g", 200, group);
    api.reply("GET /api/agents/a", 200, {{"ok", true}, {"agent", {{"id", "a"}, {"mcps", {"a", "b"}}}}});
    api.reply("PUT /api/agents/g", 200, {{"ok", true}, {"agent", {{"id", "g"}}}});
    api.reply("PUT /api/agents/a", 200, {{"ok", true}});
    Json r = call("add_to_group", {{"group_id", "g"}, {"agent_id", "a"}});
    // The connectors are merged, not replaced: the agent's a and b stay in front, and c is added
    // from the group, with the shared b kept once. The group record has no max_writes, so 1 is
    // used.
    Json inherited = {{"write_mode", "ask"},
                      {"max_writes", 1},
                      {"blocked_tools", {"send_*"}},
                      {"orchestrable", true},
                      {"mcps", {"a", "b", "c"}}};
    EXPECT_EQ(r["inherited"], inherited);
    EXPECT_FALSE(r.contains("warnings"));
    // The group's scope is written before the agent is even read. A failure after that point
    // leaves a member that has not inherited, never the reverse.
    EXPECT_EQ(targets(), (std::vector<std::string>{"GET /api/agents/g", "PUT /api/agents/g", "GET /api/agents/a",
                                                   "PUT /api/agents/a"}));
    EXPECT_EQ(body_of(1), (Json{{"orchestrator_scope", {"x", "a"}}}));
    EXPECT_EQ(body_of(3), inherited);

    // Already there: nothing is sent.
    api.clear();
    // "x" is already in the scope that the GET returns, so the call ends after that one read.
    EXPECT_EQ(call("add_to_group", {{"group_id", "g"}, {"agent_id", "x"}}),
              (Json{{"ok", true}, {"message", "Deja dans le groupe"}}));
    EXPECT_EQ(api.log().size(), 1u);

    // The inheritance refused: the membership stands, the failure is reported.
    api.reply("PUT /api/agents/a", 400, {{"ok", false}, {"error", "max_writes doit etre entre 1 et 6"}});
    // The scripted GET still shows the original scope, since it does not follow the PUT, so the
    // same agent can be added again here.
    Json partial = call("add_to_group", {{"group_id", "g"}, {"agent_id", "a"}});
    EXPECT_EQ(partial["ok"], true);
    EXPECT_EQ(partial["warnings"], (Json{{{"step", "inheritance"}, {"error", "max_writes doit etre entre 1 et 6"}}}));

    // The scope refused: that is the answer, and the agent inherits nothing.
    api.reply("PUT /api/agents/g", 409, {{"ok", false}, {"error", "Conflit"}});
    api.clear();
    EXPECT_EQ(call("add_to_group", {{"group_id", "g"}, {"agent_id", "a"}}),
              (Json{{"ok", false}, {"error", "Conflit"}}));
    // The two requests are the read and the refused write of the group. The agent is neither read
    // nor changed.
    EXPECT_EQ(api.log().size(), 2u);

    // An agent created straight into a group that is missing: created, and said so.
    api.reply("POST /api/agents", 200, {{"ok", true}, {"agent", {{"id", "neuf"}}}});
    api.reply("GET /api/agents/absent", 404, {{"ok", false}, {"error", "Agent not found"}});
    Json created = call("create_agent", {{"name", "Neuf"}, {"group_id", "absent"}});
    // Creation and joining are two steps, and a failure of the second does not hide the first: the
    // new agent's record is returned along with the warning.
    EXPECT_EQ(created["agent"]["id"], "neuf");
    EXPECT_EQ(created["warnings"], (Json{{{"step", "add_to_group"}, {"error", "Agent not found"}}}));

    api.reply("PUT /api/agents/g", 200, {{"ok", true}});
    api.clear();
    EXPECT_EQ(call("remove_from_group", {{"group_id", "g"}, {"agent_id", "x"}}), (Json{{"ok", true}}));
    // Removing the last member sends an empty list. Leaving the field out would not tell the API
    // to clear the scope.
    EXPECT_EQ(body_of(1), (Json{{"orchestrator_scope", Json::array()}}));
    EXPECT_EQ(call("remove_from_group", {{"group_id", "g"}, {"agent_id", "zz"}}),
              (Json{{"ok", true}, {"message", "Agent non present dans le groupe"}}));
}

TEST_F(KadrelTest, ConnectorCatalogueInstallAndTest) {
    api.require_token("");
    api.reply("GET /api/mcps/library", 200,
              {{"library",
                {{"gmail", {{"name", "Gmail"}, {"description", "Lecture des emails"}, {"category", "email"}}},
                 {"qonto", {{"name", "Qonto"}, {"description", "Banque"}, {"categories", {"billing", "email"}}}},
                 {"slack", {{"name", "Slack"}, {"description", "Messagerie"}, {"category", "chat"}}}}},
               {"categories", Json::array()}});
    // The search ignores case and finds "email" in Gmail's description. Qonto is not found
    // although its categories hold "email", so categories take no part in the search.
    Json found = call("browse_mcp_library", {{"search", "EMAIL"}});
    EXPECT_EQ(found["count"], 1);
    EXPECT_TRUE(found["library"].contains("gmail"));
    // A category matches through either form of the record: gmail has a single "category", qonto a
    // "categories" list.
    EXPECT_EQ(call("browse_mcp_library", {{"category", "email"}})["count"], 2);
    // The two filters narrow each other, so only qonto, which passes both, is left.
    EXPECT_EQ(call("browse_mcp_library", {{"category", "email"}, {"search", "qon"}})["count"], 1);

    api.reply("POST /api/mcps/outlook-graph/install", 200, {{"ok", true}, {"mcp", {{"id", "outlook-graph"}}}});
    api.reply("GET /api/mcps/outlook-graph/config-schema", 200,
              {{"ok", true},
               {"mcp", {{"auth_type", "oauth"}}},
               {"schema", {{"fields", {{{"id", "access_mode"}, {"type", "select"}}}}}}});
    Json oauth = call("install_mcp", {{"mcp_id", "outlook-graph"}});
    EXPECT_EQ(oauth["next_step"], "Appelez start_mcp_auth(mcp_id='outlook-graph') pour lancer l'authentification.");
    // A field without a label shows its id instead, and a missing hint becomes an empty text, so
    // both keys are present for the caller.
    EXPECT_EQ(oauth["config_fields"],
              (Json{{{"id", "access_mode"}, {"type", "select"}, {"label", "access_mode"}, {"hint", ""}}}));
    EXPECT_EQ(oauth["requires_config"], true);
    // The built-in mail connectors sign in with their provider's own kind of OAuth.
    for (const char* kind : {"oauth_google", "oauth_microsoft"}) {
        api.reply("POST /api/mcps/orbelo-gmail/install", 200, {{"ok", true}});
        api.reply("GET /api/mcps/orbelo-gmail/config-schema", 200,
                  {{"ok", true},
                   {"mcp", {{"auth_type", kind}}},
                   {"schema", {{"fields", {{{"id", "client_id"}, {"type", "text"}}}}}}});
        // Both variants must lead to the same next step as plain "oauth"; comparing for that exact
        // word alone would miss them.
        EXPECT_EQ(call("install_mcp", {{"mcp_id", "orbelo-gmail"}})["next_step"],
                  "Appelez start_mcp_auth(mcp_id='orbelo-gmail') pour lancer l'authentification.")
            << kind;
    }

    api.reply("POST /api/mcps/fetch/install", 200, {{"ok", true}});
    api.reply("GET /api/mcps/fetch/config-schema", 500, {{"ok", false}, {"error", "Configuration error"}});
    Json no_schema = call("install_mcp", {{"mcp_id", "fetch"}});
    // The installation has already happened when reading its form fails, so the answer stays ok
    // with a warning. It gives no next_step, as nothing is known about the configuration.
    EXPECT_EQ(no_schema,
              (Json{{"ok", true}, {"warnings", {{{"step", "config_schema"}, {"error", "Configuration error"}}}}}));

    api.reply("GET /api/mcps/off", 200, {{"ok", true}, {"mcp", {{"enabled", false}}}});
    api.reply("GET /api/mcps/off/tool-sets", 200, {{"ok", true}, {"tool_sets", {{{"tool_count", 4}}}}});
    Json off = call("test_mcp", {{"mcp_id", "off"}});
    // The tools are counted even for a disabled connector, but being disabled decides both "ready"
    // and the diagnosis.
    EXPECT_EQ(off, (Json{{"ok", true},
                         {"mcp_id", "off"},
                         {"enabled", false},
                         {"tool_set_count", 1},
                         {"tool_count", 4},
                         {"ready", false},
                         {"diagnosis", "Connecteur desactive — appelez toggle_mcp(enabled=true)."}}));
    api.reply("GET /api/mcps/on", 200, {{"ok", true}, {"mcp", {{"enabled", true}}}});
    api.reply("GET /api/mcps/on/tool-sets", 200,
              {{"ok", true}, {"tool_sets", {{{"tool_count", 2}}, {{"tool_count", 3}}}}});
    // Two tool sets with 2 and 3 tools add up to the 5 in the text.
    EXPECT_EQ(call("test_mcp", {{"mcp_id", "on"}})["diagnosis"], "Pret : 2 tool-set(s), 5 outil(s).");
    // Enabled with no tool known (none declared, its server perhaps missing) is not ready.
    api.reply("GET /api/mcps/plain", 200, {{"ok", true}, {"mcp", {{"enabled", true}}}});
    api.reply("GET /api/mcps/plain/tool-sets", 200, {{"ok", true}, {"tool_sets", Json::array()}});
    Json plain = call("test_mcp", {{"mcp_id", "plain"}});
    EXPECT_EQ(plain["ready"], false);
    EXPECT_EQ(plain["diagnosis"], "Aucun outil detecte — verifiez la configuration (configure_mcp) ou reinstall_mcp.");
    Json broken = call("test_mcp", {{"mcp_id", "absent"}});
    // When the connector's own record cannot be read, that error is the whole answer, unlike a
    // failure of the tool sets below.
    EXPECT_EQ(broken, (Json{{"ok", false}, {"error", "Route introuvable"}}));
    api.reply("GET /api/mcps/on/tool-sets", 500, {{"ok", false}, {"error", "Operation failed"}});
    Json unread = call("test_mcp", {{"mcp_id", "on"}});
    // The connector is enabled, but with its tool sets unread no tool is known. It is therefore
    // reported as not ready, with the failed step among the warnings.
    EXPECT_EQ(unread["ready"], false);
    EXPECT_EQ(unread["warnings"], (Json{{{"step", "tool_sets"}, {"error", "Operation failed"}}}));
}

}  // namespace
}  // namespace orbelo::kadrel_mcp
