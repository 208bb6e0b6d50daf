/*
 * Gathers the front window's title and application, a screenshot and the selected text into one
 * CapturedContext. capture_context drives the rest and reads the sources one after another, so a
 * window or selection lookup that throws is logged and leaves its fields empty while the others
 * still run. On macOS the window and the image come from command-line tools run as child
 * processes; elsewhere the platform layer supplies them. capture_screenshot makes the permission
 * check itself, so its callers need not.
 */
#include "core/voice/context_capture.hpp"

#include <filesystem>

#include "base/console.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config/crypto.hpp"
#include "core/voice/output.hpp"
#include "core/config/settings.hpp"
#include "core/session/shell.hpp"
#include "platform/front_window.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("context"); }

// Strips the end only, since command output closes with a newline: "Notes \r\n" gives "Notes",
// while leading spaces stay.
std::string trim_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Standard output of a command run without a shell, trimmed; empty on any failure.
std::string run_quiet(std::vector<std::string> argv) {
    ProcessOptions options;
    options.argv = std::move(argv);
    auto r = run_process(std::move(options), {}, OS_QUERY_TIMEOUT);
    // Output of a command that timed out or exited non-zero is dropped even if some arrived, so
    // callers only have to test for empty.
    if (!r || r->timed_out || r->exit_code != 0) return {};
    return trim_line(r->stdout_text);
}

std::string osascript(const std::string& script) { return run_quiet({"osascript", "-e", script}); }

}  // namespace

// Returns title first, then application. Up to four commands run in turn, each with its own
// time-out, and the bundle's name is preferred to the process name, which is asked for only when
// the first route gives nothing.
std::pair<std::string, std::string> mac_window_info() {
    std::string app;
    const std::string bundle = osascript(
        "tell application \"System Events\" to get POSIX path of (file of first process whose "
        "frontmost is true)");
    if (!bundle.empty()) {
        // The path is one argument of defaults, never part of a shell command.
        std::string base = bundle;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        // With the trailing slash gone, "/Applications/Notes.app/" is read as
        // "/Applications/Notes.app/Contents/Info"; defaults takes the path without its .plist
        // extension.
        app = run_quiet({"defaults", "read", base + "/Contents/Info", "CFBundleName"});
    }
    if (app.empty())
        app = osascript(
            "tell application \"System Events\" to get name of first process whose "
            "frontmost is true");
    const std::string title = osascript(
        "tell application \"System Events\" to get name of first window of (first process whose "
        "frontmost is true)");
    return {title, app};
}

std::string mac_capture_screenshot_png() {
    // The random part keeps captures that overlap from sharing a file.
    const auto file = std::filesystem::temp_directory_path() / ("orbelo-shot-" + random_hex_token(8) + ".png");
    ProcessOptions options;
    options.argv = {"screencapture", "-x", file.string()};
    auto r = run_process(std::move(options), {}, OS_QUERY_TIMEOUT);
    std::string png;
    if (r && !r->timed_out && r->exit_code == 0) {
        if (auto bytes = read_file(file)) png = std::move(*bytes);
    }
    // Reached after a failed or timed-out capture too; the error_code overload keeps a file that
    // was never written from throwing.
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return png;
}

std::pair<std::string, std::string> get_window_info() {
#if defined(__APPLE__)
    return mac_window_info();
#else
    const platform::FrontWindow w = platform::front_window();
#if defined(_WIN32)
    return {w.title, {}};
#else
    return {w.title, w.app_name};
#endif
#endif
}

bool is_screenshot_available() {
    try {
        if (!get_settings_manager().permissions().allow_screenshots) return false;
#if defined(__APPLE__)
        // macOS has its own screen recording permission, needed on top of the application's
        // setting.
        if (!shell().check_screen_recording_permission()) return false;
#endif
        return true;
    } catch (...) {
        // Settings that cannot be read count as a refusal.
        logger()->warn("Permission de capture d'écran illisible, pas de capture: {}", current_exception_text());
        return false;
    }
}

std::string capture_screenshot() {
    if (!is_screenshot_available()) return {};
    try {
#if defined(__APPLE__)
        std::string png = mac_capture_screenshot_png();
        if (png.empty()) {
            console_line("⚠️  capture_screenshot() echoue: screencapture sans image");
            return {};
        }
#else
        auto shot = platform::capture_screen_png();
        if (!shot) {
            console_line("⚠️  capture_screenshot() echoue: " + shot.error().message);
            return {};
        }
        std::string png = std::move(*shot);
#endif
        return base64_encode(png);
    } catch (const std::exception& e) {
        console_line(std::string("⚠️  capture_screenshot() echoue: ") + e.what());
        return {};
    }
}

CapturedContext capture_context(bool include_screenshot, bool include_selection) {
    CapturedContext ctx;
    try {
        std::tie(ctx.window_title, ctx.app_name) = get_window_info();
    } catch (...) {
        logger()->warn("Contexte sans fenêtre active: {}", current_exception_text());
    }
    if (include_screenshot) ctx.screenshot_base64 = capture_screenshot();
    if (include_selection) {
        try {
            ctx.selected_text = get_selected_text();
        } catch (...) {
            logger()->warn("Contexte sans texte sélectionné: {}", current_exception_text());
        }
    }
    return ctx;
}

// Matches substrings, so a keyword also counts inside a longer word; only the text is lowercased,
// so the keywords must be lower case already.
bool should_capture_screenshot(std::string_view text) {
    const std::string lower = utf8_lower(text);
    for (std::string_view word : VISUAL_KEYWORDS)
        if (lower.find(word) != std::string::npos) return true;
    return false;
}

}  // namespace orbelo
