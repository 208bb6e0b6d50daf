#pragma once
// The desktop client's configuration file read for an import, and its servers ("mcpServers")
// brought in as custom connectors: switched off, after the same checks as a typed one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

class MCPRegistry;

inline constexpr std::uintmax_t DESKTOP_CONFIG_MAX_BYTES = 4 * 1024 * 1024;

// This program's own server keys: never imported from the desktop client's file.
bool is_own_server_key(const std::string& key);

// The file's "mcpServers" object (empty when it has none). Kind not_found when there is no
// file, io when it is too large or unreadable, parse when it is not a JSON object.
Result<Json> read_desktop_servers(const std::filesystem::path& file);

struct DesktopImportReport {
    Json imported = Json::array();  // [{id, name, enabled}]
    Json skipped = Json::array();   // keys already taken by a connector
    Json errors = Json::array();    // [{id, error}]: not in the file, refused, not saved
};

// Imports the servers of `servers` (read_desktop_servers) named by `keys`, in that order; each
// is refused, skipped or imported on its own.
DesktopImportReport import_desktop_servers(MCPRegistry& registry, const Json& servers,
                                           const std::vector<std::string>& keys);

}  // namespace orbelo
