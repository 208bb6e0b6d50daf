/*
 * Turns text into a greyscale PNG of a QR code. The encoder library is opened and its functions
 * bound on the first valid request, and the outcome is kept for later ones. The symbol it returns,
 * one byte per module, is then enlarged into a white square bitmap with a margin and passed to the
 * PNG encoder.
 */
#include "platform/qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/shared_library.hpp"
#include "platform/image.hpp"

namespace orbelo::platform {

namespace {

// Opened at the first QR code (the phone remote control's pairing): not loaded at start-up.
#define ORBELO_QRENCODE_FUNCTIONS(F) F(QRcode_encodeString8bit) F(QRcode_free)

struct QrEncode {
    ORBELO_QRENCODE_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
};

// A null api means the library cannot be used, and failure then says why.
struct LoadedQrEncode {
    const QrEncode* api = nullptr;
    std::string failure;
};

const LoadedQrEncode& qrencode() {
    // Runs once, and a failure is remembered too: a library installed later is seen only after a
    // restart. On success the function table is never freed, because callers hold pointers into it
    // for the life of the process.
    static const LoadedQrEncode loaded = [] {
        LoadedQrEncode out;
        void* library = open_shared_library(ORBELO_QRENCODE_SONAME, &out.failure);
        if (!library) return out;
        auto* api = new QrEncode();
        bool ok = true;
#define ORBELO_BIND_QRENCODE(fn) ORBELO_BIND_LIBRARY_FUNCTION(library, *api, ok, fn)
        ORBELO_QRENCODE_FUNCTIONS(ORBELO_BIND_QRENCODE)
#undef ORBELO_BIND_QRENCODE
        if (ok) {
            out.api = api;
        } else {
            out.failure = std::string(ORBELO_QRENCODE_SONAME) + ": fonction absente";
            delete api;
        }
        return out;
    }();
    return loaded;
}

}  // namespace

Result<std::string> qr_code_png(const std::string& text, int module_pixels, int margin_modules) {
    if (text.empty()) return fail(ErrorKind::invalid_input, "Texte du QR code vide", "qr: empty text");
    if (module_pixels < 1 || margin_modules < 0)
        return fail(ErrorKind::invalid_input, "Taille du QR code invalide", "qr: bad size");
    // Asked for only after the arguments are checked, so invalid input never loads the library.
    const QrEncode* qr = qrencode().api;
    if (!qr) return fail(ErrorKind::unavailable, "QR code indisponible", qrencode().failure);
    // Version 0 lets the library pick the smallest symbol that fits the text. The deleter is the
    // loaded QRcode_free, so the symbol is freed by the library that allocated it on every return
    // path.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(qr->QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M),
                                                         qr->QRcode_free);
    if (!code)
        return fail(ErrorKind::invalid_input, "Texte trop long pour un QR code",
                    std::string("QRcode_encodeString8bit: ") + std::strerror(errno));
    // The margin counts on both sides: a 21-module symbol with margin 4 and 8 pixels per module
    // gives 29 modules and a side of 232 pixels.
    const int modules = code->width + 2 * margin_modules;
    const int side = modules * module_pixels;
    // Starting all white means the margin and the light modules need no drawing.
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(side) * side, 255);
    for (int my = 0; my < code->width; ++my)
        for (int mx = 0; mx < code->width; ++mx) {
            // Bit 0 of each module byte: dark.
            if (!(code->data[my * code->width + mx] & 1)) continue;
            const int x0 = (mx + margin_modules) * module_pixels;
            const int y0 = (my + margin_modules) * module_pixels;
            for (int y = y0; y < y0 + module_pixels; ++y)
                std::memset(&grey[static_cast<std::size_t>(y) * side + x0], 0, static_cast<std::size_t>(module_pixels));
        }
    return encode_png_grey(grey, side, side);
}

}  // namespace orbelo::platform
