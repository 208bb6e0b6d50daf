/*
 * Turns connector and template records between JSON and C++ values, checks what a connector may
 * launch, and builds the launch entry of a connector. The from_dict readers replace missing fields
 * with defaults, and MCPConfig::to_dict leaves out many values equal to those defaults, so the two
 * sides must change together. MCPConfig::to_mcp_json ends the path: it resolves the program on
 * this machine, then adds the custom parameters to the arguments and environment. Program searches
 * go through lookup_program, which reuses earlier answers while a CommandLookupMemo lives on the
 * same thread. The check functions only return a status and change nothing.
 */
#include "connectors/mcp_config.hpp"

#include <algorithm>
#include <map>
#include <cctype>
#include <cstdio>

#include "base/encoding.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace orbelo {

// to_string and get_category_info index this table with the numeric value of the enum, without a
// search or a bounds check. The rows must therefore stay in the order of the MCPCategory
// enumerators, and a new category needs its row at the matching position.
const std::array<CategoryInfo, MCP_CATEGORY_COUNT> CATEGORY_INFO = {{
    {MCPCategory::email, "email", "Email", "mail", "MCPs pour envoyer et gérer des emails"},
    {MCPCategory::calendar, "calendar", "Calendrier", "calendar", "MCPs pour gérer les événements et rendez-vous"},
    {MCPCategory::notes, "notes", "Notes", "file-text", "MCPs pour gérer notes et documentation"},
    {MCPCategory::search, "search", "Recherche Web", "search", "MCPs pour rechercher sur le web"},
    {MCPCategory::browser, "browser", "Navigation", "globe", "MCPs pour automatiser la navigation web"},
    {MCPCategory::filesystem, "filesystem", "Fichiers", "folder", "MCPs pour lire et écrire des fichiers"},
    {MCPCategory::automation, "automation", "Automatisation", "cog", "MCPs pour automatiser le système"},
    {MCPCategory::memory, "memory", "Base de connaissance", "database",
     "MCPs de base de connaissance (mémorisation persistante)"},
    {MCPCategory::code, "code", "Code", "code", "MCPs pour développement et déploiement"},
    {MCPCategory::communication, "communication", "Communication", "message-square", "MCPs pour messagerie d'équipe"},
    {MCPCategory::productivity, "productivity", "Productivité", "layout", "MCPs pour gestion de projet et tableurs"},
    {MCPCategory::data, "data", "Données", "database", "MCPs pour bases de données locales"},
    {MCPCategory::crm, "crm", "CRM", "users", "MCPs pour la gestion de la relation client"},
    {MCPCategory::erp, "erp", "ERP", "building", "MCPs pour la gestion d'entreprise"},
    {MCPCategory::billing, "billing", "Facturation", "credit-card", "MCPs pour paiements, comptabilité et banque"},
    {MCPCategory::engineering, "engineering", "Ingénierie", "box", "MCPs pour CAO, mécanique et fabrication"},
}};

const std::array<MCPPermission, 2> MCP_PERMISSIONS = {{
    {"allow_file_write", "Écriture fichiers", "Autorise la création/modification de fichiers", "filesystem"},
    {"allow_browser_actions", "Actions navigateur", "Autorise les clics et interactions web", "browser"},
}};

