/*
 * Turns JSON messages, clicks and due timers into changes of one shared scene, then tells the host
 * to rebuild, repaint or move its window to match. Messages come in through apply, which stores
 * levels and the last exchange, holds some types back while the answer card is up, and passes the
 * rest through dispatch to the enter functions. Timers are optional deadlines and no thread waits
 * on them: the owner asks for the next one and calls run_due_timers when it comes. start supplies
 * the screen area and the first geometry, so it comes before the messages.
 */
#include "ui/capsule_state.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/text.hpp"

namespace orbelo {

using namespace capsule;

// A steady clock keeps changes of the system time from moving the deadlines. Its zero point is
// unspecified, so values only make sense compared with each other.
std::int64_t SteadyCapsuleClock::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int CapsuleHost::wrapped_label_height(const std::vector<TextSegment>& label, int width) {
    // A monospaced font: about 0.6 em a character, lines of 1.6 em (96 dpi).
    std::string plain;
    // Also the lower bound: a label in 10 pt is still measured as 12 pt.
    int size_pt = 12;
    for (const auto& seg : label) {
        plain += seg.text;
        size_pt = std::max(size_pt, seg.size_pt);
    }
    const double em = size_pt * 96.0 / 72.0;
    const auto lines =
        wrap_lines(plain, width, [em](std::string_view t) { return static_cast<double>(utf8_length(t)) * 0.6 * em; });
    // An empty label still counts as one line, so the height is never zero.
    return static_cast<int>(static_cast<double>(std::max<std::size_t>(1, lines.size())) * 1.6 * em);
}

std::string CapsuleHost::render_markdown(const std::string& text) {
    // Without a Markdown renderer the card shows the text as it is.
    std::string html;
    // One pass over the input, so the ampersands of entities already written are not escaped
    // again. The special cases are ASCII, so the bytes of multi-byte UTF-8 characters go through
    // unchanged.
    for (char c : text) {
        switch (c) {
            case '<': html += "&lt;"; break;
            case '>': html += "&gt;"; break;
            case '&': html += "&amp;"; break;
            case '"': html += "&quot;"; break;
            case '\n': html += "<br>"; break;
            default: html += c;
        }
    }
    return html;
}

std::uint32_t tone_colour(Tone tone) {
    switch (tone) {
        case Tone::fg: return FG;
        case Tone::fg2: return FG2;
        case Tone::accent: return ACCENT;
        case Tone::orange: return ORANGE;
        case Tone::red: return RED;
        case Tone::green: return GREEN;
    }
    // Reached only by a value outside the enum; with no default case, compilers can warn when a
    // new tone is left out above.
    return FG;
}

namespace {

// Any other kind, the empty one included, gets the plain text colour.
Tone kind_tone(const std::string& kind) {
    if (kind == "read") return Tone::accent;
    if (kind == "write") return Tone::orange;
    return Tone::fg;
}

}  // namespace

// The clock and the host are kept by reference and must outlive the machine.
CapsuleStateMachine::CapsuleStateMachine(const CapsuleClock& clock, CapsuleHost& host, CapsuleTimings timings)
    : clock_(clock), host_(host), timings_(timings) {
    // With a zero frame length each frame would be due again at once, and run_due_timers would
    // never return.
    timings_.frame_ms = std::max(1, timings_.frame_ms);
}

// While a timer fires, "now" is its deadline, not the later moment it was served. A frame due at
// 1000 and run at 1007 sets the next one from 1000, so delays do not add up.
std::int64_t CapsuleStateMachine::now() const { return firing_at_ ? *firing_at_ : clock_.now_ms(); }

void CapsuleStateMachine::start(std::optional<Rect> available_area, std::optional<CapsulePoint> saved_position) {
    area_ = available_area;
    saved_ = saved_position;
    scene_ = CapsuleScene{};
    scene_.geometry = Rect{};  // not the pill size yet: the first entry sizes and places it
    enter_passive();
}

// ---- messages ----

void CapsuleStateMachine::apply(const Json& message) {
    if (!message.is_object()) return;
    const std::string type = json_string(message, "type");
    // The three types handled first do not depend on the state: they work with the card up and
    // leave an open menu open.
    if (type == "audio_level") {
        const double rms = json_number(message, "rms", 0.0);
        // clamp would let a NaN through to the bar heights, so values that are not finite become
        // silence.
        level_ = std::isfinite(rms) ? std::clamp(rms, 0.0, 1.0) : 0.0;
        return;
    }
    if (type == "close") {
        host_.quit();
        return;
    }
    if (type == "last_exchange") {
        last_exchange_ = message;
        return;
    }
    if (scene_.state == CapsuleState::expanded) {
        if (is_ignored_when_expanded(type)) return;
        if (is_deferrable_type(type)) {
            // The newest message replaces the one held, but the deadline stays that of the first.
            // With held_ms 1000, messages at 1000 and 1600 lead to the second being applied at
            // 2000.
            held_ = message;
            if (!held_at_) held_at_ = now() + timings_.held_ms;
            return;
        }
    }
    bool closed_menu = false;
    if (scene_.state == CapsuleState::menu) {
        close_menu();
        closed_menu = true;
    }
    // Read after the menu was closed, so it is passive in that case, and an unchanged state below
    // means that dispatch entered no other one.
    const CapsuleState before = scene_.state;
    dispatch(message);
    // A message that draws nothing must not leave the closed menu as an empty pill with no
    // badges and no mini timer.
    if (closed_menu && scene_.state == before && type != "passive") enter_passive();
}

void CapsuleStateMachine::dispatch(const Json& m) {
    const std::string type = json_string(m, "type");
    if (type == "recording") {
        enter_recording(json_string(m, "label", "Enregistrement…"));
    } else if (type == "processing") {
        enter_processing(json_string(m, "label", "Traitement…"));
    } else if (type == "tool" || type == "tool_done") {
        enter_tool(json_string(m, "label"), json_string(m, "kind"), type == "tool_done");
    } else if (type == "done") {
        enter_result(CapsuleState::done, "✓ ", Tone::green, json_string(m, "label", "Collé"), timings_.done_close_ms);
    } else if (type == "error") {
        enter_result(CapsuleState::error, "! ", Tone::red, json_string(m, "label", "Erreur"), timings_.error_close_ms);
    } else if (type == "stopped") {
        enter_stopped(json_string(m, "label", "Arrêté"));
    } else if (type == "passive") {
        enter_passive();
    } else if (type == "response") {
        std::string title = json_string(m, "title", "Orbelo");
        // A title that is present but empty gets the same fallback as a missing one.
        if (title.empty()) title = "Orbelo";
        const std::string raw = json_string(m, "raw_text");
        enter_expanded(title, raw, host_.render_markdown(raw));
    }
}

// Does not tell the host to rebuild: apply follows it with a dispatch or with enter_passive, which
// do.
void CapsuleStateMachine::close_menu() {
    remove_dynamic();
    return_to_pill_size();
    scene_.state = CapsuleState::passive;
    scene_.chevron_up = false;
}

// ---- timers ----

std::optional<std::int64_t> CapsuleStateMachine::next_deadline_ms() const {
    // Stays empty when no timer runs, which tells the owner that there is nothing to wait for.
    std::optional<std::int64_t> next;
    for (const auto* t : {&held_at_, &auto_close_at_, &mini_at_, &anim_at_}) {
        if (*t && (!next || **t < *next)) next = **t;
    }
    return next;
}

void CapsuleStateMachine::run_due_timers() {
    // One timer per round, chosen afresh each time, because a handler may cancel or start others.
    // On equal deadlines the first in the list wins: held, auto close, mini, animation.
    for (;;) {
        const std::int64_t current = clock_.now_ms();
        std::optional<std::int64_t>* due = nullptr;
        for (auto* t : {&held_at_, &auto_close_at_, &mini_at_, &anim_at_}) {
            if (*t && **t <= current && (!due || **t < **due)) due = t;
        }
        if (!due) return;
        firing_at_ = **due;
        // Cleared before the handler runs, so that a deadline the handler sets for the same timer
        // survives.
        due->reset();
        if (due == &held_at_) {
            on_held_timer();
        } else if (due == &auto_close_at_) {
            enter_passive();
        } else if (due == &mini_at_) {
            if (scene_.state == CapsuleState::passive) enter_mini();
        } else {
            // A frame sets the next deadline one period on. With 50 ms frames, a next deadline of
            // 1050 and a clock at 1300, 1050 + 200 is below 1300, so the animation resumes at 1350
            // instead of replaying the gap.
            on_animation_frame();
            // Far behind (a stalled process): skip the missed frames.
            if (anim_at_ && *anim_at_ + 4 * timings_.frame_ms < current) anim_at_ = current + timings_.frame_ms;
        }
        // Back to the real clock; otherwise later messages and clicks would compute their
        // deadlines from an old time.
        firing_at_.reset();
    }
}

void CapsuleStateMachine::start_animation() {
    // A running animation keeps its rhythm when the next state asks for it again.
    if (!anim_at_) anim_at_ = now() + timings_.frame_ms;
}

// run_due_timers has already cleared anim_at_, so the animation lives on only if this sets it
// again.
void CapsuleStateMachine::on_animation_frame() {
    switch (scene_.state) {
        case CapsuleState::recording: bar_phase_ += BAR_PHASE_STEP; break;
        case CapsuleState::processing:
        case CapsuleState::tool: dot_phase_ += DOT_PHASE_STEP; break;
        default: return;  // stops itself
    }
    anim_at_ = now() + timings_.frame_ms;
    host_.repaint();
}

void CapsuleStateMachine::on_held_timer() {
    if (!held_) return;
    // Taken out of held_ before apply runs, so the slot is free if apply needs it.
    Json message = std::move(*held_);
    held_.reset();
    // If the state were still expanded, apply would hold the message back again.
    scene_.state = CapsuleState::passive;  // without redrawing
    apply(message);
}

// ---- transitions ----

void CapsuleStateMachine::remove_dynamic() {
    // Leaves the geometry, the stop and chevron flags and card_raw alone; the enter functions set
    // those they need.
    scene_.bars = scene_.dots = scene_.error_outline = false;
    scene_.label_style = LabelStyle::none;
    scene_.label.clear();
    scene_.finish_badge.reset();
    scene_.badges.clear();
    scene_.restart_button = false;
    scene_.card_title.clear();
    scene_.card_html.clear();
}

void CapsuleStateMachine::place(int w, int h) {
    Rect g = scene_.geometry;
    g.w = w;
    g.h = h;
    if (area_) {
        const Rect& a = *area_;
        // The saved corner counts only while a window of this size fits there: with a.w 1920 and w
        // 300, x may be at most 1620. saved_ itself is kept, so a card that had to go to the
        // default corner does not lose the pill's place.
        if (saved_ && saved_->x >= 0 && saved_->x <= a.w - w && saved_->y >= 0 && saved_->y <= a.h - h) {
            g.x = saved_->x;
            g.y = saved_->y;
        } else {
            g.x = a.x + a.w - w - MARGIN;
            g.y = a.y + a.h - h - MARGIN_BOTTOM;
        }
    }
    scene_.geometry = g;
    host_.set_geometry(g);
}

void CapsuleStateMachine::return_to_pill_size() {
    // Cancelled even when the size is already right, so that a state entered from the passive pill
    // is not left with its mini countdown.
    mini_at_.reset();
    if (scene_.geometry.w != W || scene_.geometry.h != H_PILL) {
        place(W, H_PILL);
        // Undoes what enter_mini and enter_expanded changed.
        scene_.controls_visible = true;
        scene_.control_band_top = 0;
    }
}

// The zones are computed from the current height, so place must have run before.
void CapsuleStateMachine::build_pill_badges() {
    scene_.badges = pill_items(actions_, last_exchange_.has_value());
    scene_.badge_zone_top = pill_zone_top(scene_.geometry.h);
    scene_.badge_zone_bottom = pill_zone_bottom(scene_.geometry.h);
}

void CapsuleStateMachine::enter_recording(const std::string& label) {
    // The enter functions share this order: clear the old widgets, settle the size, fill the
    // scene, and call rebuild last so the host sees it complete.
    remove_dynamic();
    return_to_pill_size();
    scene_.state = CapsuleState::recording;
    scene_.chevron_up = false;
    scene_.stop_visible = true;
    scene_.bars = true;
    scene_.anim_cy = BARS_CY;
    scene_.finish_badge = finish_badge_text(label);
    // The close timer of an earlier notice would otherwise end the recording.
    auto_close_at_.reset();
    bar_phase_ = 0.0;
    start_animation();
    host_.rebuild();
}

void CapsuleStateMachine::enter_processing(const std::string& label) {
    remove_dynamic();
    return_to_pill_size();
    scene_.state = CapsuleState::processing;
    scene_.chevron_up = false;
    scene_.stop_visible = true;
    scene_.dots = true;
    const bool show = processing_label_shown(label);
    // Without a label the dots take the pill's upper centre line instead of making room for text.
    scene_.anim_cy = show ? BARS_CY : TOP_CY;
    if (show) {
        scene_.label_style = LabelStyle::centred;
        scene_.label = {TextSegment{label, Tone::fg, false, 10}};
        fit_label(true);
    }
    auto_close_at_.reset();
    dot_phase_ = 0.0;
    start_animation();
    host_.rebuild();
}

void CapsuleStateMachine::enter_tool(const std::string& label, const std::string& kind, bool done) {
    remove_dynamic();
    return_to_pill_size();
    scene_.chevron_up = false;
    scene_.stop_visible = false;
    auto_close_at_.reset();
    if (!done) {
        scene_.state = CapsuleState::tool;
        scene_.dots = true;
        scene_.anim_cy = BARS_CY;
        if (!label.empty()) {
            scene_.label_style = LabelStyle::centred;
            scene_.label = {TextSegment{label, kind_tone(kind), true, 10}};
            fit_label(true);
        }
        start_animation();  // the dot phase goes on from the previous step
    } else {
        scene_.state = CapsuleState::tool_done;
        scene_.label_style = LabelStyle::wrapped;
        scene_.label = {TextSegment{"✓ ", kind_tone(kind), true, 12}, TextSegment{label, Tone::fg, true, 12}};
        fit_label(false);
        // No close timer is started here, so this notice does not go away by itself.
        stop_animation();
    }
    host_.rebuild();
}

void CapsuleStateMachine::enter_result(CapsuleState state, const std::string& glyph, Tone glyph_tone,
                                       const std::string& label, int close_ms) {
    remove_dynamic();
    return_to_pill_size();
    scene_.state = state;
    scene_.chevron_up = false;
    scene_.stop_visible = false;
    scene_.error_outline = state == CapsuleState::error;
    scene_.label_style = LabelStyle::wrapped;
    scene_.label = {TextSegment{glyph, glyph_tone, true, 12}, TextSegment{label, Tone::fg, true, 12}};
    fit_label(false);
    // A long error is left up longer, to be read.
    if (state == CapsuleState::error) close_ms = error_close_ms(close_ms, label);
    stop_animation();
    start_auto_close(close_ms);
    host_.rebuild();
}

int error_close_ms(int base_ms, const std::string& label) {
    // With a base of 2500, 100 characters add 40 × 40 = 1600 and give 4100, while 300 characters
    // would give 12100 and are cut to 8000. The outer max keeps a base above the cap from being
    // shortened.
    const auto chars = static_cast<int>(utf8_length(label));
    const int extra = std::max(0, chars - ERROR_READ_FREE_CHARS) * ERROR_READ_MS_PER_CHAR;
    return std::max(base_ms, std::min(base_ms + extra, ERROR_CLOSE_MAX_MS));
}

void CapsuleStateMachine::enter_stopped(const std::string& label) {
    remove_dynamic();
    return_to_pill_size();
    scene_.state = CapsuleState::stopped;
    scene_.chevron_up = false;
    scene_.stop_visible = false;
    scene_.label_style = LabelStyle::centred;
    scene_.label = {TextSegment{"■ " + label, Tone::fg2, false, 12}};
    fit_label(false);
    stop_animation();
    start_auto_close(timings_.stopped_close_ms);
    host_.rebuild();
}

void CapsuleStateMachine::fit_label(bool below_dots) {
    const int width = centred_label_width(W);
    const int text_h = host_.wrapped_label_height(scene_.label, width);
    int h = H_PILL;
    if (below_dots) {
        // The first line where a one-line label sits, the margin below it kept.
        TextSegment one_line = scene_.label.front();
        one_line.text = "M";
        const int line_h = host_.wrapped_label_height({one_line}, width);
        h = std::max(H_PILL, H_PILL + text_h - line_h);
        // The centre moves down by half the added height, which keeps the first line in place:
        // with heights of 25 and 51 it goes down by 25 - 12 = 13 px.
        scene_.label_cy = LABEL_CY - line_h / 2 + text_h / 2;
    } else {
        h = std::max(H_PILL, text_h + 2 * LABEL_PAD_Y);
        scene_.label_cy = h / 2;
    }
    if (h != scene_.geometry.h) place(W, h);
}

void CapsuleStateMachine::enter_passive() {
    remove_dynamic();
    return_to_pill_size();
    scene_.state = CapsuleState::passive;
    scene_.chevron_up = false;
    scene_.stop_visible = false;
    build_pill_badges();
    auto_close_at_.reset();
    stop_animation();
    // Set on each entry, so entering passive again restarts the countdown to the mini pill.
    mini_at_ = now() + timings_.mini_ms;
    host_.rebuild();
}

void CapsuleStateMachine::enter_mini() {
    remove_dynamic();
    scene_.state = CapsuleState::mini;
    scene_.controls_visible = false;
    scene_.stop_visible = false;
    place(W_MINI, H_MINI);
    host_.rebuild();
}

void CapsuleStateMachine::enter_expanded(const std::string& title, const std::string& raw, const std::string& html) {
    remove_dynamic();
    scene_.state = CapsuleState::expanded;
    scene_.chevron_up = false;
    scene_.stop_visible = false;
    place(W_EXPANDED, H_EXPANDED);
    // The controls keep a strip as high as a pill at the bottom of the card.
    scene_.control_band_top = H_EXPANDED - H_PILL;
    scene_.card_title = title;
    scene_.card_raw = raw;
    scene_.card_html = html;
    build_pill_badges();
    // With neither timer running the card stays up until it is closed or a message replaces it.
    auto_close_at_.reset();
    mini_at_.reset();
    stop_animation();
    host_.rebuild();
}

void CapsuleStateMachine::enter_menu() {
    auto_close_at_.reset();
    mini_at_.reset();
    stop_animation();
    remove_dynamic();
    std::vector<CapsuleItem> items = menu_display_items(menu_items_, last_exchange_.has_value());
    scene_.state = CapsuleState::menu;
    scene_.stop_visible = false;
    // Depends on the number of items, so it has to be taken before they are moved into the scene.
    const int h = menu_height(static_cast<int>(items.size()));
    place(W, h);
    scene_.chevron_up = true;
    scene_.control_band_top = 0;
    scene_.badges = std::move(items);
    scene_.badge_zone_top = 8;
    scene_.badge_zone_bottom = h - 30;
    scene_.restart_button = true;
    host_.rebuild();
}

void CapsuleStateMachine::open_history() {
    // The dereferences below rely on history_allowed refusing when there is no exchange.
    if (!history_allowed(scene_.state, last_exchange_.has_value())) return;
    const std::string raw = json_string(*last_exchange_, "agent_response");
    enter_expanded(history_card_title(json_string(*last_exchange_, "agent_name")), raw, host_.render_markdown(raw));
}

// ---- deliveries and input ----

void CapsuleStateMachine::deliver_actions(const std::vector<CapsuleItem>& actions) {
    // Kept in every state; outside passive the new actions show up the next time the badges are
    // built.
    actions_ = actions;
    if (scene_.state == CapsuleState::passive) {
        remove_dynamic();
        build_pill_badges();
        host_.rebuild_badges();
    }
}

void CapsuleStateMachine::deliver_menu_items(const std::vector<CapsuleItem>& items) {
    // The items arrive some time after the chevron click, and the state may have moved on since.
    if (!action_buttons_visible(scene_.state)) return;
    menu_items_ = items;
    enter_menu();
}

void CapsuleStateMachine::click_badge(std::size_t index) {
    if (index >= scene_.badges.size()) return;
    // A copy, because open_history and the host call can replace the badge list.
    const CapsuleItem item = scene_.badges[index];
    switch (badge_choice(item)) {
        case BadgeChoice::history: open_history(); return;
        case BadgeChoice::ignore: return;
        case BadgeChoice::run_agent: break;
    }
    host_.run_agent(item.id);
    if (scene_.state == CapsuleState::menu) enter_passive();
}

void CapsuleStateMachine::click_finish_badge() {
    if (scene_.state == CapsuleState::recording) host_.finish_recording();
}

void CapsuleStateMachine::click_chevron() {
    switch (chevron_choice(scene_.state)) {
        case ChevronChoice::close_menu: enter_passive(); return;
        case ChevronChoice::ignore: return;
        // The menu opens only when deliver_menu_items brings the result.
        case ChevronChoice::open_menu: host_.fetch_menu_items(); return;
    }
}

void CapsuleStateMachine::click_card_close() {
    if (scene_.state == CapsuleState::expanded) enter_passive();
}

void CapsuleStateMachine::click_surface() {
    if (scene_.state == CapsuleState::mini) enter_passive();
}

// Only records the corner: the drag has already moved the window, so set_geometry is not called.
void CapsuleStateMachine::drop_at(int x, int y) {
    saved_ = CapsulePoint{x, y};
    scene_.geometry.x = x;
    scene_.geometry.y = y;
    host_.save_position(x, y);
}

}  // namespace orbelo
