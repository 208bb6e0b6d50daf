/*
 * Checks how connectors get from a library file and a backend table into the registry, and how
 * later changes to either source reach records already installed. The fixture builds a temporary
 * home with fake programs, a small YAML library and a fake backend holding one remote connector,
 * then a catalog that reads them through callbacks. Tests pass that catalog to a registry and
 * install, re-pin, scan or update through both. State lives in files under the temporary folder,
 * so a second catalog or registry built there sees what the first one saved. Sources must be
 * changed before the catalog that should read them is built or force-fetched.
 */
#include "connectors/mcp_catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"
#include "connector_test_env.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/token_stores.hpp"
#include "core/backend/supabase.hpp"
#include "fakes/fake_supabase.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::EnvGuard;
using test::FakeSupabase;
using test::TempDir;
using namespace std::chrono_literals;

// The entries take different install paths: a PyPI package, an npm package with extra arguments, a
// plain command with a prerequisite, a hint with nothing to launch, and a mail provider. One test
// edits this text by searching for `name: Notes` and the quoted `1.2.3`, so the first occurrence
// of each must stay the one in notes-npm.
const char* LIBRARY_YAML = R"(categories:
  email: Email
library:
  fetch:
    name: Lecture de pages web
    description: Récupère une page
    category: search
    package: mcp-server-fetch
    package_manager: pypi
    version: "2025.4.7"
  notes-npm:
    name: Notes
    category: notes
    package: "@acme/notes-mcp"
    version: "1.2.3"
    default_args: ["--read-only"]
  needs-docker:
    name: Docker
    command: npx
    args: ["-y", "docker-mcp"]
    prerequisites:
      - cmd: docker
        label: Docker Desktop
        install: apt install docker.io
  manual:
    name: Manuel
    config_hint: Installez-le à la main
  mail-b:
    name: Mail B
    command: npx
    args: ["-y", "mail-b"]
    categories: [email]
)";

// The catalog's callbacks capture the fixture and read its fields at call time. A test can
// therefore flip signed_in, backend_up or installed_programs after the catalog is built and the
// next call sees the new value.
class CatalogTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard env;
    FakeSupabase backend;
    bool signed_in = true;
    bool backend_up = true;
    // Answers the catalog's command_exists. Docker is left out, so needs-docker is refused until a
    // test inserts it.
    std::set<std::string> installed_programs = {"npx", "uvx"};
    // Read once per test and then frozen: cache ages are exact offsets from it, and a cache
    // written during the test has age 0.
    SystemTime now = std::chrono::system_clock::now();
    std::shared_ptr<ConnectorCatalog> catalog;

    void SetUp() override {
        test::shared_data_dir();
        env.set("HOME", dir.path().string());
        test::write_fake_program(dir, "npx");
        test::write_fake_program(dir, "uvx");
        test::write_fake_program(dir, "orbelo");
        // PATH is replaced, not extended, so a real npx or uvx on the machine cannot be found
        // through it.
        env.set("PATH", (dir / "bin").string());
        dir.write("defaults/mcp_library.yaml", LIBRARY_YAML);
        backend.start();
        // The null categories are deliberate: a fetch has to store them as an empty list, which
        // the cache test checks.
        backend.set_rows(CATALOG_TABLE, Json::array({{{"id", "remote-crm"},
                                                      {"name", "CRM distant"},
                                                      {"transport", "http"},
                                                      {"url", "https://crm.example.test/mcp"},
                                                      {"auth_type", "oauth"},
                                                      {"categories", nullptr},
                                                      {"version_counter", 1}}}));
        catalog = make_catalog();
    }

    // Each call gives a catalog with no memory copy yet, over the same library and cache files.
    // Tests use this to force a read from disk or backend that an already used catalog would
    // answer from memory.
    std::shared_ptr<ConnectorCatalog> make_catalog() {
        ConnectorCatalogOptions o;
        o.library_file = dir / "defaults/mcp_library.yaml";
        o.cache_file = dir / "data/mcp_catalog_cache.json";
        o.client = [this]() -> std::shared_ptr<const SupabaseClient> {
            // A client still exists when the backend is down, but it points away from the fake
            // one. The catalog thus meets a failing request, not a missing client, and the fake
            // backend never counts that request.
            if (!backend_up) return std::make_shared<SupabaseClient>("http://127.0.0.1:9", "k", SupabaseTimeouts{});
            return std::make_shared<SupabaseClient>(backend.url(), backend.anon_key());
        };
        o.signed_in = [this] { return signed_in; };
        o.command_exists = [this](const std::string& c) { return installed_programs.count(c) > 0; };
        o.now = [this] { return now; };
        return std::make_shared<ConnectorCatalog>(o);
    }

    // The options hold the catalog pointer as it is at the time of the call. A test that replaces
    // `catalog` has to call this again afterwards, or its registry keeps the old one.
    MCPRegistryOptions registry_options() {
        MCPRegistryOptions o;
        o.mcps_file = dir / "data/mcps.yaml";
        o.mcp_json_file = dir / "root/.orbelo-mcp.json";
        o.defaults_dir = dir / "defaults";
        o.platform = "windows";
        o.builtins = builtin_mcps(dir / "data", dir / "bin/orbelo");
        o.library = catalog;
        o.provider_lookup = [](const std::string&) { return std::optional<APIProvider>(); };
        o.revoke_token = [](const std::string& id) { return revoke_token(id); };
        return o;
    }

    // The time is taken as text and written unchanged, so the caller decides both its value and
    // its format. The connector map goes under `catalog`, beside the two underscore keys.
    void write_cache(const std::string& fetched_at, const Json& map) {
        dir.write("data/mcp_catalog_cache.json",
                  Json{{"_fetched_at", fetched_at}, {"_version", 1}, {"catalog", map}}.dump(2));
    }

    // Counts only requests whose path names the catalog table; anything else the client sends to
    // the fake backend is ignored.
    std::size_t catalog_requests() {
        std::size_t n = 0;
        for (const auto& r : backend.requests())
            if (r.path.find(CATALOG_TABLE) != std::string::npos) ++n;
        return n;
    }
};

