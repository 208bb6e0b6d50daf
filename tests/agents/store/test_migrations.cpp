// The start-up chain over the packaged defaults: first-run install, idempotent second load,
// older file shapes, silent updates and conflicts, tombstones, duplicate reconciliation; each step
// of the chain on a small fixture.
#include "agents/store/migrations.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "agents/store/agent_manager.hpp"
#include "agents/library/library.hpp"
#include "base/process.hpp"
#include "base/yaml.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
namespace fs = std::filesystem;

namespace {

// The real packaged folder of the source tree, not a copy. Tests left on this default follow its
// content: a pack that gains an agent changes what a first run installs, so expected lists are
// read from it where that is practical and written out by hand elsewhere.
const fs::path DEFAULTS = fs::path(ORBELO_SOURCE_DIR) / "defaults";

// The packaged library, or a fixture folder, with no hosted cache.
class TestLibrary : public PackagedLibraryHooks {
public:
    // The folder is handed to the base class and kept here as well, because load_library_data
    // below needs it for its own read.
    explicit TestLibrary(fs::path defaults) : PackagedLibraryHooks(defaults), defaults_(defaults) {}
    // Asks for the packaged data at each call instead of keeping it, so a fixture rewritten
    // between two starts reaches the second start through the same object. The string argument is
    // ignored.
    Json load_library_data(const std::string&) override {
        return override_data.empty() ? load_packaged_library(defaults_) : override_data;
    }
    // Stands for the hosted cache when it is filled. Left empty, the packaged files are used.
    Json override_data;

private:
    fs::path defaults_;
};

// One user's data folder with the state behind the store's callbacks. It outlives the manager:
// calling open() twice on one Env is a restart on the same files, tombstones and counters. The
// callbacks hold a pointer to this object, so it must stay in place and be destroyed after the
// managers it opened; the tests declare it first for that.
struct Env {
    test::TempDir dir;
    fs::path defaults = DEFAULTS;
    // Library ids the user removed. They live in memory only, so they carry over between starts of
    // one Env but not between tests.
    std::set<std::string> tombstones;
    std::shared_ptr<TestLibrary> library;
    // No value stands for a connector registry that failed to load, which is different from a
    // registry that loads and knows no connector.
    std::optional<ConnectorRegistryView> registry;
    // Counts calls to the model, failed ones too, so a test can prove that a start asked nothing.
    int chats = 0;
    int saves = 0;            // replaces of agents.yaml
    bool llm = false;         // whether the model's key is configured
    std::string chat_answer;  // the model's answer; none: it fails

    fs::path file() const { return dir / "agents.yaml"; }

    // Builds the options afresh and opens a manager on the same file. Several tests call it and
    // drop the result, because opening is enough to run the start-up chain.
    std::unique_ptr<AgentManager> open() {
        // Creates the library on the first open only. A test that wants another one, or other
        // defaults, has to set it before that; later changes to `defaults` would not reach a
        // library already built.
        if (!library) library = std::make_shared<TestLibrary>(defaults);
        AgentStoreOptions o;
        // The count goes up before the outcome is chosen. With no answer set the call returns an
        // error instead of an empty text, so tests that do not care about the model run as if it
        // were unreachable.
        o.chat = [this](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
            ++chats;
            if (!chat_answer.empty()) return chat_answer;
            return fail(ErrorKind::unavailable, "pas de modèle");
        };
        // The order matters: when a wanted key is taken, the tests expect the first free entry, so
        // reordering this list changes expected hotkeys such as ctrl+shift+a for recherche-web.
        o.pool_keys = [] {
            return std::vector<std::string>{"ctrl+shift+a", "ctrl+shift+b", "ctrl+shift+c",
                                            "ctrl+shift+d", "ctrl+shift+e", "ctrl+shift+g"};
        };
        // These three callbacks form the whole tombstone store: a deletion adds the id, an install
        // takes it out, and the chain reads the list to know what it must not bring back.
        o.mark_library_id_removed = [this](const std::string& id) { tombstones.insert(id); };
        o.restore_library_id = [this](const std::string& id) { tombstones.erase(id); };
        o.removed_library_ids = [this] { return std::vector<std::string>(tombstones.begin(), tombstones.end()); };
        o.library = library;
        // Does the real rename, so the file on disk changes, and counts the attempt even if the
        // rename fails. Expecting one save per start therefore catches a chain that writes after
        // each step. Emptying profiles.yaml is not counted here, as the older-shapes test shows
        // with its single save.
        o.replace = [this](const fs::path& from, const fs::path& to) {
            ++saves;
            std::error_code ec;
            fs::rename(from, to, ec);
            return ec;
        };
        StartupMigrationOptions m;
        m.defaults = defaults;
        // Both callbacks read the member when they are called, not a copy taken at open, so a test
        // sets `registry` or `llm` on the Env and the next start sees it.
        m.registry = [this] { return registry; };
        m.llm_configured = [this] { return llm; };
        // Runs the job at once on the calling thread. What the chain sends to the background is
        // finished when this call returns, so tests can check results without waiting or locking.
        m.run_background = [](const std::string&, std::function<void()> job) { job(); };
        o.migrations = std::make_shared<StartupMigrations>(m);
        return std::make_unique<AgentManager>(file(), o);
    }
};

// Keeps the order of list_agents, so comparing with an expected vector checks positions as well as
// membership.
std::vector<std::string> ids(const AgentManager& s) {
    std::vector<std::string> out;
    for (const auto& a : s.list_agents()) out.push_back(a.id);
    return out;
}

// Expected result of a first run: for base and then starter, the pack's agents followed by its
// groups. The global router comes last and is added by hand because the chain creates it and no
// pack lists it.
Json packaged_ids() {
    Json lib = load_packaged_library(DEFAULTS);
    Json out = Json::array();
    for (const char* p : {"base", "starter"}) {
        for (const auto& id : lib["packages"][p]["agents"]) out.push_back(id);
        // A pack may have no groups; the test is made before reading the key.
        if (lib["packages"][p].contains("groups"))
            for (const auto& g : lib["packages"][p]["groups"]) out.push_back(g["id"]);
    }
    out.push_back("global-router");
    return out;
}

std::string bytes(const fs::path& p) { return test::read_text(p); }

// Reads a file with PyYAML instead of the project's own parser, so a writer and a reader that
// share the same mistake cannot hide it. It needs python3 with the yaml module on the machine
// running the tests.
Json python_yaml(const fs::path& p) {
    ProcessOptions o;
    // The path goes in as an argument and not inside the script text, so it needs no quoting
    // whatever characters the temporary folder has.
    o.argv = {"python3", "-c",
              "import json,sys,yaml; print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))))",
              p.string()};
    auto r = run_process(std::move(o), "", std::chrono::seconds(30));
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_text : "");
    // A process that could not be run gives an empty value after the failed expectation above, so
    // the caller goes on to its own checks.
    return r ? Json::parse(r->stdout_text) : Json();
}

}  // namespace

