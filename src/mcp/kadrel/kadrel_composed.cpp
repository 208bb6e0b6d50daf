// The tools made of several requests: the agent listing, agent and group creation, group
// membership, catalogue browsing, connector installation and connector test. Every reply is
// read; a step that failed after the main change was made is reported under `warnings`.
#include <algorithm>
#include <map>
#include <set>

#include "base/text.hpp"
#include "mcp/kadrel/kadrel_server.hpp"

namespace orbelo::kadrel_mcp {

namespace {

// Only a boolean true counts as success; a missing "ok", 1 or "true" is a failure. The steps below
// rely on this test before they go on.
bool is_ok(const Json& reply) { return reply.is_object() && reply.value("ok", Json(false)) == Json(true); }

// The value of key, or fallback when it is missing or null.
Json field_or(const Json& obj, const char* key, Json fallback) {
    // A value that is not an object gives the fallback as well, so lookups can be nested without
    // checking the outer one first.
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? fallback : *it;
}

// Anything but an array becomes an empty one, so callers can loop over the result without testing
// it.
Json list_field(const Json& obj, const char* key) {
    Json v = field_or(obj, key, Json::array());
    return v.is_array() ? v : Json::array();
}

bool true_field(const Json& obj, const char* key) { return field_or(obj, key, false) == Json(true); }

// What a failed reply says, for a warning.
std::string error_text(const Json& reply) {
    // Tries a text "error", then a text "message", then the raw JSON cut to 200 bytes so that a
    // warning stays short.
    if (reply.is_object()) {
        if (auto e = reply.find("error"); e != reply.end() && e->is_string()) return e->get<std::string>();
        if (auto m = reply.find("message"); m != reply.end() && m->is_string()) return m->get<std::string>();
    }
    std::string text = dump_json(reply, -1);
    if (text.size() > 200) text = text.substr(0, 200) + "…";
    return "Reponse inattendue: " + text;
}

Json step_warning(const char* step, const std::string& error) { return {{"step", step}, {"error", error}}; }

// The list is created on first use, and a "warnings" value that is not an array is replaced. An
// answer that is not an object has no place for a warning and stays as it was.
void add_warning(Json& answer, Json warning) {
    if (!answer.is_object()) return;
    if (!answer.contains("warnings") || !answer["warnings"].is_array()) answer["warnings"] = Json::array();
    answer["warnings"].push_back(std::move(warning));
}

std::string agent_id_of(const Json& reply) { return json_string(field_or(reply, "agent", Json::object()), "id"); }

// The first id among names that cannot travel as one path segment, as an error answer.
std::optional<Json> unsafe_ids(const Json& args, std::initializer_list<const char*> names) {
    // Names absent from args are skipped, so optional ids pass. Callers run this before their
    // first request, since the ids become part of its path.
    for (const char* name : names) {
        if (!args.contains(name)) continue;
        if (auto reason = unsafe_segment_reason(json_string(args, name)))
            return Json{{"ok", false},
                        {"error", "Identifiant invalide (" + std::string(name) + ") : " + *reason + "."}};
    }
    return std::nullopt;
}

std::string agent_path(const std::string& id) { return "/api/agents/" + encode_segment(id); }
std::string mcp_path(const std::string& id) { return "/api/mcps/" + encode_segment(id); }

std::string display_name(const Json& agent) {
    Json n = field_or(agent, "name", "?");
    return n.is_string() ? n.get<std::string>() : n.dump();
}

// The list of agent records of a GET /api/agents reply, or nothing when it holds none.
std::optional<Json> agents_of(const Json& reply) {
    // A listing may be a bare array or an object with "agents". An object without that list counts
    // as an empty listing, whereas the mere presence of "error" makes it a failure.
    if (reply.is_array()) return reply;
    if (reply.is_object() && !reply.contains("error")) return list_field(reply, "agents");
    return std::nullopt;
}

// The voice flag drives three fields: false gives requires_voice false, capture_window false and
// capture_screenshot "never". Callers add their own fields to this body before posting it.
Json new_agent_body(const Json& def, bool voice) {
    return {{"name", field_or(def, "name", "")},
            {"system_prompt", field_or(def, "system_prompt", "")},
            {"output_mode", field_or(def, "output_mode", "capsule")},
            {"tts_enabled", field_or(def, "tts_enabled", false)},
            {"requires_voice", voice},
            {"capture_selection", field_or(def, "selection", false)},
            {"capture_window", voice},
            {"capture_screenshot", voice ? "auto" : "never"},
            {"llm_tier", "thinking"}};
}

}  // namespace

// Works in three passes, because a group can name members that come later in the listing: names by
// id, then the parent of each member, then the items. A group "G" whose scope is ["1"], with agent
// "1" named "A", gives G the members ["A"] and A the parent_group "G".
Json compact_agent_listing(const Json& agents) {
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> parent;
    for (const auto& a : agents) {
        if (!a.is_object()) continue;
        names[json_string(a, "id")] = display_name(a);
    }
    for (const auto& a : agents) {
        if (!a.is_object() || !true_field(a, "is_orchestrator")) continue;
        // An agent found in several scopes keeps the name of the last group in listing order, as
        // each assignment overwrites the one before.
        for (const auto& sid : list_field(a, "orchestrator_scope"))
            if (sid.is_string()) parent[sid.get<std::string>()] = display_name(a);
    }
    Json items = Json::array();
    for (const auto& a : agents) {
        if (!a.is_object()) continue;
        std::string id = json_string(a, "id");
        Json item = {{"id", field_or(a, "id", nullptr)}, {"name", field_or(a, "name", nullptr)}};
        if (std::string hotkey = json_string(a, "hotkey"); !hotkey.empty()) item["hotkey"] = hotkey;
        // A group gets members and no parent_group, even when another group's scope contains it.
        // Scope ids that the listing does not hold are left out of members.
        if (true_field(a, "is_orchestrator")) {
            item["is_group"] = true;
            Json members = Json::array();
            for (const auto& sid : list_field(a, "orchestrator_scope"))
                if (sid.is_string())
                    if (auto n = names.find(sid.get<std::string>()); n != names.end()) members.push_back(n->second);
            if (!members.empty()) item["members"] = std::move(members);
        } else if (auto p = parent.find(id); p != parent.end()) {
            item["parent_group"] = p->second;
        }
        if (true_field(a, "archived")) item["archived"] = true;
        items.push_back(std::move(item));
    }
    // Counted before the return statement moves items away.
    std::size_t n = items.size();
    return {{"ok", true}, {"agents", std::move(items)}, {"count", n}};
}

// Only a failed reply with detach_required set is changed: its error text becomes an instruction
// to repeat the call with confirm_detach, and its other fields are kept.
Json detach_hint(Json reply) {
    if (reply.is_object() && !is_ok(reply) && true_field(reply, "detach_required"))
        reply["error"] =
            "Cet agent est lie a la bibliotheque. Repasse l'appel avec confirm_detach=true pour le personnaliser "
            "(il sera detache des mises a jour automatiques).";
    return reply;
}

// ------------------------------------------------------------------ agents and groups

Json KadrelServer::list_agents(const Json& args) {
    bool archived = json_bool(args, "include_archived", false);
    Json reply = get(std::string("/api/agents?include_archived=") + (archived ? "true" : "false"));
    auto agents = agents_of(reply);
    // A reply without a listing is handed back as it came, so the caller sees the application's
    // own error.
    if (!agents) return reply;
    if (json_bool(args, "full", false)) {
        std::size_t n = agents->size();
        return {{"ok", true}, {"agents", std::move(*agents)}, {"count", n}};
    }
    compact_ = true;
    return compact_agent_listing(*agents);
}

Json KadrelServer::list_groups(const Json&) {
    Json reply = get("/api/agents?include_archived=false");
    Json agents;
    // A bare array carries no "ok" and is taken as it is; an object must report success before its
    // list is read.
    if (reply.is_array())
        agents = reply;
    else if (is_ok(reply))
        agents = list_field(reply, "agents");
    else
        return reply;
    Json groups = Json::array();
    for (const auto& a : agents)
        if (true_field(a, "is_orchestrator")) groups.push_back(a);
    std::size_t n = groups.size();
    return {{"ok", true}, {"groups", std::move(groups)}, {"count", n}};
}

Json KadrelServer::create_agent(const Json& args) {
    // Checked before the POST, so that a bad group id is refused while no agent has been created
    // yet.
    if (auto refused = unsafe_ids(args, {"group_id"})) return *refused;
    bool voice = json_bool(args, "voice", true);
    Json body = new_agent_body(args, voice);
    body["web_search_enabled"] = field_or(args, "web_search", false);
    body["memory_enabled"] = field_or(args, "memory", false);
    Json reply = post("/api/agents", body);
    std::string group_id = json_string(args, "group_id");
    // Past this point the agent exists. A failure to join the group is therefore added as a
    // warning to a reply that still says ok, so the caller does not create the agent a second
    // time.
    if (group_id.empty() || !is_ok(reply)) return reply;
    std::string id = agent_id_of(reply);
    if (id.empty()) {
        add_warning(reply, step_warning("add_to_group", "Id du nouvel agent absent de la reponse"));
        return reply;
    }
    Json joined = join_group(group_id, id);
    if (!is_ok(joined)) add_warning(reply, step_warning("add_to_group", error_text(joined)));
    // The join can succeed and still carry warnings about inheritance; they are copied because the
    // join's own answer is not returned.
    for (const auto& w : list_field(joined, "warnings")) add_warning(reply, w);
    return reply;
}

// Works in two stages: the agent's id is added to the group's scope, then the group's write
// settings and connectors are passed on to the agent. A failure in the first stage is returned as
// such; one in the second becomes a warning, since membership is already saved.
Json KadrelServer::join_group(const std::string& group_id, const std::string& agent_id) {
    Json g = get(agent_path(group_id));
    if (!is_ok(g)) return g;
    Json group = field_or(g, "agent", Json::object());
    Json scope = list_field(group, "orchestrator_scope");
    // An agent already in the scope ends the call before anything is written, so the group's
    // settings are not applied to it again.
    for (const auto& sid : scope)
        if (sid == Json(agent_id)) return {{"ok", true}, {"message", "Deja dans le groupe"}};
    scope.push_back(agent_id);
    // The PUT carries the whole scope, so it has to be built from the list just read; sending only
    // the new id would describe a group with one member.
    Json result = put(agent_path(group_id), {{"orchestrator_scope", scope}});
    // Nothing is inherited from a group the agent did not join.
    if (!is_ok(result)) return result;

    // The agent's record is needed for its own connectors, which are merged with the group's
    // instead of being lost in the PUT below.
    Json a = get(agent_path(agent_id));
    Json agent = field_or(a, "agent", nullptr);
    if (!agent.is_object()) {
        add_warning(result, step_warning("inheritance", error_text(a)));
        return result;
    }
    Json mcps = Json::array();
    std::set<std::string> seen;
    for (const Json* from : {&agent, &group})
        for (const auto& m : list_field(*from, "mcps")) {
            // Duplicates are found by their serialized form, which works for entries of any JSON
            // type. The agent's entries come first: ["a","b"] with a group's ["b","c"] gives
            // ["a","b","c"].
            std::string key = m.dump();
            if (seen.insert(key).second) mcps.push_back(m);
        }
    // Unlike the connectors, these settings are not merged: the group's values replace the
    // agent's, and a group without them passes on "none", 1 and an empty list.
    Json inherited = {{"write_mode", field_or(group, "write_mode", "none")},
                      {"max_writes", field_or(group, "max_writes", 1)},
                      {"blocked_tools", field_or(group, "blocked_tools", Json::array())},
                      {"orchestrable", true},
                      {"mcps", mcps}};
    Json applied = put(agent_path(agent_id), inherited);
    // Holds the settings that were sent; when the PUT fails, the warning beside it says that they
    // were not accepted.
    result["inherited"] = inherited;
    if (!is_ok(applied)) add_warning(result, step_warning("inheritance", error_text(applied)));
    return result;
}

Json KadrelServer::add_to_group(const Json& args) {
    if (auto refused = unsafe_ids(args, {"group_id", "agent_id"})) return *refused;
    return join_group(json_string(args, "group_id"), json_string(args, "agent_id"));
}

Json KadrelServer::remove_from_group(const Json& args) {
    if (auto refused = unsafe_ids(args, {"group_id"})) return *refused;
    std::string group_id = json_string(args, "group_id");
    // Kept as JSON so that it is compared with the scope entries by type and value: the text "5"
    // does not match the number 5.
    Json agent_id = args.value("agent_id", Json(""));
    Json g = get(agent_path(group_id));
    if (!is_ok(g)) return g;
    Json scope = list_field(field_or(g, "agent", Json::object()), "orchestrator_scope");
    Json kept = Json::array();
    for (const auto& sid : scope)
        if (sid != agent_id) kept.push_back(sid);
    // Equal sizes mean that nothing was filtered out. Removing an absent agent is then a success,
    // and no write is made.
    if (kept.size() == scope.size()) return {{"ok", true}, {"message", "Agent non present dans le groupe"}};
    // Only the group's scope is written. Settings that the agent took over when it joined stay on
    // the agent.
    return put(agent_path(group_id), {{"orchestrator_scope", kept}});
}

// Creates the group with an empty scope, reuses or creates its members, then writes all their ids
// in one PUT. Only a failed creation of the group returns a failed reply; once the group exists,
// later failures are collected as warnings and the answer stays ok.
Json KadrelServer::create_group(const Json& args) {
    const std::string name = json_string(args, "name");
    const std::string m = json_string(args, "mcp");
    // The single connector id becomes a list of one, or an empty list when none is given. The
    // group and the newly created members share it.
    const Json mcps = m.empty() ? Json::array() : Json::array({m});
    const Json write_mode = field_or(args, "write_mode", "none");
    const Json blocked_tools = field_or(args, "blocked_tools", Json::array());
    const Json max_writes = field_or(args, "max_writes", 1);
    const Json script_connectors = field_or(args, "script_connectors", Json::array());

    Json reply = post("/api/agents", {{"name", name},
                                      {"description", field_or(args, "description", "")},
                                      {"system_prompt", ""},
                                      {"output_mode", "capsule"},
                                      {"hotkey", ""},
                                      {"is_orchestrator", true},
                                      {"orchestrator_mode", "router"},
                                      {"orchestrator_scope", Json::array()},
                                      {"mcps", mcps},
                                      {"requires_voice", true},
                                      {"capture_selection", true},
                                      {"capture_window", true},
                                      {"capture_screenshot", "auto"},
                                      {"llm_tier", "thinking"},
                                      {"write_mode", write_mode},
                                      {"blocked_tools", blocked_tools},
                                      {"max_writes", max_writes},
                                      {"script_connectors", script_connectors}});
    if (!is_ok(reply)) return reply;
    const std::string group_id = agent_id_of(reply);

    Json step_failures = Json::array();
    // Keyed by lower-cased name, so "Bot" and "bot" are the same agent. When several records share
    // a name, the last one listed is kept.
    std::map<std::string, Json> existing;
    Json listing = get("/api/agents?include_archived=false");
    if (listing.is_array()) {
        for (const auto& a : listing)
            if (a.is_object()) existing[utf8_lower(json_string(a, "name"))] = a;
    } else {
        // A failed listing does not stop the call: existing stays empty, so no agent is reused and
        // the requested members are created.
        step_failures.push_back(step_warning("agent_listing", error_text(listing)));
    }

    Json members = Json::array(), reused = Json::array(), incompatible = Json::array(), failures = Json::array();
    for (const auto& def : list_field(args, "agents")) {
        if (!def.is_object()) continue;
        const bool voice = json_bool(def, "voice", true);
        const std::string def_name = json_string(def, "name");
        if (auto ex = existing.find(utf8_lower(def_name)); ex != existing.end()) {
            const Json& a = ex->second;
            // A record that does not say whether it needs voice counts as needing it, the same
            // default as for the requested definition above.
            const bool rv = json_bool(a, "requires_voice", true);
            const bool orch = true_field(a, "orchestrable");
            // Reuse requires the same voice mode, an agent marked orchestrable, and one that is
            // not itself a group. A reused agent is not written to, so it keeps its own connectors
            // and write settings.
            if (rv == voice && orch && !true_field(a, "is_orchestrator")) {
                members.push_back(field_or(a, "id", ""));
                reused.push_back(field_or(a, "name", def_name));
                continue;
            }
            // There is no continue here: after the warning is recorded, a new agent with the same
            // name is created below. Asking for "Bot" with voice false while an existing "Bot"
            // needs voice ends this way.
            incompatible.push_back({{"name", def_name},
                                    {"warning", "Un agent existant nomme '" + def_name +
                                                    "' est incompatible (requires_voice=" + (rv ? "True" : "False") +
                                                    ", orchestrable=" + (orch ? "True" : "False") +
                                                    ") — un nouvel agent a ete cree au lieu de le reutiliser."}});
        }
        Json body = new_agent_body(def, voice);
        // Marks the new agent as orchestrable, one of the conditions that let a later call reuse
        // it.
        body["orchestrable"] = true;
        body["mcps"] = mcps;
        body["write_mode"] = write_mode;
        body["blocked_tools"] = blocked_tools;
        body["max_writes"] = max_writes;
        body["web_search_enabled"] = field_or(def, "web_search", false);
        body["memory_enabled"] = field_or(def, "memory", false);
        Json created = post("/api/agents", body);
        std::string id = agent_id_of(created);
        // A success without an id is treated as a failure, because the scope can only refer to a
        // member by its id.
        if (is_ok(created) && !id.empty())
            members.push_back(id);
        else
            failures.push_back({{"name", def_name},
                                {"error", is_ok(created) ? "Id du nouvel agent absent de la reponse"
                                                         : json_string(created, "error", "Unknown")}});
    }

    // With no members there is nothing to write, as the group was created with an empty scope.
    if (!members.empty()) {
        if (group_id.empty()) {
            step_failures.push_back(step_warning("group_scope", "Id du groupe absent de la reponse"));
        } else {
            Json scoped = put(agent_path(group_id), {{"orchestrator_scope", members}});
            if (!is_ok(scoped)) step_failures.push_back(step_warning("group_scope", error_text(scoped)));
        }
    }

    // The total includes reused agents: two created and one reused give "cree avec 3 agents",
    // followed by a part that names the reused one.
    std::string message = "Groupe '" + name + "' cree avec " + std::to_string(members.size()) + " agents";
    // The ids of reused members are in agents_created too; the separate "reused" list holds names,
    // not ids.
    Json answer = {{"ok", true}, {"group_id", group_id}, {"agents_created", members}};
    if (!reused.empty()) {
        std::string joined;
        for (const auto& r : reused)
            joined += (joined.empty() ? "" : ", ") + (r.is_string() ? r.get<std::string>() : r.dump());
        message += " (" + std::to_string(reused.size()) + " reutilises: " + joined + ")";
    }
    if (!failures.empty()) message += " (" + std::to_string(failures.size()) + " echecs)";
    if (!incompatible.empty())
        message += " (" + std::to_string(incompatible.size()) + " homonymes incompatibles recrees)";
    if (!step_failures.empty())
        message += " (" + std::to_string(step_failures.size()) + " etape(s) en echec, voir warnings)";
    answer["message"] = message;
    if (!reused.empty()) answer["reused"] = reused;
    // Comes after the message is built, since this loop moves the entries out of the three lists.
    // Incompatible names come first, then failed creations, then failed steps.
    for (auto* list : {&incompatible, &failures, &step_failures})
        for (auto& w : *list) add_warning(answer, std::move(w));
    return answer;
}

// ------------------------------------------------------------------ connectors

Json KadrelServer::browse_mcp_library(const Json& args) {
    Json reply = get("/api/mcps/library");
    if (!reply.is_object() || !reply.contains("library") || !reply["library"].is_object() || reply["library"].empty())
        return reply;
    const std::string category = json_string(args, "category");
    const std::string search = utf8_lower(json_string(args, "search"));
    Json kept = Json::object();
    for (auto it = reply["library"].begin(); it != reply["library"].end(); ++it) {
        const Json& entry = it.value();
        // Both filters must match when both are given. The category is compared exactly, against
        // the single field and the list, while the search ignores case and accepts a part of the
        // key, name or description.
        if (!category.empty()) {
            bool in = json_string(entry, "category") == category;
            for (const auto& c : list_field(entry, "categories")) in = in || c == Json(category);
            if (!in) continue;
        }
        if (!search.empty()) {
            bool hit = false;
            for (const std::string& text : {it.key(), json_string(entry, "name"), json_string(entry, "description")})
                hit = hit || utf8_lower(text).find(search) != std::string::npos;
            if (!hit) continue;
        }
        kept[it.key()] = entry;
    }
    std::size_t n = kept.size();
    return {{"ok", true}, {"library", std::move(kept)}, {"count", n}};
}

Json KadrelServer::install_mcp(const Json& args) {
    if (auto refused = unsafe_ids(args, {"mcp_id"})) return *refused;
    const std::string id = json_string(args, "mcp_id");
    Json reply = api_.call("POST", mcp_path(id) + "/install");
    if (!is_ok(reply)) return reply;
    // The connector is already installed here, so a schema that cannot be read gives a warning on
    // a successful reply, which then lacks requires_config, auth_type, config_fields and
    // next_step.
    Json schema = get(mcp_path(id) + "/config-schema");
    if (!is_ok(schema)) {
        add_warning(reply, step_warning("config_schema", error_text(schema)));
        return reply;
    }
    Json fields = list_field(field_or(schema, "schema", Json::object()), "fields");
    Json auth_type = field_or(field_or(schema, "mcp", Json::object()), "auth_type", "none");
    Json config_fields = Json::array();
    // Each field is reduced to what is needed to ask for its value; the id stands in for a missing
    // label.
    for (const auto& f : fields)
        config_fields.push_back({{"id", field_or(f, "id", nullptr)},
                                 {"type", field_or(f, "type", nullptr)},
                                 {"label", field_or(f, "label", field_or(f, "id", nullptr))},
                                 {"hint", field_or(f, "hint", "")}});
    const bool requires_config = !fields.empty();
    reply["requires_config"] = requires_config;
    reply["auth_type"] = auth_type;
    reply["config_fields"] = config_fields;
    // Every sign-in kind (oauth, oauth_google, oauth_microsoft) starts with start_mcp_auth.
    const bool oauth = auth_type.is_string() && auth_type.get<std::string>().starts_with("oauth");
    // Sign-in comes before configuration: with auth_type "oauth_google" and two fields, next_step
    // names start_mcp_auth, while requires_config still tells the caller that values are needed.
    if (oauth)
        reply["next_step"] = "Appelez start_mcp_auth(mcp_id='" + id + "') pour lancer l'authentification.";
    else if (requires_config)
        reply["next_step"] = "Demandez les valeurs a l'utilisateur puis appelez configure_mcp.";
    else
        reply["next_step"] = "Le connecteur est pret a l'emploi.";
    return reply;
}

Json KadrelServer::test_mcp(const Json& args) {
    if (auto refused = unsafe_ids(args, {"mcp_id"})) return *refused;
    const std::string id = json_string(args, "mcp_id");
    Json reply = get(mcp_path(id));
    // An "error" of null, false or empty text does not count as one. Any other value ends the test
    // with the application's reply.
    if (Json e = field_or(reply, "error", nullptr); !(e.is_null() || e == Json(false) || e == Json(""))) return reply;
    // The record may be wrapped under "mcp" or be the reply itself.
    Json record = field_or(reply, "mcp", reply);
    const bool enabled = true_field(record, "enabled");
    Json sets_reply = get(mcp_path(id) + "/tool-sets");
    Json sets = list_field(sets_reply, "tool_sets");
    // Counts out of range (negative, or a sum past any real connector) count as nothing more.
    constexpr long long TOOL_COUNT_CAP = 1'000'000;
    long long tools = 0;
    // Each count is clamped before it is added, so the sum stays at or below twice the cap and
    // cannot overflow. Counts of -3, 5 and 2000000 bring the total to 0, 5 and then 1000000.
    for (const auto& s : sets)
        tools = std::min(TOOL_COUNT_CAP, tools + std::clamp(json_int(s, "tool_count", 0), 0LL, TOOL_COUNT_CAP));
    // Ready is enabled with tools: a connector of which nothing is known to offer a tool (none
    // declared, a server that may not even exist) is never called ready.
    const bool ready = enabled && tools > 0;
    std::string diagnosis;
    // Being disabled is reported first, even when no tool was found either, so that the caller is
    // told to enable the connector before looking at its configuration.
    if (!enabled)
        diagnosis = "Connecteur desactive — appelez toggle_mcp(enabled=true).";
    else if (tools == 0)
        diagnosis = "Aucun outil detecte — verifiez la configuration (configure_mcp) ou reinstall_mcp.";
    else
        diagnosis = "Pret : " + std::to_string(sets.size()) + " tool-set(s), " + std::to_string(tools) + " outil(s).";
    Json answer = {{"ok", true},          {"mcp_id", id},   {"enabled", enabled},    {"tool_set_count", sets.size()},
                   {"tool_count", tools}, {"ready", ready}, {"diagnosis", diagnosis}};
    // If the reply held no tool sets, the total above is 0 and the connector is not ready; the
    // warning shows that the request failed, which the diagnosis alone does not.
    if (!is_ok(sets_reply)) add_warning(answer, step_warning("tool_sets", error_text(sets_reply)));
    return answer;
}

// ------------------------------------------------------------------ settings

// The application names the keys it did not apply (`ignored`, "section" or "section.field"):
// a call none of whose keys were applied is not a success, and a partial one says what was not.
Json KadrelServer::update_settings(const Json& args) {
    Json reply = put("/api/settings", args);
    if (!reply.is_object() || !is_ok(reply) || !reply.contains("ignored") || !reply["ignored"].is_array() ||
        reply["ignored"].empty())
        return reply;
    std::vector<std::string> ignored;
    for (const auto& k : reply["ignored"])
        if (k.is_string()) ignored.push_back(k.get<std::string>());
    // With no text entry among the ignored keys there is nothing to name, so the reply is returned
    // unchanged.
    if (ignored.empty()) return reply;
    // Matches whole names: "ui" covers a section and "ui.theme" a single field of it.
    auto listed = [&](const std::string& key) {
        return std::find(ignored.begin(), ignored.end(), key) != ignored.end();
    };
    bool any_applied = false;
    // Looks for at least one key that was sent and not ignored. With {"ui": {"theme": "x", "lang":
    // "fr"}} and "ui.theme" ignored, "ui.lang" counts as applied and the call stays a success;
    // with both ignored it fails. A listed section is skipped along with its fields, and an empty
    // section applies nothing.
    for (const auto& [key, value] : args.items()) {
        if (listed(key)) continue;
        if (!value.is_object()) {
            any_applied = true;
            continue;
        }
        for (const auto& [field, unused] : value.items()) {
            (void)unused;
            if (!listed(key + "." + field)) any_applied = true;
        }
    }
    std::string names;
    for (const auto& k : ignored) names += (names.empty() ? "" : ", ") + k;
    // The application's own reply said ok, so it is replaced by a new failed answer instead of
    // being extended.
    if (!any_applied)
        return {{"ok", false},
                {"error", "Reglage non applique : " + names + " (l'application ne modifie pas ce reglage)."},
                {"not_applied", ignored}};
    reply["not_applied"] = ignored;
    reply["warning"] = "Non applique (l'application ne modifie pas ces reglages) : " + names + ".";
    return reply;
}

}  // namespace orbelo::kadrel_mcp
