#pragma once
// What the desktop lets this program do with the keyboard and the microphone.
#include <string>

namespace orbelo::platform {

// Whether the X display (`display_name`, else DISPLAY) offers the extensions the hotkeys and
// the pastes need: RECORD (watching the keyboard) and XTEST (typing). False when no display
// answers, and on systems without X11.
bool x11_input_extensions_available(const std::string& display_name = {});

// Whether the microphone can be opened without the system asking the user first (systems that
// ask at a program's first use of it get asked only when the user starts a take).
bool microphone_opens_unasked();

}  // namespace orbelo::platform
