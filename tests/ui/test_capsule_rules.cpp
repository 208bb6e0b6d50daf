// Pure rules and geometry of the capsule windows.
#include <gtest/gtest.h>

#include <sstream>

#include "ui/capsule_layout.hpp"
#include "ui/capsule_queue.hpp"
#include "ui/capsule_rules.hpp"
#include "base/text.hpp"

namespace orbelo {
namespace {

using namespace capsule;

// The limit counts the ellipsis as one of the characters kept. A name that fits exactly is
// untouched, as with 13 of 13, while 20 characters at a limit of 13 become the first 12 plus "…".
// Outer spaces go before counting, and spaces left at the cut go before the ellipsis is added.
TEST(CapsuleRules, BadgeLabel) {
    struct Case {
        std::string name;
        std::size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"  Écrivain  ", 13, "Écrivain"},
        {"Exactement13c", 13, "Exactement13c"},
        {"Assistant mail pro X", 13, "Assistant ma…"},  // 20 chars: first 12 + …
        {"Assistant mail pro X", 18, "Assistant mail pr…"},
        {"Rédacteur   de lettres", 13, "Rédacteur…"},  // trailing spaces removed
        {"", 13, ""},
        {"Éèàùçôîûëïü€ÀÉ", 13, "Éèàùçôîûëïü€…"},  // code points, not bytes
    };
    // The 14 accented letters and signs of the last case take more than one byte each, so a cut by
    // bytes would keep fewer than 12 of them or split one.
    for (const auto& c : cases) EXPECT_EQ(badge_label(c.name, c.max), c.expected) << c.name;
    // The finish badge of a 30-character name: 21 characters and "…".
    EXPECT_EQ(badge_label(std::string(30, 'a'), 22), std::string(21, 'a') + "…");
}

// Badges fill rows of three. Without a second argument the result stops at two rows, so 8 gives
// {3, 3} and two badges get no place; passing nullopt lifts that cap and yields {3, 3, 2}. Zero
// and negative counts give no rows.
TEST(CapsuleRules, BadgeRows) {
    using Rows = std::vector<int>;
    EXPECT_EQ(badge_rows(0), Rows{});
    EXPECT_EQ(badge_rows(-3), Rows{});
    EXPECT_EQ(badge_rows(1), Rows{1});
    EXPECT_EQ(badge_rows(2), Rows{2});
    // The extra parentheses keep the macro from reading the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(badge_rows(4), (Rows{3, 1}));
    EXPECT_EQ(badge_rows(6), (Rows{3, 3}));
    EXPECT_EQ(badge_rows(8), (Rows{3, 3}));
    EXPECT_EQ(badge_rows(8, std::nullopt), (Rows{3, 3, 2}));
}

// Essentials are taken before favourites, so an id present in both keeps the essential's name and
// kind. Of six entries, the one with an empty id, the second "g" and the second "a" drop out,
// leaving t, g, a.
TEST(CapsuleRules, MergeMenuItemsKeepsFirstOfEachIdAndSkipsMissingIds) {
    const std::vector<CapsuleItem> essentials = {
        {"t", "Transcription", "ctrl+1", "transcription"},
        {"", "Sans id", "", "favorite"},
        {"g", "Routeur", "ctrl+2", "global"},
    };
    const std::vector<CapsuleItem> favourites = {
        {"g", "Routeur (favori)", "ctrl+2", ""},
        {"a", "Assistant", "", ""},
        {"a", "Assistant bis", "", ""},
    };
    const auto merged = merge_menu_items(essentials, favourites);
    // ASSERT rather than EXPECT, because the lines below index the vector and must not run on a
    // shorter one.
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0].id, "t");
    EXPECT_EQ(merged[1].name, "Routeur");
    EXPECT_EQ(merged[1].kind, "global");
    EXPECT_EQ(merged[2].name, "Assistant");
}

