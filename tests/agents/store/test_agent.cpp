/*
 * Checks how an agent record is written to JSON, read back from older shapes, validated as a chain
 * and completed with generated or default values. Most tests build an Agent or a JSON entry in
 * memory, pass it through one function and compare the whole result, key order included. The
 * connector tests add a temporary folder and a registry built from a few made-up connectors. The
 * tests share no state, so they can run in any order.
 */
#include "agents/store/agent.hpp"

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <set>

#include "connectors/mcp_registry.hpp"
#include "connectors/registry_hooks.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;

namespace {

// The keys come out in the order the object holds them, so comparing the result with a list checks
// the written order as well as the set of keys.
std::vector<std::string> keys_of(const Json& d) {
    std::vector<std::string> k;
    for (auto it = d.begin(); it != d.end(); ++it) k.push_back(it.key());
    return k;
}

// Values in extra replace the defaults of the same name, so a test can override the id, the name
// or the empty hotkey as well as add fields.
Json base_entry(Json extra) {
    Json d = {{"id", "a1"}, {"name", "Test"}, {"hotkey", ""}};
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return d;
}

}  // namespace

TEST(AgentDict, DefaultAgentHasAlwaysKeysInOrder) {
    Agent a;
    a.id = "a1";
    a.name = "Test";
    EXPECT_EQ(keys_of(a.to_dict()),
              (std::vector<std::string>{"id", "name", "hotkey", "enabled", "category", "mcps", "system_prompt",
                                        "output_mode", "capture_selection", "capture_screenshot", "capture_window",
                                        "is_chain", "llm_tier", "write_mode"}));
    // With the mode set to "ask", the write limit joins the output right after write_mode. The
    // list above shows that the default mode leaves it out.
    a.write_mode = "ask";
    auto d = a.to_dict();
    EXPECT_EQ(keys_of(d).back(), "max_writes");
    EXPECT_FALSE(d.contains("use_llm"));
}

TEST(AgentDict, GroupsAppearInTheirPlace) {
    Agent a;
    a.id = "g";
    a.name = "G";
    a.is_chain = true;
    a.modules.push_back(AgentModule{});
    a.tts_enabled = true;
    a.requires_voice = false;
    a.is_orchestrator = true;
    a.memory_enabled = true;
    a.source = "library";
    auto k = keys_of(a.to_dict());
    // The first 12 keys, "id" to "is_chain", are the ones the previous test lists, so the
    // comparison starts at the 13th, where the optional groups begin. A new key placed before that
    // point would shift this number.
    std::vector<std::string> tail(k.begin() + 12, k.end());
    EXPECT_EQ(tail,
              (std::vector<std::string>{"modules", "step_timeout", "tts_enabled", "requires_voice", "llm_tier",
                                        "is_orchestrator", "orchestrator_mode", "orchestrator_scope", "write_mode",
                                        "memory_enabled", "memory_write_mode", "memory_max_writes", "source"}));
}

TEST(AgentDict, ModuleDictOmitsDefaults) {
    AgentModule m;
    EXPECT_EQ(keys_of(m.to_dict()),
              (std::vector<std::string>{"id", "step", "name", "mcps", "system_prompt", "inputs"}));
    // A plain module leaves out its type, its final flag and its agent id; they show up here
    // because each now differs from the default. They follow the six fixed keys.
    m.type = "agent_ref";
    m.agent_id = "x";
    m.is_final = true;
    EXPECT_EQ(keys_of(m.to_dict()), (std::vector<std::string>{"id", "step", "name", "mcps", "system_prompt", "inputs",
                                                              "type", "is_final", "agent_id"}));
}

// One row gives an entry and one key to look at after the upgrade. A null in expected means that
// the key must be absent, not that it holds null.
struct OldShape {
    const char* label;
    Json entry;
    const char* key;
    Json expected;
};

