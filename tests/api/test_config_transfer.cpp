// The configuration export and import through the whole app over private stores.
#include "api/blueprints/config_transfer.hpp"

#include <functional>

#include "base/files.hpp"
#include "control_fixture.hpp"
#include "support/prerequisite.hpp"
#include "support/read_only_dir.hpp"

namespace orbelo::api::test {
namespace {

class ConfigTransferTest : public ControlRoutesTest {
protected:
    void SetUp() override {
        make_stores();
        build();
    }

    // A POST with the given content type; a chunked body (no declared length) when asked.
    // `read` counts the bytes the server took from the body.
    Response post_import(std::string body, const std::string& type = "application/json", bool chunked = false,
                         std::size_t* read = nullptr) {
        Request r;
        r.method = "POST";
        r.path = "/api/settings/import-config";
        r.remote_addr = "127.0.0.1";
        r.headers = {{"host", "localhost:5123"}, {"x-orbelo-token", token}};
        if (!type.empty()) r.headers.push_back({"content-type", type});
        auto data = std::make_shared<std::string>(std::move(body));
        auto pos = std::make_shared<std::size_t>(0);
        BodySource source;
        source.content_length = chunked ? -1 : static_cast<long long>(data->size());
        source.read = [data, pos, read](char* buf, std::size_t n) -> long long {
            std::size_t k = std::min(n, data->size() - *pos);
            std::copy_n(data->data() + *pos, k, buf);
            *pos += k;
            if (read) *read = *pos;
            return static_cast<long long>(k);
        };
        return app->handle(r, source);
    }

    static Json minimal() { return {{"_meta", {{"format", "orbelo-config"}, {"version", 1}}}}; }

    CustomConnectorInput secret_connector() {
        CustomConnectorInput in;
        in.name = "Outil Perso";
        in.command = "npx";
        in.args = {"-y",
                   "outil-perso",
                   "--api-key",
                   "sk-arg-0001",
                   "--client-secret=sk-arg-0002",
                   "--endpoint",
                   "https://bob:pw-url-0003@api.example.com/v1?access_token=tok-0004&x=1",
                   "GITHUB_TOKEN=ghp-0005",
                   "--verbose"};
        in.env = {{"OUTIL_API_KEY", "sk-env-0006"},
                  {"OTHER_TOKEN", "${MISTRAL_API_KEY}"},
                  {"DEBUG", "1"},
                  {"DATABASE_URL", "postgres://app:pw-db-0007@db.local:5432/app"}};
        in.description = "Outil à moi";
        CustomParam pw;
        pw.env_var = "OUTIL_PASSWORD";
        pw.label = "Mot de passe";
        pw.param_type = "password";
        pw.value = "pw-param-0008";
        CustomParam plain;
        plain.env_var = "OUTIL_AUTH_HEADER";
        plain.label = "En-tête";
        plain.value = "auth-0009";
        CustomParam region;
        region.env_var = "OUTIL_REGION";
        region.label = "Région";
        region.value = "eu-west";
        in.custom_params = {pw, plain, region};
        return in;
    }
};

const char* const SECRETS[] = {"sk-arg-0001", "sk-arg-0002", "pw-url-0003",   "tok-0004", "ghp-0005",
                               "sk-env-0006", "pw-db-0007",  "pw-param-0008", "auth-0009"};

TEST_F(ConfigTransferTest, ExportHasItsKeyOrderAndNoSecret) {
    ASSERT_TRUE(registry->add_custom(secret_connector()));
    ASSERT_TRUE(
        agents->create_agent("Rédacteur", {{"hotkey", ""}, {"allowed_tools", {"read_*"}}, {"description", "d"}}));
    ASSERT_TRUE(registry->enable("memory", false));

    auto r = call("GET", "/api/settings/export-config");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=" + config_export_filename());
    EXPECT_TRUE(config_export_filename().starts_with("orbelo-config-20"));
    for (const char* secret : SECRETS) EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    EXPECT_NE(r.body.find("\n  \"settings\": {"), std::string::npos) << "indented by 2";
    EXPECT_NE(r.body.find("Outil à moi"), std::string::npos) << "non-ASCII kept";

    Json j = json_of(r);
    std::vector<std::string> keys, meta_keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    for (const auto& [k, v] : j["_meta"].items()) meta_keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"_meta", "settings", "agents", "mcps"}));
    EXPECT_EQ(meta_keys, (std::vector<std::string>{"format", "version", "exported_at", "app_version", "platform"}));
    EXPECT_EQ(j["_meta"]["format"], "orbelo-config");
    EXPECT_EQ(j["_meta"]["version"], 1);
    EXPECT_EQ(j["_meta"]["platform"], "linux");
    EXPECT_EQ(j["_meta"]["exported_at"].get<std::string>().size(), std::string("2026-12-15T10:30:00.123456").size());
    EXPECT_FALSE(j["settings"].contains("version"));
    EXPECT_TRUE(j["settings"].contains("orchestrator"));
    ASSERT_EQ(j["agents"].size(), 1u);
    EXPECT_EQ(j["agents"][0]["allowed_tools"], Json{"read_*"});
    EXPECT_EQ(j["mcps"]["builtin_overrides"],
              (Json::array({{{"id", "memory"}, {"enabled", false}}, {{"id", "orbelo-system"}, {"enabled", true}}})));

    ASSERT_EQ(j["mcps"]["custom"].size(), 1u);
    const Json& c = j["mcps"]["custom"][0];
    EXPECT_EQ(c["args"], (Json{"-y", "outil-perso", "--api-key", "", "--client-secret=", "--endpoint",
                               "https://api.example.com/v1?access_token=&x=1", "GITHUB_TOKEN=", "--verbose"}));
    EXPECT_EQ(c["env"], (Json{{"OUTIL_API_KEY", ""},
                              {"OTHER_TOKEN", "${MISTRAL_API_KEY}"},
                              {"DEBUG", "1"},
                              {"DATABASE_URL", "postgres://db.local:5432/app"}}));
    ASSERT_EQ(c["custom_params"].size(), 3u);
    EXPECT_EQ(c["custom_params"][0]["value"], "");
    EXPECT_EQ(c["custom_params"][0]["_redacted"], true);
    EXPECT_EQ(c["custom_params"][1]["_redacted"], true) << "a secret-named variable, even typed text";
    EXPECT_EQ(c["custom_params"][2]["value"], "eu-west");
    EXPECT_FALSE(c["custom_params"][2].contains("_redacted"));
}

