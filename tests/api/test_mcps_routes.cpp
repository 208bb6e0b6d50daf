// The connectors route group over real loopback HTTP: input checks, masked passwords, imports
// (pasted JSON and the desktop client's file), reads and switches, and the sign-in flows
// against fakes of Google and of the Microsoft identity platform, the browser step played by
// a stand-in xdg-open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>
#include <tuple>

#include "api/blueprints/mcps.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/responses.hpp"
#include "api/router.hpp"
#include "api/server.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/yaml.hpp"
#include "connectors/connector_test_env.hpp"
#include "connectors/mcp_catalog.hpp"
#include "connectors/mcp_client.hpp"
#include "connectors/mcp_peers.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/mcp_templates.hpp"
#include "connectors/oauth_flow.hpp"
#include "connectors/token_stores.hpp"
#include "core/backend/supabase.hpp"
#include "core/config/crypto.hpp"
#include "fakes/fake_identity.hpp"
#include "fakes/fake_supabase.hpp"
#include "platform/browser.hpp"
#include "support/env_guard.hpp"
#include "support/full_disk.hpp"
#include "support/prerequisite.hpp"
#include "support/raw_http.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo::api {
namespace {

using orbelo::test::EnvGuard;
using orbelo::test::TempDir;

// The registry asks this object for the sign-in state of a connector. It gives the same answer for
// any configuration, so listing, switching and importing in these tests do not depend on token
// files or on a provider being reachable.
class AllSignedIn : public ConnectorAuthStatus {
public:
    CredentialState credential_state(const MCPConfig&) override { return CredentialState::not_applicable; }
};

// An agent store held in memory. The registry scrubs it from a server thread while the test body
// fills and reads it, so both sides take the same mutex. The list is public so that a test can set
// up agents directly, as the deletion checks in ReadsSwitchesAndConnectorDetails do.
class RecordingAgents : public AgentConnectorStore {
public:
    std::vector<AgentConnectorUse> agents;
    // Returns a copy made under the lock, so the caller can go through the result after the lock
    // is gone, even if a request changes the list meanwhile.
    std::vector<AgentConnectorUse> list_agents() override {
        std::lock_guard lock(mutex);
        return agents;
    }
    // std::erase drops each equal id from an agent's list. An agent left with no connector stays
    // in the store with an empty list, which is what the deletion test looks for.
    Status scrub_mcp_from_all_agents(const std::string& id) override {
        std::lock_guard lock(mutex);
        for (auto& a : agents) std::erase(a.connectors, id);
        return {};
    }
    std::mutex mutex;
};

// What a test sees of one HTTP answer. A status of 0 means that no answer came back at all, and
// json is null when the body is not JSON; the raw body is kept for failure messages and for checks
// that a secret appears nowhere in it.
struct Reply {
    int status = 0;
    Json json;
    std::string body;
};

// Three entries for three install paths: a package with a pinned version, one installed by hand,
// and a remote one reached by address. The tests count on the details: 0.6.2 shows up in the
// reinstalled arguments, the two tool sets of brave-search give two suggested agents, and the four
// tools of "edit" give one write and three reads. Change an entry and those numbers change with
// it.
constexpr const char* LIBRARY = R"(
categories:
  search: {name: Recherche}
library:
  brave-search:
    name: Brave Search
    description: Recherche web
    package: "@modelcontextprotocol/server-brave-search"
    version: "0.6.2"
    categories: [search]
    tool_sets:
      - {id: web, label: Web, description: Recherche, tools: [brave_web_search, brave_local_search]}
      - {id: edit, label: Edition, tools: [create_note, delete_note, move_page, list_pages]}
    read_only_recommended: true
  manual-thing:
    name: Manuel
    config_hint: "Installez le binaire a la main"
    install: manual
  remote-docs:
    name: Docs distantes
    transport: http
    url: "http://127.0.0.1:1/mcp"
)";

// The shared fixture. SetUp prepares a private folder and environment but starts nothing; a test
// first places the files, environment or admin_client it needs, then calls start(), then talks to
// the server through http() and send(). The registry, catalogue and agents behind the routes are
// the fixture's own objects, so a test can compare an answer with the state it left.
class McpsRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        orbelo::test::shared_data_dir();
        // HOME moves into the temporary folder, so token files, Google credentials and the desktop
        // client's configuration are looked up there and not in the account of whoever runs the
        // tests.
        home = dir / "home";
        fs::create_directories(home);
        env.set("HOME", home.string());
        fs::path bin = dir / "bin";
        fs::create_directories(bin);
        env.set("MS365_MCP_CLIENT_ID", "orbelo-test-client");
        // Cleared so that a value in the developer's shell cannot pass for a configured Google
        // client or send a sign-in elsewhere. SignInTest sets the four addresses again, to its
        // fakes, after this has run.
        for (const char* v :
             {"GOOGLE_OAUTH_CLIENT_ID", "GOOGLE_OAUTH_CLIENT_SECRET", "ORBELO_MS_LOGIN_BASE_URL",
              "ORBELO_GOOGLE_OAUTH_BASE_URL", "ORBELO_GOOGLE_ACCOUNTS_BASE_URL", "ORBELO_GOOGLE_API_BASE_URL"})
            env.unset(v);
        const char* path = std::getenv("PATH");
        env.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        dir.write("mcp_library.yaml", LIBRARY);
    }

    // The order matters. The server goes first so that no request is still using the services;
    // then the connector client stops. The route services are global and their lambdas hold a
    // pointer to this fixture, so they are replaced by an empty set before the fixture is
    // destroyed.
    void TearDown() override {
        server.reset();
        if (mcp_client) mcp_client->stop();
        set_connector_route_services({});
        set_browser_opener(nullptr);
    }

    // Builds the pieces from the inside out: catalogue, registry on top of it, templates and
    // flows, then the route services that hand them out, and the server last. Every path lies
    // under the temporary folder. The argument lets a sign-in test replace the clock, the browser,
    // the Google settings or the Outlook port.
    void start(SignInOptions sign_in = {}) {
        ConnectorCatalogOptions co;
        co.library_file = dir / "mcp_library.yaml";
        co.cache_file = dir / "data/catalog_cache.json";
        // With no backend client and nobody signed in, the catalogue is left with the library file
        // written by SetUp. That is why the reads test expects the source "embedded" for
        // brave-search.
        co.client = [] { return std::shared_ptr<const SupabaseClient>(); };
        co.signed_in = [] { return false; };
        // Reports any command as present, so the results do not depend on which programs the
        // machine has installed.
        co.command_exists = [](const std::string&) { return true; };
        catalog = std::make_shared<ConnectorCatalog>(co);

        MCPRegistryOptions o;
        o.mcps_file = dir / "data/mcps.yaml";
        o.mcp_json_file = dir / "data/.orbelo-mcp.json";
        o.defaults_dir = dir / "defaults";
        // The built-in connectors take their ids before any test adds one. An import that would be
        // called "memory" therefore becomes "memory-1", and the routes for custom connectors
        // refuse to edit or delete "memory".
        o.builtins = builtin_mcps(dir / "data", dir / "bin/orbelo");
        o.library = catalog;
        o.auth_status = std::make_shared<AllSignedIn>();
        o.agents = agents;
        // Stands in for revoking a token with the provider, so deleting a connector makes no
        // network call; false says that nothing was revoked.
        o.revoke_token = [](const std::string&) -> Result<bool> { return false; };
        registry = std::make_unique<MCPRegistry>(std::move(o));

        TemplateManagerOptions to;
        to.defaults_dir = dir / "defaults";
        to.data_dir = dir / "data";
        templates = std::make_unique<MCPTemplateManager>(to);
        flows = std::make_unique<OAuthFlows>();

        ConnectorRouteServices s;
        // The services are functions, not objects, and each lambda reads its member at the moment
        // it is called. A test may therefore set mcp_client after start(), as the Google Workspace
        // test does, and later requests see it.
        s.registry = [this]() -> MCPRegistry& { return *registry; };
        s.catalog = [this]() -> ConnectorCatalog& { return *catalog; };
        s.templates = [this]() -> MCPTemplateManager& { return *templates; };
        s.oauth = [this]() -> OAuthFlows& { return *flows; };
        s.admin = [this] { return admin_client; };
        s.home = [this] { return home; };
        s.client = [this] { return mcp_client; };
        // Unless a test brings its own clock, the sign-in flows read the fixture's, which stands
        // still until the test moves it. Polling intervals and expiry are then checked without
        // waiting.
        if (!sign_in.now) sign_in.now = [this] { return clock.load(); };
        s.sign_in = sign_in;
        set_connector_route_services(s);

        ServerConfig config;
        config.data_dir = dir / "data";
        config.web_root = fs::path(ORBELO_SOURCE_DIR) / "src" / "api";
        config.local_token = token;
        // No hosted backend and no current user: the server runs as a purely local one. The
        // administrators' routes depend on admin_client instead, which is a separate service.
        config.backend_configured = [] { return false; };
        config.current_user = [] { return std::optional<User>(); };
        server = std::make_unique<LocalServer>(config);
        // The port is picked just before it is bound, so another program may take it in between;
        // hence the number of tries. The tests must use the port that comes back, kept in port_,
        // and not the one asked for.
        auto port = server->start(orbelo::test::free_loopback_port(), orbelo::test::FREE_PORT_TRIES);
        ASSERT_TRUE(port);
        port_ = *port;
    }

    // Writes the request by hand and sends the body bytes as they are, so a test can post
    // malformed JSON or nothing at all. Content-Length counts bytes, which matters for the
    // accented texts, and is 0 for an absent body. The local token goes with each request, so the
    // refusals seen here come from the routes and not from a missing token.
    Reply http(const std::string& method, const std::string& path, const std::string& body = {}) {
        std::string req = method + " " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
                          "\r\nX-Orbelo-Token: " + token +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
        auto raw = orbelo::test::raw_http("127.0.0.1", port_, req);
        Reply r;
        if (!raw) return r;
        r.status = raw->status;
        r.body = raw->body;
        // Parsing without exceptions gives a discarded value for a body that is not JSON, and
        // indexing such a value throws. Turned into null, r.json["error"] simply reads as null and
        // the comparison fails with a readable message.
        r.json = Json::parse(raw->body, nullptr, false);
        if (r.json.is_discarded()) r.json = Json();
        return r;
    }
    Reply send(const std::string& method, const std::string& path, const Json& body) {
        return http(method, path, body.dump());
    }

    // A file that is absent reads as an empty string. Comparing this text before and after a
    // refused request thus also notices a file that was created when there was none.
    std::string mcps_yaml() { return read_file(dir / "data/mcps.yaml").value_or(""); }

    TempDir dir;
    EnvGuard env;
    fs::path home;
    // New for each test and used twice: start() gives it to the server, and http() sends it back
    // in the X-Orbelo-Token header.
    std::string token = random_hex_token(32);
    // Seconds, moved by hand in the device-code tests. It is atomic because the server's threads
    // read it while the test body changes it.
    std::atomic<double> clock{1'000'000.0};
    std::shared_ptr<ConnectorCatalog> catalog;
    // Shared with the registry, which scrubs it, while the test keeps its own pointer to look at
    // the result.
    std::shared_ptr<RecordingAgents> agents = std::make_shared<RecordingAgents>();
    std::unique_ptr<MCPRegistry> registry;
    std::unique_ptr<MCPTemplateManager> templates;
    std::unique_ptr<OAuthFlows> flows;
    std::shared_ptr<MCPClient> mcp_client;
    std::unique_ptr<LocalServer> server;
    // The service-key client of the assignments; none by default.
    std::shared_ptr<const SupabaseClient> admin_client;
    int port_ = 0;
};

