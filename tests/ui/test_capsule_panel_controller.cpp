// The macOS capsule panel's controller, driven by sequences of channel messages, worker
// deliveries, clicks and a clock the tests move by hand.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ui/capsule_panel_controller.hpp"

namespace orbelo::capsule::panel {
namespace {

// Drives the panel controller through tables of cases and compares the state, the form and the
// drawn scene it ends in. A case is a list of steps; run_cases gives each case a new Rig, plays
// the steps in order and then checks the result. Steps reach the controller by the entry points
// named in their helpers, and what it asks of the panel ends up in RecordingHost. Time stands
// still except in a wait step, which moves the clock and then lets the due timers run, so limits
// can be tested to the millisecond. The last test calls the controller directly, without a table.
class ManualClock final : public CapsuleClock {
public:
    std::int64_t now_ms() const override { return now; }
    // Passes only when a step adds to it. The cases rely on differences alone, so the starting
    // value has no meaning of its own.
    std::int64_t now = 1000000;
};

// Records what the controller asks of the panel.
struct RecordingHost final : PanelHost {
    void redraw() override { ++redraws; }
    // Keeps the rectangles in the order they were asked for and drops the second argument, so the
    // checks see where the panel goes but not how it gets there.
    void set_frame(const RectF& frame, double) override { frames.push_back(frame); }
    void raise() override { ++raises; }
    // Only sets a flag, so the test process lives on and the controller can still be inspected
    // after it has asked to end.
    void terminate() override { terminated = true; }
    void post_agent_run(const std::string& id) override { runs.push_back(id); }
    void post_finish_recording() override { ++finishes; }
    // Counts the request and answers nothing. A case that wants the menu open must deliver the
    // list itself with a menu_items step.
    void fetch_menu_items() override { ++fetches; }
    void post_position(const CapsulePoint& p) override { positions.push_back(p); }
    void copy_to_pasteboard(const std::string& text) override { copied.push_back(text); }

    int redraws = 0, raises = 0, finishes = 0, fetches = 0;
    bool terminated = false;
    // The checks use the front as the pill's resting place, set when the Rig starts the
    // controller, and the back as the latest frame. Clearing this list in the middle of a case
    // would break the comparisons with the front.
    std::vector<RectF> frames;
    std::vector<std::string> runs;
    std::vector<CapsulePoint> positions;
    std::vector<std::string> copied;
};

// The second rectangle is 25 points shorter than the first. Frames have their origin at the
// bottom, so a panel that grows upward keeps its y and gains height.
const Screen SCREEN{RectF{0, 0, 1440, 900}, RectF{0, 0, 1440, 875}};

// Ids are the prefix and a zero-based index: items('a', 3) gives a0, a1, a2, named Agent 0 to
// Agent 2. Different prefixes let a check tell an item of the actions cache from one of the menu.
// With n = 0 the list is empty, which stands for failed fetches in the menu cases.
std::vector<CapsuleItem> items(char prefix, int n) {
    std::vector<CapsuleItem> out;
    for (int i = 0; i < n; ++i) {
        const std::string n_text = std::to_string(i);
        out.push_back(CapsuleItem{std::string(1, prefix) + n_text, "Agent " + n_text, "", "favorite"});
    }
    return out;
}

// One step of a sequence.
struct Step {
    // Gets the controller and clock of the running case as arguments instead of capturing them,
    // because the steps are built before the Rig exists.
    std::function<void(Controller&, ManualClock&)> run;
    std::string text;
};

Step message(const std::string& json) {
    // Parsed while the table is being built; the step keeps its own copy of the value. The text
    // must therefore be valid JSON, though it need not be an object: "[1,2]" is passed on as an
    // array.
    Json m = Json::parse(json);
    return Step{[m](Controller& c, ManualClock&) { c.apply(m); }, json};
}
Step wait(int ms) {
    // Moves the clock in one jump and runs the timers once, however long the wait. A wait that
    // spans several deadlines thus also tests that the controller works through them in a single
    // call.
    return Step{[ms](Controller& c, ManualClock& clock) {
                    clock.now += ms;
                    c.run_due_timers();
                },
                "wait " + std::to_string(ms)};
}
Step actions(int n) {
    // Stands for a worker's delivery of the actions list. The items are ids a0 to a(n-1), which
    // the run checks look for.
    return Step{[n](Controller& c, ManualClock&) { c.apply_actions_cache(items('a', n)); },
                "actions " + std::to_string(n)};
}
Step menu_items(int n) {
    // Delivers the list a chevron press asked for. Being a step of its own, it can be put after
    // another message to play a late answer.
    return Step{[n](Controller& c, ManualClock&) { c.present_menu(items('m', n)); }, "menu items " + std::to_string(n)};
}
Step badge(std::size_t tag) {
    // The tag is a zero-based index into the badges on display: the menu's while it is open,
    // otherwise the pill's or the band's under the card.
    return Step{[tag](Controller& c, ManualClock&) { c.run_action(tag); }, "badge " + std::to_string(tag)};
}
Step chevron() {
    // From the resting pill or a card this only asks the host for the items; the menu opens when a
    // menu_items step follows. With the menu already open, the same call closes it.
    return Step{[](Controller& c, ManualClock&) { c.toggle_menu(); }, "chevron"};
}
Step card_close() {
    return Step{[](Controller& c, ManualClock&) { c.expanded_close(); }, "✕ Fermer"};
}
Step history() {
    return Step{[](Controller& c, ManualClock&) { c.show_history(); }, "Historique"};
}
// A press on the panel, the pointer moved by dx points, the release.
Step press_and_move(double dx) {
    return Step{[dx](Controller& c, ManualClock&) {
                    // Read before the press, since the drag may move the panel and the pointer
                    // positions below have to start from the old origin.
                    const RectF f = c.scene().frame;
                    // The press is given relative to the panel and the drag below in screen
                    // coordinates. Adding the frame's origin to 10 makes both the same point when
                    // dx is 0, so a plain click is a drag of no distance.
                    c.mouse_down(10, 10);
                    c.mouse_dragged(f.x + 10 + dx, f.y + 10);
                    c.mouse_up();
                },
                "press, move " + std::to_string(dx)};
}

// Has a title and a raw_text, so a card opened from it shows neither the default title nor the
// text key.
const char* const RESPONSE = R"({"type":"response","title":"Réponse A","raw_text":"Bonjour"})";
const char* const RECORDING = R"({"type":"recording","label":"Rédacteur"})";
// Opens nothing by itself; it gives the history item something to show. The agent's name ends up
// in the card's title and the response in its text.
const char* const LAST_EXCHANGE =
    R"({"type":"last_exchange","agent_name":"Rédacteur","user_request":"","agent_response":"Texte rédigé"})";

struct Case {
    std::string name;
    std::vector<Step> steps;
    // State and form are both needed, since one state can have two forms: passive is shown as the
    // pill or as the mini form.
    CapsuleState state;
    Form form;
    // Empty by default, so a case that needs only its state and form can leave it out; run_cases
    // tests it before calling.
    std::function<void(const Controller&, const RecordingHost&)> check = {};
};

struct Rig {
    // The clock and the host must stay declared before the controller, which is built from them:
    // members are constructed in the order of declaration and destroyed in reverse.
    ManualClock clock;
    RecordingHost host;
    Controller controller{clock, host};
    // Every case begins here, as a resting pill with no saved position and an empty actions cache.
    // This is also where the first recorded frame comes from.
    Rig() { controller.start(SCREEN, std::nullopt); }
};

void run_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built inside the loop so that no timer, held message or recorded call passes from one
        // case to the next.
        Rig rig;
        for (const auto& step : c.steps) step.run(rig.controller, rig.clock);
        // Compared as text so that a failure prints the state's name; the std::string on one side
        // makes it a comparison of contents.
        EXPECT_EQ(to_string(rig.controller.state()), std::string(to_string(c.state)));
        EXPECT_EQ(static_cast<int>(rig.controller.form()), static_cast<int>(c.form));
        // An ASSERT that fails inside a check returns from that check only. The remaining cases
        // still run, and the trace above names the one that failed.
        if (c.check) c.check(rig.controller, rig.host);
    }
}