TEST(PackagedLibrary, ShapesAndPromptsHoldTogether) {
    const Json lib = load_packaged_library(DEFAULTS);
    // Stops here if the library did not load: the loops below would otherwise go over nothing and
    // pass.
    ASSERT_TRUE(lib["library"].is_object());
    for (auto it = lib["library"].begin(); it != lib["library"].end(); ++it) {
        const Json& t = it.value();
        EXPECT_FALSE(json_string(t, "name").empty()) << it.key();
        // The size is in bytes, so an accented letter counts for two. The limit is there to catch
        // a placeholder left in place of a prompt.
        EXPECT_GE(json_string(t, "system_prompt").size(), 150u) << it.key() << ": a real prompt";
        EXPECT_FALSE(json_string(t, "description").empty()) << it.key();
        // Only the presence of the key is checked; an empty list passes too.
        EXPECT_TRUE(t.contains("routing_keywords")) << it.key() << ": no keyword call at install";
    }
    for (const char* pack : {"base", "starter"}) {
        // A pack naming an id without a template cannot be installed: an unknown id ends in an
        // error, as the tombstone test shows. The same holds for the members of a group's scope
        // just below.
        for (const auto& id : lib["packages"][pack]["agents"])
            EXPECT_TRUE(lib["library"].contains(id.get<std::string>())) << id;
        for (const auto& g : lib["packages"][pack].value("groups", Json::array()))
            for (const auto& c : g["scope"]) EXPECT_TRUE(lib["library"].contains(c.get<std::string>())) << c;
    }
    // The essential agents of agents.yaml carry the library's prompts and their hash.
    auto doc = parse_yaml(test::read_text(DEFAULTS / "agents.yaml"));
    // The essential agents exist twice, as templates in the library and as full entries in
    // agents.yaml. Editing a prompt in one file means editing the other and its stored hash too,
    // or this loop fails.
    ASSERT_TRUE(doc);
    std::vector<std::string> seen;
    for (const auto& e : (*doc)["agents"]) {
        const std::string id = e["id"];
        seen.push_back(id);
        EXPECT_EQ(e["system_prompt"], lib["library"][id]["system_prompt"]) << id;
        EXPECT_EQ(e["library_prompt_hash"], compute_prompt_hash(e["system_prompt"])) << id;
        // The lookup throws when an essential agent has no starter key, so a missing entry fails
        // the test as surely as a wrong one.
        EXPECT_EQ(e["hotkey"], starter_hotkeys().at(id)) << id;
    }
    // A vector comparison: an extra entry, a missing one or a changed order in agents.yaml each
    // fail.
    EXPECT_EQ(seen, essential_agent_ids());
    // Every connector of the connector library states its write risk.
    auto mcps = parse_yaml(test::read_text(DEFAULTS / "mcp_library.yaml"));
    ASSERT_TRUE(mcps);
    for (auto it = (*mcps)["library"].begin(); it != (*mcps)["library"].end(); ++it)
        EXPECT_TRUE(it.value().contains("write_risk")) << it.key();
    EXPECT_FALSE(load_simple_library(DEFAULTS).empty());
}

// The user folder starts without agents.yaml. The first open installs and saves; the second must
// find nothing to do.
TEST(StartupChain, FirstRunInstallsThePacksAndASecondLoadWritesNothing) {
    Env env;
    {
        auto store = env.open();
        EXPECT_EQ(Json(ids(*store)), packaged_ids());
        EXPECT_EQ(store->get_agent("transcription")->hotkey, "ctrl+space");
        EXPECT_EQ(store->get_agent("global-router")->hotkey, "ctrl+g");
        EXPECT_EQ(store->get_agent("ghostwriter")->hotkey, "ctrl+shift+e");
        // Not every installed agent gets a hotkey. An empty string means none, and several agents
        // may have it without being in conflict.
        EXPECT_EQ(store->get_agent("correction")->hotkey, "");
        const auto email = store->get_agent("email");
        EXPECT_EQ(email->orchestrator_scope,
                  (std::vector<std::string>{"email-synthese", "email-recherche", "email-brouillon"}));
        // The global router's scope names groups, not the leaf agents inside them, in the order in
        // which the groups appear in the list.
        EXPECT_EQ(store->get_agent("global-router")->orchestrator_scope,
                  (std::vector<std::string>{"email", "assistant_router"}));
        for (const auto& a : store->list_agents()) {
            // The router is built by the chain and not from a template, so it carries no library
            // source and the two checks below do not apply to it.
            if (a.id == "global-router") continue;
            EXPECT_EQ(a.source, "library") << a.id;
            // A fresh install has to match its template. If it counted as edited from the start,
            // later template versions would not reach it silently.
            EXPECT_FALSE(is_agent_customized(a)) << a.id;
        }
        EXPECT_EQ(env.chats, 0);  // templates carry descriptions and keywords
    }
    const Json read_back = python_yaml(env.file());
    EXPECT_EQ(read_back["agents"].size(), packaged_ids().size());
    EXPECT_EQ(read_back["agents"][0]["hotkey"], "ctrl+space");

    EXPECT_EQ(env.saves, 1);  // the whole first run writes the file once
    const std::string first = bytes(env.file());
    // The time stamp catches what the byte comparison cannot: a second start that rewrites the
    // file with the very same content.
    const auto stamp = fs::last_write_time(env.file());
    {
        auto again = env.open();
        EXPECT_EQ(Json(ids(*again)), packaged_ids());
    }
    EXPECT_EQ(bytes(env.file()), first);
    EXPECT_EQ(fs::last_write_time(env.file()), stamp);
    // With both packs installed there is nothing left to propose to the user.
    const Json review = load_review_state(env.dir / "library_review.json");
    EXPECT_TRUE(review["new_items"].empty()) << review.dump();
}

TEST(StartupChain, HeldStarterKeyTakesThePoolAndAHostedCacheStillGetsThePacks) {
    // The file exists but lists no agent. It gets the same install as a missing file.
    Env env;
    env.dir.write("agents.yaml", "agents: []\n");
    // Set before open(), which builds a default library only when there is none.
    env.library = std::make_shared<TestLibrary>(DEFAULTS);
    // A synced hosted cache: templates but no packs.
    env.library->override_data = Json{{"library", {{"x", {{"name", "X"}}}}}, {"mcp_library", Json::object()}};
    // The packs still come from the packaged files, since the cached data has none. The cached
    // template x is not installed, because no pack lists it.
    auto store = env.open();
    EXPECT_EQ(Json(ids(*store)), packaged_ids());

    // The starter key of recherche-web held by a user agent: the first free pool key.
    Env held;
    held.dir.write("agents.yaml", "agents: []\n");
    // Deleting recherche-web frees ctrl+shift+r and leaves a tombstone. Moi then takes the key, so
    // the reinstall cannot have it back and gets ctrl+shift+a, the first free pool key. An install
    // asked for by the user also lifts the tombstone.
    auto s = held.open();
    ASSERT_TRUE(s->delete_agent("recherche-web").value());
    EXPECT_TRUE(held.tombstones.count("recherche-web"));
    ASSERT_TRUE(s->create_agent("Moi", Json{{"hotkey", "ctrl+shift+r"}}));
    auto r = s->install_library_items({"recherche-web"});
    EXPECT_EQ(r.installed_agents, (std::vector<std::string>{"recherche-web"}));
    EXPECT_EQ(s->get_agent("recherche-web")->hotkey, "ctrl+shift+a");
    EXPECT_FALSE(held.tombstones.count("recherche-web"));
}

