#pragma once
// The macOS capsule panel's controller without AppKit: one per capsule process, driven by the
// channel's messages, the lists the workers fetch, the user's clicks and a clock. It keeps the
// state, the form and the frame, and describes in scene() what the panel draws; the panel
// draws it and performs what the controller asks of it through PanelHost. Every call runs on
// the main thread; no lock is needed.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "ui/capsule_panel.hpp"
#include "ui/capsule_rules.hpp"
#include "ui/capsule_state.hpp"

namespace orbelo::capsule::panel {

// Timer lengths in milliseconds; tests may shorten them.
struct PanelTimings {
    int frame_ms = FRAME_MS;  // one animation frame (30 a second)
    int done_ms = DONE_MS;
    int error_ms = ERROR_MS;
    int stop_ms = STOP_MS;
    int idle_ms = ZORDER_RECEDE_MS;    // passive before the mini form
    int grace_ms = EXPANDED_GRACE_MS;  // how long a held-back message waits
};

// What the controller asks of the panel. Drawing and the calls of the local API stay there.
class PanelHost {
public:
    virtual ~PanelHost() = default;
    // The scene changed: remove the dynamic items and draw scene().
    virtual void redraw() {}
    // An animation frame: the bars or dots moved.
    virtual void animate() {}
    // The panel's frame and the background's corner radius, set at once without animation.
    virtual void set_frame(const RectF& /*frame*/, double /*radius*/) {}
    // Floating level, alpha 1.0, ordered to the front without activating the application.
    virtual void raise() {}
    // Ends the application (and the process).
    virtual void terminate() {}
    // On a new thread: POST /api/ui/agent-run, POST /api/ui/finish-recording.
    virtual void post_agent_run(const std::string& /*agent_id*/) {}
    virtual void post_finish_recording() {}
    // On a worker: the capsule actions, then the favourites; the results come back through
    // apply_actions_cache() (when not empty) and present_menu().
    virtual void fetch_menu_items() {}
    // On the main thread: POST /api/ui/stop, /api/ui/raise (false on failure), the browser
    // fallback, /api/ui/capsule-position.
    virtual void post_stop() {}
    virtual bool post_raise() { return true; }
    virtual void open_browser_fallback() {}
    virtual void post_position(const CapsulePoint& /*top_left*/) {}
    virtual void copy_to_pasteboard(const std::string& /*text*/) {}
    // The quit and restart alerts: true for "Quitter" / "Relancer".
    virtual bool ask_quit() { return false; }
    virtual bool post_quit() { return false; }
    virtual void signal_parent() {}
    virtual bool ask_restart() { return false; }
    virtual void post_restart() {}
};

// One badge drawn: its item, frame, elided title, font and tooltip.
struct PanelBadge {
    CapsuleItem item;
    RectF frame;
    std::string title;
    BadgeFont font = BadgeFont::regular;
    std::string tooltip;
};

// The answer card shown above the pill band.
struct PanelCard {
    std::string title;  // as received; card_title_text() gives what is drawn
    std::string text;   // the Markdown source, for "⧉ Copier"
    double height = H_PANEL_DEFAULT;
};

// Everything the panel draws now.
struct PanelScene {
    CapsuleState state = CapsuleState::passive;
    Form form = Form::pill;
    RectF frame;
    double radius = R_PILL;
    double current_w = W;
    // "×", "⚙" and the chevron; hidden in the mini form and until the pill form comes back.
    bool controls_visible = true;
    bool chevron_up = false;
    double column_top = H_PILL;
    bool stop_visible = false;
    RectF stop_frame = stop_button_frame(W);
    // The action badges of the pill band (passive and card), shown only where
    // action_buttons_visible() says so; the menu's own grid.
    std::vector<PanelBadge> badges;
    bool badges_visible = false;
    std::vector<PanelBadge> menu_badges;
    bool restart_button = false;
    // The word "Orbelo" on a passive pill without badges.
    bool word = false;
    // Recording: bars and the finish badge.
    bool bars = false;
    std::optional<FinishBadge> finish_badge;
    // Processing, tool and reconnecting: the dots, and the text beside them.
    std::optional<DotRow> dots;
    std::string label;
    std::uint32_t label_colour = FG;
    bool label_bold = false;
    std::string reconnect_word;
    // tool_done, done, error and stopped: the glyph and the label.
    std::optional<GlyphLook> glyph;
    std::optional<PanelCard> card;
};

class Controller {
public:
    Controller(const CapsuleClock& clock, PanelHost& host, PanelTimings timings = {});

    // Start-up: the main screen (none without one) and the saved top-left corner; the panel is
    // placed and enters passive.
    void start(const std::optional<Screen>& screen, const std::optional<CapsulePoint>& saved);
    void set_screen(const std::optional<Screen>& screen) { screen_ = screen; }

