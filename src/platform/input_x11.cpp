/*
 * Sends keyboard, button and pointer events to an X server through the XTEST extension. A key name
 * is turned into a keysym, then into a keycode of the current keyboard layout, with Shift added
 * when the character sits on the shifted level. The connection is opened by the first operation
 * that needs it and then kept, and one mutex guards it for the length of each operation. Key
 * events are announced through note_synthetic_key before they are sent, and operations that send
 * events end with a check for X errors.
 */
#include "platform/input_x11.hpp"

#include "platform/x11_library.hpp"
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <utf8proc.h>

// Xlib's Status macro would shadow orbelo::Status.
#undef Status

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/synthetic_input.hpp"
#include "platform/x11_display.hpp"

namespace orbelo::platform {

namespace {

// Maps key names to X keysym names, several to one in places ("win" and "command" are both
// Super_L). The values go to XStringToKeysym, so they must keep X's exact spelling and case. The
// table is built on the first call.
const std::map<std::string, std::string>& named_keysyms() {
    static const std::map<std::string, std::string> names = {
        {"ctrl", "Control_L"},
        {"ctrlleft", "Control_L"},
        {"ctrlright", "Control_R"},
        {"control", "Control_L"},
        {"shift", "Shift_L"},
        {"shiftleft", "Shift_L"},
        {"shiftright", "Shift_R"},
        {"alt", "Alt_L"},
        {"altleft", "Alt_L"},
        {"altright", "Alt_R"},
        {"option", "Alt_L"},
        {"command", "Super_L"},
        {"win", "Super_L"},
        {"winleft", "Super_L"},
        {"winright", "Super_R"},
        {"super", "Super_L"},
        {"enter", "Return"},
        {"return", "Return"},
        {"escape", "Escape"},
        {"esc", "Escape"},
        {"tab", "Tab"},
        {"space", "space"},
        {"backspace", "BackSpace"},
        {"delete", "Delete"},
        {"del", "Delete"},
        {"insert", "Insert"},
        {"home", "Home"},
        {"end", "End"},
        {"pageup", "Prior"},
        {"pgup", "Prior"},
        {"pagedown", "Next"},
        {"pgdn", "Next"},
        {"left", "Left"},
        {"right", "Right"},
        {"up", "Up"},
        {"down", "Down"},
        {"capslock", "Caps_Lock"},
        {"numlock", "Num_Lock"},
        {"scrolllock", "Scroll_Lock"},
        {"printscreen", "Print"},
        {"prtsc", "Print"},
        {"print", "Print"},
        {"pause", "Pause"},
        {"menu", "Menu"},
        {"apps", "Menu"},
        {"volumeup", "XF86AudioRaiseVolume"},
        {"volumedown", "XF86AudioLowerVolume"},
        {"volumemute", "XF86AudioMute"},
        {"playpause", "XF86AudioPlay"},
        {"nexttrack", "XF86AudioNext"},
        {"prevtrack", "XF86AudioPrev"},
    };
    return names;
}

// The longest that release_modifiers waits for other keys to come up before it goes ahead anyway.
constexpr std::chrono::milliseconds HOTKEY_RELEASE_WAIT{1000};
constexpr std::chrono::milliseconds KEY_RELEASE_POLL{10};

// Modifiers released before a paste: both sides of each, plus AltGr.
constexpr KeySym MODIFIER_KEYSYMS[] = {XK_Control_L, XK_Control_R, XK_Shift_L, XK_Shift_R, XK_Alt_L,           XK_Alt_R,
                                       XK_Meta_L,    XK_Meta_R,    XK_Super_L, XK_Super_R, XK_ISO_Level3_Shift};

// The mutex isn't recursive: public methods take it themselves, so code already holding it must
// not call them. The inherited paste chords lock once per key event and not across their pause, so
// another thread's events can fall in between.
class X11Input final : public InputInjector {
public:
    // Just keeps the name; a display that can't be opened shows up as an error of the first
    // operation.
    explicit X11Input(std::string display) : display_name_(std::move(display)) {}

    Status key_down(const std::string& key) override { return key_event(key, true); }
    Status key_up(const std::string& key) override { return key_event(key, false); }

