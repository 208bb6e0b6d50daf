/*
 * Finds the primary screen's rectangle through RandR and copies its pixels into packed RGB. Each
 * public call takes a process-wide lock, opens its own X connection, sets an error trap and works
 * out the rectangle, falling back to the whole root window when RandR gives no answer. A capture
 * then clips that rectangle to the root window, since the image is read from there, and converts
 * the server's pixel format.
 */
#include "platform/screen.hpp"

#include "platform/x11_library.hpp"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#undef Status

#include <memory>
#include <mutex>
#include <optional>

#include "platform/x11_display.hpp"

namespace orbelo::platform {

namespace {

// Position of the lowest set bit: 0xFF0000 gives 16. An empty mask gives 0, and testing for it
// keeps the loop from running for ever.
int mask_shift(unsigned long mask) {
    int shift = 0;
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// libXext keeps RandR's record of each connection in a list that it reads without its lock: a
// connection closed while another looks its record up corrupts it. The screen's short-lived
// connections are used one at a time, from open to close.
std::mutex& screen_connections() {
    static std::mutex m;
    return m;
}

ScreenRect root_rect(Display* d) {
    const int screen = DefaultScreen(d);
    return {0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)};
}

// The CRTC area of one output, when it shows something.
std::optional<ScreenRect> output_rect(Display* d, XRRScreenResources* res, RROutput output) {
    XRROutputInfo* info = x11().XRRGetOutputInfo(d, res, output);
    if (!info) return std::nullopt;
    std::optional<ScreenRect> out;
    // An output without a CRTC is not showing anything, and a disconnected one may still have a
    // CRTC assigned, so both are checked.
    if (info->crtc != 0 && info->connection != RR_Disconnected) {
        if (XRRCrtcInfo* crtc = x11().XRRGetCrtcInfo(d, res, info->crtc)) {
            if (crtc->width > 0 && crtc->height > 0)
                out = ScreenRect{crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)};
            x11().XRRFreeCrtcInfo(crtc);
        }
    }
    x11().XRRFreeOutputInfo(info);
    return out;
}

ScreenRect primary_rect(Display* d) {
    int event_base = 0, error_base = 0;
    if (!x11().XRRQueryExtension(d, &event_base, &error_base)) return root_rect(d);
    const Window root = DefaultRootWindow(d);
    // The "Current" request returns what the server already knows instead of probing the monitors
    // again, which can be slow. The resources must outlive the output_rect() calls below, which
    // pass them back to RandR.
    std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> res(
        x11().XRRGetScreenResourcesCurrent(d, root), x11().XRRFreeScreenResources);
    if (!res) return root_rect(d);
    // The primary output may be unset (0) or switched off; either way the search goes on through
    // the outputs in the server's order.
    if (RROutput primary = x11().XRRGetOutputPrimary(d, root))
        if (auto rect = output_rect(d, res.get(), primary)) return *rect;
    for (int i = 0; i < res->noutput; ++i)
        if (auto rect = output_rect(d, res.get(), res->outputs[i])) return *rect;
    return root_rect(d);
}

}  // namespace

Result<ScreenRect> primary_screen() {
    // Declared first so that it is released last, after the connection has closed.
    std::lock_guard lock(screen_connections());
    auto display = X11Display::open();
    if (!display) return tl::unexpected(display.error());
    // Xlib's default handler ends the process on a protocol error, and an output can vanish
    // between two requests. The trap is declared after the display so that it is gone before the
    // connection closes.
    X11ErrorTrap trap(display->get());
    ScreenRect rect = primary_rect(display->get());
    // After an error the rectangle may rest on incomplete replies, so the root window is used
    // instead.
    if (trap.failed()) return root_rect(display->get());
    return rect;
}

Result<RgbImage> capture_primary_screen() {
    std::lock_guard lock(screen_connections());
    auto display = X11Display::open();
    if (!display) return tl::unexpected(display.error());
    Display* d = display->get();
    X11ErrorTrap trap(d);
    ScreenRect rect = primary_rect(d);
    if (trap.failed()) rect = root_rect(d);
    // Reading outside the root window makes XGetImage fail. With a root 3000 wide, an output at x
    // 1920 and 1920 wide is cut to 1080.
    const ScreenRect root = root_rect(d);
    // A CRTC may reach past the root window while the desktop is being resized.
    if (rect.x + rect.width > root.width) rect.width = root.width - rect.x;
    if (rect.y + rect.height > root.height) rect.height = root.height - rect.y;
    if (rect.width <= 0 || rect.height <= 0)
        return fail(ErrorKind::unavailable, "Capture d'écran impossible", "empty primary output");
    XImage* image = x11().XGetImage(d, DefaultRootWindow(d), rect.x, rect.y, static_cast<unsigned>(rect.width),
                                    static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
    if (!image || trap.failed()) {
        // An image can exist even though an error was trapped, so it is freed before leaving.
        if (image) XDestroyImage(image);
        return fail(ErrorKind::unavailable, "Capture d'écran impossible", "XGetImage failed");
    }
    RgbImage out;
    out.width = rect.width;
    out.height = rect.height;
    out.pixels.resize(static_cast<std::size_t>(rect.width) * rect.height * 3);
    // Shifting a pixel right and applying the reduced mask isolates a channel: a red mask of
    // 0xF800 gives shift 11 and mask 31.
    const int rs = mask_shift(image->red_mask), gs = mask_shift(image->green_mask), bs = mask_shift(image->blue_mask);
    const unsigned long rm = image->red_mask >> rs, gm = image->green_mask >> gs, bm = image->blue_mask >> bs;
    // The common 24-bit depth in 32-bit pixels is read directly; anything else pixel by pixel.
    const bool direct =
        image->bits_per_pixel == 32 && rm == 255 && gm == 255 && bm == 255 && image->byte_order == LSBFirst;
    for (int y = 0; y < rect.height; ++y) {
        std::uint8_t* o = &out.pixels[static_cast<std::size_t>(y) * rect.width * 3];
        if (direct) {
            // Rows are stepped by bytes_per_line because the server may pad them; width times 4
            // could land in the wrong row.
            const auto* row =
                reinterpret_cast<const std::uint8_t*>(image->data + static_cast<long>(y) * image->bytes_per_line);
            for (int x = 0; x < rect.width; ++x, o += 3) {
                const std::uint8_t* p = row + x * 4;
                // With the low byte first, a channel's shift divided by 8 is its byte offset: a
                // red shift of 16 reads byte 2.
                o[0] = p[rs / 8];
                o[1] = p[gs / 8];
                o[2] = p[bs / 8];
            }
            continue;
        }
        for (int x = 0; x < rect.width; ++x, o += 3) {
            const unsigned long p = XGetPixel(image, x, y);
            // Stretches a channel of any width to 0..255: in a 5-bit channel 31 becomes 255 and 16
            // becomes 131. A zero mask yields 0 and avoids dividing by zero.
            o[0] = static_cast<std::uint8_t>(rm ? ((p >> rs) & rm) * 255 / rm : 0);
            o[1] = static_cast<std::uint8_t>(gm ? ((p >> gs) & gm) * 255 / gm : 0);
            o[2] = static_cast<std::uint8_t>(bm ? ((p >> bs) & bm) * 255 / bm : 0);
        }
    }
    XDestroyImage(image);
    return out;
}

}  // namespace orbelo::platform
