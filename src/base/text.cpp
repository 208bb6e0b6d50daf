/*
 * Checks, repairs, counts, cuts, folds and escapes UTF-8 text, with utf8proc supplying the
 * decoding and the Unicode tables. Bad bytes are treated in two ways: sanitize_utf8 turns a
 * sequence cut short into one U+FFFD, while the counting, cutting and code point functions advance
 * a single byte. The whole-string mappings go through map_utf8, which repairs its input first and
 * hands back the repaired text if utf8proc fails. fold_accents builds on them: decompose, drop
 * marks, case fold. markup_chars_only walks its text with utf8_step and starts an output string
 * only at the first change.
 */
#include "base/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace orbelo {

namespace {

constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";

// Length of the valid sequence starting at s[i], or 0 when it is not valid UTF-8.
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Bytes of the longest prefix of a well-formed sequence starting at s[i] (at least 1), and the
// continuation bytes the whole sequence needs after its lead (0 for a byte that starts none).
std::pair<std::size_t, std::size_t> sequence_prefix(std::string_view s, std::size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    // Bounds for the byte after the lead. Four leads narrow them: E0 and F0 to refuse overlong
    // forms, ED to refuse surrogates, F4 to refuse values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        // Bare continuation bytes, C0, C1 and F5 to FF can start no sequence.
        return {1, 0};
    }
    std::size_t n = 1;
    // n counts the lead too, so a complete sequence ends with n == need + 1. E2 82 at the end of s
    // stops with n = 2, need = 2: one byte is missing.
    while (n <= need && i + n < s.size()) {
        const auto c = static_cast<unsigned char>(s[i + n]);
        if (c < lo || c > hi) break;
        // The narrowed bounds hold for the second byte only; later ones take the full continuation
        // range.
        lo = 0x80;
        hi = 0xBF;
        ++n;
    }
    return {n, need};
}

// A sequence cut short is replaced once, the way Python's "replace" error handler does.
std::size_t invalid_run_length(std::string_view s, std::size_t i) { return sequence_prefix(s, i).first; }

std::string map_utf8(std::string_view s, int options) {
    const std::string clean = sanitize_utf8(s);
    utf8proc_uint8_t* out = nullptr;
    // The length is passed explicitly, so a NUL inside the text does not end it.
    const auto n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()),
                     static_cast<utf8proc_ssize_t>(clean.size()), &out, static_cast<utf8proc_option_t>(options));
    if (n < 0) {
        return clean;
    }
    std::string result(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
    // utf8proc_map allocates its result with malloc, so it goes back through free, after the copy
    // is made.
    std::free(out);
    return result;
}

void append_code_point(std::string& out, utf8proc_int32_t cp) {
    utf8proc_uint8_t buf[4];
    const auto n = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Calls on_valid(code point) for each well-formed sequence and on_invalid() for each byte
// that starts none.
template <class Valid, class Invalid>
void decode_utf8(std::string_view s, Valid&& on_valid, Invalid&& on_invalid) {
    std::size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        // One byte is skipped at a time, so a cut E2 82 calls on_invalid twice where sanitize_utf8
        // writes a single U+FFFD.
        if (n <= 0) {
            on_invalid();
            ++i;
        } else {
            on_valid(cp);
            i += static_cast<std::size_t>(n);
        }
    }
}

// Calls f(code point) for each code point of valid UTF-8 text.
template <class F>
void for_each_code_point(std::string_view s, F&& f) {
    // Invalid bytes are passed over silently, so callers hand in text that was repaired before.
    decode_utf8(s, f, [] {});
}

}  // namespace

Utf8Step utf8_step(std::string_view s, std::size_t pos) {
    // Length 0 is returned only here; a loop that advances by the length must stop at the end of s
    // itself.
    if (pos >= s.size()) return {Utf8Step::Kind::invalid, 0xFFFD, 0};
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                                    static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n > 0 && cp >= 0) return {Utf8Step::Kind::whole, static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
    const auto [have, need] = sequence_prefix(s, pos);
    // A cut needs the good prefix to reach the end of s. In "a" E2 82, pos 1 gives have = 2, need
    // = 2 and 1 + 2 == 3, so it is cut with length 2; with another "a" behind it, the same bytes
    // are invalid with length 1.
    if (need > 0 && pos + have == s.size() && have <= need) return {Utf8Step::Kind::cut, 0xFFFD, have};
    return {Utf8Step::Kind::invalid, 0xFFFD, 1};
}

