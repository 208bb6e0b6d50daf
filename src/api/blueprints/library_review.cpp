/*
 * Answers the library review requests by turning JSON bodies into checked records and passing them
 * to the agent store or the settings. A POST handler parses first and looks up the services only
 * once it holds a record, so a refused body changes nothing. Scanning and installing run inside a
 * try block, where an exception becomes a logged internal error. Dismissing and restoring change
 * the settings first and then ask whether saving them failed.
 */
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
constexpr const char* LIBRARY_ID_WHAT = "Identifiant de bibliothèque";
constexpr const char* TOO_MANY_IDS = "d'identifiants de bibliothèque";

// A list of texts, or nothing when the value is something else.
std::optional<std::vector<std::string>> text_list(const Json& value) {
    // Null is not a list here, so a caller that accepts null must handle it first. One element of
    // another kind discards the whole list: ["a", 1] gives nothing, not ["a"].
    if (!value.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : value) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

tl::unexpected<Error> too_many(const char* what) {
    return refused("Trop " + std::string(what) + " (" + std::to_string(LIBRARY_IDS_MAX) + " au plus)");
}

Status check_library_id(const std::string& id) {
    if (auto bad = check_name_text(id, LIBRARY_ID_WHAT)) return refused(*bad);
    return {};
}

// The list of library ids under `key` ([] when absent or null), each one checked.
Result<std::vector<std::string>> library_ids_field(const Json& body, const char* key) {
    const Json value = member(body, key);
    // Null is sorted out before text_list, which would refuse it.
    auto ids = value.is_null() ? std::vector<std::string>() : text_list(value);
    if (!ids) return refused(IDS_NOT_TEXTS);
    // The size is compared before any id is checked: 1000 ids go on to the loop, 1001 are refused
    // at once.
    if (ids->size() > LIBRARY_IDS_MAX) return too_many(TOO_MANY_IDS);
    for (const auto& id : *ids)
        if (auto ok = check_library_id(id); !ok) return tl::unexpected(ok.error());
    return std::move(*ids);
}

Status object_or_nothing(const Json& body) {
    // Null passes as a request without a body; an array, a text or a number is refused.
    if (!body.is_null() && !body.is_object()) return refused(INVALID_JSON_MESSAGE);
    return {};
}

// A failure of the store or the settings, with its own text (the review shows it as it is).
Response failed(const char* route, const std::string& message) {
    logger()->error("{}: {}", route, message);
    return error_reply(Error{ErrorKind::internal, message});
}

}  // namespace

Result<LibrarySelection> parse_library_selection(const Json& body) {
    if (auto ok = object_or_nothing(body); !ok) return tl::unexpected(ok.error());
    LibrarySelection selection;
    auto ids = library_ids_field(body, "library_ids");
    if (!ids) return tl::unexpected(ids.error());
    selection.library_ids = std::move(*ids);
    Json additions = member(body, "group_additions");
    if (additions.is_null()) additions = Json::array();
    if (!additions.is_array()) return refused("group_additions doit etre une liste");
    // Counts the raw entries, before those that are no object are skipped, so 1001 entries are
    // refused even if some would have been ignored.
    if (additions.size() > LIBRARY_IDS_MAX) return too_many("d'ajouts de groupe");
    for (const auto& a : additions) {
        if (!a.is_object()) continue;
        LibraryGroupAddition g;
        if (const Json orch = member(a, "orch_id"); orch.is_string()) g.orch_id = orch.get<std::string>();
        if (auto children = text_list(member(a, "child_library_ids"))) g.child_library_ids = std::move(*children);
        if (g.child_library_ids.size() > LIBRARY_IDS_MAX) return too_many(TOO_MANY_IDS);
        selection.group_additions.push_back(std::move(g));
    }
    return selection;
}

Result<LibraryDismissal> parse_library_dismissal(const Json& body) {
    if (auto ok = object_or_nothing(body); !ok) return tl::unexpected(ok.error());
    auto ids = library_ids_field(body, "library_ids");
    if (!ids) return tl::unexpected(ids.error());
    return LibraryDismissal{std::move(*ids)};
}

