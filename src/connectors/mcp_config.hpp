#pragma once
// Connector records: categories, configuration forms, user parameters, the connector record
// with its stored dict form and its launch entry, personas and the two built-in connectors.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

namespace fs = std::filesystem;

// Enumeration order is the order of every category list shown to the user.
enum class MCPCategory {
    email,
    calendar,
    notes,
    search,
    browser,
    filesystem,
    automation,
    memory,
    code,
    communication,
    productivity,
    data,
    crm,
    erp,
    billing,
    engineering,
};

inline constexpr std::size_t MCP_CATEGORY_COUNT = 16;

struct CategoryInfo {
    MCPCategory category;
    std::string_view value;  // the stored text
    std::string_view name;
    std::string_view icon;
    std::string_view description;
};

extern const std::array<CategoryInfo, MCP_CATEGORY_COUNT> CATEGORY_INFO;

std::string_view to_string(MCPCategory category);
std::optional<MCPCategory> parse_category(std::string_view value);
const CategoryInfo& get_category_info(MCPCategory category);
// [{id, name, icon, description}] in enumeration order.
Json get_all_categories();

// Among enabled connectors at most one may hold each of these.
inline constexpr std::array<std::string_view, 2> UNIQUE_PROVIDER_CATEGORIES = {"email", "calendar"};
bool is_unique_provider_category(std::string_view category);

// Connector id -> short French label.
std::optional<std::string_view> find_mcp_display_label(std::string_view mcp_id);
// The listed label; else the first category's name when it is a known category; else the id
// title-cased with "-" and "_" turned into spaces.
std::string get_mcp_display_label(std::string_view mcp_id, const std::vector<std::string>& categories = {});

struct MCPPermission {
    std::string_view id;
    std::string_view name;
    std::string_view description;
    std::string_view category;
};
extern const std::array<MCPPermission, 2> MCP_PERMISSIONS;

// Connector ids become file names (token files) and map keys: lower-case ASCII letters,
// digits, "-", "_" and "."; never empty, never "..", never a leading ".".
bool is_valid_connector_id(std::string_view id);
// A valid id made from a display name: accents dropped, lower case, each other character
// turned into "-", ".." runs collapsed, leading and trailing "-", "_" and "." trimmed;
// "mcp" when nothing remains.
std::string connector_id_from_name(std::string_view name);

// The commands a user-added local connector may run (by file stem, ".exe" ignored).
inline constexpr std::array<std::string_view, 7> ALLOWED_LAUNCH_COMMANDS = {"uv",     "npx",    "uvx",    "node",
                                                                            "dotnet", "python", "python3"};
// Empty command allowed (no local launch); kind invalid_input with a French text otherwise.
Status check_launch_command(std::string_view command);

// The built-in mail connectors (Gmail, Outlook): they run inside this program, so their
// record carries no launch information, and installing one needs none.
bool is_in_process_connector(std::string_view id);
// Environment of a connector from outside (the user, the catalog, a template): names of the
// usual shape, none that changes how a loader, an interpreter or this program behaves, and
// values fit for one line. Kind invalid_input with a French text otherwise.
Status check_connector_env(const Json& env);

struct FieldOption {
    std::string value;
    std::string label;
};

// One field of a connector's configuration form.
struct ConfigField {
    std::string id;
    std::string type = "text";  // text, password, select, api_key_link, folder_list,
                                // oauth_button, textarea, key_value
    std::string label;
    bool required = false;
    std::optional<Json> default_value;  // key "default"
    std::optional<std::string> hint;
    Json options = Json::array();  // [{value, label}]
    std::optional<std::string> provider;
    std::optional<long long> args_position;
    std::optional<std::string> env_var;
    std::optional<std::string> args_inject;
    std::optional<std::string> auth_command;

    Json to_dict() const;
    static ConfigField from_dict(const Json& d);
};

struct ConfigSchema {
    std::vector<ConfigField> fields;
    Json to_dict() const;
    static ConfigSchema from_dict(const Json& d);
};

