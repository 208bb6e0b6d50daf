/*
 * Fetches the bytes of a block's image, then readies them for embedding or for raw pixel use.
 * read_block_image returns bytes without checking that they hold a picture; prepare_picture and
 * decode_rgb find that out by asking stb for the dimensions before any decoding. A refused or
 * unreadable image comes back as an empty optional, with no reason given, so callers can only skip
 * it.
 */
#include "workspace/documents/images.hpp"

// stb in this file only, as the platform's image code does: no shared library to load.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <fstream>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/config/crypto.hpp"

namespace orbelo::documents {

namespace {

bool is_png(const std::string& b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }
bool is_gif(const std::string& b) { return b.starts_with("GIF87a") || b.starts_with("GIF89a"); }

const unsigned char* data_of(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The size is checked before the buffer is allocated, so an oversized file costs no memory.
// Exactly MAX_IMAGE_BYTES is still accepted.
std::optional<std::string> read_capped(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto size = fs::file_size(file, ec);
    if (ec || size > MAX_IMAGE_BYTES) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after its size was taken leaves the stream failed, and the partial bytes
    // are dropped.
    if (!in) return std::nullopt;
    return bytes;
}

std::optional<std::string> decode_data_address(const std::string& address) {
    // "data:image/" subtype ";base64," data
    const std::string head = "data:image/";
    auto marker = address.find(";base64,");
    // A marker found right at head.size() means an empty subtype, as in "data:image/;base64,",
    // which is refused.
    if (!address.starts_with(head) || marker == std::string::npos || marker == head.size()) return std::nullopt;
    std::string data;
    // The 8 is the length of ";base64,". White space is dropped because long addresses may be
    // wrapped over several lines.
    for (char c : address.substr(marker + 8))
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') data.push_back(c);
    auto bytes = base64_decode(data);
    if (!bytes || bytes->empty() || bytes->size() > MAX_IMAGE_BYTES) return std::nullopt;
    return bytes;
}

// Write callback for stb: context is the std::string being filled, and successive calls append to
// it.
void append_bytes(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

bool is_jpeg(const std::string& b) { return b.starts_with("\xFF\xD8\xFF"); }

std::optional<std::string> read_block_image(const std::string& raw, const ImageAccess& access) {
    const std::string path = trim(raw);
    if (path.empty()) return std::nullopt;
    if (path.starts_with("data:")) return decode_data_address(path);
    if (path.find("://") != std::string::npos) return std::nullopt;  // a web address
    const fs::path given(path);
    // With folder "/a/images", "x.png" is found through the folder and "images/x.png" through its
    // parent "/a". Each candidate must pass path_inside before it is opened, so the parent serves
    // only to resolve names. The first readable file wins, in folder order.
    for (const auto& folder : access.folders) {
        std::vector<fs::path> candidates;
        if (given.is_absolute())
            candidates.push_back(given);
        else
            candidates = {folder / given, folder.parent_path() / given};
        for (const auto& c : candidates)
            if (path_inside(c, folder, FolderItself::outside))
                if (auto bytes = read_capped(c)) return bytes;
    }
    return std::nullopt;
}

std::optional<ooxml::Picture> prepare_picture(std::string bytes) {
    int w = 0, h = 0, channels = 0;
    // stb takes lengths as int, so the size must fit before the casts below.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    if (!stbi_info_from_memory(data_of(bytes), static_cast<int>(bytes.size()), &w, &h, &channels) || w <= 0 || h <= 0)
        return std::nullopt;
    ooxml::Picture pic;
    pic.width_px = w;
    pic.height_px = h;
    // These formats keep their original bytes and are never decoded here, so the pixel limit
    // applies only to the conversion below.
    if (is_png(bytes) || is_jpeg(bytes) || is_gif(bytes)) {
        pic.extension = is_png(bytes) ? "png" : is_jpeg(bytes) ? "jpeg" : "gif";
        pic.bytes = std::move(bytes);
        return pic;
    }
    // BMP, TGA, PSD, PNM...: written again as PNG, which every reader takes.
    if (static_cast<long long>(w) * h > MAX_IMAGE_PIXELS) return std::nullopt;
    unsigned char* pixels = stbi_load_from_memory(data_of(bytes), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    if (!pixels) return std::nullopt;
    std::string png;
    // The stride is w * 4 because the load above asked for four channels, whatever number the
    // source has.
    const int ok = stbi_write_png_to_func(append_bytes, &png, w, h, 4, pixels, w * 4);
    stbi_image_free(pixels);
    if (!ok || png.empty()) return std::nullopt;
    pic.extension = "png";
    pic.bytes = std::move(png);
    return pic;
}

std::optional<RgbImage> decode_rgb(const std::string& bytes) {
    int w = 0, h = 0, channels = 0;
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    if (!stbi_info_from_memory(data_of(bytes), static_cast<int>(bytes.size()), &w, &h, &channels) || w <= 0 || h <= 0 ||
        static_cast<long long>(w) * h > MAX_IMAGE_PIXELS)
        return std::nullopt;
    unsigned char* px = stbi_load_from_memory(data_of(bytes), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    if (!px) return std::nullopt;
    RgbImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(static_cast<std::size_t>(w) * h * 3);
    // Blends each channel over white; the 127 rounds to the nearest value. With v = 100 and a =
    // 128: (12800 + 32385 + 127) / 255 = 177. With a = 0 the result is 255, with a = 255 it is v.
    for (std::size_t i = 0, n = static_cast<std::size_t>(w) * h; i < n; ++i) {
        const unsigned a = px[i * 4 + 3];
        for (int c = 0; c < 3; ++c) {
            const unsigned v = px[i * 4 + c];
            img.pixels[i * 3 + c] = static_cast<char>((v * a + 255 * (255 - a) + 127) / 255);
        }
    }
    stbi_image_free(px);
    return img;
}

}  // namespace orbelo::documents
