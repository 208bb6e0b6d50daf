/*
 * Answers the HTTP routes that list, install, edit, configure, import and sign in to MCP
 * connectors, along with personas and hosted assignments. Registration takes one copy of the
 * service functions and binds to each handler those it needs; the handler calls them per request
 * to reach the registry, catalog or backend. JSON bodies are checked by parse functions that
 * return a record or a refusal before the registry is asked to change anything. Values recognised
 * as secret leave as a mask, and an edit that sends the mask back keeps the stored value.
 * Replacement services must be set before the routes are registered.
 */
#include "api/blueprints/mcps.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "agents/run/safety_rules.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "connectors/config_forms.hpp"
#include "connectors/desktop_import.hpp"
#include "connectors/mcp_catalog.hpp"
#include "connectors/mcp_client.hpp"
#include "connectors/mcp_input_rules.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/mcp_templates.hpp"
#include "connectors/oauth_flow.hpp"
#include "connectors/registry_hooks.hpp"
#include "connectors/token_stores.hpp"
#include "core/backend/supabase.hpp"
#include "core/config/crypto.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.mcps"); }

// A static inside a function is built on first call, so the lock is usable even while the static
// objects of other files are still being initialised.
std::mutex& services_mutex() {
    static std::mutex m;
    return m;
}
// Read or written only while services_mutex is held; the setter and the getter below both take it.
ConnectorRouteServices& services_slot() {
    static ConnectorRouteServices s;
    return s;
}

// The services as the handlers reach them: looked up on each request, as the process-wide ones
// are made on first use.
using RegistryRef = std::function<MCPRegistry&()>;
using CatalogRef = std::function<ConnectorCatalog&()>;
using TemplatesRef = std::function<MCPTemplateManager&()>;
using AdminRef = std::function<std::shared_ptr<const SupabaseClient>()>;
using HomeRef = std::function<fs::path()>;
using UserRef = std::function<std::optional<User>()>;
// True when the hosted backend is configured and nobody is signed in.
using SignedOut = std::function<bool()>;

// ---- reading bodies

Error invalid(std::string message) { return Error(ErrorKind::invalid_input, std::move(message)); }

// The pair holds whether the check passed and, when it did not, the text for the user. Going
// through here gives every such refusal the invalid_input kind.
Status checked(const InputCheck& check) {
    if (!check.first) return tl::unexpected(invalid(check.second));
    return {};
}

// A submitted environment: null and {} need no check.
Status checked_env(const Json& env) {
    // An empty array is not exempt: it is no object, so it goes to the validator like any other
    // value.
    if (env.is_null() || (env.is_object() && env.empty())) return {};
    return checked(_validate_env_vars(env));
}

// The text of a field: nothing when absent or null, refused when of another kind.
Result<std::optional<std::string>> text_of(const Json& body, const char* key) {
    // The presence test comes first because indexing a const JSON object with a missing key is not
    // allowed. An empty text counts as present, so callers that need content must test for it
    // themselves.
    if (!has_field(body, key) || body[key].is_null()) return std::optional<std::string>();
    if (!body[key].is_string()) return tl::unexpected(invalid(INVALID_FIELD_MESSAGE));
    return std::optional<std::string>(body[key].get<std::string>());
}

// Every body of the group is an object or nothing, as object_body reads it.
Status object_or_null(const Json& body) {
    if (!body.is_null() && !body.is_object()) return tl::unexpected(invalid(INVALID_JSON_MESSAGE));
    return {};
}

// An object with at least one key, else "No data".
Status some_data(const Json& body) {
    // The order decides the message: an array or a text is refused as invalid JSON, while null and
    // {} get "No data".
    if (auto st = object_or_null(body); !st) return st;
    if (!body.is_object() || body.empty()) return tl::unexpected(invalid("No data"));
    return {};
}

// An argument that is not a text is kept as its JSON form: ["--port", 8080, true] becomes
// "--port", "8080", "true". Anything but an array gives no arguments.
std::vector<std::string> string_args(const Json& args) {
    std::vector<std::string> out;
    if (!args.is_array()) return out;
    for (const auto& a : args) out.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    return out;
}

// The name of a pasted server: its last argument (or command) after the last "/", without the
// usual package prefixes and suffix.
std::string name_from_package(const std::string& command, const std::vector<std::string>& args) {
    // With command "npx" and arguments "-y" and "@scope/mcp-server-files", the base is the last
    // argument, cut after the slash to "mcp-server-files", and ends as "files". Without arguments
    // the command itself goes through the same steps.
    std::string base = args.empty() ? command : args.back();
    if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    // The longest prefix has to come first. Removing "server-" before it would turn
    // "mcp-server-files" into "mcp-files", which none of the remaining parts would shorten.
    for (const char* part : {"mcp-server-", "server-", "-mcp"}) {
        std::string p = part;
        // Each part is removed wherever it stands, not just at the ends: "a-mcp-b" becomes "a-b".
        // The result can be empty, as for "@scope/server-", so the caller needs a fallback name.
        for (std::size_t pos; (pos = base.find(p)) != std::string::npos;) base.erase(pos, p.size());
    }
    return base;
}

// ---- answering failures

// A kind a route words with a fixed text of its own instead of the error's.
struct KindText {
    ErrorKind kind;
    const char* text;
};

// Changes the text alone and leaves the kind, so the status that error_reply and its overrides
// derive from the kind is unaffected. A kind that is not in the list keeps its own message.
Error worded(Error e, std::initializer_list<KindText> texts) {
    for (const auto& t : texts)
        if (t.kind == e.kind) e.message = t.text;
    return e;
}

// error_reply for a service call that failed. An answer of 500 is a failure the user cannot act
// on: it is logged with its detail and, where the route never shows such an error's own text,
// answered with `hidden`.
Response failure_reply(const Error& e, const std::string& context, std::initializer_list<StatusOverride> overrides = {},
                       const char* hidden = nullptr) {
    // The overrides are applied before the status is tested, so they also steer the logging.
    // Mapping a kind to 400 keeps it out of the log and shows its own text, while mapping one to
    // 500 gets it logged and, where `hidden` is given, hidden.
    Response answer = error_reply(e, overrides);
    if (answer.status != 500) return answer;
    logger()->error("{}: {} ({})", context, e.message, e.detail);
    return hidden ? fail_json(hidden, 500) : answer;
}

