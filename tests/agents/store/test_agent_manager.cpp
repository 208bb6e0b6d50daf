/*
 * Exercises the agent store on real files: what it saves, how it recovers from broken files and
 * failed writes, and how it behaves when several threads use it. A fixture gives each test its own
 * folder and plugs recording hooks into the store for hotkeys, routing, the library, the model and
 * the file replacement. Tests usually change the store, then compare the returned value, the
 * hooks' records and the bytes on disk. Opening a second store on the same path shows what was
 * really saved. The hooks write to fixture members, so a replacement function must be set before
 * the store is opened.
 */
#include "agents/store/agent_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "base/store_problems.hpp"
#include "base/yaml.hpp"
#include "base/threads.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
namespace fs = std::filesystem;

namespace {

// Bound on every wait for another thread; never reached when the code is right.
constexpr std::chrono::milliseconds WAIT_BOUND{10000};

// The order matters: the tests expect the first free key of this list to be given out first, and
// the size of three lets a test use the pool up.
const std::vector<std::string> POOL = {"ctrl+shift+a", "ctrl+shift+b", "ctrl+shift+c"};

// One notification of the hotkey callback. Keeping all of them in one type lets a test compare the
// exact sequence of register and unregister calls, since their order is part of what is checked.
struct Call {
    std::string action;
    std::string id;
    std::string hotkey;
    std::string name;
    bool operator==(const Call&) const = default;
};

// GoogleTest uses this operator to print calls when a comparison fails; without it the message
// would show raw bytes.
std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << c.action << "(" << c.id << ", " << c.hotkey << ", '" << c.name << "')";
}

// Records which agents had their routing data refreshed or removed. The lock covers additions from
// several threads. The tests read the lists directly after a store call returns, so they count on
// the hook being called before that.
class RecordingRouting : public AgentRoutingHooks {
public:
    void update_embedding(const Agent& agent) override {
        std::lock_guard lock(mutex);
        updated.push_back(agent.id);
    }
    void remove_embedding(const std::string& id) override {
        std::lock_guard lock(mutex);
        removed.push_back(id);
    }
    std::mutex mutex;
    std::vector<std::string> updated;
    std::vector<std::string> removed;
};

// Counts how often the start-up steps are run and changes nothing, so a test can tell a refused
// load from an empty one.
class CountingChain : public AgentMigrationHooks {
public:
    void run_startup_chain(AgentManager&, bool) override { ++runs; }
    int runs = 0;
};

// A library with a single template. Its version number travels through the loaded data:
// find_template takes "latest" from the data it is given and falls back to 3 when that is missing.
class FixedLibrary : public AgentLibraryHooks {
public:
    Json load_library_data(const std::string&) override { return Json{{"latest", latest.load()}}; }
    std::optional<LibraryTemplate> find_template(const std::string& id, const Json& data) override {
        if (id != "lecteur-mail") return std::nullopt;
        const int version = data.is_object() && data.contains("latest") ? data["latest"].get<int>() : 3;
        return LibraryTemplate{Json{{"system_prompt", "Lis"}, {"changelog", "Plus rapide"}}, version};
    }
    // Atomic, so a test may raise the version while another thread loads the library.
    std::atomic<int> latest{3};
};

// Read in binary mode so that line endings are compared as stored. A file that cannot be opened
// gives an empty string, so callers that need content have to check for it.
std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The copies of agents.yaml set aside in `dir`.
std::vector<fs::path> set_aside_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    // A search backwards from position 0 can only match at the start of the name, so this is a
    // prefix test.
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("agents.yaml.illisible-", 0) == 0) out.push_back(e.path());
    return out;
}

std::vector<fs::path> temp_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tmp") out.push_back(e.path());
    return out;
}

// Holds the store, the hooks and everything they record. A test first sets what it needs, then
// calls open(), then works through make() or the store itself. Opening again replaces the store
// and keeps the folder, the hooks and their records.
class AgentStoreTest : public ::testing::Test {
protected:
    AgentStoreOptions options() {
        AgentStoreOptions o;
        // The member is looked up at each call, so a test can install or change its model reply
        // after the store is open. Without one, the model reports that it is unavailable.
        o.chat = [this](const std::string& user, const std::string& system,
                        const std::string& source) -> Result<std::string> {
            if (chat_hook) return chat_hook(user, system, source);
            return fail(ErrorKind::unavailable, "pas de modèle");
        };
        o.pool_keys = [this] { return pool; };
        // No pause before the first retry, so that the cases with seven or eight failed
        // replacements do not slow the test down.
        o.first_retry_wait = std::chrono::milliseconds(0);
        // Marks and removals of marks go into one list with a "+" or "-" in front, which keeps
        // their order visible.
        o.mark_library_id_removed = [this](const std::string& id) { tombstones.push_back("+" + id); };
        o.restore_library_id = [this](const std::string& id) { tombstones.push_back("-" + id); };
        o.routing = routing;
        o.library = library;
        o.migrations = std::make_shared<AgentMigrationHooks>();
        // The function is copied here, when the options are made. A test that assigns it after
        // open() would leave the running store with the former one.
        if (replace) o.replace = replace;
        return o;
    }

    AgentManager& open() {
        store = std::make_unique<AgentManager>(file(), options());
        // The callback is attached once the store is built, so the recorded calls start with the
        // first change and not with the load.
        store->set_hotkey_callback([this](const std::string& action, const Agent& a) {
            std::lock_guard lock(calls_mutex);
            calls.push_back({action, a.id, a.hotkey, a.name});
        });
        return *store;
    }

    // A refusal is noted as a failure and an empty agent is returned, because a fatal assertion
    // cannot be used in a function that returns a value. The test goes on after it.
    Agent make(const std::string& name, Json fields = Json::object()) {
        auto made = store->create_agent(name, fields);
        EXPECT_TRUE(made) << (made ? "" : made.error().message);
        return made ? *made : Agent{};
    }

    fs::path file() const { return dir / "agents.yaml"; }

    std::vector<Call> take_calls() {
        std::lock_guard lock(calls_mutex);
        // Taking the list also empties it, so each check sees just the calls made since the
        // previous one.
        return std::exchange(calls, {});
    }

    test::TempDir dir;
    std::vector<std::string> pool = POOL;
    std::function<Result<std::string>(const std::string&, const std::string&, const std::string&)> chat_hook;
    FileReplaceFn replace;
    std::vector<std::string> tombstones;
    std::shared_ptr<RecordingRouting> routing = std::make_shared<RecordingRouting>();
    std::shared_ptr<FixedLibrary> library = std::make_shared<FixedLibrary>();
    std::unique_ptr<AgentManager> store;
    std::mutex calls_mutex;
    std::vector<Call> calls;
};

// ---------------------------------------------------------------- file

