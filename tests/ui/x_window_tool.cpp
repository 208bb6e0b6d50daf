// What the desktop checks need of X that xdotool does not do:
//   close <window>                      asks the window to close as a window manager does
//                                       (WM_DELETE_WINDOW)
//   shot <window> <out.png> [x y]...    saves the window's pixels as a PNG, prints "width height"
//                                       then "r g b" for each point (window coordinates)
//   children <window>                   prints "id x y width height" for each mapped child
//   pointer root                        prints "grabbed" while a client holds the pointer (an
//                                       open menu), else "free"
//   under root                          prints the windows under the pointer, from the root's
//                                       child down to the deepest, one id a line
// Window ids are decimal or 0x-hexadecimal; "root" is the root window. Exit 1 on any failure.
#include <X11/Xlib.h>

#include "x_display.hpp"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int g_x_error = 0;
int on_x_error(Display*, XErrorEvent* e) {
    g_x_error = e->error_code;
    return 0;
}

Window parse_window(Display* d, const char* text) {
    if (std::strcmp(text, "root") == 0) return DefaultRootWindow(d);
    return static_cast<Window>(std::strtoul(text, nullptr, 0));
}

int close_window(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XSync(d, False);
    return g_x_error ? 1 : 0;
}

int shot(Window w, const char* out, int argc, char** points) {
    const orbelo::XPixels pixels = orbelo::x_window_pixels(w);
    if (pixels.rgb.empty()) return 1;
    std::vector<unsigned char> rgb;
    rgb.reserve(pixels.rgb.size() * 3);
    for (std::uint32_t p : pixels.rgb)
        for (int shift : {16, 8, 0}) rgb.push_back(static_cast<unsigned char>(p >> shift & 0xFF));
    if (!stbi_write_png(out, pixels.w, pixels.h, 3, rgb.data(), pixels.w * 3)) return 1;
    std::printf("%d %d\n", pixels.w, pixels.h);
    for (int i = 0; i + 1 < argc; i += 2) {
        const int x = std::atoi(points[i]), y = std::atoi(points[i + 1]);
        if (x < 0 || y < 0 || x >= pixels.w || y >= pixels.h) {
            std::printf("- - -\n");
            continue;
        }
        const std::uint32_t p = pixels.at(x, y);
        std::printf("%u %u %u\n", p >> 16 & 0xFF, p >> 8 & 0xFF, p & 0xFF);
    }
    return 0;
}

int children(Display* d, Window w) {
    Window root, parent, *kids = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &count)) return 1;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
        std::printf("%lu %d %d %d %d\n", kids[i], a.x, a.y, a.width, a.height);
    }
    if (kids) XFree(kids);
    return 0;
}

// Whether another client grabs the pointer: our own grab is refused while it does.
int pointer(Display* d) {
    const int r =
        XGrabPointer(d, DefaultRootWindow(d), False, 0, GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    if (r == GrabSuccess) XUngrabPointer(d, CurrentTime);
    XSync(d, False);
    std::printf("%s\n", r == AlreadyGrabbed || r == GrabFrozen ? "grabbed" : "free");
    return 0;
}

// The chain of windows under the pointer, from the top-level one down: a click goes to the
// last one (unless a client grabs the pointer).
int under(Display* d) {
    Window w = DefaultRootWindow(d);
    for (int depth = 0; depth < 64; ++depth) {
        Window root = 0, child = 0;
        int rx = 0, ry = 0, x = 0, y = 0;
        unsigned mask = 0;
        if (!XQueryPointer(d, w, &root, &child, &rx, &ry, &x, &y, &mask)) return 1;
        if (child == None) break;
        std::printf("%lu\n", child);
        w = child;
    }
    XSync(d, False);
    return g_x_error ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s close|shot|children|pointer|under <window> ...\n", argv[0]);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) return 1;
    XSetErrorHandler(on_x_error);
    const std::string command = argv[1];
    const Window w = parse_window(d, argv[2]);
    int code = 2;
    if (command == "close")
        code = close_window(d, w);
    else if (command == "shot" && argc >= 4)
        code = shot(w, argv[3], argc - 4, argv + 4);
    else if (command == "children")
        code = children(d, w);
    else if (command == "pointer")
        code = pointer(d);
    else if (command == "under")
        code = under(d);
    XCloseDisplay(d);
    return code;
}
