// The fallback capsule: its state machine on a fake clock against the message sequences of the
// Qt window's table (minus the mini form, the menu and the badges it lacks), the Markdown
// styles of its answer card, and the Tk window itself under Xvfb.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <sstream>
#include <thread>

#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "base/process.hpp"
#include "ui/capsule_client.hpp"
#include "ui/capsule_fallback_state.hpp"
#include "ui/capsule_tk.hpp"
#include "capsule_notices.hpp"
#include "x_display.hpp"

namespace orbelo {
namespace {

using namespace fallback;

// Milliseconds that stand still until a test moves them, so a deadline can be checked to the exact
// millisecond.
class FakeClock final : public CapsuleClock {
public:
    std::int64_t now_ms() const override { return now; }
    std::int64_t now = 0;
};

// The clock is declared before the machine, which is constructed with it.
struct Pill {
    FakeClock clock;
    Machine machine{clock};
    // Moves the time, then runs what has fallen due. A jump catches up on the frames in between:
    // going from 20 to 100 in the first case below still gives three animation steps.
    void at(std::int64_t t) {
        clock.now = t;
        machine.run_due_timers();
    }
    // Timers due by t run before the message is applied, so a deadline that falls at or before t
    // takes effect first.
    void send(std::int64_t t, const Json& m) {
        at(t);
        machine.apply(m);
    }
};

// An empty label leaves the key out, and the machine then uses its own text for the state. A label
// that is present but empty has to be written as Json by hand.
Json msg(const std::string& type, const std::string& label = {}) {
    Json m{{"type", type}};
    if (!label.empty()) m["label"] = label;
    return m;
}

// auto_close is a moment on the fake clock, not a duration: an error sent at 0 has 2500. Without a
// value, no automatic return may be pending.
struct Expect {
    CapsuleState state;
    bool animating = false;
    std::optional<std::int64_t> auto_close = {};
};

// "play" drives the pill and may check things on the way, "expect" is compared at the end and
// "more" is optional. The name becomes part of the test's name, so it may hold only letters,
// digits and underscores and must not repeat.
struct SequenceCase {
    const char* name;
    std::function<void(Pill&)> play;
    Expect expect;
    std::function<void(const Pill&)> more = {};
};

const SequenceCase SEQUENCES[] = {
    {"recording_with_levels",
     [](Pill& c) {
         c.send(0, msg("recording"));
         c.send(10, Json{{"type", "audio_level"}, {"rms", 0.4}});
         // Above the range on purpose: the level is capped at 1.0.
         c.send(20, Json{{"type", "audio_level"}, {"rms", 7}});
         c.at(100);
     },
     {CapsuleState::recording, true},
     [](const Pill& c) {
         EXPECT_DOUBLE_EQ(c.machine.level(), 1.0);
         EXPECT_EQ(c.machine.scene().label, "Enregistrement…");
         EXPECT_TRUE(c.machine.scene().stop_visible);
         EXPECT_TRUE(c.machine.scene().bars);
         // With a frame each 33 ms, those at 33, 66 and 99 have run by 100 ms, which makes three
         // steps.
         EXPECT_DOUBLE_EQ(c.machine.bar_phase(), 3 * BAR_PHASE_STEP);
         EXPECT_EQ(bar_height(0, 1.0, 0), BAR_MAX);
     }},
    {"recording_with_an_empty_label_shows_no_text",
     [](Pill& c) {
         // Unlike a missing label, which shows "Enregistrement…", an empty one is respected and
         // shows nothing.
         c.send(0, Json{{"type", "recording"}, {"label", ""}});
     },
     {CapsuleState::recording, true},
     [](const Pill& c) { EXPECT_EQ(c.machine.scene().label, ""); }},
    {"processing_with_label",
     [](Pill& c) { c.send(0, msg("processing", "Automation")); },
     {CapsuleState::processing, true},
     [](const Pill& c) {
         EXPECT_TRUE(c.machine.scene().dots);
         EXPECT_EQ(c.machine.scene().label, "Automation");
         EXPECT_TRUE(c.machine.scene().stop_visible);
     }},
    {"tool_steps_keep_the_dot_frame_while_busy",
     [](Pill& c) {
         c.send(0, msg("processing"));
         // Two frames have run, at 33 and 66. The tool messages at 70 and 80 must not restart the
         // beat: the third frame then comes at 99, whereas a timer restarted at 70 would put it at
         // 103.
         c.at(66);
         c.send(70, Json{{"type", "tool"}, {"label", "Lecture mail"}, {"kind", "read"}});
         c.send(80, Json{{"type", "tool"}, {"label", "Envoi"}, {"kind", "write"}});
         c.at(99);
     },
     {CapsuleState::tool, true},
     [](const Pill& c) {
         EXPECT_EQ(c.machine.dot_frame(), 3);
         EXPECT_EQ(c.machine.scene().label, "Envoi");
         // The tone follows the kind of the latest step, "write", and replaces that of the "read"
         // before it.
         EXPECT_EQ(c.machine.scene().label_tone, Tone::orange);
         EXPECT_FALSE(c.machine.scene().stop_visible);
     }},
    {"tool_after_done_starts_the_dots_afresh",
     [](Pill& c) {
         c.send(0, msg("done"));
         // Nothing was animated during "done", so the dots begin at frame 0 instead of carrying
         // on.
         c.send(100, Json{{"type", "tool"}, {"label", "Lecture"}, {"kind", "read"}});
     },
     {CapsuleState::tool, true},
     [](const Pill& c) { EXPECT_EQ(c.machine.dot_frame(), 0); }},
    {"tool_done_without_kind_is_green_and_stays",
     [](Pill& c) {
         c.send(0, Json{{"type", "tool"}, {"label", "Lecture"}});
         c.send(50, msg("tool_done", "Lu"));
         // A full minute later the state is unchanged: unlike "done", "tool_done" sets no return
         // to passive.
         c.at(60'000);
     },
     {CapsuleState::tool_done},
     [](const Pill& c) {
         EXPECT_EQ(c.machine.scene().glyph, "✓");
         EXPECT_EQ(c.machine.scene().glyph_tone, Tone::green);
     }},
    {"done_closes_after_1500_ms",
     [](Pill& c) {
         c.send(0, msg("done"));
         // One millisecond before the deadline the state still holds; at 1500 exactly it is gone.
         c.at(1499);
         EXPECT_EQ(c.machine.state(), CapsuleState::done);
         EXPECT_EQ(c.machine.scene().label, "Collé");
         c.at(1500);
     },
     {CapsuleState::passive},
     [](const Pill& c) { EXPECT_EQ(c.machine.scene().label, "Orbelo"); }},
    {"error_closes_after_2500_ms_with_an_outline",
     [](Pill& c) {
         c.send(0, msg("error", "Clé absente"));
         // Stops 1 ms short of the deadline, so the case ends in the error state with its return
         // at 2500 still pending.
         c.at(2499);
         EXPECT_TRUE(c.machine.scene().error_outline);
         EXPECT_TRUE(c.machine.scene().label_bold);
         EXPECT_EQ(c.machine.scene().glyph, "!");
     },
     {CapsuleState::error, false, 2500}},
    {"stopped_is_grey_and_closes_after_1500_ms",
     [](Pill& c) {
         c.send(0, msg("stopped"));
         EXPECT_EQ(c.machine.scene().glyph, "■");
         EXPECT_EQ(c.machine.scene().glyph_tone, Tone::fg2);
         EXPECT_EQ(c.machine.scene().label, "Arrêté");
         c.at(1500);
     },
     {CapsuleState::passive}},
    {"tool_done_after_done_cancels_the_return",
     [](Pill& c) {
         c.send(0, msg("done"));
         // "done" at 0 had planned a return at 1500. The new message has to cancel it, or the pill
         // would be passive long before 10,000.
         c.send(500, msg("tool_done", "Suite"));
         c.at(10'000);
     },
     {CapsuleState::tool_done}},
    {"reconnecting_draws_nothing",
     [](Pill& c) {
         c.send(0, msg("processing"));
         // The message is accepted without touching the state: the processing animation runs on.
         c.send(100, Json{{"type", "reconnecting"}, {"sequence", {"Micro"}}, {"hold_s", 1.2}});
     },
     {CapsuleState::processing, true}},
    {"response_grows_into_the_card",
     [](Pill& c) {
         // The empty title is replaced by "Orbelo" on the card.
         c.send(0, Json{{"type", "response"}, {"title", ""}, {"raw_text", "**Bonjour**"}});
         c.at(100);
         // Growth takes a step each 20 ms: 5 of 10 at 100 ms, all 10 at 200 ms. At step 5, t = 0.5
         // and e = 0.5 x 1.5 = 0.75, so the height is 60 + 360 x 0.75 = 330.
         EXPECT_EQ(c.machine.scene().grow_step, 5);
         EXPECT_EQ(c.machine.scene().h, 60 + 270);  // e = 0.75
         c.at(200);
     },
     {CapsuleState::expanded},
     [](const Pill& c) {
         EXPECT_EQ(c.machine.scene().card_title, "Orbelo");
         EXPECT_EQ(c.machine.scene().card_raw, "**Bonjour**");
         EXPECT_EQ(c.machine.scene().grow_step, GROW_STEPS);
         EXPECT_EQ(c.machine.scene().w, W_RESP);
         EXPECT_EQ(c.machine.scene().h, H_RESP);
         EXPECT_EQ(c.machine.scene().radius, R_RESP);
         // No growth timer may remain once the full size is reached.
         EXPECT_FALSE(c.machine.grow_deadline());
     }},
    {"card_ignores_activity_messages_even_while_growing",
     [](Pill& c) {
         c.send(0, Json{{"type", "response"}, {"title", "T"}, {"raw_text", "x"}});
         // Sent at 50 ms, in the middle of the growth, so the card is protected from its first
         // moment and not just from its full size.
         for (const char* t :
              {"done", "processing", "tool", "tool_done", "error", "stopped", "passive", "reconnecting"})
             c.send(50, msg(t));
         c.at(60'000);
     },
     {CapsuleState::expanded}},
    {"recording_replaces_the_card_after_one_second",
     [](Pill& c) {
         c.send(0, Json{{"type", "response"}, {"title", "T"}, {"raw_text", "x"}});
         c.send(200, msg("recording", "Premier"));
         // Takes the place of the held message but not of its deadline: that stays at 200 + 1000 =
         // 1200, where a fresh second would give 1700.
         c.send(700, msg("recording", "Second"));
         c.at(1199);
         EXPECT_EQ(c.machine.state(), CapsuleState::expanded);
         EXPECT_EQ(c.machine.held_deadline(), 1200);
         c.at(1200);
     },
     {CapsuleState::recording, true},
     [](const Pill& c) {
         EXPECT_EQ(c.machine.scene().label, "Second");
         EXPECT_FALSE(c.machine.has_held_message());
         // The window is back to the height of the pill, so nothing of the card's size is left
         // over.
         EXPECT_EQ(c.machine.scene().h, H_PILL);
     }},
    {"held_message_survives_closing_the_card",
     [](Pill& c) {
         c.send(0, Json{{"type", "response"}, {"title", "T"}, {"raw_text", "x"}});
         // Held until 100 + 1000 = 1100. Closing the card at 300 shows the passive pill in the
         // meantime and leaves the held message and its deadline alone.
         c.send(100, msg("recording"));
         c.at(300);
         c.machine.close_card();
         EXPECT_EQ(c.machine.state(), CapsuleState::passive);
         c.at(1100);
     },
     {CapsuleState::recording, true}},
    {"new_response_grows_again_from_the_pill",
     [](Pill& c) {
         c.send(0, Json{{"type", "response"}, {"title", "Un"}, {"raw_text", "1"}});
         c.at(500);
         // The first card is fully grown by 500. The second starts again at step 0 and pill height
         // instead of swapping the text in place.
         c.send(600, Json{{"type", "response"}, {"title", "Deux"}, {"raw_text", "2"}});
     },
     {CapsuleState::expanded},
     [](const Pill& c) {
         EXPECT_EQ(c.machine.scene().card_title, "Deux");
         EXPECT_EQ(c.machine.scene().grow_step, 0);
         EXPECT_EQ(c.machine.scene().h, H_PILL);
     }},
    {"last_exchange_is_kept_and_draws_nothing",
     [](Pill& c) {
         c.send(0, msg("recording"));
         c.send(10, Json{{"type", "last_exchange"}, {"agent_name", "A"}, {"agent_response", "R"}});
     },
     {CapsuleState::recording, true},
     [](const Pill& c) { EXPECT_EQ(c.machine.last_exchange()["agent_name"], "A"); }},
    {"close_ends_the_window",
     [](Pill& c) { c.send(0, msg("close")); },
     {CapsuleState::passive},
     [](const Pill& c) { EXPECT_TRUE(c.machine.closed()); }},
    {"unknown_and_malformed_messages_change_nothing",
     [](Pill& c) {
         c.send(0, msg("recording"));
         c.send(10, msg("bogus"));
         // Valid JSON that is not an object, followed by a type that is not a string: both have to
         // be ignored without an exception.
         c.send(20, Json::array({1, 2}));
         c.send(30, Json{{"type", 5}});
         // This one does take effect: the type is known and the numeric label is turned into the
         // text "12".
         c.send(40, Json{{"type", "recording"}, {"label", 12}});
     },
     {CapsuleState::recording, true},
     [](const Pill& c) { EXPECT_EQ(c.machine.scene().label, "12"); }},
};

class FallbackSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(FallbackSequence, EndsInStateWithTimers) {
    const auto& c = GetParam();
    Pill pill;
    c.play(pill);
    EXPECT_EQ(pill.machine.state(), c.expect.state) << to_string(pill.machine.state());
    EXPECT_EQ(pill.machine.animation_deadline().has_value(), c.expect.animating);
    EXPECT_EQ(pill.machine.auto_close_deadline(), c.expect.auto_close);
    // An empty std::function throws when called, so cases without extra checks are skipped here.
    if (c.more) c.more(pill);
}

INSTANTIATE_TEST_SUITE_P(Table, FallbackSequence, testing::ValuesIn(SEQUENCES),
                         [](const auto& info) { return std::string(info.param.name); });

// Expected values worked out by hand from the drawing rules (dots: p = (frame + 9i) mod 27,
// b = (sin(pi p / 27) + 1) / 2, grey 142 + 113 b and radius 3 (0.7 + 0.3 b), both rounded down;
// growth: e = t (2 - t), 60 + 360 e by 340 + 260 e; bars: 4 + 38 factor), not recomputed here.
TEST(FallbackLooks, DotsGrowthAndBarsTakeTheirDrawnValues) {
    // Dot 0 at frame 0: p = 0 and b = 0.5, so the grey is 142 + 56.5 = 198.5, down to 198, and the
    // radius 3 x 0.85 = 2.55, down to 2. Dot 2 at frame 9 gives the same because (9 + 18) mod 27
    // is 0 again.
    struct DotCase {
        int i, frame, grey, radius;
    } dots[] = {{0, 0, 198, 2}, {1, 0, 247, 2}, {2, 0, 247, 2}, {0, 13, 254, 2}, {0, 20, 239, 2}, {2, 9, 198, 2}};
    for (const auto& d : dots) {
        SCOPED_TRACE("dot " + std::to_string(d.i) + " frame " + std::to_string(d.frame));
        EXPECT_EQ(dot_look(d.i, d.frame).grey, d.grey);
        EXPECT_EQ(dot_look(d.i, d.frame).radius, d.radius);
    }
    // Step 1 of 10: t = 0.1 and e = 0.19, so the width is 340 + 49.4, down to 389, and the height
    // 60 + 68.4, down to 128. The radius does not grow step by step: it is 30 for the pill and 16
    // from the first step on.
    struct GrowCase {
        int step, w, h, radius;
    } growth[] = {{0, 340, 60, 30}, {1, 389, 128, 16}, {5, 535, 330, 16}, {10, 600, 420, 16}};
    for (const auto& g : growth) {
        SCOPED_TRACE("growth step " + std::to_string(g.step));
        EXPECT_EQ(grow_size(g.step).w, g.w);
        EXPECT_EQ(grow_size(g.step).h, g.h);
        EXPECT_EQ(grow_size(g.step).radius, g.radius);
    }
    // The third row as an example: factor 0.575 gives 4 + 38 x 0.575 = 25.85, rounded down to 25.
    // The last row is the floor, where the factor is so close to 0 that only the base height of 4
    // is left.
    struct BarCase {
        int i;
        double level, phase;
        int height;
    } bars[] = {
        {3, 0.0, 0.0, 13},   // silence: s 0.717, factor 0.251
        {0, 0.5, 0.0, 42},   // loud: the factor caps at 1
        {0, 0.1, 0.0, 25},   // factor 0.5 + 0.075
        {0, 0.02, 0.0, 10},  // not above 0.02: silence
        {5, 0.0, 2 * PI / 45, 4},
    };
    for (const auto& b : bars) {
        SCOPED_TRACE("bar " + std::to_string(b.i) + " level " + std::to_string(b.level));
        EXPECT_EQ(bar_height(b.i, b.level, b.phase), b.height);
    }
}

TEST(FallbackCard, MarkdownHtmlBecomesStyledRuns) {
    // One sample of each construct: heading, inline styles, an entity, a list inside a list, a
    // code block, a quote, links and a rule.
    StyledText t = html_to_styled_text(
        "<h2>Titre</h2><p>Un <strong>gras</strong> et <em>italique</em> &amp; <code>x</code></p>"
        "<ul><li>un</li><li>deux<ol><li>a</li></ol></li></ul>"
        "<pre><code>make\n</code></pre><blockquote><p>cité</p></blockquote>"
        "<p><a href=\"https://example.org\">lien</a> <a href=\"javascript:alert(1)\">piège</a></p><hr>");
    // The runs joined without their styles, which is the text as the card would hold it.
    std::string plain;
    for (const auto& r : t.runs) plain += r.text;
    EXPECT_EQ(
        plain, "Titre\nUn gras et italique & x\n• un\n• deux\n  1. a\nmake\n\n\ncité\nlien piège\n" + [] {
            // The rule is 40 times a character that takes several bytes in UTF-8, so it cannot be
            // built with the count-and-char constructor of std::string.
            std::string rule;
            for (int i = 0; i < 40; ++i) rule += "─";
            return rule;
        }() + "\n");
    // Finds the first run whose text matches exactly. The "<absent>" answer keeps a run that does
    // not exist apart from one that has no styles.
    auto styles_of = [&](const std::string& text) {
        for (const auto& r : t.runs)
            if (r.text == text) return r.styles;
        return std::vector<std::string>{"<absent>"};
    };
    EXPECT_EQ(styles_of("Titre"), (std::vector<std::string>{"h2"}));
    EXPECT_EQ(styles_of("gras"), (std::vector<std::string>{"bold"}));
    EXPECT_EQ(styles_of("italique"), (std::vector<std::string>{"italic"}));
    EXPECT_EQ(styles_of("x"), (std::vector<std::string>{"code_inline"}));
    EXPECT_EQ(styles_of("make\n"), (std::vector<std::string>{"code_block"}));
    EXPECT_EQ(styles_of("cité"), (std::vector<std::string>{"blockquote"}));
    EXPECT_EQ(styles_of("lien"), (std::vector<std::string>{"lnk0"}));
    EXPECT_EQ(styles_of("piège"), (std::vector<std::string>{"lnk1"}));
    // The number in a "lnk" style is the index into this list, in the order of the document. The
    // second address is listed like the first: this step converts and does not choose what may be
    // opened.
    EXPECT_EQ(t.links, (std::vector<std::string>{"https://example.org", "javascript:alert(1)"}));
}

// ---- the Tk window under Xvfb ----------------------------------------------------------------

bool x_display_answers_here() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

namespace {

// A scripted run: each step sends a message (or nothing) and waits until its check passes.
struct Step {
    Json message;  // null: nothing to send
    std::function<bool(const fallback::Machine&, const std::function<std::string(const std::string&)>&)> done;
    const char* what;
};

// Progress through the steps, kept outside the window so that the test can read it afterwards.
// "failed" stays empty unless a step ran out of time, and then holds that step's description.
struct ScriptRun {
    std::vector<Step> steps;
    std::size_t next = 0;
    bool sent = false;
    std::string failed;
    std::chrono::steady_clock::time_point step_start = std::chrono::steady_clock::now();
};

}  // namespace

class TkCapsuleTest : public testing::Test {
protected:
    void SetUp() override {
        ORBELO_REQUIRE_PREREQUISITE(x_display_answers_here(), "no X display");
        dir_.write(".orbelo_port", "1");  // nothing listens there: every call fails
        dir_.write(".orbelo_csrf", "jeton");
    }
    TkCapsuleOptions options() {
        TkCapsuleOptions o;
        const auto data = dir_.path();
        // The path function captures the directory by value, so it does not depend on the fixture
        // object. The client made with it reads the port and token files written in SetUp.
        o.api = std::make_shared<CapsuleApi>([data](const std::string& name) { return data / name; });
        o.saved_position = CapsulePoint{100, 100};
        // Records addresses instead of starting a browser, so the test can check exactly what
        // would have been opened.
        o.open_url = [this](const std::string& url) { opened_.push_back(url); };
        // Ignores its input and returns fixed HTML, which keeps the card's text independent of the
        // Markdown renderer and different from the raw text that the copy button must give.
        o.render_markdown = [](const std::string&) {
            return std::string(
                "<h1>Bilan</h1><p><strong>Deux</strong> liens : <a href=\"https://example.org\">web</a> "
                "et <a href=\"file:///etc/passwd\">fichier</a></p>");
        };
        return o;
    }
    // Runs the window until the script ends (then "close") or a step takes too long.
    void play(TkCapsuleOptions o, ScriptRun& run) {
        CapsuleMessageQueue queue;
        // The window calls this again and again from its own loop. It refers to the local queue
        // and to the run, which both outlive the call below, since that returns only when the
        // window has closed.
        o.observer = [&](const fallback::Machine& m, const std::function<std::string(const std::string&)>& eval) {
            // After the last step the window may call a few more times before it handles the close
            // message.
            if (run.next >= run.steps.size()) return;
            Step& s = run.steps[run.next];
            // The first call for a step only sends its message; checking starts with the next
            // call, so the window has had a turn in between.
            if (!run.sent) {
                run.sent = true;
                run.step_start = std::chrono::steady_clock::now();
                if (!s.message.is_null()) queue.push(s.message);
                return;
            }
            if (s.done(m, eval)) {
                ++run.next;
                run.sent = false;
                if (run.next == run.steps.size()) queue.push(Json{{"type", "close"}});
            } else if (std::chrono::steady_clock::now() - run.step_start > std::chrono::seconds(10)) {
                run.failed = s.what;
                // Skips the remaining steps, as they build on the one that failed, and closes the
                // window so that the test can end.
                run.next = run.steps.size();
                queue.push(Json{{"type", "close"}});
            }
        };
        EXPECT_EQ(run_tk_capsule(queue, std::move(o)), 0);
    }
    orbelo::test::TempDir dir_;
    std::vector<std::string> opened_;
};

TEST_F(TkCapsuleTest, DrawsEachStateAndTheCardFromTheMessages) {
    using E = std::function<std::string(const std::string&)>;
    // Counts the canvas items that carry a tag; 0 means that the element is not drawn in the
    // present state.
    auto count = [](const E& eval, const std::string& tag) {
        return std::atoi(eval("llength [.c find withtag " + tag + "]").c_str());
    };
    ScriptRun run;
    run.steps = {
        {Json(),
         [&](const fallback::Machine&, const E& eval) {
             // The size of the pill followed by the saved position 100,100 from the options.
             return eval("winfo ismapped .") == "1" && eval(".c itemcget label -text") == "Orbelo" &&
                    eval("wm geometry .") == "340x60+100+100";
         },
         "passive pill at the saved place"},
        {Json{{"type", "recording"}, {"label", "Écrivain [x] $y"}},
         [&](const fallback::Machine&, const E& eval) {
             // Square brackets and the dollar sign mean substitution in Tcl, so the label has to
             // reach the canvas without being evaluated as a script.
             return eval(".c itemcget label -text") == "Écrivain [x] $y" && count(eval, "bar") == 7 &&
                    count(eval, "ctl_stop") == 1;
         },
         "recording: bars, label as received, stop button"},
        {Json{{"type", "processing"}, {"label", "Réflexion"}},
         [&](const fallback::Machine&, const E& eval) {
             // The bars of the recording must be gone, not merely covered by the dots.
             return count(eval, "dot") == 3 && count(eval, "ctl_stop") == 1 && count(eval, "bar") == 0;
         },
         "processing: dots"},
        {Json{{"type", "tool"}, {"label", "Envoi"}, {"kind", "write"}},
         [&](const fallback::Machine&, const E& eval) {
             return eval(".c itemcget label -text") == "Envoi" && eval(".c itemcget label -fill") == "#ffab1a" &&
                    count(eval, "dot") == 3 && count(eval, "ctl_stop") == 0;
         },
         "tool: label recoloured in place"},
        {Json{{"type", "error"}, {"label", "Clé absente"}},
         [&](const fallback::Machine&, const E& eval) {
             return eval(".c itemcget glyph -text") == "!" && eval(".c itemcget pill -outline") == "#ff5252";
         },
         "error: red outline and mark"},
        {Json{{"type", "response"}, {"title", "Réponse"}, {"raw_text", "**brut**"}},
         [&](const fallback::Machine& m, const E& eval) {
             // Waits for the last growth step, because the text and the final size are only
             // certain then. "end - 1 chars" leaves out the line break that a Tk text widget keeps
             // at its end.
             return m.scene().grow_step == fallback::GROW_STEPS && eval("winfo exists .card.t") == "1" &&
                    eval("wm geometry .") == "600x420+100+100" &&
                    eval(".card.t get 1.0 {end - 1 chars}") == "Bilan\nDeux liens : web et fichier";
         },
         "card grown with the styled text"},
        {Json(),
         [&](const fallback::Machine&, const E& eval) {
             // Styles and links of the card; only the web link opens.
             if (eval(".card.t tag names 1.0") != "h1") return false;
             // Link 0 is the web address, link 1 a file address and link 7 does not exist. Only
             // the first may end up in opened_, which is compared once the window has closed.
             eval("orbelo_link 0");
             eval("orbelo_link 1");
             eval("orbelo_link 7");
             eval("cap::copy");
             // The clipboard gets the raw Markdown of the message, not the styled text on the
             // card.
             return eval("clipboard get") == "**brut**" && eval(".foot.copy cget -text") == "Copié !";
         },
         "links and copy"},
        {Json(),
         [&](const fallback::Machine& m, const E& eval) {
             eval(".foot.close invoke");
             return m.state() == CapsuleState::passive;
         },
         "✕ closes the card"},
        {Json(),
         [&](const fallback::Machine&, const E& eval) {
             // The API is down: the favourites popup says there are none.
             const std::string opened = eval("cap::favourites");
             // A Tcl failure comes back as text that begins with "error". Reporting it here shows
             // its cause instead of only a step that ran out of time.
             if (opened.rfind("error", 0) == 0) ADD_FAILURE() << opened;
             return eval("winfo exists .fav.none") == "1" &&
                    eval(".fav.none cget -text") == "Aucun favori — épingle des agents depuis Paramètres";
         },
         "favourites popup without favourites"},
    };
    play(options(), run);
    EXPECT_EQ(run.failed, "");
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.org"}));
}

// Every notice as the fallback window draws it, from the texts the program gives it, the
// longest first: cut into lines that end short of "?", in a pill grown to hold them. Seen in
// the window's pixels on the X server: between the window with its text and with the text
// hidden, the pixels that differ all lie inside the pill between the label's left edge and
// "?", and none on a control.
TEST_F(TkCapsuleTest, EveryNoticeIsDrawnWholeInsideItsPill) {
    using E = std::function<std::string(const std::string&)>;
    // Wrapping puts line breaks into the label where the notice has spaces, so both are removed
    // before comparing. A shortened text would still differ.
    auto without_spaces = [](std::string text) {
        std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
        return text;
    };
    // The bounding box of a tag as left, top, right, bottom. Tk answers with an empty string when
    // no item has the tag, which gives no value here.
    auto box = [](const E& eval, const std::string& tag) {
        std::istringstream in(eval(".c bbox " + tag));
        std::array<int, 4> b{};
        for (int& v : b)
            if (!(in >> v)) return std::optional<std::array<int, 4>>();
        return std::optional<std::array<int, 4>>(b);
    };
    // Filled by one step and compared in the next, so it lives outside both lambdas.
    XPixels with;
    ScriptRun run;
    // The steps keep references to these elements, so the vector has to stay unchanged until play
    // has returned.
    const std::vector<CapsuleNotice> notices = capsule_notices();
    for (const CapsuleNotice& n : notices) {
        const std::string what = std::string(n.type) + ": " + n.label;
        const std::string type = n.type;
        // Where the label starts depends on what stands before it: the busy states use TEXT_X, the
        // results with their mark use RESULT_TEXT_X.
        const int left = type == "recording" || type == "processing" || type == "tool" ? TEXT_X : RESULT_TEXT_X;
        Json message{{"type", n.type}, {"label", n.label}};
        // An empty string stands for a notice without a kind, and the key is then left out.
        if (*n.kind) message["kind"] = n.kind;
        run.steps.push_back({message,
                             [&n, without_spaces](const fallback::Machine&, const E& eval) {
                                 return without_spaces(eval(".c itemcget label -text")) == without_spaces(n.label);
                             },
                             "notice drawn whole"});
        run.steps.push_back({Json(),
                             [&](const fallback::Machine&, const E& eval) {
                                 // Tk gives the window id in hexadecimal with a 0x prefix; base 0
                                 // lets strtoul recognise it.
                                 with = x_window_pixels(std::strtoul(eval("winfo id .").c_str(), nullptr, 0));
                                 // Hidden only after the first picture is taken. The second
                                 // picture belongs to the next step, so the window has a turn to
                                 // redraw without the text.
                                 eval(".c itemconfigure label -state hidden");
                                 return true;
                             },
                             "window with its text"});
        run.steps.push_back({Json(),
                             [&, what, left](const fallback::Machine&, const E& eval) {
                                 SCOPED_TRACE(what);
                                 const XPixels without =
                                     x_window_pixels(std::strtoul(eval("winfo id .").c_str(), nullptr, 0));
                                 EXPECT_EQ(with.w, W);
                                 EXPECT_GE(with.h, H_PILL);
                                 EXPECT_EQ(with.h, std::atoi(eval("winfo height .").c_str()));
                                 // The loops below read both pictures at the same coordinates, so
                                 // they need pixels and equal sizes. The failure is recorded and
                                 // the step still ends, which lets the other notices be checked.
                                 if (with.rgb.empty() || with.w != without.w || with.h != without.h) {
                                     ADD_FAILURE() << "no pixels, or two sizes";
                                     return true;
                                 }
                                 const auto fav = box(eval, "ctl_fav");
                                 EXPECT_TRUE(fav);
                                 std::vector<std::array<int, 4>> controls;
                                 // Not each state draws all of these; a control that is absent has
                                 // no box and is left out.
                                 for (const char* tag : {"ctl_settings", "ctl_quit", "ctl_fav", "ctl_stop", "glyph"})
                                     if (auto b = box(eval, tag)) controls.push_back(*b);
                                 int drawn = 0, outside = 0, on_controls = 0;
                                 for (int y = 0; y < with.h; ++y)
                                     for (int x = 0; x < with.w; ++x) {
                                         // Only the label changed between the two pictures, so a
                                         // pixel that differs belongs to the text.
                                         if (with.at(x, y) == without.at(x, y)) continue;
                                         ++drawn;
                                         // One pixel of slack on the left for the smoothed edge of
                                         // a letter, the left edge of "?" as the limit on the
                                         // right, and two rows kept free at the top and bottom for
                                         // the outline of the pill.
                                         if (x < left - 1 || (fav && x >= (*fav)[0]) || y < 2 || y >= with.h - 2)
                                             ++outside;
                                         for (const auto& c : controls)
                                             on_controls += x >= c[0] && x < c[2] && y >= c[1] && y < c[3];
                                     }
                                 // Without this, a label that was not drawn at all would pass the
                                 // two checks that follow.
                                 EXPECT_GT(drawn, 0) << "the text is drawn";
                                 EXPECT_EQ(outside, 0) << "pixels of the text outside its place in the pill";
                                 EXPECT_EQ(on_controls, 0) << "pixels of the text over a control";
                                 return true;
                             },
                             "text inside the pill"});
    }
    // Nothing moves or closes between the two looks at a notice.
    TkCapsuleOptions o = options();
    // At 1000 s a frame, bars and dots stand still; otherwise their movement would count as pixels
    // of the text. The closing times below are raised so that a result does not turn passive
    // between the pictures.
    o.timings.frame_ms = 1'000'000;
    o.timings.done_close_ms = o.timings.error_close_ms = o.timings.stopped_close_ms = 1'000'000;
    play(o, run);
    EXPECT_EQ(run.failed, "");
}

TEST_F(TkCapsuleTest, AFailedQuitSignalsOnlyTheParentThatStartedTheCapsule) {
    for (const bool same_parent : {true, false}) {
        SCOPED_TRACE(same_parent ? "parent unchanged" : "parent gone");
        std::vector<long> signalled;
        TkCapsuleOptions o = options();
        // Agrees only to the question about quitting, recognised by its title, so some other
        // question would be refused.
        o.confirm = [](const std::string& title, const std::string&, const std::string&) {
            return title == "Quitter Orbelo ?";
        };
        // In the first round this is the real parent of the test process. In the second it is 1,
        // which stands for a parent that no longer matches, and nobody may be signalled.
        o.parent_pid = same_parent ? static_cast<long>(getppid()) : 1L;
        o.signal_parent = [&](long pid) { signalled.push_back(pid); };
        ScriptRun run;
        bool asked = false;
        run.steps = {{Json(),
                      [&](const fallback::Machine&, const std::function<std::string(const std::string&)>& eval) {
                          // Makes sure that the quit is requested once, even if the check were to
                          // run again. The request itself fails because nothing listens on port 1,
                          // and that is what leads to the signal.
                          if (!asked) {
                              asked = true;
                              eval("orbelo_quit");
                          }
                          return true;
                      },
                      "quit"}};
        play(o, run);
        if (same_parent) {
            // Exactly one signal, sent to the pid given in the options.
            EXPECT_EQ(signalled, std::vector<long>{static_cast<long>(getppid())});
        } else {
            EXPECT_TRUE(signalled.empty());
        }
    }
}

// The real capsule child with the fallback forced: its window says it is on screen, so the
// client counts messages as delivered, and the end of the channel closes it cleanly.
TEST(TkCapsuleProcess, ForcedFallbackTakesMessagesAndClosesAtTheEnd) {
    ORBELO_REQUIRE_PREREQUISITE(x_display_answers_here(), "no X display");
    orbelo::test::TempDir dir;
    CapsuleClientOptions o;
    o.command = {ORBELO_EXECUTABLE, "--capsule-process"};
    // With this set, the calls below return true only if the child has reported its window.
    o.await_window = true;
    // The window's delay is not under test: a loaded machine or a sanitized build is slow to open it.
    o.window_timeout = std::chrono::seconds(30);
    Environment env = capsule_child_environment();
    env["ORBELO_FORCE_TK_CAPSULE"] = "1";
    // Points the child at the temporary directory, so it does not read or change the data of an
    // installed program.
    env["ORBELO_DATA_DIR"] = dir.path().string();
    o.env = env;
    // The registry is not part of this test: registering succeeds without recording anything.
    o.register_pid = [](pid_t) -> Status { return {}; };
    o.unregister_pid = [](pid_t) {};
    CapsuleClient client(o);
    EXPECT_TRUE(client.show_recording("Écrivain"));
    EXPECT_TRUE(client.show_processing("Réflexion"));
    EXPECT_TRUE(client.show_done("Terminé!"));
    auto pid = client.child_pid();
    ASSERT_TRUE(pid);
    EXPECT_TRUE(client.is_alive());
    // Gives the child up to 5 s to close after the end of the channel; the check that follows
    // confirms that it is gone.
    client.shutdown(5.0);
    EXPECT_FALSE(client.is_alive());
}

}  // namespace
}  // namespace orbelo
