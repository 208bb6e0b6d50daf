#pragma once
// The character each physical key of the browser's KeyboardEvent.code table types on the
// active keyboard layout without modifiers (X11: code -> evdev key -> X keycode -> keysym in
// the active XKB group). Empty where the system cannot tell (no display, other systems).
#include <map>
#include <string>

namespace orbelo::platform {

// KeyboardEvent.code -> evdev key number of the alphanumeric block.
const std::map<std::string, int>& browser_code_to_evdev();

std::map<std::string, std::string> browser_code_chars();

}  // namespace orbelo::platform