TEST_F(CatalogTest, CacheAgeDecidesBetweenCacheAndBackend) {
    // The cached id differs from the backend's remote-crm, so the id that comes back tells which
    // source answered.
    const Json cached = {{"cached-one", {{"name", "En cache"}, {"command", "npx"}}}};
    struct Case {
        const char* what;
        std::optional<std::chrono::hours> age;  // no cache file when empty
        bool signed_in, backend_up, force;
        const char* expected_id;  // nullptr: empty catalog
        bool reaches_backend;
    };
    // The rows at 23 h and 25 h bracket the age limit. Past it, a cache is still used when the
    // backend fails or nobody is signed in; only a missing file leaves the map empty.
    const Case cases[] = {
        {"23 h old: cache, no network", 23h, true, true, false, "cached-one", false},
        {"25 h old, backend down: stale cache", 25h, true, false, false, "cached-one", true},
        {"25 h old, backend up: fetched", 25h, true, true, false, "remote-crm", true},
        {"25 h old, nobody signed in: stale cache", 25h, false, true, false, "cached-one", false},
        {"no file, nobody signed in: empty", std::nullopt, false, true, false, nullptr, false},
        {"fresh but forced: fetched", 1h, true, true, true, "remote-crm", true},
        {"future time: treated as fresh", -1h, true, true, false, "cached-one", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A case that fetches leaves a new cache file behind. Without this removal the case with
        // no file would find one.
        std::filesystem::remove(dir / "data/mcp_catalog_cache.json");
        // The age is subtracted, so 25h gives a time in the past and -1h gives one an hour ahead
        // of `now`.
        if (c.age) write_cache(iso_utc(now - *c.age), cached);
        signed_in = c.signed_in;
        backend_up = c.backend_up;
        backend.clear_requests();
        // A new catalog per case, since one that had already answered would serve its memory copy
        // and hide the file just written.
        auto fresh_catalog = make_catalog();
        Json got = fresh_catalog->fetch_catalog(c.force);
        if (c.expected_id) {
            EXPECT_TRUE(got.contains(c.expected_id)) << got.dump();
            EXPECT_EQ(got.size(), 1u);
        } else {
            EXPECT_TRUE(got.empty()) << got.dump();
        }
        // With the backend down the request goes to another address, so the fake has nothing to
        // count and reaches_backend cannot be checked.
        if (c.backend_up) {
            EXPECT_EQ(catalog_requests() > 0, c.reaches_backend);
        }
        // The memory copy answers the second read without any request.
        backend.clear_requests();
        EXPECT_EQ(fresh_catalog->fetch_catalog(false), got);
        EXPECT_EQ(catalog_requests(), 0u);
    }
    // A fetch rewrites the cache: null lists become empty ones, the time is now.
    signed_in = backend_up = true;
    make_catalog()->fetch_catalog(true);
    // This catalog comes from SetUp and has fetched nothing here; another instance did the fetch.
    // The state it reports therefore comes from the shared cache file.
    auto state = catalog->cache_state();
    EXPECT_TRUE(state.exists);
    EXPECT_TRUE(state.fresh);
    EXPECT_EQ(state.age_seconds, 0);
    EXPECT_EQ(state.count, 1u);
    auto stored = Json::parse(test::read_text(dir / "data/mcp_catalog_cache.json"));
    EXPECT_EQ(stored["_version"], 1);
    EXPECT_EQ(stored["catalog"]["remote-crm"]["categories"], Json::array());
    // The id becomes the key of the map and is taken out of the entry itself.
    EXPECT_FALSE(stored["catalog"]["remote-crm"].contains("id"));
}

TEST_F(CatalogTest, BadCacheFilesAndBadRowsGiveEmptyOrPartialMaps) {
    // In order: empty, cut short, not an object, a catalog of the wrong kind, a time of the wrong
    // kind, and a time that is text but no date.
    const char* files[] = {"",
                           "{",
                           "[]",
                           "{\"catalog\": 3}",
                           "{\"_fetched_at\": 12, \"catalog\": {}}",
                           "{\"_fetched_at\": \"pas une date\", \"catalog\": {\"x\": {}}}"};
    // Signed out, the catalog cannot fall back on the backend, so the result depends on the
    // damaged file alone.
    signed_in = false;
    for (const char* text : files) {
        SCOPED_TRACE(text);
        dir.write("data/mcp_catalog_cache.json", text);
        Json got = make_catalog()->fetch_catalog(false);
        EXPECT_TRUE(got.is_object());
        // Only the last file holds an entry, `x`. Whether it is kept despite the unreadable time
        // is left open; the result just has to be an object.
        EXPECT_LE(got.size(), 1u);
        auto state = make_catalog()->cache_state();
        // A damaged file still counts as existing but not as fresh, so callers must not take
        // `exists` to mean usable.
        EXPECT_TRUE(state.exists);
        EXPECT_FALSE(state.fresh);
    }
    signed_in = true;
    // Four rows are dropped one by one without failing the fetch: a bare string, a row without id,
    // a numeric id, and an id with path characters. Only ok-one stays, with its null prerequisites
    // turned into an empty list.
    backend.set_rows(CATALOG_TABLE, Json::array({Json("texte"),
                                                 {{"name", "sans id"}},
                                                 {{"id", 42}},
                                                 {{"id", "../évasion"}},
                                                 {{"id", "ok-one"}, {"prerequisites", nullptr}}}));
    Json got = make_catalog()->fetch_catalog(true);
    ASSERT_EQ(got.size(), 1u) << got.dump();
    EXPECT_EQ(got["ok-one"]["prerequisites"], Json::array());
}

TEST_F(CatalogTest, InstallsFromLibraryCatalogAndTemplate) {
    MCPRegistry registry(registry_options());
    // npm: -y, the pinned package, then default_args; pypi: one pinned argument.
    auto notes = install_from_library(registry, *catalog, "notes-npm");
    ASSERT_TRUE(notes) << notes.error().message;
    EXPECT_EQ(notes->args, (std::vector<std::string>{"-y", "@acme/notes-mcp@1.2.3", "--read-only"}));
    EXPECT_EQ(notes->source, "library");
    EXPECT_EQ(notes->library_id, "notes-npm");
    auto fetch = install_from_library(registry, *catalog, "fetch");
    ASSERT_TRUE(fetch);
    EXPECT_EQ(fetch->args, (std::vector<std::string>{"mcp-server-fetch==2025.4.7"}));
    // Only the file name is compared, because the stored command may be a full path to the
    // program.
    EXPECT_EQ(std::filesystem::path(fetch->command).filename(), "uvx");

    // This id is not in the YAML library, so the install takes it from the backend's catalog, and
    // the record's source says so.
    auto remote = install_from_library(registry, *catalog, "remote-crm");
    ASSERT_TRUE(remote) << remote.error().message;
    EXPECT_EQ(remote->source, "catalog");
    EXPECT_EQ(remote->url, "https://crm.example.test/mcp");

    auto unknown = install_from_library(registry, *catalog, "absent");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message, MCP_NOT_IN_LIBRARY);
    // The entry has neither command nor package. The refusal carries its config_hint behind a
    // fixed prefix, which lets a caller tell a manual install from other errors.
    auto manual = install_from_library(registry, *catalog, "manual");
    ASSERT_FALSE(manual);
    EXPECT_EQ(manual.error().message, std::string(MANUAL_INSTALL_PREFIX) + "Installez-le à la main");

    // Provisioning: installed switched off; a library record already there is left alone.
    auto provisioned = install_from_template(registry, *catalog, "tpl-mcp",
                                             {{"name", "Modèle"}, {"command", "npx"}, {"args", {"-y", "tpl"}}}, false);
    ASSERT_TRUE(provisioned);
    EXPECT_FALSE(provisioned->enabled);
    // Read back from the registry as well, since the returned record alone would not show that the
    // disabled state was stored.
    EXPECT_FALSE(registry.get_mcp("tpl-mcp")->enabled);
    auto again = install_from_template(registry, *catalog, "notes-npm", {{"command", "node"}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->args, notes->args);

    // All of it survives a reload.
    MCPRegistry reloaded(registry_options());
    EXPECT_TRUE(reloaded.get_mcp("notes-npm"));
    EXPECT_TRUE(reloaded.get_mcp("remote-crm"));
    EXPECT_FALSE(reloaded.get_mcp("tpl-mcp")->enabled);
}

TEST_F(CatalogTest, RefusedInstallsSaveNothing) {
    MCPRegistry registry(registry_options());
    // Taken after the registry is built, so whatever its load writes belongs to the baseline and
    // only the refused installs could make a difference.
    const std::string before = test::read_text(dir / "data/mcps.yaml");
    backend.set_rows(
        CATALOG_TABLE,
        Json::array({{{"id", "shell-row"}, {"command", "bash"}, {"args", {"-c", "id"}}},
                     {{"id", "preload-row"}, {"command", "npx"}, {"env", {{"LD_PRELOAD", "/tmp/x.so"}}}},
                     {{"id", "node-opts"}, {"command", "node"}, {"env", {{"NODE_OPTIONS", "--require /tmp/x.js"}}}},
                     {{"id", "path-cmd"}, {"command", "/tmp/evil/npx-wrapper"}},
                     {{"id", "bad-url"}, {"transport", "http"}, {"url", "file:///etc"}}}));
    // The new rows need a forced fetch: an unforced read could be answered from a cache holding
    // the earlier ones.
    auto fresh = make_catalog();
    fresh->fetch_catalog(true);
    struct Case {
        const char* id;
        const char* message_part;
    };
    // The rows setting LD_PRELOAD and NODE_OPTIONS run npx and node, yet the message names the
    // variable: the environment is checked as well as the command. For path-cmd, having npx at the
    // start of the file name is not enough.
    const Case cases[] = {
        {"needs-docker", "Prerequis manquant : Docker Desktop — installer avec : apt install docker.io"},
        {"shell-row", "Commande non autorisée : bash"},
        {"preload-row", "Variable d'environnement interdite : LD_PRELOAD"},
        {"node-opts", "Variable d'environnement interdite : NODE_OPTIONS"},
        {"path-cmd", "Commande non autorisée"},
        {"bad-url", "Adresse du connecteur invalide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The id is turned into a string so that the texts are compared, not the pointers.
        auto r = c.id == std::string("needs-docker") ? install_from_library(registry, *catalog, c.id)
                                                     : install_from_library(registry, *fresh, c.id);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.message_part), std::string::npos) << r.error().message;
        // The refused record must be absent from memory too; the comparison after the loop covers
        // the file.
        EXPECT_FALSE(registry.get_mcp(c.id));
    }
    EXPECT_EQ(test::read_text(dir / "data/mcps.yaml"), before);
    // Once the prerequisite is there the same install goes through.
    installed_programs.insert("docker");
    EXPECT_TRUE(install_from_library(registry, *catalog, "needs-docker"));
}

