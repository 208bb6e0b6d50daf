/*
 * Checks how provider keys and script secrets are stored in a .env file and a live store, and how
 * custom providers are kept in a YAML file. Each fixture test gets a manager over files in a
 * temporary directory. Saves and deletions go through the manager, and the tests then compare both
 * what it returns and the exact text of the file. Environment variables matter throughout, because
 * a value from the shell wins over the file when it is loaded. The test of key checks also sends
 * requests to a fake Mistral server and to a port that refuses connections.
 */
#include "core/config/api_keys.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/yaml.hpp"
#include "core/llm/mistral_api.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using test::EnvGuard;
using test::FakeMistral;
using test::TempDir;

// Fixes the mode instead of leaving it to the defaults: in hosted mode the status lists no LLM
// providers at all.
ApiKeyManager::Options local_mode() {
    ApiKeyManager::Options o;
    o.hosted_mode = [] { return false; };
    return o;
}

// The order of the members matters: both paths are built from dir, so it has to be declared before
// them.
class ApiKeysTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard env;
    fs::path env_file = dir / ".env";
    fs::path providers_file = dir / "api_providers.yaml";

    void SetUp() override {
        // A key exported in the developer's shell would win over the one in the test's .env, so
        // these names are cleared first.
        for (const char* name : {"MISTRAL_API_KEY", "GLADIA_API_KEY", "ACME_API_KEY", "MY_TOOL_API_KEY", "NOTION_TOKEN",
                                 "ORBELO_MISTRAL_BASE_URL"})
            env.unset(name);
    }
    // Every manager made here uses the same two files, so a second one reads back what the first
    // one saved.
    ApiKeyManager make(ApiKeyManager::Options o = local_mode()) {
        return ApiKeyManager(env_file, providers_file, std::move(o));
    }
};

TEST(ApiKeyHelpers, MaskKey) {
    EXPECT_EQ(mask_key(""), "****");
    // Seven characters are hidden entirely. From eight on the last four show, so at least four
    // always stay hidden.
    EXPECT_EQ(mask_key("1234567"), "****");
    EXPECT_EQ(mask_key("12345678"), "****...5678");
}

TEST(ApiKeyHelpers, SecretNamesByOneRule) {
    // The names mix upper and lower case, hyphens and underscores, and put the telling word at the
    // start, middle or end: none of this may change the answer.
    for (const char* secret : {"OPENAI_API_KEY", "api-key", "github_token", "CLIENT_SECRET", "DB_PASSWORD", "SMTP_PASS",
                               "passwd", "GOOGLE_CREDENTIALS", "private_key_file", "AUTH_HEADER", "oauth",
                               "SESSION_COOKIE", "SENTRY_DSN", "ORBELO_FERNET"})
        EXPECT_TRUE(is_secret_name(secret)) << secret;
    for (const char* plain : {"", "PATH", "REGION", "DEBUG", "endpoint", "verbose", "HOME_DIR", "MODEL"})
        EXPECT_FALSE(is_secret_name(plain)) << plain;
}

TEST(ApiKeyHelpers, ScriptSecretNames) {
    EXPECT_EQ(script_secret_env_var(""), "");
    // Spaces and hyphens are separators. When nothing else is left the name is empty, and callers
    // must treat that as an invalid id.
    EXPECT_EQ(script_secret_env_var("  -- "), "");
    // The id is put in upper case, its hyphen becomes an underscore and _API_KEY is added.
    EXPECT_EQ(script_secret_env_var("open-weather"), "OPEN_WEATHER_API_KEY");
    // Outer underscores are trimmed, the inner space becomes an underscore, and accented letters
    // are put in upper case as well.
    EXPECT_EQ(script_secret_env_var("_clé météo_"), "CLÉ_MÉTÉO_API_KEY");
}

TEST(ApiKeyHelpers, CustomVariableNamesMustBeSafe) {
    // An empty string means accepted; anything else is the reason for the refusal.
    for (const char* ok : {"ACME_API_KEY", "NOTION_TOKEN", "ABC"}) EXPECT_EQ(check_custom_env_var(ok), "") << ok;
    // Covers each kind of refusal: too short, a leading digit, a hyphen, variables that steer the
    // system or its libraries, the program's own settings, and the keys of built-in providers.
    for (const char* bad :
         {"AB", "1ABC", "ACME-KEY", "PATH", "HOME", "LD_PRELOAD", "PYTHONPATH", "ORBELO_DATA_DIR", "SUPABASE_URL",
          "SENTRY_DSN", "SSL_CERT_FILE", "HTTPS_PROXY", "MISTRAL_API_KEY", "GLADIA_API_KEY"})
        EXPECT_NE(check_custom_env_var(bad), "") << bad;
    EXPECT_NE(check_custom_env_var(std::string(65, 'A')), "");
}

