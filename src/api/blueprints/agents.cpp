/*
 * Answers the HTTP routes for agents, the packaged agent library and the connector list.
 * register_agents_routes binds the paths to handlers, which check the request, call the agent
 * store or the runner, and turn a refusal into a status through store_refusal or run_failure.
 * Replaceable behaviour sits in one set of hooks behind a mutex, copied and completed with
 * defaults at each use. Creating, updating, deleting, archiving or restoring an agent that is
 * accessible via MCP also writes a timestamp file to the data directory, after the store has
 * accepted the change.
 */
#include "api/blueprints/agents.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

#include <fmt/format.h>

#include "agents/store/agent_manager.hpp"
#include "agents/run/agent_runner.hpp"
#include "api/blueprints/agents_validate.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/orchestrable.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/backend/account_services.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/settings.hpp"
#include "core/session/hotkey_combo.hpp"
#include "core/session/hotkeys_pool.hpp"
#include "core/session/session_state.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.agents"); }

// Guards g_hooks, which set_agents_route_hooks may replace while requests are being answered.
std::mutex g_hooks_mutex;
AgentsRouteHooks g_hooks;

// Returns a copy whose empty members are filled with defaults; g_hooks itself keeps its gaps. The
// lock is released on return, so a hook that takes long, such as an agent run, holds up neither
// other requests nor a change of hooks.
AgentsRouteHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    AgentsRouteHooks h = g_hooks;
    // The default reports no key at all, so handle_hotkey_status answers registered=false for an
    // agent with a hotkey until a real hook is set.
    if (!h.hotkey_registration) h.hotkey_registration = [] { return std::map<std::string, bool>{}; };
    if (!h.run_agent_sync)
        h.run_agent_sync = [](const std::string& text, const Agent& agent, bool via_mcp,
                              const std::optional<std::string>& override_mode) {
            return get_agent_runner().run_agent_sync(text, agent, via_mcp, override_mode);
        };
    if (!h.available_mcps) h.available_mcps = [] { return get_available_mcps(); };
    if (!h.describe)
        h.describe = [](const std::string& prompt, const std::string& name) {
            // The hook takes the prompt first, the default function the name first; the swap is
            // intended.
            return generate_agent_description(name, prompt);
        };
    if (h.defaults_dir.empty()) h.defaults_dir = defaults_dir();
    return h;
}

const char* const AGENT_NOT_FOUND = "Agent not found";
const char* const LIBRARY_NOT_FOUND = "Agent not found or not from library";
const char* const DETACH_MESSAGE = "La personnalisation du prompt détache cet agent des mises à jour automatiques.";

// True when a backend is configured and has no current user. Without a configured backend nobody
// counts as signed out, so creating and running agents needs no account there. A backend without a
// current_user callback counts as signed out.
bool signed_out(const App& app) {
    const auto& c = app.config();
    return c.backend_configured && c.backend_configured() && !(c.current_user && c.current_user());
}

Response not_signed_in() { return Response::json({{"error", "Non authentifié"}}, 401); }

// Whether a refused value's answer carries the store's reason after "Validation error".
enum class RefusalDetail { hidden, shown };

// The holder's name in the store's "taken hotkey" message (the text between its first and
// last double quotes).
std::string hotkey_holder_name(const Error& e) {
    // In `taken by "Mail"` the quotes stand at 9 and 14, which gives the 4 characters of Mail.
    // Searching for the last quote keeps a name whole that contains quotes itself. A message
    // without quotes gives an empty name, one with a single quote everything after it.
    auto q = e.message.find('"');
    return q == std::string::npos ? "" : e.message.substr(q + 1, e.message.rfind('"') - q - 1);
}