// ---- rows and masks

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Starts from an explicit array so that an empty vector is sent as [] and not as null.
Json text_list(const std::vector<std::string>& v) {
    Json out = Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

// A connector for another platform stays in the registry but is left out of the listings that call
// this.
bool on_platform(const MCPConfig& r, const MCPRegistry& reg) {
    return r.platform == "all" || r.platform == reg.options().platform;
}

// What a connector of the user's runs, as the connections page shows it before it is turned
// on; an encrypted parameter stays masked.
Json command_line(const MCPConfig& r) {
    Json line = Json::array();
    // A builtin connector, or one without a command such as a remote one, has nothing to show: the
    // line is an empty array.
    if (r.builtin || r.command.empty()) return line;
    line.push_back(r.command);
    for (const auto& a : r.args) line.push_back(is_encrypted(a) ? std::string(MASKED_SECRET) : a);
    return line;
}

// The base of both listings, so a field added here also appears in full_row. Permissions that are
// no object are sent as {}, and a url is sent only for the http transport, null otherwise.
Json my_row(const MCPConfig& r) {
    return {{"id", r.id},
            {"name", r.name},
            {"description", r.description},
            {"platform", r.platform},
            {"enabled", r.enabled},
            {"builtin", r.builtin},
            {"source", r.source},
            {"config_hint", opt_json(r.config_hint)},
            {"categories", text_list(r.categories)},
            {"icon", r.icon},
            {"auth_type", r.auth_type},
            {"permissions", r.permissions.is_object() ? r.permissions : Json::object()},
            {"command_line", command_line(r)},
            {"transport", r.transport},
            {"url", r.transport == "http" ? Json(r.url) : Json(nullptr)}};
}

// What stands in the way of an enabled connector: its latest connection failed, or a remote
// one has no sign-in. Null when nothing is known against it.
Json connector_obstacle(const MCPConfig& r, const std::map<std::string, std::string>& unreachable) {
    // The order sets what the user sees. A disabled connector has no obstacle whatever is known of
    // it, and a recorded connection failure is reported ahead of a missing sign-in.
    if (!r.enabled) return nullptr;
    if (auto it = unreachable.find(r.id); it != unreachable.end()) return it->second;
    if (r.transport == "http" && credential_state_of(r) == CredentialState::missing) return MCP_FAIL_AUTH_MISSING;
    return nullptr;
}

// Extends the row of my_row with what the complete listing needs, so the two cannot drift apart on
// the fields they share.
Json full_row(const MCPConfig& r) {
    Json row = my_row(r);
    row["package"] = opt_json(r.package);
    row["version"] = opt_json(r.version);
    row["transport"] = r.transport;
    row["url"] = r.transport == "http" ? Json(r.url) : Json(nullptr);
    row["system"] = r.system;
    return row;
}

// Variable names whose values are secrets: shown masked, like password parameters.
std::string ascii_upper(std::string s) {
    // Works byte by byte on a to z alone, so the result does not depend on the locale and the
    // bytes of accented UTF-8 letters stay intact.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Matches a word anywhere in the name, whatever its case: "github_token" contains TOKEN, and
// "author_name" counts too since AUTHOR_NAME contains AUTH. A name masked that way still survives
// an edit, because unmask_env restores by key and not by this test.
bool looks_secret(const std::string& name) {
    std::string u = ascii_upper(name);
    for (const char* word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "PWD", "CREDENTIAL", "AUTH"})
        if (u.find(word) != std::string::npos) return true;
    return false;
}

// An empty secret stays empty, so a reader can tell a variable that was never filled in from one
// whose value is hidden.
Json masked_env(const Json& env) {
    Json out = Json::object();
    if (!env.is_object()) return out;
    for (const auto& [k, v] : env.items())
        out[k] = looks_secret(k) && v.is_string() && !v.get<std::string>().empty() ? Json(MASKED_SECRET) : v;
    return out;
}

// A submitted env whose masked values mean "unchanged".
Json unmask_env(const Json& submitted, const Json& stored) {
    // Starts from the submitted object, so a key the user removed stays removed; stored values
    // come back only for keys that were sent. With {"API_KEY": mask, "MODE": "fast"} sent over a
    // stored API_KEY of "k1", the result holds "k1" and "fast".
    Json out = submitted;
    for (auto& [k, v] : out.items())
        if (v.is_string() && v.get<std::string>() == MASKED_SECRET && stored.is_object() && stored.contains(k))
            v = stored[k];
    return out;
}

Json masked_params(const std::vector<CustomParam>& params) {
    Json out = Json::array();
    for (const auto& p : params) out.push_back(p.to_masked_dict());
    return out;
}

// Password parameters: a mask keeps the stored value of the parameter with the same variable,
// a new value is encrypted before it reaches the registry.
Json seal_params(const Json& submitted, const std::vector<CustomParam>& stored) {
    // Has to run before add_custom or update_custom, as both are handed what it returns. The
    // `stored` list is the connector's current parameters, or empty for a new connector.
    Json out = Json::array();
    if (!submitted.is_array()) return out;
    for (const auto& raw : submitted) {
        if (!raw.is_object()) continue;
        CustomParam p = CustomParam::from_dict(raw);
        if (p.param_type == "password" && p.value == MASKED_SECRET) {
            // The variable name identifies a parameter when it has one, so a parameter sent with a
            // new id still finds its stored value. The id is compared only when the submitted
            // parameter names no variable.
            auto old = std::find_if(stored.begin(), stored.end(), [&](const CustomParam& s) {
                return !p.env_var.empty() ? s.env_var == p.env_var : s.id == p.id;
            });
            if (old != stored.end()) {
                // The value and its flag are copied together: a stored ciphertext without the flag
                // would later be read as plain text, and the reverse.
                p.value = old->value;
                p.encrypted = old->encrypted;
            } else {
                // No stored parameter stands behind the mask, so the value is emptied; otherwise
                // the mask characters themselves would be saved as the password.
                p.value.clear();
                p.encrypted = false;
            }
        } else if (p.param_type == "password" && !p.value.empty() && !(p.encrypted && is_encrypted(p.value))) {
            // Skipped only when the flag is set and the value really has the encrypted form. A
            // plain text sent with the flag set is therefore still encrypted, and a value that is
            // already sealed is not encrypted twice.
            auto enc = encrypt(p.value);
            // Thrown because the return value has no room for an error. The registry has not been
            // called yet at this point, so nothing is saved.
            if (!enc) throw HttpError(500, "Impossible de chiffrer le mot de passe");
            p.value = *enc;
            p.encrypted = true;
        }
        // The entry is rebuilt from the parsed parameter instead of passing on the raw object.
        // Entries that are no object were dropped above.
        out.push_back(p.to_dict());
    }
    return out;
}

Json tool_sets_with_counts(const Json& sets) {
    Json out = Json::array();
    if (!sets.is_array()) return out;
    for (const auto& set : sets) {
        if (!set.is_object()) continue;
        // Works on a copy, so the counts are added to the answer and not to the record or the
        // library entry.
        Json s = set;
        int tools = 0, writes = 0;
        if (set.contains("tools") && set["tools"].is_array())
            for (const auto& t : set["tools"]) {
                // A tool that is no text is left out of all three counts. With five named tools of
                // which two write, the set gets tool_count 5, write_count 2 and read_count 3.
                if (!t.is_string()) continue;
                ++tools;
                if (is_write_tool(t.get<std::string>())) ++writes;
            }
        s["tool_count"] = tools;
        s["write_count"] = writes;
        s["read_count"] = tools - writes;
        out.push_back(s);
    }
    return out;
}

// Looks in the local library, not in the remote catalog. An unknown id or an entry that is no
// object gives null, so callers test is_object before reading it.
Json library_entry(ConnectorCatalog& catalog, const std::string& id) {
    Json lib = catalog.local_library();
    if (lib.is_object() && lib.contains(id) && lib[id].is_object()) return lib[id];
    return nullptr;
}

// The older editor's update fields: only those sent.
Json server_fields(const ServerEdit& edit) {
    // An optional that is empty means the field was not sent. A description sent as "" is still
    // passed on, so a text can be cleared without touching the other fields.
    Json fields = Json::object();
    if (edit.description) fields["description"] = *edit.description;
    if (edit.browser) fields["browser"] = *edit.browser;
    if (edit.folders) fields["folders"] = *edit.folders;
    return fields;
}

// Values that become launch arguments obey the argument rule.
Status check_argument_values(const MCPConfig& record, const Json& values) {
    // Without a schema no field is known to feed the command line, so there is nothing to check.
    if (!record.config_schema) return {};
    for (const auto& f : record.config_schema->fields) {
        // Looks at the fields that the schema injects into the arguments and that were sent as
        // text; the other values are left to the registry.
        if (!(f.args_inject || f.args_position) || !values.contains(f.id) || !values[f.id].is_string()) continue;
        std::string v = values[f.id].get<std::string>();
        // The mask is exempt from the character rule, being the marker shown in place of a stored
        // value. The refusal names the field by its label, or by its id when it has none.
        if (v != MASKED_SECRET && v.find_first_of(FORBIDDEN_ARG_CHARS) != std::string::npos)
            return tl::unexpected(invalid("Champ " + (f.label.empty() ? f.id : f.label) + " : caracteres interdits"));
    }
    return {};
}

// No file answers 404 with the path looked at; a file that cannot be read is this program's
// failure.
Response desktop_file_refusal(const Error& e, const fs::path& file) {
    if (e.kind == ErrorKind::not_found)
        return Response::json({{"ok", false}, {"error", e.message}, {"path", file.string()}}, 404);
    return error_reply(e);
}

// ---- pages and reads

Response handle_connections_page(App& app, Request&) { return render_page(app, "connections"); }

Response handle_old_connections_page(Request&) { return Response::redirect("/connections"); }

Response handle_list_mcps(const RegistryRef& reg, Request&) {
    Json out = Json::array();
    auto& registry = reg();
    for (const auto& m : registry.list_all())
        if (on_platform(m, registry)) out.push_back(full_row(m));
    return Response::json(out);
}

Response handle_list_categories(const RegistryRef& reg, Request&) {
    auto& registry = reg();
    // The list is read once and reused, so every category of the answer is built from the same
    // state.
    auto all = registry.list_all();
    Json out = Json::array();
    for (const auto& info : CATEGORY_INFO) {
        Json mcps = Json::array();
        bool any = false;
        for (const auto& m : all) {
            // A connector that belongs to two categories is listed under both. A category without
            // connectors is still sent, with an empty list and has_enabled false.
            if (!on_platform(m, registry) || !m.has_category(info.value)) continue;
            mcps.push_back({{"id", m.id},
                            {"name", m.name},
                            {"description", m.description},
                            {"enabled", m.enabled},
                            {"auth_type", m.auth_type},
                            {"config_hint", opt_json(m.config_hint)}});
            any = any || m.enabled;
        }
        out.push_back({{"id", info.value},
                       {"name", info.name},
                       {"icon", info.icon},
                       {"description", info.description},
                       {"mcps", mcps},
                       {"has_enabled", any}});
    }
    return Response::json(out);
}

Response handle_my_mcps(const RegistryRef& reg, Request&) {
    auto& registry = reg();
    Json mine = Json::array(), available = Json::array();
    // Only a client that exists knows of failed connections: none is created for a listing.
    const auto unreachable =
        mcp_client_exists() ? get_mcp_client()->unreachable_servers() : std::map<std::string, std::string>{};
    for (const auto& m : registry.list_all()) {
        if (!on_platform(m, registry)) continue;
        // Split by ownership and use: a connector the user added stays in my_mcps even when
        // switched off, while a builtin one moves there once enabled and is otherwise among the
        // available ones.
        Json row = my_row(m);
        row["obstacle"] = connector_obstacle(m, unreachable);
        if (m.enabled || !m.builtin)
            mine.push_back(std::move(row));
        else
            available.push_back(std::move(row));
    }
    return Response::json({{"my_mcps", mine}, {"available", available}});
}

Response handle_library(const CatalogRef& cat, Request&) {
    try {
        auto& catalog = cat();
        Json merged = Json::object();
        Json remote = catalog.remote_catalog();
        // A catalog that is no object is skipped, and the answer is then built from the embedded
        // library alone.
        if (remote.is_object())
            for (const auto& [id, entry] : remote.items()) {
                if (!entry.is_object()) continue;
                merged[id] = entry;
                merged[id]["source"] = "catalog";
            }
        // Embedded entries are merged second, so an id present in both ends with the whole
        // embedded entry and its source; fields of the catalog's entry are not mixed in.
        Json local = catalog.local_library();
        if (local.is_object())
            for (const auto& [id, entry] : local.items()) {
                if (!entry.is_object()) continue;
                merged[id] = entry;
                merged[id]["source"] = "embedded";
            }
        // Both ids are removed after the two merges, so neither source can bring them back into
        // the library shown.
        merged.erase("memory");
        merged.erase(SYSTEM_MCP_ID);
        Json categories = catalog.library_categories();
        return Response::json(
            {{"library", merged}, {"categories", categories.is_object() ? categories : Json::object()}});
    } catch (const std::exception& e) {
        logger()->error("Library loading error: {}", e.what());
        return Response::json({{"error", "Library loading error"}}, 500);
    }
}

Response handle_refresh_catalog(const CatalogRef& cat, Request&) {
    cat().fetch_catalog(true);
    return ok_json();
}

// ---- the older editor of the generated client configuration

Response handle_servers_summary(const RegistryRef& reg, Request&) {
    // The editor is built per request around the current registry and keeps nothing between
    // requests.
    MCPConfigManager editor(reg());
    Json rows = editor.get_servers_summary();
    return Response::json(rows.is_array() ? rows : Json::array());
}

Response handle_update_server(const RegistryRef& reg, Request& req) {
    auto edit = parse_server_edit(object_body(req));
    if (!edit) return error_reply(edit.error());
    MCPConfigManager editor(reg());
    // The result has two layers: an error is a failure, while a plain false means the server is
    // unknown and becomes the 404 below. The toggle, delete, configuration and persona routes read
    // their results the same way.
    auto done = editor.update_server(req.param("server"), server_fields(*edit));
    // Every failure of this editor answers 400 with its text: a refused folder or browser (the
    // server exists), as well as a record gone meanwhile or a save that failed.
    if (!done)
        return error_reply(done.error(),
                           {{ErrorKind::not_found, 400}, {ErrorKind::io, 400}, {ErrorKind::internal, 400}});
    if (!*done) return fail_json("Server not found", 404);
    return ok_json();
}

// ---- switch on or off, re-pin, install

Response handle_toggle_mcp(const RegistryRef& reg, const SignedOut& signed_out, Request& req) {
    auto choice = parse_toggle(object_body(req));
    if (!choice) return error_reply(choice.error());
    // The sign-in is demanded for switching on; a signed-out user can still switch a connector
    // off.
    if (choice->enabled && signed_out()) return Response::json({{"error", "Non authentifié"}}, 401);
    auto done = reg().enable(req.param("id"), choice->enabled);
    if (!done) return failure_reply(done.error(), "Toggle " + req.param("id"));
    if (!*done) return fail_json("MCP not found", 404);
    return ok_json({{"enabled", choice->enabled}});
}

Response handle_reinstall_mcp(const RegistryRef& reg, const CatalogRef& cat, Request& req) {
    std::string id = req.param("id");
    auto& registry = reg();
    auto m = registry.get_mcp(id);
    if (!m) return fail_json("Connecteur non trouve", 404);
    // Re-pinning works on a package, so a connector defined by a bare command is refused here
    // before the library is looked at.
    if (!m->package || m->package->empty()) return fail_json("Connecteur sans package (custom)", 400);
    // The library entry is null when the library does not know the id, so repin_package has to be
    // given it as an optional source.
    auto changed = repin_package(registry, *m, library_entry(cat(), id));
    // Past the checks above, whatever stops the change is this program's failure.
    if (!changed)
        return failure_reply(changed.error(), "Re-téléchargement " + id,
                             {{ErrorKind::not_found, 500}, {ErrorKind::invalid_input, 500}});
    return ok_json({{"message", m->name + " sera re-telecharge au prochain usage"}});
}

Response handle_install_mcp(const RegistryRef& reg, const CatalogRef& cat, const SignedOut& signed_out, Request& req) {
    // Tested before the registry or the catalog is reached, so a signed-out request leaves both
    // untouched.
    if (signed_out()) return Response::json({{"error", "Non authentifie"}}, 401);
    std::string id = req.param("id");
    auto installed = install_from_library(reg(), cat(), id);
    if (!installed) {
        const Error& e = installed.error();
        // A connector that is installed by hand is one the library cannot install.
        if (e.message.starts_with(MANUAL_INSTALL_PREFIX)) return fail_json(e.message, 404);
        // With `unavailable` turned into 400, the user reads the reason itself and nothing is
        // logged, since failure_reply logs answers of 500 alone.
        return failure_reply(e, "Installation " + id, {{ErrorKind::unavailable, 400}});
    }
    // The key it needs is listed in the settings from now on, ready to be typed.
    if (installed->required_api_key && !installed->required_api_key->empty()) {
        // The connector is already installed at this point. Failing to list its key is therefore a
        // logged warning, and the installation still answers ok.
        auto provider = ensure_key_provider(get_api_key_manager(), *installed->required_api_key, installed->name);
        if (!provider) logger()->warn("Clé de {}: {}", id, provider.error().message);
    }
    return ok_json({{"name", installed->name},
                    {"transport", installed->transport},
                    {"auth_type", installed->auth_type},
                    {"mcp", {{"id", installed->id}, {"name", installed->name}, {"enabled", installed->enabled}}}});
}

// ---- assignments (service key only)

Response handle_list_assignments(const AdminRef& admin, Request& req) {
    // Each assignment route asks for the client again and answers 500 without it, before the body
    // or the query is read.
    auto client = admin();
    if (!client) return Response::json({{"error", "Admin Supabase non configuré"}}, 500);
    auto q = client->from("mcp_assignments").select("*, profiles(email, display_name)");
    // An empty mcp_id in the address counts as none and lists every connector's assignments. The
    // filter is added to `q` in place, so it must precede the execute below.
    if (auto id = req.query("mcp_id"); id && !id->empty()) q.eq("mcp_id", *id);
    auto rows = q.order("assigned_at", false).execute();
    if (!rows) {
        logger()->error("Liste assignations: {}", rows.error().detail);
        return Response::json({{"error", "Erreur liste assignations"}}, 500);
    }
    return Response::json({{"assignments", rows->is_array() ? *rows : Json::array()}});
}

Response handle_add_assignment(const AdminRef& admin, const UserRef& user, Request& req) {
    auto client = admin();
    if (!client) return Response::json({{"error", "Admin Supabase non configuré"}}, 500);
    auto in = parse_assignment(object_body(req));
    if (!in) {
        // This route's own refusal has always been {error} alone; a field of the wrong kind
        // answers as in every route.
        if (in.error().message == INVALID_FIELD_MESSAGE) return error_reply(in.error());
        return Response::json({{"error", in.error().message}}, 400);
    }
    // The user function may itself be empty when the app has none configured, and calling an empty
    // std::function throws. In that case, as when nobody is signed in, assigned_by is stored as
    // null.
    std::optional<User> me = user ? user() : std::nullopt;
    Json row = {{"user_id", in->user_id},
                {"mcp_id", in->mcp_id},
                {"assigned_by", me ? Json(me->id) : Json(nullptr)},
                {"reason", in->reason}};
    auto inserted = client->from("mcp_assignments").insert(row);
    if (!inserted) {
        // The repeated assignment is recognised by its wording: "duplicate" or "unique", in lower
        // case, anywhere in the message or the detail. Other wording falls through to the logged
        // 500, so this test depends on how the database phrases its errors.
        std::string text = utf8_lower(inserted.error().message + " " + inserted.error().detail);
        if (text.find("duplicate") != std::string::npos || text.find("unique") != std::string::npos)
            return Response::json({{"error", "MCP déjà assigné à cet utilisateur"}}, 409);
        logger()->error("Assignation: {}", inserted.error().detail);
        return Response::json({{"error", "Erreur assignation"}}, 500);
    }
    // The insert answers with a list of rows, of which the first is the new assignment. When no
    // row comes back, the answer is still ok with a null assignment.
    Json first = inserted->is_array() && !inserted->empty() ? (*inserted)[0] : Json(nullptr);
    return ok_json({{"assignment", first}});
}

Response handle_remove_assignment(const AdminRef& admin, Request& req) {
    auto client = admin();
    if (!client) return Response::json({{"error", "Admin Supabase non configuré"}}, 500);
    // The filter on the id has to stand before remove, as it is what confines the deletion to that
    // assignment.
    auto removed = client->from("mcp_assignments").eq("id", req.param("aid")).remove();
    if (!removed) {
        logger()->error("Révocation: {}", removed.error().detail);
        return Response::json({{"error", "Erreur révocation"}}, 500);
    }
    return ok_json();
}

// ---- custom connectors

constexpr const char* ADD_FAILED = "Le connecteur n'a pas pu être ajouté";

Response handle_add_custom(const RegistryRef& reg, const SignedOut& signed_out, Request& req) {
    // Same rule as for installing, checked before the body so that a signed-out request gets 401
    // whatever it sent.
    if (signed_out()) return Response::json({{"error", "Non authentifié"}}, 401);
    auto form = parse_custom_connector(object_body(req));
    if (!form) return error_reply(form.error());
    CustomConnectorInput in;
    in.name = form->name;
    in.command = form->command;
    in.args = form->args;
    in.env = form->env;
    in.description = form->description;
    in.config_hint = form->config_hint;
    in.required_api_key = form->required_api_key;
    in.auth_type = form->auth_type;
    // No stored parameters exist for a new connector, so a mask sent for a password ends as an
    // empty value. Each sealed entry is parsed back into a CustomParam because the registry takes
    // records here and not JSON.
    for (const auto& p : seal_params(form->custom_params, {})) in.custom_params.push_back(CustomParam::from_dict(p));
    auto added = reg().add_custom(in);
    if (!added) {
        // The registry words its failures in French: the file it could not write, and why.
        Error e = added.error();
        if (e.message.empty()) e.message = ADD_FAILED;
        return failure_reply(e, "Ajout MCP");
    }
    return ok_json({{"mcp", {{"id", added->id}, {"name", added->name}}}});
}

Response handle_get_custom(const RegistryRef& reg, Request& req) {
    auto m = reg().get_mcp(req.param("id"));
    // A builtin connector is not refused: the answer carries its builtin flag, and the update and
    // delete routes are where it is turned away.
    if (!m) return fail_json("MCP not found", 404);
    return ok_json({{"mcp",
                     {{"id", m->id},
                      {"name", m->name},
                      {"description", m->description},
                      {"command", m->command},
                      {"args", text_list(m->args)},
                      {"env", masked_env(m->env)},
                      {"config_hint", opt_json(m->config_hint)},
                      {"builtin", m->builtin},
                      {"required_api_key", opt_json(m->required_api_key)},
                      {"auth_type", m->auth_type},
                      {"custom_params", masked_params(m->custom_params)}}}});
}

Response handle_update_custom(const RegistryRef& reg, Request& req) {
    const std::string id = req.param("id");
    Json body = object_body(req);
    auto& registry = reg();
    // Read before the body is parsed, because masks and a missing command are resolved against it.
    // An unknown id gives a null pointer to the parser; not every body is refused there, and the
    // others reach update_custom.
    auto stored = registry.get_mcp(id);
    auto edit = parse_custom_edit(body, stored ? &*stored : nullptr);
    if (!edit) return error_reply(edit.error());
    // The parameters travel apart from the other fields, since they must be sealed against the
    // stored ones before they join the edit.
    Json fields = edit->fields;
    if (edit->custom_params)
        fields["custom_params"] =
            seal_params(*edit->custom_params, stored ? stored->custom_params : std::vector<CustomParam>{});
    auto updated = registry.update_custom(id, fields);
    if (!updated) {
        // An unknown connector and a builtin one give the same answer. The text is replaced for
        // both kinds, and conflict is mapped to 404, so a caller cannot distinguish them.
        constexpr const char* NOT_CUSTOM = "MCP not found or is builtin";
        return failure_reply(
            worded(updated.error(), {{ErrorKind::not_found, NOT_CUSTOM}, {ErrorKind::conflict, NOT_CUSTOM}}),
            "Mise à jour MCP " + id, {{ErrorKind::conflict, 404}});
    }
    return ok_json({{"mcp", {{"id", updated->id}, {"name", updated->name}}}});
}

Response handle_delete_custom(const RegistryRef& reg, Request& req) {
    auto done = reg().delete_custom(req.param("id"));
    if (!done) return failure_reply(done.error(), "Suppression MCP " + req.param("id"));
    if (!*done) return fail_json("MCP not found or is builtin", 404);
    return ok_json();
}

// ---- any connector

Response handle_get_mcp(const RegistryRef& reg, Request& req) {
    auto m = reg().get_mcp(req.param("id"));
    if (!m) return fail_json("MCP not found", 404);
    // Leaves out custom_params, which the custom connector route returns masked, and adds the
    // enabled state, the categories and the permissions.
    return ok_json({{"mcp",
                     {{"id", m->id},
                      {"name", m->name},
                      {"description", m->description},
                      {"command", m->command},
                      {"args", text_list(m->args)},
                      {"env", masked_env(m->env)},
                      {"config_hint", opt_json(m->config_hint)},
                      {"builtin", m->builtin},
                      {"categories", text_list(m->categories)},
                      {"auth_type", m->auth_type},
                      {"enabled", m->enabled},
                      {"icon", m->icon},
                      {"required_api_key", opt_json(m->required_api_key)},
                      {"permissions", m->permissions.is_object() ? m->permissions : Json::object()}}}});
}

Response handle_delete_mcp(const RegistryRef& reg, Request& req) {
    const std::string id = req.param("id");
    auto& registry = reg();
    if (!registry.get_mcp(id)) return fail_json("MCP not found", 404);
    auto done = registry.delete_mcp(id);
    // A token path refused for the connector's id is this program's failure too.
    if (!done) return failure_reply(done.error(), "Suppression MCP " + id, {{ErrorKind::invalid_input, 500}});
    // The lookup above already answered for an unknown id. A false here means the connector
    // disappeared between that lookup and the deletion.
    if (!done->deleted) return fail_json("MCP not found", 404);
    return ok_json(
        {{"deleted", true}, {"token_revoked", done->token_revoked}, {"agents_affected", done->agents_affected}});
}

Response handle_tool_sets(const RegistryRef& reg, const CatalogRef& cat, Request& req) {
    std::string id = req.param("id");
    // The connector's own tool sets win when there are some. A connector without any, or one not
    // yet installed, falls back to the library entry, and failing that the answer is an empty
    // list.
    Json sets = Json::array();
    if (auto m = reg().get_mcp(id); m && m->tool_sets.is_array() && !m->tool_sets.empty())
        sets = m->tool_sets;
    else if (Json e = library_entry(cat(), id); e.is_object() && e.contains("tool_sets"))
        sets = e["tool_sets"];
    return ok_json({{"tool_sets", tool_sets_with_counts(sets)}});
}

Response handle_suggested_agents(const RegistryRef& reg, const CatalogRef& cat, Request& req) {
    std::string id = req.param("id");
    std::string name, description, write_risk = "none";
    Json sets = Json::array();
    bool read_only = false;
    // An installed connector is described by its record and one that is not by its library entry,
    // so agents can be suggested before the installation. An id found in neither gives 404.
    if (auto m = reg().get_mcp(id)) {
        name = m->name;
        description = m->description;
        sets = m->tool_sets;
        write_risk = m->write_risk;
    } else if (Json e = library_entry(cat(), id); e.is_object()) {
        name = json_string(e, "name", id);
        if (e.contains("tool_sets")) sets = e["tool_sets"];
        read_only = e.value("read_only_recommended", false) == true;
        write_risk = json_string(e, "write_risk", "none");
    } else {
        return fail_json("MCP not found", 404);
    }
    Json agents = Json::array();
    // Without tool sets there is one suggestion covering the whole connector, with an empty
    // allowed_tools list.
    if (!sets.is_array() || sets.empty()) {
        agents.push_back({{"name", name},
                          {"mcps", {id}},
                          {"allowed_tools", Json::array()},
                          {"description", description},
                          {"output_mode", "capsule"}});
    } else {
        for (const auto& set : sets) {
            if (!set.is_object()) continue;
            // The label falls back to the set's id. For a connector "Mail" with a set labelled
            // "Lecture", the suggested agent is "Mail — Lecture". Its write_mode is "ask" when the
            // connector's write risk is medium or high, and "none" for other values.
            std::string label = json_string(set, "label", json_string(set, "id"));
            agents.push_back({{"name", name + " — " + label},
                              {"mcps", {id}},
                              {"allowed_tools", set.value("tools", Json::array())},
                              {"description", json_string(set, "description")},
                              {"output_mode", "capsule"},
                              {"write_mode", write_risk == "medium" || write_risk == "high" ? "ask" : "none"},
                              {"blocked_tools", read_only ? Json{"delete_*", "trash_*"} : Json::array()}});
        }
    }
    return ok_json({{"agents", agents}});
}

Response handle_config_schema(const RegistryRef& reg, Request& req) {
    auto schema = reg().get_config_schema(req.param("id"));
    if (!schema) return fail_json("MCP not found", 404);
    // A copy of the schema to work on: the masking and the ok flag below change the answer alone.
    Json out = *schema;
    // Masked as in every other connector answer.
    if (out.contains("mcp") && out["mcp"].is_object() && out["mcp"].contains("env"))
        out["mcp"]["env"] = masked_env(out["mcp"]["env"]);
    out["ok"] = true;
    return Response::json(out);
}

Response handle_apply_config(const RegistryRef& reg, Request& req) {
    const std::string id = req.param("id");
    auto form = parse_config_values(object_body(req));
    if (!form) return error_reply(form.error());
    auto& registry = reg();
    auto record = registry.get_mcp(id);
    if (!record) return fail_json("MCP not found", 404);
    // Needs the stored record, whose schema says which values become arguments, and must come
    // before apply_config, which saves them.
    if (auto st = check_argument_values(*record, form->values); !st) return error_reply(st.error());
    // A failure answered with 500 is logged with its detail while the user sees the fixed
    // "Configuration error". An unknown connector keeps its own 404 text, through either the error
    // or the false below.
    auto done = registry.apply_config(id, form->values);
    if (!done)
        return failure_reply(worded(done.error(), {{ErrorKind::not_found, "MCP not found"}}), "Configuration " + id, {},
                             "Configuration error");
    if (!*done) return fail_json("MCP not found", 404);
    return ok_json();
}

// ---- permissions and duplicate

Response handle_permission_list(Request&) {
    Json out = Json::array();
    for (const auto& p : MCP_PERMISSIONS)
        out.push_back({{"id", p.id}, {"name", p.name}, {"description", p.description}, {"category", p.category}});
    return Response::json(out);
}

Response handle_get_permissions(const RegistryRef& reg, Request& req) {
    auto m = reg().get_mcp(req.param("id"));
    if (!m) return fail_json("MCP not found", 404);
    return ok_json({{"mcp_id", m->id}, {"permissions", m->permissions.is_object() ? m->permissions : Json::object()}});
}

Response handle_update_permissions(const RegistryRef& reg, Request& req) {
    auto& registry = reg();
    const std::string id = req.param("id");
    // An unknown connector answers before its body is read.
    if (!registry.get_mcp(id)) return fail_json("MCP not found", 404);
    auto edit = parse_permissions(object_body(req));
    if (!edit) return error_reply(edit.error());
    // The connector was found a moment ago, so not_found at this point means it vanished
    // meanwhile. It is treated as an internal failure: logged, and answered with "Update failed".
    auto updated = registry.update_mcp_config(id, {{"permissions", edit->permissions}});
    if (!updated)
        return failure_reply(updated.error(), "Permissions " + id, {{ErrorKind::not_found, 500}}, "Update failed");
    return ok_json({{"mcp_id", id}, {"permissions", updated->permissions}});
}

Response handle_duplicate_mcp(const RegistryRef& reg, Request& req) {
    const std::string id = req.param("id");
    Json body = object_body(req);
    auto& registry = reg();
    if (!registry.get_mcp(id)) return fail_json("MCP not found", 404);
    auto request = parse_duplicate(body);
    if (!request) return error_reply(request.error());
    // The name may be empty, since parse_duplicate accepts a body without one. Choosing a name is
    // then up to the registry.
    auto copy = registry.duplicate_mcp(id, request->name);
    if (!copy)
        return failure_reply(worded(copy.error(), {{ErrorKind::not_found, "MCP not found"}}), "Duplication " + id);
    return ok_json({{"mcp",
                     {{"id", copy->id},
                      {"name", copy->name},
                      {"description", copy->description},
                      {"enabled", copy->enabled},
                      {"permissions", copy->permissions}}}});
}

// ---- personas

Response handle_list_templates(const TemplatesRef& personas, Request&) {
    auto& manager = personas();
    Json list = Json::array();
    for (const auto& t : manager.list_templates()) {
        Json m = t.to_dict();
        // The id is set on top of what to_dict gives, here and for the current persona below, so
        // that both answers identify a persona the same way.
        m["id"] = t.id;
        list.push_back(m);
    }
    return Response::json({{"templates", list},
                           {"current", opt_json(manager.get_current_template())},
                           {"first_run", manager.is_first_run()}});
}

Response handle_current_template(const TemplatesRef& personas, Request&) {
    auto& manager = personas();
    auto current = manager.get_current_template();
    // Stays null in two cases: no persona was chosen, or the chosen id no longer matches a known
    // one. In the second case `current` still carries the id.
    Json mapping = nullptr;
    if (current)
        if (auto t = manager.get_template(*current)) {
            mapping = t->to_dict();
            mapping["id"] = t->id;
        }
    return Response::json(
        {{"current", opt_json(current)}, {"template", mapping}, {"first_run", manager.is_first_run()}});
}

Response handle_apply_template(const RegistryRef& reg, const CatalogRef& cat, const TemplatesRef& personas,
                               Request& req) {
    std::string id = req.param("tid");
    auto done = personas().apply_template(reg(), cat(), id);
    if (!done) return failure_reply(done.error(), "Persona " + id);
    if (!*done) return fail_json("Template \"" + id + "\" non trouvé", 404);
    return ok_json({{"template", id}, {"message", "Template \"" + id + "\" appliqué avec succès"}});
}

Response handle_complete_setup(const RegistryRef& reg, const TemplatesRef& personas, Request& req) {
    auto choice = parse_setup_choice(object_body(req));
    if (!choice) return error_reply(choice.error());
    // The list may be empty, when the user chose nothing or sent no body, and the setup is
    // completed all the same.
    if (auto st = personas().complete_setup(reg(), choice->mcps); !st)
        return failure_reply(st.error(), "Configuration initiale");
    return ok_json({{"mcps_enabled", Json(choice->mcps)}, {"message", "Configuration terminée"}});
}

// ---- updates

Response handle_list_updates(const RegistryRef& reg, const CatalogRef& cat, Request&) {
    Json list = Json::array();
    // The updates are computed again on each request, so one that was just applied is judged by
    // the registry's present state.
    for (const auto& u : scan_mcp_updates(reg(), cat())) list.push_back(u.to_json());
    return Response::json({{"updates", list}});
}

// Applies one listed update: the entry's launch, address and version counter, so that it
// leaves the list; the user's values and parameters stay.
Response handle_apply_update(const RegistryRef& reg, const CatalogRef& cat, Request& req) {
    const std::string id = req.param("id");
    auto applied = apply_mcp_update(reg(), cat(), id);
    // Mapped to 400 as in the install route, so the reason is shown to the user and not logged as
    // a failure of the program.
    if (!applied) return failure_reply(applied.error(), "Mise à jour " + id, {{ErrorKind::unavailable, 400}});
    return ok_json(
        {{"message", applied->name + " mis à jour"},
         {"mcp", {{"id", applied->id}, {"name", applied->name}, {"library_version", applied->library_version}}}});
}

// ---- imports

Response handle_import_json(const RegistryRef& reg, Request& req) {
    auto pasted = parse_pasted_server(object_body(req));
    if (!pasted) return error_reply(pasted.error());
    CustomConnectorInput in;
    in.name = pasted->name;
    in.command = pasted->command;
    in.args = pasted->args;
    in.env = pasted->env;
    // A pasted server starts switched off, so its command does not run merely because it was
    // imported. The user can read the command line on the connections page before enabling it.
    in.enabled = false;
    auto added = reg().add_custom(in);
    if (!added) return failure_reply(added.error(), "Import JSON", {}, "Erreur lors de l'import");
    return ok_json({{"mcp", {{"id", added->id}, {"name", added->name}, {"enabled", added->enabled}}}});
}

Response handle_preview_desktop_import(const RegistryRef& reg, const HomeRef& home, Request&) {
    const fs::path file = claude_desktop_config_path(home());
    auto servers = read_desktop_servers(file);
    if (!servers) return desktop_file_refusal(servers.error(), file);
    // The ids already in the registry, gathered once so that each previewed server can be flagged
    // as existing without a search of its own.
    std::set<std::string> existing;
    for (const auto& m : reg().list_all()) existing.insert(m.id);
    Json out = Json::array();
    for (const auto& [key, server] : servers->items()) {
        // An entry that stands for this program itself is left out, so it is neither offered nor
        // counted in the total.
        if (is_own_server_key(key)) continue;
        Json env = Json::object();
        // Every value is hidden whatever its variable is called, unlike masked_env, which judges
        // by the name. The preview needs only to show which variables exist.
        if (server.is_object() && server.contains("env") && server["env"].is_object())
            for (const auto& [k, v] : server["env"].items()) env[k] = "***";
        out.push_back(
            {{"id", key},
             {"command", json_string(server, "command")},
             {"args", server.is_object() && server.contains("args") && server["args"].is_array() ? server["args"]
                                                                                                 : Json::array()},
             {"env", env},
             {"already_exists", existing.count(key) > 0}});
    }
    return ok_json({{"mcps", out}, {"total", out.size()}});
}

Response handle_desktop_import(const RegistryRef& reg, const HomeRef& home, Request& req) {
    auto choice = parse_desktop_import(object_body(req));
    if (!choice) return error_reply(choice.error());
    const fs::path file = claude_desktop_config_path(home());
    // The file is read again and not remembered from the preview, so the chosen ids apply to what
    // it holds now, and a file removed in between gives the same 404.
    auto servers = read_desktop_servers(file);
    if (!servers) return desktop_file_refusal(servers.error(), file);
    auto report = import_desktop_servers(reg(), *servers, choice->ids);
    // The answer is ok even when some servers were skipped or failed; the three parts of the
    // report say what happened to them.
    return ok_json({{"imported", report.imported}, {"skipped", report.skipped}, {"errors", report.errors}});
}

// ---- sign-in

Response handle_start_sign_in(ConnectorSignIn& sign_in, Request& req) {
    // The sign-in object decides both the body and the status, so this route and the polling one
    // pass them on unchanged.
    auto answer = sign_in.start(req.param("id"));
    return Response::json(answer.body, answer.status);
}

Response handle_poll_sign_in(ConnectorSignIn& sign_in, Request& req) {
    auto answer = sign_in.poll(req.param("id"));
    return Response::json(answer.body, answer.status);
}

// ---- registration

void register_read_routes(Router& r, App& app, const ConnectorRouteServices& sv) {
    // The app is bound by reference, as bind_front would otherwise copy it, so it must outlive the
    // router's handlers. The service functions on the following lines are copied and have no such
    // condition.
    r.get("/connections", std::bind_front(handle_connections_page, std::ref(app)));
    r.get("/mcps", handle_old_connections_page);
    r.get("/api/mcps/list", std::bind_front(handle_list_mcps, sv.registry));
    r.get("/api/mcps/categories", std::bind_front(handle_list_categories, sv.registry));
    r.get("/api/mcps/my-mcps", std::bind_front(handle_my_mcps, sv.registry));
    r.get("/api/mcps/library", std::bind_front(handle_library, sv.catalog));
    r.post("/api/mcps/catalog/refresh", std::bind_front(handle_refresh_catalog, sv.catalog));
    r.get("/api/mcps/config", std::bind_front(handle_servers_summary, sv.registry));
    r.put("/api/mcps/config/<server>", std::bind_front(handle_update_server, sv.registry));
}

void register_connector_routes(Router& r, const ConnectorRouteServices& sv, const SignedOut& signed_out) {
    // The reference is a shorthand for this function alone: bind_front stores its own copy of the
    // function in each handler, so nothing points into `sv` afterwards.
    const auto& reg = sv.registry;
    r.post("/api/mcps/<id>/toggle", std::bind_front(handle_toggle_mcp, reg, signed_out));
    r.post("/api/mcps/<id>/reinstall", std::bind_front(handle_reinstall_mcp, reg, sv.catalog));
    r.post("/api/mcps/<id>/install", std::bind_front(handle_install_mcp, reg, sv.catalog, signed_out));
    r.post("/api/mcps/custom", std::bind_front(handle_add_custom, reg, signed_out));
    r.get("/api/mcps/custom/<id>", std::bind_front(handle_get_custom, reg));
    r.put("/api/mcps/custom/<id>", std::bind_front(handle_update_custom, reg));
    r.del("/api/mcps/custom/<id>", std::bind_front(handle_delete_custom, reg));
    r.get("/api/mcps/<id>", std::bind_front(handle_get_mcp, reg));
    r.del("/api/mcps/<id>", std::bind_front(handle_delete_mcp, reg));
    r.get("/api/mcps/<id>/tool-sets", std::bind_front(handle_tool_sets, reg, sv.catalog));
    r.get("/api/mcps/<id>/suggested-agents", std::bind_front(handle_suggested_agents, reg, sv.catalog));
    r.get("/api/mcps/<id>/config-schema", std::bind_front(handle_config_schema, reg));
    r.put("/api/mcps/<id>/config", std::bind_front(handle_apply_config, reg));
    // This fixed path also has the shape of /api/mcps/<id>, registered above, so which handler
    // answers depends on how Router matches. Keep that in mind when adding other fixed paths next
    // to the patterns.
    r.get("/api/mcps/permissions", handle_permission_list);
    r.get("/api/mcps/<id>/permissions", std::bind_front(handle_get_permissions, reg));
    r.put("/api/mcps/<id>/permissions", std::bind_front(handle_update_permissions, reg));
    r.post("/api/mcps/<id>/duplicate", std::bind_front(handle_duplicate_mcp, reg));
}

void register_library_routes(Router& r, const ConnectorRouteServices& sv) {
    const auto& reg = sv.registry;
    r.get("/api/mcps/templates", std::bind_front(handle_list_templates, sv.templates));
    r.get("/api/mcps/templates/current", std::bind_front(handle_current_template, sv.templates));
    r.post("/api/mcps/templates/<tid>/apply", std::bind_front(handle_apply_template, reg, sv.catalog, sv.templates));
    r.post("/api/mcps/complete-setup", std::bind_front(handle_complete_setup, reg, sv.templates));
    r.get("/api/mcp-updates", std::bind_front(handle_list_updates, reg, sv.catalog));
    r.post("/api/mcp-updates/<id>/apply", std::bind_front(handle_apply_update, reg, sv.catalog));
    r.post("/api/mcps/import-json", std::bind_front(handle_import_json, reg));
    r.get("/api/mcps/import-claude", std::bind_front(handle_preview_desktop_import, reg, sv.home));
    r.post("/api/mcps/import-claude", std::bind_front(handle_desktop_import, reg, sv.home));
}

// Both functions are copied into the handlers. The user function may be empty, which
// handle_add_assignment allows for.
void register_assignment_routes(Router& r, const AdminRef& admin, const UserRef& user) {
    r.get("/api/admin/mcps/assignments", std::bind_front(handle_list_assignments, admin));
    r.post("/api/admin/mcps/assignments", std::bind_front(handle_add_assignment, admin, user));
    r.del("/api/admin/mcps/assignments/<aid>", std::bind_front(handle_remove_assignment, admin));
}

void register_sign_in_routes(Router& r, const ConnectorRouteServices& sv) {
    // Copied so that the lambda below owns its function. The services belong to the caller of the
    // registration and are gone by the time a request arrives.
    auto cat = sv.catalog;
    // One object serves both routes, so a poll reaches the same ConnectorSignIn that started the
    // sign-in. The two handlers share its ownership and keep it alive as long as either is
    // registered.
    auto sign_in = std::make_shared<ConnectorSignIn>(sv.sign_in, sv.registry, sv.oauth, sv.client,
                                                     [cat] { return cat().local_library(); });
    r.post("/api/mcps/<id>/auth", [sign_in](Request& req) { return handle_start_sign_in(*sign_in, req); });
    r.post("/api/mcps/<id>/auth/poll", [sign_in](Request& req) { return handle_poll_sign_in(*sign_in, req); });
}

}  // namespace