TEST_F(AgentStoreTest, SavedFileReadsBackInPythonWithExactHeader) {
    auto& s = open();
    // The texts are chosen to be misread if written without quotes: "123" as a number, "true",
    // "no" and "off" as booleans, "~" as null, and a line starting with "#" as a comment. They
    // have to come back as the same strings.
    make("Été — \"guillemets\" : yes", {{"hotkey", ""},
                                        {"system_prompt", "Ligne 1\n# pas un commentaire\n  indentée\nnull\n"},
                                        {"mcps", {"gmail", "123", "true"}},
                                        {"routing_keywords", {"lire", "no", "~"}},
                                        {"permissions", {{"on", "off"}, {"x", {{"y", 1.5}}}}}});
    make("Chaîne", {{"is_chain", true},
                    {"hotkey", "ctrl+shift+b"},
                    {"modules",
                     {{{"id", 1}, {"step", 1}, {"name", "Lire"}},
                      {{"id", 2}, {"step", 2}, {"name", "Écrire"}, {"inputs", {1}}, {"is_final", true}}}},
                    {"final_output_modules", {2}}});
    make("Groupe", {{"is_orchestrator", true}, {"orchestrator_mode", "router"}, {"hotkey", ""}});

    const std::string bytes = file_bytes(file());
    const std::string header = "# Orbelo Agents\n# Liste dynamique - agents ajoutés/modifiés via Admin UI\n\n";
    ASSERT_GE(bytes.size(), header.size());
    EXPECT_EQ(bytes.substr(0, header.size()), header);

    // Python's YAML reader serves as an independent judge. It treats unquoted "no" and "off" as
    // booleans, so a missing quote that the store's own reader would accept still shows up here.
    // The result is passed back as JSON.
    ProcessOptions py;
    py.argv = {"/usr/bin/python3", "-c",
               "import json, sys, yaml\n"
               "with open(sys.argv[1], encoding='utf-8') as f:\n"
               "    print(json.dumps(yaml.safe_load(f), ensure_ascii=False))\n",
               file().string()};
    auto ran = run_process(py, {}, WAIT_BOUND);
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_EQ(ran->exit_code, 0) << ran->stderr_text;
    auto read_back = parse_json(ran->stdout_text);
    ASSERT_TRUE(read_back);

    Json expected = Json::object();
    expected["agents"] = Json::array();
    for (const auto& a : s.list_agents()) expected["agents"].push_back(a.to_dict());
    // ordered_json compares key order too.
    EXPECT_EQ(*read_back, expected);

    // The same file is then read by a second store, so a text that Python accepts but the store
    // itself reads differently would fail here.
    AgentManager again(file(), options());
    Json reread = Json::array();
    for (const auto& a : again.list_agents()) reread.push_back(a.to_dict());
    EXPECT_EQ(reread, expected["agents"]);
}

