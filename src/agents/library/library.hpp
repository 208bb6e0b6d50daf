#pragma once
// The agent library: the packaged agents_library.yaml, the cache of the hosted templates
// (library_cache.json) with its background refresh, the scan of the user's agents against the
// packs (library_review.json) and the Ed25519 check of library scripts.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/store/agent.hpp"
#include "agents/store/agent_store_hooks.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

class SupabaseClient;

inline constexpr std::chrono::hours LIBRARY_CACHE_TTL{24};

// The essential agents restored at start-up when missing.
const std::vector<std::string>& essential_agent_ids();
// Starter hotkeys of library agents, given when free.
const std::map<std::string, std::string>& starter_hotkeys();

// The packaged library mapping (`library`, `packages`), empty when missing or unreadable.
// `defaults` empty: defaults_dir().
Json load_packaged_library(const std::filesystem::path& defaults = {});
// The `library` map of the packaged simple_agents_library.yaml (empty when unreadable).
Json load_simple_library(const std::filesystem::path& defaults = {});

// SHA-256 hex of the canonical JSON of `value` (sorted keys, ", " and ": ", ASCII only).
std::string canonical_json(const Json& value);
std::string library_checksum(const Json& templates);

// Hosted rows by id split into `library`, `mcp_library` and `project_library`.
Json split_templates_by_type(const Json& templates);

struct LibraryCacheOptions {
    std::filesystem::path path;  // default: library_cache.json in the data directory
    std::chrono::hours ttl = LIBRARY_CACHE_TTL;
    // The hosted backend's client; default get_supabase() (nothing in local mode).
    std::function<std::shared_ptr<const SupabaseClient>()> client;
    // The signed-in user's access token for the per-user assignments (may be empty).
    std::function<std::string()> access_token;
    // The platform of hosted rows ("mac" or "windows"); default the running one.
    std::string platform;
};

class LibraryCache {
public:
    explicit LibraryCache(LibraryCacheOptions options = {});
    ~LibraryCache() { wait_for_refresh(); }
    LibraryCache(const LibraryCache&) = delete;
    LibraryCache& operator=(const LibraryCache&) = delete;

    const std::filesystem::path& path() const { return options_.path; }
    bool is_stale() const;
    // The whole object, or an empty one when missing, corrupt or failing its checksum.
    Json load() const;
    // Writes {synced_at, checksum, templates} atomically; false on failure (logged).
    bool save(const Json& templates, const std::string& synced_at) const;
    // The hosted templates by id, or nothing.
    std::optional<Json> fetch_from_supabase(const std::string& user_id) const;
    // Starts one `library-cache-refresh` thread when stale and none runs; true when started.
    bool refresh_if_stale(const std::string& user_id);
    // Waits until no refresh runs (tests, shutdown).
    void wait_for_refresh() const;

private:
    LibraryCacheOptions options_;
    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    bool refreshing_ = false;
};

// The process-wide cache over the data directory.
LibraryCache& get_library_cache();

// The cache's templates split by type when it loads, else the packaged library; with a user
// id and a configured backend, a refresh of a stale cache starts.
Json get_library_data(const std::string& user_id, LibraryCache& cache, const std::filesystem::path& defaults = {});
Json get_library_data(const std::string& user_id = {});

// Whether library data holds packs (only the packaged form has them).
bool library_has_packs(const Json& library_data);

// (template, version) of a library id: the `library` entry, else a pack's group or orchestrator.
std::optional<LibraryTemplate> find_library_template(const std::string& library_id, const Json& library_data);

// Customised: flag set, no stored hash, or the current prompt's hash differs.
bool is_agent_customized(const Agent& agent);

// Name decomposed (NFKD), marks removed, case-folded and trimmed.
std::string strict_name(const std::string& name);
// Lower case and trimmed.
std::string normalized_name(const std::string& name);

// ---- scan

struct NewItem {
    std::string library_id, kind, name, description, pack;
    int pack_version = 1;
    Json to_json() const;
};
struct GroupAddition {
    std::string user_orchestrator_id, library_group_id, name;
    Json missing_children = Json::array();  // [{library_id, name, description}]
    Json to_json() const;
};
struct WeakDuplicate {
    std::string name, name_normalized;
    Json candidates = Json::array();  // [{id, hotkey, mcps, scope_size, source, library_id}]
    Json to_json() const;
};
struct DiffField {
    std::string field, current, library;
    Json to_json() const;
};
struct UpdateConflict {
    std::string agent_id, library_id, kind, name;
    int current_version = 0, library_version = 0;
    std::string changelog;
    std::vector<DiffField> diff_fields;
    Json to_json() const;
};
struct LibraryScanResult {
    std::vector<NewItem> new_items;
    std::vector<GroupAddition> group_additions;
    std::vector<WeakDuplicate> weak_duplicates;
    std::vector<UpdateConflict> update_conflicts;
    std::vector<std::pair<std::string, int>> library_versions;
    std::vector<std::string> legacy_adoptions;
    Json to_json() const;
    bool is_empty() const;
};

// Compares the agents with the packs "base" and "starter" and the templates. With
// `apply_adoptions`, legacy groups matched by name get their library link in `agents`.
LibraryScanResult scan_library_diff(std::vector<Agent>& agents, const Json& library_data,
                                    const std::set<std::string>& removed_ids, bool apply_adoptions = false);
void save_review_state(const LibraryScanResult& result, const std::filesystem::path& path);
void save_review_json(const Json& review, const std::filesystem::path& path);
Json load_review_state(const std::filesystem::path& path);

// ---- script signatures

// Trusted Ed25519 public keys by version (64 hex characters each).
using ScriptKeys = std::map<int, std::string>;
// `scripts_pub_keys` of settings.yaml (data directory, else defaults); none by default.
ScriptKeys configured_script_keys();
bool verify_script_signature(const std::string& script, const std::string& signature_hex, int key_version,
                             const ScriptKeys& keys);
bool verify_script_signature(const std::string& script, const std::string& signature_hex, int key_version = 1);

// The key that signs the scripts an author publishes to the library: its 32-byte Ed25519 seed
// as 64 hex characters and the version of the public key that installs check it against.
struct ScriptSigningKey {
    std::string private_hex;
    int version = 1;
};
inline constexpr const char* SCRIPTS_SIGNING_KEY_ENV = "ORBELO_SCRIPTS_SIGNING_KEY";
inline constexpr const char* SCRIPTS_SIGNING_KEY_VERSION_ENV = "ORBELO_SCRIPTS_SIGNING_KEY_VERSION";
// From the process environment only (never .env nor settings.yaml); nothing when unset.
std::optional<ScriptSigningKey> configured_signing_key();
// The hex Ed25519 signature of a script; an error for a malformed key.
Result<std::string> sign_script(const std::string& script, const std::string& private_hex);
// The signature of a script to publish, checked as installs check it (against `keys` at the
// key's version): an error with a French message when the key is missing or malformed, or
// when no trusted public key verifies it.
Result<std::string> sign_script_for_library(const std::string& script, const std::optional<ScriptSigningKey>& key,
                                            const ScriptKeys& keys);

}  // namespace orbelo
