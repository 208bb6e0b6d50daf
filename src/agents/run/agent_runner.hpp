#pragma once
// The agent run engine. Every agent run enters through one of two doors: run_agent_async for a
// voice request (its own thread, delivers the answer, records it, releases the processing
// token) and run_agent_sync for the API, chat tools and sub-agent runs (caller's thread,
// returns the text). A run goes to a group or router, a chain, one LLM call, or the tool loop:
// one model action per turn, checked against the safety rules, executed on the connectors.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/store/agent.hpp"
#include "agents/run/safety_rules.hpp"
#include "agents/run/tool_delegation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "connectors/mcp_client.hpp"
#include "core/backend/account_services.hpp"
#include "core/llm/llm_client.hpp"
#include "core/session/session_state.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

struct MCPConfig;

inline constexpr int AGENT_MAX_ITER = 7;
inline constexpr long long EXEC_TOKEN_BUDGET = 12000;
inline constexpr std::size_t MCP_RESULT_SIZE_ESCALATION_THRESHOLD = 5000;
inline constexpr int MAX_CONSECUTIVE_ERRORS = 3;
inline constexpr double COST_BUDGET_THINKING_USD = 0.03;
inline constexpr double COST_BUDGET_FAST_USD = 0.01;
inline constexpr double COST_BUDGET_FALLBACK_USD = 0.015;
inline constexpr double UNKNOWN_MODEL_PRICE_PER_M_USD = 3.5;
inline constexpr std::chrono::seconds AGENT_RUN_TIMEOUT{40};
inline constexpr std::chrono::seconds WRITE_CONFIRM_TIMEOUT{120};
// The longest text kept of a form value the model read from a spoken request.
inline constexpr std::size_t VOICE_FORM_TEXT_MAX = 2000;
inline constexpr const char* NO_PROJECT_MATCH_TEXT = "Aucun projet ne correspond a cette demande.";

// What the engine asks of the connectors (the MCP client in the program, a fake in tests).
class ToolHost {
public:
    virtual ~ToolHost() = default;
    virtual Result<EnsureServersResult> ensure_servers(const std::vector<std::string>& ids) = 0;
    // The same, given up once should_stop answers true (the run's bound or a cancel): the
    // connection being made is ended and every id not connected yet is in `failed`. A host
    // whose connections cannot be interrupted makes the plain call.
    virtual Result<EnsureServersResult> ensure_servers(const std::vector<std::string>& ids,
                                                       const std::function<bool()>& should_stop) {
        (void)should_stop;
        return ensure_servers(ids);
    }
    virtual std::map<std::string, std::string> last_failure_reasons() const = 0;
    virtual std::vector<std::string> connected_servers() const = 0;
    virtual std::string tools_description(const std::vector<std::string>& servers,
                                          const std::vector<std::string>& blocked,
                                          const std::vector<std::string>& allowed) const = 0;
    // `servers` is the run's own connector list: a tool runs only on one of them, and a name
    // that two of them offer is the same one for the description, the write key, the hints
    // and the call.
    virtual std::optional<std::string> tool_server(const std::string& tool,
                                                   const std::vector<std::string>& servers) const = 0;
    virtual ToolHints tool_hints(const std::string& tool, const std::vector<std::string>& servers) const = 0;
    // The tool's text (an "Error..." text when the tool failed); an error only when the call
    // itself could not be made.
    virtual Result<std::string> execute_tool(const std::string& tool, const Json& params,
                                             const std::vector<std::string>& servers) = 0;
    // The same call, given up once should_stop answers true (the run's bound or a cancel): an
    // error of kind cancelled. A host whose calls cannot be interrupted makes the plain call.
    virtual Result<std::string> execute_tool(const std::string& tool, const Json& params,
                                             const std::vector<std::string>& servers,
                                             const std::function<bool()>& should_stop) {
        (void)should_stop;
        return execute_tool(tool, params, servers);
    }
};

