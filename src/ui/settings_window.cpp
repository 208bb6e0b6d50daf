/*
 * Keeps one process-wide pointer to the window's host and passes show, close and load calls from
 * other code to it, each under the same mutex. A call that finds no host returns quietly, and a
 * standard exception from the host ends in the debug log. Beside it sit the close question's
 * options, the reading of its answer and the sandbox check, which touch no shared state.
 */
#include "ui/settings_window.hpp"

#include <mutex>
#include <string_view>

#include "base/log.hpp"
#include "ui/capsule_api.hpp"

namespace orbelo {

namespace {

std::mutex& host_mutex() {
    // Never deleted, so a thread still running during static destruction can lock it.
    static std::mutex* m = new std::mutex();
    return *m;
}
SettingsWindowHost* g_host = nullptr;
std::atomic<bool> g_intercept_close{true};

}  // namespace

std::vector<ChoiceOption> close_question_options() {
    return {{"quit", "Quitter Orbelo"}, {"background", "Garder en arrière-plan"}};
}

CloseChoice close_choice_for(const std::string& answer) {
    return answer == "quit" ? CloseChoice::quit : CloseChoice::background;
}

std::string webview_sandbox_refusal(unsigned uid, const std::function<const char*(const char*)>& getenv) {
    if (uid != 0 || getenv("QTWEBENGINE_DISABLE_SANDBOX")) return {};
    const char* flags = getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (flags && std::string_view(flags).find("--no-sandbox") != std::string_view::npos) return {};
    return "navigateur intégré impossible en root sans QTWEBENGINE_DISABLE_SANDBOX=1";
}

void install_settings_window(SettingsWindowHost* host) {
    std::lock_guard lock(host_mutex());
    g_host = host;
}

void show_window(const std::optional<std::string>& url) {
    std::lock_guard lock(host_mutex());
    if (!g_host) return;
    try {
        g_host->show(url, SHOW_WINDOW_PAGE_WAIT);
    } catch (const std::exception& e) {
        get_logger("webview")->debug("show_window: {}", e.what());
    }
}

void request_close() {
    // Cleared before the host closes the window, because the close event that follows reads it;
    // nothing sets it back to true.
    g_intercept_close = false;
    std::lock_guard lock(host_mutex());
    if (!g_host) return;
    try {
        g_host->close();
    } catch (const std::exception& e) {
        get_logger("webview")->debug("request_close: {}", e.what());
    }
}

bool close_interception() { return g_intercept_close; }

void navigate(const std::string& path) {
    std::lock_guard lock(host_mutex());
    if (!g_host) return;
    const int port = CapsuleApi().port();
    std::string rest = path;
    // The path must start with a slash to follow the port: "settings" becomes "/settings".
    if (rest.empty() || rest.front() != '/') rest.insert(rest.begin(), '/');
    try {
        g_host->load("http://localhost:" + std::to_string(port) + rest);
    } catch (const std::exception& e) {
        get_logger("webview")->debug("navigate: {}", e.what());
    }
}

}  // namespace orbelo
