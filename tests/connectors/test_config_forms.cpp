/*
 * Drives connector configuration forms from end to end: a record is put in a registry, its form is
 * read with get_config_schema, values are sent through apply_config, and the result is looked for
 * in the registry, the key store and the files on disk. The fixture gives each test its own home,
 * PATH, registry and key store, while the data directory that credentials depend on is shared by
 * the whole program. The sign-in tests at the end store tokens and credential files first, then
 * ask for the state of each kind of connector.
 */
#include "connectors/config_forms.hpp"

#include <gtest/gtest.h>

#include "connector_test_env.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/token_stores.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/crypto.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::EnvGuard;
using test::TempDir;

// Both catalogues are empty and nothing can be installed or synced, so the records in a test are
// changed by the form code and the registry alone.
class NoLibrary : public ConnectorLibrary {
public:
    Json local_library() override { return Json::object(); }
    Json remote_catalog() override { return Json::object(); }
    std::optional<MCPConfig> install_from_local_library(const std::string&, bool) override { return std::nullopt; }
    bool sync_library_metadata(MCPConfig&, const Json&) override { return false; }
};

// Gives not_applicable for every connector, whatever its sign-in kind, so a missing sign-in cannot
// influence the registry in the form tests.
class AllSignedIn : public ConnectorAuthStatus {
public:
    CredentialState credential_state(const MCPConfig&) override { return CredentialState::not_applicable; }
};

class NoAgents : public AgentConnectorStore {
public:
    std::vector<AgentConnectorUse> list_agents() override { return {}; }
    Status scrub_mcp_from_all_agents(const std::string&) override { return {}; }
};

// The mode is a function the manager can call, not a stored flag; here it always answers that the
// program is not hosted.
ApiKeyManager::Options local_keys() {
    ApiKeyManager::Options o;
    o.hosted_mode = [] { return false; };
    return o;
}

// Member order matters. The directory comes first because the key store's paths are built from it,
// and the registry comes last so that it is destroyed first: its provider look-up calls into the
// key store through this fixture.
class ConfigFormsTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard env;
    ApiKeyManager keys{dir / ".env", dir / "api_providers.yaml", local_keys()};
    std::unique_ptr<MCPRegistry> reg;

    void SetUp() override {
        // Sets the data directory for the program before the registry or any encrypted value is
        // made. It has to stay the same between tests, as the credential key goes with it.
        test::shared_data_dir();
        // Files looked up under the home folder now land in the test's directory, which is where
        // the OAuth test writes its credentials file.
        env.set("HOME", dir.path().string());
        // A variable set on the developer's machine would make the form leave out the field that
        // asks for it, and the expected field lists would no longer match.
        for (const char* v : {"DB_PASSWORD", "ACME_API_KEY", "BRAVE_SEARCH_API_KEY"}) env.unset(v);
        test::write_fake_program(dir, "npx");
        test::write_fake_program(dir, "orbelo");
        // PATH holds just the folder with the two fake programs, so command look-ups find those
        // scripts and never a real npx.
        env.set("PATH", (dir / "bin").string());
        MCPRegistryOptions o;
        o.mcps_file = dir / "data/mcps.yaml";
        o.mcp_json_file = dir / "root/.orbelo-mcp.json";
        o.defaults_dir = dir / "defaults";
        o.platform = "windows";
        o.builtins = builtin_mcps(dir / "data", dir / "bin/orbelo");
        o.library = std::make_shared<NoLibrary>();
        o.auth_status = std::make_shared<AllSignedIn>();
        o.agents = std::make_shared<NoAgents>();
        // The registry asks the live key store on each call, so a provider added in the middle of
        // a test is seen without building the registry again.
        o.provider_lookup = [this](const std::string& id) { return keys.get_provider(id); };
        // Answers at once that nothing was revoked, so no test contacts a sign-in server.
        o.revoke_token = [](const std::string&) -> Result<bool> { return false; };
        reg = std::make_unique<MCPRegistry>(std::move(o));
    }

    // Stores a record without the one-provider-per-category rule and returns it as the registry
    // kept it. A refusal is recorded as a test failure and the unsaved record is returned; an
    // ASSERT could not be used here, since it needs a function that returns void.
    MCPConfig add(const Json& dict) {
        MCPConfig r = MCPConfig::from_dict(dict);
        auto added = reg->upsert_mcp(r, UniqueProviderRule::skip);
        EXPECT_TRUE(added) << (added ? "" : added.error().message);
        return added ? *added : r;
    }

    // The record with the explicit form used by several cases.
    MCPConfig add_database() {
        // Each field takes a different route when the form is applied: host and mode are plain
        // settings, password belongs to an environment variable, schema becomes a command-line
        // argument, and acme is a key for the key store. Only host is required, which is why the
        // other tests send it each time.
        return add(Json::parse(R"({
            "id": "db", "name": "Base", "command": "npx", "args": ["-y", "db-mcp"],
            "builtin": false, "source": "custom", "categories": ["data"],
            "config_schema": {"fields": [
                {"id": "host", "type": "text", "label": "Hôte", "required": true},
                {"id": "mode", "type": "select", "label": "Mode",
                 "options": [{"value": "lecture", "label": "Lecture"}, {"value": "ecriture"}]},
                {"id": "password", "type": "password", "label": "Mot de passe",
                 "env_var": "DB_PASSWORD"},
                {"id": "schema", "type": "text", "label": "Schéma", "args_inject": "--schema"},
                {"id": "acme", "type": "api_key_link", "label": "Clé Acme", "provider": "acme"}
            ]}})"));
    }

    // Keeps the order of the form, so the comparisons check where a field stands as well as
    // whether it is there.
    static std::vector<std::string> field_ids(const Json& form) {
        std::vector<std::string> ids;
        for (const auto& f : form["schema"]["fields"]) ids.push_back(f["id"]);
        return ids;
    }
};