// A store refusal as the routes answer it: a taken name 409; a taken key and any other refused
// value 400 (the store calls some of them conflicts); a failure of the store itself 500 with
// its reason.
Response store_refusal(const Error& e, RefusalDetail detail) {
    constexpr StatusOverride REFUSED_VALUE{ErrorKind::conflict, 400};
    // The two specific refusals are tested before the general kinds below, which would otherwise
    // answer them with the generic text and status 400.
    if (is_duplicate_agent_name_error(e)) return error_reply(e, {{ErrorKind::invalid_input, 409}});
    if (is_hotkey_taken_error(e))
        return error_reply({e.kind, "Raccourci deja utilise par \"" + hotkey_holder_name(e) + "\""}, {REFUSED_VALUE});
    if (e.kind == ErrorKind::invalid_input || e.kind == ErrorKind::conflict)
        return error_reply(
            {e.kind, detail == RefusalDetail::shown ? "Validation error: " + utf8_truncate(e.message, 200)
                                                    : std::string("Validation error")},
            {REFUSED_VALUE});
    // The detail goes to the log alone; the caller gets the message, or a general text when it is
    // empty.
    logger()->error("Agent store: {} ({})", e.message, e.detail);
    return error_reply({ErrorKind::internal, e.message.empty() ? std::string("Erreur interne") : e.message});
}

// Tells a missing file from a broken one: a missing or empty file gives an empty map with `failed`
// false, while one that cannot be read, cannot be parsed or holds something other than a map sets
// it. The flag is reset on entry, so a caller can reuse one variable for several files.
Json load_yaml_map(const std::filesystem::path& path, bool& failed) {
    failed = false;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Json::object();
    auto text = read_file(path);
    if (!text) {
        failed = true;
        return Json::object();
    }
    auto parsed = parse_yaml(*text);
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
        failed = true;
        return Json::object();
    }
    return parsed->is_null() ? Json::object() : *parsed;
}

// Gives an empty object when the member is missing or of another type, so callers can iterate over
// the result without a check.
Json object_member(const Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_object() ? j[key] : Json::object();
}

