#include "core/session/hotkey_combo.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace orbelo {

bool is_modifier_name(std::string_view part) {
    return part == "alt" || part == "cmd" || part == "ctrl" || part == "shift";
}

HotkeyCombo normalize_hotkey(std::string_view text) {
    const std::string lowered = trim(utf8_lower(text));
    std::vector<std::string> modifiers;
    std::vector<std::string> others;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = lowered.find('+', start);
        std::string part = trim(lowered.substr(start, plus == std::string::npos ? std::string::npos
                                                                                 : plus - start));
        (is_modifier_name(part) ? modifiers : others).push_back(std::move(part));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    std::sort(modifiers.begin(), modifiers.end());
    std::string out;
    bool first = true;
    for (const auto* list : {&modifiers, &others}) {
        for (const auto& part : *list) {
            if (!first) out += '+';
            first = false;
            out += part;
        }
    }
    return out;
}

bool is_valid_hotkey(std::string_view text) {
    const HotkeyCombo combo = normalize_hotkey(text);
    std::string_view rest = combo, key;
    if (rest == "+") {
        key = rest;
        rest = {};
    } else if (rest.ends_with("++")) {  // the "+" key after its modifiers
        key = "+";
        rest.remove_suffix(2);
    } else {
        const std::size_t plus = rest.rfind('+');
        key = plus == std::string_view::npos ? rest : rest.substr(plus + 1);
        rest = plus == std::string_view::npos ? std::string_view() : rest.substr(0, plus);
    }
    std::vector<std::string_view> seen;
    while (!rest.empty()) {
        const std::size_t plus = rest.find('+');
        const std::string_view part = rest.substr(0, plus);
        if (!is_modifier_name(part) || std::find(seen.begin(), seen.end(), part) != seen.end()) return false;
        seen.push_back(part);
        rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    }
    if (key.empty()) return false;
    if (utf8_length(key) == 1) return static_cast<unsigned char>(key[0]) > 0x20 && key[0] != 0x7f;
    if (key.size() > 24 || !(key[0] >= 'a' && key[0] <= 'z')) return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

HotkeyCombo make_combo(std::vector<std::string> modifiers, const std::string& key) {
    std::sort(modifiers.begin(), modifiers.end());
    modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
    std::string out;
    for (const auto& m : modifiers) out += m + "+";
    return out + key;
}

}  // namespace orbelo
