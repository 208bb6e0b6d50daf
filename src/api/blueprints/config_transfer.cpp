/*
 * Turns the whole configuration into one JSON document for download, and applies such a document
 * back to the settings, agent and connector stores. On the way out, connector values under
 * secret-looking names and credentials inside addresses are blanked. On the way in, the route
 * parses the body, validate_config_file checks its shape, and apply_config_import does the work;
 * that order matters, because the later steps read values without checking their type again.
 * Entries are refused or skipped one by one with a reported reason, whereas a failed write or an
 * exception undoes the import as a whole.
 */
#include "api/blueprints/config_transfer.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "agents/store/agent.hpp"
#include "agents/store/agent_manager.hpp"
#include "api/blueprints/agents.hpp"
#include "api/blueprints/agents_validate.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/blueprints/settings.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "connectors/mcp_input_rules.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/settings.hpp"
#include "platform/platform.hpp"
#include "update/updater.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.settings"); }

// True for a value that begins with "${", which names a key kept elsewhere. The redaction helpers
// leave such a value as it is, so the exported file still says which key it uses.
bool is_reference(const std::string& value) { return value.rfind("${", 0) == 0; }

// "--api-key" -> "api-key"; the name part of a flag or of a NAME=value argument.
std::string flag_name(const std::string& arg) {
    std::size_t start = arg.find_first_not_of('-');
    // An argument made of dashes alone, such as "--", has no name and gives an empty text, which
    // redact_args then does not treat as a name.
    return start == std::string::npos ? std::string() : arg.substr(start);
}

// The characters a flag or variable name may hold here. redact_args uses it to tell NAME=value
// from other text that merely contains an equals sign.
bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// The query part of one address, secret-named values blanked.
std::string redact_query(const std::string& query) {
    // Works pair by pair and keeps order and separators: "a=1&token=xyz&b=2" becomes
    // "a=1&token=&b=2" when token counts as a secret name.
    std::string out;
    std::size_t pos = 0;
    while (pos <= query.size()) {
        std::size_t amp = query.find('&', pos);
        std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        std::size_t eq = pair.find('=');
        // The name is decoded just for the test, so "api%5Fkey" is judged as "api_key"; the output
        // keeps the spelling it had. The equals sign stays, which shows that a value was there.
        if (eq != std::string::npos && is_secret_name(url_decode(pair.substr(0, eq)))) pair = pair.substr(0, eq + 1);
        out += pair;
        if (amp == std::string::npos) break;
        out += '&';
        pos = amp + 1;
    }
    return out;
}

// Blanks secrets in a command line, in both forms they take: the value in the same argument
// ("--api-key=abc" becomes "--api-key=") or in the next one ("--api-key", "abc" becomes
// "--api-key", ""). The list keeps its length, so the positions of the arguments do not shift.
// Anything but an array is returned unchanged.
Json redact_args(const Json& args) {
    if (!args.is_array()) return args;
    Json out = Json::array();
    // Carries the state from one argument to the next: set after a secret-named flag that has no
    // value of its own.
    bool blank_next = false;
    for (const auto& item : args) {
        if (!item.is_string()) {
            out.push_back(item);
            blank_next = false;
            continue;
        }
        std::string arg = item.get<std::string>();
        if (blank_next && !arg.starts_with("-")) {
            blank_next = false;
            out.push_back(is_reference(arg) ? arg : std::string());
            continue;
        }
        blank_next = false;
        std::size_t eq = arg.find('=');
        std::string name = flag_name(eq == std::string::npos ? arg : arg.substr(0, eq));
        bool name_like = !name.empty() && std::all_of(name.begin(), name.end(), is_name_char);
        if (eq != std::string::npos && name_like && is_secret_name(name)) {
            std::string value = arg.substr(eq + 1);
            // A reference keeps the whole argument; for another value the cut falls just after the
            // equals sign.
            out.push_back(is_reference(value) ? arg : arg.substr(0, eq + 1));
            continue;
        }
        if (eq == std::string::npos && arg.starts_with("-") && name_like && is_secret_name(name)) blank_next = true;
        out.push_back(redact_url_credentials(arg));
    }
    return out;
}

