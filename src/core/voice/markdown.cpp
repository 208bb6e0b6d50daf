#include "core/voice/markdown.hpp"

#include <cmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace orbelo {

namespace {

struct NodeDeleter {
    void operator()(cmark_node* node) const { cmark_node_free(node); }
};
using NodePtr = std::unique_ptr<cmark_node, NodeDeleter>;

cmark_node* text_node(const std::string& literal) {
    cmark_node* node = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(node, literal.c_str());
    return node;
}

// A raw HTML block becomes a paragraph of its lines, so it renders as escaped text.
cmark_node* html_block_as_paragraph(const std::string& literal) {
    cmark_node* paragraph = cmark_node_new(CMARK_NODE_PARAGRAPH);
    std::string body = literal;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.pop_back();
    std::size_t start = 0;
    for (;;) {
        std::size_t end = body.find('\n', start);
        std::string line = body.substr(start, end == std::string::npos ? end : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        cmark_node_append_child(paragraph, text_node(line));
        if (end == std::string::npos)
            break;
        cmark_node_append_child(paragraph, cmark_node_new(CMARK_NODE_SOFTBREAK));
        start = end + 1;
    }
    return paragraph;
}

}  // namespace

std::string render_markdown(const std::string& text) {
    if (text.empty())
        return {};
    NodePtr document(cmark_parse_document(text.data(), text.size(), CMARK_OPT_DEFAULT));
    if (!document)
        return {};

    std::vector<cmark_node*> raw;
    cmark_iter* iter = cmark_iter_new(document.get());
    for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
        cmark_node* node = cmark_iter_get_node(iter);
        cmark_node_type type = cmark_node_get_type(node);
        if (ev == CMARK_EVENT_ENTER &&
            (type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE))
            raw.push_back(node);
    }
    cmark_iter_free(iter);
    for (cmark_node* node : raw) {
        const char* literal = cmark_node_get_literal(node);
        std::string value = literal ? literal : "";
        cmark_node* replacement = cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK
                                      ? html_block_as_paragraph(value)
                                      : text_node(value);
        cmark_node_replace(node, replacement);
        cmark_node_free(node);
    }

    // Without CMARK_OPT_UNSAFE, javascript: and similar link targets are left out.
    char* html = cmark_render_html(document.get(), CMARK_OPT_HARDBREAKS);
    if (!html)
        return {};
    std::string out(html);
    std::free(html);
    return out;
}

}  // namespace orbelo