// `apply:` in its order: levels, close and the last exchange first; the card's filter; a
// "response" before the menu closes; the menu closed before anything else.
TEST(PanelController, OrderOfApply) {
    run_cases({
        {"a response while the menu is open grows the card from the menu, never through the pill",
         {actions(4), chevron(), menu_items(4), message(RESPONSE)},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost& h) {
             // Guards the index below: with a single frame, size() - 2 would wrap around, the size
             // being unsigned.
             ASSERT_GE(h.frames.size(), 2u);
             EXPECT_EQ(h.frames.back().w, W_EXPANDED);
             // The frame just before the card's has to be the menu's. Had the controller gone
             // through the pill on its way, the pill's frame would stand here and the height check
             // would fail.
             const RectF menu = h.frames[h.frames.size() - 2];
             EXPECT_EQ(menu.w, W);
             EXPECT_EQ(menu.h, menu_height_for(4));
             EXPECT_FALSE(c.scene().chevron_up);
             EXPECT_FALSE(c.scene().restart_button);
             EXPECT_TRUE(c.scene().menu_badges.empty());
             ASSERT_TRUE(c.scene().card);
             EXPECT_EQ(c.scene().card->title, "Réponse A");
             EXPECT_EQ(c.scene().badges.size(), 4u) << "the pill band under the card";
         }},
        {"done while the menu is open: the menu closes, then done shows on the pill",
         {chevron(), menu_items(4), message(R"({"type":"done"})")},
         CapsuleState::done,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             EXPECT_FALSE(c.scene().chevron_up);
             EXPECT_FALSE(c.scene().restart_button);
             EXPECT_EQ(c.scene().label, "Collé");
             EXPECT_EQ(c.scene().frame.h, H_PILL);
             // A set deadline shows that done will pass by itself; the closing of the menu must
             // not cancel the timer that done starts.
             EXPECT_TRUE(c.deadline(Controller::Timer::auto_close));
         }},
        {"a recording while the menu is open closes it and records at once, never held back",
         {actions(4), chevron(), menu_items(4), message(RECORDING)},
         CapsuleState::recording,
         Form::pill,
         [](const Controller& c, const RecordingHost& h) {
             // Messages are held back only behind a card. The menu gives way at once, so the
             // recording is already showing and nothing waits.
             EXPECT_FALSE(c.has_held_message());
             EXPECT_TRUE(c.scene().menu_badges.empty());
             EXPECT_FALSE(c.scene().restart_button);
             EXPECT_EQ(c.scene().frame, h.frames.front()) << "back at the pill's place";
             EXPECT_TRUE(c.scene().stop_visible);
         }},
        {"a response after the menu was closed by a message opens from the pill",
         {chevron(), menu_items(4), message(R"({"type":"done"})"), message(RESPONSE)},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             // The done before the response had set this timer. Opening the card has to cancel it,
             // or the card would close when the time for done ran out.
             EXPECT_FALSE(c.deadline(Controller::Timer::auto_close)) << "the card has no time-out";
             ASSERT_TRUE(c.scene().card);
             EXPECT_TRUE(c.scene().glyph == std::nullopt);
             EXPECT_TRUE(c.scene().label.empty());
         }},
        {"levels and the last exchange leave the menu open",
         {chevron(), menu_items(4), message(R"({"type":"audio_level","rms":1.7})"), message(LAST_EXCHANGE)},
         CapsuleState::menu,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             // The level sent was 1.7, so the value is capped at 1.0.
             EXPECT_EQ(c.level(), 1.0);
             EXPECT_TRUE(c.last_exchange());
             EXPECT_EQ(c.scene().menu_badges.size(), 4u) << "the history item comes at the next opening";
         }},
        {"a type of no meaning closes the menu onto the resting pill",
         {chevron(), menu_items(4), message(R"({"type":"nouveau"})")},
         CapsuleState::passive,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             EXPECT_TRUE(c.scene().word);
             // The idle count is off while the menu is open and has to be started again when the
             // menu closes, or the pill would never shrink.
             EXPECT_TRUE(c.deadline(Controller::Timer::idle_shrink));
         }},
        {"close ends the application, also while a card is shown",
         {message(RESPONSE), message(R"({"type":"close"})")},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller&, const RecordingHost& h) { EXPECT_TRUE(h.terminated); }},
        {"the card drops what it ignores",
         {message(RESPONSE), message(R"({"type":"done"})"), message(R"({"type":"processing"})"),
          message(R"({"type":"tool","label":"x"})"), message(R"({"type":"tool_done"})"), message(R"({"type":"error"})"),
          message(R"({"type":"stopped"})"), message(R"({"type":"passive"})"), message(R"({"type":"reconnecting"})"),
          wait(5000)},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             // The eight messages after the response are dropped rather than held. The wait of
             // 5000 ms is well past the 1000 ms grace, so a message held by mistake would have
             // replaced the card by now.
             ASSERT_TRUE(c.scene().card);
             EXPECT_EQ(c.scene().card->text, "Bonjour");
             EXPECT_FALSE(c.has_held_message());
         }},
        {"a new response replaces the card at once",
         {message(RESPONSE), message(R"({"type":"response","title":"B","raw_text":"Deux"})")},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             // Unlike a recording, a response does not wait behind the card: the title has changed
             // with no wait step in between.
             ASSERT_TRUE(c.scene().card);
             EXPECT_EQ(c.scene().card->title, "B");
         }},
        {"a response without title or raw text: \"Orbelo\" and its text key",
         {message(R"({"type":"response","text":"secours"})")},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             ASSERT_TRUE(c.scene().card);
             EXPECT_EQ(c.scene().card->title, "Orbelo");
             // With no raw_text in the message the card falls back to the text key. The title has
             // a fixed default of its own.
             EXPECT_EQ(c.scene().card->text, "secours");
         }},
        {"lines that are not objects change nothing",
         {message("[1,2]"), message("\"recording\""), message(R"({"label":"sans type"})")},
         CapsuleState::passive,
         Form::pill},
        {"fields of the wrong type take their defaults",
         {message(R"({"type":"audio_level","rms":"fort"})"), message(R"({"type":"recording","label":42})")},
         CapsuleState::recording,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             // A string where a number belongs counts as 0.0, and the level message still leaves
             // the controller ready for the recording that follows.
             EXPECT_EQ(c.level(), 0.0);
             ASSERT_TRUE(c.scene().finish_badge);
             // The label 42 is not a string, so the badge shows its default word. The wrong field
             // does not stop the message: the state is still recording.
             EXPECT_EQ(c.scene().finish_badge->text, "Terminer");
         }},
        {"a sequence of no words and a hold that is no number: \"Micro\" for 1.2 s",
         {message(R"({"type":"reconnecting","sequence":[1,null],"hold_s":"long"})"), wait(1199)},
         CapsuleState::reconnecting,
         Form::pill,
         [](const Controller& c, const RecordingHost&) { EXPECT_EQ(c.scene().reconnect_word, "Micro"); }},
    });
}