fs::path claude_desktop_config_path(const fs::path& home) {
#if defined(_WIN32)
    // With an error code, testing and opening a folder that is missing or unreadable do not throw;
    // the search then finds nothing and the usual location below is used.
    std::error_code ec;
    fs::path packages = home / "AppData" / "Local" / "Packages";
    std::vector<fs::path> found;
    if (fs::is_directory(packages, ec))
        for (const auto& e : fs::directory_iterator(packages, ec))
            if (e.path().filename().string().starts_with("AnthropicPBC.claude_")) {
                fs::path p = e.path() / "LocalCache" / "Roaming" / "Claude" / "claude_desktop_config.json";
                // Only a package folder that really contains the file counts, so the remains of
                // another installation do not hide a usable one.
                if (fs::exists(p, ec)) found.push_back(p);
            }
    // A directory is listed in no defined order. Sorting makes the choice repeatable when several
    // packages match: the first path in order wins.
    std::sort(found.begin(), found.end());
    if (!found.empty()) return found.front();
    // Returned without testing that it exists. A missing file comes to light when it is read, and
    // that answer names this path.
    return home / "AppData" / "Roaming" / "Claude" / "claude_desktop_config.json";
#else
    // Used by every build that is not for Windows, and likewise not tested for existence.
    return home / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
#endif
}