namespace {

// Several ids share a label: gmail, outlook-com and outlook-graph all show "Mail", so a label
// cannot be turned back into an id. The size is written out: when adding a row, raise it too, or
// the array does not compile; when removing one, lower it, or an empty pair is left at the end.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> MCP_DISPLAY_LABELS = {{
    {"brave-search", "Internet"},
    {"tavily", "Internet"},
    {"fetch", "Web"},
    {"firecrawl", "Crawl"},
    {"playwright", "Chrome"},
    {"stagehand", "Formulaires"},
    {"gmail", "Mail"},
    {"outlook-com", "Mail"},
    {"outlook-graph", "Mail"},
    {"google-calendar", "Agenda"},
    {"google-sheets", "Sheets"},
    {"filesystem", "Fichiers"},
    {"sqlite", "Base de données"},
    {"memory", "Base de connaissance"},
    {"applescript", "macOS"},
    {"github", "GitHub"},
    {"gitlab", "GitLab"},
    {"vercel", "Vercel"},
    {"attio", "Attio"},
    {"hubspot", "HubSpot"},
    {"pipedrive", "Pipedrive"},
    {"salesforce", "Salesforce"},
    {"odoo", "Odoo"},
    {"stripe", "Stripe"},
    {"xero", "Xero"},
    {"qonto", "Qonto"},
    {"notion", "Notion"},
    {"linear", "Linear"},
    {"atlassian", "Jira"},
    {"todoist", "Todoist"},
    {"airtable", "Airtable"},
    {"slack", "Slack"},
    {"zapier", "Zapier"},
    {"make", "Make"},
    {"n8n", "n8n"},
    {"grafana", "Grafana"},
    {"power-bi", "Power BI"},
    {"metabase", "Metabase"},
    {"tableau", "Tableau"},
    {"autodesk-aps", "Autodesk"},
    {"matlab", "MATLAB"},
    {"solidworks", "SolidWorks"},
    {"freecad", "FreeCAD"},
    {"invoice-pdf", "Factures"},
}};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes of UTF-8 text can be where char is signed.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Strings come back without quotes, which dump() would add; null becomes the empty string. The
// number 8080 gives "8080". Objects and arrays come back as their JSON text, so callers that do
// not want them must filter first, as text_list does.
std::string scalar_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    return v.dump();
}

// A missing key and a null both give nothing, but an empty string stays a present, empty value.
// That is why the writers test with non_empty and not just for presence.
std::optional<std::string> opt_text(const Json& d, const char* key) {
    auto it = d.find(key);
    if (it == d.end() || it->is_null()) return std::nullopt;
    return scalar_text(*it);
}

