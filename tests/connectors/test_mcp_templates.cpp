/*
 * Checks how personas read from YAML choose which connectors are switched on, and how the older
 * editor changes single connector records. The fixture lays out a temporary tree with defaults, a
 * home folder and fake programs; a test builds a registry over that tree and passes it to the
 * manager or editor under test. Outcomes are read back from the registry and from the files on
 * disk. Objects built later over the same tree learn of earlier changes from those files.
 */
#include "connectors/mcp_templates.hpp"

#include <gtest/gtest.h>

#include "base/yaml.hpp"
#include "connector_test_env.hpp"
#include "connectors/mcp_catalog.hpp"
#include "connectors/mcp_registry.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::EnvGuard;
using test::TempDir;

// The bureau list mixes two library entries with an id found nowhere, so applying it has to cope
// with an unknown connector; memory is only suggested there.
const char* PERSONAS = R"(personas:
  bureau:
    name: Bureau
    mcps: [filesystem, notes-lib, absent-partout]
    suggested_mcps: [memory]
  mac-only:
    name: Mac
    platform: mac
    mcps: [memory]
  tous:
    name: Tous
    platform: all
    mcps: []
)";

const char* LIBRARY = R"(library:
  notes-lib:
    name: Notes
    command: npx
    args: ["-y", "notes-mcp"]
  filesystem:
    name: Fichiers
    command: npx
    package: "@modelcontextprotocol/server-filesystem"
)";

class TemplatesTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard env;
    std::shared_ptr<ConnectorCatalog> catalog;

    void SetUp() override {
        test::shared_data_dir();
        env.set("HOME", (dir / "home").string());
        std::filesystem::create_directories(dir / "home/Documents");
        test::write_fake_program(dir, "npx");
        test::write_fake_program(dir, "orbelo");
        // PATH is replaced, not extended, so a search through it cannot reach an npx installed on
        // the machine.
        env.set("PATH", (dir / "bin").string());
        dir.write("defaults/personas.yaml", PERSONAS);
        dir.write("defaults/mcp_library.yaml", LIBRARY);
        ConnectorCatalogOptions o;
        o.library_file = dir / "defaults/mcp_library.yaml";
        o.cache_file = dir / "data/mcp_catalog_cache.json";
        o.client = [] { return std::shared_ptr<const SupabaseClient>(); };
        o.signed_in = [] { return false; };
        catalog = std::make_shared<ConnectorCatalog>(o);
    }

    // Each call names the same files under dir, so a second registry built from it reads what the
    // first one saved. The library pointer is copied at the time of the call: a test that swaps
    // catalog has to do so before calling this.
    MCPRegistryOptions registry_options() {
        MCPRegistryOptions o;
        o.mcps_file = dir / "data/mcps.yaml";
        o.mcp_json_file = dir / "root/.orbelo-mcp.json";
        o.defaults_dir = dir / "defaults";
        o.platform = "windows";
        o.builtins = builtin_mcps(dir / "data", dir / "bin/orbelo");
        o.library = catalog;
        o.provider_lookup = [](const std::string&) { return std::optional<APIProvider>(); };
        o.revoke_token = [](const std::string&) -> Result<bool> { return false; };
        return o;
    }

    MCPTemplateManager manager(const std::string& platform = "windows") {
        return MCPTemplateManager({dir / "defaults", dir / "data", platform});
    }
};

TEST_F(TemplatesTest, PersonasFollowThePlatformAndTheFileOrder) {
    auto ids = [](const std::vector<MCPTemplate>& list) {
        std::vector<std::string> out;
        for (const auto& t : list) out.push_back(t.id);
        return out;
    };
    // mac-only drops out on windows, while tous (platform all) and bureau (no platform key) appear
    // on both.
    EXPECT_EQ(ids(manager("windows").list_templates()), (std::vector<std::string>{"bureau", "tous"}));
    EXPECT_EQ(ids(manager("mac").list_templates()), (std::vector<std::string>{"bureau", "mac-only", "tous"}));
    // The older file and key, then no file at all, then a file that is not YAML.
    std::filesystem::remove(dir / "defaults/personas.yaml");
    dir.write("defaults/mcp_templates.yaml", "templates:\n  ancien:\n    mcps: [memory]\n");
    EXPECT_EQ(ids(manager().list_templates()), (std::vector<std::string>{"ancien"}));
    std::filesystem::remove(dir / "defaults/mcp_templates.yaml");
    EXPECT_TRUE(manager().list_templates().empty());
    dir.write("defaults/personas.yaml", "personas: [\n");
    EXPECT_TRUE(manager().list_templates().empty());
}