// The usage fields of an agent.
UsageAgent usage_agent_of(const Agent& agent);

// The tool host over the process's MCP client.
std::shared_ptr<ToolHost> mcp_tool_host(std::shared_ptr<MCPClient> client);

// A run's own cancel: its flag (its timer) or any cancel of the session since it began.
class RunCancel {
public:
    explicit RunCancel(const SessionState* state);
    bool requested() const;
    void request() { own_ = true; }

private:
    const SessionState* state_;
    unsigned long long epoch_;
    std::atomic<bool> own_{false};
};

// What a write confirmation is asked with: the question stays open until the user answers or
// its own time-out, whatever the run's timer or a cancel does meanwhile, and a confirmed write
// runs (the run stops at its next turn).
const RunCancel& confirmation_never_cancelled();

// (step results, final message); results absent when the run failed.
struct AgentRunOutcome {
    std::optional<std::vector<std::string>> results;
    std::string explanation;
    // The run's time bound ended it: a failure for every caller, never an answer.
    bool bound_reached = false;
    // What the run's connector choice warned of ("aucun connecteur authentifié", a category
    // without connector), in French.
    std::vector<std::string> notices{};
};

struct PreCapturedContext {
    std::optional<std::string> selection;
    std::optional<std::string> screenshot;    // PNG, base64
    std::optional<std::string> window_title;  // chains
};

// Everything a run works with. Unset functions take a neutral answer.
struct AgentRunnerServices {
    SessionState* state = nullptr;
    std::shared_ptr<ToolHost> tools;
    std::shared_ptr<LLMClient> llm;
    std::function<void(const std::string&, const std::string&)> notify;
    std::function<std::string(const std::string&)> run_applescript;
    // (question, options, allow_custom, cancel) -> the chosen id, "cancel" when refused.
    std::function<std::string(const std::string&, const std::vector<ChoiceOption>&, bool, const RunCancel&)>
        show_choice;
    // (text, mode, tts): paste ("paste") or the capsule's answer card.
    std::function<void(const std::string&, const std::string&, bool)> handle_output;
    std::function<void(const std::string& mode, const std::string& input, const std::string& output,
                       long long duration_ms, bool success, const Json& metadata)>
        add_history;
    Capsule* capsule = nullptr;
    // The memory graph as prompt text, and the hint put before it.
    std::function<std::string()> memory_context;
    std::string memory_hint;
    // A connector of the registry, or nothing when unknown; absent: every id is kept as is.
    std::function<std::optional<MCPConfig>(const std::string&)> lookup_connector;
    std::function<CategoryResolution(const Agent&)> resolve_categories;
    // The packaged template of a library id, or null.
    std::function<Json(const std::string&)> library_template;
    std::function<ModelChoice(const Agent&)> resolve_model;
    // Usage rows go out only when signed in to a configured backend.
    std::function<bool()> signed_in;
    std::function<void(const UsageEvent&)> track_usage;
    // Groups, routers and chains: their own engines; absent they answer that they cannot run.
    std::function<std::string(const std::string&, const Agent&, const PreCapturedContext&, bool via_mcp,
                              const std::optional<std::string>& output_override)>
        run_orchestrator;
    std::function<AgentRunOutcome(const Agent&, const std::string&, const PreCapturedContext&)> run_chain;
    std::string google_credentials_dir;
    // The workspace's tool delegation (built-in mail connectors, project scripts), a fresh one
    // per use; the project store behind script tools; whether a built-in connector
    // ("orbelo-gmail", "orbelo-outlook") has a usable sign-in token. Absent: none of them.
    std::function<std::unique_ptr<ToolDelegation>()> make_delegator;
    std::shared_ptr<WorkspaceProjects> projects;
    std::function<bool(const std::string& connector_id)> builtin_token_valid;
    // The project whose routing embedding matches the request best among `project_ids`, or
    // nothing; absent: voice requests reach projects by their keywords only.
    std::function<std::optional<std::string>(const std::string& request, const std::vector<std::string>& project_ids)>
        route_project_embedding;
    std::chrono::milliseconds run_timeout = AGENT_RUN_TIMEOUT;
    std::chrono::milliseconds confirm_timeout = WRITE_CONFIRM_TIMEOUT;
    // Starts a run's thread; default: a detached named thread.
    std::function<void(std::function<void()>, std::string)> start_thread;
};

