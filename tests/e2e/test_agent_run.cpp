// An agent with a connector end to end: the real executable under Xvfb, the agent's own key,
// French speech, the fake Mistral AI API answering the tool loop's turns, the npm memory
// server as the agent's connector, the answer pasted into the test window.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/yaml.hpp"
#include "e2e_rig.hpp"

namespace orbelo::test {
namespace {

using Endpoint = FakeMistral::Endpoint;

constexpr const char* KEY_MEMO = "ctrl+shift+m";

std::string memory_server_script() {
    return (std::filesystem::path(ORBELO_SOURCE_DIR) /
            "tests/peers/node_modules/@modelcontextprotocol/server-memory/dist/index.js")
        .string();
}

TEST(E2eAgentRun, SpokenRequestRunsTheAgentWithItsConnector) {
    if (auto missing = e2e_missing_requirement(); !missing.empty()) {
        if (std::getenv("CI")) FAIL() << missing;
        GTEST_SKIP() << missing;
    }
    ASSERT_TRUE(std::filesystem::exists(memory_server_script())) << "npm ci in tests/peers";
    TempDir place;
    const auto memory_file = place.path() / "memory.jsonl";

    Rig::Options options;
    Json memo = rig_agent("memo", "Mémo", KEY_MEMO, "fast");
    memo["mcps"] = Json::array({"memoire"});
    memo["system_prompt"] = "Tu retiens ce que l'utilisateur te confie.";
    memo["write_mode"] = "auto";
    memo["max_writes"] = 3;
    options.extra_agents = {memo};
    Json connectors = {{"mcps",
                        Json::array({Json{{"id", "memoire"},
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
    rig->fake().set_transcription_text(dictated);
    const Json create = {
        {"reasoning", "Je crée l'entité demandée."},
        {"action",
         {{"tool", "create_entities"},
          {"params",
           {{"entities", Json::array({Json{{"name", "Léa"},
                                           {"entityType", "personne"},
                                           {"observations", Json::array({"joue du piano"})}}})}}}}},
        {"done", false}};
    rig->fake().push_chat_text(create.dump());
    rig->fake().push_chat_text(
        Json{{"reasoning", "C'est enregistré."}, {"action", nullptr}, {"done", true}, {"response", answer}}
            .dump());

    ASSERT_TRUE(rig->dictate(KEY_MEMO, speech)) << rig->app().output_since(0);
    std::string seen;
    ASSERT_TRUE(rig->wait_window_text(answer, seen)) << seen << "\n" << rig->app().output_since(0);
    ASSERT_TRUE(rig->wait_history(1)) << rig->app().output_since(0);
    const Json entry = rig->history().back();
    EXPECT_EQ(entry.value("mode", ""), "memo");
    EXPECT_EQ(entry.value("input_text", ""), dictated);
    EXPECT_EQ(entry.value("output_text", ""), answer);
    EXPECT_TRUE(entry.value("success", false));

    const std::string memory = read_file(memory_file).value_or("");
    EXPECT_NE(memory.find("\"Léa\""), std::string::npos) << memory;
    EXPECT_NE(memory.find("joue du piano"), std::string::npos) << memory;
    // Both turns went to the model, the second one seeing the tool's result.
    const auto chats = rig->fake().requests_to("/v1/chat/completions");
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_NE(chats[1].body.find("create_entities"), std::string::npos);
}

}  // namespace
}  // namespace orbelo::test
