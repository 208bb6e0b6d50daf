/*
 * Builds blocks, splits their texts at the inline marks and writes them out as JSON or HTML.
 * inline_segments does the reading of marks; strip_marks and inline_html both go through it, so
 * they agree on which asterisks are marks and which are text. HTML is escaped piece by piece after
 * that split, then wrapped in tags. table_html serves two callers: blocks_to_html, whose cells may
 * carry marks, and render_table_html, whose cells come from JSON through table_rows_of and
 * value_text and are taken literally. No state outlives a call.
 */
#include "workspace/documents/blocks.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace orbelo::documents {

namespace {

// Tests one byte, so it knows the ASCII white space only; a no-break space in UTF-8 counts as
// text.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The emptiness test comes first because front and back need at least one character. "a b" passes,
// " a" and "a " do not.
bool tight(std::string_view inner) { return !inner.empty() && !is_ws(inner.front()) && !is_ws(inner.back()); }

const char* type_name(Block::Type t) {
    switch (t) {
        case Block::Type::heading: return "heading";
        case Block::Type::paragraph: return "paragraph";
        case Block::Type::list: return "list";
        case Block::Type::table: return "table";
        case Block::Type::image: return "image";
        case Block::Type::code: return "code";
    }
    // Reached only with a value outside the enum; the switch has no default, so a compiler can
    // warn when a new type is left out.
    return "paragraph";
}

// Each piece is escaped before its tags are added; the other way round the tags themselves would
// be escaped.
std::string inline_html(std::string_view text) {
    std::string out;
    for (const auto& s : inline_segments(text)) {
        std::string piece = html_escape(s.text, QuoteEntities::named);
        if (s.italic) piece = "<em>" + piece + "</em>";
        if (s.bold) piece = "<strong>" + piece + "</strong>";
        out += piece;
    }
    return out;
}

// A null header leaves out the th row. With marks off, asterisks in a cell are shown as they are.
std::string table_html(const std::vector<std::string>* header, const std::vector<std::vector<std::string>>& rows,
                       bool marks) {
    auto cell = [&](const std::string& t) { return marks ? inline_html(t) : html_escape(t, QuoteEntities::named); };
    std::string out = "<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\">";
    if (header) {
        out += "<tr>";
        for (const auto& h : *header) out += "<th>" + cell(h) + "</th>";
        out += "</tr>";
    }
    for (const auto& row : rows) {
        out += "<tr>";
        for (const auto& c : row) out += "<td>" + cell(c) + "</td>";
        out += "</tr>";
    }
    return out + "</table>";
}

}  // namespace

// The level is kept as given; a writer with a narrower range limits it itself, as blocks_to_html
// does with 1 to 6.
Block Block::heading(int level, std::string text) {
    Block b;
    b.type = Type::heading;
    b.level = level;
    b.text = std::move(text);
    return b;
}

Block Block::paragraph(std::string text) {
    Block b;
    b.type = Type::paragraph;
    b.text = std::move(text);
    return b;
}

Block Block::list(bool ordered, std::vector<std::string> items) {
    Block b;
    b.type = Type::list;
    b.ordered = ordered;
    b.items = std::move(items);
    return b;
}

Block Block::table(std::vector<std::string> header, std::vector<std::vector<std::string>> rows) {
    Block b;
    b.type = Type::table;
    b.header = std::move(header);
    b.rows = std::move(rows);
    return b;
}

Block Block::image(std::string path, std::string alt) {
    Block b;
    b.type = Type::image;
    b.path = std::move(path);
    b.alt = std::move(alt);
    return b;
}

Block Block::code(std::string text) {
    Block b;
    b.type = Type::code;
    b.text = std::move(text);
    return b;
}

// Writes only the fields that belong to the type, so a paragraph has no "level" and an image no
// "text".
Json Block::to_json() const {
    Json j = {{"type", type_name(type)}};
    switch (type) {
        case Type::heading:
            j["level"] = level;
            j["text"] = text;
            break;
        case Type::paragraph:
        case Type::code: j["text"] = text; break;
        case Type::list:
            j["ordered"] = ordered;
            j["items"] = items;
            break;
        case Type::table:
            j["header"] = header;
            j["rows"] = rows;
            break;
        case Type::image:
            j["path"] = path;
            j["alt"] = alt;
            break;
    }
    return j;
}

Blocks content_to_blocks(const Artifact& artifact) {
    return artifact.format == "html" ? html_to_blocks(artifact.content) : markdown_to_blocks(artifact.content);
}

