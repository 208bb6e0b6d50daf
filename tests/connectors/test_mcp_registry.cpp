/*
 * Runs the connector registry against a temporary folder and follows each change into its two
 * files: the YAML store, which is read at construction, and the client configuration generated
 * from it. The library, the credential check, the agent store and the token revocation are fakes
 * that a test fills beforehand or reads afterwards. A registry built a second time from the same
 * options plays the part of a restart. Tests that read the files see what was saved, not what the
 * registry holds in memory.
 */
#include "connectors/mcp_registry.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/process.hpp"
#include "base/store_problems.hpp"
#include "base/yaml.hpp"
#include "connector_test_env.hpp"
#include "core/config/crypto.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace orbelo {
namespace {

using test::EnvGuard;
using test::TempDir;

// Both tables are public and empty by default, so a test that needs no library can ignore them.
// Fill them before the registry is built, because loading already consults them.
class FakeLibrary : public ConnectorLibrary {
public:
    Json local = Json::object();
    Json catalog = Json::object();
    Json local_library() override { return local; }
    Json remote_catalog() override { return catalog; }
    std::optional<MCPConfig> install_from_local_library(const std::string& id, bool enabled) override {
        if (!local.contains(id)) return std::nullopt;
        MCPConfig r = MCPConfig::from_dict(local[id]);
        // The library entries in these tests are keyed by id and carry none inside, so the id has
        // to be set here.
        r.id = id;
        r.enabled = enabled;
        r.source = "library";
        return r;
    }
    // False reports that nothing was updated.
    bool sync_library_metadata(MCPConfig&, const Json&) override { return false; }
};

class FakeAuthStatus : public ConnectorAuthStatus {
public:
    std::map<std::string, CredentialState> states;
    // A connector without an entry counts as one that needs no credentials, which is a different
    // answer from missing ones.
    CredentialState credential_state(const MCPConfig& r) override {
        auto it = states.find(r.id);
        return it == states.end() ? CredentialState::not_applicable : it->second;
    }
};

class FakeAgents : public AgentConnectorStore {
public:
    std::vector<AgentConnectorUse> agents;
    std::vector<std::string> scrubbed;
    std::vector<AgentConnectorUse> list_agents() override { return agents; }
    // The call is recorded but the agents list stays as it was, so a test can look at both.
    Status scrub_mcp_from_all_agents(const std::string& id) override {
        scrubbed.push_back(id);
        return {};
    }
};

// Knows a single provider, which is enough to link the id "brave" to the variable BRAVE_API_KEY.
std::optional<APIProvider> fake_provider(const std::string& id) {
    if (id == "brave") return APIProvider{"brave", "Brave", "BRAVE_API_KEY", "", "", {}, "other"};
    return std::nullopt;
}

// The fakes are held by shared pointers and handed to each registry, so a test can still change
// them after building one.
class RegistryTest : public ::testing::Test {
protected:
    TempDir dir;
    EnvGuard env;
    std::shared_ptr<FakeLibrary> library = std::make_shared<FakeLibrary>();
    std::shared_ptr<FakeAuthStatus> status = std::make_shared<FakeAuthStatus>();
    std::shared_ptr<FakeAgents> agents = std::make_shared<FakeAgents>();
    std::vector<std::string> revoked;

    // HOME and PATH both point into the temporary folder, so neither the user's own files nor
    // programs installed on the machine can influence a result. PATH has to be ready before
    // options() runs, as the built-in list resolves npx at that moment.
    void SetUp() override {
        test::shared_data_dir();
        env.set("HOME", dir.path().string());
        test::write_fake_program(dir, "npx");
        test::write_fake_program(dir, "uvx");
        test::write_fake_program(dir, "orbelo");
        env.set("PATH", (dir / "bin").string());
    }

    // Each call gives new options on the same files and the same fakes. That is what lets two
    // registries in one test share their state through the disk.
    MCPRegistryOptions options() {
        MCPRegistryOptions o;
        o.mcps_file = dir / "data/mcps.yaml";
        o.mcp_json_file = dir / "root/.orbelo-mcp.json";
        o.defaults_dir = dir / "defaults";
        // A fixed platform makes the results independent of the machine; it is also why the "mac"
        // entry of HAND_EDITED is dropped.
        o.platform = "windows";
        o.builtins = builtin_mcps(dir / "data", dir / "bin/orbelo");
        o.library = library;
        o.auth_status = status;
        o.agents = agents;
        o.provider_lookup = fake_provider;
        // The callback captures the fixture, which outlives the registries declared inside a test
        // body.
        o.revoke_token = [this](const std::string& id) -> Result<bool> {
            revoked.push_back(id);
            return true;
        };
        return o;
    }

