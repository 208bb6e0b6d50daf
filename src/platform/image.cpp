/*
 * Resizes 8-bit RGB images, tests them for blackness and encodes them as JPEG or PNG in memory. A
 * resize first works out, for both axes, which input pixels feed an output pixel and with what
 * weights, then applies them across the rows and down the columns. The encoders check that the
 * pixel buffer covers the stated size before passing it to stb, which hands its output back
 * through a callback that fills a string. No state is shared between calls.
 */
#include "platform/image.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

namespace orbelo::platform {

namespace {

constexpr double LANCZOS_RADIUS = 3.0;

double sinc(double x) {
    // The limit at 0, where the formula below would divide 0 by 0.
    if (x == 0.0) return 1.0;
    x *= std::numbers::pi;
    return std::sin(x) / x;
}

// The sinc is multiplied by a wider one that brings it down to 0 at a distance of 3, where the
// filter is cut off.
double lanczos(double x) {
    if (x <= -LANCZOS_RADIUS || x >= LANCZOS_RADIUS) return 0.0;
    return sinc(x) * sinc(x / LANCZOS_RADIUS);
}

// For each output position along one axis: the first input index and its normalised weights.
struct Taps {
    std::vector<int> first;
    std::vector<std::vector<double>> weights;
};

// When shrinking, the filter is stretched by the scale so that every input pixel counts; when
// enlarging it keeps its radius of 3. For 100 to 50, the scale is 2 and the support 6: output 10
// has its centre at 21 and takes inputs 15 to 26. Both sizes must be at least 1.
Taps taps_for(int in_size, int out_size) {
    Taps t;
    t.first.resize(static_cast<std::size_t>(out_size));
    t.weights.resize(static_cast<std::size_t>(out_size));
    const double scale = static_cast<double>(in_size) / out_size;
    const double filter_scale = std::max(scale, 1.0);
    const double support = LANCZOS_RADIUS * filter_scale;
    for (int i = 0; i < out_size; ++i) {
        // Pixel centres lie at half positions, which keeps the image from shifting as it is
        // scaled.
        const double center = (i + 0.5) * scale;
        // Near the borders the range is clipped to the input, so fewer weights are kept there.
        int lo = std::max(0, static_cast<int>(std::floor(center - support)));
        int hi = std::min(in_size, static_cast<int>(std::ceil(center + support)));
        std::vector<double> w;
        double sum = 0;
        for (int j = lo; j < hi; ++j) {
            double v = lanczos((j + 0.5 - center) / filter_scale);
            w.push_back(v);
            sum += v;
        }
        // Dividing by the sum makes the weights add up to 1, so a flat colour stays the same, even
        // at borders where taps were clipped.
        if (sum != 0)
            for (double& v : w) v /= sum;
        t.first[static_cast<std::size_t>(i)] = lo;
        t.weights[static_cast<std::size_t>(i)] = std::move(w);
    }
    return t;
}

// The filter has negative lobes, so sums can overshoot next to sharp edges: -4.3 becomes 0 and
// 260.2 becomes 255.
std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

RgbImage resize_lanczos(const RgbImage& source, int width, int height) {
    RgbImage out;
    // A buffer shorter than its stated size is refused here, since the loops below index it
    // without further checks.
    if (source.empty() || width < 1 || height < 1 ||
        source.pixels.size() < static_cast<std::size_t>(source.width) * source.height * 3)
        return out;
    const Taps across = taps_for(source.width, width);
    const Taps down = taps_for(source.height, height);
    // Horizontal pass into floats, then the vertical one.
    std::vector<double> middle(static_cast<std::size_t>(width) * source.height * 3);
    // All source rows are narrowed or widened first, because the vertical pass mixes several of
    // them for one output row. Values stay unrounded and unclamped in between, so rounding happens
    // once.
    for (int y = 0; y < source.height; ++y) {
        const std::uint8_t* row = &source.pixels[static_cast<std::size_t>(y) * source.width * 3];
        for (int x = 0; x < width; ++x) {
            const auto& w = across.weights[static_cast<std::size_t>(x)];
            const int first = across.first[static_cast<std::size_t>(x)];
            double r = 0, g = 0, b = 0;
            for (std::size_t k = 0; k < w.size(); ++k) {
                const std::uint8_t* p = row + (first + static_cast<int>(k)) * 3;
                r += w[k] * p[0];
                g += w[k] * p[1];
                b += w[k] * p[2];
            }
            double* m = &middle[(static_cast<std::size_t>(y) * width + x) * 3];
            m[0] = r;
            m[1] = g;
            m[2] = b;
        }
    }
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        const auto& w = down.weights[static_cast<std::size_t>(y)];
        const int first = down.first[static_cast<std::size_t>(y)];
        for (int x = 0; x < width; ++x) {
            double r = 0, g = 0, b = 0;
            for (std::size_t k = 0; k < w.size(); ++k) {
                // Same column, `k` rows below the first one that contributes; rows of `middle` are
                // `width` pixels long.
                const double* m = &middle[((static_cast<std::size_t>(first) + k) * width + x) * 3];
                r += w[k] * m[0];
                g += w[k] * m[1];
                b += w[k] * m[2];
            }
            std::uint8_t* o = &out.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            o[0] = to_byte(r);
            o[1] = to_byte(g);
            o[2] = to_byte(b);
        }
    }
    return out;
}

RgbImage resize_to_width(const RgbImage& source, int width) {
    if (source.empty() || width < 1) return {};
    // 1920x1080 at width 500 gives 281.25, cut to 281. The product is taken in long long because
    // it can exceed an int, and a very flat image whose height comes out as 0 gets 1 row.
    const long long height = static_cast<long long>(source.height) * width / source.width;
    return resize_lanczos(source, width, static_cast<int>(std::max(1LL, height)));
}

// Stops at the first pixel that isn't black. Rounding lets very dark pixels pass: blue 4 gives (4
// * 7471 + 32768) >> 16 = 0, while blue 5 gives 1. An image without pixels counts as black.
bool is_black(const RgbImage& image) {
    const std::size_t n = image.pixels.size() / 3;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* p = &image.pixels[i * 3];
        // Luma 299/587/114 in 16-bit fixed point, rounded.
        const unsigned grey = (p[0] * 19595u + p[1] * 38470u + p[2] * 7471u + 0x8000u) >> 16;
        if (grey != 0) return false;
    }
    return true;
}

