// The capsule state machine on a fake clock: message sequences in, states and timers out.
#include <gtest/gtest.h>

#include <functional>

#include "ui/capsule_api.hpp"
#include "ui/capsule_state.hpp"

namespace orbelo {
namespace {

using namespace capsule;

// Time moves here only when a test assigns now; reading it has no side effect. That makes
// deadlines exact numbers, so tests can compare them for equality instead of sleeping.
class FakeClock final : public CapsuleClock {
public:
    std::int64_t now_ms() const override { return now; }
    std::int64_t now = 0;
};

// Turns the machine's outward calls into data: counters for the plain notifications, lists for
// agent ids and saved positions. geometry keeps just the latest rectangle, so a test that cares
// about an intermediate size must check it before the next step.
class RecordingHost final : public CapsuleHost {
public:
    void rebuild() override { ++rebuilds; }
    void rebuild_badges() override { ++badge_rebuilds; }
    void repaint() override { ++repaints; }
    void set_geometry(const Rect& r) override { geometry = r; }
    void quit() override { ++quits; }
    void run_agent(const std::string& id) override { agent_runs.push_back(id); }
    void finish_recording() override { ++finishes; }
    void fetch_menu_items() override { ++menu_fetches; }
    void save_position(int x, int y) override { saved.push_back({x, y}); }
    // The wrapper makes rendered text differ from its source, so a test can tell that card_html
    // went through the host while card_raw kept the original characters.
    std::string render_markdown(const std::string& text) override { return "<p>" + text + "</p>"; }

    int rebuilds = 0, badge_rebuilds = 0, repaints = 0, quits = 0, finishes = 0, menu_fetches = 0;
    Rect geometry;
    std::vector<std::string> agent_runs;
    std::vector<CapsulePoint> saved;
};

// Geometry numbers in the tests derive from this size. For a 300x84 pill the automatic corner is x
// = 1280 - 300 - 20 = 960 and y = 800 - 84 - 100 = 616.
const Rect SCREEN{0, 0, 1280, 800};

// Bundles one machine with its clock and host. The machine reads later changes of clock.now and
// reports into host, so both must be declared before it: members are built in declaration order
// and destroyed in reverse.
struct CapsuleRig {
    FakeClock clock;
    RecordingHost host;
    CapsuleStateMachine machine{clock, host};