    std::string mcps_text() { return test::read_text(dir / "data/mcps.yaml"); }
    std::string json_text() { return test::read_text(dir / "root/.orbelo-mcp.json"); }
    Json mcp_json() { return Json::parse(json_text()); }

    // Machine-dependent parts replaced by markers.
    std::string normalize(std::string text) {
        auto replace = [&](const std::string& from, const std::string& to) {
            // Moving on by the length of the new text keeps the inserted marker from being
            // searched again.
            for (std::size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size())
                text.replace(p, from.size(), to);
        };
        replace(dir.path().string(), "<TMP>");
        // Encrypting the same text twice gives different Fernet tokens, so a golden file can only
        // hold a marker. A token runs up to the next quote or line end; the position then moves on
        // by 11, the length of "<ENCRYPTED>". Change both together.
        for (std::size_t p = 0; (p = text.find("gAAAAA", p)) != std::string::npos;) {
            std::size_t e = text.find_first_of("\"'\n", p);
            text.replace(p, e - p, "<ENCRYPTED>");
            p += 11;
        }
        return text;
    }
};

// A store with many situations at once: a built-in reduced to two keys, two email connectors that
// both count as enabled, an entry for another platform, and a library entry holding nothing but
// its id and a switch. "theme" and "extra" are unknown to the registry and sit before and after
// the list. The quotes around "yes" and "0755" matter, as without them YAML 1.1 reads a boolean
// and an octal number.
const char* HAND_EDITED = R"(# old comment
theme: sombre
mcps:
  - id: memory
    enabled: true
  - id: gmail
    name: Gmail
    command: npx
  - id: mail-a
    name: Mail A
    command: npx
    args: [-y, mail-a]
    categories: [email]
    builtin: false
    source: custom
  - id: mail-b
    name: Mail B
    command: uvx
    args: [mail-b]
    categories: [email, calendar]
    builtin: false
    source: custom
  - id: mac-only
    name: Mac Only
    command: npx
    platform: mac
    builtin: false
    source: custom
  - id: lib-tool
    name: Lib Tool
    command: npx
    args: [-y, lib-tool]
    source: library
  - id: lib-silent
    enabled: false
extra:
  keep: [1, "yes", "0755"]
)";

void expect_golden(const std::string& actual, const std::string& name) {
    fs::path golden = fs::path(ORBELO_SOURCE_DIR) / "tests/connectors/golden" / name;
    // With this variable set, even to an empty value, the file is rewritten and nothing is
    // compared. Such a run passes whatever the output is, so read the difference before keeping
    // it.
    if (std::getenv("ORBELO_UPDATE_GOLDEN")) {
        // Binary mode keeps line ends as they are, so the file matches the text byte for byte.
        std::ofstream(golden, std::ios::binary) << actual;
        return;
    }
    EXPECT_EQ(actual, test::read_text(golden)) << "golden file " << name;
}

