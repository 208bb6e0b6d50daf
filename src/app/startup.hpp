#pragma once
// The application's start-up sequence and its ways out, with the steps other components
// provide as hook points.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orbelo {

inline constexpr int READINESS_PROBES = 20;
inline constexpr std::chrono::milliseconds READINESS_PROBE_TIMEOUT{500};
inline constexpr std::chrono::milliseconds READINESS_PROBE_PAUSE{200};

class ApiKeyManager;
struct MCPConfig;

// The key store's status list names, for each key, the enabled connectors that need it.
void install_connector_key_source(ApiKeyManager& keys, std::function<std::vector<MCPConfig>()> list_enabled);

// Error monitoring: no client library is part of this build, so it stays off.
bool init_sentry();
void set_monitoring_user(const std::string& user_id, const std::string& email = "");

// Up to READINESS_PROBES GETs of /api/auth/status on localhost:port; true on the first answer.
bool wait_until_ready(int port, int probes = READINESS_PROBES,
                      std::chrono::milliseconds timeout = READINESS_PROBE_TIMEOUT,
                      std::chrono::milliseconds pause = READINESS_PROBE_PAUSE);

// Opens an address in the default browser (xdg-open), without waiting for it.
void open_in_browser(const std::string& url);

// The steps of start-up that later components fill in. By default: the API keys check,
// nothing to wire, no native window.
struct StartupSteps {
    // Missing-key texts of the API keys check.
    std::function<std::vector<std::string>()> validate_startup;
    // Built-in handlers, agent runner, hotkeys, warm-ups, hotkey listener, update scheduler.
    std::function<void()> wire_voice_and_agents;
    // Runs the settings window on the main thread until it is really closed.
    std::function<Status(const std::string& url, std::function<void()> on_ready)> run_window;
    // Runs the tray (open = the window on url) until it stops; started by the window's ready
    // callback on its thread "tray".
    std::function<Status(const std::string& url)> run_tray;
};
StartupSteps default_startup_steps();

// The whole application role. Returns the exit code of a normal end; throws ExitRequest{1}
// when another instance runs.
int run_application(const std::vector<std::string>& args, const StartupSteps& steps);

// Blocks the main thread until a quit path asks it to return (signals end the process
// without returning).
void wait_for_quit();

}  // namespace orbelo
