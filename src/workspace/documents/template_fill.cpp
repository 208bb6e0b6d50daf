#include "workspace/documents/template_fill.hpp"

#include <algorithm>
#include <set>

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
constexpr long long SLIDE_ROW_HEIGHT = 4 * IN / 10;
const ooxml::Rect DEFAULT_SHAPE{6 * IN / 10, 3 * IN / 2, 88 * IN / 10, 0};

auto logger() { return get_logger("artifacts"); }

std::string type_of(const PlaceholderTypes& types, const std::string& key) {
    auto it = types.find(key);
    return it == types.end() ? "text" : it->second;
}

const UploadedImage* first_image_in(const std::string& text, const FillImages& images) {
    for (const auto& img : images)
        if (has_placeholder(text, img.key)) return &img;
    return nullptr;
}

// The first table key of the data whose placeholder is in the text.
const std::string* first_table_in(const std::string& text, const Json& data, const PlaceholderTypes& types) {
    for (auto it = data.begin(); it != data.end(); ++it)
        if (type_of(types, it.key()) == "table" && has_placeholder(text, it.key())) return &it.key();
    return nullptr;
}

std::string replace_values(std::string text, const Json& data, const PlaceholderTypes& types) {
    for (auto it = data.begin(); it != data.end(); ++it)
        if (type_of(types, it.key()) != "table") text = replace_placeholder(text, it.key(), value_text(it.value()));
    return text;
}

// Rows of the same length (the longest), missing cells empty.
std::vector<std::vector<std::string>> square(std::vector<std::vector<std::string>> rows, std::size_t& columns) {
    columns = 0;
    for (const auto& r : rows) columns = std::max(columns, r.size());
    for (auto& r : rows) r.resize(columns);
    return rows;
}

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

std::string image_data_address(const UploadedImage& image) {
    std::string ext = lower_extension(image.filename);
    std::string subtype = "png";
    if (ext == "jpg" || ext == "jpeg") subtype = "jpeg";
    else if (ext == "png" || ext == "gif" || ext == "webp") subtype = ext;
    return "data:image/" + subtype + ";base64," + base64_encode(image.bytes);
}

std::string apply_template_html(const Template& tmpl, const Json& data, const FillImages& images) {
    std::vector<std::string> keys;
    std::set<std::string> seen;
    auto add = [&](const std::string& k) {
        if (seen.insert(k).second) keys.push_back(k);
    };
    for (const auto& p : tmpl.placeholders) add(p.key);
    if (data.is_object())
        for (auto it = data.begin(); it != data.end(); ++it) add(it.key());
    for (const auto& img : images) add(img.key);

    const PlaceholderTypes types = placeholder_types(tmpl);
    std::string html = tmpl.body;
    for (const auto& key : keys) {
        const UploadedImage* image = nullptr;
        for (const auto& img : images)
            if (img.key == key) {
                image = &img;
                break;
            }
        auto known = types.find(key);
        const std::string type = known != types.end() ? known->second : image ? "image" : "text";
        const bool has_value = data.is_object() && data.contains(key);
        std::string replacement;
        if (type == "image" && image) {
            replacement = "<img src=\"" + html_escape_text(image_data_address(*image)) + "\" alt=\"" +
                          html_escape_text(key) + "\" />";
        } else if (type == "table") {
            replacement = render_table_html(has_value ? data[key] : Json::array());
        } else {
            replacement = has_value ? html_escape_text(value_text(data[key])) : std::string();
        }
        html = replace_placeholder(html, key, replacement);
    }
    return html;
}

std::string fill_docx_bytes(const std::string& bytes, const Json& data, const FillImages& images,
                            const PlaceholderTypes& types) {
    auto opened = ooxml::Docx::open(bytes);
    if (!opened) throw ExportError("Template .docx illisible: " + opened.error().message);
    ooxml::Docx& doc = *opened;
    const Json values = data.is_object() ? data : Json::object();

    std::vector<pugi::xml_node> paragraphs = doc.body_paragraphs();
    for (const auto& t : doc.body_tables())
        for (const auto& row : ooxml::Docx::table_rows(t))
            for (const auto& cell : ooxml::Docx::row_cells(row))
                for (const auto& p : ooxml::Docx::cell_paragraphs(cell)) paragraphs.push_back(p);

    for (auto& p : paragraphs) {
        const std::string text = ooxml::Docx::paragraph_text(p);
        if (text.find("{{") == std::string::npos) continue;
        if (const UploadedImage* img = first_image_in(text, images)) {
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
        if (const std::string* key = first_table_in(text, values, types)) {
            ooxml::Docx::set_paragraph_text(p, "");
            std::size_t columns = 0;
            auto rows = square(table_rows_of(values[*key]), columns);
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
        ooxml::Docx::set_paragraph_text(p, replace_values(text, values, types));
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
    for (std::size_t s = 0; s < deck.slide_count(); ++s) {
        // Shapes added below are not visited.
        for (auto& shape : deck.shapes(s)) {
            if (!ooxml::Pptx::has_text_frame(shape)) continue;
            const std::string text = ooxml::Pptx::frame_text(shape);
            if (text.find("{{") == std::string::npos) continue;
            ooxml::Rect at = DEFAULT_SHAPE;
            if (auto own = ooxml::Pptx::position(shape)) at = *own;
            if (const UploadedImage* img = first_image_in(text, images)) {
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
            if (const std::string* key = first_table_in(text, values, types)) {
                ooxml::Pptx::set_frame_text(shape, "");
                std::size_t columns = 0;
                auto rows = square(table_rows_of(values[*key]), columns);
                if (rows.empty() || columns == 0) continue;
                auto table = deck.add_table(s, at, rows.size(), columns, SLIDE_ROW_HEIGHT);
                ooxml::Pptx::set_cell_texts(table, rows);
                continue;
            }
            ooxml::Pptx::set_frame_text(shape, replace_values(text, values, types));
        }
    }
    auto out = deck.save();
    if (!out) throw ExportError("Template .pptx illisible: " + out.error().message);
    return std::move(*out);
}

Blocks docx_to_blocks(const std::string& bytes) {
    auto doc = ooxml::Docx::open(bytes);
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
        std::vector<std::string> header = std::move(rows.front());
        rows.erase(rows.begin());
        blocks.push_back(Block::table(std::move(header), std::move(rows)));
    }
    return blocks;
}

Blocks pptx_to_blocks(const std::string& bytes) {
    auto deck = ooxml::Pptx::open(bytes);
    if (!deck) {
        logger()->warn("pptx_to_blocks: {}", deck.error().message);
        return {};
    }
    Blocks blocks;
    for (std::size_t s = 0; s < deck->slide_count(); ++s) {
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
