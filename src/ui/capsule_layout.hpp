#pragma once
// Sizes, colours and geometry of the capsule's drawing, as plain numbers: the Qt window draws
// with them, the tests check them without a display.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace orbelo::capsule {

// Palette (0xRRGGBB).
inline constexpr std::uint32_t BG = 0x1F1F22;
inline constexpr std::uint32_t BG2 = 0x2E2E33;
inline constexpr std::uint32_t FG = 0xF5F5F7;
inline constexpr std::uint32_t FG2 = 0x9B9BA1;
inline constexpr std::uint32_t ACCENT = 0x1A8FFF;
inline constexpr std::uint32_t ORANGE = 0xFFAB1A;
inline constexpr std::uint32_t RED = 0xFF5252;
inline constexpr std::uint32_t GREEN = 0x3DDB72;
inline constexpr std::uint32_t EXP_BG = 0xFAFAFC;
inline constexpr std::uint32_t EXP_FG = 0x1F1F22;
inline constexpr std::uint32_t EXP_SEP = 0x3A3A40;
inline constexpr std::uint32_t BADGE_HOVER = 0x3A3A40;
inline constexpr std::uint32_t CARD_BUTTON_BG = 0xE8E8EE;
inline constexpr std::uint32_t CARD_SCROLL_HANDLE = 0xC0C0C8;

// Sizes in window pixels.
inline constexpr int W = 300, H_PILL = 84, R_PILL = 22;
inline constexpr int W_MINI = 80, H_MINI = 22, R_MINI = 11;
inline constexpr int W_EXPANDED = 600, H_PANEL_DEFAULT = 350;
inline constexpr int H_EXPANDED = H_PANEL_DEFAULT + H_PILL;
inline constexpr int MARGIN = 20, MARGIN_BOTTOM = 100;
inline constexpr int TOP_CY = 42, BARS_CY = 27, LABEL_CY = 53, FINISH_BADGE_CY = 57;
inline constexpr int N_BARS = 11, BAR_W = 7, BAR_GAP = 4, BAR_MIN = 4, BAR_MAX = 28;
inline constexpr int N_DOTS = 3, DOT_R = 3, DOT_SP = 10, DOT_CYCLE_MS = 900;
inline constexpr int CTRL_W = 26, CTRL_COL_W = 30;
inline constexpr int BADGE_H = 20, BADGE_GAP = 6, BADGE_PAD_X = 10;
inline constexpr double BADGE_W = (W - CTRL_COL_W - 2.0 * BADGE_PAD_X - 2.0 * BADGE_GAP) / 3.0;
inline constexpr int WIDE_BADGE_W = 130, WIDE_BADGE_GAP = 22, WIDE_BADGE_MAX_CHARS = 18;
inline constexpr int FINISH_BADGE_MAX_CHARS = 22, FINISH_BADGE_MAX_W = 180;
inline constexpr int MENU_PAD_TOP = 14;
inline constexpr int EXP_PAD = 18, EXP_BTN_BAR_H = 38, EXP_SEP_H = 1;
inline constexpr int FPS = 30;
inline constexpr int FRAME_MS = 1000 / FPS;
inline constexpr int STOP_X = W - CTRL_W - 8, STOP_Y = TOP_CY - CTRL_W / 2;

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

// Top of the three control buttons (×, ⚙, ▾) in a band of H_PILL starting at band_top.
int control_button_y(int band_top, int index);

struct RectF {
    double x = 0, y = 0, w = 0, h = 0;
    bool operator==(const RectF&) const = default;
};
// The badges of a grid, unrounded, y counted downwards from the zone's coordinates.
std::vector<RectF> badge_grid_exact(int count, double window_w, double zone_top, double zone_bottom);

// The badges of a grid in the zone [zone_top, zone_bottom] of a window of the given width.
// Windows wider than W use the wide badges. No cap on the number of rows.
std::vector<Rect> badge_grid(int count, int window_w, int zone_top, int zone_bottom);
inline bool uses_wide_badges(int window_w) { return window_w > W; }
// The pill's zone: 8 px inside the pill band at the bottom of the window.
inline int pill_zone_top(int window_h) { return window_h - H_PILL + 8; }
inline int pill_zone_bottom(int window_h) { return window_h - 8; }

// Height of the menu window for a number of items.
int menu_height(int item_count);

// Height of level bar i for a level and a bar phase.
int bar_height(int i, double level, double bar_phase);
// Left edge of the bars, centred on the window's middle column.
int bars_left(int window_w);

struct DotLook {
    int grey = 0;  // colour (g, g, g)
    double radius = 0;
};
DotLook dot_look(int i, double dot_phase);

inline constexpr double PI = 3.14159265358979323846;
inline constexpr double BAR_PHASE_STEP = 2 * PI / 45;
inline constexpr double DOT_PHASE_STEP = 2 * PI * FRAME_MS / DOT_CYCLE_MS;

// Widest text of a centred label: keeps clear of the control column and its mirror.
inline int centred_label_width(int window_w) {
    return window_w - 2 * CTRL_COL_W - 8 > 60 ? window_w - 2 * CTRL_COL_W - 8 : 60;
}
// Width of the finish badge for a text of the given pixel width.
int finish_badge_width(int text_w);

// Width of a text in the font it is drawn with.
using TextWidth = std::function<double(std::string_view)>;
// A text cut into lines no wider than max_width: at spaces where it can; a word too long for a
// line (a path, an address) is cut after its last '/', '\\', '-', '_', '.' or ',' that fits,
// else between two characters. Nothing is lost: the lines put end to end give the text back
// (a line keeps the spaces it ends on, and a line feed ends its line). A character wider than
// the whole width gets a line of its own.
std::vector<std::string> wrap_lines(std::string_view text, double max_width, const TextWidth& width);
// A line as drawn: without the spaces and line feed it ends on.
std::string_view drawn_line(std::string_view line);

}  // namespace orbelo::capsule

namespace orbelo::capsule {

// A press followed by a move of at most this many pixels on both axes is a click.
inline constexpr int CLICK_THRESHOLD_PX = 3;
inline bool exceeds_click_threshold(int dx, int dy) {
    return dx > CLICK_THRESHOLD_PX || dx < -CLICK_THRESHOLD_PX || dy > CLICK_THRESHOLD_PX || dy < -CLICK_THRESHOLD_PX;
}

}  // namespace orbelo::capsule
