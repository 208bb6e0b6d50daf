#pragma once
// What the keyboard-layout tables ask of the operating system: the character a key code
// types on the active layout and the identity of that layout. macOS and Windows answer
// natively (mac/, windows/); elsewhere the stub answers "not supported".
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace orbelo::platform {

// Whose key codes the program speaks: macOS key codes, Windows virtual keys, or neither.
enum class KeySystem { mac, windows, other };
KeySystem current_key_system();

struct InputSourceInfo {
    std::string id;    // "com.apple.keylayout.French"; may be empty
    std::string name;  // localised name; may be empty
};

class KeyboardLayoutOs {
public:
    virtual ~KeyboardLayoutOs() = default;
    // macOS: the Unicode string of a key-down event for the key code with no modifier flags
    // (UTF-8, possibly empty). ErrorKind::unavailable when the event functions cannot be loaded.
    virtual Result<std::string> mac_key_string(int keycode) = 0;
    // Windows: MapVirtualKeyW(vk, MAPVK_VK_TO_CHAR). ErrorKind::unavailable without user32.
    virtual Result<std::uint32_t> windows_map_vk(int vk) = 0;
    // macOS: the current keyboard input source.
    virtual Result<InputSourceInfo> mac_input_source() = 0;
    // Windows: the keyboard layout handle of the calling thread (its low 16 bits are the
    // language identifier).
    virtual Result<std::uint32_t> windows_keyboard_layout() = 0;
    // Forget which native interfaces failed to load, so the next call tries again.
    virtual void reset_loaded() {}
};

// The process-wide implementation for this system.
KeyboardLayoutOs& keyboard_layout_os();

}  // namespace orbelo::platform
