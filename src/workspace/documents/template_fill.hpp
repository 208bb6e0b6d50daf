#pragma once
// Filling a template with values, tables and uploaded images: an HTML template gives HTML with
// the images inlined; a Word or PowerPoint template is filled inside its own file, so that its
// look stays. The previews read a filled file back as blocks.
#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "workspace/documents/blocks.hpp"
#include "workspace/documents/records.hpp"

namespace orbelo::documents {

struct UploadedImage {
    std::string key;
    std::string bytes;
    std::string filename = "image.png";
};
// In upload order.
using FillImages = std::vector<UploadedImage>;
// Key to "text", "image" or "table", from the template's placeholders.
using PlaceholderTypes = std::map<std::string, std::string>;

PlaceholderTypes placeholder_types(const Template& tmpl);

// "data:image/<subtype>;base64,<data>", the subtype from the file name's extension.
std::string image_data_address(const UploadedImage& image);

std::string apply_template_html(const Template& tmpl, const Json& data, const FillImages& images);
// Throw ExportError "Template .docx illisible: <reason>" / "Template .pptx illisible: <reason>".
std::string fill_docx_bytes(const std::string& bytes, const Json& data, const FillImages& images,
                            const PlaceholderTypes& types);
std::string fill_pptx_bytes(const std::string& bytes, const Json& data, const FillImages& images,
                            const PlaceholderTypes& types);

// Preview blocks of a Word or PowerPoint file this program filled (read within its own files'
// limits); an unreadable file gives none.
Blocks docx_to_blocks(const std::string& bytes);
Blocks pptx_to_blocks(const std::string& bytes);

}  // namespace orbelo::documents
