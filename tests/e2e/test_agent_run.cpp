// An agent with a connector end to end: the real executable under Xvfb, the agent's own key,
// French speech, the fake Mistral AI API answering the tool loop's turns, the npm memory
// server as the agent's connector, the answer pasted into the test window.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/yaml.hpp"
#include "e2e_rig.hpp"
#include "support/prerequisite.hpp"

namespace orbelo::test {
namespace {

using Endpoint = FakeMistral::Endpoint;

// Drives the running program by voice through three setups: an agent with a tool server, a group
// that delegates to a member, and a router that picks an agent by name. Each test describes its
// agents as JSON in the options, starts the rig, then fixes the transcription and queues the
// model's replies before pressing the hotkey, because the replies are used in the order the
// program asks for them. Results are read from the history and from the request bodies the fake
// API recorded, which show which agent really ran. Waiting on the history comes before those
// reads, so the runs have been logged by then.
constexpr const char* KEY_MEMO = "ctrl+shift+m";

std::string memory_server_script() {
    return (std::filesystem::path(ORBELO_SOURCE_DIR) /
            "tests/peers/node_modules/@modelcontextprotocol/server-memory/dist/index.js")
        .string();
}

TEST(E2eAgentRun, SpokenRequestRunsTheAgentWithItsConnector) {
    const std::string missing = e2e_missing_requirement();
    ORBELO_REQUIRE_PREREQUISITE(missing.empty(), missing);
    // Checked before the rig starts, so a missing npm install is reported with its remedy and not
    // as a puzzling connector failure later on.
    ASSERT_TRUE(std::filesystem::exists(memory_server_script())) << "npm ci in tests/peers";
    // Declared before the rig, hence destroyed after it: the directory holding the memory file
    // outlives the program that uses it.
    TempDir place;
    const auto memory_file = place.path() / "memory.jsonl";

    Rig::Options options;
    Json memo = rig_agent("memo", "Mémo", KEY_MEMO, "fast");
    // Must match the connector's "id" below; this is the link between the agent and its server.
    memo["mcps"] = Json::array({"memoire"});
    memo["system_prompt"] = "Tu retiens ce que l'utilisateur te confie.";
    memo["write_mode"] = "auto";
    memo["max_writes"] = 3;
    options.extra_agents = {memo};
    // MEMORY_FILE_PATH points the server at a file of this test, which can then be read directly
    // to prove that the tool ran.
    Json connectors = {{"mcps", Json::array({Json{{"id", "memoire"},
                                                  {"name", "Mémoire de test"},
                                                  {"command", "node"},
                                                  {"args", Json::array({memory_server_script()})},
                                                  {"env", {{"MEMORY_FILE_PATH", memory_file.string()}}},
                                                  {"enabled", true},
                                                  {"builtin", false},
                                                  {"source", "custom"},
                                                  {"categories", Json::array({"memory"})}}})}};
    options.mcps_yaml = dump_yaml(connectors);
    std::string why;
    auto rig = Rig::start(why, options);
    ASSERT_TRUE(rig) << why;

    const std::string dictated = "Retiens que Léa joue du piano.";
    const std::string answer = "C'est noté : Léa joue du piano.";
    const Clip speech = speak_french(dictated, rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());
    // The fake returns this exact text whatever the audio holds, so the checks don't depend on how
    // well synthetic speech is recognised.
    rig->fake().set_transcription_text(dictated);
    // This agent's tool call travels as JSON inside the message text, unlike the native tool calls
    // queued in the group test. With "done" false, the loop runs the action and asks the model
    // again.
    const Json create = {{"reasoning", "Je crée l'entité demandée."},
                         {"action",
                          {{"tool", "create_entities"},
                           {"params",
                            {{"entities", Json::array({Json{{"name", "Léa"},
                                                            {"entityType", "personne"},
                                                            {"observations", Json::array({"joue du piano"})}}})}}}}},
                         {"done", false}};
    rig->fake().push_chat_text(create.dump());
    // The second turn ends the loop: no action, "done" true, and "response" as the text to paste.
    rig->fake().push_chat_text(
        Json{{"reasoning", "C'est enregistré."}, {"action", nullptr}, {"done", true}, {"response", answer}}.dump());

    ASSERT_TRUE(rig->dictate(KEY_MEMO, speech)) << rig->app().output_since(0);
    std::string seen;
    ASSERT_TRUE(rig->wait_window_text(answer, seen)) << seen << "\n" << rig->app().output_since(0);
    // The paste and the history entry are waited for separately, and the entry must exist before
    // back() is called.
    ASSERT_TRUE(rig->wait_history(1)) << rig->app().output_since(0);
    const Json entry = rig->history().back();
    EXPECT_EQ(entry.value("mode", ""), "memo");
    EXPECT_EQ(entry.value("input_text", ""), dictated);
    EXPECT_EQ(entry.value("output_text", ""), answer);
    EXPECT_TRUE(entry.value("success", false));

    // A missing file reads as an empty string, so the two searches below fail cleanly. The quotes
    // around Léa require the whole JSON string, written unescaped.
    const std::string memory = read_file(memory_file).value_or("");
    EXPECT_NE(memory.find("\"Léa\""), std::string::npos) << memory;
    EXPECT_NE(memory.find("joue du piano"), std::string::npos) << memory;
    // Both turns went to the model, the second one seeing the tool's result.
    const auto chats = rig->fake().requests_to("/v1/chat/completions");
    // An assertion that stops the test, since chats[1] is indexed next.
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_NE(chats[1].body.find("create_entities"), std::string::npos);
}

constexpr const char* KEY_GROUP = "ctrl+shift+o";

// A group in multi mode: the orchestrator reads its members from the local API, the model
// first asks for an agent outside the group (refused), then for the member, whose answer is
// pasted.
TEST(E2eAgentRun, SpokenRequestToAGroupRunsItsMember) {
    const std::string missing = e2e_missing_requirement();
    ORBELO_REQUIRE_PREREQUISITE(missing.empty(), missing);
    Rig::Options options;
    Json compta = rig_agent("compta", "Comptable", "", "fast");
    compta["system_prompt"] = "Tu fais les comptes du bureau.";
    // A real agent, but left out of the group's scope: the refusal is then about scope and not
    // about an unknown id.
    Json intrus = rig_agent("intrus", "Intrus", "", "fast");
    intrus["system_prompt"] = "Tu ne dois jamais être appelé.";
    Json group = rig_agent("bureau", "Bureau", KEY_GROUP, "fast");
    group["is_orchestrator"] = true;
    group["orchestrator_mode"] = "multi";
    group["orchestrator_scope"] = Json::array({"compta"});
    group["orchestrator_agent_output"] = "return";
    options.extra_agents = {compta, intrus, group};
    std::string why;
    auto rig = Rig::start(why, options);
    ASSERT_TRUE(rig) << why;

    const std::string dictated = "Fais les comptes du mois.";
    const std::string answer = "Le total du mois est de 42 euros.";
    const Clip speech = speak_french(dictated, rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());
    rig->fake().set_transcription_text(dictated);
    // The orchestrator and its member draw from one queue, so order matters: a call to intrus, a
    // call to compta, the member's own answer, then the orchestrator's closing turn.
    rig->fake().push_chat_tool_call("run_agent", {{"agent_id", "intrus"}, {"text", dictated}}, "call_1");
    rig->fake().push_chat_tool_call("run_agent", {{"agent_id", "compta"}, {"text", dictated}}, "call_2");
    rig->fake().push_chat_text(answer);
    rig->fake().push_chat_text("");

    ASSERT_TRUE(rig->dictate(KEY_GROUP, speech)) << rig->app().output_since(0);
    std::string seen;
    ASSERT_TRUE(rig->wait_window_text(answer, seen)) << seen << "\n" << rig->app().output_since(0);
    // The member's sub-run, then the group's own run.
    ASSERT_TRUE(rig->wait_history(2)) << rig->app().output_since(0);
    bool group_entry = false;
    // Looked up by mode, so the check doesn't rely on the order of the two entries; the flag
    // catches the case where none matches.
    for (const auto& e : rig->history())
        if (e.value("mode", "") == "bureau") {
            group_entry = true;
            EXPECT_EQ(e.value("output_text", ""), answer);
        }
    EXPECT_TRUE(group_entry);

    const auto chats = rig->fake().requests_to("/v1/chat/completions");
    // Two orchestrator turns, one member turn and one closing turn; the refused call adds no
    // request of its own.
    ASSERT_EQ(chats.size(), 4u);
    // The member list came from the local API: the member is in the orchestrator's prompt.
    EXPECT_NE(chats[0].body.find("- compta: Comptable"), std::string::npos) << chats[0].body;
    EXPECT_EQ(chats[0].body.find("- intrus:"), std::string::npos);
    // The request after the refused call carries the refusal back to the model.
    EXPECT_NE(chats[1].body.find("hors du p"), std::string::npos);
    // The third request bears compta's system prompt, so it is the member's own run.
    EXPECT_NE(chats[2].body.find("Tu fais les comptes du bureau."), std::string::npos);
    // Intrus's system prompt appears in no request, which shows it was never run.
    for (const auto& c : chats) EXPECT_EQ(c.body.find("Tu ne dois jamais"), std::string::npos);
}

constexpr const char* KEY_ROUTER = "ctrl+shift+r";

// The global router: a spoken request that names an agent outright reaches it, through its
// group, and the answer is recorded under the router.
TEST(E2eAgentRun, SpokenRequestToTheGlobalRouterReachesTheNamedAgent) {
    const std::string missing = e2e_missing_requirement();
    ORBELO_REQUIRE_PREREQUISITE(missing.empty(), missing);
    Rig::Options options;
    Json compta = rig_agent("compta", "Comptable", "", "fast");
    compta["system_prompt"] = "Tu fais les comptes du bureau.";
    Json poete = rig_agent("poete", "Poète", "", "fast");
    poete["system_prompt"] = "Tu écris des poèmes.";
    Json group = rig_agent("bureau", "Bureau", "", "fast");
    group["is_orchestrator"] = true;
    group["orchestrator_mode"] = "router";
    // Two members, so reaching compta is a real choice and poete is the wrong one.
    group["orchestrator_scope"] = Json::array({"compta", "poete"});
    Json router = rig_agent("routeur", "Routeur", KEY_ROUTER, "fast");
    router["is_orchestrator"] = true;
    router["orchestrator_mode"] = "global";
    options.extra_agents = {compta, poete, group, router};
    std::string why;
    auto rig = Rig::start(why, options);
    ASSERT_TRUE(rig) << why;

    // Opens with the agent's display name, "Comptable", not its id "compta".
    const std::string dictated = "Comptable, fais les comptes du mois.";
    const std::string answer = "Le total du mois est de 42 euros.";
    const Clip speech = speak_french(dictated, rig->work_dir());
    ASSERT_FALSE(speech.samples.empty());
    rig->fake().set_transcription_text(dictated);
    // A single reply is enough: it goes to the named agent itself.
    rig->fake().push_chat_text(answer);

    ASSERT_TRUE(rig->dictate(KEY_ROUTER, speech)) << rig->app().output_since(0);
    // The target's sub-run, then the router's own run.
    ASSERT_TRUE(rig->wait_history(2)) << rig->app().output_since(0);
    bool router_entry = false;
    for (const auto& e : rig->history())
        if (e.value("mode", "") == "routeur") {
            router_entry = true;
            EXPECT_EQ(e.value("output_text", ""), answer);
            EXPECT_TRUE(e.value("success", false));
        }
    EXPECT_TRUE(router_entry) << rig->app().output_since(0);
    const auto chats = rig->fake().requests_to("/v1/chat/completions");
    // One request in all: neither the router nor the group spent a model turn on choosing. The
    // system prompt checked next tells that it came from compta.
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_NE(chats[0].body.find("Tu fais les comptes du bureau."), std::string::npos) << chats[0].body;
}

}  // namespace
}  // namespace orbelo::test
