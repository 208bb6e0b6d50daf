#pragma once
// The fallback capsule window on Tk 8.6 (Tcl/Tk's C library), free of Tcl types so that
// callers stay Tcl-free. Its behaviour is fallback::Machine; this file only draws it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/capsule_api.hpp"
#include "ui/capsule_fallback_state.hpp"
#include "ui/capsule_queue.hpp"
#include "ui/capsule_rules.hpp"

namespace orbelo {

// One run of styled text of the answer card.
struct StyledRun {
    std::string text;
    std::vector<std::string> styles;  // "h1".."h6", bold, italic, code_inline, code_block,
                                      // blockquote, muted, lnk<N>
    bool operator==(const StyledRun&) const = default;
};
struct StyledText {
    std::vector<StyledRun> runs;
    std::vector<std::string> links;  // lnk<N> opens links[N]
};
// The rendered Markdown (HTML) as styled runs: headings, emphasis, code, quotes, lists with
// their markers, links, line breaks and rules; character references decoded.
StyledText html_to_styled_text(const std::string& html);

// Lets a test look inside the running window: the machine and a Tcl evaluation.
using TkObserver =
    std::function<void(const fallback::Machine&, const std::function<std::string(const std::string&)>& eval)>;

struct TkCapsuleOptions {
    std::function<std::string(const std::string&)> render_markdown;
    std::shared_ptr<CapsuleApi> api;                            // default: the data directory's port and token files
    std::optional<std::optional<CapsulePoint>> saved_position;  // default: the settings
    CapsuleTimings timings;
    int first_poll_ms = 100;
    int poll_ms = 50;
    // Asked before quit (title, text, detail); default: a yes-or-no message box.
    std::function<bool(const std::string&, const std::string&, const std::string&)> confirm;
    // Opens an address in the browser; default: the desktop's URL handler.
    std::function<void(const std::string&)> open_url;
    // The process that started the capsule (default: the parent now) and its signal after a
    // failed quit (default: SIGTERM).
    std::optional<long> parent_pid;
    std::function<void(long)> signal_parent;
    // Once, when the window is first on screen.
    std::function<void()> on_first_paint;
    // After every poll (tests).
    TkObserver observer;
};

// Runs the window on the calling thread (the process's main thread) until "close", the end of
// input or a quit. Throws std::runtime_error when Tcl or Tk cannot start (no display).
int run_tk_capsule(CapsuleMessageQueue& queue, TkCapsuleOptions options = {});

}  // namespace orbelo