inline constexpr const char* MASKED_SECRET = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// A user-defined parameter that becomes an environment variable or a command-line argument
// when the connector starts. Password values are kept encrypted (encrypted = true).
struct CustomParam {
    std::string id;  // UUID4 text
    std::string env_var;
    std::string label;
    std::string param_type = "text";  // text, password, number, url (key "type")
    std::string value;
    bool encrypted = false;
    std::optional<std::string> args_inject;

    Json to_dict() const;         // the stored form
    Json to_masked_dict() const;  // for API answers
    static CustomParam from_dict(const Json& d);
};

// One connector.
struct MCPConfig {
    std::string id;
    std::string name;
    std::string description;
    std::string command;
    std::vector<std::string> args;
    Json env = Json::object();  // text -> text, order kept
    std::string platform = "all";
    bool enabled = true;
    bool builtin = true;
    std::optional<std::string> config_hint;
    std::optional<std::string> package;
    std::optional<std::string> version;
    std::vector<std::string> categories;
    std::string icon = "plug";
    std::string auth_type = "none";
    std::optional<ConfigSchema> config_schema;
    std::optional<std::string> required_api_key;
    Json user_config = Json::object();
    std::vector<CustomParam> custom_params;
    Json permissions = Json::object();  // text -> bool
    Json services = Json::array();      // read, never written
    std::string source = "builtin";     // builtin, library, catalog, custom
    std::string write_risk = "none";
    std::string transport = "stdio";
    std::string url;
    Json tool_sets = Json::array();
    Json access_modes = Json::array();
    bool system = false;
    std::string library_id;
    long long library_version = 0;
    std::string library_config_hash;

    bool has_category(std::string_view category) const;

    // One mcps.yaml entry and the connectors API body.
    Json to_dict() const;
    static MCPConfig from_dict(const Json& d);
    // The launch entry of the generated client configuration. Custom parameter values stay
    // in their stored form.
    Json to_mcp_json() const;
};

// A persona: a named set of connectors.
struct MCPTemplate {
    std::string id;
    std::string name;
    std::string description;
    std::string icon = "cog";
    std::string platform = "all";
    std::vector<std::string> mcps;
    std::vector<std::string> suggested_mcps;
    std::string info;

    Json to_dict() const;
    // A persona map entry under its id.
    static MCPTemplate from_dict(const std::string& id, const Json& d);
};

// The memory connector runs this published package at this pinned version.
inline constexpr const char* MEMORY_MCP_PACKAGE = "@modelcontextprotocol/server-memory";
inline constexpr const char* MEMORY_MCP_VERSION = "2026.8.31";
inline constexpr const char* SYSTEM_MCP_ID = "orbelo-system";

// memory and orbelo-system; `data_dir` holds memory.jsonl, `own_executable` serves the
// system connector.
std::vector<MCPConfig> builtin_mcps(const fs::path& data_dir, const fs::path& own_executable);
// With the data directory and this executable.
std::vector<MCPConfig> builtin_mcps();

// While one lives on a thread, that thread's command look-ups on PATH are remembered: one
// regeneration of the client configuration asks the same few commands for every connector.
class CommandLookupMemo {
public:
    CommandLookupMemo();
    ~CommandLookupMemo();
    CommandLookupMemo(const CommandLookupMemo&) = delete;
    CommandLookupMemo& operator=(const CommandLookupMemo&) = delete;

private:
    bool owner_ = false;
};

// Command look-ups: the full path on PATH, else the fallback, else cmd itself.
std::string _find_command(const std::string& cmd, const std::string& fallback = {});
std::string _get_npx_path();
std::string _get_uv_path();
std::string _get_uvx_path();

// pypi: {"pkg==1.2.3"}; npm (default): {"-y", "pkg@1.2.3"}; the package alone without version.
std::vector<std::string> _make_versioned_args(const std::string& package, const std::optional<std::string>& version,
                                              std::string_view package_manager = "npm");

}  // namespace orbelo
