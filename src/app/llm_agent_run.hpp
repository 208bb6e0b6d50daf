#pragma once
// The one model call of a voice agent without connectors (its worker thread "llm_<id>"), and the
// delivery it shares with the quick actions: "paste" pastes the answer, any other mode shows it
// on the capsule's answer card titled with the agent. Failures end in notices titled with the
// agent; the processing token stays the caller's.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/store/agent.hpp"
#include "core/backend/account_services.hpp"
#include "core/llm/llm_client.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

struct LlmAgentServices {
    std::function<void(const std::string& title, const std::string& message)> notify;
    std::shared_ptr<LLMClient> llm;
    std::function<ModelChoice(const Agent&)> resolve_model;
    // The memory graph as prompt text; may throw.
    std::function<std::string()> memory_context;
    std::string memory_hint;
    Capsule* capsule = nullptr;
    // True when pasted; a refused paste leaves the text on the clipboard.
    std::function<bool(const std::string&)> paste;
    std::function<void(const std::string& text, const std::string& title)> show_popup;
    std::function<void(const std::string&)> speak;
    std::function<void(const std::string& mode, const std::string& input, const std::string& output,
                       long long duration_ms)>
        add_history;
    std::function<void(const UsageEvent&)> track_usage;
    // Whoever waits for this run's answer (the phone remote), told once it is delivered.
    std::function<void(const std::string&)> result_delivered;
};

// The process-wide collaborators (notices, model, memory, capsule, output, history, usage).
LlmAgentServices default_llm_agent_services();

// Delivers an answer in the agent's output mode; `request` is what a capsule follow-up
// remembers.
void deliver_agent_answer(const LlmAgentServices& s, const Agent& agent, const std::string& request,
                          const std::string& answer);

// The LLM-only worker's body: prompt, memory, follow-up block, web search or one chat call,
// delivery, history (input: the transcription when given) and usage.
void run_llm_agent(const LlmAgentServices& s, const std::string& request, const Agent& agent,
                   const std::string& transcription, const std::optional<std::string>& image_base64);

}  // namespace orbelo
