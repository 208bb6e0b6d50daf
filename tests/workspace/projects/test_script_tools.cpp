// The workspace side of the agents' tool delegation: a project script run with the stored
// consent, its answer turned into a tool result and recorded as a run; the project store as
// the agent engine reads it; a library project installed with its signed script.
#include "workspace/projects/script_tools.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "workspace/projects/python_here.hpp"

using namespace orbelo;
using namespace orbelo::workspace;
namespace fs = std::filesystem;

namespace {

using Project = orbelo::workspace::Project;

// One call as the runner received it, held by value so a test can read it after the runner that
// took it is gone.
struct RunCall {
    fs::path script;
    Json inputs;
    bool consent;
};

// Stands in for the Python process. The delegation gets its runners from a factory, so the call
// list is a reference to the fixture's vector and outlasts each runner, while the answer is a copy
// fixed when the runner is built.
class FakeRunner : public ScriptRunnerProtocol {
public:
    FakeRunner(std::vector<RunCall>& calls, ScriptResult answer) : calls_(calls), answer_(std::move(answer)) {}
    ScriptResult describe(const fs::path&, bool) override { return {}; }
    ScriptResult run(const fs::path& script, const Json& inputs, bool consent) override {
        calls_.push_back({script, inputs, consent});
        return answer_;
    }

private:
    std::vector<RunCall>& calls_;
    ScriptResult answer_;
};

// Connector calls recorded, to see them handed on.
class FakeConnectors : public ToolDelegation {
public:
    std::vector<ToolSchema> connector_tools() override {
        return {ToolSchema{"connector_gmail", "Courrier", Json::object()}};
    }
    // The prefixes "exec " and "conn " show which of the two entry points a call came through,
    // which a plain success could not.
    ToolResult execute(const std::string& name, const Json&) override { return {true, "exec " + name, {}, {}, {}}; }
    ToolResult execute_connector(const std::string& id, const Json&) override {
        return {true, "conn " + id, {}, {}, {}};
    }
    ToolResult execute_script(const orbelo::Project&, const Json&) override { return {}; }
};

class ScriptToolsTest : public ::testing::Test {
protected:
    // Declared before the store, because members are initialised in order and the store's path is
    // built from this directory.
    test::TempDir dir;
    std::shared_ptr<LocalProjectStore> store = std::make_shared<LocalProjectStore>(dir / "projects");
    std::vector<RunCall> calls;
    ScriptResult answer;