TEST_F(ConfigFormsTest, DefaultFormFollowsTheConnectorKind) {
    struct Case {
        const char* record;
        std::vector<std::string> ids;
    } cases[] = {
        {R"({"id": "brave-search", "auth_type": "api_key"})", {"category", "api_key"}},
        // A library connector that names the key it needs, whatever its sign-in kind.
        {R"({"id": "todoist", "required_api_key": "TODOIST_API_TOKEN"})", {"category", "api_key"}},
        {R"({"id": "notion", "auth_type": "oauth"})", {"category", "oauth"}},
        {R"({"id": "filesystem"})", {"category", "folders"}},
        {R"({"id": "mine", "builtin": false, "command": "npx", "args": ["-y", "pkg"]})",
         {"category", "command", "args", "description"}},
    };
    for (const auto& c : cases) {
        // Builds the form from the record alone, with no registry or key store, so these cases do
        // not depend on what is saved or set in the environment.
        ConfigSchema s = _generate_default_schema(MCPConfig::from_dict(Json::parse(c.record)));
        std::vector<std::string> ids;
        for (const auto& f : s.fields) ids.push_back(f.id);
        EXPECT_EQ(ids, c.ids) << c.record;
    }
    ConfigSchema brave = _generate_default_schema(
        MCPConfig::from_dict(Json::parse(R"({"id": "brave-search", "auth_type": "api_key"})")));
    EXPECT_EQ(brave.fields[1].type, "api_key_link");
    // The provider id is the connector id with an underscore in place of the hyphen.
    EXPECT_EQ(brave.fields[1].provider, "brave_search");
    EXPECT_EQ(brave.fields[0].options.size(), MCP_CATEGORY_COUNT);
    // The record names no category, so the form proposes this one.
    EXPECT_EQ(*brave.fields[0].default_value, "automation");
    ConfigSchema mine = _generate_default_schema(MCPConfig::from_dict(
        Json::parse(R"({"id": "mine", "builtin": false, "command": "npx", "args": ["-y", "pkg"]})")));
    // Arguments are shown one per line, the same form in which apply_config reads them back.
    // Fields 1 and 2 are command and args, after category.
    EXPECT_EQ(*mine.fields[2].default_value, "-y\npkg");
    EXPECT_TRUE(mine.fields[1].required);
}

