#pragma once
// Synthesised keyboard and pointer events, delivered where the focus and the pointer are.
// Key names are lower case: a single character ("a", "1", "é"), or "ctrl", "shift", "alt",
// "command", "enter", "escape", "tab", "space", "backspace", "delete", "left", "right", "up",
// "down", "home", "end", "pageup", "pagedown", "insert", "f1".."f24" and a few more.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orbelo::platform {

enum class MouseButton { left, middle, right };

// The keys that paste the clipboard into a window: Control+V for most; Control+Shift+V for
// terminal emulators, which read Control+V as a literal ^V; Shift+Insert for those that paste
// only the primary selection (xterm, urxvt).
enum class PasteChord { control_v, control_shift_v, shift_insert };

// The chord for a window of that WM_CLASS (class and instance names, any case).
PasteChord paste_chord_for(std::string_view wm_class, std::string_view wm_instance);

// How the selection of a window is read: Control+C for most; Control+Shift+C for terminal
// emulators, where Control+C interrupts the running program; the primary selection with no key
// at all for xterm and its kin, which send every Control chord, Shift or not, to the program
// (Control+Shift+C is an interrupt there too).
enum class CopyMethod { control_c, control_shift_c, primary_selection };

// The method for a window of that WM_CLASS (class and instance names, any case).
CopyMethod copy_method_for(std::string_view wm_class, std::string_view wm_instance);

struct ScreenSize {
    int width = 0;
    int height = 0;
};

class InputInjector {
public:
    virtual ~InputInjector() = default;
    virtual Status key_down(const std::string& key) = 0;
    virtual Status key_up(const std::string& key) = 0;
    // Releases the modifier keys (Control, Shift, Alt, Command/Super) that are held down, with
    // no pause between them. Letter keys are never touched.
    virtual Status release_modifiers() = 0;
    virtual Status move_relative(int dx, int dy) = 0;
    // Puts the pointer at a point of the desktop, in pixels from its top-left corner. The
    // default answers "not supported".
    virtual Status move_to(int x, int y);
    virtual Status button(MouseButton button, bool down) = 0;
    // Wheel clicks: positive scrolls up (content moves down the screen), negative down.
    virtual Status scroll(int clicks) = 0;
    virtual Result<ScreenSize> screen_size() = 0;
    // The paste chord. The default presses Control, waits `modifier_gap`, then V down, V up,
    // Control up; macOS overrides it with Command-V events carrying the Command flag.
    virtual Status paste_chord(std::chrono::milliseconds modifier_gap);
    // That chord: Control+V is paste_chord; the others press their modifiers, wait
    // `modifier_gap`, then the key down and up, and the modifiers up whatever happened.
    Status paste_with(PasteChord chord, std::chrono::milliseconds modifier_gap);
};

std::unique_ptr<InputInjector> make_unsupported_input();
std::unique_ptr<InputInjector> make_system_input();
// The process-wide injector.
InputInjector& get_input();

}  // namespace orbelo::platform
