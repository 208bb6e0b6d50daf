#include "api/blueprints/memory.hpp"

#include "agents/memory/memory_graph.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.memory"); }

// A missing body or an empty object.
bool no_data(const Json& body) { return body.is_null() || body.empty(); }

std::string text_or_empty(const Json& body, const char* key) { return text_field(body, key).value_or(""); }

std::vector<std::string> string_list(const Json& body, const char* key) {
    std::vector<std::string> out;
    if (!has_field(body, key) || body[key].is_null()) return out;
    if (!body[key].is_array()) throw HttpError(400, INVALID_FIELD_MESSAGE);
    for (const auto& v : body[key]) {
        if (!v.is_string()) throw HttpError(400, INVALID_FIELD_MESSAGE);
        out.push_back(v.get<std::string>());
    }
    return out;
}

Response write_failed(const Error& e) {
    logger()->error("memory.jsonl: {} ({})", e.message, e.detail);
    // The store's own French reason says what to mend (a full disk, a file that cannot be read).
    return fail_json(
        e.kind == ErrorKind::io && !e.message.empty() ? e.message : std::string("Erreur d'écriture de la mémoire"),
        500);
}

// The three values of a relation body; nothing when one is missing or empty.
struct RelationBody {
    std::string from, to, type;
};
std::optional<RelationBody> relation_of(const Json& body) {
    RelationBody r{text_or_empty(body, "from"), text_or_empty(body, "to"), text_or_empty(body, "relationType")};
    if (r.from.empty() || r.to.empty() || r.type.empty()) return std::nullopt;
    return r;
}

Json relations_json(const std::vector<Relation>& relations) {
    Json out = Json::array();
    for (const auto& r : relations) out.push_back(r.to_json());
    return out;
}

}  // namespace

void register_memory_routes(App& app) {
    ApiServices sv = api_services();
    auto memory = sv.memory;
    Router& r = app.router();
    App* a = &app;

    r.get("/memory", [a](Request&) { return render_page(*a, "memory"); });

    // The whole graph, written without a Json copy of it.
    auto whole_graph = [memory](Request&) {
        return Response::text(memory().get_all_text() + "\n", 200, "application/json");
    };
    r.get("/api/memory", whole_graph);

    r.post("/api/memory", json_guarded([memory](Request& req) {
               Json body = object_body(req);
               if (no_data(body)) return fail_json("No data", 400);
               std::string name = text_or_empty(body, "name");
               std::string type = text_field(body, "entityType").value_or("");
               if (type.empty()) type = "autre";
               auto observations = string_list(body, "observations");
               if (trim(name).empty()) return fail_json("Name required", 400);
               if (auto e = check_name_text(name, "Nom")) return fail_json(*e, 400);
               if (auto e = check_name_text(type, "Type")) return fail_json(*e, 400);
               auto created = memory().create_entity(name, type, observations);
               if (!created) return write_failed(created.error());
               if (!*created) return fail_json("Entity already exists", 400);
               return ok_json({{"entity", (*created)->to_json()}});
           }));

    // Fixed paths, which win over <name> for their methods.
    r.get("/api/memory/search",
          [memory](Request& req) { return Response::json(memory().search(req.query("q").value_or(""))); });

    r.get("/api/memory/types", [](Request&) {
        return Response::json({{"entityTypes", entity_types_json()}, {"relationTypes", relation_types_json()}});
    });

    r.get("/api/memory/export", whole_graph);

    r.get("/api/memory/location", [memory](Request&) {
        return Response::json({{"path", memory().file().string()}, {"filename", MEMORY_FILENAME}});
    });

    r.post("/api/memory/relations", json_guarded([memory](Request& req) {
               Json body = object_body(req);
               if (no_data(body)) return fail_json("No data", 400);
               auto rel = relation_of(body);
               if (!rel) return fail_json("from, to, and relationType required", 400);
               if (auto e = check_name_text(rel->type, "Relation")) return fail_json(*e, 400);
               auto created = memory().create_relation(rel->from, rel->to, rel->type);
               if (!created) return write_failed(created.error());
               if (!*created) return fail_json("Entities not found or relation exists", 400);
               return ok_json({{"relation", (*created)->to_json()}});
           }));

    r.del("/api/memory/relations", json_guarded([memory](Request& req) {
              Json body = object_body(req);
              if (no_data(body)) return fail_json("No data", 400);
              auto rel = relation_of(body);
              if (!rel) return fail_json("from, to, and relationType required", 400);
              auto deleted = memory().delete_relation(rel->from, rel->to, rel->type);
              if (!deleted) return write_failed(deleted.error());
              if (!*deleted) return fail_json("Relation not found", 404);
              return ok_json();
          }));

    r.get("/api/memory/<name>", [memory](Request& req) {
        const std::string name = req.param("name");
        MemoryManager& m = memory();
        auto entity = m.get_entity(name);
        if (!entity) return fail_json("Entity not found", 404);
        return ok_json({{"entity", entity->to_json()}, {"relations", relations_json(m.get_entity_relations(name))}});
    });

    r.put("/api/memory/<name>", json_guarded([memory](Request& req) {
              Json body = object_body(req);
              if (no_data(body)) return fail_json("No data", 400);
              auto new_name = text_field(body, "name");
              auto new_type = text_field(body, "entityType");
              if (new_name && new_name->empty()) new_name.reset();
              if (new_type && new_type->empty()) new_type.reset();
              if (new_name)
                  if (auto e = check_name_text(*new_name, "Nom")) return fail_json(*e, 400);
              if (new_type)
                  if (auto e = check_name_text(*new_type, "Type")) return fail_json(*e, 400);
              auto updated = memory().update_entity(req.param("name"), new_name, new_type);
              if (!updated) return write_failed(updated.error());
              if (!*updated) return fail_json("Entity not found or name already taken", 404);
              return ok_json();
          }));

    r.del("/api/memory/<name>", [memory](Request& req) {
        auto deleted = memory().delete_entity(req.param("name"));
        if (!deleted) return write_failed(deleted.error());
        if (!*deleted) return fail_json("Entity not found", 404);
        return ok_json();
    });

    r.post("/api/memory/<name>/observations", json_guarded([memory](Request& req) {
               Json body = object_body(req);
               auto observation = text_field(body, "observation");
               if (!observation || observation->empty()) return fail_json("Observation required", 400);
               auto added = memory().add_observation(req.param("name"), *observation);
               if (!added) return write_failed(added.error());
               if (!*added) return fail_json("Entity not found", 404);
               return ok_json();
           }));

    r.del("/api/memory/<name>/observations", json_guarded([memory](Request& req) {
              Json body = object_body(req);
              auto observation = text_field(body, "observation");
              if (!observation || observation->empty()) return fail_json("Observation required", 400);
              auto deleted = memory().delete_observation(req.param("name"), *observation);
              if (!deleted) return write_failed(deleted.error());
              if (!*deleted) return fail_json("Entity or observation not found", 404);
              return ok_json();
          }));
}

}  // namespace orbelo::api
