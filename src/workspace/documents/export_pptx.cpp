// PowerPoint export: one slide per section (a level 1 or 2 heading opens one), each on the
// blank layout with a title box and a body box; tables and pictures at fixed places.
#include <algorithm>

#include "base/log.hpp"
#include "workspace/documents/exporters.hpp"
#include "workspace/documents/ooxml/pptx.hpp"

namespace orbelo::documents {

namespace {

constexpr long long IN = ooxml::EMU_PER_INCH;
constexpr std::size_t BLANK_LAYOUT = 6;  // the seventh
const ooxml::Rect TITLE_BOX{IN / 2, 3 * IN / 10, 9 * IN, IN};
const ooxml::Rect BODY_BOX{6 * IN / 10, 14 * IN / 10, 88 * IN / 10, 55 * IN / 10};
const ooxml::Rect TABLE_AT{6 * IN / 10, 4 * IN, 85 * IN / 10, 0};
constexpr long long TABLE_ROW = 4 * IN / 10;
constexpr long long PICTURE_X = 5 * IN, PICTURE_Y = 16 * IN / 10, PICTURE_W = 4 * IN;
constexpr int TITLE_PT = 30;
constexpr int CODE_PT = 12;

auto logger() { return get_logger("artifacts"); }

struct Section {
    std::string title;
    Blocks content;
};

std::vector<Section> sections_of(const std::string& first_title, const Blocks& blocks) {
    std::vector<Section> kept;
    Section current{first_title, {}};
    for (const auto& b : blocks) {
        if (b.type == Block::Type::heading && (b.level == 1 || b.level == 2)) {
            std::string title = b.text.empty() ? current.title : b.text;
            if (!current.content.empty() || !kept.empty()) kept.push_back(std::move(current));
            current = Section{std::move(title), {}};
        } else {
            current.content.push_back(b);
        }
    }
    kept.push_back(std::move(current));
    return kept;
}

class Body {
public:
    Body(pugi::xml_node shape) : shape_(shape) {}
    // The box's first paragraph first, then a new one each time.
    pugi::xml_node next() {
        if (first_) {
            first_ = false;
            return ooxml::Pptx::first_paragraph(shape_);
        }
        return ooxml::Pptx::add_paragraph(shape_);
    }

private:
    pugi::xml_node shape_;
    bool first_ = true;
};

void add_marked(pugi::xml_node p, const std::string& text, bool bold_all) {
    for (const auto& s : inline_segments(text)) {
        ooxml::TextFormat f;
        f.bold = s.bold || bold_all;
        f.italic = s.italic;
        ooxml::Pptx::add_run(p, s.text, f);
    }
}

void add_table(ooxml::Pptx& deck, std::size_t slide, const Block& b) {
    std::vector<std::vector<std::string>> rows;
    if (!b.header.empty()) rows.push_back(b.header);
    rows.insert(rows.end(), b.rows.begin(), b.rows.end());
    std::size_t columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    if (rows.empty() || columns == 0) {
        logger()->warn("export pptx: tableau vide ignoré");
        return;
    }
    auto table = deck.add_table(slide, TABLE_AT, rows.size(), columns, TABLE_ROW);
    for (auto& r : rows)
        for (auto& cell : r) cell = strip_marks(cell);
    ooxml::Pptx::set_cell_texts(table, rows);
}

}  // namespace

std::string export_pptx(const Artifact& artifact, const std::optional<Blocks>& given, const ImageAccess& images) {
    const Blocks blocks = given ? *given : content_to_blocks(artifact);
    ooxml::Pptx deck = ooxml::Pptx::blank();
    for (const auto& section : sections_of(artifact.title.empty() ? "Document" : artifact.title, blocks)) {
        const std::size_t slide = deck.add_slide(BLANK_LAYOUT);
        auto title = deck.add_title(slide, TITLE_BOX);
        ooxml::TextFormat tf;
        tf.bold = true;
        tf.size_pt = TITLE_PT;
        ooxml::Pptx::add_run(ooxml::Pptx::first_paragraph(title), section.title, tf);
        Body body(deck.add_textbox(slide, BODY_BOX, true));
        for (const auto& b : section.content) {
            switch (b.type) {
                case Block::Type::heading:
                case Block::Type::paragraph: add_marked(body.next(), b.text, b.type == Block::Type::heading); break;
                case Block::Type::list:
                    for (const auto& item : b.items) {
                        auto p = body.next();
                        ooxml::Pptx::add_run(p, "• ");
                        add_marked(p, item, false);
                    }
                    break;
                case Block::Type::code: {
                    // Code keeps its lines, in a fixed-width font.
                    ooxml::TextFormat cf;
                    cf.font = "Courier New";
                    cf.size_pt = CODE_PT;
                    ooxml::Pptx::add_run(body.next(), b.text, cf);
                    break;
                }
                case Block::Type::table: add_table(deck, slide, b); break;
                case Block::Type::image: {
                    auto bytes = read_block_image(b.path, images);
                    auto picture = bytes ? prepare_picture(std::move(*bytes)) : std::nullopt;
                    if (!picture) {
                        logger()->warn("export pptx: image ignorée ({})", b.path.substr(0, 80));
                        break;
                    }
                    if (auto added = deck.add_picture(slide, *picture, PICTURE_X, PICTURE_Y, PICTURE_W); !added)
                        logger()->warn("export pptx: image refusée: {}", added.error().message);
                    break;
                }
            }
        }
    }
    auto bytes = deck.save();
    if (!bytes) throw ExportError("PowerPoint indisponible: " + bytes.error().message);
    return std::move(*bytes);
}

}  // namespace orbelo::documents
