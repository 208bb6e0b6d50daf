// The orchestrator: tool calls written in text, result labelling and cutting, the router fast
// path, the model dialogue in router and multi mode, and a group run through the runner
// against the fake Mistral AI API.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "agents/routing/orchestrator.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/session/session_state.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;

namespace {

// Answers each dialogue turn from a script and records what it was asked.
class ToolScript : public LLMProvider {
public:
    // Turns are handed out front to back, one per chat_with_tools call. A Result that holds an
    // error plays a failed request.
    explicit ToolScript(std::deque<Result<LLMResponse>> turns) : turns_(std::move(turns)) {}
    std::string name() const override { return "script"; }
    std::string provider_id() const override { return "mistral"; }
    bool is_available() override { return true; }
    // The dialogue has to go through chat_with_tools. A code path that fell back to plain chat
    // would get this error and show it in the test's result.
    Result<LLMResponse> chat(const std::vector<LLMMessage>&, const std::optional<std::string>&,
                             const std::optional<std::string>&) override {
        return fail(ErrorKind::unavailable, "non");
    }
    Result<LLMResponse> chat_with_tools(const std::vector<LLMMessage>& messages, const std::vector<ToolSchema>& tools,
                                        const std::optional<std::string>&, const std::optional<std::string>&,
                                        const std::optional<std::string>& tool_choice) override {
        // The lock covers the recording and the script together, so a turn's messages, its tool
        // choice and its answer stay matched if calls come from several threads.
        std::lock_guard lock(mutex);
        // The whole message list is copied per turn, so seen[1] is the history as the model got it
        // on its second turn, not the final state of the dialogue.
        seen.push_back(messages);
        // A missing tool choice is stored as an empty string, which keeps choices the same length
        // as seen: index n is the same turn in both.
        choices.push_back(tool_choice.value_or(""));
        // Unlike seen and choices, this list does not grow. After a run it holds the tools offered
        // on the last turn.
        tool_names.clear();
        for (const auto& t : tools) tool_names.push_back(t.name);
        // A script that has run out answers with a blank response rather than an error. A dialogue
        // that goes on after its scripted turns then meets an empty answer and can end.
        if (turns_.empty()) return LLMResponse{};
        // Copied before the pop, since front() returns a reference that pop_front() would leave
        // dangling.
        auto t = turns_.front();
        turns_.pop_front();
        return t;
    }
    std::mutex mutex;
    std::vector<std::vector<LLMMessage>> seen;
    std::vector<std::string> choices;
    std::vector<std::string> tool_names;

private:
    std::deque<Result<LLMResponse>> turns_;
};

// Builds a model turn made of native tool calls, with ids c1, c2 and so on in list order. No text
// content is set, in contrast with text() below.
LLMResponse calls(std::vector<std::pair<std::string, Json>> list) {
    LLMResponse r;
    // tool_calls is optional, so it needs an empty vector before the loop can push into it. An
    // empty list therefore gives a present but empty set of calls.
    r.tool_calls = std::vector<ToolCall>{};
    int n = 0;
    for (auto& [name, args] : list) r.tool_calls->push_back({"c" + std::to_string(++n), name, args});
    return r;
}
// A turn of plain text. Calls written inside the text, as a JSON block or object, also reach the
// orchestrator this way, since tool_calls is left as it is by default.
LLMResponse text(const std::string& t) {
    LLMResponse r;
    r.content = t;
    return r;
}

// One agent in the JSON shape that fetch_agents delivers. Keywords and description default to
// empty, and the prompt test relies on this to reach the fallbacks.
Json entry(const std::string& id, const std::string& name, std::vector<std::string> keywords = {},
           const std::string& description = "") {
    return Json{{"id", id}, {"name", name}, {"description", description}, {"routing_keywords", keywords}};
}

// A written call is accepted in two forms: a fenced json block, or a bare object in the running
// text. The rows cover both, the step from the first to the second, and replies that must give no
// call.
TEST(OrchestratorText, ToolCallsWrittenInText) {
    struct Row {
        const char* label;
        std::string reply;
        // nullopt means that no call may be found in the reply. It differs from a call whose name
        // is empty.
        std::optional<std::string> name;
    };
    // Used on both sides of a single open brace, this gives a reply of 600,001 characters with no
    // closing brace. The parser has to come back with no call from it.
    const std::string big(300000, 'x');
    // The depth a bare object may have is smaller than that of a fenced one. With an arguments
    // object inside tool_call, the fenced row is parsed, while the same nesting without a fence
    // gives nothing. The third row has a fence whose JSON is broken, and the search must go on to
    // the bare object after it.
    const std::vector<Row> rows = {
        {"fenced block",
         "Je lance:\n```json\n {\"tool_call\": {\"name\": \"run_agent\", \"arguments\": {\"agent_id\": \"a1\"}}} \n```",
         "run_agent"},
        {"bare object", "ok {\"tool_call\": {\"name\": \"list_agents\"} } fin", "list_agents"},
        {"bad fence, bare object after it",
         "```json\n{oops\n``` puis {\"x\": 1, \"tool_call\": {\"name\": \"run_agent\"}}", "run_agent"},
        {"fence without tool_call", "```json\n{\"a\": 1}\n```", std::nullopt},
        {"tool_call that is not an object", "{\"tool_call\": \"run_agent\"}", std::nullopt},
        {"nested too deep", "{\"tool_call\": {\"name\": \"run_agent\", \"arguments\": {\"a\": 1}}}", std::nullopt},
        {"unterminated", "{\"tool_call\": {\"name\": \"run_agent\"", std::nullopt},
        {"plain answer", "Aucun agent ne correspond a cette demande.", std::nullopt},
        {"huge text", big + "{" + big, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& r : rows) {
        auto call = parse_tool_call(r.reply);
        // Asserted rather than expected, because the block below reads both optionals once the
        // call is known to be present.
        ASSERT_EQ(call.has_value(), r.name.has_value()) << r.label;
        if (call) {
            EXPECT_EQ(call->value("name", ""), *r.name) << r.label;
        }
    }
}

// The label goes on a line of its own before the compact JSON of the result. Long results are cut
// by characters, not bytes, and marked at the end.
TEST(OrchestratorText, ResultLabelAndCut) {
    const Json small = {{"ok", true}, {"result", "Réponse"}};
    EXPECT_EQ(label_tool_result(small), std::string(TOOL_RESULT_LABEL) + "\n{\"ok\":true,\"result\":\"Réponse\"}");
    std::string long_text;
    // 5000 letters of two bytes each make 10,000 bytes. A cut counted in bytes would keep about
    // half as many letters and could split one in the middle.
    for (int i = 0; i < 5000; ++i) long_text += "é";
    const std::string labelled = label_tool_result(Json{{"result", long_text}});
    const std::string head = std::string(TOOL_RESULT_LABEL) + "\n";
    // rfind with position 0 can match at the start alone, so this is a starts-with check. It is
    // asserted because the substr below depends on it.
    ASSERT_EQ(labelled.rfind(head, 0), 0u);
    const std::string body = labelled.substr(head.size());
    // The mark has 10 characters and is added on top of the limit, so the body measures 4000 + 10
    // = 4010 characters.
    EXPECT_EQ(utf8_length(body), 4000u + std::string(" [tronque]").size());
    // Counting back 10 bytes is correct here although the body holds two-byte letters, since the
    // mark itself is pure ASCII.
    EXPECT_EQ(body.substr(body.size() - 10), " [tronque]");
    EXPECT_NE(body.find("éé"), std::string::npos);  // non-ASCII kept, not escaped
}

// How the results of agent runs become the text shown when the model gives no closing answer.
// Texts are trimmed and joined by a blank line; runs that succeeded without text become short
// notices joined by a middle dot.
TEST(OrchestratorText, ResponseFromRunsTable) {
    struct Row {
        std::vector<Json> runs;
        std::string expected;
    };
    // In the second row the run without an "ok" field adds nothing, so Mail is announced once. A
    // failed run adds nothing either, and its error text does not leak into the answer. No runs at
    // all give an empty string.
    const std::vector<Row> rows = {
        {{Json{{"ok", true}, {"result", " un "}}, Json{{"ok", true}, {"result", "deux"}}}, "un\n\ndeux"},
        {{Json{{"ok", true}, {"result", ""}, {"agent_name", "Mail"}}, Json{{"agent_name", "Mail"}}},
         "Mail : c'est fait"},
        {{Json{{"ok", true}, {"agent_name", "Mail"}}, Json{{"ok", true}, {"agent_name", "Agenda"}}},
         "Mail : c'est fait · Agenda : c'est fait"},
        {{Json{{"ok", false}, {"error", "x"}, {"agent_name", "Mail"}}}, ""},
        {{}, ""},
    };
    for (const auto& r : rows) EXPECT_EQ(response_from_agent_results(r.runs), r.expected);
}

TEST(OrchestratorText, KeywordMatchAndPrompt) {
    const std::vector<Json> agents = {entry("mail", "Mail", {"mail", "courrier"}),
                                      entry("agenda", "Agenda", {"agenda", "rdv"}, "Gère l'agenda")};
    // Case is ignored and the count of matching keywords decides: mail has two (mail, courrier),
    // agenda has one (rdv), so mail wins.
    EXPECT_EQ(keyword_match_agent("Un MAIL au courrier pour le rdv", agents), std::optional<std::string>("mail"));
    // Two matches against two. A tie names nobody, which leaves the choice to the next routing
    // step instead of to list order.
    EXPECT_EQ(keyword_match_agent("mail et agenda, courrier et rdv", agents), std::nullopt);
    // One match is enough when no other agent has as many.
    EXPECT_EQ(keyword_match_agent("agenda", agents), std::optional<std::string>("agenda"));
    EXPECT_EQ(keyword_match_agent("rien", agents), std::nullopt);

    // In the compact form an agent is one line of id and name. The description follows after a
    // dash when there is one, so the Mail line ends at its name.
    const std::string compact = build_orchestrator_system_prompt(agents, true);
    EXPECT_NE(compact.find("- mail: Mail\n- agenda: Agenda - Gère l'agenda\n"), std::string::npos);
    // An empty list still writes its heading and a sentence saying so, which tells the model that
    // there is nobody to call.
    EXPECT_NE(build_orchestrator_system_prompt({}, false).find("AGENTS DISPONIBLES:\nAucun agent disponible.\n"),
              std::string::npos);
    // An entry with gaps shows the fallbacks: the empty name is replaced by the id, the empty
    // description by the first 100 of the 150 prompt characters, and the category appears in
    // brackets.
    Json tagged = entry("x", "");
    tagged["category"] = "pro";
    tagged["system_prompt"] = std::string(150, 'p');
    EXPECT_NE(build_orchestrator_system_prompt({tagged}, false).find("- x [pro]: x - " + std::string(100, 'p') + "\n"),
              std::string::npos);
}

class OrchestratorProcess : public ::testing::Test {
protected:
    // Builds an orchestrator whose provider is a fresh ToolScript. The raw pointer kept in
    // `provider` is borrowed: the script belongs to the dependencies and then to whoever took it
    // from them, so the returned orchestrator must stay alive while a test reads what was
    // recorded.
    Orchestrator make(std::deque<Result<LLMResponse>> turns) {
        auto script = std::make_unique<ToolScript>(std::move(turns));
        // Taken before the move on the next line, after which `script` is null.
        provider = script.get();
        // The unique_ptr sits in a shared_ptr because std::function needs a copyable closure, and
        // a lambda that held the unique_ptr directly could not be copied.
        auto holder = std::make_shared<std::unique_ptr<LLMProvider>>(std::move(script));
        OrchestratorDeps d;
        // Reads `listed` when called, not when built, so a test can replace the agent list and
        // have the next fetch deliver the new one.
        d.fetch_agents = [this]() -> Result<Json> { return listed; };
        d.make_provider = [holder](const std::string&,
                                   const std::optional<std::string>&) -> Result<std::unique_ptr<LLMProvider>> {
            // Moves the script out, so it can be handed over once per make(). A second request to
            // this same lambda would receive a null provider.
            return std::move(*holder);
        };
        // Read at build time. embed_scores() has to run before make(), otherwise the orchestrator
        // is built without the embedding route.
        if (with_embeddings) {
            d.embeddings = embeddings.get();
            d.embed = [this](const std::string& t) -> std::optional<Embedding> {
                // A text that was not registered gives no vector, which plays a failed embedding
                // and pushes the routing on to its next step.
                if (auto it = vectors.find(t); it != vectors.end()) return it->second;
                return std::nullopt;
            };
            d.tiebreak = [this](const std::string&, const std::vector<TiebreakCandidate>& c) {
                // The number of candidates is kept, so the table can check how many were put
                // forward as well as how often the tie-break was asked.
                tiebreaks.push_back(c.size());
                return tiebreak_answer;
            };
        }
        return Orchestrator("mistral", std::nullopt, d);
    }
    // Router mode gets a single model turn, the other modes five. The executor set here runs no
    // real agent: it logs the call and returns a canned result.
    OrchestratorRunOptions options(const std::string& mode) {
        OrchestratorRunOptions o;
        o.orchestrator_mode = mode;
        o.max_iterations = mode == "router" ? 1 : 5;
        o.agent_executor = [this](const std::string& id, const std::string& t, bool also) -> Json {
            // One log line per run, such as "a2:t2:also". The suffix is there when the executor
            // was told to output the agent's answer as well.
            executed.push_back(id + ":" + t + (also ? ":also" : ""));
            // Logged first, thrown second: the run is visible in `executed` even though it ends in
            // an exception.
            if (id == "boom") throw std::runtime_error("explosé");
            return Json{{"ok", true}, {"result", "fait par " + id}, {"agent_name", id}};
        };
        return o;
    }
    // Agent vectors with the given cosines to the request "requete".
    void embed_scores(const std::vector<std::pair<std::string, double>>& scores) {
        // Switches the embedding route on for the next make(). The index is rebuilt from nothing,
        // so scores of an earlier table row cannot take part.
        with_embeddings = true;
        embeddings = std::make_unique<EmbeddingRouter>(dir.path() / "e.json");
        // The request is the unit vector on axis 0, so the score of an agent is simply the first
        // component of its vector.
        Embedding q(16, 0.0);
        q[0] = 1;
        vectors["requete"] = q;
        // Each agent gets a second axis of its own, from 1 up, which leaves room for 15 agents in
        // 16 dimensions. A score of 0.6 gives (0.6, 0.8 on its axis), of length 1 and with a dot
        // product of 0.6 with the request.
        int axis = 1;
        for (const auto& [id, s] : scores) {
            Embedding v(16, 0.0);
            v[0] = s;
            v[static_cast<std::size_t>(axis++)] = std::sqrt(1 - s * s);
            const std::string profile = "profil " + id;
            // The key must be the very text that update() builds from the same id, description and
            // profile. With another text the vectors.at() in the callback below would throw.
            vectors[embedding_text(id, "", profile)] = v;
            // A failed assertion here leaves this helper but not the test that called it. The
            // lambda may hold references, as it is used during this call.
            ASSERT_TRUE(embeddings->update(
                id, id, "", profile, [&](const std::string& t) { return std::optional<Embedding>(vectors.at(t)); }));
        }
    }

    orbelo::test::TempDir dir;
    // a2 and a3 share a keyword on purpose: the request "agenda" ties between them, and the
    // keyword step cannot settle it.
    Json listed = Json::array(
        {entry("a1", "Un", {"facture"}), entry("a2", "Deux", {"agenda"}), entry("a3", "Trois", {"agenda"})});
    // Points at the script of the latest make(). It is replaced by the next one, and the earlier
    // script must not be read after that.
    ToolScript* provider = nullptr;
    std::vector<std::string> executed;
    bool with_embeddings = false;
    std::unique_ptr<EmbeddingRouter> embeddings;
    std::map<std::string, Embedding> vectors;
    std::vector<std::size_t> tiebreaks;
    std::optional<std::string> tiebreak_answer;
};

// The steps that can pick an agent without a model turn, and the one case that falls through to
// the model. A row states who ran, how often the tie-break was asked and how many turns the model
// had.
TEST_F(OrchestratorProcess, RouterFastPathTable) {
    struct Row {
        const char* label;
        std::vector<std::pair<std::string, double>> scores;
        std::optional<std::string> tiebreak;
        std::string input;
        std::vector<std::string> executed;
        std::size_t tiebreak_calls;
        std::size_t model_turns;
    };
    // In the first row the lead is 0.82 - 0.64 = 0.18 and a1 runs at once. In the second it is
    // 0.70 - 0.62 = 0.08, too thin, so the tie-break is asked and its answer a2 beats the best
    // score. In the last row "agenda" fits a2 and a3 equally and no vectors exist, so the model
    // decides.
    const std::vector<Row> rows = {
        {"wide embedding lead", {{"a1", 0.82}, {"a2", 0.64}}, {}, "requete", {"a1:requete:also"}, 0, 0},
        {"thin lead: tie-break",
         {{"a1", 0.70}, {"a2", 0.62}, {"a3", 0.55}},
         std::string("a2"),
         "requete",
         {"a2:requete:also"},
         1,
         0},
        {"nothing above 0.5: keywords", {{"a1", 0.3}}, {}, "facture facture", {"a1:facture facture:also"}, 0, 0},
        {"tied keywords: one forced model turn", {}, {}, "agenda", {}, 0, 1},
    };
    for (const auto& r : rows) {
        // The fixture lives through the whole table, so what one row logged or registered is
        // cleared before the next.
        executed.clear();
        tiebreaks.clear();
        vectors.clear();
        with_embeddings = false;
        // Rows without scores leave with_embeddings off, so their orchestrator has neither index
        // nor embedding function.
        if (!r.scores.empty()) embed_scores(r.scores);
        tiebreak_answer = r.tiebreak;
        // The scripted answer is there for the last row. In the others it has to stay unused,
        // which the turn count below checks.
        Orchestrator o = make({text("Aucun agent ne correspond a cette demande.")});
        auto opts = options("router");
        // With "display" the routed agent's answer is also output, hence the ":also" in the
        // expected runs.
        opts.agent_output = "display";
        const auto result = o.process(r.input, opts);
        EXPECT_EQ(executed, r.executed) << r.label;
        EXPECT_EQ(tiebreaks.size(), r.tiebreak_calls) << r.label;
        if (r.tiebreak_calls) {
            // All three agents of that row lie above 0.5, and all three are offered, not just the
            // two closest ones.
            EXPECT_EQ(tiebreaks[0], 3u) << r.label;
        }
        EXPECT_EQ(provider ? provider->seen.size() : 0u, r.model_turns) << r.label;
        if (r.model_turns) {
            // In router mode the model is forced to call a tool. It answers in plain text here all
            // the same, and that text becomes the response.
            EXPECT_EQ(provider->choices[0], "required") << r.label;
            EXPECT_EQ(result.response, "Aucun agent ne correspond a cette demande.") << r.label;
            EXPECT_EQ(provider->tool_names, (std::vector<std::string>{"run_agent", "list_agents"}));
        } else {
            // The fast path reports its run as a tool call too, so a caller reads the result the
            // same way whether or not a model took part.
            EXPECT_EQ(result.tool_calls.size(), 1u) << r.label;
            EXPECT_TRUE(result.success) << r.label;
        }
    }
}

// Four model turns: two native calls, then a listing with an unknown tool, then a call written in
// a fenced block, then an empty answer that ends the dialogue. The limit of five iterations is not
// reached.
TEST_F(OrchestratorProcess, MultiModeDialogue) {
    Orchestrator o = make({calls({{"run_agent", {{"agent_id", "a1"}, {"text", "t1"}}},
                                  {"run_agent", {{"agent_id", "a2"}, {"text", "t2"}, {"also_output", true}}}}),
                           calls({{"list_agents", Json::object()}, {"shell", {{"cmd", "rm -rf"}}}}),
                           text("```json\n{\"tool_call\": {\"name\": \"run_agent\", \"arguments\": "
                                "{\"agent_id\": \"a3\", \"text\": \"t3\"}}}\n```"),
                           text("")});
    auto opts = options("multi");
    // a3 is left out of the scope and still runs in the third turn. The scope narrows the prompt
    // here, while the choice to accept or refuse an id belongs to the executor, and the one in
    // this fixture has no such check.
    opts.scope = std::vector<std::string>{"a1", "a2"};
    // With this setting the model's own also_output argument decides: a2 asked for it and is
    // logged with ":also", a1 did not.
    opts.agent_output = "libre";
    opts.custom_instructions = "Sois bref.";
    opts.context = OrchestratorContext{"sel", "Fenêtre", ""};
    const auto r = o.process("demande", opts);
    EXPECT_EQ(executed, (std::vector<std::string>{"a1:t1", "a2:t2:also", "a3:t3"}));
    // Two runs, the listing and the written call, in the order they were made. The refused shell
    // call is an error and takes no place here, so index 2 is the listing.
    ASSERT_EQ(r.tool_calls.size(), 4u);
    EXPECT_EQ(r.tool_calls[2].tool, "list_agents");
    EXPECT_EQ(r.tool_calls[2].result["agents"].size(), 3u);  // not cut to the scope
    EXPECT_EQ(r.errors, (std::vector<std::string>{"Tool not allowed: shell"}));
    // One refused tool makes the whole run unsuccessful, although three agents did their work and
    // their answers are still returned.
    EXPECT_FALSE(r.success);
    // The last turn is empty, so the response is put together from the agents' results, separated
    // by blank lines.
    EXPECT_EQ(r.response, "fait par a1\n\nfait par a2\n\nfait par a3");
    // One turn per scripted answer. The empty one is not followed by another request.
    ASSERT_EQ(provider->choices.size(), 4u);
    EXPECT_EQ(provider->choices[0], "auto");
    const std::string system = provider->seen[0][0]["content"].get<std::string>();
    EXPECT_NE(system.find("- a1: Un"), std::string::npos);
    EXPECT_EQ(system.find("- a3:"), std::string::npos);  // outside the scope
    // Searched as one piece, so the order is fixed as well: the custom instructions come first,
    // and the context follows with the selection before the window.
    EXPECT_NE(system.find("\n\nINSTRUCTIONS PERSONNALISEES:\nSois bref.\n\nCONTEXTE:\nTexte selectionne: sel\nFenetre "
                          "active: Fenêtre\n"),
              std::string::npos);
    // The history after the first turn. Index 0 is the system prompt; 2 and 3 are the announcement
    // and the labelled result of the first call.
    const auto& turn2 = provider->seen[1];
    EXPECT_EQ(turn2[2]["content"], "Executing run_agent...");
    EXPECT_EQ(turn2[3]["content"].get<std::string>().rfind("Result of run_agent: " + std::string(TOOL_RESULT_LABEL), 0),
              0u);
    // A call written in text gets its result back as a closing message that starts with "Result:
    // ", without the tool's name that native calls have.
    EXPECT_EQ(provider->seen[3].back()["content"].get<std::string>().rfind("Result: ", 0), 0u);
}

// Whatever the model sends, process() returns a result. A failed request, an oversized reply, a
// forbidden tool or a flood of calls ends up in errors; an executor that throws ends up in the
// result of its own call.
TEST_F(OrchestratorProcess, BadModelAnswersAreErrorsNotCrashes) {
    struct Row {
        const char* label;
        std::deque<Result<LLMResponse>> turns;
        // Compared as a prefix, so a message may go on after it. Empty means that the row expects
        // no error at all.
        std::string error_start;
        std::vector<std::string> executed;
    };
    std::vector<Row> rows;
    rows.push_back({"failing call",
                    {Result<LLMResponse>(fail(ErrorKind::http_status, "Mistral (503)"))},
                    "LLM error: Mistral (503)",
                    {}});
    // One character over the limit is enough for a refusal, and the reply is reported as a model
    // error instead of being cut.
    rows.push_back({"oversized reply",
                    {text(std::string(ORCHESTRATOR_REPLY_MAX_CHARS + 1, 'a'))},
                    "LLM error: réponse trop longue",
                    {}});
    rows.push_back({"written call to a forbidden tool",
                    {text("{\"tool_call\": {\"name\": \"delete_all\"}}")},
                    "Tool not allowed: delete_all",
                    {}});
    std::vector<std::pair<std::string, Json>> many;
    // Twenty calls in a single turn. The first ORCHESTRATOR_MAX_TOOL_CALLS_PER_TURN are run and
    // the rest are dropped, with one error that gives the full count of 20.
    for (int i = 0; i < 20; ++i) many.emplace_back("run_agent", Json{{"agent_id", "a1"}, {"text", "x"}});
    rows.push_back({"too many calls in one turn",
                    {calls(many)},
                    "Trop d'appels d'outils (20)",
                    std::vector<std::string>(ORCHESTRATOR_MAX_TOOL_CALLS_PER_TURN, "a1:x")});
    // An array in place of the arguments object reads as an empty id and text, logged as ":". The
    // number 5 is not a string, so the second call is logged as "boom:" with an empty text.
    rows.push_back({"arguments of the wrong shape and a throwing executor",
                    {calls({{"run_agent", Json::array({1, 2})}, {"run_agent", {{"agent_id", "boom"}, {"text", 5}}}})},
                    "",
                    {":", "boom:"}});
    for (auto& r : rows) {
        executed.clear();
        // The turns are copied into the script. Where a row's dialogue goes on past them, the
        // script answers with a blank turn.
        Orchestrator o = make(r.turns);
        const auto res = o.process("demande", options("multi"));
        EXPECT_EQ(executed, r.executed) << r.label;
        if (r.error_start.empty()) {
            EXPECT_TRUE(res.errors.empty()) << r.label;
            ASSERT_EQ(res.tool_calls.size(), 2u) << r.label;
            EXPECT_EQ(res.tool_calls[1].result["ok"], false) << r.label;
            // The exception text becomes the error of that one call. The dialogue goes on and
            // res.errors stays empty, as checked above.
            EXPECT_EQ(res.tool_calls[1].result["error"], "explosé") << r.label;
        } else {
            ASSERT_FALSE(res.errors.empty()) << r.label;
            EXPECT_EQ(res.errors[0].rfind(r.error_start, 0), 0u) << r.label << ": " << res.errors[0];
            EXPECT_FALSE(res.success) << r.label;
        }
    }
    // A list fetch that fails or answers garbage: the model still runs, with no agents.
    listed = Json("n'importe quoi");
    Orchestrator o = make({text("Aucun agent ne correspond a cette demande.")});
    const auto res = o.process("demande", options("multi"));
    // The string that stands in for the list is treated as no agents, and the prompt tells the
    // model so.
    EXPECT_NE(provider->seen[0][0]["content"].get<std::string>().find("Aucun agent disponible."), std::string::npos);
    EXPECT_EQ(res.response, "Aucun agent ne correspond a cette demande.");
}

// ---- a group run through the runner, the orchestrator and the members on the fake API --------

class GroupRunTest : public ::testing::Test {
protected:
    // Wires a real runner, orchestrator and provider together, with the fake server as the sole
    // model. The server is started first because the provider needs its URL.
    void SetUp() override {
        fake.start();
        // A factory rather than one object: the orchestrator's dialogue and the member's own run
        // have separate providers, and both draw on the reply queue of the same fake.
        auto provider = [this] {
            MistralProvider::Options o;
            o.base_url = fake.url();
            o.api_key = [] { return Result<std::string>(test::FAKE_MISTRAL_KEY); };
            o.key_configured = [] { return true; };
            // Waiting between retries is turned into a no-op, so a retry costs the tests no time.
            o.policy.sleep = [](std::chrono::milliseconds) {};
            return std::make_unique<MistralProvider>(o);
        };
        member.id = "compta";
        member.name = "Comptable";
        member.system_prompt = "Tu fais les comptes.";
        outsider.id = "intrus";
        outsider.name = "Intrus";
        group.id = "g1";
        group.name = "Bureau";
        group.is_orchestrator = true;
        group.orchestrator_mode = "multi";
        // The group may call compta. The outsider is left out although fetch_agents lists it and
        // get_agent finds it, so a refusal can come from the scope alone.
        group.orchestrator_scope = {"compta"};
        group.orchestrator_agent_output = "return";
        group.output_mode = "capsule";

        OrchestratorDeps d;
        // Built from the members at call time, so a test that changes `member` after SetUp is seen
        // by the orchestrator.
        d.fetch_agents = [this]() -> Result<Json> { return Json::array({member.to_dict(), outsider.to_dict()}); };
        d.make_provider = [provider](const std::string&,
                                     const std::optional<std::string>&) -> Result<std::unique_ptr<LLMProvider>> {
            return std::unique_ptr<LLMProvider>(provider());
        };
        orchestrator = std::make_unique<Orchestrator>("mistral", ORCHESTRATOR_MULTI_MODEL, d);

        group_services.get_agent = [this](const std::string& id) -> std::optional<Agent> {
            if (id == member.id) return member;
            if (id == outsider.id) return outsider;
            return std::nullopt;
        };
        // A failed screen capture must not stop a group run. The tests below get their answers in
        // spite of this error.
        group_services.capture_context = []() -> Result<OrchestratorContext> {
            return fail(ErrorKind::unavailable, "pas d'écran");
        };
        // The requested model is ignored and the same orchestrator returned. It is owned by the
        // fixture, so the reference stays valid between runs.
        group_services.orchestrator = [this](const std::optional<std::string>&) -> Orchestrator& {
            return *orchestrator;
        };

        AgentRunnerServices s;
        s.state = &state;
        s.llm = std::make_shared<LLMClient>(LLMClient::MODEL, provider());
        s.notify = [this](const std::string& t, const std::string& m) {
            std::lock_guard lock(mutex);
            notices.push_back(t + "|" + m);
        };
        s.handle_output = [this](const std::string& t, const std::string& mode, bool) {
            std::lock_guard lock(mutex);
            outputs.push_back(mode + ":" + t);
        };
        // `runner` is still null when this lambda is made. It is read when a group runs, which
        // cannot happen before the assignment at the end of SetUp.
        s.run_orchestrator = [this](const std::string& request, const Agent& a, const PreCapturedContext& c,
                                    bool via_mcp, const std::optional<std::string>& o) {
            return run_orchestrator(*runner, group_services, request, a, c, via_mcp, o);
        };
        runner = std::make_unique<AgentRunner>(std::move(s));
    }

    test::FakeMistral fake;
    // Declared ahead of the runner, so it is destroyed after it: the runner's services hold its
    // address.
    SessionState state;
    Agent member, outsider, group;
    GroupRunServices group_services;
    std::unique_ptr<Orchestrator> orchestrator;
    std::unique_ptr<AgentRunner> runner;
    std::mutex mutex;
    // Notices are kept as "title|message" and outputs as "mode:text". Both are filled from the
    // runner's callbacks under the mutex.
    std::vector<std::string> notices, outputs;
};

TEST_F(GroupRunTest, MultiModeRefusesAnAgentOutsideTheScopeAndRunsTheMember) {
    // The four replies form a queue and must be pushed in the order the requests arrive. The
    // refused call sends no request of its own, so the second reply answers the orchestrator's
    // next turn.
    fake.push_chat_tool_call("run_agent", {{"agent_id", "intrus"}, {"text", "Fais les comptes"}}, "call_1");
    fake.push_chat_tool_call("run_agent", {{"agent_id", "compta"}, {"text", "Fais les comptes"}}, "call_2");
    fake.push_chat_text("Total: 42 euros.");  // the member's own answer
    fake.push_chat_text("");                  // the orchestrator ends its dialogue

    auto answer = runner->run_agent_sync("Fais les comptes", group);
    ASSERT_TRUE(answer) << answer.error().message;
    // The orchestrator's closing turn is empty, so the group's answer is the text of its member.
    EXPECT_EQ(*answer, "Total: 42 euros.");
    {
        // Output goes through the group's "capsule" mode, once. The member's own run must not
        // output a second time.
        std::lock_guard lock(mutex);
        EXPECT_EQ(outputs, (std::vector<std::string>{"capsule:Total: 42 euros."}));
        EXPECT_NE(std::find(notices.begin(), notices.end(), "Orbelo groupes agents|→ Bureau | → Comptable"),
                  notices.end());
    }
    const auto chats = fake.requests_to("/v1/chat/completions");
    // Two orchestrator turns, the member's run, then the closing turn. The indexes used below
    // follow this order.
    ASSERT_EQ(chats.size(), 4u);
    const Json first = Json::parse(chats[0].body);
    EXPECT_EQ(first["model"], ORCHESTRATOR_MULTI_MODEL);
    EXPECT_EQ(first["tool_choice"], "auto");
    EXPECT_EQ(first["tools"].size(), 2u);
    // The refusal reached the model as a tool result; the member then ran with its own prompt.
    EXPECT_NE(chats[1].body.find("Agent 'intrus' hors du p"), std::string::npos) << chats[1].body;
    EXPECT_NE(chats[2].body.find("Tu fais les comptes."), std::string::npos);
    // The processing state is released at the end, otherwise the next request would find the
    // runner busy.
    EXPECT_FALSE(state.processing());
}

TEST_F(GroupRunTest, AMemberThatIsAGroupIsRefused) {
    // Set after SetUp, and still effective, since the services read `member` through the fixture.
    member.is_orchestrator = true;
    // Two replies suffice: the refused member makes no model request, so the second one goes to
    // the orchestrator's closing turn.
    fake.push_chat_tool_call("run_agent", {{"agent_id", "compta"}, {"text", "x"}}, "call_1");
    fake.push_chat_text("");
    auto answer = runner->run_agent_sync("x", group);
    ASSERT_TRUE(answer);
    // There is no member text to return, so the answer falls back to a count. The refused call is
    // counted in it.
    EXPECT_EQ(*answer, "Orchestrateur: 1 agent(s) appelé(s)");
}

TEST_F(GroupRunTest, GlobalRouterRunsTheRoutedAgentWithTheSelection) {
    // The request "Fais les comptes" contains this keyword, which lets the routing find the member
    // without embeddings.
    member.routing_keywords = {"comptes"};
    Agent router;
    router.id = "router";
    router.name = "Routeur";
    router.is_orchestrator = true;
    router.orchestrator_mode = "global";
    // A copy of the fixture's group with compta in its scope. The routing reaches the member
    // through a group, and without one it turns to the general agent, as the end of the test
    // shows.
    Agent office = group;
    office.orchestrator_mode = "router";
    bool deleted = false;
    GlobalRoutingSources sources;
    sources.agents = [&] { return std::vector<Agent>{member, outsider, office, router}; };
    // The services keep a plain pointer to this local cache, and its sources capture locals by
    // reference, so no run may happen after the test body ends.
    GlobalRoutingCache cache(sources);
    group_services.routing = &cache;
    group_services.general_agent = [] {
        Agent g;
        g.id = "general";
        g.name = "Généraliste";
        g.system_prompt = "Tu es un assistant général.";
        return g;
    };
    // Replaces the fixture's lookup so that `deleted` can hide the member here while the routing
    // sources go on listing it. That is how a target vanishes between the two steps.
    group_services.get_agent = [&](const std::string& id) -> std::optional<Agent> {
        if (id == member.id && !deleted) return member;
        return std::nullopt;
    };

    fake.push_chat_text("42 euros.");
    PreCapturedContext context;
    context.selection = "ligne 1";
    // The outputs are read right after this returns, so the run has to be complete by then.
    runner->process_agent_request("Fais les comptes", router, std::nullopt, context);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outputs, (std::vector<std::string>{"capsule:42 euros."}));
        EXPECT_NE(std::find(notices.begin(), notices.end(), "→ Comptable|via Routeur"), notices.end());
        EXPECT_NE(std::find(notices.begin(), notices.end(), "✅ Comptable|Terminé!"), notices.end());
    }
    auto chats = fake.requests_to("/v1/chat/completions");
    // One request, the member's own. Neither the routing nor the router agent asked the model
    // anything.
    ASSERT_EQ(chats.size(), 1u);
    const Json body = Json::parse(chats[0].body);
    // The captured selection goes in front of the request under its own heading, in the last
    // message of the conversation.
    EXPECT_EQ(body["messages"].back()["content"], "SÉLECTION:\nligne 1\n\nFais les comptes");
    EXPECT_NE(chats[0].body.find("Tu fais les comptes."), std::string::npos);