bool in(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// A value that is not a string counts as missing, so a name written as a number in the YAML yields
// the fallback.
std::string template_text(const Json& t, const char* key, const std::string& fallback = "") {
    return t.contains(key) && t[key].is_string() ? t[key].get<std::string>() : fallback;
}

// The library template `id` of the connected library, else of the simple one; null when
// neither has it (an unreadable file is logged and counts as empty).
Json library_template(const std::filesystem::path& dir, const std::string& id) {
    // The first file with an object under this id decides. An entry of another type does not end
    // the search, which goes on to the second file.
    for (const char* file : {"agents_library.yaml", "simple_agents_library.yaml"}) {
        bool failed = false;
        Json data = load_yaml_map(dir / file, failed);
        if (failed) logger()->error("{} illisible", file);
        Json lib = object_member(data, "library");
        if (lib.contains(id) && lib[id].is_object()) return lib[id];
    }
    return nullptr;
}

// The store fields of an agent installed from library template `t`.
Json library_agent_fields(const std::string& id, const Json& t) {
    // A key that is present but null, such as `version:` with nothing after it, gets the fallback
    // like an absent one. The type of a value is not checked here.
    auto pick = [&](const char* key, Json fallback) {
        return t.contains(key) && !t[key].is_null() ? t[key] : std::move(fallback);
    };
    Json f = Json::object();
    f["agent_id"] = id;
    f["library_id"] = id;
    f["source"] = "library";
    f["library_version"] = pick("version", 1);
    // Hash of the prompt as the template has it at installation, so that a later edit of the
    // agent's prompt can be told from it.
    f["library_prompt_hash"] = compute_prompt_hash(template_text(t, "system_prompt"));
    f["mcps"] = pick("mcps", Json::array());
    f["system_prompt"] = pick("system_prompt", "");
    f["output_mode"] = pick("output_mode", "capsule");
    f["capture_selection"] = pick("capture_selection", false);
    Json shot = pick("capture_screenshot", "never");
    // Templates may give a boolean here: true becomes "always" and false "never". A string passes
    // through unchanged.
    if (shot.is_boolean()) shot = shot.get<bool>() ? "always" : "never";
    f["capture_screenshot"] = shot;
    f["capture_window"] = pick("capture_window", false);
    f["is_chain"] = pick("is_chain", false);
    f["required_categories"] = pick("required_categories", Json::array());
    f["fallback_behavior"] = pick("fallback_behavior", "warn");
    f["blocked_tools"] = pick("blocked_tools", Json::array());
    f["write_mode"] = pick("write_mode", "none");
    f["max_writes"] = pick("max_writes", 1);
    f["mcp_permissions"] = pick("mcp_permissions", Json::object());
    f["orchestrable"] = pick("orchestrable", false);
    f["llm_tier"] = pick("llm_tier", "thinking");
    f["max_retries"] = pick("max_retries", 1);
    f["requires_voice"] = pick("requires_voice", true);
    f["description"] = pick("description", "");
    f["category"] = pick("category", "");
    return f;
}

const char* const BUSY_MESSAGE = "Un traitement est déjà en cours";

// What a failed run answers. The runner refuses a top-level run while the session is busy (a
// recording, or a run that took the token after the route's check): 409, the caller may try
// again. The model's service down, a key missing or refused, the run's own time bound: the
// cause is the answer, in French; only an unforeseen failure stays "Erreur interne".
Error run_failure(const Error& e) {
    if (e.kind == ErrorKind::conflict) return {ErrorKind::conflict, BUSY_MESSAGE};
    // Tested before the kinds, since several of them answer with the message itself and would
    // otherwise send a blank reason.
    if (e.message.empty()) return {ErrorKind::internal, "Erreur interne"};
    switch (e.kind) {
        case ErrorKind::invalid_input:
            // Of the invalid-input errors just the missing key is the caller's to mend, so its
            // message passes through; the others end as the general failure below.
            if (is_api_key_missing(e)) return {ErrorKind::invalid_input, e.message};
            break;
        // The run's own time bound ended it ("Agent timeout après 40s").
        case ErrorKind::cancelled: return {ErrorKind::internal, e.message};
        // These four kinds are answered alike as unavailable, with the cause cut at 200 so that a
        // long reply of the service does not fill the answer.
        case ErrorKind::network:
        case ErrorKind::timeout:
        case ErrorKind::http_status:
        case ErrorKind::unavailable:
            return {ErrorKind::unavailable, "Service du modèle indisponible — " + utf8_truncate(e.message, 200)};
        default: break;
    }
    return {ErrorKind::internal, "Erreur interne"};
}

// Called after a successful run, so a failed one leaves no usage event. The metadata is set just
// for runs via MCP.
void track_agent_run(const Agent& agent, long long ms, bool via_mcp) {
    UsageEvent ev;
    ev.metric_type = "agent_execution";
    ev.duration_ms = ms;
    ev.agent = usage_agent_of(agent);
    if (via_mcp) ev.metadata = {{"via_mcp", true}};
    track_usage(ev);
}

// ---- handlers

Response handle_agents_page(App& app, Request&) { return render_page(app, "agents"); }

Response handle_list_agents(const ApiServices& sv, Request& req) {
    // Archived agents are included unless the value is "false" in any letter case;
    // include_archived=0 still includes them.
    std::string flag = utf8_lower(req.query("include_archived").value_or("true"));
    // Serialised once per change of the list, not per request.
    return Response::text(*sv.agents().get_all_as_json_text(flag != "false"), 200, "application/json");
}

Response handle_favorites(const ApiServices& sv, Request&) {
    std::vector<Agent> favs;
    for (auto& ag : sv.agents().list_agents())
        if (ag.favorite && !ag.archived) favs.push_back(std::move(ag));
    // Sorted without regard to letter case. The sort is stable, so names that differ just in case
    // keep the order of the store's list.
    std::stable_sort(favs.begin(), favs.end(),
                     [](const Agent& x, const Agent& y) { return utf8_lower(x.name) < utf8_lower(y.name); });
    Json list = Json::array();
    for (const auto& ag : favs) list.push_back({{"id", ag.id}, {"name", ag.name}, {"hotkey", ag.hotkey}});
    return Response::json({{"agents", list}});
}

Response handle_hotkeys(const ApiServices& sv, Request& req) {
    AgentManager& store = sv.agents();
    return Response::json({{"used", store.get_used_hotkeys()},
                           {"available", store.get_available_hotkeys(req.query("exclude").value_or(""))},
                           {"pool", store.pool_keys()}});
}

// The write policy a new agent without one gets from these connectors (?mcps=a,b), so that
// the agent form shows what will be saved.
Response handle_write_defaults(Request& req) {
    std::vector<std::string> ids;
    const std::string list = req.query("mcps").value_or("");
    // Cuts the list at its commas, skipping empty parts and keeping at most 64 ids. For "a,,b" the
    // starts are 0, 2 and 3: "a" is kept, the empty part at 2 is skipped, and "b" runs to the end.
    // The next start, 5, lies past the length 4 and ends the loop.
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        if (comma > start && ids.size() < 64) ids.push_back(list.substr(start, comma - start));
        start = comma + 1;
    }
    return Response::json(suggest_write_defaults(ids, hooks().defaults_dir));
}