TEST(StartupChain, OlderShapesMigrateAndReadBackInPython) {
    Env env;
    // One old file that several steps work on: a retired agent, a builtin router with no name, two
    // agents on ctrl+shift+d, and an entry with a library id but a prompt of the user's own and a
    // bold letter in its description.
    env.dir.write("agents.yaml", R"(agents:
- id: agent-builder
  builtin: true
- id: routeur
  builtin: true
  hotkey: ctrl+shift+g
- id: notes
  name: Notes
  hotkey: ctrl+shift+d
  system_prompt: Prends des notes.
  use_llm: true
- id: doublon
  name: Doublon
  hotkey: ctrl+shift+d
  system_prompt: Autre.
- id: correction-quick
  name: Correction rapide
  system_prompt: Ma correction à moi.
  hotkey: ctrl+shift+c
  description: "**C**orrige"
)");
    // The older profile format, keyed by id. transcription is also a packaged agent; memo exists
    // only here.
    env.dir.write("profiles.yaml", R"(profiles:
  transcription: {name: Dictée, hotkey: ctrl+alt+t}
  memo: {name: Mémo, hotkey: ctrl+alt+m, use_llm: true, system_prompt: Résume.}
)");
    {
        auto store = env.open();
        // The list gives away the order of the steps. transcription sits behind the file's own
        // agents because the profile import appended it. Of the essentials only
        // traduction-selection was still missing after that, so it alone went to the front.
        // Restoring the essentials before the import would put transcription there as well.
        const auto got = ids(*store);
        // Essentials first (inserted at the front), the builtin router enriched, agent-builder
        // gone; the user has a group, so the library's new agents and groups come in too.
        EXPECT_EQ(got, (std::vector<std::string>{"traduction-selection", "routeur", "notes", "doublon",
                                                 "correction-quick", "transcription", "memo", "ghostwriter",
                                                 "correction", "traduction-fr-en", "recherche-web", "email-synthese",
                                                 "email-recherche", "email-brouillon", "resume-selection",
                                                 "question-rapide", "email", "assistant_router", "global-router"}));
        // The profile asked for ctrl+alt+t, but a packaged agent that has a key of its own keeps
        // it over the profile's.
        EXPECT_EQ(store->get_agent("transcription")->hotkey, "ctrl+space");
        // use_llm: true of the old format turns into a tier, and a profile without an output mode
        // becomes one that pastes.
        EXPECT_EQ(store->get_agent("memo")->llm_tier, "fast");
        EXPECT_EQ(store->get_agent("memo")->output_mode, "paste");
        // notes comes first in the file and keeps ctrl+shift+d; the second holder ends up without
        // a key instead of getting another.
        EXPECT_EQ(store->get_agent("doublon")->hotkey, "");
        // Enrichment fills in what the bare builtin entry lacked, such as its name and its group
        // fields, and leaves the key the user had.
        const auto router = store->get_agent("routeur");
        EXPECT_TRUE(router->is_orchestrator);
        EXPECT_EQ(router->name, "Routeur vocal");
        EXPECT_EQ(router->hotkey, "ctrl+shift+g");
        EXPECT_EQ(store->get_agent("global-router")->orchestrator_scope,
                  (std::vector<std::string>{"routeur", "email", "assistant_router"}));
        const auto corr = store->get_agent("correction-quick");
        EXPECT_EQ(corr->source, "library");  // provenance
        EXPECT_TRUE(corr->customized);       // its prompt is the user's
        // Bold letters are taken out of library agents and not out of the user's, so this result
        // also depends on the entry being linked to its template in the same start.
        EXPECT_EQ(corr->description, "Corrige");
        EXPECT_EQ(corr->system_prompt, "Ma correction à moi.");
    }
    // Migrations, enrichment and library installs of one start: one write.
    EXPECT_EQ(env.saves, 1);
    const Json profiles = python_yaml(env.dir / "profiles.yaml");
    // The profiles are emptied once imported, so a later start does not import them a second time.
    EXPECT_TRUE(profiles["profiles"].empty());
    const Json doc = python_yaml(env.file());
    EXPECT_EQ(doc["agents"][2]["id"], "notes");
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // plain prefix test for the header comment.
    EXPECT_EQ(test::read_text(env.file()).rfind("# Orbelo Agents\n", 0), 0u);
    const std::string after = bytes(env.file());
    // The file now has its new shape, and profiles.yaml is empty: a further start has nothing to
    // convert and must not save.
    env.open();
    EXPECT_EQ(bytes(env.file()), after) << "the chain is idempotent";
    EXPECT_EQ(env.saves, 1);
}

TEST(StartupChain, TemplateRiseUpdatesUnEditedAgentsAndShowsAConflictForEditedOnes) {
    test::TempDir defaults;
    // Writes both templates with the same version and prompt. Calling it again with a higher
    // version plays the part of an application update between two starts. The prompt goes between
    // double quotes in the YAML, so it must not contain any.
    auto write_library = [&](int version, const std::string& prompt) {
        defaults.write("agents_library.yaml",
                       "library:\n"
                       "  lecteur: {name: Lecteur, version: " +
                           std::to_string(version) +
                           ", description: Lit, routing_keywords: [lire], changelog: Nouveau ton,"
                           " system_prompt: \"" +
                           prompt +
                           "\"}\n"
                           "  scribe: {name: Scribe, version: " +
                           std::to_string(version) +
                           ", description: Écrit, routing_keywords: [écrire], system_prompt: \"" + prompt +
                           "\"}\n"
                           "packages:\n  base: {version: 1, agents: [lecteur, scribe], groups: []}\n");
    };
    write_library(1, "Lis à voix haute.");
    Env env;
    env.defaults = defaults.path();
    // Installs both agents at version 1. The next start edits scribe, which leaves one untouched
    // agent and one edited agent for the rise to version 2.
    env.open();
    {
        auto s = env.open();
        ASSERT_TRUE(s->update_agent("scribe", Json{{"system_prompt", "Mon prompt."}}).value());
    }
    write_library(2, "Lis clairement.");
    // The same rise takes two paths. lecteur still has the prompt it was installed with, so text
    // and version move on without a question. scribe keeps Mon prompt. and is recorded as a
    // conflict for the user to settle.
    auto s = env.open();
    EXPECT_EQ(s->get_agent("lecteur")->system_prompt, "Lis clairement.");
    EXPECT_EQ(s->get_agent("lecteur")->library_version, 2);
    EXPECT_EQ(s->get_agent("scribe")->system_prompt, "Mon prompt.");
    const auto status = s->get_library_status("scribe");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->has_update);
    EXPECT_TRUE(status->customized);
    const Json review = load_review_state(env.dir / "library_review.json");
    // The size is asserted before the first entry is read.
    ASSERT_EQ(review["update_conflicts"].size(), 1u) << review.dump();
    EXPECT_EQ(review["update_conflicts"][0]["agent_id"], "scribe");
    // The diff already shows the new version's text, although the agent itself still runs on the
    // user's prompt.
    EXPECT_EQ(s->get_library_diff("scribe")->library_prompt, "Lis clairement.");
    // The reset gives up the user's text for the current template and clears the edited state with
    // it. It refuses an agent that has no template, as the last line checks.
    EXPECT_TRUE(s->reset_to_library("scribe"));
    EXPECT_EQ(s->get_agent("scribe")->system_prompt, "Lis clairement.");
    EXPECT_FALSE(s->get_library_status("scribe")->customized);
    ASSERT_TRUE(s->create_agent("Perso", Json{{"system_prompt", "x"}, {"description", "d"}}));
    // The id is generated on creation, so it is read back from the end of the list, where a new
    // agent is added.
    EXPECT_FALSE(s->reset_to_library(s->list_agents().back().id));
}

TEST(StartupChain, TombstonedAgentNeverComesBackByItself) {
    Env env;
    // The first open installs the packs, so that there is something to delete.
    env.open();
    {
        auto s = env.open();
        ASSERT_TRUE(s->delete_agent("email-brouillon").value());
    }
    // Two starts, because the first one could record the missing agent as something new and the
    // second could then act on that record.
    for (int i = 0; i < 2; ++i) {
        auto s = env.open();
        EXPECT_FALSE(s->get_agent("email-brouillon")) << "start " << i;
        EXPECT_FALSE(s->can_install_library_item("email-brouillon"));
    }
    auto s = env.open();
    // An explicit install lifts the tombstone; a failed one puts it back.
    env.tombstones.insert("absent");
    // The tombstone was put in by hand for an id that no library has. The install fails, and the
    // refusal has to be there afterwards, or a mistyped request would lose the user's earlier
    // removal.
    auto bad = s->install_library_items({"absent"});
    EXPECT_EQ(bad.errors, (std::vector<std::string>{"library_id inconnu: absent"}));
    EXPECT_TRUE(env.tombstones.count("absent"));
    // The second argument maps a group to the members to install for it. The agent is created and
    // also put back at the end of the scope of email; an install without the group would leave it
    // outside.
    auto ok = s->install_library_items({}, {{"email", {"email-brouillon"}}});
    EXPECT_EQ(ok.installed_agents, (std::vector<std::string>{"email-brouillon"}));
    EXPECT_EQ(s->get_agent("email")->orchestrator_scope.back(), "email-brouillon");
    EXPECT_FALSE(env.tombstones.count("email-brouillon"));
}