void set_connector_route_services(ConnectorRouteServices services) {
    std::lock_guard lock(services_mutex());
    // Replaces the whole set: a member left empty goes back to the process-wide service, not to an
    // earlier replacement. Routes already registered keep the functions they copied.
    services_slot() = std::move(services);
}

ConnectorRouteServices connector_route_services() {
    ConnectorRouteServices s;
    {
        // The lock covers the copy alone. The defaults are then filled into that copy, so the slot
        // keeps exactly what was set.
        std::lock_guard lock(services_mutex());
        s = services_slot();
    }
    // The defaults are functions, so the registry is created when a request first calls this one
    // and not at registration. The explicit reference return type, here and below, is needed
    // because a lambda would otherwise return by value, a copy instead of the shared object.
    if (!s.registry) s.registry = []() -> MCPRegistry& { return get_mcp_registry(); };
    if (!s.oauth) s.oauth = []() -> OAuthFlows& { return get_oauth_flows(); };
    if (!s.client) s.client = [] { return get_mcp_client(); };
    if (!s.admin) s.admin = [] { return get_supabase_admin(); };
    if (!s.home) s.home = [] { return home_dir(); };
    if (!s.catalog) s.catalog = []() -> ConnectorCatalog& { return get_connector_catalog(); };
    if (!s.templates) s.templates = []() -> MCPTemplateManager& { return get_template_manager(); };
    return s;
}

