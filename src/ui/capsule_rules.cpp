/*
 * Decides what the capsule windows show and do, with results that depend only on the arguments,
 * except for read_saved_capsule_position(), which loads the settings. Actions and favourites come
 * in as JSON, become CapsuleItem values, are merged for the menu or cut for the pill, and then
 * yield labels, fonts, tooltips and row sizes. A click on a badge comes back through
 * badge_choice(). Other functions judge a message type or the current CapsuleState; the caller
 * keeps that state and the last exchange.
 */
#include "ui/capsule_rules.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace orbelo {

const char* to_string(CapsuleState state) {
    switch (state) {
        case CapsuleState::passive: return "passive";
        case CapsuleState::mini: return "mini";
        case CapsuleState::recording: return "recording";
        case CapsuleState::processing: return "processing";
        case CapsuleState::tool: return "tool";
        case CapsuleState::tool_done: return "tool_done";
        case CapsuleState::done: return "done";
        case CapsuleState::error: return "error";
        case CapsuleState::stopped: return "stopped";
        case CapsuleState::expanded: return "expanded";
        case CapsuleState::menu: return "menu";
        case CapsuleState::reconnecting: return "reconnecting";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new state lacks a name.
    return "passive";
}

bool is_deferrable_type(std::string_view type) { return type == "recording"; }

bool is_ignored_when_expanded(std::string_view type) {
    // "recording" is absent because is_deferrable_type() holds it back instead of dropping it. A
    // type in neither set, such as "close", is not stopped by these rules.
    static const std::set<std::string_view> ignored = {"done",    "tool",      "error",      "passive",
                                                       "stopped", "tool_done", "processing", "reconnecting"};
    return ignored.count(type) > 0;
}

bool action_buttons_visible(CapsuleState state) {
    return state == CapsuleState::passive || state == CapsuleState::expanded;
}

CapsuleItem CapsuleItem::from_json(const Json& obj) {
    CapsuleItem item;
    item.id = json_string(obj, "id");
    item.name = json_string(obj, "name");
    item.hotkey = json_string(obj, "hotkey");
    item.kind = json_string(obj, "kind");
    return item;
}

Json CapsuleItem::to_json() const { return Json{{"id", id}, {"name", name}, {"hotkey", hotkey}, {"kind", kind}}; }

std::vector<CapsuleItem> capsule_items_from_json(const Json& list) {
    std::vector<CapsuleItem> items;
    if (!list.is_array()) return items;
    for (const auto& entry : list) {
        if (entry.is_object()) items.push_back(CapsuleItem::from_json(entry));
    }
    return items;
}

CapsuleItem history_item() { return CapsuleItem{HISTORY_ITEM_ID, "Historique", "", HISTORY_ITEM_KIND}; }

std::string badge_label(std::string_view name, std::size_t max_chars) {
    std::string text = trim(name);
    if (utf8_length(text) <= max_chars) return text;
    // With the default 13, "Résumé détaillé" (15 characters) keeps 12 and becomes "Résumé détai…",
    // 13 in all. The test for zero keeps max_chars - 1 from wrapping around to a huge unsigned
    // value.
    std::string cut = max_chars > 0 ? utf8_truncate(text, max_chars - 1) : std::string();
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + "…";
}

std::vector<int> badge_rows(long count, std::optional<long> cap) {
    if (count < 0) count = 0;
    // A negative cap counts as 0 and gives no rows. With the cap of 6, 8 badges give rows of 3 and
    // 3; without a cap they give 3, 3 and 2.
    if (cap) count = std::min(count, std::max(0L, *cap));
    std::vector<int> rows;
    while (count > 0) {
        const long n = std::min<long>(count, BADGES_PER_ROW);
        rows.push_back(static_cast<int>(n));
        count -= n;
    }
    return rows;
}

std::vector<CapsuleItem> merge_menu_items(const std::vector<CapsuleItem>& essentials,
                                          const std::vector<CapsuleItem>& favorites) {
    std::vector<CapsuleItem> merged;
    std::set<std::string> seen;
    for (const auto* list : {&essentials, &favorites}) {
        for (const auto& item : *list) {
            // The first entry with an id wins, so a favourite that repeats an essential is dropped
            // and the essential's name and kind stay.
            if (item.id.empty() || !seen.insert(item.id).second) continue;
            merged.push_back(item);
        }
    }
    return merged;
}

std::vector<CapsuleItem> pill_items(const std::vector<CapsuleItem>& actions, bool has_last_exchange) {
    // One place is given up for the history item, so 8 actions give 5 plus history and the total
    // stays within the default cap of badge_rows().
    const std::size_t limit = has_last_exchange ? MAX_BADGES - 1 : MAX_BADGES;
    std::vector<CapsuleItem> items(actions.begin(),
                                   actions.begin() + static_cast<long>(std::min(limit, actions.size())));
    if (has_last_exchange) items.push_back(history_item());
    return items;
}

std::vector<CapsuleItem> menu_display_items(const std::vector<CapsuleItem>& merged, bool has_last_exchange) {
    std::vector<CapsuleItem> items = merged;
    // The menu's list is not limited to MAX_BADGES, so its rows need badge_rows() with an empty
    // cap; the default would cut off the history item at the end first.
    if (has_last_exchange) items.push_back(history_item());
    return items;
}

BadgeFont badge_font(const CapsuleItem& item) {
    if (item.kind == HISTORY_ITEM_KIND) return BadgeFont::italic;
    if (item.kind == "transcription" || item.kind == "global" || item.kind == "group") {
        return BadgeFont::bold;
    }
    return BadgeFont::regular;
}

std::string badge_tooltip(const CapsuleItem& item) {
    if (item.kind == HISTORY_ITEM_KIND) return "Réafficher le dernier résultat";
    return item.hotkey.empty() ? item.name : item.name + " (" + item.hotkey + ")";
}

std::string finish_badge_text(const std::string& label) {
    const std::string t = trim(label);
    // The trimmed text serves only the comparison: a label that says more is returned with its own
    // spaces.
    return (t.empty() || t == "Enregistrement…" || t == "Enregistrement") ? std::string("Terminer") : label;
}

bool processing_label_shown(std::string_view label) {
    const std::string t = trim(label);
    return !(t.empty() || t == "Traitement…" || t == "Traitement");
}

std::string history_card_title(std::string_view agent_name) {
    return "Dernier résultat — " + (agent_name.empty() ? std::string("Agent") : std::string(agent_name));
}

ChevronChoice chevron_choice(CapsuleState state) {
    // The menu must be tested first: action_buttons_visible() is false for it, so the chevron
    // would otherwise ignore the click that closes it.
    if (state == CapsuleState::menu) return ChevronChoice::close_menu;
    return action_buttons_visible(state) ? ChevronChoice::open_menu : ChevronChoice::ignore;
}

BadgeChoice badge_choice(const CapsuleItem& item) {
    // Both kind and id must match. An item that has only one of them is treated as an agent if its
    // id is not empty.
    if (item.kind == HISTORY_ITEM_KIND && item.id == HISTORY_ITEM_ID) return BadgeChoice::history;
    return item.id.empty() ? BadgeChoice::ignore : BadgeChoice::run_agent;
}

bool history_allowed(CapsuleState state, bool has_last_exchange) {
    return has_last_exchange && state != CapsuleState::recording && state != CapsuleState::processing;
}

bool is_openable_link(std::string_view url) {
    const std::string text = trim(url);
    const auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string scheme = text.substr(0, colon);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes above 127 can be in a plain char.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // At least one character must follow the colon, so a bare "mailto:" is refused.
    if (scheme == "mailto") return colon + 1 < text.size();
    if (scheme != "http" && scheme != "https") return false;
    // An address with a host: "http://x…", never "http:/path" or "http:relative".
    return text.compare(colon, 3, "://") == 0 && text.size() > colon + 3 && text[colon + 3] != '/';
}

namespace {

// Accepts a float that has no fraction: 120.0 gives 120, while 120.5 gives nothing, as does a
// string.
std::optional<int> whole_number(const Json& value) {
    if (value.is_number_integer()) {
        const auto v = value.get<long long>();
        if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
        return static_cast<int>(v);
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // The range is checked before the cast because converting a double that does not fit in an
        // int is undefined.
        if (!std::isfinite(v) || v != std::floor(v) || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
        return static_cast<int>(v);
    }
    return std::nullopt;
}

}  // namespace

std::optional<CapsulePoint> saved_capsule_position(const Json& ui_section) {
    if (!ui_section.is_object()) return std::nullopt;
    const auto x = ui_section.find("capsule_x");
    const auto y = ui_section.find("capsule_y");
    if (x == ui_section.end() || y == ui_section.end()) return std::nullopt;
    const auto xi = whole_number(*x);
    const auto yi = whole_number(*y);
    if (!xi || !yi) return std::nullopt;
    return CapsulePoint{*xi, *yi};
}

std::optional<CapsulePoint> read_saved_capsule_position() {
    try {
        const Json settings = load_yaml_with_defaults("settings.yaml");
        // The key is checked first because indexing a constant JSON object with a missing key is
        // not allowed.
        if (!settings.is_object() || !settings.contains("ui")) return std::nullopt;
        return saved_capsule_position(settings["ui"]);
    } catch (...) {
        // A failed load reads as no saved position, so the exception does not reach the caller.
        return std::nullopt;
    }
}

bool should_signal_parent(long parent_at_start, long parent_now) {
    // Process 1 is init, so a start value of 1 means the capsule had already been re-parented when
    // it was recorded. 4200 then 4200 allows the signal; 4200 then 1, or 1 then 1, does not. The
    // bound also keeps out 0 and negative ids, which kill() takes as process groups.
    return parent_at_start > 1 && parent_now == parent_at_start;
}

}  // namespace orbelo
