#pragma once
// The user's memory graph in memory.jsonl, shared with the built-in memory connector (the npm
// memory server writes the same lines from its own process). The parsed graph is kept; every
// operation first checks the file's identity, size and times and reads it again only when it
// changed under us, so nothing the connector wrote is missed. Every change is written back at
// once, under one lock, through a temporary file and a rename. Lines this program cannot
// decode, and objects of other types, are kept verbatim.
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <ctime>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

namespace fs = std::filesystem;

inline constexpr const char* MEMORY_FILENAME = "memory.jsonl";

struct Entity {
    std::string name;
    std::string entity_type;
    std::vector<std::string> observations;
    Json to_json() const;  // {type "entity", name, entityType, observations}
    bool operator==(const Entity&) const = default;
};

struct Relation {
    std::string from_entity;
    std::string to_entity;
    std::string relation_type;
    Json to_json() const;  // {type "relation", from, to, relationType}
    bool operator==(const Relation&) const = default;
};

struct EntityTypeInfo {
    std::string_view id;
    std::string_view icon;
    std::string_view color;
};
extern const std::array<EntityTypeInfo, 6> ENTITY_TYPES;
extern const std::array<std::string_view, 8> RELATION_TYPES;
extern const char* const MEMORY_SYSTEM_HINT;
// [{id, icon, color}] and the relation type texts, for the web interface.
Json entity_types_json();
Json relation_types_json();

class MemoryManager {
public:
    explicit MemoryManager(fs::path file);

    std::vector<Entity> get_entities();
    std::vector<Relation> get_relations();
    // {entities: [...], relations: [...]} in line form.
    Json get_all();
    // The same, as compact JSON text, written without building a Json copy of the graph.
    std::string get_all_text();
    // Case-insensitive substring over names, types, observations and relation ends and types.
    Json search(const std::string& query);
    std::optional<Entity> get_entity(const std::string& name);
    std::vector<Relation> get_entity_relations(const std::string& entity_name);

    // Changes: an Error only when the file cannot be written.
    Result<std::optional<Entity>> create_entity(const std::string& name, const std::string& entity_type,
                                                const std::vector<std::string>& observations = {});
    Result<bool> update_entity(const std::string& name, const std::optional<std::string>& new_name,
                               const std::optional<std::string>& new_type);
    Result<bool> delete_entity(const std::string& name);
    Result<bool> add_observation(const std::string& entity_name, const std::string& observation);
    Result<bool> delete_observation(const std::string& entity_name, const std::string& observation);
    Result<std::optional<Relation>> create_relation(const std::string& from_entity, const std::string& to_entity,
                                                    const std::string& relation_type);
    Result<bool> delete_relation(const std::string& from_entity, const std::string& to_entity,
                                 const std::string& relation_type);
    void reload();

    // The graph as prompt text; empty when there is no entity or on any error.
    std::string format_memory_context();

    const fs::path& file() const { return file_; }

private:
    // What identifies one version of the file without reading it.
    struct Stamp {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
        timespec ctime{};
        bool operator==(const Stamp& o) const;
    };
    static Stamp stamp_of(const fs::path& file);

    // Reads the file again when it changed since it was last read or written here.
    void refresh_locked();
    void parse_locked(const std::string& text);
    void reindex_locked();
    Status save_locked();
    std::size_t find_locked(const std::string& name) const;  // npos when missing
    static std::string relation_key(const Relation& r);

    fs::path file_;
    std::recursive_mutex mutex_;
    std::vector<Entity> entities_;
    std::vector<Relation> relations_;
    std::vector<std::string> kept_lines_;                   // undecodable lines and other objects, verbatim
    std::unordered_map<std::string, std::size_t> by_name_;  // first entity of each name
    std::unordered_set<std::string> relation_keys_;
    bool loaded_ = false;
    Stamp stamp_;
    // The file's modification time was still that of the current clock tick when it was
    // stamped: a write within the same tick could leave the stamp as it was, so the content
    // is compared too (its hash, for a file read here).
    bool racy_ = false;
    std::optional<std::string> unreadable_;  // why the file could not be read at the last refresh
    std::size_t content_hash_ = 0;
};

// The process-wide manager over the data directory's memory.jsonl.
MemoryManager& get_memory_manager();

// Names `file` to the user when it is there and cannot be read, without reading it: for the
// start, before the manager's first use.
void report_unreadable_memory_file(const std::filesystem::path& file);

}  // namespace orbelo
