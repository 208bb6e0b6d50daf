// The agents route group through the whole app over private stores, with the runner, the
// hotkey registration map and the library folder replaced by recorders.
#include <filesystem>
#include <fstream>

#include "agents/store/agent.hpp"
#include "agents/library/library.hpp"
#include "api/blueprints/agents.hpp"
#include "base/files.hpp"
#include "control_fixture.hpp"
#include "core/config/api_keys.hpp"

namespace orbelo::api::test {
namespace {

// One recorded call of the run_agent_sync hook. The recorder fills it as an aggregate in the order
// text, agent id, via_mcp, mode, so a field moved here must move there too.
struct RunCall {
    std::string text;
    std::string agent_id;
    bool via_mcp = false;
    std::optional<std::string> override_mode;
};

// The packaged library as the store's template source.
class PackagedLibrary : public AgentLibraryHooks {
public:
    // The folder asked for is ignored, so the store's templates come from the packaged library
    // even after a test points the routes at another folder with use_library.
    Json load_library_data(const std::string&) override { return load_packaged_library(); }
    std::optional<LibraryTemplate> find_template(const std::string& id, const Json& data) override {
        return find_library_template(id, data);
    }
};

// Fixture for the agents routes. The hooks capture the fixture and read registration and
// run_answer when called, so a test can change either between two requests without building the
// app again.
class AgentsRoutesTest : public ControlRoutesTest {
protected:
    // The template source is in place before the stores are made, and the route hooks before the
    // app is built.
    void SetUp() override {
        install_agent_library_hooks(std::make_shared<PackagedLibrary>());
        make_stores();
        use_library(fs::path(ORBELO_SOURCE_DIR) / "defaults");
        build();
    }
    void TearDown() override {
        // The route hooks hold lambdas that capture this fixture. They are emptied before the base
        // teardown, because a hook kept beyond the fixture's life would point at a destroyed
        // object.
        set_agents_route_hooks({});
        install_agent_library_hooks(nullptr);
        ControlRoutesTest::TearDown();
    }
    // Replaces the whole hook set, so the recorders are set again along with the folder. Tests
    // also call it after build(), and the next request must see the new folder.
    void use_library(const fs::path& defaults) {
        AgentsRouteHooks h;
        h.defaults_dir = defaults;
        h.hotkey_registration = [this] { return registration; };
        // Stands for the model run: it notes what the route passed on and returns whatever
        // run_answer holds at that moment. An empty runs list therefore proves that a request was
        // refused before the runner.
        h.run_agent_sync = [this](const std::string& text, const Agent& a, bool via_mcp,
                                  const std::optional<std::string>& mode) -> Result<std::string> {
            runs.push_back({text, a.id, via_mcp, mode});
            return run_answer;
        };
        // Puts both arguments into the answer, so swapping prompt and name in the route would
        // show: prompt P and name N give "décrit N:P".
        h.describe = [](const std::string& prompt, const std::string& name) { return "décrit " + name + ":" + prompt; };
        set_agents_route_hooks(h);
    }
    // Creates through the real route and returns the new id. Each call counts towards the limit of
    // twenty creates a minute. The status check does not stop the test, but an answer without an
    // agent id makes get throw.
    std::string create(const Json& body) {
        auto r = send("POST", "/api/agents", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return json_of(r)["agent"]["id"].get<std::string>();
    }
    // Reads the agent afresh from the store on each call, so call it again after a request that
    // changes it. The id must exist, because the result is dereferenced without a test.
    Agent stored(const std::string& id) { return *agents->get_agent(id); }
    fs::path signal_file() const { return dir.path() / MCP_REFRESH_SIGNAL_FILE; }

    // Hotkey text to whether it is registered, as the hotkey-status route receives it. A key
    // absent from the map is reported as not registered.
    std::map<std::string, bool> registration;
    std::vector<RunCall> runs;
    Result<std::string> run_answer = std::string("Réponse de l'agent");
};

// One request and its expected answer. A null error means that no exact text is expected: the
// create test then checks only the "Validation error: " prefix, the update test only the status.
struct RouteCase {
    const char* method;
    const char* body;
    int status;
    const char* error;
};

TEST_F(AgentsRoutesTest, CreateAnswersAndStoredDefaults) {
    // Holder gives the table something to collide with: its name, matched without regard to case,
    // and its key, matched whatever the order and case of its parts.
    create({{"name", "Holder"}, {"hotkey", "ctrl+shift+a"}});
    // Bodies are raw text, so a wrong type reaches the route as a client would send it: max_writes
    // "2" is refused for being a string although 2 is in range. The chain row fails because module
    // 1 takes its input from a module 2 that does not exist.
    const RouteCase refusals[] = {
        {"POST", "{}", 400, "No data"},
        {"POST", R"({"output_mode":"voice"})", 400, "Invalid output_mode. Must be one of: paste, capsule"},
        {"POST", R"({"max_writes":"2"})", 400, "max_writes doit être un entier entre 1 et 6"},
        {"POST", R"({"max_retries":"x"})", 400, "max_retries must be an integer"},
        {"POST", R"({"name":"holder"})", 409, "Un agent nommé \"holder\" existe déjà"},
        // One combination in another spelling is the same key: a create never takes it.
        {"POST", R"({"name":"Other","hotkey":"Shift+Ctrl+A"})", 400, "Raccourci deja utilise par \"Holder\""},
        {"POST", R"({"name":"Chain","is_chain":true,"modules":[{"id":1,"step":1,"inputs":[2]}]})", 400, nullptr},
        {"POST", R"({"name":"Bad","capture_window":"maybe"})", 400, nullptr},
    };
    for (const auto& c : refusals) {
        auto r = call(c.method, "/api/agents", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
        if (c.error) {
            EXPECT_EQ(json_of(r)["error"], c.error) << c.body;
        } else {
            // rfind with position 0 tests a prefix: it gives 0 when the text starts with it and
            // npos otherwise. The rest of the message is left free.
            EXPECT_EQ(json_of(r)["error"].get<std::string>().rfind("Validation error: ", 0), 0u) << r.body;
        }
    }
    // Holder is still the only agent, so no refused create left anything in the store.
    EXPECT_EQ(agents->list_agents().size(), 1u);

    // A name alone: the next free pool key, capsule output, thinking tier; the body's id is ignored.
    std::string plain = create({{"name", "Plain"}, {"agent_id", "chosen"}, {"llm_tier", "fast"}});
    EXPECT_NE(plain, "chosen");
    EXPECT_EQ(plain.size(), 8u);
    // Holder has ctrl+shift+a, so the next free pool key is ctrl+shift+b.
    EXPECT_EQ(stored(plain).hotkey, "ctrl+shift+b");
    EXPECT_EQ(stored(plain).output_mode, "capsule");
    // Without connectors the tier sent is kept; with one, as for Files below, the same "fast"
    // becomes "thinking".
    EXPECT_EQ(stored(plain).llm_tier, "fast");
    // An empty hotkey that is sent means no key at all; only a missing field takes one from the
    // pool.
    EXPECT_EQ(stored(create({{"name", "NoKey"}, {"hotkey", ""}})).hotkey, "");

    // Connectors force the thinking tier; a high-risk one without write_mode brings its policy.
    Agent risky = stored(create({{"name", "Files"}, {"mcps", {"filesystem"}}, {"llm_tier", "fast"}}));
    EXPECT_EQ(risky.llm_tier, "thinking");
    EXPECT_EQ(risky.write_mode, "auto");
    EXPECT_EQ(risky.max_writes, 1);
    EXPECT_EQ(risky.blocked_tools, (std::vector<std::string>{"send_*", "delete_*", "trash_*"}));
    Agent careful = stored(create({{"name", "Files2"}, {"mcps", {"filesystem"}}, {"write_mode", "none"}}));
    // An explicit write_mode, even "none", keeps the whole connector policy out, the blocked tools
    // included.
    EXPECT_EQ(careful.write_mode, "none");
    EXPECT_TRUE(careful.blocked_tools.empty());

    // None of the agents so far was open to MCP, so the signal file must not exist yet. The next
    // create is the first that has to write it.
    EXPECT_FALSE(fs::exists(signal_file()));
    create({{"name", "Exposed"}, {"mcp_accessible", true}});
    auto text = read_file(signal_file());
    ASSERT_TRUE(text);
    // The file must hold a number above 1.7e9: an empty file would make stod throw, and a zero or
    // a small counter would fail the comparison.
    EXPECT_GT(std::stod(*text), 1.7e9);
}

TEST_F(AgentsRoutesTest, TwentyFirstCreateInAMinuteIsRefused) {
    // The empty hotkey keeps the six-key pool out of this test, so the only thing that differs for
    // the twenty-first create is the count.
    for (int i = 0; i < 20; ++i) {
        auto r = send("POST", "/api/agents", {{"name", "A" + std::to_string(i)}, {"hotkey", ""}});
        ASSERT_EQ(r.status, 200) << i << r.body;
    }
    EXPECT_EQ(send("POST", "/api/agents", {{"name", "A20"}, {"hotkey", ""}}).status, 429);
}

TEST_F(AgentsRoutesTest, UpdateChecksKeysTiersAndIgnoredFields) {
    std::string a = create({{"name", "Alpha"}, {"hotkey", "ctrl+shift+a"}});
    std::string b = create({{"name", "Beta"}, {"hotkey", "ctrl+shift+b"}, {"mcps", {"fetch"}}});
    // Written straight to the store, because a create with a connector always stores the thinking
    // tier. The rename further down then has a "fast" tier to correct.
    ASSERT_TRUE(agents->update_agent(b, {{"llm_tier", "fast"}}));
    const std::string path = "/api/agents/" + a;
    // "k+ctrl" is refused like a bare "e": a modifier in last place does not count as one.
    // "SHIFT+ctrl+B" is Beta's ctrl+shift+b once order and case are set aside. The last row sends
    // Alpha its own key again, which must not count as a conflict with itself.
    const RouteCase cases[] = {
        {"PUT", "{}", 400, "No data"},
        {"PUT", R"({"hotkey":"e"})", 400, "Raccourci invalide : au moins un modificateur requis (ctrl/shift/alt)"},
        {"PUT", R"({"hotkey":"k+ctrl"})", 400, "Raccourci invalide : au moins un modificateur requis (ctrl/shift/alt)"},
        {"PUT", R"({"hotkey":"SHIFT+ctrl+B"})", 400, "Raccourci deja utilise par \"Beta\""},
        {"PUT", R"({"llm_tier":"huge"})", 400, "llm_tier invalide"},
        {"PUT", R"({"name":"beta"})", 409, "Un agent nommé \"beta\" existe déjà"},
        {"PUT", R"({"hotkey":"ctrl+shift+a","name":"Alpha 2"})", 200, nullptr},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, path, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
        if (c.error) {
            EXPECT_EQ(json_of(r)["error"], c.error) << c.body;
        }
    }
    EXPECT_EQ(stored(a).name, "Alpha 2");

    // Name only on an agent with connectors: the tier becomes thinking.
    ASSERT_EQ(send("PUT", "/api/agents/" + b, {{"name", "Beta 2"}}).status, 200);
    EXPECT_EQ(stored(b).llm_tier, "thinking");
    // Fields outside the update list are left alone.
    ASSERT_EQ(send("PUT", path, {{"is_chain", true}, {"favorite", true}, {"description", "d"}}).status, 200);
    // The request was answered 200 although it asked for true: such fields are dropped without an
    // error. The favourite flag has its own route.
    EXPECT_FALSE(stored(a).is_chain);
    EXPECT_FALSE(stored(a).favorite);
    // An empty hotkey clears it, null or the empty text the form sends.
    ASSERT_EQ(send("PUT", path, {{"hotkey", nullptr}}).status, 200);
    EXPECT_EQ(stored(a).hotkey, "");
    // Null has just cleared the key, so it is set again; otherwise the empty text would have
    // nothing to clear and the check would pass for no reason.
    ASSERT_EQ(send("PUT", path, {{"hotkey", "ctrl+shift+a"}}).status, 200);
    auto cleared = send("PUT", path, {{"hotkey", ""}});
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ(stored(a).hotkey, "");
    // A new key that would type text in other programs is refused; a pool key is taken.
    auto shifted = send("PUT", path, {{"hotkey", "shift+a"}});
    // shift+a does have a modifier, so it passes the rule that refused "e" and is stopped by a
    // separate one about typing text.
    EXPECT_EQ(shifted.status, 400);
    EXPECT_EQ(json_of(shifted)["error"],
              "Maj et une touche tapent du texte dans les autres programmes : ajoutez Ctrl, Alt ou Cmd.");
    auto copy = send("PUT", path, {{"hotkey", "ctrl+c"}});
    EXPECT_EQ(copy.status, 400);
    EXPECT_EQ(json_of(copy)["error"], "Ce raccourci sert au copier-coller : choisissez une autre combinaison.");
    // A store refusal carries the store's own message.
    Json modules = Json::array();
    // Eleven modules with distinct ids and no inputs. The chain is created with a single module of
    // the same shape, so it is the number that the store refuses, not the form of a module.
    for (int i = 1; i <= 11; ++i) modules.push_back({{"id", i}, {"step", 1}});
    // The extra pair of braces around the module matters: it makes modules an array holding one
    // object instead of the object itself.
    std::string chain = create({{"name", "Chaîne"}, {"is_chain", true}, {"modules", {{{"id", 1}, {"step", 1}}}}});
    auto refused = send("PUT", "/api/agents/" + chain, {{"modules", modules}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused)["error"].get<std::string>().rfind("Validation error: Chaîne invalide: ", 0), 0u)
        << refused.body;
    // Unknown id: a valid body answers 404, an invalid field its 400 first.
    EXPECT_EQ(send("PUT", "/api/agents/nobody", {{"name", "X"}}).status, 404);
    // The same unknown id answers with the field's error here, so the fields are checked before
    // the agent is looked up.
    EXPECT_EQ(json_of(send("PUT", "/api/agents/nobody", {{"write_mode", "x"}}))["error"], "write_mode invalide");
}

TEST_F(AgentsRoutesTest, LibraryPromptChangeNeedsConfirmationToDetach) {
    auto added = call("POST", "/api/agents/add-from-library/correction");
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string id = json_of(added)["agent_id"];
    EXPECT_EQ(json_of(added)["message"], "Agent \"" + stored(id).name + "\" ajouté");
    // Kept as the reference for the rest of the test, since the stored prompt is about to change.
    // It must not be empty, or the comparisons below would say little.
    const std::string library_prompt = stored(id).system_prompt;
    ASSERT_FALSE(library_prompt.empty());

    auto guard = send("PUT", "/api/agents/" + id, {{"system_prompt", "Mon prompt"}});
    EXPECT_EQ(guard.status, 409);
    EXPECT_EQ(json_of(guard)["detach_required"], true);
    EXPECT_EQ(json_of(guard)["error"],
              "La personnalisation du prompt détache cet agent des mises à jour automatiques.");
    // The 409 is only a question to the user: nothing is stored until the request comes back with
    // confirm_detach.
    EXPECT_EQ(stored(id).system_prompt, library_prompt);
    // The library prompt itself (spaces around do not count) passes without confirmation.
    EXPECT_EQ(send("PUT", "/api/agents/" + id, {{"system_prompt", library_prompt + "\n"}}).status, 200);
    EXPECT_FALSE(stored(id).customized);

    ASSERT_EQ(send("PUT", "/api/agents/" + id, {{"system_prompt", "Mon prompt"}, {"confirm_detach", true}}).status,
              200);
    // From here the agent keeps its library link but counts as customized, which is what the
    // status and the diff report next.
    EXPECT_TRUE(stored(id).customized);
    Json status = json_of(call("GET", "/api/agents/" + id + "/library-status"));
    EXPECT_EQ(status["is_library"], true);
    EXPECT_EQ(status["customized"], true);
    Json diff = json_of(call("GET", "/api/agents/" + id + "/library-diff"));
    EXPECT_EQ(diff["current_prompt"], "Mon prompt");
    EXPECT_EQ(diff["library_prompt"], library_prompt);

    auto reset = call("POST", "/api/agents/" + id + "/reset-to-library");
    ASSERT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(stored(id).system_prompt, library_prompt);
    // The reset undoes both halves of the detachment, the prompt and the flag.
    EXPECT_FALSE(stored(id).customized);

    // An agent made by hand is a normal answer for library-status but an error for library-diff,
    // which has no template to compare with.
    std::string user = create({{"name", "Mine"}});
    EXPECT_EQ(json_of(call("GET", "/api/agents/" + user + "/library-status")),
              Json({{"ok", true}, {"is_library", false}}));
    EXPECT_EQ(json_of(call("GET", "/api/agents/" + user + "/library-diff"))["error"],
              "Agent not found or not from library");
    EXPECT_EQ(call("GET", "/api/agents/nobody/library-status").status, 404);
}

TEST_F(AgentsRoutesTest, LibraryViewAndInstallFromBothFiles) {
    fs::path lib = dir.path() / "lib";
    fs::create_directories(lib);
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before a request reads it.
    std::ofstream(lib / "agents_library.yaml")
        << "library:\n  both:\n    name: Connecté\n    version: 3\n  only:\n    name: Seul\n    system_prompt: P\n"
           "categories:\n  a: {name: A}\npackages:\n  base: {agents: [only]}\n";
    std::ofstream(lib / "simple_agents_library.yaml")
        << "library:\n  both:\n    name: Simple\n  simple-one:\n    name: Simple un\ncategories:\n  a: {name: Autre}\n "
           " b: {name: B}\n";
    use_library(lib);
    Json view = json_of(call("GET", "/api/agents/library"));
    // An id present in both files is taken from the simple one. Categories go the other way: "a"
    // is called Autre there, yet the view keeps A.
    EXPECT_EQ(view["library"]["both"]["source"], "simple");
    EXPECT_EQ(view["library"]["only"]["source"], "connected");
    EXPECT_EQ(view["categories"]["a"]["name"], "A");
    EXPECT_EQ(view["categories"]["b"]["name"], "B");
    EXPECT_TRUE(view["packages"].contains("base"));

    EXPECT_EQ(json_of(call("POST", "/api/agents/add-from-library/missing"))["error"], "Template missing not found");
    // Marks the id as removed beforehand, so the empty list afterwards shows that installing it
    // again lifts the mark.
    settings->mark_library_id_removed("only");
    ASSERT_EQ(call("POST", "/api/agents/add-from-library/only").status, 200);
    EXPECT_TRUE(settings->removed_library_ids().empty());
    // The installed agent takes the template's id as its own. The entry has no version, hence 1,
    // and no agent holds a key yet, hence the first one of the pool.
    Agent only = stored("only");
    EXPECT_EQ(only.library_id, "only");
    EXPECT_EQ(only.source, "library");
    EXPECT_EQ(only.library_version, 1);
    EXPECT_EQ(only.library_prompt_hash, compute_prompt_hash("P"));
    EXPECT_EQ(only.output_mode, "capsule");
    EXPECT_EQ(only.hotkey, "ctrl+shift+a");
    auto again = call("POST", "/api/agents/add-from-library/only");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json_of(again)["error"], "Agent \"Seul\" existe déjà");
    EXPECT_EQ(stored(create({{"name", "Copie"}})).library_id, "");
    ASSERT_EQ(call("POST", "/api/agents/add-from-library/simple-one").status, 200);

    fs::path broken = dir.path() / "broken";
    fs::create_directories(broken);
    // The bracket is never closed, so parsing fails. The client gets a general 500 text, without
    // the parser's message.
    std::ofstream(broken / "agents_library.yaml") << "library: [unclosed\n";
    use_library(broken);
    auto failed = call("GET", "/api/agents/library");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(json_of(failed), Json({{"error", "Operation failed"}}));
    // A folder that does not exist is not a failure, unlike a broken file: the view is simply
    // three empty objects.
    use_library(dir.path() / "absent");
    EXPECT_EQ(json_of(call("GET", "/api/agents/library")),
              Json({{"library", Json::object()}, {"categories", Json::object()}, {"packages", Json::object()}}));
}

TEST_F(AgentsRoutesTest, TextRunsAnswersAndRefusals) {
    std::string id = create({{"name", "Runner"}, {"mcp_accessible", true}});
    std::string hidden = create({{"name", "Hidden"}});
    const std::string path = "/api/agents/" + id + "/run";
    EXPECT_EQ(json_of(send("POST", path, {{"text", "   "}}))["error"], "Le champ \"text\" est requis");
    EXPECT_EQ(call("POST", path, "").status, 400);
    EXPECT_EQ(send("POST", "/api/agents/nobody/run", {{"text", "x"}}).status, 404);
    // Refused by MCP before any busy test.
    auto token = session->acquire_processing();
    // Zero means the session was not acquired. Without the token held, the 409 below would not be
    // tested.
    ASSERT_NE(token, 0u);
    EXPECT_EQ(send("POST", "/api/agents/" + hidden + "/run", {{"text", "x"}, {"via_mcp", true}}).status, 403);
    auto busy = send("POST", path, {{"text", "x"}});
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(json_of(busy)["error"], "Un traitement est déjà en cours");
    // None of the refusals so far, the busy one included, reached the runner.
    EXPECT_TRUE(runs.empty());
    // The session must be free again, or the runs below would all answer 409.
    session->release_processing(token);

    auto plain = send("POST", path, {{"text", "  Bonjour  "}});
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(json_of(plain), Json({{"ok", true}, {"result", "Réponse de l'agent"}, {"agent_name", "Runner"}}));
    ASSERT_EQ(runs.size(), 1u);
    // The runner gets the text with its outer spaces removed, the same trimming that makes "   "
    // count as missing.
    EXPECT_EQ(runs[0].text, "Bonjour");
    EXPECT_FALSE(runs[0].override_mode);

    // Flags need not be booleans: 1 and "yes" both count as true. The metadata block is there only
    // for a run with via_mcp.
    Json mcp = json_of(send("POST", path, {{"text", "x"}, {"via_mcp", 1}, {"also_output", "yes"}}));
    EXPECT_EQ(mcp["metadata"]["status"], "completed");
    EXPECT_EQ(mcp["metadata"]["also_output"], true);
    EXPECT_TRUE(mcp["metadata"]["duration_ms"].is_number_integer());
    EXPECT_TRUE(runs[1].via_mcp);
    EXPECT_EQ(runs[1].override_mode, "also_output");

    // The runner's own refusal of a busy session (a recording) is a 409; other failures 500.
    run_answer = tl::unexpected(Error{ErrorKind::conflict, "Un traitement est déjà en cours"});
    EXPECT_EQ(send("POST", path, {{"text", "x"}}).status, 409);
    run_answer = tl::unexpected(Error{ErrorKind::internal, "boom"});
    auto failed = send("POST", path, {{"text", "x"}, {"via_mcp", true}});
    EXPECT_EQ(failed.status, 500);
    // The runner's "boom" must not reach the client; an internal error is answered with a fixed
    // text.
    EXPECT_EQ(json_of(failed), Json({{"ok", false}, {"error", "Erreur interne"}, {"metadata", {{"status", "error"}}}}));
    EXPECT_FALSE(json_of(send("POST", path, {{"text", "x"}})).contains("metadata"));

    // The model's service out of reach, a key missing: the cause is the answer.
    struct Cause {
        Error error;
        int status;
        std::string text;
    } causes[] = {
        {Error{ErrorKind::network, "Connexion impossible: service injoignable"}, 503,
         "Service du modèle indisponible — Connexion impossible: service injoignable"},
        {Error{ErrorKind::timeout, "Délai de réponse dépassé"}, 503,
         "Service du modèle indisponible — Délai de réponse dépassé"},
        {Error{ErrorKind::http_status, "Clé API Mistral invalide ou expirée (401)"}, 503,
         "Service du modèle indisponible — Clé API Mistral invalide ou expirée (401)"},
        {api_key_missing_error("MISTRAL_API_KEY"), 400,
         "Clé API MISTRAL_API_KEY non configurée. Ouvrez Paramètres > Connexions."},
    };
    // The error kind picks the answer. Network, timeout and http_status give 503 with the cause
    // after a common prefix; a missing key gives 400 with its own message, as the user can mend it
    // in the settings.
    for (const auto& c : causes) {
        run_answer = tl::unexpected(c.error);
        auto r = send("POST", path, {{"text", "x"}});
        EXPECT_EQ(r.status, c.status) << c.text;
        EXPECT_EQ(json_of(r)["error"], c.text);
    }
}

TEST_F(AgentsRoutesTest, FavouritesArchiveAndLists) {
    std::string b = create({{"name", "beta"}});
    std::string a = create({{"name", "Alpha"}, {"hotkey", ""}});
    std::string z = create({{"name", "Zed"}});
    // The route toggles, so one call on a new agent must answer true. A second call on Alpha
    // further down answers false.
    for (const auto& id : {a, b, z}) {
        auto r = call("POST", "/api/agents/" + id + "/favorite");
        ASSERT_EQ(json_of(r)["favorite"], true) << r.body;
    }
    ASSERT_EQ(call("POST", "/api/agents/" + z + "/archive").status, 200);
    EXPECT_TRUE(stored(z).archived);
    Json favs = json_of(call("GET", "/api/agents/favorites"));
    // Zed is still a favourite but archived, so it is left out. Alpha comes before beta although
    // beta was created first.
    EXPECT_EQ(favs, Json({{"agents",
                           {{{"id", a}, {"name", "Alpha"}, {"hotkey", ""}},
                            {{"id", b}, {"name", "beta"}, {"hotkey", stored(b).hotkey}}}}}));
    EXPECT_EQ(json_of(call("POST", "/api/agents/" + a + "/favorite"))["favorite"], false);
    EXPECT_EQ(call("POST", "/api/agents/nobody/favorite").status, 404);

    // The word false hides archived agents in any case, but 0 is not read as false, so Zed is
    // counted and the list has three.
    EXPECT_EQ(json_of(call("GET", "/api/agents?include_archived=FALSE")).size(), 2u);
    EXPECT_EQ(json_of(call("GET", "/api/agents?include_archived=0")).size(), 3u);
    ASSERT_EQ(call("POST", "/api/agents/" + z + "/unarchive").status, 200);
    EXPECT_FALSE(stored(z).archived);
    EXPECT_EQ(call("POST", "/api/agents/nobody/restore").status, 404);

    Json keys = json_of(call("GET", "/api/agents/hotkeys?exclude=" + b));
    EXPECT_EQ(keys["pool"].size(), 6u);
    bool own_listed = false;
    // beta's key is in use, by beta itself. With exclude set to its id, the key must still be
    // offered, so that a form can show the current choice.
    for (const auto& k : keys["available"]) own_listed = own_listed || k == stored(b).hotkey;
    EXPECT_TRUE(own_listed);

    registration = {{stored(b).hotkey, false}};
    Json st = json_of(call("GET", "/api/agents/" + b + "/hotkey-status"));
    EXPECT_EQ(st["registered"], false);
    EXPECT_EQ(st["has_hotkey"], true);
    // Without a hotkey there is nothing to register, so Alpha reports true. Zed has no entry in
    // the map and reports false.
    EXPECT_EQ(json_of(call("GET", "/api/agents/" + a + "/hotkey-status"))["registered"], true);
    EXPECT_EQ(json_of(call("GET", "/api/agents/" + z + "/hotkey-status"))["registered"], false);

    EXPECT_EQ(call("DELETE", "/api/agents/nobody").status, 404);
    ASSERT_EQ(call("DELETE", "/api/agents/" + z).status, 200);
    EXPECT_FALSE(agents->get_agent(z));
}

TEST_F(AgentsRoutesTest, AgentsReachableByMcp) {
    std::string a1 = create({{"name", "A1"}, {"mcp_accessible", true}, {"hotkey", ""}});
    std::string b2 = create({{"name", "B2"}, {"mcp_accessible", true}, {"hotkey", ""}});
    std::string c3 = create({{"name", "C3"}, {"mcp_accessible", true}, {"hotkey", ""}});
    std::string off = create({{"name", "Off"}, {"mcp_accessible", true}, {"hotkey", ""}});
    // Still open to MCP but disabled, which is enough to keep it out of every list below.
    ASSERT_EQ(send("PUT", "/api/agents/" + off, {{"enabled", false}}).status, 200);
    auto ids = [&](const std::string& target) {
        std::vector<std::string> out;
        for (const auto& e : json_of(call("GET", target))) out.push_back(e["id"]);
        return out;
    };
    EXPECT_EQ(ids("/api/agents/mcp-accessible"), (std::vector<std::string>{a1, b2, c3}));
    // The scope decodes to "a1, , b2" with the real ids: spaces are trimmed, the blank item is
    // skipped, and C3 is left out. A scope of only a comma names no agent and filters nothing.
    EXPECT_EQ(ids("/api/agents/mcp-accessible?scope=" + a1 + ",%20,%20" + b2), (std::vector<std::string>{a1, b2}));
    EXPECT_EQ(ids("/api/agents/mcp-accessible?scope=,"), (std::vector<std::string>{a1, b2, c3}));
    ASSERT_TRUE(settings->update_mcp(Json(false)));
    // With MCP set to false in the settings the list is empty, even for an agent named in the
    // scope.
    EXPECT_EQ(ids("/api/agents/mcp-accessible?scope=" + a1), std::vector<std::string>{});

    // The creates above already wrote the signal. It is removed before each action, so that its
    // presence afterwards can only come from that action.
    fs::remove(signal_file());
    ASSERT_EQ(send("PUT", "/api/agents/" + a1, {{"mcp_accessible", false}}).status, 200);
    EXPECT_TRUE(fs::exists(signal_file()));
    fs::remove(signal_file());
    ASSERT_EQ(call("DELETE", "/api/agents/" + b2).status, 200);
    EXPECT_TRUE(fs::exists(signal_file()));
    fs::remove(signal_file());
    EXPECT_EQ(json_of(call("POST", "/api/mcp/refresh"))["message"], "MCP refresh triggered");
    EXPECT_TRUE(fs::exists(signal_file()));
}

TEST_F(AgentsRoutesTest, SmallRoutes) {
    EXPECT_EQ(json_of(send("POST", "/api/agents/generate-description", {{"name", "N"}}))["error"],
              "system_prompt requis");
    // One character above 10000 is refused by the route; the hook would have answered with a
    // description instead.
    EXPECT_EQ(json_of(send("POST", "/api/agents/generate-description",
                           {{"system_prompt", std::string(10001, 'p')}}))["error"],
              "system_prompt trop long");
    EXPECT_EQ(json_of(send("POST", "/api/agents/generate-description",
                           {{"system_prompt", "P"}, {"name", "N"}}))["description"],
              "décrit N:P");
    // The old route still answers, marks itself as deprecated and names the route that takes its
    // place.
    Json perms = json_of(call("GET", "/api/agents/permissions"));
    EXPECT_EQ(perms["deprecated"], true);
    EXPECT_EQ(perms["permissions"].size(), 2u);
    EXPECT_EQ(perms["redirect"], "/api/mcps/permissions");
    EXPECT_EQ(call("GET", "/api/agents/nobody").status, 404);
    auto page = call("GET", "/agents");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("agents.js"), std::string::npos);
}

// The policy the agent form shows for the connectors chosen is the one a create without a
// policy stores.
TEST_F(AgentsRoutesTest, WriteDefaultsAreThoseACreateStores) {
    // A connector query and the policy expected for it. Two connectors give one policy: memory
    // alone allows 3 writes in auto, with orbelo-gmail added it is "ask" and 1. Unknown names and
    // empty items add nothing, and an encoded comma separates like a plain one.
    struct Case {
        const char* query;
        Json expected;
    } cases[] = {
        {"mcps=memory", {{"write_mode", "auto"}, {"max_writes", 3}}},
        {"mcps=memory,orbelo-gmail", {{"write_mode", "ask"}, {"max_writes", 1}}},
        {"mcps=todoist,filesystem",
         {{"write_mode", "auto"}, {"max_writes", 1}, {"blocked_tools", {"send_*", "delete_*", "trash_*"}}}},
        {"mcps=", Json::object()},
        {"", Json::object()},
        {"mcps=inconnu,,", Json::object()},
        {"mcps=%2C%2Cmemory", {{"write_mode", "auto"}, {"max_writes", 3}}},
    };
    for (const auto& c : cases) {
        auto r = call("GET", std::string("/api/agents/write-defaults?") + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(json_of(r), c.expected) << c.query;
    }
    // The same connector as the first row, this time through a create: both paths must give auto
    // and 3.
    const std::string id = create({{"name", "Mémoire seule"}, {"mcps", {"memory"}}});
    EXPECT_EQ(stored(id).write_mode, "auto");
    EXPECT_EQ(stored(id).max_writes, 3);
}

TEST(AgentsSignal, UnwritableFolderIsOnlyLogged) {
    orbelo::test::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // No folder can be made below a regular file, so this write has to fail. The call must return
    // without throwing, or the test ends here.
    write_mcp_refresh_signal(dir.path() / "file" / "sub");  // a file stands where the folder goes
    write_mcp_refresh_signal(dir.path());
    // The failed call leaves nothing behind that hinders the next one.
    EXPECT_TRUE(fs::exists(dir.path() / MCP_REFRESH_SIGNAL_FILE));
}

}  // namespace
}  // namespace orbelo::api::test
