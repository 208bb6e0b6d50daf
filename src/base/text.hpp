#pragma once
// UTF-8 helpers on utf8proc. Never std::regex on user text: see base/regex.hpp.
#include <cstddef>
#include <string>
#include <string_view>

namespace orbelo {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string sanitize_utf8(std::string_view s);
// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view s);
// At most max_code_points code points, never cutting inside one.
std::string utf8_truncate(std::string_view s, std::size_t max_code_points);
// Compatibility decomposition.
std::string nfkd(std::string_view s);
// Unicode case folding (for case-insensitive comparison).
std::string casefold(std::string_view s);
// Appends casefold(s) to `out`, without a temporary (for text folded many times over).
void casefold_append(std::string& out, std::string_view s);
// Lower case of each code point.
std::string utf8_lower(std::string_view s);
// NFKD, combining marks removed, case folded: "Élève" -> "eleve".
std::string fold_accents(std::string_view s);
// What the bytes at s[pos] begin: a whole well-formed sequence (its code point and length),
// the start of one that the end of s cuts short (the bytes there are), or no sequence (one
// byte). Nothing past the end of s.
struct Utf8Step {
    enum class Kind { whole, cut, invalid };
    Kind kind;
    char32_t value;      // the code point of a whole sequence, else U+FFFD
    std::size_t length;  // bytes
};
Utf8Step utf8_step(std::string_view s, std::size_t pos);
// Code points of UTF-8 text; each byte that starts no valid sequence gives `invalid`.
std::u32string utf8_code_points(std::string_view s, char32_t invalid);
// Each byte read as the Latin-1 character of that value.
std::string latin1_to_utf8(std::string_view bytes);
// Leading and trailing ASCII white space (space, tab, line breaks, form feed, vertical tab)
// removed: a view into `s`, and a copy of it.
std::string_view trim_view(std::string_view s);
std::string trim(std::string_view s);
// True when s holds an ASCII control character (NUL, line breaks and tab included) or DEL:
// what a name shown in lists, menus and file names may not hold.
bool has_control_character(std::string_view s);
// The markup languages markup_chars_only knows.
enum class Markup { xml, html };
// Serialised markup with only the characters its language can hold, written as they are or as
// numeric references, the others dropped; bytes that are no UTF-8 become U+FFFD. XML 1.0 holds
// no C0 control but tab, line feed and carriage return, and neither U+FFFE nor U+FFFF; HTML
// holds no C0 control but its spaces (tab, line feed, form feed, carriage return), no DEL, no
// C1 control and no noncharacter, and reads a numeric reference without its ";" too (one to
// U+0080..U+009F stands for the Windows-1252 character of that code, a control only where that
// code has none).
std::string markup_chars_only(std::string text, Markup markup);
// How html_escape writes the quotes: &#34; and &#39; (the web interface), or &quot; and &#x27;
// (exported documents and filled templates, as files written earlier have them).
enum class QuoteEntities { numeric, named };
// & < > " ' as entities.
std::string html_escape(std::string_view text, QuoteEntities quotes = QuoteEntities::numeric);

}  // namespace orbelo