TEST_F(ApiKeysTest, EnvEditsKeepCommentsOrderAndOtherLines) {
    // The last line has no newline on purpose: appending a key must add one first, or the new text
    // would join LAST=2.
    dir.write(".env", "# Mes clés\nOTHER=1\nMISTRAL_API_KEY=old\n  indented line\nLAST=2");
    auto keys = make();
    // A backslash and digit is a group reference in a regex replacement. The value must reach the
    // file literally.
    ASSERT_TRUE(keys.save_api_key("mistral", "new-key-with-\\1-backslash"));
    EXPECT_EQ(test::read_text(env_file),
              "# Mes clés\nOTHER=1\nMISTRAL_API_KEY=new-key-with-\\1-backslash\n  indented line\nLAST=2");
    // A key not yet in the file is appended after a blank line, under a comment with the
    // provider's name.
    ASSERT_TRUE(keys.save_api_key("gladia", "g\\0-value"));
    EXPECT_EQ(test::read_text(env_file),
              "# Mes clés\nOTHER=1\nMISTRAL_API_KEY=new-key-with-\\1-backslash\n  indented line\nLAST=2\n"
              "\n# Gladia\nGLADIA_API_KEY=g\\0-value\n");
    // The second save replaces the line in place and adds neither another line nor another
    // comment.
    ASSERT_TRUE(keys.save_api_key("gladia", "second"));
    EXPECT_EQ(test::read_text(env_file),
              "# Mes clés\nOTHER=1\nMISTRAL_API_KEY=new-key-with-\\1-backslash\n  indented line\nLAST=2\n"
              "\n# Gladia\nGLADIA_API_KEY=second\n");
    ASSERT_TRUE(keys.delete_api_key("mistral"));
    EXPECT_EQ(test::read_text(env_file),
              "# Mes clés\nOTHER=1\n  indented line\nLAST=2\n\n# Gladia\nGLADIA_API_KEY=second\n");
    EXPECT_EQ(keys.get_api_key("mistral"), std::nullopt);
    EXPECT_EQ(keys.get_api_key("gladia"), "second");
    struct stat st {};
    ASSERT_EQ(::stat(env_file.c_str(), &st), 0);
    // The file holds secrets, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(ApiKeysTest, ValuesThatWouldInjectLinesAreRefused) {
    auto keys = make();
    // A line break would turn one value into two settings, the second chosen by whoever supplied
    // the value. The explicit length of 7 keeps the zero byte, where a plain literal would stop at
    // abc.
    for (const std::string& bad : {std::string("abc\nORBELO_MISTRAL_BASE_URL=http://evil"), std::string("abc\rX=1"),
                                   std::string("abc\0def", 7)}) {
        auto saved = keys.save_api_key("mistral", bad);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind, ErrorKind::invalid_input);
        EXPECT_FALSE(keys.save_script_secret("meteo", bad));
    }
    // The check comes before any write: not even an empty file is created.
    EXPECT_FALSE(fs::exists(env_file));
    EXPECT_EQ(keys.get_api_key("mistral"), std::nullopt);
}

TEST_F(ApiKeysTest, DeletingWithoutFileAndUnknownProviders) {
    env.set("MISTRAL_API_KEY", "from-the-shell-0123456789");
    auto keys = make();
    // Having no file is not an error, since the key is absent from it either way, and none is
    // created.
    EXPECT_TRUE(keys.delete_api_key("mistral"));
    EXPECT_FALSE(fs::exists(env_file));
    EXPECT_EQ(keys.get_api_key("mistral"), std::nullopt);  // the live store forgets it too
    EXPECT_EQ(keys.save_api_key("nope", "x").error().kind, ErrorKind::not_found);
    EXPECT_EQ(keys.delete_api_key("nope").error().kind, ErrorKind::not_found);
}