TEST(StartupChain, GroupAdditionAndFirstGroupRulesAtStartUp) {
    Env env;
    // Only simple agents: the review proposes the groups, start-up installs none of them.
    env.dir.write("agents.yaml", "agents:\n- {id: perso, name: Perso, system_prompt: Salut}\n");
    {
        // Leaf agents come in by themselves, but groups wait until the user works with groups.
        // Here the single agent perso is no group, so email stays out and only appears among the
        // proposals.
        auto s = env.open();
        EXPECT_FALSE(s->get_agent("email"));
        EXPECT_TRUE(s->get_agent("email-synthese"));  // new agents are installed
        const Json review = load_review_state(env.dir / "library_review.json");
        bool proposed = false;
        for (const auto& i : review["new_items"])
            if (i["library_id"] == "email") proposed = true;
        EXPECT_TRUE(proposed) << review.dump();
    }
    // A group of the user exists: new groups are installed at the next start.
    {
        auto s = env.open();
        // Creating one router group is enough to change the answer at the next start. A global
        // router follows too, since there are now groups to route to.
        ASSERT_TRUE(s->create_agent("Mes groupes", Json{{"is_orchestrator", true}, {"orchestrator_mode", "router"}}));
    }
    auto s = env.open();
    EXPECT_TRUE(s->get_agent("email"));
    EXPECT_TRUE(s->get_agent("global-router"));
    const Json review = load_review_state(env.dir / "library_review.json");
    // What a start installs without asking is recorded, so that the user can be told about it.
    EXPECT_FALSE(review["auto_installed"].empty()) << review.dump();
}

TEST(StartupChain, ConnectorsAreDroppedOnlyWithASoundRegistry) {
    Env env;
    // Three connectors for one agent: two that serve email and one that no registry below knows.
    env.dir.write("agents.yaml",
                  "agents:\n- {id: m, name: Mails, mcps: [gmail-x, outlook-x, fantome], write_mode: ask}\n");
    env.registry = std::nullopt;  // degraded load: nothing is dropped
    // Without a registry an unknown connector cannot be told from one that merely failed to load,
    // so dropping any here would lose the user's settings for good.
    EXPECT_EQ(env.open()->get_agent("m")->mcps.size(), 3u);
    // Now two rules apply. fantome is unknown and goes; gmail-x and outlook-x share the email
    // category, and the enabled one stays. That leaves outlook-x alone.
    ConnectorRegistryView view;
    view.known = {"gmail-x", "outlook-x"};
    view.enabled = {"outlook-x"};
    view.categories = {{"gmail-x", {"email"}}, {"outlook-x", {"email"}}};
    env.registry = view;
    EXPECT_EQ(env.open()->get_agent("m")->mcps, (std::vector<std::string>{"outlook-x"}));
}

// The write-safety defaults reach an agent once; a write mode chosen afterwards (or at
// creation) is never overwritten by a later start.
TEST(StartupChain, WriteSafetyDefaultsApplyOncePerAgentAndNeverOverAChoice) {
    Env env;
    env.dir.write("agents.yaml",
                  "agents:\n- {id: notes, name: Notes, mcps: [memory], write_mode: none}\n"
                  "- {id: carnet, name: Carnet, mcps: [memory], write_mode: none, "
                  "write_defaults_applied: true}\n");
    {
        auto store = env.open();
        // Both agents start from the same connector and the same write mode; only the flag in the
        // file tells them apart. notes is raised to auto with three writes, carnet is left alone.
        const auto notes = store->get_agent("notes");
        EXPECT_EQ(notes->write_mode, "auto");  // the memory connector's suggestion
        EXPECT_EQ(notes->max_writes, 3);
        // The flag is the memory of the step. Without it, an agent set back to none by the user
        // would look like one that had not had its defaults yet, and the next start would raise it
        // again.
        EXPECT_TRUE(notes->write_defaults_applied);
        EXPECT_EQ(store->get_agent("carnet")->write_mode, "none");
        // The user sets it back to read only; a new agent is created read only.
        ASSERT_TRUE(store->update_agent("notes", {{"write_mode", "none"}}));
        ASSERT_TRUE(store->create_agent("Lecteur", {{"mcps", {"memory"}}, {"write_mode", "none"}, {"hotkey", ""}}));
    }
    // The second round checks that the flag also survives the saves of the first.
    for (int start = 0; start < 2; ++start) {
        auto store = env.open();
        EXPECT_EQ(store->get_agent("notes")->write_mode, "none");
        EXPECT_EQ(store->get_agent("carnet")->write_mode, "none");
        // The agent is looked up by name because its id was generated.
        for (const auto& a : store->list_agents()) {
            if (a.name == "Lecteur") {
                EXPECT_EQ(a.write_mode, "none");
            }
        }
    }
    EXPECT_NE(test::read_text(env.file()).find("write_defaults_applied: true"), std::string::npos);
}

TEST(Reconciliation, CopiesLegacyLeavesAndGroups) {
    test::TempDir defaults;
    // Two templates and one group that lists only the first of them; the second shows how an
    // unlinked agent is adopted.
    defaults.write("agents_library.yaml", R"(library:
  redacteur: {name: Rédacteur Email, version: 2, system_prompt: Rédige., description: R, routing_keywords: [rédiger]}
  lecteur: {name: Lecteur, version: 1, system_prompt: Lis., description: L, routing_keywords: [lire]}
packages:
  base:
    version: 1
    agents: [redacteur, lecteur]
    groups:
    - {id: email, name: Email, scope: [redacteur], system_prompt: Route.}
)");
    Env env;
    env.defaults = defaults.path();
    // The copies must carry the true hash of their prompt. With any other value they would count
    // as edited by the user, and edited copies that differ are not merged.
    const std::string h = compute_prompt_hash("Rédige.");
    const std::string lh = compute_prompt_hash("Lis.");
    // Three identical linked copies (r1 to r3), two older library entries without a library_id
    // (old, lect), a user's agent of the same name (mien), and the same three situations for
    // groups (g1, g2, g3).
    env.dir.write("agents.yaml", R"(agents:
- {id: r1, name: Rédacteur Email, system_prompt: Rédige., source: library, library_id: redacteur, library_version: 2, library_prompt_hash: )" +
                                     h + R"(, favorite: true}
- {id: r2, name: Rédacteur Email, system_prompt: Rédige., source: library, library_id: redacteur, library_version: 2, library_prompt_hash: )" +
                                     h + R"(, hotkey: ctrl+shift+b}
- {id: r3, name: Rédacteur Email, system_prompt: Rédige., source: library, library_id: redacteur, library_version: 2, library_prompt_hash: )" +
                                     h + R"(}
- {id: old, name: redacteur email, system_prompt: Ancien., source: library, hotkey: ctrl+shift+d}
- {id: lect, name: LECTEUR, system_prompt: Lis., source: library}
- {id: mien, name: Lecteur, system_prompt: Le mien., source: user}
- {id: g1, name: Email, is_orchestrator: true, orchestrator_mode: router, source: library, library_id: email, library_prompt_hash: x, orchestrator_scope: [r1, r2, r3], hotkey: ctrl+shift+e}
- {id: g2, name: email, is_orchestrator: true, orchestrator_mode: router, source: library, orchestrator_scope: [old, lect]}
- {id: g3, name: Email, is_orchestrator: true, orchestrator_mode: router, source: user, system_prompt: À moi., orchestrator_scope: [mien]}
)");
    auto s = env.open();
    // r1 stands for its copies and for old, whose name matches once case and accents are ignored.
    // lect has no linked twin, so it is linked instead of removed. g2 is merged into g1. mien and
    // g3 share a name with a template but belong to the user, so both stay.
    const auto got = ids(*s);
    EXPECT_EQ(got, (std::vector<std::string>{"r1", "lect", "mien", "g1", "g3", "global-router"}));
    EXPECT_EQ(s->get_agent("r1")->hotkey, "ctrl+shift+b");   // from the copy holding a key
    EXPECT_EQ(s->get_agent("lect")->library_id, "lecteur");  // adopted
    EXPECT_EQ(s->get_agent("lect")->library_prompt_hash, lh);
    EXPECT_EQ(s->get_agent("mien")->source, "user");  // the user's own: kept
    // The scopes are merged with removed ids replaced by the kept one: r1, r2, r3 and old all
    // become r1, listed once, and lect follows from g2. Without the replacement the group would
    // point to agents that are gone.
    EXPECT_EQ(s->get_agent("g1")->orchestrator_scope, (std::vector<std::string>{"r1", "lect"}));
    // Reconciling removes agents, so a backup must be written beside the file first. The exact
    // number is left open; what counts is that there is one.
    int backups = 0;
    for (const auto& e : fs::directory_iterator(env.dir.path()))
        if (e.path().filename().string().find(".bak-") != std::string::npos) ++backups;
    EXPECT_GE(backups, 1);
    // Nothing is left to merge, so this start must not add a backup. Otherwise the folder would
    // grow with each launch.
    env.open();
    int after = 0;
    for (const auto& e : fs::directory_iterator(env.dir.path()))
        if (e.path().filename().string().find(".bak-") != std::string::npos) ++after;
    EXPECT_EQ(after, backups) << "a second start makes no new backup";
}

