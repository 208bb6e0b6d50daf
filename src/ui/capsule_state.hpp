#pragma once
// The capsule window's behaviour without any window toolkit: states, timers, the held-back
// message, badges, menu and position. The window feeds it messages and clicks, calls
// run_due_timers() when next_deadline_ms() comes, and draws what scene() describes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "ui/capsule_layout.hpp"
#include "ui/capsule_rules.hpp"

namespace orbelo {

// Milliseconds of a monotonic clock; injected so tests drive time themselves.
class CapsuleClock {
public:
    virtual ~CapsuleClock() = default;
    virtual std::int64_t now_ms() const = 0;
};
class SteadyCapsuleClock final : public CapsuleClock {
public:
    std::int64_t now_ms() const override;
};

// Timer lengths; tests may shorten them.
struct CapsuleTimings {
    int frame_ms = capsule::FRAME_MS;
    int done_close_ms = 1500;
    int error_close_ms = 2500;
    int stopped_close_ms = 1500;
    int mini_ms = 5000;
    int held_ms = 1000;  // how long a held-back message waits while the card is shown
};

enum class Tone { fg, fg2, accent, orange, red, green };
std::uint32_t tone_colour(Tone tone);

struct TextSegment {
    std::string text;
    Tone tone = Tone::fg;
    bool bold = false;
    int size_pt = 12;
    bool operator==(const TextSegment&) const = default;
};

// A notice's text in a pill grown to hold it: its margin above and below.
inline constexpr int LABEL_PAD_Y = 14;
// How long a long error stays up: the first characters are read in the base time, each further
// one adds a little, up to a cap.
inline constexpr int ERROR_READ_FREE_CHARS = 60;
inline constexpr int ERROR_READ_MS_PER_CHAR = 40;
inline constexpr int ERROR_CLOSE_MAX_MS = 8000;
int error_close_ms(int base_ms, const std::string& label);

// What the state machine asks of its window. Every call runs on the window's thread.
class CapsuleHost {
public:
    virtual ~CapsuleHost() = default;
    // The state changed: remove the dynamic widgets and build the scene's ones.
    virtual void rebuild() {}
    // The badges changed while the rest of the scene stayed.
    virtual void rebuild_badges() {}
    // Repaint the pill (animation frame).
    virtual void repaint() {}
    // Move and resize the window.
    virtual void set_geometry(const capsule::Rect&) {}
    // "close": end the event loop.
    virtual void quit() {}
    // Post /api/ui/agent-run on a new thread.
    virtual void run_agent(const std::string& /*agent_id*/) {}
    // Post /api/ui/finish-recording on a new thread.
    virtual void finish_recording() {}
    // Fetch actions and favourites on a worker; results come back through
    // deliver_actions() and deliver_menu_items().
    virtual void fetch_menu_items() {}
    // Post /api/ui/capsule-position.
    virtual void save_position(int /*x*/, int /*y*/) {}
    // Markdown to HTML for the answer card.
    virtual std::string render_markdown(const std::string& text);
    // Height in pixels of a label wrapped at `width` (the window measures it with its font;
    // this estimate serves where there is none).
    virtual int wrapped_label_height(const std::vector<TextSegment>& label, int width);
};

// A label is always shown whole: wrapped over as many lines as it needs, no wider than
// centred_label_width() (clear of the control column and of "■"), in a pill grown to hold them.
enum class LabelStyle {
    none,
    centred,  // the first segment, each line centred
    wrapped,  // the segments as one text, each part in its colour, each line centred
};

// Everything the window draws for the current state.
struct CapsuleScene {
    CapsuleState state = CapsuleState::passive;
    capsule::Rect geometry;        // window position and size
    bool controls_visible = true;  // ×, ⚙ and the chevron
    bool chevron_up = false;       // "▴" while the menu is open
    int control_band_top = 0;
    bool stop_visible = false;
    bool bars = false;  // level bars on anim_cy
    bool dots = false;  // pulsing dots on anim_cy
    int anim_cy = capsule::BARS_CY;
    bool error_outline = false;
    LabelStyle label_style = LabelStyle::none;
    std::vector<TextSegment> label;
    int label_cy = capsule::TOP_CY;
    std::optional<std::string> finish_badge;  // recording: the badge text (not yet elided)
    std::vector<CapsuleItem> badges;          // the items behind the badges on display
    int badge_zone_top = 0, badge_zone_bottom = 0;
    bool restart_button = false;  // menu
    // Answer card (expanded).
    std::string card_title;
    std::string card_html;
    std::string card_raw;
};

class CapsuleStateMachine {
public:
    CapsuleStateMachine(const CapsuleClock& clock, CapsuleHost& host, CapsuleTimings timings = {});