Response handle_mcp_accessible(const ApiServices& sv, Request& req) {
    Json out = Json::array();
    // With exposure switched off the answer is an empty list with status 200, not an error, so a
    // client simply sees no agents.
    if (!sv.settings().mcp().expose_agents_enabled) return Response::json(out);
    const auto scope = scope_ids(req.query("scope").value_or(""));
    // Groups are left out even when flagged as accessible. The scope can just narrow the result:
    // naming an id there does not bring in an agent that fails the other conditions, and an empty
    // scope sets no limit.
    for (const auto& ag : sv.agents().list_agents())
        if (ag.mcp_accessible && ag.enabled && !ag.archived && !ag.is_orchestrator &&
            (scope.empty() || in(scope, ag.id)))
            out.push_back(ag.to_dict());
    return Response::json(out);
}

// A fixed answer for callers of the old route: it reads nothing from the store and names the path
// that replaces it.
Response handle_permissions(Request&) {
    Json perms = Json::array();
    perms.push_back({{"id", "allow_file_write"},
                     {"name", "Écriture fichiers"},
                     {"description", "Autorise la création/modification de fichiers"},
                     {"category", "filesystem"}});
    perms.push_back({{"id", "allow_browser_actions"},
                     {"name", "Actions navigateur"},
                     {"description", "Autorise les clics et interactions web"},
                     {"category", "browser"}});
    return Response::json({{"deprecated", true},
                           {"message", "Les permissions sont maintenant configurées au niveau MCP, pas de l'agent"},
                           {"redirect", "/api/mcps/permissions"},
                           {"permissions", perms}});
}

Response handle_library(Request&) {
    const auto dir = hooks().defaults_dir;
    bool failed = false;
    Json connected = load_yaml_map(dir / "agents_library.yaml", failed);
    // The connected library is required, so an unreadable file fails the request. The simple one
    // further down is optional: when it cannot be read, the answer goes out without its entries.
    if (failed) {
        logger()->error("agents_library.yaml illisible");
        return Response::json({{"error", "Operation failed"}}, 500);
    }
    Json library = Json::object(), categories = object_member(connected, "categories");
    // Kept in a named variable because items() refers to the object it is called on; looping over
    // the items of a temporary would leave that reference dangling.
    const Json connected_library = object_member(connected, "library");
    for (auto& [id, t] : connected_library.items()) {
        // An entry that is not an object still appears in the list, with its source as the single
        // field.
        Json entry = t.is_object() ? t : Json::object();
        entry["source"] = "connected";
        library[id] = entry;
    }
    Json packages = object_member(connected, "packages");
    Json simple = load_yaml_map(dir / "simple_agents_library.yaml", failed);
    if (!failed) {
        const Json simple_library = object_member(simple, "library");
        for (auto& [id, t] : simple_library.items()) {
            Json entry = t.is_object() ? t : Json::object();
            entry["source"] = "simple";
            library[id] = entry;
        }
        const Json simple_categories = object_member(simple, "categories");
        // A category id present in both files keeps the connected definition.
        for (auto& [id, c] : simple_categories.items())
            if (!categories.contains(id)) categories[id] = c;
    }
    return Response::json({{"library", library}, {"categories", categories}, {"packages", packages}});
}

