/*
 * Pins down the connector record: how it is read from JSON, written back, masked for display,
 * labelled, named and turned into the entry a client launches. Many checks compare dumped text, so
 * the order of keys counts as much as their content. The tests on the LaunchEntryTest fixture
 * depend on a PATH prepared beforehand, because launch entries and the built-in list both look
 * programs up there.
 */
#include "connectors/mcp_config.hpp"

#include <gtest/gtest.h>

#include "connector_test_env.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::EnvGuard;
using test::TempDir;

// These five keys are written even when they hold their defaults; the other keys appear once they
// have something to say. An extra key, or a changed order, breaks the text comparison.
TEST(McpConfigRecord, DefaultRecordHasOnlyTheFiveKeys) {
    MCPConfig c;
    c.id = "x";
    c.name = "X";
    EXPECT_EQ(c.to_dict().dump(), R"({"id":"x","name":"X","description":"","platform":"all","enabled":true})");
}

// The input is full of values that a writer testing for truthiness would lose: "enabled" false,
// "default" false, "args_position" 0, "encrypted" false. "env" lists B before A, so sorted keys
// would show up too.
TEST(McpConfigRecord, DictFormRoundTripsAndSkipsServices) {
    Json d = Json::parse(R"({
      "id": "crm-x", "name": "CRM X", "description": "d", "platform": "mac", "enabled": false,
      "command": "npx", "args": ["-y", "crm-x@1.0.0"], "env": {"B": "2", "A": "${KEY}"},
      "config_hint": "h", "package": "crm-x", "version": "1.0.0", "builtin": false,
      "source": "catalog", "categories": ["crm"], "icon": "users", "auth_type": "api_key",
      "config_schema": {"fields": [{"id": "f", "type": "password", "label": "F",
                                    "required": true, "default": false, "args_position": 0}]},
      "required_api_key": "crmx", "user_config": {"k": 1},
      "custom_params": [{"id": "p1", "env_var": "V", "label": "L", "type": "text",
                         "value": "v", "encrypted": false, "args_inject": "--v"}],
      "permissions": {"allow_file_write": true}, "write_risk": "high", "transport": "http",
      "url": "https://x.example/mcp", "tool_sets": [{"id": "t"}], "access_modes": [{"id": "r"}],
      "system": true, "library_id": "lib", "library_version": 3, "library_config_hash": "abc"
    })");
    // The services go into a copy, which leaves d usable as the expected output.
    Json with_services = d;
    with_services["services"] = Json::array({{{"name", "s"}}});
    MCPConfig c = MCPConfig::from_dict(with_services);
    EXPECT_EQ(c.services.size(), 1u);
    EXPECT_EQ(c.to_dict(), d);  // same keys, same order, services never written
}

// A default of 0 and a position of 0 are kept because presence decides, not truth. A missing type
// becomes "text", and an empty label is still written.
TEST(McpConfigRecord, ConfigFieldKeepsFalsyDefaultsAndZeroPosition) {
    ConfigField f = ConfigField::from_dict(Json{{"id", "a"}, {"default", 0}, {"args_position", 0}});
    EXPECT_EQ(f.type, "text");
    EXPECT_EQ(f.to_dict().dump(), R"({"id":"a","type":"text","label":"","default":0,"args_position":0})");
}

// Masking needs both a password type and a non-empty value. An empty password stays as it is, so a
// form can tell "nothing stored" from "stored but hidden".
TEST(McpConfigRecord, CustomParamMaskedForm) {
    struct Case {
        std::string type, value;
        bool masked;
    };
    for (const auto& c :
         std::vector<Case>{{"password", "gAAAAAsecret", true}, {"password", "", false}, {"text", "visible", false}}) {
        // "encrypted" is true in each row, which shows that this flag does not decide the masking.
        CustomParam p =
            CustomParam::from_dict(Json{{"id", "p"}, {"type", c.type}, {"value", c.value}, {"encrypted", true}});
        Json m = p.to_masked_dict();
        if (c.masked) {
            // The mask has a fixed length of eight bullets, whatever the length of the stored
            // value, here twelve characters.
            EXPECT_EQ(m["value"], "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022");
            EXPECT_EQ(m["has_value"], true);
            EXPECT_EQ(p.to_dict()["value"], c.value);  // stored form untouched
        } else {
            EXPECT_EQ(m, p.to_dict()) << c.type << " " << c.value;
        }
    }
    // An empty object still gets an id, in the form of a version 4 UUID: 36 characters grouped
    // 8-4-4-4-12. Index 14 opens the third group (8 + 1 + 4 + 1), where the version digit sits.
    CustomParam fresh = CustomParam::from_dict(Json::object());
    EXPECT_EQ(fresh.id.size(), 36u);
    EXPECT_EQ(fresh.id[14], '4');
    EXPECT_FALSE(fresh.to_dict().contains("args_inject"));
}

