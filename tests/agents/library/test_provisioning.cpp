// Assigned-pack provisioning against the fake hosted backend: once per account, connectors
// installed switched off, scripts only with a valid signature, the marker left unset when an
// install failed, the older markers migrated.
#include "agents/library/provisioning.hpp"

#include <gtest/gtest.h>

#include <set>

#include "agents/store/agent_manager.hpp"
#include "base/paths.hpp"
#include "connectors/mcp_catalog.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/backend/supabase.hpp"
#include "fakes/fake_supabase.hpp"
#include "support/ed25519_signer.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
namespace fs = std::filesystem;

namespace {

using Signer = test::Ed25519Signer;

// Shapes one row as the fake backend serves it from library_templates. The version falls back to
// 1, so a test that wants to see the version carried into the store must pass another one, as
// tpl-agent does with 3.
test::SupabaseJson tpl(const std::string& id, const std::string& type, test::SupabaseJson data, int version = 1) {
    return {{"id", id}, {"type", type}, {"version", version}, {"data", std::move(data)}, {"platform", "all"}};
}

// Each test gets its own folder, fake backend and stores. The stores keep lambdas that capture
// this and use the containers declared above them; since members are destroyed in reverse order,
// agents goes before tombstones does. Keep the stores below the data their callbacks touch.
class ProvisioningTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::EnvGuard env;
    test::FakeSupabase backend;
    Signer signer;
    // Library ids the user has removed. The agent store writes and reads this set through the
    // three callbacks set in open_agents, and a test can also fill it directly to simulate an
    // earlier removal.
    std::set<std::string> tombstones;
    std::vector<std::string> notices;
    // Plays the project store: install_project in provisioning() appends here, so an empty vector
    // means that no script got through.
    std::vector<ProjectTemplate> projects;
    std::map<std::string, std::vector<std::string>> assigned;  // user id -> template ids
    std::string ana_id, ana_token;
    std::unique_ptr<AgentManager> agents;
    std::unique_ptr<MCPRegistry> registry;
    std::shared_ptr<ConnectorCatalog> catalog;

    void SetUp() override {
        env.set("HOME", dir.path().string());
        // A do-nothing npx, so that the command of tpl-mcp can be found without Node on the
        // machine. Its shebang is an absolute path and still works once PATH is replaced below.
        dir.write("bin/npx", "#!/bin/sh\nexit 0\n");
        fs::permissions(dir / "bin/npx", fs::perms::owner_all);
        // PATH is replaced, not extended: a command looked up through it is found only if it is in
        // this folder, whatever the machine has installed.
        env.set("PATH", (dir / "bin").string());
        backend.start();
        ana_id = backend.add_user("ana@example.com", "secret-pass");
        ana_token = backend.issue_session("ana@example.com")["access_token"];
        // The handler reads assigned at call time, so tests can fill it after SetUp. For a user
        // with no entry, operator[] creates an empty list and the reply holds just the row added
        // below.
        backend.set_rpc(ASSIGNMENTS_RPC, [this](const test::SupabaseJson&, const std::string& uid, bool) {
            test::SupabaseJson rows = test::SupabaseJson::array();
            for (const auto& id : assigned[uid]) rows.push_back({{"template_id", id}});
            // A row without template_id ends each reply. Provisioning has to skip it without
            // counting a failure, otherwise the account with nothing assigned could not be marked
            // in MarkerCasesAndFailedFetches.
            rows.push_back({{"company_id", "sans-modele"}});
            return rows;
        });
        // The one text that gets signed. tpl-script carries it with its signature; tpl-forged
        // carries the same signature over a different body, so the signature is genuine but does
        // not match what would run.
        const std::string script = "print('bonjour')\n";
        // The templates the assignments can point to. The group holds two agents under their own
        // ids, which is why it yields three library ids once installed: g-one, g-two and
        // tpl-group. tpl-odd has a type the installer does not know, and tpl-unsigned has a script
        // with no signature field.
        backend.set_rows("library_templates",
                         test::SupabaseJson::array(
                             {tpl("tpl-agent", "agent", {{"name", "Résumeur"}, {"system_prompt", "Résume."}}, 3),
                              tpl("tpl-group", "group",
                                  {{"name", "Équipe"},
                                   {"agents",
                                    {{"g-one", {{"name", "Un"}, {"system_prompt", "Premier."}}},
                                     {"g-two", {{"name", "Deux"}, {"system_prompt", "Second."}}}}}}),
                              tpl("tpl-mcp", "mcp", {{"name", "CRM"}, {"command", "npx"}, {"args", {"-y", "crm"}}}),
                              tpl("tpl-shell-mcp", "mcp", {{"name", "Shell"}, {"command", "bash"}}),
                              tpl("tpl-script", "script",
                                  {{"name", "Signé"}, {"script", script}, {"signature", signer.sign(script)}}),
                              tpl("tpl-forged", "script",
                                  {{"name", "Forgé"}, {"script", "import os\n"}, {"signature", signer.sign(script)}}),
                              tpl("tpl-unsigned", "project", {{"name", "Sans signature"}, {"script", "x=1\n"}}),
                              tpl("tpl-odd", "mystery", {})}));
        agents = open_agents();
        MCPRegistryOptions ro;
        ro.mcps_file = dir / "data/mcps.yaml";
        ro.mcp_json_file = dir / "data/.orbelo-mcp.json";
        ro.defaults_dir = dir / "defaults";
        ro.provider_lookup = [](const std::string&) { return std::optional<APIProvider>(); };
        ConnectorCatalogOptions co;
        co.library_file = dir / "defaults/mcp_library.yaml";
        co.cache_file = dir / "data/mcp_catalog_cache.json";
        // No client and no session for the catalog: whatever provisioning installs must come
        // through its own client, set in provisioning(), and not through this one.
        co.client = [] { return std::shared_ptr<const SupabaseClient>(); };
        co.signed_in = [] { return false; };
        catalog = std::make_shared<ConnectorCatalog>(co);
        // The registry and provisioning() are given the same catalog object, so they cannot
        // disagree about its content.
        ro.library = catalog;
        registry = std::make_unique<MCPRegistry>(ro);
    }

