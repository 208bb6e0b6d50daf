// Every route that reads a JSON body, given the shared deep documents in one of its fields:
// each answers 400 as for any bad body, the process goes on, and no store changes.
#include "api/blueprints/mcps.hpp"
#include "base/files.hpp"
#include "control_fixture.hpp"
#include "support/deep_json.hpp"

namespace orbelo::api::test {
namespace {

// Sends deeply nested JSON to the API through a table of routes and checks that each request is
// refused. The fixture adds a connector registry to the stores of its base class, and the test
// creates one agent and one connector first, so that paths holding an id point at existing
// records. The store files are read before the first request and again after the last, so a
// partial write shows up as a difference. The Claude desktop file goes through a read route
// instead, where the expected status is 500.
class DeepJsonRoutesTest : public ControlRoutesTest {
protected:
    void SetUp() override {
        make_stores();
        registry = std::make_unique<MCPRegistry>(registry_options);
        ConnectorRouteServices routes;
        // The routes get functions, not objects: each call looks up the registry the fixture
        // holds, and the fixture keeps ownership.
        routes.registry = [this]() -> MCPRegistry& { return *registry; };
        routes.home = [this] { return dir.path(); };
        set_connector_route_services(routes);
        build();
    }
    void TearDown() override {
        // These services capture the fixture, so they are cleared before the base class takes its
        // own parts down.
        set_connector_route_services({});
        ControlRoutesTest::TearDown();
    }
};

TEST_F(DeepJsonRoutesTest, EveryJsonRouteRefusesDeepBodiesAndChangesNothing) {
    auto agent = agents->create_agent("Rédacteur", {{"hotkey", ""}, {"description", "d"}});
    ASSERT_TRUE(agent);
    CustomConnectorInput in;
    in.name = "Outil";
    in.command = "npx";
    auto connector = registry->add_custom(in);
    ASSERT_TRUE(connector);
    const std::string a = agent->id, c = connector->id;

    struct Route {
        const char* method;
        std::string path;
        // The text before and after the nested value; put together they form one complete request
        // body.
        std::string prefix, suffix;
    };
    // Several rows put a valid field ahead of the deep one, such as "description":"x" for the
    // agent. A handler that applied fields one by one would leave that value in its store and fail
    // the final comparison.
    const Route routes[] = {
        {"POST", "/api/agents", R"({"name":"Profond","system_prompt":"p","permissions":)", "}"},
        {"PUT", "/api/agents/" + a, R"({"description":"x","mcp_permissions":)", "}"},
        {"PUT", "/api/mcps/custom/" + c, R"({"env":{"A":"1"},"args":)", "}"},
        {"PUT", "/api/mcps/" + c + "/config", R"({"values":)", "}"},
        {"POST", "/api/ui/agent-run", R"({"agent_id":")" + a + R"(","extra":)", "}"},
        {"POST", "/api/agent/resume", R"({"text":)", "}"},
        {"PUT", "/api/settings/vocabulary", R"({"words":)", "}"},
        {"POST", "/api/mcps/import-claude", R"({"mcp_ids":)", "}"},
        {"POST", "/api/agents/generate-description", R"({"name":"a","system_prompt":)", "}"},
        {"POST", "/api/mcps/import-json", R"({"name":"x","config":)", "}"},
        {"POST", "/api/settings/import-config", R"({"_meta":{"format":"orbelo-config","version":1},"agents":)", "}"},
        {"PUT", "/api/settings", R"({"models":)", "}"},
        {"PUT", "/api/orchestrator/settings", R"({"model":)", "}"},
        {"POST", "/api/memory", R"({"name":"n","observations":)", "}"},
        {"POST", "/api/hotkeys", R"({"key":"ctrl+k","label":)", "}"},
        {"PUT", "/api/mcps/" + c + "/permissions", R"({"permissions":)", "}"},
    };
    const auto before = [&] {
        return std::vector<std::optional<std::string>>{read_file(dir / "agents.yaml"), read_file(dir / "mcps.yaml"),
                                                       read_file(dir / "settings.yaml"),
                                                       read_file(dir / "memory.jsonl")};
    };
    // Taken once the agent and the connector exist, so their own writes belong to the baseline.
    const auto stored = before();
    for (const auto& route : routes) {
        for (const auto& deep : orbelo::test::deep_json_cases(route.prefix, route.suffix)) {
            auto r = call(route.method, route.path, deep.text);
            EXPECT_EQ(r.status, 400) << route.method << " " << route.path << " / " << deep.name << ": " << r.body;
            // The default is true, so an answer without an ok field fails here instead of passing
            // unnoticed.
            EXPECT_EQ(json_of(r).value("ok", true), false) << route.path << " / " << deep.name;
        }
    }
    // The desktop client's file is outside input too.
    const fs::path claude = claude_desktop_config_path(dir.path());
    // The three closing braces end the server x, the mcpServers object and the document.
    for (const auto& deep : orbelo::test::deep_json_cases(R"({"mcpServers":{"x":{"command":"npx","args":)", "}}}")) {
        // The write needs a path relative to the private directory. The route finds the same file
        // because its home service returns dir.path().
        dir.write(fs::relative(claude, dir.path()).string(), deep.text);
        auto r = call("GET", "/api/mcps/import-claude");
        EXPECT_EQ(r.status, 500) << deep.name;
        EXPECT_EQ(json_of(r).value("error", ""), "Impossible de lire la config Claude: JSON invalide") << deep.name;
    }
    EXPECT_EQ(before(), stored) << "a refused body changes no store";
    auto list = call("GET", "/api/agents");
    EXPECT_EQ(list.status, 200);
    // The agent from the start is still listed, so the app keeps serving requests after the
    // refusals.
    EXPECT_NE(list.body.find("Rédacteur"), std::string::npos);
}

}  // namespace
}  // namespace orbelo::api::test
