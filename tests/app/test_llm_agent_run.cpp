// The one model call of a voice agent without connectors, on the fake Mistral AI API: its
// notices titled with the agent, its delivery, its history and usage rows, web search and
// memory failures, the screenshot sent with the request.
#include "app/llm_agent_run.hpp"

#include <gtest/gtest.h>

#include "agents/run/agent_runner.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/voice/fake_desktop.hpp"
#include "fakes/fake_mistral.hpp"

namespace orbelo {
namespace {

using Endpoint = test::FakeMistral::Endpoint;

// One row of the table: arrange queues the fake's answers and adjusts the agent, and the other
// fields say what must be seen afterwards. A row that needs no chat request sets chat_requests to
// 0.
struct LlmCase {
    const char* name;
    std::function<void(test::FakeMistral&, Agent&)> arrange;
    std::vector<std::string> notices;  // "title|message", in order
    std::string delivered;             // "paste:<text>", "popup:<title>:<text>" or "" (nothing)
    bool recorded;                     // a history entry with the transcription as input
    std::vector<std::string> usage;    // metric types, in order
    bool memory_fails = false;
    std::optional<std::string> image;
    std::size_t chat_requests = 1;
};

// The services record what they are told in the vectors below, through this. Those vectors outlive
// a single run, so a test that runs several cases has to clear them in between.
class LlmAgentRunTest : public ::testing::Test {
protected:
    // The server must be up before services() asks for its address.
    void SetUp() override { fake.start(); }

    LlmAgentServices services() {
        MistralProvider::Options p;
        p.base_url = fake.url();
        p.api_key = [] { return Result<std::string>(test::FAKE_MISTRAL_KEY); };
        p.key_configured = [] { return true; };
        // One attempt and a sleep that does nothing: a queued error reaches the agent at once.
        // With retries, the failing case would send more than the one chat request it expects.
        p.policy.max_attempts = 1;
        p.policy.sleep = [](std::chrono::milliseconds) {};
        LlmAgentServices s;
        s.notify = [this](const std::string& t, const std::string& m) { notices.push_back(t + "|" + m); };
        s.llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::make_unique<MistralProvider>(p));
        s.resolve_model = [](const Agent&) { return ModelChoice{LLMClient::MODEL, std::nullopt}; };
        // The flag is read when the run asks for the memory, not when the services are built, and
        // the exception plays a memory file that cannot be read.
        s.memory_context = [this]() -> std::string {
            if (memory_fails) throw std::runtime_error("memory.jsonl illisible");
            return "Léa joue du piano.";
        };
        s.memory_hint = "MÉMOIRE:";
        s.capsule = &capsule;
        // Returning true reports a successful paste, which the "Collé!" notice depends on.
        s.paste = [this](const std::string& t) {
            delivered.push_back("paste:" + t);
            return true;
        };
        s.show_popup = [this](const std::string& t, const std::string& title) {
            delivered.push_back("popup:" + title + ":" + t);
        };
        s.speak = [](const std::string&) {};
        // The last argument, a number, is left out of the recorded text because the test cannot
        // predict it.
        s.add_history = [this](const std::string& mode, const std::string& input, const std::string& output,
                               long long) { history.push_back(mode + "|" + input + "|" + output); };
        s.track_usage = [this](const UsageEvent& e) { usage.push_back(e); };
        s.result_delivered = [this](const std::string& t) { results.push_back(t); };
        return s;
    }

