#pragma once
// The memory route group: the page and full read and write access to the user's memory graph
// (memory.jsonl, shared with the built-in memory connector). Each change goes through the
// memory store, which re-reads the file under its lock and writes it back atomically.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::api {

class App;

// ---- the group's bodies. A refusal is an invalid_input error whose message is the text
// answered (400); a body that is not an object counts as missing.

// POST /api/memory. A missing or empty body; a name, type or observation list of another
// kind; a blank name; a name or type too long or with a control character.
struct MemoryEntityBody {
    std::string name;
    std::string entity_type = "autre";  // also for an empty one
    std::vector<std::string> observations;
};
Result<MemoryEntityBody> parse_memory_entity(const Json& body);

// PUT /api/memory/<name>: what changes (an absent, null or empty text changes nothing). A
// missing or empty body; a name or type of another kind, too long or with a control character.
struct MemoryEntityChange {
    std::optional<std::string> name;
    std::optional<std::string> entity_type;
};
Result<MemoryEntityChange> parse_memory_entity_change(const Json& body);

// POST and DELETE /api/memory/relations. A missing or empty body; a value of another kind;
// one of the three missing or empty.
struct MemoryRelationBody {
    std::string from;
    std::string to;
    std::string relation_type;
};
// For a removal: a relation the connector stored with any type can still go.
Result<MemoryRelationBody> parse_memory_relation(const Json& body);
// For a new relation: its type also follows the rule of names (check_name_text).
Result<MemoryRelationBody> parse_new_memory_relation(const Json& body);

// POST and DELETE /api/memory/<name>/observations. An observation of another kind, missing or
// empty.
struct MemoryObservationBody {
    std::string observation;
};
Result<MemoryObservationBody> parse_memory_observation(const Json& body);

void register_memory_routes(App& app);

}  // namespace orbelo::api
