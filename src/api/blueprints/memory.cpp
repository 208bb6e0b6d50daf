/*
 * Answers the HTTP requests of the memory page, turning each request body into a checked record
 * before the memory store is called. The parsers stop at the first fault they meet. The handlers
 * pass the record on and read the store's answer on two levels: an error becomes a 500 through
 * write_failed, while an empty or false result becomes a 400 or 404 with its reason. No graph is
 * held here: the routes share one accessor, copied from the application's services at registration
 * and called at each request, so those services must be in place before the routes are registered.
 */
#include "api/blueprints/memory.hpp"

#include <functional>

#include "agents/memory/memory_graph.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.memory"); }

using MemoryStore = std::function<MemoryManager&()>;

// A missing body, one that is not an object, or an empty object.
bool no_data(const Json& body) { return !body.is_object() || body.empty(); }

// The text of a field; nothing when absent or null.
Result<std::optional<std::string>> optional_text(const Json& body, const char* key) {
    // The object test must stay, because parse_memory_observation calls in without no_data and
    // reading a key of a list or a text would throw. An empty text counts as sent at this level;
    // the callers decide what it means.
    if (!body.is_object() || !body.contains(key) || body.at(key).is_null()) return std::optional<std::string>();
    if (!body.at(key).is_string()) return refused(INVALID_FIELD_MESSAGE);
    return std::optional<std::string>(body.at(key).get<std::string>());
}

// Folds absent, null and "" into one empty text, for fields that the caller then refuses or
// defaults. A value of another kind stays an error.
Result<std::string> text_or_empty(const Json& body, const char* key) {
    auto text = optional_text(body, key);
    if (!text) return tl::unexpected(text.error());
    return text->value_or("");
}

// Absent and null give an empty list, so an entity can be created without observations. One entry
// that is not text refuses the whole list: ["a", 3] is an error, not ["a"].
Result<std::vector<std::string>> string_list(const Json& body, const char* key) {
    std::vector<std::string> out;
    if (!body.is_object() || !body.contains(key) || body.at(key).is_null()) return out;
    if (!body.at(key).is_array()) return refused(INVALID_FIELD_MESSAGE);
    for (const auto& v : body.at(key)) {
        if (!v.is_string()) return refused(INVALID_FIELD_MESSAGE);
        out.push_back(v.get<std::string>());
    }
    return out;
}

Response write_failed(const Error& e) {
    // The detail goes to the log only; the reply carries at most the message.
    logger()->error("memory.jsonl: {} ({})", e.message, e.detail);
    // Every failure answers 500; the store's own French reason says what to mend (a full disk,
    // a file that cannot be read).
    const bool own_reason = e.kind == ErrorKind::io && !e.message.empty();
    return error_reply({ErrorKind::io, own_reason ? e.message : std::string("Erreur d'écriture de la mémoire")});
}

Json relations_json(const std::vector<Relation>& relations) {
    Json out = Json::array();
    for (const auto& r : relations) out.push_back(r.to_json());
    return out;
}

// ---- handlers

Response handle_memory_page(App& app, Request&) { return render_page(app, "memory"); }

// The whole graph, written without a Json copy of it.
Response handle_whole_graph(const MemoryStore& memory, Request&) {
    // Bound to both /api/memory and /api/memory/export, so a change here alters the page's data
    // and the export together.
    return Response::text(memory().get_all_text() + "\n", 200, "application/json");
}

Response handle_create_entity(const MemoryStore& memory, Request& req) {
    auto entity = parse_memory_entity(object_body(req));
    if (!entity) return error_reply(entity.error());
    auto created = memory().create_entity(entity->name, entity->entity_type, entity->observations);
    // The outer test is a failed write, the inner one an empty result: the store worked but made
    // no entity. Swapping them would read a value out of an error.
    if (!created) return write_failed(created.error());
    if (!*created) return fail_json("Entity already exists", 400);
    return ok_json({{"entity", (*created)->to_json()}});
}

Response handle_search(const MemoryStore& memory, Request& req) {
    return Response::json(memory().search(req.query("q").value_or("")));
}