TEST_F(ConfigFormsTest, KeysAlreadyInTheEnvironmentAreNotAskedAgain) {
    // The provider must be known first: its id, acme, is what the form's key field refers to, and
    // its variable is what the status reports.
    ASSERT_TRUE(keys.add_custom_provider("Acme", "ACME_API_KEY"));
    add_database();
    auto form = get_config_schema(*reg, keys, "db");
    ASSERT_TRUE(form);
    EXPECT_EQ(field_ids(*form), (std::vector<std::string>{"host", "mode", "password", "schema", "acme"}));
    EXPECT_EQ((*form)["provider_status"]["acme"],
              Json({{"configured", false}, {"masked", ""}, {"env_var", "ACME_API_KEY"}}));

    // Both variables now have a value outside the connector, so password and acme drop out and
    // five fields become three.
    env.set("DB_PASSWORD", "from-env").set("ACME_API_KEY", "acme-key-123456");
    form = get_config_schema(*reg, keys, "db");
    EXPECT_EQ(field_ids(*form), (std::vector<std::string>{"host", "mode", "schema"}));

    // Once the connector has its own value for the variable, the field is shown again.
    ASSERT_TRUE(apply_config(*reg, keys, "db", Json{{"host", "h"}, {"password", "secret"}}));
    form = get_config_schema(*reg, keys, "db");
    // Password is back because the connector now holds its own value; acme stays hidden, as its
    // key still comes from the environment alone.
    EXPECT_EQ(field_ids(*form), (std::vector<std::string>{"host", "mode", "password", "schema"}));
    // The form gets a fixed mask in place of the secret. Sending that mask back must therefore
    // mean "unchanged", which a later test checks.
    EXPECT_EQ((*form)["mcp"]["custom_params"][0]["value"], MASKED_SECRET);
    EXPECT_EQ(get_config_schema(*reg, keys, "nope"), std::nullopt);
}

TEST_F(ConfigFormsTest, InvalidValuesAreRefusedBeforeAnythingChanges) {
    add_database();
    // The file is kept as text and compared after all the refusals, so even a partial save by one
    // of them would show.
    std::string before = test::read_text(dir / "data/mcps.yaml");
    struct Case {
        Json values;
        // Left empty where the wording is not checked: the password with a line break must be
        // refused as invalid input, whatever the message says.
        std::string message;
    } cases[] = {
        {Json{{"host", ""}}, "Champ requis manquant: Hôte"},
        {Json{{"mode", "lecture"}}, "Champ requis manquant: Hôte"},
        {Json{{"host", std::string(10001, 'x')}}, "Champ host: valeur trop longue (max 10000)"},
        {Json{{"host", "h"}, {"mode", "autre"}}, "Champ mode: valeur invalide"},
        {Json{{"host", 12}}, "Champ host: valeur texte attendue"},
        {Json{{"host", "h"}, {"category", "inconnue"}}, "Champ category: valeur invalide"},
        {Json{{"host", "h"}, {"args", Json{{"a", 1}}}}, "Champ args: valeur texte attendue"},
        {Json{{"host", "h"}, {"password", "a\nB=c"}}, ""},
        {Json::array(), "Valeurs de configuration invalides"},
    };
    // The rows run against the same record, which works because a refused form leaves it as it
    // was. The length row sends 10001 characters, one past the limit.
    for (const auto& c : cases) {
        auto r = apply_config(*reg, keys, "db", c.values);
        ASSERT_FALSE(r) << c.values.dump();
        EXPECT_EQ(r.error().kind, ErrorKind::invalid_input);
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message);
        }
    }
    EXPECT_EQ(test::read_text(dir / "data/mcps.yaml"), before);
    // 10000 characters of accented text pass: the limit counts characters, not bytes.
    std::string accented;
    // Each é is two bytes, so this text is 10000 characters but 20000 bytes; a limit counted in
    // bytes would refuse it.
    for (int i = 0; i < 10000; ++i) accented += "é";
    EXPECT_TRUE(apply_config(*reg, keys, "db", Json{{"host", accented}, {"mode", "ecriture"}}));
    // An unknown connector is a result holding false, not an error, so callers must tell the two
    // apart.
    EXPECT_EQ(apply_config(*reg, keys, "nope", Json::object()), false);
}

