#pragma once
// The workspace side of the agents' tool delegation: project scripts run through the script
// runner (each run recorded in the project), the built-in mail connectors through their own
// delegation; the project store as the agent engine reads it; and the installation of a
// project template from the library.
#include <functional>
#include <memory>

#include "agents/library/provisioning.hpp"
#include "agents/run/tool_delegation.hpp"
#include "workspace/projects/project_store.hpp"
#include "workspace/projects/script_runner.hpp"

namespace orbelo::workspace {

// One line per widget of a dashboard: "label: value" for a stat, "label [state] detail" for a
// status, the content of a markdown widget, the label (else the type) of a table or bars.
std::string summarize_dashboard(const Json& dashboard);

// The engine's view of a project.
orbelo::Project engine_project(const Project& project);

class ScriptToolDelegation : public ToolDelegation {
public:
    struct Deps {
        std::function<std::shared_ptr<ProjectStore>()> store;           // default get_project_store
        std::function<std::unique_ptr<ScriptRunnerProtocol>()> runner;  // default ScriptRunner
        std::unique_ptr<ToolDelegation> connectors;                     // the mail connectors
    };
    explicit ScriptToolDelegation(Deps deps);

    std::vector<ToolSchema> connector_tools() override;
    ToolResult execute(const std::string& tool_name, const Json& arguments) override;
    ToolResult execute_connector(const std::string& short_id, const Json& arguments) override;
    ToolResult execute_script(const orbelo::Project& project, const Json& arguments) override;

private:
    Deps deps_;
};

class StoreProjects : public WorkspaceProjects {
public:
    explicit StoreProjects(std::function<std::shared_ptr<ProjectStore>()> store = {});
    bool is_miniapp_enabled() override;
    std::vector<orbelo::Project> list_projects() override;
    std::optional<orbelo::Project> get_project(const std::string& project_id) override;
    std::optional<Json> get_script_describe(const std::string& project_id) override;

private:
    std::function<std::shared_ptr<ProjectStore>()> store_;
};

// A project template of the library (signature already checked): 0 when a project with that
// library id exists, else 1 once the project and its signed script are stored. A project whose
// script could not be stored is removed again, so that a later sync retries it.
Result<int> install_library_project(const ProjectTemplate& tpl, ProjectStore& store);

}  // namespace orbelo::workspace
