#pragma once
// The fallback capsule's behaviour without its toolkit: the pill's states, timers, the
// answer card's growth and the held-back message. Simpler than the Qt window's machine: no
// mini form, no menu, no badges. The window feeds it messages and calls run_due_timers().
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "ui/capsule_rules.hpp"
#include "ui/capsule_state.hpp"

namespace orbelo::fallback {

inline constexpr int W = 340, H_PILL = 60, R_PILL = 30;
inline constexpr int W_RESP = 600, H_RESP = 420, R_RESP = 16;
inline constexpr int MARGIN = 20, MARGIN_BOTTOM = 100;
inline constexpr int N_BARS = 7, BAR_W = 3, BAR_GAP = 3, BAR_MIN = 4, BAR_MAX = 42, BAR_LEFT = 16;
inline constexpr int TEXT_X = 65;
// A state's label runs from its left edge (TEXT_X, or RESULT_TEXT_X after a glyph) to LABEL_GAP
// short of "?", the first control on its right (its right edge at FAV_RIGHT); a longer label is
// cut into lines and the pill grows to hold them.
inline constexpr int RESULT_TEXT_X = 40;
inline constexpr int FAV_RIGHT = 282;
inline constexpr int LABEL_GAP = 8;
// Height of the pill holding `lines` lines of `line_h` pixels: the one-line pill's margins kept.
inline int pill_height(int lines, int line_h) { return lines > 1 ? H_PILL + (lines - 1) * line_h : H_PILL; }
inline constexpr int N_DOTS = 3, DOT_R = 3, DOT_SP = 10, DOT_CYCLE_MS = 900;
inline constexpr int FRAME_MS = 33;
inline constexpr int DOT_FRAMES = DOT_CYCLE_MS / FRAME_MS;  // 27
inline constexpr int GROW_STEPS = 10, GROW_STEP_MS = 20;
inline constexpr double PI = 3.14159265358979323846;
inline constexpr double BAR_PHASE_STEP = 2 * PI / 45;

// The fallback window's states (a subset of the Qt window's).
using State = CapsuleState;  // passive, recording, processing, tool, tool_done, done, error,
                             // stopped, expanded (the answer card, "response")

struct Scene {
    State state = State::passive;
    std::string label;  // drawn exactly as received
    Tone label_tone = Tone::fg;
    bool label_bold = false;
    std::string glyph;  // "✓", "!", "■" at x = 26
    Tone glyph_tone = Tone::fg;
    bool bars = false;
    bool dots = false;
    bool error_outline = false;
    bool stop_visible = false;
    bool forward = false;  // the pill came forward for this state
    int w = W, h = H_PILL, radius = R_PILL;
    // Answer card.
    int grow_step = 0;  // 0..GROW_STEPS; the card's items are drawn at the last
    std::string card_title;
    std::string card_raw;
};

// Height of bar i for a level and phase; grey and radius of dot i at a frame.
int bar_height(int i, double level, double phase);
struct Dot {
    int grey;
    int radius;
};
Dot dot_look(int i, int frame);
// The card's size at growth step k of GROW_STEPS.
struct Size {
    int w, h, radius;
};
Size grow_size(int step);

class Machine {
public:
    Machine(const CapsuleClock& clock, CapsuleTimings timings = {});

    void apply(const Json& message);
    void run_due_timers();
    std::optional<std::int64_t> next_deadline() const;

    // "✕" on the card.
    void close_card();

    const Scene& scene() const { return scene_; }
    State state() const { return scene_.state; }
    double level() const { return level_; }
    double bar_phase() const { return bar_phase_; }
    int dot_frame() const { return dot_frame_; }
    bool closed() const { return closed_; }
    bool has_held_message() const { return held_.has_value(); }
    std::optional<std::int64_t> held_deadline() const { return held_at_; }
    std::optional<std::int64_t> auto_close_deadline() const { return close_at_; }
    std::optional<std::int64_t> animation_deadline() const { return anim_at_; }
    std::optional<std::int64_t> grow_deadline() const { return grow_at_; }
    const Json& last_exchange() const { return last_exchange_; }
    // Bumped on every change the window must draw again from scratch.
    int revision() const { return revision_; }
    // Bumped when only the busy label's text and colour changed (the dots keep running).
    int label_revision() const { return label_revision_; }

private:
    void dispatch(const Json& m);
    void enter(State s);
    void enter_passive();
    void enter_recording(const std::string& label);
    void enter_busy(const std::string& label, Tone tone, bool keep_dots);
    void enter_result(State s, const std::string& glyph, Tone tone, const std::string& label, bool bold,
                      std::optional<int> close_ms);
    void enter_response(const std::string& title, const std::string& raw);
    std::int64_t now() const { return clock_.now_ms(); }

    const CapsuleClock& clock_;
    CapsuleTimings timings_;
    Scene scene_;
    double level_ = 0;
    double bar_phase_ = 0;
    int dot_frame_ = 0;
    bool closed_ = false;
    int revision_ = 0;
    int label_revision_ = 0;
    std::optional<Json> held_;
    Json last_exchange_;
    std::optional<std::int64_t> held_at_, close_at_, anim_at_, grow_at_;
};

}  // namespace orbelo::fallback