TEST_F(McpsRoutesTest, AddedConnectorsPassTheInputChecks) {
    start();
    // Refusals quote this list word for word and in this order. Allowing a further command means
    // changing it here and in ALLOWED_COMMANDS below.
    const std::string allowed = "dotnet, node, npx, python, python3, uv, uvx";
    struct Case {
        const char* what;
        std::string body;
        int status;
        std::string error;
    };
    // Each body has one fault and the exact text expected for it. "bash_env" in small letters is
    // refused too, so the variable check ignores case, and the message repeats the name as sent.
    // An empty body and an empty object both count as no data, while an array or broken JSON is an
    // invalid body. The J in some literals is needed because their text holds a parenthesis
    // followed by a quote, which would end a plain raw string.
    const std::vector<Case> cases = {
        {"shell", R"({"name":"X","command":"bash","args":["-c","id"]})", 400,
         "Commande non autorisee: bash. Autorisees: " + allowed},
        {"semicolon", R"({"name":"X","command":"npx","args":["pkg;rm -rf ~"]})", 400,
         "Argument invalide (caracteres interdits): pkg;rm -rf ~"},
        {"pipe", R"({"name":"X","command":"npx","args":["a|b"]})", 400,
         "Argument invalide (caracteres interdits): a|b"},
        {"preload", R"({"name":"X","command":"npx","env":{"LD_PRELOAD":"/tmp/x.so"}})", 400,
         "Variable systeme interdite: LD_PRELOAD"},
        {"node options", R"({"name":"X","command":"node","env":{"NODE_OPTIONS":"--require /tmp/x.js"}})", 400,
         "Variable systeme interdite: NODE_OPTIONS"},
        {"bash env", R"({"name":"X","command":"uvx","env":{"bash_env":"/tmp/x"}})", 400,
         "Variable systeme interdite: bash_env"},
        {"name with ../", R"({"name":"X","command":"npx","env":{"../A":"1"}})", 400, "Nom de variable invalide: ../A"},
        {"value not text", R"({"name":"X","command":"npx","env":{"PORT":8080}})", 400,
         "Valeur de PORT doit etre une chaine"},
        {"parameter variable",
         R"({"name":"X","command":"npx","custom_params":[{"env_var":"PYTHONSTARTUP","value":"x"}]})", 400,
         "Variable systeme interdite: PYTHONSTARTUP"},
        {"injected value", R"J({"name":"X","command":"npx","custom_params":[{"args_inject":"--k","value":"a$(id)"}]})J",
         400, "Argument invalide (caracteres interdits): a$(id)"},
        {"missing command", R"({"name":"X"})", 400, "Name and command required"},
        {"empty body", "", 400, "No data"},
        {"empty object", "{}", 400, "No data"},
        {"not JSON", "{\"name\":", 400, "Corps JSON invalide"},
        {"array body", "[1]", 400, "Corps JSON invalide"},
        {"args not a list", R"({"name":"X","command":"npx","args":"a"})", 400, "args doit etre une liste"},
        {"name of wrong kind", R"({"name":5,"command":"npx"})", 400, "Requête invalide: champ de type inattendu"},
        {"NUL in name", R"({"name":"A\u0000B","command":"npx"})", 400, "Nom invalide : caractère de contrôle"},
        {"line break in name", R"({"name":"A\nB","command":"npx"})", 400, "Nom invalide : caractère de contrôle"},
        {"escape in name", R"({"name":"A\u001b[31mB","command":"npx"})", 400, "Nom invalide : caractère de contrôle"},
    };
    std::string before = mcps_yaml();
    for (const auto& c : cases) {
        auto r = http("POST", "/api/mcps/custom", c.body);
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        // value() gives an empty string when the answer has no error key, so a request that
        // wrongly succeeds shows up as a mismatch against the expected text.
        EXPECT_EQ(r.json.value("error", ""), c.error) << c.what;
    }
    // One comparison after the whole table is enough: if any refused body had been saved, the file
    // would differ.
    EXPECT_EQ(mcps_yaml(), before);

    // A name that tries to leave its folder only gives an id.
    auto ok =
        send("POST", "/api/mcps/custom", {{"name", "../../Mon Outil"}, {"command", "npx"}, {"args", {"-y", "x"}}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.json["mcp"]["id"], "mon-outil");
    auto twice = send("POST", "/api/mcps/custom", {{"name", "Mon Outil"}, {"command", "npx"}});
    // The id comes from the name: "../../Mon Outil" loses its dots and slashes and becomes
    // "mon-outil". "Mon Outil" leads to the same id, which is taken, so the second connector gets
    // the suffix "-1" and does not replace the first.
    EXPECT_EQ(twice.json["mcp"]["id"], "mon-outil-1");
}

// A connector added or changed on a full disk: the answer says why in French, the file is what
// it was, and the connector reads as stored.
TEST_F(McpsRoutesTest, AddOrChangeThatCannotBeSavedSaysWhy) {
    // Mounting a small disk over the data folder needs root. Without it the test cannot produce a
    // disk that is really full, so it is handled as a missing prerequisite.
    ORBELO_REQUIRE_PREREQUISITE(::geteuid() == 0, "not root: no file system of the test's own");
    // The server's threads start in the test's mount namespace, and so see the disk fill.
    std::thread([&] {
        // The result is a description of the problem, empty when the thread did enter its
        // namespace. The work is done in a thread of its own because the mount must stay out of
        // sight of the rest of the test program.
        const std::string no_namespace = orbelo::test::enter_own_mount_namespace();
        ASSERT_TRUE(no_namespace.empty()) << no_namespace;
        start();
        auto added = send("POST", "/api/mcps/custom", {{"name", "Mon Outil"}, {"command", "npx"}});
        ASSERT_EQ(added.status, 200) << added.body;
        const std::string id = added.json["mcp"]["id"];
        const std::string before = mcps_yaml();
        {
            // The disk is full for the length of this block. The connector was added before it, so
            // there is a saved file to compare with and an entry for the PUT to change.
            orbelo::test::FullDisk full(dir / "data", false);
            ASSERT_TRUE(full.ok()) << full.problem();
            for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, Json>>{
                     {"POST", "/api/mcps/custom", {{"name", "Autre Outil"}, {"command", "npx"}}},
                     {"PUT", "/api/mcps/custom/" + id, {{"description", "Neuve"}}}}) {
                auto r = send(method, path, body);
                EXPECT_EQ(r.status, 500) << method << " " << path << ": " << r.body;
                // The message has two layers: the registry's sentence, then the reason given by
                // the file write, with the path and the full disk. Both must reach the user, since
                // the first alone does not say what to do.
                EXPECT_EQ(r.json.value("error", ""),
                          "Impossible d'enregistrer la configuration des connecteurs : Impossible d'écrire le "
                          "fichier " +
                              (dir / "data/mcps.yaml").string() + " : le disque est plein")
                    << method << " " << path;
            }
            EXPECT_EQ(mcps_yaml(), before);
            // The file alone would not show a change kept in memory. The description is still
            // empty after the refused PUT, and "autre-outil", the id that "Autre Outil" would have
            // had, is unknown.
            EXPECT_EQ(http("GET", "/api/mcps/custom/" + id).json["mcp"].value("description", ""), "");
            EXPECT_EQ(http("GET", "/api/mcps/autre-outil").status, 404);
        }
        // Its threads end while they are in this namespace.
        server.reset();
    }).join();
}

// Follows one secret through its whole life: stored encrypted, shown as a mask, sent back by an
// editor that knows only the mask, then replaced. After each save the registry reloads from disk,
// so the checks concern what was written and not what memory still holds.
TEST_F(McpsRoutesTest, PasswordsAreStoredEncryptedAndShownMasked) {
    start();
    Json body = {
        {"name", "Coffre"},
        {"command", "npx"},
        {"args", {"-y", "vault-mcp"}},
        {"env", {{"VAULT_TOKEN", "tok-123"}, {"VAULT_REGION", "eu"}}},
        {"custom_params",
         {{{"env_var", "VAULT_PASSWORD"}, {"label", "Mot de passe"}, {"type", "password"}, {"value", "s3cret!"}},
          {{"env_var", "VAULT_USER"}, {"label", "Utilisateur"}, {"type", "text"}, {"value", "ana"}}}}};
    auto added = send("POST", "/api/mcps/custom", body);
    ASSERT_EQ(added.status, 200) << added.body;
    std::string id = added.json["mcp"]["id"];
    // The file is searched as raw text, so the password would be found under whatever key it had
    // been written.
    EXPECT_EQ(mcps_yaml().find("s3cret!"), std::string::npos);

    auto got = http("GET", "/api/mcps/custom/" + id);
    ASSERT_EQ(got.status, 200);
    const Json& params = got.json["mcp"]["custom_params"];
    // The mask hides the value and has_value says that there is one, which lets an editor tell a
    // stored password from an empty field. The second parameter is of type text and comes back as
    // it was sent.
    EXPECT_EQ(params[0]["value"], MASKED_SECRET);
    EXPECT_EQ(params[0]["has_value"], true);
    EXPECT_EQ(params[1]["value"], "ana");
    EXPECT_EQ(got.body.find("s3cret!"), std::string::npos);
    // Secret-looking environment values are masked too, in both views.
    EXPECT_EQ(got.json["mcp"]["env"]["VAULT_TOKEN"], MASKED_SECRET);
    // Of the two environment values sent, VAULT_TOKEN is masked and VAULT_REGION is not: the name
    // decides, since an environment value carries no type.
    EXPECT_EQ(got.json["mcp"]["env"]["VAULT_REGION"], "eu");
    auto details = http("GET", "/api/mcps/" + id);
    EXPECT_EQ(details.json["mcp"]["env"]["VAULT_TOKEN"], MASKED_SECRET);
    EXPECT_EQ(details.body.find("tok-123"), std::string::npos);
    auto schema = http("GET", "/api/mcps/" + id + "/config-schema");
    ASSERT_EQ(schema.status, 200);
    EXPECT_EQ(schema.json["mcp"]["env"]["VAULT_TOKEN"], MASKED_SECRET);
    EXPECT_EQ(schema.json["mcp"]["env"]["VAULT_REGION"], "eu");
    EXPECT_EQ(schema.body.find("tok-123"), std::string::npos);

    // Sent back as shown: the stored values stay.
    auto stored = registry->get_mcp(id);
    ASSERT_TRUE(stored);
    // Kept to compare after the next save. Finding this very ciphertext again shows that the
    // stored value was left alone, and that the mask was not encrypted in its place.
    std::string cipher = stored->custom_params[0].value;
    EXPECT_TRUE(stored->custom_params[0].encrypted);
    EXPECT_EQ(decrypt(cipher), "s3cret!");
    // Does what the editor does: it sends the masked parameters and environment straight back
    // along with an unrelated change. The routes must read each mask as "keep what is stored".
    auto resave = send("PUT", "/api/mcps/custom/" + id,
                       {{"custom_params", params}, {"env", got.json["mcp"]["env"]}, {"description", "d"}});
    ASSERT_EQ(resave.status, 200) << resave.body;
    registry->load();
    auto kept = registry->get_mcp(id);
    EXPECT_EQ(kept->custom_params[0].value, cipher);
    // The environment value comes back as the text first sent, so the mask in the request did not
    // overwrite it.
    EXPECT_EQ(kept->env["VAULT_TOKEN"], "tok-123");

    // A new value is encrypted.
    Json changed = params;
    changed[0]["value"] = "n0uveau";
    ASSERT_EQ(send("PUT", "/api/mcps/custom/" + id, {{"custom_params", changed}}).status, 200);
    registry->load();
    auto now = registry->get_mcp(id);
    EXPECT_TRUE(now->custom_params[0].encrypted);
    EXPECT_EQ(decrypt(now->custom_params[0].value), "n0uveau");
    EXPECT_EQ(mcps_yaml().find("n0uveau"), std::string::npos);

    // Edits pass the checks too; built-in entries are not custom.
    EXPECT_EQ(send("PUT", "/api/mcps/custom/" + id, {{"command", "sh"}}).status, 400);
    EXPECT_EQ(send("PUT", "/api/mcps/custom/" + id, {{"env", {{"LD_AUDIT", "x"}}}}).json["error"],
              "Variable systeme interdite: LD_AUDIT");
    // The length is given because a string built from the literal alone would end at the NUL, and
    // the request would carry a plain "A". The next check looks for the same three bytes in the
    // file.
    EXPECT_EQ(send("PUT", "/api/mcps/custom/" + id, {{"name", std::string("A\0B", 3)}}).json["error"],
              "Nom invalide : caractère de contrôle");
    EXPECT_EQ(mcps_yaml().find(std::string("A\0B", 3)), std::string::npos);
    EXPECT_EQ(send("PUT", "/api/mcps/custom/memory", {{"name", "X"}}).json["error"], "MCP not found or is builtin");
    // Two different refusals. A body with custom_params needs the stored entry in order to resolve
    // its masks, so an unknown id is refused while the body is read, as "MCP not found". A plain
    // field such as the name goes on to the registry, whose answer covers unknown and built-in
    // entries together.
    EXPECT_EQ(send("PUT", "/api/mcps/custom/nope", {{"custom_params", Json::array()}}).json["error"], "MCP not found");
}

TEST_F(McpsRoutesTest, PastedMemoryServerImportsAndListsItsTools) {
    // The stand-in npx runs the real npm memory server of tests/peers.
    std::string script = orbelo::test::memory_server_script();
    ORBELO_REQUIRE_PREREQUISITE(fs::exists(script), "tests/peers: npm ci");
    // The script ignores its arguments, so "npx -y package" starts the locally installed server
    // and downloads nothing. exec replaces the shell with node, so stopping the process stops the
    // server itself.
    auto npx = dir.write("bin/npx", "#!/bin/sh\nexec node '" + script + "'\n");
    fs::permissions(npx, fs::perms::owner_all);
    start();

    auto bad =
        send("POST", "/api/mcps/import-json", {{"config", {{"command", "npx"}, {"env", {{"NODE_OPTIONS", "x"}}}}}});
    EXPECT_EQ(bad.json["error"], "Variable systeme interdite: NODE_OPTIONS");
    EXPECT_EQ(send("POST", "/api/mcps/import-json", {{"config", "npx"}}).json["error"], "Config JSON invalide");
    EXPECT_EQ(send("POST", "/api/mcps/import-json", {{"config", {{"args", {"x"}}}}}).json["error"],
              "Champ 'command' requis dans le JSON");
    EXPECT_EQ(send("POST", "/api/mcps/import-json", {{"config", {{"command", "docker"}}}}).status, 400);

    auto r = send("POST", "/api/mcps/import-json",
                  {{"config", {{"command", "npx"}, {"args", {"-y", "@modelcontextprotocol/server-memory"}}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    // No name was sent, so it is taken from the package: "@modelcontextprotocol/server-memory"
    // loses its scope and the "server-" in front.
    EXPECT_EQ(r.json["mcp"]["name"], "memory");
    EXPECT_EQ(r.json["mcp"]["id"], "memory-1");  // the built-in holds "memory"
    // It comes in switched off: nothing starts it until the user turns it on.
    EXPECT_EQ(r.json["mcp"]["enabled"], false);
    // .orbelo-mcp.json is the file from which the connector client starts servers. An entry that
    // is absent from it cannot be started, which makes this the real check that the import is
    // switched off.
    EXPECT_EQ(read_file(dir / "data/.orbelo-mcp.json").value_or("").find("memory-1"), std::string::npos);
    auto row = http("GET", "/api/mcps/my-mcps");
    // Stays null if no row has the id, so a missing row fails the comparison below, and the
    // message then shows the whole list.
    Json line;
    for (const auto& m : row.json["my_mcps"])
        if (m["id"] == "memory-1") line = m["command_line"];
    EXPECT_EQ(line, (Json{"npx", "-y", "@modelcontextprotocol/server-memory"})) << row.body;
    ASSERT_EQ(send("POST", "/api/mcps/memory-1/toggle", {{"enabled", true}}).status, 200);

    // A second client, apart from the server, that reads the configuration file the toggle has
    // just rewritten. Its token functions return nothing, so the server must start from its
    // command, arguments and environment alone.
    MCPClientOptions o;
    o.config_file = dir / "data/.orbelo-mcp.json";
    o.load_token = [](const std::string&) { return std::nullopt; };
    o.token_file_exists = [](const std::string&) { return false; };
    o.load_ms365_token = [] { return std::optional<std::string>(); };
    o.fernet_key = [] { return Result<std::string>("k"); };
    o.is_verified_builtin = [](const std::string&) { return false; };
    MCPClient client(o);
    auto ensured = client.ensure_servers({"memory-1"});
    ASSERT_TRUE(ensured) << ensured.error().detail;
    EXPECT_TRUE(ensured->all_connected);
    std::vector<std::string> names;
    for (const auto& t : client.get_available_tools({"memory-1"})) names.push_back(t.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "create_entities"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "read_graph"), names.end());
    // Ends the child process before the temporary folder that holds its script is removed.
    client.stop();
}

TEST_F(McpsRoutesTest, DesktopClientFileImportReportsEachServer) {
    start();
    auto missing = http("GET", "/api/mcps/import-claude");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.json["error"], "Claude Desktop non trouve");
    EXPECT_EQ(missing.json["path"], claude_desktop_config_path(home).string());

    fs::path file = claude_desktop_config_path(home);
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the half-written JSON is on disk
    // before the request. A file that exists but cannot be read is a 500, unlike the 404 for one
    // that is not there.
    std::ofstream(file) << "{\"mcpServers\": ";
    EXPECT_EQ(http("GET", "/api/mcps/import-claude").status, 500);

    std::ofstream(file) << R"({"mcpServers": {
        "orbelo-system": {"command": "orbelo"},
        "notes": {"command": "npx", "args": ["-y", "notes-mcp"], "env": {"NOTES_TOKEN": "t0k"}},
        "docker-thing": {"command": "docker", "args": ["run", "x"]},
        "sneaky": {"command": "node", "args": ["s.js"], "env": {"NODE_OPTIONS": "--require /tmp/x.js"}},
        "memory": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-memory"]}
    }})";
    auto preview = http("GET", "/api/mcps/import-claude");
    ASSERT_EQ(preview.status, 200) << preview.body;
    // Five servers in the file, four shown: the program's own entry, "orbelo-system", is left out.
    // The rest keep the order of the file, so "notes" is at index 0 and "memory", already taken by
    // the built-in, at index 3.
    EXPECT_EQ(preview.json["total"], 4);
    EXPECT_EQ(preview.json["mcps"][0]["id"], "notes");
    EXPECT_EQ(preview.json["mcps"][0]["env"]["NOTES_TOKEN"], "***");
    EXPECT_EQ(preview.json["mcps"][3]["already_exists"], true);
    EXPECT_EQ(preview.body.find("t0k"), std::string::npos);

    EXPECT_EQ(send("POST", "/api/mcps/import-claude", {{"mcp_ids", Json::array()}}).json["error"],
              "Aucun MCP sélectionné");
    // Six ids, each with one outcome: "notes" is imported, "memory" is skipped because it exists,
    // and the other four are errors, listed in the order asked for. One bad entry does not stop
    // the others, so the answer is still 200.
    auto r = send("POST", "/api/mcps/import-claude",
                  {{"mcp_ids", {"notes", "docker-thing", "sneaky", "memory", "ghost", "orbelo-system"}}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json["imported"], Json::parse(R"([{"id":"notes","name":"notes","enabled":false}])"));
    EXPECT_FALSE(registry->get_mcp("notes")->enabled) << "an imported server starts switched off";
    EXPECT_EQ(r.json["skipped"], Json::parse(R"(["memory"])"));
    ASSERT_EQ(r.json["errors"].size(), 4u);
    EXPECT_EQ(r.json["errors"][0]["id"], "docker-thing");
    EXPECT_EQ(r.json["errors"][1]["error"], "Variable systeme interdite: NODE_OPTIONS");
    EXPECT_EQ(r.json["errors"][2]["error"], "Non trouvé dans la config Claude");
    EXPECT_EQ(r.json["errors"][3]["id"], "orbelo-system");
    // The refused entry is checked in the registry as well: an error in the answer would mean
    // little if the server had been added all the same.
    EXPECT_FALSE(registry->get_mcp("sneaky"));
}

TEST_F(McpsRoutesTest, ReadsSwitchesAndConnectorDetails) {
    start();
    EXPECT_EQ(http("GET", "/connections").status, 200);
    EXPECT_EQ(http("GET", "/mcps").status, 302);

    auto list = http("GET", "/api/mcps/list");
    ASSERT_TRUE(list.json.is_array());
    ASSERT_FALSE(list.json.empty());
    EXPECT_TRUE(list.json[0].contains("transport"));

    auto lib = http("GET", "/api/mcps/library");
    ASSERT_EQ(lib.status, 200);
    EXPECT_EQ(lib.json["library"]["brave-search"]["source"], "embedded");
    // "memory" is built in, so offering it in the library as something to install would be
    // misleading.
    EXPECT_FALSE(lib.json["library"].contains("memory"));
    EXPECT_EQ(lib.json["categories"]["search"]["name"], "Recherche");

    auto cats = http("GET", "/api/mcps/categories");
    ASSERT_EQ(cats.json.size(), MCP_CATEGORY_COUNT);
    EXPECT_EQ(cats.json[0]["id"], "email");

    // Toggle: body required, unknown id, one provider per e-mail category.
    EXPECT_EQ(send("POST", "/api/mcps/memory/toggle", Json::object()).json["error"], "No data");
    EXPECT_EQ(send("POST", "/api/mcps/nope/toggle", {{"enabled", false}}).status, 404);
    std::string a = send("POST", "/api/mcps/custom", {{"name", "Mail A"}, {"command", "npx"}}).json["mcp"]["id"];
    std::string b = send("POST", "/api/mcps/custom", {{"name", "Mail B"}, {"command", "npx"}}).json["mcp"]["id"];
    // The category is set through the registry because the form for custom connectors has no such
    // field. Both connectors now claim to provide e-mail.
    for (const auto& id : {a, b}) registry->update_mcp_config(id, {{"categories", {"email"}}});
    ASSERT_EQ(send("POST", "/api/mcps/" + a + "/toggle", {{"enabled", true}}).json["enabled"], true);
    ASSERT_EQ(send("POST", "/api/mcps/" + b + "/toggle", {{"enabled", true}}).status, 200);
    // Switching on B switched A off, since one connector at a time may serve the e-mail category.
    // The generated file must agree, because that is what the connector client reads.
    EXPECT_FALSE(registry->get_mcp(a)->enabled);
    EXPECT_TRUE(registry->get_mcp(b)->enabled);
    Json mcp_json = Json::parse(read_file(dir / "data/.orbelo-mcp.json").value_or("{}"));
    EXPECT_TRUE(mcp_json["mcpServers"].contains(b));
    EXPECT_FALSE(mcp_json["mcpServers"].contains(a));

    // Install from the library, then re-pin; a manual entry and an unknown id.
    auto inst = http("POST", "/api/mcps/brave-search/install");
    ASSERT_EQ(inst.status, 200) << inst.body;
    EXPECT_EQ(http("POST", "/api/mcps/nothing-here/install").json["error"], "MCP non trouve dans la bibliotheque");
    auto re = http("POST", "/api/mcps/brave-search/reinstall");
    ASSERT_EQ(re.status, 200) << re.body;
    // The version from the library entry is joined to the package name with "@", so npx runs 0.6.2
    // and not whatever is newest.
    EXPECT_EQ(registry->get_mcp("brave-search")->args,
              (std::vector<std::string>{"-y", "@modelcontextprotocol/server-brave-search@0.6.2"}));
    EXPECT_EQ(http("POST", "/api/mcps/" + a + "/reinstall").json["error"], "Connecteur sans package (custom)");
    EXPECT_EQ(http("POST", "/api/mcps/ghost/reinstall").status, 404);

    // Tool sets count writes with the tool loop's rule.
    auto sets = http("GET", "/api/mcps/brave-search/tool-sets");
    ASSERT_EQ(sets.json["tool_sets"].size(), 2u);
    EXPECT_EQ(sets.json["tool_sets"][0]["write_count"], 0);
    EXPECT_EQ(sets.json["tool_sets"][1]["tool_count"], 4);
    // Only create_ starts with a write prefix; words inside a name (delete, move) say nothing.
    EXPECT_EQ(sets.json["tool_sets"][1]["write_count"], 1);
    EXPECT_EQ(sets.json["tool_sets"][1]["read_count"], 3);
    // An unknown id is not an error for this route: it answers with an empty list.
    EXPECT_EQ(http("GET", "/api/mcps/unknown/tool-sets").json["tool_sets"], Json::array());

    // Suggested agents: registry entry, else library entry with its read-only advice.
    auto sug = http("GET", "/api/mcps/" + a + "/suggested-agents");
    // The first connector is in the registry, so its suggestion is built from that entry and
    // refers to its id.
    EXPECT_EQ(sug.json["agents"][0]["mcps"], Json({a}));
    ASSERT_EQ(http("DELETE", "/api/mcps/brave-search").status, 200);
    auto lib_sug = http("GET", "/api/mcps/brave-search/suggested-agents");
    // Deleted from the registry, brave-search is still in the library, and the suggestions now
    // come from there: one agent per tool set, named after the entry and the set's label, "Brave
    // Search" with "Web". The entry recommends read-only use, hence the blocked tool patterns.
    ASSERT_EQ(lib_sug.json["agents"].size(), 2u);
    EXPECT_EQ(lib_sug.json["agents"][0]["name"], "Brave Search — Web");
    EXPECT_EQ(lib_sug.json["agents"][0]["blocked_tools"], Json({"delete_*", "trash_*"}));
    EXPECT_EQ(http("GET", "/api/mcps/ghost/suggested-agents").status, 404);

    // Delete any connector: agents are scrubbed.
    {
        std::lock_guard lock(agents->mutex);
        // One agent uses B alone, the other uses B and "memory". Deleting B must report both as
        // affected and leave the first with an empty list, not remove the agent.
        agents->agents = {{"a1", "Un", {b}}, {"a2", "Deux", {b, "memory"}}};
    }
    auto del = http("DELETE", "/api/mcps/" + b);
    ASSERT_EQ(del.status, 200) << del.body;
    EXPECT_EQ(del.json["agents_affected"].size(), 2u);
    EXPECT_TRUE(agents->list_agents()[0].connectors.empty());
    EXPECT_EQ(http("DELETE", "/api/mcps/" + b).status, 404);
    EXPECT_EQ(http("DELETE", "/api/mcps/custom/memory").json["error"], "MCP not found or is builtin");

    // Permissions and duplicate.
    EXPECT_EQ(send("PUT", "/api/mcps/" + a + "/permissions", {{"permissions", {{"write", "yes"}}}}).status, 400);
    auto perm = send("PUT", "/api/mcps/" + a + "/permissions", {{"permissions", {{"allow_write", false}}}});
    EXPECT_EQ(perm.json["permissions"]["allow_write"], false);
    auto dup = send("POST", "/api/mcps/" + a + "/duplicate", Json::object());
    ASSERT_EQ(dup.status, 200) << dup.body;
    // With no name in the body the route makes one from the original, "Mail A", by adding
    // "(copie)".
    EXPECT_EQ(dup.json["mcp"]["name"], "Mail A (copie)");
    EXPECT_TRUE(http("GET", "/api/mcps/permissions").json.is_array());

    // First-run setup switches off what is not chosen.
    auto setup = send("POST", "/api/mcps/complete-setup", {{"mcps", {a}}});
    EXPECT_EQ(setup.json["mcps_enabled"], Json({a}));
    EXPECT_TRUE(registry->get_mcp(a)->enabled);
    // The list sent is the complete choice: "memory" is not in it and so is switched off, although
    // nothing in the request names it. The same call also ends the first run.
    EXPECT_FALSE(registry->get_mcp("memory")->enabled);
    EXPECT_FALSE(templates->is_first_run());

    // Without the service key every assignment route refuses first.
    EXPECT_EQ(send("POST", "/api/admin/mcps/assignments", Json::object()).json["error"],
              "Admin Supabase non configuré");
    EXPECT_EQ(http("GET", "/api/admin/mcps/assignments").status, 500);
    EXPECT_EQ(http("DELETE", "/api/admin/mcps/assignments/x").status, 500);
}

TEST_F(McpsRoutesTest, LegacyEditorRefusesAFolderOutsideHomeWithItsOwnError) {
    start();
    // Added straight to the registry, since the test is about the older editor's route and not
    // about how the entry got there.
    ASSERT_TRUE(
        registry->upsert_mcp(MCPConfig::from_dict({{"id", "filesystem"},
                                                   {"name", "Fichiers"},
                                                   {"command", "npx"},
                                                   {"args", {"-y", "@modelcontextprotocol/server-filesystem"}}}),
                             UniqueProviderRule::skip));
    auto rows = http("GET", "/api/mcps/config");
    ASSERT_TRUE(rows.json.is_array()) << rows.body;
    std::string before = read_file(dir / "data/.orbelo-mcp.json").value_or("");
    auto outside = send("PUT", "/api/mcps/config/filesystem", {{"folders", {"/etc"}}});
    EXPECT_EQ(outside.status, 400) << outside.body;
    // The refusal of "/etc" must not be confused with an unknown server, which has the same kind
    // of answer. The exact wording is left open; the generated file, compared next, must not have
    // moved.
    EXPECT_NE(outside.json["error"], "Server not found");
    EXPECT_EQ(read_file(dir / "data/.orbelo-mcp.json").value_or(""), before);
    EXPECT_EQ(send("PUT", "/api/mcps/config/nope", {{"description", "x"}}).json["error"], "Server not found");
    EXPECT_EQ(send("PUT", "/api/mcps/config/filesystem", Json::object()).json["error"], "No data");
}

// A field with args_inject turns what the user types into part of a command line, so its value has
// to pass the same character rule as arguments written directly.
TEST_F(McpsRoutesTest, ConfigurationValuesThatBecomeArgumentsAreChecked) {
    start();
    ASSERT_TRUE(registry->upsert_mcp(
        MCPConfig::from_dict(Json::parse(R"({"id": "db", "name": "Base", "command": "npx", "args": ["-y", "db-mcp"],
            "builtin": false, "source": "custom",
            "config_schema": {"fields": [{"id": "schema", "type": "text", "label": "Schema", "args_inject": "--schema"}]}})")),
        UniqueProviderRule::skip));
    auto schema = http("GET", "/api/mcps/db/config-schema");
    ASSERT_EQ(schema.status, 200) << schema.body;
    EXPECT_EQ(schema.json["schema"]["fields"][0]["id"], "schema");
    auto bad = send("PUT", "/api/mcps/db/config", {{"values", {{"schema", "x;rm -rf ~"}}}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json["error"], "Champ Schema : caracteres interdits");
    EXPECT_EQ(send("PUT", "/api/mcps/db/config", {{"values", {{"schema", "public"}}}}).status, 200);
    Json mcp_json = Json::parse(read_file(dir / "data/.orbelo-mcp.json").value_or("{}"));
    // The accepted value has become the last argument of the launch command. The schema's
    // "--schema" is the switch that introduces it.
    EXPECT_EQ(mcp_json["mcpServers"]["db"]["args"].back(), "public");
    EXPECT_EQ(send("PUT", "/api/mcps/ghost/config", {{"values", {{"a", "b"}}}}).status, 404);
    EXPECT_EQ(send("PUT", "/api/mcps/db/config", Json::object()).json["error"], "No data");
}

// Refusals that used to let a change through, or to answer 500: arguments kept while the
// command is emptied (a later command would run them unchecked), and names with a control
// character for a copy or a pasted server. Each names its reason, and nothing is saved.
TEST_F(McpsRoutesTest, ArgumentsAndNamesAreRefusedBeforeAnyChange) {
    start();
    std::string id = send("POST", "/api/mcps/custom", {{"name", "Outil"}, {"command", "npx"}, {"args", {"-y", "x"}}})
                         .json["mcp"]["id"];
    // Emptying the command is allowed and leaves the arguments "-y" and "x" in the entry. This is
    // the state in which the first two cases below try to put other arguments.
    ASSERT_EQ(send("PUT", "/api/mcps/custom/" + id, {{"command", ""}}).status, 200);
    struct Case {
        const char* what;
        const char* method;
        std::string path;
        std::string body;
        std::string error;
    };
    // The last case sends no name at all: it would be taken from the package argument, which holds
    // an escape character. A name worked out by the program is thus held to the same rule as one
    // typed in.
    const std::vector<Case> cases = {
        {"arguments for no command", "PUT", "/api/mcps/custom/" + id, R"({"args":["a;b"]})",
         "Argument invalide (caracteres interdits): a;b"},
        {"arguments as the command is emptied", "PUT", "/api/mcps/custom/" + id, R"J({"command":"","args":["$(id)"]})J",
         "Argument invalide (caracteres interdits): $(id)"},
        {"a copy named with a line break", "POST", "/api/mcps/" + id + "/duplicate", R"({"name":"A\nB"})",
         "Nom invalide : caractère de contrôle"},
        {"a pasted server named with a tab", "POST", "/api/mcps/import-json",
         R"({"name":"A\tB","config":{"command":"npx"}})", "Nom invalide : caractère de contrôle"},
        {"a pasted package named with an escape", "POST", "/api/mcps/import-json",
         R"({"config":{"command":"npx","args":["x\u001by"]}})", "Nom invalide : caractère de contrôle"},
    };
    const std::string before = mcps_yaml();
    for (const auto& c : cases) {
        auto r = http(c.method, c.path, c.body);
        EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
        EXPECT_EQ(r.json.value("error", ""), c.error) << c.what;
    }
    EXPECT_EQ(mcps_yaml(), before);
    // The command given back runs the arguments it kept, which passed the rule.
    ASSERT_EQ(send("PUT", "/api/mcps/custom/" + id, {{"command", "npx"}}).status, 200);
    EXPECT_EQ(registry->get_mcp(id)->args, (std::vector<std::string>{"-y", "x"}));
}

// An addition or a deletion the registry cannot save is this program's failure, said as such
// with its cause, not an unknown connector.
TEST_F(McpsRoutesTest, ChangesThatCannotBeSavedSaySo) {
    start();
    std::string id = send("POST", "/api/mcps/custom", {{"name", "Outil"}, {"command", "npx"}}).json["mcp"]["id"];
    // A folder where the user file goes.
    fs::remove(dir / "data/mcps.yaml");
    // A folder that is not empty cannot be replaced by a file, so each save fails. This works for
    // root too, whom file permissions would not stop.
    fs::create_directories(dir / "data/mcps.yaml/in-the-way");
    const std::string cause = "Impossible d'enregistrer la configuration des connecteurs";
    auto r = http("DELETE", "/api/mcps/custom/" + id);
    EXPECT_EQ(r.status, 500) << r.body;
    // Compared by its beginning, because what follows depends on the system's own reason for the
    // failure.
    EXPECT_TRUE(r.json.value("error", "").starts_with(cause)) << r.body;
    // The store still cannot be written, yet an unknown id is answered as unknown: there was
    // nothing to save, so the write is not what fails.
    EXPECT_EQ(http("DELETE", "/api/mcps/custom/nope").json["error"], "MCP not found or is builtin");

    auto added = send("POST", "/api/mcps/custom", {{"name", "Refuse"}, {"command", "npx"}});
    EXPECT_EQ(added.status, 500) << added.body;
    EXPECT_TRUE(added.json.value("error", "").starts_with(cause)) << added.body;
}

// The administrators' assignments against a fake of the hosted backend. The route's own
// refusals are {error} alone; a field of the wrong kind answers as in every route; nothing
// refused reaches the table.
TEST_F(McpsRoutesTest, AssignmentsWithTheServiceKey) {
    orbelo::test::FakeSupabase backend;
    backend.start();
    backend.set_rows("mcp_assignments", Json::array());
    // The fake refuses a second row with the same mcp_id. The later request for "gmail" therefore
    // conflicts although it names another user, and the route turns that conflict into a 409.
    backend.set_primary_key("mcp_assignments", "mcp_id");
    admin_client = std::make_shared<SupabaseClient>(backend.url(), backend.service_key());
    start();
    struct Case {
        const char* what;
        std::string body;
        std::string answer;
    };
    // Two shapes of refusal. Missing or empty ids are the route's own check and give {error}
    // alone; a field of the wrong kind or broken JSON is caught by the handling shared with other
    // routes, which adds "ok": false.
    const std::vector<Case> refusals = {
        {"no body", "", R"({"error":"user_id et mcp_id requis"})"},
        {"user_id left out", R"({"mcp_id":"gmail"})", R"({"error":"user_id et mcp_id requis"})"},
        {"mcp_id empty", R"({"user_id":"u1","mcp_id":""})", R"({"error":"user_id et mcp_id requis"})"},
        {"user_id a number", R"({"user_id":7,"mcp_id":"gmail"})",
         R"({"ok":false,"error":"Requête invalide: champ de type inattendu"})"},
        {"reason a list", R"({"user_id":"u1","mcp_id":"gmail","reason":[]})",
         R"({"ok":false,"error":"Requête invalide: champ de type inattendu"})"},
        {"not JSON", R"({"user_id":)", R"({"ok":false,"error":"Corps JSON invalide"})"},
    };
    for (const auto& c : refusals) {
        auto r = http("POST", "/api/admin/mcps/assignments", c.body);
        EXPECT_EQ(r.status, 400) << c.what;
        // The raw text is compared, so the order of the keys, the absence of others and the final
        // line break are part of what is checked.
        EXPECT_EQ(r.body, c.answer + "\n") << c.what;
    }
    EXPECT_EQ(backend.rows("mcp_assignments"), Json::array());

    auto added =
        send("POST", "/api/admin/mcps/assignments", {{"user_id", "u1"}, {"mcp_id", "gmail"}, {"reason", "équipe"}});
    ASSERT_EQ(added.status, 200) << added.body;
    EXPECT_EQ(added.json["assignment"]["user_id"], "u1");
    ASSERT_EQ(backend.rows("mcp_assignments").size(), 1u);
    EXPECT_EQ(backend.rows("mcp_assignments")[0]["reason"], "équipe");
    // The server in this fixture has no current user, so nobody can be named as the one who made
    // the assignment.
    EXPECT_EQ(backend.rows("mcp_assignments")[0]["assigned_by"], nullptr);
    auto again = send("POST", "/api/admin/mcps/assignments", {{"user_id", "u2"}, {"mcp_id", "gmail"}});
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"error":"MCP déjà assigné à cet utilisateur"})"
                          "\n");
}

