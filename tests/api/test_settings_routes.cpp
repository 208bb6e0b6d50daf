// The settings route group through the whole app over private stores.
#include <sys/stat.h>

#include <thread>

#include "api/blueprints/route_helpers.hpp"
#include "api/blueprints/settings.hpp"
#include "base/files.hpp"
#include "control_fixture.hpp"
#include "fakes/fake_mistral.hpp"
#include "parse_table.hpp"
#include "support/env_guard.hpp"
#include "support/full_disk.hpp"
#include "support/read_only_dir.hpp"

namespace orbelo::api::test {
namespace {

using SettingsRoutesTest = ControlRoutesTest;

// Covers the tolerant and the strict side of one route. A known section with an odd value is
// bounded or defaulted by the store and still answers 200, while a body of the wrong shape answers
// 400 with a fixed French message.
TEST_F(SettingsRoutesTest, PutSettingsAppliesKnownSectionsAndRefusesBadInput) {
    make_stores();
    build();
    // Each value here takes a different way through the route: 1000 seconds is bounded to 300, the
    // layout bepo falls back to auto, the flag is stored as false, and repeat is left untouched
    // because this route does not set it.
    auto r = send("PUT", "/api/settings",
                  {{"audio", {{"max_recording_seconds", 1000}}},
                   {"keyboard", {{"layout", "bepo"}}},
                   {"system_hotkeys", {{"enter_to_finish", false}, {"repeat", "ctrl+q"}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = json_of(r);
    EXPECT_EQ(j["settings"]["audio"]["max_recording_seconds"], 300);
    EXPECT_EQ(j["settings"]["keyboard"]["layout"], "auto");
    EXPECT_EQ(j["settings"]["system_hotkeys"]["enter_to_finish"], false);
    EXPECT_EQ(j["settings"]["system_hotkeys"]["repeat"], "");
    // The whole list is compared, so this also proves that the audio and keyboard changes told the
    // listener nothing and that the flag told it once.
    EXPECT_EQ(recorded(), std::vector<std::string>{"refresh_enter_to_finish"});
    // What the route leaves alone is named, never taken for applied.
    EXPECT_EQ(j["ignored"], Json::array({"system_hotkeys.repeat"}));
    // An unknown section is named alone, as language, and an unknown field inside a known section
    // with a dotted path, as audio.rate. The valid neighbour in the same section is still applied,
    // hence the 60 below.
    j = json_of(
        send("PUT", "/api/settings", {{"language", "en"}, {"audio", {{"max_recording_seconds", 60}, {"rate", 1}}}}));
    EXPECT_EQ(j["ignored"], Json::array({"language", "audio.rate"}));
    EXPECT_EQ(j["settings"]["audio"]["max_recording_seconds"], 60);
    // The ignored key is left out of the answer when there is nothing to report, so a client can
    // test for its presence rather than for an empty list.
    EXPECT_FALSE(
        json_of(send("PUT", "/api/settings", {{"models", {{"llm", "mistral-small-latest"}}}})).contains("ignored"));

    // A null error means only the status is checked, because an accepted body has no error text to
    // compare.
    struct Case {
        const char* body;
        int status;
        const char* error;
    };
    // A missing body and an empty object both count as no data, while [1,2] is well-formed JSON
    // but no object and gets the same answer as truncated text. The last row is accepted although
    // abc is no number: the parser hands the value on and leaves its reading to the store.
    const Case cases[] = {
        {"", 400, "No data"},
        {"{}", 400, "No data"},
        {"{\"audio\": ", 400, "Corps JSON invalide"},
        {"[1,2]", 400, "Corps JSON invalide"},
        {"{\"audio\": 5}", 400, "Requête invalide: champ de type inattendu"},
        {"{\"models\": {\"stt\": 12}}", 400, "Requête invalide: champ de type inattendu"},
        {"{\"audio\": {\"max_recording_seconds\": \"abc\"}}", 200, nullptr},
    };
    for (const auto& c : cases) {
        // The raw text form is needed here, since a Json value could not express an empty or a
        // truncated body.
        auto resp = call("PUT", "/api/settings", c.body);
        EXPECT_EQ(resp.status, c.status) << c.body << " -> " << resp.body;
        if (c.error) {
            EXPECT_EQ(json_of(resp)["error"], c.error) << c.body;
        }
    }
    // Over the body cap: refused before any handler runs.
    auto big = call("PUT", "/api/settings", "{\"x\":\"" + std::string(2 * 1024 * 1024, 'a') + "\"}");
    // The body is 2,097,152 letters plus 8 characters of JSON around them. It is well formed, so
    // only its size can explain the 413; a parsing refusal would have been a 400.
    EXPECT_EQ(big.status, 413);
    // Mutations need the token header, even with a valid cookie elsewhere.
    EXPECT_EQ(call("PUT", "/api/settings", "{\"audio\":{}}", false).status, 403);
}

// Follows one key through its life: refused by the trial, saved after a passing trial, listed
// masked, tried again from the store, then deleted. The steps build on each other, so their order
// matters.
TEST_F(SettingsRoutesTest, ApiKeysAreTestedSavedOwnerOnlyAndMasked) {
    orbelo::test::FakeMistral mistral;
    mistral.start();
    orbelo::test::EnvGuard env;
    // The address of the local fake is set before the stores and the app are built, so that no
    // trial goes out to the real service. An inherited MISTRAL_API_KEY is removed because it could
    // stand in for the stored key and spoil the check after the deletion.
    env.set("ORBELO_MISTRAL_BASE_URL", mistral.url()).unset("MISTRAL_API_KEY");
    make_stores();
    build();

    auto refused = send("PUT", "/api/settings/api-keys/mistral", {{"api_key", "wrong-key-000000000000"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused)["error"], "Test échoué: Clé invalide");
    // The trial comes before the save: a key that fails it must not leave even an empty file
    // behind. This also shows that building the stores does not create the file by itself.
    EXPECT_FALSE(fs::exists(dir / ".env"));

    // Blanks are put around the key on purpose. The search in the file below wants the key
    // directly after the equals sign, so a leading blank that was kept would make it fail.
    auto saved =
        send("PUT", "/api/settings/api-keys/mistral", {{"api_key", std::string("  ") + mistral.api_key() + " "}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json_of(saved)["message"], "Clé sauvegardée");
    struct stat st {};
    ASSERT_EQ(::stat((dir / ".env").c_str(), &st), 0);
    // The mask drops the file type bits that stat returns in the same field. What is left must be
    // exactly read and write for the owner, with nothing for the group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file that cannot be read becomes an empty string, which makes the search fail as an
    // ordinary expectation instead of reading an empty optional.
    EXPECT_NE(read_file(dir / ".env").value_or("").find("MISTRAL_API_KEY=" + mistral.api_key()), std::string::npos);

    auto listed = call("GET", "/api/settings/api-keys");
    EXPECT_EQ(listed.body.find(mistral.api_key()), std::string::npos) << "the key is never answered in clear";
    // The last four characters stay visible so that a user can recognise the key. The subtraction
    // needs a fake key of at least four characters; with a shorter one the unsigned result would
    // wrap and substr would throw.
    EXPECT_EQ(json_of(listed)["llm_providers"][0]["masked"],
              "****..." + mistral.api_key().substr(mistral.api_key().size() - 4));

    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* error;
    };
    // The doubled backslash leaves an escape for the JSON parser, which turns it into a real line
    // break. Stored as it is, that value would add a second line, B=1, to the .env file. The row
    // sets test to false so that the refusal comes from the check of the value and not from a
    // trial with the provider.
    const Case cases[] = {
        {"PUT", "/api/settings/api-keys/nope", "{\"api_key\":\"x\"}", 404, "Provider inconnu"},
        {"PUT", "/api/settings/api-keys/gladia", "{}", 400, "api_key requis"},
        {"PUT", "/api/settings/api-keys/gladia", "{\"api_key\":\"   \"}", 400, "Clé vide"},
        {"PUT", "/api/settings/api-keys/gladia", "{\"api_key\":\"a\\nB=1\",\"test\":false}", 400, nullptr},
        {"PUT", "/api/settings/api-keys/gladia", "{\"api_key\":[1]}", 400, "Requête invalide: champ de type inattendu"},
        {"PUT", "/api/settings/api-keys/gladia", "{\"api_key\":\"k\",\"test\":\"no\"}", 400,
         "Requête invalide: champ de type inattendu"},
        {"DELETE", "/api/settings/api-keys/nope", "", 404, "Provider inconnu"},
        {"POST", "/api/settings/api-keys/nope/test", "", 404, "Provider inconnu"},
    };
    for (const auto& c : cases) {
        auto resp = call(c.method, c.path, c.body);
        EXPECT_EQ(resp.status, c.status) << c.path << " " << c.body << " -> " << resp.body;
        if (c.error) {
            EXPECT_EQ(json_of(resp)["error"], c.error) << c.body;
        }
    }
    // Without a test the key is stored as given.
    EXPECT_EQ(send("PUT", "/api/settings/api-keys/gladia", {{"api_key", "gladia-key-123456"}, {"test", false}}).status,
              200);
    // No key is sent, so the trial uses the one stored earlier in this test. It has to run before
    // the deletion on the next line.
    EXPECT_EQ(json_of(call("POST", "/api/settings/api-keys/mistral/test"))["ok"], true);
    EXPECT_EQ(call("DELETE", "/api/settings/api-keys/mistral").status, 200);
    // The store is asked directly, which shows that the deletion reached the key held in memory as
    // well as the answer of the route.
    EXPECT_FALSE(keys->get_api_key("mistral"));
}

// In hosted mode the Mistral key belongs to the service, so both ways of changing it are refused.
TEST_F(SettingsRoutesTest, ManagedMistralKeyCannotBeChangedInHostedMode) {
    make_stores(true);
    build();
    for (const char* method : {"PUT", "DELETE"}) {
        // The body is one that a normal save would accept, with the trial switched off. The 403
        // can then come only from the key being managed, not from a bad field or a failed trial.
        auto r = call(method, "/api/settings/api-keys/mistral", "{\"api_key\":\"abc\",\"test\":false}");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(json_of(r)["error"], "Clé gérée par Orbelo");
    }
}

// A custom provider names the environment variable that will hold its key, so the name is checked
// both when a provider is added and when it is edited. Built-in providers can be neither edited
// nor deleted.
TEST_F(SettingsRoutesTest, CustomProvidersValidateTheirVariable) {
    make_stores();
    build();
    auto first = send("POST", "/api/settings/api-providers", {{"name", "Perso"}, {"env_var", "perso_api_key"}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json_of(first)["provider"]["id"], "perso");
    EXPECT_EQ(json_of(first)["provider"]["env_var"], "PERSO_API_KEY");
    // Two providers may share one variable. The second gets the id perso-1, not perso-2 as its
    // name might suggest, so callers must take the id from the answer rather than work it out from
    // the name.
    auto second = send("POST", "/api/settings/api-providers", {{"name", "Perso 2"}, {"env_var", "PERSO_API_KEY"}});
    EXPECT_EQ(json_of(second)["provider"]["id"], "perso-1");

    // PATH and LD_PRELOAD are well-formed names that would change how programs start, 1BAD begins
    // with a digit, a b holds a blank, and MISTRAL_API_KEY is already taken by a built-in
    // provider.
    for (const char* var : {"PATH", "LD_PRELOAD", "1BAD", "a b", "MISTRAL_API_KEY"}) {
        auto r = send("POST", "/api/settings/api-providers", {{"name", "X"}, {"env_var", var}});
        EXPECT_EQ(r.status, 400) << var;
        EXPECT_FALSE(json_of(r)["error"].get<std::string>().empty());
    }
    EXPECT_EQ(json_of(call("POST", "/api/settings/api-providers", "{}"))["error"], "Données requises");
    EXPECT_EQ(json_of(send("POST", "/api/settings/api-providers", {{"name", " "}, {"env_var", "X_KEY"}}))["error"],
              "name et env_var requis");
    // The edit goes through the same kind of check as the addition; otherwise a harmless provider
    // could be added first and pointed at HOME afterwards.
    EXPECT_EQ(json_of(send("PUT", "/api/settings/api-providers/perso", {{"env_var", "HOME"}}))["ok"], false);
    EXPECT_EQ(json_of(send("PUT", "/api/settings/api-providers/mistral", {{"name", "x"}}))["error"],
              "Impossible de modifier un provider builtin");
    EXPECT_EQ(json_of(call("DELETE", "/api/settings/api-providers/gladia"))["error"],
              "Impossible de supprimer un provider builtin");
    EXPECT_EQ(json_of(call("DELETE", "/api/settings/api-providers/perso-1"))["message"], "Provider supprimé");
    Json vars = json_of(call("GET", "/api/settings/env-vars"));
    // Three entries show that the refused names left nothing behind and that the edit to HOME was
    // not kept. PERSO_API_KEY is still listed after perso-1 is gone, because perso still uses it.
    ASSERT_EQ(vars.size(), 3u);
    EXPECT_EQ(vars[0]["env_var"], "MISTRAL_API_KEY");
    EXPECT_EQ(vars[2]["env_var"], "PERSO_API_KEY");
}

// The words are cleaned, counted against a limit of 100 and only then stored. The final check
// reads the store to prove that none of the refused requests in between touched the first list.
TEST_F(SettingsRoutesTest, VocabularyIsNormalisedAndCapped) {
    make_stores();
    build();
    // One string can hold several words: it is split at commas and blanks, and runs of them give
    // no empty words. Entries made only of digits are dropped, whether sent as the text 12345 or
    // as the number 42.
    auto r = send("PUT", "/api/settings/vocabulary", {{"words", {"Orbelo,  Kadrel  été", "12345", 42}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["words"], (Json{"Orbelo", "Kadrel", "été"}));
    EXPECT_EQ(json_of(call("GET", "/api/settings/vocabulary"))["max_words"], 100);

    Json many = Json::array();
    // Builds mot0 to mot100, which is 101 different words, one more than the limit. The request is
    // refused as a whole; it is not cut down to the first 100.
    for (int i = 0; i < 101; ++i) many.push_back("mot" + std::to_string(i));
    auto over = send("PUT", "/api/settings/vocabulary", {{"words", many}});
    EXPECT_EQ(over.status, 403);
    EXPECT_EQ(json_of(over)["error"], "Limite atteinte (101/100 mots)");
    EXPECT_EQ(json_of(send("PUT", "/api/settings/vocabulary", {{"words", "a b"}}))["error"], "Format invalide");
    // A body that is no object is refused and leaves the list.
    for (const char* body : {"", "[]", "null", "\"x\""}) {
        auto refused = call("PUT", "/api/settings/vocabulary", body);
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(json_of(refused)["error"], "Format invalide") << body;
    }
    // A word of 80 letters is shortened to 50 rather than refused. The letters are plain ASCII, so
    // the size in bytes equals the number of characters.
    auto longword = normalize_vocabulary(Json{std::string(80, 'x')});
    ASSERT_EQ(longword.size(), 1u);
    EXPECT_EQ(longword[0].size(), 50u);
    EXPECT_EQ(settings->stt().custom_vocabulary, (std::vector<std::string>{"Orbelo", "Kadrel", "été"}));
}

// A reset has to clear both the files and what the running stores hold, since a store that kept
// its old content would write it back at its next save. Memory is spared unless the request says
// otherwise.
TEST_F(SettingsRoutesTest, FactoryResetDeletesFilesAndForgetsWhatMemoryHeld) {
    make_stores();
    // These two files are written by hand, while the other files in the expected list come from
    // the store calls below.
    dir.write("memory.jsonl", "{}\n");
    dir.write("profiles.yaml", "x: 1\n");
    build();
    // Each of these four saves puts one file on disk and one value in memory: .env, hotkeys.yaml,
    // history.jsonl and settings.yaml. Without them the reset would find less to delete and the
    // expected list would not match.
    ASSERT_TRUE(keys->save_api_key("gladia", "gladia-key-123456"));
    ASSERT_TRUE(pool->add("ctrl+alt+k"));
    ASSERT_TRUE(history->add(HistoryEntry::create("transcription", "a", "b")));
    ASSERT_TRUE(settings->update_keyboard(Json("azerty")));

    auto r = send("POST", "/api/settings/reset", Json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = json_of(r);
    // The order is part of the comparison, and the message repeats the same names in the same
    // order. memory.jsonl is missing from the list because an empty request keeps it.
    EXPECT_EQ(j["deleted"], (Json{"profiles.yaml", "hotkeys.yaml", "settings.yaml", ".env", "history.jsonl"}));
    EXPECT_EQ(j["message"], "Supprimé: profiles.yaml, hotkeys.yaml, settings.yaml, .env, history.jsonl");
    EXPECT_TRUE(fs::exists(dir / "memory.jsonl"));
    EXPECT_FALSE(keys->get_api_key("gladia"));
    EXPECT_FALSE(pool->get_entry("ctrl+alt+k"));
    EXPECT_TRUE(history->entries().empty());
    EXPECT_EQ(settings->keyboard().layout, "auto");
    // The hotkeys are registered once more after the reset, so that combinations from the deleted
    // pool do not stay active.
    EXPECT_EQ(recorded(), std::vector<std::string>{"reregister_hotkeys"});
    // The next action writes no deleted file back.
    ASSERT_TRUE(history->add(HistoryEntry::create("transcription", "c", "d")));
    // One entry and not two: the new one is stored without the entry that existed before the
    // reset.
    EXPECT_EQ(history->entries().size(), 1u);

    auto again = send("POST", "/api/settings/reset", {{"preserve_memory", false}});
    // Only history.jsonl is back, recreated by the addition just above, and memory.jsonl now goes
    // because the request asks for it. The absence of settings.yaml, hotkeys.yaml and .env proves
    // that neither the reset nor the addition wrote them again.
    EXPECT_EQ(json_of(again)["deleted"], (Json{"history.jsonl", "memory.jsonl"}));
    EXPECT_EQ(json_of(send("POST", "/api/settings/reset", Json::object()))["message"], "Aucun fichier trouvé");
    // Text in place of the flag is refused, not read as true or false, because a wrong reading
    // could delete the memory.
    EXPECT_EQ(call("POST", "/api/settings/reset", "{\"preserve_memory\": \"no\"}").status, 400);
}

TEST_F(SettingsRoutesTest, OrchestratorAndSmallRoutes) {
    make_stores();
    build();
    auto bad = send("PUT", "/api/orchestrator/settings", {{"provider", "gpt"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json_of(bad)["error"], "Provider inconnu: gpt. Disponibles: ['mistral', 'claude-cli']");
    // All three fields are sent together and the whole settings object is compared, so an extra or
    // missing field in the answer fails too.
    auto ok =
        send("PUT", "/api/orchestrator/settings", {{"provider", "claude-cli"}, {"model", "m"}, {"enabled", false}});
    EXPECT_EQ(json_of(ok)["settings"], (Json{{"provider", "claude-cli"}, {"model", "m"}, {"enabled", false}}));
    EXPECT_EQ(json_of(call("PUT", "/api/orchestrator/settings", "{\"enabled\": \"yes\"}"))["ok"], false);
    // Still claude-cli after the refused request, which shows that the status follows the stored
    // provider.
    EXPECT_EQ(json_of(call("GET", "/api/orchestrator/status"))["provider"], "claude-cli");

    Json kb = json_of(call("GET", "/api/settings/keyboard-detected"));
    EXPECT_EQ(kb["effective_family"], "azerty");
    EXPECT_EQ(json_of(call("GET", "/api/settings/screenshot-permission"))["platform"], "linux");
    EXPECT_EQ(call("POST", "/api/settings/mark-setup").status, 200);
    EXPECT_TRUE(settings->settings().setup_completed);
    EXPECT_EQ(call("POST", "/api/settings/open-data-folder").status, 200);
    // Opening the folder is recorded as text by the fixture. Only the last record is compared, so
    // records left by earlier calls in this test do not matter.
    EXPECT_EQ(recorded().back(), "open " + dir.path().string());
}

// Every route that changes a store, with the data folder read-only, on a full disk, and with the
// store's file replaced by a folder: the answer is an error that says why in French, never a
// success the next start would not show.
TEST_F(SettingsRoutesTest, EveryRouteWhoseSaveFailsAnswersAFrenchError) {
    make_stores();
    build();
    ASSERT_TRUE(history->add(HistoryEntry::create("transcription", "a", "b")));
    // One way of making every save fail, with the French words that its error must contain.
    struct Way {
        const char* name;
        std::vector<const char*> reasons;  // one of them in each answer
    };
    // The last way accepts two texts, since a folder in place of a file can be met either while
    // reading it or while replacing it. It stands last because it removes the real files, which
    // the first two ways need in place.
    const std::vector<Way> ways = {
        {"read-only folder", {"lecture seule"}},
        {"full disk", {"le disque est plein"}},
        {"files replaced by folders", {"illisible", "un dossier occupe sa place"}},
    };
    for (std::size_t w = 0; w < ways.size(); ++w) {
        SCOPED_TRACE(ways[w].name);
        const std::string n = std::to_string(w);
        // The entry is added while the folder can still be written, so that the DELETE call below
        // has something to remove. Without it that call would not reach a save.
        auto entry = HistoryEntry::create("transcription", "entrée " + n, "sortie " + n);
        ASSERT_TRUE(history->add(entry));
        struct Call {
            std::string method, target;
            Json body;
        };
        // Each call changes something that the previous way did not, so that each one saves.
        const std::vector<Call> calls = {
            {"PUT", "/api/settings", {{"keyboard", {{"layout", w % 2 ? "qwertz" : "azerty"}}}}},
            {"PUT", "/api/settings/vocabulary", {{"words", {"Orbelo" + n}}}},
            {"PUT", "/api/orchestrator/settings", {{"model", "mistral-medium-" + n}}},
            {"POST", "/api/settings/mark-setup", Json()},
            {"POST", "/api/academy/complete/" + std::to_string(3 + w), Json()},
            {"POST", "/api/ui/capsule-position", {{"x", 10 + w}, {"y", 20}}},
            {"PUT",
             "/api/hotkeys/system",
             {{"id", "repeat"}, {"key", "ctrl+alt+" + std::string(1, static_cast<char>('j' + w))}}},
            {"POST", "/api/agents", {{"name", "Agent " + n}, {"hotkey", ""}}},
            {"POST", "/api/memory", {{"name", "Entité " + n}}},
            {"DELETE", "/api/history/" + entry.id, Json()},
        };
        auto run_all = [&] {
            for (const auto& c : calls) {
                SCOPED_TRACE(c.method + " " + c.target);
                // A null body is sent as no text at all. Dumping it would send the four letters
                // null instead.
                auto r = call(c.method, c.target, c.body.is_null() ? std::string() : c.body.dump());
                EXPECT_EQ(r.status, 500) << r.body;
                // An answer without an error field gives an empty string, which contains none of
                // the reasons and so fails the next check.
                const std::string error = json_of(r).value("error", "");
                EXPECT_TRUE(std::any_of(ways[w].reasons.begin(), ways[w].reasons.end(), [&](const char* why) {
                    return error.find(why) != std::string::npos;
                })) << error;
                // These are pieces of the system's and the library's own English messages. Finding
                // one would mean that a raw error text had reached the user beside the French one.
                for (const char* english : {"No space", "Read-only", "Is a directory", "failed"})
                    EXPECT_EQ(error.find(english), std::string::npos) << error;
            }
        };
        if (w == 0) {
            // The join does two jobs: the read-only state ends with the lambda before the next
            // round starts, and the variables captured by reference outlive the thread. A failed
            // assertion inside leaves only the lambda, so the remaining ways still run.
            std::thread([&] {
                orbelo::test::ReadOnlyFolder read_only(dir.path());
                ASSERT_TRUE(read_only.ok()) << read_only.problem();
                run_all();
            }).join();
        } else if (w == 1) {
            // The disk is full only inside this lambda, so the history entry of the next round can
            // be saved again.
            std::thread([&] {
                orbelo::test::FullDisk full(dir.path());
                ASSERT_TRUE(full.ok()) << full.problem();
                run_all();
            }).join();
        } else {
            // The file has to go first, since a folder cannot be created where a file stands. The
            // loop also works for a file that no store has written yet, because removing a missing
            // path is no error.
            for (const char* file : {"settings.yaml", "agents.yaml", "memory.jsonl", "history.jsonl", "mcps.yaml"}) {
                fs::remove(dir / file);
                fs::create_directories(dir / file);
            }
            run_all();
        }
    }
    // Nothing was said saved that a restart does not read.
    for (const char* file : {"settings.yaml", "agents.yaml", "memory.jsonl", "history.jsonl", "mcps.yaml"})
        fs::remove_all(dir / file);
    SettingsManager again(dir / "settings.yaml", dir / "no-defaults");
    EXPECT_FALSE(again.settings().setup_completed);
}

// A refused body changes nothing, whichever of its sections is at fault: every section is
// checked before the first is applied.
TEST_F(SettingsRoutesTest, PutSettingsAppliesNothingWhenOneSectionIsRefused) {
    make_stores();
    build();
    // A copy of all settings, taken before the first request, so that the comparison at the end
    // catches a change in any section and not just in those sent.
    const Json before = settings->get_all();
    // Each body pairs at least one valid section with one of the wrong type. In the first, a route
    // that applied sections as it read them could store 60 seconds before it met the 5 under
    // permissions.
    for (const char* body : {
             R"({"audio": {"max_recording_seconds": 60}, "permissions": 5})",
             R"({"permissions": {"allow_screenshots": true}, "keyboard": [1]})",
             R"({"keyboard": {"layout": "bepo"}, "system_hotkeys": 3})",
             R"({"audio": {"max_recording_seconds": 90}, "system_hotkeys": {"enter_to_finish": false}, "models": 1})",
         }) {
        auto r = call("PUT", "/api/settings", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(json_of(r)["error"], INVALID_FIELD_MESSAGE) << body;
    }
    EXPECT_EQ(settings->get_all(), before);
    // The last body carries a valid enter_to_finish, which would have been announced had it been
    // applied before the refusal.
    EXPECT_TRUE(recorded().empty()) << "the listener was told of a change never made";
}

// A provider file that cannot be written: an addition answers the store's words as a refusal,
// an edit the route's own words.
TEST_F(SettingsRoutesTest, ProviderWriteFailuresKeepTheirAnswers) {
    make_stores();
    build();
    // This provider is saved while the file is still writable. The edit below needs an existing
    // id, so that it fails at the save and not because the provider is unknown.
    ASSERT_EQ(send("POST", "/api/settings/api-providers", {{"name", "Perso"}, {"env_var", "PERSO_API_KEY"}}).status,
              200);
    fs::remove(dir / "api_providers.yaml");
    // A folder under the file's name makes every later save fail, whatever rights the user running
    // the tests has.
    fs::create_directories(dir / "api_providers.yaml");
    auto added = send("POST", "/api/settings/api-providers", {{"name", "Autre"}, {"env_var", "AUTRE_API_KEY"}});
    // The text comes from the store, so the test asks only that there is one. The edit further
    // down has a fixed sentence and is compared in full.
    EXPECT_EQ(added.status, 400) << added.body;
    EXPECT_FALSE(json_of(added)["error"].get<std::string>().empty());
    auto edited = send("PUT", "/api/settings/api-providers/perso", {{"name", "Perso 2"}});
    EXPECT_EQ(edited.status, 500) << edited.body;
    EXPECT_EQ(json_of(edited)["error"], "Erreur mise à jour");
}

// Shared by the settings and the orchestrator tables, which must refuse a bad model identifier
// with the same words.
const std::string MODEL_RULE =
    "Identifiant de modèle invalide : 128 caractères au plus, lettres, chiffres et . _ - : / @ +";

// Exercises the parser alone, without stores or routes. Each row gives a raw body and either the
// fields that come out of it or the exact message of the refusal.
TEST(SettingsParseTest, SettingsUpdate) {
    // Turns the parsed update into JSON for comparison. A field that was not sent is left out of
    // the result, so a row also proves which fields stayed unset; the ignored list is always
    // written, which is why each accepted row names it.
    const std::function<Json(const SettingsUpdate&)> show = [](const SettingsUpdate& u) {
        Json j = Json::object();
        put(j, "max_recording_seconds", u.max_recording_seconds);
        put(j, "stt", u.stt);
        put(j, "llm", u.llm);
        put(j, "allow_screenshots", u.allow_screenshots);
        put(j, "layout", u.layout);
        put(j, "enter_to_finish", u.enter_to_finish);
        j["ignored"] = u.ignored;
        return j;
    };
    // One character over the limit of 128; the table also accepts an identifier of exactly 128, so
    // both sides of the limit are covered.
    const std::string long_id(129, 'm');
    // Only the shape of the sections and the model identifiers are judged here, so the text abc
    // for a number passes through unchanged. Models are checked before the other sections, and stt
    // before llm: with stt set to 5 and llm to a b, the answer is the type message, not the
    // identifier rule.
    check_parse_table<SettingsUpdate>(
        parse_settings_update, show,
        {
            accepted(R"({"audio": {"max_recording_seconds": 60}, "models": {"stt": "voxtral", "llm": "mistral-small"},
                         "permissions": {"allow_screenshots": true}, "keyboard": {"layout": "bepo"},
                         "system_hotkeys": {"enter_to_finish": false}})",
                     {{"max_recording_seconds", 60},
                      {"stt", "voxtral"},
                      {"llm", "mistral-small"},
                      {"allow_screenshots", true},
                      {"layout", "bepo"},
                      {"enter_to_finish", false},
                      {"ignored", Json::array()}}),
            // The store reads and bounds the values: they pass as sent, null as absent.
            accepted(R"({"audio": {"max_recording_seconds": "abc"}, "keyboard": {"layout": 5}})",
                     {{"max_recording_seconds", "abc"}, {"layout", 5}, {"ignored", Json::array()}}),
            accepted(R"({"audio": {"max_recording_seconds": null}, "models": {"stt": null}, "permissions": null})",
                     {{"ignored", Json::array()}}),
            accepted(R"({"models": {"llm": ""}, "system_hotkeys": {"enter_to_finish": "0"}})",
                     {{"llm", ""}, {"enter_to_finish", "0"}, {"ignored", Json::array()}}),
            accepted(R"({"language": "en", "audio": {"rate": 1}, "system_hotkeys": {"repeat": "x"}})",
                     {{"ignored", {"language", "audio.rate", "system_hotkeys.repeat"}}}),
            accepted(R"({"models": {"llm": ")" + std::string(128, 'm') + R"("}})",
                     {{"llm", std::string(128, 'm')}, {"ignored", Json::array()}}),
            refused("null", "No data"),
            refused("{}", "No data"),
            refused("[]", INVALID_JSON_MESSAGE),
            refused(R"("audio")", INVALID_JSON_MESSAGE),
            refused("7", INVALID_JSON_MESSAGE),
            refused(R"({"audio": 5})", INVALID_FIELD_MESSAGE),
            refused(R"({"models": []})", INVALID_FIELD_MESSAGE),
            refused(R"({"models": {"stt": 12}})", INVALID_FIELD_MESSAGE),
            refused(R"({"models": {"llm": true}})", INVALID_FIELD_MESSAGE),
            refused(R"({"permissions": "yes"})", INVALID_FIELD_MESSAGE),
            refused(R"({"keyboard": "azerty"})", INVALID_FIELD_MESSAGE),
            refused(R"({"system_hotkeys": [true]})", INVALID_FIELD_MESSAGE),
            refused(R"({"models": {"llm": "mistral large"}})", MODEL_RULE),
            refused(R"({"models": {"stt": "voxtral\n"}})", MODEL_RULE),
            refused(R"({"models": {"llm": ")" + long_id + R"("}})", MODEL_RULE),
            // Several faults: the models come first, stt before llm.
            refused(R"({"audio": 5, "models": {"llm": "a b"}})", MODEL_RULE),
            refused(R"({"models": {"stt": "a b", "llm": 5}})", MODEL_RULE),
            refused(R"({"models": {"stt": 5, "llm": "a b"}})", INVALID_FIELD_MESSAGE),
        });
}

// Saving requires a key, while a trial may come without one. The two parsers share the trimming
// and the type checks but differ on a missing or blank key.
TEST(SettingsParseTest, ApiKeySaveAndTrial) {
    const std::function<Json(const ApiKeySave&)> show = [](const ApiKeySave& s) {
        return Json{{"api_key", s.api_key}, {"test", s.test}};
    };
    // A key of 4000 characters must pass unchanged, which keeps a short length limit from being
    // added unnoticed.
    const std::string long_key(4000, 'k');
    // The trial is on by default and can be switched off under two names, test and test_first. The
    // first one that is not null decides: with test null and test_first false the result is false,
    // but with test false the text x under test_first is not even checked. The key is judged
    // before the flag, so an empty key hides a bad flag.
    check_parse_table<ApiKeySave>(
        parse_api_key_save, show,
        {
            accepted(R"({"api_key": "  sk-1  "})", {{"api_key", "sk-1"}, {"test", true}}),
            accepted(R"({"api_key": "k", "test": false})", {{"api_key", "k"}, {"test", false}}),
            accepted(R"({"api_key": "k", "test_first": false})", {{"api_key", "k"}, {"test", false}}),
            accepted(R"({"api_key": "k", "test": null, "test_first": false})", {{"api_key", "k"}, {"test", false}}),
            // The first name given decides; the other is not read.
            accepted(R"({"api_key": "k", "test": true, "test_first": false})", {{"api_key", "k"}, {"test", true}}),
            accepted(R"({"api_key": "k", "test": false, "test_first": "x"})", {{"api_key", "k"}, {"test", false}}),
            accepted(R"({"api_key": ")" + long_key + R"("})", {{"api_key", long_key}, {"test", true}}),
            refused("null", "api_key requis"),
            refused("{}", "api_key requis"),
            refused(R"({"api_key": null})", "api_key requis"),
            refused(R"({"api_key": ""})", "Clé vide"),
            refused(R"({"api_key": " \t "})", "Clé vide"),
            refused(R"({"api_key": "a\nB=1"})", "La valeur ne doit contenir ni retour à la ligne ni caractère nul"),
            refused(R"({"api_key": "a\u0000b"})", "La valeur ne doit contenir ni retour à la ligne ni caractère nul"),
            refused(R"({"api_key": 5})", INVALID_FIELD_MESSAGE),
            refused(R"({"api_key": ["k"]})", INVALID_FIELD_MESSAGE),
            refused(R"({"api_key": "k", "test": "no"})", INVALID_FIELD_MESSAGE),
            refused(R"({"api_key": "k", "test": 0})", INVALID_FIELD_MESSAGE),
            refused(R"({"api_key": "k", "test_first": "yes"})", INVALID_FIELD_MESSAGE),
            refused(R"({"api_key": "", "test": "no"})", "Clé vide"),
            refused("[]", INVALID_JSON_MESSAGE),
            refused(R"("sk-1")", INVALID_JSON_MESSAGE),
        });

    const std::function<Json(const ApiKeyTrial&)> show_trial = [](const ApiKeyTrial& t) {
        Json j = Json::object();
        put(j, "api_key", t.api_key);
        return j;
    };
    // Here an absent, null or blank key is accepted and simply gives no key, which lets the route
    // fall back on the stored one. A number is still refused.
    check_parse_table<ApiKeyTrial>(parse_api_key_trial, show_trial,
                                   {
                                       accepted("null", Json::object()),
                                       accepted("{}", Json::object()),
                                       accepted(R"({"api_key": " sk-2 "})", {{"api_key", "sk-2"}}),
                                       accepted(R"({"api_key": "   "})", Json::object()),
                                       accepted(R"({"api_key": null})", Json::object()),
                                       refused(R"({"api_key": 5})", INVALID_FIELD_MESSAGE),
                                       refused("[1]", INVALID_JSON_MESSAGE),
                                   });
}

// Used by both the draft and the edit table, so adding a category means changing this text along
// with the parser.
const char* const CATEGORY_RULE = "Catégorie invalide (llm, stt ou other)";

// An addition needs a name and a variable and fills in the rest, while an edit carries only the
// fields to change.
TEST(SettingsParseTest, ProviderDraftAndEdit) {
    const std::function<Json(const ProviderDraft&)> show = [](const ProviderDraft& d) {
        return Json{{"name", d.name}, {"env_var", d.env_var}, {"description", d.description}, {"category", d.category}};
    };
    // Name and variable are trimmed, but the description keeps its blanks. The variable stays in
    // lower case here; it is put in capitals later, on the way to the store. A null category
    // becomes other, while an empty one or LLM in capitals is refused.
    check_parse_table<ProviderDraft>(
        parse_provider_draft, show,
        {
            accepted(R"({"name": " Perso ", "env_var": " perso_api_key ", "description": " d ", "category": "llm"})",
                     {{"name", "Perso"}, {"env_var", "perso_api_key"}, {"description", " d "}, {"category", "llm"}}),
            accepted(R"({"name": "P", "env_var": "X_KEY", "description": null, "category": null})",
                     {{"name", "P"}, {"env_var", "X_KEY"}, {"description", ""}, {"category", "other"}}),
            refused("null", "Données requises"),
            refused("{}", "Données requises"),
            refused("[]", INVALID_JSON_MESSAGE),
            refused(R"({"name": "P"})", "name et env_var requis"),
            refused(R"({"name": " ", "env_var": "X_KEY"})", "name et env_var requis"),
            refused(R"({"name": "P", "env_var": null})", "name et env_var requis"),
            refused(R"({"name": 5, "env_var": "X_KEY"})", INVALID_FIELD_MESSAGE),
            refused(R"({"name": "P", "env_var": ["X"]})", INVALID_FIELD_MESSAGE),
            refused(R"({"name": "P", "env_var": "X", "category": "bad"})", CATEGORY_RULE),
            refused(R"({"name": "P", "env_var": "X", "category": ""})", CATEGORY_RULE),
            refused(R"({"name": "P", "env_var": "X", "category": "LLM"})", CATEGORY_RULE),
            refused(R"({"name": "P", "env_var": "X", "category": 1})", INVALID_FIELD_MESSAGE),
            refused(R"({"name": "P", "env_var": "X", "description": {}})", INVALID_FIELD_MESSAGE),
            // Several faults: the two names, then the category, then the description.
            refused(R"({"name": "", "env_var": "X", "category": 5})", "name et env_var requis"),
            refused(R"({"name": "P", "env_var": "X", "category": "bad", "description": 5})", CATEGORY_RULE),
        });

    // Fields that were not sent stay out of the result, which is how a row tells an unset
    // description from one that was emptied on purpose.
    const std::function<Json(const ProviderEdit&)> show_edit = [](const ProviderEdit& e) {
        Json j = Json::object();
        put(j, "name", e.name);
        put(j, "env_var", e.env_var);
        put(j, "description", e.description);
        put(j, "category", e.category);
        return j;
    };
    // Unlike in the draft, the name keeps its blanks at this stage. An object holding only a null
    // name and an unknown field gives an edit with nothing set, whereas an empty object is refused
    // as missing data.
    check_parse_table<ProviderEdit>(
        parse_provider_edit, show_edit,
        {
            accepted(R"({"name": " N ", "env_var": "e_key", "description": "", "category": "stt"})",
                     {{"name", " N "}, {"env_var", "e_key"}, {"description", ""}, {"category", "stt"}}),
            accepted(R"({"name": null, "other": 1})", Json::object()),
            refused("null", "Données requises"),
            refused("{}", "Données requises"),
            refused("[]", INVALID_JSON_MESSAGE),
            refused(R"({"category": "bad"})", CATEGORY_RULE),
            refused(R"({"description": 5})", INVALID_FIELD_MESSAGE),
            refused(R"({"name": 5, "category": "bad"})", INVALID_FIELD_MESSAGE),
        });
}

TEST(SettingsParseTest, FactoryResetOrchestratorAndVocabulary) {
    // Memory is kept by default, and only a real false gives it up. The number 0 is refused rather
    // than taken for false.
    const std::function<Json(const FactoryResetRequest&)> show_reset = [](const FactoryResetRequest& r) {
        return Json{{"preserve_memory", r.preserve_memory}};
    };
    // A body that is no object asks for the defaults.
    check_parse_table<FactoryResetRequest>(parse_factory_reset, show_reset,
                                           {
                                               accepted("null", {{"preserve_memory", true}}),
                                               accepted("[false]", {{"preserve_memory", true}}),
                                               accepted(R"("x")", {{"preserve_memory", true}}),
                                               accepted("{}", {{"preserve_memory", true}}),
                                               accepted(R"({"preserve_memory": null})", {{"preserve_memory", true}}),
                                               accepted(R"({"preserve_memory": false})", {{"preserve_memory", false}}),
                                               refused(R"({"preserve_memory": "no"})", INVALID_FIELD_MESSAGE),
                                               refused(R"({"preserve_memory": 0})", INVALID_FIELD_MESSAGE),
                                           });

    // The model is the one field where null and absent differ: an explicit null appears in the
    // result as null, an absent one does not appear. Treating the two alike would take away the
    // way to clear the model.
    const std::function<Json(const OrchestratorUpdate&)> show_orchestrator = [](const OrchestratorUpdate& u) {
        Json j = Json::object();
        put(j, "provider", u.provider);
        put(j, "model", u.model);
        put(j, "enabled", u.enabled);
        return j;
    };
    const char* const unknown = "Provider inconnu: gpt. Disponibles: ['mistral', 'claude-cli']";
    // The faults are reported in a fixed order, provider, then model, then flag. With gpt, 5 and x
    // sent together, only the unknown provider is named.
    check_parse_table<OrchestratorUpdate>(
        parse_orchestrator_update, show_orchestrator,
        {
            accepted(R"({"provider": "claude-cli", "model": "m", "enabled": false})",
                     {{"provider", "claude-cli"}, {"model", "m"}, {"enabled", false}}),
            // A null model clears it; a null provider or flag leaves it.
            accepted(R"({"provider": null, "model": null, "enabled": null})", {{"model", nullptr}}),
            accepted(R"({"model": ""})", {{"model", ""}}),
            refused("null", "No data"),
            refused("{}", "No data"),
            refused("[]", INVALID_JSON_MESSAGE),
            refused(R"({"provider": "gpt"})", unknown),
            refused(R"({"provider": ""})", "Provider inconnu: . Disponibles: ['mistral', 'claude-cli']"),
            refused(R"({"provider": 5})", INVALID_FIELD_MESSAGE),
            refused(R"({"model": 5})", INVALID_FIELD_MESSAGE),
            refused(R"({"model": ["m"]})", INVALID_FIELD_MESSAGE),
            refused(R"({"model": "mistral\nlarge"})", MODEL_RULE),
            refused(R"({"model": ")" + std::string(129, 'm') + R"("})", MODEL_RULE),
            refused(R"({"enabled": "yes"})", INVALID_FIELD_MESSAGE),
            refused(R"({"enabled": 1})", INVALID_FIELD_MESSAGE),
            refused(R"({"provider": "gpt", "model": 5, "enabled": "x"})", unknown),
            refused(R"({"model": "a b", "enabled": "x"})", MODEL_RULE),
        });

    const std::function<Json(const VocabularyUpdate&)> show_words = [](const VocabularyUpdate& u) {
        return Json{{"words", u.words}};
    };
    // Builds a request body with n different words, so that the limit can be tried at exactly 100
    // and at 101.
    auto words = [](int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i) list.push_back("mot" + std::to_string(i));
        return Json{{"words", list}}.dump();
    };
    // The list expected from words(100); it has to use the same prefix and numbering as the helper
    // above.
    Json hundred = Json::array();
    for (int i = 0; i < 100; ++i) hundred.push_back("mot" + std::to_string(i));
    // Values that are no text are first turned into words, so null becomes None and true becomes
    // True, while 42 is dropped like any entry made of digits. Going over the limit is a conflict
    // and not a malformed request, which the route answers with 403 instead of 400.
    check_parse_table<VocabularyUpdate>(
        parse_vocabulary_update, show_words,
        {
            accepted(R"({"words": ["Orbelo,  Kadrel  été", "12345", 42, null, true]})",
                     {{"words", {"Orbelo", "Kadrel", "été", "None", "True"}}}),
            // An object without a list clears the vocabulary; a body that is no object (an
            // empty body reads as null) changes nothing.
            accepted("{}", {{"words", Json::array()}}),
            refused("null", "Format invalide"),
            refused("[]", "Format invalide"),
            refused(R"(["Orbelo"])", "Format invalide"),
            refused(R"("x")", "Format invalide"),
            refused("5", "Format invalide"),
            accepted(R"({"words": [")" + std::string(80, 'x') + R"("]})", {{"words", {std::string(50, 'x')}}}),
            accepted(words(100), {{"words", hundred}}),
            refused(R"({"words": null})", "Format invalide"),
            refused(R"({"words": "a b"})", "Format invalide"),
            refused(R"({"words": {"a": 1}})", "Format invalide"),
            refused(words(101), "Limite atteinte (101/100 mots)", ErrorKind::conflict),
        });
}

}  // namespace
}  // namespace orbelo::api::test
