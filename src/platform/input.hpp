#pragma once
// Synthesised keyboard and pointer events, delivered where the focus and the pointer are.
// Key names are lower case: a single character ("a", "1", "é"), or "ctrl", "shift", "alt",
// "command", "enter", "escape", "tab", "space", "backspace", "delete", "left", "right", "up",
// "down", "home", "end", "pageup", "pagedown", "insert", "f1".."f24" and a few more.
#include <chrono>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace orbelo::platform {

enum class MouseButton { left, middle, right };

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
};

std::unique_ptr<InputInjector> make_unsupported_input();
std::unique_ptr<InputInjector> make_system_input();
// The process-wide injector.
InputInjector& get_input();

}  // namespace orbelo::platform
