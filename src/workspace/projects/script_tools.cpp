/*
 * Lets the engine call project scripts as tools and read the stored projects.
 * ScriptToolDelegation::execute routes by name: a "script_" name leads through the project store
 * to execute_script, another name goes to the connectors. A script run takes its path and consent
 * from the store, goes through the runner, is recorded, and only then becomes a form or a text for
 * the caller. StoreProjects offers the same store as engine projects, and install_library_project
 * adds a template to it.
 */
#include "workspace/projects/script_tools.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace orbelo::workspace {

namespace {

auto log() { return get_logger("miniapp"); }

ToolResult failure(std::string error) {
    ToolResult r;
    r.ok = false;
    r.error = std::move(error);
    return r;
}

// dump would put quotes around a text, so texts are returned as they are. A number 12 gives 12,
// true gives true, and null gives None.
std::string value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    return v.dump();
}

// Anything but an object gives an empty request. The raw value is kept whole beside the parsed
// fields.
FormRequest form_request(const Json& need_input) {
    FormRequest f;
    if (!need_input.is_object()) return f;
    f.raw = need_input;
    f.message = json_string(need_input, "message");
    if (auto it = need_input.find("form"); it != need_input.end() && it->is_array())
        for (const auto& field : *it) f.form.push_back(FormField::from_json(field));
    return f;
}

}  // namespace

// One entry per widget, in order; unknown types and blank results are left out. A stat labelled
// "Total" with value 12 followed by a table without a label gives "Total: 12", then "table".
std::string summarize_dashboard(const Json& dashboard) {
    std::string out;
    if (!dashboard.is_array()) return out;
    for (const auto& w : dashboard) {
        if (!w.is_object()) continue;
        const std::string type = json_string(w, "type");
        std::string line;
        if (type == "stat") {
            line = trim(json_string(w, "label") + ": " + value_text(w.value("value", Json())));
        } else if (type == "status") {
            line = trim(json_string(w, "label") + " [" + json_string(w, "state") + "] " + json_string(w, "detail"));
        } else if (type == "markdown") {
            line = w.contains("content") ? value_text(w["content"]) : "";
        } else if (type == "table" || type == "bars") {
            line = json_string(w, "label");
            if (line.empty()) line = type;
        } else {
            continue;
        }
        if (trim(line).empty()) continue;
        out += (out.empty() ? "" : "\n") + line;
    }
    return out;
}

orbelo::Project engine_project(const Project& p) {
    orbelo::Project e;
    e.id = p.id;
    e.name = p.name;
    e.description = p.description;
    e.prompt = p.prompt;
    e.library_id = p.library_id;
    e.routing_keywords = p.routing_keywords;
    return e;
}

// Store and runner get defaults here, so later calls use them unchecked. Connectors may stay null,
// which is why each use tests them. The default runner is a new one for each run.
ScriptToolDelegation::ScriptToolDelegation(Deps deps) : deps_(std::move(deps)) {
    if (!deps_.store) deps_.store = get_project_store;
    if (!deps_.runner) deps_.runner = [] { return std::make_unique<ScriptRunner>(); };
}

std::vector<ToolSchema> ScriptToolDelegation::connector_tools() {
    return deps_.connectors ? deps_.connectors->connector_tools() : std::vector<ToolSchema>{};
}

ToolResult ScriptToolDelegation::execute_connector(const std::string& short_id, const Json& arguments) {
    if (!deps_.connectors) return failure("Connecteur inconnu : '" + short_id + "'");
    return deps_.connectors->execute_connector(short_id, arguments);
}

ToolResult ScriptToolDelegation::execute(const std::string& tool_name, const Json& arguments) {
    const std::string prefix = "script_";
    // "script_abc" gives the id "abc"; "script_" alone gives an empty id, is not looked up and
    // ends as a project not found. A name with this prefix is never passed on to the connectors.
    if (tool_name.rfind(prefix, 0) == 0) {
        const std::string id = tool_name.substr(prefix.size());
        std::optional<Project> project;
        try {
            if (!id.empty()) {
                // An exception while reading the store is logged and leaves `project` empty, so
                // the caller gets the same answer as for an unknown id.
                if (auto found = deps_.store()->get_project(id)) project = std::move(*found);
            }
        } catch (const std::exception& e) {
            log()->warn("Projet {} illisible: {}", id, e.what());
        }
        if (!project) return failure("Projet introuvable pour ce script");
        return execute_script(engine_project(*project), arguments);
    }
    if (!deps_.connectors) return failure("Outil inconnu : " + tool_name);
    return deps_.connectors->execute(tool_name, arguments);
}

