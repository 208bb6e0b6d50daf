/*
 * Runs an agent made of modules, step by step: modules with the same step number run at once on
 * detached threads, and their outputs fill placeholders in the prompts of later steps. run_chain
 * prepares the tool servers and wraps the runner's services in callbacks, then execute_chain_sync
 * starts the threads, collects their results on a shared board and stops at the first step that
 * fails or runs out of time. run_module does one module's work through those callbacks, and
 * chain_final_text picks the answer once the last step has ended. Since a thread may outlive its
 * step and the whole call, what it uses is copied or held by shared pointers, except the runner,
 * which must stay alive.
 */
#include "agents/routing/chain_executor.hpp"

#include <set>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "agents/run/agent_runner.hpp"
#include "core/llm/llm_provider.hpp"

namespace orbelo {
namespace {

auto logger() { return get_logger("chain"); }

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not expanded again: replacing "a" by "aa" in "a" gives "aa" and ends. An empty search text would
// match everywhere, hence the early return.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Accepts plain strings, used as both id and label, and objects. A numeric id becomes text, 3
// giving "3"; a missing label falls back to the id, and an object without a usable id is dropped
// because its choice could not be reported back.
std::vector<ChoiceOption> options_of(const Json& options) {
    std::vector<ChoiceOption> out;
    if (!options.is_array()) return out;
    for (const auto& o : options) {
        if (o.is_string()) {
            out.push_back({o.get<std::string>(), o.get<std::string>()});
        } else if (o.is_object()) {
            ChoiceOption c;
            if (o.contains("id") && o["id"].is_string())
                c.id = o["id"].get<std::string>();
            else if (o.contains("id") && o["id"].is_number())
                c.id = o["id"].dump();
            if (o.contains("label") && o["label"].is_string()) c.label = o["label"].get<std::string>();
            if (c.label.empty()) c.label = c.id;
            if (!c.id.empty()) out.push_back(std::move(c));
        }
    }
    return out;
}

// A module's outcome: its output or its error text; `cancelled` when the user refused.
struct ModuleRun {
    int module_id = 0;
    Result<std::string> output = std::string();
    bool cancelled = false;
};

// The user still hears what was asked when the module's prompt does not place it.
std::string with_request(const AgentModule& m, std::string prompt, const std::string& user_input) {
    // The test looks at the module's template, not at the filled prompt, where the placeholder is
    // already gone. With the template "Résume" and the request "texte", the result is "Résume", a
    // blank line, then "texte".
    if (m.system_prompt.find("{INPUT}") != std::string::npos || trim(user_input).empty()) return prompt;
    if (trim(prompt).empty()) return user_input;
    return prompt + "\n\n" + user_input;
}

// Turns one module into a call on the callbacks, by its type: a question to the user, a call to
// another agent, or by default a direct model call. Failures and standard exceptions come back
// inside the ModuleRun, so the thread still posts a result and the step need not wait for its
// deadline.
ModuleRun run_module(const AgentModule& m, const std::string& user_input, const ChainContext& context,
                     const std::map<int, std::string>& outputs, const ChainCallbacks& cb) {
    ModuleRun run;
    run.module_id = m.id;
    const std::string prompt = build_module_prompt(m, user_input, context, outputs);
    try {
        if (m.type == "user_choice") {
            const auto options = options_of(m.options);
            // Without anyone to ask, the first option is taken, or the text "continue" when there
            // are none, so the chain can go on.
            if (!cb.user_choice) {
                run.output = options.empty() ? std::string("continue") : options.front().id;
                return run;
            }
            std::string answer = cb.user_choice(prompt, options);
            // The answer "cancel" is reserved for a refusal: it sets the flag that lets run_chain
            // tell a refusal from an error. An option with that id cannot be used as an ordinary
            // answer.
            if (trim(answer) == "cancel") {
                run.output = fail(ErrorKind::cancelled, CHAIN_CANCELLED_TEXT);
                run.cancelled = true;
                return run;
            }
            run.output = answer;
            return run;
        }
        if (m.type == "agent_ref") {
            std::optional<Agent> ref = cb.get_agent ? cb.get_agent(m.agent_id) : std::nullopt;
            if (!ref) {
                run.output = fail(ErrorKind::not_found, fmt::format("Agent '{}' introuvable", m.agent_id));
                return run;
            }
            // Refusing chains here keeps a chain from starting another one, or itself, from inside
            // a module.
            if (ref->is_chain) {
                run.output = fail(ErrorKind::invalid_input,
                                  fmt::format("Agent '{}' est une chaîne (non supporté comme module)", ref->name));
                return run;
            }
            std::string text = prompt;
            // A module without a prompt of its own hands the referenced agent the outputs of its
            // inputs, in the order listed and without blank ones. With inputs 1 and 2 where only 1
            // produced "A", the text is "A"; with none at all, it is the user's request.
            if (trim(text).empty()) {
                std::string joined;
                for (int id : m.inputs) {
                    auto it = outputs.find(id);
                    if (it == outputs.end() || trim(it->second).empty()) continue;
                    joined += (joined.empty() ? "" : "\n\n") + it->second;
                }
                text = joined.empty() ? user_input : joined;
            } else {
                text = with_request(m, text, user_input);
            }
            if (!cb.llm) {
                run.output = fmt::format("[Output agent {}]", ref->name);
                return run;
            }
            // The referenced agent brings its own tools and system prompt in place of the
            // module's, and web search stays off.
            run.output = cb.llm(text, ref->mcps, ref->system_prompt, false);
            return run;
        }
        if (!cb.llm) {
            run.output = fmt::format("[Output module {}]", m.id);
            return run;
        }
        run.output = cb.llm(with_request(m, prompt, user_input), m.mcps, m.system_prompt, m.web_search_enabled);
    } catch (const std::exception& e) {
        // An exception from a callback becomes this module's failure, which ends the chain through
        // the normal path with the module's name in front of the message.
        run.output = fail(ErrorKind::internal, e.what());
    }
    return run;
}

// What one step's module threads share with the chain's thread (they may outlive the step).
struct StepBoard {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<ModuleRun> ended;
};

}  // namespace

std::string build_module_prompt(const AgentModule& module, const std::string& user_input, const ChainContext& context,
                                const std::map<int, std::string>& outputs) {
    std::string p = module.system_prompt;
    replace_all(p, "{INPUT}", user_input);
    replace_all(p, "{SELECTION}", context.selection);
    replace_all(p, "{WINDOW}", context.window_title);
    for (int id : module.inputs) {
        auto it = outputs.find(id);
        // In the format string doubled braces stand for single ones, so id 3 searches for
        // "{OUT_3}". Only ids listed in the module's inputs are replaced. One without an output
        // yet, such as a module of the same step, becomes "[Module 3 non disponible]".
        replace_all(p, fmt::format("{{OUT_{}}}", id),
                    it != outputs.end() ? it->second : fmt::format("[Module {} non disponible]", id));
    }
    return p;
}

// Tries three sources in order: the module marked final, the listed output modules joined by blank
// lines, then the last step that produced something.
std::string chain_final_text(const Agent& chain, const std::map<int, std::string>& outputs) {
    for (const auto& m : chain.modules) {
        if (!m.is_final) continue;
        if (auto it = outputs.find(m.id); it != outputs.end()) return it->second;
        // Only the first module marked final counts; without an output from it, the next rule
        // applies. An output that is empty still counts as the answer.
        break;
    }
    if (!chain.final_output_modules.empty()) {
        std::string joined;
        for (int id : chain.final_output_modules) {
            auto it = outputs.find(id);
            if (it == outputs.end() || it->second.empty()) continue;
            joined += (joined.empty() ? "" : "\n\n") + it->second;
        }
        if (!joined.empty()) return joined;
    }
    // Past this point at least one module has run, though its output may be empty.
    if (outputs.empty()) return "";
    int last_step = 0;
    bool any = false;
    // Finds the highest step number that has an output, then the highest id in that step. If steps
    // 1 and 3 ran and step 3 holds modules 4 and 7, the text of module 7 is returned.
    for (const auto& m : chain.modules)
        if (outputs.count(m.id) && (!any || m.step > last_step)) {
            last_step = m.step;
            any = true;
        }
    int best = -1;
    for (const auto& m : chain.modules)
        if (m.step == last_step && m.id > best) best = m.id;
    auto it = outputs.find(best);
    return it == outputs.end() ? std::string() : it->second;
}

ChainOutcome execute_chain_sync(const Agent& chain, const std::string& user_input, const ChainCallbacks& callbacks,
                                const ChainContext& context) {
    ChainOutcome outcome;
    // A notification that throws is logged and dropped, so it cannot stop the chain.
    auto notify = [&](const std::string& title, const std::string& message) {
        if (!callbacks.notify) return;
        try {
            callbacks.notify(title, message);
        } catch (const std::exception& e) {
            logger()->warn("[ChainExecutor] Erreur notification: {}", e.what());
        }
    };
    if (!chain.is_chain || chain.modules.empty()) {
        outcome.failure.text = "Agent n'est pas une chaine ou n'a pas de modules";
        return outcome;
    }
    // The map sorts the steps by number, which sets their order of execution. The numbers need not
    // be contiguous: steps 5 and 10 are announced as 1/2 and 2/2, while the time-out text names
    // the step by its own number.
    std::map<int, std::vector<AgentModule>> steps;
    for (const auto& m : chain.modules) steps[m.step].push_back(m);
    std::map<int, std::string> outputs;
    // A limit of zero or less means 60 units, each as long as callbacks.step_second. It applies to
    // each step, not to the whole chain.
    const int seconds = chain.step_timeout > 0 ? chain.step_timeout : 60;
    int position = 0;
    for (const auto& [step, modules] : steps) {
        ++position;
        std::string labels;
        for (const auto& m : modules)
            labels += (labels.empty() ? "" : " | ") + (m.notification.empty() ? m.name : m.notification);
        notify(fmt::format("Step {}/{}", position, steps.size()), labels);

        // Each step gets a fresh board, so its count of ended modules starts at zero and can be
        // compared with the size of the step.
        auto board = std::make_shared<StepBoard>();
        for (const auto& m : modules) {
            // Each thread works on its own copies: an abandoned module may end after the chain.
            start_detached("chain_module", [board, m, user_input, context, outputs, callbacks] {
                // outputs is the copy taken when the thread was created, so it holds earlier steps
                // only: modules of one step cannot read each other's results.
                ModuleRun run = run_module(m, user_input, context, outputs, callbacks);
                std::lock_guard lock(board->mutex);
                board->ended.push_back(std::move(run));
                board->cv.notify_all();
            });
        }
        std::vector<ModuleRun> ended;
        bool timed_out = false;
        {
            std::unique_lock lock(board->mutex);
            // One deadline is fixed before the loop, so a module that ends early does not give the
            // others more time. Time the user spends on a choice counts as well.
            const auto deadline = std::chrono::steady_clock::now() + callbacks.step_second * seconds;
            // The count is checked before each wait because a thread may have posted before the
            // lock was taken, when its signal had no listener. It is checked again on a time-out,
            // so a last result arriving right at the deadline still counts.
            while (board->ended.size() < modules.size())
                if (board->cv.wait_until(lock, deadline) == std::cv_status::timeout &&
                    board->ended.size() < modules.size()) {
                    timed_out = true;
                    break;
                }
            if (!timed_out)
                for (auto& r : board->ended) ended.push_back(std::move(r));
        }
        // The modules still running are not stopped, only left behind. Results already posted in
        // this step are not added to the outcome.
        if (timed_out) {
            const std::string text = fmt::format("Step {} timeout apres {}s", step, seconds);
            notify("Timeout", text);
            outcome.failure.text = text;
            return outcome;
        }
        // Points into ended, which is not changed after this, so the pointer stays valid until the
        // return below.
        const ModuleRun* first_failure = nullptr;
        for (const auto& r : ended) {
            ModuleResult mr;
            mr.module_id = r.module_id;
            mr.success = r.output.has_value();
            if (r.output) {
                mr.output = *r.output;
                outputs[r.module_id] = *r.output;
            } else {
                mr.error = r.output.error().message;
                outputs[r.module_id] = "";
                // The first failure is the one that ended first. The loop goes on so that the
                // results of the other modules of the step are recorded before the chain stops.
                if (!first_failure) first_failure = &r;
            }
            outcome.results.push_back(std::move(mr));
        }
        if (first_failure) {
            std::string name = fmt::format("Module {}", first_failure->module_id);
            for (const auto& m : modules)
                if (m.id == first_failure->module_id && !m.name.empty()) name = m.name;
            outcome.failure.text = name + ": " + first_failure->output.error().message;
            outcome.failure.cancelled = first_failure->cancelled;
            return outcome;
        }
    }
    // final_text is set only here, after the last step. run_chain takes its absence as the sign of
    // a failure.
    outcome.final_text = chain_final_text(chain, outputs);
    return outcome;
}

// Errors come back as an outcome with no value in its first field and the message in the second;
// standard exceptions raised during the run are turned into the same form.
AgentRunOutcome run_chain(AgentRunner& runner, const std::function<std::optional<Agent>(const std::string&)>& get_agent,
                          const Agent& chain, const std::string& request, const PreCapturedContext& context,
                          std::chrono::milliseconds step_second) {
    const AgentRunnerServices& rs = runner.services();
    auto notify = [&rs](const std::string& t, const std::string& m) {
        if (rs.notify) rs.notify(t, m);
    };
    if (!chain.is_chain || chain.modules.empty())
        return AgentRunOutcome{std::nullopt, "Agent n'est pas une chaîne ou n'a pas de modules"};
    try {
        // A set, because several modules share a step: four modules on steps 1, 1, 2 and 2 count
        // as two steps.
        std::set<int> step_numbers;
        for (const auto& m : chain.modules) step_numbers.insert(m.step);
        logger()->info("🔗 Démarrage chaîne '{}' ({} modules, {} steps)", chain.name, chain.modules.size(),
                       step_numbers.size());
        notify(chain.name, fmt::format("{} modules...", chain.modules.size()));

        // Gathers the servers of the chain, then those of its modules, each id once and in order
        // of first appearance, so they are started together before any module runs.
        std::vector<std::string> wanted = chain.mcps;
        for (const auto& m : chain.modules)
            for (const auto& id : m.mcps)
                if (std::find(wanted.begin(), wanted.end(), id) == wanted.end()) wanted.push_back(id);
        // Shared with module threads, which may outlive this call after a step time-out.
        auto cancel = std::make_shared<RunCancel>(rs.state);
        const std::vector<std::string> servers = runner.filter_enabled_mcps(wanted, chain.name);
        if (!servers.empty() && rs.tools) {
            auto ensured = rs.tools->ensure_servers(servers, [&cancel] { return cancel->requested(); });
            // A server that fails to connect is reported but does not stop the chain. Nothing is
            // reported after a cancellation, where the missing connections are expected.
            if (ensured && !ensured->all_connected && !cancel->requested())
                runner.notify_mcp_failures(chain.name, ensured->failed);
        }
        if (rs.state) rs.state->set_mcp_initialized(true);

        AgentRunner* r = &runner;
        // A copy, because the callback below may run on a thread that outlives the caller's chain.
        // The runner is captured as a bare pointer.
        const Agent agent = chain;
        ChainCallbacks cb;
        cb.step_second = step_second;
        cb.notify = rs.notify;
        cb.get_agent = get_agent;
        cb.llm = [r, agent, cancel](const std::string& prompt, const std::vector<std::string>& mcps,
                                    const std::string& module_system, bool web_search) -> Result<std::string> {
            const AgentRunnerServices& s = r->services();
            // Cancellation is looked at before the model is called, so a module that starts late
            // gives up here, while an answer already being fetched is not interrupted by this
            // test.
            if ((s.state && s.state->is_cancel_requested()) || cancel->requested())
                return fail(ErrorKind::cancelled, "Chaîne annulée");
            std::string system = module_system;
            // The rule goes in front of the module's own system prompt, for agents whose write
            // mode is anything but "none".
            if (agent.write_mode != "none") system = std::string(ANTI_DUPLICATE_RULE) + "\n" + system;
            if (web_search && s.llm) {
                auto provider = s.llm->provider();
                // Only this provider offers the web search call used here. With another one the
                // cast gives null and the module goes on to a normal chat.
                auto* mistral = provider ? dynamic_cast<MistralProvider*>(*provider) : nullptr;
                if (mistral) {
                    const ModelChoice choice =
                        s.resolve_model ? s.resolve_model(agent)
                                        : resolve_llm_model(AgentModelInputs{
                                              !agent.mcps.empty(), !agent.required_categories.empty(), agent.llm_tier});
                    auto answer = mistral->web_search(
                        prompt, choice.model, system.empty() ? std::nullopt : std::optional<std::string>(system));
                    if (answer) {
                        // Usage of the search is recorded only for a signed-in user and when a
                        // tracker is set. An agent without a source is counted under "user".
                        if (s.signed_in && s.signed_in() && s.track_usage) {
                            UsageEvent ev;
                            ev.metric_type = "web_search";
                            UsageAgent ua;
                            ua.agent_id = agent.id;
                            ua.agent_source = agent.source.empty() ? "user" : agent.source;
                            ua.agent_category = agent.category;
                            ev.agent = ua;
                            ev.model = choice.model;
                            s.track_usage(ev);
                        }
                        return *answer;
                    }
                    // A failed search is not a failure of the module: the same prompt goes to the
                    // standard model without search.
                    logger()->warn("⚠️  Web search indisponible ({}), fallback standard", answer.error().message);
                }
            }
            if (!mcps.empty() && s.tools) {
                const std::string tools = s.tools->tools_description(mcps, agent.blocked_tools, agent.allowed_tools);
                if (!trim(tools).empty())
                    return std::string("⚠️ Module de chaîne avec MCP non supporté pour l'instant.");
            }
            if (!s.llm) return fail(ErrorKind::unavailable, "Modèle indisponible");
            ChatOptions options;
            // Left unset rather than set to an empty text, so the request carries no blank system
            // prompt.
            if (!system.empty()) options.system_prompt = system;
            auto answer = s.llm->chat(prompt, options);
            if (!answer) return tl::unexpected(answer.error());
            // The usage of this very answer: modules of one step call the model at the same time.
            r->track_llm_usage(&agent, s.llm->model(), answer->usage);
            return answer->text;
        };
        cb.user_choice = [r, cancel](const std::string& question, const std::vector<ChoiceOption>& options) {
            const AgentRunnerServices& s = r->services();
            if (s.notify) s.notify("❓ Choix requis", utf8_truncate(question, 50) + "...");
            // The same default as in run_module when no callback is given: the first option's id,
            // or "continue" when there are none.
            if (!s.show_choice) return options.empty() ? std::string("continue") : options.front().id;
            return s.show_choice(question, options, true, *cancel);
        };
        ChainContext ctx;
        // An absent selection or window title becomes empty text, so its placeholder disappears
        // from the prompt instead of reaching the model as written.
        ctx.selection = context.selection.value_or("");
        ctx.window_title = context.window_title.value_or("");
        ChainOutcome out = execute_chain_sync(chain, request, cb, ctx);
        if (!out.final_text) {
            // A refusal in a user choice returns a fixed text without an error notification, since
            // the user already knows. Other failures are announced, shortened to 100, and returned
            // in full.
            if (out.failure.cancelled) return AgentRunOutcome{std::nullopt, CHAIN_CANCELLED_TEXT};
            notify("❌ Erreur chaîne", utf8_truncate(out.failure.text, 100));
            return AgentRunOutcome{std::nullopt, out.failure.text};
        }
        // Stands for the list of results on success, for example
        // {"modules":4,"steps":2,"success":true}, with the final text beside it.
        Json summary = {{"modules", chain.modules.size()}, {"steps", step_numbers.size()}, {"success", true}};
        return AgentRunOutcome{std::vector<std::string>{summary.dump()}, *out.final_text};
    } catch (const std::exception& e) {
        return AgentRunOutcome{std::nullopt, std::string("Erreur chaîne: ") + e.what()};
    }
}

}  // namespace orbelo
