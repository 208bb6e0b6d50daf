/*
 * Looks up the window in use and captures the root window through Xlib, whose functions are called
 * through x11(). Both public functions open their own display connection and put an error trap on
 * it, so no state lasts from one call to the next. The window lookup goes from the active or
 * focused window to its title and class, climbing through parents while either is missing. The
 * capture goes from an XImage to packed RGB and then to PNG bytes gathered in a string.
 */
#include "platform/front_window.hpp"
#include "platform/x11_display.hpp"

#include "platform/x11_library.hpp"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <optional>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace orbelo::platform {

namespace {

// Reads up to 65536 units of 32 bits (256 KiB) from the start of the property. A property of
// another type than asked for yields no items, so callers check the size as well as the optional.
std::optional<std::vector<unsigned char>> property(Display* d, Window w, const char* name, Atom type,
                                                   int* format_out = nullptr) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (x11().XGetWindowProperty(d, w, x11().XInternAtom(d, name, False), 0, 1 << 16, False, type, &actual, &format,
                                 &count, &after, &data) != Success ||
        !data)
        return std::nullopt;
    // Xlib hands back format 32 items as C longs, so where long has 8 bytes a single window id
    // fills 8 bytes of `data`, not 4.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    std::vector<unsigned char> out(data, data + count * unit);
    x11().XFree(data);
    // None as the actual type means that the window has no such property.
    if (actual == None) return std::nullopt;
    if (format_out) *format_out = format;
    return out;
}

std::optional<Window> active_window(Display* d) {
    int format = 0;
    auto v = property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW, &format);
    if (v && format == 32 && v->size() >= sizeof(long)) {
        long id = 0;
        std::memcpy(&id, v->data(), sizeof(long));
        // An id of 0 means that no window is active; the input focus is asked next.
        if (id != 0) return static_cast<Window>(id);
    }
    Window focus = None;
    int revert = 0;
    x11().XGetInputFocus(d, &focus, &revert);
    // None and PointerRoot are special focus values, not windows that could be queried.
    if (focus == None || focus == PointerRoot) return std::nullopt;
    return focus;
}

std::string window_title(Display* d, Window w) {
    // The UTF-8 title is preferred; the older WM_NAME, read by XFetchName, serves when it is
    // absent or empty.
    if (auto v = property(d, w, "_NET_WM_NAME", x11().XInternAtom(d, "UTF8_STRING", False)); v && !v->empty())
        return std::string(v->begin(), v->end());
    char* name = nullptr;
    if (x11().XFetchName(d, w, &name) && name) {
        std::string out = name;
        x11().XFree(name);
        return out;
    }
    return {};
}

// WM_CLASS: the class name (else the instance name) and the instance name.
bool window_class(Display* d, Window w, std::string& app, std::string& instance) {
    XClassHint hint{};
    if (!x11().XGetClassHint(d, w, &hint)) return false;
    // Set before `app`, which falls back on it when there is no class name. Both strings are
    // copied here because Xlib's own are freed just below.
    instance = hint.res_name ? hint.res_name : "";
    app = hint.res_class ? hint.res_class : instance;
    if (hint.res_name) x11().XFree(hint.res_name);
    if (hint.res_class) x11().XFree(hint.res_class);
    return !app.empty();
}

// The window itself or, for a focus on an inner child without a name, its nearest named
// ancestor.
FrontWindow describe(Display* d, Window w) {
    // Title and class are filled separately, so they may come from different levels: a child with
    // a title but no class keeps its title while the climb goes on for the class. At most 8
    // windows are looked at.
    FrontWindow out;
    for (int depth = 0; depth < 8 && w != None; ++depth) {
        if (out.title.empty()) out.title = window_title(d, w);
        if (out.app_name.empty()) window_class(d, w, out.app_name, out.instance);
        if (!out.title.empty() && !out.app_name.empty()) break;
        Window root = None, parent = None, *children = nullptr;
        unsigned int n = 0;
        if (!x11().XQueryTree(d, w, &root, &parent, &children, &n)) break;
        if (children) x11().XFree(children);
        // The climb stops below the root window, whose own name says nothing about the
        // application.
        if (parent == root) break;
        w = parent;
    }
    return out;
}

// The encoder may call this several times, so the bytes are appended to the string behind
// `context`.
void append_png(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
}

// Counts the zero bits below a channel mask: 0xFF0000 gives 16. A zero mask gives 0 instead of
// looping forever.
int mask_shift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

}  // namespace

FrontWindow front_window() {
    auto display = X11Display::open();
    if (!display) return {};
    Display* d = display->get();
    // The window may close between being found and being queried, and Xlib's default handler ends
    // the process on such an error. With the trap set, the result is empty fields instead.
    X11ErrorTrap trap(d);
    auto w = active_window(d);
    if (!w) return {};
    FrontWindow out = describe(d, *w);
    if (trap.failed()) return {};
    return out;
}

Result<std::string> capture_screen_png() {
    auto display = X11Display::open();
    if (!display) return tl::unexpected(display.error());
    Display* d = display->get();
    const int screen = DefaultScreen(d);
    const int width = DisplayWidth(d, screen), height = DisplayHeight(d, screen);
    X11ErrorTrap trap(d);
    XImage* image = x11().XGetImage(d, RootWindow(d, screen), 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image || trap.failed()) {
        if (image) XDestroyImage(image);
        return fail(ErrorKind::unavailable, "Capture d'écran impossible", "XGetImage failed");
    }
    const int rs = mask_shift(image->red_mask), gs = mask_shift(image->green_mask), bs = mask_shift(image->blue_mask);
    // Shifted down, a mask is also the largest value of its channel, 31 for five bits.
    const unsigned long rm = image->red_mask >> rs, gm = image->green_mask >> gs, bm = image->blue_mask >> bs;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            unsigned char* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            // Scales the channel to 0..255 whatever its depth: 16 of 31 becomes 16 * 255 / 31 =
            // 131. An empty mask gives 0 and avoids a division by zero.
            out[0] = static_cast<unsigned char>(rm ? ((p >> rs) & rm) * 255 / rm : 0);
            out[1] = static_cast<unsigned char>(gm ? ((p >> gs) & gm) * 255 / gm : 0);
            out[2] = static_cast<unsigned char>(bm ? ((p >> bs) & bm) * 255 / bm : 0);
        }
    XDestroyImage(image);
    std::string png;
    if (!stbi_write_png_to_func(append_png, &png, width, height, 3, rgb.data(), width * 3))
        return fail(ErrorKind::internal, "Capture d'écran impossible", "PNG encoding failed");
    return png;
}

}  // namespace orbelo::platform