TEST(AgentFromDict, OldShapesUpgrade) {
    const std::vector<OldShape> cases = {
        {"vocal", base_entry({{"output_mode", "vocal"}}), "tts_enabled", true},
        {"vocal output", base_entry({{"output_mode", "vocal"}}), "output_mode", "capsule"},
        {"vocal stored tts", base_entry({{"output_mode", "vocal"}, {"tts_enabled", false}}), "tts_enabled", nullptr},
        {"paste", base_entry({{"output_mode", "paste"}}), "output_mode", "paste"},
        {"use_llm false", base_entry({{"use_llm", false}}), "llm_tier", "none"},
        {"small", base_entry({{"llm_tier", "small"}}), "llm_tier", "fast"},
        {"large", base_entry({{"llm_tier", "large"}}), "llm_tier", "thinking"},
        {"screenshot true", base_entry({{"capture_screenshot", true}}), "capture_screenshot", "always"},
        {"screenshot odd", base_entry({{"capture_screenshot", "x"}}), "capture_screenshot", "never"},
        {"single", base_entry({{"write_mode", "single"}}), "max_writes", 1},
        {"multiple", base_entry({{"write_mode", "multiple"}}), "max_writes", 3},
        {"multiple kept", base_entry({{"write_mode", "multiple"}, {"max_writes", 5}}), "max_writes", 5},
        {"multiple mode", base_entry({{"write_mode", "multiple"}}), "write_mode", "auto"},
        {"unknown key", base_entry({{"bogus", 1}}), "bogus", nullptr},
        {"not a chain", base_entry({{"modules", Json::array({Json::object()})}}), "modules", nullptr},
    };
    for (const auto& c : cases) {
        // The entry is read and written again, so the rows check what a later save would contain.
        // For example "multiple" without a limit comes out as "auto" with max_writes 3, while a
        // limit of 5 already in the entry is kept.
        auto d = Agent::from_dict(c.entry).to_dict();
        if (c.expected.is_null())
            EXPECT_FALSE(d.contains(c.key)) << c.label;
        else
            EXPECT_EQ(d.value(c.key, Json()), c.expected) << c.label;
    }
}

TEST(AgentFromDict, MissingIdAndName) {
    auto a = Agent::from_dict(Json::object());
    EXPECT_EQ(a.id.size(), 8u);
    EXPECT_EQ(a.name, "Nouvel Agent");
}

TEST(AgentFromDict, StepsBecomeModules) {
    // The steps are used although a modules key exists, because that list is empty. The second
    // step has no name and gets "Step 2" from its position. Each module takes all earlier ones as
    // inputs, so the third has 1 and 2, and the last becomes the final one.
    auto a = Agent::from_dict(
        base_entry({{"is_chain", true},
                    {"modules", Json::array()},
                    {"steps", Json::array({{{"name", "A"}}, Json::object(), {{"system_prompt", "p"}}})}}));
    ASSERT_EQ(a.modules.size(), 3u);
    EXPECT_EQ(a.modules[1].name, "Step 2");
    EXPECT_EQ(a.modules[0].inputs, std::vector<int>{});
    EXPECT_EQ(a.modules[1].inputs, std::vector<int>{1});
    EXPECT_EQ(a.modules[2].inputs, (std::vector<int>{1, 2}));
    EXPECT_TRUE(a.modules[2].is_final);
    EXPECT_EQ(a.final_output_modules, std::vector<int>{3});
}

// The last step is 2, held by ids 5 and 7, so id 7 at index 1 becomes final. Id 9 is the highest
// overall but sits in step 1 and must not be chosen.
TEST(AgentFromDict, HighestIdOfLastStepBecomesFinal) {
    auto a = Agent::from_dict(base_entry(
        {{"is_chain", true},
         {"modules", Json::array({{{"id", 5}, {"step", 2}}, {{"id", 7}, {"step", 2}}, {{"id", 9}, {"step", 1}}})}}));
    EXPECT_TRUE(a.modules[1].is_final);
    EXPECT_FALSE(a.modules[0].is_final);
    EXPECT_FALSE(a.modules[2].is_final);
}

TEST(AgentFromDict, ModuleThatIsNotAMapThrows) {
    EXPECT_ANY_THROW(Agent::from_dict(base_entry({{"is_chain", true}, {"modules", Json::array({"oops"})}})));
}