Response handle_types(Request&) {
    return Response::json({{"entityTypes", entity_types_json()}, {"relationTypes", relation_types_json()}});
}

// The path comes from the manager and so follows the store in use, while the file name is the
// fixed constant.
Response handle_location(const MemoryStore& memory, Request&) {
    return Response::json({{"path", memory().file().string()}, {"filename", MEMORY_FILENAME}});
}

Response handle_create_relation(const MemoryStore& memory, Request& req) {
    auto rel = parse_new_memory_relation(object_body(req));
    if (!rel) return error_reply(rel.error());
    auto created = memory().create_relation(rel->from, rel->to, rel->relation_type);
    if (!created) return write_failed(created.error());
    if (!*created) return fail_json("Entities not found or relation exists", 400);
    return ok_json({{"relation", (*created)->to_json()}});
}

Response handle_delete_relation(const MemoryStore& memory, Request& req) {
    auto rel = parse_memory_relation(object_body(req));
    if (!rel) return error_reply(rel.error());
    auto deleted = memory().delete_relation(rel->from, rel->to, rel->relation_type);
    if (!deleted) return write_failed(deleted.error());
    if (!*deleted) return fail_json("Relation not found", 404);
    return ok_json();
}

Response handle_get_entity(const MemoryStore& memory, Request& req) {
    const std::string name = req.param("name");
    // The accessor is called once, so both reads below go to the same manager.
    MemoryManager& m = memory();
    auto entity = m.get_entity(name);
    // Only the entity decides the 404: one without relations still answers with an empty array.
    if (!entity) return fail_json("Entity not found", 404);
    return ok_json({{"entity", entity->to_json()}, {"relations", relations_json(m.get_entity_relations(name))}});
}

Response handle_update_entity(const MemoryStore& memory, Request& req) {
    auto change = parse_memory_entity_change(object_body(req));
    if (!change) return error_reply(change.error());
    auto updated = memory().update_entity(req.param("name"), change->name, change->entity_type);
    if (!updated) return write_failed(updated.error());
    // The store gives one false for two causes, an unknown entity and a name in use, so one text
    // has to cover both.
    if (!*updated) return fail_json("Entity not found or name already taken", 404);
    return ok_json();
}

Response handle_delete_entity(const MemoryStore& memory, Request& req) {
    auto deleted = memory().delete_entity(req.param("name"));
    if (!deleted) return write_failed(deleted.error());
    if (!*deleted) return fail_json("Entity not found", 404);
    return ok_json();
}

Response handle_add_observation(const MemoryStore& memory, Request& req) {
    auto body = parse_memory_observation(object_body(req));
    if (!body) return error_reply(body.error());
    auto added = memory().add_observation(req.param("name"), body->observation);
    if (!added) return write_failed(added.error());
    if (!*added) return fail_json("Entity not found", 404);
    return ok_json();
}

Response handle_delete_observation(const MemoryStore& memory, Request& req) {
    // The observation to remove is named by its text, sent in the body of the DELETE, not by a
    // position in the list.
    auto body = parse_memory_observation(object_body(req));
    if (!body) return error_reply(body.error());
    auto deleted = memory().delete_observation(req.param("name"), body->observation);
    if (!deleted) return write_failed(deleted.error());
    if (!*deleted) return fail_json("Entity or observation not found", 404);
    return ok_json();
}

}  // namespace

// Kinds are checked before contents: {"name": "", "observations": 5} is refused for the list's
// kind, not with "Name required".
Result<MemoryEntityBody> parse_memory_entity(const Json& body) {
    if (no_data(body)) return refused("No data");
    auto name = text_or_empty(body, "name");
    if (!name) return tl::unexpected(name.error());
    auto type = text_or_empty(body, "entityType");
    if (!type) return tl::unexpected(type.error());
    auto observations = string_list(body, "observations");
    if (!observations) return tl::unexpected(observations.error());
    // The trim only tests for a blank name. The record keeps the text as sent, outer spaces
    // included.
    if (trim(*name).empty()) return refused("Name required");
    MemoryEntityBody out;
    out.name = std::move(*name);
    // An empty type leaves the record's default in place, and the check below then runs on that
    // default.
    if (!type->empty()) out.entity_type = std::move(*type);
    out.observations = std::move(*observations);
    if (auto e = check_name_text(out.name, "Nom")) return refused(*e);
    if (auto e = check_name_text(out.entity_type, "Type")) return refused(*e);
    return out;
}