TEST_F(ConfigFormsTest, AppliedValuesLandWhereTheyBelong) {
    ASSERT_TRUE(keys.add_custom_provider("Acme", "ACME_API_KEY"));
    add_database();
    ASSERT_TRUE(apply_config(*reg, keys, "db",
                             Json{{"host", "db.local"},
                                  {"password", "s3cret"},
                                  {"schema", "public"},
                                  {"acme", "acme-key-123456"},
                                  {"category", "crm"},
                                  {"command", "npx"},
                                  {"args", "-y\n  db-mcp@2  \n\n"},
                                  {"description", "Ma base"}}));
    auto r = reg->get_mcp("db");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->categories, std::vector<std::string>{"crm"});
    // The text has four lines after splitting: each is trimmed and the blank ones are dropped,
    // which leaves two arguments.
    EXPECT_EQ(r->args, (std::vector<std::string>{"-y", "db-mcp@2"}));
    EXPECT_EQ(r->description, "Ma base");
    // Only host is left here. The category, command, arguments and description went to the
    // record's own fields, the password and schema to custom parameters, and the Acme key to the
    // key store.
    EXPECT_EQ(r->user_config, Json({{"host", "db.local"}}));
    EXPECT_EQ(keys.get_api_key("acme"), "acme-key-123456");
    ASSERT_EQ(r->custom_params.size(), 2u);
    // The two parameters stand in the order of the form's fields: password at 0, then schema at 1.
    const CustomParam& pw = r->custom_params[0];
    EXPECT_EQ(pw.env_var, "DB_PASSWORD");
    EXPECT_EQ(pw.param_type, "password");
    EXPECT_TRUE(pw.encrypted);
    EXPECT_EQ(decrypt(pw.value), "s3cret");
    EXPECT_EQ(r->custom_params[1].args_inject, "--schema");
    EXPECT_EQ(r->custom_params[1].value, "public");
    std::string yaml = test::read_text(dir / "data/mcps.yaml");
    // The client file is written on save as well, so the secret must be absent from both files.
    // The check on the encrypted value shows that the parameter did reach the client file and was
    // not simply left out.
    std::string client = test::read_text(dir / "root/.orbelo-mcp.json");
    EXPECT_EQ(yaml.find("s3cret"), std::string::npos);
    EXPECT_EQ(client.find("s3cret"), std::string::npos);
    EXPECT_NE(client.find(pw.value), std::string::npos);

    // A new password replaces the old one, still encrypted; an empty value keeps it; the
    // masked value sent back keeps it too.
    ASSERT_TRUE(apply_config(*reg, keys, "db", Json{{"host", "h"}, {"password", "n3w"}}));
    EXPECT_EQ(decrypt(reg->get_mcp("db")->custom_params[0].value), "n3w");
    ASSERT_TRUE(apply_config(*reg, keys, "db", Json{{"host", "h"}, {"password", ""}}));
    ASSERT_TRUE(apply_config(*reg, keys, "db", Json{{"host", "h"}, {"password", MASKED_SECRET}}));
    EXPECT_EQ(decrypt(reg->get_mcp("db")->custom_params[0].value), "n3w");
    // Three more saves still leave two parameters: a new value replaces the entry for its
    // variable, and schema stays although these forms did not send it.
    EXPECT_EQ(reg->get_mcp("db")->custom_params.size(), 2u);
}

// A key for a provider the key store does not know: the provider is registered under the
// variable the connector names, the key saved, the connector's process given it by reference,
// and the rest of the form saved with it.
TEST_F(ConfigFormsTest, AKeyOfAnUnknownProviderRegistersItAndSavesTheWholeForm) {
    // SetUp does not clear this variable. With a value in it, the key would count as configured
    // and the first checks on the form would fail.
    env.unset("BRAVE_API_KEY");
    add(Json::parse(R"({"id": "brave-search", "name": "Brave Search", "command": "npx",
        "args": ["-y", "brave-mcp"], "source": "library", "required_api_key": "BRAVE_API_KEY"})"));
    auto form = get_config_schema(*reg, keys, "brave-search");
    ASSERT_TRUE(form);
    EXPECT_EQ(field_ids(*form), (std::vector<std::string>{"category", "api_key"}));
    // No provider exists yet, so the status is filed under the variable's name. It keeps that name
    // after the provider is registered, as the later check on the same entry shows.
    EXPECT_EQ((*form)["provider_status"]["BRAVE_API_KEY"]["env_var"], "BRAVE_API_KEY");
    EXPECT_EQ((*form)["provider_status"]["BRAVE_API_KEY"]["configured"], false);

    ASSERT_TRUE(
        apply_config(*reg, keys, "brave-search", Json{{"api_key", "brave-key-0123456789"}, {"category", "search"}}));
    // The new provider's id is not assumed; it is found through the variable, and the key is then
    // read back under that id.
    auto provider = provider_by_variable(keys, "BRAVE_API_KEY");
    ASSERT_TRUE(provider);
    EXPECT_EQ(provider->name, "Brave Search");
    EXPECT_FALSE(provider->builtin);
    EXPECT_EQ(keys.get_api_key(provider->id), "brave-key-0123456789");
    auto r = reg->get_mcp("brave-search");
    EXPECT_EQ(r->categories, std::vector<std::string>{"search"});
    // The record holds a reference to the variable, not the key, so saving the record cannot write
    // the key into its file.
    EXPECT_EQ(r->env["BRAVE_API_KEY"], "${BRAVE_API_KEY}");
    EXPECT_EQ(test::read_text(dir / "data/mcps.yaml").find("brave-key-0123456789"), std::string::npos);
    form = get_config_schema(*reg, keys, "brave-search");
    EXPECT_EQ((*form)["provider_status"]["BRAVE_API_KEY"]["configured"], true);
    // Saved again: no second provider, no second reference.
    ASSERT_TRUE(apply_config(*reg, keys, "brave-search", Json{{"api_key", "brave-key-9876543210"}}));
    int named = 0;
    // Adds 1 for each provider that uses the variable; a second registration on the second save
    // would make it 2.
    for (const auto& p : keys.get_all_providers()) named += p.env_var == "BRAVE_API_KEY";
    EXPECT_EQ(named, 1);
    EXPECT_EQ(keys.get_api_key(provider->id), "brave-key-9876543210");
}