Response handle_add_from_library(const ApiServices& sv, Request& req) {
    const std::string id = req.param("template_id");
    const Json t = library_template(hooks().defaults_dir, id);
    if (!t.is_object()) return fail_json("Template " + id + " not found", 404);
    AgentManager& store = sv.agents();
    // Two separate conflicts: an agent that already bears this id, and the store's own check on
    // the template. Both come before create_agent, so each gets its own 409 message and nothing is
    // written.
    if (store.get_agent(id)) return fail_json("Agent \"" + template_text(t, "name", id) + "\" existe déjà", 409);
    if (!store.can_install_library_item(id, true)) return fail_json("Un agent lié à ce template existe déjà", 409);
    auto created = store.create_agent(template_text(t, "name", id), library_agent_fields(id, t));
    if (!created) {
        const Error& e = created.error();
        logger()->error("Installation de {}: {} ({})", id, e.message, e.detail);
        // A failed save says why; a template the store refuses is the library's fault, not the user's.
        if (e.kind == ErrorKind::io) return store_refusal(e, RefusalDetail::hidden);
        return error_reply({ErrorKind::internal, "Operation failed"});
    }
    // The removal mark is lifted after the agent has been created, so a refused installation
    // leaves it in place. A failure here is logged and does not undo the installation.
    try {
        sv.settings().restore_library_id(id);
    } catch (const std::exception& e) {
        logger()->warn("Marque de retrait de {} non levée: {}", id, e.what());
    }
    return ok_json({{"agent_id", created->id}, {"message", "Agent \"" + created->name + "\" ajouté"}});
}

Response handle_generate_description(Request& req) {
    auto request = parse_description_request(object_body(req));
    if (!request) return error_reply(request.error());
    return ok_json({{"description", hooks().describe(request->system_prompt, request->name)}});
}

Response handle_list_mcps(Request&) {
    Json rows = hooks().available_mcps();
    Json out = Json::array();
    // A hook result that is not an array gives an empty list. The row with the id "memory" is left
    // out; rows that are not objects pass through.
    if (rows.is_array())
        for (auto& row : rows)
            if (!(row.is_object() && row.value("id", "") == "memory")) out.push_back(row);
    return Response::json(out);
}

Response handle_mcp_refresh(const ApiServices& sv, Request&) {
    write_mcp_refresh_signal(sv.data_dir);
    return ok_json({{"message", "MCP refresh triggered"}});
}

Response handle_create_agent(const App& app, const ApiServices& sv, Request& req) {
    if (signed_out(app)) return not_signed_in();
    const auto dir = hooks().defaults_dir;
    AgentCreateContext context;
    context.pool_keys = sv.pool().get_keys();
    // The same function and folder as in handle_write_defaults, so the policy previewed in the
    // form matches the one used on creation. The lambda refers to `dir`, which has to live until
    // parse_agent_create has returned.
    context.write_policy = [&dir](const std::vector<std::string>& ids) { return suggest_write_defaults(ids, dir); };
    auto create = parse_agent_create(object_body(req), context);
    if (!create) return error_reply(create.error());
    auto created = sv.agents().create_agent(create->name, create->fields);
    if (!created) return store_refusal(created.error(), RefusalDetail::shown);
    if (created->mcp_accessible) write_mcp_refresh_signal(sv.data_dir);
    return ok_json({{"agent", created->to_dict()}});
}

Response handle_get_agent(const ApiServices& sv, Request& req) {
    auto ag = sv.agents().get_agent(req.param("id"));
    if (!ag) return fail_json(AGENT_NOT_FOUND, 404);
    return ok_json({{"agent", ag->to_dict()}});
}