// ---- request bodies, read without the server

const std::string BAD_BODY = INVALID_JSON_MESSAGE;
const std::string BAD_KIND = INVALID_FIELD_MESSAGE;
const std::string ALLOWED_COMMANDS = "dotnet, node, npx, python, python3, uv, uvx";
const std::string CONTROL_IN_NAME = "Nom invalide : caractère de contrôle";

// One body and what its parse function makes of it: the record as the test shows it, or
// {status, error} for a refusal (the status the route answers it with).
struct BodyCase {
    const char* what;
    std::string body;  // JSON text; empty: no body
    Json expected;
};

// Builds the same record that expect_bodies makes from an error, so accepted and refused bodies go
// through one comparison. 400 is the usual status; a case for an entry that does not exist gives
// 404.
Json refused(const std::string& error, int status = 400) { return {{"status", status}, {"error", error}}; }

// Runs a parse function directly on each body, with no server. A parsed record is turned into JSON
// by show, an error into its message and status, and either is compared with the expected value.
// Each parse function returns its own type, which is why both parameters are templates.
template <class Parse, class Show>
void expect_bodies(Parse parse, Show show, const std::vector<BodyCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.body);
        // An empty text stands for a request without a body and becomes null. Any other text must
        // be valid JSON here, because this parse throws; malformed bodies are covered by the tests
        // that go through HTTP.
        const Json body = c.body.empty() ? Json() : Json::parse(c.body);
        auto got = parse(body);
        // The status comes from the kind of the error, so an error with the right words but the
        // wrong kind fails as well.
        EXPECT_EQ(got ? show(*got) : refused(got.error().message, http_status_of(got.error().kind)), c.expected);
    }
}

