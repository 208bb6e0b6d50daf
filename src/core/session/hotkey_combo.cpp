/*
 * Turns key combinations typed in any order or case into one normal text form, checks them and
 * makes labels for display. normalize_hotkey does the base work: is_valid_hotkey and
 * hotkey_refusal both call it first, so they judge the same form. The first accepts the syntax in
 * general, the second is stricter and says in French why a combination cannot be bound. make_combo
 * builds the same form from parts already known, and hotkey_label does not normalise its input.
 * Nothing here keeps state.
 */
#include "core/session/hotkey_combo.hpp"

#include <algorithm>

#include "base/combo_parts.hpp"
#include "base/text.hpp"

namespace orbelo {

bool is_modifier_name(std::string_view part) {
    return part == "alt" || part == "cmd" || part == "ctrl" || part == "shift";
}

// Splits at each "+" and trims every part. Empty parts are kept among the others, which is how the
// "+" key survives: "ctrl++" gives "ctrl" and two empty parts, joined again as "ctrl++". Empty
// text gives an empty combo.
HotkeyCombo normalize_hotkey(std::string_view text) {
    const std::string lowered = trim(utf8_lower(text));
    std::vector<std::string> modifiers;
    std::vector<std::string> others;
    std::size_t start = 0;
    while (true) {
        const std::size_t plus = lowered.find('+', start);
        std::string part = trim(lowered.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        (is_modifier_name(part) ? modifiers : others).push_back(std::move(part));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    std::sort(modifiers.begin(), modifiers.end());
    std::string out;
    // A flag rather than a test on out being empty: "+" splits into two empty parts, and the
    // separator must still be written after the first.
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
        // "ctrl++" leaves "ctrl" as the modifiers; a split at the last "+" would give an empty key
        // instead.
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
    // The cast matters where char is signed: the first byte of "é" is 0xC3, which would compare as
    // negative and be refused.
    if (utf8_length(key) == 1) return static_cast<unsigned char>(key[0]) > 0x20 && key[0] != 0x7f;
    if (key.size() > 24 || !(key[0] >= 'a' && key[0] <= 'z')) return false;
    return std::all_of(key.begin(), key.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Sorting comes first because std::unique drops only adjacent duplicates: shift, ctrl, shift with
// "a" gives "ctrl+shift+a". The key is appended as given, without lower-casing.
HotkeyCombo make_combo(std::vector<std::string> modifiers, const std::string& key) {
    std::sort(modifiers.begin(), modifiers.end());
    modifiers.erase(std::unique(modifiers.begin(), modifiers.end()), modifiers.end());
    std::string out;
    for (const auto& m : modifiers) out += m + "+";
    return out + key;
}

namespace {

// Narrower than the key names is_valid_hotkey takes: "f5" is valid there but is not accepted here.
bool is_named_key(const std::string& key) {
    if (key == "space" || key == "enter" || key == "tab") return true;
    if (utf8_length(key) != 1) return false;
    const auto c = static_cast<unsigned char>(key[0]);
    return c >= 0x80 || (c > 0x20 && c != 0x7f);
}

}  // namespace

std::optional<std::string> hotkey_refusal(std::string_view text, bool escape_allowed) {
    const HotkeyCombo combo = normalize_hotkey(text);
    if (combo.empty()) return std::string("Raccourci vide");
    // Tested before the key rules, since is_named_key does not know "escape" and would refuse it
    // even when it is allowed.
    if (combo == ESCAPE_COMBO) {
        if (escape_allowed) return std::nullopt;
        return std::string("Échap seul est réservé à l'annulation : choisissez une autre combinaison.");
    }
    const auto parts = split_combo_parts(combo);
    const std::string& key = parts.back();
    std::vector<std::string> modifiers;
    // Every part but the last must be a modifier, so "a+b+ctrl", normalised to "ctrl+a+b", is
    // refused on "a".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (!is_modifier_name(parts[i]))
            return "« " + parts[i] + " » n'est pas un modificateur (ctrl, alt, shift ou cmd).";
        // Normalising keeps repeats, so "ctrl+ctrl+a" arrives here with both.
        if (std::find(modifiers.begin(), modifiers.end(), parts[i]) != modifiers.end())
            return "Modificateur « " + parts[i] + " » répété.";
        modifiers.push_back(parts[i]);
    }
    // With modifiers alone, such as "ctrl+shift", the last one stands in the key's place.
    if (key.empty() || is_modifier_name(key))
        return std::string("Raccourci incomplet : il manque la touche après les modificateurs.");
    if (!is_named_key(key))
        return "« " + key +
               " » n'est pas une touche : une lettre, un chiffre, un signe, ou Espace, Entrée, Tab "
               "(écrits space, enter, tab).";
    if (modifiers.empty())
        return std::string("Une touche seule taperait du texte dans les autres programmes : ajoutez Ctrl, Alt ou Cmd.");
    if (modifiers.size() == 1 && modifiers.front() == "shift")
        return std::string("Maj et une touche tapent du texte dans les autres programmes : ajoutez Ctrl, Alt ou Cmd.");
    // The program sends these itself to copy a selection and to paste.
    if (modifiers.size() == 1 && (modifiers.front() == "ctrl" || modifiers.front() == "cmd") &&
        (key == "c" || key == "v"))
        return std::string("Ce raccourci sert au copier-coller : choisissez une autre combinaison.");
    // "ctrl+shift+c" gets here: the copy and paste rule applies only when ctrl or cmd is the
    // single modifier.
    return std::nullopt;
}

std::string hotkey_label(std::string_view text) {
    const std::string key(text);
    if (key.empty()) return {};
    std::string out;
    bool first = true;
    for (std::string part : split_combo_parts(key)) {
        if (part == "ctrl" || part == "alt" || part == "shift" || part == "space") {
            part[0] = static_cast<char>(part[0] - 'a' + 'A');
        } else {
            // Only ASCII letters change, so the bytes of a UTF-8 character stay intact; "enter"
            // becomes "ENTER" and "f5" becomes "F5".
            for (auto& c : part)
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (!first) out += '+';
        first = false;
        out += part;
    }
    return out;
}

}  // namespace orbelo
