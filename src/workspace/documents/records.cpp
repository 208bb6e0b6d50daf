/*
 * Converts artifacts and templates between their structs and the Json kept in their record files,
 * and checks format and source names against the lists of the header. Reading is lenient: a usable
 * id is the one hard requirement, and other fields fall back to a default or to nothing. Writing
 * puts out every field, with an absent optional as null, which reading turns back into an absent
 * optional.
 */
#include "workspace/documents/records.hpp"

namespace orbelo::documents {

namespace {

// N is deduced from the array, so a name added to a list is accepted without a change here. The
// match is exact, case included.
template <std::size_t N>
bool one_of(const std::string& value, const char* const (&list)[N]) {
    for (const char* v : list)
        if (value == v) return true;
    return false;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<std::string> text_or_null(const Json& j, const char* key) {
    // The presence test must come first, since operator[] on a const Json may not be used with an
    // absent key. Null and other non-text values count as absent.
    if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
    return j[key].get<std::string>();
}

// The id of a record file: a non-empty text.
std::optional<std::string> record_id(const Json& j) {
    // Testing for an object first means that a list or a bare value is turned away before its
    // members are looked up.
    if (!j.is_object() || !j.contains("id") || !j["id"].is_string()) return std::nullopt;
    std::string id = j["id"].get<std::string>();
    if (id.empty()) return std::nullopt;
    return id;
}

}  // namespace

bool is_artifact_format(const std::string& value) { return one_of(value, ARTIFACT_FORMATS); }
bool is_export_format(const std::string& value) { return one_of(value, EXPORT_FORMATS); }
bool is_source_type(const std::string& value) { return one_of(value, SOURCE_TYPES); }

Json ArtifactSource::to_json() const { return {{"type", type}, {"ref", ref}}; }

ArtifactSource ArtifactSource::from_json(const Json& j) {
    ArtifactSource s;
    if (!j.is_object()) return s;
    std::string type = json_string(j, "type");
    // An empty text leaves the struct's own default in place instead of overwriting it.
    if (!type.empty()) s.type = type;
    if (j.contains("ref")) s.ref = j["ref"];
    return s;
}

Json Artifact::to_json() const {
    return {{"id", id},
            {"title", title},
            {"format", format},
            {"content", content},
            {"source", source.to_json()},
            {"template_id", optional_text(template_id)},
            {"created_at", optional_text(created_at)},
            {"updated_at", optional_text(updated_at)}};
}

std::optional<Artifact> Artifact::from_json(const Json& j) {
    auto id = record_id(j);
    if (!id) return std::nullopt;
    Artifact a;
    a.id = *id;
    a.title = json_string(j, "title");
    std::string format = json_string(j, "format");
    if (!format.empty()) a.format = format;
    a.content = json_string(j, "content");
    // Without a source a null Json is passed on, which is not an object and so yields the default
    // manual source.
    a.source = ArtifactSource::from_json(j.contains("source") ? j["source"] : Json());
    a.template_id = text_or_null(j, "template_id");
    a.created_at = text_or_null(j, "created_at");
    a.updated_at = text_or_null(j, "updated_at");
    return a;
}

Json Placeholder::to_json() const { return {{"key", key}, {"type", type}}; }

Json Template::to_json() const {
    // Starts as an explicit array so that a template without placeholders is saved as [] and not
    // as null, which from_json would ignore.
    Json list = Json::array();
    for (const auto& p : placeholders) list.push_back(p.to_json());
    return {{"id", id},
            {"name", name},
            {"kind", kind},
            {"body", body},
            {"docx_filename", docx_filename},
            {"pptx_filename", pptx_filename},
            {"placeholders", list},
            {"created_at", optional_text(created_at)}};
}

std::optional<Template> Template::from_json(const Json& j) {
    auto id = record_id(j);
    if (!id) return std::nullopt;
    Template t;
    t.id = *id;
    t.name = json_string(j, "name");
    std::string kind = json_string(j, "kind");
    if (!kind.empty()) t.kind = kind;
    t.body = json_string(j, "body");
    t.docx_filename = json_string(j, "docx_filename");
    t.pptx_filename = json_string(j, "pptx_filename");
    if (j.contains("placeholders") && j["placeholders"].is_array()) {
        for (const auto& p : j["placeholders"]) {
            // One bad entry costs only itself: entries that are not objects or have no key are
            // dropped, the others keep their order.
            if (!p.is_object()) continue;
            std::string key = json_string(p, "key");
            if (key.empty()) continue;
            std::string type = json_string(p, "type");
            t.placeholders.push_back({key, type.empty() ? "text" : type});
        }
    }
    t.created_at = text_or_null(j, "created_at");
    return t;
}

}  // namespace orbelo::documents