// Saves render again only the agents that changed: after every kind of change the file is
// exactly what rendering the whole list gives, and the reload gives back the same agents.
TEST_F(AgentStoreTest, EverySaveWritesTheWholeCurrentList) {
    auto& s = open();
    // This is the reference: the whole current list rendered from nothing, with the same header.
    // Comparing it with the file after a save shows any entry that was kept although its agent had
    // changed.
    auto full_render = [&] {
        Json list = Json::array();
        for (const auto& a : s.list_agents()) list.push_back(a.to_dict());
        return std::string(AGENTS_FILE_HEADER) + dump_yaml(Json{{"agents", list}});
    };
    const Agent a = make("Lecteur", {{"hotkey", ""}, {"mcps", {"gmail"}}});
    const Agent b = make("Rédacteur", {{"hotkey", ""}, {"mcps", {"gmail", "outlook"}}});
    // The group names both agents in its scope, so the later deletion of b removes an agent that
    // another record refers to.
    const Agent g = make("Groupe", {{"hotkey", ""},
                                    {"is_orchestrator", true},
                                    {"orchestrator_mode", "router"},
                                    {"orchestrator_scope", {a.id, b.id}}});
    struct Step {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Step> steps = {
        {"create",
         [&] {
             make("Quatrième", {{"hotkey", ""}});
         }},
        {"update of one field",
         [&] {
             ASSERT_TRUE(s.update_agent(a.id, {{"system_prompt", "Nouveau"}}));
         }},
        {"update of a name",
         [&] {
             ASSERT_TRUE(s.update_agent(b.id, {{"name", "Rédactrice"}}));
         }},
        {"update to the same values",
         [&] {
             // This repeats the name set just before. The update changes nothing, and the file
             // must still match the full list.
             ASSERT_TRUE(s.update_agent(b.id, {{"name", "Rédactrice"}}));
         }},
        {"edit of several agents", [&] { ASSERT_TRUE(s.scrub_mcp_from_all_agents("gmail")); }},
        {"edit without a save, then a save",
         [&] {
             // This edit asks for no save, so the new value is not written by the edit itself. The
             // save that follows has to notice that the first agent's entry is out of date.
             ASSERT_TRUE(s.edit_agents(
                 [&](std::vector<Agent>& agents) {
                     agents.front().favorite = true;
                     return true;
                 },
                 AgentManager::SaveAfterEdit::no));
             ASSERT_TRUE(s.save());
         }},
        {"archive", [&] { ASSERT_TRUE(s.archive_agent(a.id)); }},
        {"restore", [&] { ASSERT_TRUE(s.restore_agent(a.id)); }},
        {"delete of a scope member", [&] { ASSERT_TRUE(s.delete_agent(b.id)); }},
        {"save of an unchanged list", [&] { ASSERT_TRUE(s.save()); }},
        {"reload, then an update",
         [&] {
             // A reload replaces the records with newly read ones. The next save changes one agent
             // but must still write all the others.
             s.reload();
             ASSERT_TRUE(s.update_agent(g.id, {{"description", "Tout le courrier"}}));
         }},
    };
    for (const auto& step : steps) {
        step.change();
        // The comparison runs after each step, so the failing change is named and cannot be hidden
        // by a later save.
        EXPECT_EQ(file_bytes(file()), full_render()) << step.name;
    }
    AgentManager again(file(), options());
    std::vector<Agent> before = s.list_agents(), after = again.list_agents();
    EXPECT_EQ(after, before);
}

// Agents of varied shapes: unicode and quoting, multiline prompts, empty lists and maps,
// chains with every kind of module, groups, a global router and a library agent.
namespace {
// The ids are given explicitly, because generated ones would make the file differ from run to run.
// The creation order is the order in the file, and the group and the chain name agents created
// before them. Changing a value here means that varied_agents.yaml has to change as well.
void create_varied_agents(AgentManager& s) {
    auto create = [&](const std::string& name, Json fields) {
        // The assertion leaves just this inner function, so after a refusal the remaining agents
        // are still created and the caller goes on.
        auto made = s.create_agent(name, fields);
        ASSERT_TRUE(made) << name << ": " << (made ? "" : made.error().detail);
    };
    create("Été — \"guillemets\" : yes",
           {{"agent_id", "unicode1"},
            {"hotkey", "ctrl+shift+a"},
            {"system_prompt", "Ligne 1\n\n# pas un commentaire\n  indentée\tavec tab\nnull\n"},
            {"description", "Résumé 📬 « entre guillemets » 'simples' & *étoiles* : deux-points"},
            {"mcps", Json::array()},
            {"routing_keywords", {"lire", "no", "~", "-", "", "123", "1e3", "true"}},
            {"permissions", {{"on", "off"}, {"x", {{"y", 1.5}, {"z", Json::array()}}}}}});
    create("  espaces autour  ", {{"agent_id", "spaces01"},
                                  {"hotkey", ""},
                                  {"system_prompt", "  commence par des espaces\r\net finit par un saut\n\n"},
                                  {"description", "- [x] {a} &ancre *ref !tag %pct @at `tick` | > ?"},
                                  {"routing_keywords", Json::array()},
                                  {"output_mode", "paste"},
                                  {"capture_screenshot", "auto"},
                                  {"llm_tier", "none"},
                                  {"tts_enabled", true},
                                  {"stt_model", "voxtral-mini"},
                                  {"max_retries", 3}});
    create("Chaîne à étapes",
           {{"agent_id", "chain001"},
            {"hotkey", "ctrl+shift+b"},
            {"is_chain", true},
            {"step_timeout", 90},
            {"system_prompt", "Première ligne.\nDeuxième ligne : « citée ».\n"},
            {"description", "Enchaîne"},
            {"routing_keywords", {"enchaîner"}},
            {"modules",
             {{{"id", 1},
               {"step", 1},
               {"name", "Lire"},
               {"mcps", {"gmail"}},
               {"system_prompt", "Lis.\nPuis résume."},
               {"notification", "Lecture…"}},
              {{"id", 2},
               {"step", 1},
               {"name", "Choisir"},
               {"type", "user_choice"},
               {"options", {{{"id", "a"}, {"label", "Option A"}}, {{"id", "b"}, {"label", "Option « B »"}}}}},
              {{"id", 3},
               {"step", 2},
               {"name", "Déléguer"},
               {"type", "agent_ref"},
               {"inputs", {1, 2}},
               {"agent_id", "unicode1"},
               {"agent_name", "Été"},
               {"is_final", true},
               {"web_search_enabled", true}}}},
            {"final_output_modules", {3}}});
    create("Groupe courrier", {{"agent_id", "group001"},
                               {"hotkey", ""},
                               {"is_orchestrator", true},
                               {"orchestrator_mode", "multi"},
                               {"orchestrator_scope", {"unicode1", "chain001"}},
                               {"orchestrator_agent_output", "libre"},
                               {"category", "orchestrator"},
                               {"description",
                                "Tout le courrier : lecture, tri et rédaction des réponses, pour chaque boîte "
                                "de l'utilisateur, sans jamais rien envoyer à sa place sans le lui demander"}});
    create("Orbelo", {{"agent_id", "global-router"},
                      {"hotkey", "ctrl+g"},
                      {"is_orchestrator", true},
                      {"orchestrator_mode", "global"},
                      {"orchestrator_agent_output", "return"},
                      {"capture_screenshot", "auto"}});
    create("Lecteur mail",
           {{"agent_id", "lecteur-mail"},
            {"hotkey", ""},
            {"source", "library"},
            {"library_id", "lecteur-mail"},
            {"library_version", 4},
            {"library_prompt_hash", compute_prompt_hash("Lis les mails.")},
            {"system_prompt", "Lis les mails."},
            {"mcps", {"gmail", "outlook"}},
            {"mcp_services", {{"google-workspace", {"gmail", "calendar"}}, {"vide", Json::array()}}},
            {"blocked_tools", {"send_*", "delete_*"}},
            {"allowed_tools", {"read_mail"}},
            {"write_mode", "ask"},
            {"max_writes", 2},
            {"mcp_permissions",
             {{"gmail", {{"write_mode", "auto"}, {"max_writes", 3}}}, {"script:p1", {{"write_mode", "none"}}}}},
            {"memory_enabled", true},
            {"memory_write_mode", "auto"},
            {"memory_max_writes", 5},
            {"required_categories", {"mail"}},
            {"preferred_mcps", {"gmail"}},
            {"fallback_behavior", "disable"},
            {"mcp_accessible", true},
            {"orchestrable", true},
            {"requires_voice", false},
            {"web_search_enabled", true},
            {"script_connectors", {"p1"}},
            {"capture_selection", false},
            {"capture_window", false}});
}
}  // namespace

// The file as this store has always written it for the varied agents above (header, key
// order, quoting, block style), byte for byte, and again after a reload and a save.
TEST_F(AgentStoreTest, SavedFileKeepsItsExactBytesForVariedAgents) {
    auto& s = open();
    create_varied_agents(s);
    const std::string expected = file_bytes(fs::path(ORBELO_SOURCE_DIR) / "tests/agents/store/varied_agents.yaml");
    // A missing reference file would be read as empty text, so this stops the test with a clear
    // cause before the comparison.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(file_bytes(file()), expected);
    // After the reload the entries are rendered from records read back from the file. The same
    // bytes show that reading loses nothing that writing needs.
    s.reload();
    ASSERT_TRUE(s.save());
    EXPECT_EQ(file_bytes(file()), expected);
}

// A change of one agent rewrites the file with only that agent's entry different.
TEST_F(AgentStoreTest, ChangeOfOneAgentChangesOnlyItsEntry) {
    auto& s = open();
    create_varied_agents(s);
    // The text before the first entry, then each entry by agent id.
    auto entries = [&] {
        const std::string text = file_bytes(file());
        // The line break and exactly two spaces are part of the mark. The modules of a chain also
        // have ids, but deeper in the text, so they do not start a new entry.
        const std::string mark = "\n  - id: ";
        std::map<std::string, std::string> out;
        std::size_t at = text.find(mark);
        // The text before the first entry is kept under an empty key, so the loop below also
        // checks that the header stays the same.
        out[""] = text.substr(0, at);
        while (at != std::string::npos) {
            // The search starts one character further on, or it would find the same mark again and
            // never advance.
            const std::size_t next = text.find(mark, at + 1);
            const std::string entry = text.substr(at, next == std::string::npos ? next : next - at);
            // The id runs from the end of the mark to the end of its line; the search for that end
            // starts at 1 to skip the leading line break. For chain001 the mark has 9 characters
            // and the line ends at 17, so 8 characters are taken.
            out[entry.substr(mark.size(), entry.find('\n', 1) - mark.size())] = entry;
            at = next;
        }
        return out;
    };
    struct Change {
        std::string id;
        std::function<void()> apply;
    };
    const std::vector<Change> changes = {
        {"chain001",
         [&] {
             ASSERT_TRUE(s.update_agent("chain001", {{"system_prompt", "Autre.\nTexte"}}));
         }},
        {"unicode1",
         [&] {
             ASSERT_TRUE(s.update_agent("unicode1", {{"name", "Nouveau nom ✓"}}));
         }},
        {"lecteur-mail",
         [&] {
             ASSERT_TRUE(s.update_agent("lecteur-mail", {{"favorite", true}}));
         }},
        {"spaces01",
         [&] {
             ASSERT_TRUE(s.update_agent("spaces01", {{"routing_keywords", {"a"}}}));
         }},
        {"group001", [&] { ASSERT_TRUE(s.archive_agent("group001")); }},
        {"group001", [&] { ASSERT_TRUE(s.restore_agent("group001")); }},
    };
    for (const auto& change : changes) {
        const auto before = entries();
        change.apply();
        const auto after = entries();
        // The same number of entries, together with the check that each former id is still there,
        // rules out an agent added, lost or renamed by the change.
        ASSERT_EQ(after.size(), before.size()) << change.id;
        for (const auto& [id, text] : before) {
            ASSERT_TRUE(after.count(id)) << id;
            if (id == change.id)
                EXPECT_NE(after.at(id), text) << id;
            else
                EXPECT_EQ(after.at(id), text) << change.id << " changed " << id;
        }
    }
}

// The list read in place stays as it was, and alive, while the store changes and frees the
// records it no longer holds.
TEST_F(AgentStoreTest, SharedListOutlivesLaterChanges) {
    auto& s = open();
    const Agent a = make("Lecteur", {{"hotkey", ""}});
    // The list is taken before the changes. What follows renames the agent, deletes it, adds
    // another and reloads, so the held list is the last thing that still shows the first record.
    const SharedAgentList held = s.shared_agents();
    ASSERT_TRUE(s.update_agent(a.id, {{"name", "Lectrice"}}));
    ASSERT_TRUE(s.delete_agent(a.id));
    make("Autre", {{"hotkey", ""}});
    s.reload();
    ASSERT_EQ(held->size(), 1u);
    EXPECT_EQ((*held)[0]->name, "Lecteur");
    const SharedAgentList now = s.shared_agents();
    // A list taken afterwards shows the present state, so the two lists must not share their
    // contents.
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ((*now)[0]->name, "Autre");
}

// One write of the file for a batch, none for an empty one.
TEST_F(AgentStoreTest, SaveBatchWritesOnceAtItsEnd) {
    std::atomic<int> replaced{0};
    // The replacement function runs once for each write that reaches the disk, so counting its
    // calls counts the saves. It is set before open(), since the store receives its copy there.
    replace = [&](const fs::path& from, const fs::path& to) {
        ++replaced;
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    auto& s = open();
    {
        AgentManager::SaveBatch batch(s);
        make("Un", {{"hotkey", ""}});
        make("Deux", {{"hotkey", ""}});
        // The new agents are already visible in memory inside the batch, though nothing has been
        // written yet.
        ASSERT_TRUE(s.update_agent(s.list_agents().front().id, {{"description", "d"}}));
        EXPECT_EQ(replaced, 0);
        {
            AgentManager::SaveBatch inner(s);
            make("Trois", {{"hotkey", ""}});
        }
        // The end of the inner batch must not write, because the outer one is still open. The
        // single write comes when the outer one ends, and then holds all three agents.
        EXPECT_EQ(replaced, 0);
    }
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(AgentManager(file(), options()).list_agents().size(), 3u);
    { AgentManager::SaveBatch nothing(s); }
    // A batch in which nothing changed leaves the count at 1.
    EXPECT_EQ(replaced, 1);
}

struct BadFile {
    const char* name;
    const char* content;
};

class AgentStoreBadFileTest : public AgentStoreTest, public ::testing::WithParamInterface<BadFile> {};

// The broken content is put in place before the store is built, because the constructor does the
// load. The user's file has to stay byte for byte as it was, beside one copy, and the start-up
// steps must not run, since they could save an empty list over it.
TEST_P(AgentStoreBadFileTest, LeavesCorruptCopyAndNeverSaves) {
    const std::string content = GetParam().content;
    dir.write("agents.yaml", content);
    auto chain = std::make_shared<CountingChain>();
    auto o = options();
    o.migrations = chain;
    AgentManager s(file(), o);

    EXPECT_TRUE(s.list_agents().empty());
    EXPECT_EQ(chain->runs, 0) << "no start-up step after a failed load";
    EXPECT_EQ(file_bytes(file()), content);
    // The copy is named as every store names it: "<file>.illisible-<date>".
    const auto copies = set_aside_copies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    const fs::path copy = copies.front();
    EXPECT_EQ(file_bytes(copy), content);
    // A reload of the same broken file keeps the first copy.
    s.reload();
    EXPECT_EQ(set_aside_copies(dir.path()).size(), 1u);
    // Told, with the copy and the way back.
    bool told = false;
    // The list of problems is not tied to one store and may hold entries from elsewhere, so the
    // test looks for the one with its own path.
    for (const auto& p : store_problems())
        if (p.path == file().string()) {
            told = true;
            EXPECT_EQ(p.copy, copy.string());
            EXPECT_NE(p.message.find("sans vos agents"), std::string::npos) << p.message;
            EXPECT_NE(p.message.find(copy.string()), std::string::npos) << p.message;
        }
    EXPECT_TRUE(told);
}

// The first three shapes are readable YAML that does not give a list of agents. The others are cut
// or badly indented text, and a mapping that holds the same key twice. The last argument gives
// each case a readable name in the test output.
INSTANTIATE_TEST_SUITE_P(Shapes, AgentStoreBadFileTest,
                         ::testing::Values(BadFile{"top_level_list", "- id: a\n  name: A\n- id: b\n"},
                                           BadFile{"top_level_text", "juste du texte\n"},
                                           BadFile{"agents_is_a_map", "agents:\n  a:\n    name: A\n"},
                                           BadFile{"broken_yaml", "agents: [\n  - {id: a\n"},
                                           // Cut inside a quoted prompt, with what another writer left after the cut.
                                           BadFile{"cut_inside_quoted_prompt",
                                                   "agents:\n- id: a\n  name: A\n  system_prompt: \"Traduis le texte\n"
                                                   "- id: b\n  name: B\n"},
                                           BadFile{"tab_in_indentation", "agents:\n- id: a\n\tname: A\n"},
                                           BadFile{"duplicate_key", "agents:\n- id: a\n  name: A\n  name: B\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentStoreTest, EmptyDocumentLoadsEmptyAndRunsTheChain) {
    // A file with nothing but a comment is an empty document, not a broken one: no copy is set
    // aside and the start-up steps run.
    dir.write("agents.yaml", "# rien\n");
    auto chain = std::make_shared<CountingChain>();
    auto o = options();
    o.migrations = chain;
    AgentManager s(file(), o);
    EXPECT_TRUE(s.list_agents().empty());
    EXPECT_EQ(chain->runs, 1);
    EXPECT_TRUE(set_aside_copies(dir.path()).empty());
}

TEST_F(AgentStoreTest, MalformedAndNamelessEntriesAreSkippedAndSaved) {
    // The entry "bad" has a number where a list is needed, and "blank" has a name made of spaces;
    // both are dropped without harm to the rest. The entry "grp" has an empty name too, but it is
    // kept because it is a group.
    dir.write("agents.yaml",
              "agents:\n"
              "- {id: ok, name: Bon}\n"
              "- {id: bad, name: Mauvais, mcps: 12}\n"
              "- {id: blank, name: '  '}\n"
              "- {id: grp, name: '', is_orchestrator: true}\n");
    open();
    std::vector<std::string> ids;
    for (const auto& a : store->list_agents()) ids.push_back(a.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"ok", "grp"}));
    // The neutral chain saves what the reading changed.
    AgentManager again(file(), options());
    EXPECT_EQ(again.list_agents().size(), 2u);
}

// One row says how many replacements fail first, with which error, and what must come of it. The
// field calls is the total number of attempts, including the one that succeeds.
struct ReplaceCase {
    const char* name;
    int failures;
    std::errc error;
    bool saved;
    int calls;
};

class AgentStoreReplaceTest : public AgentStoreTest, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(AgentStoreReplaceTest, RetriesPermissionFailuresAndLeavesNoTemporaryFile) {
    const auto c = GetParam();
    int calls_made = 0;
    replace = [&](const fs::path& from, const fs::path& to) {
        // The counter is compared before it grows, so the first c.failures attempts fail. With 2
        // failures, attempts 1 and 2 return the error and attempt 3 renames the file, which makes
        // 3 calls.
        if (calls_made++ < c.failures) return std::make_error_code(c.error);
        std::error_code ec;
        fs::rename(from, to, ec);
        return ec;
    };
    auto& s = open();
    auto made = s.create_agent("Premier", {{"hotkey", ""}});

    EXPECT_EQ(made.has_value(), c.saved);
    EXPECT_EQ(calls_made, c.calls);
    // Checked for success and failure alike: a write that is given up has to clean up after
    // itself.
    EXPECT_TRUE(temp_files(dir.path()).empty());
    if (c.saved) {
        AgentManager again(file(), options());
        ASSERT_EQ(again.list_agents().size(), 1u);
        EXPECT_EQ(again.list_agents()[0].name, "Premier");
    } else {
        // A failed save undoes the creation: no file appears and the list in memory stays empty.
        // Otherwise the agent would seem stored until the next start.
        EXPECT_EQ(made.error().kind, ErrorKind::io);
        EXPECT_FALSE(fs::exists(file()));
        EXPECT_TRUE(s.list_agents().empty()) << "memory must match the file";
    }
}

// These rows fix the limit at 8 attempts. Seven failures still succeed on the eighth, and eight
// failures end in an error without a ninth try. A full disk is not a permission problem, so it is
// reported after a single attempt.
INSTANTIATE_TEST_SUITE_P(
    Cases, AgentStoreReplaceTest,
    ::testing::Values(ReplaceCase{"two_permission_failures", 2, std::errc::permission_denied, true, 3},
                      ReplaceCase{"seven_failures", 7, std::errc::operation_not_permitted, true, 8},
                      ReplaceCase{"eight_failures", 8, std::errc::permission_denied, false, 8},
                      ReplaceCase{"other_error_not_retried", 1, std::errc::no_space_on_device, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- concurrency

// Lets `count` callers in, then holds each until all of them are inside.
struct Rendezvous {
    explicit Rendezvous(int n) : count(n) {}
    void arrive() {
        // Each arrival adds to the counter, and the one that reaches the count opens the gate for
        // all. The gate then stays open, so later model calls pass without waiting.
        if (++inside >= count) all_in.set();
        // The wait has a bound, so a store that let in one caller at a time would end the wait
        // late rather than hang the test.
        all_in.wait_for(WAIT_BOUND);
    }
    int count;
    std::atomic<int> inside{0};
    Event all_in;
};

// Both creations are held in the model call until the other arrives, so both are under way before
// either is stored. A store that wrote back a list read before the call would then lose one agent,
// or give out the same key twice.
TEST_F(AgentStoreTest, TwoThreadsCreatingAtOnceLoseNeither) {
    Rendezvous meet(2);
    chat_hook = [&](const std::string&, const std::string&, const std::string&) {
        meet.arrive();
        return Result<std::string>("Fait une chose");
    };
    auto& s = open();
    // Each thread fills its own slot, and the slots are read after both joins, so they need no
    // lock.
    std::optional<Result<Agent>> r1, r2;
    std::thread t1([&] { r1 = s.create_agent("Un", {{"system_prompt", "Premier"}}); });
    std::thread t2([&] { r2 = s.create_agent("Deux", {{"system_prompt", "Second"}}); });
    t1.join();
    t2.join();
    ASSERT_TRUE(meet.all_in.is_set()) << "both creations were meant to be in the model call";
    ASSERT_TRUE(*r1 && *r2);
    EXPECT_NE((*r1)->hotkey, (*r2)->hotkey) << "each takes its own pool key";

    AgentManager again(file(), options());
    std::set<std::string> names;
    for (const auto& a : again.list_agents()) names.insert(a.name);
    EXPECT_EQ(names, (std::set<std::string>{"Un", "Deux"}));
}

// The two names differ by case and a final space but count as the same. Both calls are past the
// start of the creation when they meet in the model call, so the name has to be checked again at
// the moment of storing.
TEST_F(AgentStoreTest, SameNameCreatedTwiceAtOnceIsStoredOnce) {
    Rendezvous meet(2);
    chat_hook = [&](const std::string&, const std::string&, const std::string&) {
        meet.arrive();
        return Result<std::string>("Fait une chose");
    };
    auto& s = open();
    std::optional<Result<Agent>> r1, r2;
    std::thread t1([&] { r1 = s.create_agent("Même", {{"system_prompt", "A"}, {"hotkey", ""}}); });
    std::thread t2([&] { r2 = s.create_agent("même ", {{"system_prompt", "B"}, {"hotkey", ""}}); });
    t1.join();
    t2.join();
    // The two results must differ, which means exactly one creation succeeded. Which one is left
    // open, since it depends on the threads.
    ASSERT_NE(r1->has_value(), r2->has_value());
    const Error& refused = r1->has_value() ? r2->error() : r1->error();
    EXPECT_TRUE(is_duplicate_agent_name_error(refused));
    EXPECT_EQ(s.list_agents().size(), 1u);
}

TEST_F(AgentStoreTest, SlowModelCallBlocksNeitherReadersNorOtherWriters) {
    Event entered, release;
    auto& s = open();
    make("Existant", {{"hotkey", ""}});
    // The slow reply is installed after the first agent has been made, so that creation does not
    // wait on it.
    chat_hook = [&](const std::string&, const std::string&, const std::string&) {
        entered.set();
        release.wait_for(WAIT_BOUND);
        return Result<std::string>("Décrit");
    };
    std::thread creator([&] { (void)s.create_agent("Lent", {{"system_prompt", "Attends"}}); });
    // The reader and the writer start once the creation is known to be inside the model call.
    // Without this wait they might finish before it began and prove nothing.
    ASSERT_TRUE(entered.wait_for(WAIT_BOUND));

    Event read_done, write_done;
    size_t seen = 0;
    bool updated = false;
    std::thread reader([&] {
        seen = s.list_agents().size();
        read_done.set();
    });
    std::thread writer([&] {
        auto r = s.update_agent(s.list_agents()[0].id, {{"favorite", true}});
        // The call has two levels: the first says that the update did not fail, the second that an
        // agent with this id was found.
        updated = r && r->has_value();
        write_done.set();
    });
    // Both waits come before the release, so the reader and the writer must finish while the model
    // call is still held. The results are kept and checked after the joins, because leaving the
    // test with running threads would end the program.
    const bool read_in_time = read_done.wait_for(WAIT_BOUND);
    const bool write_in_time = write_done.wait_for(WAIT_BOUND);
    release.set();
    creator.join();
    reader.join();
    writer.join();

    EXPECT_TRUE(read_in_time);
    EXPECT_TRUE(write_in_time) << "the store lock was held during the model call";
    // The reader sees one agent, since the slow one is not listed until its creation is complete.
    EXPECT_EQ(seen, 1u);
    EXPECT_TRUE(updated);
    EXPECT_EQ(s.list_agents().size(), 2u);
    EXPECT_TRUE(s.list_agents()[0].favorite);
}

// ---------------------------------------------------------------- hotkeys

TEST_F(AgentStoreTest, CallbackSeesUnregisterThenRegisterInOrder) {
    auto& s = open();
    const Agent a = make("Lecteur", {{"hotkey", "ctrl+shift+a"}});
    const std::string id = a.id;
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"register", id, "ctrl+shift+a", "Lecteur"}}));

    // The combination is given in another order and case, and is stored and announced as
    // "ctrl+shift+b". The old key is released first, under its old combination and with an empty
    // name; the new one is then registered.
    ASSERT_TRUE(s.update_agent(id, {{"hotkey", "Shift+Ctrl+B"}}));
    EXPECT_EQ(take_calls(),
              (std::vector<Call>{{"unregister", id, "ctrl+shift+a", ""}, {"register", id, "ctrl+shift+b", "Lecteur"}}));

    // A change that does not concern the hotkey must not touch the registration.
    ASSERT_TRUE(s.update_agent(id, {{"favorite", true}}));
    EXPECT_TRUE(take_calls().empty());

    ASSERT_TRUE(s.update_agent(id, {{"enabled", false}}));
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"unregister", id, "ctrl+shift+b", ""}}));

    // Turning the agent on again sends an unregister before the register, even though the key was
    // already released when it was turned off. A receiver must accept an unregister for a key it
    // no longer holds.
    ASSERT_TRUE(s.update_agent(id, {{"enabled", true}}));
    EXPECT_EQ(take_calls(),
              (std::vector<Call>{{"unregister", id, "ctrl+shift+b", ""}, {"register", id, "ctrl+shift+b", "Lecteur"}}));

    ASSERT_TRUE(s.update_agent(id, {{"hotkey", ""}}));
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"unregister", id, "ctrl+shift+b", ""}}));

    ASSERT_TRUE(s.update_agent(id, {{"hotkey", "ctrl+shift+c"}}));
    // The calls of this key change are thrown away, so that the last check covers archive, restore
    // and delete alone. Unlike updates, those release the key with the agent's name filled in.
    take_calls();
    ASSERT_TRUE(s.archive_agent(id).value());
    ASSERT_TRUE(s.restore_agent(id).value());
    ASSERT_TRUE(s.delete_agent(id).value());
    EXPECT_EQ(take_calls(), (std::vector<Call>{{"unregister", id, "ctrl+shift+c", "Lecteur"},
                                               {"register", id, "ctrl+shift+c", "Lecteur"},
                                               {"unregister", id, "ctrl+shift+c", "Lecteur"}}));
}

