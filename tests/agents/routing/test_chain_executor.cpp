// Chains: steps and their notifications, placeholders, the final text, failures, the user's
// choice and step time-outs, over recording callbacks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agents/run/agent_runner.hpp"
#include "agents/routing/chain_executor.hpp"
#include "core/session/session_state.hpp"
#include "../scripted_model.hpp"

using namespace orbelo;

namespace {

// The name is made from the id, so a failure of module 1 starts with "M1: " in the texts expected
// below. Modules with the same step number belong to the same step, and inputs lists the ids whose
// outputs the module may use.
AgentModule module(int id, int step, const std::string& prompt, std::vector<int> inputs = {},
                   const std::string& type = "llm") {
    AgentModule m;
    m.id = id;
    m.step = step;
    m.name = "M" + std::to_string(id);
    m.system_prompt = prompt;
    m.inputs = std::move(inputs);
    m.type = type;
    return m;
}

// The name set here turns up in expected texts, such as the title of the start notice and the
// refusal of a chain used as a module.
Agent chain(std::vector<AgentModule> modules) {
    Agent a;
    a.id = "c1";
    a.name = "Chaîne";
    a.is_chain = true;
    a.modules = std::move(modules);
    return a;
}

// Records notices and prompts, and answers in place of a model. The callbacks keep a pointer to
// this object, so it must outlive the run, and they take the mutex because calls may come from
// several threads.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> notices;
    std::vector<std::string> prompts;
    std::map<std::string, std::string> answers;   // prompt -> answer; else "out:" + prompt
    std::map<std::string, std::string> failures;  // prompt -> error

    ChainCallbacks callbacks() {
        ChainCallbacks cb;
        cb.notify = [this](const std::string& t, const std::string& m) {
            std::lock_guard lock(mutex);
            notices.emplace_back(t, m);
        };
        cb.llm = [this](const std::string& prompt, const std::vector<std::string>&, const std::string&,
                        bool) -> Result<std::string> {
            std::lock_guard lock(mutex);
            prompts.push_back(prompt);
            // A prompt with a failure set fails even if it also has an answer. Both maps are keyed
            // by the finished prompt, with its placeholders already replaced: "a x", not "a
            // {INPUT}".
            if (auto f = failures.find(prompt); f != failures.end()) return fail(ErrorKind::network, f->second);
            if (auto a = answers.find(prompt); a != answers.end()) return a->second;
            // Echoing the prompt lets a test read from a later output exactly what an earlier
            // module was sent.
            return "out:" + prompt;
        };
        return cb;
    }
};

TEST(ChainPrompt, PlaceholdersTable) {
    struct Row {
        std::string prompt;
        std::vector<int> inputs;
        std::string expected;
    };
    // Module 1 has text and module 2 an empty output. An empty output still counts as available,
    // unlike module 7, which has no entry at all.
    const std::map<int, std::string> outputs = {{1, "un"}, {2, ""}};
    const ChainContext ctx{"texte choisi", "Fenêtre"};
    // A module sees only the outputs it lists. In the third row {OUT_2} is not listed and stays in
    // the text as written, although its output exists. In the fourth, 7 is listed but has no
    // output and is replaced by a visible message. A placeholder used twice is replaced twice.
    const std::vector<Row> rows = {
        {"{INPUT} / {SELECTION} / {WINDOW}", {}, "demande / texte choisi / Fenêtre"},
        {"A {OUT_1} B {OUT_2}", {1, 2}, "A un B "},
        {"listed only: {OUT_1} {OUT_2}", {1}, "listed only: un {OUT_2}"},
        {"missing {OUT_7}", {7}, "missing [Module 7 non disponible]"},
        {"{INPUT}{INPUT}", {}, "demandedemande"},
    };
    for (const auto& r : rows) {
        AgentModule m = module(3, 2, r.prompt, r.inputs);
        EXPECT_EQ(build_module_prompt(m, "demande", ctx, outputs), r.expected) << r.prompt;
    }
    // Without a context, selection and window are empty.
    EXPECT_EQ(build_module_prompt(module(1, 1, "[{SELECTION}{WINDOW}]"), "x", {}, {}), "[]");
}

