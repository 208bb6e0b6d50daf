/*
 * Checks how keys become characters and how the active keyboard layout is recognised, with a fake
 * in place of the native look-ups. The first tests compare the static tables with each other and
 * with known layouts. The translation tests then build a KeyboardLayout over FakeLayoutOs, set the
 * fake's answers and see when the system's answer wins, when a static table takes over and when no
 * character comes back. The detection tests follow the same path from the system's own identifier
 * down to a guess made from a few keys. Since a KeyboardLayout remembers primed keys, missing
 * look-ups and the detected layout, the order of calls inside a test matters.
 */
#include "core/session/keyboard_layouts.hpp"

#include <gtest/gtest.h>

#include <map>

namespace orbelo {
namespace {

using platform::KeySystem;

// Answers as the native look-ups would; counts the questions.
class FakeLayoutOs final : public platform::KeyboardLayoutOs {
public:
    std::map<int, std::string> mac_strings;
    std::map<int, std::uint32_t> win_answers;
    // Makes only the two key look-ups fail. The detection look-ups fail on their own whenever
    // source or layout is unset.
    bool unavailable = false;
    std::optional<platform::InputSourceInfo> source;
    std::optional<std::uint32_t> layout;
    int asked = 0;
    int resets = 0;

    // Counts the question before the failure check, so a failed look-up counts too. An unknown
    // keycode is a success with an empty string, which the layout treats differently from a
    // failure.
    Result<std::string> mac_key_string(int keycode) override {
        ++asked;
        if (unavailable) return fail(ErrorKind::unavailable, "absent", "no Quartz");
        auto it = mac_strings.find(keycode);
        return it == mac_strings.end() ? std::string() : it->second;
    }
    // A key with no entry answers 0, the value for "no character", and not an error.
    Result<std::uint32_t> windows_map_vk(int vk) override {
        ++asked;
        if (unavailable) return fail(ErrorKind::unavailable, "absent", "no user32");
        auto it = win_answers.find(vk);
        return it == win_answers.end() ? 0u : it->second;
    }
    Result<platform::InputSourceInfo> mac_input_source() override {
        if (!source) return fail(ErrorKind::unavailable, "absent", "no TIS");
        return *source;
    }
    Result<std::uint32_t> windows_keyboard_layout() override {
        if (!layout) return fail(ErrorKind::unavailable, "absent", "no user32");
        return *layout;
    }
    void reset_loaded() override { ++resets; }
};

// Linux has no browser code table, so the result is an empty map and not an error.
TEST(LayoutTables, BrowserCodesMatchTheStaticCharacters) {
    EXPECT_TRUE(get_code_to_vk_table("linux").empty());
    const auto mac = get_code_to_vk_table("darwin");
    const auto win = get_code_to_vk_table("win32");
    EXPECT_EQ(mac.at("KeyA"), 0);
    EXPECT_EQ(mac.at("KeyQ"), 12);
    EXPECT_EQ(mac.at("Backquote"), 50);
    EXPECT_EQ(win.at("KeyZ"), 90);
    EXPECT_EQ(win.at("IntlBackslash"), 226);
    EXPECT_FALSE(mac.count("IntlBackslash"));
    // Every browser code leads to the key that types its QWERTY character.
    const auto qwerty = get_static_layout_map("qwerty");
    // at() throws on a missing key, so a code without a character in either table fails the test
    // instead of being skipped.
    for (const auto& [code, vk] : mac) EXPECT_EQ(mac_keycode_chars().at(vk), qwerty.at(code)) << code;
    for (const auto& [code, vk] : win) {
        // The mac table has no entry for this code, and the Windows one is left out of the QWERTY
        // comparison.
        if (code == "IntlBackslash") continue;
        EXPECT_EQ(static_key_char(KeySystem::windows, vk), qwerty.at(code)) << code;
    }
}

// Codes name a physical position by its QWERTY letter, so "KeyQ" on AZERTY types "a" and "KeyM"
// types a comma.
TEST(LayoutTables, FamilyMaps) {
    const auto azerty = get_static_layout_map("azerty");
    EXPECT_EQ(azerty.at("KeyQ"), "a");
    EXPECT_EQ(azerty.at("KeyA"), "q");
    EXPECT_EQ(azerty.at("KeyM"), ",");
    EXPECT_EQ(azerty.at("Digit2"), "é");
    EXPECT_EQ(azerty.at("Digit3"), "\"");
    EXPECT_EQ(azerty.at("Backquote"), "`");
    EXPECT_EQ(get_static_layout_map("qwertz").at("KeyY"), "z");
    EXPECT_EQ(get_static_layout_map("dvorak").at("KeyE"), ".");
    EXPECT_EQ(get_static_layout_map("dvorak").at("Digit5"), "5");
    // A family without a table of its own gets the QWERTY map.
    for (const char* other : {"colemak", ""}) EXPECT_EQ(get_static_layout_map(other), get_static_layout_map("qwerty"));

    // Changing the caller's map must not reach what the next call returns.
    auto copy = get_static_layout_map("azerty");
    copy["KeyQ"] = "changé";
    EXPECT_EQ(get_static_layout_map("azerty").at("KeyQ"), "a");
}

// An identifier can hold two family names: "Dvorak-QWERTY" must give dvorak.
TEST(LayoutDetection, FamilyFromInputSourceId) {
    const std::pair<const char*, const char*> cases[] = {
        {"com.apple.keylayout.French", "azerty"},
        {"com.apple.keylayout.Belgian", "azerty"},
        {"com.apple.keylayout.SwissGerman", "qwertz"},
        {"com.apple.keylayout.Austrian", "qwertz"},
        {"com.apple.keylayout.Dvorak-QWERTY", "dvorak"},
        {"com.apple.keylayout.US", "qwerty"},
        {"", "qwerty"},
    };
    for (auto [id, family] : cases) EXPECT_EQ(family_from_input_source_id(id), family) << id;
}

// Only the low 16 bits of the value choose the language, so 0x040C040C gives "0x040C", French. A
// language without a known name, such as 0x0411, is named after its number and counts as qwerty.
TEST(LayoutDetection, WindowsLanguageIds) {
    struct Case {
        std::uint32_t lang;
        KeyboardLayoutInfo info;
    };
    const Case cases[] = {
        {0x080C, {"0x080C", "French", "azerty"}},     {0x040C, {"0x040C", "French", "azerty"}},
        {0x0C0A, {"0x0C0A", "Spanish", "qwerty"}},    {0x0407, {"0x0407", "German", "qwertz"}},
        {0x0409, {"0x0409", "English", "qwerty"}},    {0x0411, {"0x0411", "Layout 0x0411", "qwerty"}},
        {0x040C040C, {"0x040C", "French", "azerty"}},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_layout_info(c.lang), c.info) << c.lang;
}

TEST(LayoutTranslation, MacAsksTheSystemThenFallsBack) {
    FakeLayoutOs os;
    // The fake answers in capitals and like an AZERTY keyboard, so a lower-case "q" for keycode 0
    // shows that the system was asked, as the static table holds "a" there.
    os.mac_strings = {{0, "Q"}, {12, "A"}, {46, "\x01"}};
    KeyboardLayout layout(os, KeySystem::mac);
    EXPECT_EQ(layout.vk_to_char(0), "q");
    EXPECT_EQ(layout.vk_to_char(12), "a");
    EXPECT_EQ(layout.vk_to_char(46), "m");  // control character: static table
    EXPECT_EQ(layout.vk_to_char(13), "w");  // empty answer: static table
    EXPECT_EQ(layout.vk_to_char(200), std::nullopt);

    // The map still holds "Q" for keycode 0, so the "a" below can only come from the static table.
    os.unavailable = true;
    EXPECT_EQ(layout.vk_to_char(0), "a");
    // Read after the first failed look-up. That one may ask; the next key must leave the count
    // alone.
    const int asked = os.asked;
    EXPECT_EQ(layout.vk_to_char(12), "q");
    EXPECT_EQ(os.asked, asked);  // not asked again once missing
}

TEST(LayoutTranslation, WindowsRules) {
    FakeLayoutOs os;
    // The high bit of 0x8000005E marks a dead key and the rest, 0x5E, is the character "^". The
    // answer 9 is a control character, and the static table has nothing for that key either.
    os.win_answers = {{65, 'A'}, {186, 0xF9}, {219, 0x8000005E}, {9, 9}};
    KeyboardLayout layout(os, KeySystem::windows);
    EXPECT_EQ(layout.vk_to_char(65), "a");
    EXPECT_EQ(layout.vk_to_char(186), "ù");
    EXPECT_EQ(layout.vk_to_char(219), "^");  // dead key: its own character
    EXPECT_EQ(layout.vk_to_char(9), std::nullopt);
    EXPECT_EQ(layout.vk_to_char(190), ".");  // the system gave 0
    EXPECT_EQ(layout.vk_to_char(52), "4");
    os.unavailable = true;
    FakeLayoutOs missing;
    missing.unavailable = true;
    KeyboardLayout fallback(missing, KeySystem::windows);
    EXPECT_EQ(fallback.vk_to_char(186), ";");
    EXPECT_EQ(fallback.vk_to_char(70), "f");
}

// Windows codes and mac keycodes are both tried here: 65 gives "a" from the Windows table and 12
// gives "q" from the mac one. The system is not asked at all.
TEST(LayoutTranslation, OtherSystemsUseBothStaticTables) {
    FakeLayoutOs os;
    KeyboardLayout layout(os, KeySystem::other);
    EXPECT_EQ(layout.vk_to_char(65), "a");
    EXPECT_EQ(layout.vk_to_char(226), "<");
    EXPECT_EQ(layout.vk_to_char(12), "q");
    EXPECT_EQ(layout.vk_to_char(500), std::nullopt);
    EXPECT_EQ(os.asked, 0);
}

TEST(LayoutTranslation, PrimedAnswersAreKeptUncachedOnesAskedEachTime) {
    FakeLayoutOs os;
    os.mac_strings = {{0, "q"}};
    KeyboardLayout layout(os, KeySystem::mac);
    layout.prime_vk_cache();
    // Changed after priming, so "q" for key 0 comes from the cache while 99 is looked up live.
    os.mac_strings = {{0, "z"}, {99, "x"}};
    EXPECT_EQ(layout.vk_to_char(0), "q");
    EXPECT_EQ(layout.vk_to_char(99), "x");
    os.mac_strings.clear();
    // The earlier "x" was not stored by the look-up, so the emptied fake now gives nothing.
    EXPECT_EQ(layout.vk_to_char(99), std::nullopt);

    layout.prime_vk_cache(std::vector<int>{5});
    EXPECT_EQ(layout.vk_to_char(0), "a");  // cache replaced whole: asked again
}

TEST(LayoutDetection, PerSystem) {
    {
        FakeLayoutOs os;
        KeyboardLayout layout(os, KeySystem::other);
        EXPECT_EQ(layout.detect_layout(), (KeyboardLayoutInfo{"heuristic", "QWERTY (heuristic)", "qwerty"}));
    }
    {
        FakeLayoutOs os;
        os.source = platform::InputSourceInfo{"com.apple.keylayout.French", "Français"};
        KeyboardLayout layout(os, KeySystem::mac);
        EXPECT_EQ(layout.detect_layout(), (KeyboardLayoutInfo{"com.apple.keylayout.French", "Français", "azerty"}));
        // The first detection is remembered, so a later change of input source goes unseen by this
        // object.
        os.source = platform::InputSourceInfo{"com.apple.keylayout.US", "U.S."};
        EXPECT_EQ(layout.detect_layout().family, "azerty");  // kept for the process
    }
    {
        FakeLayoutOs os;
        // No input source is set, so detection falls back to guessing from keys: "a" on keycode 12
        // and "q" on 0 point to AZERTY.
        os.mac_strings = {{12, "a"}, {0, "q"}};
        KeyboardLayout layout(os, KeySystem::mac);
        EXPECT_EQ(layout.detect_layout(), (KeyboardLayoutInfo{"heuristic", "French (heuristic)", "azerty"}));
        EXPECT_EQ(os.resets, 1);
    }
    {
        FakeLayoutOs os;
        os.layout = 0x080C080Cu;
        KeyboardLayout layout(os, KeySystem::windows);
        EXPECT_EQ(layout.detect_layout(), (KeyboardLayoutInfo{"0x080C", "French", "azerty"}));
    }
    {
        FakeLayoutOs os;
        os.win_answers = {{65, 'Q'}, {81, 'A'}};
        KeyboardLayout layout(os, KeySystem::windows);
        EXPECT_EQ(layout.detect_layout().name, "French (heuristic)");
    }
    // An exception in the look-up must not escape the heuristic. It ends as "Unknown" with the
    // qwerty family, as do answers that fit no layout.
    EXPECT_EQ(mac_heuristic([](int) -> std::optional<std::string> { throw std::runtime_error("x"); }),
              (KeyboardLayoutInfo{"unknown", "Unknown", "qwerty"}));
    EXPECT_EQ(windows_heuristic([](int) -> std::optional<std::string> { return "z"; }),
              (KeyboardLayoutInfo{"unknown", "Unknown", "qwerty"}));
}

}  // namespace
}  // namespace orbelo
