#include "api/blueprints/library_review.hpp"

#include <set>

#include "agents/library/library.hpp"
#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "core/config/settings.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.library"); }

constexpr const char* IDS_NOT_TEXTS = "library_ids doit etre une liste de strings";

// A list of texts, or nothing when the value is something else.
std::optional<std::vector<std::string>> text_list(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : value) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

Json field_or(const Json& body, const char* key, Json fallback) {
    if (!body.is_object() || !body.contains(key) || body[key].is_null()) return fallback;
    return body[key];
}

}  // namespace

Json library_review_scan(const AgentManager& agents, const SettingsManager& settings) {
    const Json data = agents.load_library_data();
    if (!data.is_object() || data.empty())
        return Json{{"new_items", Json::array()},
                    {"group_additions", Json::array()},
                    {"weak_duplicates", Json::array()},
                    {"library_versions", Json::object()},
                    {"count", 0}};
    std::vector<Agent> list = agents.list_agents();
    const auto removed_list = settings.removed_library_ids();
    const std::set<std::string> removed(removed_list.begin(), removed_list.end());
    LibraryScanResult scan = scan_library_diff(list, data, removed, false);
    Json out = scan.to_json();
    out["count"] = scan.new_items.size() + scan.group_additions.size() + scan.update_conflicts.size();
    return out;
}

void register_library_review_routes(App& app) {
    Router& r = app.router();

    r.get("/api/library-review", [](Request&) {
        const ApiServices sv = api_services();
        try {
            return Response::json(library_review_scan(sv.agents(), sv.settings()));
        } catch (const std::exception& e) {
            logger()->error("library-review: {}", e.what());
            return fail_json(e.what(), 500);
        }
    });

    r.post("/api/library-review/apply", [](Request& req) {
        const Json body = object_body(req);
        auto ids = text_list(field_or(body, "library_ids", Json::array()));
        if (!ids) return fail_json(IDS_NOT_TEXTS, 400);
        const Json additions = field_or(body, "group_additions", Json::array());
        if (!additions.is_array()) return fail_json("group_additions doit etre une liste", 400);
        std::vector<LibraryGroupAddition> groups;
        for (const auto& a : additions) {
            if (!a.is_object()) continue;
            LibraryGroupAddition g;
            g.orch_id = a.value("orch_id", Json("")).is_string() ? a["orch_id"].get<std::string>() : "";
            if (auto children = text_list(a.value("child_library_ids", Json::array()))) g.child_library_ids = *children;
            groups.push_back(std::move(g));
        }
        try {
            const LibraryInstallResult result = api_services().agents().install_library_items(*ids, groups);
            return ok_json(result.to_json());
        } catch (const std::exception& e) {
            logger()->error("library-review/apply: {}", e.what());
            return fail_json(e.what(), 500);
        }
    });

    r.post("/api/library-review/dismiss", [](Request& req) {
        const Json body = object_body(req);
        const Json sent = field_or(body, "library_ids", Json::array());
        auto ids = text_list(sent);
        if (!ids) return fail_json(IDS_NOT_TEXTS, 400);
        SettingsManager& settings = api_services().settings();
        for (const auto& id : *ids)
            if (!id.empty()) settings.mark_library_id_removed(id);
        if (auto unsaved = settings.save_failure()) return fail_json(unsaved->message, 500);
        return ok_json({{"dismissed", sent}});
    });

    r.post("/api/library-review/restore", [](Request& req) {
        const Json body = object_body(req);
        auto id = body.is_object() && body.contains("library_id") && body["library_id"].is_string()
                      ? body["library_id"].get<std::string>()
                      : std::string();
        if (id.empty()) return fail_json("library_id requis", 400);
        const bool restored = api_services().settings().restore_library_id(id);
        if (auto unsaved = api_services().settings().save_failure()) return fail_json(unsaved->message, 500);
        return ok_json({{"restored", restored}});
    });
}

}  // namespace orbelo::api