// An absent value shows as null and an empty one as "", so the two cannot be mistaken for each
// other.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A body that does not mention "enabled" switches the connector on. Once the key is there it must
// be a real boolean: "false", 0 and null are refused, because guessing from them could switch the
// wrong way.
TEST(McpsBodies, Toggle) {
    expect_bodies(parse_toggle,
                  [](const ToggleChoice& c) {
                      return Json{{"enabled", c.enabled}};
                  },
                  {
                      {"off", R"({"enabled":false})", {{"enabled", false}}},
                      {"on", R"({"enabled":true})", {{"enabled", true}}},
                      {"left out: on", R"({"other":1})", {{"enabled", true}}},
                      {"null", R"({"enabled":null})", refused(BAD_KIND)},
                      {"text", R"({"enabled":"false"})", refused(BAD_KIND)},
                      {"number", R"({"enabled":0})", refused(BAD_KIND)},
                      {"empty object", "{}", refused("No data")},
                      {"no body", "", refused("No data")},
                      {"not an object", "[true]", refused(BAD_BODY)},
                  });
}

TEST(McpsBodies, OlderEditorServer) {
    // Writes a field only if it was set, so "not sent" and "sent empty" give different records.
    // The editor needs that difference: an absent field is left alone, an empty one is a value to
    // judge.
    auto show = [](const ServerEdit& e) {
        Json j = Json::object();
        if (e.description) j["description"] = *e.description;
        if (e.browser) j["browser"] = *e.browser;
        if (e.folders) j["folders"] = *e.folders;
        return j;
    };
    expect_bodies(parse_server_edit, show,
                  {
                      {"every field", R"({"description":"Notes","browser":"firefox","folders":["~/a","~/b"]})",
                       Json::parse(R"({"description":"Notes","browser":"firefox","folders":["~/a","~/b"]})")},
                      {"empty texts and list (the editor says what it refuses)",
                       R"({"description":"","browser":"","folders":[]})",
                       Json::parse(R"({"description":"","browser":"","folders":[]})")},
                      {"other keys only", R"({"other":1})", Json::object()},
                      {"description null", R"({"description":null})", refused(BAD_KIND)},
                      {"description a number", R"({"description":5})", refused(BAD_KIND)},
                      {"browser null", R"({"browser":null})", refused(BAD_KIND)},
                      {"browser a list", R"({"browser":["firefox"]})", refused(BAD_KIND)},
                      {"folders as text", R"({"folders":"~/a"})", refused(BAD_KIND)},
                      {"folders null", R"({"folders":null})", refused(BAD_KIND)},
                      {"a folder not text", R"({"folders":["~/a",1]})", refused(BAD_KIND)},
                      {"empty object", "{}", refused("No data")},
                      {"no body", "", refused("No data")},
                      {"not an object", R"(["~/a"])", refused(BAD_BODY)},
                  });
}

