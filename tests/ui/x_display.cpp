#include <X11/Xlib.h>

#include <cstdlib>

namespace orbelo {

// True when DISPLAY names an X server that accepts a connection.
bool x_display_answers() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return false;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XCloseDisplay(display);
    return true;
}

}  // namespace orbelo
