/*
 * Runs the capsule panel as a state machine. JSON messages, clicks, drags and timer deadlines each
 * change one shared scene description, and the host is then asked to place, redraw or animate the
 * panel from it. Messages go through apply, apply_message and dispatch to the enter_ methods,
 * which set up a state but leave the button visibility to their callers, who run update_visibility
 * afterwards. Timers are plain deadlines in one table, fired by run_due_timers in order of time.
 * start comes first, since it builds the scene that everything else changes.
 */
#include "ui/capsule_panel_controller.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace orbelo::capsule::panel {

Controller::Controller(const CapsuleClock& clock, PanelHost& host, PanelTimings timings)
    : clock_(clock), host_(host), timings_(timings) {
    // At least 1 ms: a tick arms the next one frame_ms later, and with 0 that deadline would
    // already be due, so run_due_timers would keep looping.
    timings_.frame_ms = std::max(1, timings_.frame_ms);
}

// While a timer fires, the time is its deadline and not the clock. A delay counted from here does
// not drift when the timer runs late: due at 1000 and run at 1012, a 33 ms step ends at 1033, not
// 1045.
std::int64_t Controller::now() const { return firing_at_ ? *firing_at_ : clock_.now_ms(); }

void Controller::start(const std::optional<Screen>& screen, const std::optional<CapsulePoint>& saved) {
    screen_ = screen;
    scene_ = PanelScene{};
    scene_.frame = start_frame(screen, saved);
    host_.set_frame(scene_.frame, scene_.radius);
    enter_passive();
    update_visibility();
}

// ---- messages ----

void Controller::apply(const Json& message) {
    try {
        apply_message(message);
    } catch (...) {
        // The message is lost; what the panel shows stays.
    }
}

void Controller::apply_message(const Json& m) {
    if (!m.is_object()) return;
    // The first three types are handled before the test for an open card, so they work in every
    // state and leave the scene and its timers alone.
    const std::string type = json_string(m, "type");
    if (type == "audio_level") {
        const double rms = json_number(m, "rms", 0.0);
        // A NaN would pass through std::clamp, so non-finite levels become 0; 1.7 becomes 1. Only
        // the latest level is kept, and the meter reads it at its next tick.
        level_ = std::isfinite(rms) ? std::clamp(rms, 0.0, 1.0) : 0.0;
        return;
    }
    if (type == "close") {
        host_.terminate();
        return;
    }
    if (type == "last_exchange") {
        // The badge row on display is not rebuilt here; the exchange counts for it from the next
        // rebuild.
        last_exchange_ = m;
        return;
    }
    // With a card open, a message is dropped, held for the grace period, or, if neither list names
    // it, goes on below and closes the card.
    if (scene_.state == CapsuleState::expanded) {
        if (is_ignored_when_expanded(type)) return;
        if (is_deferrable_type(type)) {
            hold(m);
            return;
        }
    }
    // Before anything closes the menu: the card grows from it.
    if (type == "response") {
        const CardRequest card = response_card(m);
        open_card(card.title, card.text);
        update_visibility();
        return;
    }
    // Must be read before closing, which resets both the state and the card.
    const bool closed = scene_.state == CapsuleState::menu || scene_.card.has_value();
    if (closed) close_card_and_menu();
    // A message that draws nothing must not leave the closed menu or card as a bare pill.
    if (!dispatch(type, m) && closed) enter_passive();
    update_visibility();
}

// False means that no state was entered, which tells apply_message to restore the passive drawing
// if it has just closed something.
bool Controller::dispatch(const std::string& type, const Json& m) {
    if (type == "recording") {
        enter_recording(json_string(m, "label", "Enregistrement…"));
    } else if (type == "processing") {
        enter_processing(json_string(m, "label", "Traitement…"));
    } else if (type == "tool") {
        enter_tool(json_string(m, "label"), json_string(m, "kind"));
    } else if (type == "tool_done") {
        enter_tool_done(json_string(m, "label"), json_string(m, "kind"));
    } else if (type == "done") {
        enter_result(CapsuleState::done, json_string(m, "label", "Collé"), timings_.done_ms);
    } else if (type == "error") {
        enter_result(CapsuleState::error, json_string(m, "label", "Erreur"), timings_.error_ms);
    } else if (type == "stopped") {
        enter_result(CapsuleState::stopped, json_string(m, "label", "Arrêté"), timings_.stop_ms);
    } else if (type == "passive") {
        enter_passive();
    } else if (type == "reconnecting") {
        enter_reconnecting(reconnect_plan(m));
    } else if (type == "_demo_mini") {
        enter_mini_form();
    } else {
        return false;
    }
    return true;
}