std::u32string utf8_code_points(std::string_view s, char32_t invalid) {
    std::u32string out;
    // There is at most one code point per byte, so this reservation is enough.
    out.reserve(s.size());
    decode_utf8(
        s, [&](utf8proc_int32_t cp) { out.push_back(static_cast<char32_t>(cp)); }, [&] { out.push_back(invalid); });
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 4);
    // The loop variable is unsigned so that bytes from 0x80 up stay positive code points: 0xE9 is
    // written as C3 A9.
    for (unsigned char c : bytes) append_code_point(out, c);
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto n = valid_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (const auto n = valid_sequence_length(s, i); n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += REPLACEMENT;
            // The run is at least one byte, so the loop moves on. E2 82 41 becomes one U+FFFD and
            // "A"; F0 80 80 becomes three, as 80 may not follow F0.
            i += invalid_run_length(s, i);
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++count) {
        const auto n = valid_sequence_length(s, i);
        // Raw text can count higher than its sanitised form: a cut E2 82 is two here and one
        // U+FFFD there.
        i += n > 0 ? n : 1;
    }
    return count;
}

std::string utf8_truncate(std::string_view s, std::size_t max_code_points) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < max_code_points; ++count) {
        const auto n = valid_sequence_length(s, i);
        i += n > 0 ? n : 1;
    }
    // Invalid bytes within the limit are copied as they are, not replaced. With a limit of 2,
    // "aéb" stops at i = 3, after the two bytes of "é".
    return std::string(s.substr(0, i));
}

std::string nfkd(std::string_view s) { return map_utf8(s, UTF8PROC_STABLE | UTF8PROC_COMPAT | UTF8PROC_DECOMPOSE); }

// Folding may lengthen text ("ß" gives "ss") and does not normalise, so a composed and a
// decomposed "é" still differ.
std::string casefold(std::string_view s) { return map_utf8(s, UTF8PROC_CASEFOLD); }

void casefold_append(std::string& out, std::string_view s) {
    // Invalid input takes the repairing path, so the appended text is the same as casefold would
    // give. `s` must not view into `out`, whose buffer may move as it grows.
    if (!is_valid_utf8(s)) {
        out += casefold(s);
        return;
    }
    out.reserve(out.size() + s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
            ++i;
            continue;
        }
        utf8proc_int32_t cp = 0;
        const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                        static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        // The text was found valid above, so n is positive and the loop advances.
        i += static_cast<std::size_t>(n);
        // The same per-character mapping utf8proc_map applies for UTF8PROC_CASEFOLD alone.
        utf8proc_int32_t folded[8];
        int boundclass = UTF8PROC_BOUNDCLASS_START;
        const auto m = utf8proc_decompose_char(cp, folded, 8, UTF8PROC_CASEFOLD, &boundclass);
        // utf8proc returns the length it needs even when that exceeds the buffer; such a
        // character, or one it reports an error for, is kept unfolded.
        if (m < 0 || m > 8) {
            append_code_point(out, cp);
            continue;
        }
        for (utf8proc_ssize_t k = 0; k < m; ++k) append_code_point(out, folded[k]);
    }
}

std::string utf8_lower(std::string_view s) {
    // Plain ASCII is valid as it is and only has A-Z to lower.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    const std::string clean = sanitize_utf8(s);
    std::string out;
    out.reserve(clean.size());
    // This maps one code point to one code point, so unlike casefold it leaves "ß" alone.
    for_each_code_point(clean, [&](utf8proc_int32_t cp) { append_code_point(out, utf8proc_tolower(cp)); });
    return out;
}

std::string fold_accents(std::string_view s) {
    const std::string decomposed = nfkd(s);
    std::string stripped;
    stripped.reserve(decomposed.size());
    for_each_code_point(decomposed, [&](utf8proc_int32_t cp) {
        // After nfkd an accent stands alone: "É" is "E" plus U+0301, whose class is 230, and only
        // "E" is kept. Marks of class 0, such as many Indic vowel signs, stay.
        if (utf8proc_get_property(cp)->combining_class == 0) append_code_point(stripped, cp);
    });
    return casefold(stripped);
}

std::string_view trim_view(std::string_view s) {
    constexpr std::string_view SPACE = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(SPACE);
    // Blank or empty input gives an empty view that does not point into `s`.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(SPACE);
    return s.substr(first, last - first + 1);
}

std::string trim(std::string_view s) { return std::string(trim_view(s)); }

