/*
 * Runs one voice-agent request against a language model and hands the answer to the user. The run
 * builds a prompt from the agent's own text, the memory and the previous exchange, gets an answer
 * from a web search, a chat call or the request itself, then delivers it, records it in the
 * history and reports usage. Everything outside is reached through the LlmAgentServices table,
 * whose empty function entries are skipped, so a caller can supply only some of them. Standard
 * exceptions raised during the run end in one error notice and one failed usage event.
 */
#include "app/llm_agent_run.hpp"

#include <chrono>

#include <fmt/format.h>

#include "agents/memory/memory_graph.hpp"
#include "agents/run/agent_runner.hpp"
#include "base/console.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/session/history.hpp"
#include "core/voice/output.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("agent"); }

bool has_text(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The wait of a saturated web search: what follows "Retry-After=" up to the next "s", else 60.
std::string retry_wait(const std::string& error_text) {
    // 60 stands unless a non-empty value ending in "s" is found: "Retry-After=30s" gives "30",
    // while "Retry-After=s" or a text without the closing "s" keeps "60".
    std::string wait = "60";
    auto pos = error_text.find("Retry-After=");
    if (pos != std::string::npos) {
        // 12 is the length of "Retry-After="; the two must change together.
        pos += 12;
        auto end = error_text.find('s', pos);
        if (end != std::string::npos && end > pos) wait = error_text.substr(pos, end - pos);
    }
    return wait;
}

// Swallows standard exceptions because of where it is called: after delivery, a throw would show
// an error notice for an answer the user already has, and inside the run's own catch block it
// would escape the worker.
void report(const LlmAgentServices& s, const UsageEvent& event) {
    if (!s.track_usage) return;
    try {
        s.track_usage(event);
    } catch (const std::exception& e) {
        logger()->warn("track_usage failure path crashed: {}", e.what());
    }
}

}  // namespace

LlmAgentServices default_llm_agent_services() {
    LlmAgentServices s;
    s.notify = [](const std::string& title, const std::string& message) { notify(title, message); };
    s.llm = get_llm_client();
    s.resolve_model = [](const Agent& a) {
        return resolve_llm_model(AgentModelInputs{!a.mcps.empty(), !a.required_categories.empty(), a.llm_tier});
    };
    s.memory_context = [] { return get_memory_manager().format_memory_context(); };
    s.memory_hint = MEMORY_SYSTEM_HINT;
    s.capsule = &get_capsule_client();
    s.paste = [](const std::string& text) {
        // The clipboard copy comes before the false return because deliver_agent_answer reads
        // false as "copied instead" and tells the user so.
        if (get_output().paste_text(text)) return true;
        (void)get_output().copy_to_clipboard(text);
        return false;
    };
    s.show_popup = [](const std::string& text, const std::string& title) {
        (void)get_output().show_popup(text, title);
    };
    s.speak = [](const std::string& text) { get_output().speak_text(text); };
    s.result_delivered = [](const std::string& text) { get_output().notify_result(text); };
    s.add_history = [](const std::string& mode, const std::string& input, const std::string& output,
                       long long duration_ms) {
        (void)get_history().add(HistoryEntry::create(mode, input, output, duration_ms, true));
    };
    s.track_usage = [](const UsageEvent& e) { track_usage(e); };
    return s;
}

void deliver_agent_answer(const LlmAgentServices& s, const Agent& agent, const std::string& request,
                          const std::string& answer) {
    const std::string& name = agent.name;
    // Hides the free function of the same name, so notices in this body go through the services
    // table and are dropped when it has no notifier.
    auto notify = [&](const std::string& title, const std::string& message) {
        if (s.notify) s.notify(title, message);
    };
    if (agent.output_mode == "paste") {
        const bool pasted = s.paste && s.paste(answer);
        if (s.capsule) {
            // Guarded so that a capsule failure after the paste still lets the paste notice and
            // result_delivered happen.
            try {
                s.capsule->set_last_output(answer, name);
            } catch (const std::exception& e) {
                logger()->debug("set_last_output: {}", e.what());
            }
        }
        if (pasted)
            notify("✅ " + name, "Collé!");
        else
            notify("⚠️ Paste échoué", "Copié dans le presse-papier");
    } else {
        if (s.show_popup) s.show_popup(answer, name);
        if (agent.tts_enabled && s.speak) s.speak(answer);
        notify(name, "Capsule affichée");
        // Other non-paste modes show the same card but do not store the exchange for a follow-up.
        if (agent.output_mode == "capsule" && s.capsule) s.capsule->set_last_exchange(request, answer, name);
    }
    if (s.result_delivered) s.result_delivered(answer);
}

