#pragma once
// What the window checks need of X, with Xlib kept out of the files that include Qt or Tk.
#include <cstdint>
#include <vector>

namespace orbelo {

// True when DISPLAY names an X server that accepts a connection.
bool x_display_answers();

// A window's pixels as the X server holds them: 0xRRGGBB, row by row; empty on failure.
struct XPixels {
    int w = 0, h = 0;
    std::vector<std::uint32_t> rgb;
    std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * w + x]; }
};
XPixels x_window_pixels(unsigned long window);

}  // namespace orbelo