// Nulls, objects and arrays inside the list are dropped, so the result can be shorter than the
// input: ["a", 1, null] gives "a" and "1". Anything but an array gives an empty list.
std::vector<std::string> text_list(const Json& d, const char* key) {
    std::vector<std::string> out;
    auto it = d.find(key);
    if (it == d.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (!v.is_null() && !v.is_object() && !v.is_array()) out.push_back(scalar_text(v));
    return out;
}

// The result is a copy, and a value of another type counts as absent, so callers can iterate over
// it without checking its type.
Json object_or_empty(const Json& d, const char* key) {
    auto it = d.find(key);
    return (it != d.end() && it->is_object()) ? *it : Json::object();
}

Json array_or_empty(const Json& d, const char* key) {
    auto it = d.find(key);
    return (it != d.end() && it->is_array()) ? *it : Json::array();
}

// Each value becomes a string and no key is lost: {"PORT": 3000, "X": null} gives "3000" for PORT
// and an empty string for X.
Json string_map(const Json& d, const char* key) {
    Json out = Json::object();
    auto it = d.find(key);
    if (it == d.end() || !it->is_object()) return out;
    for (auto kv = it->begin(); kv != it->end(); ++kv) out[kv.key()] = scalar_text(kv.value());
    return out;
}

Json text_array(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

bool is_absolute_anywhere(const std::string& cmd) {
    if (cmd.empty()) return false;
    if (cmd[0] == '/') return true;
    if (cmd.size() >= 3 && is_ascii_letter(cmd[0]) && cmd[1] == ':' && (cmd[2] == '\\' || cmd[2] == '/')) return true;
    return cmd.rfind("\\\\", 0) == 0;
}

// Cuts at either kind of slash, so Windows paths are also split on other systems. A path ending in
// a separator gives an empty string.
std::string last_component(const std::string& cmd) {
    auto pos = cmd.find_last_of("/\\");
    return pos == std::string::npos ? cmd : cmd.substr(pos + 1);
}

// "C:\Tools\NPX.CMD" gives "npx". Only the last extension goes, so "python3.11" gives "python3",
// and a dot in first position is kept as part of the name.
std::string file_stem_lower(const std::string& cmd) {
    std::string base = lower_ascii(last_component(cmd));
    auto dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base = base.substr(0, dot);
    return base;
}

#ifdef __APPLE__
constexpr const char* NPX_FALLBACK = "/opt/homebrew/bin/npx";
constexpr const char* UV_FALLBACK = "/opt/anaconda3/bin/uv";
constexpr const char* UVX_FALLBACK = "/opt/anaconda3/bin/uvx";
#else
// Empty means no fallback: _find_command then returns the bare command name when the search finds
// nothing.
constexpr const char* NPX_FALLBACK = "";
constexpr const char* UV_FALLBACK = "";
constexpr const char* UVX_FALLBACK = "";
#endif

}  // namespace

std::string_view to_string(MCPCategory category) { return CATEGORY_INFO[static_cast<std::size_t>(category)].value; }

// The comparison is exact and case-sensitive: "email" is found, "Email" is not, although that is
// the displayed name.
std::optional<MCPCategory> parse_category(std::string_view value) {
    for (const auto& info : CATEGORY_INFO)
        if (info.value == value) return info.category;
    return std::nullopt;
}

const CategoryInfo& get_category_info(MCPCategory category) {
    return CATEGORY_INFO[static_cast<std::size_t>(category)];
}

Json get_all_categories() {
    Json out = Json::array();
    for (const auto& info : CATEGORY_INFO)
        out.push_back({{"id", std::string(info.value)},
                       {"name", std::string(info.name)},
                       {"icon", std::string(info.icon)},
                       {"description", std::string(info.description)}});
    return out;
}

bool is_unique_provider_category(std::string_view category) {
    return std::find(UNIQUE_PROVIDER_CATEGORIES.begin(), UNIQUE_PROVIDER_CATEGORIES.end(), category) !=
           UNIQUE_PROVIDER_CATEGORIES.end();
}

std::optional<std::string_view> find_mcp_display_label(std::string_view mcp_id) {
    for (const auto& [id, label] : MCP_DISPLAY_LABELS)
        if (id == mcp_id) return label;
    return std::nullopt;
}

// Tries the label table, then the name of the first category, then the id itself. Only the first
// category counts: if it is unknown, the later ones are not tried.
std::string get_mcp_display_label(std::string_view mcp_id, const std::vector<std::string>& categories) {
    if (auto label = find_mcp_display_label(mcp_id)) return std::string(*label);
    if (!categories.empty())
        if (auto cat = parse_category(categories.front())) return std::string(get_category_info(*cat).name);
    // Title-cases the id, where everything that is not an ASCII letter starts a new word, digits
    // included: "my-tool2go" becomes "My Tool2Go".
    std::string out;
    bool start = true;
    for (char c : mcp_id) {
        if (c == '-' || c == '_') c = ' ';
        if (is_ascii_letter(c)) {
            out += static_cast<char>(start ? std::toupper(static_cast<unsigned char>(c))
                                           : std::tolower(static_cast<unsigned char>(c)));
            start = false;
        } else {
            out += c;
            start = true;
        }
    }
    return out;
}

// Lower-case ASCII letters, digits, "-", "_" and "." only. A leading dot and ".." are refused, so
// an id used as a file name is neither hidden nor a step to the parent directory.
bool is_valid_connector_id(std::string_view id) {
    if (id.empty() || id.front() == '.') return false;
    if (id.find("..") != std::string_view::npos) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Builds an id that is_valid_connector_id accepts: "Mon Outil (v2)" maps to "mon-outil--v2-" and
// is trimmed to "mon-outil--v2". Different names can give the same id ("A b" and "a-b" both give
// "a-b"), so uniqueness is up to the caller.
std::string connector_id_from_name(std::string_view name) {
    std::string folded = fold_accents(name);
    std::string mapped;
    for (char c : folded) {
        char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool ok = (l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_' || l == '.';
        if (ok) {
            // Runs of dots shrink to one, since is_valid_connector_id refuses "..": "a..b" gives
            // "a.b".
            if (l == '.' && !mapped.empty() && mapped.back() == '.') continue;
            mapped += l;
        } else {
            mapped += '-';
        }
    }
    // Trimming comes after the mapping because the mapping itself can put dashes at both ends. It
    // also removes a leading dot, which would make the id invalid.
    auto trim_set = [](char c) { return c == '-' || c == '_' || c == '.'; };
    std::size_t b = 0, e = mapped.size();
    while (b < e && trim_set(mapped[b])) ++b;
    while (e > b && trim_set(mapped[e - 1])) --e;
    std::string id = mapped.substr(b, e - b);
    // A name with nothing usable, such as "" or "---", still has to give a valid id.
    return id.empty() ? "mcp" : id;
}

bool is_in_process_connector(std::string_view id) { return id == "orbelo-gmail" || id == "orbelo-outlook"; }

// An empty command is accepted, as a record reached by URL has none to launch. Otherwise the
// lower-case stem is compared with the list, so "npx.cmd" is judged as "npx". The message repeats
// the command as it was given.
Status check_launch_command(std::string_view command) {
    if (command.empty()) return {};
    std::string stem = file_stem_lower(std::string(command));
    for (auto allowed : ALLOWED_LAUNCH_COMMANDS)
        if (stem == allowed) return {};
    std::string list;
    for (auto allowed : ALLOWED_LAUNCH_COMMANDS) list += (list.empty() ? "" : ", ") + std::string(allowed);
    return fail(ErrorKind::invalid_input,
                "Commande non autorisée : " + std::string(command) + " (autorisées : " + list + ")",
                "launch command refused");
}

// Null means no environment and passes. Entries are checked one by one and the first bad one
// decides the answer, so the message names a single variable even when several are wrong.
Status check_connector_env(const Json& env) {
    if (env.is_null()) return {};
    if (!env.is_object())
        return fail(ErrorKind::invalid_input, "Environnement invalide : une table est attendue", "env not an object");
    // Prefixes and names are matched against the upper-cased variable name, so entries added here
    // must be in upper case or they will not match anything.
    static constexpr std::string_view prefixes[] = {"LD_",        "DYLD_",         "ORBELO_",
                                                    "MS365_MCP_", "GOOGLE_OAUTH_", "NPM_CONFIG_"};
    static constexpr std::string_view names[] = {"PATH",
                                                 "HOME",
                                                 "NODE_OPTIONS",
                                                 "NODE_PATH",
                                                 "PYTHONPATH",
                                                 "PYTHONHOME",
                                                 "PYTHONSTARTUP",
                                                 "PYTHONINSPECT",
                                                 "BASH_ENV",
                                                 "ENV",
                                                 "PERL5OPT",
                                                 "PERL5LIB",
                                                 "RUBYOPT",
                                                 "JAVA_TOOL_OPTIONS",
                                                 "SSL_CERT_FILE",
                                                 "REQUESTS_CA_BUNDLE",
                                                 "CURL_CA_BUNDLE",
                                                 "UV_INDEX_URL",
                                                 "PIP_INDEX_URL",
                                                 "SUPABASE_URL",
                                                 "SUPABASE_ANON_KEY"};
    for (auto it = env.begin(); it != env.end(); ++it) {
        const std::string& name = it.key();
        // A name has 1 to 128 characters, all ASCII letters, digits or underscores, and no digit
        // first: "_X1" passes, "2FA" does not.
        bool shape = !name.empty() && name.size() <= 128 && !(name[0] >= '0' && name[0] <= '9');
        for (char c : name)
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
                shape = false;
        if (!shape)
            return fail(ErrorKind::invalid_input, "Nom de variable d'environnement invalide : " + name, "env name");
        std::string upper;
        // Compared in upper case because environment names ignore case on Windows: "Path" is
        // refused like "PATH". The message still shows the name as typed.
        for (char c : name) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        bool forbidden = false;
        for (auto p : prefixes) forbidden = forbidden || upper.starts_with(p);
        for (auto n : names) forbidden = forbidden || upper == n;
        if (forbidden)
            return fail(ErrorKind::invalid_input, "Variable d'environnement interdite : " + name, "env name refused");
        // Numbers and booleans are checked in their JSON text, the form string_map gives them when
        // a record is read.
        std::string value = it->is_string() ? it->get<std::string>() : it->dump();
        // The explicit length 3 keeps the NUL in the searched set; built from the literal alone,
        // the view would end before it. The limit of 10000 counts bytes, not characters.
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos || value.size() > 10000)
            return fail(ErrorKind::invalid_input, "Valeur invalide pour la variable " + name, "env value");
    }
    return {};
}

// ConfigField

Json ConfigField::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["type"] = type;
    d["label"] = label;
    // Written only when true, as from_dict takes a missing key for false.
    if (required) d["required"] = true;
    if (default_value) d["default"] = *default_value;
    if (non_empty(hint)) d["hint"] = *hint;
    if (options.is_array() && !options.empty()) d["options"] = options;
    if (non_empty(provider)) d["provider"] = *provider;
    if (args_position) d["args_position"] = *args_position;
    if (non_empty(env_var)) d["env_var"] = *env_var;
    if (non_empty(args_inject)) d["args_inject"] = *args_inject;
    if (non_empty(auth_command)) d["auth_command"] = *auth_command;
    return d;
}

ConfigField ConfigField::from_dict(const Json& d) {
    ConfigField f;
    if (!d.is_object()) return f;
    f.id = json_string(d, "id");
    f.type = json_string(d, "type", "text");
    f.label = json_string(d, "label");
    f.required = json_bool(d, "required", false);
    // The default keeps its JSON type, so a boolean or a number is not turned into text as the
    // other optional fields are.
    if (auto it = d.find("default"); it != d.end()) f.default_value = *it;
    f.hint = opt_text(d, "hint");
    f.options = array_or_empty(d, "options");
    f.provider = opt_text(d, "provider");
    // Only a JSON integer is taken: "2" as a string or 2.0 leaves the position unset.
    if (auto it = d.find("args_position"); it != d.end() && it->is_number_integer())
        f.args_position = it->get<long long>();
    f.env_var = opt_text(d, "env_var");
    f.args_inject = opt_text(d, "args_inject");
    f.auth_command = opt_text(d, "auth_command");
    return f;
}

Json ConfigSchema::to_dict() const {
    Json list = Json::array();
    for (const auto& f : fields) list.push_back(f.to_dict());
    return Json{{"fields", list}};
}

ConfigSchema ConfigSchema::from_dict(const Json& d) {
    ConfigSchema s;
    if (!d.is_object()) return s;
    // Elements that are not objects are skipped, so a malformed one does not become a field
    // without an id.
    for (const auto& f : array_or_empty(d, "fields"))
        if (f.is_object()) s.fields.push_back(ConfigField::from_dict(f));
    return s;
}

// CustomParam

Json CustomParam::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["env_var"] = env_var;
    d["label"] = label;
    d["type"] = param_type;
    d["value"] = value;
    d["encrypted"] = encrypted;
    if (args_inject) d["args_inject"] = *args_inject;
    return d;
}