TEST_F(ApiKeysTest, LoadingEnvKeepsTheEnvironmentAndNeverTakesProgramSettings) {
    dir.write(".env",
              "MISTRAL_API_KEY=from-file-0123456789\nGLADIA_API_KEY=gladia-file\n"
              "ORBELO_MISTRAL_BASE_URL=http://127.0.0.1:1\nSUPABASE_URL=http://x\n# c\n"
              "GOOGLE_OAUTH_CLIENT_ID=client-from-file\nGOOGLE_OAUTH_CLIENT_SECRET=secret-from-file\n");
    // Set before loading, so the file's value for the same name must give way to it.
    env.set("GLADIA_API_KEY", "gladia-shell");
    // SetUp does not clear these two, and values from the shell would hide those of the file.
    env.unset("GOOGLE_OAUTH_CLIENT_ID");
    env.unset("GOOGLE_OAUTH_CLIENT_SECRET");
    auto keys = make();
    ASSERT_TRUE(keys.load_env_file());
    EXPECT_EQ(keys.get_api_key("mistral"), "from-file-0123456789");
    EXPECT_EQ(keys.get_api_key("gladia"), "gladia-shell");
    // A program setting in .env is ignored, so the file cannot redirect the Mistral calls that
    // carry the key.
    EXPECT_EQ(keys.env("ORBELO_MISTRAL_BASE_URL"), std::nullopt);
    EXPECT_EQ(keys.env("SUPABASE_URL"), std::nullopt);
    EXPECT_EQ(mistral::base_url(), mistral::DEFAULT_BASE_URL);
    EXPECT_EQ(getenv("MISTRAL_API_KEY"), nullptr);  // the live store is not the environment
    // The Google client the Gmail sign-in's setup text sends to .env is kept by the store only.
    EXPECT_EQ(keys.env("GOOGLE_OAUTH_CLIENT_ID"), "client-from-file");
    EXPECT_EQ(keys.env("GOOGLE_OAUTH_CLIENT_SECRET"), "secret-from-file");
    EXPECT_EQ(getenv("GOOGLE_OAUTH_CLIENT_SECRET"), nullptr);
}

TEST_F(ApiKeysTest, Latin1EnvFileIsReadAndRewrittenAsUtf8) {
    // The byte e9 is é in Latin-1 but is not valid UTF-8 in this position, so reading the file
    // takes a fallback.
    dir.write(".env", "# Cl\xe9s de l'\xe9quipe\nGLADIA_API_KEY=abc\n");
    auto keys = make();
    ASSERT_TRUE(keys.load_env_file());
    EXPECT_EQ(keys.get_api_key("gladia"), "abc");
    // Saving one key rewrites the whole file, so the comment line is converted as well.
    ASSERT_TRUE(keys.save_api_key("gladia", "def"));
    EXPECT_EQ(test::read_text(env_file), "# Clés de l'équipe\nGLADIA_API_KEY=def\n");
}

TEST_F(ApiKeysTest, CustomProvidersIdsFileAndRules) {
    auto keys = make();
    auto first = keys.add_custom_provider("Acme", "acme_api_key", "Outil Acme");
    ASSERT_TRUE(first);
    // The id is acme, without the _API_KEY of the variable, and the variable itself is put in
    // upper case.
    EXPECT_EQ(first->id, "acme");
    EXPECT_EQ(first->env_var, "ACME_API_KEY");
    // Two providers may share a variable, but ids are unique: acme is taken, so this one gets
    // acme-1, whatever its display name.
    auto second = keys.add_custom_provider("Acme 2", "ACME_API_KEY");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "acme-1");
    auto token = keys.add_custom_provider("Notion", "notion_token", "", "llm");
    EXPECT_EQ(token->id, "notion");

    EXPECT_EQ(keys.add_custom_provider("X", "PATH").error().kind, ErrorKind::invalid_input);
    // The variable is put in upper case before the check, so lower case is no way round the list
    // of refused names.
    EXPECT_EQ(keys.add_custom_provider("X", "ld_preload").error().kind, ErrorKind::invalid_input);
    EXPECT_EQ(keys.add_custom_provider("X", "mistral_api_key").error().kind, ErrorKind::invalid_input);
    // An update follows the same rule for variables as an addition.
    EXPECT_FALSE(keys.update_custom_provider("acme", Json{{"env_var", "HOME"}}));
    // Built-in providers are not among the custom ones, so changing or deleting one fails as if it
    // did not exist.
    EXPECT_EQ(keys.update_custom_provider("mistral", Json{{"name", "x"}}).error().kind, ErrorKind::not_found);
    EXPECT_FALSE(keys.delete_custom_provider("mistral"));

    auto renamed = keys.update_custom_provider("acme-1", Json{{"name", "Acme bis"}, {"env_var", "acme_two_key"}});
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->env_var, "ACME_TWO_KEY");
    EXPECT_TRUE(keys.delete_custom_provider("notion"));

    const std::string text = test::read_text(providers_file);
    EXPECT_TRUE(text.starts_with("# Orbelo - Providers API personnalisés\n\n"));
    Json doc = parse_yaml(text).value();
    ASSERT_EQ(doc["providers"].size(), 2u);
    EXPECT_EQ(doc["providers"][1]["name"], "Acme bis");
    std::vector<std::string> fields;
    for (auto it = doc["providers"][0].begin(); it != doc["providers"][0].end(); ++it) fields.push_back(it.key());
    // Comparing the full list of keys catches a field that is missing as well as one that is
    // extra.
    EXPECT_EQ(fields, (std::vector<std::string>{"base_url", "builtin", "category", "description", "env_var", "id",
                                                "name", "test_endpoint"}));

    // A new manager has only the file to go by, so this proves the providers survive a restart.
    auto reread = make();
    auto all = reread.get_all_providers();
    // The two built-in providers come first, then the two custom ones still in the file, in the
    // order they were added.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, "mistral");
    EXPECT_EQ(all[1].id, "gladia");
    EXPECT_EQ(all[2], *first);
}