// Three rules in order of precedence: a module flagged final, then the listed outputs, then the
// highest id of the last step.
TEST(ChainFinalText, RulesTable) {
    struct Row {
        const char* label;
        std::vector<AgentModule> modules;
        std::vector<int> final_modules;
        std::map<int, std::string> outputs;
        std::string expected;
    };
    auto final_of = [](AgentModule m) {
        m.is_final = true;
        return m;
    };
    // The flag wins even with an empty output: module 2 gives "" although module 3 has "c". Listed
    // outputs 1 and 3 are joined by a blank line. If they are all empty, the choice falls back to
    // the last step: modules 2 and 3 are there, 3 is the higher id, and its empty output is
    // returned rather than the "b" of module 2.
    const std::vector<Row> rows = {
        {"final module, even empty",
         {module(1, 1, ""), final_of(module(2, 1, "")), module(3, 2, "")},
         {},
         {{1, "a"}, {2, ""}, {3, "c"}},
         ""},
        {"final output list",
         {module(1, 1, ""), module(2, 1, ""), module(3, 2, "")},
         {1, 3},
         {{1, "a"}, {2, "b"}, {3, "c"}},
         "a\n\nc"},
        {"listed outputs empty: highest id of last step",
         {module(1, 1, ""), module(2, 2, ""), module(3, 2, "")},
         {1, 3},
         {{1, ""}, {2, "b"}, {3, ""}},
         ""},
        {"highest id of the last step",
         {module(1, 1, ""), module(2, 2, ""), module(5, 2, "")},
         {},
         {{1, "a"}, {2, "b"}, {5, "e"}},
         "e"},
        {"nothing recorded", {module(1, 1, "")}, {}, {}, ""},
    };
    for (const auto& r : rows) {
        Agent a = chain(r.modules);
        a.final_output_modules = r.final_modules;
        EXPECT_EQ(chain_final_text(a, r.outputs), r.expected) << r.label;
    }
}

TEST(ChainExecutor, StepsRunInOrderAndLaterModulesSeeEarlierOutputs) {
    // Step 2 is left out on purpose. The steps that exist are numbered 1 and 3, but the notices
    // count them by position and say 1/2 and 2/2.
    Recorder rec;
    Agent a = chain({module(1, 1, "résume: {INPUT}"), module(2, 1, "titre: {INPUT}"),
                     module(3, 3, "assemble {OUT_1} + {OUT_2}", {1, 2})});
    a.modules[1].notification = "Titre en cours";
    auto out = execute_chain_sync(a, "bonjour", rec.callbacks());
    ASSERT_TRUE(out.final_text) << out.failure.text;
    // Read from the inside: modules 1 and 2 echo their prompts, module 3 receives both echoes, and
    // its own echo adds the first "out:". Its prompt has no {INPUT}, so the request is appended
    // after a blank line.
    EXPECT_EQ(*out.final_text, "out:assemble out:résume: bonjour + out:titre: bonjour\n\nbonjour");
    ASSERT_EQ(rec.notices.size(), 2u);
    // One notice covers the whole step: each module contributes its notification text, or its name
    // when it has none, joined by a bar.
    EXPECT_EQ(rec.notices[0], (std::pair<std::string, std::string>{"Step 1/2", "M1 | Titre en cours"}));
    EXPECT_EQ(rec.notices[1].first, "Step 2/2");
    EXPECT_EQ(out.results.size(), 3u);
}

TEST(ChainExecutor, FirstRecordedFailureStopsTheChain) {
    Recorder rec;
    // Keyed by the prompt as sent, after {INPUT} has become x. The reported text puts the module's
    // name in front.
    rec.failures["a x"] = "réseau coupé";
    Agent a = chain({module(1, 1, "a {INPUT}"), module(2, 2, "b {OUT_1}", {1})});
    auto out = execute_chain_sync(a, "x", rec.callbacks());
    EXPECT_FALSE(out.final_text);
    EXPECT_EQ(out.failure.text, "M1: réseau coupé");
    EXPECT_EQ(rec.prompts.size(), 1u);  // step 2 never ran
}