TEST(Reconciliation, DivergentCustomisationsStayAndIdenticalCopiesCollapse) {
    test::TempDir defaults;
    defaults.write("agents_library.yaml",
                   "library:\n  t: {name: T, version: 1, system_prompt: Base., description: d, routing_keywords: [t]}\n"
                   "packages:\n  base: {version: 1, agents: [t], groups: []}\n");
    Env env;
    env.defaults = defaults.path();
    // a and b both carry the hash of Base. but hold other texts, so each is an edit of the user's
    // and neither may be dropped for the other.
    const std::string h = compute_prompt_hash("Base.");
    env.dir.write("agents.yaml",
                  "agents:\n"
                  "- {id: a, name: T, system_prompt: Un., source: library, library_id: t, library_prompt_hash: " +
                      h +
                      "}\n"
                      "- {id: b, name: T, system_prompt: Deux., source: library, library_id: t, library_prompt_hash: " +
                      h +
                      "}\n"
                      "- {id: x, name: X, system_prompt: Same., source: library, library_id: u, library_prompt_hash: " +
                      compute_prompt_hash("Same.") +
                      "}\n"
                      "- {id: x, name: X, system_prompt: Same., source: library, library_id: u, library_prompt_hash: " +
                      compute_prompt_hash("Same.") + ", hotkey: ctrl+shift+b}\n");
    // The two x entries share id and prompt, and the prompt fits its hash, so one goes and the
    // hotkey of the second moves to the one that stays. Their template u is not in the library,
    // which does not prevent the merge.
    auto s = env.open();
    EXPECT_EQ(ids(*s), (std::vector<std::string>{"a", "b", "x"}));
    EXPECT_EQ(s->get_agent("x")->hotkey, "ctrl+shift+b");
}

TEST(StartupChain, AFileOfRetiredAgentsOnlyGetsTheFirstRunInstallAndNoOtherStep) {
    Env env;
    // Once the retired agent is removed the list is empty, and an empty list is treated as a first
    // run.
    env.dir.write("agents.yaml", "agents:\n- {id: agent-builder, name: Constructeur, system_prompt: Construis.}\n");
    {
        auto store = env.open();
        EXPECT_EQ(Json(ids(*store)), packaged_ids());
    }
    EXPECT_EQ(env.saves, 1);  // the install's own save; the chain stops before its save
    const std::string first = bytes(env.file());
    // The result is an ordinary installed file, so a second start leaves it as it is.
    env.open();
    EXPECT_EQ(bytes(env.file()), first);
}

TEST(StartupChain, KeywordsMadeOfTheAgentsOwnWordsAreGeneratedAgainOnceAKeyIsSet) {
    Env env;
    // Both keywords of lecteur are words of its own name and description, which adds nothing for
    // routing. rédiger does not occur in scribe's name, so that agent is no candidate.
    env.dir.write("agents.yaml",
                  "agents:\n"
                  "- {id: lecteur, name: Lecteur, description: Lit les textes, system_prompt: Lis.,"
                  " routing_keywords: [Lecteur, lit]}\n"
                  "- {id: scribe, name: Scribe, system_prompt: Écris., routing_keywords: [rédiger]}\n");
    // Set from the beginning, so the unchanged keywords in the first check come from the missing
    // key and not from a model that fails.
    env.chat_answer = R"({"actions": ["Lire", "lecture"]})";
    EXPECT_EQ(env.open()->get_agent("lecteur")->routing_keywords, (std::vector<std::string>{"Lecteur", "lit"}));
    EXPECT_EQ(env.chats, 0) << "no key: the step waits for the next start";
    env.llm = true;
    auto s = env.open();
    // The answer replaces the old keywords as a whole, in its own order and in lower case: Lire
    // becomes lire.
    EXPECT_EQ(s->get_agent("lecteur")->routing_keywords, (std::vector<std::string>{"lire", "lecture"}));
    EXPECT_EQ(s->get_agent("scribe")->routing_keywords, (std::vector<std::string>{"rédiger"}));
    const std::string after = bytes(env.file());
    // lire and lecture occur neither in Lecteur nor in Lit les textes, so the agent is no longer
    // picked and the file stays the same.
    env.open();
    EXPECT_EQ(bytes(env.file()), after) << "new keywords are no candidates any more";
}

// ---------------------------------------------------------------- the steps one by one

namespace {

// Takes a bare YAML list, without the agents: key of the real file. A fixture that does not parse
// is reported with its text and gives an empty list, so the test fails with a cause instead of
// crashing.
std::vector<Agent> agents_of(const std::string& yaml) {
    auto doc = parse_yaml(yaml);
    EXPECT_TRUE(doc && doc->is_array()) << yaml;
    std::vector<Agent> out;
    if (doc && doc->is_array())
        for (const auto& e : *doc) out.push_back(Agent::from_dict(e));
    return out;
}

// Agents are compared in serialised form. A field left out of a fixture takes its default on both
// sides, so an expected agent names only what differs from the defaults.
Json dicts(const std::vector<Agent>& agents) {
    Json out = Json::array();
    for (const auto& a : agents) out.push_back(a.to_dict());
    return out;
}

// Runs `step` on the fixture `in`: it reports `changed`, leaves the agents of `out`, and a
// second run on its own result changes nothing.
void expect_step(const std::function<bool(std::vector<Agent>&)>& step, const std::string& in, const std::string& out,
                 bool changed) {
    std::vector<Agent> agents = agents_of(in);
    EXPECT_EQ(step(agents), changed);
    EXPECT_EQ(dicts(agents), dicts(agents_of(out)));
    // Steps change the vector in place, so the result is copied before the second run. That run
    // must return false and also leave the agents equal: a step that reports no change but makes
    // one would lose it at save time.
    const std::vector<Agent> once = agents;
    EXPECT_FALSE(step(agents)) << "a second run";
    EXPECT_EQ(dicts(agents), dicts(once));
}

std::vector<std::string> ids_of(const std::vector<Agent>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a.id);
    return out;
}

// Each "{prompt}" of `fixture` becomes the prompt hash of that prompt.
std::string with_hashes(std::string fixture) {
    // Fixtures mix YAML maps and hash markers, both in braces. In {id: a, library_prompt_hash:
    // {Base.}} the outer brace runs to the first closing one and holds a colon, so it is skipped;
    // the inner one holds just Base. and is replaced.
    for (size_t at = fixture.find('{'); at != std::string::npos; at = fixture.find('{', at + 1)) {
        const size_t end = fixture.find('}', at);
        const std::string prompt = fixture.substr(at + 1, end - at - 1);
        // A prompt with a colon, a comma or a brace therefore cannot be used as a marker: it would
        // be taken for a map and stay in the text.
        if (end == std::string::npos || prompt.find_first_of("{:,") != std::string::npos) continue;
        const std::string hash = compute_prompt_hash(prompt);
        // The length covers both braces, so the hash takes the place of the whole marker.
        fixture.replace(at, end - at + 1, hash);
    }
    return fixture;
}

// The description the steps write on a global router. It is repeated here on purpose: a change of
// wording in the steps has to be made here too.
const char* const ROUTER_TEXT = "Raccourci global — route vers le bon groupe d'agents";

}  // namespace

