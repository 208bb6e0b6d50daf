#pragma once
// Text helpers of the mail adapters: HTML to text, quoted replies and signatures, RFC 822
// drafts, path segments.
#include <string>
#include <string_view>

namespace orbelo::mail {

// Visible text of an HTML document (links and images dropped, no wrapping); blocks on lines.
std::string html_to_text(std::string_view html);
// The text above the first quoted reply ("> ..." lines, "Le ... a écrit :", "On ... wrote:",
// an "-----Original Message-----" line) and above a "-- " signature line.
std::string strip_reply_and_signature(std::string_view text);

// A value as one URL path segment: everything but unreserved characters percent-encoded, and
// dot segments ("." and "..") encoded too.
std::string path_segment(std::string_view id);

// A header value as RFC 2047 encoded words when it holds non-ASCII bytes.
std::string encode_header_word(std::string_view value);
// An address list whose display names are encoded as RFC 2047 when not ASCII.
std::string encode_address_list(std::string_view value);
// True when the text holds CR or LF (refused in headers).
bool has_line_break(std::string_view value);

}  // namespace orbelo::mail
