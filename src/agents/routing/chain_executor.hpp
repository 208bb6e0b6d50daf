#pragma once
// A chain agent's run: modules grouped by step, the modules of one step at the same time, the
// steps in ascending order, outputs pasted into later prompts, the first failure stopping the
// chain. A module is an LLM call, a question to the user, or a simple agent used as a step.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/store/agent.hpp"
#include "base/error.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

inline constexpr const char* ANTI_DUPLICATE_RULE =
    "⚠️ RÈGLE ANTI-DOUBLON: Avant toute création, effectue TOUJOURS une recherche. Si "
    "l'enregistrement existe déjà, mets-le à jour au lieu de créer un doublon.";
inline constexpr const char* CHAIN_CANCELLED_TEXT = "Annulé par l'utilisateur";

struct ModuleResult {
    int module_id = 0;
    bool success = false;
    std::string output;
    std::optional<std::string> error;
};

struct ChainContext {
    std::string selection;
    std::string window_title;
};

struct ChainCallbacks {
    // (prompt, connector ids, system prompt, web search) -> output text.
    std::function<Result<std::string>(const std::string&, const std::vector<std::string>&, const std::string&, bool)>
        llm;
    std::function<void(const std::string&, const std::string&)> notify;
    // (question, options) -> an option id, "custom: ..." or "cancel".
    std::function<std::string(const std::string&, const std::vector<ChoiceOption>&)> user_choice;
    // The store's agent of an agent_ref module.
    std::function<std::optional<Agent>(const std::string&)> get_agent;
    // How long one second of a step's time-out lasts (tests shorten it).
    std::chrono::milliseconds step_second{1000};
};

// Why a chain stopped; `text` is the French reason shown to the user.
struct ChainFailure {
    std::string text;
    bool cancelled = false;  // a user-choice module answered "cancel"
};

struct ChainOutcome {
    std::optional<std::string> final_text;  // absent when the chain stopped
    ChainFailure failure;
    std::vector<ModuleResult> results;  // in the order modules ended
};

// Prompt of a module: placeholders replaced ({INPUT}, {SELECTION}, {WINDOW}, and {OUT_n} for
// each n of its inputs; "[Module n non disponible]" when n has not ended).
std::string build_module_prompt(const AgentModule& module, const std::string& user_input, const ChainContext& context,
                                const std::map<int, std::string>& outputs);

// The chain's final text from the outputs recorded so far.
std::string chain_final_text(const Agent& chain, const std::map<int, std::string>& outputs);

// Runs the chain to its end on the calling thread. Modules of a step run on their own threads;
// those abandoned by a step time-out keep copies of what they use and are not waited for.
ChainOutcome execute_chain_sync(const Agent& chain, const std::string& user_input, const ChainCallbacks& callbacks,
                                const ChainContext& context = {});

class AgentRunner;
struct AgentRunOutcome;
struct PreCapturedContext;

// The chain run of the agent engine: connects the chain's connectors, supplies the model (one
// chat per module, usage reported per call), the choice dialog and notifications.
AgentRunOutcome run_chain(AgentRunner& runner, const std::function<std::optional<Agent>(const std::string&)>& get_agent,
                          const Agent& chain, const std::string& request, const PreCapturedContext& context,
                          std::chrono::milliseconds step_second = std::chrono::milliseconds(1000));

}  // namespace orbelo