TEST(StartupSteps, ListStepsTurnTheirFixtureIntoTheExpectedAgents) {
    // The map is left without its closing brace: each case adds the hotkey and scope it expects
    // and closes it. ctrl+g is given when free; if another agent holds it in any spelling, the
    // router is created without a key. An archived global router still counts as existing, and
    // archived groups do not call for one.
    const std::string created_router =
        std::string("{id: global-router, name: Orbelo, description: \"") + ROUTER_TEXT +
        "\", is_orchestrator: true, orchestrator_mode: global, orchestrator_agent_output: return,"
        " output_mode: capsule, capture_selection: true, capture_screenshot: auto, capture_window: true,"
        " llm_tier: thinking, write_mode: none, category: orchestrator, routing_scope_initialized: true";
    // Plain function pointers, so this table takes only steps that need nothing but the agents.
    // Steps that also need a library, a registry or a folder have their own tests below and pass a
    // lambda.
    struct Case {
        const char* what;
        bool (*step)(std::vector<Agent>&);
        std::string in, out;
        // What the step must report on the first run; the second run has to report false in each
        // case.
        bool changed;
    };
    // Two cases worth tracing. Bold: only a single letter between double asterisks is freed, so
    // **C**orrige becomes Corrige while **ab** and *** stay. Scope: a router holding [r2] ends
    // with [r2, r1, m], its own entry first and then the missing active groups in list order,
    // without the archived group, the leaf or the archived global router.
    const std::vector<Case> cases = {
        {"retired agent", remove_retired_agents, "[{id: agent-builder, name: B}, {id: notes, name: Notes}]",
         "[{id: notes, name: Notes}]", true},
        {"no retired agent", remove_retired_agents, "[{id: notes, name: Notes}]", "[{id: notes, name: Notes}]", false},
        {"later holders of a hotkey lose it, whatever its spelling", clear_duplicate_hotkeys,
         "[{id: a, name: A, hotkey: ctrl+shift+d}, {id: b, name: B, hotkey: Shift+Ctrl+D},"
         " {id: c, name: C, hotkey: ctrl+shift+x}, {id: d, name: D, hotkey: ctrl+shift+d}]",
         "[{id: a, name: A, hotkey: ctrl+shift+d}, {id: b, name: B, hotkey: ''},"
         " {id: c, name: C, hotkey: ctrl+shift+x}, {id: d, name: D, hotkey: ''}]",
         true},
        {"distinct hotkeys", clear_duplicate_hotkeys,
         "[{id: a, name: A, hotkey: ctrl+a}, {id: b, name: B, hotkey: ''}, {id: c, name: C, hotkey: ''}]",
         "[{id: a, name: A, hotkey: ctrl+a}, {id: b, name: B, hotkey: ''}, {id: c, name: C, hotkey: ''}]", false},
        {"bold letters of library descriptions", unbold_library_descriptions,
         "[{id: a, name: A, source: library, description: \"**C**orrige et **é**crit, **ab** reste, ***\"},"
         " {id: b, name: B, source: user, description: \"**C**orrige\"}]",
         "[{id: a, name: A, source: library, description: \"Corrige et écrit, **ab** reste, ***\"},"
         " {id: b, name: B, source: user, description: \"**C**orrige\"}]",
         true},
        {"older global router names", rename_global_router,
         "[{id: g, name: Groupes, is_orchestrator: true, orchestrator_mode: global},"
         " {id: h, name: Global, is_orchestrator: true, orchestrator_mode: global, archived: true},"
         " {id: r, name: Groupes, is_orchestrator: true, orchestrator_mode: router}]",
         std::string("[{id: g, name: Orbelo, is_orchestrator: true, orchestrator_mode: global, description: \"") +
             ROUTER_TEXT +
             "\"}, {id: h, name: Orbelo, is_orchestrator: true, orchestrator_mode: global,"
             " archived: true, description: \"" +
             ROUTER_TEXT +
             "\"},"
             " {id: r, name: Groupes, is_orchestrator: true, orchestrator_mode: router}]",
         true},
        {"a router group and no global router", create_global_router_if_needed,
         "[{id: r, name: R, is_orchestrator: true}, {id: m, name: M, is_orchestrator: true, orchestrator_mode: multi},"
         " {id: x, name: X, is_orchestrator: true, archived: true}]",
         "[{id: r, name: R, is_orchestrator: true}, {id: m, name: M, is_orchestrator: true, orchestrator_mode: multi},"
         " {id: x, name: X, is_orchestrator: true, archived: true}, " +
             created_router + ", hotkey: ctrl+g, orchestrator_scope: [r, m]}]",
         true},
        {"the global router's key already held", create_global_router_if_needed,
         "[{id: r, name: R, is_orchestrator: true, hotkey: Ctrl+G}]",
         "[{id: r, name: R, is_orchestrator: true, hotkey: Ctrl+G}, " + created_router +
             ", hotkey: '', orchestrator_scope: [r]}]",
         true},
        {"an archived global router", create_global_router_if_needed,
         "[{id: r, name: R, is_orchestrator: true}, {id: g, name: G, is_orchestrator: true, orchestrator_mode: "
         "global, archived: true}]",
         "[{id: r, name: R, is_orchestrator: true}, {id: g, name: G, is_orchestrator: true, orchestrator_mode: "
         "global, archived: true}]",
         false},
        {"only archived groups", create_global_router_if_needed,
         "[{id: r, name: R, is_orchestrator: true, archived: true}]",
         "[{id: r, name: R, is_orchestrator: true, archived: true}]", false},
        {"the global router's scope, once", init_global_router_scope,
         "[{id: old, name: O, is_orchestrator: true, orchestrator_mode: global, archived: true},"
         " {id: g, name: G, is_orchestrator: true, orchestrator_mode: global, orchestrator_scope: [r2]},"
         " {id: r1, name: R1, is_orchestrator: true}, {id: r2, name: R2, is_orchestrator: true},"
         " {id: m, name: M, is_orchestrator: true, orchestrator_mode: multi},"
         " {id: x, name: X, is_orchestrator: true, archived: true}, {id: leaf, name: L}]",
         "[{id: old, name: O, is_orchestrator: true, orchestrator_mode: global, archived: true},"
         " {id: g, name: G, is_orchestrator: true, orchestrator_mode: global, orchestrator_scope: [r2, r1, m],"
         " routing_scope_initialized: true},"
         " {id: r1, name: R1, is_orchestrator: true}, {id: r2, name: R2, is_orchestrator: true},"
         " {id: m, name: M, is_orchestrator: true, orchestrator_mode: multi},"
         " {id: x, name: X, is_orchestrator: true, archived: true}, {id: leaf, name: L}]",
         true},
        {"a scope the user already trimmed", init_global_router_scope,
         "[{id: g, name: G, is_orchestrator: true, orchestrator_mode: global, routing_scope_initialized: true},"
         " {id: r, name: R, is_orchestrator: true}]",
         "[{id: g, name: G, is_orchestrator: true, orchestrator_mode: global, routing_scope_initialized: true},"
         " {id: r, name: R, is_orchestrator: true}]",
         false},
        {"a free ctrl+g for the global router", assign_global_router_hotkey,
         "[{id: g, name: G, is_orchestrator: true, orchestrator_mode: global}]",
         "[{id: g, name: G, is_orchestrator: true, orchestrator_mode: global, hotkey: ctrl+g}]", true},
        {"ctrl+g held by another agent", assign_global_router_hotkey,
         "[{id: g, name: G, is_orchestrator: true, orchestrator_mode: global}, {id: a, name: A, hotkey: Ctrl+G}]",
         "[{id: g, name: G, is_orchestrator: true, orchestrator_mode: global}, {id: a, name: A, hotkey: Ctrl+G}]",
         false},
        {"a global router with a key of its own", assign_global_router_hotkey,
         "[{id: g, name: G, is_orchestrator: true, orchestrator_mode: global, hotkey: ctrl+o}]",
         "[{id: g, name: G, is_orchestrator: true, orchestrator_mode: global, hotkey: ctrl+o}]", false},
    };
    for (const auto& c : cases) {
        // Puts the name of the case in each failure message, since all cases fail on the same
        // lines of expect_step.
        SCOPED_TRACE(c.what);
        expect_step(c.step, c.in, c.out, c.changed);
    }
}

