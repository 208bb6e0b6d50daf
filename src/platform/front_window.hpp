#pragma once
// The front window and the primary screen, as the windowing system reports them.
#include <string>

#include "base/error.hpp"

namespace orbelo::platform {

struct FrontWindow {
    std::string title;
    std::string app_name;  // the WM_CLASS class name, else its instance name
    std::string instance;  // the WM_CLASS instance name
};

// The window the window manager marks active, else the one holding the input focus; empty
// fields when nothing is known. Never fails.
FrontWindow front_window();

// The whole primary screen at its native resolution, as PNG bytes.
Result<std::string> capture_screen_png();

}  // namespace orbelo::platform