// The held-back message: the newest replaces the older, it waits the 1.0 s grace from the
// first, and a card or the menu opened meanwhile drops it.
TEST(PanelController, HeldBackMessage) {
    // The cases below use literal waits such as 999 and 1000. This line fails first if the
    // constant changes and so tells why they no longer fit.
    EXPECT_EQ(EXPANDED_GRACE_MS, 1000);
    // Waits add up from the message that was held first. Closing the card at 300 ms leaves the
    // deadline at 1000, so a further 699 still shows the resting pill and 700 shows the recording.
    // With a done sent at 300 and a wait of DONE_MS, one jump passes both the held recording's
    // deadline and the end of done; the recording must cancel the end of done, or the case would
    // finish in passive.
    run_cases({
        {"a recording waits while the card is shown",
         {message(RESPONSE), message(RECORDING), wait(999)},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) { EXPECT_TRUE(c.has_held_message()); }},
        {"a recording replaces the card after 1 s",
         {message(RESPONSE), message(RECORDING), wait(1000)},
         CapsuleState::recording,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             // The card's content has to go while the pill's controls come back, since the same
             // panel serves both forms.
             EXPECT_FALSE(c.scene().card);
             EXPECT_TRUE(c.scene().controls_visible);
             ASSERT_TRUE(c.scene().finish_badge);
             EXPECT_EQ(c.scene().finish_badge->text, "Rédacteur");
             EXPECT_TRUE(c.scene().stop_visible);
             EXPECT_FALSE(c.scene().badges_visible);
         }},
        {"the newest replaces the older, 1 s after the first arrived",
         {message(RESPONSE), message(R"({"type":"recording","label":"Premier"})"), wait(500),
          message(R"({"type":"recording","label":"Second"})"), wait(500)},
         CapsuleState::recording,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             ASSERT_TRUE(c.scene().finish_badge);
             // Premier arrives at 0 ms and Second at 500, and the check comes at 1000. Had the
             // second message restarted the grace, the card would still be up until 1500.
             EXPECT_EQ(c.scene().finish_badge->text, "Second");
         }},
        {"a newer message does not restart the grace: 1 s from the first still",
         {message(RESPONSE), message(R"({"type":"recording","label":"Premier"})"), wait(999),
          message(R"({"type":"recording","label":"Second"})"), wait(1)},
         CapsuleState::recording,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             ASSERT_TRUE(c.scene().finish_badge);
             // The tightest form of the rule: the replacement comes at 999 ms, and 1 ms later it
             // is shown, without a grace of its own.
             EXPECT_EQ(c.scene().finish_badge->text, "Second");
             EXPECT_FALSE(c.has_held_message());
         }},
        {"the held message replaces the card where the pill was, with the card's views gone",
         {actions(3), message(RESPONSE), message(RECORDING), wait(1000)},
         CapsuleState::recording,
         Form::pill,
         [](const Controller& c, const RecordingHost& h) {
             // The card was larger than the pill, so going back must restore the recorded place
             // and not merely shrink the current frame.
             EXPECT_EQ(c.scene().frame, h.frames.front());
             EXPECT_TRUE(c.scene().badges.empty()) << "the band's badges go with the card";
             EXPECT_FALSE(c.deadline(Controller::Timer::auto_close));
             // The timer must be cleared once the message is delivered, because a deadline left
             // standing would still count as due.
             EXPECT_FALSE(c.deadline(Controller::Timer::held_back));
             EXPECT_TRUE(c.deadline(Controller::Timer::animation)) << "the bars move";
         }},
        {"a message after the card was closed leaves the held one to follow at 1 s",
         {message(RESPONSE), message(RECORDING), wait(300), card_close(), message(R"({"type":"done"})"), wait(DONE_MS)},
         CapsuleState::recording,
         Form::pill,
         [](const Controller& c, const RecordingHost&) { EXPECT_FALSE(c.has_held_message()); }},
        {"the menu opened within that second drops it",
         {actions(4), message(RESPONSE), message(RECORDING), wait(300), chevron(), menu_items(4), wait(2000)},
         CapsuleState::menu,
         Form::expanded,
         [](const Controller& c, const RecordingHost& h) {
             // The one fetch comes from the chevron on the card. The held message goes when the
             // menu opens at 300 ms; the wait of 2000 runs past its deadline to show that nothing
             // follows.
             EXPECT_EQ(h.fetches, 1);
             EXPECT_FALSE(c.has_held_message());
             EXPECT_FALSE(c.deadline(Controller::Timer::held_back));
         }},
        {"a new card within that second drops it",
         {message(RESPONSE), message(RECORDING), wait(300), message(R"({"type":"response","title":"B"})"), wait(2000)},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             // The recording was due at 1000 ms, and the clock now stands at 2300. A title of B
             // therefore shows that the new card removed the message and did not just delay it.
             EXPECT_FALSE(c.has_held_message());
             EXPECT_EQ(c.scene().card->title, "B");
         }},
        {"the history card within that second drops it too",
         {message(LAST_EXCHANGE), message(RESPONSE), message(RECORDING), wait(300), history(), wait(2000)},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             // The history card obeys the same rule as a card from a message, although it is
             // opened by a click and not through apply.
             EXPECT_FALSE(c.has_held_message());
             EXPECT_EQ(c.scene().card->title, "Dernier résultat — Rédacteur");
         }},
        {"closing the card within that second does not drop it",
         {message(RESPONSE), message(RECORDING), wait(300), card_close(), wait(699)},
         CapsuleState::passive,
         Form::pill,
         [](const Controller& c, const RecordingHost&) { EXPECT_TRUE(c.has_held_message()); }},
        {"closing the card within that second: the recording follows at 1 s",
         {message(RESPONSE), message(RECORDING), wait(300), card_close(), wait(700)},
         CapsuleState::recording,
         Form::pill},
    });
}

