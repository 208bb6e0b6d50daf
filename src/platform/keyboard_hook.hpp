#pragma once
// A global keyboard hook: reports every key press and release of the desktop to a handler on
// the hook's own thread. It observes every key; the combinations it is asked to grab reach
// this program alone, never the focused application. Linux uses the X11 RECORD extension to
// observe and passive key grabs on the root window to take combinations; other systems get
// their native hook in mac/ or windows/, and the stub answers "not supported".
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace orbelo::platform {

enum class KeyKind {
    character,  // a key that may type a character (see text / vk)
    escape,
    space,
    enter,
    tab,
    ctrl,
    shift,
    alt,
    cmd,    // Super / Windows / Command
    other,  // function keys, arrows, AltGr, ... : never named
};

struct KeyEvent {
    bool press = true;  // false: release
    // Identifies the physical key for held-key tracking (X11 keycode, macOS key code, VK).
    int key_id = 0;
    KeyKind kind = KeyKind::other;
    // The key code the layout tables translate (macOS key code or Windows virtual key);
    // absent on X11, where `text` already follows the active XKB group.
    std::optional<int> vk;
    // The character the key types without modifiers on the active layout, when known.
    std::string text;
};

using KeyHandler = std::function<void(const KeyEvent&)>;

class KeyboardHook {
public:
    virtual ~KeyboardHook() = default;
    // Starts the hook thread; the handler runs on it for every event. Returns once the hook
    // listens, or the reason it cannot.
    virtual Status start(KeyHandler handler) = 0;
    // Stops listening. Safe from the handler itself: the hook thread is then left to end on
    // its own, never joined by itself.
    virtual void stop() = 0;
    virtual bool running() const = 0;

    // Takes a combination ("ctrl+shift+c": modifiers among alt, cmd, ctrl, shift, then a key
    // named as the handler's events name it) for this program alone while the hook runs; it is
    // still reported to the handler. Kind conflict when another program holds it (the key then
    // reaches both), invalid_input when no key of the layout types it, unavailable where the
    // system cannot grab.
    virtual Status grab(const std::string& combo) {
        (void)combo;
        return fail(ErrorKind::unavailable, "Capture de raccourcis non prise en charge", "no grabs");
    }
    virtual void release(const std::string& combo) { (void)combo; }
    // While suspended nothing is taken (the user types a combination in another program);
    // the grabs come back on resume.
    virtual void suspend_grabs(bool suspended) { (void)suspended; }
};

// The hook of this system (X11 when a display answers on Linux), else the stub.
std::unique_ptr<KeyboardHook> make_keyboard_hook();
std::unique_ptr<KeyboardHook> make_unsupported_keyboard_hook();
// X11 RECORD hook on the named display (empty: DISPLAY).
std::unique_ptr<KeyboardHook> make_x11_keyboard_hook(const std::string& display_name = {});

}  // namespace orbelo::platform