// The steps below build on each other and the golden files record their combined result. Adding,
// removing or moving an operation changes both files.
TEST_F(RegistryTest, OperationsTableMatchesGoldenFiles) {
    dir.write("data/mcps.yaml", HAND_EDITED);
    library->local = Json::parse(R"({
        "lib-tool": {"name": "Lib Tool", "command": "npx", "args": ["-y", "lib-tool"]},
        "lib-silent": {"name": "Lib Silent", "command": "npx", "args": ["-y", "lib-silent"],
                       "categories": ["notes"]}})");
    // Both mail connectors are enabled in the file, and one provider may remain. The credentials
    // decide: mail-b has them and stays on, though mail-a comes first.
    status->states["mail-a"] = CredentialState::missing;
    status->states["mail-b"] = CredentialState::has_credentials;

    MCPRegistry reg(options());
    ASSERT_TRUE(reg.get_mcp("mail-b")->enabled);
    ASSERT_FALSE(reg.get_mcp("mail-a")->enabled);  // repaired to one provider
    ASSERT_FALSE(reg.get_mcp("gmail"));
    ASSERT_FALSE(reg.get_mcp("mac-only"));
    // The file gives no name for this one, so it must have come from the library entry.
    ASSERT_EQ(reg.get_mcp("lib-silent")->name, "Lib Silent");

    CustomConnectorInput tool;
    tool.name = "My Tool";
    tool.command = "npx";
    tool.args = {"-y", "my-tool"};
    // "${brave}" names a provider by its id, while "${OTHER}" matches none. What becomes of both
    // is recorded in the golden files.
    tool.env = Json{{"SEARCH", "${brave}"}, {"PLAIN", "${OTHER}"}};
    tool.required_api_key = "brave";
    tool.custom_params = {CustomParam::from_dict(Json{{"id", "p-1"},
                                                      {"env_var", "MY_TOOL_TOKEN"},
                                                      {"label", "Jeton"},
                                                      {"type", "password"},
                                                      {"value", "s3cret-value"}})};
    auto first = reg.add_custom(tool);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->id, "my-tool");
    tool.custom_params.clear();
    // With an empty env, the required key alone must bring in its variable, as a placeholder and
    // not as a value. The name is unchanged, so the new id gets the suffix "-1".
    tool.env = Json::object();
    auto second = reg.add_custom(tool);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, "my-tool-1");
    EXPECT_EQ(second->env.dump(), R"({"BRAVE_API_KEY":"${BRAVE_API_KEY}"})");

    auto copy = reg.duplicate_mcp("mail-b");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->id, "mail-b-copie");
    EXPECT_EQ(copy->name, "Mail B (copie)");

    // A library connector is not a custom one: changing it is a conflict, whereas deleting it
    // through delete_custom succeeds as a call and answers false.
    auto refused = reg.update_custom("lib-tool", Json{{"name", "Autre"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::conflict);
    EXPECT_EQ(reg.delete_custom("lib-tool"), false);

    // The name would climb out of a folder if used as it is; the id derived from it is just "x".
    CustomConnectorInput evil;
    evil.name = "../../x";
    evil.command = "node";
    auto safe = reg.add_custom(evil);
    ASSERT_TRUE(safe);
    EXPECT_EQ(safe->id, "x");

    // Deleting a built-in works for the running registry, but the restart further down brings it
    // back, enabled and in first place.
    auto deleted = reg.delete_mcp("memory");
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->deleted);

    expect_golden(normalize(mcps_text()), "mcps.yaml");
    expect_golden(normalize(json_text()), "orbelo-mcp.json");

    // The typed secret must be in neither file. The encryption key must not reach the client
    // configuration, as it would open the tokens stored there.
    std::string json = json_text();
    EXPECT_EQ(json.find("s3cret-value"), std::string::npos);
    EXPECT_EQ(mcps_text().find("s3cret-value"), std::string::npos);
    auto key = get_fernet_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(json.find(*key), std::string::npos);

    MCPRegistry again(options());
    auto memory = again.get_mcp("memory");
    ASSERT_TRUE(memory);
    EXPECT_TRUE(memory->enabled);
    EXPECT_EQ(again.list_all().front().id, "memory");
}

// Needs /usr/bin/python3 with its yaml module. A second, independent reader shows that the output
// is ordinary YAML and not merely something our own parser understands.
TEST_F(RegistryTest, Python3ReadsMcpsYamlBackToTheSameData) {
    dir.write("data/mcps.yaml", HAND_EDITED);
    MCPRegistry reg(options());
    CustomConnectorInput odd;
    odd.name = "Outil: été # yes";
    odd.command = "npx";
    // Written without quotes, several of these would change type when read: "on" to a boolean,
    // "null" to nothing, "0x1F" to a number, "- dash" to a list. The name above holds ": " and "
    // #", which would start a mapping and a comment.
    odd.args = {"-y", "pkg@1.0", "on", "null", "0x1F", "- dash", "multi\nline"};
    odd.description = "Ça « marche » ? 'oui'";
    ASSERT_TRUE(reg.add_custom(odd));

    ProcessOptions po;
    po.argv = {"/usr/bin/python3", "-c",
               "import sys, json, yaml\n"
               "print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))))",
               (dir / "data/mcps.yaml").string()};
    auto run = run_process(po, {}, std::chrono::seconds(60));
    ASSERT_TRUE(run);
    ASSERT_EQ(run->exit_code, 0) << run->stderr_text;
    auto from_python = parse_json(run->stdout_text);
    ASSERT_TRUE(from_python);
    auto ours = parse_yaml(mcps_text());
    ASSERT_TRUE(ours);
    // Equality shows that both readers agree; the two checks after it make sure that what they
    // agree on is also what was put in.
    EXPECT_EQ(*from_python, *ours);
    // A new connector is appended, so it is the last entry.
    EXPECT_EQ((*from_python)["mcps"].back()["description"], "Ça « marche » ? 'oui'");
    EXPECT_EQ((*from_python)["extra"]["keep"].dump(), R"([1,"yes","0755"])");
}

