/*
 * Asks the X server whether it accepts a connection, and copies a window's pixels into packed RGB
 * values. Both functions open and close their own connection. The copy also swaps Xlib's
 * process-wide error handler for one that records into x_error, so calls must not overlap.
 */
#include "x_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace orbelo {

bool x_display_answers() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

namespace {

// Moves the mask down to bit 0, then scales the value to 0..255: with mask 0xF800 the mask becomes
// 31, and a field of 16 gives 16 * 255 / 31 = 131. A zero mask returns early, as the loop would
// never end.
unsigned channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return static_cast<unsigned>(((pixel >> shift) & mask) * 255 / mask);
}

int x_error = 0;
int on_x_error(Display*, XErrorEvent* e) {
    x_error = e->error_code;
    return 0;
}

}  // namespace

XPixels x_window_pixels(unsigned long window) {
    XPixels out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    // A window gone meanwhile is no pixels, not the end of the process.
    x_error = 0;
    auto* saved = XSetErrorHandler(on_x_error);
    XWindowAttributes a;
    if (XGetWindowAttributes(d, window, &a) && !x_error) {
        XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                  AllPlanes, ZPixmap);
        if (image) {
            out.w = a.width;
            out.h = a.height;
            out.rgb.reserve(static_cast<std::size_t>(a.width) * a.height);
            for (int y = 0; y < a.height; ++y)
                for (int x = 0; x < a.width; ++x) {
                    const unsigned long p = XGetPixel(image, x, y);
                    out.rgb.push_back(channel(p, image->red_mask) << 16 | channel(p, image->green_mask) << 8 |
                                      channel(p, image->blue_mask));
                }
            XDestroyImage(image);
        }
    }
    // Brings in pending errors while our handler is still installed; any error discards the whole
    // picture.
    XSync(d, False);
    if (x_error) out = XPixels{};
    XSetErrorHandler(saved);
    XCloseDisplay(d);
    return out;
}

}  // namespace orbelo
