// A chain of three steps whose second step asks the user through the real choice window
// under Xvfb, answered with xdotool: a choice goes on to the last step, Escape stops the chain.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agents/agent_runner.hpp"
#include "agents/chain_executor.hpp"
#include "base/process.hpp"
#include "core/session/session_state.hpp"
#include "scripted_model.hpp"
#include "support/prerequisite.hpp"
#include "ui/choice_dialog.hpp"

using namespace orbelo;
using namespace orbelo::test;

namespace {

// True only when the command ran and exited with 0; a failed start, a timeout or another exit code
// all give false.
bool xdotool(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run_process(o, {}, std::chrono::seconds(10));
    return r && r->exit_code == 0;
}

// Looks for the id in the ids the search prints. The exit code is not consulted, because xdotool
// exits non-zero when nothing matches, and here that simply means the window has gone.
bool window_listed(const std::string& id) {
    ProcessOptions o;
    o.argv = {"xdotool", "search", "--onlyvisible", "--name", "^Orbelo$"};
    auto r = run_process(o, {}, std::chrono::seconds(5));
    return r && r->stdout_text.find(id) != std::string::npos;
}

// Waits (at most a minute: a loaded machine starts the window slowly) for the question window
// and answers it with a key, pressed again while the window, mapped before it takes keys, stays.
bool answer_with(const std::string& key) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string id;
    while (std::chrono::steady_clock::now() < until) {
        // The window is searched for until an id is found, then that id is kept, so later rounds
        // press the key again on the same window.
        if (id.empty()) {
            ProcessOptions o;
            o.argv = {"xdotool", "search", "--onlyvisible", "--name", "^Orbelo$"};
            auto r = run_process(o, {}, std::chrono::seconds(5));
            // The search prints one id per line, and the first is taken.
            if (r && r->exit_code == 0 && !r->stdout_text.empty())
                id = r->stdout_text.substr(0, r->stdout_text.find('\n'));
        }
        if (!id.empty()) {
            xdotool({"windowfocus", "--sync", id});
            // The result of the focus step above is ignored, since the next round repeats it, but
            // a key that could not be sent ends the wait at once.
            if (!xdotool({"key", key})) return false;
            // Twenty looks with 50 ms pauses give the window at least a second to close before the
            // key is pressed again.
            for (int i = 0; i < 20; ++i) {
                if (!window_listed(id)) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Builds one module whose id is also its step number. `inputs` holds the ids of earlier steps,
// whose outputs the prompts name as {OUT_1}, {OUT_2}.
AgentModule step(int id, const std::string& type, const std::string& prompt, std::vector<int> inputs = {}) {
    AgentModule m;
    m.id = id;
    m.step = id;
    m.name = "Étape " + std::to_string(id);
    m.type = type;
    m.system_prompt = prompt;
    m.inputs = std::move(inputs);
    return m;
}

TEST(ChainLive, UserChoiceThroughTheRealWindow) {
    const char* display = std::getenv("DISPLAY");
    ORBELO_REQUIRE_PREREQUISITE(display && *display && find_program("xdotool"), "an X display and xdotool");
    struct Row {
        const char* label;
        std::string key;
        std::optional<std::string> final_text;  // absent: the chain stops
        std::string explanation;
    };
    const std::vector<Row> rows = {
        {"a choice goes on", "Return", "version courte", "version courte"},
        {"Escape stops the chain", "Escape", std::nullopt, "Annulé par l'utilisateur"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        SessionState state;
        // Two scripted turns serve the two llm steps; the user_choice step between them uses none.
        // When Escape stops the chain, the second turn stays unused.
        auto provider = std::make_unique<ScriptedProvider>(
            std::deque<ScriptedProvider::Turn>{{"un brouillon"}, {"version courte"}});
        AgentRunnerServices s;
        // The runner gets a plain pointer, so `state` is declared before it and outlives it.
        s.state = &state;
        s.llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::move(provider));
        s.show_choice = [](const std::string& q, const std::vector<ChoiceOption>& options, bool custom,
                           const RunCancel& cancel) {
            ChoiceDialogOptions d;
            d.executable = ORBELO_EXECUTABLE;
            // Longer than the 60 seconds answer_with allows itself, so an unanswered window still
            // closes in the end and the row fails on its expectations rather than hanging.
            d.timeout = std::chrono::milliseconds(90000);
            // Holding `cancel` by reference works because the popup call blocks until the window
            // is done, within the lifetime of the argument.
            d.should_cancel = [&cancel] { return cancel.requested(); };
            // A window that ends without a value is reported as "cancel", the answer that the
            // Escape row expects to stop the chain.
            return show_choice_popup_window(q, options, custom, d).value_or("cancel");
        };
        AgentRunner runner(std::move(s));
        AgentModule ask = step(2, "user_choice", "Quelle longueur pour {OUT_1} ?", {1});
        ask.options = Json::array({Json{{"id", "court"}, {"label", "Court"}}, Json{{"id", "long"}, {"label", "Long"}}});
        Agent chain;
        chain.id = "redaction";
        chain.name = "Rédaction";
        chain.is_chain = true;
        chain.modules = {step(1, "llm", "Rédige {INPUT}"), ask, step(3, "llm", "Version {OUT_2} de {OUT_1}", {1, 2})};

        // run_chain blocks this thread while the window is open, so the key must come from another
        // one. std::launch::async is required: a deferred task would run only at get(), after the
        // window had closed.
        auto answering = std::async(std::launch::async, [&] { return answer_with(r.key); });
        const AgentRunOutcome outcome = run_chain(runner, {}, chain, "un mot d'excuse", {});
        // get() also joins the answering thread, so it cannot press keys in the next row's window.
        EXPECT_TRUE(answering.get());
        // Only the presence of results is compared here; the text itself is checked through the
        // explanation. As the model is scripted, "version courte" shows that step 3 ran, not which
        // option was picked.
        EXPECT_EQ(outcome.results.has_value(), r.final_text.has_value());
        EXPECT_EQ(outcome.explanation, r.explanation);
    }
}

}  // namespace