TEST_F(RegistryTest, EnablingASecondEmailConnectorDisablesTheFirst) {
    MCPRegistry reg(options());
    for (const char* name : {"Mail One", "Mail Two"}) {
        CustomConnectorInput in;
        in.name = name;
        in.command = "npx";
        ASSERT_TRUE(reg.add_custom(in));
        // The category is set by a second call, as the input above carries none. The id is derived
        // from the name in the same way as add_custom does it.
        ASSERT_TRUE(reg.update_mcp_config(connector_id_from_name(name), Json{{"categories", {"email"}}}));
    }
    // Switched off first, so that the next call is a real change. ASSERT_TRUE on the result asks
    // whether the call worked, while comparing with true or false asks for the answer inside it.
    ASSERT_TRUE(reg.enable("mail-one", false));
    ASSERT_EQ(reg.enable("mail-one", true), true);
    EXPECT_FALSE(reg.get_mcp("mail-two")->enabled);
    // An unknown id is no error: the call succeeds and answers false.
    EXPECT_EQ(reg.enable("nope"), false);
    auto saved = parse_yaml(mcps_text());
    ASSERT_TRUE(saved);
    for (const auto& e : (*saved)["mcps"])
        if (e["id"] == "mail-two") {
            EXPECT_EQ(e["enabled"], false);
        }
    // A disabled connector stays in the store but is missing from the client configuration.
    EXPECT_FALSE(mcp_json()["mcpServers"].contains("mail-two"));
    EXPECT_TRUE(mcp_json()["mcpServers"].contains("mail-one"));
}

TEST_F(RegistryTest, EveryPathThatSetsACommandIsChecked) {
    MCPRegistry reg(options());
    CustomConnectorInput in;
    in.name = "Shell";
    in.command = "bash";
    auto added = reg.add_custom(in);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind, ErrorKind::invalid_input);
    EXPECT_FALSE(reg.get_mcp("shell"));

    // The refused attempt must not have used up the id: the same name still gives "shell", which
    // the calls below rely on.
    in.command = "npx";
    ASSERT_TRUE(reg.add_custom(in));
    EXPECT_FALSE(reg.update_custom("shell", Json{{"command", "/bin/sh"}}));
    EXPECT_FALSE(reg.update_mcp_config("shell", Json{{"command", "curl"}}));
    // The callback itself reports success, so the refusal has to come from a check of the record
    // after the callback has changed it.
    EXPECT_FALSE(reg.modify_mcp("shell", [](MCPConfig& r) -> Status {
        r.command = "sh";
        return {};
    }));
    MCPConfig from_catalog;
    from_catalog.id = "cat-x";
    from_catalog.command = "perl";
    EXPECT_FALSE(reg.upsert_mcp(from_catalog, UniqueProviderRule::apply));
    // None of the refused changes may have reached the stored record.
    EXPECT_EQ(reg.get_mcp("shell")->command, "npx");
    // Built-ins may keep their own command.
    EXPECT_TRUE(reg.update_mcp_config("orbelo-system", Json{{"description", "d"}}));
}

// Callers get copies and change the registry through its methods, which are the ones that check
// and save. Altering a returned record must leave no trace.
TEST_F(RegistryTest, ReturnedRecordsAreCopies) {
    MCPRegistry reg(options());
    auto list = reg.list_all();
    list.front().enabled = false;
    auto one = reg.get_mcp("memory");
    one->name = "changed";
    EXPECT_TRUE(reg.get_mcp("memory")->enabled);
    EXPECT_EQ(reg.get_mcp("memory")->name, "Base de connaissance");
}

