/*
 * Runs an agent runner against a scripted model and a fake tool host, and checks how runs end,
 * what they refuse and what they report. Each test loads model turns through the fixture's make(),
 * starts a run through one of the runner's entry points, then compares the result with what the
 * fake host and the service callbacks recorded. The callbacks write into fixture fields such as
 * notices, outputs, history and questions, so a test that reuses them across cases clears the ones
 * it checks by count or absence. Fields that make() copies into the runner have to be set before
 * it is called. Notices can arrive while a run is blocked, so that list has a mutex and a
 * condition variable.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "agents/run/agent_runner.hpp"
#include "connectors/mcp_config.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/session/session_state.hpp"
#include "../scripted_model.hpp"
#include "support/wait.hpp"

using namespace orbelo;
using namespace orbelo::test;

namespace {

// Stands in for the connectors: it logs what it is asked to do and answers from maps that a test
// fills beforehand. Tests read `calls`, `ensured` and `described` afterwards to see which tools
// really ran and which servers were offered to the model.
class FakeTools : public ToolHost {
public:
    Result<EnsureServersResult> ensure_servers(const std::vector<std::string>& ids) override {
        ensured = ids;
        return EnsureServersResult{};
    }
    // With `mute_handshake`, no connector answers until the caller gives up on them.
    Result<EnsureServersResult> ensure_servers(const std::vector<std::string>& ids,
                                               const std::function<bool()>& should_stop) override {
        if (!mute_handshake) return ensure_servers(ids);
        ensured = ids;
        // The 30 s bound keeps a run that never gives up from hanging the test. In that case the
        // handshake reports success, and the run goes on in a way the timer test notices.
        if (!test::wait_until(should_stop, std::chrono::seconds(30))) return EnsureServersResult{};
        EnsureServersResult given_up;
        given_up.all_connected = false;
        given_up.failed = ids;
        return given_up;
    }
    bool mute_handshake = false;
    std::map<std::string, std::string> last_failure_reasons() const override { return reasons; }
    std::vector<std::string> connected_servers() const override { return {"srv", "other"}; }
    std::string tools_description(const std::vector<std::string>& servers, const std::vector<std::string>&,
                                  const std::vector<std::string>&) const override {
        // The method is const, so `described` is mutable. It keeps the server list of the latest
        // call only.
        described = servers;
        return description;
    }
    std::optional<std::string> tool_server(const std::string& tool, const std::vector<std::string>&) const override {
        // A tool whose name starts with "unknown" belongs to no server. The write policy then has
        // to fall back on its global key, which the write policy test relies on.
        if (tool.rfind("unknown", 0) == 0) return std::nullopt;
        return std::string("srv");
    }
    ToolHints tool_hints(const std::string& tool, const std::vector<std::string>&) const override {
        auto it = hints.find(tool);
        return it == hints.end() ? ToolHints{} : it->second;
    }
    Result<std::string> execute_tool(const std::string& tool, const Json& params,
                                     const std::vector<std::string>&) override {
        // The call is logged before the hook runs, so a tool that blocks or cancels the run inside
        // `on_call` still counts as having run.
        calls.push_back(tool);
        if (on_call) on_call(tool);
        auto it = results.find(tool);
        if (it != results.end()) return it->second;
        // Without a prepared result the answer echoes the call: update_b with no arguments gives
        // "ok update_b {}". Tests use this to tell which call an answer came from.
        return "ok " + tool + " " + params.dump();
    }
    // A tool in `silent` answers nothing until the caller gives up on it.
    Result<std::string> execute_tool(const std::string& tool, const Json& params,
                                     const std::vector<std::string>& servers,
                                     const std::function<bool()>& should_stop) override {
        // A tool that does answer goes through the shorter overload, which does the logging
        // itself. Pushing the name here as well would count the call twice.
        if (!silent.count(tool)) return execute_tool(tool, params, servers);
        calls.push_back(tool);
        if (!test::wait_until(should_stop, std::chrono::seconds(30)))
            return std::string("still waiting after 30 s: the run never gave up");
        return fail(ErrorKind::cancelled, "interrompu");
    }
    std::set<std::string> silent;
    std::string description = "- tool: does things";
    std::map<std::string, std::string> results;
    std::map<std::string, ToolHints> hints;
    std::map<std::string, std::string> reasons;
    std::function<void(const std::string&)> on_call;
    std::vector<std::string> calls;
    std::vector<std::string> ensured;
    mutable std::vector<std::string> described;
};

struct Notice {
    std::string title, message;
};

// Builds a runner whose services all end in fixture fields, so a test can steer a run and inspect
// it without a user interface. Each make() replaces the provider, the model client and the runner,
// while the session state lasts for the whole test.
class AgentRunnerTest : public ::testing::Test {
protected:
    // Copies `tools`, `run_timeout` and `resolve_categories` into the new runner, so changing
    // those fields later has no effect on it. `choice_answer`, `before_answer` and `model_choice`
    // are read through `this` when the runner asks, so they may still be set after this call.
    void make(std::deque<ScriptedProvider::Turn> turns) {
        auto p = std::make_unique<ScriptedProvider>(std::move(turns));
        // The raw pointer is taken before ownership moves to the client. It lets a test look at
        // the prompts and models the runner sent, and it must be read again after each make().
        provider = p.get();
        llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::move(p));
        AgentRunnerServices s;
        s.state = &state;
        s.tools = tools;
        s.llm = llm;
        s.notify = [this](const std::string& t, const std::string& m) {
            // The run timer shows its notice while the run itself may be stuck in a tool call or a
            // question, so the list is locked and waiters are woken.
            std::lock_guard lock(mutex);
            notices.push_back({t, m});
            noticed_cv.notify_all();
        };
        s.show_choice = [this](const std::string& q, const std::vector<ChoiceOption>&, bool, const RunCancel& cancel) {
            questions.push_back(q);
            // The hook runs before the answer is given, so a test can hold the question open until
            // something else has happened.
            if (before_answer) before_answer(cancel);
            return choice_answer;
        };
        s.run_timeout = run_timeout;
        s.handle_output = [this](const std::string& text, const std::string& mode, bool) {
            outputs.push_back(mode + ":" + text);
        };
        s.add_history = [this](const std::string& mode, const std::string&, const std::string& out, long long,
                               bool success, const Json&) {
            history.push_back({mode, out, success});
        };
        s.resolve_model = [this](const Agent&) { return model_choice; };
        s.resolve_categories = resolve_categories;
        // Every connector id resolves to a config holding just that id, so no lookup fails in
        // these tests.
        s.lookup_connector = [](const std::string& id) -> std::optional<MCPConfig> {
            MCPConfig c;
            c.id = id;
            return c;
        };
        runner = std::make_unique<AgentRunner>(std::move(s));
    }
    Agent agent() {
        Agent a;
        a.id = "a1";
        a.name = "Testeur";
        a.mcps = {"srv"};
        a.max_retries = 5;
        a.write_mode = "auto";
        a.max_writes = 5;
        return a;
    }
    // Enters the runner below the connector handshake by handing it the tool description directly.
    // A failed run is reported as a test failure and gives an empty result, so the caller's
    // remaining checks still execute.
    AgentRunner::LoopResult loop(const Agent& a) {
        RunCancel cancel(&state);
        auto r = runner->run_agent_iterative("demande", a, tools->description, cancel);
        EXPECT_TRUE(r.has_value());
        return r ? *r : AgentRunner::LoopResult{};
    }
    bool noticed(const std::string& title, const std::string& message) {
        std::lock_guard lock(mutex);
        for (const auto& n : notices)
            if (n.title == title && n.message == message) return true;
        return false;
    }
    // Until that notice has been shown (false after a generous bound).
    bool wait_for_notice(const std::string& title, const std::string& message) {
        std::unique_lock lock(mutex);
        // The predicate is checked before the first wait, so a notice shown before this call is
        // found at once instead of being missed.
        return noticed_cv.wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& n : notices)
                if (n.title == title && n.message == message) return true;
            return false;
        });
    }

    // Declared before the runner, which keeps a pointer to it, so that it is destroyed after the
    // runner.
    SessionState state;
    std::shared_ptr<FakeTools> tools = std::make_shared<FakeTools>();
    std::shared_ptr<LLMClient> llm;
    ScriptedProvider* provider = nullptr;
    std::unique_ptr<AgentRunner> runner;
    std::mutex mutex;
    std::condition_variable noticed_cv;
    std::vector<Notice> notices;
    std::function<void(const RunCancel&)> before_answer;
    std::chrono::milliseconds run_timeout = AGENT_RUN_TIMEOUT;
    std::vector<std::string> questions;
    std::vector<std::string> outputs;
    struct Row {
        std::string mode, output;
        bool success;
    };
    std::vector<Row> history;
    std::string choice_answer = "confirm";
    ModelChoice model_choice{LLMClient::MODEL, "high"};
    std::function<CategoryResolution(const Agent&)> resolve_categories;
};

// One way for a run to end. `steps` counts the tool calls recorded in the result, which can be
// fewer than the turns scripted, since the call that trips a limit may not be recorded.
struct StopCase {
    const char* name;
    std::vector<ScriptedProvider::Turn> turns;
    std::map<std::string, std::string> results;
    int max_retries;
    std::string message;
    std::string notice;  // "title|message", empty: none expected
    std::size_t steps;
    const char* model = LLMClient::MODEL;
};

// Checks the final message, the recorded steps and the notice of each stop condition. Every case
// gets its own tool host and script, so counters from one case cannot leak into the next.
TEST_F(AgentRunnerTest, EveryStopConditionEndsTheRunWithItsMessage) {
    const std::string E = "Error: boom";
    // Each such turn uses 6500 tokens. The first stays within the run's budget, and the second
    // brings the total to 13000 and ends the run before its call becomes a step, hence one step.
    const TokenUsage big = TokenUsage::of(5000, 1500);
    // An unpriced model costs 3.5 $/M: 4000 prompt tokens pass 90 % of the 0.015 $ budget.
    const TokenUsage costly = TokenUsage::of(4000, 10);
    // For the cost gate, 4000 tokens at 3.5 $/M cost 0.014 $, above 90 % of 0.015 $, which is
    // 0.0135 $, so the first call is not even recorded. The seven turn case scripts an eighth call
    // to show that it is not used. In the error case the third failure ends the run unrecorded,
    // leaving two steps. The first two claims of being done without a tool are turned down and the
    // third is accepted. The repeated navigation is stopped at its fourth call, after three
    // recorded steps.
    const std::vector<StopCase> cases = {
        {"seven turns",
         {{call("t1")},
          {call("t2")},
          {call("t3")},
          {call("t4")},
          {call("t5")},
          {call("t6")},
          {call("t7")},
          {call("t8")}},
         {},
         5,
         "Arrêté après 7 itérations",
         "⚠️ Agent|Arrêté après 7 étapes",
         7},
        {"three errors in a row",
         {{call("a")}, {call("b")}, {call("c")}},
         {{"a", E}, {"b", E}, {"c", E}},
         5,
         "Arrêté après 3 erreurs consécutives",
         "❌ Agent|Arrêté: 3 erreurs",
         2},
        {"retries of one tool",
         {{call("a")}, {call("a")}},
         {{"a", E}},
         1,
         "Max 1 tentative(s) atteint pour 'a'",
         "❌ Agent|Max 1 tentative(s) atteint pour 'a'",
         1},
        {"tool error then two bad replies",
         {{call("a")}, {"pas du json"}, {"toujours pas"}},
         {{"a", E}},
         5,
         "Erreur répétée de format JSON — l'agent n'a pas pu répondre correctement.",
         "",
         1},
        {"token budget",
         {{call("a"), big}, {call("b"), big}},
         {},
         5,
         "Réponse tronquée (budget IA de l'exécution atteint). r",
         "",
         1},
        {"cost gate",
         {{call("a"), costly}},
         {},
         5,
         "Réponse abrégée (commande trop longue). r",
         "",
         0,
         "modele-sans-prix"},
        {"answer after two refusals of no tool",
         {{done("x")}, {done("y")}, {done("réponse")}},
         {},
         5,
         "réponse",
         "",
         0},
        {"repeat of a loop",
         {{call("playwright_navigate", {{"url", "https://a.fr"}})},
          {call("playwright_navigate", {{"url", "https://a.fr"}})},
          {call("playwright_navigate", {{"url", "https://a.fr"}})},
          {call("playwright_navigate", {{"url", "https://a.fr"}})}},
         {},
         5,
         "Arrêté: playwright_navigate répété 4 fois avec les mêmes paramètres. Conclus avec ce que tu as.",
         "❌ Agent|Boucle détectée - arrêt",
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        tools = std::make_shared<FakeTools>();
        tools->results = c.results;
        // Comes after the tool host is replaced, because the runner keeps the host that is current
        // at this moment.
        make(std::deque<ScriptedProvider::Turn>(c.turns.begin(), c.turns.end()));
        // Works after make() because the resolver reads the field at run time. The unpriced name
        // is what makes the cost gate case fall back on the default price.
        model_choice.model = c.model;
        Agent a = agent();
        a.max_retries = c.max_retries;
        auto r = loop(a);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.steps.size(), c.steps);
        if (!c.notice.empty()) {
            // The expected notice is split at the bar: "❌ Agent|Arrêté: 3 erreurs" gives the title
            // "❌ Agent" and the message "Arrêté: 3 erreurs".
            auto bar = c.notice.find('|');
            EXPECT_TRUE(noticed(c.notice.substr(0, bar), c.notice.substr(bar + 1)));
        }
    }
}

// Two cancels share one session state. A request on one stays with that run, whereas a request on
// the state reaches both.
TEST_F(AgentRunnerTest, CancelAtATurnStopsOnlyThatRun) {
    make({{call("a")}, {call("b")}});
    RunCancel mine(&state);
    RunCancel other(&state);
    // The cancel is raised from inside the first tool call, so the run finds it at a later check
    // instead of before it starts.
    tools->on_call = [&](const std::string&) { mine.request(); };
    auto r = runner->run_agent_iterative("demande", agent(), tools->description, mine);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->message, "Annulé par l'utilisateur");
    EXPECT_FALSE(other.requested());

    // Escape reaches every run, and a run that clears the flag afterwards does not undo it.
    state.request_cancel();
    state.clear_cancel();
    EXPECT_TRUE(other.requested());
    // A cancel built after the request and the clear starts unrequested, so an old Escape does not
    // stop the next run.
    RunCancel later(&state);
    EXPECT_FALSE(later.requested());
}

struct WriteCase {
    const char* name;
    std::string tool;
    // The first value is the read-only hint and the second the destructive hint. Either may be
    // unset, in which case the tool's name decides.
    ToolHints hints;
    std::string write_mode;
    std::string answer;
    bool runs;
    std::string refusal;  // result recorded when it does not run
};

// Crosses the agent's write mode with the tool's name, its hints and the user's answer. Mode
// "none" blocks writes but lets reads through, and "ask" lets a write through on the exact answer
// "confirm" and nothing else tried here, including an empty one.
TEST_F(AgentRunnerTest, WritePolicyAndConfirmation) {
    const std::string cancelled = "Action annulée par l'utilisateur.";
    // Hints come before name prefixes: create_report runs in read-only mode because its hint says
    // it only reads, although create_ is a write prefix. The unknown tool needs its hint, since
    // "unknown_create" does not begin with a write prefix and would pass as a read.
    const std::vector<WriteCase> cases = {
        {"read-only mode refuses", "create_draft", {}, "none", "", false, "Action bloquée : srv est en lecture seule."},
        {"unknown tool uses the global key",
         "unknown_create",
         {false, std::nullopt},
         "none",
         "",
         false,
         "Action bloquée : __global__ est en lecture seule."},
        {"ask and confirm", "send_email", {}, "ask", "confirm", true, ""},
        {"ask and cancel", "send_email", {}, "ask", "cancel", false, cancelled},
        {"ask and closed dialog", "send_email", {}, "ask", "", false, cancelled},
        {"ask and another answer", "send_email", {}, "ask", "custom: oui", false, cancelled},
        // Only the prefixes and the server's hints say what writes, never words inside a name.
        {"a name that runs is a read", "run_report", {}, "none", "", true, ""},
        {"a name that deletes is a read", "gmail_delete_message", {}, "none", "", true, ""},
        {"a name that executes is a read", "execute_query", {}, "none", "", true, ""},
        {"a write prefix is a write", "add_note", {}, "none", "", false, "Action bloquée : srv est en lecture seule."},
        {"a hint that it writes is a write",
         "run_report",
         {false, std::nullopt},
         "none",
         "",
         false,
         "Action bloquée : srv est en lecture seule."},
        {"a destructive hint is a write",
         "tidy",
         {std::nullopt, true},
         "none",
         "",
         false,
         "Action bloquée : srv est en lecture seule."},
        {"a read-only hint is a read", "create_report", {true, std::nullopt}, "none", "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools = std::make_shared<FakeTools>();
        tools->hints[c.tool] = c.hints;
        make({{call(c.tool)}, {done("fin")}});
        choice_answer = c.answer;
        questions.clear();
        Agent a = agent();
        a.write_mode = c.write_mode;
        auto r = loop(a);
        // The host's log is the evidence here, since a refused call also appears among the run's
        // steps.
        const bool ran = std::find(tools->calls.begin(), tools->calls.end(), c.tool) != tools->calls.end();
        EXPECT_EQ(ran, c.runs);
        if (c.write_mode == "ask") {
            ASSERT_EQ(questions.size(), 1u);
            // Searching backwards from position 0 makes this a prefix test. The arguments that
            // follow "Args : " are left out of the comparison.
            EXPECT_EQ(questions[0].rfind("L'agent veut exécuter :\n" + c.tool + "\n\nArgs : ", 0), 0u);
        }
        if (!c.runs) {
            // A refusal is recorded as the step's result, and the run carries on to its next turn
            // instead of ending there.
            ASSERT_FALSE(r.steps.empty());
            EXPECT_EQ(r.steps[0].result, c.refusal);
        }
    }
}

// With a limit of two, create_a and update_b run and create_c never reaches the host. The run's
// answer is then the result of the last write that did run.
TEST_F(AgentRunnerTest, WriteLimitEndsTheRunWithTheLastWrite) {
    make({{call("create_a")}, {call("update_b")}, {call("create_c")}});
    Agent a = agent();
    a.max_writes = 2;
    auto r = loop(a);
    EXPECT_EQ(tools->calls, (std::vector<std::string>{"create_a", "update_b"}));
    EXPECT_EQ(r.message, "ok update_b {}");
}

// Three refusals that do not depend on the write mode: repeating an action that already succeeded,
// calling a tool that matches a blocked pattern, and reading too many emails. Refused calls still
// become steps, so there are three steps for one executed tool.
TEST_F(AgentRunnerTest, HardRulesRefuseRepeatsBlockedToolsAndTheEmailCap) {
    make({{call("send_email")}, {call("send_email")}, {call("delete_all")}, {done("fin")}});
    Agent a = agent();
    a.blocked_tools = {"delete_*"};
    auto r = loop(a);
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[1].result,
              "Action 'send_email' déjà effectuée avec succès. Vérifie si une nouvelle action est "
              "vraiment nécessaire.");
    EXPECT_EQ(r.steps[2].result, "Action bloquée : 'delete_all' est interdit pour cet agent.");
    EXPECT_EQ(tools->calls, std::vector<std::string>{"send_email"});

    SuccessCounts none;
    // The last argument is the count the cap looks at: 2 still passes and 3 is refused, even with
    // no agent and no earlier success.
    EXPECT_TRUE(hard_rule_refusal("read_email", nullptr, none, 3).has_value());
    EXPECT_FALSE(hard_rule_refusal("read_email", nullptr, none, 2).has_value());
}

// The services are built by hand because the fixture's resolver returns a fixed effort along with
// the small model. Here the choice is the medium model without an effort, the setting under which
// the runner picks a model turn by turn.
TEST_F(AgentRunnerTest, DynamicRoutingEscalatesAfterASmallModelFailureOrALongResult) {
    tools->results["a"] = "Error: x";
    // 5001 characters is enough to count as a long result, so the turn that has to read it goes to
    // the medium model.
    tools->results["b"] = std::string(5001, 'x');
    make({{call("a")}, {call("b")}, {call("c")}, {done("fin")}});
    runner = nullptr;
    AgentRunnerServices s;
    s.state = &state;
    s.tools = tools;
    s.llm = llm;
    s.resolve_model = [](const Agent&) { return ModelChoice{LLMClient::MODEL_MEDIUM, std::nullopt}; };
    runner = std::make_unique<AgentRunner>(std::move(s));
    loop(agent());
    // Turn 1 starts small and its tool fails, so turn 2 is medium. That turn's tool returns the
    // long text, so turn 3 is medium as well. Its short, successful result brings turn 4 back to
    // the small model.
    EXPECT_EQ(provider->models, (std::vector<std::string>{LLMClient::MODEL, LLMClient::MODEL_MEDIUM,
                                                          LLMClient::MODEL_MEDIUM, LLMClient::MODEL}));
}

// Exercises the rule helpers directly, without a runner or a model.
TEST(SafetyRules, PromptLoopsAndSignatures) {
    Agent a;
    a.interaction_mode = "text";
    // 0.0232 $ spent out of 0.03 $ is 77.3 %, shown as 2.3/3.0 cents and 77 %, and that is high
    // enough for the usage warning to appear. The text interaction mode keeps the autonomous mode
    // rule out, and the empty step list gives the "no tool called yet" line.
    const std::string prompt = build_safety_prompt(&a, {}, 0.0232, 0.03, 0);
    EXPECT_NE(prompt.find("8. UTILISATION ÉLEVÉE: 2.3/3.0 cts (77%) — limite les appels"), std::string::npos);
    EXPECT_EQ(prompt.find("0. MODE AUTONOME"), std::string::npos);
    EXPECT_NE(prompt.find("(aucun outil encore appelé)"), std::string::npos);

    std::deque<std::string> recent;
    // Three calls of the same tool are no loop as long as their arguments differ. detect_loop adds
    // each call to `recent`, so the order of these lines matters.
    EXPECT_FALSE(detect_loop("search_emails", {{"query", "a"}}, recent));
    EXPECT_FALSE(detect_loop("search_emails", {{"query", "b"}}, recent));
    EXPECT_FALSE(detect_loop("search_emails", {{"query", "c"}}, recent));
    // The base is 20 characters plus 30, exactly 50, so the three URLs differ only in their 51st
    // character. They count as the same call because the comparison does not look that far.
    const std::string url50 = "https://example.com/" + std::string(30, 'p');
    recent.clear();
    EXPECT_FALSE(detect_loop("nav", {{"url", url50 + "1"}}, recent));
    EXPECT_FALSE(detect_loop("other", Json::object(), recent));
    EXPECT_FALSE(detect_loop("nav", {{"url", url50 + "2"}}, recent));
    // The third matching call is the one reported, and the unrelated call in between does not
    // reset the count.
    EXPECT_TRUE(detect_loop("nav", {{"url", url50 + "3"}}, recent));

    // A list contributes its first three items only, so calls that differ from the fourth item on
    // share a signature.
    EXPECT_EQ(call_signature("x", {{"email_ids", {"1", "2", "3", "4"}}}), "x|email_ids=1,2,3");
    // A script is reduced to the index of the input it fills, so two scripts that write different
    // values into field 12 count as the same action.
    EXPECT_EQ(call_signature("execute_script", {{"script_content", "inputs[12].value='a'"}}),
              "execute_script|field=12");
    // Without a star a pattern has to match the whole name, so "delete" does not block delete_x.
    EXPECT_TRUE(matches_blocked("delete_x", {"delete_*"}));
    EXPECT_FALSE(matches_blocked("delete_x", {"delete"}));
}

// The fake host reports "srv" and "other" as connected, yet an agent with no connector of its own
// must be offered only the memory server. Otherwise it could use tools it was never given.
TEST_F(AgentRunnerTest, AnAgentWithoutConnectorsSeesOnlyItsOwnTools) {
    make({{call("create_entities")}, {done("retenu")}});
    Agent a = agent();
    a.mcps.clear();
    a.memory_enabled = true;
    a.memory_write_mode = "auto";
    RunCancel cancel(&state);
    auto r = runner->run_agent("retiens ça", a, false, cancel);
    ASSERT_TRUE(r);
    EXPECT_EQ(tools->ensured, std::vector<std::string>{"memory"});
    EXPECT_EQ(tools->described, std::vector<std::string>{"memory"});
}

TEST_F(AgentRunnerTest, VoiceRunRecordsAFailedLastStepAsFailedAndReleasesTheToken) {
    tools->results["a"] = "Error: refusé";
    make({{call("a")}, {done("Je n'ai pas pu")}});
    const StateToken token = state.acquire_processing();
    // Zero means that no processing token was obtained, and the run below has to own one.
    ASSERT_NE(token, 0u);
    runner->process_agent_request("fais-le", agent(), token, {});
    EXPECT_FALSE(state.processing());
    ASSERT_EQ(history.size(), 1u);
    // The model did give a closing answer, but the last tool call failed. The run is therefore
    // recorded as failed, and the error is shown as a notice instead of the answer being
    // delivered.
    EXPECT_FALSE(history[0].success);
    EXPECT_TRUE(noticed("⚠️ Agent", "Échec: Error: refusé"));
    EXPECT_TRUE(outputs.empty());

    make({{call("b")}, {done("C'est fait")}});
    history.clear();
    // Taking a new token here works because the first run released its own.
    runner->process_agent_request("fais-le", agent(), state.acquire_processing(), {});
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history[0].success);
    EXPECT_EQ(outputs, std::vector<std::string>{"capsule:C'est fait"});
}

// What the connector choice of a category agent warns of reaches whoever started the run: a run
// of its own shows it as a notice, an answer returned to a caller (the API, the chat) carries it.
TEST_F(AgentRunnerTest, ConnectorChoiceWarningsReachTheUser) {
    const std::string warning =
        "Catégorie 'email' : aucun connecteur authentifié, utilisation de 'google-workspace' (à connecter).";
    // Set before the loop because make() copies the resolver into each runner.
    resolve_categories = [&](const Agent&) {
        CategoryResolution r;
        r.mcps = {"google-workspace"};
        r.warnings = {warning};
        return r;
    };
    Agent a = agent();
    a.mcps.clear();
    a.required_categories = {"email"};
    // The three ways to start a run: with a processing token already held, as a synchronous call,
    // and as a sub-agent.
    enum class Door { voice, sync, sub_agent };
    for (const Door door : {Door::voice, Door::sync, Door::sub_agent}) {
        SCOPED_TRACE(static_cast<int>(door));
        make({{call("lire")}, {done("Rien de neuf.")}});
        {
            std::lock_guard lock(mutex);
            notices.clear();
        }
        outputs.clear();
        if (door == Door::voice) {
            runner->process_agent_request("mes mails", a, state.acquire_processing(), {});
            EXPECT_EQ(outputs, std::vector<std::string>{"capsule:Rien de neuf."});
        } else {
            auto answer =
                door == Door::sync ? runner->run_agent_sync("mes mails", a) : runner->run_sub_agent("mes mails", a);
            ASSERT_TRUE(answer) << answer.error().message;
            EXPECT_EQ(*answer, "Rien de neuf.\n\n⚠️ " + warning);
        }
        // The synchronous run both shows the notice and carries the warning in its answer, while a
        // sub-agent only carries it.
        EXPECT_EQ(noticed("⚠️ Testeur", warning), door != Door::sub_agent);
        EXPECT_EQ(tools->ensured, std::vector<std::string>{"google-workspace"});
    }
}

// Runs the same script twice, signed out and then signed in. The first run must report nothing, so
// every row checked at the end comes from the second.
TEST_F(AgentRunnerTest, SignedInRunsReportTheirUsageRows) {
    make({{call("create_note")}, {done("C'est fait")}});
    std::vector<UsageEvent> rows;
    bool signed_in = false;
    AgentRunnerServices s;
    s.state = &state;
    s.tools = tools;
    s.llm = llm;
    s.resolve_model = [](const Agent&) { return ModelChoice{LLMClient::MODEL_MEDIUM, std::nullopt}; };
    s.signed_in = [&] { return signed_in; };
    s.track_usage = [&](const UsageEvent& e) { rows.push_back(e); };
    runner = std::make_unique<AgentRunner>(std::move(s));
    runner->process_agent_request("note", agent(), state.acquire_processing(), {});
    EXPECT_TRUE(rows.empty());

    // The first run used up both scripted turns, so a fresh script is needed, and the hand-built
    // services then replace the runner that make() created.
    make({{call("create_note")}, {done("C'est fait")}});
    runner = nullptr;
    AgentRunnerServices again;
    again.state = &state;
    again.tools = tools;
    again.llm = llm;
    again.resolve_model = [](const Agent&) { return ModelChoice{LLMClient::MODEL_MEDIUM, std::nullopt}; };
    signed_in = true;
    again.signed_in = [&] { return signed_in; };
    again.track_usage = [&](const UsageEvent& e) { rows.push_back(e); };
    runner = std::make_unique<AgentRunner>(std::move(again));
    runner->process_agent_request("note", agent(), state.acquire_processing(), {});
    std::vector<std::string> kinds;
    for (const auto& r : rows) kinds.push_back(r.metric_type);
    // Dynamic routing keeps both turns on the small model: two model rows, the tool call, the run.
    EXPECT_EQ(kinds, (std::vector<std::string>{"llm_tokens", "mcp_call", "llm_tokens", "agent_execution"}));
    ASSERT_FALSE(rows.empty());
    ASSERT_TRUE(rows.back().agent.has_value());
    EXPECT_EQ(rows.back().agent->agent_id, "a1");
    // Row 1 is the tool call in the order checked above, and it names both the tool and the server
    // that owns it.
    EXPECT_EQ(rows[1].fields.value("tool_name", ""), "create_note");
    EXPECT_EQ(rows[1].fields.value("mcp_server", ""), "srv");
}

// The refused run leaves the single scripted turn unused, so the next run can still answer with
// it. Without connectors the model's plain text is the answer, and no JSON reply is expected.
TEST_F(AgentRunnerTest, SyncRunRefusesABusySessionAndAnswersFromAnLlmOnlyAgent) {
    make({{"Bonjour !"}});
    Agent a = agent();
    a.mcps.clear();
    a.system_prompt = "Sois poli.";
    const StateToken busy = state.acquire_processing();
    auto refused = runner->run_agent_sync("salut", a);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Un traitement est déjà en cours");
    state.release_processing(busy);

    auto answer = runner->run_agent_sync("salut", a);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "Bonjour !");
    EXPECT_FALSE(state.processing());

    // With neither connectors nor instructions, the request itself comes back. The only scripted
    // turn is already spent, so this answer does not come from the script.
    a.system_prompt.clear();
    auto echo = runner->run_agent_sync("répète ceci", a);
    ASSERT_TRUE(echo);
    EXPECT_EQ(*echo, "répète ceci");
}

// The delegation pause: the model asks for a person; the run waits (no next turn meanwhile)
// for the web page's typed answer or the agent's key pressed again, up to the agent's
// delegation time, then goes on with what it got. Whatever the end, nobody is left waiting,
// so the next press of an agent's key starts a run instead of answering a question gone by.
TEST_F(AgentRunnerTest, DelegationPauseWaitsThenGoesOnWithTheAnswerOrItsTimeOutText) {
    enum class Person { away, types, presses_the_key, cancels_then_presses };
    struct Case {
        const char* name;
        const char* mode;
        Json delegate;
        Person person;
        const char* observation;  // what the model is told next; empty when the run stops
        const char* question;     // asked, or empty when the run does not pause
    };
    // A request without a message falls back on "Action requise" as its question. An empty answer
    // stands for the key press and resumes with a different text from a typed one.
    const Case cases[] = {
        {"no interaction: no pause",
         "none",
         {{"message", "Quel jour ?"}},
         Person::away,
         "Info manquante ('Quel jour ?'). Procède avec les données disponibles, ne bloque pas.",
         ""},
        {"a typed answer",
         "text",
         {{"message", "Quel jour ?"}},
         Person::types,
         "Reprise avec réponse: le 12",
         "Quel jour ?"},
        {"the agent's key, without a message",
         "voice",
         {{"reason", "connexion"}},
         Person::presses_the_key,
         "Reprise après action utilisateur",
         "Action requise"},
        {"nobody answers in time",
         "both",
         {{"message", "Quel jour ?"}},
         Person::away,
         "Timeout (1s). Procède sans cette information.",
         "Quel jour ?"},
        // The cancel does not cut the wait short; seen when it ends, it stops the run.
        {"a cancel during the wait",
         "text",
         {{"message", "Quel jour ?"}},
         Person::cancels_then_presses,
         "",
         "Quel jour ?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notices.clear();
        make({{Json{{"reasoning", "r"}, {"delegate", c.delegate}, {"done", false}}.dump()}, {done("fini")}});
        Agent a = agent();
        a.interaction_mode = c.mode;
        // One second keeps the unanswered case short and is the figure in the "Timeout (1s)" text.
        a.delegation_timeout = 1;
        std::size_t turns_while_waiting = 0;
        // The run blocks this thread during the pause, so the person has to act from another one.
        // The thread waits for the pause to begin, because a signal sent earlier would answer
        // nothing.
        std::thread person([&] {
            if (c.person == Person::away) return;
            test::wait_until([&] { return state.is_waiting_for_human(); });
            // Taken while the run is paused: one prompt so far shows that the model was not asked
            // again in the meantime.
            turns_while_waiting = provider->users.size();
            // The cancel comes before the signal, so it is already set when the wait ends and the
            // run checks it.
            if (c.person == Person::cancels_then_presses) state.request_cancel();
            state.signal_human_done(c.person == Person::types ? "le 12" : "");
        });
        RunCancel cancel(&state);
        auto r = runner->run_agent_iterative("demande", a, tools->description, cancel);
        // Joining first makes the count written by that thread readable here.
        person.join();
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(state.is_waiting_for_human());
        if (c.person != Person::away) {
            EXPECT_EQ(turns_while_waiting, 1u);
        }
        if (*c.observation) {
            ASSERT_GE(provider->users.size(), 2u);
            EXPECT_NE(provider->users[1].dump().find(c.observation), std::string::npos) << provider->users[1].dump();
        } else {
            EXPECT_EQ(provider->users.size(), 1u);  // stopped before the next turn
        }
        EXPECT_EQ(noticed("Action requise", c.question), *c.question != 0);
        if (*c.question) {
            EXPECT_EQ(state.get_delegation_question(), c.question);
        }
        // The resume notice belongs to a person's answer. A timeout goes on without it, and a
        // cancelled run stops before it.
        EXPECT_EQ(noticed("Agent", "Reprise..."), c.person == Person::types || c.person == Person::presses_the_key);
    }
}

}  // namespace

namespace orbelo {
namespace {

// The run timer, shortened to 1 s: it stops the run at its next check and shows its notice;
// an open write confirmation stays open and a confirmed write still runs.
TEST_F(AgentRunnerTest, RunTimerStopsTheRunAtItsNextCheck) {
    const std::string fired_title = "⚠️ Timeout", fired = "Agent arrêté après 1s";
    // Has to precede make(), which copies the limit into the runner.
    run_timeout = std::chrono::milliseconds(1000);
    struct Case {
        const char* name;
        std::string tool;
        std::string write_mode;
        bool slow;      // the tool answers only once the timer has fired
        bool question;  // the confirmation is answered only once the timer has fired
        bool fires;
        bool tool_ran;
    } cases[] = {
        {"a tool call outlasts the limit", "lire_dossier", "auto", true, false, true, true},
        {"a tool that never answers is given up at the limit", "silencieux", "auto", false, false, true, true},
        // No tool: the connector never answers its handshake.
        {"a handshake that never ends is given up at the limit", "", "auto", false, false, true, false},
        {"the question is answered after the limit", "send_email", "ask", false, true, true, true},
        {"a run that ends in time", "lire_dossier", "auto", false, false, false, true},
    };
    for (const auto& c : cases) {
        for (const bool voice : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (voice ? " (voice)" : " (sync)"));
            tools = std::make_shared<FakeTools>();
            tools->silent = {"silencieux"};
            tools->mute_handshake = c.tool.empty();
            tools->on_call = [&](const std::string&) {
                if (!c.slow) return;
                // Waiting for the notice instead of sleeping guarantees that the call outlasts the
                // limit however slow the machine is.
                EXPECT_TRUE(wait_for_notice(fired_title, fired));
            };
            bool cut_short = false;
            // Both hooks capture loop locals by reference, so they are set anew on every pass and
            // must not outlive it.
            before_answer = [&](const RunCancel& cancel) {
                if (!c.question) return;
                EXPECT_TRUE(wait_for_notice(fired_title, fired));
                // Sampled after the timer has fired: the cancel handed to the question must still
                // be unrequested, or the dialog would close under the user.
                cut_short = cancel.requested();
            };
            make({{call(c.tool, {{"to", "lea@example.com"}})}, {done("C'est fait")}});
            {
                std::lock_guard lock(mutex);
                notices.clear();
            }
            outputs.clear();
            history.clear();
            Agent a = agent();
            a.write_mode = c.write_mode;
            if (voice) {
                runner->process_agent_request("fais-le", a, state.acquire_processing(), {});
                EXPECT_FALSE(state.processing());
                // A stopped voice run delivers and records nothing; its notice says why.
                EXPECT_EQ(outputs.empty(), c.fires);
                EXPECT_EQ(history.empty(), c.fires);
                // The error text that the synchronous call returns must not show up here as a
                // second notice.
                EXPECT_FALSE(noticed("⚠️ Agent", "Échec: Agent timeout après 1s"));
            } else {
                // A run its bound ended is a failure, not an answer.
                auto answer = runner->run_agent_sync("fais-le", a);
                if (c.fires) {
                    ASSERT_FALSE(answer);
                    EXPECT_EQ(answer.error().kind, ErrorKind::cancelled);
                    EXPECT_EQ(answer.error().message, "Agent timeout après 1s");
                } else {
                    ASSERT_TRUE(answer);
                    EXPECT_EQ(*answer, "C'est fait");
                }
                EXPECT_FALSE(state.processing());
            }
            EXPECT_EQ(noticed(fired_title, fired), c.fires);
            EXPECT_FALSE(cut_short) << "the question saw the run's cancel";
            // A silent tool counts as run because it logs its call before waiting. In the
            // handshake case the name is empty and the log holds nothing.
            const bool ran = std::find(tools->calls.begin(), tools->calls.end(), c.tool) != tools->calls.end();
            EXPECT_EQ(ran, c.tool_ran);
            // The run stops at its next turn: the model is not asked again after the limit (nor
            // at all when the limit came before any connector answered).
            EXPECT_EQ(provider->models.size(), c.tool.empty() ? 0u : c.fires ? 1u : 2u);
        }
    }
}

}  // namespace
}  // namespace orbelo

// A sub-agent run (a chat tool) reports a failed run as an error with its reason, and an
// agent without instructions is introduced by its name.
TEST_F(AgentRunnerTest, SubAgentRunReportsItsFailureAndNamesTheAgent) {
    // `text` is the answer when the run succeeds and the error message when it fails, so one
    // comparison covers both.
    struct Case {
        const char* name;
        std::vector<ScriptedProvider::Turn> turns;
        std::map<std::string, std::string> results;
        bool fails;
        std::string text;
    };
    // Whether a run failed depends on its steps as well as on its message: the same JSON error is
    // a failure when no tool ever worked, but an answer once a step has succeeded. After three
    // tool errors the text quotes "Error: y", since the third error ends the run before its step
    // is recorded.
    const std::vector<Case> cases = {
        {"replies never readable",
         {{"pas du json"}, {"toujours pas"}, {"encore"}},
         {},
         true,
         "Erreur répétée de format JSON — l'agent n'a pas pu répondre correctement."},
        {"errors in a row",
         {{call("a")}, {call("b")}, {call("c")}},
         {{"a", "Error: x"}, {"b", "Error: y"}, {"c", "Error: z"}},
         true,
         "Error: y\n\n⚠️ Arrêté après 3 erreurs consécutives"},
        {"a useful step before the bad replies",
         {{call("a")}, {"x"}, {"y"}, {"z"}},
         {},
         false,
         "Erreur répétée de format JSON — l'agent n'a pas pu répondre correctement."},
        {"an answer", {{call("a")}, {done("C'est fait.")}}, {}, false, "C'est fait."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tools = std::make_shared<FakeTools>();
        tools->results = c.results;
        make(std::deque<ScriptedProvider::Turn>(c.turns.begin(), c.turns.end()));
        Agent a = agent();
        a.write_mode = "none";
        auto answer = runner->run_sub_agent("fais-le", a);
        EXPECT_EQ(!answer, c.fails);
        EXPECT_EQ(answer ? *answer : answer.error().message, c.text);
        EXPECT_FALSE(state.processing()) << "a sub-agent takes no token";
    }
    // The provider is the one from the last case. The agent has no instructions, so its first
    // prompt must introduce it by name, with the placeholder filled in.
    ASSERT_FALSE(provider->users.empty());
    const std::string first = provider->users.front().dump();
    EXPECT_NE(first.find("Tu es l'agent Testeur."), std::string::npos) << first;
    EXPECT_EQ(first.find("{agent_name}"), std::string::npos);
}
