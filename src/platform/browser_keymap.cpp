/*
 * Builds, on first use, one shared table from browser key codes to evdev numbers. Letter and digit
 * rows are runs of consecutive numbers, so a row needs only its first number.
 */
#include "platform/browser_keymap.hpp"

namespace orbelo::platform {

const std::map<std::string, int>& browser_code_to_evdev() {
    static const std::map<std::string, int> table = [] {
        std::map<std::string, int> t;
        const char* row1 = "1234567890";
        // The row starts at 1 and ends with 0, so Digit1 is 2 and Digit0, at index 9, is 11.
        for (int i = 0; i < 10; ++i) t[std::string("Digit") + row1[i]] = 2 + i;
        const char* qrow = "QWERTYUIOP";
        // Codes name positions on a US layout: KeyQ is 16 even where that key types "a".
        for (int i = 0; i < 10; ++i) t[std::string("Key") + qrow[i]] = 16 + i;
        const char* arow = "ASDFGHJKL";
        for (int i = 0; i < 9; ++i) t[std::string("Key") + arow[i]] = 30 + i;
        const char* zrow = "ZXCVBNM";
        for (int i = 0; i < 7; ++i) t[std::string("Key") + zrow[i]] = 44 + i;
        t["Minus"] = 12;
        t["Equal"] = 13;
        t["BracketLeft"] = 26;
        t["BracketRight"] = 27;
        t["Semicolon"] = 39;
        t["Quote"] = 40;
        t["Backquote"] = 41;
        t["Backslash"] = 43;
        t["Comma"] = 51;
        t["Period"] = 52;
        t["Slash"] = 53;
        t["IntlBackslash"] = 86;
        return t;
    }();
    return table;
}

#if !defined(ORBELO_HAVE_X11_KEYMAP)
std::map<std::string, std::string> browser_code_chars() { return {}; }
#endif

}  // namespace orbelo::platform