TEST_F(RegistryTest, FailedSaveIsReported) {
    MCPRegistryOptions o = options();
    // A plain file in the place of the parent folder makes the save fail without relying on
    // permissions, which would not stop a run as root.
    dir.write("blocker", "a file where a folder should be");
    o.mcps_file = dir / "blocker/mcps.yaml";
    MCPRegistry reg(o);
    CustomConnectorInput in;
    in.name = "Tool";
    in.command = "npx";
    auto r = reg.add_custom(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::io);
    // What is listed and started is what the file holds: the refused connector is in neither,
    // and the client configuration is still regenerated.
    EXPECT_FALSE(reg.get_mcp("tool"));
    EXPECT_FALSE(mcp_json()["mcpServers"].contains("tool"));
    EXPECT_TRUE(mcp_json()["mcpServers"].contains("memory"));
    // Here false stands for a failed call, not for the answer "not found". The switch must be back
    // at its old value, since the file was not written.
    EXPECT_FALSE(reg.enable("memory", false));
    EXPECT_TRUE(reg.get_mcp("memory")->enabled);
}

TEST_F(RegistryTest, DeleteScrubsAgentsAndRevokesRemoteTokens) {
    MCPRegistry reg(options());
    // A remote connector has a url and no command, so its entry in the client configuration names
    // no program. An empty description is still written.
    MCPConfig remote;
    remote.id = "remote-crm";
    remote.name = "Remote CRM";
    remote.transport = "http";
    remote.url = "https://crm.example/mcp";
    remote.auth_type = "oauth";
    remote.builtin = false;
    remote.source = "catalog";
    ASSERT_TRUE(reg.upsert_mcp(remote, UniqueProviderRule::apply));
    EXPECT_EQ(mcp_json()["mcpServers"]["remote-crm"].dump(),
              R"({"url":"https://crm.example/mcp","type":"http","description":""})");
    // Set after the registry was built, so the agents must be asked at the moment of deletion.
    // Only "a1" uses the connector, and only "a1" may be listed as affected.
    agents->agents = {{"a1", "Ventes", {"remote-crm", "memory"}}, {"a2", "Autre", {"memory"}}};

    auto res = reg.delete_mcp("remote-crm");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->to_json().dump(),
              R"({"deleted":true,"token_revoked":true,"agents_affected":[{"id":"a1","name":"Ventes"}]})");
    EXPECT_EQ(revoked, std::vector<std::string>{"remote-crm"});
    EXPECT_EQ(agents->scrubbed, std::vector<std::string>{"remote-crm"});
    EXPECT_FALSE(reg.get_mcp("remote-crm"));

    // Deleting again is not an error; the answer has the same keys with false and an empty list.
    auto unknown = reg.delete_mcp("remote-crm");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->to_json().dump(), R"({"deleted":false,"token_revoked":false,"agents_affected":[]})");
}

// The first two entries have ids that the validator refuses. The next three claim a source that
// does not hold: one is missing from the built-in list, the other two are found in the catalog.
// The last two compete for the calendar.
TEST_F(RegistryTest, LoadDropsUnsafeIdsRepairsSourcesAndPassesOverFailedChecks) {
    dir.write("data/mcps.yaml", R"(mcps:
  - {id: ../evil, name: Evil, command: npx, builtin: false, source: custom}
  - {id: Bad Id, name: Bad, command: npx}
  - {id: claims-builtin, name: C, command: npx}
  - {id: moved, name: M, command: npx, source: library}
  - {id: in-catalog, name: Cat, command: npx, source: builtin}
  - {id: cal-a, name: A, command: npx, categories: [calendar], builtin: false, source: custom}
  - {id: cal-b, name: B, command: npx, categories: [calendar], builtin: false, source: custom}
)");
    library->catalog = Json::parse(R"({"moved": {}, "in-catalog": {}, "../up": {}})");
    // cal-b has no entry in the fake and so needs no credentials. It wins over cal-a, whose check
    // failed, although cal-a comes first.
    status->states["cal-a"] = CredentialState::check_failed;
    MCPRegistry reg(options());
    EXPECT_FALSE(reg.get_mcp("../evil"));
    EXPECT_FALSE(reg.get_mcp("Bad Id"));
    EXPECT_EQ(reg.get_mcp("claims-builtin")->source, "custom");
    EXPECT_FALSE(reg.get_mcp("claims-builtin")->builtin);
    EXPECT_EQ(reg.get_mcp("moved")->source, "catalog");
    EXPECT_EQ(reg.get_mcp("in-catalog")->source, "catalog");
    EXPECT_FALSE(reg.get_mcp("cal-a")->enabled);
    EXPECT_TRUE(reg.get_mcp("cal-b")->enabled);
    // No change was requested, so loading by itself wrote the repaired list back. An unreadable
    // file is treated differently, as the next test shows.
    EXPECT_EQ(mcps_text().find("evil"), std::string::npos);
}

