#pragma once
// Small image work on 8-bit RGB pixels: resampling, grey levels, JPEG and PNG encoding.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace orbelo::platform {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3 bytes, rows top to bottom

    bool empty() const { return width <= 0 || height <= 0; }
};

// Resampled with a Lanczos filter of radius 3 (widened when shrinking, as for antialiasing).
// Sizes below 1 give an empty image.
RgbImage resize_lanczos(const RgbImage& source, int width, int height);

// The image scaled to `width`, its height in proportion and truncated (at least 1).
RgbImage resize_to_width(const RgbImage& source, int width);

// True when the grey level of every pixel (ITU-R 601 luma, rounded) is 0.
bool is_black(const RgbImage& image);

// Baseline JPEG at a quality of 1 to 100.
Result<std::string> encode_jpeg(const RgbImage& image, int quality);
// PNG of RGB pixels, or of grey ones (one byte each) with encode_png_grey.
Result<std::string> encode_png(const RgbImage& image);
Result<std::string> encode_png_grey(const std::vector<std::uint8_t>& grey, int width, int height);

}  // namespace orbelo::platform