TEST(AgentFromDict, RoundTripKeepsDict) {
    Json entry = base_entry({{"is_chain", true},
                             {"modules", Json::array({{{"id", 1},
                                                       {"step", 1},
                                                       {"name", "M"},
                                                       {"mcps", Json::array()},
                                                       {"system_prompt", ""},
                                                       {"inputs", Json::array()},
                                                       {"is_final", true}}})},
                             {"write_mode", "ask"},
                             {"mcp_permissions", {{"gmail", {{"write_mode", "ask"}}}}}});
    auto once = Agent::from_dict(entry).to_dict();
    // The second pass is compared with the first, not with the entry, because the first pass may
    // add defaults. What must hold is that reading and writing again changes nothing more.
    EXPECT_EQ(Agent::from_dict(once).to_dict(), once);
}

namespace {
// Each tuple is the module's id, its step and the ids of its inputs. The other fields keep their
// defaults, so a validation message can only come from these three or from what the test sets
// afterwards.
Agent chain_of(std::vector<std::tuple<int, int, std::vector<int>>> mods) {
    Agent a;
    a.is_chain = true;
    for (auto& [id, step, inputs] : mods) {
        AgentModule m;
        m.id = id;
        m.step = step;
        m.inputs = inputs;
        a.modules.push_back(m);
    }
    return a;
}
}  // namespace

TEST(AgentValidateChain, ErrorTable) {
    EXPECT_TRUE(chain_of({{1, 1, {}}, {2, 2, {1}}}).validate_chain().empty());
    // Module 2 reads module 1, but both are in step 1, and an input has to come from an earlier
    // step. Module 3 names an id that no module has. Both problems are reported in one call, in
    // module order.
    EXPECT_EQ(chain_of({{1, 1, {}}, {2, 1, {1}}, {3, 2, {4}}}).validate_chain(),
              (std::vector<std::string>{"Module 2: input 1 doit être dans un step précédent",
                                        "Module 3: input 4 n'existe pas"}));
    std::vector<std::tuple<int, int, std::vector<int>>> many;
    // Modules 1 to 5 go to step 1, and 6 to 11 go to steps 2 to 7, since i - 4 gives 2 for 6 and 7
    // for 11. That makes 11 modules, 7 steps and 5 modules in one step, which passes all three
    // limits at once.
    for (int i = 1; i <= 11; ++i) many.push_back({i, i <= 5 ? 1 : i - 4, {}});
    EXPECT_EQ(chain_of(many).validate_chain(),
              (std::vector<std::string>{"Trop de modules (11 > 10)", "Trop de steps (7 > 6)",
                                        "Step 1: trop de modules (5 > 4)"}));
    auto a = chain_of({{1, 1, {}}});
    a.final_output_modules = {2};
    EXPECT_EQ(a.validate_chain(), std::vector<std::string>{"final_output_modules: module 2 n'existe pas"});
    // The wrong final module is still there, but an agent that is not a chain has nothing to
    // validate.
    a.is_chain = false;
    EXPECT_TRUE(a.validate_chain().empty());
}

TEST(AgentHelpers, PromptHash) {
    // sha256("hello") = 2cf24dba5fb0a30e...
    EXPECT_EQ(compute_prompt_hash("  hello\n"), "2cf24dba5fb0a30e");
    EXPECT_EQ(compute_prompt_hash(""), "e3b0c44298fc1c14");
}

TEST(AgentHelpers, UpdatableFieldsFollowTheTable) {
    // The names in this list are fields that an update must not reach, so each has to be absent
    // from the table. The favourite flag, checked after them, must appear exactly once.
    const auto& keys = agent_updatable_fields();
    for (const char* k : {"id", "archived", "customized", "removed_children", "use_llm", "delegation_timeout",
                          "routing_scope_initialized"})
        EXPECT_EQ(std::count(keys.begin(), keys.end(), k), 0) << k;
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "favorite"), 1);
    Agent a;
    for (const auto& k : keys) EXPECT_FALSE(k.empty());
    // Setting a field applies the same upgrade of old values as reading a whole entry does, so
    // "small" is stored as "fast". An unknown field name is reported by false.
    EXPECT_TRUE(set_agent_field(a, "llm_tier", "small"));
    EXPECT_EQ(a.llm_tier, "fast");
    EXPECT_FALSE(set_agent_field(a, "nope", 1));
}

