/*
 * Turns key codes into characters and names the keyboard layout in use. KeyboardLayout asks the OS
 * object for a live answer and falls back to the static US tables when the call fails or gives no
 * printable character. vk_to_char reads a cache that prime_vk_cache replaces as a whole; a miss
 * goes to the live path and is not stored. detect_layout runs under its own mutex, keeps its first
 * result, and guesses from the characters of the A and Q keys when the system reports no layout.
 * The static tables are built on first use and not changed afterwards.
 */
#include "core/session/keyboard_layouts.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/singleton.hpp"
#include "base/text.hpp"

namespace orbelo {

namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("keyboard_layout"); }

bool contains(const std::string& haystack, std::string_view needle) {
    return haystack.find(needle) != std::string::npos;
}

// Touches only A to Z, so the result does not depend on the locale and the bytes of multi-byte
// UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// First code point of a UTF-8 text and its byte length.
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
    if (s.empty()) return {0, 0};
    const auto b0 = static_cast<unsigned char>(s[0]);
    // The high bits of the first byte give the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is
    // 4. Any other byte counts as a single one.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off at the end of the text is read as one byte, which keeps the loop below
    // inside the view.
    if (len > s.size()) len = 1;
    // The mask drops the length bits and each further byte adds six. For "é" (0xC3 0xA9), 0xC3 &
    // 0x1F is 3, and 3 << 6 | 0x29 is 0xE9.
    char32_t cp = len == 1 ? b0 : (b0 & (0x7F >> len));
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return {cp, len};
}

// Inverse of first_code_point: the lead byte carries the length bits and each following byte six
// bits of the value. 0xE9 becomes 0xC3 0xA9, and 0x20AC becomes 0xE2 0x82 0xAC.
std::string encode_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::optional<std::string> lookup(const std::map<int, std::string>& table, int code) {
    auto it = table.find(code);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Windows numbers letter and digit keys by their ASCII upper-case code, so these are computed: 65
// gives "a", 90 "z", 48 "0". Only other codes need the OEM table.
std::optional<std::string> windows_static(int vk) {
    if (vk >= 65 && vk <= 90) return std::string(1, static_cast<char>('a' + (vk - 65)));
    if (vk >= 48 && vk <= 57) return std::string(1, static_cast<char>('0' + (vk - 48)));
    return lookup(windows_oem_chars(), vk);
}

// Base of the family maps and also the source that js_code_to_mac_vk matches against. A code
// missing here, such as "IntlBackslash", is therefore missing there too.
const LayoutMap& qwerty_map() {
    static const LayoutMap map = [] {
        LayoutMap m;
        for (char c = 'a'; c <= 'z'; ++c) m[std::string("Key") + static_cast<char>(c - 'a' + 'A')] = std::string(1, c);
        for (char d = '0'; d <= '9'; ++d) m[std::string("Digit") + d] = std::string(1, d);
        const std::pair<const char*, const char*> others[] = {
            {"Equal", "="}, {"Minus", "-"},     {"BracketRight", "]"}, {"BracketLeft", "["},
            {"Quote", "'"}, {"Semicolon", ";"}, {"Backslash", "\\"},   {"Comma", ","},
            {"Slash", "/"}, {"Period", "."},    {"Backquote", "`"},
        };
        for (auto [code, ch] : others) m[code] = ch;
        return m;
    }();
    return map;
}

// Starts from a QWERTY copy, so a family lists only the keys that differ. A code given twice keeps
// its last value.
LayoutMap with_changes(std::initializer_list<std::pair<const char*, const char*>> changes) {
    LayoutMap m = qwerty_map();
    for (auto [code, ch] : changes) m[code] = ch;
    return m;
}

}  // namespace

