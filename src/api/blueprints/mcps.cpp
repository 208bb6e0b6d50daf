#include "api/blueprints/mcps.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "agents/run/safety_rules.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "connectors/config_forms.hpp"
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

std::mutex& services_mutex() {
    static std::mutex m;
    return m;
}
ConnectorRouteServices& services_slot() {
    static ConnectorRouteServices s;
    return s;
}

// The server keys never imported from the desktop client: this program's own servers.
const std::set<std::string>& orbelo_builtins() {
    static const std::set<std::string> ids = {"orbelo-mcp", "orbelo-kadrel",     "orbelo-system",
                                              "tarnwick",   "orbelo_kadrel_mcp", "orbelo_system_mcp"};
    return ids;
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json text_list(const std::vector<std::string>& v) {
    Json out = Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

bool on_platform(const MCPConfig& r, const MCPRegistry& reg) {
    return r.platform == "all" || r.platform == reg.options().platform;
}

// What a connector of the user's runs, as the connections page shows it before it is turned
// on; an encrypted parameter stays masked.
Json command_line(const MCPConfig& r) {
    Json line = Json::array();
    if (r.builtin || r.command.empty()) return line;
    line.push_back(r.command);
    for (const auto& a : r.args) line.push_back(is_encrypted(a) ? std::string(MASKED_SECRET) : a);
    return line;
}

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
    if (!r.enabled) return nullptr;
    if (auto it = unreachable.find(r.id); it != unreachable.end()) return it->second;
    if (r.transport == "http" && credential_state_of(r) == CredentialState::missing) return MCP_FAIL_AUTH_MISSING;
    return nullptr;
}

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
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool looks_secret(const std::string& name) {
    std::string u = ascii_upper(name);
    for (const char* word : {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "PWD", "CREDENTIAL", "AUTH"})
        if (u.find(word) != std::string::npos) return true;
    return false;
}

Json masked_env(const Json& env) {
    Json out = Json::object();
    if (!env.is_object()) return out;
    for (const auto& [k, v] : env.items())
        out[k] = looks_secret(k) && v.is_string() && !v.get<std::string>().empty() ? Json(MASKED_SECRET) : v;
    return out;
}

// A submitted env whose masked values mean "unchanged".
Json unmask_env(const Json& submitted, const Json& stored) {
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
    Json out = Json::array();
    if (!submitted.is_array()) return out;
    for (const auto& raw : submitted) {
        if (!raw.is_object()) continue;
        CustomParam p = CustomParam::from_dict(raw);
        if (p.param_type == "password" && p.value == MASKED_SECRET) {
            auto old = std::find_if(stored.begin(), stored.end(), [&](const CustomParam& s) {
                return !p.env_var.empty() ? s.env_var == p.env_var : s.id == p.id;
            });
            if (old != stored.end()) {
                p.value = old->value;
                p.encrypted = old->encrypted;
            } else {
                p.value.clear();
                p.encrypted = false;
            }
        } else if (p.param_type == "password" && !p.value.empty() && !(p.encrypted && is_encrypted(p.value))) {
            auto enc = encrypt(p.value);
            if (!enc) throw HttpError(500, "Impossible de chiffrer le mot de passe");
            p.value = *enc;
            p.encrypted = true;
        }
        out.push_back(p.to_dict());
    }
    return out;
}

std::vector<std::string> string_args(const Json& args) {
    std::vector<std::string> out;
    if (!args.is_array()) return out;
    for (const auto& a : args) out.push_back(a.is_string() ? a.get<std::string>() : a.dump());
    return out;
}

Json tool_sets_with_counts(const Json& sets) {
    Json out = Json::array();
    if (!sets.is_array()) return out;
    for (const auto& set : sets) {
        if (!set.is_object()) continue;
        Json s = set;
        int tools = 0, writes = 0;
        if (set.contains("tools") && set["tools"].is_array())
            for (const auto& t : set["tools"]) {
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

Json library_entry(ConnectorCatalog& catalog, const std::string& id) {
    Json lib = catalog.local_library();
    if (lib.is_object() && lib.contains(id) && lib[id].is_object()) return lib[id];
    return nullptr;
}

std::string json_text(const Json& j, const char* key, const std::string& fallback = {}) {
    if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
    return fallback;
}

void check_or_400(const InputCheck& check) {
    if (!check.first) throw HttpError(400, check.second);
}

// The name of a pasted server: its last argument (or command) after the last "/", without the
// usual package prefixes and suffix.
std::string name_from_package(const std::string& command, const std::vector<std::string>& args) {
    std::string base = args.empty() ? command : args.back();
    if (auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    for (const char* part : {"mcp-server-", "server-", "-mcp"}) {
        std::string p = part;
        for (std::size_t pos; (pos = base.find(p)) != std::string::npos;) base.erase(pos, p.size());
    }
    return base;
}

struct ClaudeFile {
    fs::path path;
    Json servers = Json::object();
};

inline constexpr std::uintmax_t CLAUDE_FILE_MAX_BYTES = 4 * 1024 * 1024;

// The file's servers, or the answer that refuses the request.
std::optional<Response> read_claude_file(const fs::path& home, ClaudeFile& f) {
    f.path = claude_desktop_config_path(home);
    std::error_code ec;
    if (!fs::is_regular_file(f.path, ec))
        return Response::json({{"ok", false}, {"error", "Claude Desktop non trouve"}, {"path", f.path.string()}}, 404);
    auto size = fs::file_size(f.path, ec);
    if (!ec && size > CLAUDE_FILE_MAX_BYTES)
        return fail_json("Impossible de lire la config Claude: fichier trop volumineux", 500);
    auto text = read_file(f.path);
    if (!text) return fail_json("Impossible de lire la config Claude: fichier illisible", 500);
    Json j = parse_json_or_discarded(*text);
    if (j.is_discarded() || !j.is_object()) return fail_json("Impossible de lire la config Claude: JSON invalide", 500);
    if (j.contains("mcpServers") && j["mcpServers"].is_object()) f.servers = j["mcpServers"];
    return std::nullopt;
}

}  // namespace

fs::path claude_desktop_config_path(const fs::path& home) {
#if defined(_WIN32)
    std::error_code ec;
    fs::path packages = home / "AppData" / "Local" / "Packages";
    std::vector<fs::path> found;
    if (fs::is_directory(packages, ec))
        for (const auto& e : fs::directory_iterator(packages, ec))
            if (e.path().filename().string().starts_with("AnthropicPBC.claude_")) {
                fs::path p = e.path() / "LocalCache" / "Roaming" / "Claude" / "claude_desktop_config.json";
                if (fs::exists(p, ec)) found.push_back(p);
            }
    std::sort(found.begin(), found.end());
    if (!found.empty()) return found.front();
    return home / "AppData" / "Roaming" / "Claude" / "claude_desktop_config.json";
#else
    return home / "Library" / "Application Support" / "Claude" / "claude_desktop_config.json";
#endif
}

void set_connector_route_services(ConnectorRouteServices services) {
    std::lock_guard lock(services_mutex());
    services_slot() = std::move(services);
}

ConnectorRouteServices connector_route_services() {
    ConnectorRouteServices s;
    {
        std::lock_guard lock(services_mutex());
        s = services_slot();
    }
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
    ConnectorRouteServices sv = connector_route_services();
    Router& r = app.router();
    App* a = &app;
    auto reg = sv.registry;
    auto cat = sv.catalog;
    auto personas = sv.templates;
    auto hosted = app.config().backend_configured;
    auto user = app.config().current_user;
    auto signed_out = [hosted, user] { return hosted && hosted() && !(user && user()); };

    // ---- pages
    r.get("/connections", [a](Request&) { return render_page(*a, "connections"); });
    r.get("/mcps", [](Request&) { return Response::redirect("/connections"); });

    // ---- reads
    r.get("/api/mcps/list", [reg](Request&) {
        Json out = Json::array();
        auto& registry = reg();
        for (const auto& m : registry.list_all())
            if (on_platform(m, registry)) out.push_back(full_row(m));
        return Response::json(out);
    });

    r.get("/api/mcps/categories", [reg](Request&) {
        auto& registry = reg();
        auto all = registry.list_all();
        Json out = Json::array();
        for (const auto& info : CATEGORY_INFO) {
            Json mcps = Json::array();
            bool any = false;
            for (const auto& m : all) {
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
    });

    r.get("/api/mcps/my-mcps", [reg](Request&) {
        auto& registry = reg();
        Json mine = Json::array(), available = Json::array();
        // Only a client that exists knows of failed connections: none is created for a listing.
        const auto unreachable =
            mcp_client_exists() ? get_mcp_client()->unreachable_servers() : std::map<std::string, std::string>{};
        for (const auto& m : registry.list_all()) {
            if (!on_platform(m, registry)) continue;
            Json row = my_row(m);
            row["obstacle"] = connector_obstacle(m, unreachable);
            if (m.enabled || !m.builtin)
                mine.push_back(std::move(row));
            else
                available.push_back(std::move(row));
        }
        return Response::json({{"my_mcps", mine}, {"available", available}});
    });

    r.get("/api/mcps/library", [cat](Request&) {
        try {
            auto& catalog = cat();
            Json merged = Json::object();
            Json remote = catalog.remote_catalog();
            if (remote.is_object())
                for (const auto& [id, entry] : remote.items()) {
                    if (!entry.is_object()) continue;
                    merged[id] = entry;
                    merged[id]["source"] = "catalog";
                }
            Json local = catalog.local_library();
            if (local.is_object())
                for (const auto& [id, entry] : local.items()) {
                    if (!entry.is_object()) continue;
                    merged[id] = entry;
                    merged[id]["source"] = "embedded";
                }
            merged.erase("memory");
            merged.erase(SYSTEM_MCP_ID);
            Json categories = catalog.library_categories();
            return Response::json(
                {{"library", merged}, {"categories", categories.is_object() ? categories : Json::object()}});
        } catch (const std::exception& e) {
            logger()->error("Library loading error: {}", e.what());
            return Response::json({{"error", "Library loading error"}}, 500);
        }
    });

    r.post("/api/mcps/catalog/refresh", [cat](Request&) {
        cat().fetch_catalog(true);
        return ok_json();
    });

    // ---- the older editor of the generated client configuration
    r.get("/api/mcps/config", [reg](Request&) {
        MCPConfigManager editor(reg());
        Json rows = editor.get_servers_summary();
        return Response::json(rows.is_array() ? rows : Json::array());
    });

    r.put("/api/mcps/config/<server>", json_guarded([reg](Request& req) {
              Json body = object_body(req);
              if (!body.is_object() || body.empty()) return fail_json("No data", 400);
              for (const char* key : {"description", "browser"})
                  if (body.contains(key) && !body[key].is_string()) return fail_json(INVALID_FIELD_MESSAGE, 400);
              if (body.contains("folders")) {
                  if (!body["folders"].is_array()) return fail_json(INVALID_FIELD_MESSAGE, 400);
                  for (const auto& f : body["folders"])
                      if (!f.is_string()) return fail_json(INVALID_FIELD_MESSAGE, 400);
              }
              MCPConfigManager editor(reg());
              auto done = editor.update_server(req.param("server"), body);
              // A refused folder has its own answer: the server exists.
              if (!done) return fail_json(done.error().message, 400);
              if (!*done) return fail_json("Server not found", 404);
              return ok_json();
          }));

    // ---- switch on or off, re-pin
    r.post("/api/mcps/<id>/toggle", json_guarded([reg, signed_out](Request& req) {
               Json body = object_body(req);
               if (!body.is_object() || body.empty()) return fail_json("No data", 400);
               bool enabled = true;
               if (body.contains("enabled")) {
                   if (!body["enabled"].is_boolean()) return fail_json(INVALID_FIELD_MESSAGE, 400);
                   enabled = body["enabled"].get<bool>();
               }
               if (enabled && signed_out()) return Response::json({{"error", "Non authentifié"}}, 401);
               auto done = reg().enable(req.param("id"), enabled);
               if (!done) {
                   logger()->error("Toggle {}: {}", req.param("id"), done.error().detail);
                   return fail_json(done.error().message, 500);
               }
               if (!*done) return fail_json("MCP not found", 404);
               return ok_json({{"enabled", enabled}});
           }));

    r.post("/api/mcps/<id>/reinstall", [reg, cat](Request& req) {
        std::string id = req.param("id");
        auto& registry = reg();
        auto m = registry.get_mcp(id);
        if (!m) return fail_json("Connecteur non trouve", 404);
        if (!m->package || m->package->empty()) return fail_json("Connecteur sans package (custom)", 400);
        Json entry = library_entry(cat(), id);
        std::string version = json_text(entry, "version", m->version.value_or(""));
        std::string manager = json_text(entry, "package_manager", "npm");
        std::string package = *m->package;
        auto changed = registry.modify_mcp(id, [&](MCPConfig& c) -> Status {
            if (manager == "pypi")
                c.args = {version.empty() ? package : package + "==" + version};
            else
                c.args = {"-y", version.empty() ? package : package + "@" + version};
            if (!version.empty()) c.version = version;
            return {};
        });
        if (!changed) return fail_json(changed.error().message, 500);
        return ok_json({{"message", m->name + " sera re-telecharge au prochain usage"}});
    });

    // ---- assignments (service key only)
    auto admin = sv.admin;
    r.get("/api/admin/mcps/assignments", [admin](Request& req) {
        auto client = admin();
        if (!client) return Response::json({{"error", "Admin Supabase non configuré"}}, 500);
        auto q = client->from("mcp_assignments").select("*, profiles(email, display_name)");
        if (auto id = req.query("mcp_id"); id && !id->empty()) q.eq("mcp_id", *id);
        auto rows = q.order("assigned_at", false).execute();
        if (!rows) {
            logger()->error("Liste assignations: {}", rows.error().detail);
            return Response::json({{"error", "Erreur liste assignations"}}, 500);
        }
        return Response::json({{"assignments", rows->is_array() ? *rows : Json::array()}});
    });

    r.post("/api/admin/mcps/assignments", json_guarded([admin, user](Request& req) {
               auto client = admin();
               if (!client) return Response::json({{"error", "Admin Supabase non configuré"}}, 500);
               Json body = object_body(req);
               auto uid = text_field(body, "user_id");
               auto mid = text_field(body, "mcp_id");
               if (!uid || uid->empty() || !mid || mid->empty())
                   return Response::json({{"error", "user_id et mcp_id requis"}}, 400);
               std::optional<User> me = user ? user() : std::nullopt;
               Json row = {{"user_id", *uid},
                           {"mcp_id", *mid},
                           {"assigned_by", me ? Json(me->id) : Json(nullptr)},
                           {"reason", text_field(body, "reason").value_or("")}};
               auto inserted = client->from("mcp_assignments").insert(row);
               if (!inserted) {
                   std::string text = utf8_lower(inserted.error().message + " " + inserted.error().detail);
                   if (text.find("duplicate") != std::string::npos || text.find("unique") != std::string::npos)
                       return Response::json({{"error", "MCP déjà assigné à cet utilisateur"}}, 409);
                   logger()->error("Assignation: {}", inserted.error().detail);
                   return Response::json({{"error", "Erreur assignation"}}, 500);
               }
               Json first = inserted->is_array() && !inserted->empty() ? (*inserted)[0] : Json(nullptr);
               return ok_json({{"assignment", first}});
           }));

    r.del("/api/admin/mcps/assignments/<aid>", [admin](Request& req) {
        auto client = admin();
        if (!client) return Response::json({{"error", "Admin Supabase non configuré"}}, 500);
        auto removed = client->from("mcp_assignments").eq("id", req.param("aid")).remove();
        if (!removed) {
            logger()->error("Révocation: {}", removed.error().detail);
            return Response::json({{"error", "Erreur révocation"}}, 500);
        }
        return ok_json();
    });

    // ---- custom connectors
    r.post("/api/mcps/custom", json_guarded([reg, signed_out](Request& req) {
               if (signed_out()) return Response::json({{"error", "Non authentifié"}}, 401);
               Json body = object_body(req);
               if (!body.is_object() || body.empty()) return fail_json("No data", 400);
               std::string name = trim(text_field(body, "name").value_or(""));
               std::string command = trim(text_field(body, "command").value_or(""));
               if (name.empty() || command.empty()) return fail_json("Name and command required", 400);
               if (auto bad = check_control_characters(name, "Nom")) return fail_json(*bad, 400);
               Json args = body.value("args", Json::array());
               check_or_400(_validate_mcp_command(command, args));
               Json env = body.value("env", Json::object());
               if (!env.is_null() && !(env.is_object() && env.empty())) check_or_400(_validate_env_vars(env));
               Json params = body.value("custom_params", Json::array());
               check_or_400(_validate_custom_params(params));
               CustomConnectorInput in;
               in.name = name;
               in.command = command;
               in.args = string_args(args);
               in.env = env.is_object() ? env : Json::object();
               in.description = text_field(body, "description").value_or("");
               in.config_hint = text_field(body, "config_hint");
               in.required_api_key = text_field(body, "required_api_key");
               in.auth_type = text_field(body, "auth_type");
               for (const auto& p : seal_params(params, {})) in.custom_params.push_back(CustomParam::from_dict(p));
               auto added = reg().add_custom(in);
               if (!added) {
                   if (added.error().kind == ErrorKind::invalid_input) return fail_json(added.error().message, 400);
                   logger()->error("Ajout MCP: {} ({})", added.error().message, added.error().detail);
                   return fail_json("Failed to add MCP", 500);
               }
               return ok_json({{"mcp", {{"id", added->id}, {"name", added->name}}}});
           }));

    r.get("/api/mcps/custom/<id>", [reg](Request& req) {
        auto m = reg().get_mcp(req.param("id"));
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
    });

    r.put("/api/mcps/custom/<id>", json_guarded([reg](Request& req) {
              Json body = object_body(req);
              if (!body.is_object() || body.empty()) return fail_json("No data", 400);
              std::string id = req.param("id");
              auto& registry = reg();
              auto stored = registry.get_mcp(id);
              if (body.contains("command") || body.contains("args")) {
                  std::string command = body.contains("command") ? trim(text_field(body, "command").value_or(""))
                                                                 : (stored ? stored->command : std::string());
                  Json args = body.value("args", Json::array());
                  if (!command.empty())
                      check_or_400(_validate_mcp_command(command, args));
                  else if (!args.is_array() && !args.is_null())
                      return fail_json("args doit etre une liste", 400);
              }
              Json fields = Json::object();
              for (const char* key :
                   {"name", "command", "args", "description", "config_hint", "required_api_key", "auth_type"})
                  if (body.contains(key)) fields[key] = body[key];
              if (body.contains("env") && !body["env"].is_null()) {
                  Json env = unmask_env(body["env"], stored ? stored->env : Json::object());
                  if (!(env.is_object() && env.empty())) check_or_400(_validate_env_vars(env));
                  fields["env"] = env;
              }
              if (body.contains("custom_params")) {
                  if (!stored) return fail_json("MCP not found", 404);
                  check_or_400(_validate_custom_params(body["custom_params"]));
                  fields["custom_params"] = seal_params(body["custom_params"], stored->custom_params);
              }
              auto updated = registry.update_custom(id, fields);
              if (!updated) {
                  if (updated.error().kind == ErrorKind::not_found || updated.error().kind == ErrorKind::conflict)
                      return fail_json("MCP not found or is builtin", 404);
                  if (updated.error().kind == ErrorKind::invalid_input) return fail_json(updated.error().message, 400);
                  logger()->error("Mise à jour MCP {}: {}", id, updated.error().detail);
                  return fail_json("Failed to update MCP", 500);
              }
              return ok_json({{"mcp", {{"id", updated->id}, {"name", updated->name}}}});
          }));

    r.del("/api/mcps/custom/<id>", [reg](Request& req) {
        auto done = reg().delete_custom(req.param("id"));
        if (!done || !*done) return fail_json("MCP not found or is builtin", 404);
        return ok_json();
    });

    // ---- any connector
    r.get("/api/mcps/<id>", [reg](Request& req) {
        auto m = reg().get_mcp(req.param("id"));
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
                          {"categories", text_list(m->categories)},
                          {"auth_type", m->auth_type},
                          {"enabled", m->enabled},
                          {"icon", m->icon},
                          {"required_api_key", opt_json(m->required_api_key)},
                          {"permissions", m->permissions.is_object() ? m->permissions : Json::object()}}}});
    });

    r.del("/api/mcps/<id>", [reg](Request& req) {
        auto& registry = reg();
        if (!registry.get_mcp(req.param("id"))) return fail_json("MCP not found", 404);
        auto done = registry.delete_mcp(req.param("id"));
        if (!done) {
            logger()->error("Suppression MCP: {}", done.error().detail);
            return fail_json(done.error().message, 500);
        }
        if (!done->deleted) return fail_json("MCP not found", 404);
        return ok_json(
            {{"deleted", true}, {"token_revoked", done->token_revoked}, {"agents_affected", done->agents_affected}});
    });

    r.get("/api/mcps/<id>/tool-sets", [reg, cat](Request& req) {
        std::string id = req.param("id");
        Json sets = Json::array();
        if (auto m = reg().get_mcp(id); m && m->tool_sets.is_array() && !m->tool_sets.empty())
            sets = m->tool_sets;
        else if (Json e = library_entry(cat(), id); e.is_object() && e.contains("tool_sets"))
            sets = e["tool_sets"];
        return ok_json({{"tool_sets", tool_sets_with_counts(sets)}});
    });

    r.get("/api/mcps/<id>/suggested-agents", [reg, cat](Request& req) {
        std::string id = req.param("id");
        std::string name, description, write_risk = "none";
        Json sets = Json::array();
        bool read_only = false;
        if (auto m = reg().get_mcp(id)) {
            name = m->name;
            description = m->description;
            sets = m->tool_sets;
            write_risk = m->write_risk;
        } else if (Json e = library_entry(cat(), id); e.is_object()) {
            name = json_text(e, "name", id);
            if (e.contains("tool_sets")) sets = e["tool_sets"];
            read_only = e.value("read_only_recommended", false) == true;
            write_risk = json_text(e, "write_risk", "none");
        } else {
            return fail_json("MCP not found", 404);
        }
        Json agents = Json::array();
        if (!sets.is_array() || sets.empty()) {
            agents.push_back({{"name", name},
                              {"mcps", {id}},
                              {"allowed_tools", Json::array()},
                              {"description", description},
                              {"output_mode", "capsule"}});
        } else {
            for (const auto& set : sets) {
                if (!set.is_object()) continue;
                std::string label = json_text(set, "label", json_text(set, "id"));
                agents.push_back({{"name", name + " — " + label},
                                  {"mcps", {id}},
                                  {"allowed_tools", set.value("tools", Json::array())},
                                  {"description", json_text(set, "description")},
                                  {"output_mode", "capsule"},
                                  {"write_mode", write_risk == "medium" || write_risk == "high" ? "ask" : "none"},
                                  {"blocked_tools", read_only ? Json{"delete_*", "trash_*"} : Json::array()}});
            }
        }
        return ok_json({{"agents", agents}});
    });

    r.get("/api/mcps/<id>/config-schema", [reg](Request& req) {
        auto schema = reg().get_config_schema(req.param("id"));
        if (!schema) return fail_json("MCP not found", 404);
        Json out = *schema;
        // Masked as in every other connector answer.
        if (out.contains("mcp") && out["mcp"].is_object() && out["mcp"].contains("env"))
            out["mcp"]["env"] = masked_env(out["mcp"]["env"]);
        out["ok"] = true;
        return Response::json(out);
    });

    r.put("/api/mcps/<id>/config", json_guarded([reg](Request& req) {
              Json body = object_body(req);
              if (!body.is_object() || body.empty()) return fail_json("No data", 400);
              Json values = body.contains("values") && body["values"].is_object() ? body["values"] : body;
              auto& registry = reg();
              auto record = registry.get_mcp(req.param("id"));
              if (!record) return fail_json("MCP not found", 404);
              // Values that become launch arguments obey the argument rule.
              if (record->config_schema)
                  for (const auto& f : record->config_schema->fields) {
                      if (!(f.args_inject || f.args_position) || !values.contains(f.id) || !values[f.id].is_string())
                          continue;
                      std::string v = values[f.id].get<std::string>();
                      if (v != MASKED_SECRET && v.find_first_of(FORBIDDEN_ARG_CHARS) != std::string::npos)
                          return fail_json("Champ " + (f.label.empty() ? f.id : f.label) + " : caracteres interdits",
                                           400);
                  }
              auto done = registry.apply_config(req.param("id"), values);
              if (!done) {
                  if (done.error().kind == ErrorKind::invalid_input) return fail_json(done.error().message, 400);
                  if (done.error().kind == ErrorKind::not_found) return fail_json("MCP not found", 404);
                  logger()->error("Configuration {}: {}", req.param("id"), done.error().detail);
                  return fail_json("Configuration error", 500);
              }
              if (!*done) return fail_json("MCP not found", 404);
              return ok_json();
          }));

    // ---- permissions and duplicate
    r.get("/api/mcps/permissions", [](Request&) {
        Json out = Json::array();
        for (const auto& p : MCP_PERMISSIONS)
            out.push_back({{"id", p.id}, {"name", p.name}, {"description", p.description}, {"category", p.category}});
        return Response::json(out);
    });

    r.get("/api/mcps/<id>/permissions", [reg](Request& req) {
        auto m = reg().get_mcp(req.param("id"));
        if (!m) return fail_json("MCP not found", 404);
        return ok_json(
            {{"mcp_id", m->id}, {"permissions", m->permissions.is_object() ? m->permissions : Json::object()}});
    });

    r.put("/api/mcps/<id>/permissions", json_guarded([reg](Request& req) {
              auto& registry = reg();
              std::string id = req.param("id");
              if (!registry.get_mcp(id)) return fail_json("MCP not found", 404);
              Json body = object_body(req);
              if (!body.is_object() || body.empty()) return fail_json("No data", 400);
              Json perms = body.value("permissions", Json::object());
              if (!perms.is_object()) return fail_json(INVALID_FIELD_MESSAGE, 400);
              for (const auto& [k, v] : perms.items())
                  if (!v.is_boolean()) return fail_json("Permission invalide: " + k, 400);
              auto updated = registry.update_mcp_config(id, {{"permissions", perms}});
              if (!updated) {
                  logger()->error("Permissions {}: {}", id, updated.error().detail);
                  return fail_json("Update failed", 500);
              }
              return ok_json({{"mcp_id", id}, {"permissions", updated->permissions}});
          }));

    r.post("/api/mcps/<id>/duplicate", json_guarded([reg](Request& req) {
               Json body = object_body(req);
               auto& registry = reg();
               if (!registry.get_mcp(req.param("id"))) return fail_json("MCP not found", 404);
               auto copy = registry.duplicate_mcp(req.param("id"), trim(text_field(body, "name").value_or("")));
               if (!copy) {
                   if (copy.error().kind == ErrorKind::not_found) return fail_json("MCP not found", 404);
                   if (copy.error().kind == ErrorKind::invalid_input) return fail_json(copy.error().message, 400);
                   logger()->error("Duplication: {}", copy.error().detail);
                   return fail_json(copy.error().message, 500);
               }
               return ok_json({{"mcp",
                                {{"id", copy->id},
                                 {"name", copy->name},
                                 {"description", copy->description},
                                 {"enabled", copy->enabled},
                                 {"permissions", copy->permissions}}}});
           }));

    // ---- install from the library or the catalog
    r.post("/api/mcps/<id>/install", [reg, cat, signed_out](Request& req) {
        if (signed_out()) return Response::json({{"error", "Non authentifie"}}, 401);
        std::string id = req.param("id");
        auto installed = install_from_library(reg(), cat(), id);
        if (!installed) {
            const Error& e = installed.error();
            if (e.kind == ErrorKind::invalid_input) return fail_json(e.message, 400);
            if (e.kind == ErrorKind::not_found || e.message.starts_with(MANUAL_INSTALL_PREFIX))
                return fail_json(e.message, 404);
            if (e.kind == ErrorKind::unavailable) return fail_json(e.message, 400);
            logger()->error("Installation {}: {}", id, e.detail);
            return fail_json(e.message, 500);
        }
        // The key it needs is listed in the settings from now on, ready to be typed.
        if (installed->required_api_key && !installed->required_api_key->empty()) {
            auto provider = ensure_key_provider(get_api_key_manager(), *installed->required_api_key, installed->name);
            if (!provider) logger()->warn("Clé de {}: {}", id, provider.error().message);
        }
        return ok_json({{"name", installed->name},
                        {"transport", installed->transport},
                        {"auth_type", installed->auth_type},
                        {"mcp", {{"id", installed->id}, {"name", installed->name}, {"enabled", installed->enabled}}}});
    });

    // ---- personas
    r.get("/api/mcps/templates", [personas](Request&) {
        auto& manager = personas();
        Json list = Json::array();
        for (const auto& t : manager.list_templates()) {
            Json m = t.to_dict();
            m["id"] = t.id;
            list.push_back(m);
        }
        return Response::json({{"templates", list},
                               {"current", opt_json(manager.get_current_template())},
                               {"first_run", manager.is_first_run()}});
    });

    r.get("/api/mcps/templates/current", [personas](Request&) {
        auto& manager = personas();
        auto current = manager.get_current_template();
        Json mapping = nullptr;
        if (current)
            if (auto t = manager.get_template(*current)) {
                mapping = t->to_dict();
                mapping["id"] = t->id;
            }
        return Response::json(
            {{"current", opt_json(current)}, {"template", mapping}, {"first_run", manager.is_first_run()}});
    });

    r.post("/api/mcps/templates/<tid>/apply", [reg, cat, personas](Request& req) {
        std::string id = req.param("tid");
        auto done = personas().apply_template(reg(), cat(), id);
        if (!done) {
            logger()->error("Persona {}: {}", id, done.error().detail);
            return fail_json(done.error().message, 500);
        }
        if (!*done) return fail_json("Template \"" + id + "\" non trouvé", 404);
        return ok_json({{"template", id}, {"message", "Template \"" + id + "\" appliqué avec succès"}});
    });

    // ---- updates
    r.get("/api/mcp-updates", [reg, cat](Request&) {
        Json list = Json::array();
        for (const auto& u : scan_mcp_updates(reg(), cat())) list.push_back(u.to_json());
        return Response::json({{"updates", list}});
    });

    // Applies one listed update: the entry's launch, address and version counter, so that it
    // leaves the list; the user's values and parameters stay.
    r.post("/api/mcp-updates/<id>/apply", [reg, cat](Request& req) {
        const std::string id = req.param("id");
        auto applied = apply_mcp_update(reg(), cat(), id);
        if (!applied) {
            const Error& e = applied.error();
            if (e.kind == ErrorKind::not_found) return fail_json(e.message, 404);
            if (e.kind == ErrorKind::invalid_input || e.kind == ErrorKind::unavailable)
                return fail_json(e.message, 400);
            logger()->error("Mise à jour {}: {}", id, e.detail);
            return fail_json(e.message, 500);
        }
        return ok_json(
            {{"message", applied->name + " mis à jour"},
             {"mcp", {{"id", applied->id}, {"name", applied->name}, {"library_version", applied->library_version}}}});
    });

    // ---- imports
    r.post("/api/mcps/import-json", json_guarded([reg](Request& req) {
               Json body = object_body(req);
               if (body.is_null()) return fail_json("No data", 400);
               if (!body.contains("config") || !body["config"].is_object())
                   return fail_json("Config JSON invalide", 400);
               const Json& config = body["config"];
               std::string command = trim(text_field(config, "command").value_or(""));
               if (command.empty()) return fail_json("Champ 'command' requis dans le JSON", 400);
               Json args = config.value("args", Json::array());
               check_or_400(_validate_mcp_command(command, args));
               Json env = config.value("env", Json::object());
               if (!env.is_null() && !(env.is_object() && env.empty())) check_or_400(_validate_env_vars(env));
               std::string name = trim(text_field(body, "name").value_or(""));
               std::vector<std::string> list = string_args(args);
               if (name.empty()) name = name_from_package(command, list);
               if (name.empty()) name = command;
               CustomConnectorInput in;
               in.name = name;
               in.command = command;
               in.args = list;
               in.env = env.is_object() ? env : Json::object();
               in.enabled = false;
               auto added = reg().add_custom(in);
               if (!added) {
                   logger()->error("Import JSON: {} ({})", added.error().message, added.error().detail);
                   return fail_json("Erreur lors de l'import", 500);
               }
               return ok_json({{"mcp", {{"id", added->id}, {"name", added->name}, {"enabled", added->enabled}}}});
           }));

    auto home = sv.home;
    r.get("/api/mcps/import-claude", [reg, home](Request&) {
        ClaudeFile f;
        if (auto refused = read_claude_file(home(), f)) return *refused;
        std::set<std::string> existing;
        for (const auto& m : reg().list_all()) existing.insert(m.id);
        Json out = Json::array();
        for (const auto& [key, server] : f.servers.items()) {
            if (orbelo_builtins().count(key)) continue;
            Json env = Json::object();
            if (server.is_object() && server.contains("env") && server["env"].is_object())
                for (const auto& [k, v] : server["env"].items()) env[k] = "***";
            out.push_back(
                {{"id", key},
                 {"command", json_text(server, "command")},
                 {"args", server.is_object() && server.contains("args") && server["args"].is_array() ? server["args"]
                                                                                                     : Json::array()},
                 {"env", env},
                 {"already_exists", existing.count(key) > 0}});
        }
        return ok_json({{"mcps", out}, {"total", out.size()}});
    });

    r.post("/api/mcps/import-claude", json_guarded([reg, home](Request& req) {
               Json body = object_body(req);
               Json ids = body.is_object() ? body.value("mcp_ids", Json::array()) : Json::array();
               if (!ids.is_array() || ids.empty()) return fail_json("Aucun MCP sélectionné", 400);
               ClaudeFile f;
               if (auto refused = read_claude_file(home(), f)) return *refused;
               auto& registry = reg();
               Json imported = Json::array(), skipped = Json::array(), errors = Json::array();
               for (const auto& raw : ids) {
                   if (!raw.is_string()) continue;
                   std::string id = raw.get<std::string>();
                   std::set<std::string> existing;
                   for (const auto& m : registry.list_all()) existing.insert(m.id);
                   if (!f.servers.contains(id) || !f.servers[id].is_object() || orbelo_builtins().count(id)) {
                       errors.push_back({{"id", id}, {"error", "Non trouvé dans la config Claude"}});
                       continue;
                   }
                   if (existing.count(id)) {
                       skipped.push_back(id);
                       continue;
                   }
                   const Json& server = f.servers[id];
                   std::string command = json_text(server, "command");
                   Json args = server.value("args", Json::array());
                   Json env = server.value("env", Json::object());
                   // The file is another program's: its entries pass the same checks as a typed one.
                   auto check = _validate_mcp_command(command, args);
                   if (check.first && !env.is_null() && !(env.is_object() && env.empty()))
                       check = _validate_env_vars(env);
                   if (!check.first) {
                       errors.push_back({{"id", id}, {"error", check.second}});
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
                       logger()->error("Import Claude {}: {}", id, added.error().detail);
                       errors.push_back({{"id", id}, {"error", "Import error"}});
                       continue;
                   }
                   imported.push_back({{"id", added->id}, {"name", added->name}, {"enabled", added->enabled}});
               }
               return ok_json({{"imported", imported}, {"skipped", skipped}, {"errors", errors}});
           }));

    // ---- first-run setup
    r.post("/api/mcps/complete-setup", json_guarded([reg, personas](Request& req) {
               Json body = object_body(req);
               std::set<std::string> chosen;
               if (body.is_object() && body.contains("mcps")) {
                   if (!body["mcps"].is_array()) return fail_json(INVALID_FIELD_MESSAGE, 400);
                   for (const auto& id : body["mcps"])
                       if (id.is_string()) chosen.insert(id.get<std::string>());
               }
               std::vector<std::string> list(chosen.begin(), chosen.end());
               if (auto st = personas().complete_setup(reg(), list); !st) {
                   logger()->error("Configuration initiale: {}", st.error().detail);
                   return fail_json(st.error().message, 500);
               }
               return ok_json({{"mcps_enabled", Json(list)}, {"message", "Configuration terminée"}});
           }));

    // ---- sign-in
    auto sign_in = std::make_shared<ConnectorSignIn>(sv.sign_in, sv.registry, sv.oauth, sv.client,
                                                     [cat] { return cat().local_library(); });
    r.post("/api/mcps/<id>/auth", [sign_in](Request& req) {
        auto answer = sign_in->start(req.param("id"));
        return Response::json(answer.body, answer.status);
    });
    r.post("/api/mcps/<id>/auth/poll", [sign_in](Request& req) {
        auto answer = sign_in->poll(req.param("id"));
        return Response::json(answer.body, answer.status);
    });
}

}  // namespace orbelo::api