// For display: a password's value is replaced by the mask and has_value tells that one is set,
// while an empty password stays empty. Do not read the result back with from_dict to save it,
// since the mask would become the value.
Json CustomParam::to_masked_dict() const {
    Json d = to_dict();
    if (param_type == "password" && !value.empty()) {
        d["value"] = MASKED_SECRET;
        d["has_value"] = true;
    }
    return d;
}

CustomParam CustomParam::from_dict(const Json& d) {
    CustomParam p;
    if (d.is_object()) {
        p.id = json_string(d, "id");
        p.env_var = json_string(d, "env_var");
        p.label = json_string(d, "label");
        p.param_type = json_string(d, "type", "text");
        if (auto it = d.find("value"); it != d.end()) p.value = scalar_text(*it);
        p.encrypted = json_bool(d, "encrypted", false);
        p.args_inject = opt_text(d, "args_inject");
    }
    // A parameter without an id gets a new random one at each reading, so the id is stable only
    // once the record has been written back.
    if (p.id.empty()) p.id = new_uuid4();
    return p;
}

// MCPConfig

bool MCPConfig::has_category(std::string_view category) const {
    return std::find(categories.begin(), categories.end(), category) != categories.end();
}

Json MCPConfig::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["name"] = name;
    d["description"] = description;
    d["platform"] = platform;
    // Written in both states, unlike builtin below, which appears only when false.
    d["enabled"] = enabled;
    if (!command.empty()) d["command"] = command;
    if (!args.empty()) d["args"] = text_array(args);
    if (env.is_object() && !env.empty()) d["env"] = env;
    if (non_empty(config_hint)) d["config_hint"] = *config_hint;
    if (non_empty(package)) d["package"] = *package;
    if (non_empty(version)) d["version"] = *version;
    if (!builtin) d["builtin"] = false;
    if (source != "builtin") d["source"] = source;
    if (!categories.empty()) d["categories"] = text_array(categories);
    // The values skipped here ("plug", "none", "stdio", "builtin") are the defaults of from_dict.
    // Changing one on a single side would silently change the meaning of records already saved
    // without the key.
    if (icon != "plug") d["icon"] = icon;
    if (auth_type != "none") d["auth_type"] = auth_type;
    // A schema without fields is still written, as {"fields": []}. That object is not empty, so
    // from_dict gives back a present schema with no fields rather than none.
    if (config_schema) d["config_schema"] = config_schema->to_dict();
    if (non_empty(required_api_key)) d["required_api_key"] = *required_api_key;
    if (user_config.is_object() && !user_config.empty()) d["user_config"] = user_config;
    if (!custom_params.empty()) {
        Json list = Json::array();
        for (const auto& p : custom_params) list.push_back(p.to_dict());
        d["custom_params"] = list;
    }
    if (permissions.is_object() && !permissions.empty()) d["permissions"] = permissions;
    if (write_risk != "none") d["write_risk"] = write_risk;
    if (transport != "stdio") d["transport"] = transport;
    if (!url.empty()) d["url"] = url;
    if (tool_sets.is_array() && !tool_sets.empty()) d["tool_sets"] = tool_sets;
    if (access_modes.is_array() && !access_modes.empty()) d["access_modes"] = access_modes;
    if (system) d["system"] = true;
    if (!library_id.empty()) d["library_id"] = library_id;
    if (library_version != 0) d["library_version"] = library_version;
    if (!library_config_hash.empty()) d["library_config_hash"] = library_config_hash;
    return d;
}

