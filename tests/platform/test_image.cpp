// Image work of the phone's screen stream and QR code: resampling, grey levels, JPEG and PNG
// that an independent decoder reads back, a QR code that zbarimg reads back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#include <stb/stb_image.h>

#include "base/process.hpp"
#include "platform/image.hpp"
#include "platform/qr_code.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using namespace orbelo::platform;

namespace {

RgbImage filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbImage img{w, h, {}};
    // The cast comes first so that the product is computed in std::size_t and not in int.
    img.pixels.reserve(static_cast<std::size_t>(w) * h * 3);
    for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), {r, g, b});
    return img;
}

struct Decoded {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;
};
// Asks stb for three channels whatever the file holds, so the bytes compare directly with RgbImage
// pixels. Input that does not decode leaves the pixels empty, so callers check the size before
// indexing.
Decoded decode(const std::string& bytes) {
    Decoded d;
    int channels = 0;
    unsigned char* p = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<int>(bytes.size()), &d.width, &d.height, &channels, 3);
    if (p) {
        // The bytes are copied out because stb owns its buffer, which is released on the next
        // line.
        d.pixels.assign(p, p + static_cast<std::size_t>(d.width) * d.height * 3);
        stbi_image_free(p);
    }
    return d;
}

}  // namespace

TEST(Image, ResizeToWidthKeepsTheProportionTruncated) {
    struct Case {
        // The height is h * 640 / w with the fraction dropped: 768 * 640 / 1366 is 359.8 and gives
        // 359, not 360. 320x200 is enlarged to 400 rows. 5000x3 would come to 0.38, so it shows
        // the lower limit of one row.
        int w, h, want_h;
    } cases[] = {{1280, 800, 400}, {1366, 768, 359}, {1920, 1080, 360}, {320, 200, 400}, {5000, 3, 1}};
    for (const auto& c : cases) {
        RgbImage out = resize_to_width(filled(c.w, c.h, 10, 20, 30), 640);
        EXPECT_EQ(out.width, 640) << c.w << "x" << c.h;
        EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
        ASSERT_EQ(out.pixels.size(), static_cast<std::size_t>(640) * c.want_h * 3);
        // The weights add up to one: a flat colour stays that colour.
        for (std::size_t i = 0; i < out.pixels.size(); i += 3) {
            ASSERT_EQ(out.pixels[i], 10);
            ASSERT_EQ(out.pixels[i + 1], 20);
            ASSERT_EQ(out.pixels[i + 2], 30);
        }
    }
    // An image without pixels and a target width of zero both give an empty image.
    EXPECT_TRUE(resize_to_width(RgbImage{}, 640).empty());
    EXPECT_TRUE(resize_to_width(filled(4, 4, 0, 0, 0), 0).empty());
}

TEST(Image, ShrinkingAveragesFineDetailInsteadOfPickingPixels) {
    // One-pixel black and white columns: picking pixels would give all black or all white.
    RgbImage stripes{1280, 8, {}};
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 1280; ++x) {
            std::uint8_t v = x % 2 ? 255 : 0;
            stripes.pixels.insert(stripes.pixels.end(), {v, v, v});
        }
    RgbImage out = resize_to_width(stripes, 640);
    ASSERT_EQ(out.width, 640);
    // Eight rows shrink to four, and row 2 is read through its red bytes. Black and white average
    // to 127.5, so 125 to 131 is accepted; four columns at each side are left out.
    for (int x = 4; x < 636; ++x) EXPECT_NEAR(out.pixels[(out.width * 2 + x) * 3], 128, 3) << x;
}

TEST(Image, BlackMeansEveryGreyLevelIsZero) {
    RgbImage img = filled(8, 8, 0, 0, 0);
    EXPECT_TRUE(is_black(img));
    img.pixels[3 * 10] = 1;  // red 1 rounds to grey 0
    EXPECT_TRUE(is_black(img));
    // Byte 61 is the green of pixel 20. One grey pixel out of 64 is enough for the image to stop
    // being black.
    img.pixels[3 * 20 + 1] = 2;  // green 2 is grey 1
    EXPECT_FALSE(is_black(img));
    EXPECT_FALSE(is_black(filled(2, 2, 40, 40, 40)));
}