Result<MemoryEntityChange> parse_memory_entity_change(const Json& body) {
    if (no_data(body)) return refused("No data");
    auto name = optional_text(body, "name");
    if (!name) return tl::unexpected(name.error());
    auto type = optional_text(body, "entityType");
    if (!type) return tl::unexpected(type.error());
    MemoryEntityChange out;
    // Absent, null and "" all leave the member unset. {"entityType": ""} is not an empty body, so
    // it passes as a change with nothing in it.
    if (*name && !(*name)->empty()) out.name = std::move(*name);
    if (*type && !(*type)->empty()) out.entity_type = std::move(*type);
    if (out.name)
        if (auto e = check_name_text(*out.name, "Nom")) return refused(*e);
    if (out.entity_type)
        if (auto e = check_name_text(*out.entity_type, "Type")) return refused(*e);
    return out;
}

Result<MemoryRelationBody> parse_memory_relation(const Json& body) {
    if (no_data(body)) return refused("No data");
    MemoryRelationBody out;
    // The pointers aim at the members of out, so one loop fills the record. The fields are read in
    // this order, and the first of a wrong kind ends the parse.
    for (auto [key, value] : {std::pair{"from", &out.from}, {"to", &out.to}, {"relationType", &out.relation_type}}) {
        auto text = text_or_empty(body, key);
        if (!text) return tl::unexpected(text.error());
        *value = std::move(*text);
    }
    // Tested after the loop, so a wrong kind is answered before a missing field. Only a truly
    // empty text counts as missing: " " passes here.
    if (out.from.empty() || out.to.empty() || out.relation_type.empty())
        return refused("from, to, and relationType required");
    return out;
}

Result<MemoryRelationBody> parse_new_memory_relation(const Json& body) {
    auto rel = parse_memory_relation(body);
    // A refusal from the shared parser skips this check and is returned unchanged.
    if (rel)
        if (auto e = check_name_text(rel->relation_type, "Relation")) return refused(*e);
    return rel;
}

Result<MemoryObservationBody> parse_memory_observation(const Json& body) {
    // There is no no_data test here: a missing body, or one that is not an object, reads as an
    // empty text and is answered "Observation required".
    auto observation = text_or_empty(body, "observation");
    if (!observation) return tl::unexpected(observation.error());
    if (observation->empty()) return refused("Observation required");
    return MemoryObservationBody{std::move(*observation)};
}

void register_memory_routes(App& app) {
    const MemoryStore memory = api_services().memory;
    Router& r = app.router();
    using std::bind_front;

    // std::ref is needed because bind_front copies its arguments and the handler takes the App by
    // reference. The App must outlive its routes.
    r.get("/memory", bind_front(handle_memory_page, std::ref(app)));
    r.get("/api/memory", bind_front(handle_whole_graph, memory));
    r.post("/api/memory", bind_front(handle_create_entity, memory));

    // Fixed paths, which win over <name> for their methods.
    r.get("/api/memory/search", bind_front(handle_search, memory));
    r.get("/api/memory/types", handle_types);
    r.get("/api/memory/export", bind_front(handle_whole_graph, memory));
    r.get("/api/memory/location", bind_front(handle_location, memory));
    r.post("/api/memory/relations", bind_front(handle_create_relation, memory));
    r.del("/api/memory/relations", bind_front(handle_delete_relation, memory));

    r.get("/api/memory/<name>", bind_front(handle_get_entity, memory));
    r.put("/api/memory/<name>", bind_front(handle_update_entity, memory));
    r.del("/api/memory/<name>", bind_front(handle_delete_entity, memory));
    r.post("/api/memory/<name>/observations", bind_front(handle_add_observation, memory));
    r.del("/api/memory/<name>/observations", bind_front(handle_delete_observation, memory));
}

}  // namespace orbelo::api
