#pragma once
// Marks the key events this program synthesises itself (a paste, a selection copy, the
// phone's key presses) so that the global hotkey listener does not take them for the user's.
// Every injector notes each key event it sends: the key's code as the keyboard hook reports
// it (X11 keycode, Windows virtual key, macOS key code), its name when known, and the time.
// The listener then drops exactly those events as they come back through the hook, and
// nothing else: the user's own keys, Escape above all, pass during a paste.
#include <chrono>
#include <string>
#include <string_view>

namespace orbelo::platform {

// How long after it was sent a synthesised event may still come back through the hook.
inline constexpr std::chrono::milliseconds SYNTHETIC_KEY_WINDOW{1000};

// Notes one key event this program sends (`press` false: a release).
void note_synthetic_key(int key_code, bool press, std::string_view key_name = {});

// True when an event of the hook is one this program sent less than `window` ago; the note
// is used up, so the user's own press of the same key right after still counts.
bool take_synthetic_key(int key_code, bool press, std::chrono::milliseconds window = SYNTHETIC_KEY_WINDOW);

// The same for a press known only by its key name (the macOS worker reports combinations).
bool take_synthetic_key_name(std::string_view key_name, std::chrono::milliseconds window = SYNTHETIC_KEY_WINDOW);

// Forgets every note (tests).
void clear_synthetic_keys();

}  // namespace orbelo::platform
