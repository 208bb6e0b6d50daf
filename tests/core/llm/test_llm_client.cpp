/*
 * Checks how the language model client builds its requests and reads the replies, against a fake
 * Mistral server that answers with queued texts and keeps the requests it received. A fixture test
 * queues a reply, calls the client, then looks at both the result and the JSON body sent. Message
 * building, reply parsing, model choice, agent tie-break and prompt texts are also tested as plain
 * functions, mostly through tables, without a server. Token usage is followed along the way, since
 * each call must report its own.
 */
#include "core/llm/llm_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.hpp"
#include "core/llm/prompts.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/deep_json.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;
using test::FakeMistral;
using Endpoint = test::FakeMistral::Endpoint;

class LLMClientTest : public ::testing::Test {
protected:
    // Declared before the client so that it is destroyed after it: the client never outlives the
    // server it talks to.
    FakeMistral fake;
    std::unique_ptr<LLMClient> client;
    void SetUp() override {
        fake.start();
        MistralProvider::Options o;
        // Read after start(), once the fake server is running and can give its address.
        o.base_url = fake.url();
        o.api_key = [] { return Result<std::string>(test::FAKE_MISTRAL_KEY); };
        // Waiting is replaced by nothing, so any pause the policy asks for costs no test time.
        o.policy.sleep = [](std::chrono::milliseconds) {};
        // The client is built on the medium model, which lets tests tell its own model from the
        // small one that some calls choose for themselves.
        client = std::make_unique<LLMClient>(LLMClient::MODEL_MEDIUM, std::make_unique<MistralProvider>(o));
    }
    Json last_chat_body() const {
        auto reqs = fake.requests_to("/v1/chat/completions");
        EXPECT_FALSE(reqs.empty());
        // A failed EXPECT does not stop the function, and back() on an empty list is undefined,
        // hence the null document.
        return reqs.empty() ? Json() : *parse_json(reqs.back().body);
    }
};

TEST_F(LLMClientTest, ChatWithImageAndSystemPromptReturnsItsOwnUsage) {
    fake.push_chat_text("Vu.", 10, 3);
    ChatOptions o;
    o.system_prompt = "Décris.";
    o.image_base64 = "iVBORw0KGgo=";
    auto answer = client->chat("Que vois-tu ?", o);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->text, "Vu.");
    EXPECT_EQ(answer->usage, TokenUsage::of(10, 3));
    EXPECT_EQ(client->last_token_usage(), TokenUsage::of(10, 3));
    Json body = last_chat_body();
    EXPECT_EQ(body["model"], "mistral-medium-2604");
    EXPECT_EQ(body["messages"][0], (Json{{"role", "system"}, {"content", "Décris."}}));
    // With an image, the user's content becomes a list of parts, the text first and then the
    // picture. The caller gives bare base64; the data URL prefix is added on the way.
    const Json& content = body["messages"][1]["content"];
    ASSERT_TRUE(content.is_array());
    EXPECT_EQ(content[0], (Json{{"type", "text"}, {"text", "Que vois-tu ?"}}));
    EXPECT_EQ(content[1]["image_url"], "data:image/png;base64,iVBORw0KGgo=");
}

TEST_F(LLMClientTest, ProviderErrorsReachTheCallerUnchanged) {
    fake.push_error(Endpoint::chat, 401, "no");
    auto answer = client->chat("x");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "Clé API Mistral invalide ou expirée (401)");
}

TEST_F(LLMClientTest, StreamHandsEventsOnAndRecordsUsage) {
    fake.push_chat_text("Bonjour à toi", 4, 5);
    std::vector<Json> events;
    auto st = client->stream_chat({make_message("user", "Salut")}, {}, [&](const LLMStreamEvent& e) {
        // Events are copied into the list so that they can be examined after the stream has ended.
        events.push_back(e);
        return true;
    });
    ASSERT_TRUE(st) << st.error().message;
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "done");
    EXPECT_EQ(client->last_token_usage(), TokenUsage::of(4, 5));
    EXPECT_EQ(last_chat_body()["model"], "mistral-medium-2604");
}