void Controller::update_visibility() {
    // All three values derive from the state and the width, so this has to run after both have
    // changed.
    scene_.stop_visible = stop_button_visible(scene_.state);
    scene_.stop_frame = stop_button_frame(scene_.current_w);
    scene_.badges_visible = action_buttons_visible(scene_.state);
}

void Controller::hold(const Json& message) {
    // A later message replaces the held one but does not extend the wait. With a grace of 1000 ms,
    // messages at 0 and 600 end in the second alone being applied at 1000.
    held_ = message;
    if (!deadline(Timer::held_back)) set_timer(Timer::held_back, timings_.grace_ms);
}

// ---- forms ----

void Controller::resize(Form form, const FormSize& size) {
    const std::optional<RectF> visible = screen_ ? std::optional<RectF>(screen_->visible) : std::nullopt;
    // Needs the old frame and the old form, so the scene is updated only after the call. The
    // remembered bottom is carried from one change of form to the next, which lets the panel come
    // back down to the pill's place after a tall card.
    const Resized r = resize_frame(scene_.frame, scene_.form, preferred_bottom_, size.w, size.h, visible);
    preferred_bottom_ = r.preferred_bottom;
    scene_.frame = r.frame;
    scene_.radius = size.radius;
    scene_.current_w = size.w;
    scene_.form = form;
    host_.set_frame(scene_.frame, scene_.radius);
}

void Controller::back_to_pill_form() {
    // A panel already in pill form is left untouched, card views and dynamic items included;
    // callers that want those gone remove them themselves.
    if (scene_.form == Form::pill) return;
    remove_card_views();
    remove_dynamic();
    scene_.controls_visible = true;
    resize(Form::pill, pill_form());
    // The menu raises the control column to its own top edge, so it is put back here.
    scene_.column_top = H_PILL;
}

void Controller::remove_card_views() {
    // Clears the views only. State, size and chevron stay, and the caller has to bring them in
    // line.
    scene_.card.reset();
    scene_.menu_badges.clear();
    scene_.restart_button = false;
}

void Controller::close_card_and_menu() {
    // Does not redraw: the enter_ method that follows draws the next state, starting from a pill
    // of normal size.
    remove_card_views();
    cancel(Timer::auto_close);
    scene_.chevron_up = false;
    if (scene_.form == Form::expanded) back_to_pill_form();
    if (scene_.state == CapsuleState::menu || scene_.state == CapsuleState::expanded)
        scene_.state = CapsuleState::passive;  // without drawing
}

void Controller::remove_dynamic() {
    // Clears what a state draws in the pill and stops the animation. Callers must therefore set
    // their items and arm the animation after this call, not before.
    scene_.word = false;
    scene_.bars = false;
    scene_.finish_badge.reset();
    scene_.dots.reset();
    scene_.label.clear();
    scene_.label_colour = FG;
    scene_.label_bold = false;
    scene_.reconnect_word.clear();
    scene_.glyph.reset();
    scene_.badges.clear();
    cancel(Timer::animation);
}

void Controller::raise() {
    // Raising also stops the idle countdown, so whoever wants the panel to shrink later has to arm
    // it again afterwards.
    cancel(Timer::idle_shrink);
    host_.raise();
}

void Controller::activity_entry() {
    // Every activity is drawn in the pill form, so the mini form and the card or menu size are
    // left first.
    if (scene_.form != Form::pill)
        back_to_pill_form();
    else
        remove_card_views();
    raise();
    remove_dynamic();
    scene_.chevron_up = false;
}