// Codes follow key positions, not character order: 22 is "6" and 23 is "5". Each character must
// stay unique, because js_code_to_mac_vk finds the code by its character.
const std::map<int, std::string>& mac_keycode_chars() {
    static const std::map<int, std::string> table = {
        {0, "a"},   {1, "s"},  {2, "d"},  {3, "f"},  {4, "h"},  {5, "g"},  {6, "z"},  {7, "x"},  {8, "c"},  {9, "v"},
        {11, "b"},  {12, "q"}, {13, "w"}, {14, "e"}, {15, "r"}, {16, "y"}, {17, "t"}, {18, "1"}, {19, "2"}, {20, "3"},
        {21, "4"},  {22, "6"}, {23, "5"}, {24, "="}, {25, "9"}, {26, "7"}, {27, "-"}, {28, "8"}, {29, "0"}, {30, "]"},
        {31, "o"},  {32, "u"}, {33, "["}, {34, "i"}, {35, "p"}, {37, "l"}, {38, "j"}, {39, "'"}, {40, "k"}, {41, ";"},
        {42, "\\"}, {43, ","}, {44, "/"}, {45, "n"}, {46, "m"}, {47, "."}, {50, "`"},
    };
    return table;
}

// Letters and digits are left out because windows_static works them out before it looks here.
const std::map<int, std::string>& windows_oem_chars() {
    static const std::map<int, std::string> table = {
        {186, ";"}, {187, "="}, {188, ","},  {189, "-"}, {190, "."}, {191, "/"},
        {192, "`"}, {219, "["}, {220, "\\"}, {221, "]"}, {222, "'"}, {226, "<"},
    };
    return table;
}

const CodeTable& js_code_to_mac_vk() {
    static const CodeTable table = [] {
        // The US character of each browser code, matched to the macOS key code typing it.
        CodeTable t;
        for (const auto& [code, ch] : qwerty_map()) {
            for (const auto& [vk, mac_ch] : mac_keycode_chars()) {
                // "KeyQ" has "q", which sits at 12, so t["KeyQ"] is 12. "KeyA" maps to 0, a real
                // key code, so a caller must test whether an entry exists and not whether its
                // value is nonzero.
                if (mac_ch == ch) t[code] = vk;
            }
        }
        return t;
    }();
    return table;
}

const CodeTable& js_code_to_win_vk() {
    static const CodeTable table = [] {
        CodeTable t;
        // i = 16 gives "KeyQ" and 81; the digit loop below gives "Digit2" and 50 for i = 2.
        for (int i = 0; i < 26; ++i) t[std::string("Key") + static_cast<char>('A' + i)] = 65 + i;
        for (int i = 0; i < 10; ++i) t[std::string("Digit") + static_cast<char>('0' + i)] = 48 + i;
        const std::pair<const char*, int> others[] = {
            {"Semicolon", 186}, {"Equal", 187},        {"Comma", 188},     {"Minus", 189},
            {"Period", 190},    {"Slash", 191},        {"Backquote", 192}, {"BracketLeft", 219},
            {"Backslash", 220}, {"BracketRight", 221}, {"Quote", 222},     {"IntlBackslash", 226},
        };
        for (auto [code, vk] : others) t[code] = vk;
        return t;
    }();
    return table;
}

CodeTable get_code_to_vk_table(std::string_view platform) {
    if (platform == "darwin") return js_code_to_mac_vk();
    if (platform == "win32") return js_code_to_win_vk();
    return {};
}

// The family maps are built at the first call and kept. Matching is exact and case-sensitive, so a
// name such as "AZERTY" ends up with the QWERTY map.
LayoutMap get_static_layout_map(std::string_view family) {
    static const LayoutMap azerty = with_changes({
        {"KeyA", "q"},
        {"KeyQ", "a"},
        {"KeyW", "z"},
        {"KeyZ", "w"},
        {"KeyM", ","},
        {"Digit1", "&"},
        {"Digit2", "é"},
        {"Digit3", "\""},
        {"Digit4", "'"},
        {"Digit5", "("},
        {"Digit6", "-"},
        {"Digit7", "è"},
        {"Digit8", "_"},
        {"Digit9", "ç"},
        {"Digit0", "à"},
    });
    static const LayoutMap qwertz = with_changes({{"KeyY", "z"}, {"KeyZ", "y"}});
    static const LayoutMap dvorak = with_changes({
        {"KeyA", "a"}, {"KeyB", "x"}, {"KeyC", "j"}, {"KeyD", "e"}, {"KeyE", "."}, {"KeyF", "u"}, {"KeyG", "i"},
        {"KeyH", "d"}, {"KeyI", "c"}, {"KeyJ", "h"}, {"KeyK", "t"}, {"KeyL", "n"}, {"KeyM", "m"}, {"KeyN", "b"},
        {"KeyO", "r"}, {"KeyP", "l"}, {"KeyQ", "'"}, {"KeyR", "p"}, {"KeyS", "o"}, {"KeyT", "y"}, {"KeyU", "g"},
        {"KeyV", "k"}, {"KeyW", ","}, {"KeyX", "q"}, {"KeyY", "f"}, {"KeyZ", ";"},
    });
    if (family == "azerty") return azerty;
    if (family == "qwertz") return qwertz;
    if (family == "dvorak") return dvorak;
    return qwerty_map();
}