TEST(ChainExecutor, AgentModulesAndUserChoices) {
    Recorder rec;
    auto cb = rec.callbacks();
    Agent helper;
    helper.id = "helper";
    helper.name = "Aide";
    helper.system_prompt = "Tu aides.";
    Agent nested = chain({module(1, 1, "x")});
    nested.id = "nested";
    // The lambdas set here hold references to locals, so the choice can be changed between runs
    // without setting the callbacks again.
    cb.get_agent = [&](const std::string& id) -> std::optional<Agent> {
        if (id == "helper") return helper;
        if (id == "nested") return nested;
        return std::nullopt;
    };
    std::vector<std::string> questions;
    std::string choice = "opt_b";
    cb.user_choice = [&](const std::string& q, const std::vector<ChoiceOption>& options) {
        // Keeps the number of options with the question, so the check below covers both.
        questions.push_back(q + " (" + std::to_string(options.size()) + ")");
        return choice;
    };
    // A prompt without {INPUT} still gets the request; a blank one is the request.
    rec.answers["A\n\ndemande"] = "A";
    // Module 2 has a blank prompt and so sends the request itself. Its empty answer is what lets
    // the agent module below show that empty inputs are dropped.
    rec.answers["demande"] = "";
    AgentModule first = module(1, 1, "A");
    AgentModule second = module(2, 1, "");
    // Takes the outputs of modules 1 and 2, "A" and "". Only the first has text, so the agent is
    // sent "A" alone, without separators around a missing part.
    AgentModule ref = module(3, 2, "", {1, 2}, "agent_ref");
    ref.agent_id = "helper";
    AgentModule ask = module(4, 3, "Lequel pour {OUT_3} ?", {3}, "user_choice");
    ask.options = Json::array({Json{{"id", "opt_a"}, {"label", "A"}}, Json{{"id", "opt_b"}, {"label", "B"}}});
    Agent a = chain({first, second, ref, ask});
    auto out = execute_chain_sync(a, "demande", cb);
    ASSERT_TRUE(out.final_text) << out.failure.text;
    // The output of a choice module is the id of the option, not its label, which would be "B".
    EXPECT_EQ(*out.final_text, "opt_b");
    // The agent module got the one non-empty input.
    EXPECT_EQ(rec.prompts.back(), "A");
    ASSERT_EQ(questions.size(), 1u);
    // "A" sent by the agent module has no prepared answer, so it comes back as "out:A" and ends up
    // in the question in place of {OUT_3}.
    EXPECT_EQ(questions[0], "Lequel pour out:A ? (2)");

    // "cancel" stops the chain.
    choice = "cancel";
    out = execute_chain_sync(a, "demande", cb);
    EXPECT_FALSE(out.final_text);
    // The cancelled flag tells a choice of the user from a real failure; the text alone would not.
    EXPECT_TRUE(out.failure.cancelled);
    EXPECT_EQ(out.failure.text, "M4: Annulé par l'utilisateur");

    // An agent module without usable inputs gets the request; a missing or chain agent fails.
    rec.prompts.clear();
    AgentModule lone = module(1, 1, "", {}, "agent_ref");
    lone.agent_id = "helper";
    out = execute_chain_sync(chain({lone}), "la demande", cb);
    ASSERT_TRUE(out.final_text);
    EXPECT_EQ(rec.prompts.back(), "la demande");
    lone.agent_id = "absent";
    // The two refusals name the agent differently: by id when it cannot be found, by name when it
    // is found but is itself a chain. The nested agent's name comes from the chain helper.
    EXPECT_EQ(execute_chain_sync(chain({lone}), "d", cb).failure.text, "M1: Agent 'absent' introuvable");
    lone.agent_id = "nested";
    EXPECT_EQ(execute_chain_sync(chain({lone}), "d", cb).failure.text,
              "M1: Agent 'Chaîne' est une chaîne (non supporté comme module)");
}

TEST(ChainExecutor, WithoutCallbacksModulesGivePlaceholders) {
    AgentModule ask = module(2, 2, "?", {}, "user_choice");
    Agent a = chain({module(1, 1, "x"), ask});
    // Listing both modules shows both substitutes at once: a numbered text for the model's answer,
    // and "continue" for the question nobody could be asked.
    a.final_output_modules = {1, 2};
    auto out = execute_chain_sync(a, "d", ChainCallbacks{});
    ASSERT_TRUE(out.final_text);
    EXPECT_EQ(*out.final_text, "[Output module 1]\n\ncontinue");
    // A default Agent has no modules and is not flagged as a chain; it is refused with a text
    // before any step runs.
    Agent not_chain;
    EXPECT_EQ(execute_chain_sync(not_chain, "d", {}).failure.text, "Agent n'est pas une chaine ou n'a pas de modules");
}