void register_mcps_routes(App& app) {
    const ConnectorRouteServices sv = connector_route_services();
    Router& r = app.router();
    auto hosted = app.config().backend_configured;
    auto user = app.config().current_user;
    // Without a hosted backend the result is false and the app works locally without an account.
    // With one, a missing user function counts as nobody signed in. Both functions are evaluated
    // on each call, so signing in takes effect at once.
    const SignedOut signed_out = [hosted, user] { return hosted && hosted() && !(user && user()); };
    register_read_routes(r, app, sv);
    register_connector_routes(r, sv, signed_out);
    register_assignment_routes(r, sv.admin, user);
    register_library_routes(r, sv);
    register_sign_in_routes(r, sv);
}

// ---- request bodies

Result<ServerEdit> parse_server_edit(const Json& body) {
    if (auto st = some_data(body); !st) return tl::unexpected(st.error());
    ServerEdit edit;
    // Each key is paired with the address of the field it fills, so both follow one rule: absent
    // leaves the field empty, and any other kind is refused. Unlike text_of, this refuses null.
    for (auto [key, slot] : {std::pair{"description", &edit.description}, std::pair{"browser", &edit.browser}}) {
        if (!body.contains(key)) continue;
        if (!body[key].is_string()) return tl::unexpected(invalid(INVALID_FIELD_MESSAGE));
        *slot = body[key].get<std::string>();
    }
    if (body.contains("folders")) {
        if (!body["folders"].is_array()) return tl::unexpected(invalid(INVALID_FIELD_MESSAGE));
        // Created before the loop so that an empty list sent by the user differs from a list that
        // was not sent: the first clears the folders, the second leaves them out of the edit.
        edit.folders.emplace();
        for (const auto& f : body["folders"]) {
            if (!f.is_string()) return tl::unexpected(invalid(INVALID_FIELD_MESSAGE));
            edit.folders->push_back(f.get<std::string>());
        }
    }
    return edit;
}