MCPConfig MCPConfig::from_dict(const Json& d) {
    MCPConfig c;
    if (!d.is_object()) return c;
    c.id = json_string(d, "id");
    c.name = json_string(d, "name");
    c.description = json_string(d, "description");
    c.command = json_string(d, "command");
    c.args = text_list(d, "args");
    c.env = string_map(d, "env");
    c.platform = json_string(d, "platform", "all");
    c.enabled = json_bool(d, "enabled", true);
    // A record that says nothing counts as built in, and source below follows the same default. A
    // user's own connector must therefore carry both keys explicitly.
    c.builtin = json_bool(d, "builtin", true);
    c.config_hint = opt_text(d, "config_hint");
    c.package = opt_text(d, "package");
    c.version = opt_text(d, "version");
    c.categories = text_list(d, "categories");
    c.icon = json_string(d, "icon", "plug");
    c.auth_type = json_string(d, "auth_type", "none");
    if (auto it = d.find("config_schema"); it != d.end() && it->is_object() && !it->empty())
        c.config_schema = ConfigSchema::from_dict(*it);
    c.required_api_key = opt_text(d, "required_api_key");
    c.user_config = object_or_empty(d, "user_config");
    for (const auto& p : array_or_empty(d, "custom_params"))
        if (p.is_object()) c.custom_params.push_back(CustomParam::from_dict(p));
    c.permissions = Json::object();
    {
        // The copy needs a name: object_or_empty returns a new object at each call, so begin and
        // end taken from two calls would belong to different objects.
        Json perms = object_or_empty(d, "permissions");
        // Each key is kept, but only a JSON true grants the permission; 1 or "true" gives false.
        for (auto it = perms.begin(); it != perms.end(); ++it)
            c.permissions[it.key()] = it->is_boolean() ? it->get<bool>() : false;
    }
    c.services = array_or_empty(d, "services");
    c.source = json_string(d, "source", "builtin");
    c.write_risk = json_string(d, "write_risk", "none");
    c.transport = json_string(d, "transport", "stdio");
    c.url = json_string(d, "url");
    c.tool_sets = array_or_empty(d, "tool_sets");
    c.access_modes = array_or_empty(d, "access_modes");
    c.system = json_bool(d, "system", false);
    c.library_id = json_string(d, "library_id");
    c.library_version = json_int(d, "library_version", 0);
    c.library_config_hash = json_string(d, "library_config_hash");
    return c;
}

