/*
 * Chooses the writer for an export format and holds the HTML writer itself. export_artifact looks
 * up the MIME type first, which also settles whether the format is known, then passes the artifact
 * to one writer and returns its bytes with that type. export_html either keeps a page that is
 * already complete, adding a charset if none is named, or wraps a fragment in a new page.
 */
#include "workspace/documents/exporters.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace orbelo::documents {

namespace {

// Changes letters one for one, so the result has the length of the input and positions found in it
// hold in the original. The unsigned parameter matters: tolower is undefined for negative char
// values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

}  // namespace

std::optional<std::string> export_mime_type(const std::string& format) {
    if (format == "docx") return DOCX_MIME;
    if (format == "pptx") return PPTX_MIME;
    if (format == "pdf") return PDF_MIME;
    if (format == "html") return HTML_MIME;
    return std::nullopt;
}

// For an HTML artifact its own content is used, even when blocks are given.
std::string export_html(const Artifact& artifact, const std::optional<Blocks>& blocks) {
    std::string body =
        artifact.format == "html" ? artifact.content : blocks_to_html(blocks ? *blocks : content_to_blocks(artifact));
    const std::string low = lower(body);
    if (low.find("<html") != std::string::npos) {
        if (low.find("charset") == std::string::npos) {
            // Right after the first head start tag: "<head>" or "<head ...>".
            std::size_t at = 0;
            while ((at = low.find("<head", at)) != std::string::npos) {
                const char next = at + 5 < low.size() ? low[at + 5] : '\0';
                // The character after the name tells the head tag from longer names: "<header>"
                // has "e" there and is passed over.
                if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '/') {
                    auto close = low.find('>', at);
                    // From here on body is longer than low and their positions no longer match, so
                    // the loop has to end.
                    if (close != std::string::npos) body.insert(close + 1, "<meta charset=\"utf-8\">");
                    break;
                }
                at += 5;
            }
        }
        return markup_chars_only(std::move(body), Markup::html);
    }
    const std::string title = artifact.title.empty() ? "Document" : artifact.title;
    // Only characters an HTML page holds, as the OOXML exports hold only XML's: every reader
    // opens it, and a validator finds nothing to say of its text.
    return markup_chars_only(
        "<!DOCTYPE html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n<title>" +
            html_escape(title, QuoteEntities::named) + "</title>\n</head>\n<body>\n" + body + "\n</body>\n</html>\n",
        Markup::html);
}

ExportedFile export_artifact(const Artifact& artifact, const std::string& format, const std::optional<Blocks>& blocks,
                             const ImageAccess& images) {
    auto mime = export_mime_type(format);
    // Thrown before any writer runs; it also means the last branch below can only be html.
    if (!mime) throw ExportError("Format d'export inconnu: " + format);
    std::string bytes;
    if (format == "docx")
        bytes = export_docx(artifact, blocks, images);
    else if (format == "pptx")
        bytes = export_pptx(artifact, blocks, images);
    else if (format == "pdf")
        bytes = export_pdf(artifact, blocks, images);
    else
        bytes = export_html(artifact, blocks);
    return {std::move(bytes), *mime};
}

}  // namespace orbelo::documents