    // Asks the server which keys are down and releases just the modifiers among them, whoever
    // pressed them. The mutex stays held during the wait, so other operations can be delayed by
    // about a second.
    Status release_modifiers() override {
        std::lock_guard lock(mutex_);
        if (auto ready = connect(); !ready) return ready;
        Display* d = display_.get();
        wait_for_key_release(d);
        // Read afresh after the wait, as modifiers may have come up in the meantime.
        char keys[32] = {};
        x11().XQueryKeymap(d, keys);
        for (KeySym sym : MODIFIER_KEYSYMS) {
            KeyCode code = x11().XKeysymToKeycode(d, sym);
            // The keymap has one bit per keycode: code 37 is bit 5 of byte 4. Code 0 means that
            // the layout has no such key.
            if (code && (keys[code / 8] & (1 << (code % 8)))) {
                note_synthetic_key(code, false);
                x11().XTestFakeKeyEvent(d, code, False, CurrentTime);
            }
        }
        return sync("release_modifiers");
    }

    Status move_relative(int dx, int dy) override {
        std::lock_guard lock(mutex_);
        if (auto ready = connect(); !ready) return ready;
        // The last argument of XTEST calls is a delay in milliseconds; CurrentTime is 0, so the
        // event goes out at once.
        x11().XTestFakeRelativeMotionEvent(display_.get(), dx, dy, CurrentTime);
        return sync("move_relative");
    }

    Status move_to(int x, int y) override {
        std::lock_guard lock(mutex_);
        if (auto ready = connect(); !ready) return ready;
        Display* d = display_.get();
        x11().XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
        return sync("move_to");
    }

    Status button(MouseButton which, bool down) override {
        std::lock_guard lock(mutex_);
        if (auto ready = connect(); !ready) return ready;
        // X numbers the buttons 1 left, 2 middle, 3 right.
        unsigned int number = which == MouseButton::left ? 1 : which == MouseButton::middle ? 2 : 3;
        x11().XTestFakeButtonEvent(display_.get(), number, down ? True : False, CurrentTime);
        return sync("button");
    }

    Status scroll(int clicks) override {
        std::lock_guard lock(mutex_);
        if (auto ready = connect(); !ready) return ready;
        // Buttons 4 and 5 are the wheel, one press and release per click.
        unsigned int number = clicks > 0 ? 4 : 5;
        // scroll(3) sends three press and release pairs of button 4, scroll(-2) two of button 5,
        // and scroll(0) none.
        for (int i = 0; i < (clicks > 0 ? clicks : -clicks); ++i) {
            x11().XTestFakeButtonEvent(display_.get(), number, True, CurrentTime);
            x11().XTestFakeButtonEvent(display_.get(), number, False, CurrentTime);
        }
        return sync("scroll");
    }

    Result<ScreenSize> screen_size() override {
        std::lock_guard lock(mutex_);
        if (auto ready = connect(); !ready) return tl::unexpected(ready.error());
        Display* d = display_.get();
        // These macros read what the Display structure holds, without asking the server again.
        return ScreenSize{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
    }

private:
    // A hotkey's own key still held keeps the keyboard grab that its press started, and a
    // chord sent meanwhile would come back to this program: wait, with a bound, until only
    // modifiers are down.
    static void wait_for_key_release(Display* d) {
        // Indexed by keycode, which is 8 bits wide, so 256 entries cover them all.
        std::vector<bool> modifier(256, false);
        for (KeySym sym : MODIFIER_KEYSYMS)
            if (KeyCode code = x11().XKeysymToKeycode(d, sym)) modifier[code] = true;
        // The lock keys don't hold up the wait either, though release_modifiers doesn't release
        // them.
        for (KeySym sym : {XK_Caps_Lock, XK_Num_Lock})
            if (KeyCode code = x11().XKeysymToKeycode(d, sym)) modifier[code] = true;
        const auto deadline = std::chrono::steady_clock::now() + HOTKEY_RELEASE_WAIT;
        for (;;) {
            char keys[32] = {};
            x11().XQueryKeymap(d, keys);
            bool held = false;
            // X keycodes start at 8, so the lower bits are skipped.
            for (int code = 8; code < 256 && !held; ++code)
                held = !modifier[code] && (keys[code / 8] & (1 << (code % 8)));
            // Running out of time is not reported; the caller carries on as if the keys were up.
            if (!held || std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(KEY_RELEASE_POLL);
        }
    }

    // Must be called with the mutex held. After the first success it returns at once.
    Status connect() {
        if (display_) return {};
        auto display = X11Display::open(display_name_);
        if (!display) return tl::unexpected(display.error());
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!x11().XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor))
            return fail(ErrorKind::unavailable, "Simulation du clavier indisponible", "XTEST extension missing");
        // Stored only once XTEST is known to be there, so after a failure `display_` stays empty
        // and the next operation tries again.
        display_ = std::move(*display);
        return {};
    }