// Follows one broken file through its whole life: reported, left alone by two starts, set aside at
// the first change, reported again from its copy, and cleared away for the next round.
TEST_F(RegistryTest, AnUnreadableFileIsNeverSavedOverUntilTheUserChangesAConnector) {
    const char* bad_contents[] = {
        "mcps:\n  - {id: mine, name: Mine, command: npx\n",  // unclosed flow mapping
        "- id: mine\n- id: other\n",                         // not a table
        "mcps: 7\n",                                         // not a list
    };
    for (const char* bad : bad_contents) {
        SCOPED_TRACE(bad);
        // A custom connector and a stale temporary of a writer that is gone.
        const std::string content = std::string("# custom connectors\n") + bad;
        dir.write("data/mcps.yaml", content);
        dir.write("data/mcps.yaml.4000000.4000000.tmp", "half a save");
        // Returns the contents of the copies set aside, found by the start of their file name.
        // rfind with position 0 tests just the beginning of the name.
        auto aside_files = [&] {
            std::vector<std::string> found;
            for (const auto& e : fs::directory_iterator(dir / "data"))
                if (e.path().filename().string().rfind("mcps.yaml.illisible-", 0) == 0)
                    found.push_back(test::read_text(e.path()));
            return found;
        };
        // Named at start-up, before any registry loads, and left as it is.
        clear_store_problems();
        report_unreadable_mcps_file(dir / "data/mcps.yaml");
        const auto problems = store_problems();
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].file, "mcps.yaml");
        EXPECT_EQ(problems[0].path, (dir / "data/mcps.yaml").string());
        // Reporting reads the file and leaves its content alone.
        EXPECT_EQ(mcps_text(), content);
        {
            MCPRegistry reg(options());
            EXPECT_TRUE(reg.get_mcp("memory"));  // the built-in list is in use
            // Leftover temporary files are removed while loading, even though the broken file
            // beside them is kept.
            EXPECT_FALSE(fs::exists(dir / "data/mcps.yaml.4000000.4000000.tmp"));
            MCPRegistry again(options());  // a second start still leaves it alone
            EXPECT_EQ(mcps_text(), content);
            EXPECT_TRUE(aside_files().empty());
            // The first change by the user is what permits a save: the old content moves to a copy
            // and a new file takes its place.
            ASSERT_TRUE(reg.enable("memory", false));
        }
        // Comparing the whole vector checks the number of copies as well as the content.
        EXPECT_EQ(aside_files(), std::vector<std::string>{content});
        EXPECT_TRUE(parse_yaml(mcps_text()));
        // At the next starts the copy is named, until the user restores or removes it.
        for (int start = 0; start < 2; ++start) {
            clear_store_problems();
            report_unreadable_mcps_file(dir / "data/mcps.yaml");
            const auto named = store_problems();
            ASSERT_EQ(named.size(), 1u);
            EXPECT_EQ(named[0].file, "mcps.yaml");
            EXPECT_EQ(test::read_text(named[0].copy), content);
            EXPECT_NE(named[0].message.find(named[0].copy), std::string::npos) << named[0].message;
            EXPECT_NE(named[0].message.find("tant que la copie est là"), std::string::npos) << named[0].message;
        }
        // The change that caused the copy must itself have been saved: memory is still switched
        // off after a restart.
        MCPRegistry reloaded(options());
        EXPECT_FALSE(reloaded.get_mcp("memory")->enabled);
        // Without this, the next round would find two copies where it expects one.
        for (const auto& e : fs::directory_iterator(dir / "data"))
            if (e.path().filename().string().rfind("mcps.yaml.illisible-", 0) == 0) fs::remove(e.path());
    }
    // A file that reads, or none, is not reported.
    for (const char* good : {"", "mcps: []\n", "# rien\n"}) {
        clear_store_problems();
        if (*good)
            dir.write("data/mcps.yaml", good);
        else
            fs::remove(dir / "data/mcps.yaml");
        report_unreadable_mcps_file(dir / "data/mcps.yaml");
        EXPECT_TRUE(store_problems().empty()) << good;
    }
}

