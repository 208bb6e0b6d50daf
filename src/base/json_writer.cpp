/*
 * Appends JSON strings and numbers to the caller's buffer without building a Json value, except
 * for invalid UTF-8, which goes through dump_json().
 */
#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "base/json.hpp"
#include "base/text.hpp"

namespace orbelo {

void append_json_string(std::string& out, std::string_view text) {
    // Rare: the library's own replacement of bad sequences, byte for byte.
    if (!is_valid_utf8(text)) {
        out += dump_json(Json(std::string(text)), -1);
        return;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0;  // start of the bytes copied as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as below 0x20.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // For a"b, the run "a" is copied at i = 1, then run = 2 leaves "b" for the append after
        // the loop.
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // Only control bytes below 0x20 get here, so two hex digits suffice: 0x1f ends in
                // 1f.
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0xF];
        }
    }
    out.append(text, run, text.size() - run);
    out += '"';
}

void append_json_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    const std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    out += text;
    // 3.0 is first written as 3 and gets its ".0" here; 1e+30 stays as it is.
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace orbelo
