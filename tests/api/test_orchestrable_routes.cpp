// GET /api/agents/orchestrable through the whole app over a private store.
#include "api/blueprints/orchestrable.hpp"
#include "control_fixture.hpp"

namespace orbelo::api::test {
namespace {

// Sets up two agents that the route should list and four that it should leave out, each for a
// different reason.
class OrchestrableRoutesTest : public ControlRoutesTest {
protected:
    void SetUp() override {
        make_stores();
        build();
        // A failed creation is recorded and gives an empty id, so the setup continues.
        auto add = [this](const std::string& name, const Json& fields) {
            auto a = agents->create_agent(name, fields);
            EXPECT_TRUE(a) << a.error().message;
            return a ? a->id : std::string();
        };
        mail = add("Mail", {{"hotkey", ""}});
        agenda = add("Agenda", {{"hotkey", ""}});
        off = add("Eteint", {{"hotkey", ""}});
        EXPECT_TRUE(agents->update_agent(off, {{"enabled", false}}));
        silent = add("Muet", {{"hotkey", ""}, {"requires_voice", false}});
        // Needs the id of `mail`, so it must come after that agent is created.
        group = add("Groupe", {{"hotkey", ""}, {"is_orchestrator", true}, {"orchestrator_scope", Json::array({mail})}});
        old = add("Ancien", {{"hotkey", ""}});
        EXPECT_TRUE(agents->archive_agent(old));
    }
    // Keeps the order of the reply, which lets the tests check the order as well as the content.
    std::vector<std::string> ids(const std::string& target) {
        auto r = call("GET", target);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        for (const auto& a : json_of(r)) out.push_back(a.value("id", ""));
        return out;
    }
    std::string mail, agenda, off, silent, group, old;
};

TEST_F(OrchestrableRoutesTest, ListsRunnableVoiceAgentsInStoreOrderWithTheScopeFilter) {
    // The others are left out as disabled, not voice, an orchestrator and archived.
    EXPECT_EQ(ids("/api/agents/orchestrable"), (std::vector<std::string>{mail, agenda}));
    // The scope decodes to the agenda id, a blank piece and the id of `off`. Being named in the
    // scope does not bring a disabled agent back.
    EXPECT_EQ(ids("/api/agents/orchestrable?scope=" + agenda + ",%20,+" + off), (std::vector<std::string>{agenda}));
    EXPECT_EQ(ids("/api/agents/orchestrable?scope=,,"), (std::vector<std::string>{mail, agenda}));
    // An unknown id still filters, so nothing is listed, whereas a scope of bare commas above
    // counts as no filter.
    EXPECT_TRUE(ids("/api/agents/orchestrable?scope=inconnu").empty());
    auto full = json_of(call("GET", "/api/agents/orchestrable"));
    ASSERT_EQ(full.size(), 2u);
    for (const char* key : {"id", "name", "category"}) EXPECT_TRUE(full[0].contains(key)) << key;
}

TEST_F(OrchestrableRoutesTest, RefusedWithoutTheLocalToken) {
    auto r = call("GET", "/api/agents/orchestrable", {}, false);
    EXPECT_EQ(r.status, 403) << r.body;
    // The refusal must not reveal an agent's id either.
    EXPECT_EQ(r.body.find(mail), std::string::npos);
}

TEST(OrchestrableScope, IdsAreTrimmedAndEmptyPiecesDropped) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}},
        {",", {}},
        {" , \t,", {}},
        {"a", {"a"}},
        {" a , b ", {"a", "b"}},
        {"a,,b,", {"a", "b"}},
        {"un id", {"un id"}},
        {"a,a", {"a", "a"}},
    };
    // Spaces inside an id are kept, and so are repeated ids.
    for (const auto& [scope, ids] : cases) EXPECT_EQ(scope_ids(scope), ids) << scope;
}

}  // namespace
}  // namespace orbelo::api::test