TEST(AgentHelpers, DuplicateNameIsInvalidInput) {
    auto e = DuplicateAgentNameError("X");
    EXPECT_EQ(e.kind, ErrorKind::invalid_input);
    EXPECT_TRUE(is_duplicate_agent_name_error(e));
    EXPECT_EQ(e.message, "Un agent nommé \"X\" existe déjà");
}

namespace {
// The reply is captured by value, so the function can be called many times and after the argument
// is gone. It ignores what it is asked.
AgentChatFn reply_with(Result<std::string> reply) {
    return [reply](const std::string&, const std::string&, const std::string&) { return reply; };
}
}  // namespace

TEST(AgentGenerators, KeywordFallbackAndParsing) {
    // The words of the name come first, then those of the description. "Lit" and "les" do not
    // appear, the final dot is dropped and the result is in lower case. A failed model call,
    // below, gives the same list.
    EXPECT_EQ(fallback_routing_keywords("Lecteur email", "Lit les mails."),
              (std::vector<std::string>{"lecteur", "email", "mails"}));
    auto failing = reply_with(fail(ErrorKind::network, "x"));
    EXPECT_EQ(generate_routing_keywords("Lecteur email", "Lit les mails", "p", failing),
              (std::vector<std::string>{"lecteur", "email", "mails"}));
    // The reply is wrapped in a Markdown code fence that has to be removed before parsing. The
    // keywords are then trimmed and put in lower case, and the empty one is dropped. A reply with
    // an empty list, below, leads to the fallback.
    auto fenced = reply_with(std::string("```json\n{\"actions\": [\" Lire \", \"\", \"TRIER\"]}\n```"));
    EXPECT_EQ(generate_routing_keywords("n", "d", "p", fenced), (std::vector<std::string>{"lire", "trier"}));
    auto bad = reply_with(std::string("{\"actions\": []}"));
    EXPECT_EQ(generate_routing_keywords("Rédacteur", "", "p", bad), std::vector<std::string>{"rédacteur"});
}

TEST(AgentGenerators, DescriptionFallsBackToPrompt) {
    // The prompt is 2 spaces and 100 letters, and 78 letters are expected. That fits a cut at 80
    // characters made before the trim: 2 spaces and 78 letters remain, then the spaces go.
    std::string prompt = "  " + std::string(100, 'a');
    EXPECT_EQ(generate_agent_description("n", prompt, reply_with(fail(ErrorKind::network, "x"))), std::string(78, 'a'));
    EXPECT_EQ(generate_agent_description("n", "p", reply_with(std::string("  Lit les mails \n"))), "Lit les mails");
}

TEST(AgentGenerators, WriteDefaultsFollowRiskiestConnector) {
    orbelo::test::TempDir dir;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the first call reads it.
    std::ofstream(dir.path() / "mcp_library.yaml")
        << "library:\n  gmail:\n    write_risk: high\n  notes:\n    write_risk: low\n"
           "  docs:\n    write_risk: medium\n  web: {}\n";
    EXPECT_EQ(suggest_write_defaults({"notes"}, dir.path()), (Json{{"write_mode", "auto"}, {"max_writes", 3}}));
    // A low and a medium risk together give the cautious values of the medium one, so the order of
    // the names does not let a low risk win. With a high risk in the list, blocked tools are
    // suggested too.
    EXPECT_EQ(suggest_write_defaults({"notes", "docs"}, dir.path()), (Json{{"write_mode", "ask"}, {"max_writes", 1}}));
    EXPECT_EQ(suggest_write_defaults({"docs", "gmail"}, dir.path())["blocked_tools"],
              (Json::array({"send_*", "delete_*", "trash_*"})));
    // A connector without a risk, an unknown one, an empty list and a missing library file each
    // give an empty object, which means no suggestion.
    EXPECT_TRUE(suggest_write_defaults({"web", "unknown"}, dir.path()).empty());
    EXPECT_TRUE(suggest_write_defaults({}, dir.path()).empty());
    EXPECT_TRUE(suggest_write_defaults({"gmail"}, dir.path() / "missing").empty());
}

