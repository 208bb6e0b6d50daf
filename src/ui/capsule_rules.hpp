#pragma once
// Rules shared by every capsule window: message sets, badge texts and rows, menu items,
// the saved position. No window toolkit here.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace orbelo {

// The display state of a capsule window.
enum class CapsuleState {
    passive,
    mini,
    recording,
    processing,
    tool,
    tool_done,
    done,
    error,
    stopped,
    expanded,
    menu,
    reconnecting,
};
const char* to_string(CapsuleState state);

// Held back while the answer card is shown.
bool is_deferrable_type(std::string_view type);
// Dropped while the answer card is shown.
bool is_ignored_when_expanded(std::string_view type);
// The badge buttons show only in passive and expanded.
bool action_buttons_visible(CapsuleState state);

inline constexpr std::size_t BADGE_MAX_CHARS = 13;
inline constexpr std::size_t BADGES_PER_ROW = 3;
inline constexpr std::size_t MAX_BADGES = 6;

// One badge of the grid: a capsule action, a favourite, or the history item.
struct CapsuleItem {
    std::string id;
    std::string name;
    std::string hotkey;
    std::string kind;  // "transcription", "global", "favorite", "group", "history" or empty

    static CapsuleItem from_json(const Json& obj);
    Json to_json() const;
    bool operator==(const CapsuleItem&) const = default;
};
// The entries of a JSON array that are objects; anything else gives an empty list.
std::vector<CapsuleItem> capsule_items_from_json(const Json& list);

inline constexpr const char* HISTORY_ITEM_ID = "__history__";
inline constexpr const char* HISTORY_ITEM_KIND = "history";
CapsuleItem history_item();

// Trimmed name; longer than max_chars: its first max_chars - 1 characters, trailing spaces
// removed, then "…". Characters are code points.
std::string badge_label(std::string_view name, std::size_t max_chars = BADGE_MAX_CHARS);
// Row sizes of at most 3 for count badges, count capped at cap (no cap when empty).
std::vector<int> badge_rows(long count, std::optional<long> cap = MAX_BADGES);
// Essentials then favourites, skipping entries without an id and repeated ids.
std::vector<CapsuleItem> merge_menu_items(const std::vector<CapsuleItem>& essentials,
                                          const std::vector<CapsuleItem>& favorites);

// The pill's badges: the first 6 cached actions, or the first 5 and the history item when a
// last exchange is stored.
std::vector<CapsuleItem> pill_items(const std::vector<CapsuleItem>& actions, bool has_last_exchange);
// The menu's badges: the merged items, then the history item when a last exchange is stored.
std::vector<CapsuleItem> menu_display_items(const std::vector<CapsuleItem>& merged, bool has_last_exchange);

// How a badge's name is drawn: italic for the history item, bold for the built-in kinds.
enum class BadgeFont { regular, bold, italic };
BadgeFont badge_font(const CapsuleItem& item);
// "Réafficher le dernier résultat" for the history item, else "name (hotkey)" or the name.
std::string badge_tooltip(const CapsuleItem& item);

// The recording's finish badge text: "Terminer" unless the label says more than the default.
std::string finish_badge_text(const std::string& label);
// A processing label is drawn only when it says more than the default.
bool processing_label_shown(std::string_view label);
// Title of the card that shows the last exchange again.
std::string history_card_title(std::string_view agent_name);

// What the chevron does in a state: close the open menu, fetch the items and open it, or nothing.
enum class ChevronChoice { close_menu, open_menu, ignore };
ChevronChoice chevron_choice(CapsuleState state);
// What a click on a badge does: show the last exchange again, run the agent, or nothing.
enum class BadgeChoice { history, run_agent, ignore };
BadgeChoice badge_choice(const CapsuleItem& item);
// The last exchange is shown again except while recording or processing.
bool history_allowed(CapsuleState state, bool has_last_exchange);

// Links of the answer card that may be opened in the browser: http, https and mailto only.
bool is_openable_link(std::string_view url);

struct CapsulePoint {
    int x = 0;
    int y = 0;
    bool operator==(const CapsulePoint&) const = default;
};
// The saved top-left corner from the `ui` section of the settings (capsule_x, capsule_y);
// absent unless both are whole numbers.
std::optional<CapsulePoint> saved_capsule_position(const Json& ui_section);
// Same, read once from settings.yaml (data directory, then defaults); absent on any failure.
std::optional<CapsulePoint> read_saved_capsule_position();

// After a failed quit, the capsule ends its parent only when that parent is still the process
// that started it: a capsule left behind by a dead parent has been re-parented (to init or a
// subreaper) and must not signal that process.
bool should_signal_parent(long parent_at_start, long parent_now);

}  // namespace orbelo