    // Opens the agent store on data/agents.yaml. The chat callback fails on each call, so no
    // installation here can rely on a model's answer.
    std::unique_ptr<AgentManager> open_agents() {
        AgentStoreOptions o;
        o.chat = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
            return fail(ErrorKind::unavailable, "pas de modèle");
        };
        // Two shortcuts are on offer, so the empty hotkey expected of an installed agent cannot be
        // explained by an empty pool.
        o.pool_keys = [] { return std::vector<std::string>{"ctrl+shift+a", "ctrl+shift+b"}; };
        o.mark_library_id_removed = [this](const std::string& id) { tombstones.insert(id); };
        o.restore_library_id = [this](const std::string& id) { tombstones.erase(id); };
        o.removed_library_ids = [this] { return std::vector<std::string>(tombstones.begin(), tombstones.end()); };
        return std::make_unique<AgentManager>(dir / "data/agents.yaml", o);
    }

    // Builds a new object on each call, over the same stores and data folder. What a second call
    // knows about the first must therefore come from the state file or the stores, never from
    // memory, much as after a restart of the application.
    ClientPackProvisioning provisioning() {
        ProvisioningOptions o;
        o.data_dir = dir / "data";
        o.configured = [] { return true; };
        o.client = [this] { return std::make_shared<const SupabaseClient>(backend.url(), backend.anon_key()); };
        o.agents = [this]() -> AgentManager& { return *agents; };
        o.registry = [this]() -> MCPRegistry& { return *registry; };
        o.catalog = [this]() -> ConnectorCatalog& { return *catalog; };
        // Key version 1 is the only one known, and it maps to the public half of the signer used
        // in SetUp.
        o.script_keys = [this] { return ScriptKeys{{1, signer.public_hex()}}; };
        // Returns the number of projects added: 0 when the library id is already there, 1
        // otherwise. A repeat is thus a success that installs nothing, not an error.
        o.install_project = [this](const ProjectTemplate& p) -> Result<int> {
            for (const auto& known : projects)
                if (known.library_id == p.library_id) return 0;
            projects.push_back(p);
            return 1;
        };
        o.notify = [this](const std::string& title, const std::string& message) {
            notices.push_back(title + " | " + message);
        };
        return ClientPackProvisioning(o);
    }

    // Agents without a library id are left out. Being a set, the result hides duplicates, so the
    // tests that care about them also compare the size of list_agents().
    std::set<std::string> library_ids() const {
        std::set<std::string> out;
        for (const auto& a : agents->list_agents())
            if (!a.library_id.empty()) out.insert(a.library_id);
        return out;
    }

    // Counts only requests whose path names the assignments RPC; reads of the templates table do
    // not add to it.
    std::size_t rpc_calls() {
        std::size_t n = 0;
        for (const auto& r : backend.requests())
            if (r.path.find(ASSIGNMENTS_RPC) != std::string::npos) ++n;
        return n;
    }

    // Parses the file again on each call, so an assertion sees what is on disk at that moment. Use
    // has_state() to check that nothing was written, since parsing needs a file.
    Json state() { return Json::parse(test::read_text(dir / "data" / PROVISION_STATE_FILENAME)); }
    bool has_state() { return fs::exists(dir / "data" / PROVISION_STATE_FILENAME); }
};