Result<ToggleChoice> parse_toggle(const Json& body) {
    if (auto st = some_data(body); !st) return tl::unexpected(st.error());
    ToggleChoice choice;
    // A body without this key is accepted as long as it has another one, and then keeps the
    // record's own default.
    if (body.contains("enabled")) {
        if (!body["enabled"].is_boolean()) return tl::unexpected(invalid(INVALID_FIELD_MESSAGE));
        choice.enabled = body["enabled"].get<bool>();
    }
    return choice;
}

Result<McpAssignment> parse_assignment(const Json& body) {
    if (auto st = object_or_null(body); !st) return tl::unexpected(st.error());
    // The kinds are checked before the presence. The route relies on this, since it recognises a
    // field of the wrong kind by its message and words a missing one differently.
    auto uid = text_of(body, "user_id");
    if (!uid) return tl::unexpected(uid.error());
    auto mid = text_of(body, "mcp_id");
    if (!mid) return tl::unexpected(mid.error());
    // Two layers again: the outer result was tested above, while the inner optional is empty for
    // an absent or null field. An empty text is refused like a missing one.
    if (!*uid || (*uid)->empty() || !*mid || (*mid)->empty())
        return tl::unexpected(invalid("user_id et mcp_id requis"));
    auto reason = text_of(body, "reason");
    if (!reason) return tl::unexpected(reason.error());
    return McpAssignment{**uid, **mid, reason->value_or("")};
}