// Looks for words in the lower-cased id: "com.apple.keylayout.French" gives azerty. The order
// decides when several match, so an id with both "dvorak" and "french" gives dvorak.
std::string family_from_input_source_id(std::string_view id) {
    const std::string lower = ascii_lower(id);
    if (contains(lower, "dvorak")) return "dvorak";
    if (contains(lower, "french") || contains(lower, "azerty") || contains(lower, "belgian")) return "azerty";
    if (contains(lower, "german") || contains(lower, "qwertz") || contains(lower, "swissgerman") ||
        contains(lower, "austrian"))
        return "qwertz";
    return "qwerty";
}

KeyboardLayoutInfo windows_layout_info(std::uint32_t language_id) {
    // The low 16 bits are the language id and its low byte the primary language. 0x040C gives the
    // id "0x040C", primary 12, hence French and azerty; 0x080C has another id but the same primary
    // and family.
    const std::uint32_t lang = language_id & 0xFFFF;
    const std::uint32_t primary = lang & 0xFF;
    char hex[8];
    // The mask above limits the value to 0xFFFF, so four digits and the terminator fit the buffer.
    std::snprintf(hex, sizeof hex, "%04X", lang);
    KeyboardLayoutInfo info;
    info.id = std::string("0x") + hex;
    switch (primary) {
        case 9: info.name = "English"; break;
        case 12: info.name = "French"; break;
        case 7: info.name = "German"; break;
        case 10: info.name = "Spanish"; break;
        case 16: info.name = "Italian"; break;
        case 22: info.name = "Portuguese"; break;
        default: info.name = std::string("Layout 0x") + hex; break;
    }
    info.family = primary == 12 ? "azerty" : primary == 7 ? "qwertz" : "qwerty";
    return info;
}

namespace {

// An empty optional equals no string, so a key without an answer matches neither test and the
// result is "unknown" with the qwerty family.
KeyboardLayoutInfo heuristic(std::optional<std::string> q, std::optional<std::string> a) {
    if (q == "a" && a == "q") return {"heuristic", "French (heuristic)", "azerty"};
    if (q == "q") return {"heuristic", "QWERTY (heuristic)", "qwerty"};
    return {"unknown", "Unknown", "qwerty"};
}

}  // namespace

KeyboardLayoutInfo mac_heuristic(const std::function<std::optional<std::string>(int)>& translate) {
    // Any standard exception from the callback becomes the unknown layout, so detection still
    // returns a usable family.
    try {
        return heuristic(translate(12), translate(0));
    } catch (const std::exception& e) {
        logger()->debug("[KEYBOARD_DETECT] heuristic failed: {}", e.what());
        return {"unknown", "Unknown", "qwerty"};
    }
}

// Same idea as the macOS variant, but here the A key alone decides for QWERTY, where mac_heuristic
// relies on the Q key.
KeyboardLayoutInfo windows_heuristic(const std::function<std::optional<std::string>(int)>& translate) {
    try {
        const auto a = translate(65);
        const auto q = translate(81);
        if (a == "q" && q == "a") return {"heuristic", "French (heuristic)", "azerty"};
        if (a == "a") return {"heuristic", "QWERTY (heuristic)", "qwerty"};
        return {"unknown", "Unknown", "qwerty"};
    } catch (const std::exception& e) {
        logger()->debug("[KEYBOARD_DETECT] heuristic failed: {}", e.what());
        return {"unknown", "Unknown", "qwerty"};
    }
}