TEST(ChainExecutor, StepTimeOutReportsItsStepNumber) {
    Recorder rec;
    auto cb = rec.callbacks();
    // Shortens the second used for the limit to 2 ms, so the 60 seconds named in the message pass
    // in about 120 ms. The message itself keeps the unscaled number.
    cb.step_second = std::chrono::milliseconds(2);
    // The last step's module waits until the test lets it go, long after the time-out.
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    // The flag and the gate are shared pointers, copied into the callback: the abandoned call may
    // still be using them after this test has returned and its locals are gone.
    auto open = std::make_shared<bool>(false);
    auto inner = cb.llm;
    cb.llm = [inner, gate, open](const std::string& p, const std::vector<std::string>& m, const std::string& s,
                                 bool w) -> Result<std::string> {
        // A prefix test, because a prompt without {INPUT} can have the request added after it.
        // This branch returns without reaching inner, which would touch the recorder.
        if (p.rfind("lent", 0) == 0) {
            // Abandoned: touches nothing the test owns once let go.
            std::unique_lock lock(gate->first);
            // The bound keeps an abandoned call from waiting for ever if the gate is never opened.
            // The predicate handles both a wake-up without cause and a gate opened before the wait
            // began.
            gate->second.wait_for(lock, std::chrono::seconds(30), [&] { return *open; });
            return std::string("lent");
        }
        return inner(p, m, s, w);
    };
    Agent a = chain({module(1, 1, "vite"), module(2, 1, "vite aussi"), module(3, 3, "lent")});
    // Returns while the slow call is still blocked, since the gate opens only afterwards. The
    // chain must therefore give up on the module rather than wait for its thread.
    auto out = execute_chain_sync(a, "", cb);
    {
        // The flag changes under the same mutex the waiter uses. Otherwise the change could fall
        // between the waiter's check and its sleep, and the notification would be missed.
        std::lock_guard lock(gate->first);
        *open = true;
    }
    gate->second.notify_all();
    EXPECT_FALSE(out.final_text);
    // The number is the step as declared, 3, not its position, which is 2 of 2. The step notices
    // use the position instead.
    EXPECT_EQ(out.failure.text, "Step 3 timeout apres 60s");
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.notices.back(), (std::pair<std::string, std::string>{"Timeout", "Step 3 timeout apres 60s"}));
}

// ---- the chain run of the agent engine ---------------------------------------------------------

class OneToolHost : public ToolHost {
public:
    // Reports success without starting anything and keeps the ids of the latest request, which
    // connected_servers() then returns. A test can read from ensured which connectors the run
    // asked for.
    Result<EnsureServersResult> ensure_servers(const std::vector<std::string>& ids) override {
        ensured = ids;
        EnsureServersResult r;
        return r;
    }
    std::map<std::string, std::string> last_failure_reasons() const override { return {}; }
    std::vector<std::string> connected_servers() const override { return ensured; }
    std::string tools_description(const std::vector<std::string>& servers, const std::vector<std::string>&,
                                  const std::vector<std::string>&) const override {
        // The description depends on the servers passed in: a module without connectors gets an
        // empty one, as if no tool existed.
        return servers.empty() ? "" : "- outil: fait des choses";
    }
    std::optional<std::string> tool_server(const std::string&, const std::vector<std::string>&) const override {
        return std::nullopt;
    }
    ToolHints tool_hints(const std::string&, const std::vector<std::string>&) const override { return {}; }
    Result<std::string> execute_tool(const std::string&, const Json&, const std::vector<std::string>&) override {
        return std::string();
    }
    std::vector<std::string> ensured;
};

class ChainRunTest : public ::testing::Test {
protected:
    // Call this first in each test: it builds the runner, which is null until then. The turns are
    // the model's answers, each with the token usage it reports.
    void make(std::deque<orbelo::test::ScriptedProvider::Turn> turns) {
        auto p = std::make_unique<orbelo::test::ScriptedProvider>(std::move(turns));
        // The plain pointer is taken before the provider moves into the client, because p is null
        // afterwards. It stays valid only as long as the runner that holds the client.
        provider = p.get();
        AgentRunnerServices s;
        s.state = &state;
        s.tools = tools;
        s.llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::move(p));
        s.notify = [this](const std::string& t, const std::string& m) {
            std::lock_guard lock(mutex);
            notices.push_back(t + "|" + m);
        };
        s.handle_output = [this](const std::string& t, const std::string& mode, bool) {
            outputs.push_back(mode + ":" + t);
        };
        s.signed_in = [] { return true; };
        s.track_usage = [this](const UsageEvent& e) {
            std::lock_guard lock(mutex);
            // Other metrics are ignored, so the vector holds one token total for each recorded
            // llm_tokens event.
            if (e.metric_type == "llm_tokens") usage.push_back(static_cast<long long>(e.value));
        };
        s.show_choice = [this](const std::string& q, const std::vector<ChoiceOption>&, bool, const RunCancel&) {
            std::lock_guard lock(mutex);
            notices.push_back("question|" + q);
            return choice;
        };
        s.run_chain = [this](const Agent& a, const std::string& request, const PreCapturedContext& c) {
            // Reads runner when the chain starts, not when the lambda is made: at this point
            // runner has not been assigned yet.
            return run_chain(*runner, {}, a, request, c);
        };
        runner = std::make_unique<AgentRunner>(std::move(s));
    }
    // Looks for an exact "title|message" pair under the lock, since notices can be added from
    // other threads.
    bool noticed(const std::string& n) {
        std::lock_guard lock(mutex);
        return std::find(notices.begin(), notices.end(), n) != notices.end();
    }

    SessionState state;
    std::shared_ptr<OneToolHost> tools = std::make_shared<OneToolHost>();
    orbelo::test::ScriptedProvider* provider = nullptr;
    std::unique_ptr<AgentRunner> runner;
    std::mutex mutex;
    std::vector<std::string> notices, outputs;
    std::vector<long long> usage;
    std::string choice = "oui";
};

