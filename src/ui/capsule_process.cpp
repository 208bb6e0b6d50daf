/*
 * Runs the capsule process: a detached thread turns standard input into queued messages while the
 * calling thread runs one window that drains them. A missing or unreachable display is ruled out
 * first, then the Qt window is tried, then the fallback window if Qt was bypassed or threw. Both
 * windows get the same queue, so messages a failed Qt attempt had not popped are still there for
 * the fallback. Each window announces itself through say_ready() after its first paint, and the
 * exits without a window go through capsule_exit_without_window() with a reason.
 */
#include "ui/capsule_process.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "base/threads.hpp"
#include "core/voice/markdown.hpp"
#include "ui/capsule_qt.hpp"
#include "ui/capsule_tk.hpp"
#include "ui/capsule_client.hpp"
#include "ui/capsule_queue.hpp"
#if !defined(__APPLE__) && !defined(_WIN32)
#include "platform/x11_display.hpp"
#endif

namespace orbelo {

namespace {

// A variable set to an empty string counts as unset; any other value, even "0", counts as set.
bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// The variables the window choice depends on, from this process's environment.
Environment window_environment() {
    Environment env;
    for (const char* name : {"ORBELO_FORCE_TK_CAPSULE", "QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name)) env[name] = v;
    return env;
}

// Qt ends the process when its X display does not answer: ask first.
std::string display_unreachable() {
#if !defined(__APPLE__) && !defined(_WIN32)
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    // QT_QPA_PLATFORM decides alone when it is set: "xcb" leads to the probe, "wayland" skips it
    // even if DISPLAY is set too.
    const bool xcb =
        qpa ? std::string_view(qpa).starts_with("xcb") : env_flag("DISPLAY") && !env_flag("WAYLAND_DISPLAY");
    if (xcb && !platform::X11Display::open())
        return std::string("l'affichage X ") + (env_flag("DISPLAY") ? std::getenv("DISPLAY") : "") + " ne répond pas";
#endif
    return {};
}

// Tells the client that a window now shows its messages.
void say_ready() {
    std::fprintf(stdout, "%s\n", CAPSULE_READY_LINE);
    // Standard output to a pipe is block-buffered, so without the flush the line could sit in the
    // buffer while the window runs.
    std::fflush(stdout);
}

}  // namespace

CapsuleWindowKind choose_capsule_window(platform::System system, bool force_tk, bool force_qt) {
    if (force_tk) return CapsuleWindowKind::fallback;
    if (system == platform::System::macos && !force_qt) return CapsuleWindowKind::mac_panel;
    return CapsuleWindowKind::qt;
}

int run_capsule() {
    if (auto reason = capsule_no_window_reason(window_environment()); !reason.empty())
        return capsule_exit_without_window(reason);
    // Lives until exit: the reader may still block on standard input when the window ends.
    static auto* queue = new CapsuleMessageQueue();
    // The reader starts before a window is chosen, so messages that arrive during window creation
    // wait in the queue.
    start_detached("capsule-stdin", [] { read_capsule_lines(std::cin, *queue); });

    auto kind = choose_capsule_window(platform::current_system(), env_flag("ORBELO_FORCE_TK_CAPSULE"),
                                      env_flag("ORBELO_FORCE_QT_CAPSULE"));
    // This build has no native macOS panel: the Qt window takes its place.
    if (kind == CapsuleWindowKind::mac_panel) kind = CapsuleWindowKind::qt;

    std::string reason;
    if (kind == CapsuleWindowKind::qt) {
        reason = display_unreachable();
        // This exit also skips the fallback window, which is tried only after an exception from Qt
        // or when it is forced.
        if (!reason.empty()) return capsule_exit_without_window(reason);
        try {
            QtCapsuleOptions options;
            options.render_markdown = [](const std::string& text) { return render_markdown(text); };
            options.on_first_paint = say_ready;
            run_qt_capsule(*queue, std::move(options));
            // The event loop's exit code is dropped: a Qt window that ran and ended counts as
            // success.
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[capsule] Qt path failed, falling back: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[capsule] Qt path failed, falling back\n");
        }
    }
    try {
        TkCapsuleOptions options;
        options.render_markdown = [](const std::string& text) { return render_markdown(text); };
        options.on_first_paint = say_ready;
        run_tk_capsule(*queue, std::move(options));
        return 0;
    } catch (const std::exception& e) {
        reason = std::string("fenêtre de secours en échec: ") + e.what();
    } catch (...) {
        reason = "fenêtre de secours en échec";
    }
    return capsule_exit_without_window(reason);
}

}  // namespace orbelo