Result<std::string> encode_jpeg(const RgbImage& image, int quality) {
    // The encoder reads width * height * 3 bytes with no knowledge of the vector's size, so a
    // short buffer must stop here.
    if (image.empty() || image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 3)
        return fail(ErrorKind::invalid_input, "Image vide", "jpeg: empty image");
    std::string out;
    if (!stbi_write_jpg_to_func(append_bytes, &out, image.width, image.height, 3, image.pixels.data(),
                                std::clamp(quality, 1, 100)))
        return fail(ErrorKind::internal, "Encodage JPEG impossible", "stbi_write_jpg failed");
    return out;
}

Result<std::string> encode_png(const RgbImage& image) {
    if (image.empty() || image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 3)
        return fail(ErrorKind::invalid_input, "Image vide", "png: empty image");
    std::string out;
    // The last argument is the row stride in bytes; rows are packed with no padding.
    if (!stbi_write_png_to_func(append_bytes, &out, image.width, image.height, 3, image.pixels.data(), image.width * 3))
        return fail(ErrorKind::internal, "Encodage PNG impossible", "stbi_write_png failed");
    return out;
}

// One byte per pixel, so the size check and the stride have no factor of 3.
Result<std::string> encode_png_grey(const std::vector<std::uint8_t>& grey, int width, int height) {
    if (width < 1 || height < 1 || grey.size() < static_cast<std::size_t>(width) * height)
        return fail(ErrorKind::invalid_input, "Image vide", "png: empty image");
    std::string out;
    if (!stbi_write_png_to_func(append_bytes, &out, width, height, 1, grey.data(), width))
        return fail(ErrorKind::internal, "Encodage PNG impossible", "stbi_write_png failed");
    return out;
}

}  // namespace orbelo::platform