TEST_F(ChainRunTest, VoiceRunDeliversTheFinalTextWithTheCapturedContext) {
    // Two turns for the two modules that call the model, 1 and 4. They are in different steps, so
    // the order in which they take the turns is fixed.
    make({{"résumé", TokenUsage::of(100, 20)}, {"final", TokenUsage::of(7, 3)}});
    AgentModule tooled = module(2, 1, "avec outils {INPUT}");
    tooled.mcps = {"srv"};
    AgentModule ask = module(3, 2, "Valider {OUT_1} ?", {1}, "user_choice");
    Agent a = chain({module(1, 1, "Résume {INPUT} vu dans {WINDOW} : {SELECTION}"), tooled, ask,
                     module(4, 3, "Final {OUT_1} {OUT_3}", {1, 3})});
    // This write mode reaches the output callback as "capsule", which is what the recorded prefix
    // checks.
    a.write_mode = "ask";
    PreCapturedContext context;
    context.selection = "texte sélectionné";
    context.window_title = "Éditeur";
    runner->process_agent_request("la demande", a, std::nullopt, context);
    ASSERT_EQ(outputs, (std::vector<std::string>{"capsule:final"}));
    // Two model calls (the module with a connector never calls the model), each reporting the
    // usage of its own answer.
    EXPECT_EQ(usage, (std::vector<long long>{120, 10}));
    ASSERT_EQ(provider->systems.size(), 2u);
    const std::string system = provider->systems[0]["content"].get<std::string>();
    // rfind from position 0 is a prefix test: the rule has to open the system message, not just
    // appear in it.
    EXPECT_EQ(system.rfind(ANTI_DUPLICATE_RULE, 0), 0u);
    EXPECT_EQ(provider->users[0]["content"], "Résume la demande vu dans Éditeur : texte sélectionné");
    // {OUT_1} is the model's first answer and {OUT_3} the user's choice, "oui". The prompt has no
    // {INPUT}, so the request follows after a blank line.
    EXPECT_EQ(provider->users[1]["content"], "Final résumé oui\n\nla demande");
    EXPECT_EQ(tools->ensured, (std::vector<std::string>{"srv"}));
    EXPECT_TRUE(state.is_mcp_initialized());
    EXPECT_TRUE(noticed("question|Valider résumé ?"));
    EXPECT_TRUE(noticed("❓ Choix requis|Valider résumé ?..."));
    EXPECT_TRUE(noticed("Chaîne|4 modules..."));
}

TEST_F(ChainRunTest, CancelAndFailuresGiveTheirFrenchTexts) {
    // A single turn is enough: the choice stops the chain at step 2, so module 3 never asks for an
    // answer.
    make({{"résumé", TokenUsage::of(1, 1)}});
    Agent a =
        chain({module(1, 1, "Résume {INPUT}"), module(2, 2, "?", {}, "user_choice"), module(3, 3, "jamais {INPUT}")});
    choice = "cancel";
    auto outcome = run_chain(*runner, {}, a, "demande", {});
    EXPECT_FALSE(outcome.results);
    // The user's own cancellation loses the "M2: " prefix that execute_chain_sync puts in front,
    // and no error notice is shown, since the user already knows.
    EXPECT_EQ(outcome.explanation, "Annulé par l'utilisateur");
    EXPECT_FALSE(noticed("❌ Erreur chaîne|Annulé par l'utilisateur"));

    // Cancelling the session is treated differently from the choice above: the first module fails
    // before using a turn, its name stays in the text, and the error notice is shown.
    state.request_cancel();
    outcome = run_chain(*runner, {}, a, "demande", {});
    EXPECT_FALSE(outcome.results);
    EXPECT_EQ(outcome.explanation, "M1: Chaîne annulée");
    EXPECT_TRUE(noticed("❌ Erreur chaîne|M1: Chaîne annulée"));
    // Cleared so that the last case is refused for its missing modules and not for a cancellation
    // still pending.
    state.clear_cancel();

    Agent empty;
    EXPECT_EQ(run_chain(*runner, {}, empty, "x", {}).explanation, "Agent n'est pas une chaîne ou n'a pas de modules");
}

}  // namespace
