#include "ui/capsule_layout.hpp"

#include <algorithm>
#include <cmath>

#include "ui/capsule_rules.hpp"

namespace orbelo::capsule {

int control_button_y(int band_top, int index) {
    const double gap = (H_PILL - 3.0 * CTRL_W) / 4.0;
    return static_cast<int>(std::lround(band_top + gap + index * (CTRL_W + gap)));
}

std::vector<RectF> badge_grid_exact(int count, double window_w, double zone_top, double zone_bottom) {
    std::vector<RectF> rects;
    const auto rows = badge_rows(count, std::nullopt);
    const int n = static_cast<int>(rows.size());
    if (n == 0) return rects;
    const double zone_h = zone_bottom - zone_top;
    const double step = std::min(30.0, zone_h / std::max(1, n));
    const double grid_top = zone_top + (zone_h - n * step) / 2.0;
    const bool wide = window_w > W;
    const double bw = wide ? WIDE_BADGE_W : BADGE_W;
    const double gap = wide ? WIDE_BADGE_GAP : BADGE_GAP;
    for (int r = 0; r < n; ++r) {
        const int k = rows[r];
        const double y = grid_top + r * step + (step - BADGE_H) / 2.0;
        const double row_w = k * bw + (k - 1) * gap;
        const double x0 = CTRL_COL_W + (window_w - CTRL_COL_W - row_w) / 2.0;
        for (int c = 0; c < k; ++c) rects.push_back(RectF{x0 + c * (bw + gap), y, bw, double(BADGE_H)});
    }
    return rects;
}

std::vector<Rect> badge_grid(int count, int window_w, int zone_top, int zone_bottom) {
    std::vector<Rect> rects;
    for (const RectF& r : badge_grid_exact(count, window_w, zone_top, zone_bottom)) {
        rects.push_back(Rect{static_cast<int>(std::lround(r.x)), static_cast<int>(std::lround(r.y)),
                             static_cast<int>(std::lround(r.w)), BADGE_H});
    }
    return rects;
}

int menu_height(int item_count) {
    const int n = std::max<int>(1, static_cast<int>(badge_rows(item_count, std::nullopt).size()));
    return std::max(H_PILL, 30 + n * 30 + MENU_PAD_TOP);
}

int bar_height(int i, double level, double bar_phase) {
    const double phase = bar_phase + i * 2 * PI / N_BARS;
    const double s = (std::sin(phase) + 1) / 2;
    const double factor = level > 0.02 ? std::min(1.0, level * 5 + s * 0.15) : s * 0.35;
    return static_cast<int>(std::floor(BAR_MIN + factor * (BAR_MAX - BAR_MIN)));
}

int bars_left(int window_w) {
    const int total = N_BARS * BAR_W + (N_BARS - 1) * BAR_GAP;
    return (window_w - total) / 2;
}

DotLook dot_look(int i, double dot_phase) {
    const double phase = dot_phase + i * 2 * PI / N_DOTS;
    const double b = (std::sin(phase) + 1) / 2;
    return DotLook{static_cast<int>(std::floor(142 + 113 * b)), DOT_R * (0.7 + 0.3 * b)};
}

int finish_badge_width(int text_w) {
    return static_cast<int>(std::max(BADGE_W, static_cast<double>(std::min(FINISH_BADGE_MAX_W, text_w + 24))));
}

}  // namespace orbelo::capsule