TEST_F(AgentStoreTest, HotkeyOfAnotherAgentIsRefusedAsNormalisedCombo) {
    auto& s = open();
    make("Lecteur", {{"hotkey", "ctrl+shift+d"}});
    // The key is the same as the first agent's but for its case. The refusal quotes the normalised
    // form and the name of the agent that holds it.
    auto refused = s.create_agent("Rédacteur", {{"hotkey", "Ctrl+Shift+D"}});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_hotkey_taken_error(refused.error()));
    EXPECT_EQ(refused.error().message, "Le raccourci ctrl+shift+d est déjà utilisé par l'agent \"Lecteur\"");

    const Agent other = make("Rédacteur", {{"hotkey", ""}});
    auto upd = s.update_agent(other.id, {{"hotkey", "shift+ctrl+d"}});
    ASSERT_FALSE(upd);
    EXPECT_TRUE(is_hotkey_taken_error(upd.error()));
    // After the refused update the agent still has no hotkey, so the refused value was not kept.
    EXPECT_EQ(s.get_agent(other.id)->hotkey, "");
}

// A hotkey that is absent or null takes the next free key of the pool, while an empty text means
// that the agent wants none. This is why "Aucun" uses no key and "Deux" gets the second one.
TEST_F(AgentStoreTest, PoolKeysAndAvailability) {
    auto& s = open();
    const Agent first = make("Un");
    EXPECT_EQ(first.hotkey, "ctrl+shift+a");
    EXPECT_EQ(make("Aucun", {{"hotkey", ""}}).hotkey, "");
    EXPECT_EQ(make("Deux", {{"hotkey", nullptr}}).hotkey, "ctrl+shift+b");
    EXPECT_EQ(s.get_available_hotkeys(), (std::vector<std::string>{"ctrl+shift+c"}));
    // With an agent's id given, its own key counts as available too, so an editor can offer the
    // present choice along with the free ones.
    EXPECT_EQ(s.get_available_hotkeys(first.id), (std::vector<std::string>{"ctrl+shift+a", "ctrl+shift+c"}));
    make("Trois");
    EXPECT_EQ(make("Quatre").hotkey, "") << "pool used up";
    ASSERT_TRUE(s.archive_agent(first.id).value());
    EXPECT_EQ(s.get_used_hotkeys().size(), 3u) << "archived agents keep their key";
}

