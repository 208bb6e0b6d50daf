// The macOS panel's geometry and choices, checked as plain numbers.
#include <gtest/gtest.h>

#include <set>

#include "ui/capsule_panel.hpp"

namespace orbelo {
namespace {

using namespace capsule;
using namespace capsule::panel;

// A 1440 × 900 screen with a 25-point menu bar and a 70-point Dock.
const Screen kScreen{RectF{0, 0, 1440, 900}, RectF{0, 70, 1440, 805}};

// Each side is compared on its own, so a failure names the side as well as the case.
// EXPECT_DOUBLE_EQ allows 4 units in the last place, enough for rounding in sums but not for a
// real shift.
void expect_rect(const RectF& got, const RectF& want, const std::string& what) {
    EXPECT_DOUBLE_EQ(got.x, want.x) << what;
    EXPECT_DOUBLE_EQ(got.y, want.y) << what;
    EXPECT_DOUBLE_EQ(got.w, want.w) << what;
    EXPECT_DOUBLE_EQ(got.h, want.h) << what;
}

// Saved corners count down from the top of the full 900-point screen, while frames count up from
// its bottom, so a saved y of 100 becomes 900 − 100 − 84 = 716. A corner that is refused loses
// both coordinates: x 1241 also gives up its y and the pill starts at 1120, 90.
TEST(CapsulePanel, StartFrameUsesSavedCornerOnlyNearTheVisibleFrame) {
    struct Case {
        const char* what;
        // Both inputs may be absent. Without a screen there is nothing to test the saved corner
        // against, so the expected start is 100, 100 even though 500, 500 was saved.
        std::optional<Screen> screen;
        std::optional<CapsulePoint> saved;
        double x, y;
    };
    const Case cases[] = {
        {"no screen", std::nullopt, CapsulePoint{500, 500}, 100, 100},
        {"nothing saved", kScreen, std::nullopt, 1120, 90},
        {"right limit kept", kScreen, CapsulePoint{1240, 100}, 1240, 716},
        {"one past the right limit", kScreen, CapsulePoint{1241, 100}, 1120, 90},
        {"100 left of the frame", kScreen, CapsulePoint{-100, 100}, -100, 716},
        {"101 left of the frame", kScreen, CapsulePoint{-101, 100}, 1120, 90},
        {"above the top", kScreen, CapsulePoint{200, -200}, 1120, 90},
        {"at the top", kScreen, CapsulePoint{200, -75}, 200, 891},
        {"far below", kScreen, CapsulePoint{200, 1000}, 1120, 90},
    };
    for (const auto& c : cases) {
        expect_rect(start_frame(c.screen, c.saved), RectF{c.x, c.y, 300, 84}, c.what);
    }
}

// The caller carries preferred_bottom from one resize to the next. The right edge comes from the
// current frame, 1120 + 300 = 1420, so a 600-wide card starts at 820; the bottom edge has to be
// remembered because clamping may have moved it.
TEST(CapsulePanel, FormsGrowFromTheRightEdgeAndComeBackToTheRememberedBottom) {
    const RectF vf = kScreen.visible;
    // Pill near the bottom right: a card grows up and left, keeping the right edge.
    const RectF pill{1120, 90, 300, 84};
    Resized card = resize_frame(pill, Form::pill, std::nullopt, 600, 245, vf);
    expect_rect(card.frame, RectF{820, 90, 600, 245}, "card");
    EXPECT_DOUBLE_EQ(card.preferred_bottom, 90);
    Resized back = resize_frame(card.frame, Form::expanded, card.preferred_bottom, 300, 84, vf);
    expect_rect(back.frame, pill, "pill after card");

    // Near the top: the card is moved down to stay 4 points under the visible top; the pill
    // returns to its own bottom edge afterwards.
    const RectF high{1120, 780, 300, 84};
    card = resize_frame(high, Form::pill, std::nullopt, 600, 245, vf);
    // Kept at 780, the card would reach 1025, past the limit of 875 − 4 = 871, so it drops to 871
    // − 245 = 626. The remembered bottom must still be 780, not the clamped value.
    expect_rect(card.frame, RectF{820, 626, 600, 245}, "card near top");
    EXPECT_DOUBLE_EQ(card.preferred_bottom, 780);
    // This is the case that shows why the remembered bottom is passed: taken from the card's own
    // frame, the pill would come back at 626 and slide down each time a card opened near the top.
    back = resize_frame(card.frame, Form::expanded, card.preferred_bottom, 300, 84, vf);
    expect_rect(back.frame, high, "pill back near top");

    // Near the left edge the wider card is pushed right; a card taller than the screen keeps
    // its bottom 4 points above the visible bottom.
    card = resize_frame(RectF{10, 90, 300, 84}, Form::pill, std::nullopt, 600, 245, vf);
    // The right edge at 310 would put a 600-wide card at −290, so the left limit of 4 wins and the
    // right edge is given up.
    EXPECT_DOUBLE_EQ(card.frame.x, 4);
    card = resize_frame(pill, Form::pill, std::nullopt, 600, 2000, vf);
    // The top limit alone would ask for 871 − 2000 = −1129. The bottom limit has the last word
    // when the two conflict, which gives 70 + 4 = 74.
    EXPECT_DOUBLE_EQ(card.frame.y, 74);

    // The mini form and the menu share the pill's right and bottom edges; a menu opened from
    // a card keeps the pill's bottom, not the card's.
    const Resized mini = resize_frame(pill, Form::pill, std::nullopt, 80, 22, vf);
    expect_rect(mini.frame, RectF{1340, 90, 80, 22}, "mini");
    expect_rect(resize_frame(mini.frame, Form::mini, mini.preferred_bottom, 300, 84, vf).frame, pill,
                "pill after mini");
    // The remembered 780 would put the menu's top at 914, so it is lowered to 871 − 134 = 737.
    // Starting from the card's bottom instead would have left it at 626.
    const Resized menu = resize_frame(RectF{820, 626, 600, 245}, Form::expanded, 780.0, 300, 134, vf);
    expect_rect(menu.frame, RectF{1120, 737, 300, 134}, "menu from card near top");
    // Without a screen nothing is clamped.
    expect_rect(resize_frame(RectF{-50, -50, 300, 84}, Form::pill, std::nullopt, 600, 245, std::nullopt).frame,
                RectF{-350, -50, 600, 245}, "no screen");
}

// The new origin is the pointer minus the point where the frame was grabbed, here 10, 10, then
// clamped with a 4-point margin. For the pill that allows x from 4 to 1440 − 4 − 300 = 1136 and y
// from 74 to 871 − 84 = 787.
TEST(CapsulePanel, DragStaysInsideTheVisibleFrameAndSavesTheTopLeftCorner) {
    const RectF vf = kScreen.visible;
    const RectF pill{1120, 90, 300, 84};
    struct Case {
        const char* what;
        RectF frame;
        double pointer_x, pointer_y;
        double x, y;
    };
    // In the last row the frame is 1000 high, so its upper limit, 871 − 1000 = −129, lies below
    // its lower limit of 74. The lower one must win, as it does when resizing.
    const Case cases[] = {
        {"free move", pill, 600, 400, 590, 390},
        {"bottom-left corner", pill, -500, -500, 4, 74},
        {"top-right corner", pill, 5000, 5000, 1136, 787},
        {"card larger than the screen", RectF{0, 0, 600, 1000}, 300, 300, 290, 74},
    };
    for (const auto& c : cases) {
        const RectF f = dragged_frame(c.frame, 10, 10, c.pointer_x, c.pointer_y, vf);
        EXPECT_DOUBLE_EQ(f.x, c.x) << c.what;
        EXPECT_DOUBLE_EQ(f.y, c.y) << c.what;
        EXPECT_DOUBLE_EQ(f.w, c.frame.w) << c.what;
    }
    // The saved corner is the left edge and the top of the bottom 84 points, from the top.
    EXPECT_EQ(dropped_position(RectF{1120.7, 90.9, 300, 84}, 900), (CapsulePoint{1120, 725}));
    // The card's 245 points play no part: 900 − (90 + 84) = 726 is the corner of the pill at the
    // same bottom edge. Fractions are dropped, so the 725.1 of the check before it is saved as
    // 725.
    EXPECT_EQ(dropped_position(RectF{820, 90, 600, 245}, 900), (CapsulePoint{820, 726}));
    // The saved corner brings the pill back to the same place.
    expect_rect(start_frame(kScreen, CapsulePoint{1120, 726}), RectF{1120, 90, 300, 84}, "round trip");
    // A press becomes a drag beyond 3 points on either axis.
    EXPECT_FALSE(exceeds_click_threshold(3, -3));
    // One axis is enough, and the limit itself still counts as a click: 3 is not a drag, 4 is.
    EXPECT_TRUE(exceeds_click_threshold(0, 4));
}

// A control wins over the position: y 100 on a card would otherwise be a drag zone. The body range
// is half open, so 123 belongs to it and 411 does not.
TEST(CapsulePanel, HitZones) {
    struct Case {
        Form form;
        double y;
        bool on_control;
        HitZone want;
    };
    const double h = 350;  // card body from 123 to 85 + 350 - 24 = 411
    const Case cases[] = {
        {Form::pill, 40, false, HitZone::drag},        {Form::mini, 10, false, HitZone::drag},
        {Form::pill, 40, true, HitZone::control},      {Form::expanded, 50, false, HitZone::drag},
        {Form::expanded, 122.9, false, HitZone::drag}, {Form::expanded, 123, false, HitZone::body},
        {Form::expanded, 410, false, HitZone::body},   {Form::expanded, 411, false, HitZone::drag},
        {Form::expanded, 430, false, HitZone::drag},   {Form::expanded, 100, true, HitZone::control},
    };
    for (const auto& c : cases) {
        // The form is cast to int so that it can be printed; together with y it identifies the
        // failing row.
        EXPECT_EQ(hit_zone(c.form, c.y, c.on_control, h), c.want) << int(c.form) << " y=" << c.y;
    }
}

// Text may lose up to two points but never goes below 11. At 13 points, 30 letters need 234 and
// fit at 12 with 216; 33 letters need 237.6 at 12 and fit at 11 with 217.8. Text that fits at no
// allowed size wraps at the smallest one, except that 12- and 11-point text stays on one line at
// its own size.
TEST(CapsulePanel, CentredTextShrinksThenWrapsThenCuts) {
    // Every character 0.6 of the size wide, as without a font; the room on the pill is 224.
    const TextMeasure measure = [](std::string_view text, int size) -> std::optional<double> {
        return static_cast<double>(text.size()) * size * 0.6;
    };
    // A measure can exist and still fail. The fit must then fall back to the same 0.6 estimate,
    // which is why the table below expects identical results from both measures.
    const TextMeasure no_font = [](std::string_view, int) -> std::optional<double> { return std::nullopt; };
    EXPECT_DOUBLE_EQ(centred_text_room(W), 224);
    EXPECT_DOUBLE_EQ(centred_text_room(W_EXPANDED), 524);
    // The wider forms keep their width less 76: 300 gives 224 and 600 gives 524. At 80 that would
    // leave only 4, so the expected room is 60 instead.
    EXPECT_DOUBLE_EQ(centred_text_room(80), 60);
    struct Case {
        const char* what;
        std::size_t chars;
        int size;
        int want_size;
        int want_lines;
    };
    const Case cases[] = {
        {"fits", 6, 15, 15, 1},
        {"fits one point smaller", 30, 13, 12, 1},
        {"fits two points smaller", 33, 13, 11, 1},
        {"12 pt not fitting at 11 stays 12, cut", 40, 12, 12, 1},
        {"11 pt cannot shrink", 40, 11, 11, 1},
        {"13 pt fitting neither at 12 nor 11 wraps at 11", 40, 13, 11, 2},
        {"15 pt word wraps at 13", 40, 15, 13, 2},
    };
    for (const auto& c : cases) {
        const std::string text(c.chars, 'a');
        for (const TextMeasure* m : {&measure, &no_font}) {
            const TextFit fit = fit_centred_text(text, c.size, W, TOP_CY, *m);
            EXPECT_EQ(fit.size_pt, c.want_size) << c.what;
            EXPECT_EQ(fit.lines, c.want_lines) << c.what;
        }
    }
    // Without a measure, characters are code points, not bytes.
    EXPECT_EQ(fit_centred_text(std::string(30, 'a'), 13, W, TOP_CY, nullptr).size_pt, 12);
    std::string accents;
    for (int i = 0; i < 30; ++i) accents += "é";
    // In UTF-8 each é takes two bytes. Counted as 60 characters, the text would need 396 even at
    // 11 points and would wrap; counted as 30, it fits at 12.
    EXPECT_EQ(fit_centred_text(accents, 13, W, TOP_CY, nullptr).size_pt, 12);
    // The layer: room + 16 wide, (size + 4) · lines + 4 high, centred on the axis and the line.
    const TextFit word = fit_centred_text(std::string(40, 'a'), 13, W, RECONNECT_WORD_CY, measure);
    // Forty letters at 13 points wrap at 11, so the layer is 224 + 16 = 240 wide and (11 + 4) · 2
    // + 4 = 34 high. Its middle lies at 31 + 17 = 48.
    expect_rect(word.layer, RectF{30, 31, 240, 34}, "reconnecting word");
    // The glyph field: 232 on the pill, the largest size + 4 high when measuring fails.
    expect_rect(glyph_label_field(W, 50.0, 15), RectF{34, 17, 232, 50}, "long error label");
    // All three fields keep their middle at 42, half of the pill's 84. A measured height of 50 is
    // used as it is, while 8 becomes 14, so y moves from 17 to 35.
    expect_rect(glyph_label_field(W, 8.0, 15), RectF{34, 35, 232, 14}, "short label");
    expect_rect(glyph_label_field(W, std::nullopt, 20), RectF{34, 30, 232, 24}, "no measure");
}

TEST(CapsulePanel, StateMapping) {
    struct Case {
        CapsuleState state;
        Form form;
        // An empty value means that the state does not close by a timer.
        std::optional<int> close_ms;
        bool stop, animated, badges;
    };
    // The menu shares the expanded form with the card but shows no action buttons, so the form
    // alone cannot decide what is visible; the state must be asked.
    const Case cases[] = {
        {CapsuleState::passive, Form::pill, std::nullopt, false, false, true},
        {CapsuleState::recording, Form::pill, std::nullopt, true, true, false},
        {CapsuleState::processing, Form::pill, std::nullopt, true, true, false},
        {CapsuleState::tool, Form::pill, std::nullopt, false, true, false},
        {CapsuleState::tool_done, Form::pill, std::nullopt, false, false, false},
        {CapsuleState::done, Form::pill, 1500, false, false, false},
        {CapsuleState::error, Form::pill, 2500, false, false, false},
        {CapsuleState::stopped, Form::pill, 1500, false, false, false},
        {CapsuleState::reconnecting, Form::pill, std::nullopt, false, true, false},
        {CapsuleState::expanded, Form::expanded, std::nullopt, false, false, true},
        {CapsuleState::menu, Form::expanded, std::nullopt, false, false, false},
    };
    for (const auto& c : cases) {
        const char* name = to_string(c.state);
        EXPECT_EQ(form_for_state(c.state), c.form) << name;
        EXPECT_EQ(auto_close_ms(c.state), c.close_ms) << name;
        EXPECT_EQ(stop_button_visible(c.state), c.stop) << name;
        EXPECT_EQ(animates(c.state), c.animated) << name;
        EXPECT_EQ(action_buttons_visible(c.state), c.badges) << name;
    }
    EXPECT_EQ(glyph_look(CapsuleState::done), (GlyphLook{"✓", 20, GREEN, 15}));
    EXPECT_EQ(glyph_look(CapsuleState::error), (GlyphLook{"!", 20, RED, 15}));
    EXPECT_EQ(glyph_look(CapsuleState::stopped), (GlyphLook{"■", 16, FG2, 14}));
    EXPECT_EQ(glyph_look(CapsuleState::tool_done, "write"), (GlyphLook{"✓", 19, ORANGE, 14}));
    // For a finished tool the second argument picks only the colour: "write" gives orange, and a
    // name without a colour of its own gets the plain foreground.
    EXPECT_EQ(glyph_look(CapsuleState::tool_done, "other"), (GlyphLook{"✓", 19, FG, 14}));
    // A state without a glyph returns an empty value, not an empty glyph.
    EXPECT_EQ(glyph_look(CapsuleState::recording), std::nullopt);
    // The idle shrink: armed in passive from the pill, never over a card or in the mini form.
    EXPECT_TRUE(arms_idle_shrink(CapsuleState::passive, Form::pill));
    EXPECT_FALSE(arms_idle_shrink(CapsuleState::expanded, Form::expanded));
    EXPECT_FALSE(arms_idle_shrink(CapsuleState::passive, Form::mini));
    EXPECT_EQ(mini_form(), (FormSize{80, 22, 11}));
    // The window is the card plus 85 points for the pill and the line beneath the card: 160 + 85 =
    // 245.
    EXPECT_EQ(card_form(160), (FormSize{600, 245, 22}));
    EXPECT_EQ(menu_form(7), (FormSize{300, 134, 22}));
}

TEST(CapsulePanel, FinishBadgeDotsAndControls) {
    struct Case {
        std::string label, text;
        double w;
    };
    // The recording label counts as no label, with or without its ellipsis and surrounding spaces,
    // and so does an empty one; the badge then reads "Terminer". Other labels are kept. Écrivain
    // gets the same 80 as Terminer although it takes 9 bytes in UTF-8.
    const Case cases[] = {
        {"Enregistrement…", "Terminer", 80},
        {"  Enregistrement ", "Terminer", 80},
        {"", "Terminer", 80},
        {"Écrivain", "Écrivain", 80},
        {"Mail", "Mail", BADGE_W},
        {std::string(30, 'a'), std::string(30, 'a'), 180},
    };
    for (const auto& c : cases) {
        const FinishBadge b = finish_badge(c.label, W);
        EXPECT_EQ(b.text, c.text) << c.label;
        expect_rect(b.frame, RectF{150 - c.w / 2, 17, c.w, 20}, c.label);
    }
    // Only the drawn title is shortened, to 21 letters and an ellipsis, while the text field above
    // keeps all 30 letters.
    EXPECT_EQ(finish_badge(std::string(30, 'a'), W).title, std::string(21, 'a') + "…");

    // The default "Traitement…" is not shown as a label, so the dots sit at 42, the pill's middle.
    // A label that is shown moves them up to 57.
    EXPECT_EQ(processing_dots(processing_label_shown("Traitement…")), (DotRow{5, 16, FG2, 42}));
    EXPECT_EQ(processing_dots(processing_label_shown("Recherche")), (DotRow{5, 16, FG2, 57}));
    EXPECT_EQ(tool_dots("read", true), (DotRow{4, 14, ACCENT, 57}));
    EXPECT_EQ(tool_dots("", false), (DotRow{4, 14, FG, 42}));
    EXPECT_EQ(reconnect_dots(), (DotRow{3, 10, FG2, 34}));
    // The three centres are 16 apart around the middle of the pill, 300 / 2 = 150.
    const auto xs = dot_centres_x(processing_dots(false), W);
    EXPECT_DOUBLE_EQ(xs[0], 134);
    EXPECT_DOUBLE_EQ(xs[1], 150);
    EXPECT_DOUBLE_EQ(xs[2], 166);
    EXPECT_NEAR(dot_opacity(0, PI / 2), 1.0, 1e-12);
    // At the low point of the pulse a dot is dimmed to 0.3 and stays visible.
    EXPECT_NEAR(dot_opacity(0, -PI / 2), 0.3, 1e-12);
    // One pulse takes 0.9 s at 30 frames a second.
    EXPECT_NEAR(DOT_PHASE_STEP_RAD * 27, 2 * PI, 1e-9);

    // Control column: bottoms 56.5, 29 and 1.5 under the pill's top; under the menu's top.
    const double bottoms[] = {56.5, 29, 1.5};
    // Three 26-point buttons and four gaps of 1.5 fill the pill's 84 points exactly. The column
    // hangs from the top, so a window of 134 raises each bottom by 134 − 84 = 50.
    for (int i = 0; i < 3; ++i) {
        expect_rect(control_button_frame(84, i), RectF{2, bottoms[i], 26, 26}, "pill column");
        EXPECT_DOUBLE_EQ(control_button_frame(134, i).y, bottoms[i] + 50);
    }
    // The stop button is centred in height, (84 − 26) / 2 = 29, and level with the middle control
    // button.
    expect_rect(stop_button_frame(W), RectF{266, 29, 26, 26}, "stop");
}

// The bars depend on the state left by tick, so each reading follows a tick. In silence the
// heights must stay between 5.2 and 14.8 while still changing, and every bar grows equally up and
// down from 57.
TEST(CapsulePanel, RecordingMeterWavesInSilenceAndFillsAtFullVoice) {
    RecordingMeter silent;
    // The set keeps distinct heights over all ticks and bars, so a frozen wave would add nothing
    // after the first tick.
    std::set<double> heights;
    for (int t = 0; t < 90; ++t) {
        silent.tick(0.0);
        for (int i = 0; i < N_BARS; ++i) {
            const RectF b = silent.bar(i, W);
            EXPECT_GE(b.h, 5.2 - 1e-9);
            EXPECT_LE(b.h, 14.8 + 1e-9);
            EXPECT_DOUBLE_EQ(b.y + b.h / 2, 57);
            heights.insert(b.h);
        }
    }
    EXPECT_GT(heights.size(), 20u);  // a travelling wave, not a still row
    EXPECT_DOUBLE_EQ(silent.running_max(), RMS_MAX_FLOOR);
    EXPECT_DOUBLE_EQ(silent.bar(0, W).x, 91);
    // Bars are 11 points apart: (201 − 91) / 10.
    EXPECT_DOUBLE_EQ(silent.bar(10, W).x, 201);

    RecordingMeter loud;
    double tallest = 0;
    // The level is held for 120 ticks so that the smoothed value can catch up with it. The tallest
    // bar is taken over all ticks because the peak of the wave moves from bar to bar.
    for (int t = 0; t < 120; ++t) {
        loud.tick(0.6);
        for (int i = 0; i < N_BARS; ++i) tallest = std::max(tallest, loud.bar(i, W).h);
    }
    EXPECT_NEAR(loud.voice(), 1.0, 1e-9);  // a level at the running maximum
    EXPECT_DOUBLE_EQ(tallest, 28);
    // After the voice stops, the running maximum decays about 14 % a second, to the floor.
    const double before = loud.running_max();
    for (int t = 0; t < 30; ++t) loud.tick(0.0);
    // Thirty ticks are one second, so each tick keeps about 0.995 of the maximum: 0.995 to the
    // power 30 is about 0.86.
    EXPECT_NEAR(loud.running_max() / before, 0.86, 0.01);
    // A hundred seconds of silence bring the maximum down to the floor, where it must stop
    // exactly.
    for (int t = 0; t < 3000; ++t) loud.tick(0.0);
    EXPECT_DOUBLE_EQ(loud.running_max(), RMS_MAX_FLOOR);
    // Levels out of range or not numbers count as silence or full voice, never poison the meter.
    RecordingMeter odd;
    // The NaN goes in first on purpose: once inside a smoothed value it would survive every later
    // tick, so the checks after the second tick would still find it.
    odd.tick(std::numeric_limits<double>::quiet_NaN());
    odd.tick(50.0);
    EXPECT_TRUE(std::isfinite(odd.smoothed()));
    EXPECT_LE(odd.smoothed(), 1.0);
}

// The two fields fall back independently. A sequence that is not a list gives the default word but
// keeps its hold of 2.5, and a hold given as a string gives 1.2 but keeps the words. Entries that
// are not strings are skipped, and numbers below 0.3, even negative ones, are raised to 0.3.
TEST(CapsulePanel, ReconnectPlanFromMessage) {
    using Words = std::vector<std::string>;
    struct Case {
        const char* json;
        Words words;
        double hold;
    };
    const Case cases[] = {
        {R"({"type":"reconnecting"})", {"Micro"}, 1.2},
        {R"({"sequence":[]})", {"Micro"}, 1.2},
        {R"({"sequence":["Micro","Reconnecte","Recommencer"],"hold_s":1.2})",
         {"Micro", "Reconnecte", "Recommencer"},
         1.2},
        {R"({"sequence":["A"],"hold_s":0.1})", {"A"}, 0.3},
        {R"({"sequence":["A"],"hold_s":-5})", {"A"}, 0.3},
        {R"({"sequence":["A",3,null,"B"],"hold_s":"2"})", {"A", "B"}, 1.2},
        {R"({"sequence":"Micro","hold_s":2.5})", {"Micro"}, 2.5},
        {R"([1,2])", {"Micro"}, 1.2},
    };
    for (const auto& c : cases) {
        const ReconnectPlan plan = reconnect_plan(Json::parse(c.json));
        EXPECT_EQ(plan.words, c.words) << c.json;
        EXPECT_DOUBLE_EQ(plan.hold_s, c.hold) << c.json;
    }
}

// The grid is centred in the space right of the 30-point control column: on the pill its middle is
// 30 + 270 / 2 = 165. An incomplete last row is centred on its own, so the fourth badge sits at
// 165 and not under the first. Badges are 20 high, hence the + 10 to reach their middle.
TEST(CapsulePanel, BadgeGridsOfPillCardAndMenu) {
    // Four items in the pill: rows of 3 and 1, 30 apart, centred on 57 and 27.
    auto rects = panel_badge_grid(4, W, PILL_BADGE_BOTTOM, PILL_BADGE_TOP);
    ASSERT_EQ(rects.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(rects[i].y + 10, 57);
    EXPECT_DOUBLE_EQ(rects[0].x, 40);
    EXPECT_NEAR(rects[2].x + rects[2].w, 290, 1e-9);
    EXPECT_DOUBLE_EQ(rects[3].y + 10, 27);
    EXPECT_NEAR(rects[3].x + rects[3].w / 2, 165, 1e-9);
    EXPECT_EQ(badge_name_chars(W), 13u);

    // Under a card: wide badges, 130 apart by 22, centred right of the control column.
    rects = panel_badge_grid(2, W_EXPANDED, PILL_BADGE_BOTTOM, PILL_BADGE_TOP);
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_DOUBLE_EQ(rects[0].w, 130);
    EXPECT_DOUBLE_EQ(rects[1].x - rects[0].x, 152);
    // Two badges and the gap take 2 · 130 + 22 = 282 of the 570 points right of the column, so the
    // first starts at 174.
    EXPECT_DOUBLE_EQ(rects[0].x, 30 + (570 - 282) / 2.0);
    // A single row sits at 42, midway between the 57 and 27 of two rows.
    EXPECT_DOUBLE_EQ(rects[0].y + 10, 42);
    EXPECT_EQ(badge_name_chars(W_EXPANDED), 18u);

    // Menus: 84 for one row, 104 for two, 134 for three; the grid fills 30 to the height − 8.
    EXPECT_DOUBLE_EQ(menu_height_for(0), 84);
    // Rows hold three badges, so the fourth item is the first to make the menu taller; an empty
    // menu keeps the pill's height.
    EXPECT_DOUBLE_EQ(menu_height_for(3), 84);
    EXPECT_DOUBLE_EQ(menu_height_for(4), 104);
    EXPECT_DOUBLE_EQ(menu_height_for(7), 134);
    // Seven items make rows of 3, 3 and 1 at 108, 78 and 48, centred on the middle of the 30 to
    // 126 range. The restart button ends at 4 + 22 = 26, below that range.
    rects = panel_badge_grid(7, W, MENU_BADGE_BOTTOM, 134 - 8);
    ASSERT_EQ(rects.size(), 7u);
    EXPECT_DOUBLE_EQ(rects[0].y + 10, 108);
    EXPECT_DOUBLE_EQ(rects[6].y + 10, 48);
    EXPECT_DOUBLE_EQ(rects[0].w, BADGE_W);
    expect_rect(menu_restart_button(), RectF{34, 4, 130, 22}, "restart");
    EXPECT_TRUE(panel_badge_grid(0, W, PILL_BADGE_BOTTOM, PILL_BADGE_TOP).empty());
}

TEST(CapsulePanel, CardHeightAndLayout) {
    std::string long_answer;
    for (int i = 0; i < 60; ++i) long_answer += "Une ligne de la réponse.\n";
    // Eighty é are 160 bytes. Counted in bytes each line would wrap into two, and the expected
    // height would no longer match that of six short lines.
    std::string accented;
    for (int i = 0; i < 80; ++i) accented += "é";
    struct Case {
        const char* what;
        std::string text;
        std::optional<double> visible_h;
        double h;
    };
    // Lines wrap at 80 letters, so three lines of 100 count as six, as many as the six short ones
    // further down. They have two line feeds instead of five, which leaves the card 22 lower: 248
    // against 270. The minimum of 160 wins even over a screen only 100 high.
    const Case cases[] = {
        {"empty", "", 805, 160},
        {"long, screen 875 high", long_answer, 875, 528.5},
        {"long, no screen", long_answer, std::nullopt, 720},
        {"three wrapped lines", std::string(100, 'a') + "\n" + std::string(100, 'a') + "\n" + std::string(100, 'a'),
         805, 248},
        {"80 accented letters are one line",
         accented + "\n" + accented + "\n" + accented + "\n" + accented + "\n" + accented + "\n" + accented, 805, 270},
        {"tiny screen", long_answer, 100, 160},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(card_height(c.text, c.visible_h), c.h) << c.what;
    // Six short lines and five line feeds: 6 + 1 + 1 lines.
    EXPECT_DOUBLE_EQ(card_height("a\nb\nc\nd\ne\nf", 805), 270);
    EXPECT_DOUBLE_EQ(card_height(std::string(81, 'a'), 805), 160);

    // The card and the line are placed in the whole window, above the pill's 84 points. The other
    // parts fit the card's own 160: buttons from 10 to 36, body from 42 to 124, title from 130 to
    // 154. The two buttons lie 9 points either side of the middle, 300.
    const CardLayout l = card_layout(160);
    expect_rect(l.card, RectF{0, 85, 600, 160}, "card");
    expect_rect(l.line, RectF{22, 84, 556, 1}, "line");
    expect_rect(l.title, RectF{18, 130, 564, 24}, "title");
    expect_rect(l.copy_button, RectF{191, 10, 100, 26}, "copy");
    expect_rect(l.close_button, RectF{309, 10, 100, 26}, "close");
    expect_rect(l.body, RectF{18, 42, 564, 82}, "body");
    EXPECT_DOUBLE_EQ(l.document_h, 200);
    // The body is the card's height less 78, but at least 40: a card of 100 would leave only 22.
    EXPECT_DOUBLE_EQ(card_layout(100).body.h, 40);
    // The document is as high as the body, 528.5 − 78 = 450.5, but at least 200, so in the
    // smallest card it is taller than the 82-point body.
    EXPECT_DOUBLE_EQ(card_layout(528.5).document_h, 450.5);
}

// A missing title and an empty one differ: the first becomes "Orbelo" in the request, the second
// stays empty and is replaced by "Réponse" only when drawn. The text field is used when raw_text
// is empty or not a string. A message that is not an object gives the defaults.
TEST(CapsulePanel, ResponseCardTitleAndText) {
    struct Case {
        const char* json;
        std::string title, text, drawn;
    };
    const Case cases[] = {
        {R"({"type":"response","raw_text":"**a**"})", "Orbelo", "**a**", "Orbelo"},
        {R"({"title":"","raw_text":"x"})", "", "x", "Réponse"},
        {R"({"title":"Écrivain","raw_text":"","text":"repli"})", "Écrivain", "repli", "Écrivain"},
        {R"({"title":7,"raw_text":["x"],"text":"y"})", "Orbelo", "y", "Orbelo"},
        {R"({"title":"T"})", "T", "", "T"},
        {R"("response")", "Orbelo", "", "Orbelo"},
    };
    for (const auto& c : cases) {
        const CardRequest r = response_card(Json::parse(c.json));
        EXPECT_EQ(r.title, c.title) << c.json;
        EXPECT_EQ(r.text, c.text) << c.json;
        EXPECT_EQ(card_title_text(r.title), c.drawn) << c.json;
    }
    // The fragment goes between the body tags unchanged. The charset must be declared because the
    // text is UTF-8; read as a one-byte encoding, é would show as two characters. The checks look
    // for single pieces, so other styles can change freely.
    const std::string doc = card_html_document("<p>é</p>");
    EXPECT_NE(doc.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(doc.find("<body><p>é</p></body>"), std::string::npos);
    EXPECT_NE(doc.find("line-height:1.55"), std::string::npos);
    EXPECT_NE(doc.find("border-left:3px solid #CACAD0"), std::string::npos);
}

}  // namespace
}  // namespace orbelo
