#pragma once
// What the control, settings and hotkeys route groups act on: the process-wide stores and
// the application's own operations (pause, quit, restart, hotkey listener), which live in a
// higher area and are installed at start-up. Tests install private stores and recorders.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <chrono>

#include "agents/store/agent.hpp"
#include "base/error.hpp"
#include "core/session/keyboard_layouts.hpp"

namespace orbelo {
class AgentManager;
class ApiKeyManager;
class History;
class HotkeysPool;
class MCPRegistry;
class MemoryManager;
class SessionState;
class SettingsManager;
}  // namespace orbelo

namespace orbelo::update {
class Updater;
}

namespace orbelo::api {

// The application's operations. An empty member is logged and answers neutrally.
struct AppControl {
    // The pause hotkey's action; the flag is read afterwards from the session state.
    std::function<void()> toggle_pause;
    // Each ends the process (run on a thread of their own after the answer left).
    std::function<void()> quit;
    std::function<void()> restart;
    std::function<void()> kill;
    // Wait until nothing records or processes, at most `timeout`; true when idle.
    std::function<bool(std::chrono::milliseconds timeout)> wait_for_idle;
    // Ends the process for an installed update.
    std::function<void()> quit_for_update;
    std::function<void(double ttl_s)> pause_listening;
    std::function<void()> resume_listening;
    std::function<void()> refresh_enter_to_finish;
    // After a factory reset: drop the old agents' hotkeys and register the fresh ones.
    std::function<void(const std::vector<Agent>& before, const std::vector<Agent>& after)> reregister_hotkeys;
    // Number of audio devices with at least one input channel, or the reason it is unknown.
    std::function<Result<int>()> input_device_count;
    std::function<bool()> accessibility_ok;
    // Opens a folder in the file manager and waits for the command to return.
    std::function<Status(const std::filesystem::path&)> open_folder;

    // What the capsule's buttons do (the hotkey area). Starts the agent's bound key callback
    // on a thread of its own; false when no callback is bound to its key.
    std::function<bool(const Agent&)> trigger_agent;
    // Ends the current recording as a second press would: (true, agent id) or (false, why).
    std::function<std::pair<bool, std::string>()> finish_recording;
    // The agent a recording mode belongs to ("agent_<id>" or a built-in mode), if any.
    std::function<std::optional<std::string>(const std::string& mode)> recording_agent;
    // The Escape action: drops a recording, cancels a processing.
    std::function<void()> escape;
    // Stops the microphone when it is capturing (failures ignored).
    std::function<void()> stop_microphone;
    // Shows the settings window and brings it to the front; empty while no window code is
    // installed (set_show_window).
    std::function<void()> show_window;
    // The windowless mode (ORBELO_HEADLESS=1): raising has nothing to show.
    std::function<bool()> headless;
};

struct ApiServices {
    std::function<SettingsManager&()> settings;
    std::function<ApiKeyManager&()> keys;
    std::function<AgentManager&()> agents;
    std::function<HotkeysPool&()> pool;
    std::function<History&()> history;
    std::function<SessionState&()> session;
    std::function<update::Updater&()> updater;
    // Downloads, checks and installs a package: (success, message).
    std::function<std::pair<bool, std::string>(const std::string& url, const std::optional<std::string>& sha256)>
        install_update;
    std::function<KeyboardLayoutInfo()> detect_layout;
    // KeyboardEvent.code -> character on the active layout (empty when unknown).
    std::function<LayoutMap()> live_layout_map;
    // Registered connectors: (enabled, total).
    std::function<std::pair<int, int>()> connector_counts;
    std::function<MemoryManager&()> memory;
    std::function<MCPRegistry&()> connectors;
    std::filesystem::path data_dir;
    AppControl control;
};

// Replaces what the route groups use; empty members take the process-wide ones. Call
// before the app is built (the groups read it when they register).
void set_api_services(ApiServices services);
// An empty show_window keeps the one installed by set_show_window.
void set_app_control(AppControl control);
// Installed by the settings window once it exists.
void set_show_window(std::function<void()> show);
// The services with every default filled in.
ApiServices api_services();

}  // namespace orbelo::api