TEST_F(LLMClientTest, NextActionUsesTheFastModelAndTheAssembledMessages) {
    // The JSON sits between two words of prose, so the test also covers its extraction from the
    // reply.
    fake.push_chat_text("Voici: {\"reasoning\": \"ok\", \"action\": null, \"done\": true} fin", 8, 2);
    NextActionRequest r;
    r.user_request = "Lis mes mails";
    r.extra_system = "RÈGLES DE SÉCURITÉ";
    r.prompt_id = "agent_mcp_system";
    auto next = client->generate_next_action(r);
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->action, (Json{{"reasoning", "ok"}, {"action", nullptr}, {"done", true}}));
    EXPECT_EQ(next->usage, TokenUsage::of(8, 2));
    Json body = last_chat_body();
    // The next action goes to the small model even though this client was built on the medium one.
    EXPECT_EQ(body["model"], "mistral-small-2603");
    EXPECT_FALSE(body.contains("reasoning_effort"));
    // The extra rules come before the named prompt in one system message, separated by a blank
    // line.
    EXPECT_EQ(body["messages"][0]["content"], "RÈGLES DE SÉCURITÉ\n\n" + *get_prompt("agent_mcp_system"));
    EXPECT_EQ(body["messages"][1]["content"],
              "OBJECTIF: Lis mes mails\n\nQuelle est la PROCHAINE action? (JSON uniquement)");
}

TEST(NextActionMessages, HistoryWindowAndCuts) {
    NextActionRequest r;
    r.user_request = "But";
    for (int i = 1; i <= 7; ++i)
        r.history.push_back({Json{{"tool", "t" + std::to_string(i)}, {"params", {{"x", 1}}}},
                             i == 7 ? std::string(250, 'a') : "r" + std::to_string(i)});
    r.history[4].action = Json::object();  // no tool
    r.observation = std::string(6001, 'o');
    auto messages = build_next_action_messages(r);
    // The request names no prompt, so the iterative one is used.
    EXPECT_EQ(messages[0]["content"], *get_prompt("agent_iterative_system"));
    const std::string expected =
        "OBJECTIF: But\n\nHISTORIQUE (dernières actions):\n"
        "1. t3 → r3\n2. t4 → r4\n3. ? → r5\n4. t6 → r6\n5. t7 → " +
        std::string(200, 'a') + "...\n\nOBSERVATION ACTUELLE:\n" + std::string(6000, 'o') +
        "\n[...tronqué]\n\nQuelle est la PROCHAINE action? (JSON uniquement)";
    EXPECT_EQ(messages[1]["content"], expected);
}

