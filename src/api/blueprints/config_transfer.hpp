#pragma once
// The configuration export and import of the settings page: settings, agents and connectors
// in one JSON file, secrets blanked on the way out; the import only adds what is missing and
// checks everything it takes like the agents and connectors routes do.
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {
struct MCPConfig;
}

namespace orbelo::api {

class App;
struct ApiServices;

inline constexpr const char* CONFIG_FORMAT = "orbelo-config";
inline constexpr int CONFIG_FORMAT_VERSION = 1;
inline constexpr std::size_t CONFIG_IMPORT_MAX_BYTES = 2097152;
inline constexpr const char* CONFIG_TOO_LARGE_MESSAGE = "Fichier trop volumineux (max 2 Mo)";

// "https://user:pass@host/p?token=x" -> "https://host/p?token=": the user part of every
// address in the text is dropped and query values under a secret-looking name are blanked.
std::string redact_url_credentials(const std::string& text);

// A connector's mapping form with its secrets blanked: password, encrypted or secret-named
// custom parameters; secret-named variables (unless a "${...}" reference); the value after a
// secret-looking flag and the value of a secret-named "--name=value" or "NAME=value"
// argument; secret-named user settings; credentials in addresses.
Json redact_connector(const MCPConfig& connector);

// The whole export file, keys in their fixed order.
Json build_config_export(const ApiServices& services);

// The file name for today's local date: "orbelo-config-YYYY-MM-DD.json".
std::string config_export_filename();

// The checks that refuse a file before anything is applied: the French message, or empty.
std::string validate_config_file(const Json& file);

// Applies a file that passed validate_config_file, as one change: every file it changes
// (settings, agents, connectors) is written aside and replaced only once all are written, so
// that a failure leaves the configuration as it was, on disk and in memory. The import
// result, or the failure (kind io: a file could not be written).
Result<Json> apply_config_import(const Json& file, const ApiServices& services);

// GET /api/settings/export-config and POST /api/settings/import-config.
void register_config_transfer_routes(App& app);

}  // namespace orbelo::api