    // Creation: the screen's available area (none: the window is never moved), the saved
    // position; resizes to the pill, places it and enters passive.
    void start(std::optional<capsule::Rect> available_area, std::optional<CapsulePoint> saved_position);
    void set_available_area(std::optional<capsule::Rect> area) { area_ = area; }

    // The only way a message changes the window.
    void apply(const Json& message);

    // Timers: the earliest deadline (monotonic ms), and firing every due one in order.
    std::optional<std::int64_t> next_deadline_ms() const;
    void run_due_timers();

    // Deliveries from the worker threads (called on the window's thread).
    void deliver_actions(const std::vector<CapsuleItem>& actions);
    void deliver_menu_items(const std::vector<CapsuleItem>& items);

    // User input.
    void click_badge(std::size_t index);
    void click_finish_badge();
    void click_chevron();
    void click_card_close();
    void click_surface();        // a release without a drag
    void drop_at(int x, int y);  // the end of a drag: new top-left corner

    const CapsuleScene& scene() const { return scene_; }
    CapsuleState state() const { return scene_.state; }
    double level() const { return level_; }
    double bar_phase() const { return bar_phase_; }
    double dot_phase() const { return dot_phase_; }
    const std::vector<CapsuleItem>& actions_cache() const { return actions_; }
    const std::optional<Json>& last_exchange() const { return last_exchange_; }
    std::optional<CapsulePoint> saved_position() const { return saved_; }
    bool has_held_message() const { return held_.has_value(); }
    // Timer inspection for tests: the deadline of each, when running.
    std::optional<std::int64_t> animation_deadline() const { return anim_at_; }
    std::optional<std::int64_t> auto_close_deadline() const { return auto_close_at_; }
    std::optional<std::int64_t> mini_deadline() const { return mini_at_; }
    std::optional<std::int64_t> held_deadline() const { return held_at_; }

private:
    std::int64_t now() const;
    void dispatch(const Json& message);
    void close_menu();
    void remove_dynamic();
    void return_to_pill_size();
    void place(int w, int h);
    void build_pill_badges();
    void start_animation();
    void stop_animation() { anim_at_.reset(); }
    void start_auto_close(int ms) { auto_close_at_ = now() + ms; }

    void enter_recording(const std::string& label);
    void enter_processing(const std::string& label);
    void enter_tool(const std::string& label, const std::string& kind, bool done);
    void enter_result(CapsuleState state, const std::string& glyph, Tone glyph_tone, const std::string& label,
                      int close_ms);
    void enter_stopped(const std::string& label);
    // Sizes the pill to the label and sets its line: centred in the pill, or `below_dots` (its
    // first line on LABEL_CY, the pill growing downwards).
    void fit_label(bool below_dots);
    void enter_passive();
    void enter_mini();
    void enter_expanded(const std::string& title, const std::string& raw, const std::string& html);
    void enter_menu();
    void open_history();
    void on_animation_frame();
    void on_held_timer();

    const CapsuleClock& clock_;
    CapsuleHost& host_;
    CapsuleTimings timings_;
    CapsuleScene scene_;
    std::optional<capsule::Rect> area_;
    std::optional<CapsulePoint> saved_;
    double level_ = 0.0;
    double bar_phase_ = 0.0;
    double dot_phase_ = 0.0;
    std::optional<Json> held_;
    std::optional<std::int64_t> held_at_, auto_close_at_, mini_at_, anim_at_;
    std::optional<std::int64_t> firing_at_;  // the deadline being fired, used as "now"
    std::vector<CapsuleItem> actions_;
    std::vector<CapsuleItem> menu_items_;
    std::optional<Json> last_exchange_;
};

}  // namespace orbelo
