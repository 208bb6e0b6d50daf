/*
 * Turns mail content into plain text and prepares values for URLs and message headers. On the
 * reading side, html_to_text walks a Gumbo parse tree into lines, and strip_reply_and_signature
 * keeps what stands above the first quote, attribution or signature. On the writing side,
 * encode_address_list splits a recipient list and leaves the display names to encode_header_word,
 * while path_segment and has_line_break deal with ids and raw header values. The functions keep no
 * state between calls apart from one compiled pattern.
 */
#include "mail/mail_text.hpp"

#include "base/html_parser.hpp"

#include <vector>

#include "base/http_client.hpp"
#include "base/text.hpp"
#include "core/config/crypto.hpp"
#include "mail/mail_regex.hpp"

namespace orbelo::mail {

namespace {

bool is_block(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P:
        case GUMBO_TAG_DIV:
        case GUMBO_TAG_BR:
        case GUMBO_TAG_LI:
        case GUMBO_TAG_TR:
        case GUMBO_TAG_H1:
        case GUMBO_TAG_H2:
        case GUMBO_TAG_H3:
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_H6:
        case GUMBO_TAG_BLOCKQUOTE:
        case GUMBO_TAG_TABLE:
        case GUMBO_TAG_UL:
        case GUMBO_TAG_OL:
        case GUMBO_TAG_HR:
        case GUMBO_TAG_PRE: return true;
        default: return false;
    }
}

// Appends the visible text below node to out. Spacing is judged by the end of out, not by the
// node, so blanks collapse across element borders too: "<p>a  b </p><p>c</p>" gives "a b", a line
// break, then "c". This also holds inside pre.
void walk(const GumboNode* node, std::string& out) {
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
        std::string_view t = node->v.text.text;
        for (char c : t) {
            bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
            if (space) {
                if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
            } else {
                out += c;
            }
        }
        return;
    }
    // Comments and other node types end here without output.
    if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_DOCUMENT) return;
    if (node->type == GUMBO_NODE_ELEMENT) {
        GumboTag tag = node->v.element.tag;
        if (tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_HEAD || tag == GUMBO_TAG_IMG ||
            tag == GUMBO_TAG_TITLE)
            return;
    }
    const GumboVector& children =
        node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
    const bool block = node->type == GUMBO_NODE_ELEMENT && is_block(node->v.element.tag);
    // Ends the current line at most once, dropping blanks before the break. A br calls it twice
    // with no children between, yet adds a single break, and several in a row do not leave empty
    // lines.
    auto newline = [&] {
        while (!out.empty() && out.back() == ' ') out.pop_back();
        if (!out.empty() && out.back() != '\n') out += '\n';
    };
    if (block) newline();
    for (unsigned i = 0; i < children.length; ++i) walk(static_cast<const GumboNode*>(children.data[i]), out);
    if (block) newline();
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    const HtmlParser* parser = html_parser();
    GumboOutput* output =
        parser ? parser->gumbo_parse_with_options(parser->default_options, html.data(), html.size()) : nullptr;
    // With no parser or no parse result, the input comes back trimmed with its tags still in it.
    if (!output) return trim(std::string(html));
    std::string out;
    walk(output->document, out);
    // The tree belongs to the parser's output, so it is released only after walk has copied the
    // text out.
    parser->gumbo_destroy_output(parser->default_options, output);
    return trim(out);
}

std::string strip_reply_and_signature(std::string_view text) {
    static const MailRegex attribution(
        R"(^\s*(le\s.+\s(a\s+)?[ée]crit\s*:|on\s.+\swrote\s*:|-{2,}\s*original message\s*-{2,}|-{2,}\s*message d'origine\s*-{2,}|de\s*:\s.+@.+))");
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // The carriage return has to go first, or a "-- " line from a CRLF message would not equal
        // the signature mark.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string t = trim(line);
        // The first such line ends the copy and everything below it is dropped, even text written
        // under a quote; a message that opens with a quote gives an empty string.
        if (line == "-- " || line == "--" || (!t.empty() && t[0] == '>') || attribution.search(line)) break;
        out.append(line);
        out += '\n';
        start = end + 1;
    }
    return trim(out);
}

std::string path_segment(std::string_view id) {
    std::string s = url_encode(id);
    // An id made of one or two dots would otherwise read as the current or parent directory in a
    // path.
    if (s == ".") return "%2E";
    if (s == "..") return "%2E%2E";
    return s;
}

// Meant for the raw value: the folding in encode_header_word adds line breaks of its own.
bool has_line_break(std::string_view value) {
    return value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos;
}

std::string encode_header_word(std::string_view value) {
    if (is_ascii(value)) return std::string(value);
    // Encoded words of at most 45 source bytes, never cutting a UTF-8 sequence.
    std::string out;
    std::string text = sanitize_utf8(value);
    std::size_t i = 0;
    while (i < text.size()) {
        // 45 bytes become 60 base64 characters, 72 with the markers, under the limit of 75 for an
        // encoded word. With 23 "é" (46 bytes) the cut at 45 would split the last one, so n drops
        // to 44 and a second word carries the remaining 2 bytes.
        std::size_t n = std::min<std::size_t>(45, text.size() - i);
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) --n;
        // A folded line starts with a space, and decoders ignore the white space between
        // neighbouring encoded words, so the pieces join without a gap.
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64_encode(std::string_view(text).substr(i, n)) + "?=";
        i += n;
    }
    return out;
}

std::string encode_address_list(std::string_view value) {
    if (is_ascii(value)) return std::string(value);
    std::vector<std::string> parts;
    std::string current;
    bool quoted = false;
    for (char c : value) {
        // Quotes stay in the part and only switch the comma's meaning: "Été, Paris" in quotes
        // remains one recipient.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    std::string out;
    for (const auto& raw : parts) {
        std::string part = trim(raw);
        // Empty parts, as from a doubled or trailing comma, are left out.
        if (part.empty()) continue;
        if (!out.empty()) out += ", ";
        auto lt = part.find('<');
        if (lt == std::string::npos) {
            out += encode_header_word(part);
            continue;
        }
        std::string name = trim(std::string_view(part).substr(0, lt));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
        // Only the display name is encoded; from "<" on the part is copied as it is, since an
        // encoded word may not stand inside an address.
        out += (name.empty() ? "" : encode_header_word(name) + " ") + part.substr(lt);
    }
    return out;
}

}  // namespace orbelo::mail
