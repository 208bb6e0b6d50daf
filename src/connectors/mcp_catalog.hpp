#pragma once
// Where connectors that are not built in come from: the packaged connector library
// (mcp_library.yaml) and the hosted catalog (table mcp_catalog, cached on disk for a day).
// Installs from either, or from a provisioning template, check prerequisites and run the same
// command and environment checks as a user-added connector. Package, command and address
// changes of an entry are never copied into an installed record at load: the update scan
// offers them, and the user applies them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "connectors/mcp_config.hpp"
#include "connectors/registry_hooks.hpp"

namespace orbelo {

namespace fs = std::filesystem;

class MCPRegistry;
class SupabaseClient;

inline constexpr const char* MCP_LIBRARY_FILENAME = "mcp_library.yaml";
inline constexpr const char* CATALOG_CACHE_FILENAME = "mcp_catalog_cache.json";
inline constexpr const char* CATALOG_TABLE = "mcp_catalog";
inline constexpr std::chrono::seconds CATALOG_CACHE_TTL{86400};
inline constexpr int CATALOG_CACHE_VERSION = 1;

// Install failures: kind not_found with this text, or kind unavailable with
// MANUAL_INSTALL_PREFIX + the library hint, or kind unavailable with the missing prerequisite
// ("Prerequis manquant : ..."), or the launch checks' invalid_input.
inline constexpr const char* MCP_NOT_IN_LIBRARY = "MCP non trouve dans la bibliotheque";
inline constexpr const char* MANUAL_INSTALL_PREFIX = "Installation manuelle requise — ";

struct ConnectorCatalogOptions {
    fs::path library_file;  // default: mcp_library.yaml of the packaged defaults folder
    fs::path cache_file;    // default: mcp_catalog_cache.json of the data directory
    std::chrono::seconds ttl = CATALOG_CACHE_TTL;
    // The hosted backend's client, nothing in local mode; default get_supabase().
    std::function<std::shared_ptr<const SupabaseClient>()> client;
    // Whether someone is signed in (the catalog is read only then); default: the account
    // services' current user.
    std::function<bool()> signed_in;
    // Prerequisite look-up; default: the command is found on PATH.
    std::function<bool(const std::string&)> command_exists;
    std::function<std::chrono::system_clock::time_point()> now;  // default system clock
};

// The cache file as it stands: for the connectors page and its refresh button.
struct CatalogCacheState {
    bool exists = false;
    std::optional<std::string> fetched_at;  // as stored
    std::optional<long long> age_seconds;   // nothing when the time is missing or unreadable
    bool fresh = false;                     // younger than the TTL
    std::size_t count = 0;                  // entries in the cache file
    Json to_json() const;                   // {exists, fetched_at, age_seconds, fresh, count}
};

class ConnectorCatalog : public ConnectorLibrary {
public:
    explicit ConnectorCatalog(ConnectorCatalogOptions options = {});

    // The library's `library` map (id -> entry); empty when the file is missing or unreadable.
    Json local_library() override;
    // Its `categories` map, likewise.
    Json library_categories();
    // fetch_catalog(false).
    Json remote_catalog() override;
    // The catalog map (may be empty); never fails. Not forced: the memory copy, else a fresh
    // cache file, else the backend, else the stale cache. Forced: the backend, else the stale
    // cache.
    Json fetch_catalog(bool force = false);
    CatalogCacheState cache_state() const;
    // The catalog's entries overlaid by the local library's (the library page's map).
    Json all_entries();
    // The local library, then the catalog, entry of an id.
    std::optional<Json> find_entry(const std::string& mcp_id);
    // The config_hint of the library (else catalog) entry.
    std::optional<std::string> get_library_hint(const std::string& mcp_id);

    // The silent install while the registry loads: a record from the library entry (no save).
    std::optional<MCPConfig> install_from_local_library(const std::string& mcp_id, bool enabled) override;
    // Copies the descriptive fields of the entry; never the package, version, command,
    // arguments, transport or address (those are offered by the update scan).
    bool sync_library_metadata(MCPConfig& record, const Json& entry) override;

    // A missing prerequisite of an entry, as the French message; nothing when all are found.
    std::optional<std::string> missing_prerequisite(const Json& entry) const;

    const ConnectorCatalogOptions& options() const { return options_; }

private:
    Json read_cache_catalog(bool fresh_only, bool* fresh) const;
    ConnectorCatalogOptions options_;
    std::mutex catalog_mutex_;
    std::optional<Json> catalog_;  // memory copy, under catalog_mutex_
};

// The process-wide catalog; start-up installs it behind the registry's ConnectorLibrary.
ConnectorCatalog& get_connector_catalog();
void install_connector_catalog();

// A catalog or template entry made into a record of that id (package launch added when it has
// no command). Kind invalid_input when its command or environment is refused.
Result<MCPConfig> record_from_entry(const std::string& mcp_id, const Json& entry, const std::string& source);

// Installs (or re-enables) from data: prerequisites, launch checks, one-provider rule, save.
Result<MCPConfig> install_mcp_from_data(MCPRegistry& registry, ConnectorCatalog& catalog, const std::string& mcp_id,
                                        Json data, const std::string& source);
// The built-ins, then the library, then the catalog.
Result<MCPConfig> install_from_library(MCPRegistry& registry, ConnectorCatalog& catalog, const std::string& mcp_id);
// For provisioning: an existing library record is returned unchanged.
Result<MCPConfig> install_from_template(MCPRegistry& registry, ConnectorCatalog& catalog, const std::string& mcp_id,
                                        const Json& template_data, bool enabled = true);

// One change an update would make.
struct MCPUpdateChange {
    std::string field;  // package, version, command, args, transport, url
    Json current;
    Json offered;
};

// One available update of an installed library or catalog connector.
struct MCPUpdate {
    std::string mcp_id;
    std::string name;
    long long current_version = 0;
    long long library_version = 0;
    std::string changelog;
    bool has_config_changes = false;
    std::string package_manager;
    std::string transport = "stdio";
    bool can_auto_apply = false;
    std::optional<std::string> new_package_version;
    std::vector<MCPUpdateChange> changes;
    bool origin_changes = false;  // the address moves to another origin: a new sign-in follows
    Json to_json() const;
};

// library_data: {mcp_library: id -> entry} (catalog entries may be merged in). Read-only.
std::vector<MCPUpdate> scan_mcp_updates(const std::vector<MCPConfig>& mcps, const Json& library_data);
// Against the registry's records, the local library and the catalog.
std::vector<MCPUpdate> scan_mcp_updates(const MCPRegistry& registry, ConnectorCatalog& catalog);
// Applies the offered update of one connector: its entry's launch and address, its version;
// enabled state, user values and parameters kept. A token issued for another origin is
// revoked (the user signs in again). Kind not_found when no update is offered for the id.
Result<MCPConfig> apply_mcp_update(MCPRegistry& registry, ConnectorCatalog& catalog, const std::string& mcp_id);

// Pins a package connector again to the version its library entry offers (else the one it
// has), in its package manager's launch form, so that its next start downloads that package.
// Kind invalid_input for a connector without a package; the registry's errors otherwise.
Result<MCPConfig> repin_package(MCPRegistry& registry, const MCPConfig& record, const Json& library_entry);

}  // namespace orbelo