TEST_F(ConfigFormsTest, FoldersReplaceTheFilesystemConnectorsFolders) {
    add(Json::parse(R"({"id": "filesystem", "command": "npx",
        "args": ["-y", "@modelcontextprotocol/server-filesystem", "/old"]})"));
    auto form = get_config_schema(*reg, keys, "filesystem");
    // The current folders are read from the arguments that follow the package name, as the record
    // has no separate list of them.
    EXPECT_EQ((*form)["current_values"]["folders"], Json::array({"/old"}));
    // The new list replaces /old and is not added to it. Lines are trimmed and blank ones skipped,
    // and the two leading arguments stay in front, since the server could not be started without
    // them.
    ASSERT_TRUE(apply_config(*reg, keys, "filesystem", Json{{"folders", " /a \n\n/b\n"}}));
    EXPECT_EQ(reg->get_mcp("filesystem")->args,
              (std::vector<std::string>{"-y", "@modelcontextprotocol/server-filesystem", "/a", "/b"}));
}

TEST_F(ConfigFormsTest, CommandsFromTheFormPassTheAllowList) {
    add(Json::parse(R"({"id": "mine", "builtin": false, "source": "custom", "command": "npx"})"));
    auto r = apply_config(*reg, keys, "mine", Json{{"command", "/bin/sh"}, {"args", "-c\nid"}});
    ASSERT_FALSE(r);
    // The refused form must leave the stored command alone, so the check on the command has to
    // come before any change to the record.
    EXPECT_EQ(reg->get_mcp("mine")->command, "npx");
}

TEST_F(ConfigFormsTest, ACategoryTakenInTheFormKeepsOneProvider) {
    add(Json::parse(R"({"id": "mail-a", "builtin": false, "source": "custom", "command": "npx",
                        "categories": ["email"]})"));
    add(Json::parse(R"({"id": "mail-b", "builtin": false, "source": "custom", "command": "npx",
                        "categories": ["notes"]})"));
    // Both connectors start in different categories and so can both be enabled. Moving mail-b into
    // email makes it the provider there, and mail-a is switched off but keeps its record.
    ASSERT_TRUE(apply_config(*reg, keys, "mail-b", Json{{"category", "email"}}));
    EXPECT_TRUE(reg->get_mcp("mail-b")->enabled);
    EXPECT_FALSE(reg->get_mcp("mail-a")->enabled);
}

