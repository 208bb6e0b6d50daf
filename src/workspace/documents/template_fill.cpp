/*
 * Fills the placeholders of HTML, Word and PowerPoint templates from a JSON object and uploaded
 * images, and reads Word and PowerPoint bytes back into content blocks. The HTML path makes one
 * replacement per key and hands it to fill_placeholders; the two Office paths share a FillIndex
 * and edit the opened document in place. There an uploaded image wins over a table, and a table
 * over plain text. A template that cannot be opened or saved throws ExportError, while an unusable
 * image is logged and the fill goes on. The block readers log a warning and return no blocks when
 * opening fails.
 */
#include "workspace/documents/template_fill.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/crypto.hpp"
#include "workspace/documents/exporters.hpp"
#include "workspace/documents/images.hpp"
#include "workspace/documents/ooxml/docx.hpp"
#include "workspace/documents/ooxml/pptx.hpp"
#include "workspace/documents/placeholders.hpp"

namespace orbelo::documents {

namespace {

constexpr long long IN = ooxml::EMU_PER_INCH;
constexpr long long DOCX_PICTURE_WIDTH = 4 * IN;
// 0.4 inch. Multiplying before dividing keeps the integer arithmetic from dropping the fraction: 4
// / 10 on its own would be 0.
constexpr long long SLIDE_ROW_HEIGHT = 4 * IN / 10;
// Where a picture or table goes when the shape gives no position of its own: 0.6 inch from the
// left, 1.5 inches down, 8.8 inches wide.
const ooxml::Rect DEFAULT_SHAPE{6 * IN / 10, 3 * IN / 2, 88 * IN / 10, 0};

auto logger() { return get_logger("artifacts"); }

// Together with std::equal_to<>, is_transparent lets the maps below be searched with a
// string_view, without building a std::string for each lookup.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A key the template does not declare counts as text, so a list given under such a key is not laid
// out as a table.
std::string type_of(const PlaceholderTypes& types, const std::string& key) {
    auto it = types.find(key);
    return it == types.end() ? "text" : it->second;
}

// The fill data and images looked up by key, built once per fill: a text with many
// placeholders, or many texts, costs one lookup per placeholder found, not one scan per key.
class FillIndex {
public:
    // Keeps pointers into data and images, so both must outlive the index; the fill functions hold
    // the data in a local for that reason. Positions record the data's iteration order, which the
    // hash map itself loses. When two images share a key, emplace keeps the first.
    FillIndex(const Json& data, const FillImages& images, const PlaceholderTypes& types) {
        std::size_t position = 0;
        entries_.reserve(data.size());
        for (auto it = data.begin(); it != data.end(); ++it)
            entries_.emplace(it.key(), Entry{position++, &it.value(), type_of(types, it.key()) == "table", {}, false});
        for (std::size_t i = 0; i < images.size(); ++i) images_.emplace(images[i].key, &images[i]);
    }

    // The first uploaded image, in upload order, whose key's placeholder is among the matches.
    const UploadedImage* first_image(const std::vector<PlaceholderMatch>& matches) const {
        // The pointers lead into the one images list, so the lower address is the earlier upload.
        // With uploads logo then photo, the text "{{photo}} {{logo}}" gives logo.
        const UploadedImage* best = nullptr;
        for (const auto& m : matches) {
            auto it = images_.find(m.key);
            if (it != images_.end() && (!best || it->second < best)) best = it->second;
        }
        return best;
    }

    // The first table key, in the data's order, whose placeholder is among the matches.
    const Json* first_table(const std::vector<PlaceholderMatch>& matches) const {
        // Position in the data decides, not position in the text: with table keys at 2 and 5, the
        // one at 2 is returned even if its placeholder comes second.
        const Entry* best = nullptr;
        for (const auto& m : matches) {
            auto it = entries_.find(m.key);
            if (it != entries_.end() && it->second.table && (!best || it->second.position < best->position))
                best = &it->second;
        }
        return best ? best->value : nullptr;
    }

