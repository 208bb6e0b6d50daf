#pragma once
// The macOS capsule panel's rules that need no AppKit: forms, frames on the screen, drag and
// hit zones, text fitting, the recording meter, dots, the reconnecting sequence, the badge grid,
// the menu and the answer card. Coordinates are points, origin at the bottom-left, y upwards.
// The lines are those of the Qt window, counted from the bottom here.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "ui/capsule_layout.hpp"
#include "ui/capsule_rules.hpp"

namespace orbelo::capsule::panel {

inline constexpr std::uint32_t EXP_FG2 = 0x5A5A60;

inline constexpr double PILL_TOP_CY = TOP_CY;                        // 42
inline constexpr double PILL_LABEL_CY = H_PILL - capsule::LABEL_CY;  // 31
inline constexpr double PILL_BARS_CY = H_PILL - capsule::BARS_CY;    // 57
inline constexpr double MINI_DOT_R = 2.5;
inline constexpr int MIN_TEXT_PT = 11;
inline constexpr int DONE_MS = 1500, ERROR_MS = 2500, STOP_MS = 1500;
inline constexpr int ZORDER_RECEDE_MS = 5000;
inline constexpr int EXPANDED_GRACE_MS = 1000;
inline constexpr double RMS_SMOOTH_ALPHA = 0.3, RMS_MAX_DECAY = 0.995, RMS_MAX_FLOOR = 0.02;
inline constexpr double DB_DYNAMIC_RANGE = 30.0, BG_SINUS_LEVEL = 0.45, BAR_PHASE_CYCLE_S = 2.2;
inline constexpr double SCREEN_INSET = 4, SAVED_SLACK = 100;
inline constexpr double H_PANEL_MIN = 160, H_PANEL_MAX = 720, H_PANEL_SCREEN_FRAC = 0.7;
inline constexpr double EXP_TITLE_H = 24, EXP_BTN_W = 26;
inline constexpr int CARD_CHARS_PER_LINE = (W_EXPANDED - 2 * EXP_PAD) / 7;  // 80

// The panel's size, kept apart from the state: the mini form is a form of passive.
enum class Form { pill, expanded, mini };
struct FormSize {
    double w = 0, h = 0, radius = 0;
    bool operator==(const FormSize&) const = default;
};
FormSize pill_form();
FormSize mini_form();
FormSize card_form(double card_h);   // 600 × (84 + 1 + card height)
FormSize menu_form(int item_count);  // 300 × menu height
// expanded and menu use the expanded form, every other state the pill (or the mini form).
Form form_for_state(CapsuleState state);

struct Screen {
    RectF full;     // the whole main screen
    RectF visible;  // without the menu bar and the Dock
};

// Where the pill starts: the saved top-left corner (counted from the screen's top) when it lies
// within 100 points of the visible frame, else 20 points from its right and bottom edges;
// (100, 100) without a screen.
RectF start_frame(const std::optional<Screen>& screen, const std::optional<CapsulePoint>& saved);

struct Resized {
    RectF frame;
    double preferred_bottom = 0;
};
// A change of form: the right edge stays, the bottom goes back to the pill's remembered one and
// the frame is kept 4 points inside the visible area.
Resized resize_frame(const RectF& current, Form current_form, std::optional<double> preferred_bottom, double new_w,
                     double new_h, const std::optional<RectF>& visible);
// The panel's frame while dragged: pointer minus press point, 4 points inside the visible area
// (the lower bound wins when the panel is larger).
RectF dragged_frame(const RectF& frame, double press_x, double press_y, double pointer_x, double pointer_y,
                    const std::optional<RectF>& visible);
// The position saved after a drag: the left edge and the top of the bottom 84 points, counted
// from the screen's top, truncated to whole points.
CapsulePoint dropped_position(const RectF& frame, double full_height);

// Who gets a press at height y (from the panel's bottom).
enum class HitZone { control, drag, body };
HitZone hit_zone(Form form, double y, bool on_control, double card_h);

// Centred text (the word, labels, reconnecting words): size and lines chosen to fit the room.
struct TextFit {
    int size_pt = 0;
    int lines = 1;
    RectF layer;
    bool operator==(const TextFit&) const = default;
};
// Width of a text at a size, or nothing when the font cannot be had.
using TextMeasure = std::function<std::optional<double>(std::string_view text, int size_pt)>;
double centred_text_room(double current_w);
TextFit fit_centred_text(std::string_view text, int size_pt, double current_w, double line_cy,
                         const TextMeasure& measure);
// The glyph and label field of tool_done, done, error and stopped, centred on the middle line.
RectF glyph_label_field(double current_w, std::optional<double> measured_h, int largest_pt);

// The glyph, its look and the label's size of the four result states.
struct GlyphLook {
    std::string glyph;
    int glyph_pt = 0;
    std::uint32_t glyph_colour = 0;
    int label_pt = 0;
    bool operator==(const GlyphLook&) const = default;
};
std::optional<GlyphLook> glyph_look(CapsuleState state, std::string_view tool_kind = {});
std::uint32_t tool_kind_colour(std::string_view kind);
// Time before done, error and stopped return to passive.
std::optional<int> auto_close_ms(CapsuleState state);
bool stop_button_visible(CapsuleState state);
bool animates(CapsuleState state);
// Entering passive arms the idle shrink, except with a card or from the mini form.
bool arms_idle_shrink(CapsuleState state, Form form);

// The recording's finish badge: its text, elided title and frame.
struct FinishBadge {
    std::string text;
    std::string title;
    RectF frame;
};
FinishBadge finish_badge(const std::string& label, double current_w);

// A row of pulsing dots.
struct DotRow {
    double radius = 0, spacing = 0;
    std::uint32_t colour = 0;
    double cy = 0;
    bool operator==(const DotRow&) const = default;
};
DotRow processing_dots(bool label_shown);
DotRow tool_dots(std::string_view kind, bool label_shown);
DotRow reconnect_dots();
std::array<double, N_DOTS> dot_centres_x(const DotRow& row, double current_w);
inline constexpr double DOT_PHASE_STEP_RAD = (1.0 / FPS) / (DOT_CYCLE_MS / 1000.0) * 2 * PI;
double dot_opacity(int i, double dot_phase);

// The level meter of the recording state, one tick a frame.
class RecordingMeter {
public:
    void tick(double level);
    double smoothed() const { return smoothed_; }
    double running_max() const { return running_max_; }
    double bar_phase() const { return bar_phase_; }
    double voice() const { return voice_; }
    // Bar i as last computed, for a panel of the given width.
    RectF bar(int i, double current_w) const;

private:
    double smoothed_ = 0, running_max_ = RMS_MAX_FLOOR, bar_phase_ = 0, voice_ = 0;
    std::array<double, N_BARS> heights_{};
};

// The reconnecting sequence: its words, each held for hold_s.
struct ReconnectPlan {
    std::vector<std::string> words;
    double hold_s = 1.2;
};
ReconnectPlan reconnect_plan(const Json& message);
inline constexpr double RECONNECT_WORD_CY = TOP_CY + 6, RECONNECT_DOTS_CY = TOP_CY - 8;

// The control column at the left edge: "×" (0), "⚙" (1), "▾" (2) under top edge column_top.
RectF control_button_frame(double column_top, int index);
RectF stop_button_frame(double current_w);

// The badge grid in the zone from bottom to top of a panel of width w; names of 13 characters
// in a 300-wide panel, 18 in a wider one.
std::vector<RectF> panel_badge_grid(int count, double w, double bottom, double top);
std::size_t badge_name_chars(double w);
inline constexpr double PILL_BADGE_BOTTOM = 8, PILL_BADGE_TOP = H_PILL - 8;
double menu_height_for(int item_count);
inline constexpr double MENU_BADGE_BOTTOM = 30;
RectF menu_restart_button();

// The answer card opened by a "response" message.
struct CardRequest {
    std::string title;
    std::string text;
};
CardRequest response_card(const Json& message);
// The title drawn in the card: "Réponse" when empty.
std::string card_title_text(std::string_view title);
// The card's height for a Markdown text and the visible screen height (none: no screen).
double card_height(std::string_view text, std::optional<double> visible_h);

struct CardLayout {
    RectF card;   // in the panel
    RectF line;   // in the panel
    RectF title;  // the rest in the card
    RectF copy_button;
    RectF close_button;
    RectF body;
    double document_h = 0;
};
CardLayout card_layout(double card_h);
// The rendered Markdown fragment in a UTF-8 HTML document with the card's style.
std::string card_html_document(std::string_view fragment);

}  // namespace orbelo::capsule::panel