std::vector<PanelBadge> Controller::badges_for(const std::vector<CapsuleItem>& items, double bottom, double top) const {
    std::vector<PanelBadge> badges;
    // The grid and the length of the names depend on the current width, so a resize must come
    // before this call. A badge's index in the result is the tag that run_action expects.
    const double w = scene_.current_w;
    const auto frames = panel_badge_grid(static_cast<int>(items.size()), w, bottom, top);
    for (std::size_t i = 0; i < items.size() && i < frames.size(); ++i)
        badges.push_back(PanelBadge{items[i], frames[i], badge_label(items[i].name, badge_name_chars(w)),
                                    badge_font(items[i]), badge_tooltip(items[i])});
    return badges;
}

void Controller::rebuild_badge_row() {
    scene_.badges = badges_for(pill_items(actions_, last_exchange_.has_value()), PILL_BADGE_BOTTOM, PILL_BADGE_TOP);
}

// ---- states ----

void Controller::enter_passive() {
    cancel(Timer::auto_close);
    cancel(Timer::reconnect);
    // Only the expanded form goes back to the pill. A panel in the mini form stays mini, without
    // badges or word, until a click or an activity enlarges it.
    if (scene_.form == Form::expanded)
        back_to_pill_form();
    else
        remove_card_views();
    scene_.state = CapsuleState::passive;
    remove_dynamic();
    scene_.chevron_up = false;
    if (scene_.form == Form::pill) {
        rebuild_badge_row();
        // The word stands in for the badges and shows only when there are none.
        scene_.word = scene_.badges.empty();
    }
    if (arms_idle_shrink(scene_.state, scene_.form)) set_timer(Timer::idle_shrink, timings_.idle_ms);
    host_.redraw();
}

void Controller::enter_recording(const std::string& label) {
    activity_entry();
    cancel(Timer::auto_close);
    cancel(Timer::reconnect);
    scene_.state = CapsuleState::recording;
    scene_.bars = true;
    // Placed for the current width, which activity_entry has already brought back to the pill's.
    scene_.finish_badge = finish_badge(label, scene_.current_w);
    // A fresh meter, so that the running maximum and bar heights of the last recording do not
    // carry over.
    meter_ = RecordingMeter{};
    set_timer(Timer::animation, timings_.frame_ms);
    host_.redraw();
}

void Controller::enter_processing(const std::string& label) {
    activity_entry();
    cancel(Timer::auto_close);
    scene_.state = CapsuleState::processing;
    const bool shown = processing_label_shown(label);
    scene_.dots = processing_dots(shown);
    if (shown) scene_.label = label;
    dot_phase_ = 0;
    set_timer(Timer::animation, timings_.frame_ms);
    host_.redraw();
}

void Controller::enter_tool(const std::string& label, const std::string& kind) {
    activity_entry();
    cancel(Timer::auto_close);
    scene_.state = CapsuleState::tool;
    // Blank labels count as none and leave the dots alone in the pill; trimming serves this test
    // only, and the label is shown as received.
    const bool shown = !trim(label).empty();
    scene_.dots = tool_dots(kind, shown);
    if (shown) {
        scene_.label = label;
        scene_.label_colour = tool_kind_colour(kind);
        scene_.label_bold = true;
    }
    dot_phase_ = 0;
    set_timer(Timer::animation, timings_.frame_ms);
    host_.redraw();
}

void Controller::enter_tool_done(const std::string& label, const std::string& kind) {
    activity_entry();
    // No closing timer and no animation follow: this state lasts until something else replaces it.
    cancel(Timer::auto_close);
    scene_.state = CapsuleState::tool_done;
    scene_.glyph = glyph_look(CapsuleState::tool_done, kind);
    scene_.label = label;
    host_.redraw();
}

void Controller::enter_result(CapsuleState state, const std::string& label, int close_ms) {
    activity_entry();
    scene_.state = state;
    scene_.glyph = glyph_look(state);
    scene_.label = label;
    // Replaces any closing time still pending, which is why this method has no cancel of its own.
    set_timer(Timer::auto_close, close_ms);
    host_.redraw();
}