class AgentRunner {
public:
    explicit AgentRunner(AgentRunnerServices services = {});
    AgentRunner(const AgentRunner&) = delete;
    AgentRunner& operator=(const AgentRunner&) = delete;

    void set_services(AgentRunnerServices services);
    const AgentRunnerServices& services() const { return services_; }

    // Voice door: the caller hands over its processing token.
    void run_agent_async(const std::string& request, std::optional<Agent> agent, std::optional<StateToken> token,
                         const PreCapturedContext& context = {});
    // The voice run's body, on the calling thread.
    void process_agent_request(const std::string& request, std::optional<Agent> agent, std::optional<StateToken> token,
                               const PreCapturedContext& context);
    // Synchronous door. "return" and "also_output" make a sub-agent run. Kind conflict
    // "Un traitement est déjà en cours" when a top-level run finds the session busy; the run's
    // own errors pass through.
    Result<std::string> run_agent_sync(const std::string& request, std::optional<Agent> agent, bool via_mcp = false,
                                       const std::optional<std::string>& output_override = {},
                                       std::optional<StateToken> token = {},
                                       const std::optional<std::string>& image_base64 = {});
    // A silent sub-agent run ("return" output) whose failure comes back as an error with its
    // French reason: a run that produced nothing, or that its loop stopped on a failure
    // (replies never readable, errors in a row, retries spent) before any useful result.
    Result<std::string> run_sub_agent(const std::string& request, const Agent& agent);

    // Voice door to the scripted projects: the best-matching project (embedding, else routing
    // keywords) has its script run, a form it asks for filled from the spoken words; the
    // answer is shown in the capsule and returned. Empty when no project matches.
    std::string route_voice_to_project(const std::string& request);
    std::optional<std::string> try_route_to_project(const std::string& request, bool notify_user);
    std::string run_project_script(const Project& project, bool notify_user, const std::string& voice_request);
    std::optional<Json> extract_form_inputs_from_voice(const std::string& voice_text, const FormRequest& form);
    static std::optional<Json> validate_form_inputs(const Json& extracted, const std::vector<FormField>& fields);

    // The internal paths, public for the chain, group and chat engines.
    Result<AgentRunOutcome> run_agent_with_timeout(const std::string& request, const Agent& agent, bool is_sub_agent,
                                                   RunCancel& cancel);
    Result<AgentRunOutcome> run_llm_only(const std::string& request, const Agent* agent, RunCancel& cancel,
                                         const std::optional<std::string>& image_base64 = {},
                                         const std::string& extra_note = "");
    Result<AgentRunOutcome> run_agent(const std::string& request, const Agent& agent, bool is_sub_agent,
                                      RunCancel& cancel);

    // notices, when given, receives what the category resolution warned of.
    std::vector<std::string> resolve_agent_mcps(const Agent& agent, std::vector<std::string>* notices = nullptr) const;
    // An agent without connectors: no effective connector, no memory writes, no scripts. Its
    // run is one model call.
    bool runs_llm_only(const Agent& agent) const;
    std::vector<std::string> dedupe_unique_provider_mcps(const std::vector<std::string>& ids) const;
    std::vector<std::string> filter_enabled_mcps(const std::vector<std::string>& ids,
                                                 const std::string& agent_name) const;
    void notify_mcp_failures(const std::string& agent_name, const std::vector<std::string>& failed);
    std::string auth_failure_summary() const;
    static bool is_error_result(const std::string& result);
    // The stop messages of a tool loop that failed.
    static bool is_failed_run_message(const std::string& explanation);
    double compute_cost_budget_usd(const Agent& agent, const std::string& model) const;
    void track_llm_usage(const Agent* agent, const std::string& model, const std::optional<TokenUsage>& usage) const;