// The observation is cut only past 6000 characters (not bytes), and a step's result only past
// its limit: each at, below and above its bound.
TEST(NextActionMessages, CutsOnlyPastTheirBounds) {
    // The string constructor can only repeat a single char, and "é" takes two bytes in UTF-8.
    auto repeat = [](const std::string& unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string tail = "Quelle est la PROCHAINE action? (JSON uniquement)";
    struct Case {
        std::string observation;
        std::string shown;
    };
    // 6000 times "é" is 12000 bytes and must stay whole, where a limit counted in bytes would cut
    // it. At 6001 characters exactly one is dropped and the marker added.
    const std::vector<Case> observations = {
        {repeat("o", 5999), repeat("o", 5999)},
        {repeat("o", 6000), repeat("o", 6000)},
        {repeat("o", 6001), repeat("o", 6000) + "\n[...tronqué]"},
        {repeat("é", 6000), repeat("é", 6000)},
        {repeat("é", 6001), repeat("é", 6000) + "\n[...tronqué]"},
    };
    for (const auto& c : observations) {
        SCOPED_TRACE(std::to_string(c.observation.size()) + " bytes");
        NextActionRequest r;
        r.user_request = "But";
        r.observation = c.observation;
        EXPECT_EQ(build_next_action_messages(r)[1]["content"],
                  "OBJECTIF: But\n\nOBSERVATION ACTUELLE:\n" + c.shown + "\n\n" + tail);
    }
    // Reuses the same struct: here the observation field holds the result of a step, whose limit
    // is 200 characters and whose mark is "...".
    const std::vector<Case> results = {
        {repeat("r", 200), repeat("r", 200)},
        {repeat("r", 201), repeat("r", 200) + "..."},
        {repeat("é", 200), repeat("é", 200)},
        {repeat("é", 201), repeat("é", 200) + "..."},
    };
    for (const auto& c : results) {
        SCOPED_TRACE(std::to_string(c.observation.size()) + " bytes of result");
        NextActionRequest r;
        r.user_request = "But";
        r.history.push_back({Json{{"tool", "t"}, {"params", Json::object()}}, c.observation});
        EXPECT_EQ(build_next_action_messages(r)[1]["content"],
                  "OBJECTIF: But\n\nHISTORIQUE (dernières actions):\n1. t → " + c.shown + "\n\n" + tail);
    }
}

TEST(NextActionParsing, ModelRepliesTable) {
    const Json no_action = nullptr;
    // Outside a fence, the search goes on past a brace that opens no valid JSON, and a brace
    // inside a string does not end the object. A fenced block is decisive: if its content is not a
    // valid object, the valid JSON after it is not tried. Fallbacks set done to true, which ends
    // the loop, but an empty reply gives an empty object.
    struct Case {
        const char* name;
        std::string reply;
        Json expected;
    } cases[] = {
        {"prose around JSON",
         "Je pense que {\"done\": false, \"action\": {\"tool\": \"a\", \"params\": {}}} voilà.",
         {{"done", false}, {"action", {{"tool", "a"}, {"params", Json::object()}}}}},
        {"invalid first brace then a valid object",
         "{pas du json} puis {\"done\": true, \"t\": \"}\"}",
         {{"done", true}, {"t", "}"}}},
        {"fenced block", "```json\n{\"done\": false}\n```", {{"done", false}}},
        {"invalid fenced block, valid JSON after",
         "```json\n{cassé}\n``` {\"done\": false}",
         {{"done", true},
          {"reasoning", "JSON invalide: ```json\n{cassé}\n``` {\"done\": false}"},
          {"action", no_action}}},
        {"fenced list",
         "```json\n[1]\n```",
         {{"done", true}, {"reasoning", "JSON invalide: ```json\n[1]\n```"}, {"action", no_action}}},
        {"no JSON", "Je ne sais pas.", {{"done", true}, {"reasoning", "Erreur parsing"}, {"action", no_action}}},
        {"empty", "", Json::object()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_next_action(c.reply), c.expected);
    }
    // A reply nested past the bound, bare, in a fence or as the params of an action, is never
    // taken whole: it ends as the fallback or as a shallow object found inside it.
    for (const auto& deep :
         test::deep_json_cases(R"(Voici: {"done": false, "action": {"tool": "a", "params": )", "}}")) {
        SCOPED_TRACE(deep.name);
        Json action = parse_next_action(deep.text);
        ASSERT_TRUE(action.is_object());
        EXPECT_NE(action.value("action", Json()), (Json{{"tool", "a"}})) << "the deep action is refused";
        // "Voici: " is 7 characters long, so for a text starting with it the fence opens directly
        // on the JSON.
        Json fenced = parse_next_action("```json\n" + deep.text.substr(7) + "\n```");
        // The text said false, so true can only come from the fallback.
        EXPECT_EQ(fenced["done"], true);
    }
    // The reasoning quotes at most 100 characters of the reply.
    Json long_invalid = parse_next_action("```json\n{" + std::string(300, 'x') + "\n```");
    // "JSON invalide: " is 15 characters, followed by the first 100 of a reply that is over 300
    // long.
    EXPECT_EQ(utf8_length(long_invalid["reasoning"].get<std::string>()), 15u + 100u);
}

TEST(ModelChoice, ResolveTable) {
    // With no flag set, the small model is chosen with effort "none", hosted or not. The first
    // flag keeps that model and raises the effort to "high". The second flag, or the text
    // "thinking", moves to the medium model, which gets no effort value at all.
    struct Case {
        AgentModelInputs agent;
        bool hosted;
        ModelChoice expected;
    } cases[] = {
        {{false, false, ""}, false, {"mistral-small-2603", "none"}},
        {{false, false, ""}, true, {"mistral-small-2603", "none"}},
        {{true, false, ""}, false, {"mistral-small-2603", "high"}},
        {{false, true, ""}, true, {"mistral-medium-2604", std::nullopt}},
        {{false, false, "thinking"}, true, {"mistral-medium-2604", std::nullopt}},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_llm_model(c.agent, c.hosted), c.expected);
    EXPECT_EQ(price_per_m_usd().at("mistral-small-2603"), 0.75);
    EXPECT_EQ(price_per_m_usd().at("mistral-medium-2604"), 3.5);
}

TEST(ProcessWideClient, FirstModelWins) {
    // The shared client lasts as long as the process and keeps the model of the first call. These
    // checks therefore need this call to come before any other get_llm_client call in the same
    // program.
    auto first = get_llm_client(LLMClient::MODEL_MEDIUM);
    auto second = get_llm_client();
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->model(), "mistral-medium-2604");
    EXPECT_EQ(second->provider_id(), "mistral");
}

