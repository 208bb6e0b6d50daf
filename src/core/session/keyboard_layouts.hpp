#pragma once
// Keyboard layouts: the character a key code types on the active layout (with a cache and
// static US-QWERTY fallbacks), the detected layout family, the browser key-code tables and
// the static maps of the four layout families.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/keyboard_layout_os.hpp"

namespace orbelo {

inline constexpr std::string_view FAMILIES[] = {"qwerty", "azerty", "qwertz", "dvorak"};

struct KeyboardLayoutInfo {
    std::string id;  // macOS input source id, "0x040C" on Windows, "heuristic" or "unknown"
    std::string name;
    std::string family;  // one of FAMILIES
    bool operator==(const KeyboardLayoutInfo&) const = default;
};

using CodeTable = std::map<std::string, int>;
using LayoutMap = std::map<std::string, std::string>;

// US-QWERTY characters of the 47 macOS ANSI key codes and of the 12 Windows OEM keys.
const std::map<int, std::string>& mac_keycode_chars();
const std::map<int, std::string>& windows_oem_chars();
const CodeTable& js_code_to_mac_vk();
const CodeTable& js_code_to_win_vk();

// The browser KeyboardEvent.code table for "darwin" or "win32"; empty for any other platform.
CodeTable get_code_to_vk_table(std::string_view platform);
// A copy of the family's code-to-character map; an unknown family gives qwerty.
LayoutMap get_static_layout_map(std::string_view family);

// Pure rules of layout detection.
std::string family_from_input_source_id(std::string_view id);
KeyboardLayoutInfo windows_layout_info(std::uint32_t language_id);
// With a translation of macOS key codes: physical Q (12) and A (0).
KeyboardLayoutInfo mac_heuristic(const std::function<std::optional<std::string>(int)>& translate);
// With a translation of Windows virtual keys: A (65) and Q (81).
KeyboardLayoutInfo windows_heuristic(const std::function<std::optional<std::string>(int)>& translate);

// The static answer for a key code on a system (letters and digits for Windows virtual
// keys, then the OEM table; macOS: its table; other systems: both).
std::optional<std::string> static_key_char(platform::KeySystem system, int vk);

class KeyboardLayout {
public:
    KeyboardLayout(platform::KeyboardLayoutOs& os, platform::KeySystem system);

    // Lower-case character of the key on the active layout, or nothing. A cached answer
    // (even nothing) is returned without asking the system.
    std::optional<std::string> vk_to_char(int vk);
    // Replaces the cache with the live answers for these codes (default: the system's set).
    void prime_vk_cache(std::optional<std::vector<int>> vks = std::nullopt);
    // Detected once, then kept.
    KeyboardLayoutInfo detect_layout();

private:
    using Cache = std::map<int, std::optional<std::string>>;
    std::optional<std::string> live_char(int vk);
    std::optional<std::string> live_mac(int vk);
    std::optional<std::string> live_windows(int vk);

    platform::KeyboardLayoutOs& os_;
    platform::KeySystem system_;
    std::atomic<std::shared_ptr<const Cache>> cache_;
    std::atomic<bool> mac_unavailable_{false};
    std::atomic<bool> win_unavailable_{false};
    std::mutex detect_mutex_;
    std::optional<KeyboardLayoutInfo> detected_;
};

KeyboardLayout& get_keyboard_layout();
std::optional<std::string> vk_to_char(int vk);
KeyboardLayoutInfo detect_layout();

}  // namespace orbelo
