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
#include "ui/capsule_queue.hpp"

namespace orbelo {

namespace {

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Without a display server (and no platform chosen explicitly) Qt cannot open a window.
bool qt_can_open() {
    return env_flag("QT_QPA_PLATFORM") || env_flag("DISPLAY") || env_flag("WAYLAND_DISPLAY");
}

// No window: the messages are still consumed until "close" or the end of input.
void consume_without_window(CapsuleMessageQueue& queue) {
    for (;;) {
        while (auto m = queue.try_pop())
            if (m->is_object() && m->value("type", std::string()) == "close") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

CapsuleWindowKind choose_capsule_window(platform::System system, bool force_tk, bool force_qt) {
    if (force_tk) return CapsuleWindowKind::fallback;
    if (system == platform::System::macos && !force_qt) return CapsuleWindowKind::mac_panel;
    return CapsuleWindowKind::qt;
}

void run_capsule() {
    // Lives until exit: the reader may still block on standard input when the window ends.
    static auto* queue = new CapsuleMessageQueue();
    start_detached("capsule-stdin", [] { read_capsule_lines(std::cin, *queue); });

    auto kind = choose_capsule_window(platform::current_system(),
                                      env_flag("ORBELO_FORCE_TK_CAPSULE"),
                                      env_flag("ORBELO_FORCE_QT_CAPSULE"));
    // This build has no native macOS panel: the Qt window takes its place.
    if (kind == CapsuleWindowKind::mac_panel) kind = CapsuleWindowKind::qt;

    if (kind == CapsuleWindowKind::qt) {
        if (!qt_can_open()) {
            std::fprintf(stderr, "[capsule] Qt indisponible (aucun affichage), fenêtre de secours utilisée\n");
        } else {
            try {
                QtCapsuleOptions options;
                options.render_markdown = [](const std::string& text) {
                    return render_markdown(text);
                };
                run_qt_capsule(*queue, std::move(options));
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "[capsule] Qt path failed, falling back: %s\n", e.what());
            } catch (...) {
                std::fprintf(stderr, "[capsule] Qt path failed, falling back\n");
            }
        }
    }
    consume_without_window(*queue);
}

}  // namespace orbelo
