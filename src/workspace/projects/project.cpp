/*
 * Converts the project records to and from JSON and holds the small rules that go with them.
 * Reading is lenient: each from_json starts from a default record and takes over only what has the
 * expected type, so an old or damaged record still yields an object. Callers therefore have to
 * check the id to tell a usable record from an empty one. The remaining functions choose a chat
 * model from up to three tiers and decide whether a name may serve as a single path component.
 */
#include "workspace/projects/project.hpp"

#include <cstdio>

#include "core/llm/llm_client.hpp"

namespace orbelo::workspace {

namespace {

// A missing or mistyped list is empty, and entries that are not text are dropped one by one: ["a",
// 3, "b"] gives a and b.
std::vector<std::string> text_list(const Json& j, const char* key) {
    std::vector<std::string> out;
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

// Nothing is written as null, which read_optional_text reads back as nothing, so an unset value
// survives a round trip while its key stays present.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::optional<std::string> read_optional_text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Json Project::to_json() const {
    return Json{{"id", id},
                {"name", name},
                {"description", description},
                {"script_filename", script_filename},
                {"prompt", prompt},
                {"connectors", connectors},
                {"artifact_template", artifact_template},
                {"artifact_template_id", artifact_template_id},
                {"artifact_template_ids", artifact_template_ids},
                {"model", optional_text(model)},
                {"routing_keywords", routing_keywords},
                {"available_as_connector", available_as_connector},
                {"mini_app_enabled", mini_app_enabled},
                {"created_at", optional_text(created_at)},
                {"updated_at", optional_text(updated_at)},
                {"library_id", library_id},
                {"library_version", library_version},
                {"script_hash", script_hash}};
}

Project Project::from_json(const Json& j) {
    Project p;
    if (!j.is_object()) return p;
    p.id = json_string(j, "id");
    p.name = json_string(j, "name");
    p.description = json_string(j, "description");
    p.script_filename = json_string(j, "script_filename", DEFAULT_SCRIPT_FILENAME);
    // An empty name that is present in the record also gives the default, so the script path never
    // ends at the project's folder.
    if (p.script_filename.empty()) p.script_filename = DEFAULT_SCRIPT_FILENAME;
    p.prompt = json_string(j, "prompt");
    p.connectors = text_list(j, "connectors");
    p.artifact_template = json_string(j, "artifact_template");
    p.artifact_template_id = json_string(j, "artifact_template_id");
    p.artifact_template_ids = text_list(j, "artifact_template_ids");
    p.model = read_optional_text(j, "model");
    p.routing_keywords = text_list(j, "routing_keywords");
    // The presence of the key decides, not its value: a stored false stays false even when there
    // are routing keywords.
    if (j.contains("available_as_connector"))
        p.available_as_connector = json_bool(j, "available_as_connector", false);
    else
        p.available_as_connector = !p.routing_keywords.empty();
    p.mini_app_enabled = json_bool(j, "mini_app_enabled", true);
    p.created_at = read_optional_text(j, "created_at");
    p.updated_at = read_optional_text(j, "updated_at");
    p.library_id = json_string(j, "library_id");
    p.library_version = json_int(j, "library_version", 0);
    p.script_hash = json_string(j, "script_hash");
    return p;
}

Json RunRecord::to_json() const {
    return Json{{"id", id},         {"project_id", project_id},
                {"inputs", inputs}, {"result", result},
                {"ok", ok},         {"created_at", optional_text(created_at)}};
}

RunRecord RunRecord::from_json(const Json& j) {
    RunRecord r;
    if (!j.is_object()) return r;
    r.id = json_string(j, "id");
    r.project_id = json_string(j, "project_id");
    // Anything but an object leaves the {} the record starts with, so `inputs` and `result` are
    // objects after reading.
    if (auto it = j.find("inputs"); it != j.end() && it->is_object()) r.inputs = *it;
    if (auto it = j.find("result"); it != j.end() && it->is_object()) r.result = *it;
    r.ok = json_bool(j, "ok", false);
    r.created_at = read_optional_text(j, "created_at");
    return r;
}

Json ScriptResult::to_json() const {
    return Json{
        {"ok", ok}, {"data", data}, {"error", optional_text(error)}, {"stderr", stderr_text}, {"warnings", warnings}};
}

// `signature_valid` has three states: true, false, and null as long as nothing has set it.
Json ProjectUpdate::to_json() const {
    return Json{{"project_id", project_id},
                {"library_id", library_id},
                {"name", name},
                {"current_version", current_version},
                {"library_version", library_version},
                {"changelog", changelog},
                {"is_modified", is_modified},
                {"has_signature", has_signature},
                {"signature_valid", signature_valid ? Json(*signature_valid) : Json(nullptr)}};
}

const std::vector<ModelTier>& available_model_tiers() {
    static const std::vector<ModelTier> tiers{{"small", "Rapide"}, {"medium", "Approfondi"}};
    return tiers;
}

Json available_model_tiers_json() {
    Json out = Json::array();
    for (const auto& t : available_model_tiers()) out.push_back({{"id", t.id}, {"label", t.label}});
    return out;
}

// Walks from the most specific choice to the most general, an empty text counting as unset: "",
// "medium", "small" gives "medium". The search ends at the first non-empty tier even when its name
// is unknown, and the default model is then used.
ResolvedModel resolve_model(const std::optional<std::string>& conversation_tier,
                            const std::optional<std::string>& project_tier,
                            const std::optional<std::string>& global_tier) {
    std::string tier = "small";
    // Pointers, so that the loop copies none of the optionals.
    for (const auto* t : {&conversation_tier, &project_tier, &global_tier})
        if (*t && !(*t)->empty()) {
            tier = **t;
            break;
        }
    if (tier == "medium") return {LLMClient::MODEL_MEDIUM, std::nullopt};
    return {LLMClient::MODEL, std::string("none")};
}

// The guard to pass before an id or name is joined to a folder: without a separator or a ".."
// component the result stays directly inside that folder. An embedded NUL is refused too, since
// system calls would end the path there.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace orbelo::workspace