void Controller::enter_reconnecting(ReconnectPlan plan) {
    activity_entry();
    cancel(Timer::auto_close);
    cancel(Timer::reconnect);
    scene_.state = CapsuleState::reconnecting;
    reconnect_ = std::move(plan);
    // The first word is read without a test, so the plan must hold at least one.
    reconnect_index_ = 0;
    draw_reconnect_word();
}

void Controller::draw_reconnect_word() {
    // Also stops the animation, hence the new arming below. The dot phase is not reset, so the
    // dots pulse on evenly from word to word.
    remove_dynamic();
    scene_.reconnect_word = reconnect_.words[reconnect_index_];
    scene_.dots = reconnect_dots();
    set_timer(Timer::animation, timings_.frame_ms);
    // Rounded to whole milliseconds: 1.2 s gives 1200.
    set_timer(Timer::reconnect, static_cast<int>(std::lround(reconnect_.hold_s * 1000)));
    host_.redraw();
}

void Controller::enter_mini_form() {
    cancel(Timer::auto_close);
    cancel(Timer::idle_shrink);
    cancel(Timer::reconnect);
    // The state is left as it is, since mini is a size and not a state.
    remove_card_views();
    remove_dynamic();
    scene_.controls_visible = false;
    resize(Form::mini, mini_form());
    host_.redraw();
}

void Controller::open_card(const std::string& title, const std::string& text) {
    cancel(Timer::auto_close);
    cancel(Timer::idle_shrink);
    // A message held for the previous card is dropped together with its timer.
    cancel(Timer::held_back);
    held_.reset();
    cancel(Timer::animation);
    const std::optional<double> visible_h = screen_ ? std::optional<double>(screen_->visible.h) : std::nullopt;
    const double h = card_height(text, visible_h);
    // From a card or the menu their views go; from another form the dynamic items.
    remove_card_views();
    // Must come before the badge row is rebuilt, because it clears the badges.
    remove_dynamic();
    resize(Form::expanded, card_form(h));
    scene_.state = CapsuleState::expanded;
    scene_.column_top = H_PILL;
    scene_.chevron_up = false;
    // After the resize, so the grid uses the card's width of 600 and names may take 18 characters
    // instead of 13.
    rebuild_badge_row();
    scene_.card = PanelCard{title, text, h};
    raise();
    host_.redraw();
}

void Controller::open_menu() {
    cancel(Timer::auto_close);
    cancel(Timer::idle_shrink);
    cancel(Timer::held_back);
    held_.reset();
    cancel(Timer::animation);
    const std::vector<CapsuleItem> items = menu_display_items(menu_items_, last_exchange_.has_value());
    const FormSize size = menu_form(static_cast<int>(items.size()));
    remove_card_views();
    remove_dynamic();
    resize(Form::expanded, size);
    scene_.state = CapsuleState::menu;
    scene_.chevron_up = true;
    // The controls follow the menu's top edge, whereas with a card they stay at the pill's height.
    scene_.column_top = size.h;
    raise();
    // Needs the width set by the resize above; the grid leaves 30 points free at the bottom and 8
    // at the top.
    scene_.menu_badges = badges_for(items, MENU_BADGE_BOTTOM, size.h - 8);
    scene_.restart_button = true;
    host_.redraw();
}

// ---- timers ----

std::optional<std::int64_t> Controller::next_deadline_ms() const {
    std::optional<std::int64_t> next;
    for (const auto& t : timers_)
        if (t && (!next || *t < *next)) next = t;
    return next;
}

void Controller::run_due_timers() {
    for (;;) {
        // Read again on each pass, so timers armed by a handler run in the same call if they are
        // already due. The earliest deadline goes first, and on a tie the lower index.
        const std::int64_t current = clock_.now_ms();
        std::optional<std::size_t> due;
        for (std::size_t i = 0; i < timers_.size(); ++i)
            if (timers_[i] && *timers_[i] <= current && (!due || *timers_[i] < *timers_[*due])) due = i;
        if (!due) return;
        firing_at_ = *timers_[*due];
        // Cleared before firing, so that the handler can arm the same timer again without losing
        // it.
        timers_[*due].reset();
        try {
            fire(static_cast<Timer>(*due));
        } catch (...) {
            // A failing timer loses its step only.
        }
        // Reached after a failure too; otherwise now() would stay at this deadline.
        firing_at_.reset();
        // Far behind (a stalled process): the missed frames are skipped.
        auto& anim = timers_[index(Timer::animation)];
        // Up to four frames of delay are caught up tick by tick. With 33 ms frames, a deadline of
        // 1000 seen at 1200 is past 1132 and moves to 1233.
        if (anim && *anim + 4 * timings_.frame_ms < current) anim = current + timings_.frame_ms;
    }
}

