#pragma once
// The text form of a key combination: lower case, "+"-joined, the modifiers among alt, cmd,
// ctrl and shift first in alphabetical order, then the key ("ctrl+shift+a"); "escape" alone.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbelo {

using HotkeyCombo = std::string;

inline constexpr std::string_view ESCAPE_COMBO = "escape";

// alt, cmd, ctrl, shift.
bool is_modifier_name(std::string_view part);

// Lower-cases, trims, moves the modifier parts first in alphabetical order and keeps the
// other parts in their order; nothing is removed ("Shift+Ctrl+T" -> "ctrl+shift+t",
// "a+ctrl" -> "ctrl+a").
HotkeyCombo normalize_hotkey(std::string_view text);

// Whether a text is one combination once normalised: distinct modifiers, then one key (one
// printable character, "+" included, or a key name such as "f5", "space" or "pageup").
bool is_valid_hotkey(std::string_view text);

// Held modifier names (any order, duplicates ignored) and a key name joined as a combo.
HotkeyCombo make_combo(std::vector<std::string> modifiers, const std::string& key);

// Why a combination cannot be bound, in French, or nothing. A bound combination is taken from
// every other program, so one that would swallow typing (a lone key, Shift and a key) or that
// names no key ("ctrl+foo") is refused. "escape" alone passes only when `escape_allowed`.
std::optional<std::string> hotkey_refusal(std::string_view combo, bool escape_allowed = false);

// Display label: "ctrl+alt+b" -> "Ctrl+Alt+B", "ctrl+space" -> "Ctrl+Space", "cmd" -> "CMD".
std::string hotkey_label(std::string_view combo);

}  // namespace orbelo