// Null counts as missing for the two ids, which are required, and as an empty text for the reason,
// which is not. A value of the wrong kind is refused for all three.
TEST(McpsBodies, Assignment) {
    auto show = [](const McpAssignment& a) {
        return Json{{"user_id", a.user_id}, {"mcp_id", a.mcp_id}, {"reason", a.reason}};
    };
    const std::string required = "user_id et mcp_id requis";
    expect_bodies(parse_assignment, show,
                  {
                      {"every field",
                       R"({"user_id":"u1","mcp_id":"gmail","reason":"équipe"})",
                       {{"user_id", "u1"}, {"mcp_id", "gmail"}, {"reason", "équipe"}}},
                      {"no reason",
                       R"({"user_id":"u1","mcp_id":"gmail"})",
                       {{"user_id", "u1"}, {"mcp_id", "gmail"}, {"reason", ""}}},
                      {"reason null",
                       R"({"user_id":"u1","mcp_id":"gmail","reason":null})",
                       {{"user_id", "u1"}, {"mcp_id", "gmail"}, {"reason", ""}}},
                      {"user_id left out", R"({"mcp_id":"gmail"})", refused(required)},
                      {"user_id null", R"({"user_id":null,"mcp_id":"gmail"})", refused(required)},
                      {"user_id empty", R"({"user_id":"","mcp_id":"gmail"})", refused(required)},
                      {"mcp_id empty", R"({"user_id":"u1","mcp_id":""})", refused(required)},
                      {"user_id a number", R"({"user_id":7,"mcp_id":"gmail"})", refused(BAD_KIND)},
                      {"mcp_id a list", R"({"user_id":"u1","mcp_id":["gmail"]})", refused(BAD_KIND)},
                      {"reason a number", R"({"user_id":"u1","mcp_id":"gmail","reason":1})", refused(BAD_KIND)},
                      // Both ids are read before either is required; the reason after.
                      {"mcp_id of the wrong kind, user_id empty", R"({"user_id":"","mcp_id":5})", refused(BAD_KIND)},
                      {"ids missing, reason of the wrong kind", R"({"reason":5})", refused(required)},
                      {"no body", "", refused(required)},
                      {"not an object", R"(["u1","gmail"])", refused(BAD_BODY)},
                  });
}

TEST(McpsBodies, CustomConnector) {
    auto show = [](const CustomConnectorForm& f) {
        return Json{{"name", f.name},
                    {"command", f.command},
                    {"args", f.args},
                    {"env", f.env},
                    {"custom_params", f.custom_params},
                    {"description", f.description},
                    {"config_hint", opt(f.config_hint)},
                    {"required_api_key", opt(f.required_api_key)},
                    {"auth_type", opt(f.auth_type)}};
    };
    // The record of the smallest accepted body, with the given changes laid over it. A case then
    // writes down only what differs; record("{}") is the plain form with nothing but name and
    // command.
    auto record = [](const char* changes) {
        Json r = {{"name", "X"},
                  {"command", "npx"},
                  {"args", Json::array()},
                  {"env", Json::object()},
                  {"custom_params", Json::array()},
                  {"description", ""},
                  {"config_hint", nullptr},
                  {"required_api_key", nullptr},
                  {"auth_type", nullptr}};
        r.update(Json::parse(changes));
        return r;
    };
    // Far longer than any sensible name. The form must pass on all 5000 characters rather than cut
    // the name without a word.
    const std::string long_name(5000, 'n');
    // Name and command are trimmed, so a name of two spaces counts as missing. Arguments and
    // environment differ on numbers: 8080 among the arguments becomes the text "8080", while a
    // number as an environment value is refused. Null for a list or for env is the same as leaving
    // it out.
    expect_bodies(
        parse_custom_connector, show,
        {
            {"every field",
             R"({"name":" Coffre ","command":" npx ","args":["-y","vault",8080],"env":{"REGION":"eu"},
                 "custom_params":[{"env_var":"VAULT_TOKEN","type":"password","value":"s"}],"description":"d",
                 "config_hint":"h","required_api_key":"vault","auth_type":"api_key"})",
             record(R"({"name":"Coffre","args":["-y","vault","8080"],"env":{"REGION":"eu"},
                 "custom_params":[{"env_var":"VAULT_TOKEN","type":"password","value":"s"}],"description":"d",
                 "config_hint":"h","required_api_key":"vault","auth_type":"api_key"})")},
            {"name and command only", R"({"name":"X","command":"npx"})", record("{}")},
            {"lists and env null", R"({"name":"X","command":"npx","args":null,"env":null,"custom_params":null})",
             record("{}")},
            {"a long name is kept whole", R"({"name":")" + long_name + R"(","command":"npx"})",
             record((R"({"name":")" + long_name + R"("})").c_str())},
            {"name left out", R"({"command":"npx"})", refused("Name and command required")},
            {"name null", R"({"name":null,"command":"npx"})", refused("Name and command required")},
            {"name blank", R"({"name":"  ","command":"npx"})", refused("Name and command required")},
            {"command empty", R"({"name":"X","command":""})", refused("Name and command required")},
            {"name a number", R"({"name":5,"command":"npx"})", refused(BAD_KIND)},
            {"command a list", R"({"name":"X","command":["npx"]})", refused(BAD_KIND)},
            {"tab in name", R"({"name":"A\tB","command":"npx"})", refused(CONTROL_IN_NAME)},
            {"command not allowed", R"({"name":"X","command":"bash"})",
             refused("Commande non autorisee: bash. Autorisees: " + ALLOWED_COMMANDS)},
            {"args as text", R"({"name":"X","command":"npx","args":"-y x"})", refused("args doit etre une liste")},
            {"forbidden argument", R"({"name":"X","command":"npx","args":["a&b"]})",
             refused("Argument invalide (caracteres interdits): a&b")},
            {"env a list", R"({"name":"X","command":"npx","env":[]})", refused("env doit etre un dictionnaire")},
            {"env value a number", R"({"name":"X","command":"npx","env":{"PORT":1}})",
             refused("Valeur de PORT doit etre une chaine")},
            {"parameters not a list", R"({"name":"X","command":"npx","custom_params":{}})",
             refused("custom_params doit etre une liste")},
            {"parameter variable refused", R"({"name":"X","command":"npx","custom_params":[{"env_var":"PATH"}]})",
             refused("Variable systeme interdite: PATH")},
            {"description a number", R"({"name":"X","command":"npx","description":5})", refused(BAD_KIND)},
            {"config_hint a number", R"({"name":"X","command":"npx","config_hint":5})", refused(BAD_KIND)},
            {"required_api_key a list", R"({"name":"X","command":"npx","required_api_key":[]})", refused(BAD_KIND)},
            {"auth_type a boolean", R"({"name":"X","command":"npx","auth_type":true})", refused(BAD_KIND)},
            // The first fault in the route's order answers.
            {"name before command", R"({"name":"A\nB","command":"bash"})", refused(CONTROL_IN_NAME)},
            {"command before env", R"({"name":"X","command":"bash","env":5})",
             refused("Commande non autorisee: bash. Autorisees: " + ALLOWED_COMMANDS)},
            {"launch before texts", R"({"name":"X","command":"npx","description":5,"args":"a"})",
             refused("args doit etre une liste")},
            {"empty object", "{}", refused("No data")},
            {"no body", "", refused("No data")},
            {"not an object", R"([{"name":"X","command":"npx"}])", refused(BAD_BODY)},
        });
}

