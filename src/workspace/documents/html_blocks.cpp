// HTML to blocks: the document is parsed by gumbo (tolerant of any markup, references decoded),
// then its elements are walked as start and end events that build headings, paragraphs, flat
// lists and tables; text outside them is dropped, unless nothing else came out.
#include <gumbo.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/log.hpp"
#include "base/text.hpp"
#include "workspace/documents/blocks.hpp"

namespace orbelo::documents {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Elements whose content is no document text.
bool skipped(GumboTag tag) {
    return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TEMPLATE ||
           tag == GUMBO_TAG_TITLE || tag == GUMBO_TAG_NOSCRIPT;
}

int heading_level(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_H1: return 1;
        case GUMBO_TAG_H2: return 2;
        case GUMBO_TAG_H3: return 3;
        case GUMBO_TAG_H4: return 4;
        case GUMBO_TAG_H5: return 5;
        case GUMBO_TAG_H6: return 6;
        default: return 0;
    }
}

std::string attribute(const GumboElement& e, const char* name) {
    const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
    return a ? std::string(a->value) : std::string();
}

class Builder {
public:
    Blocks blocks;

    void start(const GumboElement& e) {
        const GumboTag tag = e.tag;
        if (int level = heading_level(tag)) {
            flush();
            mode_ = Mode::heading;
            level_ = level;
        } else if (tag == GUMBO_TAG_P) {
            flush();
            mode_ = Mode::paragraph;
        } else if (tag == GUMBO_TAG_BR) {
            buffer_ += ' ';
        } else if (tag == GUMBO_TAG_STRONG || tag == GUMBO_TAG_B) {
            open_mark("**");
        } else if (tag == GUMBO_TAG_EM || tag == GUMBO_TAG_I) {
            open_mark("*");
        } else if (tag == GUMBO_TAG_IMG) {
            blocks.push_back(Block::image(attribute(e, "src"), attribute(e, "alt")));
        } else if (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL) {
            flush();
            list_.emplace();
            ordered_ = tag == GUMBO_TAG_OL;
        } else if (tag == GUMBO_TAG_LI) {
            buffer_.clear();
            mode_ = Mode::item;
        } else if (tag == GUMBO_TAG_TABLE) {
            flush();
            table_.emplace();
        } else if (tag == GUMBO_TAG_TR) {
            row_.emplace();
        } else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
            buffer_.clear();
            mode_ = Mode::cell;
        }
    }

    void end(const GumboElement& e) {
        const GumboTag tag = e.tag;
        if (heading_level(tag) || tag == GUMBO_TAG_P) {
            flush();
        } else if (tag == GUMBO_TAG_STRONG || tag == GUMBO_TAG_B) {
            close_mark("**");
        } else if (tag == GUMBO_TAG_EM || tag == GUMBO_TAG_I) {
            close_mark("*");
        } else if (tag == GUMBO_TAG_LI && list_) {
            list_->push_back(trim(buffer_));
            buffer_.clear();
            mode_ = Mode::none;
        } else if ((tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL) && list_) {
            std::vector<std::string> items;
            for (auto& item : *list_)
                if (!item.empty()) items.push_back(std::move(item));
            if (!items.empty()) blocks.push_back(Block::list(ordered_, std::move(items)));
            list_.reset();
        } else if ((tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) && row_) {
            row_->push_back(trim(buffer_));
            buffer_.clear();
            mode_ = Mode::none;
        } else if (tag == GUMBO_TAG_TR && table_ && row_) {
            table_->push_back(std::move(*row_));
            row_.reset();
        } else if (tag == GUMBO_TAG_TABLE && table_) {
            if (!table_->empty()) {
                std::vector<std::string> header = std::move(table_->front());
                table_->erase(table_->begin());
                blocks.push_back(Block::table(std::move(header), std::move(*table_)));
            }
            table_.reset();
        }
    }

    void text(std::string_view t) {
        if (!in_text()) return;
        // A mark just opened goes after the white space that follows it: "<b> mot</b>" is " **mot**".
        if (opened_at_ && *opened_at_ == buffer_.size()) {
            std::size_t ws = 0;
            while (ws < t.size() && is_ws(t[ws])) ++ws;
            buffer_.insert(buffer_.size() - opened_mark_.size(), t.substr(0, ws));
            t.remove_prefix(ws);
            if (!t.empty()) opened_at_.reset();
            else opened_at_ = buffer_.size();
        }
        buffer_ += t;
        if (!t.empty()) opened_at_.reset();
    }

    void finish() { flush(); }