Response handle_update_agent(const ApiServices& sv, Request& req) {
    const Json body = object_body(req);
    const std::string id = req.param("id");
    AgentManager& store = sv.agents();
    // Read before the update for two reasons: the parser compares the request with the stored
    // agent, and the old mcp_accessible value is needed after the save.
    const std::optional<Agent> stored = store.get_agent(id);
    auto update = parse_agent_update(body, {id, stored, store.shared_agents()});
    if (!update) return error_reply(update.error());
    // Nothing has been saved at this point. The detach_required field lets the client tell this
    // 409 from a conflict over a name.
    if (update->detach_required)
        return Response::json({{"ok", false}, {"detach_required", true}, {"error", DETACH_MESSAGE}}, 409);
    auto updated = store.update_agent(id, update->fields);
    // The result has two layers: an error means the store refused the change, while a success with
    // nothing inside means there is no agent of this id.
    if (!updated) return store_refusal(updated.error(), RefusalDetail::shown);
    if (!*updated) return fail_json(AGENT_NOT_FOUND, 404);
    // The old value counts as well as the new one: switching the flag from true to false must also
    // be signalled, or the agent's withdrawal would go unannounced.
    if ((*updated)->mcp_accessible || (stored && stored->mcp_accessible)) write_mcp_refresh_signal(sv.data_dir);
    return ok_json({{"agent", (*updated)->to_dict()}});
}

Response handle_delete_agent(const ApiServices& sv, Request& req) {
    const std::string id = req.param("id");
    AgentManager& store = sv.agents();
    // Fetched before the deletion, since the MCP flag can no longer be read once the agent is
    // gone.
    auto ag = store.get_agent(id);
    if (!ag) return fail_json(AGENT_NOT_FOUND, 404);
    auto removed = store.delete_agent(id);
    if (!removed) return store_refusal(removed.error(), RefusalDetail::shown);
    // The agent was found above, so an empty result means that it disappeared between the two
    // calls.
    if (!*removed) return fail_json(AGENT_NOT_FOUND, 404);
    if (ag->mcp_accessible) write_mcp_refresh_signal(sv.data_dir);
    return ok_json();
}

Response handle_library_status(const ApiServices& sv, Request& req) {
    AgentManager& store = sv.agents();
    const std::string id = req.param("id");
    if (!store.get_agent(id)) return fail_json(AGENT_NOT_FOUND, 404);
    auto status = store.get_library_status(id);
    // An agent without library status is a normal answer with is_library false; the 404 above is
    // kept for an unknown id.
    if (!status) return ok_json({{"is_library", false}});
    return ok_json(status->to_json());
}

Response handle_library_diff(const ApiServices& sv, Request& req) {
    auto diff = sv.agents().get_library_diff(req.param("id"));
    // One message covers both an unknown id and an agent that is not from the library, since the
    // empty result does not tell them apart.
    if (!diff) return fail_json(LIBRARY_NOT_FOUND, 404);
    return ok_json(diff->to_json());
}

Response handle_reset_to_library(const ApiServices& sv, Request& req) {
    AgentManager& store = sv.agents();
    const std::string id = req.param("id");
    if (!store.reset_to_library(id)) return fail_json(LIBRARY_NOT_FOUND, 404);
    // Read again after the reset, so that the answer carries the agent as it now stands in the
    // store.
    auto ag = store.get_agent(id);
    if (!ag) return fail_json(LIBRARY_NOT_FOUND, 404);
    return ok_json({{"agent", ag->to_dict()}});
}

Response handle_hotkey_status(const ApiServices& sv, Request& req) {
    auto ag = sv.agents().get_agent(req.param("id"));
    if (!ag) return fail_json(AGENT_NOT_FOUND, 404);
    // Stays true for an agent without hotkey: there is nothing to register, so the client has no
    // problem to show. has_hotkey tells the two cases apart.
    bool registered = true;
    if (!ag->hotkey.empty()) {
        auto map = hooks().hotkey_registration();
        // The registration map is searched by the normalised form and then by the key as stored. A
        // key found under neither counts as not registered.
        auto it = map.find(normalize_hotkey(ag->hotkey));
        if (it == map.end()) it = map.find(ag->hotkey);
        registered = it != map.end() && it->second;
    }
    return ok_json({{"agent_id", ag->id},
                    {"has_hotkey", !ag->hotkey.empty()},
                    {"enabled", ag->enabled},
                    {"hotkey", ag->hotkey},
                    {"registered", registered}});
}

