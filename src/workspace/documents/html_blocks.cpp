// HTML to blocks: the document is parsed by gumbo (tolerant of any markup, references decoded),
// then its elements are walked as start and end events that build headings, paragraphs, flat
// lists and tables; text outside them is dropped, unless nothing else came out.
#include "base/html_parser.hpp"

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
    return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_TITLE ||
           tag == GUMBO_TAG_NOSCRIPT;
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
    const GumboAttribute* a = html_parser()->gumbo_get_attribute(&e.attributes, name);
    return a ? std::string(a->value) : std::string();
}

// Elements that hold their text as written: code.
bool preformatted(GumboTag tag) {
    return tag == GUMBO_TAG_PRE || tag == GUMBO_TAG_LISTING || tag == GUMBO_TAG_XMP || tag == GUMBO_TAG_PLAINTEXT;
}

// Elements that end the text before them and start a new one, which the block model has no
// name for: their text becomes paragraphs of its own. Unknown elements count among them.
bool block_level(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_HTML:
        case GUMBO_TAG_BODY:
        case GUMBO_TAG_ARTICLE:
        case GUMBO_TAG_SECTION:
        case GUMBO_TAG_NAV:
        case GUMBO_TAG_ASIDE:
        case GUMBO_TAG_HGROUP:
        case GUMBO_TAG_HEADER:
        case GUMBO_TAG_FOOTER:
        case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_DL:
        case GUMBO_TAG_DT:
        case GUMBO_TAG_DD:
        case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_FIGCAPTION:
        case GUMBO_TAG_MAIN:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_CAPTION:
        case GUMBO_TAG_FORM:
        case GUMBO_TAG_FIELDSET:
        case GUMBO_TAG_LEGEND:
        case GUMBO_TAG_DETAILS:
        case GUMBO_TAG_SUMMARY:
        case GUMBO_TAG_MENU:
        case GUMBO_TAG_CENTER:
        case GUMBO_TAG_DIR:
        case GUMBO_TAG_OPTION:
        case GUMBO_TAG_TEXTAREA:
        case GUMBO_TAG_UNKNOWN: return true;
        default: return false;
    }
}

// HTML's own bounds on a cell's spans.
constexpr long MAX_COLSPAN = 1000;
constexpr long MAX_ROWSPAN = 65534;

long span_of(const GumboElement& e, const char* name, long max) {
    const std::string v = trim(attribute(e, name));
    long n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') break;
        n = std::min(max, n * 10 + (c - '0'));
    }
    return n < 1 ? 1 : n;
}

// Builds the blocks from start, end and text events. No text is dropped: text outside the
// elements the model names becomes paragraphs, lists nested in an item join the flat list
// (the item's own text first), lists and tables inside a cell or an item become text of
// that cell or item, and cells spanning columns or rows keep the later cells in their columns.
class Builder {
public:
    Blocks blocks;