void Controller::fire(Timer t) {
    switch (t) {
        case Timer::animation: tick_animation(); break;
        case Timer::auto_close: auto_close(); break;
        case Timer::idle_shrink: zorder_recede(); break;
        case Timer::held_back: apply_deferred(); break;
        case Timer::reconnect: tick_reconnect(); break;
    }
}

void Controller::tick_animation() {
    if (scene_.state == CapsuleState::recording && scene_.bars) {
        meter_.tick(level_);  // tickBars:
    } else if (scene_.dots && (scene_.state == CapsuleState::processing || scene_.state == CapsuleState::tool ||
                               scene_.state == CapsuleState::reconnecting)) {
        // A fixed step per tick, not elapsed time: skipped frames delay the pulse instead of
        // making it jump.
        dot_phase_ += DOT_PHASE_STEP_RAD;  // tickDots:
    } else {
        return;  // stops itself
    }
    set_timer(Timer::animation, timings_.frame_ms);
    host_.animate();
}

void Controller::auto_close() {
    enter_passive();
    update_visibility();
}

void Controller::zorder_recede() {
    if (scene_.state == CapsuleState::passive && scene_.form != Form::mini) enter_mini_form();
}

void Controller::tick_reconnect() {
    // Drops a deadline left from an interrupted sequence; enter_processing, for one, does not
    // cancel it.
    if (scene_.state != CapsuleState::reconnecting) return;
    // Word 0 was drawn on entry. With three words, the first two ticks draw words 1 and 2 and the
    // third ends the sequence.
    if (++reconnect_index_ < reconnect_.words.size()) {
        draw_reconnect_word();
        return;
    }
    enter_passive();
    update_visibility();
}

void Controller::apply_deferred() {
    if (!held_) return;
    Json message = std::move(*held_);
    held_.reset();
    remove_card_views();
    cancel(Timer::auto_close);
    if (scene_.form == Form::expanded) back_to_pill_form();
    // Has to leave the expanded state before apply, or apply_message would hold the same message
    // again.
    scene_.state = CapsuleState::passive;  // without drawing
    apply(message);
}

// ---- lists and badges ----

void Controller::apply_actions_cache(const std::vector<CapsuleItem>& actions) {
    actions_ = actions;
    // In the mini form, the card or the menu the cache waits for the next rebuild.
    if (scene_.state != CapsuleState::passive || scene_.form != Form::pill) return;
    // Redraws without enter_passive, so a refreshed list does not restart the idle countdown.
    remove_dynamic();
    rebuild_badge_row();
    scene_.word = scene_.badges.empty();
    host_.redraw();
}

void Controller::present_menu(const std::vector<CapsuleItem>& items) {
    if (!action_buttons_visible(scene_.state)) return;  // a message came first
    menu_items_ = items;
    open_menu();
    update_visibility();
}

std::vector<CapsuleItem> Controller::items_on_display() const {
    std::vector<CapsuleItem> out;
    for (const PanelBadge& b : scene_.state == CapsuleState::menu ? scene_.menu_badges : scene_.badges)
        out.push_back(b.item);
    return out;
}

void Controller::run_action(std::size_t tag) {
    const std::vector<CapsuleItem> shown = items_on_display();
    // The list may have changed since the badge was drawn, so a tag past its end is ignored.
    if (tag >= shown.size()) return;
    const CapsuleItem item = shown[tag];
    switch (badge_choice(item)) {
        case BadgeChoice::history: show_history(); return;
        case BadgeChoice::ignore: return;
        case BadgeChoice::run_agent: break;
    }
    host_.post_agent_run(item.id);
    // Only the menu closes after a run; from the pill or the card the display stays until a
    // message changes it.
    if (scene_.state == CapsuleState::menu) {
        enter_passive();
        update_visibility();
    }
}