// The actions cache is drawn only on the passive pill; elsewhere it waits for the next grid.
TEST(PanelController, ActionsCacheGating) {
    // Builds a check that expects n badges. The count is captured by value because the returned
    // function outlives this call.
    auto badges = [](std::size_t n) {
        return [n](const Controller& c, const RecordingHost&) { EXPECT_EQ(c.scene().badges.size(), n); };
    };
    // A list is stored when it arrives, but the grid is drawn only at certain moments: at once on
    // the resting pill, otherwise when the pill comes back to rest or a new card opens. Each pair
    // of cases shows first the wait and then the moment that ends it.
    run_cases({
        {"no action and no last exchange: the word",
         {},
         CapsuleState::passive,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             // The word and the badges exclude each other on the resting pill: the word fills the
             // place only when there is nothing to list.
             EXPECT_TRUE(c.scene().word);
             EXPECT_TRUE(c.scene().badges.empty());
         }},
        {"the passive pill draws the list at once",
         {actions(2)},
         CapsuleState::passive,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             ASSERT_EQ(c.scene().badges.size(), 2u);
             EXPECT_FALSE(c.scene().word);
             EXPECT_TRUE(c.scene().badges_visible);
         }},
        {"while recording the list waits",
         {message(RECORDING), actions(2)},
         CapsuleState::recording,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             EXPECT_TRUE(c.scene().badges.empty());
             // The list is in the cache although no badge is drawn, so only the drawing is put
             // off. Dropping the list here would leave the next passive pill empty.
             EXPECT_EQ(c.actions_cache().size(), 2u);
         }},
        {"... and shows at the next passive",
         {message(RECORDING), actions(2), message(R"({"type":"done"})"), wait(DONE_MS)},
         CapsuleState::passive,
         Form::pill,
         badges(2)},
        {"the mini form keeps its look",
         {wait(ZORDER_RECEDE_MS), actions(2)},
         CapsuleState::passive,
         Form::mini,
         badges(0)},
        {"the card's band waits for the next card",
         {message(RESPONSE), actions(2)},
         CapsuleState::expanded,
         Form::expanded,
         badges(0)},
        {"... and the next card's band draws it",
         {message(RESPONSE), actions(2), message(R"({"type":"response","title":"B"})")},
         CapsuleState::expanded,
         Form::expanded,
         badges(2)},
        {"... and so does closing the card",
         {message(RESPONSE), actions(2), card_close()},
         CapsuleState::passive,
         Form::pill,
         badges(2)},
        {"the mini form's cache shows once a click brings the pill back",
         {wait(ZORDER_RECEDE_MS), actions(2), press_and_move(0)},
         CapsuleState::passive,
         Form::pill,
         badges(2)},
        {"a later list replaces the cache on the passive pill",
         {actions(2), actions(4)},
         CapsuleState::passive,
         Form::pill,
         badges(4)},
        {"the open menu keeps its grid",
         {chevron(), menu_items(1), actions(2)},
         CapsuleState::menu,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             // The pill's badges are gone while the menu is open, and a list for the pill must not
             // bring them back or change the menu's single item.
             EXPECT_TRUE(c.scene().badges.empty());
             EXPECT_EQ(c.scene().menu_badges.size(), 1u);
         }},
        {"with a last exchange: 5 actions, then the history item",
         {message(LAST_EXCHANGE), actions(7)},
         CapsuleState::passive,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             // Seven actions were given. The last exchange leaves room for five of them and adds
             // its own item, 5 + 1 = 6, always at the end.
             ASSERT_EQ(c.scene().badges.size(), 6u);
             EXPECT_EQ(c.scene().badges.back().item.kind, "history");
             EXPECT_EQ(c.scene().badges.back().tooltip, "Réafficher le dernier résultat");
             EXPECT_EQ(c.scene().badges.back().font, BadgeFont::italic);
         }},
    });
}

