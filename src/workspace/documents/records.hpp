#pragma once
// The two records of the documents feature: an artifact (a Markdown or HTML document with its
// provenance) and a template (a reusable model with {{ key }} placeholders, as HTML text or as
// a stored Word or PowerPoint file).
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"

namespace orbelo::documents {

inline constexpr const char* ARTIFACT_FORMATS[] = {"html", "markdown"};
inline constexpr const char* EXPORT_FORMATS[] = {"pdf", "docx", "pptx", "html"};
inline constexpr const char* PLACEHOLDER_TYPES[] = {"text", "image", "table"};
inline constexpr const char* SOURCE_TYPES[] = {"manual", "chat", "project"};
inline constexpr const char* TEMPLATE_KINDS[] = {"html", "docx", "pptx"};

bool is_artifact_format(const std::string& value);
bool is_export_format(const std::string& value);
bool is_source_type(const std::string& value);

struct ArtifactSource {
    std::string type = "manual";
    Json ref = nullptr;  // the conversation or project id; kept as the file holds it

    Json to_json() const;
    // Anything but an object gives a manual source; an empty type gives "manual".
    static ArtifactSource from_json(const Json& j);
};

struct Artifact {
    std::string id;
    std::string title;
    std::string format = "markdown";
    std::string content;
    ArtifactSource source;
    std::optional<std::string> template_id;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    Json to_json() const;
    // Missing fields take their defaults; nothing without a non-empty text id.
    static std::optional<Artifact> from_json(const Json& j);
};

struct Placeholder {
    std::string key;
    std::string type = "text";

    Json to_json() const;
    bool operator==(const Placeholder&) const = default;
};

struct Template {
    std::string id;
    std::string name;
    std::string kind = "html";
    std::string body;
    std::string docx_filename;
    std::string pptx_filename;
    std::vector<Placeholder> placeholders;
    std::optional<std::string> created_at;

    Json to_json() const;
    static std::optional<Template> from_json(const Json& j);
};

}  // namespace orbelo::documents