// ---------------------------------------------------------------- refusals

TEST_F(AgentStoreTest, RefusedUpdateLeavesStoredAgentAsItWas) {
    auto& s = open();
    make("Autre", {{"hotkey", ""}});
    const Agent chain =
        make("Chaîne", {{"hotkey", ""},
                        {"is_chain", true},
                        {"modules", {{{"id", 1}, {"step", 1}}, {{"id", 2}, {"step", 2}, {"inputs", {1}}}}}});
    const Json before = chain.to_dict();
    const std::string bytes = file_bytes(file());

    // The update mixes a valid prompt with an invalid chain: module 1 reads module 2 while both
    // are in step 1. The prompt must not be stored on its own, so the whole agent is compared with
    // its former state.
    auto bad_chain =
        s.update_agent(chain.id, {{"system_prompt", "nouveau"},
                                  {"modules", {{{"id", 1}, {"step", 1}, {"inputs", {2}}}, {{"id", 2}, {"step", 1}}}}});
    ASSERT_FALSE(bad_chain);
    EXPECT_EQ(bad_chain.error().message, "Chaîne invalide: Module 1: input 2 doit être dans un step précédent");
    EXPECT_EQ(s.get_agent(chain.id)->to_dict(), before);

    // The name matches "Autre" once case and the leading space are ignored. Again the valid prompt
    // beside it must not get through, in memory or in the file.
    auto bad_name = s.update_agent(chain.id, {{"system_prompt", "nouveau"}, {"name", " AUTRE"}});
    ASSERT_FALSE(bad_name);
    EXPECT_EQ(s.get_agent(chain.id)->to_dict(), before);
    EXPECT_EQ(file_bytes(file()), bytes);
}