// On other systems the Windows numbering wins where both tables know a code: 50 gives "2", not the
// macOS "`", while 12 is unknown to Windows and gives "q".
std::optional<std::string> static_key_char(platform::KeySystem system, int vk) {
    switch (system) {
        case platform::KeySystem::mac: return lookup(mac_keycode_chars(), vk);
        case platform::KeySystem::windows: return windows_static(vk);
        case platform::KeySystem::other:
            if (auto c = windows_static(vk)) return c;
            return lookup(mac_keycode_chars(), vk);
    }
    // Reached only for a value outside the listed systems.
    return std::nullopt;
}

// The cache starts as an empty map, not a null pointer, so vk_to_char can use it unchecked. The OS
// object is held by reference and must outlive this one.
KeyboardLayout::KeyboardLayout(platform::KeyboardLayoutOs& os, platform::KeySystem system)
    : os_(os), system_(system), cache_(std::make_shared<const Cache>()) {}

std::optional<std::string> KeyboardLayout::vk_to_char(int vk) {
    // Holding this snapshot keeps the map alive while another thread stores a new one.
    const auto cache = cache_.load();
    if (auto it = cache->find(vk); it != cache->end()) return it->second;
    return live_char(vk);
}

// Passing an empty list leaves an empty cache, so every later lookup asks live again. Without a
// list, systems other than Windows use the macOS codes.
void KeyboardLayout::prime_vk_cache(std::optional<std::vector<int>> vks) {
    std::vector<int> codes;
    if (vks) {
        codes = std::move(*vks);
    } else if (system_ == platform::KeySystem::windows) {
        for (const auto& [vk, ch] : windows_oem_chars()) codes.push_back(vk);
        for (int vk = 48; vk <= 57; ++vk) codes.push_back(vk);
        for (int vk = 65; vk <= 90; ++vk) codes.push_back(vk);
    } else {
        for (const auto& [code, ch] : mac_keycode_chars()) codes.push_back(code);
    }
    // The map is filled aside and then swapped in, so a concurrent reader sees either the old or
    // the new cache, not a half-filled one.
    auto fresh = std::make_shared<Cache>();
    for (int vk : codes) (*fresh)[vk] = live_char(vk);
    cache_.store(std::move(fresh));
}

std::optional<std::string> KeyboardLayout::live_char(int vk) {
    switch (system_) {
        case platform::KeySystem::mac: return live_mac(vk);
        case platform::KeySystem::windows: return live_windows(vk);
        case platform::KeySystem::other: return static_key_char(system_, vk);
    }
    return std::nullopt;
}

std::optional<std::string> KeyboardLayout::live_mac(int vk) {
    // Once the service was reported unavailable, later calls skip the OS and use the table until
    // detect_layout clears the flag for its heuristic.
    if (mac_unavailable_.load()) return static_key_char(system_, vk);
    auto answer = os_.mac_key_string(vk);
    if (!answer) {
        if (answer.error().kind == ErrorKind::unavailable) {
            // exchange returns the previous value, so only the thread that first sets the flag
            // logs the warning. Errors of another kind do not set it, and the next call asks the
            // OS again.
            if (!mac_unavailable_.exchange(true))
                logger()->warn("[KEYBOARD_LAYOUT] Quartz unavailable, using QWERTY fallback: {}",
                               answer.error().detail);
        } else {
            logger()->debug("[KEYBOARD_LAYOUT] mac vk_to_char failed for VK={}: {}", vk, answer.error().detail);
        }
        return static_key_char(system_, vk);
    }
    const auto [cp, len] = first_code_point(*answer);
    // An empty answer or a control character is no usable label. "\r" is 13, so the table decides,
    // and a code it does not hold gives nothing.
    if (len == 0 || cp < 32) return static_key_char(system_, vk);
    // Only the first code point is kept, cut at its byte length so that a multi-byte character
    // stays whole.
    return utf8_lower(answer->substr(0, len));
}

