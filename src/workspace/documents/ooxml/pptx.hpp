#pragma once
// A PowerPoint presentation (PresentationML) opened from bytes or made from the default blank
// presentation (4:3, one master, seven layouts, the seventh blank): slides and their shapes,
// text frames, tables and pictures, and saving to bytes.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "base/error.hpp"
#include "workspace/documents/ooxml/package.hpp"

namespace orbelo::documents::ooxml {

struct Rect {
    long long x = 0, y = 0, cx = 0, cy = 0;  // EMU
};

struct TextFormat {
    bool bold = false;
    bool italic = false;
    int size_pt = 0;   // 0: the frame's
    std::string font;  // empty: the frame's
};

class Pptx {
public:
    // Errors (parse): not a package, no presentation, a listed slide missing or invalid.
    static Result<Pptx> open(std::string_view bytes, const UnpackLimits& limits = UPLOAD_LIMITS);
    static Pptx blank();
    Result<std::string> save();

    std::size_t slide_count() const { return slides_.size(); }
    // The shapes of a slide's tree, in order (groups are one shape).
    std::vector<pugi::xml_node> shapes(std::size_t slide) const;

    static bool has_text_frame(const pugi::xml_node& shape);
    // The frame's paragraphs (a:p), in order.
    static std::vector<pugi::xml_node> paragraphs(const pugi::xml_node& shape);
    // A paragraph's runs' and fields' texts joined, line breaks as "\n".
    static std::string paragraph_text(const pugi::xml_node& paragraph);
    // The frame's paragraphs' texts.
    static std::vector<std::string> paragraph_texts(const pugi::xml_node& shape);
    // The paragraphs joined by line feeds.
    static std::string frame_text(const pugi::xml_node& shape);
    // The frame's paragraphs rebuilt from the text, one per line; runs take the frame's defaults.
    static void set_frame_text(pugi::xml_node shape, const std::string& text);
    // Replaces spans of the paragraph's text (byte offsets into paragraph_text) where they are:
    // each new text goes into the run in which its span begins, in that run's properties (its
    // size, weight, hyperlink), and the runs the span covers lose the covered text; every other
    // run keeps its text and properties. Line feeds of a new text become line breaks.
    static void replace_text(pugi::xml_node paragraph, const std::vector<TextEdit>& edits);
    // The shape's own position and size, when it has them.
    static std::optional<Rect> position(const pugi::xml_node& shape);
    static bool has_table(const pugi::xml_node& shape);
    // The table's rows of cell texts.
    static std::vector<std::vector<std::string>> table_cells(const pugi::xml_node& shape);

    // A new slide on the layout of that index in the first master's list; its index.
    std::size_t add_slide(std::size_t layout_index);
    // A text box holding one empty paragraph.
    pugi::xml_node add_textbox(std::size_t slide, const Rect& at, bool word_wrap = true);
    // The slide's title: a title placeholder at its own place, so that readers, the outline
    // and screen readers know it as the title.
    pugi::xml_node add_title(std::size_t slide, const Rect& at);
    static pugi::xml_node first_paragraph(pugi::xml_node shape);
    static pugi::xml_node add_paragraph(pugi::xml_node shape);
    static void add_run(pugi::xml_node paragraph, const std::string& text, const TextFormat& format = {});
    // A table of rows x columns, `row_height` EMU per row, every cell empty.
    pugi::xml_node add_table(std::size_t slide, const Rect& at, std::size_t rows, std::size_t columns,
                             long long row_height);
    static void set_cell_text(pugi::xml_node table_shape, std::size_t row, std::size_t column, const std::string& text);
    // Every cell's text from rows of texts, in one walk of the table (rows and cells beyond the
    // table's are dropped).
    static void set_cell_texts(pugi::xml_node table_shape, const std::vector<std::vector<std::string>>& rows);
    // A picture at (x, y), `width` EMU wide, height in proportion.
    Status add_picture(std::size_t slide, const Picture& picture, long long x, long long y, long long width);

private:
    struct Slide {
        std::string part;
        std::unique_ptr<std::string> source;  // the part's bytes, parsed in place
        pugi::xml_document xml;
        Relationships rels;
        unsigned next_id = 2;
    };
    Pptx() = default;
    Status load();
    pugi::xml_node tree(std::size_t slide) const;
    unsigned take_id(std::size_t slide) { return slides_[slide]->next_id++; }

    Package package_;
    std::string presentation_part_;
    pugi::xml_document presentation_;
    Relationships presentation_rels_;
    std::vector<std::unique_ptr<Slide>> slides_;
    std::vector<std::string> layouts_;  // layout parts of the first master, in order
    unsigned next_slide_id_ = 256;      // the next free id of the slide list
};

Package blank_pptx_package();

}  // namespace orbelo::documents::ooxml