// ---- tie-break ------------------------------------------------------------------------------

std::vector<TiebreakCandidate> candidates() {
    // The third candidate has no id, so it can be neither offered to the model nor chosen; the
    // expected prompt below lists only two.
    return {{"mail", "Mail", "Courriels"}, {"agenda", "Agenda", "Rendez-vous"}, {"", "Sans id", ""}};
}

TEST(Tiebreak, AnswersTable) {
    // A reply may be the bare id, carry quotes, punctuation or a second line, or name the id in
    // another case within a sentence. With two ids named, "agenda ou mail" gives agenda although
    // mail comes first among the candidates.
    struct Case {
        std::string reply;
        std::optional<std::string> expected;
    } cases[] = {
        {"agenda", "agenda"},
        {"  \"agenda\".\nexplication", "agenda"},
        {"Je choisis l'agent MAIL.", "mail"},
        {"agenda ou mail", "agenda"},
        {"aucun", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string seen_user, seen_system, seen_model;
        // The return type is spelled out because the body returns a plain string, which must be
        // converted to a Result.
        auto fn = [&](const std::string& u, const std::string& s, const std::string& m) -> Result<std::string> {
            seen_user = u, seen_system = s, seen_model = m;
            return c.reply;
        };
        EXPECT_EQ(tiebreak_with_llm("Planifie une réunion", candidates(), fn), c.expected);
        EXPECT_EQ(seen_model, "mistral-small-2603");
        EXPECT_EQ(seen_user,
                  "DEMANDE :\nPlanifie une réunion\n\nAGENTS CANDIDATS :\n- mail : Mail — Courriels\n"
                  "- agenda : Agenda — Rendez-vous\n\nRéponds UNIQUEMENT par l'ID exact de l'agent le plus adapté.");
        EXPECT_TRUE(seen_system.starts_with("Tu es un routeur pour un assistant vocal."));
    }
}

TEST(Tiebreak, ShortListsAndFailures) {
    int calls = 0;
    auto counting = [&](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
        ++calls;
        return fail(ErrorKind::network, "Connexion impossible");
    };
    EXPECT_EQ(tiebreak_with_llm("x", {}, counting), std::nullopt);
    // With a single candidate there is nothing to decide: its id is returned without asking the
    // model.
    EXPECT_EQ(tiebreak_with_llm("x", {{"seul", "", ""}}, counting), "seul");
    // Checked before the next call, the first one with enough candidates to reach the function.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(tiebreak_with_llm("x", candidates(), counting), std::nullopt);
    // An exception from the chat function must end like a returned error, with no choice, and not
    // reach the caller.
    auto throwing = [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
        throw std::runtime_error("boom");
    };
    EXPECT_EQ(tiebreak_with_llm("x", candidates(), throwing), std::nullopt);
}

TEST_F(LLMClientTest, TiebreakThroughTheClientReportsItsOwnUsage) {
    fake.push_chat_text("mail", 6, 1);
    // One row per report: the usage, the model that was called and a label saying what the call
    // was for.
    std::vector<std::tuple<std::optional<TokenUsage>, std::string, std::string>> rows;
    UsageReporter recorder = [&](const std::optional<TokenUsage>& u, const std::string& m, const std::string& s) {
        rows.emplace_back(u, m, s);
    };
    EXPECT_EQ(tiebreak_with_llm("x", candidates(), tiebreak_chat_through(*client, recorder)), "mail");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<0>(rows[0]), TokenUsage::of(6, 1));
    EXPECT_EQ(std::get<1>(rows[0]), "mistral-small-2603");
    EXPECT_EQ(std::get<2>(rows[0]), "router_tiebreak");
    // The tie-break overrides the client's medium model, and the report above names the model
    // really used.
    EXPECT_EQ(last_chat_body()["model"], "mistral-small-2603");

    fake.push_chat_text("Mots-clés", 2, 2);
    auto text = chat_and_report(*client, recorder, "Génère", std::string("Sys"), "agent_autogen_keywords");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "Mots-clés");
    // This second call adds its own row, under the label given by its caller.
    EXPECT_EQ(std::get<2>(rows.back()), "agent_autogen_keywords");
}

