#pragma once
// Character classes of the chat's text handling, over UTF-8: word characters (letters, digits
// and numbers of any script, and the underscore), white space of any script, and trimming.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orbelo::workspace::chat {

bool is_word_char(char32_t cp);
bool is_space_char(char32_t cp);

// The code point starting at `pos` and its length in bytes. Nothing when the bytes from `pos`
// to the end are the beginning of a sequence that was cut; an invalid byte reads as U+FFFD of
// length 1.
struct CodePoint {
    char32_t value;
    std::size_t length;
};
std::optional<CodePoint> code_point_at(std::string_view text, std::size_t pos);

// How many bytes at the end of `text` begin a UTF-8 sequence that is not complete (0 to 3).
std::size_t incomplete_utf8_tail(std::string_view text);

// White space of any script removed at both ends.
std::string strip_space(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace orbelo::workspace::chat