Response handle_toggle_favorite(const ApiServices& sv, Request& req) {
    AgentManager& store = sv.agents();
    const std::string id = req.param("id");
    auto ag = store.get_agent(id);
    if (!ag) return fail_json(AGENT_NOT_FOUND, 404);
    // Flips the value read just before, so the client sends no target value; the answer reports
    // what the store holds after the update.
    auto updated = store.update_agent(id, {{"favorite", !ag->favorite}});
    if (!updated) return store_refusal(updated.error(), RefusalDetail::hidden);
    if (!*updated) return fail_json("Update failed", 500);
    return ok_json({{"favorite", (*updated)->favorite}});
}

enum class Archiving { archive, restore };

// Shared by archiving and restoring, which differ just in the store call. The agent is read
// beforehand for its MCP flag; an unknown id shows up as an empty result of that call and gives
// the 404.
Response set_archived(const ApiServices& sv, Request& req, Archiving what) {
    AgentManager& store = sv.agents();
    const std::string id = req.param("id");
    auto ag = store.get_agent(id);
    auto done = what == Archiving::restore ? store.restore_agent(id) : store.archive_agent(id);
    if (!done) return store_refusal(done.error(), RefusalDetail::shown);
    if (!*done) return fail_json(AGENT_NOT_FOUND, 404);
    if (ag && ag->mcp_accessible) write_mcp_refresh_signal(sv.data_dir);
    return ok_json();
}

Response handle_archive_agent(const ApiServices& sv, Request& req) { return set_archived(sv, req, Archiving::archive); }

Response handle_restore_agent(const ApiServices& sv, Request& req) { return set_archived(sv, req, Archiving::restore); }

Response handle_run_agent(const App& app, const ApiServices& sv, Request& req) {
    if (signed_out(app)) return not_signed_in();
    auto ag = sv.agents().get_agent(req.param("id"));
    if (!ag) return fail_json(AGENT_NOT_FOUND, 404);
    auto run = parse_agent_run(object_body(req));
    if (!run) return error_reply(run.error());
    // Being called through MCP is a narrower right than being run from the application: the same
    // agent can still be run without via_mcp.
    if (run->via_mcp && !ag->mcp_accessible) return fail_json("Agent not accessible via MCP", 403);
    // An early answer before the runner is involved. A run that starts between this check and the
    // call is refused by the runner as a conflict, which run_failure turns into the same message
    // and kind.
    if (sv.session().processing()) return fail_json(BUSY_MESSAGE, 409);

    // The steady clock is not moved by changes to the system time, so the duration cannot become
    // negative or jump.
    const auto started = std::chrono::steady_clock::now();
    auto result = hooks().run_agent_sync(run->text, *ag, run->via_mcp,
                                         run->also_output ? std::optional<std::string>("also_output") : std::nullopt);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!result) {
        // Logged in full before run_failure, which may reduce the cause to a general text.
        logger()->error("Exécution de l'agent {}: {} ({})", ag->id, result.error().message, result.error().detail);
        const Error failure = run_failure(result.error());
        if (!run->via_mcp) return error_reply(failure);
        // A call via MCP gets the failure with a metadata status, in the shape of its successful
        // answer, while the HTTP status still follows the kind of failure.
        Json out = {{"ok", false}, {"error", failure.message}};
        out["metadata"] = {{"status", "error"}};
        return Response::json(out, http_status_of(failure.kind));
    }
    track_agent_run(*ag, ms, run->via_mcp);
    Json out = {{"ok", true}, {"result", *result}, {"agent_name", ag->name}};
    if (run->via_mcp)
        out["metadata"] = {{"duration_ms", ms}, {"status", "completed"}, {"also_output", run->also_output}};
    return Response::json(out);
}

}  // namespace

