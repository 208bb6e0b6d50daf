/*
 * Answers one read-only route that compares the installed local projects with the library data and
 * lists the available updates. A process-wide replaceable function supplies the library data, with
 * get_library_data() as the fallback. A mutex guards that function, because it may be replaced
 * while requests are running.
 */
#include "api/blueprints/projects_library.hpp"

#include <mutex>

#include "agents/library/library.hpp"
#include "api/blueprints/miniapp.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "workspace/projects/project_store.hpp"

namespace orbelo::api {

namespace {

std::mutex& data_mutex() {
    static std::mutex m;
    return m;
}
std::function<Json()>& data_slot() {
    static std::function<Json()> slot;
    return slot;
}

Json library_data() {
    std::function<Json()> chosen;
    {
        std::lock_guard lock(data_mutex());
        // Copied under the lock but called after its release, so a slow source does not hold up a
        // setter, and a source may itself call set_projects_library_data without deadlock.
        chosen = data_slot();
    }
    return chosen ? chosen() : get_library_data();
}

Response handle_project_updates(const fs::path& data_dir, Request&) {
    if (!projects_enabled(data_dir)) return Response::json({{"error", "Feature non activee"}}, 404);
    workspace::LocalProjectStore store(data_dir / workspace::PROJECTS_DIRNAME);
    Json out = Json::array();
    for (const auto& u : workspace::scan_project_updates(store.list_projects(), library_data(), store))
        out.push_back(u.to_json());
    return Response::json(out);
}

}  // namespace

void set_projects_library_data(std::function<Json()> data) {
    std::lock_guard lock(data_mutex());
    data_slot() = std::move(data);
}

void register_projects_library_routes(App& app) {
    const fs::path data_dir = app.config().data_dir;
    app.router().get("/api/projects/updates",
                     [data_dir](Request& req) { return handle_project_updates(data_dir, req); });
}

}  // namespace orbelo::api