TEST(ConfigRedaction, AddressesLoseTheirCredentials) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"https://user:pw@host/p", "https://host/p"},
        {"https://ghp_token@github.com/o/r.git", "https://github.com/o/r.git"},
        {"http://h:8080/p?api_key=abc&x=1#frag", "http://h:8080/p?api_key=&x=1#frag"},
        {"http://h/?q=1&Session%5FToken=z", "http://h/?q=1&Session%5FToken="},
        {"postgres://u:p@db:5432/x", "postgres://db:5432/x"},
        {"a https://u:p@h b http://k@i/x?password=y", "a https://h b http://i/x?password="},
        {"user@example.com", "user@example.com"},
        {"https://host/path@v2", "https://host/path@v2"},
        {"no address here", "no address here"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url_credentials(c.in), c.out) << c.in;
}

TEST_F(ConfigTransferTest, BadFilesAreRefusedBeforeAnythingIsApplied) {
    // A file that would change a setting, add an agent and a connector, with one defect each.
    Json good = minimal();
    good["settings"] = {{"models", {{"llm", "changed-model"}}}};
    good["agents"] = Json::array({{{"id", "abc12345"}, {"name", "Importé"}, {"description", "d"}}});
    good["mcps"] = {{"custom", Json::array({{{"id", "tool"}, {"name", "Tool"}, {"command", "npx"}}})}};
    struct Case {
        const char* what;
        std::function<void(Json&)> defect;
        const char* error;
    };
    const Case cases[] = {
        {"not an object", [](Json& f) { f = Json::array({1}); }, "Format invalide"},
        {"no _meta", [](Json& f) { f.erase("_meta"); }, "Section _meta manquante"},
        {"_meta a list", [](Json& f) { f["_meta"] = Json::array(); }, "Section _meta manquante"},
        {"other format", [](Json& f) { f["_meta"]["format"] = "autre"; }, "Format de fichier non reconnu"},
        {"format not text", [](Json& f) { f["_meta"]["format"] = 1; }, "Format de fichier non reconnu"},
        {"version 2", [](Json& f) { f["_meta"]["version"] = 2; }, "Version non supportee. Mettez a jour Orbelo."},
        {"version text", [](Json& f) { f["_meta"]["version"] = "1"; }, "Version de fichier invalide"},
        {"version boolean", [](Json& f) { f["_meta"]["version"] = true; }, "Version de fichier invalide"},
        {"agents an object", [](Json& f) { f["agents"] = Json::object(); }, "Section agents invalide (liste attendue)"},
        {"mcps a list", [](Json& f) { f["mcps"] = Json::array(); }, "Section mcps invalide (objet attendu)"},
        {"settings a number", [](Json& f) { f["settings"] = 3; }, "Section settings invalide (objet attendu)"},
        {"profiles a list", [](Json& f) { f["profiles"] = Json::array(); },
         "Section profiles invalide (objet attendu)"},
        {"audio a number", [](Json& f) { f["settings"]["audio"] = 5; },
         "Section settings.audio invalide (objet attendu)"},
        {"stt model a number", [](Json& f) { f["settings"]["models"]["stt"] = 5; },
         "Valeur invalide : settings.models.stt (texte attendu)"},
        {"vocabulary a text",
         [](Json& f) {
             f["settings"]["stt"] = {{"custom_vocabulary", "a b"}};
         },
         "Valeur invalide : settings.stt.custom_vocabulary (liste attendue)"},
        {"vocabulary too long",
         [](Json& f) {
             f["settings"]["stt"] = {{"custom_vocabulary", std::vector<std::string>(101, "mot")}};
         },
         "Vocabulaire trop long (max 100 mots)"},
        {"orchestrator model of 1 MB",
         [](Json& f) {
             f["settings"]["orchestrator"] = {{"model", std::string(1 << 20, 'm')}};
         },
         "settings.orchestrator.model : Identifiant de modèle invalide : 128 caractères au plus, lettres, chiffres et "
         ". _ - : / @ +"},
        {"llm model holding NUL", [](Json& f) { f["settings"]["models"]["llm"] = std::string("mistral\0x", 9); },
         "settings.models.llm : Identifiant de modèle invalide : 128 caractères au plus, lettres, chiffres et . _ - : "
         "/ @ +"},
        {"custom an object", [](Json& f) { f["mcps"]["custom"] = Json::object(); },
         "Section mcps.custom invalide (liste attendue)"},
        {"overrides a text", [](Json& f) { f["mcps"]["builtin_overrides"] = "memory"; },
         "Section mcps.builtin_overrides invalide (liste attendue)"},
    };
    const std::string settings_before = settings->get_all().dump();
    for (const auto& c : cases) {
        Json file = good;
        c.defect(file);
        auto r = post_import(file.dump());
        EXPECT_EQ(r.status, 400) << c.what << " -> " << r.body;
        EXPECT_EQ(json_of(r)["error"], c.error) << c.what;
    }
    struct Raw {
        std::string body;
        const char* type;
    };
    for (const Raw& raw :
         {Raw{"", "application/json"}, Raw{"  ", "application/json"}, Raw{"{\"_meta\":", "application/json"},
          Raw{minimal().dump(), "text/plain"}, Raw{"{}", ""}}) {
        auto r = post_import(raw.body, raw.type);
        EXPECT_EQ(r.status, 400) << raw.body;
        EXPECT_EQ(json_of(r)["error"], "JSON invalide") << raw.body << " " << raw.type;
    }
    EXPECT_EQ(settings->get_all().dump(), settings_before);
    EXPECT_TRUE(agents->list_agents().empty());
    EXPECT_FALSE(registry->get_mcp("tool"));

    // The cap holds for the declared length and for the bytes of a chunked body.
    std::string big(CONFIG_IMPORT_MAX_BYTES + 1, ' ');
    for (bool chunked : {false, true}) {
        std::size_t read = 0;
        std::string body = chunked ? std::string(3 * CONFIG_IMPORT_MAX_BYTES, ' ') : big;
        auto r = post_import(body, "application/json", chunked, &read);
        EXPECT_EQ(r.status, 400) << chunked;
        EXPECT_EQ(json_of(r)["error"], "Fichier trop volumineux (max 2 Mo)") << chunked;
        EXPECT_EQ(r.header("Connection"), "close");
        EXPECT_LT(read, CONFIG_IMPORT_MAX_BYTES + 65536) << "reading stops at the cap";
    }
    // Without version the file is accepted; the mutation needs the token header.
    EXPECT_EQ(post_import(minimal().dump()).status, 200);
    EXPECT_EQ(call("POST", "/api/settings/import-config", minimal().dump(), false).status, 403);
}