// The pill holds at most six entries, and the history entry counts among them: 7 actions with a
// last exchange give 5 actions plus history. The menu has no such cap here and gives 7 + 1 = 8.
TEST(CapsuleRules, PillAndMenuItemsTakeTheHistoryLast) {
    std::vector<CapsuleItem> actions;
    // The ids a0 to a6 differ, so the item by item comparison below would notice a reordering and
    // not just a wrong count.
    for (int i = 0; i < 7; ++i) actions.push_back({"a" + std::to_string(i), "Action", "", ""});
    struct Case {
        std::size_t cached;
        bool last_exchange;
        std::size_t pill, menu;
    };
    const Case cases[] = {{7, true, 6, 8}, {7, false, 6, 7}, {3, true, 4, 4}, {0, true, 1, 1}, {0, false, 0, 0}};
    for (const auto& c : cases) {
        // The count in a case must not exceed the 7 actions built above, or the end iterator would
        // run past the vector.
        const std::vector<CapsuleItem> cached(actions.begin(), actions.begin() + static_cast<long>(c.cached));
        const auto pill = pill_items(cached, c.last_exchange);
        const auto menu = menu_display_items(cached, c.last_exchange);
        ASSERT_EQ(pill.size(), c.pill) << c.cached << c.last_exchange;
        ASSERT_EQ(menu.size(), c.menu) << c.cached << c.last_exchange;
        if (c.last_exchange) {
            EXPECT_EQ(pill.back(), history_item());
            EXPECT_EQ(menu.back(), history_item());
        }
        // Adding 1 on the left leaves the trailing history entry out of the comparison. For 7
        // actions with history, indexes 0 to 4 are checked against the first cached actions.
        for (std::size_t i = 0; i + (c.last_exchange ? 1 : 0) < pill.size(); ++i) EXPECT_EQ(pill[i], cached[i]);
    }
}

TEST(CapsuleRules, BadgeLookAndChoices) {
    struct Case {
        CapsuleItem item;
        BadgeFont font;
        std::string tooltip;
        BadgeChoice choice;
    };
    // Font and tooltip follow the kind, but the choice does not: an item of kind "history" with id
    // "h" looks like the history entry and still runs an agent. A shortcut is added in parentheses
    // only when there is one, and an empty id makes the click do nothing.
    const Case cases[] = {
        {history_item(), BadgeFont::italic, "Réafficher le dernier résultat", BadgeChoice::history},
        {{"t", "Transcription", "ctrl+alt+t", "transcription"},
         BadgeFont::bold,
         "Transcription (ctrl+alt+t)",
         BadgeChoice::run_agent},
        {{"g", "Routeur", "", "global"}, BadgeFont::bold, "Routeur", BadgeChoice::run_agent},
        {{"p", "Équipe", "", "group"}, BadgeFont::bold, "Équipe", BadgeChoice::run_agent},
        {{"f", "Écrivain", "f5", "favorite"}, BadgeFont::regular, "Écrivain (f5)", BadgeChoice::run_agent},
        {{"", "Sans id", "", ""}, BadgeFont::regular, "Sans id", BadgeChoice::ignore},
        // A listed action that merely calls itself "history" is an ordinary action.
        {{"h", "Historique", "", "history"},
         BadgeFont::italic,
         "Réafficher le dernier résultat",
         BadgeChoice::run_agent},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(badge_font(c.item), c.font) << c.item.name;
        EXPECT_EQ(badge_tooltip(c.item), c.tooltip) << c.item.name;
        EXPECT_EQ(badge_choice(c.item), c.choice) << c.item.name;
    }
    struct StateCase {
        CapsuleState state;
        ChevronChoice chevron;
        bool history;
    };
    // The chevron acts in three states only, closing in menu and opening in passive and expanded.
    // History is refused while recording or processing, and in every state when the second
    // argument is false.
    const StateCase states[] = {
        {CapsuleState::passive, ChevronChoice::open_menu, true},
        {CapsuleState::expanded, ChevronChoice::open_menu, true},
        {CapsuleState::menu, ChevronChoice::close_menu, true},
        {CapsuleState::recording, ChevronChoice::ignore, false},
        {CapsuleState::processing, ChevronChoice::ignore, false},
        {CapsuleState::done, ChevronChoice::ignore, true},
        {CapsuleState::tool, ChevronChoice::ignore, true},
    };
    for (const auto& c : states) {
        EXPECT_EQ(chevron_choice(c.state), c.chevron) << to_string(c.state);
        EXPECT_EQ(history_allowed(c.state, true), c.history) << to_string(c.state);
        EXPECT_FALSE(history_allowed(c.state, false)) << to_string(c.state);
    }
    EXPECT_EQ(history_card_title("Écrivain"), "Dernier résultat — Écrivain");
    EXPECT_EQ(history_card_title(""), "Dernier résultat — Agent");
    // Only the generic recording label is swapped for "Terminer"; a specific label such as
    // "Dictée" is shown as it is.
    EXPECT_EQ(finish_badge_text("Enregistrement"), "Terminer");
    EXPECT_EQ(finish_badge_text("Dictée"), "Dictée");
    // The label is compared without its outer spaces, so the bare generic word is hidden while a
    // longer text that starts with it is shown.
    EXPECT_FALSE(processing_label_shown(" Traitement "));
    EXPECT_TRUE(processing_label_shown("Traitement du mail"));
}