    void start(const GumboElement& e) {
        const GumboTag tag = e.tag;
        if (mode_ == Mode::code) {
            if (tag == GUMBO_TAG_BR)
                buffer_ += '\n';
            else if (preformatted(tag))
                ++code_depth_;
            else if (tag == GUMBO_TAG_IMG)
                blocks.push_back(Block::image(attribute(e, "src"), attribute(e, "alt")));
            return;
        }
        if (int level = heading_level(tag)) {
            if (inside_text()) return separate();
            flush();
            mode_ = Mode::heading;
            level_ = level;
        } else if (tag == GUMBO_TAG_P) {
            if (inside_text()) return separate();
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
        } else if (preformatted(tag)) {
            if (inside_text()) return separate();
            flush();
            mode_ = Mode::code;
            code_depth_ = 1;
        } else if (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL) {
            if (flat_ || mode_ == Mode::cell) {
                ++flat_;
                return separate();
            }
            if (list_ && list_depth_ > 0) {
                // A list inside an item: the item's text so far is an item, the inner ones follow.
                end_item();
                ++list_depth_;
                return;
            }
            flush();
            list_.emplace();
            list_depth_ = 1;
            ordered_ = tag == GUMBO_TAG_OL;
        } else if (tag == GUMBO_TAG_LI) {
            if (flat_) return separate();
            if (mode_ == Mode::item)
                end_item();
            else
                flush();
            buffer_.clear();
            mode_ = Mode::item;
        } else if (tag == GUMBO_TAG_TABLE) {
            if (flat_ || inside_text()) {
                ++flat_;
                return separate();
            }
            flush();
            table_.emplace();
            covered_.clear();
        } else if (tag == GUMBO_TAG_TR) {
            if (flat_) return separate();
            flush();
            row_.emplace();
            row_spans_.clear();
        } else if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) {
            if (flat_) return separate();
            flush();
            if (row_) {
                // Columns a cell of an earlier row still covers stay empty here.
                while (row_->size() < covered_.size() && covered_[row_->size()] > 0) row_->push_back({});
            }
            colspan_ = span_of(e, "colspan", MAX_COLSPAN);
            rowspan_ = span_of(e, "rowspan", MAX_ROWSPAN);
            buffer_.clear();
            mode_ = Mode::cell;
        } else if (block_level(tag)) {
            if (inside_text()) return separate();
            flush();
        }
    }

    void end(const GumboElement& e) {
        const GumboTag tag = e.tag;
        if (mode_ == Mode::code) {
            if (!preformatted(tag) || --code_depth_ > 0) return;
            std::string code = std::move(buffer_);
            buffer_.clear();
            mode_ = Mode::none;
            while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
            if (!code.empty() && code.front() == '\n') code.erase(0, 1);
            if (!trim(code).empty()) blocks.push_back(Block::code(std::move(code)));
            return;
        }
        if (heading_level(tag) || tag == GUMBO_TAG_P || preformatted(tag) || block_level(tag)) {
            if (inside_text()) return separate();
            flush();
        } else if (tag == GUMBO_TAG_STRONG || tag == GUMBO_TAG_B) {
            close_mark("**");
        } else if (tag == GUMBO_TAG_EM || tag == GUMBO_TAG_I) {
            close_mark("*");
        } else if (flat_ && (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL || tag == GUMBO_TAG_TABLE)) {
            --flat_;
            separate();
        } else if (flat_ &&
                   (tag == GUMBO_TAG_LI || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH)) {
            separate();
        } else if (tag == GUMBO_TAG_LI && list_) {
            end_item();
        } else if ((tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL) && list_) {
            if (mode_ == Mode::item)
                end_item();
            else
                flush();
            if (list_depth_ > 1) {
                // Back in the outer item: its text after the inner list is an item of its own.
                --list_depth_;
                buffer_.clear();
                mode_ = Mode::item;
                return;
            }
            std::vector<std::string> items;
            for (auto& item : *list_)
                if (!item.empty()) items.push_back(std::move(item));
            if (!items.empty()) blocks.push_back(Block::list(ordered_, std::move(items)));
            list_.reset();
            list_depth_ = 0;
        } else if ((tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) && row_) {
            const std::size_t first = row_->size();
            row_->push_back(trim(buffer_));
            for (long i = 1; i < colspan_; ++i) row_->push_back({});
            if (rowspan_ > 1)
                for (std::size_t c = first; c < row_->size(); ++c) row_spans_.emplace_back(c, rowspan_ - 1);
            buffer_.clear();
            mode_ = Mode::none;
        } else if (tag == GUMBO_TAG_TR && table_ && row_) {
            if (mode_ == Mode::cell) mode_ = Mode::none;
            while (row_->size() < covered_.size() && covered_[row_->size()] > 0) row_->push_back({});
            // What the spans cover in the next row.
            for (auto& left : covered_)
                if (left > 0) --left;
            for (const auto& [column, left] : row_spans_) {
                if (covered_.size() <= column) covered_.resize(column + 1, 0);
                covered_[column] = std::max(covered_[column], left);
            }
            table_->push_back(std::move(*row_));
            row_.reset();
        } else if (tag == GUMBO_TAG_TABLE && table_) {
            flush();
            if (!table_->empty()) {
                std::vector<std::string> header = std::move(table_->front());
                table_->erase(table_->begin());
                blocks.push_back(Block::table(std::move(header), std::move(*table_)));
            }
            table_.reset();
        }
    }

    void text(std::string_view t) {
        if (mode_ == Mode::code) {
            buffer_ += t;
            return;
        }
        if (!in_text()) {
            // Text of an element the model does not name: a paragraph of its own.
            if (std::all_of(t.begin(), t.end(), is_ws)) return;
            mode_ = Mode::paragraph;
            buffer_ = pending_marks_;
            if (!pending_marks_.empty()) opened_at_ = buffer_.size();
            opened_mark_ =
                pending_marks_.size() >= 2 && pending_marks_.substr(pending_marks_.size() - 2) == "**" ? "**" : "*";
            pending_marks_.clear();
        }
        // A mark just opened goes after the white space that follows it: "<b> mot</b>" is " **mot**".
        if (opened_at_ && *opened_at_ == buffer_.size()) {
            std::size_t ws = 0;
            while (ws < t.size() && is_ws(t[ws])) ++ws;
            buffer_.insert(buffer_.size() - opened_mark_.size(), t.substr(0, ws));
            t.remove_prefix(ws);
            if (!t.empty())
                opened_at_.reset();
            else
                opened_at_ = buffer_.size();
        }
        buffer_ += t;
        if (!t.empty()) opened_at_.reset();
    }

    void finish() {
        if (mode_ == Mode::code) {
            mode_ = Mode::paragraph;  // an unclosed code block still gives its text
        }
        if (mode_ == Mode::item) end_item();
        flush();
        if (list_) {
            std::vector<std::string> items;
            for (auto& item : *list_)
                if (!item.empty()) items.push_back(std::move(item));
            if (!items.empty()) blocks.push_back(Block::list(ordered_, std::move(items)));
            list_.reset();
        }
    }

