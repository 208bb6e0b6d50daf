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

HotkeyCombo make_combo(std::vector<std::string> modifiers, const std::string& key) {
    std::sort(modifiers.begin(), modifiers.end());
    modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
    std::string out;
    for (const auto& m : modifiers) out += m + "+";
    return out + key;
}

}  // namespace orbelo
