// The settings route group through the whole app over private stores.
#include <sys/stat.h>

#include <thread>

#include "api/blueprints/settings.hpp"
#include "base/files.hpp"
#include "control_fixture.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/env_guard.hpp"
#include "support/full_disk.hpp"
#include "support/read_only_dir.hpp"

namespace orbelo::api::test {
namespace {

using SettingsRoutesTest = ControlRoutesTest;

TEST_F(SettingsRoutesTest, PutSettingsAppliesKnownSectionsAndRefusesBadInput) {
    make_stores();
    build();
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
    EXPECT_EQ(recorded(), std::vector<std::string>{"refresh_enter_to_finish"});
    // What the route leaves alone is named, never taken for applied.
    EXPECT_EQ(j["ignored"], Json::array({"system_hotkeys.repeat"}));
    j = json_of(
        send("PUT", "/api/settings", {{"language", "en"}, {"audio", {{"max_recording_seconds", 60}, {"rate", 1}}}}));
    EXPECT_EQ(j["ignored"], Json::array({"language", "audio.rate"}));
    EXPECT_EQ(j["settings"]["audio"]["max_recording_seconds"], 60);
    EXPECT_FALSE(
        json_of(send("PUT", "/api/settings", {{"models", {{"llm", "mistral-small-latest"}}}})).contains("ignored"));

    struct Case {
        const char* body;
        int status;
        const char* error;
    };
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
        auto resp = call("PUT", "/api/settings", c.body);
        EXPECT_EQ(resp.status, c.status) << c.body << " -> " << resp.body;
        if (c.error) {
            EXPECT_EQ(json_of(resp)["error"], c.error) << c.body;
        }
    }
    // Over the body cap: refused before any handler runs.
    auto big = call("PUT", "/api/settings", "{\"x\":\"" + std::string(2 * 1024 * 1024, 'a') + "\"}");
    EXPECT_EQ(big.status, 413);
    // Mutations need the token header, even with a valid cookie elsewhere.
    EXPECT_EQ(call("PUT", "/api/settings", "{\"audio\":{}}", false).status, 403);
}

TEST_F(SettingsRoutesTest, ApiKeysAreTestedSavedOwnerOnlyAndMasked) {
    orbelo::test::FakeMistral mistral;
    mistral.start();
    orbelo::test::EnvGuard env;
    env.set("ORBELO_MISTRAL_BASE_URL", mistral.url()).unset("MISTRAL_API_KEY");
    make_stores();
    build();

    auto refused = send("PUT", "/api/settings/api-keys/mistral", {{"api_key", "wrong-key-000000000000"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused)["error"], "Test échoué: Clé invalide");
    EXPECT_FALSE(fs::exists(dir / ".env"));

    auto saved =
        send("PUT", "/api/settings/api-keys/mistral", {{"api_key", std::string("  ") + mistral.api_key() + " "}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(json_of(saved)["message"], "Clé sauvegardée");
    struct stat st {};
    ASSERT_EQ(::stat((dir / ".env").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(read_file(dir / ".env").value_or("").find("MISTRAL_API_KEY=" + mistral.api_key()), std::string::npos);

    auto listed = call("GET", "/api/settings/api-keys");
    EXPECT_EQ(listed.body.find(mistral.api_key()), std::string::npos) << "the key is never answered in clear";
    EXPECT_EQ(json_of(listed)["llm_providers"][0]["masked"],
              "****..." + mistral.api_key().substr(mistral.api_key().size() - 4));

    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
        const char* error;
    };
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
    EXPECT_EQ(json_of(call("POST", "/api/settings/api-keys/mistral/test"))["ok"], true);
    EXPECT_EQ(call("DELETE", "/api/settings/api-keys/mistral").status, 200);
    EXPECT_FALSE(keys->get_api_key("mistral"));
}

TEST_F(SettingsRoutesTest, ManagedMistralKeyCannotBeChangedInHostedMode) {
    make_stores(true);
    build();
    for (const char* method : {"PUT", "DELETE"}) {
        auto r = call(method, "/api/settings/api-keys/mistral", "{\"api_key\":\"abc\",\"test\":false}");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(json_of(r)["error"], "Clé gérée par Orbelo");
    }
}

TEST_F(SettingsRoutesTest, CustomProvidersValidateTheirVariable) {
    make_stores();
    build();
    auto first = send("POST", "/api/settings/api-providers", {{"name", "Perso"}, {"env_var", "perso_api_key"}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json_of(first)["provider"]["id"], "perso");
    EXPECT_EQ(json_of(first)["provider"]["env_var"], "PERSO_API_KEY");
    auto second = send("POST", "/api/settings/api-providers", {{"name", "Perso 2"}, {"env_var", "PERSO_API_KEY"}});
    EXPECT_EQ(json_of(second)["provider"]["id"], "perso-1");

    for (const char* var : {"PATH", "LD_PRELOAD", "1BAD", "a b", "MISTRAL_API_KEY"}) {
        auto r = send("POST", "/api/settings/api-providers", {{"name", "X"}, {"env_var", var}});
        EXPECT_EQ(r.status, 400) << var;
        EXPECT_FALSE(json_of(r)["error"].get<std::string>().empty());
    }
    EXPECT_EQ(json_of(call("POST", "/api/settings/api-providers", "{}"))["error"], "Données requises");
    EXPECT_EQ(json_of(send("POST", "/api/settings/api-providers", {{"name", " "}, {"env_var", "X_KEY"}}))["error"],
              "name et env_var requis");
    EXPECT_EQ(json_of(send("PUT", "/api/settings/api-providers/perso", {{"env_var", "HOME"}}))["ok"], false);
    EXPECT_EQ(json_of(send("PUT", "/api/settings/api-providers/mistral", {{"name", "x"}}))["error"],
              "Impossible de modifier un provider builtin");
    EXPECT_EQ(json_of(call("DELETE", "/api/settings/api-providers/gladia"))["error"],
              "Impossible de supprimer un provider builtin");
    EXPECT_EQ(json_of(call("DELETE", "/api/settings/api-providers/perso-1"))["message"], "Provider supprimé");
    Json vars = json_of(call("GET", "/api/settings/env-vars"));
    ASSERT_EQ(vars.size(), 3u);
    EXPECT_EQ(vars[0]["env_var"], "MISTRAL_API_KEY");
    EXPECT_EQ(vars[2]["env_var"], "PERSO_API_KEY");
}

TEST_F(SettingsRoutesTest, VocabularyIsNormalisedAndCapped) {
    make_stores();
    build();
    auto r = send("PUT", "/api/settings/vocabulary", {{"words", {"Orbelo,  Kadrel  été", "12345", 42}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json_of(r)["words"], (Json{"Orbelo", "Kadrel", "été"}));
    EXPECT_EQ(json_of(call("GET", "/api/settings/vocabulary"))["max_words"], 100);

    Json many = Json::array();
    for (int i = 0; i < 101; ++i) many.push_back("mot" + std::to_string(i));
    auto over = send("PUT", "/api/settings/vocabulary", {{"words", many}});
    EXPECT_EQ(over.status, 403);
    EXPECT_EQ(json_of(over)["error"], "Limite atteinte (101/100 mots)");
    EXPECT_EQ(json_of(send("PUT", "/api/settings/vocabulary", {{"words", "a b"}}))["error"], "Format invalide");
    auto longword = normalize_vocabulary(Json{std::string(80, 'x')});
    ASSERT_EQ(longword.size(), 1u);
    EXPECT_EQ(longword[0].size(), 50u);
    EXPECT_EQ(settings->stt().custom_vocabulary, (std::vector<std::string>{"Orbelo", "Kadrel", "été"}));
}

TEST_F(SettingsRoutesTest, FactoryResetDeletesFilesAndForgetsWhatMemoryHeld) {
    make_stores();
    dir.write("memory.jsonl", "{}\n");
    dir.write("profiles.yaml", "x: 1\n");
    build();
    ASSERT_TRUE(keys->save_api_key("gladia", "gladia-key-123456"));
    ASSERT_TRUE(pool->add("ctrl+alt+k"));
    ASSERT_TRUE(history->add(HistoryEntry::create("transcription", "a", "b")));
    ASSERT_TRUE(settings->update_keyboard(Json("azerty")));

    auto r = send("POST", "/api/settings/reset", Json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = json_of(r);
    EXPECT_EQ(j["deleted"], (Json{"profiles.yaml", "hotkeys.yaml", "settings.yaml", ".env", "history.jsonl"}));
    EXPECT_EQ(j["message"], "Supprimé: profiles.yaml, hotkeys.yaml, settings.yaml, .env, history.jsonl");
    EXPECT_TRUE(fs::exists(dir / "memory.jsonl"));
    EXPECT_FALSE(keys->get_api_key("gladia"));
    EXPECT_FALSE(pool->get_entry("ctrl+alt+k"));
    EXPECT_TRUE(history->entries().empty());
    EXPECT_EQ(settings->keyboard().layout, "auto");
    EXPECT_EQ(recorded(), std::vector<std::string>{"reregister_hotkeys"});
    // The next action writes no deleted file back.
    ASSERT_TRUE(history->add(HistoryEntry::create("transcription", "c", "d")));
    EXPECT_EQ(history->entries().size(), 1u);

    auto again = send("POST", "/api/settings/reset", {{"preserve_memory", false}});
    EXPECT_EQ(json_of(again)["deleted"], (Json{"history.jsonl", "memory.jsonl"}));
    EXPECT_EQ(json_of(send("POST", "/api/settings/reset", Json::object()))["message"], "Aucun fichier trouvé");
    EXPECT_EQ(call("POST", "/api/settings/reset", "{\"preserve_memory\": \"no\"}").status, 400);
}

TEST_F(SettingsRoutesTest, OrchestratorAndSmallRoutes) {
    make_stores();
    build();
    auto bad = send("PUT", "/api/orchestrator/settings", {{"provider", "gpt"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json_of(bad)["error"], "Provider inconnu: gpt. Disponibles: ['mistral', 'claude-cli']");
    auto ok =
        send("PUT", "/api/orchestrator/settings", {{"provider", "claude-cli"}, {"model", "m"}, {"enabled", false}});
    EXPECT_EQ(json_of(ok)["settings"], (Json{{"provider", "claude-cli"}, {"model", "m"}, {"enabled", false}}));
    EXPECT_EQ(json_of(call("PUT", "/api/orchestrator/settings", "{\"enabled\": \"yes\"}"))["ok"], false);
    EXPECT_EQ(json_of(call("GET", "/api/orchestrator/status"))["provider"], "claude-cli");

    Json kb = json_of(call("GET", "/api/settings/keyboard-detected"));
    EXPECT_EQ(kb["effective_family"], "azerty");
    EXPECT_EQ(json_of(call("GET", "/api/settings/screenshot-permission"))["platform"], "linux");
    EXPECT_EQ(call("POST", "/api/settings/mark-setup").status, 200);
    EXPECT_TRUE(settings->settings().setup_completed);
    EXPECT_EQ(call("POST", "/api/settings/open-data-folder").status, 200);
    EXPECT_EQ(recorded().back(), "open " + dir.path().string());
}

// Every route that changes a store, with the data folder read-only, on a full disk, and with the
// store's file replaced by a folder: the answer is an error that says why in French, never a
// success the next start would not show.
TEST_F(SettingsRoutesTest, EveryRouteWhoseSaveFailsAnswersAFrenchError) {
    make_stores();
    build();
    ASSERT_TRUE(history->add(HistoryEntry::create("transcription", "a", "b")));
    struct Way {
        const char* name;
        std::vector<const char*> reasons;  // one of them in each answer
    };
    const std::vector<Way> ways = {
        {"read-only folder", {"lecture seule"}},
        {"full disk", {"le disque est plein"}},
        {"files replaced by folders", {"illisible", "un dossier occupe sa place"}},
    };
    for (std::size_t w = 0; w < ways.size(); ++w) {
        SCOPED_TRACE(ways[w].name);
        const std::string n = std::to_string(w);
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
                auto r = call(c.method, c.target, c.body.is_null() ? std::string() : c.body.dump());
                EXPECT_EQ(r.status, 500) << r.body;
                const std::string error = json_of(r).value("error", "");
                EXPECT_TRUE(std::any_of(ways[w].reasons.begin(), ways[w].reasons.end(), [&](const char* why) {
                    return error.find(why) != std::string::npos;
                })) << error;
                for (const char* english : {"No space", "Read-only", "Is a directory", "failed"})
                    EXPECT_EQ(error.find(english), std::string::npos) << error;
            }
        };
        if (w == 0) {
            std::thread([&] {
                orbelo::test::ReadOnlyFolder read_only(dir.path());
                ASSERT_TRUE(read_only.ok()) << read_only.problem();
                run_all();
            }).join();
        } else if (w == 1) {
            std::thread([&] {
                orbelo::test::FullDisk full(dir.path());
                ASSERT_TRUE(full.ok()) << full.problem();
                run_all();
            }).join();
        } else {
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

}  // namespace
}  // namespace orbelo::api::test