TEST(StartupSteps, ProfilesBecomePackagedOrNewAgents) {
    // transcription has no key here and traduction has one, to show both outcomes of the hotkey
    // rule. The last entry is no agent and has to be passed over.
    const Json packaged = Json::parse(R"([
        {"id": "transcription", "name": "Transcription", "system_prompt": "Transcris."},
        {"id": "traduction", "name": "Traduction", "hotkey": "ctrl+shift+t"}, "pas un agent"])");
    const Json profiles = *parse_yaml(R"(
transcription: {name: Dictée, hotkey: Ctrl+Alt+T}
traduction: {name: Trad, hotkey: ctrl+alt+r}
memo: {name: Mémo, hotkey: ctrl+alt+m, system_prompt: Résume., capture_screenshot: true, capture_context: true}
brut: {use_llm: false, output_mode: capsule, archived: true, favorite: true}
notes: {name: Autres notes}
casse: {name: [pas, un, texte]}
vide: null
)");
    std::vector<Agent> agents = agents_of("[{id: notes, name: Notes}]");
    // Four of the seven are imported. notes already exists in the list, casse has a list where a
    // name is expected, and vide has no content.
    EXPECT_EQ(import_profiles(agents, profiles, packaged), 4);
    // For a packaged id the packaged agent wins: its name stays, and the profile's key is used
    // only if it has none, rewritten from Ctrl+Alt+T to alt+ctrl+t. For memo, the old true of
    // capture_screenshot becomes auto and capture_context becomes capture_window. brut has no name
    // and takes its key as one.
    EXPECT_EQ(dicts(agents), dicts(agents_of(R"([
{id: notes, name: Notes},
{id: transcription, name: Transcription, system_prompt: Transcris., hotkey: alt+ctrl+t},
{id: traduction, name: Traduction, hotkey: ctrl+shift+t},
{id: memo, name: Mémo, hotkey: ctrl+alt+m, system_prompt: Résume., output_mode: paste, capture_selection: false,
 capture_screenshot: auto, capture_window: true, llm_tier: fast},
{id: brut, name: brut, output_mode: capsule, capture_selection: false, capture_screenshot: never,
 capture_window: false, llm_tier: none, archived: true, favorite: true}])")));
    EXPECT_EQ(import_profiles(agents, profiles, packaged), 0) << "every profile is an agent now";
}

TEST(StartupSteps, EssentialAgentsComeBackAtTheFrontWithoutAHeldKey) {
    // notes is in the packaged list but is not essential, so it must not be added.
    const Json packaged = Json::parse(R"([
        {"id": "transcription", "name": "Transcription", "hotkey": "ctrl+space"},
        {"id": "notes", "name": "Notes"},
        {"id": "correction-quick", "name": "Correction", "hotkey": "Ctrl+Shift+C"},
        {"id": "traduction-selection", "name": "Traduction", "hotkey": "ctrl+shift+t"}])");
    // Each missing agent goes to the front, so correction-quick ends up before transcription
    // although the packaged list has them the other way round. transcription comes without its key
    // because mien holds Ctrl+Space. The user's own traduction-selection is kept as it is.
    expect_step([&](std::vector<Agent>& a) { return restore_essential_agents(a, packaged); },
                "[{id: traduction-selection, name: À moi, hotkey: ''}, {id: mien, name: Mien, hotkey: Ctrl+Space}]",
                "[{id: correction-quick, name: Correction, hotkey: ctrl+shift+c},"
                " {id: transcription, name: Transcription, hotkey: ''},"
                " {id: traduction-selection, name: À moi, hotkey: ''}, {id: mien, name: Mien, hotkey: Ctrl+Space}]",
                true);
    // Without packaged agents there is nothing to restore, and the list stays untouched.
    expect_step([](std::vector<Agent>& a) { return restore_essential_agents(a, Json::array()); },
                "[{id: mien, name: Mien}]", "[{id: mien, name: Mien}]", false);
}

TEST(StartupSteps, WriteSafetyDefaultsFollowTheRiskiestConnector) {
    test::TempDir defaults;
    // One connector for each risk level, so each level's suggestion can be seen on its own.
    defaults.write("mcp_library.yaml", R"(library:
  notes-x: {write_risk: low}
  cal-x: {write_risk: medium}
  mail-x: {write_risk: high}
  web-x: {write_risk: none}
)");
    // Only a, b and c are changed. The others each have one reason to be left alone: d a connector
    // without write risk, e a write mode of its own, f the flag, g blocked tools, h permissions
    // per tool, i no connector at all.
    const std::string in = R"([
{id: a, name: A, mcps: [notes-x]},
{id: b, name: B, mcps: [notes-x, mail-x]},
{id: c, name: C, mcps: [cal-x, inconnu]},
{id: d, name: D, mcps: [web-x]},
{id: e, name: E, mcps: [mail-x], write_mode: ask},
{id: f, name: F, mcps: [mail-x], write_defaults_applied: true},
{id: g, name: G, mcps: [mail-x], blocked_tools: [send_mail]},
{id: h, name: H, mcps: [mail-x], mcp_permissions: {mail-x: {send_mail: ask}}},
{id: i, name: I}])";
    // The agents left alone, shared by the expected text. None of them gains the
    // write_defaults_applied flag either.
    const std::string rest = R"(
{id: d, name: D, mcps: [web-x]},
{id: e, name: E, mcps: [mail-x], write_mode: ask},
{id: f, name: F, mcps: [mail-x], write_defaults_applied: true},
{id: g, name: G, mcps: [mail-x], blocked_tools: [send_mail]},
{id: h, name: H, mcps: [mail-x], mcp_permissions: {mail-x: {send_mail: ask}}},
{id: i, name: I}])";
    // The riskiest connector decides: b has a low and a high one and gets the strict limits of
    // high, one write and blocked send, delete and trash tools. For c the unknown connector is
    // ignored, and the medium one gives ask with one write.
    expect_step([&](std::vector<Agent>& a) { return apply_write_safety_defaults(a, defaults.path()); }, in,
                R"([
{id: a, name: A, mcps: [notes-x], write_mode: auto, max_writes: 3, write_defaults_applied: true},
{id: b, name: B, mcps: [notes-x, mail-x], write_mode: auto, max_writes: 1, blocked_tools: ["send_*", "delete_*",
 "trash_*"], write_defaults_applied: true},
{id: c, name: C, mcps: [cal-x, inconnu], write_mode: ask, max_writes: 1, write_defaults_applied: true},)" +
                    rest,
                true);
    test::TempDir none;  // no connector library: nothing to suggest
    expect_step([&](std::vector<Agent>& a) { return apply_write_safety_defaults(a, none.path()); }, in, in, false);
}

TEST(StartupSteps, ProvenanceLinksAgentsToTheTemplatesOfTheirId) {
    test::TempDir defaults;
    // scribe is in both library files with different texts, which shows which file wins; memo has
    // neither version nor prompt, which shows the fallbacks.
    defaults.write("agents_library.yaml",
                   "library:\n"
                   "  lecteur: {name: Lecteur, version: 3, system_prompt: Lis.}\n"
                   "  scribe: {name: Scribe, system_prompt: Écris.}\n");
    defaults.write("simple_agents_library.yaml",
                   "library:\n"
                   "  scribe: {name: Scribe, version: 2, system_prompt: Écris bien.}\n"
                   "  memo: {name: Mémo}\n");
    // The stored hash is that of the template's prompt, not the agent's: lecteur gets the hash of
    // Lis. while it runs Ma lecture., so the edit can be seen later. scribe is linked to the
    // simple library's version 2. memo falls back to version 1 and the hash of its own prompt.
    // lien is already linked and stays at version 1, so that the rise to 3 is not missed.
    expect_step([&](std::vector<Agent>& a) { return link_library_provenance(a, defaults.path()); },
                R"([
{id: lecteur, name: Lecteur, system_prompt: Ma lecture.},
{id: scribe, name: Scribe, system_prompt: Écris bien.},
{id: memo, name: Mémo, system_prompt: Note.},
{id: perso, name: Perso},
{id: lien, name: Lien, source: library, library_id: lecteur, library_version: 1}])",
                with_hashes(R"([
{id: lecteur, name: Lecteur, system_prompt: Ma lecture., source: library, library_id: lecteur, library_version: 3,
 library_prompt_hash: {Lis.}},
{id: scribe, name: Scribe, system_prompt: Écris bien., source: library, library_id: scribe, library_version: 2,
 library_prompt_hash: {Écris bien.}},
{id: memo, name: Mémo, system_prompt: Note., source: library, library_id: memo, library_version: 1,
 library_prompt_hash: {Note.}},
{id: perso, name: Perso},
{id: lien, name: Lien, source: library, library_id: lecteur, library_version: 1}])"),
                true);
}