TEST(McpsBodies, CustomConnectorEdit) {
    // The entry being edited. Its command is what arguments sent alone are checked with, and its
    // environment supplies the value behind a mask.
    MCPConfig stored = MCPConfig::from_dict({{"id", "vault"},
                                             {"name", "Coffre"},
                                             {"command", "npx"},
                                             {"args", {"-y", "vault"}},
                                             {"env", {{"VAULT_TOKEN", "t0k"}, {"REGION", "eu"}}}});
    // The parameters show only when sent.
    auto show = [](const CustomConnectorEdit& e) {
        Json j{{"fields", e.fields}};
        if (e.custom_params) j["custom_params"] = *e.custom_params;
        return j;
    };
    auto fields = [](const std::string& text) { return Json{{"fields", Json::parse(text)}}; };
    auto with_params = [](const std::string& params) {
        return Json{{"fields", Json::object()}, {"custom_params", Json::parse(params)}};
    };
    const std::string mask = MASKED_SECRET;
    // In the masked case VAULT_TOKEN comes in as the mask and leaves as the stored "t0k", while
    // REGION changes from "eu" to "fr". Null has two meanings: for the command it is passed on,
    // for env the key is removed from the fields. Arguments are checked even if the same body
    // empties the command, since they would be stored for a later one.
    const std::vector<BodyCase> known = {
        {"a text", R"({"description":"d"})", fields(R"({"description":"d"})")},
        // The registry keeps a field of another kind out; the route passes it on as sent.
        {"a name of another kind", R"({"name":5})", fields(R"({"name":5})")},
        {"a command kept as sent, checked trimmed", R"({"command":" npx "})", fields(R"({"command":" npx "})")},
        {"command null: the arguments alone", R"({"command":null})", fields(R"({"command":null})")},
        {"command and arguments", R"({"command":"uvx","args":["pkg"]})", fields(R"({"command":"uvx","args":["pkg"]})")},
        {"masked values keep the stored ones", R"({"env":{"VAULT_TOKEN":")" + mask + R"(","REGION":"fr"}})",
         fields(R"({"env":{"VAULT_TOKEN":"t0k","REGION":"fr"}})")},
        {"env null is not sent on", R"({"env":null})", fields("{}")},
        {"env emptied", R"({"env":{}})", fields(R"({"env":{}})")},
        {"parameters", R"({"custom_params":[{"env_var":"VAULT_USER","value":"ana"}]})",
         with_params(R"([{"env_var":"VAULT_USER","value":"ana"}])")},
        {"parameters null: all dropped", R"({"custom_params":null})", with_params("null")},
        {"command not allowed", R"({"command":"bash"})",
         refused("Commande non autorisee: bash. Autorisees: " + ALLOWED_COMMANDS)},
        {"command a number", R"({"command":5})", refused(BAD_KIND)},
        {"arguments checked with the stored command", R"({"args":["a;b"]})",
         refused("Argument invalide (caracteres interdits): a;b")},
        {"arguments as text", R"({"args":"a"})", refused("args doit etre une liste")},
        {"arguments kept with an emptied command", R"({"command":"","args":["a|b"]})",
         refused("Argument invalide (caracteres interdits): a|b")},
        {"env a number", R"({"env":5})", refused("env doit etre un dictionnaire")},
        {"env variable refused", R"({"env":{"LD_PRELOAD":"x"}})", refused("Variable systeme interdite: LD_PRELOAD")},
        {"parameters not a list", R"({"custom_params":5})", refused("custom_params doit etre une liste")},
        {"parameter variable refused", R"({"custom_params":[{"env_var":"BASH_ENV"}]})",
         refused("Variable systeme interdite: BASH_ENV")},
        {"command before env", R"({"command":"bash","env":5})",
         refused("Commande non autorisee: bash. Autorisees: " + ALLOWED_COMMANDS)},
        {"empty object", "{}", refused("No data")},
        {"no body", "", refused("No data")},
        {"not an object", R"(["name"])", refused(BAD_BODY)},
    };
    // The same parser is run twice, with the stored entry and then without one, as the route calls
    // it for an id that the registry does not know.
    expect_bodies([&](const Json& b) { return parse_custom_edit(b, &stored); }, show, known);
    // With no stored entry there is nothing to replace a mask with, so it stays a mask. Parameters
    // cannot be merged at all and give 404, but the environment is checked first, so a forbidden
    // variable in the same body is reported before the unknown connector.
    expect_bodies([](const Json& b) { return parse_custom_edit(b, nullptr); }, show,
                  {
                      {"a text: the registry says it is unknown", R"({"name":"X"})", fields(R"({"name":"X"})")},
                      {"arguments without a command", R"({"args":["a`b"]})",
                       refused("Argument invalide (caracteres interdits): a`b")},
                      {"a mask stays a mask", R"({"env":{"VAULT_TOKEN":")" + mask + R"("}})",
                       fields(R"({"env":{"VAULT_TOKEN":")" + mask + R"("}})")},
                      {"parameters of an unknown connector", R"({"custom_params":[]})", refused("MCP not found", 404)},
                      {"env checked before", R"({"env":{"PATH":"/x"},"custom_params":[]})",
                       refused("Variable systeme interdite: PATH")},
                  });
}

TEST(McpsBodies, ConfigurationValues) {
    auto show = [](const ConfigValues& v) { return v.values; };
    // The values may sit under "values" or be the body itself. Only an object under that key
    // counts as a wrapper: {"values":5} is read as one field that happens to be called "values".
    expect_bodies(parse_config_values, show,
                  {
                      {"under values", R"({"values":{"schema":"public"}})", Json::parse(R"({"schema":"public"})")},
                      {"the body itself", R"({"schema":"public","api_key":"k"})",
                       Json::parse(R"({"schema":"public","api_key":"k"})")},
                      {"values not an object: the body itself", R"({"values":5})", Json::parse(R"({"values":5})")},
                      {"empty object", "{}", refused("No data")},
                      {"no body", "", refused("No data")},
                      {"not an object", R"([{"schema":"x"}])", refused(BAD_BODY)},
                  });
}

// Leaving out "permissions" gives an empty set of flags, but null or a list is refused. In the
// case with three flags, "a" is a valid boolean and "b" is the first that is not, so "b" is named
// and "c" is not mentioned.
TEST(McpsBodies, Permissions) {
    auto show = [](const PermissionsEdit& p) { return p.permissions; };
    expect_bodies(
        parse_permissions, show,
        {
            {"flags", R"({"permissions":{"allow_write":false,"allow_delete":true}})",
             Json::parse(R"({"allow_write":false,"allow_delete":true})")},
            {"none", R"({"permissions":{}})", Json::object()},
            {"left out: none", R"({"other":1})", Json::object()},
            {"null", R"({"permissions":null})", refused(BAD_KIND)},
            {"a list", R"({"permissions":["allow_write"]})", refused(BAD_KIND)},
            {"a flag as a number", R"({"permissions":{"allow_write":1}})", refused("Permission invalide: allow_write")},
            {"the first bad flag", R"({"permissions":{"a":true,"b":"yes","c":null}})",
             refused("Permission invalide: b")},
            {"empty object", "{}", refused("No data")},
            {"no body", "", refused("No data")},
            {"not an object", "[]", refused(BAD_BODY)},
        });
}

// Unlike most of these bodies, this one may be missing or empty. The name is then "", and the
// route makes up its own, as the "(copie)" check above shows.
TEST(McpsBodies, Duplicate) {
    auto show = [](const DuplicateRequest& d) { return Json{{"name", d.name}}; };
    expect_bodies(parse_duplicate, show,
                  {
                      {"a name, trimmed", R"({"name":" Copie "})", {{"name", "Copie"}}},
                      {"no name", "{}", {{"name", ""}}},
                      {"name null", R"({"name":null})", {{"name", ""}}},
                      {"no body", "", {{"name", ""}}},
                      {"name a number", R"({"name":5})", refused(BAD_KIND)},
                      {"line break in name", R"({"name":"A\nB"})", refused(CONTROL_IN_NAME)},
                      {"not an object", R"(["Copie"])", refused(BAD_BODY)},
                  });
}

TEST(McpsBodies, PastedServer) {
    auto show = [](const PastedServer& p) {
        return Json{{"name", p.name}, {"command", p.command}, {"args", p.args}, {"env", p.env}};
    };
    // The expected record in the order in which a reader thinks of a launch: name, command,
    // arguments, environment. The environment is empty unless given.
    auto pasted = [](const char* name, const char* command, Json args, Json env = Json::object()) {
        return Json{{"name", name}, {"command", command}, {"args", std::move(args)}, {"env", std::move(env)}};
    };
    // The name given wins; otherwise the package argument supplies one after its scope, its server
    // prefix or its "-mcp" ending is dropped, so "notes-mcp" gives "notes". "mcp-server-" leaves
    // nothing, and then the command, "npx", is the name. The launch is checked before the name, so
    // a forbidden command is reported even if the name is of the wrong kind.
    expect_bodies(
        parse_pasted_server, show,
        {
            {"named after its package",
             R"({"config":{"command":"npx","args":["-y","@modelcontextprotocol/server-memory"]}})",
             pasted("memory", "npx", {"-y", "@modelcontextprotocol/server-memory"})},
            {"a suffix dropped", R"({"config":{"command":"npx","args":["-y","notes-mcp"],"env":{"A":"1"}}})",
             pasted("notes", "npx", {"-y", "notes-mcp"}, {{"A", "1"}})},
            {"a name given, trimmed", R"({"name":" Mine ","config":{"command":" uvx ","args":["x"]}})",
             pasted("Mine", "uvx", {"x"})},
            {"no arguments: the command", R"({"config":{"command":"uvx","env":null}})",
             pasted("uvx", "uvx", Json::array())},
            {"nothing left of the package: the command", R"({"config":{"command":"npx","args":["mcp-server-"]}})",
             pasted("npx", "npx", {"mcp-server-"})},
            {"no body", "", refused("No data")},
            {"no config", R"({"name":"x"})", refused("Config JSON invalide")},
            {"config null", R"({"config":null})", refused("Config JSON invalide")},
            {"config as text", R"({"config":"npx"})", refused("Config JSON invalide")},
            {"no command", R"({"config":{"args":["x"]}})", refused("Champ 'command' requis dans le JSON")},
            {"blank command", R"({"config":{"command":"  "}})", refused("Champ 'command' requis dans le JSON")},
            {"command a number", R"({"config":{"command":5}})", refused(BAD_KIND)},
            {"command not allowed", R"({"config":{"command":"docker"}})",
             refused("Commande non autorisee: docker. Autorisees: " + ALLOWED_COMMANDS)},
            {"arguments as text", R"({"config":{"command":"npx","args":"x"}})", refused("args doit etre une liste")},
            {"forbidden argument", R"J({"config":{"command":"npx","args":["$(id)"]}})J",
             refused("Argument invalide (caracteres interdits): $(id)")},
            {"env as text", R"({"config":{"command":"npx","env":"A=1"}})", refused("env doit etre un dictionnaire")},
            {"env variable refused", R"({"config":{"command":"npx","env":{"NODE_OPTIONS":"x"}}})",
             refused("Variable systeme interdite: NODE_OPTIONS")},
            {"name a number", R"({"name":5,"config":{"command":"npx"}})", refused(BAD_KIND)},
            {"tab in the name given", R"({"name":"A\tB","config":{"command":"npx"}})", refused(CONTROL_IN_NAME)},
            {"escape in the package's name", R"({"config":{"command":"npx","args":["x\u001by"]}})",
             refused(CONTROL_IN_NAME)},
            {"launch before name", R"({"name":5,"config":{"command":"docker"}})",
             refused("Commande non autorisee: docker. Autorisees: " + ALLOWED_COMMANDS)},
            {"not an object", R"([{"config":{}}])", refused(BAD_BODY)},
        });
}

// The keys are passed on as sent, repeats included, and entries that are not text are dropped. An
// empty list is refused as no choice, but [5] is a list with something in it: it is accepted and
// ends up empty.
TEST(McpsBodies, DesktopImportChoice) {
    auto show = [](const DesktopImportChoice& c) { return Json(c.ids); };
    const std::string none = "Aucun MCP sélectionné";
    expect_bodies(parse_desktop_import, show,
                  {
                      {"keys", R"({"mcp_ids":["notes","memory"]})", Json::parse(R"(["notes","memory"])")},
                      {"entries not text passed over", R"({"mcp_ids":["a",5,null,"a"]})", Json::parse(R"(["a","a"])")},
                      {"nothing but entries not text", R"({"mcp_ids":[5]})", Json::array()},
                      {"an empty list", R"({"mcp_ids":[]})", refused(none)},
                      {"null", R"({"mcp_ids":null})", refused(none)},
                      {"a key as text", R"({"mcp_ids":"notes"})", refused(none)},
                      {"left out", "{}", refused(none)},
                      {"no body", "", refused(none)},
                      {"not an object", R"(["notes"])", refused(BAD_BODY)},
                  });
}

// Here the result is a set: "memory" sent twice appears once, and the order is alphabetical. No
// body means that nothing was chosen, which is a valid answer during setup, while null or a text
// in place of the list is refused.
TEST(McpsBodies, SetupChoice) {
    auto show = [](const SetupChoice& c) { return Json(c.mcps); };
    expect_bodies(parse_setup_choice, show,
                  {
                      {"sorted, each once, texts only", R"({"mcps":["memory","gmail","memory",5]})",
                       Json::parse(R"(["gmail","memory"])")},
                      {"none chosen", R"({"mcps":[]})", Json::array()},
                      {"left out", "{}", Json::array()},
                      {"no body", "", Json::array()},
                      {"null", R"({"mcps":null})", refused(BAD_KIND)},
                      {"as text", R"({"mcps":"memory"})", refused(BAD_KIND)},
                      {"not an object", R"(["memory"])", refused(BAD_BODY)},
                  });
}

// ---- sign-in flows

class SignInTest : public McpsRoutesTest {
protected:
    void SetUp() override {
        McpsRoutesTest::SetUp();
        ms.start();
        google.start();
        env.set("ORBELO_MS_LOGIN_BASE_URL", ms.url());
        // One fake plays three Google services, so its address is given for the token, account and
        // API addresses alike.
        env.set("ORBELO_GOOGLE_OAUTH_BASE_URL", google.url());
        env.set("ORBELO_GOOGLE_ACCOUNTS_BASE_URL", google.url());
        env.set("ORBELO_GOOGLE_API_BASE_URL", google.url());
        // The browser: a stand-in xdg-open that records the address and follows it.
        log = dir / "opened.txt";
        // The script appends the address to the log before opening it, so the log shows what was
        // asked even if the page fails. urlopen follows redirects, which carries it from the
        // provider's page to the program's own receiver with the code, as a browser would. Its
        // errors are swallowed; the tests judge by the files that result.
        auto opener =
            dir.write("bin/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + log.string() +
                                          "'\nexec python3 -c 'import sys,urllib.request\ntry: "
                                          "urllib.request.urlopen(sys.argv[1], timeout=20).read()\nexcept Exception: "
                                          "pass' \"$1\"\n");
        fs::permissions(opener, fs::perms::owner_all);
    }

    // Waits, with a generous bound, until `done` holds.
    template <class F>
    bool eventually(F done) {
        // Needed because the browser runs as a separate process: the request that starts a sign-in
        // returns before the sign-in is over.
        return orbelo::test::wait_until(done);
    }

    orbelo::test::FakeMicrosoftIdentity ms;
    orbelo::test::FakeGoogleIdentity google;
    fs::path log;
};

TEST_F(SignInTest, DeviceCodePendingSlowDownThenSuccess) {
    start();
    // The answers the fake gives to successive token requests. Counted in seconds from the start:
    // a poll at 0 asks nothing, 5 gets "pending", 10 gets "slow_down" and widens the interval from
    // 5 to 10, 15 is too early and asks nothing, 20 gets "success".
    ms.script({"pending", "slow_down", "success"});
    auto s = http("POST", "/api/mcps/outlook/auth");
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.json["device_code"], "ABCD-EFGH");
    EXPECT_EQ(s.json["url"], "https://microsoft.com/devicelogin");
    EXPECT_EQ(s.json["poll"], true);

    // Before the interval has passed nothing is asked of Microsoft.
    EXPECT_EQ(http("POST", "/api/mcps/outlook/auth/poll").json["status"], "pending");
    EXPECT_EQ(ms.token_polls(), 0);
    clock = clock + 5;
    EXPECT_EQ(http("POST", "/api/mcps/outlook/auth/poll").json["status"], "pending");
    clock = clock + 5;
    EXPECT_EQ(http("POST", "/api/mcps/outlook/auth/poll").json["status"], "pending");  // slow_down
    EXPECT_EQ(ms.token_polls(), 2);
    clock = clock + 5;  // the interval grew to 10 s
    EXPECT_EQ(http("POST", "/api/mcps/outlook/auth/poll").json["status"], "pending");
    EXPECT_EQ(ms.token_polls(), 2);
    clock = clock + 5;
    auto ok = http("POST", "/api/mcps/outlook/auth/poll");
    EXPECT_EQ(ok.json["status"], "success");
    EXPECT_EQ(ok.json["message"], "Authentification reussie");
    // The finished flow was removed, so a further poll finds nothing to follow and must not ask
    // Microsoft again.
    auto again = http("POST", "/api/mcps/outlook/auth/poll");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.json["message"], "Aucun flow en cours");

    // The token file: owner-only, tokens encrypted.
    fs::path file = home / ".orbelo/ms365_token.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the nine permission bits and drops the file type, which stat returns in the
    // same field. 0600 lets the owner read and write, and nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    std::string text = read_file(file).value_or("");
    EXPECT_EQ(text.find("m-access"), std::string::npos);
    Json stored = Json::parse(text);
    EXPECT_TRUE(stored.contains("expires_at"));
    // Reads the file back through the program's own loader. Together with the text search above,
    // this shows that the token was encrypted and that it can still be recovered.
    EXPECT_EQ(load_ms365_token().value_or(""), "m-access");
}

