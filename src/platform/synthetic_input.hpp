#pragma once
// Marks the key events this program synthesises itself (a paste, a selection copy, the
// phone's key presses) so that the global hotkey listener does not take them for the user's.
// Every injector notes each key event it sends: the key's code as the keyboard hook reports
// it (X11 keycode, Windows virtual key, macOS key code), its name when known, and the time.
// The listener then drops exactly those events as they come back through the hook, and
// nothing else: the user's own keys, Escape above all, pass during a paste.
#include <chrono>
#include <cstdint>
#include <functional>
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

// While one lives, this program's own key grabs are lifted: a chord it synthesises (a
// terminal's Control+Shift+C copy, which may also be a hotkey) then reaches the focused window
// instead of being caught by the hotkey listener. The grabs come back when the last one goes.
// Without a keyboard hook that grabs, this does nothing.
class GrabsLifted {
public:
    GrabsLifted();
    ~GrabsLifted();
    GrabsLifted(const GrabsLifted&) = delete;
    GrabsLifted& operator=(const GrabsLifted&) = delete;
};

// How a running keyboard hook lifts (true) or takes back (false) its grabs; it returns once
// the server has done so. The hook installs it while it runs; the id removes only its own.
using GrabLifter = std::function<void(bool lift)>;
std::uint64_t install_grab_lifter(GrabLifter lifter);
void remove_grab_lifter(std::uint64_t id);

}  // namespace orbelo::platform