    // The text replacing a key's placeholder: the value's text, for a data key that is no table.
    const std::string* text(std::string_view key) {
        // A null result tells the caller to leave the placeholder as it stands. The text is made
        // at the first request and kept in the entry, so a key repeated across many paragraphs is
        // converted once. The pointer stays good because the map does not grow after construction.
        auto it = entries_.find(key);
        if (it == entries_.end() || it->second.table) return nullptr;
        Entry& e = it->second;
        if (!e.text_made) {
            e.text = value_text(*e.value);
            e.text_made = true;
        }
        return &e.text;
    }

private:
    // The value is borrowed from the fill data; text means nothing until text_made is set, since
    // an empty string is also a valid result.
    struct Entry {
        std::size_t position;
        const Json* value;
        bool table;
        std::string text;
        bool text_made;
    };
    std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> entries_;
    // The first upload of each key; upload order is the order in the list.
    std::unordered_map<std::string, const UploadedImage*, TextHash, std::equal_to<>> images_;
};

// Rows of the same length (the longest), missing cells empty.
std::vector<std::vector<std::string>> square(std::vector<std::vector<std::string>> rows, std::size_t& columns) {
    // Rows of 3 and 1 cells give columns = 3, and the second row gains two empty cells. No rows,
    // or rows that are all empty, give columns = 0, which callers test before adding a table.
    columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    for (auto& r : rows) r.resize(columns);
    return rows;
}

// "Photo.JPG" gives "jpg", "a.tar.gz" gives "gz", and a name without a dot gives an empty string.
// The unsigned char parameter matters: std::tolower is undefined for negative values, which
// non-ASCII bytes can be.
std::string lower_extension(const std::string& name) {
    auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

}  // namespace

PlaceholderTypes placeholder_types(const Template& tmpl) {
    PlaceholderTypes out;
    for (const auto& p : tmpl.placeholders) out.emplace(p.key, p.type);
    return out;
}

// The subtype comes from the file name, not from the bytes. "jpg" becomes "jpeg", the registered
// MIME name, and an unknown or missing extension falls back to "png".
std::string image_data_address(const UploadedImage& image) {
    std::string ext = lower_extension(image.filename);
    std::string subtype = "png";
    if (ext == "jpg" || ext == "jpeg")
        subtype = "jpeg";
    else if (ext == "png" || ext == "gif" || ext == "webp")
        subtype = ext;
    return "data:image/" + subtype + ";base64," + base64_encode(image.bytes);
}

std::string apply_template_html(const Template& tmpl, const Json& data, const FillImages& images) {
    const PlaceholderTypes types = placeholder_types(tmpl);
    // Anything but an object is treated as no data. The lookup map below points into this copy, so
    // it has to live until fill_placeholders returns.
    const Json values = data.is_object() ? data : Json::object();
    std::unordered_map<std::string, const UploadedImage*, TextHash, std::equal_to<>> image_of;
    for (const auto& img : images) image_of.emplace(img.key, &img);
    std::unordered_map<std::string, const Json*, TextHash, std::equal_to<>> value_of;
    value_of.reserve(values.size());
    for (auto it = values.begin(); it != values.end(); ++it) value_of.emplace(it.key(), &it.value());

    // Every key of the template, the data or the images is replaced; each replacement is made
    // once, at its key's first placeholder.
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> made;
    made.reserve(values.size() + tmpl.placeholders.size());
    auto replacement = [&](std::string_view key) -> const std::string* {
        // References to unordered_map elements survive rehashing, so pointers handed out earlier
        // stay good as more replacements are added.
        if (auto it = made.find(key); it != made.end()) return &it->second;
        const std::string k(key);
        auto img = image_of.find(key);
        const UploadedImage* image = img == image_of.end() ? nullptr : img->second;
        auto val = value_of.find(key);
        const Json* value = val == value_of.end() ? nullptr : val->second;
        auto known = types.find(k);
        if (known == types.end() && !image && !value) return nullptr;  // a key nobody gave: kept
        // The declared type wins; otherwise an upload makes the key an image, and a plain value
        // makes it text. So an upload under a key declared as text is ignored here, and the data's
        // value is used.
        const std::string type = known != types.end() ? known->second : image ? "image" : "text";
        std::string out;
        // An image key without an upload falls through to its data value if it has one. A declared
        // key with neither ends as an empty string, so its placeholder disappears from the page.
        if (type == "image" && image) {
            out = "<img src=\"" + html_escape(image_data_address(*image), QuoteEntities::named) + "\" alt=\"" +
                  html_escape(k, QuoteEntities::named) + "\" />";
        } else if (type == "table") {
            out = render_table_html(value ? *value : Json::array());
        } else if (value) {
            out = html_escape(value_text(*value), QuoteEntities::named);
        }
        return &made.emplace(k, std::move(out)).first->second;
    };
    return fill_placeholders(tmpl.body, replacement);
}

// Unlike the HTML fill, a declared key with no value and no upload keeps its placeholder in the
// document.
std::string fill_docx_bytes(const std::string& bytes, const Json& data, const FillImages& images,
                            const PlaceholderTypes& types) {
    auto opened = ooxml::Docx::open(bytes);
    if (!opened) throw ExportError("Template .docx illisible: " + opened.error().message);
    ooxml::Docx& doc = *opened;
    const Json values = data.is_object() ? data : Json::object();
    FillIndex index(values, images, types);

    // The body, then every header and footer: each one's paragraphs, then its tables' cells'.
    std::vector<pugi::xml_node> paragraphs;
    auto add_cells = [&](const std::vector<pugi::xml_node>& tables) {
        for (const auto& t : tables)
            for (const auto& row : ooxml::Docx::table_rows(t))
                for (const auto& cell : ooxml::Docx::row_cells(row))
                    for (const auto& p : ooxml::Docx::cell_paragraphs(cell)) paragraphs.push_back(p);
    };
    // Every paragraph is gathered before the first edit, so the cells of tables added below are
    // not visited and a value that itself contains "{{x}}" is not filled a second time.
    paragraphs = doc.body_paragraphs();
    add_cells(doc.body_tables());
    for (const auto& story : doc.headers_footers()) {
        for (const auto& p : ooxml::Docx::child_paragraphs(story)) paragraphs.push_back(p);
        add_cells(ooxml::Docx::child_tables(story));
    }

    for (auto& p : paragraphs) {
        const std::string text = ooxml::Docx::paragraph_text(p);
        if (text.find("{{") == std::string::npos) continue;
        const auto matches = find_placeholders(text);
        // The picture takes over the whole paragraph: "Logo: {{logo}}" loses the word "Logo:" as
        // well. The text is cleared before decoding, so an unreadable image leaves an empty
        // paragraph and not a raw placeholder.
        if (const UploadedImage* img = index.first_image(matches)) {
            ooxml::Docx::set_paragraph_text(p, "");
            auto picture = prepare_picture(img->bytes);
            if (!picture) {
                logger()->warn("fill_docx: image '{}' illisible", img->key);
                continue;
            }
            if (auto added = doc.add_picture(p, *picture, DOCX_PICTURE_WIDTH); !added)
                logger()->warn("fill_docx: image '{}' refusée: {}", img->key, added.error().message);
            continue;
        }
        // The table's paragraph is emptied in the same way, and it stays empty when the value
        // yields no rows or no columns.
        if (const Json* table_value = index.first_table(matches)) {
            ooxml::Docx::set_paragraph_text(p, "");
            std::size_t columns = 0;
            auto rows = square(table_rows_of(*table_value), columns);
            if (rows.empty() || columns == 0) continue;
            auto table = doc.add_table(rows.size(), columns, "Table Grid", p);
            const auto grid = ooxml::Docx::cell_grid(table);
            for (std::size_t r = 0; r < rows.size() && r < grid.size(); ++r)
                for (std::size_t c = 0; c < columns && c < grid[r].size(); ++c)
                    if (!rows[r][c].empty()) doc.add_run(grid[r][c], rows[r][c]);
            // A table cell must end with a paragraph.
            if (std::string_view(p.parent().name()) == "w:tc") p.parent().insert_child_after("w:p", table);
            continue;
        }
        // Each placeholder replaced where it is: the rest of the paragraph keeps its runs.
        std::vector<ooxml::Docx::TextEdit> edits;
        for (const auto& m : matches)
            if (const std::string* value = index.text(m.key)) edits.push_back({m.begin, m.end, *value});
        // All edits go in one call because their offsets refer to the original text. In "{{a}}
        // {{b}}" the second placeholder begins at 6, but would begin at 2 once the first had
        // become "x".
        ooxml::Docx::replace_text(p, edits);
    }
    auto out = doc.save();
    if (!out) throw ExportError("Template .docx illisible: " + out.error().message);
    return std::move(*out);
}

std::string fill_pptx_bytes(const std::string& bytes, const Json& data, const FillImages& images,
                            const PlaceholderTypes& types) {
    auto opened = ooxml::Pptx::open(bytes);
    if (!opened) throw ExportError("Template .pptx illisible: " + opened.error().message);
    ooxml::Pptx& deck = *opened;
    const Json values = data.is_object() ? data : Json::object();
    FillIndex index(values, images, types);
    for (std::size_t s = 0; s < deck.slide_count(); ++s) {
        // Shapes added below are not visited.
        for (auto& shape : deck.shapes(s)) {
            if (!ooxml::Pptx::has_text_frame(shape)) continue;
            // Paragraph by paragraph, as Word's are: a placeholder never spans two.
            const auto paragraphs = ooxml::Pptx::paragraphs(shape);
            // Texts and found run parallel to paragraphs, so offsets stay relative to their own
            // paragraph; matches pools them all, since an image or a table replaces the text of
            // the whole shape.
            std::vector<std::string> texts;
            texts.reserve(paragraphs.size());
            bool braces = false;
            for (const auto& p : paragraphs) {
                texts.push_back(ooxml::Pptx::paragraph_text(p));
                braces = braces || texts.back().find("{{") != std::string::npos;
            }
            if (!braces) continue;
            std::vector<std::vector<PlaceholderMatch>> found;
            std::vector<PlaceholderMatch> matches;
            for (const auto& t : texts) {
                found.push_back(find_placeholders(t));
                matches.insert(matches.end(), found.back().begin(), found.back().end());
            }
            // The shape's own rectangle sets where the replacement goes. A picture takes its
            // corner and width, while a table receives the full rectangle and a fixed row height.
            ooxml::Rect at = DEFAULT_SHAPE;
            if (auto own = ooxml::Pptx::position(shape)) at = *own;
            if (const UploadedImage* img = index.first_image(matches)) {
                ooxml::Pptx::set_frame_text(shape, "");
                auto picture = prepare_picture(img->bytes);
                if (!picture) {
                    logger()->warn("fill_pptx: image '{}' illisible", img->key);
                    continue;
                }
                if (auto added = deck.add_picture(s, *picture, at.x, at.y, at.cx); !added)
                    logger()->warn("fill_pptx: image '{}' refusée: {}", img->key, added.error().message);
                continue;
            }
            if (const Json* table_value = index.first_table(matches)) {
                ooxml::Pptx::set_frame_text(shape, "");
                std::size_t columns = 0;
                auto rows = square(table_rows_of(*table_value), columns);
                if (rows.empty() || columns == 0) continue;
                auto table = deck.add_table(s, at, rows.size(), columns, SLIDE_ROW_HEIGHT);
                ooxml::Pptx::set_cell_texts(table, rows);
                continue;
            }
            // Each placeholder replaced where it is: every other run keeps its text, size,
            // weight and hyperlink.
            for (std::size_t p = 0; p < paragraphs.size(); ++p) {
                // Reached when no image or table applied, so the shape's text is unchanged and the
                // offsets in found[p] still hold.
                std::vector<ooxml::TextEdit> edits;
                for (const auto& m : found[p])
                    if (const std::string* value = index.text(m.key)) edits.push_back({m.begin, m.end, *value});
                ooxml::Pptx::replace_text(paragraphs[p], edits);
            }
        }
    }
    auto out = deck.save();
    if (!out) throw ExportError("Template .pptx illisible: " + out.error().message);
    return std::move(*out);
}

// Body paragraphs come first and body tables after them, so a table that sat between two
// paragraphs ends up behind both. Headers and footers are not read.
Blocks docx_to_blocks(const std::string& bytes) {
    auto doc = ooxml::Docx::open(bytes, ooxml::OWN_FILE_LIMITS);
    if (!doc) {
        logger()->warn("docx_to_blocks: {}", doc.error().message);
        return {};
    }
    Blocks blocks;
    for (const auto& p : doc->body_paragraphs()) {
        std::string text = trim(ooxml::Docx::paragraph_text(p));
        if (text.empty()) continue;
        std::string style = doc->style_name(p);
        std::transform(style.begin(), style.end(), style.begin(), [](unsigned char c) { return std::tolower(c); });
        if (style == "title") {
            blocks.push_back(Block::heading(1, std::move(text)));
        } else if (style.rfind("heading", 0) == 0) {
            // "Heading 2" gives level 2. A bare "Heading", or one followed by anything but digits,
            // gives level 1. Limiting the number to two digits keeps std::stoi from overflowing,
            // so "Heading 100" also gives level 1.
            const std::string rest = trim(style.substr(7));
            int level = 1;
            if (!rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                rest.size() < 3)
                level = std::stoi(rest);
            blocks.push_back(Block::heading(level, std::move(text)));
        } else {
            blocks.push_back(Block::paragraph(std::move(text)));
        }
    }
    for (const auto& t : doc->body_tables()) {
        std::vector<std::vector<std::string>> rows;
        for (const auto& row : ooxml::Docx::table_rows(t)) {
            std::vector<std::string> cells;
            for (const auto& cell : ooxml::Docx::row_cells(row)) cells.push_back(ooxml::Docx::cell_text(cell));
            rows.push_back(std::move(cells));
        }
        if (rows.empty()) continue;
        // The first row becomes the header whatever its formatting; a table of one row gives a
        // header with no rows under it.
        std::vector<std::string> header = std::move(rows.front());
        rows.erase(rows.begin());
        blocks.push_back(Block::table(std::move(header), std::move(rows)));
    }
    return blocks;
}

Blocks pptx_to_blocks(const std::string& bytes) {
    auto deck = ooxml::Pptx::open(bytes, ooxml::OWN_FILE_LIMITS);
    if (!deck) {
        logger()->warn("pptx_to_blocks: {}", deck.error().message);
        return {};
    }
    Blocks blocks;
    for (std::size_t s = 0; s < deck->slide_count(); ++s) {
        // Reset for each slide and shared by its shapes: the first non-blank text, in shape order,
        // becomes a level 2 heading, and later texts become paragraphs. Table cells do not count
        // as that first text.
        bool first = true;
        for (const auto& shape : deck->shapes(s)) {
            if (ooxml::Pptx::has_text_frame(shape)) {
                for (const auto& para : ooxml::Pptx::paragraph_texts(shape)) {
                    std::string text = trim(para);
                    if (text.empty()) continue;
                    blocks.push_back(first ? Block::heading(2, std::move(text)) : Block::paragraph(std::move(text)));
                    first = false;
                }
            }
            if (ooxml::Pptx::has_table(shape)) {
                auto rows = ooxml::Pptx::table_cells(shape);
                if (rows.empty()) continue;
                std::vector<std::string> header = std::move(rows.front());
                rows.erase(rows.begin());
                blocks.push_back(Block::table(std::move(header), std::move(rows)));
            }
        }
    }
    return blocks;
}

}  // namespace orbelo::documents