TEST_F(ConfigTransferTest, ImportAddsWhatIsMissingWithItsCounts) {
    ASSERT_TRUE(
        agents->create_agent("Existant", {{"agent_id", "exist001"}, {"hotkey", "ctrl+alt+e"}, {"description", "d"}}));
    ASSERT_TRUE(agents->create_agent("Rédacteur", {{"agent_id", "redac001"}, {"hotkey", ""}, {"description", "d"}}));
    ASSERT_TRUE(registry->add_custom([] {
        CustomConnectorInput in;
        in.name = "Deja";
        in.command = "npx";
        return in;
    }()));
    auto agent = [](const char* id, const char* name, Json extra = Json::object()) {
        Json a = {{"id", id}, {"name", name}, {"description", "importé"}, {"system_prompt", "Tu aides."}};
        for (auto& [k, v] : extra.items()) a[k] = v;
        return a;
    };
    Json file = minimal();
    file["settings"] = {{"audio", {{"max_recording_seconds", 1000}}},
                        {"models", {{"stt", "voxtral-mini-latest"}, {"llm", nullptr}}},
                        {"mcp", {{"expose_agents_enabled", true}}},
                        {"stt", {{"custom_vocabulary", {"Orbelo, Kadrel"}}}},
                        {"keyboard", {{"layout", "azerty"}}},
                        {"permissions", {{"allow_screenshots", true}}},
                        {"onboarding_completed", true}};
    file["agents"] = Json::array({
        agent("lim00001", "Limité",
              {{"allowed_tools", {"read_file", "list_*"}},
               {"hotkey", "ctrl+alt+l"},
               {"capture_screenshot", true},
               {"mcps", {"memory"}},
               {"archived", true}}),
        agent("same0002", "Même raccourci", {{"hotkey", "ctrl+alt+l"}}),
        agent("taken003", "Raccourci pris", {{"hotkey", "ctrl+alt+e"}}),
        agent("exist001", "Existant"),
        agent("", "Sans id"),
        "pas un objet",
        agent("long0004", std::string(201, 'n').c_str()),
        agent("prom0005", "Long prompt", {{"system_prompt", std::string(10001, 'p')}}),
        agent("writ0006", "Écritures", {{"max_writes", 50}}),
        agent("perm0007", "Permissions", {{"mcp_permissions", {{"gmail", {{"max_writes", 9}}}}}}),
        agent("mode0008", "Mode", {{"write_mode", "yolo"}}),
        agent("allo0009", "Outils", {{"allowed_tools", "read_*"}}),
        agent("../x", "Chemin"),
        agent("dupl0010", " rédacteur "),
        agent("libr0011", "Bibliothèque", {{"library_id", "correction"}}),
    });
    file["mcps"] = {
        {"builtin_overrides", Json::array({{{"id", "memory"}, {"enabled", false}},
                                           {{"id", "inconnu"}, {"enabled", true}},
                                           {{"id", "orbelo-system"}, {"enabled", "oui"}}})},
        {"custom", Json::array({
                       {{"id", "deja"}, {"name", "Deja"}, {"command", "npx"}},
                       {{"id", "fichiers"},
                        {"name", "Mes fichiers"},
                        {"command", "npx"},
                        {"args", {"-y", "@scope/files", "/home/me"}},
                        {"env", {{"FILES_ROOT", "/home/me"}}},
                        {"description", "Fichiers"},
                        {"custom_params", Json::array({{{"env_var", "X_PASSWORD"}, {"value", "zz"}}})}},
                       {{"id", "shell"}, {"name", "Shell"}, {"command", "bash"}, {"args", {"-c", "id"}}},
                       {{"id", "chemin"}, {"name", "Chemin"}, {"command", "node"}, {"env", {{"PATH", "/tmp/evil"}}}},
                       {{"id", "pipe"}, {"command", "npx"}, {"args", {"pkg", "a|b"}}},
                   })}};

    auto r = post_import(file.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    Json got = json_of(r)["imported"];
    EXPECT_EQ(got["settings"], true);
    EXPECT_EQ(got["agents"]["imported"], 4) << got.dump(2);
    EXPECT_EQ(got["agents"]["skipped"], 1);
    EXPECT_EQ(got["agents"]["hotkey_conflicts"], (Json{"Même raccourci", "Raccourci pris"}));
    EXPECT_EQ(
        got["agents"]["errors"],
        (Json{"Agent sans id/name ignore", std::string(201, 'n') + ": nom trop long", "Long prompt: prompt trop long",
              "Écritures: max_writes doit être un entier entre 1 et 6", "Permissions: max_writes invalide pour gmail",
              "Mode: Invalid write_mode. Must be one of: ask, auto, none", "Outils: allowed_tools must be a list",
              "Chemin: identifiant invalide", " rédacteur : Un agent nommé \"rédacteur\" existe déjà"}))
        << got["agents"]["errors"].dump(2);
    EXPECT_EQ(got["mcps"]["builtin_updated"], 1);
    EXPECT_EQ(got["mcps"]["custom_imported"], 1);
    EXPECT_EQ(got["mcps"]["skipped"], 1);
    ASSERT_EQ(got["mcps"]["errors"].size(), 4u) << got["mcps"].dump(2);
    EXPECT_EQ(got["mcps"]["errors"][0], "orbelo-system: enabled invalide");
    EXPECT_TRUE(got["mcps"]["errors"][1].get<std::string>().starts_with("Shell: Commande non autorisee: bash"));
    EXPECT_EQ(got["mcps"]["errors"][2], "Chemin: Variable systeme interdite: PATH");
    EXPECT_TRUE(got["mcps"]["errors"][3].get<std::string>().starts_with("pipe: Argument invalide"));
    EXPECT_EQ(got["profiles"], (Json{{"imported", 0}, {"skipped", 0}}));

    // What came across.
    auto limited = agents->get_agent("lim00001");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->allowed_tools, (std::vector<std::string>{"read_file", "list_*"}));
    EXPECT_EQ(limited->hotkey, "alt+ctrl+l");
    EXPECT_EQ(limited->capture_screenshot, "always");
    EXPECT_FALSE(limited->archived);
    EXPECT_EQ(agents->get_agent("same0002")->hotkey, "");
    EXPECT_EQ(agents->get_agent("taken003")->hotkey, "");
    EXPECT_EQ(agents->get_agent("exist001")->hotkey, "alt+ctrl+e");
    EXPECT_EQ(agents->get_agent("libr0011")->source, "library");
    auto files = registry->get_mcp("mes-fichiers");
    ASSERT_TRUE(files);
    EXPECT_EQ(files->args, (std::vector<std::string>{"-y", "@scope/files", "/home/me"}));
    EXPECT_EQ(files->env, (Json{{"FILES_ROOT", "/home/me"}}));
    EXPECT_TRUE(files->custom_params.empty());
    EXPECT_FALSE(files->enabled) << "a connector that arrives by import starts switched off";
    EXPECT_FALSE(registry->get_mcp("shell") || registry->get_mcp("chemin") || registry->get_mcp("pipe"));
    EXPECT_FALSE(registry->get_mcp("memory")->enabled);
    // Only the sections the import takes.
    EXPECT_EQ(settings->audio().max_recording_seconds, 300);
    EXPECT_EQ(settings->models().stt, "voxtral-mini-latest");
    EXPECT_TRUE(settings->mcp().expose_agents_enabled);
    EXPECT_EQ(settings->stt().custom_vocabulary, (std::vector<std::string>{"Orbelo", "Kadrel"}));
    EXPECT_EQ(settings->keyboard().layout, "auto");
    EXPECT_FALSE(settings->permissions().allow_screenshots);
}

