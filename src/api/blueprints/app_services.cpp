/*
 * Keeps one mutex-guarded set of services for the route groups and hands out copies with their
 * gaps filled. The setters write into the shared set; api_services copies it, then gives the
 * copy's empty members a default, so the shared set keeps its gaps and a later setter still counts
 * for the next caller. Store defaults look the process-wide object up when called, not when the
 * copy is made. Operations that nobody installed log a warning or answer neutrally; show_window
 * alone stays empty, so its users have to test it.
 */
#include "api/blueprints/app_services.hpp"

#include <cstdlib>
#include <mutex>

#include "agents/store/agent_manager.hpp"
#include "agents/memory/memory_graph.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/settings.hpp"
#include "core/session/history.hpp"
#include "core/session/hotkeys_pool.hpp"
#include "core/session/session_state.hpp"
#include "update/installer.hpp"
#include "update/updater.hpp"

namespace orbelo::api {

namespace {

std::mutex g_mutex;
ApiServices g_services;

void missing(const char* what) { get_logger("api")->warn("Opération non installée: {}", what); }

}  // namespace

void set_api_services(ApiServices services) {
    std::lock_guard lock(g_mutex);
    // Replaces the whole set, control included: an AppControl or a show_window installed earlier
    // is dropped.
    g_services = std::move(services);
}

void set_app_control(AppControl control) {
    std::lock_guard lock(g_mutex);
    // Has to run before the move below, which would otherwise overwrite the window's callback with
    // an empty one. It lets the window and the controls be installed in either order.
    if (!control.show_window) control.show_window = g_services.control.show_window;
    g_services.control = std::move(control);
}

void set_show_window(std::function<void()> show) {
    std::lock_guard lock(g_mutex);
    g_services.control.show_window = std::move(show);
}

ApiServices api_services() {
    ApiServices s;
    {
        // The lock covers the copy alone; the defaults are then set on a local object, outside the
        // mutex.
        std::lock_guard lock(g_mutex);
        s = g_services;
    }
    // The reference return type is spelled out here and below because a lambda would otherwise
    // deduce a plain value, not the shared object.
    if (!s.settings) s.settings = []() -> SettingsManager& { return get_settings_manager(); };
    if (!s.keys) s.keys = []() -> ApiKeyManager& { return get_api_key_manager(); };
    if (!s.agents) s.agents = []() -> AgentManager& { return get_agent_manager(); };
    if (!s.pool) s.pool = []() -> HotkeysPool& { return get_hotkeys_pool(); };
    if (!s.history) s.history = []() -> History& { return get_history(); };
    if (!s.session) s.session = []() -> SessionState& { return get_session_state(); };
    if (!s.updater) s.updater = []() -> update::Updater& { return update::get_updater(); };
    if (!s.install_update)
        s.install_update = [](const std::string& url, const std::optional<std::string>& sha) {
            return update::download_and_install_update(url, {}, sha);
        };
    if (!s.detect_layout) s.detect_layout = [] { return orbelo::detect_layout(); };
    if (!s.live_layout_map) s.live_layout_map = [] { return LayoutMap{}; };
    if (!s.connector_counts) s.connector_counts = [] { return get_mcp_registry().enabled_and_total(); };
    if (!s.memory) s.memory = []() -> MemoryManager& { return get_memory_manager(); };
    if (!s.connectors) s.connectors = []() -> MCPRegistry& { return get_mcp_registry(); };
    if (s.data_dir.empty()) s.data_dir = get_app_data_dir();
    AppControl& c = s.control;
    if (!c.toggle_pause) c.toggle_pause = [] { missing("pause"); };
    if (!c.quit) c.quit = [] { missing("quit"); };
    if (!c.restart) c.restart = [] { missing("restart"); };
    if (!c.kill) c.kill = [] { missing("kill"); };
    if (!c.quit_for_update) c.quit_for_update = [] { missing("quit_for_update"); };
    // With no recorder installed nothing can be busy, so a waiter goes on at once.
    if (!c.wait_for_idle) c.wait_for_idle = [](std::chrono::milliseconds) { return true; };
    if (!c.pause_listening) c.pause_listening = [](double) { missing("pause_listening"); };
    if (!c.resume_listening) c.resume_listening = [] { missing("resume_listening"); };
    if (!c.refresh_enter_to_finish) c.refresh_enter_to_finish = [] {};
    if (!c.reregister_hotkeys) c.reregister_hotkeys = [](const std::vector<Agent>&, const std::vector<Agent>&) {};
    if (!c.input_device_count)
        c.input_device_count = []() -> Result<int> {
            // An error rather than 0, so that an unknown count is not taken for a machine without
            // a microphone.
            return fail(ErrorKind::unavailable, "Liste des périphériques indisponible");
        };
    if (!c.accessibility_ok) c.accessibility_ok = [] { return true; };
    if (!c.trigger_agent)
        c.trigger_agent = [](const Agent&) {
            missing("trigger_agent");
            return false;
        };
    if (!c.finish_recording)
        c.finish_recording = [] {
            missing("finish_recording");
            return std::pair<bool, std::string>{false, "Aucun enregistrement en cours"};
        };
    if (!c.recording_agent)
        c.recording_agent = [](const std::string& mode) -> std::optional<std::string> {
            // "agent_" is 6 characters long: "agent_42" gives "42", while a mode without that
            // prefix belongs to no agent.
            if (mode.rfind("agent_", 0) == 0) return mode.substr(6);
            return std::nullopt;
        };
    if (!c.escape) c.escape = [] { missing("escape"); };
    if (!c.stop_microphone) c.stop_microphone = [] {};
    if (!c.headless)
        c.headless = [] {
            const char* v = std::getenv("ORBELO_HEADLESS");
            // The value must be exactly "1"; unset, "true" or "yes" all mean a windowed run. The
            // variable is read again at each call.
            return v && std::string(v) == "1";
        };
    if (!c.open_folder)
        c.open_folder = [](const std::filesystem::path& folder) -> Status {
            ProcessOptions o;
#if defined(__APPLE__)
            o.argv = {"open", folder.string()};
#elif defined(_WIN32)
            o.argv = {"explorer", folder.string()};
#else
            o.argv = {"xdg-open", folder.string()};
#endif
            o.stdout_mode = OutputMode::discard;
            o.stderr_mode = OutputMode::discard;
            auto r = run_process(std::move(o));
            if (!r) return tl::unexpected(r.error());
            return {};
        };
    return s;
}

}  // namespace orbelo::api