void run_llm_agent(const LlmAgentServices& s, const std::string& request, const Agent& agent,
                   const std::string& transcription, const std::optional<std::string>& image_base64) {
    const std::string& name = agent.name;
    auto notify = [&](const std::string& title, const std::string& message) {
        if (s.notify) s.notify(title, message);
    };
    // Declared outside the try so the catch block can name the model; it is still empty there when
    // resolving the model itself failed, which is reported as "unknown".
    std::optional<std::string> model;
    try {
        notify(name, "Traitement...");
        const ModelChoice choice =
            s.resolve_model ? s.resolve_model(agent) : ModelChoice{LLMClient::MODEL, std::nullopt};
        model = choice.model;
        if (!s.llm) throw std::runtime_error("Aucun modèle de langage disponible");
        // The clock starts before the prompt is built and is read after delivery, so the recorded
        // duration covers memory, model call and delivery, not the model alone.
        const auto started = std::chrono::steady_clock::now();

        std::string prompt = agent.system_prompt;
        if (agent.memory_enabled && s.memory_context) {
            // An inner try, so that a memory failure costs only the memory: the run goes on with
            // the prompt it has.
            try {
                const std::string memory = s.memory_context();
                if (!memory.empty()) {
                    const std::string block = s.memory_hint + "\n\n" + memory;
                    prompt = prompt.empty() ? block : prompt + "\n\n" + block;
                }
            } catch (const std::exception& e) {
                console_line(std::string("⚠️  Mémoire indisponible: ") + e.what());
                notify("⚠️ " + name, "Mémoire non disponible");
            }
        }
        if (s.capsule) {
            const std::string block = s.capsule->consume_last_exchange_block(agent.output_mode, agent.accepts_followup);
            // The block goes in front with no separator added, giving the order: previous
            // exchange, agent prompt, memory hint, memory. A block also makes an otherwise empty
            // prompt non-empty, which leads to a chat call below.
            if (!block.empty()) prompt = block + prompt;
        }

        std::optional<std::string> answer;
        bool searched = false;
        if (agent.web_search_enabled) {
            auto provider = s.llm->provider();
            // Web search exists here only for the Mistral provider; with another provider, or none
            // available, the pointer is null and the run falls through to the chat call.
            auto* mistral = provider ? dynamic_cast<MistralProvider*>(*provider) : nullptr;
            if (mistral) {
                auto found = mistral->web_search(request, choice.model,
                                                 prompt.empty() ? std::nullopt : std::optional<std::string>(prompt));
                if (found) {
                    UsageEvent ev;
                    ev.metric_type = "web_search";
                    ev.agent = usage_agent_of(agent);
                    ev.model = choice.model;
                    report(s, ev);
                    answer = *found;
                    searched = true;
                } else {
                    const std::string text = found.error().message + " " + found.error().detail;
                    // Saturation ends the run without a chat fallback, delivery or history entry;
                    // other search errors leave the answer unset and continue with the chat.
                    if (has_text(text, "(429)")) {
                        notify("⚠️ " + name, "Recherche web saturée, réessayez dans " + retry_wait(text) + "s");
                        return;
                    }
                    console_line(fmt::format("⚠️ [{}] Web search indisponible ({}), fallback chat standard", name,
                                             found.error().message));
                }
            }
        }
        std::optional<TokenUsage> usage;
        if (!answer) {
            // With no agent prompt, memory or previous exchange there is nothing to instruct the
            // model with: the request becomes the answer as it is, no tokens are counted, and
            // delivery and history still follow.
            if (prompt.empty()) {
                answer = request;
            } else {
                ChatOptions options;
                options.system_prompt = prompt;
                options.reasoning_effort = choice.reasoning_effort;
                options.model = choice.model;
                if (image_base64 && !image_base64->empty()) options.image_base64 = image_base64;
                auto reply = s.llm->chat(request, options);
                // Turned into an exception to share the single failure path below; message
                // "timeout" with detail "30 s" becomes "timeout (30 s)".
                if (!reply)
                    throw std::runtime_error(reply.error().message +
                                             (reply.error().detail.empty() ? "" : " (" + reply.error().detail + ")"));
                answer = reply->text;
                usage = reply->usage;
            }
        }
        // Trimming serves the test only; a non-blank answer is delivered with its original
        // whitespace.
        if (trim(*answer).empty()) {
            notify("❌ " + name, "Résultat vide");
            return;
        }
        deliver_agent_answer(s, agent, request, *answer);
        const long long duration =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        if (s.add_history) s.add_history(agent.id, transcription.empty() ? request : transcription, *answer, duration);

        UsageEvent ev;
        ev.metric_type = "agent_execution";
        ev.agent = usage_agent_of(agent);
        ev.model = choice.model;
        report(s, ev);
        // Usage is filled only by the chat call. A reply of 1200 total tokens, 300 of them
        // completion, sends llm_tokens with value 1200 and 300 in its fields.
        if (!searched && usage && usage->total_tokens > 0) {
            UsageEvent tokens;
            tokens.metric_type = "llm_tokens";
            tokens.value = static_cast<double>(usage->total_tokens);
            tokens.agent = usage_agent_of(agent);
            tokens.model = choice.model;
            tokens.fields["completion_tokens"] = usage->completion_tokens;
            report(s, tokens);
            if (choice.model == LLMClient::MODEL_MEDIUM) {
                // The same event is sent a second time under another metric, so those 1200 tokens
                // appear in both and the two must not be added up.
                tokens.metric_type = "medium_tokens";
                report(s, tokens);
            }
        }
    } catch (const std::exception& e) {
        console_line(std::string("❌ Erreur LLM agent: ") + e.what());
        notify("❌ " + name, "Erreur LLM");
        // A failure is counted under llm_tokens with value 0, so it marks the error without adding
        // tokens to the total.
        UsageEvent ev;
        ev.metric_type = "llm_tokens";
        ev.value = 0;
        ev.success = false;
        ev.agent = usage_agent_of(agent);
        ev.model = model.value_or("unknown");
        ev.fields["error_type"] = "LLMError";
        ev.fields["error"] = utf8_truncate(e.what(), 200);
        report(s, ev);
    }
}

}  // namespace orbelo