    // Store and runner are passed as factories that read the fixture when called, so a test may
    // change `answer` between calls and the next runner made picks it up. They capture `this`, so
    // the delegation must not outlive the fixture.
    std::unique_ptr<ScriptToolDelegation> delegation() {
        ScriptToolDelegation::Deps deps;
        deps.store = [this] { return store; };
        deps.runner = [this] { return std::make_unique<FakeRunner>(calls, answer); };
        deps.connectors = std::make_unique<FakeConnectors>();
        return std::make_unique<ScriptToolDelegation>(std::move(deps));
    }
    // The returned project is a copy taken before the script was saved, so tests use it for its id
    // and go back to the store for the script path.
    Project with_script() {
        Project p = *store->create_project("Météo", "La météo du jour");
        store->save_script(p.id, "def run(inputs):\n    return {}\n");
        return p;
    }
};

TEST_F(ScriptToolsTest, ReportOrDashboardSummaryAfterTheWarningsAndEachRunRecorded) {
    Project p = with_script();
    store->save_script_metadata(p.id, Json{{"llm_access", true}, {"llm_access_granted", true}});
    answer.ok = true;
    answer.data = Json{{"report", "Il fait beau."},
                       {"dashboard", Json::array({{{"type", "stat"}, {"label", "T"}, {"value", 21}}})}};
    answer.warnings = {"Ce script est marque 'experimental' — il peut changer ou contenir des bugs."};

    // The tool name is "script_" followed by the project id, and only the object under "inputs"
    // reaches the runner, here {"ville":"Lyon"}.
    ToolResult r = delegation()->execute("script_" + p.id, Json{{"inputs", {{"ville", "Lyon"}}}});
    EXPECT_TRUE(r.ok);
    // Warnings come first, then a blank line, then the report. With a report present the dashboard
    // stat (T, 21) stays out of the text, but it is still there in `raw`.
    EXPECT_EQ(r.content,
              "⚠️ Ce script est marque 'experimental' — il peut changer ou contenir des "
              "bugs.\n\nIl fait beau.");
    EXPECT_EQ(r.raw, answer.data);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].script, *store->get_script_path(p.id));
    EXPECT_EQ(calls[0].inputs, Json::parse(R"({"ville":"Lyon"})"));
    EXPECT_TRUE(calls[0].consent);  // from the stored metadata, never from the call

    // Without a report, each usable block gives one line: a stat is "label: value" with its delta
    // dropped, a status is "API [ok]", markdown is its content, and the table without a label
    // falls back to its type. The unknown "carte" and the bare string are skipped. The stat with
    // empty label and value leaves only ":", its trailing space trimmed.
    answer.data = Json{{"dashboard", Json::parse(R"([
        {"type":"stat","label":"Température","value":21,"delta":"+2"},
        {"type":"status","label":"API","state":"ok"},
        {"type":"markdown","content":"**Beau**"},
        {"type":"table","columns":[],"rows":[]},
        {"type":"bars","label":"Pluie","items":[]},
        {"type":"carte","label":"ignorée"},
        "pas un objet",
        {"type":"stat","label":"","value":""}])")}};
    // Otherwise the warning of the first run would head this content too.
    answer.warnings.clear();
    EXPECT_EQ(delegation()->execute_script(engine_project(p), Json{{"inputs", "pas un objet"}}).content,
              "Température: 21\nAPI [ok]\n**Beau**\ntable\nPluie\n:");
    // Inputs that are not an object are replaced by an empty one, so the script still runs.
    EXPECT_EQ(calls[1].inputs, Json::object());

    // Starting from a fresh result drops the dashboard of the previous answer, leaving the failure
    // with only its error and warning.
    answer = ScriptResult{};
    answer.error = "timeout";
    answer.warnings = {"rich non borne — le script peut casser lors d'une future release."};
    ToolResult failed = delegation()->execute_script(engine_project(p), Json::object());
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "timeout");
    EXPECT_EQ(failed.content, "⚠️ rich non borne — le script peut casser lors d'une future release.");

    // Runs are listed newest first: index 0 is the timeout, stored as an object holding its error,
    // and index 2 is the first call with Lyon. A failed run is recorded like the others.
    auto runs = store->list_runs(p.id);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_FALSE(runs[0].ok);
    EXPECT_EQ(runs[0].result, Json::parse(R"({"error":"timeout"})"));
    EXPECT_EQ(runs[2].inputs, Json::parse(R"({"ville":"Lyon"})"));
    EXPECT_TRUE(runs[2].ok);
}

TEST_F(ScriptToolsTest, AskingForInputGivesTheFormAndEmptyContent) {
    Project p = with_script();
    answer.ok = true;
    // The answer holds both a form request and a report, to check that the request wins and the
    // report text is not shown.
    answer.data = Json::parse(R"({"need_input": {"message": "Quelle ville ?",
        "form": [{"id": "ville", "type": "text", "label": "Ville", "required": true}]}, "report": "ignoré"})");
    ToolResult r = delegation()->execute_script(engine_project(p), Json::object());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.content, "");
    ASSERT_TRUE(r.form);
    EXPECT_EQ(r.form->message, "Quelle ville ?");
    ASSERT_EQ(r.form->form.size(), 1u);
    EXPECT_EQ(r.form->form[0].id, "ville");
    EXPECT_TRUE(r.form->form[0].required);
    EXPECT_FALSE(calls[0].consent);  // no metadata: no consent
}

TEST_F(ScriptToolsTest, MissingProjectsAndScriptsAndConnectorsHandedOn) {
    Project bare = *store->create_project("Vide");
    auto d = delegation();
    EXPECT_EQ(d->execute_script(engine_project(bare), Json::object()).error, "Script introuvable pour ce projet");
    // Whatever follows "script_" is taken as the project id. An unknown id, an empty one and ".."
    // must all end in the same error, and ".." must not be resolved as a directory.
    EXPECT_EQ(d->execute("script_inconnu", Json::object()).error, "Projet introuvable pour ce script");
    EXPECT_EQ(d->execute("script_", Json::object()).error, "Projet introuvable pour ce script");
    EXPECT_EQ(d->execute("script_..", Json::object()).error, "Projet introuvable pour ce script");
    // All four refusals above happen before a runner is asked to run anything.
    EXPECT_TRUE(calls.empty());
    // A name without the "script_" prefix goes to the connectors unchanged.
    EXPECT_EQ(d->execute("connector_gmail", Json::object()).content, "exec connector_gmail");
    EXPECT_EQ(d->execute_connector("outlook", Json::object()).content, "conn outlook");
    EXPECT_EQ(d->connector_tools().size(), 1u);
}