    // `apply:`: one channel message. A failure loses the message; the panel keeps its drawing.
    void apply(const Json& message);
    // `applyActionsCache:` and `presentMenu:`: the lists of the workers.
    void apply_actions_cache(const std::vector<CapsuleItem>& actions);
    void present_menu(const std::vector<CapsuleItem>& items);
    // `runAction:`: the badge at this index among the items on display.
    void run_action(std::size_t tag);
    // `toggleMenu:`: the chevron.
    void toggle_menu();
    // The "Historique" badge.
    void show_history();
    // `expandedCopy:` and `expandedClose:`: the card's buttons.
    void expanded_copy();
    void expanded_close();
    // The buttons: `stopAction:`, `finishAction:`, `openSettings:`, `restartConfirm:` and
    // `confirmQuit:`.
    void stop_action();
    void finish_action();
    void open_settings();
    void restart_confirm();
    void confirm_quit();

    // The content view's mouse: a press at a point of the panel, the pointer dragged to a
    // screen position, the release (a click unless the press became a drag).
    void mouse_down(double x, double y);
    void mouse_dragged(double screen_x, double screen_y);
    void mouse_up();

    // Timers (`applyDeferred:`, `tickReconnect:`, `zorderRecede:`, `autoClose:`,
    // `tickBars:`, `tickDots:`): the earliest deadline on the clock, and firing the due ones.
    std::optional<std::int64_t> next_deadline_ms() const;
    void run_due_timers();

    const PanelScene& scene() const { return scene_; }
    CapsuleState state() const { return scene_.state; }
    Form form() const { return scene_.form; }
    // The items behind the badges now shown (a badge's tag is its index here).
    std::vector<CapsuleItem> items_on_display() const;
    const std::vector<CapsuleItem>& actions_cache() const { return actions_; }
    const std::vector<CapsuleItem>& menu_items() const { return menu_items_; }
    const std::optional<Json>& last_exchange() const { return last_exchange_; }
    bool has_held_message() const { return held_.has_value(); }
    std::optional<double> preferred_bottom() const { return preferred_bottom_; }
    double level() const { return level_; }
    double dot_phase() const { return dot_phase_; }
    const RecordingMeter& meter() const { return meter_; }

    enum class Timer { animation, auto_close, idle_shrink, held_back, reconnect };
    std::optional<std::int64_t> deadline(Timer timer) const { return timers_[index(timer)]; }

private:
    static std::size_t index(Timer t) { return static_cast<std::size_t>(t); }
    std::int64_t now() const;
    void set_timer(Timer t, int ms) { timers_[index(t)] = now() + ms; }
    void cancel(Timer t) { timers_[index(t)].reset(); }
    void fire(Timer t);

    void apply_message(const Json& message);
    bool dispatch(const std::string& type, const Json& message);
    void update_visibility();

    void resize(Form form, const FormSize& size);
    void back_to_pill_form();
    void close_card_and_menu();
    void remove_card_views();
    void remove_dynamic();
    void raise();
    void activity_entry();
    void rebuild_badge_row();
    std::vector<PanelBadge> badges_for(const std::vector<CapsuleItem>& items, double bottom, double top) const;

    void enter_passive();
    void enter_recording(const std::string& label);
    void enter_processing(const std::string& label);
    void enter_tool(const std::string& label, const std::string& kind);
    void enter_tool_done(const std::string& label, const std::string& kind);
    void enter_result(CapsuleState state, const std::string& label, int close_ms);
    void enter_reconnecting(ReconnectPlan plan);
    void draw_reconnect_word();
    void enter_mini_form();
    void open_card(const std::string& title, const std::string& text);
    void open_menu();
    void hold(const Json& message);

    void apply_deferred();
    void tick_reconnect();
    void zorder_recede();
    void auto_close();
    void tick_animation();

    const CapsuleClock& clock_;
    PanelHost& host_;
    PanelTimings timings_;
    PanelScene scene_;
    std::optional<Screen> screen_;
    std::optional<double> preferred_bottom_;
    double level_ = 0;
    double dot_phase_ = 0;
    RecordingMeter meter_;
    std::array<std::optional<std::int64_t>, 5> timers_{};
    std::optional<std::int64_t> firing_at_;  // the deadline being fired, used as "now"
    std::optional<Json> held_;
    ReconnectPlan reconnect_;
    std::size_t reconnect_index_ = 0;
    std::vector<CapsuleItem> actions_;
    std::vector<CapsuleItem> menu_items_;
    std::optional<Json> last_exchange_;
    // The drag record of the content view: the press point in the panel, and whether the
    // press became a drag.
    std::optional<std::pair<double, double>> press_;
    bool moved_ = false;
};

}  // namespace orbelo::capsule::panel