// One row is an operation that must be refused, with the exact message. The last field tells
// whether the error must be recognised as a duplicate name, which the other refusals must not be.
struct Refusal {
    const char* name;
    std::function<std::optional<Error>(AgentManager&)> op;
    const char* message;
    bool duplicate_name;
};

template <class T>
std::optional<Error> error_of(const Result<T>& r) {
    return r ? std::nullopt : std::optional<Error>(r.error());
}

TEST_F(AgentStoreTest, OperationErrors) {
    auto& s = open();
    make("Lecteur", {{"agent_id", "a1"}, {"hotkey", "ctrl+shift+a"}});
    const Agent second = make("Rédacteur", {{"hotkey", ""}});
    const std::string id2 = second.id;

    // Module 1 names itself as its input, which cannot be in an earlier step. On creation a
    // missing final module is added, and the two messages are joined by a semicolon.
    const Json bad_modules = {{{"id", 1}, {"step", 1}, {"inputs", {1}}}, {{"id", 2}, {"step", 1}}};
    const std::vector<Refusal> rows = {
        {"taken id",
         [](AgentManager& m) {
             return error_of(m.create_agent("Neuf", {{"agent_id", "a1"}}));
         },
         "Un agent avec l'id 'a1' existe déjà", false},
        {"taken name, other case and spaces", [](AgentManager& m) { return error_of(m.create_agent("  lecteur ")); },
         "Un agent nommé \"lecteur\" existe déjà", true},
        {"invalid chain on create",
         [&](AgentManager& m) {
             return error_of(
                 m.create_agent("C", {{"is_chain", true}, {"modules", bad_modules}, {"final_output_modules", {9}}}));
         },
         "Chaîne invalide: Module 1: input 1 doit être dans un step précédent; "
         "final_output_modules: module 9 n'existe pas",
         false},
        {"taken hotkey on create",
         [](AgentManager& m) {
             return error_of(m.create_agent("H", {{"hotkey", "CTRL+SHIFT+A"}}));
         },
         "Le raccourci ctrl+shift+a est déjà utilisé par l'agent \"Lecteur\"", false},
        {"field of the wrong type",
         [](AgentManager& m) {
             return error_of(m.create_agent("T", {{"mcps", "gmail"}}));
         },
         "Valeur invalide pour le champ 'mcps'", false},
        {"rename onto a taken name",
         [&](AgentManager& m) {
             return error_of(m.update_agent(id2, {{"name", "LECTEUR"}}));
         },
         "Un agent nommé \"LECTEUR\" existe déjà", true},
        {"invalid chain on update",
         [&](AgentManager& m) {
             return error_of(m.update_agent(id2, {{"is_chain", true}, {"modules", bad_modules}}));
         },
         "Chaîne invalide: Module 1: input 1 doit être dans un step précédent", false},
        {"taken hotkey on update",
         [&](AgentManager& m) {
             return error_of(m.update_agent(id2, {{"hotkey", "shift+ctrl+a"}}));
         },
         "Le raccourci ctrl+shift+a est déjà utilisé par l'agent \"Lecteur\"", false},
        {"wrong type on update",
         [&](AgentManager& m) {
             return error_of(m.update_agent(id2, {{"max_writes", "deux"}}));
         },
         "Valeur invalide pour le champ 'max_writes'", false},
    };
    // The bytes are taken once, before the first refusal, so each row is compared with the same
    // starting file and a write by an earlier row would show.
    const std::string bytes = file_bytes(file());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto err = row.op(s);
        ASSERT_TRUE(err.has_value());
        EXPECT_EQ(err->message, row.message);
        EXPECT_EQ(is_duplicate_agent_name_error(*err), row.duplicate_name);
        EXPECT_EQ(file_bytes(file()), bytes);
        EXPECT_EQ(s.list_agents().size(), 2u);
    }

    // An unknown id is not an error. The call succeeds and returns an empty value for an update,
    // or false for the others, so a caller has to check both levels.
    EXPECT_FALSE(s.update_agent("nope", {{"name", "X"}}).value().has_value());
    EXPECT_FALSE(s.delete_agent("nope").value());
    EXPECT_FALSE(s.archive_agent("nope").value());
    EXPECT_FALSE(s.restore_agent("nope").value());
}