void Controller::toggle_menu() {
    switch (chevron_choice(scene_.state)) {
        case ChevronChoice::close_menu:
            enter_passive();
            update_visibility();
            return;
        case ChevronChoice::ignore: return;
        // Only asks for the items; the menu opens when present_menu receives them, if the state
        // still allows it.
        case ChevronChoice::open_menu: host_.fetch_menu_items(); return;
    }
}

void Controller::show_history() {
    if (!history_allowed(scene_.state, last_exchange_.has_value())) return;
    open_card(history_card_title(json_string(*last_exchange_, "agent_name")),
              json_string(*last_exchange_, "agent_response"));
    update_visibility();
}

void Controller::expanded_copy() {
    // Copies the card's source text, without its title.
    if (scene_.card) host_.copy_to_pasteboard(scene_.card->text);
}

void Controller::expanded_close() {
    // A held message survives the closing: its timer still runs and applies it at its deadline.
    if (scene_.state != CapsuleState::expanded) return;
    remove_card_views();
    cancel(Timer::auto_close);
    enter_passive();
    update_visibility();
}

// ---- buttons ----

void Controller::stop_action() { host_.post_stop(); }

void Controller::finish_action() {
    if (scene_.state == CapsuleState::recording) host_.post_finish_recording();
}

void Controller::open_settings() {
    if (!host_.post_raise()) host_.open_browser_fallback();
}

void Controller::restart_confirm() {
    // The menu stays open until a message comes.
    if (host_.ask_restart()) host_.post_restart();
}

void Controller::confirm_quit() {
    if (!host_.ask_quit()) return;
    if (host_.post_quit()) return;  // the application's quit closes the capsule
    host_.signal_parent();
    host_.terminate();
}

// ---- mouse ----

void Controller::mouse_down(double x, double y) {
    press_ = std::pair{x, y};
    moved_ = false;
}

void Controller::mouse_dragged(double screen_x, double screen_y) {
    if (!press_) return;
    const auto [px, py] = *press_;
    if (!moved_) {
        // The press point is counted from the panel's corner, the pointer from the screen's. With
        // the frame at x 500 and a press at 20, a pointer at 523 has moved 3 points.
        const double dx = screen_x - px - scene_.frame.x;
        const double dy = screen_y - py - scene_.frame.y;
        if (std::abs(dx) <= CLICK_THRESHOLD_PX && std::abs(dy) <= CLICK_THRESHOLD_PX) return;
        // From here on the threshold no longer applies, so a drag can also end close to where it
        // began.
        moved_ = true;
    }
    const std::optional<RectF> visible = screen_ ? std::optional<RectF>(screen_->visible) : std::nullopt;
    // Worked out from the press point and not from the last step, so a panel stopped at an edge is
    // back under the pointer once that returns.
    scene_.frame = dragged_frame(scene_.frame, px, py, screen_x, screen_y, visible);
    host_.set_frame(scene_.frame, scene_.radius);
}

void Controller::mouse_up() {
    if (!press_) return;
    press_.reset();
    if (moved_) {
        moved_ = false;
        // The dropped height becomes the one that later changes of form return to.
        preferred_bottom_ = scene_.frame.y;
        // Without a screen there is no top to count from, so nothing is saved. On a screen 1000
        // high, a bottom at 100 gives 1000 - 100 - 84 = 816.
        if (screen_) host_.post_position(dropped_position(scene_.frame, screen_->full.h));
        return;
    }
    if (scene_.form != Form::mini) return;  // a click on the background does nothing
    // Before enter_passive, which would keep the mini form.
    back_to_pill_form();
    enter_passive();
    raise();
    // Armed again because raise has just cancelled the countdown that enter_passive started.
    set_timer(Timer::idle_shrink, timings_.idle_ms);
    update_visibility();
}

}  // namespace orbelo::capsule::panel
