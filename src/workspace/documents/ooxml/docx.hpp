#pragma once
// A Word document (WordprocessingML) opened from bytes or made from the default blank document:
// the body's paragraphs, runs and tables, the named styles, pictures, and saving to bytes.
// Element names use the usual prefixes (w, r, wp, a, pic); a document whose main namespace is
// bound to another prefix is refused when opened.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/error.hpp"
#include "workspace/documents/ooxml/package.hpp"

namespace orbelo::documents::ooxml {

struct RunFormat {
    bool bold = false;
    bool italic = false;
    std::string font;     // empty: the style's
    int half_points = 0;  // 0: the style's
};

class Docx {
public:
    // Errors (parse): not a package, no main document, invalid XML.
    static Result<Docx> open(std::string_view bytes, const UnpackLimits& limits = UPLOAD_LIMITS);
    // The default blank document: A4, named styles (Title, Heading 1 to 4, List Bullet, List
    // Number, Table Grid) and their numbering.
    static Docx blank();
    Result<std::string> save();

    // Paragraphs and tables that are direct children of the body, in order.
    std::vector<pugi::xml_node> body_paragraphs() const;
    std::vector<pugi::xml_node> body_tables() const;
    // The root elements (w:hdr, w:ftr) of the document's headers and footers, in the order its
    // relationships list them; their paragraphs and tables are edited like the body's.
    std::vector<pugi::xml_node> headers_footers() const;
    // Paragraphs and tables that are direct children of a body, header, footer or cell.
    static std::vector<pugi::xml_node> child_paragraphs(const pugi::xml_node& container);
    static std::vector<pugi::xml_node> child_tables(const pugi::xml_node& container);
    static std::vector<pugi::xml_node> table_rows(const pugi::xml_node& table);
    static std::vector<pugi::xml_node> row_cells(const pugi::xml_node& row);
    static std::vector<pugi::xml_node> cell_paragraphs(const pugi::xml_node& cell);
    // A cell's paragraphs' texts joined by line feeds.
    static std::string cell_text(const pugi::xml_node& cell);

    // The runs of a paragraph, those inside hyperlinks, insertions and content controls included.
    static std::vector<pugi::xml_node> runs(const pugi::xml_node& paragraph);
    // Text of a run: w:t as written, tabs as "\t", breaks as "\n".
    static std::string run_text(const pugi::xml_node& run);
    static std::string paragraph_text(const pugi::xml_node& paragraph);
    // The first run receives the whole text and the others are emptied; without runs, one is added.
    static void set_paragraph_text(pugi::xml_node paragraph, const std::string& text);
    // A span of the paragraph's text (byte offsets into paragraph_text) and its new text.
    using TextEdit = ooxml::TextEdit;
    // Replaces spans of the paragraph's text where they are: each new text goes into the run in
    // which its span begins, in that run's format, and the runs the span covers lose the covered
    // text; every other run keeps its text, where it is (in a hyperlink, a tracked insertion, a
    // field). Edits are in order and do not overlap.
    static void replace_text(pugi::xml_node paragraph, const std::vector<TextEdit>& edits);

    // The display name of a paragraph's style ("Heading 1", "Title", "Normal").
    std::string style_name(const pugi::xml_node& paragraph) const;
    // The id of the style of that display name (any letter case), if the document has it.
    std::optional<std::string> style_id(const std::string& name) const;

    // A paragraph at the end of the body, in the named style when the document has it.
    pugi::xml_node add_paragraph(const std::string& style = {});
    // A run at the end of a paragraph; line feeds become line breaks.
    pugi::xml_node add_run(pugi::xml_node paragraph, const std::string& text, const RunFormat& format = {});
    // A new numbering instance of the numbering the named style uses, starting again at 1;
    // nothing when the style has no numbering.
    std::optional<int> restart_numbering(const std::string& style);
    // The numbering instance the named style uses, if any.
    std::optional<int> style_numbering(const std::string& style) const;
    static void set_numbering(pugi::xml_node paragraph, int num_id, int level = 0);

    // A table of rows x columns at the end of the body (or right after `after` when given), in
    // the named table style when the document has it; every cell holds one empty paragraph.
    pugi::xml_node add_table(std::size_t rows, std::size_t columns, const std::string& style = {},
                             pugi::xml_node after = {});
    static pugi::xml_node cell(const pugi::xml_node& table, std::size_t row, std::size_t column);
    // The first paragraph of every cell, row by row, in one walk of the table (a cell without
    // one gets it): for filling a whole table without looking each cell up.
    static std::vector<std::vector<pugi::xml_node>> cell_grid(const pugi::xml_node& table);

    // A picture `width_emu` wide (height in proportion) in a new run at the end of the paragraph
    // (of the body, a header or a footer).
    Status add_picture(pugi::xml_node paragraph, const Picture& picture, long long width_emu);

private:
    // A header or footer part.
    struct Story {
        std::string part;
        pugi::xml_document xml;
        Relationships rels;
        bool rels_changed = false;
    };
    Docx() = default;
    Status load();
    pugi::xml_node body() const;
    // Where new paragraphs and tables go: before the body's closing section properties.
    pugi::xml_node append_to_body(const char* name);
    // Styles by lower-case display name and by id, read once (the styles never change here).
    void index_styles() const;

    Package package_;
    std::string document_part_;
    std::string styles_part_;
    std::string numbering_part_;
    std::unique_ptr<std::string> document_source_;  // the main part's bytes, parsed in place
    pugi::xml_document document_;
    pugi::xml_document styles_;
    pugi::xml_document numbering_;
    Relationships document_rels_;
    std::vector<std::unique_ptr<Story>> stories_;
    unsigned next_drawing_id_ = 1;
    bool numbering_changed_ = false;
    int max_num_id_ = -1;  // the highest numbering instance id, once known
    mutable bool styles_indexed_ = false;
    mutable std::map<std::string, std::string> style_ids_;       // lower-case name -> id
    mutable std::map<std::string, pugi::xml_node> style_nodes_;  // id -> style element
    mutable std::string default_paragraph_style_;                // display name, empty when none
};

// The parts of the default blank document.
Package blank_docx_package();

}  // namespace orbelo::documents::ooxml
