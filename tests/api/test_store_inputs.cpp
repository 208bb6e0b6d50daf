// What the stores accept through their routes: names, keys and model ids past their rules
// (a megabyte, a NUL, a path for a key) are refused with the route's French error, and no
// store changes.
#include "base/files.hpp"
#include "control_fixture.hpp"

namespace orbelo::api::test {
namespace {

// SetUp makes the stores before build() runs, and the test then uses agents, memory, settings and
// pool directly beside the routes.
class StoreInputsTest : public ControlRoutesTest {
protected:
    void SetUp() override {
        make_stores();
        build();
    }
};

TEST_F(StoreInputsTest, NamesKeysAndModelIdsPastTheirRulesAreRefused) {
    auto agent = agents->create_agent("Rédacteur", {{"hotkey", ""}, {"description", "d"}});
    ASSERT_TRUE(agent);
    // Rows that rename Ana or relate her to herself need her to exist; otherwise an unknown entity
    // could be the reason for the refusal instead of the bad value.
    ASSERT_TRUE(memory->create_entity("Ana", "personne", {}));
    const std::string a = agent->id;
    const std::string mega(100'000, 'n');  // well inside the body limit
    // The explicit length keeps the NUL: "Ana", NUL and "x" make 5 bytes. Built from the bare
    // literal, the string would stop at "Ana" and be a valid name.
    const std::string nul("Ana\0x", 5);
    const std::string path_key = "../../../../tmp/x";
    const std::string model_rule = "Identifiant de modèle invalide : 128 caractères au plus";
    const std::string key_rule = "Raccourci invalide : des modificateurs (alt, cmd, ctrl, shift) puis une seule touche";
    struct Row {
        const char* method;
        std::string path;
        Json body;
        std::string error;  // the start of the answer's error
    } rows[] = {
        {"POST", "/api/memory", {{"name", mega}}, "Nom trop long (200 caractères au plus)"},
        {"POST", "/api/memory", {{"name", nul}}, "Nom invalide : caractère de contrôle"},
        {"POST", "/api/memory", {{"name", "Bob"}, {"entityType", std::string("a\0b", 3)}}, "Type invalide"},
        {"PUT", "/api/memory/Ana", {{"name", mega}}, "Nom trop long"},
        {"PUT", "/api/memory/Ana", {{"name", nul}}, "Nom invalide"},
        {"POST",
         "/api/memory/relations",
         {{"from", "Ana"}, {"to", "Ana"}, {"relationType", mega}},
         "Relation trop long"},
        {"POST", "/api/agents", {{"name", nul}}, "Nom d'agent invalide : caractère de contrôle"},
        {"POST", "/api/agents", {{"name", "Clé"}, {"hotkey", path_key}}, key_rule},
        {"PUT", "/api/agents/" + a, {{"name", nul}}, "Nom d'agent invalide"},
        {"PUT", "/api/agents/" + a, {{"name", mega}}, "Agent name too long (max 200 chars)"},
        {"PUT", "/api/agents/" + a, {{"hotkey", "ctrl+" + path_key}}, key_rule},
        {"PUT", "/api/orchestrator/settings", {{"model", mega}}, model_rule},
        {"PUT", "/api/orchestrator/settings", {{"model", "mistral\nlarge"}}, model_rule},
        {"PUT", "/api/settings", {{"models", {{"llm", mega}}}, {"audio", {{"max_recording_seconds", 45}}}}, model_rule},
        {"POST", "/api/hotkeys", {{"key", path_key}}, key_rule},
        {"PUT", "/api/hotkeys/system", {{"id", "repeat"}, {"key", path_key}}, key_rule},
        {"POST", "/api/hotkeys/reassign", {{"type", "agent"}, {"id", a}, {"new_key", path_key}}, key_rule},
    };
    // The snapshot joins what the stores hold in memory with the text of hotkeys.yaml on disk. A
    // missing file reads as "none", so a refused key that merely created the file would also show.
    auto state = [&] {
        return std::vector<std::string>{memory->get_all().dump(), agents->get_all_as_dict().dump(),
                                        settings->get_all().dump(), read_file(dir / "hotkeys.yaml").value_or("none"),
                                        Json(pool->get_keys()).dump()};
    };
    const auto before = state();
    // The rows share the same stores and the state is compared once after the loop, so a
    // difference says that some row wrote something, not which one. The settings row pairs its bad
    // model with a recording length, so a half-applied update would show too.
    for (const auto& row : rows) {
        auto r = send(row.method, row.path, row.body);
        EXPECT_EQ(r.status, 400) << row.method << " " << row.path << ": " << r.body.substr(0, 200);
        // A body without "error" gives an empty string, which fails against these non-empty
        // prefixes.
        EXPECT_TRUE(json_of(r).value("error", "").starts_with(row.error)) << row.path << ": " << r.body.substr(0, 200);
    }
    EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace orbelo::api::test
