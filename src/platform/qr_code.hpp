#pragma once
// QR codes as PNG images.
#include <string>

#include "base/error.hpp"

namespace orbelo::platform {

// Pixels per module and the quiet zone around the symbol, in modules.
inline constexpr int QR_MODULE_PIXELS = 8;
inline constexpr int QR_MARGIN_MODULES = 4;

// A PNG (black on white) of the QR code holding `text`, error correction level M.
Result<std::string> qr_code_png(const std::string& text, int module_pixels = QR_MODULE_PIXELS,
                                int margin_modules = QR_MARGIN_MODULES);

}  // namespace orbelo::platform