private:
    enum class Mode { none, heading, paragraph, item, cell, code };

    bool in_text() const { return mode_ != Mode::none; }
    // Inside an item or a cell, whose text takes in that of the elements within.
    bool inside_text() const { return mode_ == Mode::item || mode_ == Mode::cell; }

    // Text of two elements does not run together.
    void separate() {
        if (!buffer_.empty() && !is_ws(buffer_.back())) buffer_ += ' ';
    }

    void flush() {
        std::string t = trim(buffer_);
        buffer_.clear();
        opened_at_.reset();
        pending_marks_.clear();
        if (!t.empty() && mode_ != Mode::none)
            blocks.push_back(mode_ == Mode::heading ? Block::heading(level_, std::move(t))
                                                    : Block::paragraph(std::move(t)));
        mode_ = Mode::none;
    }

    void end_item() {
        std::string t = trim(buffer_);
        buffer_.clear();
        opened_at_.reset();
        if (list_)
            list_->push_back(std::move(t));
        else if (!t.empty())
            blocks.push_back(Block::paragraph(std::move(t)));
        mode_ = Mode::none;
    }

    void open_mark(const char* mark) {
        if (!in_text()) {
            // Kept for the text that may follow, which then starts a paragraph.
            pending_marks_ += mark;
            return;
        }
        buffer_ += mark;
        opened_at_ = buffer_.size();
        opened_mark_ = mark;
    }

    void close_mark(const char* mark) {
        if (!in_text()) {
            const std::string_view m(mark);
            if (pending_marks_.size() >= m.size() &&
                pending_marks_.compare(pending_marks_.size() - m.size(), m.size(), m) == 0)
                pending_marks_.erase(pending_marks_.size() - m.size());
            return;
        }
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
    int list_depth_ = 0;  // lists open inside the one being built, itself included
    bool ordered_ = false;
    int flat_ = 0;        // lists and tables open inside a cell or an item
    int code_depth_ = 0;  // preformatted elements open
    std::optional<std::vector<std::vector<std::string>>> table_;
    std::optional<std::vector<std::string>> row_;
    long colspan_ = 1, rowspan_ = 1;                       // of the cell being read
    std::vector<long> covered_;                            // rows each column is still covered for
    std::vector<std::pair<std::size_t, long>> row_spans_;  // this row's cells spanning rows
    std::optional<std::size_t> opened_at_;                 // buffer size right after the last mark opened
    std::string opened_mark_;
    std::string pending_marks_;  // marks opened outside any text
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
            if (self_closing ||
                one_of(name, {"area",  "base",     "br",      "col",    "embed", "hr",   "img",     "input",
                              "link",  "meta",     "param",   "source", "track", "wbr",  "p",       "li",
                              "td",    "th",       "tr",      "option", "dt",    "dd",   "tbody",   "thead",
                              "tfoot", "colgroup", "caption", "html",   "head",  "body", "optgroup"}))
                return;
            depth = start ? depth + 1 : std::max(0, depth - 1);
            deepest = std::max(deepest, depth);
        },
        [](std::string_view) {});
    return deepest;
}

std::string decode_basic_references(std::string_view s) {
    static const std::pair<const char*, const char*> NAMED[] = {{"amp", "&"},   {"lt", "<"},   {"gt", ">"},
                                                                {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"}};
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
                if (cp < 0x80)
                    decoded.push_back(static_cast<char>(cp));
                else if (cp < 0x800)
                    decoded += {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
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
        get_logger("artifacts")
            ->warn("html_to_blocks: imbrication de plus de {} éléments, lu comme du texte", MAX_DEPTH);
        return plain_paragraph(text);
    }
    const HtmlParser* parser = html_parser();
    GumboOutput* output =
        parser ? parser->gumbo_parse_with_options(parser->default_options, text.data(), text.size()) : nullptr;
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
    parser->gumbo_destroy_output(parser->default_options, output);
    return blocks;
}

}  // namespace orbelo::documents
