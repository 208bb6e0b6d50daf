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

namespace {

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The end of the code point starting at i (a stray continuation byte counts as one).
std::size_t next_code_point(std::string_view s, std::size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

bool is_word_break_after(char c) { return c == '/' || c == '\\' || c == '-' || c == '_' || c == '.' || c == ','; }

// How much of the word starting at text[pos] and ending at word_end goes on the line started
// at line_start: its longest head that fits (at least one code point), cut after a separator
// when one ends a head that fits.
std::size_t fitting_head(std::string_view text, std::size_t line_start, std::size_t pos, std::size_t word_end,
                         double max_width, const TextWidth& width) {
    std::size_t fits = next_code_point(text, pos);
    std::size_t after_separator = is_word_break_after(text[pos]) ? fits : 0;
    while (fits < word_end) {
        const std::size_t next = next_code_point(text, fits);
        if (width(text.substr(line_start, next - line_start)) > max_width) break;
        fits = next;
        if (is_word_break_after(text[next - 1])) after_separator = next;
    }
    if (fits < word_end && after_separator > 0) return after_separator - pos;
    return fits - pos;
}

}  // namespace

std::string_view drawn_line(std::string_view line) {
    std::size_t end = line.size();
    while (end > 0 && (is_space(line[end - 1]) || line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
    return line.substr(0, end);
}

std::vector<std::string> wrap_lines(std::string_view text, double max_width, const TextWidth& width) {
    std::vector<std::string> lines;
    std::size_t line_start = 0;
    std::size_t pos = 0;
    auto emit = [&](std::size_t end) {
        lines.emplace_back(text.substr(line_start, end - line_start));
        line_start = pos = end;
    };
    while (pos < text.size()) {
        if (text[pos] == '\n') {
            emit(pos + 1);
            continue;
        }
        // The next word and the spaces after it.
        std::size_t word_end = pos;
        while (word_end < text.size() && !is_space(text[word_end]) && text[word_end] != '\n') ++word_end;
        std::size_t spaces_end = word_end;
        while (spaces_end < text.size() && is_space(text[spaces_end])) ++spaces_end;
        if (word_end == pos) {  // spaces at the start of the text or after a line feed
            pos = spaces_end;
            continue;
        }
        const std::string_view candidate = text.substr(line_start, word_end - line_start);
        if (width(drawn_line(candidate)) <= max_width) {
            pos = spaces_end;
            continue;
        }
        if (pos > line_start && !drawn_line(text.substr(line_start, pos - line_start)).empty()) {
            // The word goes to the next line; this one keeps the spaces before it.
            emit(pos);
            continue;
        }
        // A word too long for a line of its own: its head that fits, then the rest.
        const std::size_t head = fitting_head(text, line_start, pos, word_end, max_width, width);
        if (pos + head < word_end) {
            emit(pos + head);
        } else {
            pos = spaces_end;
        }
    }
    if (line_start < text.size()) lines.emplace_back(text.substr(line_start));
    return lines;
}

}  // namespace orbelo::capsule
