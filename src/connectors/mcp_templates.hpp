#pragma once
// Personas (named sets of connectors switched on in one step, shipped in the packaged defaults)
// with the first-run state kept in config.yaml of the data directory; and the editor of the
// generated client configuration for the filesystem folders and the Playwright browser, which
// changes the registry's records so that the registry regenerates the file.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "connectors/mcp_config.hpp"

namespace orbelo {

namespace fs = std::filesystem;

class MCPRegistry;
class ConnectorCatalog;

inline constexpr const char* TEMPLATES_FILE = "personas.yaml";
inline constexpr const char* LEGACY_TEMPLATES_FILE = "mcp_templates.yaml";
inline constexpr const char* TEMPLATE_CONFIG_FILENAME = "config.yaml";
inline constexpr const char* CONFIG_KEY = "template";

struct TemplateManagerOptions {
    fs::path defaults_dir;  // default: the packaged defaults folder
    fs::path data_dir;      // default: the data directory (config.yaml)
    std::string platform;   // default: current_mcp_platform()
};

class MCPTemplateManager {
public:
    explicit MCPTemplateManager(TemplateManagerOptions options = {});

    std::vector<MCPTemplate> list_templates() const;  // file order
    std::optional<MCPTemplate> get_template(const std::string& id) const;
    std::optional<std::string> get_current_template() const;
    // config.yaml missing or unreadable, or its first_run_completed is not true.
    bool is_first_run() const;
    // false for an unknown persona; else disables every connector, enables (installing from
    // the library when missing) the persona's connectors, saves and records the persona.
    Result<bool> apply_template(MCPRegistry& registry, ConnectorCatalog& catalog, const std::string& id);
    // The first-run route: enables exactly `mcps` (the others off) and sets
    // first_run_completed. Unknown ids are passed over.
    Status complete_setup(MCPRegistry& registry, const std::vector<std::string>& mcps);
    // Sets keys of config.yaml, keeping the others.
    Status write_config(const Json& values);
    Json read_config() const;  // an empty map when missing or unreadable

    fs::path config_file() const;

private:
    TemplateManagerOptions options_;
    mutable std::mutex mutex_;
    std::vector<MCPTemplate> templates_;
    std::optional<std::string> current_;
};

MCPTemplateManager& get_template_manager();

// An argument that looks like a path: "/..." or "~...", or "X:/" / "X:\".
bool _is_path_arg(const std::string& arg);
// The folder resolved (links followed) inside the resolved home directory, or the French
// reason it is refused.
Result<fs::path> _validate_folder(const std::string& folder, const fs::path& home);

inline constexpr const char* PLAYWRIGHT_MCP_PACKAGE = "@playwright/mcp@0.0.53";

// The generated client configuration seen by the older connectors screen. Reads the file the
// registry writes; updates go through the registry (its lock), which regenerates the file.
class MCPConfigManager {
public:
    explicit MCPConfigManager(MCPRegistry& registry);

    // [{id, description, editable, params}] in file order.
    Json get_servers_summary() const;
    // {} for an unknown server; else {description} plus folders (filesystem) or browser
    // (playwright).
    Json get_editable_params(const std::string& server_id) const;
    // false for an unknown server; kind invalid_input (nothing written) for a rejected folder.
    Result<bool> update_server(const std::string& server_id, const Json& fields);
    Json get_all_servers() const;
    std::optional<Json> get_server(const std::string& server_id) const;

private:
    Json read_servers() const;
    MCPRegistry& registry_;
};

MCPConfigManager& get_mcp_config_manager();

}  // namespace orbelo