TEST(StartupSteps, CustomizedFlagsFollowThePromptHashAndSilentUpdatesSpareEditedAgents) {
    // The folder does not exist, so these steps have to work from the library passed to them.
    PackagedLibraryHooks hooks{fs::path("/nonexistent")};
    const Json library = Json::parse(R"({"library": {"t": {"version": 2, "system_prompt": "Base."}}})");
    // With a stored hash the prompt is compared to it: a is cleared, b is flagged. Without one the
    // template's text decides, ignoring blanks around it: c matches and receives the hash, d
    // differs and is flagged. e has neither a hash nor a known template and counts as edited,
    // which keeps its text from being overwritten.
    expect_step([&](std::vector<Agent>& a) { return refresh_customized_flags(a, library, hooks); }, with_hashes(R"([
{id: a, name: A, source: library, library_id: t, system_prompt: Base., library_prompt_hash: {Base.}, customized: true},
{id: b, name: B, source: library, library_id: t, system_prompt: Autre., library_prompt_hash: {Base.}},
{id: c, name: C, source: library, library_id: t, system_prompt: " Base.\n"},
{id: d, name: D, source: library, library_id: t, system_prompt: Autre.},
{id: e, name: E, source: library, library_id: inconnu, system_prompt: Base.},
{id: u, name: U, source: user, system_prompt: Autre.}])"),
                with_hashes(R"([
{id: a, name: A, source: library, library_id: t, system_prompt: Base., library_prompt_hash: {Base.}},
{id: b, name: B, source: library, library_id: t, system_prompt: Autre., library_prompt_hash: {Base.}, customized: true},
{id: c, name: C, source: library, library_id: t, system_prompt: " Base.\n", library_prompt_hash: {Base.}},
{id: d, name: D, source: library, library_id: t, system_prompt: Autre., customized: true},
{id: e, name: E, source: library, library_id: inconnu, system_prompt: Base., customized: true},
{id: u, name: U, source: user, system_prompt: Autre.}])"),
                true);

    const Json newer = Json::parse(R"({"library": {"t": {"version": 2, "system_prompt": "Nouveau."}}})");
    // Four agents that must not be touched: b has another prompt than its hash, c is flagged as
    // customised although its prompt still fits, d already has version 2, and the template of e is
    // absent.
    const std::string others = R"(
{id: b, name: B, source: library, library_id: t, library_prompt_hash: {Ancien.}, library_version: 1,
 system_prompt: Mien.},
{id: c, name: C, source: library, library_id: t, library_prompt_hash: {Ancien.}, library_version: 1,
 system_prompt: Ancien., customized: true},
{id: d, name: D, source: library, library_id: t, library_prompt_hash: {Ancien.}, library_version: 2,
 system_prompt: Ancien.},
{id: e, name: E, source: library, library_id: absent, library_prompt_hash: {Ancien.}, library_version: 1,
 system_prompt: Ancien.}])";
    // a fits its hash, is not flagged and is at version 1, below 2. Prompt, version and hash all
    // move together; with the old hash left in place the agent would count as edited at the next
    // start.
    expect_step([&](std::vector<Agent>& a) { return apply_silent_prompt_updates(a, newer, hooks); }, with_hashes(R"([
{id: a, name: A, source: library, library_id: t, library_prompt_hash: {Ancien.}, library_version: 1,
 system_prompt: Ancien.},)" + others),
                with_hashes(R"([
{id: a, name: A, source: library, library_id: t, library_prompt_hash: {Nouveau.}, library_version: 2,
 system_prompt: Nouveau.},)" +
                            others),
                true);
}

TEST(StartupSteps, ConnectorStepsKeepOneProviderPerCategoryAndOnlyKnownIds) {
    // fantome is enabled and has a category but is not known, which keeps the two steps apart: the
    // first goes by enabled and category, the second by known ids.
    ConnectorRegistryView view;
    view.known = {"gmail-x", "outlook-x", "mail2-x", "gcal-x", "ocal-x", "web-x"};
    view.enabled = {"outlook-x", "gcal-x", "fantome"};
    view.categories = {{"gmail-x", {"email"}},   {"outlook-x", {"email"}}, {"mail2-x", {"email"}},
                       {"gcal-x", {"calendar"}}, {"ocal-x", {"calendar"}}, {"web-x", {"search"}},
                       {"fantome", {"email"}}};
    // Within a category the enabled connector stays, even when it is listed later, as outlook-x in
    // a. If none is enabled the first listed stays: mail2-x before gmail-x in b. A single provider
    // is kept although it is not enabled, as in e.
    expect_step([&](std::vector<Agent>& a) { return keep_one_provider_per_category(a, view); },
                "[{id: a, name: A, mcps: [gmail-x, web-x, outlook-x]},"
                " {id: b, name: B, mcps: [ocal-x, gcal-x, mail2-x, gmail-x]},"
                " {id: c, name: C, mcps: [fantome, gmail-x]},"
                " {id: d, name: D, mcps: [gmail-x, gcal-x]}, {id: e, name: E, mcps: [gmail-x]}]",
                "[{id: a, name: A, mcps: [web-x, outlook-x]},"
                " {id: b, name: B, mcps: [gcal-x, mail2-x]},"
                " {id: c, name: C, mcps: [fantome]},"
                " {id: d, name: D, mcps: [gmail-x, gcal-x]}, {id: e, name: E, mcps: [gmail-x]}]",
                true);
    // Being disabled is no reason to drop: gmail-x stays because it is known. An agent may end up
    // with an empty list, as b does.
    expect_step([&](std::vector<Agent>& a) { return drop_unknown_connectors(a, view); },
                "[{id: a, name: A, mcps: [gmail-x, fantome, outlook-x, autre]}, {id: b, name: B, mcps: [fantome]},"
                " {id: c, name: C}]",
                "[{id: a, name: A, mcps: [gmail-x, outlook-x]}, {id: b, name: B, mcps: []}, {id: c, name: C}]", true);
}

TEST(StartupSteps, KeywordCandidatesHoldOnlyWordsOfTheirNameAndDescription) {
    // Picked only if each keyword is a whole word of the name or description, whatever its case,
    // accented letters included. In b, lire is a word of neither; in d, lec is just the beginning
    // of one. Groups, agents without a prompt and agents without keywords are left out.
    const auto got = keyword_regeneration_candidates(agents_of(R"([
{id: a, name: Lecteur rapide, description: Lit les textes, system_prompt: x, routing_keywords: [Lecteur, lit]},
{id: b, name: Lecteur, description: Lit, system_prompt: x, routing_keywords: [lecteur, lire]},
{id: c, name: Écrivain, system_prompt: x, routing_keywords: [ÉCRIVAIN]},
{id: d, name: Lecteur, system_prompt: x, routing_keywords: [lec]},
{id: o, name: Groupe, is_orchestrator: true, system_prompt: x, routing_keywords: [groupe]},
{id: p, name: Vide, routing_keywords: [vide]},
{id: k, name: Sans mots, system_prompt: x}])"));
    EXPECT_EQ(ids_of(got), (std::vector<std::string>{"a", "c"}));
}