namespace {
// Credentials are a set the test can change between two calls. The id "broken" throws instead of
// answering, which checks that a failing status does not stop the choice of connectors.
struct NoCredentials : ConnectorAuthStatus {
    std::set<std::string> signed_in;
    CredentialState credential_state(const MCPConfig& r) override {
        if (r.id == "broken") throw std::runtime_error("down");
        return signed_in.count(r.id) ? CredentialState::has_credentials : CredentialState::missing;
    }
};

MCPConfig connector(const std::string& id, const std::string& category) {
    MCPConfig c;
    c.id = id;
    c.name = id;
    c.command = "/bin/true";
    c.categories = {category};
    return c;
}
}  // namespace

TEST(AgentResolveMcps, PicksAndWarns) {
    orbelo::test::TempDir dir;
    // The test keeps its own pointer to the status object, because it changes the signed-in set
    // after the registry has been built with it.
    auto status = std::make_shared<NoCredentials>();
    MCPRegistryOptions o;
    o.mcps_file = dir.path() / "mcps.yaml";
    o.mcp_json_file = dir.path() / "mcp.json";
    o.defaults_dir = dir.path() / "defaults";
    o.builtins = {connector("broken", "notes"), connector("n1", "notes"), connector("n2", "notes"),
                  connector("s1", "search")};
    o.auth_status = status;
    MCPRegistry registry(o);

    Agent a;
    a.mcps = {"s1"};
    a.required_categories = {"notes", "crm"};
    auto r = a.resolve_mcps(registry);
    // Sorting keeps the check from depending on the order in which explicit and category
    // connectors are added.
    std::sort(r.mcps.begin(), r.mcps.end());
    // No connector is signed in, so the category falls to "broken", the first one listed for it,
    // with a warning that it still has to be connected. No connector has the category "crm", which
    // gives the second warning.
    EXPECT_EQ(r.mcps, (std::vector<std::string>{"broken", "s1"}));
    EXPECT_EQ(r.warnings, (std::vector<std::string>{"Catégorie 'notes' : aucun connecteur authentifié, utilisation de "
                                                    "'broken' (à connecter).",
                                                    "Catégories sans MCP: crm"}));
    EXPECT_FALSE(r.disabled);

    // Now n2 is signed in and wins over the two listed before it. With the behaviour "error", the
    // unmet category is reported among the errors.
    status->signed_in = {"n2"};
    a.fallback_behavior = "error";
    r = a.resolve_mcps(registry);
    EXPECT_EQ(std::count(r.mcps.begin(), r.mcps.end(), "n2"), 1);
    EXPECT_EQ(r.errors, std::vector<std::string>{"Catégories sans MCP: crm"});

    // The preference for n1 wins even though only n2 is signed in. The category "crm" is still
    // unmet, and with "disable" that turns the agent off.
    a.preferred_mcps = {"n1"};
    a.fallback_behavior = "disable";
    r = a.resolve_mcps(registry);
    EXPECT_EQ(std::count(r.mcps.begin(), r.mcps.end(), "n1"), 1);
    EXPECT_TRUE(r.disabled);
}

TEST(AgentHelpers, NullUpdateValueEmpties) {
    Agent a;
    a.mcps = {"x"};
    a.permissions = {{"k", true}};
    // A null value is accepted for a list and for a map, and clears it, instead of being refused
    // as a wrong type.
    EXPECT_TRUE(set_agent_field(a, "mcps", nullptr));
    EXPECT_TRUE(set_agent_field(a, "permissions", nullptr));
    EXPECT_TRUE(a.mcps.empty());
    EXPECT_TRUE(a.permissions.empty());
}