TEST_F(ProvisioningTest, AssignedPackInstalledOnceWithConnectorsOff) {
    // tpl-odd is in the pack on purpose: a template of unknown type installs nothing, yet the
    // marker is still written below.
    assigned[ana_id] = {"tpl-agent", "tpl-group", "tpl-mcp", "tpl-script", "tpl-odd"};
    auto p = provisioning();
    p.provision_client_pack(ana_id, ana_token);

    EXPECT_EQ(library_ids(), (std::set<std::string>{"tpl-agent", "g-one", "g-two", "tpl-group"}));
    for (const auto& a : agents->list_agents())
        if (a.library_id == "tpl-agent") {
            EXPECT_EQ(a.name, "Résumeur");
            EXPECT_EQ(a.library_version, 3);
            EXPECT_EQ(a.library_prompt_hash, compute_prompt_hash("Résume."));
            EXPECT_EQ(a.hotkey, "");
        }
    auto crm = registry->get_mcp("tpl-mcp");
    ASSERT_TRUE(crm);
    EXPECT_FALSE(crm->enabled);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].library_id, "tpl-script");
    // The signature travels with the script, so that the store keeps it for the runner.
    EXPECT_TRUE(verify_script_signature(projects[0].script, projects[0].signature, projects[0].key_version,
                                        ScriptKeys{{1, signer.public_hex()}}));
    ASSERT_EQ(notices.size(), 1u);
    // The four agents are tpl-agent, the two members of the group and the group itself. The
    // connector and the script were installed too but are not part of this number.
    EXPECT_NE(notices[0].find("4 agent(s) installe(s) depuis votre pack Orbelo."), std::string::npos) << notices[0];
    EXPECT_FALSE(state()["accounts"][ana_id]["provisioned_at"].get<std::string>().empty());

    // A second sign-in of the same account does not even ask the backend.
    backend.clear_requests();
    // A new provisioning object, so the refusal to ask again can only come from the marker on
    // disk.
    provisioning().provision_client_pack(ana_id, ana_token);
    EXPECT_EQ(rpc_calls(), 0u);
    EXPECT_EQ(notices.size(), 1u);

    // The company sync installs what is missing, without the marker: nothing here.
    EXPECT_EQ(provisioning().sync_company_templates(ana_token), 0);
    EXPECT_EQ(agents->list_agents().size(), 4u);
}

// Three of the four templates are refused: a signature made for another text, no signature at all,
// and a connector whose command is bash.
TEST_F(ProvisioningTest, RefusedScriptsAndConnectorsLeaveTheMarkerUnset) {
    assigned[ana_id] = {"tpl-agent", "tpl-forged", "tpl-unsigned", "tpl-shell-mcp"};
    provisioning().provision_client_pack(ana_id, ana_token);
    // The refusals do not undo the agent installed in the same pass; they only withhold the
    // marker.
    EXPECT_EQ(library_ids(), (std::set<std::string>{"tpl-agent"}));
    EXPECT_TRUE(projects.empty());
    EXPECT_FALSE(registry->get_mcp("tpl-shell-mcp"));
    EXPECT_FALSE(has_state());

    // The next sign-in tries again and installs nothing twice.
    backend.clear_requests();
    notices.clear();
    provisioning().provision_client_pack(ana_id, ana_token);
    EXPECT_EQ(rpc_calls(), 1u);
    // Without a marker the whole pack is gone through again, so it is the library id already in
    // the store that prevents a second copy. With nothing new installed, there is also nothing to
    // announce.
    EXPECT_EQ(agents->list_agents().size(), 1u);
    EXPECT_TRUE(notices.empty());
}

