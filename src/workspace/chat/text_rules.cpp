/*
 * Classifies code points and trims UTF-8 text by decoding it one step at a time. The classes work
 * on decoded values, while trimming and tail detection work on byte positions and rely on
 * utf8_step to tell a cut sequence from other input.
 */
#include "workspace/chat/text_rules.hpp"

#include <utf8proc.h>

#include "base/text.hpp"

namespace orbelo::workspace::chat {

bool is_word_char(char32_t cp) {
    if (cp == U'_') return true;
    // ASCII is settled by ranges, without a table lookup.
    if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
    if (cp > 0x10FFFF) return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO: return true;
        // Combining marks fall here, so an "e" followed by U+0301 is a word character and then a
        // non-word one.
        default: return false;
    }
}

bool is_space_char(char32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x1F:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        // The range stops before U+200B, so a zero-width space is not trimmed.
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::optional<CodePoint> code_point_at(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return std::nullopt;
    const Utf8Step step = utf8_step(text, pos);
    if (step.kind == Utf8Step::Kind::cut) return std::nullopt;
    return CodePoint{step.value, step.length};
}

std::size_t incomplete_utf8_tail(std::string_view text) {
    // A cut sequence is at most 3 bytes long: its lead byte and up to 2 continuation bytes.
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        if ((static_cast<unsigned char>(text[n - back]) & 0xC0) == 0x80) continue;  // a continuation byte
        // The first byte that is not a continuation decides. Text ending in E2 82 gives 2, while a
        // complete E2 82 AC gives 0.
        return utf8_step(text, n - back).kind == Utf8Step::Kind::cut ? back : 0;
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
    // Scans forward, moving end past each character that is not a space: for "a b  " it goes to 1,
    // then 3. Inner spaces are thus kept. A cut sequence at the end counts as text and stays.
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

bool is_blank(std::string_view text) { return strip_space(text).empty(); }

}  // namespace orbelo::workspace::chat
