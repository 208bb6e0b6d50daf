#pragma once
// One question with a few answers, blocking the calling thread until the user answers. On
// macOS a System Events dialog through osascript; elsewhere a small Qt window shown by a
// short-lived child of this executable (agent threads cannot own widgets). The answer is an
// option id, "custom: <text>", or "cancel" for every way of not answering.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

inline constexpr std::chrono::milliseconds CHOICE_DIALOG_TIMEOUT{120'000};
inline constexpr const char* CHOICE_DIALOG_FLAG = "--choice-dialog";

// The shown text of an option: its label, else its id, else "Option".
std::string option_text(const ChoiceOption& option);

struct ChoiceDialogOptions {
    std::chrono::milliseconds timeout = CHOICE_DIALOG_TIMEOUT;
    // Polled while the question is open; true closes it with "cancel".
    std::function<bool()> should_cancel;
    // The osascript program (tests put a fake one first on PATH).
    std::string osascript = "osascript";
    // The executable that shows the window; empty: this one.
    std::string executable;
};

// macOS path: every failure is "cancel".
std::string show_choice_popup_mac(const std::string& question, const std::vector<ChoiceOption>& options,
                                  bool allow_custom, const ChoiceDialogOptions& opts = {});

// Window path: the answer, or an error when the window cannot be shown (no display).
Result<std::string> show_choice_popup_window(const std::string& question, const std::vector<ChoiceOption>& options,
                                             bool allow_custom, const ChoiceDialogOptions& opts = {});

// The system's path; a window that cannot be shown answers "cancel" (logged).
std::string show_choice_popup_native(const std::string& question, const std::vector<ChoiceOption>& options,
                                     bool allow_custom, const ChoiceDialogOptions& opts = {});

// Window geometry: 400 px wide, 250 + 40 per option (+60 with a free answer) high, centred.
struct ChoiceGeometry {
    int x, y, width, height;
};
ChoiceGeometry choice_geometry(int screen_width, int screen_height, std::size_t options, bool allow_custom);

// The child's side: reads {question, options, allow_custom} on standard input, shows the
// window, writes the answer on standard output. CHOICE_DIALOG_EXIT_NO_DISPLAY when no window
// can be shown.
inline constexpr int CHOICE_DIALOG_EXIT_NO_DISPLAY = 2;
int run_choice_dialog_process();

}  // namespace orbelo