Result<CustomConnectorForm> parse_custom_connector(const Json& body) {
    if (auto st = some_data(body); !st) return tl::unexpected(st.error());
    auto name = text_of(body, "name");
    if (!name) return tl::unexpected(name.error());
    auto command = text_of(body, "command");
    if (!command) return tl::unexpected(command.error());
    CustomConnectorForm form;
    // Trimmed before the test for emptiness, so a name or command made of spaces is refused as
    // missing.
    form.name = trim(name->value_or(""));
    form.command = trim(command->value_or(""));
    if (form.name.empty() || form.command.empty()) return tl::unexpected(invalid("Name and command required"));
    if (auto bad = check_control_characters(form.name, "Nom")) return tl::unexpected(invalid(*bad));
    const Json args = body.value("args", Json::array());
    // The arguments are checked in the form they were sent, together with the command, and turned
    // into texts only after every list has passed.
    if (auto st = checked(_validate_mcp_command(form.command, args)); !st) return tl::unexpected(st.error());
    const Json env = body.value("env", Json::object());
    if (auto st = checked_env(env); !st) return tl::unexpected(st.error());
    const Json params = body.value("custom_params", Json::array());
    if (auto st = checked(_validate_custom_params(params)); !st) return tl::unexpected(st.error());
    form.args = string_args(args);
    form.env = env.is_object() ? env : Json::object();
    // The validator above sees a null as it was sent; if it lets it pass, the form still holds an
    // array, so seal_params has a list to walk.
    form.custom_params = params.is_null() ? Json::array() : params;
    auto description = text_of(body, "description");
    if (!description) return tl::unexpected(description.error());
    form.description = description->value_or("");
    // The three fields share one rule: absent or null stays empty in the form, which differs from
    // an empty text.
    for (auto [key, slot] :
         {std::pair{"config_hint", &form.config_hint}, std::pair{"required_api_key", &form.required_api_key},
          std::pair{"auth_type", &form.auth_type}}) {
        auto text = text_of(body, key);
        if (!text) return tl::unexpected(text.error());
        *slot = *text;
    }
    return form;
}