TEST_F(SignInTest, DeviceCodeDeclinedExpiredAndErrors) {
    start();
    ms.script({"declined"});
    ASSERT_EQ(http("POST", "/api/mcps/outlook-graph/auth").status, 200);
    // The first token request is due after five seconds; without this step the poll would answer
    // "pending" and the scripted refusal would not be fetched.
    clock = clock + 5;
    auto d = http("POST", "/api/mcps/outlook-graph/auth/poll");
    EXPECT_EQ(d.json["status"], "declined");
    EXPECT_EQ(d.json["message"], "Authentification refusee");

    ms.script({"expired"});
    ASSERT_EQ(http("POST", "/api/mcps/outlook/auth").status, 200);
    clock = clock + 5;
    // Here Microsoft says that the code has expired. The next part reaches the same end by the
    // clock alone, and has a different message.
    EXPECT_EQ(http("POST", "/api/mcps/outlook/auth/poll").json["message"], "Code expire");

    // Past its end the flow is dropped without a network call.
    ms.expires_in = 30;
    ASSERT_EQ(http("POST", "/api/mcps/outlook/auth").status, 200);
    int polls = ms.token_polls();
    // One second past the 30 that the code lives. The poll count, noted just before, must stay the
    // same.
    clock = clock + 31;
    auto e = http("POST", "/api/mcps/outlook/auth/poll");
    EXPECT_EQ(e.json["status"], "expired");
    EXPECT_EQ(e.json["message"], "Code expire, veuillez reessayer");
    EXPECT_EQ(ms.token_polls(), polls);

    // Back to a long life, so that the next flow fails because of the provider's error and not
    // because of its age. That error's own text is passed on to the user.
    ms.expires_in = 900;
    ms.script({"bad"});
    ASSERT_EQ(http("POST", "/api/mcps/outlook/auth").status, 200);
    clock = clock + 5;
    EXPECT_EQ(http("POST", "/api/mcps/outlook/auth/poll").json["message"], "AADSTS7000218: client invalide");

    // The identity platform unreachable.
    env.set("ORBELO_MS_LOGIN_BASE_URL", "http://127.0.0.1:1");
    auto down = http("POST", "/api/mcps/outlook/auth");
    EXPECT_EQ(down.status, 500);
    EXPECT_EQ(down.json["error"], "Auth service error");
}