ToolResult ScriptToolDelegation::execute_script(const orbelo::Project& project, const Json& arguments) {
    auto store = deps_.store();
    auto path = store->get_script_path(project.id);
    if (!path) return failure("Script introuvable pour ce projet");
    // Missing or non-object inputs become an empty object, so the script still runs.
    Json inputs = Json::object();
    if (arguments.is_object())
        if (auto it = arguments.find("inputs"); it != arguments.end() && it->is_object()) inputs = *it;
    // Model access stays refused unless the stored metadata grants it; missing metadata counts as
    // a refusal.
    bool consent = false;
    if (auto metadata = store->get_script_metadata(project.id); metadata && metadata->is_object())
        consent = json_bool(*metadata, "llm_access_granted", false);

    const ScriptResult run = deps_.runner()->run(*path, inputs, consent);

    // The record is written before the result is interpreted, so failed runs and runs that only
    // ask for input enter the history as well. A failed one is stored as an object holding its
    // error text.
    RunRecord record;
    record.inputs = inputs;
    record.ok = run.ok;
    record.result = run.ok ? run.data : Json{{"error", run.error.value_or("")}};
    store->add_run(project.id, std::move(record));

    const Json payload = run.data.is_object() ? run.data : Json::object();
    ToolResult r;
    r.raw = payload;
    // A request for input counts only on a successful run and returns at once, with neither
    // content nor warnings.
    if (run.ok && payload.contains("need_input")) {
        r.ok = true;
        r.form = form_request(payload["need_input"]);
        return r;
    }
    // A non-empty report takes precedence; the dashboard is summarised only without one.
    std::string content;
    if (auto report = payload.find("report"); report != payload.end() && report->is_string() && !report->empty())
        content = report->get<std::string>();
    else if (payload.contains("dashboard"))
        content = summarize_dashboard(payload["dashboard"]);
    if (!run.warnings.empty()) {
        std::string block;
        for (const auto& w : run.warnings) block += (block.empty() ? "" : "\n") + ("⚠️ " + w);
        content = content.empty() ? block : block + "\n\n" + content;
    }
    // A failed run keeps the text it produced beside its error.
    r.ok = run.ok;
    r.content = std::move(content);
    r.error = run.error;
    return r;
}

// The function is kept rather than a store, so every method asks for the store anew.
StoreProjects::StoreProjects(std::function<std::shared_ptr<ProjectStore>()> store)
    : store_(store ? std::move(store) : std::function<std::shared_ptr<ProjectStore>()>(get_project_store)) {}

// The qualification is needed: the bare name would find this method and call itself without end.
bool StoreProjects::is_miniapp_enabled() { return workspace::is_miniapp_enabled(); }

std::vector<orbelo::Project> StoreProjects::list_projects() {
    std::vector<orbelo::Project> out;
    for (const auto& p : store_()->list_projects()) out.push_back(engine_project(p));
    return out;
}

std::optional<orbelo::Project> StoreProjects::get_project(const std::string& project_id) {
    auto p = store_()->get_project(project_id);
    if (!p) return std::nullopt;
    return engine_project(*p);
}

std::optional<Json> StoreProjects::get_script_describe(const std::string& project_id) {
    return store_()->get_script_describe(project_id);
}

// Returns the number of projects added: 0 when one with this library id already exists, else 1.
Result<int> install_library_project(const ProjectTemplate& tpl, ProjectStore& store) {
    for (const auto& p : store.list_projects())
        if (p.library_id == tpl.library_id) return 0;
    auto project = store.create_project(tpl.name, tpl.description, tpl.library_id, tpl.version > 0 ? tpl.version : 1);
    if (!project) return tl::unexpected(project.error());
    if (tpl.script.empty()) return 1;
    // A project left behind without its script would carry the library id, and the next attempt
    // would return 0 as if it were installed. It is therefore deleted, and the installation's
    // error is the one reported.
    if (auto installed = store.install_library_script(project->id, tpl.script, tpl.signature, tpl.key_version);
        !installed) {
        (void)store.delete_project(project->id);
        return tl::unexpected(installed.error());
    }
    return 1;
}

}  // namespace orbelo::workspace