// Scans once from left to right, collecting plain text until a closed mark is found. What stands
// inside a mark is not scanned again, so marks do not nest and a segment is bold or italic, not
// both. "a **b** c" gives "a ", bold "b" and " c".
std::vector<Segment> inline_segments(std::string_view text) {
    std::vector<Segment> out;
    std::string plain;
    // Plain text gathered so far goes out before the marked piece, which keeps the segments in
    // text order.
    auto push = [&](std::string_view piece, bool bold, bool italic) {
        if (!plain.empty()) {
            out.push_back({plain, false, false});
            plain.clear();
        }
        out.push_back({std::string(piece), bold, italic});
    };
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '*') {
            // "**" text "**"
            if (i + 1 < text.size() && text[i + 1] == '*') {
                // The first asterisk after the opening pair must itself begin the closing pair. In
                // "**a*b**" it does not, so the first asterisk becomes text, the scan resumes at
                // the second, and "*a*" is read as italic: "*", italic "a", "b**".
                auto j = text.find('*', i + 2);
                if (j != std::string_view::npos && j > i + 2 && j + 1 < text.size() && text[j + 1] == '*' &&
                    tight(text.substr(i + 2, j - i - 2))) {
                    push(text.substr(i + 2, j - i - 2), true, false);
                    i = j + 2;
                    continue;
                }
            } else {
                // "*" text "*"
                auto j = text.find('*', i + 1);
                // In "2 * 3 * 4" the text between the asterisks is " 3 ", which is not tight, so
                // both stay text.
                if (j != std::string_view::npos && j > i + 1 && tight(text.substr(i + 1, j - i - 1))) {
                    push(text.substr(i + 1, j - i - 1), false, true);
                    i = j + 1;
                    continue;
                }
            }
        }
        // Advances by a single character even after a failed "**", so that the second asterisk
        // gets its own try as an italic mark.
        plain.push_back(text[i]);
        ++i;
    }
    if (!plain.empty()) out.push_back({plain, false, false});
    return out;
}

std::string strip_marks(std::string_view text) {
    std::string out;
    for (const auto& s : inline_segments(text)) out += s.text;
    return out;
}

std::string value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    if (value.is_boolean()) return value.get<bool>() ? "oui" : "non";
    if (value.is_number()) return value.dump();
    if (value.is_array()) {
        std::string out;
        for (const auto& v : value) {
            // The separator depends on the text so far, not on the position: [null, "a"] gives
            // "a", while ["a", null] gives "a, ".
            if (!out.empty()) out += ", ";
            out += value_text(v);
        }
        return out;
    }
    return dump_json(value, -1);
}

// The first row decides how the rest are read. With an object there, its keys fix the columns: a
// key that only a later row has is dropped, and a missing one gives an empty cell.
// [{"a":1},{"a":2,"b":3}] becomes the rows "a", "1", "2".
std::vector<std::vector<std::string>> table_rows_of(const Json& rows) {
    std::vector<std::vector<std::string>> out;
    if (!rows.is_array() || rows.empty()) return out;
    if (rows.front().is_object()) {
        std::vector<std::string> keys;
        for (auto it = rows.front().begin(); it != rows.front().end(); ++it) keys.push_back(it.key());
        out.push_back(keys);
        for (const auto& row : rows) {
            std::vector<std::string> cells;
            for (const auto& k : keys)
                cells.push_back(row.is_object() && row.contains(k) ? value_text(row[k]) : std::string());
            out.push_back(std::move(cells));
        }
        return out;
    }
    // Rows keep their own lengths here, and a value that is not a list becomes a row of one cell.
    for (const auto& row : rows) {
        std::vector<std::string> cells;
        if (row.is_array())
            for (const auto& v : row) cells.push_back(value_text(v));
        else
            cells.push_back(value_text(row));
        out.push_back(std::move(cells));
    }
    return out;
}

std::string render_table_html(const Json& rows) {
    auto cells = table_rows_of(rows);
    // Must stay the same test as in table_rows_of: it tells whether the first row of cells holds
    // keys or data.
    const bool has_header = rows.is_array() && !rows.empty() && rows.front().is_object();
    if (!has_header) return table_html(nullptr, cells, false);
    // Copied before the erase, which would otherwise destroy the row the header is taken from.
    std::vector<std::string> header = cells.front();
    cells.erase(cells.begin());
    return table_html(&header, cells, false);
}

std::string blocks_to_html(const Blocks& blocks) {
    std::string out;
    bool first = true;
    for (const auto& b : blocks) {
        if (!first) out += '\n';
        first = false;
        switch (b.type) {
            case Block::Type::heading: {
                // HTML has h1 to h6 only, so level 0 becomes h1 and level 9 becomes h6.
                const std::string h = std::to_string(std::clamp(b.level, 1, 6));
                out += "<h" + h + ">" + inline_html(b.text) + "</h" + h + ">";
                break;
            }
            case Block::Type::paragraph: out += "<p>" + inline_html(b.text) + "</p>"; break;
            case Block::Type::list: {
                const char* tag = b.ordered ? "ol" : "ul";
                out += std::string("<") + tag + ">";
                for (const auto& item : b.items) out += "<li>" + inline_html(item) + "</li>";
                out += std::string("</") + tag + ">";
                break;
            }
            case Block::Type::table: {
                std::vector<std::vector<std::string>> rows;
                if (!b.header.empty()) rows.push_back(b.header);
                rows.insert(rows.end(), b.rows.begin(), b.rows.end());
                // The header was put in as the first row and is written with td like the others,
                // hence the null header; marks are on because block cells may carry them.
                out += table_html(nullptr, rows, true);
                break;
            }
            case Block::Type::image:
                out += "<img src=\"" + html_escape(b.path, QuoteEntities::named) + "\" alt=\"" +
                       html_escape(b.alt, QuoteEntities::named) + "\" />";
                break;
            case Block::Type::code:
                out += "<pre><code>" + html_escape(b.text, QuoteEntities::named) + "</code></pre>";
                break;
        }
    }
    return out;
}

}  // namespace orbelo::documents
