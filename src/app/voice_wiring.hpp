#pragma once
// The start-up block that ties the voice pipeline and the agent engine together on the main
// thread: the microphone's stream opened beside it, agent runner collaborators, recorder and
// double-Escape callbacks, the built-in modes' and agents' hotkeys, warm-ups, then the hotkey
// listener and the update checker.
// Also the AppleScript runner handed to the agent engine.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/build_slowdown.hpp"
#include "base/error.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

class HotkeyListener;
class LLMClient;
class MCPClient;
class OutputModule;
class SessionState;

inline constexpr std::chrono::milliseconds APPLESCRIPT_TIMEOUT{30'000};
// Between starting the listener and reporting that hotkeys are live.
inline constexpr std::chrono::milliseconds LISTENER_READY_BOUND{2000};
// Longest wait, before the listener starts, for the microphone's stream that start-up opens: a
// key taken before it is open would lose the start of its take. A sanitizer build opens the
// driver some times slower.
inline constexpr std::chrono::milliseconds MICROPHONE_OPEN_WAIT{3000 * BUILD_SLOWDOWN};

// Text result of an AppleScript run through `osascript` (script on standard input). Never
// throws: a non-zero exit gives "Error: " and the trimmed standard error, the time-out
// "Error: Script timeout", any other failure "Error: " and its text.
std::string run_applescript(const std::string& script, std::chrono::milliseconds timeout = APPLESCRIPT_TIMEOUT);

// ---- agent engine -------------------------------------------------------------------------

using ChoicePopupFn = std::function<std::string(const std::string& question, const std::vector<ChoiceOption>& options,
                                                bool allow_custom)>;

// The collaborators the agent runner receives once at start-up.
struct AgentRunnerDeps {
    SessionState* state = nullptr;
    std::shared_ptr<MCPClient> mcp_client;  // null while no MCP client is installed
    std::shared_ptr<LLMClient> llm;
    std::function<void(const std::string& title, const std::string& message)> notify;
    std::function<std::string(const std::string& script)> run_applescript;
    ChoicePopupFn show_choice_popup;
    OutputModule* output = nullptr;
};

// What the agent engine and the MCP client provide to the wiring. An empty member keeps the
// neutral answer: no MCP client, and collaborators nobody receives (logged).
struct AgentEngineHooks {
    // The MCP client the runner gets; empty: the process-wide one, created on this call (its
    // event loop starts; connectors connect later).
    std::function<std::shared_ptr<MCPClient>()> get_mcp_client;
    // Hands the process-wide agent runner its collaborators.
    std::function<void(const AgentRunnerDeps&)> set_runner_dependencies;
};
void install_agent_engine_hooks(AgentEngineHooks hooks);

// ---- update checker -----------------------------------------------------------------------

// Starts the background update checker; until one is installed nothing is started.
void install_update_scheduler(std::function<Status()> start);

// ---- hotkey listener ----------------------------------------------------------------------

// Starts the listener once per process, waits (at most `ready_bound`) until it receives keys,
// prints "En attente de raccourcis...", then starts the update checker (its failure is
// printed, never raised). Later calls do nothing.
void start_hotkeys_listener(HotkeyListener& listener, std::chrono::milliseconds ready_bound = LISTENER_READY_BOUND);
// The same on this system's listener.
void start_hotkeys_listener();
bool hotkeys_listening();

// ---- the start-up step --------------------------------------------------------------------

// The whole block, in order; failures other than those of the warm-ups and the update
// checker reach the caller.
void wire_voice_and_agents();

}  // namespace orbelo