// ---- prompts --------------------------------------------------------------------------------

TEST(Prompts, TableLookupAndGhostwriter) {
    std::vector<std::string> ids;
    for (const auto& p : prompts()) ids.push_back(p.id);
    // Compared as a list, so the order of the prompts is fixed as well as their ids.
    EXPECT_EQ(ids, (std::vector<std::string>{"correction_dictee", "traduction_en", "ghostwriter_simple",
                                             "ghostwriter_with_context", "email_pro", "correction_orthographe",
                                             "agent_default", "agent_iterative_system", "agent_mcp_system"}));
    EXPECT_EQ(*get_prompt("agent_default", {{"agent_name", "Courrier"}}),
              "Tu es l'agent Courrier. Exécute la requête utilisateur avec les outils disponibles. Sauf "
              "indication contraire, reponds de facon concise et directe.");
    // The prompt contains literal JSON braces. They must come out untouched by the replacement
    // that fills in names such as agent_name.
    auto mcp = *get_prompt("agent_mcp_system");
    EXPECT_NE(
        mcp.find(
            "{\"reasoning\": \"...\", \"action\": {\"tool\": \"nom_outil_mcp\", \"params\": {...}}, \"done\": false}"),
        std::string::npos);
    EXPECT_NE(mcp.find("RÈGLE PRINCIPALE: Utilise les outils MCP listés dans l'OBSERVATION. UNE action à la fois."),
              std::string::npos);
    // An unknown id is an error of its own kind, not an empty prompt that would be sent unnoticed.
    auto missing = get_prompt("inconnu");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_EQ(*get_prompt("email_pro"),
              "Tu es un expert en rédaction d'emails professionnels.\nInstructions:\n- Ton concis et "
              "professionnel\n- Structure claire\n- Formules de politesse appropriées\nRéponds uniquement par "
              "l'email final, prêt à être envoyé.");

    auto with = get_ghostwriter_prompt("Raccourcis", std::string("Un long texte"));
    EXPECT_EQ(with.first, "Texte source:\nUn long texte\n\nInstructions: Raccourcis");
    EXPECT_EQ(with.second, *get_prompt("ghostwriter_with_context"));
    // An empty source text counts as none: the instruction goes out alone with the simple prompt.
    // Otherwise the pair holds the combined user text first and the system prompt second.
    auto empty = get_ghostwriter_prompt("Écris un mot", std::string());
    EXPECT_EQ(empty.first, "Écris un mot");
    EXPECT_EQ(empty.second, *get_prompt("ghostwriter_simple"));
}

}  // namespace
}  // namespace orbelo
