/*
 * Builds the configuration form of an MCP connector and writes a submitted form back to the
 * registry and the key store. Reading takes the record's own schema or a generated one, drops
 * fields whose variable is already set elsewhere, and adds current values, key status and sign-in
 * status. Saving validates the values, then successive steps move what they recognise out of the
 * JSON object into ConfigFormChanges; what remains becomes the user's own configuration. Keys are
 * saved next, and the record is changed last, inside one registry modification. The steps share
 * the values object, so each must erase what it has taken.
 */
#include "connectors/config_forms.hpp"

#include <algorithm>
#include <set>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/token_stores.hpp"
#include "core/config/api_keys.hpp"

namespace orbelo {

namespace {

constexpr const char* FILESYSTEM_MCP_ID = "filesystem";
// Needed only when a record has fewer than two arguments and config_form_apply has to rebuild the
// command line in front of the folders.
constexpr const char* FILESYSTEM_PACKAGE = "@modelcontextprotocol/server-filesystem";

// Splits on newlines, trims each piece and drops blank ones: "a\n\n b" gives "a" and "b", and an
// empty text gives an empty list.
std::vector<std::string> non_empty_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The last line has no newline, so end becomes text.size() and start then moves to size + 1,
    // which ends the loop. With start equal to size, the remaining piece is empty and is dropped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(std::string_view(text).substr(start, end - start));
        if (!line.empty()) out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

std::size_t utf8_length(const std::string& s) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives the number of
    // code points: "é" is the two bytes C3 A9 and counts as 1.
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Field types whose submitted value must be a JSON string; _validate_config_values refuses other
// non-null values for them.
bool is_text_field(const std::string& type) {
    return type == "text" || type == "password" || type == "api_key_link" || type == "textarea";
}

// The key the record names wins; otherwise the connector id with hyphens turned into underscores,
// so "brave-search" gives "brave_search". The generated schema and config_form_take_api_keys both
// use this, so the form and the save agree on the provider.
std::string api_key_provider_of(const MCPConfig& r) {
    if (r.required_api_key && !r.required_api_key->empty()) return *r.required_api_key;
    std::string id = r.id;
    std::replace(id.begin(), id.end(), '-', '_');
    return id;
}

Error invalid(std::string message) { return Error(ErrorKind::invalid_input, std::move(message)); }

// Null reads as an empty string, and any other non-string type is an error. Callers test
// contains(key) first, since a constant lookup cannot create a missing entry.
Result<std::string> text_value(const Json& values, const char* key) {
    const Json& v = values[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return std::string();
    return tl::unexpected(invalid(std::string("Champ ") + key + ": valeur texte attendue"));
}

}  // namespace

// Optional members are written only when set, so a reader can tell "not known" (no such key) from
// false.
Json OAuthStatus::to_json() const {
    Json j = Json::object();
    j["authenticated"] = authenticated;
    j["applicable"] = applicable;
    if (has_credentials) j["has_credentials"] = *has_credentials;
    if (needs_setup) j["needs_setup"] = *needs_setup;
    if (coming_soon) j["coming_soon"] = *coming_soon;
    if (message) j["message"] = *message;
    return j;
}

// Builds the form for a record without a schema of its own, in display order: category, sign-in,
// folders for the filesystem connector, then command, arguments and description for connectors
// that are not built in. The ids chosen here are the ones the config_form_take_* steps look for
// when the form comes back.
ConfigSchema _generate_default_schema(const MCPConfig& record) {
    ConfigSchema schema;
    ConfigField category;
    category.id = "category";
    category.type = "select";
    category.label = "Catégorie";
    for (const auto& info : CATEGORY_INFO)
        category.options.push_back(Json{{"value", std::string(info.value)}, {"label", std::string(info.name)}});
    // The first category is the one get_config_schema reports as current too; a record with no
    // category proposes "automation".
    category.default_value = Json(record.categories.empty() ? std::string("automation") : record.categories.front());
    schema.fields.push_back(std::move(category));

    // A connector that names the key it needs gets its field whatever its sign-in kind.
    const bool needs_key = record.required_api_key && !record.required_api_key->empty();
    if (record.auth_type == "api_key" || (needs_key && record.auth_type != "oauth")) {
        ConfigField f;
        f.id = "api_key";
        f.type = "api_key_link";
        f.label = "Clé API";
        f.provider = api_key_provider_of(record);
        f.hint = record.config_hint;
        schema.fields.push_back(std::move(f));
    } else if (record.auth_type == "oauth") {
        ConfigField f;
        f.id = "oauth";
        f.type = "oauth_button";
        f.label = "Authentification";
        f.hint = record.config_hint;
        schema.fields.push_back(std::move(f));
    }

    if (record.id == FILESYSTEM_MCP_ID) {
        ConfigField f;
        f.id = "folders";
        f.type = "folder_list";
        f.label = "Dossiers accessibles";
        // Folders start at the third argument. get_config_schema reads them from index 2 and
        // config_form_apply keeps the two arguments before it, so the three places must change
        // together.
        f.args_position = 2;
        f.hint = "Un chemin par ligne";
        fs::path home = home_dir();
        f.default_value =
            Json::array({(home / "Documents").string(), (home / "Desktop").string(), (home / "Downloads").string()});
        schema.fields.push_back(std::move(f));
    }

    // Built-in connectors do not show these fields, and config_form_take_command likewise leaves
    // their command line alone.
    if (!record.builtin) {
        ConfigField command;
        command.id = "command";
        command.type = "text";
        command.label = "Commande";
        command.required = true;
        command.hint = "npx, uvx, node, python...";
        command.default_value = Json(record.command);
        schema.fields.push_back(std::move(command));

        ConfigField args;
        args.id = "args";
        args.type = "textarea";
        args.label = "Arguments";
        args.hint = "Un argument par ligne";
        std::string joined;
        // One argument per line, the layout non_empty_lines splits again on save: "-y" and "pkg"
        // become "-y\npkg", with no newline at the end.
        for (std::size_t i = 0; i < record.args.size(); ++i) joined += (i ? "\n" : "") + record.args[i];
        args.default_value = Json(joined);
        schema.fields.push_back(std::move(args));

        ConfigField description;
        description.id = "description";
        description.type = "text";
        description.label = "Description";
        description.default_value = Json(record.description);
        schema.fields.push_back(std::move(description));
    }
    return schema;
}

namespace {

// "BRAVE_API_KEY", "SLACK_BOT_TOKEN": a connector that names its key by the variable itself.
bool is_variable_name(const std::string& s) {
    // The underscore is required, so "BRAVE" alone is treated as a provider name and becomes
    // BRAVE_API_KEY, while "SLACK_BOT_TOKEN" is taken as the variable itself.
    if (s.empty() || !(s[0] >= 'A' && s[0] <= 'Z') || s.find('_') == std::string::npos) return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

// A name that is already a variable is returned unchanged; otherwise it is put in upper case and
// given a suffix: "brave_search" becomes "BRAVE_SEARCH_API_KEY".
std::string key_variable_for(const std::string& provider) {
    if (is_variable_name(provider)) return provider;
    std::string upper = provider;
    // The lambda takes unsigned char because std::toupper is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper + "_API_KEY";
}

// Finds a provider registered under another id but using the same variable: "brave" matches any
// entry whose variable is BRAVE_API_KEY. The first match wins.
std::optional<APIProvider> provider_by_variable(ApiKeyManager& keys, const std::string& wanted) {
    const std::string var = key_variable_for(wanted);
    for (const auto& p : keys.get_all_providers())
        if (p.env_var == var) return p;
    return std::nullopt;
}

// Looks up by id, then by variable, and registers a custom provider only when both fail. The
// variable lookup must come before the registration, or a key already known under another id would
// get a second provider for the same variable.
Result<APIProvider> ensure_key_provider(ApiKeyManager& keys, const std::string& wanted,
                                        const std::string& connector_name) {
    if (auto p = keys.get_provider(wanted)) return *p;
    if (auto p = provider_by_variable(keys, wanted)) return *p;
    // The connector's name serves as the provider's display name; without one, the wanted name
    // stands in for it.
    return keys.add_custom_provider(connector_name.empty() ? wanted : connector_name, key_variable_for(wanted),
                                    "Clé du connecteur " + (connector_name.empty() ? wanted : connector_name), "other");
}

// Reports on each api_key_link field that names a provider, using the same two lookups as
// ensure_key_provider but registering nothing. Keys are returned only in masked form.
Json _get_provider_status(const ConfigSchema& schema, ApiKeyManager& keys) {
    Json status = Json::object();
    for (const auto& f : schema.fields) {
        if (f.type != "api_key_link" || !f.provider || f.provider->empty()) continue;
        const std::string& pid = *f.provider;
        if (auto provider = keys.get_provider(pid)) {
            auto key = keys.get_api_key(pid);
            status[pid] = {{"configured", keys.is_configured(pid)},
                           {"masked", key && !key->empty() ? mask_key(*key) : std::string()},
                           {"env_var", provider->env_var}};
        } else if (auto named = provider_by_variable(keys, pid)) {
            auto key = keys.get_api_key(named->id);
            // The entry stays under the name the field uses, not the id that was found, so the
            // form can match it to its field.
            status[pid] = {{"configured", keys.is_configured(named->id)},
                           {"masked", key && !key->empty() ? mask_key(*key) : std::string()},
                           {"env_var", named->env_var}};
        } else {
            // An unknown provider is shown with the variable that ensure_key_provider would give
            // it on save.
            status[pid] = {{"configured", false}, {"masked", ""}, {"env_var", key_variable_for(pid)}};
        }
    }
    return status;
}

// Tells the sign-in state from the record's transport and id. HTTP connectors are judged by their
// token and set authenticated; the listed Microsoft and Google ids only report that credentials
// exist, through has_credentials. Other oauth connectors are marked as coming soon.
OAuthStatus _get_oauth_status(const MCPConfig& record) {
    OAuthStatus s;
    if (record.auth_type != "oauth") return s;
    s.applicable = true;
    const std::string& id = record.id;
    try {
        if (record.transport == "http") {
            s.authenticated = has_valid_token(id);
            s.message =
                s.authenticated ? "Connecté — cliquez Reconnecter si les outils ne répondent plus" : "Non connecté";
        } else if (id == "outlook" || id == "outlook-365" || id == "outlook-graph" || id == "orbelo-outlook") {
            bool has = has_valid_ms365_token();
            s.has_credentials = has;
            s.message = has ? "Deja configure — reconnectez-vous pour confirmer"
                            : "Non connecte — cliquez pour vous authentifier";
        } else if (id == "google-workspace" || id == "orbelo-gmail") {
            bool has = find_google_credentials_file().has_value();
            s.has_credentials = has;
            s.needs_setup = false;
            s.message = has ? "Deja configure — reconnectez-vous pour confirmer"
                            : "Non connecté - cliquez pour vous authentifier";
        } else {
            s.coming_soon = true;
            s.message = "Bientot disponible";
        }
    } catch (const std::exception&) {
        // Local checks only: an unreadable file reads as not signed in.
        s.authenticated = false;
        // The message is assigned after the check that may throw, so a failed check normally
        // arrives here without one and takes this fallback.
        if (!s.message) s.message = "Non connecté";
    }
    return s;
}

// Reduces the sign-in status to three states. A valid token and mere stored credentials both count
// as has_credentials, and an oauth connector with neither is missing.
CredentialState credential_state_of(const MCPConfig& record) {
    if (!record.auth_type.starts_with("oauth")) return CredentialState::not_applicable;
    // _get_oauth_status compares auth_type with "oauth" exactly, so a copy carries that value for
    // longer kinds that start with it; the caller's record stays unchanged.
    MCPConfig oauth = record;
    oauth.auth_type = "oauth";
    const OAuthStatus s = _get_oauth_status(oauth);
    if (!s.applicable) return CredentialState::not_applicable;
    if (s.authenticated || s.has_credentials.value_or(false)) return CredentialState::has_credentials;
    return CredentialState::missing;
}

namespace {

// Adapts credential_state_of to the ConnectorAuthStatus interface, so the registry side can ask
// for the state without calling the form code directly.
class FormCredentialCheck final : public ConnectorAuthStatus {
public:
    CredentialState credential_state(const MCPConfig& record) override { return credential_state_of(record); }
};

}  // namespace

void install_connector_credential_check() { install_connector_auth_status(std::make_shared<FormCredentialCheck>()); }

// Checks the values against the record's own schema and stops at the first problem, returning
// false and a message for the user. A record without a schema passes here; the config_form_take_*
// steps still check the types of the fields they read.
std::pair<bool, std::string> _validate_config_values(const MCPConfig& record, const Json& values) {
    if (!record.config_schema) return {true, {}};
    for (const auto& f : record.config_schema->fields) {
        const Json* v = values.contains(f.id) ? &values[f.id] : nullptr;
        // A sign-in button has no value to submit, so marking it required must not block the form.
        if (f.required && f.type != "oauth_button") {
            // Missing, null, an empty string and an empty array count as not filled in; false and
            // 0 count as given.
            bool empty = !v || v->is_null() || (v->is_string() && v->get<std::string>().empty()) ||
                         (v->is_array() && v->empty());
            if (empty) return {false, "Champ requis manquant: " + (f.label.empty() ? f.id : f.label)};
        }
        // From here on the value exists, so the type, length and option checks do not reject an
        // optional field left out of the form.
        if (!v || v->is_null()) continue;
        if (is_text_field(f.type) && !v->is_string()) return {false, "Champ " + f.id + ": valeur texte attendue"};
        // The limit is in characters, not bytes, so accented text is not cut short by its longer
        // encoding.
        if (v->is_string() && utf8_length(v->get<std::string>()) > CONFIG_VALUE_MAX_CHARS)
            return {false, "Champ " + f.id + ": valeur trop longue (max 10000)"};
        if (f.type == "select" && f.options.is_array() && !f.options.empty()) {
            bool found = false;
            for (const auto& o : f.options) {
                // An option is either an object with a "value" or the bare value itself. The
                // comparison is between JSON values, so the number 1 does not match the string
                // "1".
                const Json& ov = o.is_object() && o.contains("value") ? o["value"] : o;
                if (ov == *v) found = true;
            }
            if (!found) return {false, "Champ " + f.id + ": valeur invalide"};
        }
    }
    return {true, {}};
}

// Gathers what the form needs: the connector, the fields to show, their current values, and the
// key and sign-in status. An unknown id gives no value.
std::optional<Json> get_config_schema(const MCPRegistry& registry, ApiKeyManager& keys, const std::string& mcp_id) {
    auto record = registry.get_mcp(mcp_id);
    if (!record) return std::nullopt;
    ConfigSchema schema = record->config_schema ? *record->config_schema : _generate_default_schema(*record);

    Json current = record->user_config.is_object() ? record->user_config : Json::object();
    // Category and folders are read from the record itself, because saving takes them out of the
    // values and stores them in categories and args, not in user_config.
    if (!record->categories.empty()) current["category"] = record->categories.front();
    if (record->id == FILESYSTEM_MCP_ID && record->args.size() > 2) {
        Json folders = Json::array();
        // With the arguments "-y", the package, "/a" and "/b", the current folders are "/a" and
        // "/b".
        for (std::size_t i = 2; i < record->args.size(); ++i) folders.push_back(record->args[i]);
        current["folders"] = folders;
    }

    // Variables the connector's own parameters set are the user's: their fields stay.
    std::set<std::string> own_vars;
    for (const auto& p : record->custom_params)
        if (!p.env_var.empty() && !p.value.empty()) own_vars.insert(p.env_var);
    // True when the key store's environment holds a non-empty value for the variable and the
    // connector's own parameters do not set it. Such a field is hidden, since there is nothing
    // left to ask for.
    auto set_elsewhere = [&](const std::string& var) {
        if (var.empty() || own_vars.count(var)) return false;
        auto v = keys.env(var);
        return v && !v->empty();
    };
    ConfigSchema shown;
    for (const auto& f : schema.fields) {
        if (f.type == "password" && f.env_var && set_elsewhere(*f.env_var)) continue;
        if (f.type == "api_key_link" && f.provider)
            if (auto provider = keys.get_provider(*f.provider))
                if (set_elsewhere(provider->env_var)) continue;
        shown.fields.push_back(f);
    }

    Json mcp = record->to_dict();
    if (!record->custom_params.empty()) {
        Json params = Json::array();
        // Replaces the parameters in the connector's dictionary with their masked form, so the
        // answer is built from masked values.
        for (const auto& p : record->custom_params) params.push_back(p.to_masked_dict());
        mcp["custom_params"] = params;
    }
    Json answer = Json::object();
    answer["mcp"] = mcp;
    answer["schema"] = shown.to_dict();
    answer["current_values"] = current;
    answer["provider_status"] = _get_provider_status(shown, keys);
    answer["oauth_status"] = _get_oauth_status(*record).to_json();
    return answer;
}

namespace {

// A field bound to a variable or a flag: it becomes a parameter of this connector only.
struct ConfigFormParam {
    // Borrowed from the record's schema, so that record must outlive the changes; apply_config
    // keeps it until the end.
    const ConfigField* field;
    std::string value;
};

// A configuration form read and checked, before anything is written.
struct ConfigFormChanges {
    Json values;                                                // what is left: the user's own configuration
    std::vector<std::pair<std::string, std::string>> api_keys;  // provider, key
    // For the optional members, unset means the form gave nothing to apply and the record keeps
    // its value. A set but empty list is a real change: empty folders remove every folder.
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> folders;
    std::optional<std::string> command, description;
    std::optional<std::vector<std::string>> args;
    std::vector<ConfigFormParam> params;
    // Filled by config_form_save_keys as each key is stored, then read by config_form_apply to
    // reference those variables in the connector's environment.
    std::vector<std::string> key_vars;
};

// Takes the keys in two passes: first the conventional "api_key" value, with or without a schema,
// then the other api_key_link fields under the provider each one names.
Status config_form_take_api_keys(const MCPConfig& record, const ConfigSchema* schema, ConfigFormChanges& changes) {
    Json& values = changes.values;
    bool api_key_injected = false;
    if (schema)
        for (const auto& f : schema->fields)
            if (f.id == "api_key" && f.args_inject) api_key_injected = true;
    if (!api_key_injected && values.contains("api_key")) {
        auto key = text_value(values, "api_key");
        if (!key) return tl::unexpected(key.error());
        // An empty key is dropped without being recorded, so submitting the form with the field
        // blank keeps the stored key.
        if (!key->empty()) changes.api_keys.emplace_back(api_key_provider_of(record), *key);
        // Erased even when empty, because whatever stays in the values is copied into user_config.
        values.erase("api_key");
    }
    if (schema)
        for (const auto& f : schema->fields) {
            if (f.type != "api_key_link" || !f.provider || f.provider->empty() || !values.contains(f.id)) continue;
            const Json& v = values[f.id];
            // Validation has already refused non-string values for this field type, so what falls
            // through here is null or an empty string, and neither touches the stored key.
            if (v.is_string() && !v.get<std::string>().empty())
                changes.api_keys.emplace_back(*f.provider, v.get<std::string>());
            values.erase(f.id);
        }
    return {};
}

Status config_form_take_category(ConfigFormChanges& changes) {
    Json& values = changes.values;
    if (!values.contains("category")) return {};
    auto c = text_value(values, "category");
    if (!c) return tl::unexpected(c.error());
    if (!c->empty() && !parse_category(*c)) return tl::unexpected(invalid("Champ category: valeur invalide"));
    // An empty category means no choice: it is removed from the values but the record keeps its
    // categories.
    if (!c->empty()) changes.category = *c;
    values.erase("category");
    return {};
}

// Accepts folders as text with one path per line or as an array of strings; both are trimmed and
// stripped of blanks. Null leaves the current folders as they are.
Status config_form_take_folders(const MCPConfig& record, ConfigFormChanges& changes) {
    Json& values = changes.values;
    if (record.id != FILESYSTEM_MCP_ID || !values.contains("folders")) return {};
    const Json& v = values["folders"];
    if (v.is_string()) {
        changes.folders = non_empty_lines(v.get<std::string>());
    } else if (v.is_array()) {
        // Creates the list before reading the items, so an empty array still counts as a change
        // and clears the folders.
        changes.folders.emplace();
        for (const auto& item : v) {
            if (!item.is_string()) return tl::unexpected(invalid("Champ folders: valeur texte attendue"));
            std::string line = trim(item.get<std::string>());
            if (!line.empty()) changes.folders->push_back(line);
        }
    } else if (!v.is_null()) {
        return tl::unexpected(invalid("Champ folders: valeur texte attendue"));
    }
    values.erase("folders");
    return {};
}

// Command, arguments and description: a connector of the user's own only.
Status config_form_take_command(const MCPConfig& record, ConfigFormChanges& changes) {
    Json& values = changes.values;
    if (record.builtin) return {};
    if (values.contains("command")) {
        auto c = text_value(values, "command");
        if (!c) return tl::unexpected(c.error());
        changes.command = trim(*c);
        values.erase("command");
    }
    if (values.contains("args")) {
        const Json& v = values["args"];
        if (v.is_string()) {
            changes.args = non_empty_lines(v.get<std::string>());
        } else if (v.is_array()) {
            changes.args.emplace();
            for (const auto& item : v) {
                if (!item.is_string()) return tl::unexpected(invalid("Champ args: valeur texte attendue"));
                // Array items are kept exactly as given, unlike text lines, so an argument with
                // outer spaces or an empty one can be passed this way.
                changes.args->push_back(item.get<std::string>());
            }
        } else if (!v.is_null()) {
            return tl::unexpected(invalid("Champ args: valeur texte attendue"));
        }
        values.erase("args");
    }
    if (values.contains("description")) {
        auto d = text_value(values, "description");
        if (!d) return tl::unexpected(d.error());
        changes.description = *d;
        values.erase("description");
    }
    return {};
}

// Fields bound to a variable or a flag become parameters of this connector only.
Status config_form_take_params(const ConfigSchema* schema, ConfigFormChanges& changes) {
    Json& values = changes.values;
    if (!schema) return {};
    for (const auto& f : schema->fields) {
        bool by_env = f.env_var && !f.env_var->empty();
        // A variable takes precedence: a field with both env_var and args_inject is handled as a
        // variable, and config_form_apply_params makes the same choice.
        bool by_flag = !by_env && f.args_inject && !f.args_inject->empty();
        if ((!by_env && !by_flag) || !values.contains(f.id)) continue;
        const Json& v = values[f.id];
        // Parameters are stored as text, so the number 5 becomes "5" and true becomes "true"; null
        // becomes empty.
        std::string text = v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
        if (by_env) {
            if (std::string reason = check_env_value(text); !reason.empty())
                return tl::unexpected(invalid("Champ " + f.id + ": " + reason));
        }
        // The text was copied above because v refers to the entry removed here. An empty text adds
        // no parameter, so a value saved earlier is kept.
        values.erase(f.id);
        if (!text.empty()) changes.params.push_back({&f, std::move(text)});
    }
    return {};
}

// A provider the key store does not know yet is registered (the connector's own key), so
// the whole form is saved; its variable reaches the connector's process only.
Status config_form_save_keys(ApiKeyManager& keys, const MCPConfig& record, ConfigFormChanges& changes) {
    for (const auto& [provider, key] : changes.api_keys) {
        auto p = ensure_key_provider(keys, provider, record.name);
        if (!p) return tl::unexpected(p.error());
        if (auto st = keys.save_api_key(p->id, key); !st) return tl::unexpected(st.error());
        // The provider found may use another id than the one asked for, so its own variable is
        // recorded, not one derived from the name.
        changes.key_vars.push_back(p->env_var);
    }
    return {};
}

// Updates the parameter already bound to the same variable, or to the same flag when it has no
// variable, and adds one if none matches. Saving the form twice therefore replaces the value
// instead of adding a duplicate.
void config_form_apply_params(MCPConfig& r, const std::vector<ConfigFormParam>& params) {
    for (const auto& pv : params) {
        const ConfigField& f = *pv.field;
        bool by_env = f.env_var && !f.env_var->empty();
        auto it = std::find_if(r.custom_params.begin(), r.custom_params.end(), [&](const CustomParam& p) {
            return by_env ? p.env_var == *f.env_var
                          : p.env_var.empty() && p.args_inject && *p.args_inject == *f.args_inject;
        });
        if (it == r.custom_params.end()) {
            CustomParam p;
            p.id = new_uuid4();
            p.env_var = by_env ? *f.env_var : std::string();
            if (!by_env) p.args_inject = f.args_inject;
            p.label = f.label;
            p.param_type = f.type == "password" ? "password" : "text";
            r.custom_params.push_back(std::move(p));
            // push_back may move the elements and invalidate the iterator, so it is taken again on
            // the new last element.
            it = r.custom_params.end() - 1;
        }
        // The registry encrypts a new password value when it saves.
        it->value = pv.value;
        // A reused parameter may still carry the mark of its old encrypted value, while plain text
        // has just replaced it.
        it->encrypted = false;
    }
}

// Writes the collected changes into the record. It cannot refuse anything, since the checks were
// made while the values were read.
void config_form_apply(MCPConfig& r, const ConfigFormChanges& changes) {
    if (changes.category) r.categories = {*changes.category};
    if (changes.folders) {
        std::vector<std::string> next;
        // The first two arguments, normally the npx option and the package, are kept and the rest
        // is replaced by the new folders: "-y", package, "/old" with the folder "/new" gives "-y",
        // package, "/new".
        if (r.args.size() >= 2)
            next.assign(r.args.begin(), r.args.begin() + 2);
        else
            next = {"-y", FILESYSTEM_PACKAGE};
        next.insert(next.end(), changes.folders->begin(), changes.folders->end());
        r.args = std::move(next);
    }
    if (changes.command) r.command = *changes.command;
    if (changes.args) r.args = *changes.args;
    if (changes.description) r.description = *changes.description;
    for (const auto& var : changes.key_vars) {
        // The environment receives a reference such as ${BRAVE_API_KEY}, not the key itself, which
        // stays in the key store.
        const std::string ref = "${" + var + "}";
        bool referenced = false;
        // Looks for the reference inside the values, so an entry under another name or with text
        // around it, like "Bearer ${X}", is enough and no second entry is added.
        for (auto it = r.env.begin(); it != r.env.end(); ++it)
            if (it->is_string() && it->get<std::string>().find(ref) != std::string::npos) referenced = true;
        if (!referenced) r.env[var] = ref;
    }
    config_form_apply_params(r, changes.params);
    if (!r.user_config.is_object()) r.user_config = Json::object();
    // Merges by key: submitted values overwrite, and keys the form did not send stay in
    // user_config.
    for (auto it = changes.values.begin(); it != changes.values.end(); ++it) r.user_config[it.key()] = it.value();
}

}  // namespace

// Returns false for an unknown connector, an error for refused values or a failed write, and true
// once saved. The record fetched here is used for checking and reading the form; the changes are
// applied to the one modify_mcp hands over.
Result<bool> apply_config(MCPRegistry& registry, ApiKeyManager& keys, const std::string& mcp_id, Json values) {
    auto found = registry.get_mcp(mcp_id);
    if (!found) return false;
    const MCPConfig& record = *found;
    if (!values.is_object()) return tl::unexpected(invalid("Valeurs de configuration invalides"));
    if (auto [ok, message] = _validate_config_values(record, values); !ok) return tl::unexpected(invalid(message));

    // Every value is read and checked before anything is written.
    ConfigFormChanges changes;
    changes.values = std::move(values);
    // Points into the fetched record, and the collected parameters point to its fields, so both
    // must stay alive until modify_mcp has returned.
    const ConfigSchema* schema = record.config_schema ? &*record.config_schema : nullptr;
    if (auto st = config_form_take_api_keys(record, schema, changes); !st) return tl::unexpected(st.error());
    if (auto st = config_form_take_category(changes); !st) return tl::unexpected(st.error());
    if (auto st = config_form_take_folders(record, changes); !st) return tl::unexpected(st.error());
    if (auto st = config_form_take_command(record, changes); !st) return tl::unexpected(st.error());
    if (auto st = config_form_take_params(schema, changes); !st) return tl::unexpected(st.error());
    if (auto st = config_form_save_keys(keys, record, changes); !st) return tl::unexpected(st.error());

    // Keys are stored before this, so the references written into the environment name variables
    // whose providers already exist.
    auto changed = registry.modify_mcp(mcp_id, [&](MCPConfig& r) -> Status {
        config_form_apply(r, changes);
        return {};
    });
    if (!changed) return tl::unexpected(changed.error());

    // A category taken in the form still leaves one enabled provider per e-mail and calendar.
    if (changes.category && changed->enabled && is_unique_provider_category(*changes.category) &&
        !registry.apply_unique_provider(mcp_id).empty())
        if (auto st = registry.save(); !st) return tl::unexpected(st.error());
    return true;
}

std::optional<Json> MCPRegistry::get_config_schema(const std::string& mcp_id) const {
    // The orbelo:: qualifier is needed: without it the name would resolve to this member function
    // instead of the free function.
    return orbelo::get_config_schema(*this, get_api_key_manager(), mcp_id);
}

Result<bool> MCPRegistry::apply_config(const std::string& mcp_id, const Json& values) {
    return orbelo::apply_config(*this, get_api_key_manager(), mcp_id, values);
}

}  // namespace orbelo