TEST_F(ConfigFormsTest, OAuthStatusOfEachConnectorKind) {
    // Tokens are stored by connector id, so the remote connector counts as signed in while other,
    // with the same address and sign-in kind, does not.
    ASSERT_TRUE(store_token("remote", Json{{"access_token", "t"}, {"expires_in", 3600}}));
    dir.write(".google_workspace_mcp/credentials/me.json", "{}");
    struct Case {
        const char* record;
        // The whole object is compared, so a key that should be left out fails the row just as a
        // wrong value does. A credentials file alone gives has_credentials, not authenticated.
        Json expected;
    } cases[] = {
        {R"({"id": "plain"})", Json{{"authenticated", false}, {"applicable", false}}},
        {R"({"id": "remote", "auth_type": "oauth", "transport": "http", "url": "https://x"})",
         Json{{"authenticated", true},
              {"applicable", true},
              {"message", "Connecté — cliquez Reconnecter si les outils ne répondent plus"}}},
        {R"({"id": "other", "auth_type": "oauth", "transport": "http", "url": "https://x"})",
         Json{{"authenticated", false}, {"applicable", true}, {"message", "Non connecté"}}},
        {R"({"id": "outlook", "auth_type": "oauth"})",
         Json{{"authenticated", false},
              {"applicable", true},
              {"has_credentials", false},
              {"message", "Non connecte — cliquez pour vous authentifier"}}},
        {R"({"id": "google-workspace", "auth_type": "oauth"})",
         Json{{"authenticated", false},
              {"applicable", true},
              {"has_credentials", true},
              {"needs_setup", false},
              {"message", "Deja configure — reconnectez-vous pour confirmer"}}},
        {R"({"id": "unknown", "auth_type": "oauth"})",
         Json{
             {"authenticated", false}, {"applicable", true}, {"coming_soon", true}, {"message", "Bientot disponible"}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(_get_oauth_status(MCPConfig::from_dict(Json::parse(c.record))).to_json(), c.expected) << c.record;
}

TEST(ConnectorCredentialCheck, EachKindAndTheLoadKeepsTheConnectorTheUserCanUse) {
    // This test does not use the fixture, because its registry must be built without a sign-in
    // check of its own; the data directory, home and PATH are therefore set up here again.
    test::shared_data_dir();
    TempDir dir;
    EnvGuard env;
    env.set("HOME", dir.path().string());
    test::write_fake_program(dir, "npx");
    test::write_fake_program(dir, "orbelo");
    env.set("PATH", (dir / "bin").string());
    ASSERT_TRUE(store_token("remote", Json{{"access_token", "t"}, {"expires_in", 3600}}));
    // An API-key connector has no sign-in to check, so it is not_applicable even without a key. An
    // OAuth connector of an unknown kind counts as missing, so it cannot win a category over one
    // that works.
    struct Case {
        const char* record;
        CredentialState expected;
    } cases[] = {
        {R"({"id": "mail-b"})", CredentialState::not_applicable},
        {R"({"id": "keyed", "auth_type": "api_key"})", CredentialState::not_applicable},
        {R"({"id": "google-workspace", "auth_type": "oauth"})", CredentialState::missing},
        {R"({"id": "orbelo-gmail", "auth_type": "oauth_google"})", CredentialState::missing},
        {R"({"id": "orbelo-outlook", "auth_type": "oauth_microsoft"})", CredentialState::missing},
        {R"({"id": "unknown", "auth_type": "oauth"})", CredentialState::missing},
        {R"({"id": "remote", "auth_type": "oauth", "transport": "http", "url": "https://x"})",
         CredentialState::has_credentials},
        {R"({"id": "other", "auth_type": "oauth", "transport": "http", "url": "https://x"})", CredentialState::missing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(credential_state_of(MCPConfig::from_dict(Json::parse(c.record))), c.expected) << c.record;

    // The process-wide check start-up installs decides the load's one provider per category:
    // the OAuth connector nobody signed in to gives way to the one that needs no sign-in.
    dir.write("data/mcps.yaml", R"(mcps:
  - {id: google-workspace, name: Google, command: npx, auth_type: oauth, categories: [email], builtin: false, source: custom}
  - {id: mail-b, name: Mail B, command: npx, categories: [email], builtin: false, source: custom}
)");
    // Must come before the registry is built, because the choice between the two email connectors
    // is made while the file loads.
    install_connector_credential_check();
    // No auth_status is set in these options, so the registry relies on the check installed for
    // the whole process.
    MCPRegistryOptions o;
    o.mcps_file = dir / "data/mcps.yaml";
    o.mcp_json_file = dir / "root/.orbelo-mcp.json";
    o.defaults_dir = dir / "defaults";
    o.platform = "windows";
    o.library = std::make_shared<NoLibrary>();
    o.agents = std::make_shared<NoAgents>();
    o.revoke_token = [](const std::string&) -> Result<bool> { return false; };
    {
        MCPRegistry reg(o);
        // The first record in the file loses, which shows that the credential state decides here
        // and not the order of the records.
        EXPECT_FALSE(reg.get_mcp("google-workspace")->enabled);
        EXPECT_TRUE(reg.get_mcp("mail-b")->enabled);
    }
    // Signed in, Google counts as usable.
    dir.write(".google_workspace_mcp/credentials/me@example.com.json", "{}");
    EXPECT_EQ(
        credential_state_of(MCPConfig::from_dict(Json::parse(R"({"id": "google-workspace", "auth_type": "oauth"})"))),
        CredentialState::has_credentials);
    // The installed check belongs to the whole process; it is removed here so that registries
    // built by later tests do not pick it up.
    install_connector_auth_status(nullptr);
}

}  // namespace
}  // namespace orbelo