// The chevron fetches only from passive and the card, and a list that comes after a message
// opens no menu.
TEST(PanelController, MenuGating) {
    auto fetches = [](int n) { return [n](const Controller&, const RecordingHost& h) { EXPECT_EQ(h.fetches, n); }; };
    // A chevron step alone leaves state and form as they were, because the host only counts the
    // request. That is why the first two cases expect passive and expanded, not the menu.
    run_cases({
        {"passive fetches", {chevron()}, CapsuleState::passive, Form::pill, fetches(1)},
        {"the card fetches", {message(RESPONSE), chevron()}, CapsuleState::expanded, Form::expanded, fetches(1)},
        {"recording does not", {message(RECORDING), chevron()}, CapsuleState::recording, Form::pill, fetches(0)},
        {"processing does not",
         {message(R"({"type":"processing"})"), chevron()},
         CapsuleState::processing,
         Form::pill,
         fetches(0)},
        {"done does not", {message(R"({"type":"done"})"), chevron()}, CapsuleState::done, Form::pill, fetches(0)},
        {"a tool step does not",
         {message(R"({"type":"tool","label":"Lecture"})"), chevron()},
         CapsuleState::tool,
         Form::pill,
         fetches(0)},
        {"tool_done does not",
         {message(R"({"type":"tool_done","label":"ok"})"), chevron()},
         CapsuleState::tool_done,
         Form::pill,
         fetches(0)},
        {"error does not", {message(R"({"type":"error"})"), chevron()}, CapsuleState::error, Form::pill, fetches(0)},
        {"stopped does not",
         {message(R"({"type":"stopped"})"), chevron()},
         CapsuleState::stopped,
         Form::pill,
         fetches(0)},
        {"reconnecting does not",
         {message(R"({"type":"reconnecting"})"), chevron()},
         CapsuleState::reconnecting,
         Form::pill,
         fetches(0)},
        {"the pill fetches again once done has passed",
         {message(R"({"type":"done"})"), wait(DONE_MS), chevron()},
         CapsuleState::passive,
         Form::pill,
         fetches(1)},
        {"the chevron closes the open menu",
         {chevron(), menu_items(4), chevron()},
         CapsuleState::passive,
         Form::pill,
         fetches(1)},
        {"a list that comes after a recording opens nothing",
         {chevron(), message(RECORDING), menu_items(4)},
         CapsuleState::recording,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             // The request was made while passive, but the recording came before the answer. The
             // late list is not even stored, so it cannot turn up in a later menu.
             EXPECT_TRUE(c.menu_items().empty());
             EXPECT_FALSE(c.scene().restart_button);
         }},
        {"seven items: three rows, 134 high, growing up from the pill's bottom",
         {chevron(), menu_items(7)},
         CapsuleState::menu,
         Form::expanded,
         [](const Controller& c, const RecordingHost& h) {
             EXPECT_EQ(c.scene().frame.h, 134);
             // The y is the bottom edge, so an unchanged y with a height of 134 means that all
             // growth went upward.
             EXPECT_EQ(c.scene().frame.y, h.frames.front().y);
             EXPECT_EQ(c.scene().menu_badges.size(), 7u);
             EXPECT_TRUE(c.scene().chevron_up);
             // The control column hangs from the top edge, so its top equals the new height and
             // has to be recomputed whenever the menu changes the height.
             EXPECT_EQ(c.scene().column_top, 134);
             EXPECT_TRUE(c.scene().restart_button);
             EXPECT_FALSE(c.scene().stop_visible);
         }},
        {"a list that comes after a card opens the menu from it, 300 wide with narrow badges",
         {message(RESPONSE), chevron(), menu_items(4)},
         CapsuleState::menu,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             EXPECT_FALSE(c.scene().card);
             // The card was W_EXPANDED wide. The menu has to go back to W before its badges are
             // laid out, or they would get the wider card's measures.
             EXPECT_EQ(c.scene().frame.w, W);
             EXPECT_EQ(c.scene().current_w, W);
             ASSERT_EQ(c.scene().menu_badges.size(), 4u);
             EXPECT_DOUBLE_EQ(c.scene().menu_badges[0].frame.w, BADGE_W);
             EXPECT_TRUE(c.scene().badges.empty()) << "the card's band goes";
         }},
        {"failed fetches with a last exchange: 84 high with the history item alone",
         {message(LAST_EXCHANGE), chevron(), menu_items(0)},
         CapsuleState::menu,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             // An empty list still opens the menu. The history item does not come from the
             // fetches, so it is there even when they bring nothing.
             EXPECT_EQ(c.scene().frame.h, 84);
             ASSERT_EQ(c.scene().menu_badges.size(), 1u);
             EXPECT_EQ(c.scene().menu_badges[0].item.kind, "history");
             EXPECT_TRUE(c.scene().restart_button);
         }},
        {"failed fetches without one: the restart button only",
         {chevron(), menu_items(0)},
         CapsuleState::menu,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             // The height is the same 84 as with one item, so an empty grid does not make the menu
             // any lower, and the restart button keeps its place.
             EXPECT_EQ(c.scene().frame.h, 84);
             EXPECT_TRUE(c.scene().menu_badges.empty());
             EXPECT_TRUE(c.scene().restart_button);
         }},
        {"the open menu never shrinks to the mini form",
         {chevron(), menu_items(2), wait(4 * ZORDER_RECEDE_MS)},
         CapsuleState::menu,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) { EXPECT_FALSE(c.deadline(Controller::Timer::idle_shrink)); }},
        {"with a last exchange the menu ends with the history item",
         {message(LAST_EXCHANGE), chevron(), menu_items(2)},
         CapsuleState::menu,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) {
             // Two fetched items and the history item make three; the history item is appended
             // after the list, not mixed into it.
             ASSERT_EQ(c.scene().menu_badges.size(), 3u);
             EXPECT_EQ(c.scene().menu_badges.back().item.kind, "history");
         }},
    });
}