// A label known for the id wins over the category, as "gmail" with "crm" shows. Next comes the
// first category, and only that one: {"unknown", "crm"} falls through to the id. The last resort
// splits the id at "-" and "_" and capitalises it; a letter after a digit starts a new word, so
// "aBC2def" gives "Abc2Def".
TEST(McpConfigLabels, DisplayLabelRules) {
    struct Case {
        std::string id;
        std::vector<std::string> cats;
        std::string label;
    };
    for (const auto& c : std::vector<Case>{{"gmail", {"crm"}, "Mail"},
                                           {"power-bi", {}, "Power BI"},
                                           {"my_tool-x", {}, "My Tool X"},
                                           {"my_tool-x", {"crm"}, "CRM"},
                                           {"my_tool-x", {"unknown", "crm"}, "My Tool X"},
                                           {"aBC2def", {}, "Abc2Def"}})
        EXPECT_EQ(get_mcp_display_label(c.id, c.cats), c.label) << c.id;
}

// Checking the first and the last of the 16 entries fixes both ends of the order.
TEST(McpConfigLabels, CategoriesInOrderWithFrenchNames) {
    Json all = get_all_categories();
    ASSERT_EQ(all.size(), 16u);
    EXPECT_EQ(all[0].dump(),
              R"({"id":"email","name":"Email","icon":"mail","description":"MCPs pour envoyer et gérer des emails"})");
    EXPECT_EQ(all[15]["id"], "engineering");
    EXPECT_TRUE(is_unique_provider_category("calendar"));
    EXPECT_FALSE(is_unique_provider_category("crm"));
}

// Dots are allowed inside an id, but not at its start and not doubled. Upper case, accents, spaces
// and both kinds of slash are refused.
TEST(McpConfigIds, ConnectorIdRules) {
    for (const char* ok : {"my-tool", "orbelo-system", "a.b_c-1", "x"}) EXPECT_TRUE(is_valid_connector_id(ok)) << ok;
    for (const char* bad : {"", "..", "a..b", ".hidden", "a/b", "a\\b", "My", "é", "a b"})
        EXPECT_FALSE(is_valid_connector_id(bad)) << bad;
    struct Case {
        std::string name, id;
    };
    // Slashes turn into hyphens, a double dot shrinks to one and leading punctuation goes, so
    // "a/..\b" gives "a-.-b" and "../../x" gives "x". When nothing is left, as with "..", the id
    // is "mcp".
    for (const auto& c : std::vector<Case>{{"My Tool", "my-tool"},
                                           {"../../x", "x"},
                                           {"..", "mcp"},
                                           {"Élève Café", "eleve-cafe"},
                                           {"a/..\\b", "a-.-b"}}) {
        std::string id = connector_id_from_name(c.name);
        EXPECT_EQ(id, c.id) << c.name;
        // Whatever the name was, the derived id has to pass the validator above.
        EXPECT_TRUE(is_valid_connector_id(id)) << c.name;
    }
}

// The folder and an ".exe" ending are ignored and the remaining name must match whole, so "npx2"
// fails. An empty command passes, as a remote connector has none.
TEST(McpConfigIds, AllowedLaunchCommands) {
    for (const char* ok : {"", "npx", "uvx", "/usr/bin/python3", "C:\\node\\node.exe", "dotnet"})
        EXPECT_TRUE(check_launch_command(ok).has_value()) << ok;
    for (const char* bad : {"bash", "/bin/sh", "curl", "npx2", "powershell.exe"}) {
        auto st = check_launch_command(bad);
        ASSERT_FALSE(st.has_value()) << bad;
        EXPECT_EQ(st.error().kind, ErrorKind::invalid_input);
    }
}

TEST(McpConfigCommands, VersionedArgs) {
    using V = std::vector<std::string>;
    // The "pypi" form is one argument with "==". The default form puts "-y" first and joins the
    // version with "@", also after a scoped name that already starts with "@".
    EXPECT_EQ(_make_versioned_args("pkg", std::string("1.2.3"), "pypi"), V{"pkg==1.2.3"});
    EXPECT_EQ(_make_versioned_args("pkg", std::nullopt, "pypi"), V{"pkg"});
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(_make_versioned_args("pkg", std::nullopt), (V{"-y", "pkg"}));
    EXPECT_EQ(_make_versioned_args("@s/p", std::string("2.0")), (V{"-y", "@s/p@2.0"}));
}

// PATH is replaced, not extended, so a real npx on the test machine cannot be found in place of
// the fake one.
class LaunchEntryTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard env;
    void SetUp() override {
        test::write_fake_program(dir, "npx");
        test::write_fake_program(dir, "uvx");
        env.set("PATH", (dir / "bin").string());
    }
    std::string bin(const std::string& name) { return (dir / "bin" / name).string(); }
};

