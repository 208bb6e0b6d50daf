#pragma once
// Which key combinations are bound and to what: the utility keys of the settings, then the
// keys of the built-in modes and agents from the agent store, kept in step with agent edits
// while the application runs. Also the operations that act as if an agent's key had been
// pressed (capsule buttons, phone remote, finish button) and the general assistant record.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/store/agent.hpp"

namespace orbelo {

class AgentManager;
class HotkeyListener;
class SessionState;
class SettingsManager;

// Sent by the capsule and the phone remote for "the transcription agent of the chosen
// microphone mode".
inline constexpr const char* TRANSCRIPTION_AGENT_ID = "__transcription__";
inline constexpr const char* GENERAL_AGENT_ID = "__general__";
// The synthetic agent behind the project-router key: its take goes to the scripted projects.
inline constexpr const char* PROJECT_ROUTER_AGENT_ID = "__project_router__";
inline constexpr const char* QUICK_ACTION_SUFFIX = " (Quick)";

inline constexpr const char* NO_RECORDING_MESSAGE = "Aucun enregistrement en cours";
inline constexpr const char* NOT_FINISHABLE_MESSAGE = "Mode non terminable au clic: ";
inline constexpr const char* ACTIVE_AGENT_MISSING_MESSAGE = "Agent actif introuvable";
inline constexpr const char* FINISH_REFUSED_MESSAGE =
    "Arrêt non pris en compte (pause, connexion requise ou appui trop rapproché)";

using HotkeyAction = std::function<void()>;
// A callback behind the hotkey gate (sign-in, pause, global debounce): true when it ran.
using GatedAction = std::function<bool()>;
// Puts a callback behind the gate; `bypass_pause` skips every gate (Escape).
using HotkeyWrapper = std::function<GatedAction(HotkeyAction callback, std::string name, bool bypass_pause)>;
// Agent id to the key callback of a built-in voice or selection mode.
using BuiltinHandlers = std::map<std::string, HotkeyAction>;
// Recording mode of a built-in handler to its agent id.
using BuiltinModeMap = std::map<std::string, std::string>;

struct HotkeyLabel {
    std::string combination;
    std::string label;
    bool operator==(const HotkeyLabel&) const = default;
};

struct RegisteredHotkeys {
    std::vector<HotkeyLabel> agents;
};

struct UtilityCallbacks {
    HotkeyAction on_repeat;
    HotkeyAction on_escape;
    std::function<void(int index)> on_history;
    // The `project_router` key: records a request for the scripted projects.
    HotkeyAction on_project_router;
};

// What an agent's key does when no built-in mode serves it: the voice handler (agents that
// require voice) or the quick-action handler. Each handler is made when the key is bound and
// should read the agent's current record (by id) at each press.
class AgentHandlerFactory {
public:
    virtual ~AgentHandlerFactory() = default;
    virtual HotkeyAction make_voice_handler(const Agent& agent) = 0;
    virtual HotkeyAction make_quick_action_handler(const Agent& agent) = 0;
};
// Replaces the process-wide factory; nullptr restores the one whose handlers only tell the
// user that the agent cannot run in this build.
void install_agent_handler_factory(std::shared_ptr<AgentHandlerFactory> factory);
std::shared_ptr<AgentHandlerFactory> agent_handler_factory();

// The synthetic assistant routing falls back on; never stored.
Agent build_general_agent();
// The synthetic voice agent of the project-router key ("Projets"); never stored.
Agent build_project_router_agent();

// resolve_transcription_agent (the agent behind TRANSCRIPTION_AGENT_ID) is in agents/agent.hpp.

// Bindings of one listener to one agent store. The store's change callback runs under the
// store's lock: this class never calls the store while holding its own lock.
class HotkeyRegistry {
public:
    struct Options {
        // The agent's key handlers; empty: the process-wide factory at each use.
        std::shared_ptr<AgentHandlerFactory> handlers;
        // Starts a trigger's handler on a thread of its own.
        std::function<void(std::string name, HotkeyAction work)> start_thread;
    };