// A variable is removed from this process only if it still holds the value of the parameter.
// ENV_TOOL_REGION matches "eu" and goes; ENV_TOOL_OTHER holds a text other than "mine", so it
// belongs to someone else and stays.
TEST_F(RegistryTest, DeletingAConnectorForgetsTheVariablesItsParametersSet) {
    MCPRegistry reg(options());
    CustomConnectorInput in;
    in.name = "Env Tool";
    in.command = "npx";
    in.custom_params = {CustomParam::from_dict(Json{{"env_var", "ENV_TOOL_REGION"}, {"value", "eu"}}),
                        CustomParam::from_dict(Json{{"env_var", "ENV_TOOL_OTHER"}, {"value", "mine"}})};
    ASSERT_TRUE(reg.add_custom(in));
    env.set("ENV_TOOL_REGION", "eu");
    env.set("ENV_TOOL_OTHER", "set by someone else");
    ASSERT_EQ(reg.delete_custom("env-tool"), true);
    EXPECT_EQ(std::getenv("ENV_TOOL_REGION"), nullptr);
    ASSERT_NE(std::getenv("ENV_TOOL_OTHER"), nullptr);
    EXPECT_EQ(reg.delete_custom("env-tool"), false);
    // delete_custom leaves a built-in alone and answers false, whereas delete_mcp does remove it
    // from the running registry.
    EXPECT_EQ(reg.delete_custom("memory"), false);
}

TEST_F(RegistryTest, PasswordParamsAreEncryptedAndMaskedFormsKeepTheStoredValue) {
    MCPRegistry reg(options());
    CustomConnectorInput in;
    in.name = "Keyed";
    in.command = "npx";
    in.custom_params = {CustomParam::from_dict(
        Json{{"id", "k"}, {"env_var", "KEYED_TOKEN"}, {"type", "password"}, {"value", "plain"}})};
    auto added = reg.add_custom(in);
    ASSERT_TRUE(added);
    // The reference points into the returned copy, so it still holds the first token after the
    // update below and can be compared with the new one.
    const CustomParam& p = added->custom_params.at(0);
    EXPECT_TRUE(p.encrypted);
    EXPECT_TRUE(is_encrypted(p.value));
    EXPECT_EQ(decrypt(p.value), "plain");

    // The web form sends the masked value back: the stored one stays.
    Json masked = Json::array({p.to_masked_dict()});
    auto updated = reg.update_custom("keyed", Json{{"custom_params", masked}});
    ASSERT_TRUE(updated);
    // Equal tokens mean that the stored value was kept. Encrypting the same text again would give
    // another token, and encrypting the bullets would lose the secret.
    EXPECT_EQ(updated->custom_params.at(0).value, p.value);
    // The client configuration receives the encrypted form, not "plain".
    EXPECT_EQ(mcp_json()["mcpServers"]["keyed"]["env"]["KEYED_TOKEN"], p.value);
}

// The generated client configuration follows the data directory a run was given, so that
// instances on different data directories never start each other's connectors; without one,
// a development run keeps it in the project root.
TEST(RegistryLocation, GeneratedConfigurationFollowsTheDataDirectoryGiven) {
    test::TempDir data;
    {
        // The guard lives in its own block so that its change to the environment ends before the
        // cases below begin.
        EnvGuard env;
        env.set("ORBELO_DATA_DIR", data.path().string());
        EXPECT_EQ(default_mcp_json_file(), data.path() / MCP_JSON_FILENAME);
    }
    // An empty variable counts as unset. Taking it as a path would put the file relative to the
    // current folder.
    for (const char* unset_or_empty : {"unset", ""}) {
        EnvGuard env;
        if (std::string(unset_or_empty) == "unset")
            env.unset("ORBELO_DATA_DIR");
        else
            env.set("ORBELO_DATA_DIR", "");
        EXPECT_EQ(default_mcp_json_file(), project_root() / MCP_JSON_FILENAME) << unset_or_empty;
    }
}

}  // namespace
}  // namespace orbelo