// Replaces the whole set instead of merging: a member left empty goes back to its default, even if
// an earlier call had set it. Requests that already hold a copy finish with the old hooks.
void set_agents_route_hooks(AgentsRouteHooks h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
}

// Leaves a fresh timestamp in the signal file. Failures are logged and not returned, so a change
// the store has already saved is not answered as failed because of the signal.
void write_mcp_refresh_signal(const std::filesystem::path& data_dir) {
    try {
        // Throwing turns a failed result into an exception, so both kinds of failure end in the
        // one warning below.
        if (auto made = create_private_folders(data_dir); !made) throw std::runtime_error(made.error().detail);
        double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // Seconds since the epoch with six decimals: 1700000000.5 is written as 1700000000.500000.
        // The write is atomic, so a reader does not meet a half-written number.
        auto written = write_file_atomic(data_dir / MCP_REFRESH_SIGNAL_FILE, fmt::format("{:.6f}", now));
        if (!written) throw std::runtime_error(written.error().message + " " + written.error().detail);
    } catch (const std::exception& e) {
        logger()->warn("Could not trigger MCP refresh: {}", e.what());
    }
}

void register_agents_routes(App& app) {
    // Each bound handler stores its own copy of these services. The application is passed by
    // reference instead, so it has to outlive the routes that use it.
    const ApiServices sv = api_services();
    Router& r = app.router();
    using std::bind_front;

    r.get("/agents", bind_front(handle_agents_page, std::ref(app)));

    // Fixed paths first. The router prefers literal segments over <id>, and between two patterns
    // with as many literal segments the one registered first ("add-from-library/archive").
    r.get("/api/agents", bind_front(handle_list_agents, sv));
    r.get("/api/agents/favorites", bind_front(handle_favorites, sv));
    r.get("/api/agents/hotkeys", bind_front(handle_hotkeys, sv));
    r.get("/api/agents/write-defaults", handle_write_defaults);
    r.get("/api/agents/mcp-accessible", bind_front(handle_mcp_accessible, sv));
    r.get("/api/agents/permissions", handle_permissions);
    r.get("/api/agents/library", handle_library);
    r.post("/api/agents/add-from-library/<template_id>", bind_front(handle_add_from_library, sv));
    r.post("/api/agents/generate-description", handle_generate_description);
    r.get("/api/mcps", handle_list_mcps);
    r.post("/api/mcp/refresh", bind_front(handle_mcp_refresh, sv));
    r.post("/api/agents", bind_front(handle_create_agent, std::cref(app), sv), rate_limited(AGENT_CREATE_LIMIT));

    // One agent.
    r.get("/api/agents/<id>", bind_front(handle_get_agent, sv));
    r.put("/api/agents/<id>", bind_front(handle_update_agent, sv));
    r.del("/api/agents/<id>", bind_front(handle_delete_agent, sv));
    r.get("/api/agents/<id>/library-status", bind_front(handle_library_status, sv));
    r.get("/api/agents/<id>/library-diff", bind_front(handle_library_diff, sv));
    r.post("/api/agents/<id>/reset-to-library", bind_front(handle_reset_to_library, sv),
           rate_limited(LIBRARY_RESET_LIMIT));
    r.get("/api/agents/<id>/hotkey-status", bind_front(handle_hotkey_status, sv));
    r.post("/api/agents/<id>/favorite", bind_front(handle_toggle_favorite, sv));
    r.post("/api/agents/<id>/archive", bind_front(handle_archive_agent, sv));
    r.post("/api/agents/<id>/restore", bind_front(handle_restore_agent, sv));
    // Second path for restoring, bound to the same handler as the line above.
    r.post("/api/agents/<id>/unarchive", bind_front(handle_restore_agent, sv));
    r.post("/api/agents/<id>/run", bind_front(handle_run_agent, std::cref(app), sv), rate_limited(AGENT_RUN_LIMIT));
}

}  // namespace orbelo::api