TEST_F(ProvisioningTest, MarkerCasesAndFailedFetches) {
    // Nothing assigned: marked, nothing announced.
    provisioning().provision_client_pack(ana_id, ana_token);
    EXPECT_TRUE(state()["accounts"].contains(ana_id));
    EXPECT_TRUE(notices.empty());

    // Another account on the same installation gets its own pack.
    std::string bob_id = backend.add_user("bob@example.com", "secret-pass");
    std::string bob_token = backend.issue_session("bob@example.com")["access_token"];
    assigned[bob_id] = {"tpl-agent"};
    provisioning().provision_client_pack(bob_id, bob_token);
    // Bob's pack is installed although Ana's marker already exists: the marker belongs to an
    // account, not to the installation. Writing his entry must also keep hers, as the next lines
    // check.
    EXPECT_EQ(library_ids(), (std::set<std::string>{"tpl-agent"}));
    EXPECT_TRUE(state()["accounts"].contains(ana_id));
    EXPECT_TRUE(state()["accounts"].contains(bob_id));

    // A refused token: no marker for that account.
    std::string cleo_id = backend.add_user("cleo@example.com", "secret-pass");
    // The user id exists but the token was never issued. A failed fetch must not pass for an empty
    // pack, which would be marked and never tried again.
    provisioning().provision_client_pack(cleo_id, "jeton-inconnu");
    EXPECT_FALSE(state()["accounts"].contains(cleo_id));
    EXPECT_EQ(provisioning().sync_company_templates("jeton-inconnu"), 0);
    EXPECT_EQ(provisioning().sync_company_templates(""), 0);
}

TEST_F(ProvisioningTest, OlderMarkersCountAndMove) {
    assigned[ana_id] = {"tpl-agent"};
    // The older marker is a single date naming no account. It counts for the account that signs
    // in, so nothing is installed, and the date is copied unchanged both to the top level of the
    // new state and to that account's entry.
    dir.write("data/library_cache.json", R"({"provisioned_at": "2026-01-02T03:04:05+00:00"})");
    provisioning().provision_client_pack(ana_id, ana_token);
    EXPECT_TRUE(agents->list_agents().empty());
    EXPECT_EQ(state()["provisioned_at"], "2026-01-02T03:04:05+00:00");
    EXPECT_EQ(state()["accounts"][ana_id]["provisioned_at"], "2026-01-02T03:04:05+00:00");

    // Unreadable state and cache files count as not provisioned.
    fs::remove(dir / "data/library_cache.json");
    // With the older cache gone, this damaged file is all that is left to consult. The pack is
    // installed, and state() parsing again afterwards shows that the file was replaced by valid
    // JSON.
    dir.write("data/provision_state.json", "{pas du json");
    provisioning().provision_client_pack(ana_id, ana_token);
    EXPECT_EQ(library_ids(), (std::set<std::string>{"tpl-agent"}));
    EXPECT_TRUE(state()["accounts"].contains(ana_id));
}

TEST_F(ProvisioningTest, RemovedLibraryItemsAreNotInstalledAgain) {
    tombstones.insert("tpl-agent");
    assigned[ana_id] = {"tpl-agent", "tpl-mcp"};
    // The 1 is the connector: the sync's count includes connectors, and the removed agent adds
    // nothing. No state file follows, because the sync leaves the marker alone even when it
    // installs something.
    EXPECT_EQ(provisioning().sync_company_templates(ana_token), 1);
    EXPECT_TRUE(agents->list_agents().empty());
    EXPECT_TRUE(registry->get_mcp("tpl-mcp"));
    EXPECT_FALSE(has_state());
}

}  // namespace
