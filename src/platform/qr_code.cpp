#include "platform/qr_code.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/image.hpp"

namespace orbelo::platform {

Result<std::string> qr_code_png(const std::string& text, int module_pixels, int margin_modules) {
    if (text.empty()) return fail(ErrorKind::invalid_input, "Texte du QR code vide", "qr: empty text");
    if (module_pixels < 1 || margin_modules < 0)
        return fail(ErrorKind::invalid_input, "Taille du QR code invalide", "qr: bad size");
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!code)
        return fail(ErrorKind::invalid_input, "Texte trop long pour un QR code",
                    std::string("QRcode_encodeString8bit: ") + std::strerror(errno));
    const int modules = code->width + 2 * margin_modules;
    const int side = modules * module_pixels;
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
