// PowerPoint export: one slide per section (a level 1 or 2 heading opens one), each on the
// blank layout with a title box and a body box, and more slides of the section while its text
// overflows the box; tables and pictures at fixed places.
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

// One run of a paragraph: its text and format.
struct Run {
    std::string text;
    ooxml::TextFormat format;
};

// What a body box holds, estimated from its font size: a generous average advance of a
// character (Calibri's is under half its size, Courier New's 0.6) and single line spacing. The
// box's insets are PowerPoint's defaults (0.1 in left and right, 0.05 in top and bottom).
constexpr double CHAR_ADVANCE_EM = 0.6;
constexpr double LINE_SPACING = 1.2;
constexpr int BODY_PT = 18;  // the blank presentation's text size
constexpr double EMU_PER_PT = 12700;
const double BODY_WIDTH_PT = static_cast<double>(BODY_BOX.cx - 2 * IN / 10) / EMU_PER_PT;
const double BODY_HEIGHT_PT = static_cast<double>(BODY_BOX.cy - IN / 10) / EMU_PER_PT;

std::size_t columns_at(int size_pt) {
    return std::max<std::size_t>(1, static_cast<std::size_t>(BODY_WIDTH_PT / (size_pt * CHAR_ADVANCE_EM)));
}

bool is_line_feed(char c) { return c == '\n' || c == '\v' || c == '\f'; }

// Byte offsets where each line of the text begins once wrapped at `columns` characters: after a
// line feed, else after the last space of a full line, else (a word longer than a line) inside
// it, never inside a character. Spaces at the end of a line hang past it, as in PowerPoint.
std::vector<std::size_t> line_starts(std::string_view text, std::size_t columns) {
    std::vector<std::size_t> starts{0};
    std::size_t column = 0;
    std::size_t after_space = 0, column_after_space = 0;  // where the last space of the line ends
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        std::size_t length = 1;
        while (i + length < text.size() && (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80) ++length;
        if (is_line_feed(c)) {
            starts.push_back(i + 1);
            column = 0;
            after_space = 0;
        } else if (c == ' ' || c == '\t') {
            ++column;
            after_space = i + 1;
            column_after_space = column;
        } else {
            if (column >= columns) {
                if (after_space > starts.back()) {
                    starts.push_back(after_space);
                    column -= column_after_space;
                } else {
                    starts.push_back(i);
                    column = 0;
                }
                after_space = 0;
            }
            ++column;
        }
        i += length;
    }
    return starts;
}

// The slides of the export: a section's title and body box, and more slides of the same
// title, marked as its continuation, when its text fills the box.
class Slides {
public:
    explicit Slides(ooxml::Pptx& deck) : deck_(deck) {}

    void begin(const std::string& title) {
        title_ = title;
        open(title);
    }

    // A paragraph of runs in text of that size, continued on further slides where the box is full.
    void paragraph(const std::vector<Run>& runs, int size_pt) {
        std::string flat;
        for (const auto& r : runs) flat += r.text;
        const auto starts = line_starts(flat, columns_at(size_pt));
        const double line_pt = size_pt * LINE_SPACING;
        for (std::size_t line = 0;;) {
            std::size_t fit = static_cast<std::size_t>(room_pt_ / line_pt);
            if (fit == 0 && written_) {
                open(title_ + " (suite)");
                fit = static_cast<std::size_t>(room_pt_ / line_pt);
            }
            const std::size_t take = std::min(std::max<std::size_t>(fit, 1), starts.size() - line);
            const bool last = line + take == starts.size();
            std::size_t end = last ? flat.size() : starts[line + take];
            // The line feed that ends a slide's share is the slide's end.
            if (!last && end > starts[line] && is_line_feed(flat[end - 1])) --end;
            write(runs, starts[line], end);
            room_pt_ -= static_cast<double>(take) * line_pt;
            line += take;
            if (last) return;
            open(title_ + " (suite)");
        }
    }

    std::size_t slide() const { return slide_; }

private:
    void open(const std::string& title) {
        slide_ = deck_.add_slide(BLANK_LAYOUT);
        auto box = deck_.add_title(slide_, TITLE_BOX);
        ooxml::TextFormat tf;
        tf.bold = true;
        tf.size_pt = TITLE_PT;
        ooxml::Pptx::add_run(ooxml::Pptx::first_paragraph(box), title, tf);
        body_ = deck_.add_textbox(slide_, BODY_BOX, true);
        room_pt_ = BODY_HEIGHT_PT;
        written_ = false;
    }

    // The bytes [begin, end) of the runs' joined text as one paragraph of the body: the box's
    // first paragraph first, then a new one each time.
    void write(const std::vector<Run>& runs, std::size_t begin, std::size_t end) {
        auto p = written_ ? ooxml::Pptx::add_paragraph(body_) : ooxml::Pptx::first_paragraph(body_);
        written_ = true;
        std::size_t at = 0;
        for (const auto& r : runs) {
            const std::size_t from = std::max(begin, at), to = std::min(end, at + r.text.size());
            if (from < to) ooxml::Pptx::add_run(p, r.text.substr(from - at, to - from), r.format);
            at += r.text.size();
        }
    }

    ooxml::Pptx& deck_;
    std::string title_;
    std::size_t slide_ = 0;
    pugi::xml_node body_;
    double room_pt_ = 0;
    bool written_ = false;
};

void add_marked(std::vector<Run>& runs, const std::string& text, bool bold_all) {
    for (auto& s : inline_segments(text)) {
        ooxml::TextFormat f;
        f.bold = s.bold || bold_all;
        f.italic = s.italic;
        runs.push_back({std::move(s.text), f});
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
    Slides slides(deck);
    for (const auto& section : sections_of(artifact.title.empty() ? "Document" : artifact.title, blocks)) {
        slides.begin(section.title);
        for (const auto& b : section.content) {
            switch (b.type) {
                case Block::Type::heading:
                case Block::Type::paragraph: {
                    std::vector<Run> runs;
                    add_marked(runs, b.text, b.type == Block::Type::heading);
                    slides.paragraph(runs, BODY_PT);
                    break;
                }
                case Block::Type::list:
                    for (const auto& item : b.items) {
                        std::vector<Run> runs{{"• ", {}}};
                        add_marked(runs, item, false);
                        slides.paragraph(runs, BODY_PT);
                    }
                    break;
                case Block::Type::code: {
                    // Code keeps its lines, in a fixed-width font.
                    ooxml::TextFormat cf;
                    cf.font = "Courier New";
                    cf.size_pt = CODE_PT;
                    slides.paragraph({{b.text, cf}}, CODE_PT);
                    break;
                }
                case Block::Type::table: add_table(deck, slides.slide(), b); break;
                case Block::Type::image: {
                    auto bytes = read_block_image(b.path, images);
                    auto picture = bytes ? prepare_picture(std::move(*bytes)) : std::nullopt;
                    if (!picture) {
                        logger()->warn("export pptx: image ignorée ({})", b.path.substr(0, 80));
                        break;
                    }
                    if (auto added = deck.add_picture(slides.slide(), *picture, PICTURE_X, PICTURE_Y, PICTURE_W);
                        !added)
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