TEST_F(ScriptToolsTest, EngineReadsProjectsThroughTheStore) {
    Project p = *store->create_project("Météo", "La météo");
    ProjectConfigUpdate u;
    u.routing_keywords = std::vector<std::string>{"meteo"};
    u.prompt = "Sois bref";
    store->update_config(p.id, u);
    // The description is saved apart from the configuration and read back through its own getter
    // below.
    store->save_script_describe(p.id, Json{{"title", "Météo"}, {"form", Json::array()}});
    StoreProjects projects([this] { return store; });
    auto seen = projects.get_project(p.id);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->name, "Météo");
    EXPECT_EQ(seen->prompt, "Sois bref");
    EXPECT_EQ(seen->routing_keywords, std::vector<std::string>{"meteo"});
    EXPECT_EQ((*projects.get_script_describe(p.id))["title"], "Météo");
    EXPECT_FALSE(projects.get_project("absent"));
}

TEST_F(ScriptToolsTest, LibraryProjectInstalledOnceWithItsSignedScript) {
    ProjectTemplate tpl;
    tpl.library_id = "tpl-meteo";
    tpl.name = "Météo";
    tpl.description = "Depuis la bibliothèque";
    tpl.version = 3;
    tpl.script = "def run(inputs):\n    return {}\n";
    tpl.signature = "ab";
    tpl.key_version = 2;
    // The return value counts installed projects: 1 the first time, then 0 because this library id
    // is already in the store.
    EXPECT_EQ(install_library_project(tpl, *store), 1);
    EXPECT_EQ(install_library_project(tpl, *store), 0);
    auto list = store->list_projects();
    ASSERT_EQ(list.size(), 1u);
    const Project& p = list[0];
    EXPECT_EQ(p.library_id, "tpl-meteo");
    EXPECT_EQ(p.library_version, 3);
    // The hash is taken over the script text exactly as the template carries it.
    EXPECT_EQ(p.script_hash, sha256_hex(tpl.script));
    auto sig = parse_json(*read_file(signature_path_of(*store->get_script_path(p.id))));
    EXPECT_EQ((*sig)["key_version"], 2);
    // Nothing to update while the script is the library's own.
    Json library{{"project_library", {{"tpl-meteo", {{"version", 4}}}}}};
    EXPECT_FALSE(scan_project_updates(store->list_projects(), library, *store).at(0).is_modified);

    ProjectTemplate empty = tpl;
    // A new library id is enough for a second install, even though the name is still "Météo". An
    // empty script does not prevent it.
    empty.library_id = "tpl-vide";
    empty.script.clear();
    EXPECT_EQ(install_library_project(empty, *store), 1);
    EXPECT_EQ(store->list_projects().size(), 2u);
}

TEST_F(ScriptToolsTest, ARealRunThroughTheDelegation) {
    ORBELO_REQUIRE_PREREQUISITE(!test::python_here().empty(), "python3 absent");
    Project p = *store->create_project("Somme");
    // The script imports `stat` from `sdk`, so the run also depends on the runner making that
    // module available.
    store->save_script(p.id,
                       "from sdk import stat\ndef run(inputs):\n    return {'dashboard': "
                       "[stat('Somme', inputs['a'] + inputs['b'])]}\n");
    ScriptToolDelegation::Deps deps;
    deps.store = [this] { return store; };
    deps.runner = [] {
        ScriptRunnerOptions o;
        // Settings are supplied as a callable, and they point the runner at the same interpreter
        // the prerequisite check found.
        o.settings = [] { return Json{{"miniapp", {{"python_executable", test::python_here()}}}}; };
        return std::make_unique<ScriptRunner>(o);
    };
    ScriptToolDelegation d(std::move(deps));
    ToolResult r = d.execute("script_" + p.id, Json{{"inputs", {{"a", 2}, {"b", 3}}}});
    EXPECT_TRUE(r.ok) << r.error.value_or("");
    // The numbers must reach Python as numbers: 2 + 3 gives 5, whereas strings would have joined
    // into "23". The single stat then becomes the content line.
    EXPECT_EQ(r.content, "Somme: 5");
    EXPECT_EQ(store->list_runs(p.id).size(), 1u);
}

}  // namespace
