#pragma once
// A line diff of two texts in the unified format: a shortest edit script (Myers' algorithm in
// linear space, bounded in work: past the bound the rest is shown as replaced), grouped into
// hunks with their context lines.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orbelo::workspace::chat {

// The lines of a text, split at every line break (\n, \r\n, \r, \v, \f, \x1c to \x1e, U+0085,
// U+2028, U+2029), without the breaks.
std::vector<std::string> split_lines(std::string_view text);

// "--- <old name>", "+++ <new name>", then per hunk "@@ -a,b +c,d @@" and its lines prefixed by
// " ", "-" or "+"; nothing when the texts have the same lines.
std::vector<std::string> unified_diff(const std::vector<std::string>& old_lines,
                                      const std::vector<std::string>& new_lines, const std::string& old_name,
                                      const std::string& new_name, std::size_t context = 3);

}  // namespace orbelo::workspace::chat
