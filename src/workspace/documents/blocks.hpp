#pragma once
// The block model every export is written from: a short list of headings, paragraphs, flat
// lists, tables, images and code, parsed from an artifact's Markdown or HTML. Texts may carry
// two inline marks: "**bold**" and "*italic*".
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "workspace/documents/records.hpp"

namespace orbelo::documents {

struct Block {
    enum class Type { heading, paragraph, list, table, image, code };
    Type type = Type::paragraph;
    int level = 1;                               // heading
    std::string text;                            // heading, paragraph, code
    bool ordered = false;                        // list
    std::vector<std::string> items;              // list
    std::vector<std::string> header;             // table
    std::vector<std::vector<std::string>> rows;  // table
    std::string path;                            // image: a file path or a data address
    std::string alt;                             // image

    static Block heading(int level, std::string text);
    static Block paragraph(std::string text);
    static Block list(bool ordered, std::vector<std::string> items);
    static Block table(std::vector<std::string> header, std::vector<std::vector<std::string>> rows);
    static Block image(std::string path, std::string alt);
    static Block code(std::string text);

    Json to_json() const;
    bool operator==(const Block&) const = default;
};
using Blocks = std::vector<Block>;

Blocks markdown_to_blocks(std::string_view text);
Blocks html_to_blocks(std::string_view html);
// html_to_blocks for an HTML artifact, markdown_to_blocks otherwise.
Blocks content_to_blocks(const Artifact& artifact);

// Pieces of a text between its inline marks. A mark only counts when it is closed, with text
// that neither begins nor ends with white space between the two; any other asterisk is text.
struct Segment {
    std::string text;
    bool bold = false;
    bool italic = false;
    bool operator==(const Segment&) const = default;
};
std::vector<Segment> inline_segments(std::string_view text);
// The text with its marks taken out (every other asterisk kept).
std::string strip_marks(std::string_view text);

// One HTML fragment per block, joined by line feeds; texts escaped, marks as strong and em.
std::string blocks_to_html(const Blocks& blocks);
// One table: rows of objects (keys as header), lists, or single values.
std::string render_table_html(const Json& rows);
// The rows of a table value as text cells: with object rows, the first object's keys first.
std::vector<std::vector<std::string>> table_rows_of(const Json& rows);
// The text form of a fill or cell value: text as it is, numbers in decimal, booleans "oui" or
// "non", null empty, lists joined by ", ", objects as JSON.
std::string value_text(const Json& value);

}  // namespace orbelo::documents