    test::FakeMistral fake;
    test::FakeCapsule capsule;
    std::vector<std::string> notices, delivered, history, results;
    std::vector<UsageEvent> usage;
    bool memory_fails = false;
};

TEST_F(LlmAgentRunTest, OneModelCallWithTheAgentsOwnNotices) {
    const std::string transcription = "résume la réunion";
    // The request is the transcription plus a note about the missing screenshot. They are kept
    // apart because the history must show what was said, while the model, and the answer when
    // there is no prompt, get the full request.
    const std::string request = transcription +
                                "\n\n[NOTE: Capture d'ecran non disponible. Reponds a partir du "
                                "texte uniquement.]";
    // The usage rows tell the outcomes apart: a success gives agent_execution then llm_tokens, a
    // server error just a failed llm_tokens, an empty answer or a saturated search none, and a run
    // without a prompt just agent_execution.
    const std::vector<LlmCase> cases = {
        {"pasted",
         [](test::FakeMistral& f, Agent&) { f.push_chat_text("Réunion : budget validé."); },
         {"Résumeur|Traitement...", "✅ Résumeur|Collé!"},
         "paste:Réunion : budget validé.",
         true,
         {"agent_execution", "llm_tokens"},
         false,
         std::nullopt,
         1},
        {"shown on the card titled with the agent",
         [](test::FakeMistral& f, Agent& a) {
             // The output mode alone moves the answer from the paste to the popup, which carries
             // the agent's name as its title.
             a.output_mode = "capsule";
             f.push_chat_text("Budget validé.");
         },
         {"Résumeur|Traitement...", "Résumeur|Capsule affichée"},
         "popup:Résumeur:Budget validé.",
         true,
         {"agent_execution", "llm_tokens"},
         false,
         std::nullopt,
         1},
        {"the model fails",
         [](test::FakeMistral& f, Agent&) { f.push_error(Endpoint::chat, 500, "panne"); },
         {"Résumeur|Traitement...", "❌ Résumeur|Erreur LLM"},
         "",
         false,
         {"llm_tokens"},
         false,
         std::nullopt,
         1},
        {"an empty answer",
         [](test::FakeMistral& f, Agent&) { f.push_chat_text("  "); },
         {"Résumeur|Traitement...", "❌ Résumeur|Résultat vide"},
         "",
         false,
         {},
         false,
         std::nullopt,
         1},
        {"a saturated web search",
         [](test::FakeMistral& f, Agent& a) {
             // Web search goes to the agents endpoint, so no chat request is expected. The "12"
             // given with the 429 is the delay that comes back in the notice as "dans 12s".
             a.web_search_enabled = true;
             f.push_error(Endpoint::agents, 429, "trop", "12");
         },
         {"Résumeur|Traitement...", "⚠️ Résumeur|Recherche web saturée, réessayez dans 12s"},
         "",
         false,
         {},
         false,
         std::nullopt,
         0},
        {"the memory cannot be read",
         [](test::FakeMistral& f, Agent& a) {
             // Goes with memory_fails set to true in this row. Losing the memory costs a warning,
             // not the answer: the model is still called and the text pasted.
             a.memory_enabled = true;
             f.push_chat_text("Sans mémoire.");
         },
         {"Résumeur|Traitement...", "⚠️ Résumeur|Mémoire non disponible", "✅ Résumeur|Collé!"},
         "paste:Sans mémoire.",
         true,
         {"agent_execution", "llm_tokens"},
         true,
         std::nullopt,
         1},
        {"the screenshot goes with the request",
         [](test::FakeMistral& f, Agent&) { f.push_chat_text("Vu."); },
         {"Résumeur|Traitement...", "✅ Résumeur|Collé!"},
         "paste:Vu.",
         true,
         {"agent_execution", "llm_tokens"},
         false,
         std::string("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk"),
         1},
        {"no prompt: the request is the answer",
         [](test::FakeMistral&, Agent& a) { a.system_prompt.clear(); },
         {"Résumeur|Traitement...", "✅ Résumeur|Collé!"},
         "paste:" + request,
         true,
         {"agent_execution"},
         false,
         std::nullopt,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        delivered.clear();
        history.clear();
        results.clear();
        usage.clear();
        // Requests are counted per case, so those of the previous case must go. The capsule is
        // deliberately not reset: the checks after the loop look at what it has kept across all
        // cases.
        fake.clear_requests();
        memory_fails = c.memory_fails;
        // A new agent with the same defaults for each row; arrange comes after them so that its
        // changes win.
        Agent a;
        a.id = "resumeur";
        a.name = "Résumeur";
        a.system_prompt = "Résume en une phrase.";
        a.output_mode = "paste";
        c.arrange(fake, a);
        run_llm_agent(services(), request, a, transcription, c.image);
        EXPECT_EQ(notices, c.notices);
        // An empty expected text means no delivery at all, hence an empty list and not a list
        // holding one empty string.
        EXPECT_EQ(delivered, c.delivered.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.delivered});
        // Whoever waits for the answer (the phone remote) hears it once it is delivered.
        EXPECT_EQ(results.size(), c.delivered.empty() ? 0u : 1u);
        if (c.recorded) {
            ASSERT_EQ(history.size(), 1u);
            // An entry reads "mode|input|output". Cutting at the last bar drops the output:
            // "resumeur|résume la réunion|Vu." becomes "resumeur|résume la réunion". This holds as
            // long as no answer contains a bar.
            EXPECT_EQ(history[0].substr(0, history[0].rfind('|')), "resumeur|" + transcription);
        } else {
            EXPECT_TRUE(history.empty());
        }
        std::vector<std::string> kinds;
        for (const auto& u : usage) kinds.push_back(u.metric_type);
        EXPECT_EQ(kinds, c.usage);
        // A failed call is still recorded, but with no tokens counted.
        if (!usage.empty() && usage.back().metric_type == "llm_tokens" && !usage.back().success) {
            EXPECT_EQ(usage.back().value, 0);
        }
        auto chats = fake.requests_to("/v1/chat/completions");
        EXPECT_EQ(chats.size(), c.chat_requests);
        // The picture is looked for as plain text in the raw body, so it must travel in the same
        // encoded form in which it was given.
        if (c.image) {
            ASSERT_FALSE(chats.empty());
            EXPECT_NE(chats.back().body.find(*c.image), std::string::npos) << "the screenshot reached the model";
        }
    }
    // A capsule answer is remembered for a follow-up; a paste only as the last output.
    EXPECT_EQ(capsule.last_exchange, (std::vector<std::string>{request, "Budget validé.", "Résumeur"}));
    // The exchange checked above comes from the second case and has survived the pastes that
    // followed, while the last output is replaced by each delivery. Its second part is the agent's
    // name.
    ASSERT_TRUE(capsule.last_output.has_value());
    EXPECT_EQ(capsule.last_output->second, "Résumeur");
}

TEST(VoicePath, AgentsWithoutConnectorsAreTheOnesThatMakeOneModelCall) {
    AgentRunnerServices s;
    // Only the exact list {"email"} resolves to a connector; any other agent gets an empty
    // resolution.
    s.resolve_categories = [](const Agent& a) {
        CategoryResolution r;
        if (a.required_categories == std::vector<std::string>{"email"}) r.mcps = {"orbelo-gmail"};
        return r;
    };
    // One runner serves all the rows, since the answer depends on the agent passed in.
    AgentRunner runner(std::move(s));
    struct Case {
        const char* name;
        std::function<void(Agent&)> arrange;
        bool llm_only;
    } cases[] = {
        {"no connector", [](Agent&) {}, true},
        {"a listed connector", [](Agent& a) { a.mcps = {"notes"}; }, false},
        {"connectors by category", [](Agent& a) { a.required_categories = {"email"}; }, false},
        {"memory that it writes",
         [](Agent& a) {
             // Writing the memory takes tools, hence more than a single model call. Reading it
             // does not, as the "none" row shows with the opposite result.
             a.memory_enabled = true;
             a.memory_write_mode = "auto";
         },
         false},
        {"memory that it only reads",
         [](Agent& a) {
             a.memory_enabled = true;
             a.memory_write_mode = "none";
         },
         true},
        {"scripts", [](Agent& a) { a.script_connectors = {"p1"}; }, false},
    };
    for (const auto& c : cases) {
        // Starts from a bare agent, so each row shows the effect of its own change and nothing
        // else.
        Agent a;
        a.id = "x";
        c.arrange(a);
        EXPECT_EQ(runner.runs_llm_only(a), c.llm_only) << c.name;
    }
}

}  // namespace
}  // namespace orbelo