TEST_F(ApiKeysTest, StatusListAndStartupValidation) {
    auto keys = make([] {
        auto o = local_mode();
        // Each pair is a connector's display name and the id of the provider whose key it uses.
        // This is where used_by_mcps gets its names.
        o.connector_keys = [] { return std::vector<std::pair<std::string, std::string>>{{"Acme CRM", "acme"}}; };
        return o;
    }());
    ASSERT_TRUE(keys.add_custom_provider("Acme", "ACME_API_KEY", "CRM"));
    ASSERT_TRUE(keys.save_api_key("mistral", "0123456789"));  // 10 characters: not configured
    auto v = keys.validate_startup();
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.missing, std::vector<std::string>{"MISTRAL_API_KEY (requis pour STT et LLM)"});
    EXPECT_EQ(v.warnings, std::vector<std::string>{"ACME_API_KEY non configuré (CRM)"});

    // One character more, 11 in all, makes the key count as configured. The missing Acme key gives
    // only a warning, so validation passes without it.
    ASSERT_TRUE(keys.save_api_key("mistral", "0123456789A"));
    EXPECT_TRUE(keys.validate_startup().ok);
    auto status = keys.get_all_status();
    ASSERT_EQ(status.llm_providers.size(), 1u);
    EXPECT_TRUE(status.llm_providers[0].configured);
    EXPECT_TRUE(status.llm_providers[0].required);
    EXPECT_EQ(status.llm_providers[0].masked, "****...789A");
    ASSERT_EQ(status.other_keys.size(), 2u);
    EXPECT_EQ(status.other_keys[1].used_by_mcps, std::vector<std::string>{"Acme CRM"});
    // A provider without a key has an empty mask, unlike mask_key, which turns an empty string
    // into four stars.
    EXPECT_EQ(status.other_keys[1].masked, "");

    // Uses the same files with hosted mode on: the Mistral key is still saved there, yet no LLM
    // provider is listed.
    auto hosted =
        ApiKeyManager(env_file, providers_file, ApiKeyManager::Options{[] { return true; }, {}, KEY_TEST_TIMEOUT});
    EXPECT_TRUE(hosted.get_all_status().llm_providers.empty());
}

