#pragma once
// What the agent engine asks of the workspace: the tool delegation that runs the built-in mail
// connectors and the user's project scripts in process, and the project store that describes
// those scripts. The engine declares them; start-up installs the implementations.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "core/llm/llm_types.hpp"

namespace orbelo {

// One requested input of a script.
struct FormField {
    std::string id, type, label;
    Json options = Json::array();
    bool required = false;
    static FormField from_json(const Json& j);
};

// A script's request for input.
struct FormRequest {
    std::string message;
    std::vector<FormField> form;
    Json raw = Json::object();  // the request as the script sent it, every field key kept
};

// The outcome of one delegated tool; failures come back as ok false, never thrown.
struct ToolResult {
    bool ok = false;
    std::string content;
    Json raw = Json::object();
    std::optional<std::string> error;
    std::optional<FormRequest> form;
};

// What the engine reads of a workspace project.
struct Project {
    std::string id, name, description, prompt, library_id;
    std::vector<std::string> routing_keywords;
};

class ToolDelegation {
public:
    virtual ~ToolDelegation() = default;
    // One function tool per built-in mail connector that the registry lists ("connector_gmail",
    // then "connector_outlook"); empty when the registry cannot be read.
    virtual std::vector<ToolSchema> connector_tools() = 0;
    // "connector_<short>" to the connector, "script_<id>" to the script; anything else ok false.
    virtual ToolResult execute(const std::string& tool_name, const Json& arguments) = 0;
    // The connector "orbelo-" + short_id with its stored sign-in token.
    virtual ToolResult execute_connector(const std::string& short_id, const Json& arguments) = 0;
    // The project's script with arguments["inputs"], until it ends.
    virtual ToolResult execute_script(const Project& project, const Json& arguments) = 0;
};

// Tool name ("script_" + project id) -> project.
using ScriptToolMap = std::map<std::string, Project>;

class WorkspaceProjects {
public:
    virtual ~WorkspaceProjects() = default;
    // The mini-app feature flag; false when the settings cannot be read.
    virtual bool is_miniapp_enabled() = 0;
    // Most recently updated first.
    virtual std::vector<Project> list_projects() = 0;
    virtual std::optional<Project> get_project(const std::string& project_id) = 0;
    // The cached describe result of the project's script {title, form}, never by running it.
    virtual std::optional<Json> get_script_describe(const std::string& project_id) = 0;
};

}  // namespace orbelo
