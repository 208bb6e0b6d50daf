/*
 * Checks how a multiple-choice question is put to the user and how the reply becomes an option id.
 * The macOS tests run the dialog against a shell script that takes the place of osascript: it
 * plays back prepared replies and keeps the AppleScript it was given. The window tests need an X
 * display: the question blocks on a second thread while the test finds the window and presses
 * keys. Each future is collected before the next question is asked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "base/files.hpp"
#include "base/process.hpp"
#include "support/prerequisite.hpp"
#include "support/question_window.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "ui/choice_dialog.hpp"

using namespace orbelo;

namespace {

// A fake osascript: records its script, answers the next line of a reply file with its exit code.
class FakeOsascript {
public:
    FakeOsascript() {
        script_ = dir_.path() / "osascript";
        // $2 is the script text, since the call has the form osascript -e script. Counting the
        // separators after the append gives the number of this call, and that number picks the
        // reply line. The reply is cut at its first bar: "0|Autre" prints Autre and exits with 0,
        // "1|" prints an empty line and exits with 1.
        std::ofstream(script_) << "#!/bin/sh\n"
                                  "printf '%s\\n=====\\n' \"$2\" >> \"" +
                                      (dir_.path() / "calls").string() +
                                      "\"\n"
                                      "n=$(grep -c '^=====$' \"" +
                                      (dir_.path() / "calls").string() +
                                      "\")\n"
                                      "line=$(sed -n \"${n}p\" \"" +
                                      (dir_.path() / "replies").string() +
                                      "\")\n"
                                      "code=${line%%|*}; text=${line#*|}\n"
                                      "printf '%s\\n' \"$text\"; exit \"$code\"\n";
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
    }
    // Line n answers call n, so a reply can't hold a line break.
    void replies(const std::vector<std::string>& lines) {
        std::ofstream out(dir_.path() / "replies");
        for (const auto& l : lines) out << l << "\n";
    }
    std::string calls() const { return read_file(dir_.path() / "calls").value_or(""); }
    ChoiceDialogOptions options() const {
        ChoiceDialogOptions o;
        o.osascript = script_.string();
        o.timeout = std::chrono::milliseconds(10'000);
        return o;
    }

private:
    test::TempDir dir_;
    std::filesystem::path script_;
};

struct MacCase {
    const char* name;
    std::vector<ChoiceOption> options;
    bool allow_custom;
    std::vector<std::string> replies;  // "exit|stdout" per osascript call
    std::string answer;
    std::string buttons;  // expected in the first script
};

// Three options fill the three buttons an AppleScript dialog can have, so Autre is left out even
// when free text is allowed. Picking Autre makes a second osascript call, whose reply is trimmed
// and prefixed: "  ma réponse  " becomes "custom: ma réponse". A reply of blanks, like a non-zero
// exit code, counts as cancel.
TEST(ChoiceDialogMac, ButtonsAnswersAndFreeText) {
    const std::vector<ChoiceOption> vma = {{"v", "Valider"}, {"m", "Modifier"}, {"a", "Annuler"}};
    const std::vector<ChoiceOption> confirm = {{"confirm", "Confirmer"}, {"cancel", "Annuler"}};
    const std::vector<MacCase> cases = {
        {"three options: reversed, no Autre",
         vma,
         true,
         {"0|Modifier"},
         "m",
         R"(buttons {"Annuler", "Modifier", "Valider"} default button 1)"},
        {"confirm", confirm, false, {"0|Confirmer"}, "confirm", R"(buttons {"Annuler", "Confirmer"})"},
        {"refused dialog", confirm, false, {"1|"}, "cancel", ""},
        {"Autre asks for text",
         {{"x", "Un"}},
         true,
         {"0|Autre", "0|  ma réponse  "},
         "custom: ma réponse",
         R"(buttons {"Autre", "Un"})"},
        {"blank free text", {{"x", "Un"}}, true, {"0|Autre", "0|   "}, "cancel", ""},
        {"unlabelled option answers in lower case", {{"Oui", ""}}, false, {"0|Oui"}, "oui", ""},
        {"same label: first id", {{"a", "Même"}, {"b", "Même"}}, false, {"0|Même"}, "a", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake for each case restarts the call count at the first reply line.
        FakeOsascript fake;
        fake.replies(c.replies);
        EXPECT_EQ(show_choice_popup_mac("Question ?", c.options, c.allow_custom, fake.options()), c.answer);
        if (!c.buttons.empty()) {
            EXPECT_NE(fake.calls().find(c.buttons), std::string::npos) << fake.calls();
        }
    }
}

TEST(ChoiceDialogMac, QuotesBackslashesAndLineBreaksAreWrittenAsLiterals) {
    FakeOsascript fake;
    fake.replies({"0|Oui \"vraiment\""});
    // The question holds a real line break and a single backslash. In the script the break must
    // become the two characters \n and the backslash must be doubled, or C:\non would be read as
    // C:, a break and "on". The fake replies with the unescaped label, which must still match the
    // option.
    const std::string answer =
        show_choice_popup_mac("Dire \"oui\"\nou C:\\non", {{"y", "Oui \"vraiment\""}}, false, fake.options());
    EXPECT_EQ(answer, "y");
    EXPECT_NE(fake.calls().find(R"(display dialog "Dire \"oui\"\nou C:\\non")"), std::string::npos) << fake.calls();
}

TEST(ChoiceDialogGeometry, SizesFollowTheOptions) {
    // The position is centred: x = (1280 - 400) / 2 = 440 fits a width of 400, and y = 400 - 165 =
    // 235.
    const ChoiceGeometry g = choice_geometry(1280, 800, 2, false);
    EXPECT_EQ(g.height, 330);
    EXPECT_EQ(g.x, 440);
    EXPECT_EQ(g.y, 400 - 165);
    EXPECT_EQ(choice_geometry(1280, 800, 1, true).height, 350);
}

std::optional<std::string> xdotool(const std::vector<std::string>& args) {
    ProcessOptions o;
    o.argv = {"xdotool"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto r = run_process(o, {}, std::chrono::seconds(10));
    if (!r || r->exit_code != 0) return std::nullopt;
    return r->stdout_text;
}

// Returns an empty id when no window shows up in time; the wait's own result is dropped, so
// callers must test the id.
std::string wait_for_window() {
    std::string id;
    orbelo::test::wait_until(
        [&] {
            auto ids = xdotool({"search", "--onlyvisible", "--name", "^Orbelo$"});
            if (ids && !ids->empty()) id = ids->substr(0, ids->find('\n'));
            return !id.empty();
        },
        std::chrono::seconds(10));
    return id;
}

class ChoiceDialogWindow : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        // The order matters: the pointer is tested before it is read, and xdotool is started only
        // when a display is named.
        ORBELO_REQUIRE_PREREQUISITE(display && *display && xdotool({"version"}), "no X display or xdotool");
    }
    ChoiceDialogOptions opts() {
        ChoiceDialogOptions o;
        o.executable = ORBELO_EXECUTABLE;
        o.timeout = std::chrono::milliseconds(30'000);
        return o;
    }
    const std::vector<ChoiceOption> confirm = {{"confirm", "Confirmer"}, {"cancel", "Annuler"}};
};

TEST_F(ChoiceDialogWindow, ReturnConfirmsAndEscapeCancels) {
    // The call returns only once the question is answered, so it runs on its own thread. If an
    // assertion leaves the test early, the future's destructor still waits for that call to end.
    auto pending = std::async(std::launch::async, [&] {
        return show_choice_popup_window("L'agent veut exécuter :\ncreate_entities", confirm, false, opts());
    });
    ASSERT_TRUE(test::answer_question_window("Return", std::chrono::seconds(30)));
    auto answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "confirm");

    pending =
        std::async(std::launch::async, [&] { return show_choice_popup_window("Encore ?", confirm, false, opts()); });
    ASSERT_TRUE(test::answer_question_window("Escape", std::chrono::seconds(30)));
    answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "cancel");
}

TEST_F(ChoiceDialogWindow, ACancelledRunClosesItsQuestion) {
    std::atomic<bool> cancelled{false};
    ChoiceDialogOptions o = opts();
    // The callback may run on the other thread, hence the atomic. The flag and the options are
    // declared before the future, so they outlive the call that uses them.
    o.should_cancel = [&] { return cancelled.load(); };
    auto pending =
        std::async(std::launch::async, [&] { return show_choice_popup_window("Question", confirm, true, o); });
    // Cancelling before the window is up would not show that an open one gets closed.
    ASSERT_FALSE(wait_for_window().empty());
    cancelled = true;
    auto answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "cancel");
}

// The window's size from the choice geometry is the least one: a question that needs more
// room grows the window, so no line and no button is cut off.
TEST_F(ChoiceDialogWindow, ALongQuestionGrowsTheWindow) {
    std::string question = "Fermer la fenêtre Orbelo ?\n";
    for (int i = 1; i <= 14; ++i)
        question += "\nLigne " + std::to_string(i) + " : « Garder en arrière-plan » conserve la capsule.";
    auto pending =
        std::async(std::launch::async, [&] { return show_choice_popup_window(question, confirm, false, opts()); });
    const std::string id = wait_for_window();
    ASSERT_FALSE(id.empty());
    std::optional<std::string> geometry;
    orbelo::test::wait_until(
        [&] {
            geometry = xdotool({"getwindowgeometry", id});
            return geometry && geometry->find("Geometry: ") != std::string::npos;
        },
        std::chrono::seconds(5));
    ASSERT_TRUE(geometry);
    const auto at = geometry->find("Geometry: ");
    ASSERT_NE(at, std::string::npos) << *geometry;
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(geometry->c_str() + at, "Geometry: %dx%d", &width, &height), 2) << *geometry;
    // Two options without free text give the height of 330 checked above, so the fourteen extra
    // lines must push the window past it.
    const ChoiceGeometry least = choice_geometry(1280, 800, confirm.size(), false);
    EXPECT_GE(width, least.width);
    EXPECT_GT(height, least.height) << *geometry;
    ASSERT_TRUE(test::answer_question_window("Escape", std::chrono::seconds(30)));
    auto answer = pending.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, "cancel");
}

}  // namespace