// Blanks the value of each parameter that is marked encrypted, has the type "password" or feeds a
// secret-named variable. One sign is enough. The other text values can still be addresses with a
// login inside, so they go through redact_url_credentials.
Json redact_params(const Json& params) {
    if (!params.is_array()) return params;
    Json out = Json::array();
    // Each parameter is taken by value, so the edits below leave the caller's list alone.
    for (Json p : params) {
        if (p.is_object()) {
            bool secret = json_bool(p, "encrypted", false) || json_string(p, "type") == "password" ||
                          is_secret_name(json_string(p, "env_var"));
            if (secret) {
                p["value"] = "";
                // Tells a reader of the file that the empty value was removed here, rather than
                // empty in the configuration.
                p["_redacted"] = true;
            } else if (p.contains("value") && p["value"].is_string()) {
                p["value"] = redact_url_credentials(p["value"].get<std::string>());
            }
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Values of an object under secret-looking names blanked, unless they refer to a stored key.
Json redact_named_values(const Json& values) {
    if (!values.is_object()) return values;
    Json out = Json::object();
    for (const auto& [name, value] : values.items()) {
        if (!value.is_string()) {
            // A number, boolean, list or object under a secret name is replaced by an empty text
            // too; null carries nothing and stays null.
            out[name] = is_secret_name(name) && !value.is_null() ? Json("") : value;
            continue;
        }
        std::string text = value.get<std::string>();
        if (is_secret_name(name) && !is_reference(text))
            out[name] = "";
        else
            out[name] = redact_url_credentials(text);
    }
    return out;
}

std::string local_date() {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    localtime_r(&now, &tm);
    // The date takes ten characters and its terminator one, so sixteen are enough.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// An agent id that may become a file or address part.
bool valid_agent_id(const std::string& id) {
    // The character test below would let "." and ".." through, yet as a path part they mean a
    // directory, hence the explicit refusal. The limit of 64 is in bytes, which equals characters
    // for the ASCII set allowed here.
    if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// The common reader of optional fields: a missing key, a null value and a parent that is not an
// object all give nullptr. The pointer leads into obj, so it is good only while obj lives and is
// not changed.
const Json* present(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

// Turns an absent or null field into "not given", and passes any other value on with its type
// unchecked.
SettingValue setting(const Json& section, const char* key) {
    if (const Json* v = present(section, key)) return *v;
    return std::nullopt;
}

// Throws when the value is there but is not text. The pairs read through it must therefore be
// listed in TEXT_VALUES, so that validate_config_file has refused a wrong type beforehand.
std::optional<std::string> text_setting(const Json& section, const char* key) {
    if (const Json* v = present(section, key)) return v->get<std::string>();
    return std::nullopt;
}

// The sections of settings the import applies, and their values of a fixed kind.
struct TextValue {
    const char* section;
    const char* key;
};
// Each section that import_settings reads belongs here: the check made from this list ensures that
// it is an object before its fields are read.
constexpr const char* APPLIED_SECTIONS[] = {"audio", "models", "mcp", "orchestrator", "stt"};
constexpr TextValue TEXT_VALUES[] = {
    {"models", "stt"}, {"models", "llm"}, {"orchestrator", "provider"}, {"orchestrator", "model"}};
// Values that must also be acceptable model identifiers. Each pair has to be in TEXT_VALUES as
// well, since the identifier check reads it as text without looking at its type.
constexpr TextValue MODEL_VALUES[] = {{"models", "stt"}, {"models", "llm"}, {"orchestrator", "model"}};

// The agent fields taken from an entry, with their defaults (null: none, the field is left out).
struct AgentField {
    const char* key;
    // Used when the entry lacks the key or holds null for it.
    Json fallback;
};
// Built once, at the first call, and shared by reference afterwards. A key that is not in this
// table is not copied from an entry, so a new agent field needs a line here to survive an import.
const std::vector<AgentField>& agent_fields() {
    static const std::vector<AgentField> fields = {
        {"mcps", Json::array()},
        {"system_prompt", ""},
        {"output_mode", "capsule"},
        {"capture_selection", true},
        {"capture_screenshot", "never"},
        {"capture_window", true},
        {"is_chain", false},
        {"modules", nullptr},
        {"final_output_modules", nullptr},
        {"step_timeout", 60},
        {"required_categories", nullptr},
        {"preferred_mcps", nullptr},
        {"fallback_behavior", "warn"},
        {"description", ""},
        {"mcp_accessible", false},
        {"orchestrable", false},
        {"permissions", nullptr},
        {"requires_voice", true},
        {"max_retries", 1},
        {"web_search_enabled", false},
        {"mcp_services", nullptr},
        {"llm_tier", "thinking"},
        {"stt_model", ""},
        {"is_orchestrator", false},
        {"orchestrator_mode", "router"},
        {"orchestrator_scope", nullptr},
        {"orchestrator_agent_output", "display"},
        {"blocked_tools", nullptr},
        // Kept, so that an agent limited to some tools never comes back unrestricted.
        {"allowed_tools", nullptr},
        {"write_mode", "none"},
        {"max_writes", 1},
        {"mcp_permissions", nullptr},
    };
    return fields;
}

// Builds the fields of a new agent from the table rather than from the entry, which filters out
// unknown keys and fills in the defaults in one pass.
Json agent_fields_of(const Json& entry) {
    Json fields = Json::object();
    for (const auto& f : agent_fields()) {
        const Json* v = present(entry, f.key);
        if (v)
            fields[f.key] = *v;
        else if (!f.fallback.is_null())
            fields[f.key] = f.fallback;
    }
    // A boolean is accepted as well as a text: true becomes "always" and false "never". The key is
    // sure to exist, because its default in the table is not null.
    if (fields["capture_screenshot"].is_boolean())
        fields["capture_screenshot"] = fields["capture_screenshot"].get<bool>() ? "always" : "never";
    return fields;
}

// A value of another type counts as missing, so callers need to test just for the empty text.
std::string string_or_empty(const Json& obj, const char* key) {
    const Json* v = present(obj, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Applies the sections the file holds and leaves the others alone. Relies on validate_config_file
// for the kinds of the sections and texts. The true it returns becomes the "settings" entry of the
// reply.
Json import_settings(const Json& s, const ApiServices& sv) {
    SettingsManager& m = sv.settings();
    if (const Json* audio = present(s, "audio")) m.update_audio(setting(*audio, "max_recording_seconds"));
    if (const Json* models = present(s, "models"))
        m.update_models(text_setting(*models, "stt"), text_setting(*models, "llm"));
    if (const Json* mcp = present(s, "mcp")) m.update_mcp(setting(*mcp, "expose_agents_enabled"));
    if (const Json* o = present(s, "orchestrator")) {
        // Read without setting(), which would merge the two cases: a key that is absent leaves the
        // value unset, while an explicit null is handed on as null.
        SettingValue model;
        if (o->contains("model")) model = (*o)["model"];
        m.update_orchestrator(setting(*o, "provider"), model, setting(*o, "enabled"));
    }
    if (const Json* stt = present(s, "stt"))
        if (const Json* words = present(*stt, "custom_vocabulary")) m.update_stt(normalize_vocabulary(*words));
    return true;
}

// One agent entry of the file, checked and made ready before any store is held.
struct AgentEntry {
    // False for a list item that is not an object; import_agents passes over it without counting
    // or reporting it.
    bool object = false;
    std::string id, name, hotkey;
    // Filled from the table once the id, name and lengths have passed; stays null for an entry
    // stopped earlier.
    Json fields;
    std::optional<std::string> error;  // refused by its own content
};

// The checks of each entry that need no store, then the model calls a new agent needs (its
// description and routing keywords, as the agent store would make them), so that the import
// later holds the stores only for quick work.
std::vector<AgentEntry> prepare_agents(const Json& list, AgentManager& store) {
    // This snapshot spares agents already in the store the checks and the model calls. It is taken
    // before the stores are held, so import_agents reads the ids again for the decision that
    // counts.
    std::set<std::string> present_ids;
    for (const auto& a : store.list_agents()) present_ids.insert(a.id);
    std::vector<AgentEntry> out;
    for (const auto& entry : list) {
        AgentEntry e;
        e.object = entry.is_object();
        if (!e.object) {
            out.push_back(std::move(e));
            continue;
        }
        e.id = string_or_empty(entry, "id");
        e.name = string_or_empty(entry, "name");
        const std::string prompt = string_or_empty(entry, "system_prompt");
        if (e.id.empty() || e.name.empty()) {
            e.error = "Agent sans id/name ignore";
        } else if (present_ids.count(e.id)) {
            // Counted as skipped when applied.
        } else if (utf8_length(e.name) > AGENT_NAME_MAX_CHARS) {
            // Name and prompt are measured in characters, not bytes, so accented letters do not
            // use up the limit faster.
            e.error = e.name + ": nom trop long";
        } else if (utf8_length(prompt) > AGENT_PROMPT_MAX_CHARS) {
            e.error = e.name + ": prompt trop long";
        } else if (!valid_agent_id(e.id)) {
            e.error = e.name + ": identifiant invalide";
        } else {
            e.fields = agent_fields_of(entry);
            // The validators want the name among the fields, whereas create_agent takes it as a
            // separate argument; the copy keeps it out of e.fields.
            Json checked = e.fields;
            checked["name"] = e.name;
            auto problem = validate_agent_create(checked);
            // An entry has to pass the rules for creation and those for a later change; the first
            // problem found is the one reported.
            if (!problem) problem = validate_agent_update(checked);
            if (problem) {
                e.error = e.name + ": " + *problem;
            } else {
                e.hotkey = string_or_empty(entry, "hotkey");
                e.fields["source"] = string_or_empty(entry, "library_id").empty() ? "user" : "library";
                if (!json_bool(e.fields, "is_orchestrator", false)) {
                    std::string description = json_string(e.fields, "description");
                    // A description given by the file is kept. One is generated only from a prompt
                    // that has text, and it must come before the routing keywords, which are made
                    // from it.
                    if (description.empty() && !prompt.empty()) {
                        description = generate_agent_description(e.name, prompt, store.chat());
                        e.fields["description"] = description;
                    }
                    e.fields["routing_keywords"] = generate_routing_keywords(e.name, description, prompt, store.chat());
                }
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

// Creates the prepared agents in the order of the file and returns the counts for the reply. Must
// run with the stores held. An entry that fails adds a line to errors and the loop goes on, so one
// bad agent does not stop the others. signal is raised when a created agent is reachable over MCP;
// the caller acts on it once the files are written.
Json import_agents(const std::vector<AgentEntry>& entries, const ApiServices& sv, bool& signal) {
    AgentManager& store = sv.agents();
    std::set<std::string> ids, hotkeys;
    for (const auto& a : store.list_agents()) {
        ids.insert(a.id);
        if (!a.hotkey.empty()) hotkeys.insert(a.hotkey);
    }
    int imported = 0, skipped = 0;
    Json conflicts = Json::array(), errors = Json::array();
    for (const auto& e : entries) {
        if (!e.object) continue;
        // Tested before the entry's own error, so an id that exists counts as skipped and not as
        // refused. It also catches an id repeated in the file, because each created id joins the
        // set: the second of two entries is skipped.
        if (!e.id.empty() && !e.name.empty() && ids.count(e.id)) {
            ++skipped;
            continue;
        }
        if (e.error) {
            errors.push_back(*e.error);
            continue;
        }
        Json fields = e.fields;
        std::string hotkey = e.hotkey;
        bool conflict = false;
        // A combination already in use, or one that check_hotkey_modifiers objects to, does not
        // cost the user the agent: it is created without a hotkey and its name goes into
        // hotkey_conflicts. When two entries share a hotkey, the first keeps it.
        if (!hotkey.empty() && (hotkeys.count(hotkey) || check_hotkey_modifiers(hotkey))) {
            conflict = true;
            hotkey.clear();
        }
        fields["agent_id"] = e.id;
        fields["hotkey"] = hotkey;
        auto created = store.create_agent(e.name, fields);
        if (!created && !hotkey.empty() && is_hotkey_taken_error(created.error())) {
            // Taken under another spelling of the same combination.
            conflict = true;
            fields["hotkey"] = "";
            // The second attempt has no hotkey, so it cannot fail for that reason again; another
            // failure is reported just below.
            created = store.create_agent(e.name, fields);
        }
        if (!created) {
            if (is_duplicate_agent_name_error(created.error()))
                logger()->warn("Backup import: nom en conflit pour '{}' — {}", e.name, created.error().message);
            errors.push_back(e.name + ": " + created.error().message);
            continue;
        }
        ids.insert(e.id);
        // Takes the hotkey from the created agent rather than from the file, so later entries are
        // compared with what the store holds.
        if (!created->hotkey.empty()) hotkeys.insert(created->hotkey);
        if (conflict) conflicts.push_back(e.name);
        signal = signal || created->mcp_accessible;
        ++imported;
    }
    return {{"imported", imported}, {"skipped", skipped}, {"hotkey_conflicts", conflicts}, {"errors", errors}};
}

// Applies the on/off state of built-in connectors first, then adds the custom ones. Both parts
// report per entry, so a refused connector leaves the rest of the list to go on.
Json import_connectors(const Json& mcps, const ApiServices& sv) {
    MCPRegistry& registry = sv.connectors();
    std::set<std::string> ids, builtins;
    for (const auto& c : registry.list_all()) {
        ids.insert(c.id);
        if (c.builtin) builtins.insert(c.id);
    }
    int custom_imported = 0, builtin_updated = 0, skipped = 0;
    Json errors = Json::array();

    if (const Json* overrides = present(mcps, "builtin_overrides")) {
        for (const auto& o : *overrides) {
            const std::string id = string_or_empty(o, "id");
            // The id is tested first: it is empty for an item that is not an object, which ends
            // the test before o is searched. An id that is not a built-in connector here is passed
            // over silently, as a file may come from a program with a different set.
            if (id.empty() || !o.contains("enabled") || !builtins.count(id)) continue;
            if (!o["enabled"].is_boolean()) {
                errors.push_back(id + ": enabled invalide");
                continue;
            }
            auto done = registry.enable(id, o["enabled"].get<bool>());
            if (!done)
                errors.push_back(id + ": " + done.error().message);
            else if (*done)
                ++builtin_updated;
        }
    }

    if (const Json* custom = present(mcps, "custom")) {
        for (const auto& c : *custom) {
            if (!c.is_object()) continue;
            const std::string id = string_or_empty(c, "id");
            const std::string name = string_or_empty(c, "name");
            // The name under which errors are reported and the connector is added; the id stands
            // in when the name is empty.
            const std::string label = name.empty() ? id : name;
            if (label.empty()) {
                errors.push_back("Connecteur sans id/name ignore");
                continue;
            }
            // An existing connector is left as it is, not overwritten, so importing the same file
            // again does not replace local changes.
            if (!id.empty() && ids.count(id)) {
                ++skipped;
                continue;
            }
            const Json* command = present(c, "command");
            const Json* args = present(c, "args");
            const Json* env = present(c, "env");
            if (command && !command->is_string()) {
                errors.push_back(label + ": commande invalide");
                continue;
            }
            CustomConnectorInput in;
            in.name = label;
            // Added switched off, whatever the entry says: its command does not become active
            // merely through the import, and its secrets may have been blanked on export.
            in.enabled = false;
            in.command = command ? command->get<std::string>() : std::string();
            // A connector without a command skips this check and is left to add_custom to accept
            // or refuse.
            if (!in.command.empty()) {
                auto [ok, message] = _validate_mcp_command(in.command, args ? *args : Json::array());
                if (!ok) {
                    errors.push_back(label + ": " + message);
                    continue;
                }
            }
            if (env && !env->empty()) {
                auto [ok, message] = _validate_env_vars(*env);
                if (!ok) {
                    errors.push_back(label + ": " + message);
                    continue;
                }
                in.env = *env;
            }
            // Missing or null arguments are fine and mean none. Otherwise the value must be a list
            // of texts; a single item of another type refuses the whole connector, and the texts
            // gathered so far are dropped with it.
            bool args_ok = !args || args->is_array();
            if (args_ok && args)
                for (const auto& a : *args) {
                    args_ok = args_ok && a.is_string();
                    if (a.is_string()) in.args.push_back(a.get<std::string>());
                }
            if (!args_ok) {
                errors.push_back(label + ": args doit etre une liste de textes");
                continue;
            }
            in.description = string_or_empty(c, "description");
            // Keeps "not given" apart from an empty text, which string_or_empty would merge. A
            // value of another type counts as not given.
            auto optional_text = [&](const char* key) -> std::optional<std::string> {
                const Json* v = present(c, key);
                if (v && v->is_string()) return v->get<std::string>();
                return std::nullopt;
            };
            in.config_hint = optional_text("config_hint");
            in.required_api_key = optional_text("required_api_key");
            in.auth_type = optional_text("auth_type");
            auto added = registry.add_custom(in);
            if (!added) {
                errors.push_back(label + ": " + added.error().message);
                continue;
            }
            if (!id.empty()) ids.insert(id);
            // The registry may give the connector another id than the file did. Both are
            // remembered, so a later entry using either one is skipped.
            ids.insert(added->id);
            ++custom_imported;
        }
    }
    return {{"custom_imported", custom_imported},
            {"builtin_updated", builtin_updated},
            {"skipped", skipped},
            {"errors", errors}};
}

Response import_refused(const std::string& message) { return fail_json(message, 400); }

// What the user is told of a failed import: a file that could not be written is named, with
// the assurance that nothing changed; anything else is an internal error.
Error import_failure(const Error& e) {
    if (e.kind != ErrorKind::io) return Error(ErrorKind::internal, "Settings error");
    return Error(ErrorKind::io, "Import impossible : " + e.message + ". Rien n'a été modifié.");
}

}  // namespace

std::string redact_url_credentials(const std::string& text) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t scheme = text.find("://", pos);
        if (scheme == std::string::npos) break;
        std::size_t start = scheme + 3;
        // The login can stand only in the part before the path, query or fragment; a blank or a
        // quote ends the address altogether.
        std::size_t end = text.find_first_of("/?# \t\"'", start);
        if (end == std::string::npos) end = text.size();
        // The search runs backwards, so a password that itself contains '@' is removed up to the
        // last one. The test against start below discards an '@' that belongs to earlier text.
        std::size_t at = text.rfind('@', end);
        out += text.substr(pos, start - pos);
        if (at != std::string::npos && at >= start) {
            // Moving past the '@' is what drops the login: the characters between start and here
            // are not copied.
            pos = at + 1;
        } else {
            pos = start;
        }
        // The query of this address, up to its fragment or the end of the address.
        std::size_t path_end = text.find_first_of(" \t\"'", pos);
        if (path_end == std::string::npos) path_end = text.size();
        std::size_t q = text.find('?', pos);
        // A '?' after the end of the address belongs to the surrounding text or to a later
        // address, and is left for it.
        if (q != std::string::npos && q < path_end) {
            std::size_t hash = text.find('#', q);
            std::size_t qend = hash != std::string::npos && hash < path_end ? hash : path_end;
            out += text.substr(pos, q + 1 - pos);
            out += redact_query(text.substr(q + 1, qend - q - 1));
            pos = qend;
        }
    }
    // Copies what follows the last address handled, or the whole text when it contains none.
    out += text.substr(pos);
    return out;
}

// Works on the dictionary made from the connector, so the registry's own entry keeps its secrets.
// A new field that can hold a secret or an address has to be added here, otherwise it is exported
// in full.
Json redact_connector(const MCPConfig& connector) {
    Json d = connector.to_dict();
    if (d.contains("custom_params")) d["custom_params"] = redact_params(d["custom_params"]);
    if (d.contains("env")) d["env"] = redact_named_values(d["env"]);
    if (d.contains("args")) d["args"] = redact_args(d["args"]);
    if (d.contains("user_config")) d["user_config"] = redact_named_values(d["user_config"]);
    if (d.contains("url") && d["url"].is_string()) d["url"] = redact_url_credentials(d["url"].get<std::string>());
    return d;
}

std::string config_export_filename() { return "orbelo-config-" + local_date() + ".json"; }

// Built-in connectors are exported as an id and a state, since the program supplies the rest
// itself; custom ones are written out whole after redaction.
Json build_config_export(const ApiServices& sv) {
    Json settings = sv.settings().get_all();
    settings.erase("version");
    Json agents = sv.agents().get_all_as_dict(true, true);
    Json custom = Json::array(), overrides = Json::array();
    for (const auto& c : sv.connectors().list_all()) {
        if (c.builtin)
            overrides.push_back({{"id", c.id}, {"enabled", c.enabled}});
        else
            custom.push_back(redact_connector(c));
    }
    // The import reads format and version from this section; the other entries tell a person where
    // the file comes from.
    Json meta = {{"format", CONFIG_FORMAT},
                 {"version", CONFIG_FORMAT_VERSION},
                 {"exported_at", iso_local(std::chrono::system_clock::now())},
                 {"app_version", sv.updater().current_version()},
                 {"platform", platform::system_name()}};
    return {{"_meta", meta},
            {"settings", settings},
            {"agents", agents},
            {"mcps", {{"custom", custom}, {"builtin_overrides", overrides}}}};
}

// Returns the text to show the user, or an empty text when the file may be applied. Changes
// nothing, and stops at the first problem found.
std::string validate_config_file(const Json& file) {
    if (!file.is_object()) return "Format invalide";
    auto meta = file.find("_meta");
    if (meta == file.end() || !meta->is_object()) return "Section _meta manquante";
    const Json* format = present(*meta, "format");
    if (!format || !format->is_string() || *format != CONFIG_FORMAT) return "Format de fichier non reconnu";
    // A file without a version is accepted. One with a version is refused only when that is higher
    // than the version this program writes, so older files remain usable.
    if (const Json* version = present(*meta, "version")) {
        if (!version->is_number()) return "Version de fichier invalide";
        if (version->get<double>() > CONFIG_FORMAT_VERSION) return "Version non supportee. Mettez a jour Orbelo.";
    }
    // Unlike the nested checks, these refuse null as well: a top-level section is either left out
    // or of the right kind.
    if (file.contains("agents") && !file["agents"].is_array()) return "Section agents invalide (liste attendue)";
    if (file.contains("mcps") && !file["mcps"].is_object()) return "Section mcps invalide (objet attendu)";
    if (file.contains("settings") && !file["settings"].is_object()) return "Section settings invalide (objet attendu)";
    if (file.contains("profiles") && !file["profiles"].is_object()) return "Section profiles invalide (objet attendu)";

    // Everything the import applies is of its kind before anything is applied.
    if (const Json* s = present(file, "settings")) {
        for (const char* section : APPLIED_SECTIONS)
            if (const Json* v = present(*s, section); v && !v->is_object())
                return std::string("Section settings.") + section + " invalide (objet attendu)";
        // Must come before the identifier checks, which read the same values as text and would
        // throw on another type.
        for (const auto& t : TEXT_VALUES)
            if (const Json* section = present(*s, t.section))
                if (const Json* v = present(*section, t.key); v && !v->is_string())
                    return std::string("Valeur invalide : settings.") + t.section + "." + t.key + " (texte attendu)";
        for (const auto& t : MODEL_VALUES)
            if (const Json* section = present(*s, t.section))
                if (const Json* v = present(*section, t.key))
                    if (auto e = check_model_id(v->get<std::string>()))
                        return std::string("settings.") + t.section + "." + t.key + " : " + *e;
        if (const Json* stt = present(*s, "stt"))
            if (const Json* words = present(*stt, "custom_vocabulary")) {
                if (!words->is_array()) return "Valeur invalide : settings.stt.custom_vocabulary (liste attendue)";
                // The limit applies to the list after normalization, the same form that
                // import_settings stores.
                if (normalize_vocabulary(*words).size() > VOCAB_LIMIT_LOCAL)
                    return "Vocabulaire trop long (max " + std::to_string(VOCAB_LIMIT_LOCAL) + " mots)";
            }
    }
    if (const Json* m = present(file, "mcps"))
        for (const char* list : {"custom", "builtin_overrides"})
            if (const Json* v = present(*m, list); v && !v->is_array())
                return std::string("Section mcps.") + list + " invalide (liste attendue)";
    return {};
}

// Applies a file that validate_config_file has accepted, as one change: either the four files are
// replaced together or the memory of the stores is put back and an error returned. Refused entries
// are no failure; they are listed in the result of a successful import.
Result<Json> apply_config_import(const Json& file, const ApiServices& sv) {
    MCPRegistry& registry = sv.connectors();
    AgentManager& store = sv.agents();
    SettingsManager& settings = sv.settings();
    std::vector<AgentEntry> agents;
    // Done before the locks below because it may wait on the model, and the stores would be
    // blocked for that whole time.
    if (const Json* list = present(file, "agents")) agents = prepare_agents(*list, store);

    // The three stores are held, in the order the rest of the program takes them, from the
    // first change to the last write: nobody else writes their files meanwhile.
    auto held_connectors = registry.lock();
    // Declared outside the block that writes, so the three holds also cover the recovery at the
    // end: nobody sees or saves the half-undone state.
    auto held_agents = store.lock();
    auto held_settings = settings.hold_writes();
    // Taken under the lock, so it matches the file and can serve as the state to return to.
    const std::vector<Agent> agents_before = store.list_agents();

    Json result = Json::object();
    bool signal = false;
    std::optional<Error> failure;
    {
        // Every file the import changes is written aside and replaced only once all are.
        FileTransaction files(
            {settings.filepath(), store.file_path(), registry.options().mcps_file, registry.options().mcp_json_file});
        try {
            // Each part of the result gets its neutral value first, so the reply has the same
            // shape whichever sections the file contains.
            result["settings"] = false;
            if (const Json* s = present(file, "settings")) result["settings"] = import_settings(*s, sv);
            result["agents"] = {
                {"imported", 0}, {"skipped", 0}, {"hotkey_conflicts", Json::array()}, {"errors", Json::array()}};
            if (present(file, "agents")) result["agents"] = import_agents(agents, sv, signal);
            result["mcps"] = {
                {"custom_imported", 0}, {"builtin_updated", 0}, {"skipped", 0}, {"errors", Json::array()}};
            if (const Json* mcps = present(file, "mcps")) result["mcps"] = import_connectors(*mcps, sv);
            // The profiles section is checked for its kind, but nothing is taken from it, so both
            // counts stay at zero.
            result["profiles"] = {{"imported", 0}, {"skipped", 0}};
            // The last step, after every store has made its changes: an exception thrown earlier
            // skips it, and the files keep their former content.
            if (auto written = files.commit(); !written) failure = written.error();
        } catch (const std::exception& e) {
            failure = Error(ErrorKind::internal, "Erreur interne", e.what());
        }
    }
    if (!failure) {
        // Waits for the commit, so a reader woken by the signal finds the new agents in the file.
        if (signal) write_mcp_refresh_signal(sv.data_dir);
        return result;
    }

    // Nothing was written: memory goes back to what the files still hold.
    std::vector<Agent> created;
    // The added agents must be worked out before the list is put back, as the store can no longer
    // tell them apart afterwards. Their hotkeys and routing data are cleaned up further down.
    for (const auto& a : store.list_agents())
        if (std::none_of(agents_before.begin(), agents_before.end(), [&](const Agent& b) { return b.id == a.id; }))
            created.push_back(a);
    (void)store.edit_agents(
        [&](std::vector<Agent>& list) {
            // The list is restored without saving, since the file was not replaced and already
            // holds this state.
            list = agents_before;
            return true;
        },
        AgentManager::SaveAfterEdit::no);
    settings.reload();
    registry.load();
    sv.control.reregister_hotkeys(created, {});
    try {
        auto routing = store.routing_hooks();
        // Removes the routing data of agents that no longer exist. An exception here is only
        // logged, so that the caller still receives the original failure.
        for (const auto& a : created) routing->remove_embedding(a.id);
        routing->invalidate_routing_cache();
    } catch (const std::exception& e) {
        logger()->warn("Import: routage non remis en état: {}", e.what());
    }
    logger()->error("Failed to import config: {} ({})", failure->message, failure->detail);
    return tl::unexpected(*failure);
}

// The handlers outlive this function, so each one keeps its own copy of the services.
void register_config_transfer_routes(App& app) {
    ApiServices sv = api_services();
    Router& r = app.router();

    r.get("/api/settings/export-config", [sv](Request&) {
        try {
            std::string body = dump_json(build_config_export(sv), 2);
            // Sent as a plain byte stream with an attachment name, so a browser saves the file
            // instead of displaying it.
            Response resp = Response::text(std::move(body), 200, "application/octet-stream");
            resp.set_header("Content-Disposition", "attachment; filename=" + config_export_filename());
            return resp;
        } catch (const std::exception& e) {
            logger()->error("Failed to export config: {}", e.what());
            return fail_json("Settings error", 500);
        }
    });

    RouteOptions import_options;
    import_options.max_body = CONFIG_IMPORT_MAX_BYTES;
    // Gives an oversized body the same kind of JSON refusal, with status 400, as a file with
    // invalid content.
    import_options.too_large = [] { return import_refused(CONFIG_TOO_LARGE_MESSAGE); };
    r.post(
        "/api/settings/import-config",
        [sv](Request& req) {
            const std::string type = utf8_lower(req.header("content-type"));
            // The type only has to contain "json" once lowercased, so parameters such as a charset
            // are accepted.
            if (type.find("json") == std::string::npos) return import_refused("JSON invalide");
            if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return import_refused("JSON invalide");
            auto file = parse_json(req.body);
            if (!file) return import_refused("JSON invalide");
            // Nothing has been changed up to here, so each refusal leaves the configuration as it
            // was.
            if (std::string problem = validate_config_file(*file); !problem.empty()) return import_refused(problem);
            auto imported = apply_config_import(*file, sv);
            if (!imported) return error_reply(import_failure(imported.error()));
            return ok_json({{"imported", *imported}});
        },
        import_options);
}

}  // namespace orbelo::api