Result<LibraryRestore> parse_library_restore(const Json& body) {
    if (auto ok = object_or_nothing(body); !ok) return tl::unexpected(ok.error());
    const Json id = member(body, "library_id");
    // The type test must come first: get_ref throws on a value that is not a string, and the ||
    // stops before reaching it.
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) return refused("library_id requis");
    if (auto ok = check_library_id(id.get<std::string>()); !ok) return tl::unexpected(ok.error());
    return LibraryRestore{id.get<std::string>()};
}

Json library_review_scan(const AgentManager& agents, const SettingsManager& settings) {
    const Json data = agents.load_library_data();
    // Answers before the agents or the settings are read. The zero count is written by hand
    // because no scan runs to fill it.
    if (!data.is_object() || data.empty())
        return Json{{"new_items", Json::array()},
                    {"group_additions", Json::array()},
                    {"weak_duplicates", Json::array()},
                    {"library_versions", Json::object()},
                    {"count", 0}};
    std::vector<Agent> list = agents.list_agents();
    const auto removed_list = settings.removed_library_ids();
    // A set for scan_library_diff, so an id listed twice in the settings counts once.
    const std::set<std::string> removed(removed_list.begin(), removed_list.end());
    LibraryScanResult scan = scan_library_diff(list, data, removed, false);
    Json out = scan.to_json();
    // Two new items, one group addition and one update conflict give 4. Weak duplicates stay out
    // of the sum.
    out["count"] = scan.new_items.size() + scan.group_additions.size() + scan.update_conflicts.size();
    return out;
}

namespace {

Response handle_library_review(Request&) {
    const ApiServices sv = api_services();
    // The services are looked up inside the try as well, so a throw from either lookup is answered
    // like a failed scan.
    try {
        return Response::json(library_review_scan(sv.agents(), sv.settings()));
    } catch (const std::exception& e) {
        return failed("library-review", e.what());
    }
}

Response handle_apply_selection(Request& req) {
    auto selection = parse_library_selection(json_body(req));
    if (!selection) return error_reply(selection.error());
    // The body was parsed outside the try, so a refusal keeps its own answer and a throw from the
    // install becomes the logged failure.
    try {
        const LibraryInstallResult result =
            api_services().agents().install_library_items(selection->library_ids, selection->group_additions);
        return ok_json(result.to_json());
    } catch (const std::exception& e) {
        return failed("library-review/apply", e.what());
    }
}

Response handle_dismiss(Request& req) {
    auto dismissal = parse_library_dismissal(json_body(req));
    if (!dismissal) return error_reply(dismissal.error());
    SettingsManager& settings = api_services().settings();
    for (const auto& id : dismissal->library_ids)
        if (!id.empty()) settings.mark_library_id_removed(id);
    // Asked once after the loop, so one failure answers for the whole request. The marks already
    // made are not undone here.
    if (auto unsaved = settings.save_failure()) return error_reply(*unsaved);
    return ok_json({{"dismissed", dismissal->library_ids}});
}

Response handle_restore(Request& req) {
    auto restore = parse_library_restore(json_body(req));
    if (!restore) return error_reply(restore.error());
    SettingsManager& settings = api_services().settings();
    // False is no error: the answer is still ok and carries it as restored. A failed save takes
    // precedence over either value.
    const bool restored = settings.restore_library_id(restore->library_id);
    if (auto unsaved = settings.save_failure()) return error_reply(*unsaved);
    return ok_json({{"restored", restored}});
}

}  // namespace

// The handlers are plain functions holding no state. They call api_services() on each request, so
// nothing from the time of registration is kept.
void register_library_review_routes(App& app) {
    Router& r = app.router();
    r.get("/api/library-review", handle_library_review);
    r.post("/api/library-review/apply", handle_apply_selection);
    r.post("/api/library-review/dismiss", handle_dismiss);
    r.post("/api/library-review/restore", handle_restore);
}

}  // namespace orbelo::api