// A badge runs its agent only when it is on display and has an id; in the menu it closes it.
TEST(PanelController, RunActionGating) {
    auto runs = [](std::vector<std::string> ids) {
        // Compares the whole list of posted ids, so a run posted twice or in the wrong order fails
        // as well as a missing one.
        return [ids](const Controller&, const RecordingHost& h) { EXPECT_EQ(h.runs, ids); };
    };
    // The item can be drawn, as it has a name, but its empty id gives the host nothing to run.
    // Clicking it must do nothing.
    Step without_id{[](Controller& c, ManualClock&) {
                        c.apply_actions_cache({CapsuleItem{"", "Sans id", "", "favorite"}});
                    },
                    "an action without id"};
    // Indexes start at 0: with three actions badge(1) is a1, while badge(3) is one past the end
    // and must be ignored. The same tag 3 in a menu of four is m3. Where badges are not drawn, as
    // in the mini form or while recording, even tag 0 runs nothing, although the cache still holds
    // three actions.
    run_cases({
        {"a pill badge posts the run and the pill stays",
         {actions(3), badge(1)},
         CapsuleState::passive,
         Form::pill,
         runs({"a1"})},
        {"a menu badge posts the run and closes the menu at once",
         {chevron(), menu_items(4), badge(3)},
         CapsuleState::passive,
         Form::pill,
         runs({"m3"})},
        {"beyond the badges on display nothing runs",
         {actions(3), badge(3)},
         CapsuleState::passive,
         Form::pill,
         runs({})},
        {"an item without id runs nothing", {without_id, badge(0)}, CapsuleState::passive, Form::pill, runs({})},
        {"no badge is on display while recording",
         {actions(3), message(RECORDING), badge(0)},
         CapsuleState::recording,
         Form::pill,
         runs({})},
        {"a badge under the card leaves the card until the recording comes",
         {actions(3), message(RESPONSE), badge(0), message(RECORDING), wait(999)},
         CapsuleState::expanded,
         Form::expanded,
         runs({"a0"})},
        {"... which then replaces the card after 1 s",
         {actions(3), message(RESPONSE), badge(0), message(RECORDING), wait(1000)},
         CapsuleState::recording,
         Form::pill,
         runs({"a0"})},
        {"no badge is on display in the mini form",
         {actions(3), wait(ZORDER_RECEDE_MS), badge(0)},
         CapsuleState::passive,
         Form::mini,
         runs({})},
        {"the history item in the menu closes it onto the last result, sending nothing",
         {message(LAST_EXCHANGE), chevron(), menu_items(2), badge(2)},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost& h) {
             // Tag 2 comes after the two fetched items and so is the history item. It has to be
             // caught before the normal run, which would otherwise send its id to the host as an
             // agent.
             EXPECT_TRUE(h.runs.empty());
             EXPECT_FALSE(c.scene().restart_button);
             EXPECT_FALSE(c.scene().chevron_up);
             ASSERT_TRUE(c.scene().card);
             EXPECT_EQ(c.scene().card->title, "Dernier résultat — Rédacteur");
         }},
        {"an item named and kinded as the history item but with another id runs as an agent",
         {Step{[](Controller& c, ManualClock&) {
                   // Name and kind match the history item and only the id differs, so the
                   // controller has to recognise the real one by its id. An agent that a user
                   // happens to call Historique must still run.
                   c.apply_actions_cache({CapsuleItem{"autre", "Historique", "", "history"}});
               },
               "a look-alike of the history item"},
          badge(0)},
         CapsuleState::passive,
         Form::pill,
         runs({"autre"})},
        {"the history badge opens the last result",
         {message(LAST_EXCHANGE), actions(2), badge(2)},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost& h) {
             // Same tag as in the menu case, but here it points into the pill's own grid: a0, a1,
             // then the history item.
             EXPECT_TRUE(h.runs.empty());
             ASSERT_TRUE(c.scene().card);
             EXPECT_EQ(c.scene().card->text, "Texte rédigé");
         }},
    });
}