namespace {

// Null when no CommandLookupMemo is alive on this thread. Being per thread, the table needs no
// lock, and a memo on one thread does not serve lookups on another.
thread_local std::map<std::string, std::optional<fs::path>>* t_lookups = nullptr;

// Failed searches are remembered too, as an empty optional. A program installed while a memo is
// alive is therefore not found until that memo ends.
std::optional<fs::path> lookup_program(const std::string& cmd) {
    if (!t_lookups) return find_program(cmd);
    auto it = t_lookups->find(cmd);
    if (it == t_lookups->end()) it = t_lookups->emplace(cmd, find_program(cmd)).first;
    return it->second;
}

}  // namespace

// Memos may nest: the first on the thread creates the table and owns it, while inner ones find it
// and share it. The owner must be destroyed on the thread that made it, after the inner ones,
// since the pointer is per thread.
CommandLookupMemo::CommandLookupMemo() {
    if (!t_lookups) {
        t_lookups = new std::map<std::string, std::optional<fs::path>>();
        owner_ = true;
    }
}

CommandLookupMemo::~CommandLookupMemo() {
    // An inner memo leaves the table alone; freeing it here would take it from the outer one still
    // using it.
    if (!owner_) return;
    delete t_lookups;
    t_lookups = nullptr;
}