    HotkeyRegistry(HotkeyListener& listener, AgentManager& agents, SettingsManager& settings, SessionState& state,
                   Options options);
    HotkeyRegistry(HotkeyListener& listener, AgentManager& agents, SettingsManager& settings, SessionState& state);
    HotkeyRegistry(const HotkeyRegistry&) = delete;
    HotkeyRegistry& operator=(const HotkeyRegistry&) = delete;

    RegisteredHotkeys register_all(const UtilityCallbacks& utilities, HotkeyWrapper wrapper,
                                   BuiltinHandlers builtin_handlers);
    void register_utilities(const UtilityCallbacks& utilities, HotkeyWrapper wrapper);
    std::vector<HotkeyLabel> register_agents(HotkeyWrapper wrapper, BuiltinHandlers builtin_handlers);

    // The store's change callback: action "register" or "unregister".
    void on_agent_hotkey_change(const std::string& action, const Agent& agent);

    std::map<std::string, bool> status() const;
    void set_builtin_mode_map(BuiltinModeMap mapping);
    BuiltinModeMap builtin_mode_map() const;

    // The listener's binding for the agent's key (the wrapped handler), or nothing.
    std::optional<HotkeyAction> hotkey_callback(const Agent& agent) const;
    // Passes the gate on the calling thread, then starts the agent's handler on a new
    // thread. False when the agent has no bound key or the gate dropped the call.
    bool trigger(const Agent& agent);
    std::optional<Agent> resolve_recording_agent(const std::string& mode) const;
    // (true, agent id) when the current recording's stop was accepted, else (false, why).
    std::pair<bool, std::string> finish_current_recording();

private:
    struct Binding {
        HotkeyAction listener_form;  // what the listener runs: handler behind the gate
        GatedAction trigger_form;    // gate here, handler on a new thread
    };
    enum class HandlerKind { builtin, voice, quick_action };

    // The handler for an agent's key with its kind, or nothing when it has none.
    std::optional<std::pair<HotkeyAction, HandlerKind>> choose_handler(const Agent& agent) const;
    void bind_agent(const Agent& agent, HotkeyAction handler);
    std::shared_ptr<AgentHandlerFactory> factory() const;

    HotkeyListener& listener_;
    AgentManager& agents_;
    SettingsManager& settings_;
    SessionState& state_;
    Options options_;

    mutable std::mutex mutex_;
    HotkeyWrapper wrapper_;
    BuiltinHandlers builtin_handlers_;
    BuiltinModeMap mode_map_;
    std::map<std::string, bool> status_;
    std::map<std::string, Binding> bindings_;  // by normalised combination
};

// The process-wide registry over this system's listener, the agent store, the settings and
// the session state.
HotkeyRegistry& get_hotkey_registry();

RegisteredHotkeys register_all_hotkeys(HotkeyAction on_repeat, HotkeyAction on_escape,
                                       std::function<void(int)> on_history, HotkeyWrapper debounced_wrapper,
                                       BuiltinHandlers builtin_handlers, HotkeyAction on_project_router = {});
void register_utility_hotkeys(HotkeyAction on_repeat, HotkeyAction on_escape, std::function<void(int)> on_history,
                              HotkeyWrapper debounced_wrapper, HotkeyAction on_project_router = {});
std::vector<HotkeyLabel> register_agent_hotkeys(HotkeyWrapper debounced_wrapper, BuiltinHandlers builtin_handlers);
std::map<std::string, bool> get_hotkey_registration_status();
void set_builtin_mode_map(BuiltinModeMap mapping);
std::optional<HotkeyAction> get_hotkey_callback(const Agent& agent);
bool trigger_agent_hotkey(const Agent& agent);
std::optional<Agent> resolve_recording_agent(const std::string& mode, const AgentManager& manager);
std::pair<bool, std::string> finish_current_recording();

}  // namespace orbelo