    // The machine starts at time 0, in the passive state. Its idle count therefore begins at once:
    // with no message at all, the mini form is due at 5000.
    explicit CapsuleRig(std::optional<CapsulePoint> saved = std::nullopt) { machine.start(SCREEN, saved); }
    // Moves the clock to t (ms since start), firing every timer due on the way.
    void at(std::int64_t t) {
        // The clock jumps straight to t, and the timers due on the way must chain from their own
        // deadlines, not from t. Going from 0 to 6500 after a done message closes it at 1500 and
        // reaches mini at 1500 + 5000 = 6500.
        clock.now = t;
        machine.run_due_timers();
    }
    // Timers due at t run before the message is applied, so a message sent exactly on a deadline
    // meets the state that the timer left behind.
    void send(std::int64_t t, const Json& m) {
        at(t);
        machine.apply(m);
    }
};

// An empty label leaves the key out altogether, which exercises the default texts. A test that
// needs a label present but empty has to build its Json by hand.
Json msg(const std::string& type, const std::string& label = {}) {
    Json m{{"type", type}};
    if (!label.empty()) m["label"] = label;
    return m;
}

// Ids run from a0 to a(n-1), so a badge's id tells its place in the delivered list. The first item
// has kind transcription and the rest favorite.
std::vector<CapsuleItem> actions(int n) {
    std::vector<CapsuleItem> list;
    for (int i = 0; i < n; ++i)
        list.push_back({"a" + std::to_string(i), "Agent " + std::to_string(i), "ctrl+" + std::to_string(i),
                        i == 0 ? "transcription" : "favorite"});
    return list;
}

// ---- the table ----

struct Expect {
    // Not explicit, so a table row can give a braced list. A timer left out is still checked: its
    // default, an empty optional, means that no such deadline may be pending at the end.
    Expect(CapsuleState s, bool anim = false, std::optional<std::int64_t> close = {},
           std::optional<std::int64_t> mini_at = {}, std::optional<std::int64_t> held_at = {})
        : state(s), animating(anim), auto_close(close), mini(mini_at), held(held_at) {}
    CapsuleState state;
    // Only the presence of an animation deadline is compared, since its value depends on when the
    // last frame ran.
    bool animating;
    // The three deadlines are absolute times on the fake clock, not delays. A pill that turns
    // passive at 1500 has its mini deadline at 6500.
    std::optional<std::int64_t> auto_close;
    std::optional<std::int64_t> mini;
    std::optional<std::int64_t> held;
};

struct SequenceCase {
    // Becomes part of the test's name, so it must be unique in the table and use only ASCII
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // Drives the rig through messages, clicks and clock moves. Checks placed inside it look at
    // states that later steps overwrite.
    std::function<void(CapsuleRig&)> play;
    Expect expect;
    // Extra checks on the final state, run after the common ones. It takes a const rig and so
    // can't move the machine; a row may omit it, which leaves an empty function that the test
    // skips.
    std::function<void(const CapsuleRig&)> more = {};
};

const SequenceCase SEQUENCES[] = {
    {"recording_with_levels",
     [](CapsuleRig& c) {
         c.send(0, msg("recording"));
         c.send(10, Json{{"type", "audio_level"}, {"rms", 0.4}});
         // An integer far above the 0 to 1 range: it must be accepted as a number and end up as a
         // level of exactly 1.
         c.send(20, Json{{"type", "audio_level"}, {"rms", 7}});
         c.at(100);
     },
     {CapsuleState::recording, true},
     [](const CapsuleRig& c) {
         EXPECT_DOUBLE_EQ(c.machine.level(), 1.0);  // clamped
         // The recording message carried no label, so the finish badge falls back to its default
         // word. The next row shows an agent's name taking its place.
         EXPECT_EQ(*c.machine.scene().finish_badge, "Terminer");
         EXPECT_TRUE(c.machine.scene().stop_visible);
         EXPECT_TRUE(c.machine.scene().bars);
         EXPECT_EQ(c.machine.scene().anim_cy, BARS_CY);
         EXPECT_DOUBLE_EQ(c.machine.bar_phase(), 3 * BAR_PHASE_STEP);  // frames at 33, 66, 99
         EXPECT_TRUE(c.machine.scene().badges.empty());
     }},
    {"recording_labelled_with_agent",
     [](CapsuleRig& c) { c.send(0, msg("recording", "Écrivain")); },
     {CapsuleState::recording, true},
     [](const CapsuleRig& c) { EXPECT_EQ(*c.machine.scene().finish_badge, "Écrivain"); }},
    {"processing_without_label_centres_the_dots",
     [](CapsuleRig& c) { c.send(0, msg("processing", "Traitement…")); },
     {CapsuleState::processing, true},
     [](const CapsuleRig& c) {
         // The text "Traitement…" counts as no label: the dots take the higher centre line and no
         // text is laid out. Any change to that word has to keep the sender and the state machine
         // in step.
         EXPECT_EQ(c.machine.scene().anim_cy, TOP_CY);
         EXPECT_EQ(c.machine.scene().label_style, LabelStyle::none);
         EXPECT_TRUE(c.machine.scene().stop_visible);
     }},
    {"processing_with_label",
     [](CapsuleRig& c) { c.send(0, msg("processing", "Automation")); },
     {CapsuleState::processing, true},
     [](const CapsuleRig& c) {
         EXPECT_EQ(c.machine.scene().anim_cy, BARS_CY);
         EXPECT_EQ(c.machine.scene().label_cy, LABEL_CY);
         EXPECT_EQ(c.machine.scene().label.at(0).text, "Automation");
     }},
    {"tool_steps_keep_the_dot_phase",
     [](CapsuleRig& c) {
         c.send(0, Json{{"type", "tool"}, {"label", "Lecture mail"}, {"kind", "read"}});
         // The dot phase must carry over between tool steps. Frames at 33 and 66 advance it twice,
         // tool_done at 70 stops the frames, and the tool message at 80 restarts them with one at
         // 80 + 33 = 113. That makes three steps; a reset at 80 would leave one.
         c.at(66);
         c.send(70, Json{{"type", "tool_done"}, {"label", "Lu"}, {"kind", "read"}});
         c.send(80, Json{{"type", "tool"}, {"label", "Envoi"}, {"kind", "write"}});
         c.at(113);
     },
     {CapsuleState::tool, true},
     [](const CapsuleRig& c) {
         EXPECT_DOUBLE_EQ(c.machine.dot_phase(), 3 * DOT_PHASE_STEP);
         // The write kind gives the label its orange tone. The label read here is the last one
         // sent, \"Envoi\", not the earlier read step.
         EXPECT_EQ(c.machine.scene().label.at(0).tone, Tone::orange);
         EXPECT_TRUE(c.machine.scene().label.at(0).bold);
         EXPECT_FALSE(c.machine.scene().stop_visible);
     }},
    {"tool_done_stays_and_stops_the_animation",
     [](CapsuleRig& c) {
         c.send(0, Json{{"type", "tool"}, {"label", "Lecture"}, {"kind", "read"}});
         c.send(50, Json{{"type", "tool_done"}, {"label", "Lu"}, {"kind", "read"}});
         // A minute passes with neither an automatic close nor a mini timer: tool_done waits for
         // the next message, however long that takes.
         c.at(60'000);
     },
     {CapsuleState::tool_done},
     [](const CapsuleRig& c) {
         const auto& l = c.machine.scene().label;
         // The size is asserted before indexing, because the checks below read both runs: the tick
         // in the accent tone, then the text in the normal one.
         ASSERT_EQ(l.size(), 2u);
         EXPECT_EQ(l[0].text, "✓ ");
         EXPECT_EQ(l[0].tone, Tone::accent);
         EXPECT_EQ(l[1].tone, Tone::fg);
     }},
    {"done_closes_after_1500_ms",
     [](CapsuleRig& c) {
         c.send(0, msg("done"));
         // Checks both sides of the limit: still done one millisecond earlier, passive at 1500
         // exactly. The idle count starts at that moment, hence the expected 6500.
         c.at(1499);
         EXPECT_EQ(c.machine.state(), CapsuleState::done);
         c.at(1500);
     },
     {CapsuleState::passive, false, std::nullopt, 6500},
     [](const CapsuleRig& c) {
         EXPECT_EQ(c.host.geometry, (Rect{960, 616, 300, 84}));
     }},
    {"done_then_mini_after_five_seconds",
     [](CapsuleRig& c) {
         c.send(0, msg("done"));
         // One single jump has to fire two timers in a row, the close at 1500 and then the mini
         // timer that this close sets.
         c.at(6500);
     },
     {CapsuleState::mini},
     [](const CapsuleRig& c) {
         EXPECT_EQ(c.host.geometry, (Rect{1280 - 80 - 20, 800 - 22 - 100, 80, 22}));
         EXPECT_FALSE(c.machine.scene().controls_visible);
     }},
    {"mini_click_restores_passive_and_restarts_the_count",
     [](CapsuleRig& c) {
         c.at(5000);
         EXPECT_EQ(c.machine.state(), CapsuleState::mini);
         // The click comes three seconds after the pill shrank. The new idle count runs from the
         // click, 8000 + 5000 = 13000, not from the old deadline.
         c.at(8000);
         c.machine.click_surface();
     },
     {CapsuleState::passive, false, std::nullopt, 13'000},
     [](const CapsuleRig& c) {
         EXPECT_TRUE(c.machine.scene().controls_visible);
         EXPECT_EQ(c.host.geometry.w, W);
     }},
    {"error_closes_after_2500_ms_with_an_outline",
     [](CapsuleRig& c) {
         c.send(0, msg("error", "Clé absente"));
         c.at(2499);
         EXPECT_TRUE(c.machine.scene().error_outline);
         // The message is the second run of the label; the first holds the glyph in front of it.
         EXPECT_EQ(c.machine.scene().label.at(1).text, "Clé absente");
     },
     {CapsuleState::error, false, 2500},
     [](const CapsuleRig& c) {
         EXPECT_EQ(c.machine.scene().label_style, LabelStyle::wrapped);
         EXPECT_EQ(c.host.geometry.h, H_PILL) << "a short error keeps the pill's size";
     }},
    // The whole message, wrapped: the pill grows to hold it, stays up longer, and comes back
    // to its size with the next state.
    {"long_error_is_shown_whole_in_a_taller_pill",
     [](CapsuleRig& c) {
         c.send(0, msg("error", "Clé API MISTRAL_API_KEY non configurée. Ouvrez Paramètres > Connexions."));
         EXPECT_EQ(c.machine.scene().label.at(1).text,
                   "Clé API MISTRAL_API_KEY non configurée. Ouvrez Paramètres > Connexions.");
         EXPECT_GT(c.host.geometry.h, H_PILL);
         EXPECT_EQ(c.host.geometry.w, W);
         EXPECT_EQ(c.machine.scene().label_cy, c.host.geometry.h / 2);
         // The delay grows with the text. The message has 71 characters, but 74 bytes in UTF-8
         // because of three accented letters, and the row's expected mini time is computed from 71
         // plain letters. Both must agree, so the length counts characters, not bytes.
         EXPECT_EQ(c.machine.auto_close_deadline(), error_close_ms(2500, c.machine.scene().label.at(1).text));
         EXPECT_GT(*c.machine.auto_close_deadline(), 2500);
         c.at(*c.machine.auto_close_deadline());
     },
     {CapsuleState::passive, false, std::nullopt, error_close_ms(2500, std::string(71, 'x')) + 5000},
     [](const CapsuleRig& c) { EXPECT_EQ(c.host.geometry.h, H_PILL); }},
    // Every notice is read whole: the pause's, in the done pill, and a long agent name under
    // the working dots (its first line stays under them, the pill grows below).
    {"long_done_is_shown_whole_in_a_taller_pill",
     [](CapsuleRig& c) {
         // A long done text makes the pill taller but, unlike a long error, doesn't keep it up
         // longer: it still closes at 1500, which puts mini at 6500.
         c.send(0, msg("done", "Hotkeys désactivés (reprise depuis l'interface web) et encore un peu plus long"));
         EXPECT_EQ(c.machine.scene().label_style, LabelStyle::wrapped);
         EXPECT_GT(c.host.geometry.h, H_PILL);
         EXPECT_EQ(c.machine.scene().label_cy, c.host.geometry.h / 2);
         c.at(1500);
     },
     {CapsuleState::passive, false, std::nullopt, 6500},
     [](const CapsuleRig& c) { EXPECT_EQ(c.host.geometry.h, H_PILL); }},
    {"long_processing_label_grows_the_pill_below_the_dots",
     [](CapsuleRig& c) {
         c.send(0, msg("processing", "Rédacteur de comptes rendus de réunion hebdomadaire du service"));
         EXPECT_GT(c.host.geometry.h, H_PILL);
         EXPECT_EQ(c.machine.scene().anim_cy, BARS_CY);
         EXPECT_GT(c.machine.scene().label_cy, LABEL_CY);
         // A short label in the same state must undo the growth, so the layout is worked out again
         // for each of these messages and not only when the state changes.
         c.send(10, msg("processing", "Court"));
         EXPECT_EQ(c.machine.scene().label_cy, LABEL_CY);
     },
     {CapsuleState::processing, true},
     [](const CapsuleRig& c) { EXPECT_EQ(c.host.geometry.h, H_PILL); }},
    {"stopped_is_grey_and_closes_after_1500_ms",
     [](CapsuleRig& c) {
         c.send(0, msg("stopped"));
         EXPECT_EQ(c.machine.scene().label.at(0).text, "■ Arrêté");
         EXPECT_EQ(c.machine.scene().label.at(0).tone, Tone::fg2);
         EXPECT_FALSE(c.machine.scene().label.at(0).bold);
         c.at(1500);
     },
     {CapsuleState::passive, false, std::nullopt, 6500}},
    {"tool_done_after_done_cancels_the_return",
     [](CapsuleRig& c) {
         c.send(0, msg("done"));
         // Arrives before the done state closes at 1500. If that timer survived the change of
         // state, the jump to 10000 would end in passive or mini.
         c.send(500, msg("tool_done", "Suite"));
         c.at(10'000);
     },
     {CapsuleState::tool_done}},
    {"reconnecting_draws_nothing",
     [](CapsuleRig& c) {
         c.send(0, msg("processing"));
         c.send(100, Json{{"type", "reconnecting"}, {"sequence", {"Micro"}}, {"hold_s", 1.2}});
     },
     {CapsuleState::processing, true}},
    {"response_opens_the_card",
     [](CapsuleRig& c) {
         c.send(0, Json{{"type", "response"}, {"title", ""}, {"raw_text", "**Bonjour**"}});
     },
     {CapsuleState::expanded},
     [](const CapsuleRig& c) {
         // An empty title is replaced by the program's name.
         EXPECT_EQ(c.machine.scene().card_title, "Orbelo");
         EXPECT_EQ(c.machine.scene().card_raw, "**Bonjour**");
         EXPECT_EQ(c.machine.scene().card_html, "<p>**Bonjour**</p>");
         // The card is placed like the pill, by its own size: x = 1280 - 600 - 20 = 660 and y =
         // 800 - 434 - 100 = 266. The control band below it starts at 434 - 84 = 350, so it's as
         // high as a pill.
         EXPECT_EQ(c.host.geometry, (Rect{1280 - 600 - 20, 800 - 434 - 100, 600, 434}));
         EXPECT_EQ(c.machine.scene().control_band_top, 350);
     }},
    {"card_ignores_activity_messages",
     [](CapsuleRig& c) {
         c.send(0, Json{{"type", "response"}, {"title", "T"}, {"raw_text", "x"}});
         for (const char* t :
              {"done", "processing", "tool", "tool_done", "error", "stopped", "passive", "reconnecting"})
             c.send(100, msg(t));
         // An open card has no close or mini timer; the expected deadlines, the held one included,
         // are all empty even after these messages.
         c.at(60'000);
     },
     {CapsuleState::expanded}},
    {"recording_replaces_the_card_after_one_second",
     [](CapsuleRig& c) {
         c.send(0, Json{{"type", "response"}, {"title", "T"}, {"raw_text", "x"}});
         c.send(200, msg("recording", "Premier"));
         // The second recording takes the place of the held one but keeps its deadline, 200 + 1000
         // = 1200. Restarting the delay would let a stream of messages postpone the recording
         // view.
         c.send(700, msg("recording", "Second"));
         c.at(1199);
         EXPECT_EQ(c.machine.state(), CapsuleState::expanded);
         EXPECT_EQ(c.machine.held_deadline(), 1200);  // not restarted by the second
         c.at(1200);
     },
     {CapsuleState::recording, true},
     [](const CapsuleRig& c) {
         EXPECT_EQ(*c.machine.scene().finish_badge, "Second");
         EXPECT_FALSE(c.machine.has_held_message());
         EXPECT_EQ(c.host.geometry.w, W);
     }},
    {"held_message_survives_closing_the_card",
     [](CapsuleRig& c) {
         c.send(0, Json{{"type", "response"}, {"title", "T"}, {"raw_text", "x"}});
         c.send(100, msg("recording"));
         c.at(300);
         // Closing the card early returns to passive but leaves the held message pending. It's
         // still applied at 100 + 1000 = 1100, so the recording isn't lost.
         c.machine.click_card_close();
         EXPECT_EQ(c.machine.state(), CapsuleState::passive);
         c.at(1100);
     },
     {CapsuleState::recording, true}},
    {"new_response_replaces_the_card_at_once",
     [](CapsuleRig& c) {
         c.send(0, Json{{"type", "response"}, {"title", "Un"}, {"raw_text", "1"}});
         c.send(100, Json{{"type", "response"}, {"title", "Deux"}, {"raw_text", "2"}});
     },
     {CapsuleState::expanded},
     [](const CapsuleRig& c) { EXPECT_EQ(c.machine.scene().card_title, "Deux"); }},
    {"close_quits",
     [](CapsuleRig& c) { c.send(0, msg("close")); },
     {CapsuleState::passive, false, std::nullopt, 5000},
     [](const CapsuleRig& c) { EXPECT_EQ(c.host.quits, 1); }},
    {"unknown_and_malformed_messages_change_nothing",
     [](CapsuleRig& c) {
         c.send(0, msg("recording"));
         c.send(10, msg("bogus"));
         // An array has no type key and the next message has a number as its type. Neither may
         // throw or disturb the recording in progress.
         c.send(20, Json::array({1, 2}));
         c.send(30, Json{{"type", 5}});
     },
     {CapsuleState::recording, true}},
};

class CapsuleSequence : public testing::TestWithParam<SequenceCase> {};

// Plays one row on a fresh rig, then compares the state and every deadline, so a stray timer fails
// the row even if the state is right.
TEST_P(CapsuleSequence, EndsInStateWithTimers) {
    const auto& c = GetParam();
    CapsuleRig capsule;
    c.play(capsule);
    const auto& m = capsule.machine;
    EXPECT_EQ(m.state(), c.expect.state) << to_string(m.state());
    EXPECT_EQ(m.animation_deadline().has_value(), c.expect.animating);
    EXPECT_EQ(m.auto_close_deadline(), c.expect.auto_close);
    EXPECT_EQ(m.mini_deadline(), c.expect.mini);
    EXPECT_EQ(m.held_deadline(), c.expect.held);
    if (c.more) c.more(capsule);
}

INSTANTIATE_TEST_SUITE_P(Table, CapsuleSequence, testing::ValuesIn(SEQUENCES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- badges, history and menu ----

TEST(CapsuleBadges, PillShowsSixActionsOrFiveAndHistory) {
    CapsuleRig c;
    c.machine.deliver_actions(actions(8));
    // Eight actions arrive but the passive grid has six places. Once there is a last exchange, the
    // history item takes the sixth and a5 drops out.
    EXPECT_EQ(c.machine.scene().badges.size(), 6u);
    EXPECT_EQ(c.host.badge_rebuilds, 1);

    // A last exchange alone changes nothing on screen.
    c.send(100, Json{{"type", "last_exchange"},
                     {"agent_name", ""},
                     {"user_request", ""},
                     {"agent_response", "Réponse *riche*"}});
    EXPECT_EQ(c.machine.scene().badges.size(), 6u);

    // The history badge shows up only when the grid is next built: done closes at 100 + 100 + 1500
    // = 1700 and the return to passive rebuilds it.
    c.send(200, msg("done"));
    c.at(1700);
    const auto& badges = c.machine.scene().badges;
    ASSERT_EQ(badges.size(), 6u);
    EXPECT_EQ(badges[4].id, "a4");
    EXPECT_EQ(badges[5].kind, HISTORY_ITEM_KIND);

    c.machine.click_badge(5);
    EXPECT_EQ(c.machine.state(), CapsuleState::expanded);
    // The exchange was stored with an empty agent name, for which the title uses the word Agent.
    EXPECT_EQ(c.machine.scene().card_title, "Dernier résultat — Agent");
    EXPECT_EQ(c.machine.scene().card_raw, "Réponse *riche*");
    EXPECT_EQ(c.machine.scene().badges.size(), 6u);  // the wide grid under the card
}

TEST(CapsuleBadges, ActionsArrivingOutsidePassiveWaitForTheNextGrid) {
    CapsuleRig c;
    c.send(0, msg("recording"));
    c.machine.deliver_actions(actions(2));
    EXPECT_TRUE(c.machine.scene().badges.empty());
    EXPECT_EQ(c.host.badge_rebuilds, 0);
    c.send(100, msg("passive"));
    EXPECT_EQ(c.machine.scene().badges.size(), 2u);
}

TEST(CapsuleBadges, ClickRunsTheAgentAndIgnoresEmptySlots) {
    CapsuleRig c;
    // The first item has no id, so clicking its badge has nothing to run. Index 7 lies past the
    // end of the grid and must be ignored as well.
    c.machine.deliver_actions({{"", "Sans id", "", "favorite"}, {"x1", "Un", "ctrl+1", "favorite"}});
    c.machine.click_badge(0);
    c.machine.click_badge(7);
    c.machine.click_badge(1);
    EXPECT_EQ(c.host.agent_runs, std::vector<std::string>{"x1"});
    EXPECT_EQ(c.machine.state(), CapsuleState::passive);
}

TEST(CapsuleBadges, HistoryIgnoredWhileRecording) {
    CapsuleRig c;
    c.send(0, Json{{"type", "last_exchange"}, {"agent_name", "Rédac"}, {"agent_response", "ok"}});
    c.send(10, msg("passive"));
    // Taken while the grid exists, since recording empties it. The last exchange guarantees at
    // least the history badge, so the unsigned subtraction can't wrap.
    const auto history_index = c.machine.scene().badges.size() - 1;
    c.send(20, msg("recording"));
    c.machine.click_badge(history_index);  // no badge in recording
    EXPECT_EQ(c.machine.state(), CapsuleState::recording);
    c.machine.click_finish_badge();
    EXPECT_EQ(c.host.finishes, 1);
}

TEST(CapsuleMenu, OpensWithEveryItemAndTheRestartButton) {
    CapsuleRig c;
    c.machine.click_chevron();
    EXPECT_EQ(c.host.menu_fetches, 1);
    EXPECT_EQ(c.machine.state(), CapsuleState::passive);  // until the lists arrive
    c.machine.deliver_menu_items(actions(7));
    EXPECT_EQ(c.machine.state(), CapsuleState::menu);
    EXPECT_EQ(c.host.geometry.h, 134);
    EXPECT_EQ(c.host.geometry.y, 800 - 134 - 100);
    EXPECT_EQ(c.machine.scene().badges.size(), 7u);
    EXPECT_TRUE(c.machine.scene().chevron_up);
    EXPECT_TRUE(c.machine.scene().restart_button);
    EXPECT_FALSE(c.machine.mini_deadline());

    // An action click in the menu runs it and returns to the pill.
    c.machine.click_badge(6);
    EXPECT_EQ(c.host.agent_runs, std::vector<std::string>{"a6"});
    EXPECT_EQ(c.machine.state(), CapsuleState::passive);
    EXPECT_EQ(c.host.geometry.h, H_PILL);
}

TEST(CapsuleMenu, ListsArrivingAfterARecordingAreDropped) {
    CapsuleRig c;
    c.machine.click_chevron();
    c.send(100, msg("recording"));
    // The answer to the chevron's request comes after a recording began. Opening the menu now
    // would hide the recording, so the lists are discarded.
    c.machine.deliver_menu_items(actions(3));
    EXPECT_EQ(c.machine.state(), CapsuleState::recording);
    c.machine.click_chevron();  // ignored outside passive and expanded
    EXPECT_EQ(c.host.menu_fetches, 1);
}

TEST(CapsuleMenu, AMessageClosesTheMenuFirst) {
    CapsuleRig c;
    c.send(0, Json{{"type", "last_exchange"}, {"agent_name", "A"}, {"agent_response", "r"}});
    c.machine.deliver_menu_items(actions(1));
    ASSERT_EQ(c.machine.state(), CapsuleState::menu);
    // The history item comes after the delivered actions, at the end of the menu.
    EXPECT_EQ(c.machine.scene().badges.back().kind, HISTORY_ITEM_KIND);

    c.send(100, Json{{"type", "audio_level"}, {"rms", 0.3}});  // does not close it
    EXPECT_EQ(c.machine.state(), CapsuleState::menu);
    c.send(200, msg("done", "Collé"));
    EXPECT_EQ(c.machine.state(), CapsuleState::done);
    EXPECT_EQ(c.host.geometry.h, H_PILL);
    EXPECT_FALSE(c.machine.scene().chevron_up);
}

TEST(CapsuleMenu, AMessageThatDrawsNothingLeavesAWorkingPill) {
    CapsuleRig c;
    c.machine.deliver_actions(actions(2));
    c.machine.deliver_menu_items(actions(2));
    c.send(100, Json{{"type", "reconnecting"}});
    EXPECT_EQ(c.machine.state(), CapsuleState::passive);
    EXPECT_EQ(c.machine.scene().badges.size(), 2u);
    // The reconnecting message still closes the menu, and the idle count starts again from its
    // arrival: 100 + 5000 = 5100.
    EXPECT_EQ(c.machine.mini_deadline(), 5100);
}

TEST(CapsuleMenu, ChevronClosesTheMenu) {
    CapsuleRig c;
    c.machine.deliver_menu_items(actions(4));
    c.machine.click_chevron();
    EXPECT_EQ(c.machine.state(), CapsuleState::passive);
    EXPECT_EQ(c.host.menu_fetches, 0);
}

// ---- position ----

TEST(CapsulePosition, SavedCornerUsedWhileTheWindowFits) {
    // The fit is tested against the current size. At y = 700 the pill ends at 784 and fits in 800,
    // while the card would end at 1134. The saved corner itself is kept, and used again once the
    // card closes.
    CapsuleRig c(CapsulePoint{100, 700});
    EXPECT_EQ(c.host.geometry, (Rect{100, 700, 300, 84}));
    c.send(0, Json{{"type", "response"}, {"title", "T"}, {"raw_text", "x"}});
    EXPECT_EQ(c.host.geometry, (Rect{660, 266, 600, 434}));  // too tall there: automatic corner
    c.machine.click_card_close();
    EXPECT_EQ(c.host.geometry, (Rect{100, 700, 300, 84}));
    c.at(5000);
    EXPECT_EQ(c.host.geometry, (Rect{100, 700, 80, 22}));
}

TEST(CapsulePosition, DropBecomesTheSavedPosition) {
    CapsuleRig c;
    c.machine.drop_at(40, 50);
    ASSERT_EQ(c.host.saved.size(), 1u);
    EXPECT_EQ(c.host.saved[0], (CapsulePoint{40, 50}));
    c.at(5000);  // mini keeps the dropped corner
    EXPECT_EQ(c.host.geometry, (Rect{40, 50, 80, 22}));
}

TEST(CapsulePosition, OffScreenSavedPositionIsNotUsed) {
    // 1200 + 300 = 1500 goes past the screen's width of 1280, so the automatic corner is used.
    CapsuleRig c(CapsulePoint{1200, 10});
    EXPECT_EQ(c.host.geometry, (Rect{960, 616, 300, 84}));
}

TEST(CapsulePosition, NoScreenNoMove) {
    FakeClock clock;
    RecordingHost host;
    CapsuleStateMachine m(clock, host);
    // Without a screen there is nothing to check a position against: the pill keeps its size but
    // stays at the origin, and even the saved point is ignored.
    m.start(std::nullopt, CapsulePoint{5, 5});
    EXPECT_EQ(host.geometry, (Rect{0, 0, 300, 84}));
}

// ---- prefetch ----

TEST(CapsulePrefetch, BacksOffThenDeliversAnEmptyList) {
    std::vector<long long> pauses;
    int fetches = 0, deliveries = 0;
    // Takes three callbacks: fetch, deliver and pause. The pause returns true to go on, and since
    // this one only notes the duration, the whole retry schedule runs without waiting.
    run_action_prefetch(
        [&] {
            ++fetches;
            return std::vector<CapsuleItem>{};
        },
        [&](std::vector<CapsuleItem> list) {
            ++deliveries;
            EXPECT_TRUE(list.empty());
        },
        [&](std::chrono::milliseconds d) {
            pauses.push_back(d.count());
            return true;
        });
    EXPECT_EQ(fetches, 30);
    EXPECT_EQ(deliveries, 1);
    ASSERT_EQ(pauses.size(), 30u);
    // Each pause is 1.5 times the one before, up to a ceiling of 5000: 3375 * 1.5 = 5062.5 is cut
    // to 5000.
    EXPECT_EQ((std::vector<long long>(pauses.begin(), pauses.begin() + 6)),
              (std::vector<long long>{1000, 1500, 2250, 3375, 5000, 5000}));
    long long total = 0;
    for (auto p : pauses) total += p;
    // The first four pauses add up to 8125 and the other 26 to 130000, a little over 138 seconds
    // before the empty list is delivered.
    EXPECT_EQ(total, 138'125);
}

TEST(CapsulePrefetch, FirstNonEmptyListEndsIt) {
    int fetches = 0;
    std::vector<std::vector<CapsuleItem>> delivered;
    run_action_prefetch(
        [&] {
            ++fetches;
            // A fetch that throws counts as a failed try, like an empty list, and the exception
            // must not leave the prefetch. Here tries 1 and 2 fail and the third delivers.
            if (fetches < 3) throw std::runtime_error("connexion refusée");
            return actions(2);
        },
        [&](std::vector<CapsuleItem> list) { delivered.push_back(list); },
        [](std::chrono::milliseconds) { return true; });
    EXPECT_EQ(fetches, 3);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].size(), 2u);
}

TEST(CapsulePrefetch, StopsQuietlyWhenTheWindowCloses) {
    int deliveries = 0;
    run_action_prefetch([] { return std::vector<CapsuleItem>{}; }, [&](std::vector<CapsuleItem>) { ++deliveries; },
                        [](std::chrono::milliseconds) { return false; });
    // A pause that returns false ends the work with no delivery at all, not even the empty list,
    // so nothing is handed to a window that is going away.
    EXPECT_EQ(deliveries, 0);
}

}  // namespace
}  // namespace orbelo