// A remote entry carries just its address, type and description; command, arguments, environment
// and custom parameters play no part in it. For a local one the stored record is not changed: the
// resolved command goes only into the returned entry.
Json MCPConfig::to_mcp_json() const {
    if (transport == "http" && !url.empty()) return Json{{"url", url}, {"type", "http"}, {"description", description}};

    std::string cmd = command;
    // An absolute path that is not on this machine is cut to its program name and searched again
    // below. If "/opt/homebrew/bin/npx" is absent, "npx" goes through _get_npx_path. An existing
    // absolute path is used as it is.
    if (is_absolute_anywhere(cmd)) {
        // With the error code, exists does not throw on a path it cannot examine; such a path
        // counts as missing.
        std::error_code ec;
        if (!fs::exists(fs::path(cmd), ec)) cmd = last_component(cmd);
    }
    // Tested a second time because the step above may have turned the absolute path into a bare
    // name.
    if (!is_absolute_anywhere(cmd) && !cmd.empty()) {
        std::string stem = file_stem_lower(cmd);
        // The stem chooses the case, so "npx.cmd" from a Windows record resolves like "npx". Other
        // programs are looked up under their full name, and one that is not found stays as
        // written.
        if (stem == "uvx")
            cmd = _get_uvx_path();
        else if (stem == "uv")
            cmd = _get_uv_path();
        else if (stem == "npx")
            cmd = _get_npx_path();
        else if (stem == "node")
            cmd = _find_command("node");
        else if (auto found = lookup_program(cmd))
            cmd = found->string();
    }

    Json arg_list = text_array(args);
    Json env_map = env.is_object() ? env : Json::object();
    // Parameters without a value are skipped, so an option is not left without its argument. With
    // args_inject "--port" and value "8080", two separate arguments follow the fixed ones, in
    // parameter order. One parameter may fill both an argument and a variable.
    for (const auto& p : custom_params) {
        if (p.value.empty()) continue;
        if (p.args_inject && !p.args_inject->empty()) {
            arg_list.push_back(*p.args_inject);
            arg_list.push_back(p.value);
        }
        // Written after the record's own env, so a parameter replaces a variable of the same name;
        // between two parameters the later one wins.
        if (!p.env_var.empty()) env_map[p.env_var] = p.value;
    }

    Json entry = Json::object();
    entry["command"] = cmd;
    entry["args"] = arg_list;
    entry["type"] = "stdio";
    entry["description"] = description;
    if (!env_map.empty()) entry["env"] = env_map;
    return entry;
}