// The enabled set ends up following the persona's mcps list: notes-lib and filesystem are
// installed from the catalog and switched on, memory starts enabled and is switched off because it
// is only suggested, and absent-partout is passed over without failing the call.
TEST_F(TemplatesTest, ApplyingAPersonaInstallsEnablesAndRecords) {
    dir.write("data/config.yaml", "theme: sombre\nfirst_run_completed: false\n");
    auto m = manager();
    EXPECT_TRUE(m.is_first_run());
    MCPRegistry registry(registry_options());
    ASSERT_TRUE(registry.get_mcp("memory")->enabled);
    EXPECT_FALSE(registry.get_mcp("notes-lib"));

    // An unknown persona is a call that works and answers false, which is why the next result is
    // tested twice: first that there is an answer, then that the answer is true.
    EXPECT_EQ(m.apply_template(registry, *catalog, "inconnu"), false);
    auto applied = m.apply_template(registry, *catalog, "bureau");
    ASSERT_TRUE(applied && *applied);
    EXPECT_TRUE(registry.get_mcp("notes-lib")->enabled);
    EXPECT_TRUE(registry.get_mcp("filesystem")->enabled);
    EXPECT_FALSE(registry.get_mcp("memory")->enabled);
    EXPECT_FALSE(registry.get_mcp("absent-partout"));

    auto config = parse_yaml(test::read_text(dir / "data/config.yaml"));
    ASSERT_TRUE(config);
    EXPECT_EQ((*config)["persona"], "bureau");
    // The id is written under both keys, and theme, which has no part in applying, has to survive
    // the rewrite.
    EXPECT_EQ((*config)["template"], "bureau");
    EXPECT_EQ((*config)["first_run_completed"], true);
    EXPECT_EQ((*config)["theme"], "sombre");
    EXPECT_EQ(m.get_current_template(), "bureau");
    EXPECT_FALSE(m.is_first_run());
    // m could answer from memory; a new manager has to read the file.
    EXPECT_EQ(manager().get_current_template(), "bureau");
    // Keys in alphabetical order.
    std::string text = test::read_text(dir / "data/config.yaml");
    // find gives byte offsets, so a smaller one means an earlier key. A missing left-hand key
    // would give npos, the largest value, and fail the check.
    EXPECT_LT(text.find("first_run_completed"), text.find("persona"));
    EXPECT_LT(text.find("template"), text.find("theme"));
}

// The shipped personas against the shipped library: each one applies, switches on every
// connector it names (installing the library ones), and keeps the memory and the system
// connectors, which applying would otherwise switch off.
TEST_F(TemplatesTest, ShippedPersonasApplyWithTheShippedLibrary) {
    const std::filesystem::path shipped = std::filesystem::path(ORBELO_SOURCE_DIR) / "defaults";
    ConnectorCatalogOptions co;
    co.library_file = shipped / "mcp_library.yaml";
    co.cache_file = dir / "data/mcp_catalog_cache.json";
    co.client = [] { return std::shared_ptr<const SupabaseClient>(); };
    co.signed_in = [] { return false; };
    // Has to come before registry_options() in the loop; otherwise the registry would hold the
    // fixture's small library while apply_template got the shipped one.
    catalog = std::make_shared<ConnectorCatalog>(co);
    MCPTemplateManager m({shipped, dir / "data", "windows"});
    const auto personas = m.list_templates();
    // Without this floor an empty list would skip the loop and pass.
    ASSERT_GE(personas.size(), 3u);
    for (const auto& t : personas) {
        SCOPED_TRACE(t.id);
        EXPECT_FALSE(t.name.empty());
        EXPECT_FALSE(t.description.empty());
        MCPRegistry registry(registry_options());
        auto applied = m.apply_template(registry, *catalog, t.id);
        ASSERT_TRUE(applied && *applied);
        for (const auto& id : t.mcps) {
            auto r = registry.get_mcp(id);
            ASSERT_TRUE(r) << id;
            EXPECT_TRUE(r->enabled) << id;
        }
        for (const char* kept : {"memory", "orbelo-system"}) EXPECT_TRUE(registry.get_mcp(kept)->enabled) << kept;
        // The next registry uses the same path, and would otherwise load the connectors this
        // persona installed.
        std::filesystem::remove(dir / "data/mcps.yaml");
    }
}

TEST_F(TemplatesTest, CompleteSetupEnablesExactlyTheGivenConnectors) {
    dir.write("data/config.yaml", "garde: oui\n");
    auto m = manager();
    MCPRegistry registry(registry_options());
    // complete_setup is given no catalog, so notes-lib is installed beforehand; the unknown id in
    // the next call is passed over without an error.
    ASSERT_TRUE(install_from_library(registry, *catalog, "notes-lib"));
    ASSERT_TRUE(m.complete_setup(registry, {"notes-lib", "inconnu"}));
    EXPECT_TRUE(registry.get_mcp("notes-lib")->enabled);
    EXPECT_FALSE(registry.get_mcp("memory")->enabled);
    EXPECT_FALSE(m.is_first_run());
    EXPECT_EQ((*parse_yaml(test::read_text(dir / "data/config.yaml")))["garde"], "oui");
    // An unreadable config.yaml counts as a first run.
    dir.write("data/config.yaml", "{{{");
    EXPECT_TRUE(m.is_first_run());
}