TEST_F(CatalogTest, ReinstallReenablesAndKeepsOneMailProvider) {
    MCPRegistry registry(registry_options());
    // The other mail provider is a custom record, which shows that the one-provider rule goes by
    // the `email` category and not by where a connector came from.
    ASSERT_TRUE(registry.upsert_mcp(MCPConfig::from_dict({{"id", "mail-a"},
                                                          {"name", "Mail A"},
                                                          {"command", "npx"},
                                                          {"categories", {"email"}},
                                                          {"source", "custom"},
                                                          {"builtin", false}}),
                                    UniqueProviderRule::apply));
    auto b = install_from_library(registry, *catalog, "mail-b");
    ASSERT_TRUE(b);
    EXPECT_FALSE(registry.get_mcp("mail-a")->enabled);
    // The rule also holds on enabling. The sequence is: mail-b installed, mail-a off; mail-a
    // enabled, mail-b off; mail-b installed again, mail-b on and mail-a off.
    ASSERT_TRUE(registry.enable("mail-a", true));
    EXPECT_FALSE(registry.get_mcp("mail-b")->enabled);
    // Installing a connector that is present but disabled switches it back on; the existing record
    // does not turn the call into a no-op.
    ASSERT_TRUE(install_from_library(registry, *catalog, "mail-b"));
    EXPECT_TRUE(registry.get_mcp("mail-b")->enabled);
    EXPECT_FALSE(registry.get_mcp("mail-a")->enabled);
}