TEST(Image, JpegAndPngReadBack) {
    RgbImage img = filled(64, 40, 200, 100, 50);
    auto jpeg = encode_jpeg(img, 25);
    ASSERT_TRUE(jpeg);
    // The size is checked first because the next lines index the bytes; FF D8 is the marker that
    // opens a JPEG stream.
    ASSERT_GE(jpeg->size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>((*jpeg)[0]), 0xFF);
    EXPECT_EQ(static_cast<unsigned char>((*jpeg)[1]), 0xD8);
    Decoded d = decode(*jpeg);
    ASSERT_EQ(d.width, 64);
    ASSERT_EQ(d.height, 40);
    // JPEG is lossy, and quality 25 is low, so even a flat colour gets a margin of 12 levels. PNG
    // is lossless and is compared byte for byte below.
    EXPECT_NEAR(d.pixels[0], 200, 12);
    EXPECT_NEAR(d.pixels[1], 100, 12);
    EXPECT_NEAR(d.pixels[2], 50, 12);

    auto png = encode_png(img);
    ASSERT_TRUE(png);
    Decoded p = decode(*png);
    EXPECT_EQ(p.width, 64);
    EXPECT_EQ(p.pixels, img.pixels);

    EXPECT_FALSE(encode_jpeg(RgbImage{}, 25));
    // 3x3 pixels need 27 bytes and only 3 are given: the encoder must refuse instead of reading
    // past the end.
    EXPECT_FALSE(encode_png(RgbImage{3, 3, {1, 2, 3}}));  // fewer bytes than pixels
}

TEST(QrCode, ZbarimgReadsTheAddressBack) {
    auto zbarimg = find_program("zbarimg");
    ORBELO_REQUIRE_PREREQUISITE(zbarimg.has_value(), "zbarimg missing (Debian zbar-tools)");
    orbelo::test::TempDir dir;
    const std::string texts[] = {
        "http://198.18.0.1:5123/trackpad?token=Zm9vYmFyLWJhei1xdXV4MQ",
        "https://quick-fox-12.trycloudflare.com/trackpad?token=" + std::string(22, 'A'),
    };
    for (const auto& text : texts) {
        auto png = qr_code_png(text);
        ASSERT_TRUE(png) << png.error().detail;
        const auto file = dir.path() / "qr.png";
        // The stream is a temporary, closed at the end of this statement, so the whole image is on
        // disk before zbarimg opens it. Each round overwrites the same file.
        std::ofstream(file, std::ios::binary) << *png;
        ProcessOptions po;
        // With --raw zbarimg prints the content without the symbol type in front, so the output
        // can be compared with the text.
        po.argv = {zbarimg->string(), "--quiet", "--raw", file.string()};
        auto run = run_process(po, {}, std::chrono::seconds(30));
        ASSERT_TRUE(run);
        EXPECT_EQ(run->exit_code, 0) << run->stderr_text;
        // zbarimg ends its output with a line break that is not part of the code; it is stripped
        // before the comparison.
        std::string read = run->stdout_text;
        while (!read.empty() && (read.back() == '\n' || read.back() == '\r')) read.pop_back();
        EXPECT_EQ(read, text);
    }
}

TEST(QrCode, RefusesWhatCannotBeEncoded) {
    EXPECT_FALSE(qr_code_png(""));
    // Past the largest symbol (2953 bytes at level L, fewer at M).
    auto huge = qr_code_png(std::string(4000, 'x'));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().kind, ErrorKind::invalid_input);
    // This text would fit easily; it is the second argument of 0 that is refused.
    EXPECT_FALSE(qr_code_png("abc", 0));
}
