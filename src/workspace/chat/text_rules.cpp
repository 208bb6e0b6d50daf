#include "workspace/chat/text_rules.hpp"

#include <utf8proc.h>

namespace orbelo::workspace::chat {

namespace {

// Expected length of a sequence from its first byte; 0 for a byte that starts none.
std::size_t sequence_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

bool is_continuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

}  // namespace

bool is_word_char(char32_t cp) {
    if (cp == U'_') return true;
    if (cp < 0x80)
        return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
    if (cp > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool is_space_char(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::optional<CodePoint> code_point_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    const auto first = static_cast<unsigned char>(text[pos]);
    const std::size_t need = sequence_length(first);
    if (need == 1) return CodePoint{first, 1};
    if (need == 0) return CodePoint{0xFFFD, 1};
    const std::size_t have = text.size() - pos;
    for (std::size_t i = 1; i < need && i < have; ++i)
        if (!is_continuation(static_cast<unsigned char>(text[pos + i]))) return CodePoint{0xFFFD, 1};
    if (have < need) return std::nullopt;
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                    static_cast<utf8proc_ssize_t>(need), &cp);
    if (n != static_cast<utf8proc_ssize_t>(need) || cp < 0) return CodePoint{0xFFFD, 1};
    return CodePoint{static_cast<char32_t>(cp), need};
}

std::size_t incomplete_utf8_tail(std::string_view text) {
    // A cut sequence is at most 3 bytes long: its lead byte and up to 2 continuation bytes.
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto b = static_cast<unsigned char>(text[n - back]);
        if (is_continuation(b)) continue;
        const std::size_t need = sequence_length(b);
        if (need > back) {
            for (std::size_t i = 1; i < back; ++i)
                if (!is_continuation(static_cast<unsigned char>(text[n - back + i]))) return 0;
            return back;
        }
        return 0;
    }
    return 0;
}

std::string strip_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        auto cp = code_point_at(text, begin);
        if (!cp || !is_space_char(cp->value)) break;
        begin += cp->length;
    }
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        auto cp = code_point_at(text, pos);
        const std::size_t len = cp ? cp->length : text.size() - pos;
        if (!cp || !is_space_char(cp->value)) end = pos + len;
        pos += len;
    }
    return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) {
    return strip_space(text).empty();
}

}  // namespace orbelo::workspace::chat