// The "Historique" badge: ignored while recording and processing, and without a last exchange.
TEST(PanelController, HistoryIgnoredWhileRecordingAndProcessing) {
    auto titled = [](const char* title) {
        // Captures the pointer, not the text. That is enough for the string literals passed below,
        // which last as long as the program; a temporary string's c_str() would not.
        return [title](const Controller& c, const RecordingHost&) {
            ASSERT_TRUE(c.scene().card);
            EXPECT_EQ(c.scene().card->title, title);
        };
    };
    // Only recording and processing block the history card; done and a tool step give way to it.
    // From the open menu it opens the card directly. Without an agent name in the exchange, the
    // title uses Agent in its place, and a later exchange replaces the earlier one.
    run_cases({
        {"recording", {message(LAST_EXCHANGE), message(RECORDING), history()}, CapsuleState::recording, Form::pill},
        {"processing",
         {message(LAST_EXCHANGE), message(R"({"type":"processing"})"), history()},
         CapsuleState::processing,
         Form::pill},
        {"no last exchange", {history()}, CapsuleState::passive, Form::pill},
        {"passive",
         {message(LAST_EXCHANGE), history()},
         CapsuleState::expanded,
         Form::expanded,
         titled("Dernier résultat — Rédacteur")},
        {"the open menu",
         {message(LAST_EXCHANGE), chevron(), menu_items(1), history()},
         CapsuleState::expanded,
         Form::expanded,
         titled("Dernier résultat — Rédacteur")},
        {"after done",
         {message(LAST_EXCHANGE), message(R"({"type":"done"})"), history()},
         CapsuleState::expanded,
         Form::expanded,
         titled("Dernier résultat — Rédacteur")},
        {"a recording held back behind the card: the history card drops it",
         {message(LAST_EXCHANGE), message(RESPONSE), message(RECORDING), history(), wait(EXPANDED_GRACE_MS)},
         CapsuleState::expanded,
         Form::expanded,
         titled("Dernier résultat — Rédacteur")},
        {"the newest exchange is the one shown",
         {message(LAST_EXCHANGE),
          message(R"({"type":"last_exchange","agent_name":"Traducteur","agent_response":"Hello"})"), history()},
         CapsuleState::expanded,
         Form::expanded,
         titled("Dernier résultat — Traducteur")},
        {"a tool step",
         {message(LAST_EXCHANGE), message(R"({"type":"tool","label":"Lecture"})"), history()},
         CapsuleState::expanded,
         Form::expanded,
         titled("Dernier résultat — Rédacteur")},
        {"no agent name",
         {message(R"({"type":"last_exchange","agent_response":"x"})"), history()},
         CapsuleState::expanded,
         Form::expanded,
         titled("Dernier résultat — Agent")},
    });
}

// Done returns to passive after 1.5 s, and 5 s later the mini form; a click on it brings the
// pill back and starts a new 5 s count; a drag of 4 points moves it instead.
TEST(PanelController, MiniFormAndItsClick) {
    const Step done = message(R"({"type":"done"})");
    // A wait of DONE_MS + ZORDER_RECEDE_MS is a single jump, yet it must end in the mini form. For
    // that the idle count has to start from the moment done ran out, not from the clock's present
    // time, and the same call has to run it. In the background click case 1000 ms pass before the
    // click and ZORDER_RECEDE_MS - 1000 after it, so the mini form appears only if the click left
    // the count alone.
    run_cases({
        {"done, then the pill at rest",
         {actions(2), done, wait(DONE_MS)},
         CapsuleState::passive,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             EXPECT_EQ(c.scene().badges.size(), 2u);
             // The return from done must start the idle count; this deadline is what later turns
             // the pill into the mini form.
             EXPECT_TRUE(c.deadline(Controller::Timer::idle_shrink));
         }},
        {"5 s later the mini form, at the same right and bottom edges",
         {actions(2), done, wait(DONE_MS + ZORDER_RECEDE_MS)},
         CapsuleState::passive,
         Form::mini,
         [](const Controller& c, const RecordingHost& h) {
             EXPECT_FALSE(c.scene().controls_visible);
             EXPECT_TRUE(c.scene().badges.empty());
             const RectF pill = h.frames.front();
             // The mini form is placed by its right edge, x + w, so its x differs from the pill's
             // whenever the widths do. Comparing x alone would be wrong here.
             EXPECT_EQ(c.scene().frame.x + c.scene().frame.w, pill.x + pill.w);
             EXPECT_EQ(c.scene().frame.y, pill.y);
         }},
        {"a click brings the pill back with its badges",
         {actions(2), done, wait(DONE_MS + ZORDER_RECEDE_MS), press_and_move(3)},
         CapsuleState::passive,
         Form::pill,
         [](const Controller& c, const RecordingHost& h) {
             EXPECT_TRUE(c.scene().controls_visible);
             EXPECT_EQ(c.scene().badges.size(), 2u);
             // The pointer moved 3 points, one short of a drag, so the pill returns exactly to its
             // place and no position is saved.
             EXPECT_EQ(c.scene().frame, h.frames.front());
             EXPECT_TRUE(h.positions.empty());
         }},
        {"... and a new 5 s count starts: still the pill 1 ms before",
         {actions(2), done, wait(DONE_MS + ZORDER_RECEDE_MS), press_and_move(0), wait(ZORDER_RECEDE_MS - 1)},
         CapsuleState::passive,
         Form::pill},
        {"... and the mini form once it ends",
         {actions(2), done, wait(DONE_MS + ZORDER_RECEDE_MS), press_and_move(0), wait(ZORDER_RECEDE_MS)},
         CapsuleState::passive,
         Form::mini},
        {"a click on the pill's background does nothing, and the count goes on",
         {actions(2), wait(1000), press_and_move(0), wait(ZORDER_RECEDE_MS - 1000)},
         CapsuleState::passive,
         Form::mini,
         [](const Controller&, const RecordingHost& h) { EXPECT_TRUE(h.positions.empty()); }},
        {"a click on the mini form raises the pill",
         {wait(ZORDER_RECEDE_MS), press_and_move(0)},
         CapsuleState::passive,
         Form::pill,
         [](const Controller& c, const RecordingHost& h) {
             // One raise in the whole case: neither the start nor the shrinking asks for one, only
             // the click.
             EXPECT_EQ(h.raises, 1);
             EXPECT_TRUE(c.scene().word) << "no badge: the word";
         }},
        {"a drag of 4 points moves the mini form and saves the position",
         {wait(ZORDER_RECEDE_MS), press_and_move(4)},
         CapsuleState::passive,
         Form::mini,
         [](const Controller& c, const RecordingHost& h) {
             // The position is posted once for the whole gesture. Moving 4 points is already a
             // drag, so the mini form stays and does not open.
             ASSERT_EQ(h.positions.size(), 1u);
             // The saved point holds whole numbers, so the frame's x is cut down the same way
             // before it is compared.
             EXPECT_EQ(h.positions[0].x, static_cast<int>(c.scene().frame.x));
             // The preferred bottom has to follow the drag, as it is kept apart from the frame
             // itself.
             EXPECT_EQ(c.preferred_bottom(), c.scene().frame.y);
         }},
        {"a recording from the mini form returns to the pill form",
         {wait(ZORDER_RECEDE_MS), message(RECORDING)},
         CapsuleState::recording,
         Form::pill,
         [](const Controller& c, const RecordingHost&) { EXPECT_TRUE(c.scene().controls_visible); }},
        {"a card straight from the mini form has no control column",
         {wait(ZORDER_RECEDE_MS), message(RESPONSE)},
         CapsuleState::expanded,
         Form::expanded,
         [](const Controller& c, const RecordingHost&) { EXPECT_FALSE(c.scene().controls_visible); }},
    });
}

