// Markdown to blocks, line by line: fences, headings, lone images, pipe tables, flat lists and
// paragraphs. A small, predictable reading; not a full Markdown parser.
#include <optional>

#include "base/text.hpp"
#include "workspace/documents/blocks.hpp"

namespace orbelo::documents {

namespace {

// No '\n' here: the source is already split on it. '\r' counts, so a stray one at a line's end
// acts as white space.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && is_ws(s[i])) ++i;
    return i;
}

bool is_blank(std::string_view line) { return skip_ws(line, 0) == line.size(); }

// Text after the backticks, such as a language name, still makes a fence, and it is not kept.
bool is_fence(std::string_view line) { return trim(line).rfind("```", 0) == 0; }

std::optional<Block> heading(std::string_view line) {
    std::size_t n = 0;
    while (n < line.size() && line[n] == '#') ++n;
    // The '#' run must start the line, without indentation, and be followed by white space. "###
    // Plan" gives level 3 and "Plan"; "#tag" and a run of seven stay paragraph text.
    if (n < 1 || n > 6 || n >= line.size() || !is_ws(line[n])) return std::nullopt;
    return Block::heading(static_cast<int>(n), trim(line.substr(n)));
}

std::optional<Block> image(std::string_view line) {
    const std::string t = trim(line);
    // The prefix test comes first, so back() is never called on an empty string.
    if (t.rfind("![", 0) != 0 || t.back() != ')') return std::nullopt;
    auto mid = t.find("](");
    if (mid == std::string::npos) return std::nullopt;
    std::string alt = t.substr(2, mid - 2);
    // Takes what lies between "](" and the final ')'. For "![a](b.png)", mid is 3 and the size 11,
    // so 5 characters are taken from index 5: "b.png".
    std::string path = t.substr(mid + 2, t.size() - mid - 3);
    // Refusing a ')' in the path keeps a line with two images, such as "![a](b) ![c](d)", from
    // being read as one image with a broken path.
    if (alt.find(']') != std::string::npos || path.empty() || path.find(')') != std::string::npos) return std::nullopt;
    return Block::image(path, alt);
}

// ":--", "---:", ":-:" with two or more dashes, white space around.
bool separator_cell(std::string_view cell) {
    std::size_t i = skip_ws(cell, 0);
    if (i < cell.size() && cell[i] == ':') ++i;
    std::size_t dashes = 0;
    while (i < cell.size() && cell[i] == '-') ++i, ++dashes;
    if (i < cell.size() && cell[i] == ':') ++i;
    return dashes >= 2 && skip_ws(cell, i) == cell.size();
}

// Drops one outer bar on each side, then requires every remaining cell to be a separator. "| --- |
// :-: |" has two cells and passes; "---" and "|---|" have one and fail, so a one-column table is
// not recognised.
bool is_separator(std::string_view line) {
    std::size_t i = skip_ws(line, 0);
    if (i < line.size() && line[i] == '|') ++i;
    std::string_view rest = line.substr(i);
    // A final "|" and white space.
    std::size_t end = rest.size();
    while (end > 0 && is_ws(rest[end - 1])) --end;
    if (end > 0 && rest[end - 1] == '|') --end;
    rest = rest.substr(0, end);
    std::size_t cells = 0;
    std::size_t start = 0;
    for (;;) {
        auto bar = rest.find('|', start);
        if (!separator_cell(rest.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)))
            return false;
        ++cells;
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return cells >= 2;
}

// Outer bars are removed before splitting so they don't produce empty cells. "| a | | c |" gives
// "a", "" and "c": inner empty cells stay, which keeps the columns aligned.
std::vector<std::string> cells_of(std::string_view line) {
    std::string t = trim(line);
    std::size_t b = 0, e = t.size();
    while (b < e && t[b] == '|') ++b;
    while (e > b && t[e - 1] == '|') --e;
    std::vector<std::string> out;
    std::string_view inner(t.data() + b, e - b);
    std::size_t start = 0;
    for (;;) {
        auto bar = inner.find('|', start);
        out.push_back(trim(inner.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return out;
}

// The item of a list line: "- item", "* item", "+ item".
std::optional<std::string> bullet_item(std::string_view line) {
    std::size_t i = skip_ws(line, 0);
    if (i >= line.size() || (line[i] != '-' && line[i] != '*' && line[i] != '+')) return std::nullopt;
    ++i;
    // The white space after the marker is what tells "- item" from "-5" or "**bold**". Leading
    // indentation is skipped and not recorded, hence flat lists.
    if (i >= line.size() || !is_ws(line[i])) return std::nullopt;
    return trim(line.substr(i));
}

// "1. item", "2) item".
std::optional<std::string> numbered_item(std::string_view line) {
    std::size_t i = skip_ws(line, 0);
    const std::size_t digits = i;
    while (i < line.size() && is_digit(line[i])) ++i;
    // Needs at least one digit before the '.' or ')'. The number itself is not returned, and "3.5
    // kg" is no item because a digit follows the dot.
    if (i == digits || i >= line.size() || (line[i] != '.' && line[i] != ')')) return std::nullopt;
    ++i;
    if (i >= line.size() || !is_ws(line[i])) return std::nullopt;
    return trim(line.substr(i));
}

}  // namespace

Blocks markdown_to_blocks(std::string_view source) {
    std::vector<std::string> lines;
    {
        std::string text;
        text.reserve(source.size());
        for (std::size_t i = 0; i < source.size(); ++i) {
            // Turns "\r\n" into "\n" while leaving a lone '\r' in the text.
            if (source[i] == '\r' && i + 1 < source.size() && source[i + 1] == '\n') continue;
            text.push_back(source[i]);
        }
        std::size_t start = 0;
        for (;;) {
            auto lf = text.find('\n', start);
            lines.push_back(text.substr(start, lf == std::string::npos ? std::string::npos : lf - start));
            if (lf == std::string::npos) break;
            start = lf + 1;
        }
    }

    Blocks blocks;
    std::vector<std::string> pending;
    // Joins the waiting lines with single spaces into one paragraph and empties pending. It must
    // run before any other block is pushed, or the paragraph would land after the block that
    // follows it in the source. With nothing pending it adds no block.
    auto end_paragraph = [&] {
        std::string joined;
        for (const auto& l : pending) {
            std::string t = trim(l);
            if (t.empty()) continue;
            if (!joined.empty()) joined += ' ';
            joined += t;
        }
        pending.clear();
        if (!joined.empty()) blocks.push_back(Block::paragraph(std::move(joined)));
    };

    std::size_t i = 0;
    while (i < lines.size()) {
        const std::string& line = lines[i];
        // Fences are tested first, so lines inside them are never read as headings, tables or
        // lists. Body lines keep their indentation, and an unclosed fence runs to the end of the
        // source.
        if (is_fence(line)) {
            end_paragraph();
            std::vector<std::string> body;
            ++i;
            while (i < lines.size() && !is_fence(lines[i])) body.push_back(lines[i++]);
            if (i < lines.size()) ++i;  // the closing fence
            std::string code;
            for (std::size_t k = 0; k < body.size(); ++k) {
                if (k) code += '\n';
                code += body[k];
            }
            blocks.push_back(Block::code(std::move(code)));
            continue;
        }
        if (is_blank(line)) {
            end_paragraph();
            ++i;
            continue;
        }
        if (auto h = heading(line)) {
            end_paragraph();
            blocks.push_back(std::move(*h));
            ++i;
            continue;
        }
        if (auto img = image(line)) {
            end_paragraph();
            blocks.push_back(std::move(*img));
            ++i;
            continue;
        }
        // Looks one line ahead: a line with a bar is a header only if a separator follows,
        // otherwise it goes on to the list and paragraph cases. Rows are not padded or cut to the
        // header's cell count.
        if (line.find('|') != std::string::npos && i + 1 < lines.size() && is_separator(lines[i + 1])) {
            end_paragraph();
            auto header = cells_of(line);
            i += 2;
            std::vector<std::vector<std::string>> rows;
            while (i < lines.size() && lines[i].find('|') != std::string::npos && !is_blank(lines[i]))
                rows.push_back(cells_of(lines[i++]));
            blocks.push_back(Block::table(std::move(header), std::move(rows)));
            continue;
        }
        bool listed = false;
        for (auto item_of : {bullet_item, numbered_item}) {
            if (!item_of(line)) continue;
            end_paragraph();
            std::vector<std::string> items;
            // The current line has already matched, so this loop advances at least once. It stops
            // when the kind of marker changes: "- a", "- b", "1. c" becomes a bullet list of two
            // and a numbered list of one.
            while (i < lines.size()) {
                auto item = item_of(lines[i]);
                if (!item) break;
                items.push_back(std::move(*item));
                ++i;
            }
            blocks.push_back(Block::list(item_of == numbered_item, std::move(items)));
            listed = true;
            break;
        }
        if (listed) continue;
        pending.push_back(line);
        ++i;
    }
    // Flushes a paragraph that runs up to the last line with no blank line after it.
    end_paragraph();
    return blocks;
}

}  // namespace orbelo::documents