    struct LoopResult {
        std::vector<ToolStep> steps;
        std::string message;
    };
    // The tool's result after its progress notice; a browser tool before any navigation is
    // refused without a call.
    Result<std::string> execute_tool_with_notification(const std::string& tool, const Json& params, int turn,
                                                       bool& browser_ready, const Agent& agent,
                                                       const std::vector<std::string>& servers,
                                                       const RunCancel& cancel);
    // The connectors a tool run describes and calls: the agent's own list, else the ones it
    // needs for its memory.
    std::vector<std::string> run_servers(const Agent& agent) const;
    Result<LoopResult> run_agent_iterative(const std::string& request, const Agent& agent,
                                           const std::string& tools_desc, RunCancel& cancel,
                                           const ScriptToolMap& script_tools = {});

    // Model context.
    std::string prepare_memory_context(const Agent* agent) const;
    std::string prepare_safari_context() const;
    std::pair<std::string, std::string> build_initial_observation(const Agent* agent) const;
    std::string handle_delegation(const Json& delegate, bool safari, const std::string& memory_text, const Agent* agent,
                                  const RunCancel& cancel);

private:
    // The tool loop's steps: each turn asks the model, reads its reply, then runs the tool it names.
    struct IterativeRun;
    struct IterativeTurn;
    enum class TurnStep { go_on, next_turn, finished };
    Result<TurnStep> iterative_turn(IterativeRun& run, int index);
    Result<TurnStep> iterative_ask_model(IterativeRun& run, IterativeTurn& turn);
    TurnStep iterative_read_reply(IterativeRun& run, IterativeTurn& turn);
    TurnStep iterative_run_script(IterativeRun& run, IterativeTurn& turn, const Project& project);
    TurnStep iterative_check_limits(IterativeRun& run, IterativeTurn& turn);
    TurnStep iterative_apply_write_policy(IterativeRun& run, IterativeTurn& turn);
    Result<TurnStep> iterative_execute_tool(IterativeRun& run, IterativeTurn& turn);
    TurnStep iterative_count_outcome(IterativeRun& run, IterativeTurn& turn);
    TurnStep iterative_record_step(IterativeRun& run, IterativeTurn& turn);
    std::string iterative_observation(const IterativeRun& run, const std::string& tool, const std::string& result,
                                      bool error) const;

    void notify(const std::string& title, const std::string& message) const;
    bool signed_in() const;
    void report(UsageEvent event) const;
    ModelChoice model_for(const Agent* agent) const;
    bool writes_memory(const Agent& agent) const;
    std::optional<AgentRunOutcome> choose_path(const std::string& request, const Agent* agent, RunCancel& cancel,
                                               bool is_sub_agent, const std::optional<std::string>& image_base64,
                                               Status& error, const PreCapturedContext& context = {});
    std::string web_search_wait_message(const std::string& error_text) const;
    // run_agent_sync, telling in `failed` (when given) whether the run failed. A run whose answer
    // goes back to a caller that shows it itself (the chat) leaves no entry in the history,
    // which would also copy it to the clipboard.
    enum class History { record, skip };
    Result<std::string> run_sync(const std::string& request, std::optional<Agent> agent, bool via_mcp,
                                 const std::optional<std::string>& output_override, std::optional<StateToken> token,
                                 const std::optional<std::string>& image_base64, bool* failed,
                                 History history = History::record);

    AgentRunnerServices services_;
};

// The process-wide runner; start-up hands it its collaborators.
AgentRunner& get_agent_runner();

}  // namespace orbelo