Result<CustomConnectorEdit> parse_custom_edit(const Json& body, const MCPConfig* stored) {
    if (auto st = some_data(body); !st) return tl::unexpected(st.error());
    if (body.contains("command") || body.contains("args")) {
        // Arguments sent alone would run with the command already stored, so they are checked
        // together with that one. A command in the body takes its place, and a null one counts as
        // empty.
        std::string command = stored ? stored->command : std::string();
        if (body.contains("command")) {
            auto sent = text_of(body, "command");
            if (!sent) return tl::unexpected(sent.error());
            command = trim(sent->value_or(""));
        }
        const Json args = body.value("args", Json::array());
        // Arguments kept while the command is empty obey the rule all the same: the command a
        // later edit gives would run them.
        auto check = command.empty() ? _validate_mcp_args(args) : _validate_mcp_command(command, args);
        if (auto st = checked(check); !st) return tl::unexpected(st.error());
    }
    CustomConnectorEdit edit;
    // Only keys that were sent are copied, so the registry can tell a field left alone from one
    // that was cleared.
    for (const char* key : {"name", "command", "args", "description", "config_hint", "required_api_key", "auth_type"})
        if (body.contains(key)) edit.fields[key] = body[key];
    if (body.contains("env") && !body["env"].is_null()) {
        // The masks are resolved before the check, so the rules are applied to the values that
        // will be saved and not to the mask.
        Json env = unmask_env(body["env"], stored ? stored->env : Json::object());
        if (auto st = checked_env(env); !st) return tl::unexpected(st.error());
        edit.fields["env"] = env;
    }
    if (body.contains("custom_params")) {
        // Masked passwords among the parameters can be resolved only against a stored connector,
        // so an unknown one is refused here. The list is returned unsealed and the route seals it.
        if (!stored) return tl::unexpected(Error(ErrorKind::not_found, "MCP not found"));
        if (auto st = checked(_validate_custom_params(body["custom_params"])); !st) return tl::unexpected(st.error());
        edit.custom_params = body["custom_params"];
    }
    return edit;
}

Result<ConfigValues> parse_config_values(const Json& body) {
    if (auto st = some_data(body); !st) return tl::unexpected(st.error());
    // Two shapes are accepted: {"values": {"port": "80"}} and {"port": "80"} both give {"port":
    // "80"}. When "values" is there but is no object, the whole body is taken as the values.
    return ConfigValues{body.contains("values") && body["values"].is_object() ? body["values"] : body};
}

Result<PermissionsEdit> parse_permissions(const Json& body) {
    if (auto st = some_data(body); !st) return tl::unexpected(st.error());
    PermissionsEdit edit{body.value("permissions", Json::object())};
    if (!edit.permissions.is_object()) return tl::unexpected(invalid(INVALID_FIELD_MESSAGE));
    // One value that is no boolean refuses the whole edit and names its key, so a set of
    // permissions is never applied in part.
    for (const auto& [k, v] : edit.permissions.items())
        if (!v.is_boolean()) return tl::unexpected(invalid("Permission invalide: " + k));
    return edit;
}

Result<DuplicateRequest> parse_duplicate(const Json& body) {
    if (auto st = object_or_null(body); !st) return tl::unexpected(st.error());
    auto name = text_of(body, "name");
    if (!name) return tl::unexpected(name.error());
    // A name that is absent or made of spaces becomes an empty text and is accepted; the caller
    // passes it on as it is.
    DuplicateRequest request{trim(name->value_or(""))};
    // The registry stores a copy's name as given: it obeys the rule of a name typed by hand.
    if (auto bad = check_control_characters(request.name, "Nom")) return tl::unexpected(invalid(*bad));
    return request;
}

Result<PastedServer> parse_pasted_server(const Json& body) {
    if (auto st = object_or_null(body); !st) return tl::unexpected(st.error());
    // Null is singled out for its own message; an empty object goes on and is refused for its
    // missing config instead.
    if (body.is_null()) return tl::unexpected(invalid("No data"));
    if (!body.contains("config") || !body["config"].is_object()) return tl::unexpected(invalid("Config JSON invalide"));
    const Json& config = body["config"];
    // The command, arguments and environment come from the pasted config, while the name is read
    // from the body around it.
    auto command = text_of(config, "command");
    if (!command) return tl::unexpected(command.error());
    PastedServer pasted;
    pasted.command = trim(command->value_or(""));
    if (pasted.command.empty()) return tl::unexpected(invalid("Champ 'command' requis dans le JSON"));
    const Json args = config.value("args", Json::array());
    if (auto st = checked(_validate_mcp_command(pasted.command, args)); !st) return tl::unexpected(st.error());
    const Json env = config.value("env", Json::object());
    if (auto st = checked_env(env); !st) return tl::unexpected(st.error());
    auto name = text_of(body, "name");
    if (!name) return tl::unexpected(name.error());
    pasted.args = string_args(args);
    pasted.env = env.is_object() ? env : Json::object();
    pasted.name = trim(name->value_or(""));
    // Three steps: the typed name, then one derived from the package, then the command. For "npx"
    // with "@scope/server-notes" the name is "notes"; with "@scope/server-" the derived name is
    // empty and "npx" is used.
    if (pasted.name.empty()) pasted.name = name_from_package(pasted.command, pasted.args);
    if (pasted.name.empty()) pasted.name = pasted.command;
    // Refused here as for a connector added by hand, the name taken from the package included.
    if (auto bad = check_control_characters(pasted.name, "Nom")) return tl::unexpected(invalid(*bad));
    return pasted;
}

Result<DesktopImportChoice> parse_desktop_import(const Json& body) {
    if (auto st = object_or_null(body); !st) return tl::unexpected(st.error());
    // A missing body reads as an empty list, so it is refused with the same message as a selection
    // of nothing.
    const Json ids = body.is_object() ? body.value("mcp_ids", Json::array()) : Json::array();
    if (!ids.is_array() || ids.empty()) return tl::unexpected(invalid("Aucun MCP sélectionné"));
    DesktopImportChoice choice;
    for (const auto& id : ids)
        if (id.is_string()) choice.ids.push_back(id.get<std::string>());
    return choice;
}

Result<SetupChoice> parse_setup_choice(const Json& body) {
    if (auto st = object_or_null(body); !st) return tl::unexpected(st.error());
    // A set, so repeated ids collapse and the result is sorted: ["b", "a", "b"] gives "a", "b".
    std::set<std::string> chosen;
    if (body.is_object() && body.contains("mcps")) {
        // Leaving "mcps" out means no connectors, but sending it as null or a text is refused.
        // Entries of a list that are no text are dropped without an error.
        if (!body["mcps"].is_array()) return tl::unexpected(invalid(INVALID_FIELD_MESSAGE));
        for (const auto& id : body["mcps"])
            if (id.is_string()) chosen.insert(id.get<std::string>());
    }
    return SetupChoice{{chosen.begin(), chosen.end()}};
}

}  // namespace orbelo::api