TEST_F(ApiKeysTest, ScriptSecretsShareProviderKeysOrUseTheirOwnName) {
    auto keys = make();
    EXPECT_FALSE(keys.save_script_secret("  ", "v"));
    EXPECT_FALSE(keys.save_script_secret("meteo", ""));
    ASSERT_TRUE(keys.save_script_secret("open-weather", "w-123"));
    EXPECT_EQ(keys.get_script_secret("open-weather"), "w-123");
    // A secret is stored under a comment that keeps its id as typed, since the variable name alone
    // no longer shows it.
    EXPECT_NE(test::read_text(env_file).find("# Script secret: open-weather\nOPEN_WEATHER_API_KEY=w-123\n"),
              std::string::npos);
    ASSERT_TRUE(keys.save_api_key("gladia", "gladia-key"));
    // An id that names a provider reads that provider's key.
    EXPECT_EQ(keys.get_script_secret("gladia"), "gladia-key");
    ASSERT_TRUE(keys.delete_script_secret("open-weather"));
    EXPECT_EQ(keys.get_script_secret("open-weather"), std::nullopt);
    // Saved then deleted again and again (under either spelling of its id), a secret or a key
    // leaves the file as it was: no comment line of its own behind.
    const std::string before = test::read_text(env_file);
    EXPECT_EQ(before.find("open-weather"), std::string::npos);
    // Many rounds are needed because a comment or blank line left behind each time would pile up.
    // Odd rounds delete under another spelling, which leads to the same variable and must still
    // remove the comment written for the first.
    for (int round = 0; round < 14; ++round) {
        ASSERT_TRUE(keys.save_script_secret("open-weather", "w-" + std::to_string(round)));
        ASSERT_TRUE(keys.save_api_key("mistral", "sk-mistral-0123456789"));
        ASSERT_TRUE(keys.delete_script_secret(round % 2 ? "Open_Weather" : "open-weather"));
        ASSERT_TRUE(keys.delete_api_key("mistral"));
    }
    EXPECT_EQ(test::read_text(env_file), before);

    // A secret reads a provider's key by the provider's id or by a name whose variable is the
    // provider's; any other name is no provider's.
    struct Case {
        const char* id;
        // Null means that no provider is expected. For example, mistral- loses its final hyphen
        // and gives MISTRAL_API_KEY, the provider's variable, while mistral-ai gives
        // MISTRAL_AI_API_KEY, which is nobody's.
        const char* provider;
    };
    for (const Case& c : {Case{"mistral", "mistral"}, Case{"Mistral", "mistral"}, Case{"MISTRAL", "mistral"},
                          Case{"mistral-", "mistral"}, Case{"gladia", "gladia"}, Case{"mistral-ai", nullptr},
                          Case{"open-weather", nullptr}, Case{"  ", nullptr}}) {
        auto p = keys.secret_provider(c.id);
        // A dash stands for no provider on both sides, so one string comparison covers both
        // outcomes.
        EXPECT_EQ(p ? p->id : std::string("-"), c.provider ? c.provider : "-") << c.id;
    }
}

TEST_F(ApiKeysTest, ScriptSecretsNeverReachOrChangeTheProgramsKeys) {
    // A provider's key in any spelling is never set nor deleted as a script's secret, and
    // without model access a script gets only what was entered for scripts (.env), never a
    // provider's key nor one the shell exported.
    auto keys = make();
    ASSERT_TRUE(keys.save_api_key("mistral", "sk-mistral-0123456789"));
    ASSERT_TRUE(keys.save_script_secret("open-weather", "w-123"));
    // Present only in the environment and never saved in .env. The openai cases below depend on
    // that difference.
    env.set("OPENAI_API_KEY", "sk-openai-shell");
    // No key is saved for gladia here, so its refusal shows that a provider's name is reserved
    // even without a key.
    for (const char* spelling : {"mistral", "Mistral", " mistral", "MISTRAL", "mistral-", "gladia"}) {
        auto saved = keys.save_script_secret(spelling, "remplacee");
        ASSERT_FALSE(saved) << spelling;
        EXPECT_EQ(saved.error().message, PROVIDER_SECRET_RESERVED);
        EXPECT_FALSE(keys.delete_script_secret(spelling)) << spelling;
    }
    EXPECT_EQ(keys.get_api_key("mistral"), "sk-mistral-0123456789");
    EXPECT_NE(test::read_text(env_file).find("MISTRAL_API_KEY=sk-mistral-0123456789"), std::string::npos);

    struct Case {
        const char* id;
        // Whether the run may use the program's own keys, meaning those of providers and those
        // exported by the shell.
        bool program_keys;
        std::optional<std::string> value;
    };
    // The same ids are tried both ways: openai gives nothing without program keys and the shell's
    // value with them, while open-weather gives its own secret either way.
    for (const Case& c : {Case{"open-weather", false, "w-123"}, Case{"Open_Weather", false, "w-123"},
                          Case{"mistral", false, std::nullopt}, Case{" Mistral", false, std::nullopt},
                          Case{"openai", false, std::nullopt}, Case{"absent", false, std::nullopt},
                          Case{"open-weather", true, "w-123"}, Case{"mistral", true, "sk-mistral-0123456789"},
                          Case{" Mistral", true, "sk-mistral-0123456789"}, Case{"openai", true, "sk-openai-shell"}})
        EXPECT_EQ(keys.script_secret_for_run(c.id, c.program_keys), c.value) << c.id << c.program_keys;

    // Entered for scripts, the value in .env is the script's, whatever the shell exported.
    ASSERT_TRUE(keys.save_script_secret("openai", "sk-openai-entered"));
    EXPECT_EQ(keys.script_secret_for_run("openai", false), "sk-openai-entered");
    ASSERT_TRUE(keys.delete_script_secret("openai"));
    // With the entry deleted the secret is gone for such a run, and the shell's value does not
    // take its place.
    EXPECT_EQ(keys.script_secret_for_run("openai", false), std::nullopt);
}

