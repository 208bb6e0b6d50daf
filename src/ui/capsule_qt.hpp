#pragma once
// Entry of the Qt capsule window, free of Qt types so that callers stay Qt-free.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ui/capsule_api.hpp"
#include "ui/capsule_queue.hpp"
#include "ui/capsule_rules.hpp"
#include "ui/capsule_state.hpp"

namespace orbelo {

struct QtCapsuleOptions {
    // Markdown to HTML for the answer card; without one the text is shown as it is.
    std::function<std::string(const std::string&)> render_markdown;
    // The saved top-left corner; when unset, read once from the settings.
    std::optional<std::optional<CapsulePoint>> saved_position;
    std::shared_ptr<CapsuleApi> api;  // default: the data directory's port and token files
    CapsuleTimings timings;
    PrefetchTiming prefetch;
    int poll_ms = 50;  // input poll period
    // Asked before quit and restart (question title, secondary text); default: a modal box.
    std::function<bool(const std::string&, const std::string&)> confirm;
    // Opens an address in the system browser; default: the desktop's URL handler.
    std::function<void(const std::string&)> open_url;
    // The process that started the capsule (default: the parent at window creation) and how
    // it is signalled after a failed quit (default: SIGTERM).
    std::optional<long> parent_pid;
    std::function<void(long)> signal_parent;
    // Called once, after the first frame is painted.
    std::function<void()> on_first_paint;
};

// Runs the capsule window on the calling thread, which must be the process's main thread:
// creates (or reuses) the Qt application, shows the window, applies the queue's messages
// every poll_ms until "close". Returns the event loop's exit code.
int run_qt_capsule(CapsuleMessageQueue& queue, QtCapsuleOptions options = {});

}  // namespace orbelo