TEST_F(AgentStoreTest, NameCheckSparesLibraryAndArchivedAgents) {
    auto& s = open();
    const Agent old = make("Lecteur", {{"hotkey", ""}});
    // A library agent may take a name that is in use. Archiving the first agent then frees its
    // name for a new one, although the active library agent still bears it.
    EXPECT_TRUE(s.create_agent("lecteur", {{"hotkey", ""}, {"source", "library"}}));
    ASSERT_TRUE(s.archive_agent(old.id).value());
    EXPECT_TRUE(s.create_agent("Lecteur", {{"hotkey", ""}}));
}

// ---------------------------------------------------------------- side effects

TEST_F(AgentStoreTest, EmbeddingsFollowRoutingFieldsOnly) {
    auto& s = open();
    const Agent a = make("Lecteur", {{"hotkey", ""}, {"system_prompt", "Lis les mails"}});
    const Agent g = make("Groupe", {{"hotkey", ""}, {"is_orchestrator", true}});
    // The group is missing from the list, because an orchestrator gets no embedding of its own.
    EXPECT_EQ(routing->updated, (std::vector<std::string>{a.id}));
    ASSERT_TRUE(s.update_agent(a.id, {{"favorite", true}}));
    ASSERT_TRUE(s.update_agent(g.id, {{"name", "Groupe 2"}}));
    // Marking a favourite and renaming a group add nothing. New keywords, below, do change how the
    // agent is found, and its embedding is refreshed a second time.
    EXPECT_EQ(routing->updated.size(), 1u);
    ASSERT_TRUE(s.update_agent(a.id, {{"routing_keywords", {"lire"}}}));
    EXPECT_EQ(routing->updated, (std::vector<std::string>{a.id, a.id}));
    ASSERT_TRUE(s.delete_agent(a.id).value());
    EXPECT_EQ(routing->removed, (std::vector<std::string>{a.id}));
}

TEST_F(AgentStoreTest, GeneratedDescriptionAndKeywordsOnCreate) {
    chat_hook = [](const std::string&, const std::string&, const std::string& source) {
        // The source text tells the two requests apart: the description is answered with plain
        // text, and anything else with the keyword list. The spaces around the description have to
        // be trimmed before it is stored.
        if (source == "agent_autogen_description") return Result<std::string>("  Lit et résume les mails  ");
        return Result<std::string>("```json\n{\"actions\": [\"Lire\", \"résumer\"]}\n```");
    };
    open();
    const Agent a = make("Lecteur", {{"hotkey", ""}, {"system_prompt", "Lis"}});
    EXPECT_EQ(a.description, "Lit et résume les mails");
    EXPECT_EQ(a.routing_keywords, (std::vector<std::string>{"lire", "résumer"}));
    // Values given at creation win over generated ones, even though the model would have answered.
    const Agent kept =
        make("Autre", {{"hotkey", ""}, {"system_prompt", "Lis"}, {"description", "Déjà"}, {"routing_keywords", {"x"}}});
    EXPECT_EQ(kept.description, "Déjà");
    EXPECT_EQ(kept.routing_keywords, (std::vector<std::string>{"x"}));
}

