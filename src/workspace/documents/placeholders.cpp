/*
 * Recognises {{ key }} placeholders in plain text and in Word and PowerPoint bytes, and replaces
 * those of one key. A single scanner walks a text and hands each match to a callback; detection,
 * lookup and replacement differ only in what that callback does. Detection in files feeds it
 * paragraph by paragraph into one collector, so the reading order decides the order of the result.
 * A match holds a view of the scanned text, which must outlive it.
 */
#include "workspace/documents/placeholders.hpp"

#include <optional>
#include <set>

#include "base/log.hpp"
#include "workspace/documents/ooxml/docx.hpp"
#include "workspace/documents/ooxml/pptx.hpp"

namespace orbelo::documents {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// ASCII only, whatever the locale: a dot, an inner space or an accented letter ends the key, so
// "{{ a.b }}" is no placeholder.
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;  // one past the closing braces
    std::string_view key;
};

// The placeholder starting at `at` ("{{", spaces, key, spaces, "}}"), if any.
std::optional<Match> match_at(std::string_view text, std::size_t at) {
    // compare shortens its range at the end of the text, so a cut-off "{{" or "}}" simply differs;
    // `at` itself must not exceed the size.
    if (text.compare(at, 2, "{{") != 0) return std::nullopt;
    // For "{{ name }}" at 0, i goes from 2 to 3, the key is bytes 3 to 7, the spaces end at 8 and
    // `end` becomes 10.
    std::size_t i = at + 2;
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t key_begin = i;
    while (i < text.size() && is_key_char(text[i])) ++i;
    if (i == key_begin) return std::nullopt;
    const std::size_t key_end = i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (text.compare(i, 2, "}}") != 0) return std::nullopt;
    return Match{at, i + 2, text.substr(key_begin, key_end - key_begin)};
}

// Every placeholder of the text, left to right.
template <class F>
void scan(std::string_view text, F&& on_match) {
    std::size_t at = 0;
    while ((at = text.find("{{", at)) != std::string_view::npos) {
        if (auto m = match_at(text, at)) {
            on_match(*m);
            // Resuming after the closing braces keeps matches from overlapping, which lets callers
            // copy the text between them.
            at = m->end;
        } else {
            // One byte, not two: in "{{{a}}" the try at 0 fails on the third brace, and the one at
            // 1 matches "{{a}}".
            ++at;
        }
    }
}

bool contains_any(const std::string& lower, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (lower.find(w) != std::string::npos) return true;
    return false;
}

}  // namespace

std::string guess_placeholder_type(std::string_view key) {
    std::string lower(key);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Words are found anywhere in the key and images are tried first, so "logo_list" is an image
    // although it also contains "list".
    if (contains_any(lower, {"image", "logo", "photo", "img", "picture"})) return "image";
    if (contains_any(lower, {"table", "lignes", "rows", "tableau", "list"})) return "table";
    return "text";
}

namespace {

// Placeholders gathered text by text, each key once at its first appearance.
struct Detected {
    std::vector<Placeholder> list;
    // The transparent comparator lets count() take a string_view without building a string for
    // each lookup.
    std::set<std::string, std::less<>> seen;
    void add(std::string_view text) {
        scan(text, [&](const Match& m) {
            if (seen.count(m.key)) return;
            seen.emplace(m.key);
            // The key is copied because its view often points into a temporary paragraph text that
            // dies right after add() returns.
            list.push_back({std::string(m.key), guess_placeholder_type(m.key)});
        });
    }
};

}  // namespace

std::vector<Placeholder> detect_placeholders(std::string_view text) {
    Detected d;
    d.add(text);
    // A member of a local object is not moved implicitly on return, so without std::move the list
    // would be copied.
    return std::move(d.list);
}

std::vector<Placeholder> detect_placeholders_docx(std::string_view bytes) {
    auto doc = ooxml::Docx::open(bytes);
    if (!doc) {
        // The failure is only logged; to the caller it looks the same as a document without
        // placeholders.
        get_logger("artifacts")->warn("detect_placeholders_docx: {}", doc.error().message);
        return {};
    }
    // Paragraph by paragraph, as they are filled: a placeholder never spans two.
    Detected d;
    auto add_cells = [&](const std::vector<pugi::xml_node>& tables) {
        for (const auto& t : tables)
            for (const auto& row : ooxml::Docx::table_rows(t))
                for (const auto& cell : ooxml::Docx::row_cells(row))
                    for (const auto& p : ooxml::Docx::cell_paragraphs(cell)) d.add(ooxml::Docx::paragraph_text(p));
    };
    for (const auto& p : doc->body_paragraphs()) d.add(ooxml::Docx::paragraph_text(p));
    add_cells(doc->body_tables());
    // Headers and footers are filled like the body.
    for (const auto& story : doc->headers_footers()) {
        for (const auto& p : ooxml::Docx::child_paragraphs(story)) d.add(ooxml::Docx::paragraph_text(p));
        add_cells(ooxml::Docx::child_tables(story));
    }
    return std::move(d.list);
}

std::vector<Placeholder> detect_placeholders_pptx(std::string_view bytes) {
    auto deck = ooxml::Pptx::open(bytes);
    if (!deck) {
        get_logger("artifacts")->warn("detect_placeholders_pptx: {}", deck.error().message);
        return {};
    }
    // Paragraph by paragraph, as they are filled: a placeholder never spans two.
    Detected d;
    for (std::size_t s = 0; s < deck->slide_count(); ++s)
        for (const auto& shape : deck->shapes(s))
            if (ooxml::Pptx::has_text_frame(shape))
                for (const auto& p : ooxml::Pptx::paragraphs(shape)) d.add(ooxml::Pptx::paragraph_text(p));
    return std::move(d.list);
}

std::vector<PlaceholderMatch> find_placeholders(std::string_view text) {
    std::vector<PlaceholderMatch> out;
    scan(text, [&](const Match& m) { out.push_back({m.begin, m.end, m.key}); });
    return out;
}

bool has_placeholder(std::string_view text, std::string_view key) {
    bool found = false;
    scan(text, [&](const Match& m) { found = found || m.key == key; });
    return found;
}

std::string replace_placeholder(std::string_view text, std::string_view key, std::string_view value) {
    std::string out;
    std::size_t copied = 0;
    scan(text, [&](const Match& m) {
        if (m.key != key) return;
        // `copied` is the end of the last replaced match. In "Hi {{n}}!" with n as "Bo", the match
        // is 3 to 8: "Hi " and "Bo" go out here, and "!" after the scan. A value that itself
        // contains a placeholder is not searched.
        out.append(text.substr(copied, m.begin - copied));
        out.append(value);
        copied = m.end;
    });
    out.append(text.substr(copied));
    return out;
}

}  // namespace orbelo::documents
