#pragma once
// {{ key }} placeholders: the syntax, detection in text and in Word and PowerPoint files, and the
// matching of one key for filling.
#include <string>
#include <string_view>
#include <vector>

#include "workspace/documents/records.hpp"

namespace orbelo::documents {

// Each key once, at its first appearance, with the type guessed from its name.
std::vector<Placeholder> detect_placeholders(std::string_view text);
// Body paragraphs, then the cells of the body tables, then the headers and footers likewise,
// paragraph by paragraph as the fill reads them; an unreadable file gives nothing.
std::vector<Placeholder> detect_placeholders_docx(std::string_view bytes);
// The text frames of every slide, paragraph by paragraph as the fill reads them; an unreadable
// file gives nothing.
std::vector<Placeholder> detect_placeholders_pptx(std::string_view bytes);

// "image" for image words, else "table" for table words, else "text".
std::string guess_placeholder_type(std::string_view key);

// One placeholder in a text: its bytes [begin, end) and its key (a view into the text).
struct PlaceholderMatch {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view key;
};
// Every placeholder of the text, left to right.
std::vector<PlaceholderMatch> find_placeholders(std::string_view text);
// Every placeholder whose key `value_of` gives a text for replaced by it, in one pass over the
// text: the inserted texts are not searched again. nullptr leaves the placeholder as written.
template <class ValueOf>
std::string fill_placeholders(std::string_view text, ValueOf&& value_of) {
    std::string out;
    std::size_t copied = 0;
    for (const auto& m : find_placeholders(text)) {
        const std::string* value = value_of(m.key);
        if (!value) continue;
        out.append(text.substr(copied, m.begin - copied));
        out.append(*value);
        copied = m.end;
    }
    out.append(text.substr(copied));
    return out;
}
// Whether the placeholder of exactly this key occurs in the text.
bool has_placeholder(std::string_view text, std::string_view key);
// Every occurrence of the key's placeholder replaced by `value`.
std::string replace_placeholder(std::string_view text, std::string_view key, std::string_view value);

}  // namespace orbelo::documents
