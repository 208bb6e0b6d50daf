/*
 * Turns Markdown into HTML with cmark, whose functions are called through a table filled the first
 * time it is needed. The text is parsed into a tree, raw HTML nodes are swapped for plain text
 * nodes, and the tree is then rendered, so the renderer does their escaping. When the table cannot
 * be filled, the text is escaped by hand and no Markdown is interpreted. The node helpers use the
 * table without a null test, so they may run only after render_markdown has made that test.
 */
#include "core/voice/markdown.hpp"

#include <cmark.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "base/shared_library.hpp"

namespace orbelo {

namespace {

// Opened at the first answer shown: the program does not load it at start-up.
// clang-format off
#define ORBELO_CMARK_FUNCTIONS(F)                                                              \
    F(cmark_parse_document) F(cmark_render_html) F(cmark_node_new) F(cmark_node_free)         \
    F(cmark_node_set_literal) F(cmark_node_get_literal) F(cmark_node_get_type)                \
    F(cmark_node_append_child) F(cmark_node_replace) F(cmark_iter_new) F(cmark_iter_next)     \
    F(cmark_iter_get_node) F(cmark_iter_free)
// clang-format on

struct Cmark {
    ORBELO_CMARK_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
};

const Cmark* cmark() {
    // The lambda runs once, even with concurrent first callers, and its result is kept, null
    // included: a failed load is not tried again.
    static const Cmark* loaded = []() -> const Cmark* {
        void* library = open_shared_library(ORBELO_CMARK_SONAME);
        if (!library) return nullptr;
        auto* api = new Cmark();
        bool ok = true;
#define ORBELO_BIND_CMARK(fn) ORBELO_BIND_LIBRARY_FUNCTION(library, *api, ok, fn)
        ORBELO_CMARK_FUNCTIONS(ORBELO_BIND_CMARK)
#undef ORBELO_BIND_CMARK
        if (ok) return api;
        delete api;
        return nullptr;
    }();
    return loaded;
}

// Without the library: the text as it is, escaped, its lines kept.
std::string plain_html(std::string_view text) {
    std::string out = "<p>";
    // Working byte by byte leaves UTF-8 intact, since no byte of a multi-byte character equals one
    // of these ASCII cases. "a<b" gives "<p>a&lt;b</p>" and a line end.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '\n': out += "<br />\n"; break;
            default: out += c;
        }
    }
    return out + "</p>\n";
}

// Freeing the document frees its whole tree, so nodes attached to it need no owner of their own.
struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark()->cmark_node_free(node); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

// The node comes back without a parent: the caller must attach it to a tree or free it.
cmark_node* text_node(const std::string& literal) {
    cmark_node* node = cmark()->cmark_node_new(CMARK_NODE_TEXT);
    cmark()->cmark_node_set_literal(node, literal.c_str());
    return node;
}

// A raw HTML block becomes a paragraph of its lines, so it renders as escaped text.
cmark_node* html_block_as_paragraph(const std::string& literal) {
    cmark_node* paragraph = cmark()->cmark_node_new(CMARK_NODE_PARAGRAPH);
    // Trailing line ends go first, or the paragraph would end in an empty line. "<b>\nx\n" becomes
    // two text nodes with one soft break between them.
    std::string body = literal;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    std::size_t start = 0;
    for (;;) {
        std::size_t end = body.find('\n', start);
        std::string line = body.substr(start, end == std::string::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        cmark()->cmark_node_append_child(paragraph, text_node(line));
        if (end == std::string::npos) break;
        cmark()->cmark_node_append_child(paragraph, cmark()->cmark_node_new(CMARK_NODE_SOFTBREAK));
        start = end + 1;
    }
    return paragraph;
}

}  // namespace

std::string render_markdown(const std::string& text) {
    if (text.empty()) return {};
    if (!cmark()) return plain_html(text);
    NodePtr document(cmark()->cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT));
    if (!document) return {};

    // Nodes are only collected during the walk and replaced after it, because removing the current
    // node would upset the iterator.
    std::vector<cmark_node*> raw;
    cmark_iter* iter = cmark()->cmark_iter_new(document.get());
    for (cmark_event_type ev; (ev = cmark()->cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark()->cmark_iter_get_node(iter);
        cmark_node_type type = cmark()->cmark_node_get_type(node);
        if (ev == CMARK_EVENT_ENTER && (type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE))
            raw.push_back(node);
    }
    cmark()->cmark_iter_free(iter);
    for (cmark_node* node : raw) {
        const char* literal = cmark()->cmark_node_get_literal(node);
        std::string value = literal ? literal : "";
        cmark_node* replacement = cmark()->cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK
                                      ? html_block_as_paragraph(value)
                                      : text_node(value);
        cmark()->cmark_node_replace(node, replacement);
        // The replace call unlinks the old node without freeing it, and the document no longer
        // reaches it.
        cmark()->cmark_node_free(node);
    }

    // Without CMARK_OPT_UNSAFE, javascript: and similar link targets are left out.
    char* html = cmark()->cmark_render_html(document.get(), CMARK_OPT_HARDBREAKS);
    if (!html) return {};
    std::string out(html);
    std::free(html);
    return out;
}

}  // namespace orbelo