private:
    enum class Mode { none, heading, paragraph, item, cell };

    bool in_text() const { return mode_ != Mode::none; }

    void flush() {
        std::string t = trim(buffer_);
        buffer_.clear();
        opened_at_.reset();
        if (!t.empty() && mode_ != Mode::none)
            blocks.push_back(mode_ == Mode::heading ? Block::heading(level_, std::move(t)) : Block::paragraph(std::move(t)));
        mode_ = Mode::none;
    }

    void open_mark(const char* mark) {
        if (!in_text()) return;
        buffer_ += mark;
        opened_at_ = buffer_.size();
        opened_mark_ = mark;
    }

    void close_mark(const char* mark) {
        if (!in_text()) return;
        // An empty element leaves no marks.
        if (opened_at_ && *opened_at_ == buffer_.size() && opened_mark_ == mark) {
            buffer_.erase(buffer_.size() - opened_mark_.size());
            opened_at_.reset();
            return;
        }
        opened_at_.reset();
        std::size_t end = buffer_.size();
        while (end > 0 && is_ws(buffer_[end - 1])) --end;
        buffer_.insert(end, mark);
    }

    std::string buffer_;
    Mode mode_ = Mode::none;
    int level_ = 1;
    std::optional<std::vector<std::string>> list_;
    bool ordered_ = false;
    std::optional<std::vector<std::vector<std::string>>> table_;
    std::optional<std::vector<std::string>> row_;
    std::optional<std::size_t> opened_at_;  // buffer size right after the last mark opened
    std::string opened_mark_;
};

void walk(const GumboNode* node, Builder& b) {
    switch (node->type) {
        case GUMBO_NODE_DOCUMENT:
            for (unsigned i = 0; i < node->v.document.children.length; ++i)
                walk(static_cast<const GumboNode*>(node->v.document.children.data[i]), b);
            break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            const GumboElement& e = node->v.element;
            if (skipped(e.tag)) break;
            b.start(e);
            for (unsigned i = 0; i < e.children.length; ++i) walk(static_cast<const GumboNode*>(e.children.data[i]), b);
            b.end(e);
            break;
        }
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA: b.text(node->v.text.text); break;
        default: break;
    }
}

// Every tag as a space, the text decoded, the whole trimmed.
void plain(const GumboNode* node, std::string& out) {
    if (node->type == GUMBO_NODE_DOCUMENT) {
        for (unsigned i = 0; i < node->v.document.children.length; ++i)
            plain(static_cast<const GumboNode*>(node->v.document.children.data[i]), out);
    } else if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) {
        const GumboElement& e = node->v.element;
        if (skipped(e.tag)) return;
        out += ' ';
        for (unsigned i = 0; i < e.children.length; ++i) plain(static_cast<const GumboNode*>(e.children.data[i]), out);
        out += ' ';
    } else if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
        out += node->v.text.text;
    }
}

// The HTML parser's work grows with the square of the depth of open elements: a document
// nested deeper than this is read as plain text.
constexpr int MAX_DEPTH = 500;

std::string lower_name(std::string_view s, std::size_t& i) {
    std::string name;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == ':'))
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[i++]))));
    return name;
}

bool one_of(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (name == n) return true;
    return false;
}

// One linear pass over the markup: `on_tag(start, name)` for each tag, `on_text` for the text
// between them; comments skipped, the content of script and style elements skipped.
template <class Tag, class Text>
void scan_tags(std::string_view s, Tag&& on_tag, Text&& on_text) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto lt = s.find('<', i);
        if (lt == std::string_view::npos) {
            on_text(s.substr(i));
            return;
        }
        if (lt > i) on_text(s.substr(i, lt - i));
        if (s.compare(lt, 4, "<!--") == 0) {
            auto end = s.find("-->", lt + 4);
            i = end == std::string_view::npos ? s.size() : end + 3;
            continue;
        }
        std::size_t j = lt + 1;
        const bool closing = j < s.size() && s[j] == '/';
        if (closing) ++j;
        std::string name = lower_name(s, j);
        if (name.empty() && !closing && (j >= s.size() || s[j] != '!')) {
            on_text(s.substr(lt, 1));
            i = lt + 1;
            continue;
        }
        // The end of the tag, quotes respected.
        char quote = 0;
        bool self_closing = false;
        for (; j < s.size(); ++j) {
            if (quote) {
                if (s[j] == quote) quote = 0;
            } else if (s[j] == '"' || s[j] == '\'') {
                quote = s[j];
            } else if (s[j] == '>') {
                self_closing = j > lt && s[j - 1] == '/';
                break;
            }
        }
        i = j < s.size() ? j + 1 : s.size();
        if (!name.empty()) on_tag(!closing, name, self_closing);
        if (!closing && (name == "script" || name == "style")) {
            auto end = s.find("</" + name, i);
            i = end == std::string_view::npos ? s.size() : end;
        }
    }
}

