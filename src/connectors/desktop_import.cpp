/*
 * Turns the server entries of another desktop client's configuration file into custom connectors.
 * read_desktop_servers reduces the file to one JSON object keyed by server name;
 * import_desktop_servers takes that object with the wanted keys and sorts each key into imported,
 * skipped or errors. A bad entry costs only its own key, because the loop records the outcome and
 * goes on. Lasting state is kept in the registry that is passed in.
 */
#include "connectors/desktop_import.hpp"

#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "connectors/mcp_input_rules.hpp"
#include "connectors/mcp_registry.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("mcps"); }

// Non-text arguments are kept as their JSON text, so 8080 becomes "8080" and true becomes "true";
// anything but an array gives an empty list.
std::vector<std::string> string_args(const Json& args) {
    std::vector<std::string> out;
    if (!args.is_array()) return out;
    for (const auto& a : args) out.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    return out;
}

}  // namespace

bool is_own_server_key(const std::string& key) {
    static const std::set<std::string> ids = {"orbelo-mcp", "orbelo-kadrel",     "orbelo-system",
                                              "tarnwick",   "orbelo_kadrel_mcp", "orbelo_system_mcp"};
    return ids.count(key) > 0;
}

Result<Json> read_desktop_servers(const std::filesystem::path& file) {
    // The error_code overloads report through ec instead of throwing, so a path that cannot be
    // examined ends up as not_found.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return fail(ErrorKind::not_found, "Claude Desktop non trouve", file.string());
    auto size = std::filesystem::file_size(file, ec);
    // Checked before the read so that an oversized file is not loaded into memory. When the size
    // itself cannot be had, read_file decides.
    if (!ec && size > DESKTOP_CONFIG_MAX_BYTES)
        return fail(ErrorKind::io, "Impossible de lire la config Claude: fichier trop volumineux", file.string());
    auto text = read_file(file);
    if (!text) return fail(ErrorKind::io, "Impossible de lire la config Claude: fichier illisible", file.string());
    auto j = parse_json(*text);
    if (!j || !j->is_object())
        return fail(ErrorKind::parse, "Impossible de lire la config Claude: JSON invalide", file.string());
    if (j->contains("mcpServers") && (*j)["mcpServers"].is_object()) return (*j)["mcpServers"];
    return Json::object();
}

DesktopImportReport import_desktop_servers(MCPRegistry& registry, const Json& servers,
                                           const std::vector<std::string>& keys) {
    DesktopImportReport report;
    for (const auto& id : keys) {
        // Rebuilt for each key, so a connector added earlier in this same call is already seen
        // here, under the id the registry gave it.
        std::set<std::string> existing;
        for (const auto& m : registry.list_all()) existing.insert(m.id);
        if (!servers.is_object() || !servers.contains(id) || !servers[id].is_object() || is_own_server_key(id)) {
            report.errors.push_back({{"id", id}, {"error", "Non trouvé dans la config Claude"}});
            continue;
        }
        if (existing.count(id)) {
            report.skipped.push_back(id);
            continue;
        }
        const Json& server = servers[id];
        std::string command = json_string(server, "command");
        Json args = server.value("args", Json::array());
        Json env = server.value("env", Json::object());
        // The file is another program's: its entries pass the same checks as a typed one.
        auto check = _validate_mcp_command(command, args);
        // Runs only once the command has passed, since it overwrites check and would lose the
        // first error. A null or empty env needs no check, while a list or a text still goes to
        // the validator.
        if (check.first && !env.is_null() && !(env.is_object() && env.empty())) check = _validate_env_vars(env);
        if (!check.first) {
            report.errors.push_back({{"id", id}, {"error", check.second}});
            continue;
        }
        CustomConnectorInput in;
        in.name = id;
        in.command = command;
        in.args = string_args(args);
        in.env = env.is_object() ? env : Json::object();
        in.enabled = false;
        auto added = registry.add_custom(in);
        if (!added) {
            // The detail stays in the log; the report carries only a general text.
            logger()->error("Import Claude {}: {}", id, added.error().detail);
            report.errors.push_back({{"id", id}, {"error", "Import error"}});
            continue;
        }
        report.imported.push_back({{"id", added->id}, {"name", added->name}, {"enabled", added->enabled}});
    }
    return report;
}

}  // namespace orbelo