// The other timed states: auto-close, the reconnecting words, tool_done holding on.
TEST(PanelController, TimedStates) {
    auto word = [](const char* w) {
        return [w](const Controller& c, const RecordingHost&) { EXPECT_EQ(c.scene().reconnect_word, w); };
    };
    // With a hold of 0.1 s taken as given, both words would be over by 200 ms and the pill at
    // rest. At 300 ms the second word has just begun, which shows the lower limit of 0.3 s for
    // each word. In the tool_done case the 10000 ms wait runs far past the end of done, so it
    // fails if the old timer is still set.
    run_cases({
        {"error stays 2.5 s", {message(R"({"type":"error"})"), wait(ERROR_MS - 1)}, CapsuleState::error, Form::pill},
        {"error then passive", {message(R"({"type":"error"})"), wait(ERROR_MS)}, CapsuleState::passive, Form::pill},
        {"tool_done after done cancels the return to passive",
         {message(R"({"type":"done"})"), message(R"({"type":"tool_done","label":"ok"})"), wait(10000)},
         CapsuleState::tool_done,
         Form::pill},
        {"reconnecting without a sequence shows \"Micro\" for 1.2 s",
         {message(R"({"type":"reconnecting"})"), wait(1199)},
         CapsuleState::reconnecting,
         Form::pill,
         word("Micro")},
        {"... then the pill rests",
         {message(R"({"type":"reconnecting"})"), wait(1200)},
         CapsuleState::passive,
         Form::pill},
        {"a hold of 0.1 s keeps each word 0.3 s",
         {message(R"({"type":"reconnecting","sequence":["Micro","Reconnecte"],"hold_s":0.1})"), wait(300)},
         CapsuleState::reconnecting,
         Form::pill,
         word("Reconnecte")},
        {"a done in the middle of the sequence replaces it at once",
         {message(R"({"type":"reconnecting","sequence":["A","B","C"]})"), wait(1300), message(R"({"type":"done"})"),
          wait(1000)},
         CapsuleState::done,
         Form::pill},
        {"processing pulses its dots until the next message",
         {message(R"({"type":"processing","label":"Traitement…"})"), wait(60000)},
         CapsuleState::processing,
         Form::pill,
         [](const Controller& c, const RecordingHost&) {
             // A phase above 0 after the wait shows that the animation timer ran, while the state
             // itself has no deadline and stays.
             EXPECT_GT(c.dot_phase(), 0);
             ASSERT_TRUE(c.scene().dots);
             EXPECT_EQ(c.scene().dots->cy, PILL_TOP_CY) << "dots only, on the middle line";
             // The message did carry a label. Processing leaves it out of the scene, so the dots
             // stand alone.
             EXPECT_TRUE(c.scene().label.empty());
         }},
    });
}

// The card's and the panel's buttons.
TEST(PanelController, Buttons) {
    // One Rig serves the whole sequence below, so the order of the calls matters: each block
    // begins in the state the previous one left.
    Rig rig;
    Controller& c = rig.controller;
    c.apply(Json::parse(R"({"type":"response","title":"T","raw_text":"**gras**"})"));
    c.expanded_copy();
    // The copy takes the raw text with its asterisks, not the text as the card formats it.
    EXPECT_EQ(rig.host.copied, std::vector<std::string>{"**gras**"});
    c.finish_action();
    EXPECT_EQ(rig.host.finishes, 0) << "no recording";
    c.expanded_close();
    EXPECT_EQ(c.state(), CapsuleState::passive);
    EXPECT_EQ(c.form(), Form::pill);
    // The card has just been closed, so this recording is applied at once. Sent before the close,
    // it would have been held back and the finish below would not count.
    c.apply(Json::parse(RECORDING));
    c.finish_action();
    EXPECT_EQ(rig.host.finishes, 1);

    // A separate host for the quit path, where the answers of ask_quit and post_quit decide what
    // happens. What it does not override keeps the base class's behaviour.
    struct QuitHost final : PanelHost {
        // The question is always answered with yes, so only the result of post_quit varies between
        // the two rounds.
        bool ask_quit() override { return true; }
        bool post_quit() override { return quit_ok; }
        void signal_parent() override { ++signals; }
        void terminate() override { ++terminations; }
        bool quit_ok = false;
        int signals = 0, terminations = 0;
    };
    for (bool quit_ok : {true, false}) {
        SCOPED_TRACE(quit_ok);
        ManualClock clock;
        QuitHost host;
        host.quit_ok = quit_ok;
        Controller quitting(clock, host);
        // Started without a screen as well as without a position: quitting must work even when
        // there is nowhere to place the panel.
        quitting.start(std::nullopt, std::nullopt);
        quitting.confirm_quit();
        // A quit that was posted is left to the receiver, so the panel neither signals nor ends
        // itself. When the post fails, it signals the parent and terminates, each exactly once.
        EXPECT_EQ(host.signals, quit_ok ? 0 : 1);
        EXPECT_EQ(host.terminations, quit_ok ? 0 : 1);
    }
}

}  // namespace
}  // namespace orbelo::capsule::panel