    // Through MCP: the answer is returned, nothing is shown or announced.
    outputs.clear();
    notices.clear();
    fake.push_chat_text("43 euros.");
    auto answer = runner->run_agent_sync("Fais les comptes", router, true);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "43 euros.");
    EXPECT_TRUE(outputs.empty());
    EXPECT_TRUE(notices.empty());

    // A target deleted between routing and running.
    deleted = true;
    // The routing still picks compta, as the sources list it, but the lookup finds nothing. The
    // run ends with an empty answer and a warning, not with a failed Result.
    answer = runner->run_agent_sync("Fais les comptes", router, false, "return");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "");
    EXPECT_NE(std::find(notices.begin(), notices.end(), "⚠️ Routage|Agent 'compta' introuvable"), notices.end());

    // No group at all: the general assistant answers.
    sources.agents = [&] { return std::vector<Agent>{member, router}; };
    // The changed list is handed over explicitly, so the routing works on the new sources and not
    // on what the cache had before. The office group is gone from it, and the member alone does
    // not make a routing target.
    cache.set_sources(sources);
    fake.push_chat_text("Bonjour !");
    answer = runner->run_agent_sync("Salut", router, false, "return");
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Bonjour !");
}

TEST_F(GroupRunTest, NestedGroupRunsStopAtTheDepthLimit) {
    // A group run that reaches another group run on the same thread, again and again.
    int entered = 0;
    std::vector<std::string> answers;
    // A copy, so the fixture's own services keep the normal orchestrator.
    GroupRunServices nested = group_services;
    nested.orchestrator = [&](const std::optional<std::string>&) -> Orchestrator& {
        ++entered;
        // The callback starts the next group run before it returns, with `nested` captured by
        // reference so that the inner run uses this callback too. Answers are stored as the calls
        // unwind, so the deepest one is stored first.
        answers.push_back(run_orchestrator(*runner, nested, "x", group, {}, true, std::nullopt));
        return *orchestrator;
    };
    const std::string outer = run_orchestrator(*runner, nested, "x", group, {}, true, std::nullopt);
    // A refused run stops before it asks for an orchestrator. The callback is therefore entered
    // once per allowed level, and the run after that is turned away.
    EXPECT_EQ(entered, MAX_GROUP_DEPTH);
    ASSERT_FALSE(answers.empty());
    // front() is the innermost run, the one that hit the limit. The outer levels go on afterwards
    // and end with an answer of their own.
    EXPECT_EQ(answers.front(), "Erreur orchestrateur: trop de groupes imbriqués");
    EXPECT_FALSE(outer.empty());
}

}  // namespace
