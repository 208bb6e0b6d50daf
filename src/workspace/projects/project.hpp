#pragma once
// The records of scripted projects: the project itself, one recorded run, the outcome of one
// script invocation, an available library update, and the model tiers of a project's chat.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.hpp"
#include "base/json.hpp"

namespace orbelo::workspace {

inline constexpr const char* DEFAULT_SCRIPT_FILENAME = "script.py";

struct Project {
    std::string id;
    std::string name;
    std::string description;
    std::string script_filename = DEFAULT_SCRIPT_FILENAME;
    std::string prompt;
    std::vector<std::string> connectors;
    std::string artifact_template;
    std::string artifact_template_id;
    std::vector<std::string> artifact_template_ids;
    std::optional<std::string> model;  // "small", "medium", or nothing: the global tier
    std::vector<std::string> routing_keywords;
    bool available_as_connector = false;
    bool mini_app_enabled = true;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::string library_id;
    long long library_version = 0;
    std::string script_hash;  // SHA-256 hex of the script as the library installed it

    // All 18 keys, in this order.
    Json to_json() const;
    // Missing or mistyped keys take their defaults; a record from before
    // `available_as_connector` existed is available when it has routing keywords.
    static Project from_json(const Json& j);
};

struct RunRecord {
    std::string id;
    std::string project_id;
    Json inputs = Json::object();
    Json result = Json::object();
    bool ok = false;
    std::optional<std::string> created_at;

    Json to_json() const;
    static RunRecord from_json(const Json& j);
};

// The outcome of one script invocation through the runner.
struct ScriptResult {
    bool ok = false;
    Json data = Json::object();  // the script's answer when ok, else {}
    std::optional<std::string> error;
    std::string stderr_text;  // at most 8192 bytes plus a cut marker
    std::vector<std::string> warnings;

    Json to_json() const;  // {ok, data, error, stderr, warnings}
};

struct ProjectUpdate {
    std::string project_id;
    std::string library_id;
    std::string name;
    long long current_version = 0;
    long long library_version = 0;
    std::string changelog;
    bool is_modified = false;
    bool has_signature = false;
    std::optional<bool> signature_valid;

    Json to_json() const;
};

struct ModelTier {
    std::string id;
    std::string label;
};
// "small" (Rapide), then "medium" (Approfondi).
const std::vector<ModelTier>& available_model_tiers();
Json available_model_tiers_json();

struct ResolvedModel {
    std::string model;
    std::optional<std::string> reasoning_effort;
    bool operator==(const ResolvedModel&) const = default;
};
// The first non-empty tier of the three, else "small": "medium" gives the medium model without
// effort, anything else the default model with effort "none".
ResolvedModel resolve_model(const std::optional<std::string>& conversation_tier,
                            const std::optional<std::string>& project_tier,
                            const std::optional<std::string>& global_tier = std::nullopt);

// Whether an id (or a file name) is one plain path component: not empty, ".", "..", and
// without a slash or a backslash.
bool is_plain_name(std::string_view name);

using orbelo::sha256_hex;

}  // namespace orbelo::workspace