// A loopback port that refuses connections: bound, never listening.
class ClosedPort {
public:
    ClosedPort() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which asks the system to pick a free one.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        // Asks the socket which port it was given, as bind does not return it.
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // The socket stays open for the object's lifetime, so the port remains taken and no other
    // process can start answering on it.
    ~ClosedPort() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(ApiKeysTest, KeyTestGivesEachFrenchMessage) {
    FakeMistral fake;
    fake.start();
    // The base URL is read from the environment, so setting it here sends the key checks to the
    // fake.
    env.set("ORBELO_MISTRAL_BASE_URL", fake.url());
    auto o = local_mode();
    // Far shorter than the 5 seconds the fake waits in the slow case, so that case times out
    // quickly.
    o.key_test_timeout = 300ms;
    auto keys = make(o);

    EXPECT_EQ(keys.test_api_key("nope").message, "Provider inconnu");
    EXPECT_EQ(keys.test_api_key("mistral").message, "Clé non configurée");
    ASSERT_TRUE(keys.save_api_key("gladia", "gladia-key"));
    auto gladia = keys.test_api_key("gladia");
    EXPECT_TRUE(gladia.ok);
    // For Gladia the check only tells that a key is present; the message does not claim a
    // connection.
    EXPECT_EQ(gladia.message, "Clé configurée");

    // A key passed as an argument is tried without being saved, so one can be tested before it is
    // stored.
    auto good = keys.test_api_key("mistral", fake.api_key());
    EXPECT_TRUE(good.ok);
    EXPECT_EQ(good.message, "Connexion réussie");
    const auto seen = fake.requests_to("/v1/models");
    // Exactly one request also proves that the earlier checks, without a key or for Gladia, never
    // asked for the models.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + fake.api_key());

    auto refused = keys.test_api_key("mistral", "wrong-key");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "Clé invalide");

    // Queues one reply ahead of the fake's normal ones, so a valid key meets a server error: the
    // status is shown and the key is not called invalid.
    fake.push_error(FakeMistral::Endpoint::models, 503, "maintenance");
    EXPECT_EQ(keys.test_api_key("mistral", fake.api_key()).message, "Erreur 503");

    fake.push(FakeMistral::Endpoint::models, test::FakeReply{200, {}, {}, 5s});
    auto slow = keys.test_api_key("mistral", fake.api_key());
    EXPECT_FALSE(slow.ok);
    EXPECT_EQ(slow.message, "Timeout - API non joignable");
    fake.stop();

    // Must outlive the check below: while it holds the port, a connection there is refused at once
    // instead of timing out.
    ClosedPort closed;
    env.set("ORBELO_MISTRAL_BASE_URL", "http://127.0.0.1:" + std::to_string(closed.port()));
    auto down = keys.test_api_key("mistral", "any-key-0123456789");
    EXPECT_FALSE(down.ok);
    // A sentence, not the transport's line.
    EXPECT_EQ(down.message, "Erreur réseau: Connexion impossible: service injoignable");
    // Sizes are in bytes and a UTF-8 character takes up to four, so this leaves room for 50
    // characters after the prefix.
    EXPECT_LE(down.message.size(), std::string("Erreur réseau: ").size() + 50 * 4);
}

TEST_F(ApiKeysTest, RequireApiKeyTellsWhereToEnterIt) {
    auto keys = make();
    auto missing = keys.require_api_key("mistral");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Clé API MISTRAL_API_KEY non configurée. Ouvrez Paramètres > Connexions.");
    // An unknown provider has no variable to name, so the id is shown as the caller gave it.
    EXPECT_EQ(keys.require_api_key("inconnu").error().message,
              "Clé API inconnu non configurée. Ouvrez Paramètres > Connexions.");
    ASSERT_TRUE(keys.save_api_key("mistral", "k-0123456789"));
    EXPECT_EQ(keys.require_api_key("mistral").value(), "k-0123456789");
}

}  // namespace
}  // namespace orbelo
