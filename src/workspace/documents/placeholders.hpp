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
// Body paragraphs, then the cells of the body tables; an unreadable file gives nothing.
std::vector<Placeholder> detect_placeholders_docx(std::string_view bytes);
// The text frames of every slide; an unreadable file gives nothing.
std::vector<Placeholder> detect_placeholders_pptx(std::string_view bytes);

// "image" for image words, else "table" for table words, else "text".
std::string guess_placeholder_type(std::string_view key);

// Whether the placeholder of exactly this key occurs in the text.
bool has_placeholder(std::string_view text, std::string_view key);
// Every occurrence of the key's placeholder replaced by `value`.
std::string replace_placeholder(std::string_view text, std::string_view key, std::string_view value);

}  // namespace orbelo::documents
