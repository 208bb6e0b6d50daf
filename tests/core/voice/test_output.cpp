/*
 * Checks pasting, reading the selection, popups, speech, key combos and pointer events on a fake
 * clipboard, input and shell, and then the Markdown renderer. The fake input records events as
 * strings such as down:v and passes them to an on_event hook. In that hook a test plays the
 * focused application, reading or changing the clipboard in the middle of a chord. Afterwards the
 * tests compare the recorded events in exact order and check what is left on the clipboard. Speech
 * and the focused window go through callbacks into fixture fields, guarded by mutexes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "base/threads.hpp"
#include "core/voice/markdown.hpp"
#include "core/voice/output.hpp"
#include "fake_desktop.hpp"
#include "support/wait.hpp"

using namespace orbelo;
using namespace orbelo::test;
using platform::ClipboardContents;
using Strings = std::vector<std::string>;

namespace {

// Upper bound for waiting on speech. A passing test goes on as soon as the event is set.
constexpr std::chrono::seconds WAIT{10};

// Zeroes the delays through a list of pointers to the fields. A delay missing from this list keeps
// its default, and the tests would then wait it out in real time.
OutputTimings instant() {
    OutputTimings t;
    for (auto* ms : {&t.modifier_release_settle, &t.modifier_to_key_gap, &t.clipboard_write_settle_fallback,
                     &t.clipboard_verify_timeout, &t.clipboard_verify_poll, &t.paste_consume_delay,
                     &t.selection_key_pause, &t.selection_settle, &t.selection_copy_wait, &t.selection_copy_wait_mac})
        *ms = std::chrono::milliseconds(0);
    return t;
}

ClipboardContents image_and_text() {
    ClipboardContents c;
    c.items.push_back({"text/plain;charset=utf-8", "avant", "", 8});
    // The length is given because the data holds a zero byte: built from the bare literal, the
    // string would stop after 4 bytes instead of 7.
    c.items.push_back({"image/png", std::string("\x89PNG\0\1\2", 7), "image/png", 8});
    return c;
}

// Compares format and data item by item, so the order of items counts. The other members of an
// item are not compared.
bool same(const ClipboardContents& a, const ClipboardContents& b) {
    if (a.items.size() != b.items.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (a.items[i].format != b.items[i].format || a.items[i].data != b.items[i].data) return false;
    return true;
}

class OutputTest : public ::testing::Test {
protected:
    void SetUp() override { install_shell(shell_); }
    // Takes the fixture's shell out again, so that code run after this test does not reach it.
    void TearDown() override { install_shell(nullptr); }

    // The module is built on the fixture's clipboard and input, and its callbacks capture this, so
    // it must not outlive the fixture. Tests that use make() declare the module as a local
    // variable, which ensures that.
    OutputModule make(platform::System system = platform::System::linux) {
        OutputOptions options;
        options.system = system;
        options.timings = instant();
        // Speech can run on another thread. The text is stored before the event is set, so a test
        // that has waited for the event and then takes the mutex reads the finished text.
        options.speak = [this](const std::string& text) {
            std::lock_guard lock(spoken_mutex_);
            spoken_ = text;
            spoken_event_.set();
            return Status{};
        };
        // Reports what focus() set last. Until a test calls focus(), the names are empty and the
        // ordinary Control chords apply.
        options.front_window = [this] {
            std::lock_guard lock(front_mutex_);
            return front_;
        };
        return OutputModule(clipboard_, input_, options);
    }
    void focus(std::string app, std::string instance) {
        std::lock_guard lock(front_mutex_);
        front_ = {"", std::move(app), std::move(instance)};
    }

    FakeClipboard clipboard_;
    FakeInput input_;
    std::mutex front_mutex_;
    platform::FrontWindow front_;
    std::shared_ptr<FakeShell> shell_ = std::make_shared<FakeShell>();
    std::mutex spoken_mutex_;
    std::string spoken_;
    Event spoken_event_;
};

}  // namespace

// The hook looks at the clipboard when v goes down, because that is when an application would read
// it: the text must be in place before the key. Modifiers are released first, since a key the user
// still holds would change the chord. Afterwards the image has to come back as well as the text.
TEST_F(OutputTest, PastePutsTheTextThenGivesBackWholeClipboard) {
    auto output = make();
    clipboard_.set_contents(image_and_text());
    std::string at_paste;
    input_.on_event = [&](const std::string& e) {
        if (e == "down:v") at_paste = clipboard_.text();
    };
    EXPECT_TRUE(output.paste_text("Bonjour é àç"));
    EXPECT_EQ(at_paste, "Bonjour é àç");
    EXPECT_EQ(input_.events(), (Strings{"release_modifiers", "down:ctrl", "down:v", "up:v", "up:ctrl"}));
    EXPECT_TRUE(same(clipboard_.contents(), image_and_text()));
}

// The chord follows the focused window's WM_CLASS: terminals read Control+V as a literal ^V;
// xterm and urxvt paste only the primary selection, which gets the text as well.
TEST_F(OutputTest, PasteChordFollowsTheFocusedWindowClass) {
    // In each chord the keys come up in the reverse order of going down, so the modifiers are held
    // for the whole of the main key's press.
    const Strings ctrl_v = {"release_modifiers", "down:ctrl", "down:v", "up:v", "up:ctrl"};
    const Strings ctrl_shift_v = {"release_modifiers", "down:ctrl", "down:shift", "down:v", "up:v",
                                  "up:shift",          "up:ctrl"};
    const Strings shift_insert = {"release_modifiers", "down:shift", "down:insert", "up:insert", "up:shift"};
    struct Case {
        std::string app, instance;
        Strings keys;
        // Whether the pasted text must also be found in the primary selection afterwards.
        bool primary;
    } cases[] = {
        {"XTerm", "xterm", shift_insert, true},
        {"UXTerm", "uxterm", shift_insert, true},
        {"URxvt", "urxvt", shift_insert, true},
        {"Gnome-terminal", "gnome-terminal-server", ctrl_shift_v, false},
        {"konsole", "konsole", ctrl_shift_v, false},
        {"Xfce4-terminal", "xfce4-terminal", ctrl_shift_v, false},
        {"kitty", "kitty", ctrl_shift_v, false},
        {"Alacritty", "Alacritty", ctrl_shift_v, false},
        {"st-256color", "st-256color", ctrl_shift_v, false},
        {"mlterm", "mlterm", shift_insert, true},
        {"Lxterminal", "lxterminal", ctrl_shift_v, false},
        {"org.wezfurlong.wezterm", "org.wezfurlong.wezterm", ctrl_shift_v, false},
        // The instance alone names it (class unset by the program).
        {"", "kitty", ctrl_shift_v, false},
        {"firefox", "Navigator", ctrl_v, false},
        {"Gedit", "gedit", ctrl_v, false},
        // A name that only contains a terminal's is no terminal.
        {"MyXTermNotes", "notes", ctrl_v, false},
        {"", "", ctrl_v, false},
    };
    auto output = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app + " / " + c.instance);
        focus(c.app, c.instance);
        input_.clear();
        // Emptied for each case, so that text left by an earlier terminal cannot pass for this
        // one's.
        clipboard_.write_primary("");
        clipboard_.set_text("avant");
        EXPECT_TRUE(output.paste_text("ls -la ~/été"));
        EXPECT_EQ(input_.events(), c.keys);
        EXPECT_EQ(clipboard_.primary(), c.primary ? "ls -la ~/été" : "");
        EXPECT_EQ(clipboard_.text(), "avant");
    }
    // Elsewhere than X11 the class is not asked: Control+V (macOS: its own chord).
    auto windows = make(platform::System::windows);
    // XTerm is focused on purpose: under Linux this class would give Shift+Insert, so a plain
    // Control+V shows that the class was ignored.
    focus("XTerm", "xterm");
    input_.clear();
    EXPECT_TRUE(windows.paste_text("dir"));
    EXPECT_EQ(input_.events(), ctrl_v);
}

TEST_F(OutputTest, PasteFailsWithoutTouchingTheUserClipboard) {
    auto output = make();
    // Empty text is refused before any event is sent, even the release of modifiers.
    EXPECT_FALSE(output.paste_text(""));
    EXPECT_TRUE(input_.events().empty());

    clipboard_.set_contents(image_and_text());
    clipboard_.fail_writes = true;
    EXPECT_FALSE(output.paste_text("texte"));
    EXPECT_TRUE(same(clipboard_.contents(), image_and_text()));
    // With the write refused, the clipboard still holds the user's own content, and sending the
    // chord would paste that into the window.
    for (const auto& e : input_.events()) EXPECT_NE(e, "down:v");

    // A chord that cannot be sent: false, and the clipboard comes back.
    clipboard_.fail_writes = false;
    input_.fail_key = "v";
    EXPECT_FALSE(output.paste_text("texte"));
    EXPECT_TRUE(same(clipboard_.contents(), image_and_text()));
    // Control was already down when v failed. It must come up again, or the user's next keys would
    // be read as shortcuts.
    EXPECT_EQ(input_.events().back(), "up:ctrl");
}

// Text B arrives while A is being pasted. It is refused as a paste and copied instead, but only
// after A has put "avant" back. A copy made sooner would be overwritten by that restore, and B
// would be lost. The final clipboard therefore holds B and not "avant".
TEST_F(OutputTest, ALosingPasteIsCopiedAfterTheWinnerRestoredTheClipboard) {
    auto output = make();
    clipboard_.set_text("avant");
    Event loser_wrote;
    std::vector<std::pair<std::string, std::string>> notices;
    std::thread loser;
    std::string pasted;
    input_.on_event = [&](const std::string& e) {
        // Starts the second thread once only: assigning to a std::thread that is still joinable
        // ends the program.
        if (e != "down:v" || loser.joinable()) return;
        pasted = clipboard_.text();
        loser = std::thread([&] {
            output.handle_output("B", OUTPUT_MODE_PASTE,
                                 [&](const std::string& t, const std::string& m) { notices.emplace_back(t, m); });
            loser_wrote.set();
        });
        // The loser's copy waits for the clipboard lock: it cannot land during this paste.
        EXPECT_TRUE(test::wait_until([&] { return output.clipboard_waiters() == 1; }));
        EXPECT_FALSE(loser_wrote.is_set());
    };
    EXPECT_TRUE(output.paste_text("A"));
    ASSERT_TRUE(loser.joinable());
    // Joined before notices is read, because the other thread fills it without a lock.
    loser.join();
    EXPECT_EQ(pasted, "A");
    EXPECT_EQ(clipboard_.text(), "B");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0],
              (std::pair<std::string, std::string>{"⚠️ Paste échoué", "Copié dans le presse-papier"}));
}

// The fake application copies only if the system's own modifier went down before c: Command on
// macOS, Control on Linux. Its copy replaces the whole clipboard, image included, so the final
// comparison shows a real restore. No front_window callback is given, and the capture must work
// without it.
TEST_F(OutputTest, SelectionCaptureReadsTheCopyAndRestores) {
    for (auto system : {platform::System::linux, platform::System::macos}) {
        FakeInput input;
        clipboard_.set_contents(image_and_text());
        const std::string chord = system == platform::System::macos ? "down:command" : "down:ctrl";
        bool modifier = false;
        input.on_event = [&](const std::string& e) {
            if (e == chord) modifier = true;
            if (e == "down:c" && modifier) clipboard_.set_text("la sélection");
        };
        OutputOptions options;
        options.system = system;
        options.timings = instant();
        OutputModule output(clipboard_, input, options);
        EXPECT_EQ(output.get_selected_text(), "la sélection");
        EXPECT_TRUE(same(clipboard_.contents(), image_and_text()));
    }
}

// The copy follows the focused window's WM_CLASS as the paste does. A terminal takes Control+C
// for an interrupt and copies on Control+Shift+C; xterm and its kin take every Control chord,
// Shift or not, for the program, and have their primary selection read with no key at all.
TEST_F(OutputTest, SelectionCopyFollowsTheFocusedWindowClass) {
    const Strings ctrl_c = {"release_modifiers", "down:ctrl", "down:c", "up:c", "up:ctrl"};
    const Strings ctrl_shift_c = {"release_modifiers", "down:ctrl", "down:shift", "down:c", "up:c",
                                  "up:shift",          "up:ctrl"};
    // How the focused window answers a copy: ordinary ones on Control+C, terminals on
    // Control+Shift+C, and primary terminals on no chord at all.
    enum class Kind { ordinary, terminal, primary_terminal };
    struct Case {
        std::string app, instance;
        Kind kind;
        Strings keys;
    } cases[] = {
        {"XTerm", "xterm", Kind::primary_terminal, {}},
        {"UXTerm", "uxterm", Kind::primary_terminal, {}},
        {"URxvt", "urxvt", Kind::primary_terminal, {}},
        {"mlterm", "mlterm", Kind::primary_terminal, {}},
        {"st-256color", "st-256color", Kind::terminal, ctrl_shift_c},
        {"Lxterminal", "lxterminal", Kind::terminal, ctrl_shift_c},
        {"Gnome-terminal", "gnome-terminal-server", Kind::terminal, ctrl_shift_c},
        {"", "kitty", Kind::terminal, ctrl_shift_c},
        {"Gedit", "gedit", Kind::ordinary, ctrl_c},
        {"firefox", "Navigator", Kind::ordinary, ctrl_c},
        {"", "", Kind::ordinary, ctrl_c},
    };
    auto output = make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.app + " / " + c.instance);
        focus(c.app, c.instance);
        input_.clear();
        clipboard_.set_contents(image_and_text());
        // Makes the text the fake's current selection. For xterm and its kin this is the only
        // source, since they expect no key events.
        clipboard_.select("mot choisi");
        // The focused window as it reads keys: a terminal's program is interrupted by any
        // Control+C it is sent; its own copy chord puts the selection on the clipboard.
        bool ctrl = false, shift = false, interrupted = false;
        input_.on_event = [&](const std::string& e) {
            if (e == "down:ctrl" || e == "up:ctrl") ctrl = e == "down:ctrl";
            if (e == "down:shift" || e == "up:shift") shift = e == "down:shift";
            if (e != "down:c" || !ctrl) return;
            // For Gedit, Control without Shift copies. For kitty, Shift must be down too. For
            // XTerm the expression is false either way, so any Control+C there counts as an
            // interrupt.
            const bool copies = c.kind == Kind::ordinary ? !shift : c.kind == Kind::terminal && shift;
            if (copies)
                clipboard_.set_text("mot choisi");
            else
                interrupted = true;
        };
        EXPECT_EQ(output.get_selected_text(), "mot choisi");
        EXPECT_EQ(input_.events(), c.keys);
        EXPECT_FALSE(interrupted);
        EXPECT_TRUE(same(clipboard_.contents(), image_and_text()));
    }
    // The hook refers to variables local to the loop body, which are gone by now, so it must be
    // removed before the next key event.
    input_.on_event = nullptr;

    // The primary selection that a paste into xterm left is the paste's text, not a selection.
    focus("XTerm", "xterm");
    ASSERT_TRUE(output.paste_text("texte dicté"));
    input_.clear();
    EXPECT_EQ(output.get_selected_text(), "");
    EXPECT_TRUE(input_.events().empty());

    // Elsewhere than X11 the class is not asked: Control+C (macOS: Command+C).
    auto windows = make(platform::System::windows);
    input_.clear();
    // XTerm is still focused, yet the Control+C chord is sent. Nothing answers it, so the
    // clipboard does not change and the result is empty.
    EXPECT_EQ(windows.get_selected_text(), "");
    EXPECT_EQ(input_.events(), ctrl_c);
}

// The chord is sent but no copy follows. The result must be empty and not "avant", which was on
// the clipboard all along.
TEST_F(OutputTest, SelectionCaptureWithNothingSelectedIsEmpty) {
    auto output = make();
    clipboard_.set_contents(image_and_text());
    EXPECT_EQ(output.get_selected_text(), "");
    EXPECT_TRUE(same(clipboard_.contents(), image_and_text()));
    EXPECT_EQ(input_.events(), (Strings{"release_modifiers", "down:ctrl", "down:c", "up:c", "up:ctrl"}));
}

// With the capsule refusing delivery, the whole answer goes to the clipboard unchanged, leading
// spaces included. The notification quotes only the first line, trimmed and cut: two spaces and
// 100 x become 80 x.
TEST_F(OutputTest, PopupFallsBackToANotificationWithTheFirstLine) {
    auto output = make();
    shell_->capsule_.deliver = false;
    const std::string answer = "  " + std::string(100, 'x') + "\nsuite de la réponse";
    ASSERT_TRUE(output.show_popup(answer, "Agent", "pied"));
    EXPECT_EQ(clipboard_.text(), answer);
    ASSERT_EQ(shell_->notifications.size(), 1u);
    EXPECT_EQ(shell_->notifications[0].first, "Agent");
    EXPECT_EQ(shell_->notifications[0].second,
              "Réponse copiée dans le presse-papier (capsule indisponible) — " + std::string(80, 'x'));

    // A capsule that throws is handled like one that refuses. Blank text has no line to quote, so
    // the dash and the excerpt are left out, and an empty title becomes "Orbelo".
    shell_->capsule_.throws = true;
    output.show_popup(" \n ", "");
    EXPECT_EQ(
        shell_->notifications.back(),
        (std::pair<std::string, std::string>{"Orbelo", "Réponse copiée dans le presse-papier (capsule indisponible)"}));
}

TEST_F(OutputTest, HandleOutputModesFooterAndOneShotCallback) {
    auto output = make();
    std::vector<std::string> delivered;
    // The callback is used up by its first delivery. Its exception must not stop the answer from
    // reaching the capsule, the clipboard and speech.
    output.set_result_callback([&](const std::string& t) {
        delivered.push_back(t);
        throw std::runtime_error("ignored");
    });
    output.handle_output("Réponse", "capsule", {}, true, "Agent X");
    ASSERT_EQ(shell_->capsule_.responses.size(), 1u);
    // The footer is added for the capsule alone, as an italic Markdown line. The clipboard, the
    // speech and the callback get the bare answer.
    EXPECT_EQ(shell_->capsule_.responses[0], (std::pair<std::string, std::string>{"Orbelo", "Réponse\n\n*Agent X*"}));
    EXPECT_EQ(clipboard_.text(), "Réponse");
    ASSERT_TRUE(spoken_event_.wait_for(WAIT));
    {
        std::lock_guard lock(spoken_mutex_);
        EXPECT_EQ(spoken_, "Réponse");
    }

    std::string pasted;
    input_.on_event = [&](const std::string& e) {
        if (e == "down:v") pasted = clipboard_.text();
    };
    output.handle_output("Collé", "paste", {}, false, "Agent X");
    EXPECT_EQ(pasted, "Collé");
    // "Collé" is absent because the first answer consumed the callback, and nothing had registered
    // a new one.
    EXPECT_EQ(delivered, (Strings{"Réponse"}));

    output.set_result_callback([&](const std::string& t) { delivered.push_back(t); });
    // Empty text is not delivered. The callback is then cleared, so "après" does not reach it
    // either.
    output.handle_output("", "capsule");
    output.clear_result_callback();
    // An unknown mode is treated like the capsule.
    output.handle_output("après", "autre");
    EXPECT_EQ(delivered, (Strings{"Réponse"}));
    EXPECT_EQ(shell_->capsule_.responses.back().second, "après");
}

// The limit counts characters, not bytes. Each é takes 2 bytes in UTF-8, so 600 of them make 1200
// bytes and the first 500 make 1000. A cut at 500 bytes would leave only 250 letters.
TEST_F(OutputTest, SpeechIsCutTo500Characters) {
    auto output = make();
    std::string long_text;
    for (int i = 0; i < 600; ++i) long_text += "é";
    output.speak_text(long_text);
    ASSERT_TRUE(spoken_event_.wait_for(WAIT));
    std::lock_guard lock(spoken_mutex_);
    EXPECT_EQ(spoken_, long_text.substr(0, 1000));
}

// Blanks around names are ignored, and return and esc become enter and escape. On macOS, ctrl
// turns into command, except that ctrl+shift+left uses alt, and home becomes command+left. The
// match is on the exact spelling: "Home" passes through unchanged.
TEST_F(OutputTest, KeyPressCombos) {
    struct Case {
        platform::System system;
        std::string combo;
        Strings events;
    };
    using S = platform::System;
    const std::vector<Case> cases = {
        {S::linux, "cmd+return", {"down:command", "down:enter", "up:enter", "up:command"}},
        {S::linux,
         " ctrl + shift + esc ",
         {"down:ctrl", "down:shift", "down:escape", "up:escape", "up:shift", "up:ctrl"}},
        {S::linux, "ctrl+c", {"down:ctrl", "down:c", "up:c", "up:ctrl"}},
        {S::linux, "home", {"down:home", "up:home"}},
        {S::macos, "ctrl+c", {"down:command", "down:c", "up:c", "up:command"}},
        {S::macos, "home", {"down:command", "down:left", "up:left", "up:command"}},
        {S::macos, "ctrl+shift+left", {"down:alt", "down:shift", "down:left", "up:left", "up:shift", "up:alt"}},
        {S::macos, "Home", {"down:Home", "up:Home"}},
    };
    for (const auto& c : cases) {
        // A new input for each combo, so the recorded events belong to that case alone.
        FakeInput input;
        OutputOptions options;
        options.system = c.system;
        OutputModule output(clipboard_, input, options);
        EXPECT_TRUE(output.key_press(c.combo)) << c.combo;
        EXPECT_EQ(input.events(), c.events) << c.combo;
    }
}

TEST_F(OutputTest, KeyPressErrorsAndNoKeyLeftDown) {
    auto output = make();
    auto empty = output.key_press("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Combo vide");
    EXPECT_EQ(empty.error().kind, ErrorKind::invalid_input);
    // Only separators and blanks are left, so there is no key to press. The message quotes the
    // combo as it was given.
    auto pluses = output.key_press("+ + +");
    ASSERT_FALSE(pluses);
    EXPECT_EQ(pluses.error().message, "Combo invalide: '+ + +'");
    EXPECT_TRUE(input_.events().empty());

    input_.fail_key = "nope";
    EXPECT_FALSE(output.key_press("ctrl+shift+nope"));
    // The failing key leaves no event, and both modifiers already down are released, the last
    // pressed first.
    EXPECT_EQ(input_.events(), (Strings{"down:ctrl", "down:shift", "up:shift", "up:ctrl"}));
}

// Fractions are cut toward zero: 3.9 and -2.7 give 3 and -2, where rounding would give 4 and -3.
// Scrolling also changes sign, so 2.5 becomes -2 and -1.2 becomes 1. A double click is two full
// press and release pairs, and the unknown button "milieu" acts as left.
TEST_F(OutputTest, PointerEvents) {
    auto output = make();
    ASSERT_TRUE(output.move_relative(3.9, -2.7));
    ASSERT_TRUE(output.click("right"));
    ASSERT_TRUE(output.click("double"));
    ASSERT_TRUE(output.click("milieu"));
    ASSERT_TRUE(output.scroll(2.5));
    ASSERT_TRUE(output.scroll(-1.2));
    EXPECT_EQ(input_.events(),
              (Strings{"move:3,-2", "press:right", "release:right", "press:left", "release:left", "press:left",
                       "release:left", "press:left", "release:left", "scroll:-2", "scroll:1"}));
    // NaN and infinity have no integer value, and converting them would be undefined behaviour, so
    // both calls must fail.
    EXPECT_FALSE(output.move_relative(std::nan(""), 1));
    EXPECT_FALSE(output.scroll(INFINITY));
}

// Raw HTML comes out as visible text, whether inline or as a block, and a single line break
// becomes a br tag. A javascript: link keeps its label but gets an empty address. The comparison
// is exact, down to the newline after each paragraph.
TEST(Markdown, RendersSafely) {
    struct Case {
        std::string input;
        std::string html;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
        {"a <b onclick=\"x()\">gras</b>", "<p>a &lt;b onclick=&quot;x()&quot;&gt;gras&lt;/b&gt;</p>\n"},
        {"ligne 1\nligne 2", "<p>ligne 1<br />\nligne 2</p>\n"},
        {"<div>\nx\n</div>", "<p>&lt;div&gt;<br />\nx<br />\n&lt;/div&gt;</p>\n"},
        {"**gras** et `code`", "<p><strong>gras</strong> et <code>code</code></p>\n"},
        {"[lien](javascript:alert(1))", "<p><a href=\"\">lien</a></p>\n"},
        // Balanced parentheses belong to the address.
        {"[Paris](https://fr.wikipedia.org/wiki/Paris_(France))",
         "<p><a href=\"https://fr.wikipedia.org/wiki/Paris_(France)\">Paris</a></p>\n"},
        {"![carte](https://x.org/carte_(1).png)", "<p><img src=\"https://x.org/carte_(1).png\" alt=\"carte\" /></p>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render_markdown(c.input), c.html) << c.input;
}