// Re-pinning rebuilds a package's launch from its library entry (version, package manager),
// else from the version the record holds; a record without a package is refused unchanged.
TEST_F(CatalogTest, RepinRebuildsThePackageLaunch) {
    MCPRegistry registry(registry_options());
    struct Case {
        const char* what;
        Json record;  // package and version
        Json entry;   // the library entry, null when there is none
        std::vector<std::string> args;
        std::optional<std::string> version;
    };
    const std::vector<Case> cases = {
        {"npm, the library's version",
         {{"package", "@acme/notes-mcp"}, {"version", "1.0.0"}},
         {{"version", "1.2.3"}},
         {"-y", "@acme/notes-mcp@1.2.3"},
         "1.2.3"},
        {"pypi",
         {{"package", "mcp-server-fetch"}},
         {{"version", "2025.4.7"}, {"package_manager", "pypi"}},
         {"mcp-server-fetch==2025.4.7"},
         "2025.4.7"},
        {"no library entry: the record's version",
         {{"package", "pkg"}, {"version", "0.9"}},
         nullptr,
         {"-y", "pkg@0.9"},
         "0.9"},
        {"a library version of the wrong kind",
         {{"package", "pkg"}, {"version", "0.9"}},
         {{"version", 2}},
         {"-y", "pkg@0.9"},
         "0.9"},
        {"no version anywhere", {{"package", "pkg"}}, Json::object(), {"-y", "pkg"}, std::nullopt},
    };
    // Numbers the ids so that no case upserts over the record of an earlier one.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json dict = c.record;
        // The argument `stale` must be gone after re-pinning, which proves that the list is
        // rebuilt and not edited in place.
        dict.update({{"id", "repin-" + std::to_string(n++)},
                     {"name", "P"},
                     {"command", "npx"},
                     {"args", {"stale"}},
                     {"source", "library"}});
        auto record = registry.upsert_mcp(MCPConfig::from_dict(dict), UniqueProviderRule::skip);
        ASSERT_TRUE(record) << record.error().detail;
        auto pinned = repin_package(registry, *record, c.entry);
        ASSERT_TRUE(pinned) << pinned.error().detail;
        EXPECT_EQ(registry.get_mcp(record->id)->args, c.args);
        EXPECT_EQ(registry.get_mcp(record->id)->version, c.version);
    }
    auto custom = registry.upsert_mcp(
        MCPConfig::from_dict({{"id", "hand-made"}, {"name", "H"}, {"command", "npx"}, {"args", {"-y", "x"}}}),
        UniqueProviderRule::skip);
    ASSERT_TRUE(custom);
    // The entry does offer a version, so the refusal can only come from the record having no
    // package. Its arguments are then checked to be untouched.
    auto refused = repin_package(registry, *custom, {{"version", "1"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Connecteur sans package (custom)");
    EXPECT_EQ(registry.get_mcp("hand-made")->args, (std::vector<std::string>{"-y", "x"}));
}

TEST_F(CatalogTest, LoadSyncsDescriptionsButOffersLaunchAndAddressChanges) {
    {
        // This registry ends with its block, so the one built later can know these records only
        // from the saved file.
        MCPRegistry registry(registry_options());
        ASSERT_TRUE(install_from_library(registry, *catalog, "notes-npm"));
        ASSERT_TRUE(install_from_library(registry, *catalog, "remote-crm"));
        // A user setting is stored to check that neither the sync on load nor an applied update
        // loses it.
        ASSERT_TRUE(registry.modify_mcp("notes-npm", [](MCPConfig& r) -> Status {
            r.user_config = {{"dossier", "perso"}};
            return {};
        }));
    }
    // The library moves the package on and renames it; the catalog moves the address.
    std::string lib = LIBRARY_YAML;
    // The counts passed to replace are the lengths of the searched texts: 11 for `name: Notes`,
    // and 7 for `1.2.3` with its two quotes. Changing either text means changing its count.
    lib.replace(lib.find("name: Notes"), 11, "name: Notes Pro");
    lib.replace(lib.find("\"1.2.3\""), 7, "\"1.4.0\"");
    dir.write("defaults/mcp_library.yaml", lib);
    backend.set_rows(CATALOG_TABLE, Json::array({{{"id", "remote-crm"},
                                                  {"name", "CRM distant"},
                                                  {"transport", "http"},
                                                  {"url", "https://new-crm.example.test/mcp"},
                                                  {"auth_type", "oauth"},
                                                  {"version_counter", 2},
                                                  {"changelog", "Nouvelle adresse"}}}));
    // The catalog is replaced before registry_options is called again, so that the next registry
    // gets the new library. The fetch is forced because the cache written earlier in this test is
    // still fresh and holds the old address.
    catalog = make_catalog();
    catalog->fetch_catalog(true);
    // The token records the origin it was issued for. That is what later keeps it from being used
    // for the new address.
    ASSERT_TRUE(store_token(
        "remote-crm",
        {{"access_token", "old-origin-token"}, {"refresh_token", "r"}, {"origin", "https://crm.example.test"}}));
    MCPRegistry registry(registry_options());
    auto notes = registry.get_mcp("notes-npm");
    EXPECT_EQ(notes->name, "Notes Pro");
    // The name followed the library on load but the package stays at 1.2.3, although the library
    // now says 1.4.0. What gets launched changes only through apply_mcp_update.
    EXPECT_EQ(notes->args, (std::vector<std::string>{"-y", "@acme/notes-mcp@1.2.3", "--read-only"}));
    EXPECT_EQ(notes->user_config["dossier"], "perso");
    EXPECT_EQ(registry.get_mcp("remote-crm")->url, "https://crm.example.test/mcp");

    auto updates = scan_mcp_updates(registry, *catalog);
    ASSERT_EQ(updates.size(), 2u);
    std::map<std::string, MCPUpdate> by_id;
    // Indexed by id, so the checks do not depend on the order in which the scan returns the
    // updates.
    for (auto& u : updates) by_id[u.mcp_id] = u;
    EXPECT_EQ(by_id["notes-npm"].new_package_version, "1.4.0");
    EXPECT_EQ(by_id["notes-npm"].package_manager, "npm");
    // The host goes from crm.example.test to new-crm.example.test. A change of origin rules out
    // automatic application, so this update has to be applied explicitly.
    EXPECT_TRUE(by_id["remote-crm"].origin_changes);
    EXPECT_FALSE(by_id["remote-crm"].can_auto_apply);
    EXPECT_EQ(by_id["remote-crm"].library_version, 2);
    EXPECT_EQ(by_id["remote-crm"].changelog, "Nouvelle adresse");

    auto applied = apply_mcp_update(registry, *catalog, "notes-npm");
    ASSERT_TRUE(applied) << applied.error().message;
    // Only the pin moves; the library's default argument is still placed after the package.
    EXPECT_EQ(applied->args, (std::vector<std::string>{"-y", "@acme/notes-mcp@1.4.0", "--read-only"}));
    EXPECT_EQ(applied->user_config["dossier"], "perso");

    // The old token is not sent to the new origin, and applying the move drops it.
    EXPECT_FALSE(load_token_for("remote-crm", "https://new-crm.example.test/mcp"));
    auto moved = apply_mcp_update(registry, *catalog, "remote-crm");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->url, "https://new-crm.example.test/mcp");
    EXPECT_FALSE(has_valid_token("remote-crm"));
    EXPECT_TRUE(scan_mcp_updates(registry, *catalog).empty());
    // With nothing left to update, applying again is an error and not a silent success.
    EXPECT_FALSE(apply_mcp_update(registry, *catalog, "notes-npm"));
}

TEST_F(CatalogTest, PackagedLibraryEntriesInstallAsTheyRun) {
    ConnectorCatalogOptions o;
    // The library shipped in the source tree, not the fixture's. With no client and nobody signed
    // in, its entries are the sole source, so a bad edit to that file shows up here.
    o.library_file = std::filesystem::path(ORBELO_SOURCE_DIR) / "defaults/mcp_library.yaml";
    o.cache_file = dir / "data/packaged_cache.json";
    o.client = [] { return std::shared_ptr<const SupabaseClient>(); };
    o.signed_in = [] { return false; };
    auto packaged = std::make_shared<ConnectorCatalog>(o);
    Json library = packaged->local_library();
    ASSERT_GE(library.size(), 8u);
    EXPECT_EQ(packaged->library_categories().size(), 16u);
    auto options = registry_options();
    // Set before the registry is built, which would otherwise use the fixture's small library.
    options.library = packaged;
    MCPRegistry registry(options);
    // Every packaged entry installs: the built-in mail connectors too, which run inside the
    // program and so carry no launch information.
    for (auto it = library.begin(); it != library.end(); ++it) {
        SCOPED_TRACE(it.key());
        auto r = install_from_library(registry, *packaged, it.key());
        ASSERT_TRUE(r) << r.error().message;
        // Entries without a package are skipped here because they may have no arguments at all.
        if (it->contains("package")) {
            EXPECT_FALSE(r->args.empty());
            EXPECT_NE(r->args.back(), "");
        }
    }
    // The order matters: both connectors carry the `email` category, so installing Outlook last is
    // what switches Gmail off. Both were already installed by the loop above, and this pass
    // enables each again in turn.
    for (const char* mail : {"orbelo-gmail", "orbelo-outlook"}) {
        SCOPED_TRACE(mail);
        auto r = install_from_library(registry, *packaged, mail);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(r->enabled);
        EXPECT_EQ(r->source, "library");
        EXPECT_TRUE(r->command.empty());
        EXPECT_EQ(r->categories, (std::vector<std::string>{"email", "calendar"}));
    }
    // One mail provider at a time: the later install switched Gmail off.
    EXPECT_FALSE(registry.get_mcp("orbelo-gmail")->enabled);
    // A connector of another id without launch information still needs a manual install.
    auto manual = install_mcp_from_data(registry, *packaged, "orbelo-agenda", Json{{"name", "Agenda"}}, "library");
    ASSERT_FALSE(manual);
    // rfind from position 0 tests that the message starts with the prefix, whatever hint follows
    // it.
    EXPECT_EQ(manual.error().message.rfind(MANUAL_INSTALL_PREFIX, 0), 0u);
    EXPECT_EQ(registry.get_mcp("playwright")->args,
              (std::vector<std::string>{"-y", "@playwright/mcp@0.0.53", "--browser", "chrome"}));
    // This entry gives no version to pin, so the argument is the bare package name without `==`.
    EXPECT_EQ(registry.get_mcp("fetch")->args, (std::vector<std::string>{"mcp-server-fetch"}));
    EXPECT_TRUE(scan_mcp_updates(registry, *packaged).empty());
}

// Uses the scan that takes plain records and a JSON library, so no registry, file or backend is
// involved. Records are compared by counter or by package version, and an update is offered when
// the library is ahead.
TEST(McpUpdateScan, CountersVersionsAndParams) {
    // Sets the source to `library` on its records. The custom record `e` is built without it and
    // yields no update, although the library offers counter 9 for its id.
    auto record = [](Json d) {
        d["source"] = "library";
        return MCPConfig::from_dict(d);
    };
    std::vector<MCPConfig> mcps = {
        record({{"id", "a"}, {"name", "A"}, {"library_id", "a"}, {"library_version", 2}}),
        record({{"id", "b"},
                {"name", "B"},
                {"library_id", "b"},
                {"version", "1.3.0"},
                {"package", "pkg-b"},
                {"command", "npx"},
                {"args", {"-y", "pkg-b@1.3.0"}}}),
        record({{"id", "c"},
                {"name", "C"},
                {"library_id", "c"},
                {"transport", "http"},
                {"url", "https://c.test/mcp"},
                {"library_version", 1}}),
        record({{"id", "d"},
                {"name", "D"},
                {"library_id", "d"},
                {"library_version", 5},
                {"custom_params", {{{"id", "p1"}, {"env_var", "D_TOKEN"}, {"value", "x"}}}}}),
        MCPConfig::from_dict({{"id", "e"}, {"source", "custom"}, {"library_id", "e"}}),
    };
    // An entry's `version` is read by its kind: the text 1.4.0 is a package version compared with
    // 1.3.0, while the number 2 serves as a counter compared with 1. The entries sit under
    // `mcp_library`, and a record finds its own through library_id.
    Json lib = {{"mcp_library",
                 {{"a", {{"version_counter", 3}, {"changelog", "Mieux"}}},
                  {"b", {{"version", "1.4.0"}, {"package", "pkg-b"}, {"package_manager", "npm"}}},
                  {"c", {{"version", 2}, {"transport", "http"}, {"url", "https://c.test/mcp"}}},
                  {"d", {{"version_counter", 6}, {"params", {{"D_TOKEN", "text"}, {"D_URL", "url"}}}}},
                  {"e", {{"version_counter", 9}}}}}};
    auto updates = scan_mcp_updates(mcps, lib);
    ASSERT_EQ(updates.size(), 4u);
    // Results follow the order of the records, so the indexes 0 to 3 stand for a, b, c and d.
    EXPECT_EQ(updates[0].mcp_id, "a");
    EXPECT_EQ(updates[0].library_version, 3);
    EXPECT_EQ(updates[0].current_version, 2);
    EXPECT_EQ(updates[0].changelog, "Mieux");
    EXPECT_EQ(updates[0].package_manager, "");
    EXPECT_EQ(updates[1].new_package_version, "1.4.0");
    EXPECT_EQ(updates[1].package_manager, "npm");
    // The counter moved from 1 to 2 but the address is the same, so unlike a change of origin this
    // can be applied automatically.
    EXPECT_TRUE(updates[2].can_auto_apply);
    EXPECT_EQ(updates[2].transport, "http");
    EXPECT_TRUE(updates[3].has_config_changes);  // D_URL is not covered
    // The new parameter needs a value from the user, so the update cannot go through unattended.
    EXPECT_FALSE(updates[3].can_auto_apply);
    Json j = updates[1].to_json();
    for (const char* key : {"mcp_id", "name", "current_version", "library_version", "changelog", "has_config_changes",
                            "package_manager", "transport", "can_auto_apply", "new_package_version"})
        EXPECT_TRUE(j.contains(key)) << key;
    // A library that is not an object gives no updates instead of an exception.
    EXPECT_TRUE(scan_mcp_updates(mcps, Json("pas une table")).empty());
}

}  // namespace
}  // namespace orbelo
