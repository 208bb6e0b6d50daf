#pragma once
// The notification-area icon: a coloured circle for idle, recording, processing or paused,
// and a menu to open the settings window, pause or resume the hotkeys, and quit. It learns
// the state from the local status route, polled on the thread "tray-poller", and acts through
// the local API. The icon lives on the settings window's thread (Qt); this header is free of Qt.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

inline constexpr std::chrono::milliseconds TRAY_POLL_PERIOD{500};
// A status answer slower than this is given up and asked again. Well above what a loaded
// machine takes: a bound under the answer's time would leave the icon on its last colour for
// as long as the server stays that slow.
inline constexpr std::chrono::milliseconds TRAY_STATUS_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds TRAY_PAUSE_TIMEOUT{2000};
inline constexpr std::chrono::milliseconds TRAY_QUIT_TIMEOUT{1000};
// How long run_tray waits for the window thread to build the icon.
inline constexpr std::chrono::milliseconds TRAY_START_WAIT{5000};

inline constexpr const char* TRAY_OPEN_LABEL = "Ouvrir Dashboard";
inline constexpr const char* TRAY_PAUSE_LABEL = "Pause";
inline constexpr const char* TRAY_RESUME_LABEL = "Reprendre";
inline constexpr const char* TRAY_LAST_ACTION_LABEL = "Dernière action: --:--";
inline constexpr const char* TRAY_QUIT_LABEL = "Quitter";

enum class TrayColour { blue, red, yellow, gray };
struct Rgb {
    int r, g, b;
};
Rgb tray_rgb(TrayColour colour);

// What the icon shows for one answer of the status route.
struct TrayState {
    TrayColour colour = TrayColour::blue;
    bool paused = false;
};
// gray when paused, else red when recording, else yellow when processing, else blue; nothing
// when the answer is not an object.
std::optional<TrayState> tray_state_from_status(const Json& status);
// "Reprendre" while paused, else "Pause".
const char* tray_pause_label(bool paused);

struct TrayOptions {
    // The local server's port and token, read at every call.
    std::function<int()> port;
    std::function<std::string()> token;
    // "Ouvrir Dashboard"; without it the bootstrap address opens in the browser.
    std::function<void()> on_open_dashboard;
    std::string bootstrap_url;
    // "Quitter"; without it POST /api/quit.
    std::function<void()> on_quit;
    std::chrono::milliseconds poll_period = TRAY_POLL_PERIOD;
};

// One poll of the status route (GET /api/status with the local token): what the icon shows,
// or nothing when the call failed or the answer is not a status.
std::optional<TrayState> tray_poll_status(const TrayOptions& options,
                                          std::chrono::milliseconds timeout = TRAY_STATUS_TIMEOUT);

// Builds the icon on the window's thread and blocks until the tray stops ("Quitter" or the end
// of the window). An error when no window runs or no notification area exists.
Status run_tray(TrayOptions options);

}  // namespace orbelo
