/*
 * Computes the panel's frames, hit zones, text fitting, looks and card content as plain values.
 * Frames have y growing upwards, while saved positions and badge_grid_exact() count downwards, so
 * start_frame(), dropped_position() and panel_badge_grid() convert between the two. A window opens
 * at start_frame(), changes form through resize_frame(), whose returned bottom serves as the next
 * call's preferred one, and follows the pointer through dragged_frame(). RecordingMeter is the one
 * part with state: tick() advances it and bar() reads the heights it left.
 */
#include "ui/capsule_panel.hpp"

#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace orbelo::capsule::panel {
namespace {

// Lower bound wins when the range is empty.
double clamp_low_wins(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

FormSize pill_form() { return FormSize{double(W), double(H_PILL), double(R_PILL)}; }
FormSize mini_form() { return FormSize{double(W_MINI), double(H_MINI), double(R_MINI)}; }
// The card stands on top of the pill band and the separator, so a card of 200 makes a window of 84
// + 1 + 200 = 285.
FormSize card_form(double card_h) { return FormSize{double(W_EXPANDED), H_PILL + EXP_SEP_H + card_h, double(R_PILL)}; }
FormSize menu_form(int item_count) { return FormSize{double(W), menu_height_for(item_count), double(R_PILL)}; }

// The menu counts as expanded, so resize_frame() treats leaving it like leaving the card and goes
// back to the preferred bottom.
Form form_for_state(CapsuleState state) {
    return state == CapsuleState::expanded || state == CapsuleState::menu ? Form::expanded : Form::pill;
}

// A saved point is used only if the whole pill lies in the visible area widened by SAVED_SLACK;
// otherwise the pill goes to the lower right corner. This covers a position saved on a screen that
// has since gone or shrunk.
RectF start_frame(const std::optional<Screen>& screen, const std::optional<CapsulePoint>& saved) {
    RectF f{100, 100, double(W), double(H_PILL)};
    if (!screen) return f;
    const RectF& vf = screen->visible;
    if (saved) {
        const double x = saved->x;
        // The saved y runs from the screen's top to the pill's top. On a screen 1000 high, 800
        // becomes 1000 - 800 - 84 = 116, and dropped_position() turns 116 back into 800.
        const double y = screen->full.h - saved->y - H_PILL;
        if (vf.x - SAVED_SLACK <= x && x <= vf.x + vf.w + SAVED_SLACK - W && vf.y - SAVED_SLACK <= y &&
            y <= vf.y + vf.h + SAVED_SLACK - H_PILL) {
            f.x = x;
            f.y = y;
            return f;
        }
    }
    f.x = vf.x + vf.w - W - MARGIN;
    f.y = vf.y + MARGIN;
    return f;
}

// Keeps the right edge in place: a pill 300 wide at x = 1000 grown to 600 moves to x = 700. From
// the pill form the current bottom counts, since the pill may have been dragged; from other forms
// the preferred one does, if there is one.
Resized resize_frame(const RectF& current, Form current_form, std::optional<double> preferred_bottom, double new_w,
                     double new_h, const std::optional<RectF>& visible) {
    const double right = current.x + current.w;
    const double bottom = (current_form == Form::pill || !preferred_bottom) ? current.y : *preferred_bottom;
    RectF f{right - new_w, bottom, new_w, new_h};
    if (visible) {
        const double top = visible->y + visible->h;
        if (f.y + new_h > top - SCREEN_INSET) {
            // A window too tall for the screen keeps its bottom edge visible and runs over the
            // top.
            f.y = std::max(visible->y + SCREEN_INSET, top - new_h - SCREEN_INSET);
        }
        f.x = clamp_low_wins(f.x, visible->x + SCREEN_INSET, visible->x + visible->w - new_w - SCREEN_INSET);
    }
    // Returns the bottom from before the screen correction, so a card pushed down by the screen's
    // top edge still shrinks back to where the pill stood.
    return Resized{f, bottom};
}

// The press point is measured inside the window, so subtracting it from the pointer keeps the same
// spot under the pointer. If the window is larger than the area, its left and bottom edges win.
RectF dragged_frame(const RectF& frame, double press_x, double press_y, double pointer_x, double pointer_y,
                    const std::optional<RectF>& visible) {
    RectF f = frame;
    f.x = pointer_x - press_x;
    f.y = pointer_y - press_y;
    if (visible) {
        f.x = clamp_low_wins(f.x, visible->x + SCREEN_INSET, visible->x + visible->w - f.w - SCREEN_INSET);
        f.y = clamp_low_wins(f.y, visible->y + SCREEN_INSET, visible->y + visible->h - f.h - SCREEN_INSET);
    }
    return f;
}

// Subtracts H_PILL and not the frame's height, so a drop in a taller form saves the place of the
// pill at its bottom.
CapsulePoint dropped_position(const RectF& frame, double full_height) {
    return CapsulePoint{static_cast<int>(std::trunc(frame.x)),
                        static_cast<int>(std::trunc(full_height - frame.y - H_PILL))};
}

// y counts from the window's bottom. In the expanded form the pill, separator and button bar drag
// up to 84 + 1 + 38 = 123, and so does the title strip at the top; the body lies between. Controls
// are tested first because they sit inside the drag zones.
HitZone hit_zone(Form form, double y, bool on_control, double card_h) {
    if (on_control) return HitZone::control;
    if (form != Form::expanded) return HitZone::drag;
    if (y < H_PILL + EXP_SEP_H + EXP_BTN_BAR_H) return HitZone::drag;
    if (y >= H_PILL + EXP_SEP_H + card_h - EXP_TITLE_H) return HitZone::drag;
    return HitZone::body;
}

// The control column is taken off both sides to keep the text centred: a width of 300 leaves 2 *
// (150 - 30) - 16 = 224.
double centred_text_room(double current_w) { return std::max(2 * (current_w / 2 - CTRL_COL_W) - 16, 60.0); }

// Tries the given size, then one and two points less, and only then two lines. Without a measure a
// character counts as 0.6 of the size: 30 characters at 13 pt need 234, too much for 224, but 216
// at 12 pt fits if MIN_TEXT_PT allows it.
TextFit fit_centred_text(std::string_view text, int size_pt, double current_w, double line_cy,
                         const TextMeasure& measure) {
    const double room = centred_text_room(current_w);
    auto width_at = [&](int size) {
        std::optional<double> w = measure ? measure(text, size) : std::nullopt;
        return w ? *w : static_cast<double>(utf8_length(text)) * size * 0.6;
    };
    int size = size_pt;
    int lines = 1;
    if (width_at(size_pt) > room) {
        bool fitted = false;
        bool both_tried = true;
        for (int less = 1; less <= 2; ++less) {
            const int trial = size_pt - less;
            if (trial < MIN_TEXT_PT) {
                // When the minimum size cuts the trials short, the text keeps its given size and a
                // single line.
                both_tried = false;
                break;
            }
            if (width_at(trial) <= room) {
                size = trial;
                fitted = true;
                break;
            }
        }
        if (!fitted && both_tried) {
            size = std::max(size_pt - 2, MIN_TEXT_PT);
            lines = 2;
        }
    }
    // Gives back the 16 that centred_text_room() took off, so the field is wider than the text it
    // was fitted for.
    const double lw = room + 16;
    const double lh = (size + 4.0) * lines + 4;
    return TextFit{size, lines, RectF{current_w / 2 - lw / 2, line_cy - lh / 2, lw, lh}};
}

// A measured height below 14 is raised to 14; without a measure the largest font size plus 4
// stands in. The field is centred on PILL_TOP_CY in both cases.
RectF glyph_label_field(double current_w, std::optional<double> measured_h, int largest_pt) {
    const double w = std::max(current_w - 2.0 * CTRL_COL_W - 8, 60.0);
    const double h = measured_h ? std::max(*measured_h, 14.0) : largest_pt + 4.0;
    return RectF{current_w / 2 - w / 2, PILL_TOP_CY - h / 2, w, h};
}

std::uint32_t tool_kind_colour(std::string_view kind) {
    if (kind == "read") return ACCENT;
    if (kind == "write") return ORANGE;
    return FG;
}

// The tool kind colours tool_done alone; a state without a glyph gives nullopt.
std::optional<GlyphLook> glyph_look(CapsuleState state, std::string_view tool_kind) {
    switch (state) {
        case CapsuleState::tool_done: return GlyphLook{"✓", 19, tool_kind_colour(tool_kind), 14};
        case CapsuleState::done: return GlyphLook{"✓", 20, GREEN, 15};
        case CapsuleState::error: return GlyphLook{"!", 20, RED, 15};
        case CapsuleState::stopped: return GlyphLook{"■", 16, FG2, 14};
        default: return std::nullopt;
    }
}

// States that return nullopt, tool_done among them, have no closing delay of their own.
std::optional<int> auto_close_ms(CapsuleState state) {
    switch (state) {
        case CapsuleState::done: return DONE_MS;
        case CapsuleState::error: return ERROR_MS;
        case CapsuleState::stopped: return STOP_MS;
        default: return std::nullopt;
    }
}

bool stop_button_visible(CapsuleState state) {
    return state == CapsuleState::recording || state == CapsuleState::processing;
}

bool animates(CapsuleState state) {
    return state == CapsuleState::recording || state == CapsuleState::processing || state == CapsuleState::tool ||
           state == CapsuleState::reconnecting;
}

bool arms_idle_shrink(CapsuleState state, Form form) { return state != CapsuleState::expanded && form != Form::mini; }

FinishBadge finish_badge(const std::string& label, double current_w) {
    FinishBadge b;
    b.text = finish_badge_text(label);
    b.title = badge_label(b.text, FINISH_BADGE_MAX_CHARS);
    // Estimates 7 px a character plus 24 of padding, between BADGE_W and the maximum: 10
    // characters give 94, 30 would give 234 and are held to 180.
    const double w =
        std::max(BADGE_W, std::min(double(FINISH_BADGE_MAX_W), 24.0 + 7.0 * static_cast<double>(utf8_length(b.text))));
    b.frame = RectF{current_w / 2 - w / 2, 17, w, double(BADGE_H)};
    return b;
}

// With a label the dots move to the centre line of the recording bars; without one they take the
// line that glyph_label_field() is centred on.
DotRow processing_dots(bool label_shown) { return DotRow{5, 16, FG2, label_shown ? PILL_BARS_CY : PILL_TOP_CY}; }
DotRow tool_dots(std::string_view kind, bool label_shown) {
    return DotRow{4, 14, tool_kind_colour(kind), label_shown ? PILL_BARS_CY : PILL_TOP_CY};
}
DotRow reconnect_dots() { return DotRow{double(DOT_R), double(DOT_SP), FG2, RECONNECT_DOTS_CY}; }

std::array<double, N_DOTS> dot_centres_x(const DotRow& row, double current_w) {
    std::array<double, N_DOTS> xs{};
    // The middle dot sits on the window's centre: a width of 300 with spacing 16 gives 134, 150
    // and 166.
    for (int i = 0; i < N_DOTS; ++i) xs[i] = current_w / 2 + (i - (N_DOTS - 1) / 2.0) * row.spacing;
    return xs;
}

double dot_opacity(int i, double dot_phase) { return 0.3 + 0.7 * (std::sin(dot_phase + i * 2 * PI / N_DOTS) + 1) / 2; }

// Call once per frame: the phase advances by a fixed step that makes a cycle last
// BAR_PHASE_CYCLE_S seconds at FPS calls a second. The level is smoothed, compared with its recent
// maximum and mapped to voice_ on a decibel scale.
void RecordingMeter::tick(double level) {
    if (!std::isfinite(level)) level = 0;
    level = std::clamp(level, 0.0, 1.0);
    bar_phase_ += 2 * PI / (FPS * BAR_PHASE_CYCLE_S);
    smoothed_ = smoothed_ * (1 - RMS_SMOOTH_ALPHA) + level * RMS_SMOOTH_ALPHA;
    // The maximum jumps up with a louder voice and decays slowly after it, so bars adapt to quiet
    // microphones. The floor keeps faint noise from being scaled up to full voice.
    running_max_ = std::max({running_max_ * RMS_MAX_DECAY, smoothed_, RMS_MAX_FLOOR});
    // The lower limit keeps log10 away from zero and stops the ratio at -60 dB.
    const double ratio = std::max(smoothed_ / running_max_, 0.001);
    // A ratio of 1 gives 1; a ratio of 0.1 is -20 dB and gives 1 - 20 / DB_DYNAMIC_RANGE, never
    // below 0.
    voice_ = std::clamp((20 * std::log10(ratio) + DB_DYNAMIC_RANGE) / DB_DYNAMIC_RANGE, 0.0, 1.0);
    const double amplitude = BG_SINUS_LEVEL + (1 - BG_SINUS_LEVEL) * voice_;
    for (int i = 0; i < N_BARS; ++i) {
        const double wave = (std::sin(bar_phase_ + i * 2 * PI / N_BARS) + 1) / 2;
        // Jitter scales with voice_, so in silence only the smooth background wave is left.
        const double jitter = std::sin(bar_phase_ * 2.9 + i * 1.5) * 0.18 * voice_;
        const double factor = std::clamp(wave * amplitude + jitter, 0.05, 1.0);
        heights_[i] = std::max(2.0, BAR_MIN + factor * (BAR_MAX - BAR_MIN));
    }
}

// A height not yet set by tick() is drawn as BAR_MIN. The floor puts the left edge on a whole
// pixel.
RectF RecordingMeter::bar(int i, double current_w) const {
    const double h = heights_[static_cast<std::size_t>(i)] > 0 ? heights_[static_cast<std::size_t>(i)] : BAR_MIN;
    const double total = N_BARS * BAR_W + (N_BARS - 1) * BAR_GAP;
    const double x = std::floor((current_w - total) / 2) + i * (BAR_W + BAR_GAP);
    return RectF{x, PILL_BARS_CY - h / 2, double(BAR_W), h};
}

// The plan has at least one word and a finite hold of 0.3 s or more, whatever the message holds.
// Entries that aren't strings are skipped.
ReconnectPlan reconnect_plan(const Json& message) {
    ReconnectPlan plan;
    if (message.is_object()) {
        const auto it = message.find("sequence");
        if (it != message.end() && it->is_array()) {
            for (const Json& w : *it) {
                if (w.is_string()) plan.words.push_back(w.get<std::string>());
            }
        }
        const double hold = json_number(message, "hold_s", 1.2);
        plan.hold_s = std::isfinite(hold) ? std::max(0.3, hold) : 1.2;
    }
    if (plan.words.empty()) plan.words.push_back("Micro");
    return plan;
}

RectF control_button_frame(double column_top, int index) {
    const double gap = (H_PILL - 3.0 * CTRL_W) / 4.0;
    return RectF{2, column_top - (index + 1) * (CTRL_W + gap), double(CTRL_W), double(CTRL_W)};
}

RectF stop_button_frame(double current_w) { return RectF{current_w - 34, 29, double(CTRL_W), double(CTRL_W)}; }

std::vector<RectF> panel_badge_grid(int count, double w, double bottom, double top) {
    // The grid is symmetric about the zone's middle: lay it out downwards and mirror it.
    std::vector<RectF> rects = badge_grid_exact(count, w, -top, -bottom);
    // The rectangle's far edge becomes its lower one, hence y + h. One row in a zone from 8 to 76
    // comes back at -52 and is mirrored to 32, centred on 42.
    for (RectF& r : rects) r.y = -(r.y + r.h);
    return rects;
}

std::size_t badge_name_chars(double w) { return w > W ? WIDE_BADGE_MAX_CHARS : BADGE_MAX_CHARS; }

double menu_height_for(int item_count) { return menu_height(item_count); }

RectF menu_restart_button() { return RectF{34, 4, 130, 22}; }

CardRequest response_card(const Json& message) {
    CardRequest c;
    c.title = json_string(message, "title", "Orbelo");
    c.text = json_string(message, "raw_text");
    if (c.text.empty()) c.text = json_string(message, "text");
    return c;
}

std::string card_title_text(std::string_view title) {
    return title.empty() ? std::string("Réponse") : std::string(title);
}

// Estimates the height from character counts, without measuring: each line takes at least one row,
// and more when longer than CARD_CHARS_PER_LINE.
double card_height(std::string_view text, std::optional<double> visible_h) {
    double lines = 0;
    std::size_t feeds = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        const double chars = static_cast<double>(utf8_length(line));
        lines += std::max(1.0, std::ceil(chars / CARD_CHARS_PER_LINE));
        if (end == std::string_view::npos) break;
        ++feeds;
        start = end + 1;
    }
    // Adds a spare row and one for every four line feeds to allow for paragraph spacing: 8 short
    // lines have 7 feeds and count as 8 + 1 + 1 = 10 rows.
    lines += 1 + static_cast<double>(feeds / 4);
    const double wanted = lines * 22 + EXP_TITLE_H + EXP_BTN_BAR_H + 32;
    const double cap = visible_h ? *visible_h * H_PANEL_SCREEN_FRAC - H_PILL : H_PANEL_MAX;
    // The minimum is applied last, so it wins even over the cap of a very low screen.
    return std::max(H_PANEL_MIN, std::min({H_PANEL_MAX, cap, wanted}));
}

// The card and the line are in window coordinates; the title, buttons and body count from the
// card's own bottom. The two buttons are centred as a pair, at x = 191 and 309.
CardLayout card_layout(double card_h) {
    CardLayout l;
    l.card = RectF{0, H_PILL + EXP_SEP_H, double(W_EXPANDED), card_h};
    l.line = RectF{22, double(H_PILL), W_EXPANDED - 44.0, double(EXP_SEP_H)};
    l.title = RectF{double(EXP_PAD), card_h - 30, W_EXPANDED - 2.0 * EXP_PAD, EXP_TITLE_H};
    const double bw = 100, gap = 18;
    const double x0 = (W_EXPANDED - (2 * bw + gap)) / 2;
    l.copy_button = RectF{x0, 10, bw, EXP_BTN_W};
    l.close_button = RectF{x0 + bw + gap, 10, bw, EXP_BTN_W};
    // Keeps 42 below for the buttons and 36 above for the title: a card of 300 leaves 222.
    const double body_h = std::max(40.0, card_h - 36 - 42);
    l.body = RectF{double(EXP_PAD), 42, W_EXPANDED - 2.0 * EXP_PAD, body_h};
    l.document_h = std::max(body_h, 200.0);
    return l;
}

// The fragment goes in verbatim, so it must already be HTML, with literal text escaped before the
// call.
std::string card_html_document(std::string_view fragment) {
    static const char* const style =
        "body{font-family:-apple-system,'Helvetica Neue',Helvetica,sans-serif;font-size:11pt;"
        "color:#1F1F22;padding:0;margin:0;line-height:1.55}"
        "h1{font-size:15pt;font-weight:bold;margin:0 0 8px 0}"
        "h2{font-size:13pt;font-weight:bold;margin:10px 0 5px 0}"
        "h3{font-size:12pt;font-weight:bold;margin:8px 0 3px 0}"
        "p{margin:6px 0}"
        "ul,ol{padding-left:22px;margin:6px 0}"
        "li{margin:4px 0}"
        "code{background:#ECECF0;padding:1px 5px;border-radius:3px;font-family:'Menlo',monospace;"
        "font-size:10.5pt;color:#2F2F36}"
        "pre{background:#ECECF0;padding:10px;border-radius:4px;overflow-x:auto;"
        "font-family:'Menlo',monospace;font-size:10.5pt;margin:8px 0}"
        "a{color:#1A8FFF;text-decoration:none}"
        "strong{font-weight:600}"
        "em{font-style:italic}"
        "blockquote{border-left:3px solid #CACAD0;padding-left:8px;color:#5A5A60;margin:4px 0}";
    std::string doc = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><style>";
    doc += style;
    doc += "</style></head><body>";
    doc += fragment;
    doc += "</body></html>";
    return doc;
}

}  // namespace orbelo::capsule::panel
