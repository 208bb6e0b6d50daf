// Word export: the default blank document filled block by block in its named styles.
#include <algorithm>

#include "base/log.hpp"
#include "workspace/documents/exporters.hpp"
#include "workspace/documents/ooxml/docx.hpp"

namespace orbelo::documents {

namespace {

// Multiplied before the division, as 55 / 10 alone would give 5 in whole numbers. With 914400 EMU
// to the inch the result is 5029200.
constexpr long long PICTURE_WIDTH = 55 * ooxml::EMU_PER_INCH / 10;  // 5.5 in
constexpr int CODE_HALF_POINTS = 18;                                // 9 pt

auto logger() { return get_logger("artifacts"); }

// One run per segment, since Word holds bold and italic on the run, not on a part of its text.
void add_marked_text(ooxml::Docx& doc, pugi::xml_node p, const std::string& text) {
    for (const auto& s : inline_segments(text)) {
        ooxml::RunFormat f;
        f.bold = s.bold;
        f.italic = s.italic;
        doc.add_run(p, s.text, f);
    }
}

// Word tables are laid out as a grid, so the widest row sets the number of columns and shorter
// rows leave their last cells empty. With neither header nor rows nothing is added.
void add_table(ooxml::Docx& doc, const Block& b) {
    std::vector<std::vector<std::string>> rows;
    if (!b.header.empty()) rows.push_back(b.header);
    rows.insert(rows.end(), b.rows.begin(), b.rows.end());
    if (rows.empty()) return;
    std::size_t columns = 1;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    auto table = doc.add_table(rows.size(), columns, "Table Grid");
    const auto grid = ooxml::Docx::cell_grid(table);
    // Bounded by both the grid and the data, so that neither a short row nor a short grid is read
    // past its end.
    for (std::size_t r = 0; r < rows.size() && r < grid.size(); ++r)
        for (std::size_t c = 0; c < std::min(grid[r].size(), rows[r].size()); ++c)
            add_marked_text(doc, grid[r][c], rows[r][c]);
}

}  // namespace

// Blocks handed in take the place of parsing the artifact. A picture that cannot be used is logged
// and left out, while a failed save throws, as there is then no file to return.
std::string export_docx(const Artifact& artifact, const std::optional<Blocks>& given, const ImageAccess& images) {
    const Blocks blocks = given ? *given : content_to_blocks(artifact);
    ooxml::Docx doc = ooxml::Docx::blank();
    if (!artifact.title.empty()) doc.add_run(doc.add_paragraph("Title"), artifact.title);
    for (const auto& b : blocks) {
        switch (b.type) {
            case Block::Type::heading: {
                // Deeper headings share the last style used here: level 6 is set in "Heading 4".
                const int level = std::clamp(b.level, 1, 4);
                add_marked_text(doc, doc.add_paragraph("Heading " + std::to_string(level)), b.text);
                break;
            }
            case Block::Type::paragraph: add_marked_text(doc, doc.add_paragraph(), b.text); break;
            case Block::Type::list: {
                const std::string style = b.ordered ? "List Number" : "List Bullet";
                // Each ordered list counts from 1 again. The numbering is also written on each
                // paragraph, for readers that do not follow it through the style.
                std::optional<int> num = b.ordered ? doc.restart_numbering(style) : doc.style_numbering(style);
                for (const auto& item : b.items) {
                    auto p = doc.add_paragraph(style);
                    // Without a number the paragraph relies on its style alone.
                    if (num) ooxml::Docx::set_numbering(p, *num);
                    add_marked_text(doc, p, item);
                }
                break;
            }
            case Block::Type::code: {
                ooxml::RunFormat f;
                f.font = "Courier New";
                f.half_points = CODE_HALF_POINTS;
                // Code goes in as one run without looking for marks, so its asterisks stay.
                doc.add_run(doc.add_paragraph(), b.text, f);
                break;
            }
            case Block::Type::table: add_table(doc, b); break;
            case Block::Type::image: {
                auto bytes = read_block_image(b.path, images);
                if (!bytes) {
                    // A path can be a whole data address; the cut to 80 bytes keeps the picture's
                    // data out of the log.
                    logger()->warn("export docx: image ignorée ({})", b.path.substr(0, 80));
                    break;
                }
                auto picture = prepare_picture(std::move(*bytes));
                if (!picture) {
                    logger()->warn("export docx: image illisible ({})", b.path.substr(0, 80));
                    break;
                }
                // The fixed width is passed for small and large pictures alike. A refusal costs
                // only this picture, and the loop goes on with the next block.
                if (auto added = doc.add_picture(doc.add_paragraph(), *picture, PICTURE_WIDTH); !added)
                    logger()->warn("export docx: image refusée: {}", added.error().message);
                break;
            }
        }
    }
    auto bytes = doc.save();
    if (!bytes) throw ExportError("Word indisponible: " + bytes.error().message);
    return std::move(*bytes);
}

}  // namespace orbelo::documents