// Follows the same steps as live_mac with its own flag; the OS answers with a number instead of
// text.
std::optional<std::string> KeyboardLayout::live_windows(int vk) {
    if (win_unavailable_.load()) return static_key_char(system_, vk);
    auto answer = os_.windows_map_vk(vk);
    if (!answer) {
        if (answer.error().kind == ErrorKind::unavailable) {
            if (!win_unavailable_.exchange(true))
                logger()->warn("[KEYBOARD_LAYOUT] user32 unavailable: {}", answer.error().detail);
        } else {
            logger()->debug("[KEYBOARD_LAYOUT] windows vk_to_char failed for VK={}: {}", vk, answer.error().detail);
        }
        return static_key_char(system_, vk);
    }
    // Zero means that the key has no character on this layout.
    if (*answer == 0) return static_key_char(system_, vk);
    // The dead-key flag lives in the high bits: a dead key yields its own character.
    const char32_t ch = *answer & 0xFFFF;
    if (ch < 32) return static_key_char(system_, vk);
    // 0x8000005E masked with 0xFFFF is 0x5E and gives "^"; 0x41 gives "A", lower-cased to "a".
    return utf8_lower(encode_utf8(ch));
}

KeyboardLayoutInfo KeyboardLayout::detect_layout() {
    // Held during the whole detection, so concurrent first callers wait and share one result.
    // live_char does not take this mutex, so the heuristics may call it here.
    std::lock_guard lock(detect_mutex_);
    if (detected_) return *detected_;
    // The flags are cleared first, otherwise live_char would answer from the static table without
    // asking the OS. If the OS still fails, codes 12 and 0 fall back to "q" and "a" and the result
    // is "QWERTY (heuristic)".
    auto run_mac_heuristic = [&] {
        os_.reset_loaded();
        mac_unavailable_ = false;
        win_unavailable_ = false;
        return mac_heuristic([&](int code) { return live_char(code); });
    };
    KeyboardLayoutInfo info;
    switch (system_) {
        case platform::KeySystem::mac: {
            auto source = os_.mac_input_source();
            // Either field is enough: a missing name is replaced by the id, and a missing id by
            // "unknown".
            if (source && (!source->id.empty() || !source->name.empty())) {
                info.id = source->id.empty() ? "unknown" : source->id;
                info.name = !source->name.empty() ? source->name : !source->id.empty() ? source->id : "Unknown";
                info.family = family_from_input_source_id(source->id);
            } else {
                if (!source) logger()->debug("[KEYBOARD_DETECT] TIS unavailable: {}", source.error().detail);
                info = run_mac_heuristic();
            }
            break;
        }
        case platform::KeySystem::windows: {
            auto layout = os_.windows_keyboard_layout();
            if (layout) {
                // The low word of the layout handle is the language id: 0x040C040C gives 0x040C,
                // French.
                info = windows_layout_info(*layout & 0xFFFF);
            } else {
                logger()->debug("[KEYBOARD_DETECT] user32 unavailable: {}", layout.error().detail);
                os_.reset_loaded();
                win_unavailable_ = false;
                info = windows_heuristic([&](int vk) { return live_char(vk); });
            }
            break;
        }
        // live_char uses only static tables here, where 12 gives "q", so the result is "QWERTY
        // (heuristic)".
        case platform::KeySystem::other: info = run_mac_heuristic(); break;
    }
    // A guess is kept as well, so a layout switched later does not change the answer of this
    // object.
    detected_ = info;
    return info;
}

KeyboardLayout& get_keyboard_layout() {
    return instance_from<KeyboardLayout>([] {
        // The tuple type is spelled out so that the OS object stays a reference; a deduced tuple
        // would try to copy it.
        return std::tuple<platform::KeyboardLayoutOs&, platform::KeySystem>(platform::keyboard_layout_os(),
                                                                            platform::current_key_system());
    });
}

std::optional<std::string> vk_to_char(int vk) { return get_keyboard_layout().vk_to_char(vk); }

KeyboardLayoutInfo detect_layout() { return get_keyboard_layout().detect_layout(); }

}  // namespace orbelo