TEST(CapsuleRules, MessageSets) {
    for (const char* t : {"done", "tool", "error", "passive", "stopped", "tool_done", "processing", "reconnecting"})
        EXPECT_TRUE(is_ignored_when_expanded(t)) << t;
    // "recording" is deferrable yet not ignored when expanded, and "response" is in neither set,
    // so the two predicates must not be treated as opposites.
    EXPECT_FALSE(is_ignored_when_expanded("recording"));
    EXPECT_FALSE(is_ignored_when_expanded("response"));
    EXPECT_TRUE(is_deferrable_type("recording"));
    EXPECT_FALSE(is_deferrable_type("response"));
    EXPECT_TRUE(action_buttons_visible(CapsuleState::passive));
    EXPECT_TRUE(action_buttons_visible(CapsuleState::expanded));
    EXPECT_FALSE(action_buttons_visible(CapsuleState::menu));
    EXPECT_FALSE(action_buttons_visible(CapsuleState::recording));
}

// The scheme is matched without regard to case, and it is not enough by itself: http needs a host
// after the two slashes, so one slash or three are refused, and mailto needs an address.
TEST(CapsuleRules, OnlyWebAndMailLinksOpen) {
    struct Case {
        const char* url;
        bool open;
    };
    const Case cases[] = {
        {"https://example.org/page", true},
        {"HTTP://example.org", true},
        {"mailto:jean@example.org", true},
        {"file:///etc/passwd", false},
        {"/etc/passwd", false},
        {"relative/page.html", false},
        {"javascript:alert(1)", false},
        {"qrc:/x", false},
        {"http:/etc/passwd", false},
        {"http:///etc/passwd", false},
        {"data:text/html,hi", false},
        {"mailto:", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_openable_link(c.url), c.open) << c.url;
}

// Whole is judged by value and not by JSON type, so 12.0 is accepted and 12.5 is not. Zero is a
// valid coordinate. A string, a null, a missing key or a null document each give no position at
// all.
TEST(CapsuleRules, SavedPositionNeedsTwoWholeNumbers) {
    EXPECT_EQ(saved_capsule_position(Json{{"capsule_x", 12}, {"capsule_y", 40}}), (CapsulePoint{12, 40}));
    EXPECT_EQ(saved_capsule_position(Json{{"capsule_x", 12.0}, {"capsule_y", 0}}), (CapsulePoint{12, 0}));
    EXPECT_FALSE(saved_capsule_position(Json{{"capsule_x", 12.5}, {"capsule_y", 4}}));
    EXPECT_FALSE(saved_capsule_position(Json{{"capsule_x", "12"}, {"capsule_y", 4}}));
    EXPECT_FALSE(saved_capsule_position(Json{{"capsule_x", 12}}));
    EXPECT_FALSE(saved_capsule_position(Json{{"capsule_x", nullptr}, {"capsule_y", 4}}));
    EXPECT_FALSE(saved_capsule_position(Json()));
}

// The first argument is the starter's process id and the second the present parent's. Equality
// alone is not enough: 1 and 0 are refused even when both sides match, since on POSIX a signal
// sent to process 0 reaches the caller's whole process group.
TEST(CapsuleRules, ParentIsSignalledOnlyWhileItIsStillTheStarter) {
    EXPECT_TRUE(should_signal_parent(4242, 4242));
    EXPECT_FALSE(should_signal_parent(4242, 1));    // parent died: re-parented to init
    EXPECT_FALSE(should_signal_parent(4242, 777));  // re-parented to a subreaper
    EXPECT_FALSE(should_signal_parent(1, 1));       // started by init: never signal it
    EXPECT_FALSE(should_signal_parent(0, 0));
}

TEST(CapsuleLayout, BadgeGridOfFourActionsInThePill) {
    const auto rects = badge_grid(4, W, pill_zone_top(H_PILL), pill_zone_bottom(H_PILL));
    ASSERT_EQ(rects.size(), 4u);
    EXPECT_EQ(rects[0].y, 17);
    EXPECT_EQ(rects[0].x, 40);
    // The first row runs from 40 to 290, so its centre is 165, and the lone fourth badge is
    // centred on that same point in the second row. The tolerance of 1 absorbs integer rounding.
    EXPECT_EQ(rects[2].x + rects[2].w, 290);  // the first row spans 250 px
    EXPECT_EQ(rects[3].y, 47);
    EXPECT_NEAR(rects[3].x + rects[3].w / 2.0, 165, 1);
    for (const auto& r : rects) EXPECT_EQ(r.h, BADGE_H);
}

TEST(CapsuleLayout, WideGridUnderTheCard) {
    const auto rects = badge_grid(3, W_EXPANDED, pill_zone_top(H_EXPANDED), pill_zone_bottom(H_EXPANDED));
    ASSERT_EQ(rects.size(), 3u);
    EXPECT_EQ(pill_zone_top(H_EXPANDED), 358);
    EXPECT_EQ(rects[0].w, WIDE_BADGE_W);
    EXPECT_EQ(rects[1].x - (rects[0].x + rects[0].w), WIDE_BADGE_GAP);
    // Works out to 358 + 19 + 5 = 382.
    EXPECT_EQ(rects[0].y, 358 + (68 - 30) / 2 + 5);
}

// The height is the same for 0 and 3 items, so 84 acts as a floor. The fourth item opens a second
// row and adds 20, the seventh opens a third and adds 30.
TEST(CapsuleLayout, MenuHeights) {
    EXPECT_EQ(menu_height(0), 84);
    EXPECT_EQ(menu_height(3), 84);
    EXPECT_EQ(menu_height(4), 104);
    EXPECT_EQ(menu_height(7), 134);
}

// Several phases are sampled because the bars move with it: at a level of 0.02 or below they must
// stay within the calm range, and at 0.2 each bar must be at its maximum whatever the phase.
TEST(CapsuleLayout, LevelBarsCalmWhenSilentFullWhenLoud) {
    for (double phase : {0.0, 0.7, 2.1, 4.0}) {
        for (int i = 0; i < N_BARS; ++i) {
            EXPECT_LE(bar_height(i, 0.02, phase), 12);
            EXPECT_GE(bar_height(i, 0.0, phase), BAR_MIN);
            EXPECT_EQ(bar_height(i, 0.2, phase), BAR_MAX);
        }
    }
    // Integer division: 183 / 2 gives 91.
    EXPECT_EQ(bars_left(W), (300 - 117) / 2);
}

TEST(CapsuleLayout, DotsAndControls) {
    const DotLook brightest = dot_look(0, PI / 2);
    EXPECT_EQ(brightest.grey, 255);
    EXPECT_DOUBLE_EQ(brightest.radius, 3.0);
    EXPECT_EQ(dot_look(0, -PI / 2).grey, 142);
    EXPECT_EQ(control_button_y(0, 0), 2);
    EXPECT_EQ(control_button_y(0, 1), 29);
    // Without the offset of 350 the three buttons sit at 2, 29 and 57. The gaps are 27 and 28, so
    // one fixed whole step would not reproduce them.
    EXPECT_EQ(control_button_y(350, 2), 350 + 57);
    EXPECT_EQ(finish_badge_width(10), 79);
    // Wide text stops at 180, whereas a text of 10 gives 79.
    EXPECT_EQ(finish_badge_width(400), 180);
    EXPECT_EQ(centred_label_width(W), 232);
    // Each axis is judged separately: a move of (3, -3) is about 4.2 px in a straight line and
    // still counts as a click, while 4 px along one axis does not.
    EXPECT_FALSE(exceeds_click_threshold(3, -3));
    EXPECT_TRUE(exceeds_click_threshold(0, 4));
}

// Blank lines, text that is not JSON and JSON that is not an object are dropped without stopping
// the reader. No input line says "close"; the reader queues it when the stream ends, so the
// consumer learns that nothing more will come.
TEST(CapsuleQueue, ReaderSkipsBadLinesAndEndsWithClose) {
    std::istringstream in(
        "{\"type\":\"recording\",\"label\":\"Écrivain\"}\n\n   \nnot json\n[1,2]\n"
        "  {\"type\":\"done\"}  \n");
    CapsuleMessageQueue queue;
    read_capsule_lines(in, queue);
    std::vector<std::string> types;
    while (auto m = queue.try_pop()) types.push_back(json_string(*m, "type"));
    EXPECT_EQ(types, (std::vector<std::string>{"recording", "done", "close"}));
}

// Lines of a wrapped text: nothing lost at a break (the lines end to end give the text back),
// no drawn line wider than the room unless it is one character, paths cut after a separator.
TEST(CapsuleRules, WrapLinesLosesNoCharacter) {
    // A monospaced font of 10 units a character.
    const TextWidth width = [](std::string_view t) { return 10.0 * static_cast<double>(utf8_length(t)); };
    struct Case {
        std::string text;
        double room;
        std::vector<std::string> expected;
    };
    // In the last case the room is 24 characters. "agents.yaml.corrupt-21878." needs 26, so it is
    // cut after the hyphen, at 20 characters, and the digits open the next line.
    const Case cases[] = {
        {"", 100, {}},
        {"court", 100, {"court"}},
        {"un deux trois", 60, {"un ", "deux ", "trois"}},
        {"un deux  trois", 100, {"un deux  ", "trois"}},  // the spaces stay with their line
        {"abcdefghijkl", 50, {"abcde", "fghij", "kl"}},   // no separator: between characters
        {"abc/defghij", 60, {"abc/", "defghi", "j"}},     // after the last separator that fits
        {"éééééé", 30, {"ééé", "ééé"}},                   // code points kept whole
        {"a\nb c", 100, {"a\n", "b c"}},                  // a line feed ends its line
        {"  retrait", 100, {"  retrait"}},
        {"ab", 5, {"a", "b"}},  // wider than the room: alone
        // The broken-store notice: the path and its full stop come through whole.
        {"sous agents.yaml.corrupt-21878. Pour retrouver",
         240,
         {"sous ", "agents.yaml.corrupt-", "21878. Pour retrouver"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto lines = wrap_lines(c.text, c.room, width);
        EXPECT_EQ(lines, c.expected);
        std::string joined;
        for (const auto& l : lines) {
            joined += l;
            // The room limits what drawn_line returns, not the stored line, which keeps its
            // trailing spaces or line feed. A single character is exempt, as "ab" in a room of 5
            // shows: each letter is 10 wide and cannot be cut further.
            if (utf8_length(drawn_line(l)) > 1) {
                EXPECT_LE(width(drawn_line(l)), c.room) << l;
            }
        }
        EXPECT_EQ(joined, c.text);
    }
}

}  // namespace
}  // namespace orbelo