TEST_F(SignInTest, GmailBrowserFlowWritesTheSharedCredentials) {
    // The Google client as the key store holds it (from .env), never the environment.
    auto stored = std::make_shared<std::map<std::string, std::string>>();
    SignInOptions o;
    // The map is shared with the test and read at each call, so the client's id and secret can be
    // added while the server is running. An absent name gives nullopt, which the route reports as
    // a setup still to be done.
    o.google_setting = [stored](const std::string& name) -> std::optional<std::string> {
        auto it = stored->find(name);
        if (it == stored->end()) return std::nullopt;
        return it->second;
    };
    start(o);
    auto setup = http("POST", "/api/mcps/orbelo-gmail/auth");
    EXPECT_EQ(setup.status, 400);
    EXPECT_EQ(setup.json["needs_setup"], true);
    EXPECT_FALSE(fs::exists(log));

    (*stored)["GOOGLE_OAUTH_CLIENT_ID"] = google.client_id;
    (*stored)["GOOGLE_OAUTH_CLIENT_SECRET"] = google.client_secret;
    // The variables are still unset, so the id and secret used below can only have come from the
    // setting function.
    EXPECT_EQ(getenv("GOOGLE_OAUTH_CLIENT_ID"), nullptr);
    auto s = http("POST", "/api/mcps/orbelo-gmail/auth");
    ASSERT_EQ(s.status, 200) << s.body;
    // False tells the interface not to poll: this flow ends when the browser comes back to the
    // receiver, not through repeated questions as with a device code.
    EXPECT_EQ(s.json["poll"], false);
    fs::path creds = google_credentials_dir() / "ana@example.com.json";
    ASSERT_TRUE(eventually([&] { return fs::exists(creds); }));
    struct stat st {};
    ASSERT_EQ(::stat(creds.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    Json c = Json::parse(read_file(creds).value_or("{}"));
    // The fake builds its tokens from the code it handed out, "g-code-1". Finding that code in
    // both tokens ties the saved file to this very exchange.
    EXPECT_EQ(c["token"], "g-access-g-code-1");
    EXPECT_EQ(c["refresh_token"], "g-refresh-g-code-1");
    EXPECT_EQ(c["client_id"], google.client_id);
    EXPECT_EQ(c["scopes"].size(), 5u);
    EXPECT_EQ(c["token_uri"], google.url() + "/token");
    EXPECT_TRUE(c.contains("expiry"));
    std::string opened = read_file(log).value_or("");
    EXPECT_NE(opened.find("code_challenge_method=S256"), std::string::npos);
    // Google gives a refresh token for offline access, so without this parameter the sign-in would
    // last no longer than the first access token.
    EXPECT_NE(opened.find("access_type=offline"), std::string::npos);
}

TEST_F(SignInTest, GmailReceiverIgnoresStrayRequests) {
    // The browser is played by hand here, to send a stray request first.
    std::vector<std::string> opened;
    std::mutex m;
    SignInOptions o;
    // Called from a server thread while the test body reads the list, hence the mutex. Returning
    // true reports that a browser was opened, so the flow goes on and waits for its callback.
    o.open_browser = [&](const std::string& url) {
        std::lock_guard lock(m);
        opened.push_back(url);
        return true;
    };
    start(o);
    env.set("GOOGLE_OAUTH_CLIENT_ID", google.client_id);
    env.set("GOOGLE_OAUTH_CLIENT_SECRET", google.client_secret);
    ASSERT_EQ(http("POST", "/api/mcps/orbelo-gmail/auth").status, 200);
    std::string url;
    {
        std::lock_guard lock(m);
        ASSERT_EQ(opened.size(), 1u);
        url = opened[0];
    }
    auto q = parse_query(url.substr(url.find('?') + 1));
    std::string redirect, state;
    for (auto& [k, v] : q) {
        if (k == "redirect_uri") redirect = v;
        if (k == "state") state = v;
    }
    ASSERT_TRUE(redirect.starts_with("http://127.0.0.1:"));
    int port = std::stoi(redirect.substr(17));
    auto get = [&](const std::string& target) {
        auto r = orbelo::test::raw_http("127.0.0.1", port,
                                        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return r ? r->status : 0;
    };
    // Neither request may end the flow: browsers ask for an icon unprompted, and a callback with
    // another state does not belong to this sign-in. The receiver refuses both and keeps
    // listening, as the accepted callback below shows.
    EXPECT_EQ(get("/favicon.ico"), 404);
    EXPECT_EQ(get("/oauth2callback?state=forged&code=x"), 400);
    // Still waiting: the real callback goes through the fake's authorisation page.
    auto follow = orbelo::test::raw_http(
        "127.0.0.1", std::stoi(google.url().substr(17)),
        "GET " + url.substr(google.url().size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(follow);
    std::string location = follow->header("location");
    ASSERT_TRUE(location.starts_with(redirect));
    EXPECT_EQ(get(location.substr(location.find("/oauth2callback"))), 200);
    // Checked without waiting. The credentials have to be on disk by the time the receiver answers
    // 200, or the page would announce a success that could still fail.
    EXPECT_TRUE(fs::exists(google_credentials_dir() / "ana@example.com.json"));
}

TEST_F(SignInTest, OutlookBrowserFlowOnItsFixedPort) {
    SignInOptions o;
    // Outlook's redirect address uses a port set beforehand. A free one is chosen here so that the
    // test does not collide with a running copy of the program.
    o.outlook_port = orbelo::test::free_loopback_port();
    start(o);
    auto s = http("POST", "/api/mcps/orbelo-outlook/auth");
    ASSERT_EQ(s.status, 200) << s.body;
    ASSERT_TRUE(eventually([&] { return fs::exists(home / ".orbelo/ms365_token.json"); }));
    EXPECT_EQ(load_ms365_token().value_or(""), "m-access");
    // Waits because the switch may follow the token file. The condition also holds when the
    // registry has no such connector, since then there is nothing to switch on.
    EXPECT_TRUE(eventually([&] {
        auto m = registry->get_mcp("orbelo-outlook");
        return !m || m->enabled;  // switched on when the registry knows it
    }));
    std::string opened = read_file(log).value_or("");
    EXPECT_NE(opened.find("prompt=select_account"), std::string::npos);
    // The port appears in its percent-encoded form, as it stands inside the query string of the
    // provider's address.
    EXPECT_NE(opened.find("redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(o.outlook_port)),
              std::string::npos);
}

// The Gmail and Outlook sign-in receivers when something fails: Outlook's fixed port taken,
// the code exchange refused, the credentials that cannot be saved. Each failure says so on the
// page the browser lands on, or in the start answer, ends the flow (the receiver closes), leaves
// no credentials behind and never switches the connector on.
TEST_F(SignInTest, GmailAndOutlookReceiversFailures) {
    // What goes wrong in a case. The loop uses it to set up the obstacle and to decide whether a
    // browser page is expected at all.
    enum class Fault { port_taken, exchange_refused, not_saved };
    struct Case {
        const char* name;
        const char* id;
        Fault fault;
        int start_status;
        const char* says;  // on the callback page (HTML-escaped)
    };
    // The taken port must come first: the listener that holds it is released by the first case of
    // another kind and is not taken up again. That case also has no page text, because the start
    // itself fails before a browser opens.
    const Case cases[] = {
        {"Outlook's port taken", "orbelo-outlook", Fault::port_taken, 500, nullptr},
        {"Gmail's code refused", "orbelo-gmail", Fault::exchange_refused, 200, "Echec de l&#39;echange du code"},
        {"Outlook's code refused", "orbelo-outlook", Fault::exchange_refused, 200, "Echec de l&#39;echange du code"},
        {"Gmail's credentials not saved", "orbelo-gmail", Fault::not_saved, 200,
         "Impossible d&#39;enregistrer les identifiants"},
        {"Outlook's token not saved", "orbelo-outlook", Fault::not_saved, 200,
         "Impossible d&#39;enregistrer les identifiants"},
    };
    env.set("GOOGLE_OAUTH_CLIENT_ID", google.client_id);
    env.set("GOOGLE_OAUTH_CLIENT_SECRET", google.client_secret);
    std::vector<std::string> opened;
    std::mutex m;
    SignInOptions o;
    o.open_browser = [&](const std::string& url) {
        std::lock_guard lock(m);
        opened.push_back(url);
        return true;
    };
    // Outlook's fixed port, held by this test (as another program would) for the first case.
    auto holder = std::make_unique<orbelo::test::ClosingListener>();
    // Copied because the listener is destroyed during the loop, while the number is still needed
    // for the expected message.
    const int outlook_port = holder->port();
    o.outlook_port = outlook_port;
    // Both connectors listed and off, as the library installs them.
    dir.write("data/mcps.yaml",
              "mcps:\n"
              "  - {id: orbelo-gmail, name: Gmail, command: npx, enabled: false}\n"
              "  - {id: orbelo-outlook, name: Outlook, command: npx, enabled: false}\n");
    start(o);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool gmail = std::string(c.id) == "orbelo-gmail";
        if (c.fault != Fault::port_taken) holder.reset();
        {
            std::lock_guard lock(m);
            opened.clear();
        }
        // Both fakes are set in each round, so the refusal from one case does not carry over to
        // the next.
        google.refuse_code_exchange = ms.refuse_code_exchange = c.fault == Fault::exchange_refused;
        const fs::path gmail_creds = google_credentials_dir();
        const fs::path outlook_token = home / ".orbelo/ms365_token.json";
        std::error_code ec;
        // Removes what the previous case left, including the file or folder put in the way. The
        // form with an error code is used because the paths are often absent.
        fs::remove_all(gmail_creds.parent_path(), ec);
        fs::remove_all(outlook_token, ec);
        if (c.fault == Fault::not_saved) {
            // In the way: a file where the credentials folder goes, a folder where the token file goes.
            if (gmail) {
                fs::create_directories(gmail_creds.parent_path().parent_path());
                std::ofstream(gmail_creds.parent_path()) << "pas un dossier";
            } else {
                fs::create_directories(outlook_token);
            }
        }

        auto started = http("POST", std::string("/api/mcps/") + c.id + "/auth");
        ASSERT_EQ(started.status, c.start_status) << started.body;
        if (c.fault == Fault::port_taken) {
            EXPECT_EQ(started.json["error"], "Le port " + std::to_string(outlook_port) +
                                                 " est occupe (autre instance de Orbelo ou autre application). "
                                                 "Fermez-la puis reessayez.");
            std::lock_guard lock(m);
            // A browser sent to the provider would later be redirected to the other program that
            // holds the port, so the failure has to come before any page is opened.
            EXPECT_TRUE(opened.empty());
        } else {
            std::string url;
            {
                std::lock_guard lock(m);
                ASSERT_EQ(opened.size(), 1u);
                url = opened[0];
            }
            // The browser: the provider's page redirects to the receiver with a code.
            const std::string provider = gmail ? google.url() : ms.url();
            auto page = orbelo::test::raw_http(
                "127.0.0.1", std::stoi(provider.substr(provider.rfind(':') + 1)),
                "GET " + url.substr(provider.size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(page);
            const std::string location = page->header("location");
            const std::string after_host = location.substr(location.find("://") + 3);
            const auto slash = after_host.find_first_of("/?");
            const int port = std::stoi(after_host.substr(after_host.find(':') + 1));
            std::string target = slash == std::string::npos ? "/" : after_host.substr(slash);
            if (target.front() == '?') target = "/" + target;
            auto landed = orbelo::test::raw_http(
                "127.0.0.1", port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
            ASSERT_TRUE(landed);
            // The browser tab is where the user is looking, so the failure is told there, with an
            // error status and a text that names the step that went wrong.
            EXPECT_EQ(landed->status, 500);
            EXPECT_NE(landed->body.find(c.says), std::string::npos) << landed->body;
            // The flow is over: the receiver closes.
            EXPECT_TRUE(eventually([&] { return !orbelo::test::loopback_port_open(port); }))
                << "the receiver stayed open";
        }
        // Whether it is a regular file matters: in the "not saved" case a folder stands at this
        // path, put there by the test, and it is not a token. The Gmail check makes the same
        // allowance for the file that blocks its folder.
        EXPECT_FALSE(fs::exists(outlook_token) && fs::is_regular_file(outlook_token));
        EXPECT_FALSE(fs::is_directory(gmail_creds) && !fs::is_empty(gmail_creds));
        auto entry = registry->get_mcp(c.id);
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->enabled);
    }
}

TEST_F(SignInTest, GoogleWorkspaceSignsOutEarlierAccountsOnlyOnceSignedIn) {
    // A small connector server run by node that plays Google Workspace's own sign-in. Here the
    // connector, and not this program, receives the callback, so the route has to work through a
    // connector client.
    std::string stub = (orbelo::test::peers_dir() / "google_workspace_stub.mjs").string();
    ORBELO_REQUIRE_PREREQUISITE(fs::exists(orbelo::test::peers_dir() / "node_modules/@modelcontextprotocol/sdk"),
                                "tests/peers: npm ci");
    std::vector<std::string> opened;
    std::mutex m;
    SignInOptions o;
    o.open_browser = [&](const std::string& url) {
        std::lock_guard lock(m);
        opened.push_back(url);
        return true;
    };
    start(o);
    // The stub gets the fake's address and client id through its environment. The two custom
    // parameters make the connector count as configured; without an entry like this the route
    // answers needs_setup, as the last test shows.
    ASSERT_TRUE(registry->upsert_mcp(
        MCPConfig::from_dict({{"id", "google-workspace"},
                              {"name", "Google Workspace"},
                              {"command", "node"},
                              {"args", {stub}},
                              {"env", {{"GOOGLE_ACCOUNTS_URL", google.url()}, {"STUB_CLIENT_ID", google.client_id}}},
                              {"custom_params",
                               {{{"env_var", "GOOGLE_OAUTH_CLIENT_ID"}, {"value", google.client_id}},
                                {{"env_var", "GOOGLE_OAUTH_CLIENT_SECRET"}, {"type", "password"}, {"value", "s"}}}}}),
        UniqueProviderRule::skip));
    MCPClientOptions co;
    co.config_file = dir / "data/.orbelo-mcp.json";
    co.load_token = [](const std::string&) { return std::nullopt; };
    co.token_file_exists = [](const std::string&) { return false; };
    co.load_ms365_token = [] { return std::optional<std::string>(); };
    co.fernet_key = [] { return Result<std::string>("k"); };
    co.is_verified_builtin = [](const std::string&) { return false; };
    // Set after start(), which works because the route service reads this member at each call.
    // TearDown stops it once the server has gone.
    mcp_client = std::make_shared<MCPClient>(co);

    fs::path folder = google_credentials_dir();
    fs::create_directories(folder);
    // Two files from earlier use. Both must be gone after the new sign-in, but not before it: a
    // user who gives up halfway should still have the account that worked.
    std::ofstream(folder / "old@example.com.json") << "{}";
    std::ofstream(folder / "placeholder.json") << "{}";
    auto s = http("POST", "/api/mcps/google-workspace/auth");
    ASSERT_EQ(s.status, 200) << s.body;
    // The address comes from the connector's process, so it may arrive after the start request has
    // been answered.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(m);
        return !opened.empty();
    }));
    std::string url;
    {
        std::lock_guard lock(m);
        url = opened[0];
    }
    ASSERT_TRUE(url.starts_with(google.url() + "/o/oauth2/v2/auth?"));
    // Not signed in yet: the earlier account stays.
    EXPECT_TRUE(fs::exists(folder / "old@example.com.json"));

    // The user signs in: the fake's page redirects to the connector's own receiver.
    auto page = orbelo::test::raw_http(
        "127.0.0.1", std::stoi(google.url().substr(17)),
        "GET " + url.substr(google.url().size()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(page);
    std::string location = page->header("location");
    auto colon = location.find(':', 7);
    int port = std::stoi(location.substr(colon + 1));
    auto back = orbelo::test::raw_http("127.0.0.1", port,
                                       "GET " + location.substr(location.find('/', colon)) +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, 200);
    // The earlier files go one by one and the new one comes with the sign-in's end.
    EXPECT_TRUE(eventually([&] {
        return !fs::exists(folder / "old@example.com.json") && !fs::exists(folder / "placeholder.json") &&
               fs::exists(folder / "new@example.com.json");
    }));
    // The same three conditions as in the wait, stated one by one, so that a timeout shows which
    // file was the trouble.
    EXPECT_FALSE(fs::exists(folder / "old@example.com.json"));
    EXPECT_FALSE(fs::exists(folder / "placeholder.json"));
    EXPECT_TRUE(fs::exists(folder / "new@example.com.json"));
}

TEST_F(SignInTest, OtherIdsAndRemoteConnectors) {
    start();
    // An id that has no sign-in of its own is not an error: the answer is 200 with a flag that the
    // interface can show.
    auto soon = http("POST", "/api/mcps/something/auth");
    EXPECT_EQ(soon.status, 200);
    EXPECT_EQ(soon.json["coming_soon"], true);
    // A remote entry of the library goes through the OAuth flow of remote connectors.
    auto remote = http("POST", "/api/mcps/remote-docs/auth");
    EXPECT_EQ(remote.json["poll"], true) << remote.body;
    // Its poll follows that flow, not the device codes.
    auto status = http("POST", "/api/mcps/remote-docs/auth/poll");
    EXPECT_EQ(status.status, 200) << status.body;
    // "Aucun flow en cours" is the answer of the device-code poll for an id it does not know, as
    // the last check below shows with "nothing". Another message means that the poll went to the
    // remote flow.
    EXPECT_NE(status.json.value("message", ""), "Aucun flow en cours");
    auto gw = http("POST", "/api/mcps/google-workspace/auth");
    EXPECT_EQ(gw.status, 400);
    EXPECT_EQ(gw.json["needs_setup"], true);
    EXPECT_EQ(http("POST", "/api/mcps/nothing/auth/poll").json["message"], "Aucun flow en cours");
}

}  // namespace
}  // namespace orbelo::api