int nesting_depth(std::string_view s) {
    int depth = 0, deepest = 0;
    scan_tags(
        s,
        [&](bool start, const std::string& name, bool self_closing) {
            // Void elements, and those a sibling closes, add no depth.
            if (self_closing || one_of(name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                                              "param", "source", "track", "wbr", "p", "li", "td", "th", "tr", "option",
                                              "dt", "dd", "tbody", "thead", "tfoot", "colgroup", "caption", "html",
                                              "head", "body", "optgroup"}))
                return;
            depth = start ? depth + 1 : std::max(0, depth - 1);
            deepest = std::max(deepest, depth);
        },
        [](std::string_view) {});
    return deepest;
}

std::string decode_basic_references(std::string_view s) {
    static const std::pair<const char*, const char*> NAMED[] = {
        {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"}};
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        auto semi = s.find(';', i);
        if (semi == std::string_view::npos || semi - i > 10) {
            out.push_back('&');
            continue;
        }
        std::string_view ref = s.substr(i + 1, semi - i - 1);
        std::string decoded;
        if (!ref.empty() && ref[0] == '#') {
            const bool hex = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X');
            char32_t cp = 0;
            bool ok = ref.size() > (hex ? 2u : 1u);
            for (std::size_t k = hex ? 2 : 1; ok && k < ref.size(); ++k) {
                const int d = std::isdigit(static_cast<unsigned char>(ref[k])) ? ref[k] - '0'
                              : hex && std::isxdigit(static_cast<unsigned char>(ref[k]))
                                  ? std::tolower(static_cast<unsigned char>(ref[k])) - 'a' + 10
                                  : -1;
                ok = d >= 0 && cp < 0x110000;
                cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(d);
            }
            if (ok && cp > 0 && cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF)) {
                if (cp < 0x80) decoded.push_back(static_cast<char>(cp));
                else if (cp < 0x800) decoded += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
                else if (cp < 0x10000)
                    decoded += {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                                static_cast<char>(0x80 | (cp & 0x3F))};
                else
                    decoded += {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                                static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
            }
        } else {
            for (const auto& [name, text] : NAMED)
                if (ref == name) decoded = text;
        }
        if (decoded.empty()) {
            out.push_back('&');
            continue;
        }
        out += decoded;
        i = semi;
    }
    return out;
}

// The fallback without the parser: every tag a space, references decoded, trimmed.
Blocks plain_paragraph(std::string_view s) {
    std::string flat;
    scan_tags(
        s, [&](bool, const std::string&, bool) { flat += ' '; }, [&](std::string_view t) { flat += t; });
    flat = trim(decode_basic_references(flat));
    return flat.empty() ? Blocks{} : Blocks{Block::paragraph(std::move(flat))};
}

}  // namespace

Blocks html_to_blocks(std::string_view html) {
    const std::string text = sanitize_utf8(html);
    if (nesting_depth(text) > MAX_DEPTH) {
        get_logger("artifacts")->warn("html_to_blocks: imbrication de plus de {} éléments, lu comme du texte", MAX_DEPTH);
        return plain_paragraph(text);
    }
    GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size());
    if (!output) {
        get_logger("artifacts")->warn("html_to_blocks: analyse HTML impossible");
        std::string t = trim(text);
        return t.empty() ? Blocks{} : Blocks{Block::paragraph(t)};
    }
    Builder builder;
    walk(output->document, builder);
    builder.finish();
    Blocks blocks = std::move(builder.blocks);
    if (blocks.empty()) {
        std::string flat;
        plain(output->document, flat);
        flat = trim(flat);
        if (!flat.empty()) blocks.push_back(Block::paragraph(std::move(flat)));
    }
    gumbo_destroy_output(&kGumboDefaultOptions, output);
    return blocks;
}

}  // namespace orbelo::documents
