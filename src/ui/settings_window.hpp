#pragma once
// The settings window: the local web interface in a browser-view window on the main thread.
// Closing it asks whether to quit or to keep running in the background; in the background
// only the window is hidden. This header is free of Qt: route handlers and the tray reach the
// window through the functions below, which do nothing while no window exists.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

// The longest show_window waits for the page's resume hook: a busy window thread must never
// hold the caller (the raise route, the tray) longer than this.
inline constexpr std::chrono::milliseconds SHOW_WINDOW_PAGE_WAIT{1000};

inline constexpr const char* SETTINGS_WINDOW_TITLE = "Orbelo";
inline constexpr int SETTINGS_WINDOW_WIDTH = 1200;
inline constexpr int SETTINGS_WINDOW_HEIGHT = 800;
inline constexpr int SETTINGS_WINDOW_MIN_WIDTH = 800;
inline constexpr int SETTINGS_WINDOW_MIN_HEIGHT = 600;

inline constexpr const char* CLOSE_QUESTION =
    "Fermer la fenêtre Orbelo ?\n\n"
    "« Garder en arrière-plan » conserve la capsule et les raccourcis actifs.\n"
    "« Quitter Orbelo » ferme tout.";
inline constexpr const char* PAUSE_POLLING_JS = "window.__orbeloPausePolling && window.__orbeloPausePolling()";
inline constexpr const char* RESUME_POLLING_JS = "window.__orbeloResumePolling && window.__orbeloResumePolling()";

// Options "Quitter Orbelo" (quit) then "Garder en arrière-plan" (background).
std::vector<ChoiceOption> close_question_options();

enum class CloseChoice { quit, background };
// Only "quit" quits; every other answer (background, cancel, a failed question) hides.
CloseChoice close_choice_for(const std::string& answer);

// What the running window offers to other threads. Every call returns without waiting on the
// window thread longer than its bound; failures are swallowed by the implementation.
class SettingsWindowHost {
public:
    virtual ~SettingsWindowHost() = default;
    // Loads url when given, shows and raises the window, runs the resume hook; waits at most
    // `wait` for the hook to have run.
    virtual void show(const std::optional<std::string>& url, std::chrono::milliseconds wait) = 0;
    // Ends the window for good (its loop returns on the main thread).
    virtual void close() = 0;
    virtual void load(const std::string& url) = 0;
};

// The window installs itself while it exists (nullptr removes it).
void install_settings_window(SettingsWindowHost* host);

// Shows the hidden window again, loading url first when given. Without a window: nothing.
void show_window(const std::optional<std::string>& url = std::nullopt);
// Lets the window go for good: the close question is never asked again and the window loop
// returns. Without a window: only the flag.
void request_close();
// Whether a close of the window is still turned into the question.
bool close_interception();
// Loads a path of the local web server (http://localhost:<port from .orbelo_port>).
void navigate(const std::string& path);

// Why the browser view cannot start for this user, or empty: run as root, its Chromium
// sandbox refuses to start (and ends the whole process) unless the sandbox is turned off
// (QTWEBENGINE_DISABLE_SANDBOX set, or --no-sandbox in QTWEBENGINE_CHROMIUM_FLAGS).
std::string webview_sandbox_refusal(unsigned uid, const std::function<const char*(const char*)>& getenv);

// Runs the window on the calling (main) thread until it is really closed: creates the Qt
// application once a display answers, opens `url`, calls on_ready on a thread named "tray"
// at the first display. An error when no display answers or the browser view cannot load.
Status run_webview_window(const std::string& url, std::function<void()> on_ready);

}  // namespace orbelo
