#pragma once
// Images of documents: where a block's image may be read from, and the bytes made ready for a
// Word or PowerPoint file (PNG, JPEG and GIF as they are, other formats converted to PNG) or for
// a PDF (JPEG as it is, the rest as 8-bit RGB on white).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "workspace/documents/ooxml/package.hpp"

namespace orbelo::documents {

namespace fs = std::filesystem;

// Local image files are read only from these folders (an artifact's images folder, the chat
// uploads); anything else, a web address included, is skipped.
struct ImageAccess {
    std::vector<fs::path> folders;
};

inline constexpr std::size_t MAX_IMAGE_BYTES = 25u * 1024 * 1024;
// Larger pictures are not decoded (a 50-megapixel RGB image is 150 MB).
inline constexpr long long MAX_IMAGE_PIXELS = 50LL * 1000 * 1000;

// The bytes of a block's image: a "data:image/<subtype>;base64," address decoded, or a file of
// an allowed folder (absolute, or relative to an allowed folder or to the folder holding it).
std::optional<std::string> read_block_image(const std::string& path, const ImageAccess& access);

// PNG, JPEG or GIF bytes with their size, converting other decodable formats to PNG.
std::optional<ooxml::Picture> prepare_picture(std::string bytes);

struct RgbImage {
    int width = 0;
    int height = 0;
    std::string pixels;  // width * height * 3 bytes
};
// Decoded to RGB, transparency laid over white.
std::optional<RgbImage> decode_rgb(const std::string& bytes);

bool is_jpeg(const std::string& bytes);

}  // namespace orbelo::documents
