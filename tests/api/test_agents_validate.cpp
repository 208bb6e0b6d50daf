// The agent body checks: one table per validator, each row a body and the answer expected.
#include <gtest/gtest.h>

#include <string>

#include "api/blueprints/agents_validate.hpp"

namespace orbelo::api {
namespace {

struct Case {
    const char* body;      // JSON text
    const char* expected;  // "" when valid
};

std::string run(const Case& c, bool create) {
    Json body = Json::parse(c.body);
    auto e = create ? validate_agent_create(body) : validate_agent_update(body);
    return e.value_or("");
}

const std::string LONG_NAME(201, 'n');
const std::string LONG_PROMPT(10001, 'p');

TEST(AgentsValidate, CreateTable) {
    const std::string name_body = R"({"name":")" + LONG_NAME + R"("})";
    const std::string prompt_body = R"({"system_prompt":")" + LONG_PROMPT + R"("})";
    std::string accented_name(100, 'a');
    for (int i = 0; i < 100; ++i) accented_name += "\xc3\xa9";
    const std::string accented = R"({"name":")" + accented_name + R"("})";
    const Case cases[] = {
        {R"({"name":"A"})", ""},
        {name_body.c_str(), "Agent name too long (max 200 chars)"},
        {accented.c_str(), ""},  // 200 characters, more bytes
        {prompt_body.c_str(), "System prompt too long (max 10000 chars)"},
        {R"({"output_mode":"voice"})", "Invalid output_mode. Must be one of: paste, capsule"},
        {R"({"output_mode":null})", "Invalid output_mode. Must be one of: paste, capsule"},
        {R"({"max_retries":"3"})", ""},
        {R"({"max_retries":2.9})", ""},
        {R"({"max_retries":" 4 "})", ""},
        {R"({"max_retries":"x"})", "max_retries must be an integer"},
        {R"({"max_retries":"2.5"})", "max_retries must be an integer"},
        {R"({"max_retries":null})", "max_retries must be an integer"},
        {R"({"max_retries":[1]})", "max_retries must be an integer"},
        {R"({"max_retries":6})", "max_retries must be between 0 and 5"},
        {R"({"max_retries":-1})", "max_retries must be between 0 and 5"},
        {R"({"max_retries":"99999999999999999999999"})", "max_retries must be between 0 and 5"},
        {R"({"max_retries":1e300})", "max_retries must be between 0 and 5"},
        {R"({"write_mode":"sometimes"})", "Invalid write_mode. Must be one of: ask, auto, none"},
        {R"({"write_mode":"ask"})", ""},
        {R"({"max_writes":7})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":0})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":2.5})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":"2"})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":true})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":18446744073709551615})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"max_writes":6})", ""},
        {R"({"mcp_permissions":[]})", "mcp_permissions doit être un objet"},
        {R"({"mcp_permissions":{"gmail":"auto"}})", "mcp_permissions[gmail] doit être un objet"},
        {R"({"mcp_permissions":{"gmail":{}}})", ""},
        {R"({"mcp_permissions":{"a":{"write_mode":"ask"},"b":{"write_mode":"x"},"c":3}})",
         "write_mode invalide pour b"},
        {R"({"mcp_permissions":{"z":{"max_writes":9},"a":{"write_mode":"x"}}})", "max_writes invalide pour z"},
        {R"({"mcp_permissions":{"a":{"write_mode":null}}})", "write_mode invalide pour a"},
        {R"({"blocked_tools":"send_*"})", "blocked_tools must be a list"},
        {R"({"blocked_tools":[1]})", "blocked_tools items must be strings (max 100 chars)"},
        {R"({"allowed_tools":[1]})", "allowed_tools items must be strings (max 100 chars)"},
        {R"({"allowed_tools":"x"})", "allowed_tools must be a list"},
        {R"({"allowed_tools":null})", ""},
        {R"({"allowed_tools":[]})", ""},
        // The first failing check answers.
        {R"({"output_mode":"x","write_mode":"x"})", "Invalid output_mode. Must be one of: paste, capsule"},
        {R"({"max_writes":0,"blocked_tools":3})", "max_writes doit être un entier entre 1 et 6"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c, true), c.expected) << c.body;
}