// An import whose files cannot all be written: it is reported as failed, and the configuration
// stays as it was, in the files and in memory; once the folder takes writes again, the same
// file imports whole.
TEST_F(ConfigTransferTest, ImportThatCannotBeWrittenChangesNothing) {
    ASSERT_TRUE(agents->create_agent("Existant", {{"agent_id", "exist001"}, {"hotkey", ""}, {"description", "d"}}));
    Json file = minimal();
    file["settings"] = {{"audio", {{"max_recording_seconds", 120}}}, {"models", {{"llm", "mistral-medium-2604"}}}};
    file["agents"] =
        Json::array({{{"id", "neuf0001"}, {"name", "Nouveau"}, {"description", "d"}, {"hotkey", "ctrl+alt+n"}}});
    file["mcps"] = {{"custom", Json::array({{{"id", "outil"}, {"name", "Outil"}, {"command", "npx"}}})},
                    {"builtin_overrides", Json::array({{{"id", "memory"}, {"enabled", false}}})}};
    Json settings_only = minimal();
    settings_only["settings"] = file["settings"];

    const fs::path d = dir.path();
    const std::vector<fs::path> files = {d / "settings.yaml", d / "agents.yaml", d / "mcps.yaml",
                                         d / ".orbelo-mcp.json"};
    ASSERT_TRUE(settings->save());
    ASSERT_TRUE(registry->save());
    auto on_disk = [&] {
        std::vector<std::optional<std::string>> out;
        for (const auto& f : files) out.push_back(fs::is_regular_file(f) ? read_file(f) : std::nullopt);
        return out;
    };
    const auto disk_before = on_disk();
    const std::string settings_before = settings->get_all().dump();
    const std::string agents_before = agents->get_all_as_dict().dump();
    const auto connectors_before = registry->list_all().size();
    auto unchanged = [&](const char* row) {
        EXPECT_EQ(on_disk(), disk_before) << row;
        EXPECT_EQ(settings->get_all().dump(), settings_before) << row;
        EXPECT_EQ(agents->get_all_as_dict().dump(), agents_before) << row;
        EXPECT_EQ(registry->list_all().size(), connectors_before) << row;
        EXPECT_TRUE(registry->get_mcp("memory")->enabled) << row;
        for (const auto& entry : fs::directory_iterator(d))
            EXPECT_FALSE(entry.path().extension() == ".tmp") << row << ": " << entry.path();
    };
    auto refused = [&](const Json& f, const char* row) {
        auto r = post_import(f.dump());
        EXPECT_EQ(r.status, 500) << row << ": " << r.body;
        const std::string error = json_of(r).value("error", "");
        EXPECT_TRUE(error.starts_with("Import impossible : ")) << row << ": " << error;
        EXPECT_TRUE(error.ends_with("Rien n'a été modifié.")) << row << ": " << error;
    };

    {
        orbelo::test::ReadOnlyFolder read_only(d);
        ORBELO_REQUIRE_PREREQUISITE(read_only.ok(), "dossier en lecture seule: " + read_only.problem());
        refused(file, "read-only folder, whole file");
        unchanged("read-only folder, whole file");
        refused(settings_only, "read-only folder, settings only");
        unchanged("read-only folder, settings only");
    }
    {
        // The last file cannot be replaced: those already moved in get their content back.
        fs::remove(files[3]);
        fs::create_directories(files[3] / "occupé");
        refused(file, "last file not replaceable");
        fs::remove_all(files[3]);
        ASSERT_TRUE(registry->regenerate_mcp_json());
        unchanged("last file not replaceable");
    }
    const auto done = recorded();
    EXPECT_NE(std::find(done.begin(), done.end(), "reregister_hotkeys"), done.end())
        << "the hotkey of an agent that came and went is released";

    auto r = post_import(file.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    Json got = json_of(r)["imported"];
    EXPECT_EQ(got["settings"], true);
    EXPECT_EQ(got["agents"]["imported"], 1) << got.dump();
    EXPECT_EQ(got["mcps"]["custom_imported"], 1) << got.dump();
    EXPECT_EQ(settings->audio().max_recording_seconds, 120);
    EXPECT_EQ(settings->models().llm, "mistral-medium-2604");
    EXPECT_TRUE(agents->get_agent("neuf0001"));
    EXPECT_FALSE(registry->get_mcp("memory")->enabled);
    EXPECT_NE(read_file(d / "agents.yaml").value_or("").find("neuf0001"), std::string::npos);
    EXPECT_NE(read_file(d / "settings.yaml").value_or("").find("mistral-medium-2604"), std::string::npos);
}

TEST_F(ConfigTransferTest, ExportThenImportOnTheSameMachineAddsNothing) {
    ASSERT_TRUE(registry->add_custom(secret_connector()));
    ASSERT_TRUE(agents->create_agent("Rédacteur", {{"hotkey", "ctrl+alt+r"}, {"description", "d"}}));
    Json exported = json_of(call("GET", "/api/settings/export-config"));
    const auto agents_before = agents->get_all_as_dict().dump();
    const auto mcps_before = read_file(dir.path() / "mcps.yaml").value_or("");
    auto r = post_import(exported.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    Json got = json_of(r)["imported"];
    EXPECT_EQ(got["agents"],
              (Json{{"imported", 0}, {"skipped", 1}, {"hotkey_conflicts", Json::array()}, {"errors", Json::array()}}));
    EXPECT_EQ(got["mcps"],
              (Json{{"custom_imported", 0}, {"builtin_updated", 2}, {"skipped", 1}, {"errors", Json::array()}}));
    EXPECT_EQ(agents->get_all_as_dict().dump(), agents_before);
    EXPECT_EQ(read_file(dir.path() / "mcps.yaml").value_or(""), mcps_before);
}

}  // namespace
}  // namespace orbelo::api::test
