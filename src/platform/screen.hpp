#pragma once
// The primary screen of the desktop: where it lies and what it shows.
#include "base/error.hpp"
#include "platform/image.hpp"

namespace orbelo::platform {

// In desktop coordinates (the primary screen of a multi-monitor desktop need not start at 0,0).
struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// The primary output (X11: RandR's primary output, else the first output showing something,
// else the whole root window).
Result<ScreenRect> primary_screen();

// The pixels of the primary output.
Result<RgbImage> capture_primary_screen();

}  // namespace orbelo::platform
