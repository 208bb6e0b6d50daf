/*
 * Asks the X server which character each key of browser_code_to_evdev types without modifiers in
 * the active layout group, then turns the keysym into a code point and that into UTF-8. Keys
 * without a usable character are left out, and without a display the map is empty.
 */
#include "platform/browser_keymap.hpp"
#include "platform/x11_display.hpp"

// After our headers: Xlib defines macros (Status, Bool) that they would see.
#include "platform/x11_library.hpp"
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace orbelo::platform {

namespace {

// X keycodes are evdev numbers plus 8.
constexpr int EVDEV_TO_X = 8;

// The first byte carries the length mark and the top bits, each later byte six more: U+00E9
// becomes C3 A9.
std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The character of a keysym: Latin-1 keysyms are their code point, Unicode keysyms carry it.
char32_t keysym_char(KeySym sym) {
    if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return static_cast<char32_t>(sym);
    // A top byte of 01 marks a Unicode keysym: 0x010020AC gives U+20AC.
    if ((sym & 0xff000000UL) == 0x01000000UL) return static_cast<char32_t>(sym & 0x00ffffffUL);
    // Zero means no character, as for dead keys, and the caller skips it.
    return 0;
}

}  // namespace

std::map<std::string, std::string> browser_code_chars() {
    std::map<std::string, std::string> out;
    auto display = X11Display::open();
    if (!display) return out;
    Display* dpy = display->get();
    XkbStateRec state{};
    unsigned group = 0;
    if (x11().XkbGetState(dpy, XkbUseCoreKbd, &state) == Success) group = state.group;
    for (const auto& [code, evdev] : browser_code_to_evdev()) {
        // The last argument, level 0, selects the unshifted symbol. KeyA, evdev 30, is looked up
        // as keycode 38.
        KeySym sym =
            x11().XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(evdev + EVDEV_TO_X), static_cast<int>(group), 0);
        // A key with no symbol in the active group falls back to the first group.
        if (sym == NoSymbol && group != 0)
            sym = x11().XkbKeycodeToKeysym(dpy, static_cast<KeyCode>(evdev + EVDEV_TO_X), 0, 0);
        char32_t c = keysym_char(sym);
        if (c && c != ' ') out[code] = utf8(c);
    }
    return out;
}

}  // namespace orbelo::platform
