#pragma once
// JSON written straight into a text buffer, for stores whose files are too large to build a
// Json copy of first. Strings come out byte for byte as dump_json writes them; numbers read
// back as the same double.
#include <string>
#include <string_view>

namespace orbelo {

// `text` as a JSON string literal (quotes included), escaped as dump_json escapes it;
// invalid UTF-8 is replaced the same way.
void append_json_string(std::string& out, std::string_view text);

// The shortest text that reads back as the same double (std::to_chars), with ".0" added when
// it has neither a fraction nor an exponent, so that readers still see a float; infinities and
// NaN, which JSON cannot hold, are written null.
void append_json_number(std::string& out, double value);

}  // namespace orbelo
