/*
 * Runs the fallback capsule as a state machine fed by JSON messages through apply() and by the
 * clock through run_due_timers(), leaving what to draw in one Scene. A change of state goes
 * through enter(), which starts from a default Scene with the state's timers cleared, so the
 * enter_* methods set their fields and deadlines after calling it. The window can sleep until
 * next_deadline() and then call run_due_timers(). The free functions turn level, phase, frame and
 * growth step into pixel sizes and greys.
 */
#include "ui/capsule_fallback_state.hpp"

#include <algorithm>
#include <cmath>

namespace orbelo::fallback {

namespace {

// The fallback covers a missing key and null, but not an empty string, which is returned as it is.
// Other types come back as JSON text: the number 42 gives "42".
std::string text_of(const Json& m, const char* key, const std::string& fallback = {}) {
    if (!m.contains(key)) return fallback;
    const Json& v = m[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return fallback;
    return v.dump();
}

Tone kind_tone(const std::string& kind, Tone otherwise) {
    if (kind == "read") return Tone::accent;
    if (kind == "write") return Tone::orange;
    return otherwise;
}

}  // namespace

// Above 0.02 the level sets the height and the wave adds at most 0.15; below it the wave alone
// moves the bar through 35% of its range. Level 0.1 at the wave's peak gives 0.5 + 0.15 = 0.65, so
// 4 + floor(0.65 * 38) = 28.
int bar_height(int i, double level, double phase) {
    const double s = (std::sin(phase + i * 2 * PI / N_BARS) + 1) / 2;
    const double factor = level > 0.02 ? std::min(1.0, level * 5 + s * 0.15) : s * 0.35;
    return BAR_MIN + static_cast<int>(std::floor(factor * (BAR_MAX - BAR_MIN)));
}

// The dots run 9 frames apart, a third of the 27-frame cycle. A cycle covers half a sine turn, so
// b stays between 0.5 and 1 and p = 0 gives grey 142 + 56 = 198.
Dot dot_look(int i, int frame) {
    const int p = (frame + 9 * i) % DOT_FRAMES;
    const double b = (std::sin(PI * p / DOT_FRAMES) + 1) / 2;
    return {142 + static_cast<int>(std::floor(113 * b)), static_cast<int>(std::floor(DOT_R * (0.7 + 0.3 * b)))};
}

// Eases out: step 5 of 10 gives e = 0.75, so 535 by 330. Step 1 is already 128 high, so only step
// 0 keeps the pill's radius.
Size grow_size(int step) {
    const double t = static_cast<double>(step) / GROW_STEPS;
    const double e = t * (2 - t);
    const int h = H_PILL + static_cast<int>(std::floor((H_RESP - H_PILL) * e));
    const int w = W + static_cast<int>(std::floor((W_RESP - W) * e));
    return {w, h, h > 80 ? R_RESP : R_PILL};
}

Machine::Machine(const CapsuleClock& clock, CapsuleTimings timings) : clock_(clock), timings_(timings) {
    enter_passive();
}

void Machine::apply(const Json& message) {
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return;
    const std::string type = message["type"].get<std::string>();
    if (type == "audio_level") {
        const double rms = message.value("rms", Json(0.0)).is_number() ? message["rms"].get<double>() : 0.0;
        // std::clamp would let NaN through, so non-finite values become silence first.
        level_ = std::isfinite(rms) ? std::clamp(rms, 0.0, 1.0) : 0.0;
        return;
    }
    if (type == "close") {
        closed_ = true;
        return;
    }
    if (type == "last_exchange") {
        last_exchange_ = message;
        return;
    }
    // Under an open card a message is dropped, held or, for other types, dispatched at once, which
    // may replace the card.
    if (scene_.state == State::expanded) {
        if (is_ignored_when_expanded(type)) return;
        if (is_deferrable_type(type)) {
            // The newest message replaces the one held, but the deadline stays that of the first,
            // so a steady stream can't postpone it.
            held_ = message;
            if (!held_at_) held_at_ = now() + timings_.held_ms;
            return;
        }
    }
    dispatch(message);
    // Computed last, because enter() resets the flag and the tool branch passes through processing
    // before its final state.
    scene_.stop_visible = scene_.state == State::recording || scene_.state == State::processing;
}

void Machine::dispatch(const Json& m) {
    const std::string type = m["type"].get<std::string>();
    if (type == "recording") {
        enter_recording(text_of(m, "label", "Enregistrement…"));
    } else if (type == "processing") {
        enter_busy(text_of(m, "label", "Traitement…"), Tone::fg, false);
        scene_.state = State::processing;
    } else if (type == "tool") {
        // Read before enter_busy() changes the state: dots already running go on without a
        // restart.
        const bool keep = scene_.state == State::processing || scene_.state == State::tool;
        enter_busy(text_of(m, "label"), kind_tone(text_of(m, "kind"), Tone::fg), keep);
        scene_.state = State::tool;
    } else if (type == "tool_done") {
        // With no close delay the result stays until another message replaces it.
        enter_result(State::tool_done, "✓", kind_tone(text_of(m, "kind"), Tone::green), text_of(m, "label"), false,
                     std::nullopt);
    } else if (type == "done") {
        enter_result(State::done, "✓", Tone::green, text_of(m, "label", "Collé"), false, timings_.done_close_ms);
    } else if (type == "error") {
        enter_result(State::error, "!", Tone::red, text_of(m, "label", "Erreur"), true, timings_.error_close_ms);
        // Set after enter_result(), whose enter() replaces the whole Scene.
        scene_.error_outline = true;
    } else if (type == "stopped") {
        enter_result(State::stopped, "■", Tone::fg2, text_of(m, "label", "Arrêté"), false, timings_.stopped_close_ms);
    } else if (type == "passive") {
        enter_passive();
    } else if (type == "response") {
        std::string title = text_of(m, "title", "Orbelo");
        if (title.empty()) title = "Orbelo";
        enter_response(title, text_of(m, "raw_text"));
    }
    // "reconnecting" and unknown types draw nothing.
}

// held_at_ is left armed on purpose of the held message: closing the card early still lets it be
// applied at its deadline.
void Machine::enter(State s) {
    close_at_.reset();
    anim_at_.reset();
    grow_at_.reset();
    Scene next;
    next.state = s;
    next.forward = s != State::passive && s != State::expanded;
    scene_ = next;
    ++revision_;
}

void Machine::enter_passive() {
    enter(State::passive);
    scene_.label = "Orbelo";
    scene_.label_tone = Tone::fg2;
}

void Machine::enter_recording(const std::string& label) {
    enter(State::recording);
    scene_.bars = true;
    scene_.label = label;
    bar_phase_ = 0;
    anim_at_ = now() + timings_.frame_ms;
}

void Machine::enter_busy(const std::string& label, Tone tone, bool keep_dots) {
    if (keep_dots) {
        // Only the label's text and colour change; the dots keep running.
        scene_.label = label;
        scene_.label_tone = tone;
        ++label_revision_;
        return;
    }
    enter(State::processing);
    scene_.dots = true;
    scene_.label = label;
    scene_.label_tone = tone;
    dot_frame_ = 0;
    anim_at_ = now() + timings_.frame_ms;
}

void Machine::enter_result(State s, const std::string& glyph, Tone tone, const std::string& label, bool bold,
                           std::optional<int> close_ms) {
    enter(s);
    scene_.glyph = glyph;
    scene_.glyph_tone = tone;
    scene_.label = label;
    scene_.label_bold = bold;
    if (close_ms) close_at_ = now() + *close_ms;
}

void Machine::enter_response(const std::string& title, const std::string& raw) {
    // A new card always grows again from the pill; only the newest is shown.
    enter(State::expanded);
    scene_.card_title = title;
    scene_.card_raw = raw;
    scene_.grow_step = 0;
    grow_at_ = now() + GROW_STEP_MS;
}

// Does nothing once another state has replaced the card.
void Machine::close_card() {
    if (scene_.state == State::expanded) enter_passive();
}

std::optional<std::int64_t> Machine::next_deadline() const {
    std::optional<std::int64_t> next;
    for (const auto& d : {held_at_, close_at_, anim_at_, grow_at_})
        if (d && (!next || *d < *next)) next = d;
    return next;
}

// Handles one deadline per pass, earliest first, and rearms from t, not from now(), so a late call
// catches up. With 33 ms frames due from 33, a call at 100 runs the ticks of 33, 66 and 99 and
// leaves 132 armed. The guard bounds the loop if the frame time is zero.
void Machine::run_due_timers() {
    for (int guard = 0; guard < 100000; ++guard) {
        auto next = next_deadline();
        if (!next || *next > now()) return;
        const std::int64_t t = *next;
        if (held_at_ && *held_at_ == t) {
            held_at_.reset();
            auto held = std::move(held_);
            held_.reset();
            // Leave the card before applying: apply() would otherwise hold the same message again.
            enter_passive();
            if (held) apply(*held);
        } else if (close_at_ && *close_at_ == t) {
            enter_passive();
        } else if (grow_at_ && *grow_at_ == t) {
            scene_.grow_step = std::min(GROW_STEPS, scene_.grow_step + 1);
            const Size size = grow_size(scene_.grow_step);
            scene_.w = size.w;
            scene_.h = size.h;
            scene_.radius = size.radius;
            // Growth disarms itself at the last step, 10 steps of 20 ms after the card opened.
            grow_at_ = scene_.grow_step < GROW_STEPS ? std::optional<std::int64_t>(t + GROW_STEP_MS) : std::nullopt;
        } else if (anim_at_ && *anim_at_ == t) {
            if (scene_.bars) bar_phase_ += BAR_PHASE_STEP;
            if (scene_.dots) ++dot_frame_;
            anim_at_ = t + timings_.frame_ms;
        }
    }
}

}  // namespace orbelo::fallback