TEST(LegacyEditorPaths, PathArgumentsAndFolders) {
    struct Case {
        const char* arg;
        bool path;
    };
    // A drive letter counts only with a slash of either kind after the colon: D:/x is a path, C:
    // alone is not. Options, package names and the empty string are not paths either.
    const Case cases[] = {{"/home/a", true}, {"~/Documents", true}, {"C:\\Users", true}, {"D:/x", true},
                          {"-y", false},     {"pkg@1", false},      {"C:", false},       {"", false}};
    for (const auto& c : cases) EXPECT_EQ(_is_path_arg(c.arg), c.path) << c.arg;

    TempDir dir;
    std::filesystem::create_directories(dir / "home/Documents");
    std::filesystem::create_directories(dir / "outside");
    // The link sits inside home but points outside, so a check on the text of the path alone would
    // let it through.
    std::filesystem::create_symlink(dir / "outside", dir / "home/lien");
    const fs::path home = dir / "home";
    struct Folder {
        std::string folder;
        bool ok;
    };
    // Relative names and ~ are taken from home, and home itself is allowed.
    // home/Documents/../../outside climbs to home, then to dir, and lands in the outside folder,
    // so .. has to be resolved before comparing with home. Blank text is refused rather than read
    // as home.
    const Folder folders[] = {{(home / "Documents").string(), true},
                              {"Documents", true},
                              {"~/Documents", true},
                              {"~", true},
                              {"   ", false},
                              {"", false},
                              {(dir / "outside").string(), false},
                              {(home / "lien").string(), false},
                              {(home / "Documents/../../outside").string(), false},
                              {"/etc", false}};
    for (const auto& f : folders) EXPECT_EQ(_validate_folder(f.folder, home).has_value(), f.ok) << f.folder;
}

TEST_F(TemplatesTest, LegacyEditorChangesRecordsThroughTheRegistry) {
    MCPRegistry registry(registry_options());
    ASSERT_TRUE(install_from_library(registry, *catalog, "filesystem"));
    ASSERT_TRUE(registry.upsert_mcp(MCPConfig::from_dict({{"id", "playwright"},
                                                          {"name", "Playwright"},
                                                          {"command", "npx"},
                                                          {"args", {"-y", "@playwright/mcp@0.0.53"}},
                                                          {"source", "library"}}),
                                    UniqueProviderRule::skip));
    MCPConfigManager editor(registry);

    auto summary = editor.get_servers_summary();
    ASSERT_TRUE(summary.is_array());
    bool saw_fs = false;
    for (const auto& s : summary)
        if (s["id"] == "filesystem") {
            saw_fs = true;
            EXPECT_EQ(s["editable"], true);
        } else if (s["id"] == "memory") {
            EXPECT_EQ(s["editable"], false);
        }
    EXPECT_TRUE(saw_fs);
    EXPECT_EQ(editor.get_editable_params("playwright")["browser"], "chrome");
    EXPECT_EQ(editor.get_editable_params("absent"), Json::object());

    const std::string home = (dir / "home").string();
    // One bad folder refuses the whole update: Documents is valid, /etc is not, and the file must
    // stay the same byte for byte.
    const std::string before = test::read_text(dir / "root/.orbelo-mcp.json");
    auto refused = editor.update_server("filesystem", {{"folders", {home + "/Documents", "/etc"}}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(test::read_text(dir / "root/.orbelo-mcp.json"), before);

    // A change made by the registry after the editor's first read is not written over.
    ASSERT_TRUE(registry.update_mcp_config("memory", {{"description", "Changée ailleurs"}}));
    // The text form holds one folder a line. Blank lines are dropped and ~ is expanded, so this
    // gives home/Documents twice; duplicates are kept, and -y and the package stay in front of
    // them.
    auto ok = editor.update_server(
        "filesystem", {{"folders", home + "/Documents\n\n~/Documents\n"}, {"description", "Mes dossiers"}});
    ASSERT_TRUE(ok && *ok);
    auto fs_record = registry.get_mcp("filesystem");
    EXPECT_EQ(fs_record->args, (std::vector<std::string>{"-y", "@modelcontextprotocol/server-filesystem",
                                                         home + "/Documents", home + "/Documents"}));
    EXPECT_EQ(fs_record->description, "Mes dossiers");
    auto json = Json::parse(test::read_text(dir / "root/.orbelo-mcp.json"));
    EXPECT_EQ(json["mcpServers"]["memory"]["description"], "Changée ailleurs");
    EXPECT_EQ(editor.get_editable_params("filesystem")["folders"].size(), 2u);

    ASSERT_TRUE(editor.update_server("playwright", {{"browser", "firefox"}}));
    EXPECT_EQ(registry.get_mcp("playwright")->args,
              (std::vector<std::string>{"-y", "@playwright/mcp@0.0.53", "--browser", "firefox"}));
    // A value that looks like another option is refused with no answer, while the unknown id below
    // gets the answer false.
    EXPECT_FALSE(editor.update_server("playwright", {{"browser", "--evil"}}));
    EXPECT_EQ(editor.update_server("absent", {{"description", "x"}}), false);
    // The edit lives in mcps.yaml too: a reload keeps it.
    MCPRegistry reloaded(registry_options());
    EXPECT_EQ(reloaded.get_mcp("filesystem")->description, "Mes dossiers");
}

}  // namespace
}  // namespace orbelo