TEST_F(AgentStoreTest, GroupScopesFollowCreationAndEdits) {
    auto& s = open();
    const Json group = {{"hotkey", ""}, {"is_orchestrator", true}, {"orchestrator_mode", "router"}};
    const Agent g1 = make("Mail", group);
    const Agent router = make("Orbelo", {{"hotkey", ""}, {"is_orchestrator", true}, {"orchestrator_mode", "global"}});
    // The global router starts with the groups that already exist. The second group, created after
    // it, is then added to its scope without any update from the caller.
    EXPECT_EQ(router.orchestrator_scope, (std::vector<std::string>{g1.id}));
    EXPECT_TRUE(router.routing_scope_initialized);
    const Agent g2 = make("Agenda", group);
    EXPECT_EQ(s.get_agent(router.id)->orchestrator_scope, (std::vector<std::string>{g1.id, g2.id}));

    const Agent child = make("Lecteur", {{"hotkey", ""}, {"source", "library"}, {"library_id", "lecteur-mail"}});
    ASSERT_TRUE(s.update_agent(g1.id, {{"orchestrator_scope", {child.id}}}));
    // Taking a library agent out of a group's scope is remembered by its library id, not by its
    // agent id. Putting it back erases the note, as the next update shows.
    ASSERT_TRUE(s.update_agent(g1.id, {{"orchestrator_scope", Json::array()}}));
    EXPECT_EQ(s.get_agent(g1.id)->removed_children, (std::vector<std::string>{"lecteur-mail"}));
    ASSERT_TRUE(s.update_agent(g1.id, {{"orchestrator_scope", {child.id}}}));
    EXPECT_TRUE(s.get_agent(g1.id)->removed_children.empty());

    // A deleted group also leaves the router's scope, so no id without an agent stays behind.
    ASSERT_TRUE(s.delete_agent(g2.id).value());
    EXPECT_EQ(s.get_agent(router.id)->orchestrator_scope, (std::vector<std::string>{g1.id}));
}

TEST_F(AgentStoreTest, LibraryAgentsTombstonesCustomisationAndListing) {
    auto& s = open();
    const std::string hash = compute_prompt_hash("Lis");
    // The agent has version 2 of a template whose latest version is 3, and its hash matches its
    // prompt. That gives the expected status: an update is available and the prompt is not
    // customised.
    const Agent lib = make("Lecteur", {{"hotkey", ""},
                                       {"system_prompt", "Lis"},
                                       {"source", "library"},
                                       {"library_id", "lecteur-mail"},
                                       {"library_version", 2},
                                       {"library_prompt_hash", hash}});
    make("alpha", {{"hotkey", ""}});
    const Agent fav = make("Zeta", {{"hotkey", ""}});
    ASSERT_TRUE(s.update_agent(fav.id, {{"favorite", true}}));
    ASSERT_TRUE(s.archive_agent(fav.id).value());

    Json listed = s.get_all_as_dict();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["name"], "Zeta") << "an archived favourite comes first";
    // Favourites come first, then the names without regard to case. A plain byte comparison would
    // put "Lecteur" before "alpha", since capital letters sort before small ones.
    EXPECT_EQ(listed[1]["name"], "alpha");
    EXPECT_EQ(listed[2]["library_status"], (Json{{"current_version", 2},
                                                 {"latest_version", 3},
                                                 {"customized", false},
                                                 {"has_update", true},
                                                 {"changelog", "Plus rapide"}}));
    EXPECT_FALSE(listed[1].contains("library_status"));
    EXPECT_EQ(s.get_all_as_dict(false).size(), 2u);

    // The served list is the same JSON, made again only when the list or the library changed.
    for (bool archived : {true, false}) {
        auto text = s.get_all_as_json_text(archived);
        EXPECT_EQ(*text, dump_json(s.get_all_as_dict(archived), -1) + "\n") << archived;
        // This compares the pointers, not the texts, so it holds only if the same string is handed
        // out again.
        EXPECT_EQ(s.get_all_as_json_text(archived), text) << "served again as made";
    }
    const auto before = s.get_all_as_json_text();
    // Just the library changes here and no agent does. The kept text must still be replaced, or
    // the list would go on showing version 3 as the latest.
    library->latest = 4;
    const auto newer = s.get_all_as_json_text();
    EXPECT_NE(newer, before);
    EXPECT_EQ((*parse_json(*newer))[2]["library_status"]["latest_version"], 4);
    ASSERT_TRUE(s.update_agent(fav.id, {{"name", "Omega"}}));
    EXPECT_EQ((*parse_json(*s.get_all_as_json_text()))[0]["name"], "Omega");

    ASSERT_TRUE(s.update_agent(lib.id, {{"system_prompt", "Lis vite"}}));
    EXPECT_TRUE(s.get_agent(lib.id)->customized);
    EXPECT_EQ((*parse_json(*s.get_all_as_json_text()))[2]["library_status"]["customized"], true);
    // Spaces around the prompt do not count in the hash, so this is the library prompt again and
    // the customised flag is cleared.
    ASSERT_TRUE(s.update_agent(lib.id, {{"system_prompt", " Lis "}}));
    EXPECT_FALSE(s.get_agent(lib.id)->customized);

    ASSERT_TRUE(s.archive_agent(lib.id).value());
    ASSERT_TRUE(s.restore_agent(lib.id).value());
    ASSERT_TRUE(s.delete_agent(lib.id).value());
    // Archiving leaves no entry. Restoring lifts the removal mark and deleting sets it, in that
    // order.
    EXPECT_EQ(tombstones, (std::vector<std::string>{"-lecteur-mail", "+lecteur-mail"}));
}

TEST_F(AgentStoreTest, ScrubRemovesConnectorEverywhere) {
    auto& s = open();
    make("A", {{"hotkey", ""}, {"mcps", {"gmail", "notion"}}});
    make("B", {{"hotkey", ""}, {"mcps", {"notion"}}});
    make("C", {{"hotkey", ""}});
    // The returned number is how many agents changed: A and B the first time, none the second.
    EXPECT_EQ(s.scrub_mcp_from_all_agents("notion").value(), 2);
    EXPECT_EQ(s.scrub_mcp_from_all_agents("notion").value(), 0);
    // A new store reads the file, which shows that the removal was saved: A keeps its other
    // connector and B is left with none.
    AgentManager again(file(), options());
    EXPECT_EQ(again.list_agents()[0].mcps, (std::vector<std::string>{"gmail"}));
    EXPECT_TRUE(again.list_agents()[1].mcps.empty());
}

}  // namespace