bool has_control_character(std::string_view s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and pass for controls.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

namespace {

bool xml_holds(char32_t c) {
    // The gaps are the other C0 controls, the surrogates D800 to DFFF, and FFFE and FFFF. DEL and
    // the C1 controls are let through, unlike in html_holds.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool html_holds(char32_t c) {
    if (c < 0x20) return c == '\t' || c == '\n' || c == '\f' || c == '\r';
    if (c >= 0x7F && c <= 0x9F) return false;
    // The mask finds the last two code points of each plane: 0x1FFFF & 0xFFFE is 0xFFFE, so it is
    // refused.
    return !(c >= 0xFDD0 && c <= 0xFDEF) && (c & 0xFFFE) != 0xFFFE;
}

// Whether the character a numeric reference gives stays in the text.
bool reference_holds(char32_t value, Markup markup) {
    // In XML a reference is judged like the character itself, so a value saturated at 0x110000 is
    // refused too.
    if (markup == Markup::xml) return xml_holds(value);
    // Windows-1252 has no character at these five codes: a reference to them stays a control.
    if (value >= 0x80 && value <= 0x9F)
        return value != 0x81 && value != 0x8D && value != 0x8F && value != 0x90 && value != 0x9D;
    // A browser reads these as U+FFFD.
    if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return true;
    return value != 0 && html_holds(value);
}

int digit_value(char d, bool hex) {
    if (d >= '0' && d <= '9') return d - '0';
    // Setting bit 0x20 lowers a letter: 'F' (0x46) becomes 'f' (0x66), giving 15.
    if (hex && ((d | 0x20) >= 'a' && (d | 0x20) <= 'f')) return (d | 0x20) - 'a' + 10;
    return -1;
}

}  // namespace

std::string markup_chars_only(std::string text, Markup markup) {
    const bool html = markup == Markup::html;
    std::string out;
    bool changed = false;
    std::size_t copied = 0;  // text[copied, i) is still to be copied when something changed
    // Copies the untouched text up to `from`, adds `instead` and resumes at `to`. Calls must come
    // in rising order of position, as `copied` only moves forward.
    auto skip = [&](std::size_t from, std::size_t to, std::string_view instead) {
        if (!changed) out.reserve(text.size());
        changed = true;
        out.append(text, copied, from - copied);
        out.append(instead);
        copied = to;
    };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '&' && i + 2 < text.size() && text[i + 1] == '#') {
            // A numeric reference (pugixml writes a control character as "&#NN;"); its value
            // saturates past the last code point, as leading zeros may make it long.
            const bool hex = text[i + 2] == 'x' || text[i + 2] == 'X';
            std::size_t j = i + (hex ? 3 : 2);
            const std::size_t digits = j;
            std::uint32_t value = 0;
            // The cap also prevents overflow: 0x110000 * 16 + 15 fits easily in 32 bits.
            for (int d; j < text.size() && (d = digit_value(text[j], hex)) >= 0; ++j)
                value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
            const bool closed = j < text.size() && text[j] == ';';
            // Without digits it is no reference and stays. Without ";" it counts in HTML only. In
            // XML "&#x1;" has value 1, closes at j = 4 and is dropped as [0, 5).
            if (j > digits && (closed || html) && !reference_holds(value, markup)) {
                const std::size_t end = closed ? j + 1 : j;
                skip(i, end, {});
                i = end;
                continue;
            }
            // Only the "&" is passed; the rest of a kept reference is walked as plain ASCII.
            ++i;
        } else if (c < 0x80) {
            if (!(html ? html_holds(c) : xml_holds(c))) skip(i, i + 1, {});
            ++i;
        } else {
            const Utf8Step step = utf8_step(text, i);
            const std::size_t len = std::max<std::size_t>(step.length, 1);
            // A cut sequence at the end of the text gives one U+FFFD; the same bytes in the middle
            // give one each.
            if (step.kind != Utf8Step::Kind::whole)
                skip(i, i + len, "\xEF\xBF\xBD");
            else if (!(html ? html_holds(step.value) : xml_holds(step.value)))
                skip(i, i + len, {});
            i += len;
        }
    }
    // Returning the by-value parameter moves it, so text that needed no change is not copied.
    if (!changed) return text;
    out.append(text, copied, std::string::npos);
    return out;
}

// Works byte by byte, so multi-byte characters pass unchanged. An entity already present is
// escaped again, because its ampersand is treated like any other; call it once per text.
std::string html_escape(std::string_view text, QuoteEntities quotes) {
    const bool named = quotes == QuoteEntities::named;
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += named ? "&quot;" : "&#34;"; break;
            case '\'': out += named ? "&#x27;" : "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace orbelo