// A path from elsewhere is cut down to its program name, without ".exe" and in lower case, then
// searched on PATH. "uv" has no fake program here, so the bare name comes back, as it does for
// "custom-tool".
TEST_F(LaunchEntryTest, CommandsFromAnotherMachineResolveLocally) {
    struct Case {
        std::string command, expected;
    };
    std::string here = bin("npx");
    for (const auto& c : std::vector<Case>{{"/opt/homebrew/bin/npx", bin("npx")},
                                           {"C:\\Users\\me\\.local\\bin\\uvx.exe", bin("uvx")},
                                           {"NPX", bin("npx")},
                                           {here, here},
                                           {"uv", "uv"},
                                           {"/nowhere/custom-tool", "custom-tool"}}) {
        MCPConfig r;
        r.id = "t";
        r.command = c.command;
        EXPECT_EQ(r.to_mcp_json()["command"], c.expected) << c.command;
    }
}

TEST_F(LaunchEntryTest, EntryShapes) {
    MCPConfig r;
    r.id = "remote";
    r.description = "d";
    r.transport = "http";
    r.command = "npx";
    // The url decides, not the transport: "http" without a url still gives a local entry. Once the
    // url is set, the command is left out although the record still holds it.
    EXPECT_EQ(r.to_mcp_json()["type"], "stdio");  // no url: launched locally
    r.url = "https://x.example/mcp";
    EXPECT_EQ(r.to_mcp_json().dump(), R"({"url":"https://x.example/mcp","type":"http","description":"d"})");

    MCPConfig s;
    s.id = "s";
    s.command = "npx";
    s.args = {"-y", "pkg"};
    s.env = Json{{"A", "${KEY}"}};
    // A parameter with a variable name goes into "env", one with a flag adds the flag and its
    // value to "args". The third has both but no value, so it adds nothing.
    s.custom_params = {
        CustomParam::from_dict(
            Json{{"env_var", "TOKEN_X"}, {"type", "password"}, {"value", "gAAAAAcipher"}, {"encrypted", true}}),
        CustomParam::from_dict(Json{{"args_inject", "--region"}, {"value", "eu"}}),
        CustomParam::from_dict(Json{{"env_var", "EMPTY"}, {"args_inject", "--e"}}),
    };
    Json e = s.to_mcp_json();
    EXPECT_EQ(e["command"], bin("npx"));
    EXPECT_EQ(e["args"].dump(), R"(["-y","pkg","--region","eu"])");
    // The placeholder and the encrypted value are passed on as they are; building the entry
    // neither expands nor decrypts them.
    EXPECT_EQ(e["env"].dump(), R"({"A":"${KEY}","TOKEN_X":"gAAAAAcipher"})");
    EXPECT_EQ(e["type"], "stdio");

    MCPConfig bare;
    bare.id = "b";
    bare.command = "npx";
    EXPECT_FALSE(bare.to_mcp_json().contains("env"));
}

TEST_F(LaunchEntryTest, MemoryBuiltinRunsThePinnedPackage) {
    // The npx path is looked up while this list is built, so PATH must be set before the call.
    // Callers here rely on memory coming first.
    auto builtins = builtin_mcps("/data", "/opt/orbelo/orbelo");
    ASSERT_EQ(builtins.size(), 2u);
    const MCPConfig& memory = builtins[0];
    EXPECT_EQ(memory.id, "memory");
    EXPECT_EQ(memory.command, bin("npx"));
    ASSERT_EQ(memory.args.size(), 2u);
    EXPECT_EQ(memory.args[1], std::string(MEMORY_MCP_PACKAGE) + "@" + MEMORY_MCP_VERSION);
    EXPECT_EQ(memory.env["MEMORY_FILE_PATH"], "/data/memory.jsonl");
    const MCPConfig& sys = builtins[1];
    EXPECT_EQ(sys.id, "orbelo-system");
    EXPECT_EQ(sys.command, "/opt/orbelo/orbelo");
    EXPECT_TRUE(sys.system);
    EXPECT_EQ(sys.write_risk, "medium");
}

TEST(McpTemplate, DefaultsAndDictForm) {
    // The id comes from the first argument, not from the dictionary, and also serves as the name
    // when none is given.
    MCPTemplate t = MCPTemplate::from_dict("dev", Json{{"mcps", {"memory"}}});
    EXPECT_EQ(t.to_dict().dump(),
              R"({"id":"dev","name":"dev","description":"","icon":"cog","platform":"all","mcps":["memory"]})");
}

}  // namespace
}  // namespace orbelo
