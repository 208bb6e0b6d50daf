/*
 * Fills the function tables through which the local API, the agents routes and the updater act on
 * the running application. Entries wrapped in `after_wiring` wait for the start-up wiring at each
 * call; the exits, Escape and the microphone stop do not, so they answer during start-up too. The
 * exits differ in how much they tear down: quit runs the full shutdown, restart and the update
 * exit stop the watchdog, drop the pid file and close the connectors, and kill only stops the
 * watchdog.
 */
#include "app/control_wiring.hpp"

#include "connectors/mcp_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/agents.hpp"
#include "api/blueprints/app_services.hpp"
#include "app/hotkey_callbacks.hpp"
#include "app/hotkey_listener.hpp"
#include "app/hotkey_registration.hpp"
#include "app/lifecycle.hpp"
#include "app/voice_wiring.hpp"
#include "base/installed_interfaces.hpp"
#include "base/wiring_gate.hpp"
#include "core/session/session_state.hpp"
#include "core/session/shell.hpp"
#include "core/voice/audio_recorder.hpp"
#include "platform/browser_keymap.hpp"
#include "ui/notifications.hpp"
#include "update/updater.hpp"

namespace orbelo {

namespace {

// Flushed line by line: text still in the stdio buffer is lost when the process ends by a signal.
void print(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

// `fn` behind the wait for the wiring.
template <class Fn>
auto after_wiring(Fn fn) {
    // The wait runs on the caller's thread at each call, not while wrapping, so installing the
    // table does not block.
    return [fn = std::move(fn)](auto&&... args) {
        (void)await_wiring();
        return fn(std::forward<decltype(args)>(args)...);
    };
}

}  // namespace

// Sleeps first, then tests, so the answer can come up to one poll late: with a 1200 ms timeout and
// a 500 ms poll the tests fall at about 500, 1000 and 1500 ms.
bool wait_for_idle(SessionState& state, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
    auto busy = [&] { return state.is_recording() || state.processing(); };
    if (!busy()) return true;
    print("[updater] Attente fin enregistrement/traitement...");
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < timeout) {
        std::this_thread::sleep_for(poll);
        if (!busy()) {
            char text[64];
            std::snprintf(text, sizeof text, "%.1f",
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            print(std::string("[updater] Idle atteint apres ") + text + "s");
            return true;
        }
    }
    // Whole seconds by integer division: 1500 ms is printed as 1s. Nothing is stopped here; the
    // caller acts on the false.
    print("[updater] Timeout " + std::to_string(timeout.count() / 1000) + "s — forçage shutdown");
    return false;
}

void install_app_control() {
    api::AppControl c;
    // The pause state is read back after the toggle, so the grabs follow whichever way it went.
    c.toggle_pause = after_wiring([] {
        on_pause_resume_hotkey();
        // Paused, the bound combinations reach the other programs again.
        set_hotkey_grabs_suspended(get_session_state().is_paused());
    });
    // An exception from the graceful part is printed and the cleanup still runs, so the process
    // ends either way.
    c.quit = [] {
        Lifecycle& life = get_lifecycle();
        try {
            life.graceful_shutdown();
        } catch (const std::exception& e) {
            print(std::string("⚠️  graceful_shutdown error: ") + e.what());
        }
        life.cleanup_all();
        life.cleanup_pid_file();
        immediate_exit(0);
    };
    c.restart = [] {
        Lifecycle& life = get_lifecycle();
        life.stop_watchdog();
        life.cleanup_pid_file();
        // Connectors are children of their own process groups: end them before the new process starts.
        close_mcp();
        auto started = spawn_detached(life.restart_command());
        if (!started) print("❌ Erreur restart: " + started.error().message);
        immediate_exit(0);
    };
    // SIGKILL cannot be caught and nothing after it runs, so the watchdog has to be stopped
    // before.
    c.kill = [] {
        get_lifecycle().stop_watchdog();
        ::kill(::getpid(), SIGKILL);
    };
    c.wait_for_idle = [](std::chrono::milliseconds timeout) { return wait_for_idle(get_session_state(), timeout); };
    c.quit_for_update = [] {
        Lifecycle& life = get_lifecycle();
        life.stop_watchdog();
        life.cleanup_pid_file();
        close_mcp();
        immediate_exit(0);
    };
    c.pause_listening = after_wiring([](double ttl) { pause_listening(ttl); });
    c.resume_listening = after_wiring([] { resume_listening(); });
    c.refresh_enter_to_finish = after_wiring([] { refresh_enter_to_finish(); });
    // All old bindings go before any new one is made. If two agents swap F8 and F9, each key is
    // free by the time its new owner claims it.
    c.reregister_hotkeys = after_wiring([](const std::vector<Agent>& before, const std::vector<Agent>& after) {
        HotkeyRegistry& registry = get_hotkey_registry();
        for (const auto& a : before) registry.on_agent_hotkey_change("unregister", a);
        for (const auto& a : after) registry.on_agent_hotkey_change("register", a);
    });
    c.input_device_count = [] { return count_input_devices(); };
    c.accessibility_ok = [] { return shell().check_accessibility_permissions(); };
    c.trigger_agent = after_wiring([](const Agent& agent) { return trigger_agent_hotkey(agent); });
    c.finish_recording = after_wiring([] { return finish_current_recording(); });
    c.recording_agent = after_wiring([](const std::string& mode) -> std::optional<std::string> {
        auto agent = resolve_recording_agent(mode, get_agent_manager());
        if (!agent) return std::nullopt;
        return agent->id;
    });
    c.escape = [] { on_escape_hotkey(); };
    // The audio of the take is dropped, and the session state is not touched here.
    c.stop_microphone = [] {
        if (is_recording()) (void)stop_recording();
    };
    api::set_app_control(std::move(c));
    note_interface_installed("app_control", true);

    // Read, change one field, write back: starting from an empty ApiServices would lose the
    // entries set elsewhere.
    api::ApiServices services = api::api_services();
    services.live_layout_map = [] {
        LayoutMap map;
        for (auto& [code, ch] : platform::browser_code_chars()) map[code] = ch;
        return map;
    };
    api::set_api_services(std::move(services));

    api::AgentsRouteHooks agent_hooks;
    agent_hooks.hotkey_registration = after_wiring([] { return get_hotkey_registration_status(); });
    api::set_agents_route_hooks(std::move(agent_hooks));

    auto notifier = make_system_notifier();
    update::set_update_toast([notifier](const std::string& title, const std::string& message) {
        notifier->notify(title, message, 5, false);
    });
    // Only hands over the start function; the scheduler does not start here.
    install_update_scheduler([]() -> Status {
        update::get_updater().start_scheduler();
        return {};
    });
}

}  // namespace orbelo