TEST(AgentsValidate, ToolPatternLimits) {
    Json fifty = Json::array();
    for (int i = 0; i < 50; ++i) fifty.push_back("t" + std::to_string(i));
    EXPECT_FALSE(check_tool_patterns(fifty));
    fifty.push_back("one more");
    EXPECT_EQ(check_tool_patterns(fifty).value_or(""), "blocked_tools max 50 items");
    EXPECT_EQ(check_tool_patterns(fifty, "allowed_tools").value_or(""), "allowed_tools max 50 items");
    EXPECT_FALSE(check_tool_patterns(Json::array({std::string(100, 'x')})));
    EXPECT_TRUE(check_tool_patterns(Json::array({std::string(101, 'x')})));

    Json modules = Json::array();
    for (int i = 0; i < 21; ++i) modules.push_back(Json::object());
    EXPECT_EQ(validate_agent_create({{"modules", modules}}).value_or(""), "Too many modules (max 20)");
    modules.erase(modules.begin());
    EXPECT_FALSE(validate_agent_create({{"modules", modules}}));
}

TEST(AgentsValidate, UpdateTable) {
    const Case cases[] = {
        {R"({})", ""},
        {R"({"name":"only a name","is_chain":true})", ""},
        {R"({"output_mode":"x"})", "output_mode invalide. Valeurs: paste, capsule"},
        {R"({"llm_tier":"small"})", ""},
        {R"({"llm_tier":"huge"})", "llm_tier invalide"},
        {R"({"write_mode":"x"})", "write_mode invalide"},
        {R"({"max_writes":"2"})", "max_writes doit être un entier entre 1 et 6"},
        {R"({"memory_write_mode":"x"})", "memory_write_mode invalide"},
        {R"({"memory_max_writes":0})", "memory_max_writes doit être entre 1 et 6"},
        {R"({"capture_screenshot":"sometimes"})", "capture_screenshot: never, auto ou always"},
        {R"({"capture_screenshot":"always"})", ""},
        {R"({"routing_keywords":"x"})", "routing_keywords: liste de 20 max"},
        {R"({"routing_keywords":[1]})", "routing_keywords: chaque mot-cle max 50 chars"},
        {R"({"mcp_permissions":{"a":{"max_writes":0}}})", "max_writes invalide pour a"},
        {R"({"blocked_tools":null})", "blocked_tools must be a list"},
        {R"({"allowed_tools":null})", "allowed_tools must be a list"},
        {R"({"script_connectors":["a",2]})", "script_connectors must be a list of strings"},
        {R"({"script_connectors":{"a":"b"}})", "script_connectors must be a list of strings"},
        {R"({"orchestrator_agent_output":"x"})", "orchestrator_agent_output invalide"},
        {R"({"orchestrator_agent_output":"libre"})", ""},
        {R"({"stt_model":""})", ""},
        {R"({"stt_model":"whisper"})", "stt_model invalide"},
        {R"({"interaction_mode":"voice"})", "interaction_mode invalide"},
        {R"({"max_retries":"x"})", "max_retries must be an integer"},
        {R"({"max_retries":9})", "max_retries must be between 0 and 5"},
        {R"({"stt_model":"x","output_mode":"x"})", "output_mode invalide. Valeurs: paste, capsule"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c, false), c.expected) << c.body;

    Json keywords = Json::array();
    for (int i = 0; i < 21; ++i) keywords.push_back("k");
    EXPECT_EQ(validate_agent_update({{"routing_keywords", keywords}}).value_or(""),
              "routing_keywords: liste de 20 max");
    EXPECT_EQ(validate_agent_update({{"routing_keywords", {std::string(51, 'k')}}}).value_or(""),
              "routing_keywords: chaque mot-cle max 50 chars");
}

TEST(AgentsValidate, HotkeyNeedsAModifierBeforeTheKey) {
    const char* MSG = "Raccourci invalide : au moins un modificateur requis (ctrl/shift/alt)";
    const std::pair<const char*, bool> cases[] = {
        {"ctrl+shift+a", true}, {"CTRL+K", true},  {"cmd+1", true}, {"alt+ctrl", true},
        {"a", false},           {"k+ctrl", false}, {"a+b", false},  {"+", false},
    };
    for (const auto& [key, ok] : cases) EXPECT_EQ(check_hotkey_modifiers(key).value_or(""), ok ? "" : MSG) << key;
}

}  // namespace
}  // namespace orbelo::api