// MCPTemplate

Json MCPTemplate::to_dict() const {
    Json d = Json::object();
    d["id"] = id;
    d["name"] = name;
    d["description"] = description;
    d["icon"] = icon;
    d["platform"] = platform;
    d["mcps"] = text_array(mcps);
    if (!suggested_mcps.empty()) d["suggested_mcps"] = text_array(suggested_mcps);
    if (!info.empty()) d["info"] = info;
    return d;
}

// The id comes from the caller, not from the object, and also serves as the name when none is
// given. Input that is not an object still gives a template with both set.
MCPTemplate MCPTemplate::from_dict(const std::string& id, const Json& d) {
    MCPTemplate t;
    t.id = id;
    t.name = id;
    if (!d.is_object()) return t;
    t.name = json_string(d, "name", id);
    t.description = json_string(d, "description");
    t.icon = json_string(d, "icon", "cog");
    t.platform = json_string(d, "platform", "all");
    t.mcps = text_list(d, "mcps");
    t.suggested_mcps = text_list(d, "suggested_mcps");
    t.info = json_string(d, "info");
    return t;
}

// Built-ins and command look-ups

std::vector<MCPConfig> builtin_mcps(const fs::path& data_dir, const fs::path& own_executable) {
    std::vector<MCPConfig> out;

    MCPConfig memory;
    memory.id = "memory";
    memory.name = "Base de connaissance";
    memory.description = "Base de connaissance persistante de l'assistant (knowledge graph)";
    // Resolved when the list is built. If that path later disappears, to_mcp_json falls back to
    // searching for the program name.
    memory.command = _get_npx_path();
    memory.package = MEMORY_MCP_PACKAGE;
    memory.version = MEMORY_MCP_VERSION;
    // The version goes into the argument itself, so npx runs that exact release and not the latest
    // one.
    memory.args = _make_versioned_args(MEMORY_MCP_PACKAGE, std::string(MEMORY_MCP_VERSION));
    // The memory file lives in the given data directory, so another data_dir means a separate
    // knowledge base.
    memory.env = Json{{"MEMORY_FILE_PATH", (data_dir / "memory.jsonl").string()}};
    memory.categories = {"memory"};
    memory.icon = "database";
    out.push_back(std::move(memory));

    MCPConfig system;
    system.id = SYSTEM_MCP_ID;
    system.name = "Systeme";
    system.description = "Ouvrir apps, fichiers, panneaux Reglages + infos systeme (batterie, wifi, micro)";
    // This connector is the given executable started again, with arguments that name the module.
    // Nothing is searched for as long as that path is absolute and exists.
    system.command = own_executable.string();
    system.args = {"-m", "orbelo_system_mcp"};
    system.categories = {"automation"};
    system.icon = "laptop";
    system.write_risk = "medium";
    system.system = true;
    out.push_back(std::move(system));
    return out;
}

std::vector<MCPConfig> builtin_mcps() { return builtin_mcps(resolve_data_dir(), executable_path()); }

// Tries the search, then the fallback, then the name as given. The fallback is not checked for
// existence, so a returned path is no proof that the program is installed.
std::string _find_command(const std::string& cmd, const std::string& fallback) {
    if (auto found = lookup_program(cmd)) return found->string();
    if (!fallback.empty()) return fallback;
    return cmd;
}

std::string _get_npx_path() { return _find_command("npx", NPX_FALLBACK); }
std::string _get_uv_path() { return _find_command("uv", UV_FALLBACK); }
std::string _get_uvx_path() { return _find_command("uvx", UVX_FALLBACK); }

std::vector<std::string> _make_versioned_args(const std::string& package, const std::optional<std::string>& version,
                                              std::string_view package_manager) {
    bool has_version = version && !version->empty();
    if (package_manager == "pypi") return {has_version ? package + "==" + *version : package};
    // With "-y", npx installs a missing package without asking, which matters because the child's
    // standard input carries the protocol and nobody can answer a prompt.
    return {"-y", has_version ? package + "@" + *version : package};
}

}  // namespace orbelo
