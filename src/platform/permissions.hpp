#pragma once
// What the desktop lets this program do with the keyboard.
#include <string>

namespace orbelo::platform {

// Whether the X display (`display_name`, else DISPLAY) offers the extensions the hotkeys and
// the pastes need: RECORD (watching the keyboard) and XTEST (typing). False when no display
// answers, and on systems without X11.
bool x11_input_extensions_available(const std::string& display_name = {});

}  // namespace orbelo::platform
