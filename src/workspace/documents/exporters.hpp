#pragma once
// The four exports of an artifact (Word, PowerPoint, PDF, HTML) from its blocks, and the one
// error kind of exporting and template filling.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "workspace/documents/blocks.hpp"
#include "workspace/documents/images.hpp"
#include "workspace/documents/records.hpp"

namespace orbelo::documents {

// Answered by the API with status 400 and its text.
class ExportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* DOCX_MIME = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
inline constexpr const char* PPTX_MIME = "application/vnd.openxmlformats-officedocument.presentationml.presentation";
inline constexpr const char* PDF_MIME = "application/pdf";
inline constexpr const char* HTML_MIME = "text/html; charset=utf-8";

// The MIME type of an export format, or nothing.
std::optional<std::string> export_mime_type(const std::string& format);

// Each takes the artifact (title) and its blocks (absent: parsed from its content); images are
// read only where `images` allows.
std::string export_docx(const Artifact& artifact, const std::optional<Blocks>& blocks = std::nullopt,
                        const ImageAccess& images = {});
std::string export_pptx(const Artifact& artifact, const std::optional<Blocks>& blocks = std::nullopt,
                        const ImageAccess& images = {});
std::string export_pdf(const Artifact& artifact, const std::optional<Blocks>& blocks = std::nullopt,
                       const ImageAccess& images = {});
std::string export_html(const Artifact& artifact, const std::optional<Blocks>& blocks = std::nullopt);

struct ExportedFile {
    std::string bytes;
    std::string mime_type;
};
// Throws ExportError "Format d'export inconnu: <format>" for a format outside the four.
ExportedFile export_artifact(const Artifact& artifact, const std::string& format,
                             const std::optional<Blocks>& blocks = std::nullopt, const ImageAccess& images = {});

}  // namespace orbelo::documents
