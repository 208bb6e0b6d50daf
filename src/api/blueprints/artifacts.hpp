#pragma once
// The artifacts route group: the documents page and the JSON and file routes to list, create,
// edit, delete and export artifacts, to make templates from artifacts or uploaded files, and to
// fill a template into a new artifact. Registered only when the feature is on at start-up;
// every route but the page answers 404 once it is switched off.
#include <cstddef>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "workspace/documents/records.hpp"

namespace orbelo::api {

class App;

// The JSON bodies of the group, each read leniently (anything but an object counts as an empty
// object) and checked field by field in this order; a refusal is invalid_input with its French
// text.

// POST /api/artifacts: a title (trimmed, 300 characters at most, no control character), a format
// (html or markdown; null or "" for markdown), a content (null or "" for none, 5 M characters at
// most) and a source (a known type, else "manual"; a text ref, else null).
struct NewArtifact {
    std::string title;
    std::string format = "markdown";
    std::string content;
    documents::ArtifactSource source;
};
Result<NewArtifact> parse_new_artifact(const Json& body);

// PATCH /api/artifacts/<id>: the fields the body names, each checked as on creation, except that
// a null content is refused.
struct ArtifactEdit {
    std::optional<std::string> title;
    std::optional<std::string> content;
    std::optional<std::string> format;
};
Result<ArtifactEdit> parse_artifact_edit(const Json& body);

// POST /api/artifacts/<id>/export: one of the export formats (pdf, docx, pptx, html).
struct ArtifactExport {
    std::string format;
};
Result<ArtifactExport> parse_artifact_export(const Json& body);

// POST /api/artifacts/<id>/promote-template: the template's name, trimmed, 200 characters at
// most, no control character.
struct TemplatePromotion {
    std::string name;
};
Result<TemplatePromotion> parse_template_promotion(const Json& body);

// The JSON body of POST /api/artifacts/templates/<id>/apply (a form sends its data as a field
// instead): its `data` object; anything else gives an empty one.
struct TemplateFill {
    Json data = Json::object();
};
Result<TemplateFill> parse_template_fill(const Json& body);

// "Rapport d'été 2026" -> "rapport-d-t-2026"; "document" when nothing is left.
std::string export_file_stem(const std::string& title);
// The longest file name the file systems take, in bytes.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;
// A name a store writes atomically: room left for the temporary name beside it
// ("<name>.<pid>.<tid>.tmp").
inline constexpr std::size_t MAX_STORED_FILE_NAME_BYTES = MAX_FILE_NAME_BYTES - 20;
// The upload name made safe: letters, digits and marks of any script (Latin accents dropped),
// ASCII "_", "." and "-", white space as "_"; no separator, control or format character; cut to
// MAX_FILE_NAME_BYTES as fit_file_name cuts it. A stem of which nothing stays becomes "fichier",
// so that the name keeps its extension.
std::string secure_filename(const std::string& name);
// The name cut to at most `max_bytes` bytes, never inside a UTF-8 character: its stem is cut
// and its extension (from the last ".") kept, unless the extension alone is too long.
std::string fit_file_name(const std::string& name, std::size_t max_bytes = MAX_FILE_NAME_BYTES);

void register_artifacts_routes(App& app);

}  // namespace orbelo::api