    // `what` names the operation in the error detail. Success means that no X error was trapped,
    // not that a window acted on the event.
    Status sync(const char* what) {
        X11ErrorTrap trap(display_.get());
        if (trap.failed())
            return fail(ErrorKind::io, "Événement clavier ou souris refusé",
                        std::string(what) + ": X error " + std::to_string(trap.error_code()));
        return {};
    }

    // For "A" the keycode is that of the "a" key and the keysym is on level 1, so a press sends
    // Shift down then the key, and a release sends the key up then Shift up. Shift is worked out
    // anew from the name each time, so key_up needs the same name as key_down: releasing "a" after
    // pressing "A" would leave Shift down.
    Status key_event(const std::string& key, bool down) {
        std::lock_guard lock(mutex_);
        if (auto ready = connect(); !ready) return ready;
        Display* d = display_.get();
        KeySym sym = x11_keysym_for(key);
        KeyCode code = sym ? x11().XKeysymToKeycode(d, sym) : 0;
        // Covers both a name without a keysym and a keysym that the current layout has on no key;
        // nothing has been sent yet.
        if (!code) return fail(ErrorKind::invalid_input, "Touche inconnue: '" + key + "'", "no keycode for key " + key);
        // A character on the shifted level of its key ("A", "!") needs Shift around it.
        bool shifted = x11().XkbKeycodeToKeysym(d, code, 0, 0) != sym && x11().XkbKeycodeToKeysym(d, code, 0, 1) == sym;
        KeyCode shift = x11().XKeysymToKeycode(d, XK_Shift_L);
        // Noted before they are sent, so the hook never sees one first.
        if (down) {
            // Shift must be down before the key for the shifted character to come out, and on
            // release it goes up after the key.
            if (shifted && shift) {
                note_synthetic_key(shift, true, "shift");
                x11().XTestFakeKeyEvent(d, shift, True, CurrentTime);
            }
            note_synthetic_key(code, true, key);
            x11().XTestFakeKeyEvent(d, code, True, CurrentTime);
        } else {
            note_synthetic_key(code, false, key);
            x11().XTestFakeKeyEvent(d, code, False, CurrentTime);
            if (shifted && shift) {
                note_synthetic_key(shift, false, "shift");
                x11().XTestFakeKeyEvent(d, shift, False, CurrentTime);
            }
        }
        return sync(down ? "key_down" : "key_up");
    }

    std::string display_name_;
    std::mutex mutex_;
    // Empty until connect() succeeds; used under `mutex_`.
    X11Display display_;
};

}  // namespace

// Tries the name table, then a single character, then f1 to f24, and last X's own keysym names.
// Returns 0 for an empty name, an unknown one, or when the X11 library can't be had.
unsigned long x11_keysym_for(const std::string& key) {
    if (key.empty() || !x11_library()) return 0;
    const auto& names = named_keysyms();
    if (auto it = names.find(key); it != names.end()) return x11().XStringToKeysym(it->second.c_str());
    // One character: Latin-1 keysyms are the code point, the others 0x1000000 + code point.
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(key.data()),
                              static_cast<utf8proc_ssize_t>(key.size()), &cp);
    // True when the whole string is one valid UTF-8 character: "é" gives 0xE9 and "€" (U+20AC)
    // gives 0x10020AC. Control characters match neither range and go on to the steps below.
    if (n > 0 && static_cast<std::size_t>(n) == key.size()) {
        if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned long>(cp);
        if (cp > 0xFF) return 0x1000000UL + static_cast<unsigned long>(cp);
    }
    // "f5" gives XK_F1 + 4. A lone "f" was already taken as a character above, and numbers outside
    // 1 to 24 fall through to the lookup by name.
    if (key.size() >= 2 && key[0] == 'f') {
        bool digits = key.find_first_not_of("0123456789", 1) == std::string::npos;
        if (digits) {
            int number = std::stoi(key.substr(1));
            if (number >= 1 && number <= 24) return XK_F1 + static_cast<unsigned long>(number - 1);
        }
    }
    // Accepts exact X names such as "Return"; an unknown one gives NoSymbol, which is 0 and which
    // key_event reports as an unknown key.
    return x11().XStringToKeysym(key.c_str());
}

std::unique_ptr<InputInjector> make_x11_input(std::string display) {
    return std::make_unique<X11Input>(std::move(display));
}

// The factory that the process-wide holder behind get_input() calls.
std::unique_ptr<InputInjector> make_system_input() { return make_x11_input(); }

}  // namespace orbelo::platform
