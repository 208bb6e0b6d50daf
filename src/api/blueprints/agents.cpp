#include "api/blueprints/agents.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "agents/store/agent_manager.hpp"
#include "agents/run/agent_runner.hpp"
#include "api/blueprints/agents_validate.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/backend/account_services.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/settings.hpp"
#include "core/session/hotkey_combo.hpp"
#include "core/session/hotkeys_pool.hpp"
#include "core/session/session_state.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.agents"); }

std::mutex g_hooks_mutex;
AgentsRouteHooks g_hooks;

AgentsRouteHooks hooks() {
    std::lock_guard lock(g_hooks_mutex);
    AgentsRouteHooks h = g_hooks;
    if (!h.hotkey_registration) h.hotkey_registration = [] { return std::map<std::string, bool>{}; };
    if (!h.run_agent_sync)
        h.run_agent_sync = [](const std::string& text, const Agent& agent, bool via_mcp,
                              const std::optional<std::string>& override_mode) {
            return get_agent_runner().run_agent_sync(text, agent, via_mcp, override_mode);
        };
    if (!h.available_mcps) h.available_mcps = [] { return get_available_mcps(); };
    if (!h.describe)
        h.describe = [](const std::string& prompt, const std::string& name) {
            return generate_agent_description(name, prompt);
        };
    if (h.defaults_dir.empty()) h.defaults_dir = defaults_dir();
    return h;
}

const char* const AGENT_NOT_FOUND = "Agent not found";
const char* const LIBRARY_NOT_FOUND = "Agent not found or not from library";
const char* const DETACH_MESSAGE = "La personnalisation du prompt détache cet agent des mises à jour automatiques.";

// The keys an update takes; any other key of the body is ignored.
const std::vector<std::string>& allowed_update_fields() {
    static const std::vector<std::string> keys = {"mcps",
                                                  "name",
                                                  "hotkey",
                                                  "enabled",
                                                  "modules",
                                                  "category",
                                                  "llm_tier",
                                                  "stt_model",
                                                  "max_writes",
                                                  "write_mode",
                                                  "description",
                                                  "max_retries",
                                                  "output_mode",
                                                  "permissions",
                                                  "tts_enabled",
                                                  "mcp_services",
                                                  "orchestrable",
                                                  "allowed_tools",
                                                  "blocked_tools",
                                                  "system_prompt",
                                                  "capture_window",
                                                  "mcp_accessible",
                                                  "memory_enabled",
                                                  "requires_voice",
                                                  "is_orchestrator",
                                                  "mcp_permissions",
                                                  "accepts_followup",
                                                  "interaction_mode",
                                                  "routing_keywords",
                                                  "capture_selection",
                                                  "memory_max_writes",
                                                  "memory_write_mode",
                                                  "orchestrator_mode",
                                                  "script_connectors",
                                                  "capture_screenshot",
                                                  "orchestrator_scope",
                                                  "web_search_enabled",
                                                  "final_output_modules",
                                                  "orchestrator_agent_output"};
    return keys;
}

// Truthiness of a JSON value as a loosely typed client means it.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer())
        return v.get<long long>() != 0 || (v.is_number_unsigned() && v.get<unsigned long long>() != 0);
    if (v.is_number_float()) return v.get<double>() != 0.0;
    // A JSON string is never "empty" to nlohmann::json: its text is what counts.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

Json value_or(const Json& body, const char* key, Json fallback) {
    return body.contains(key) ? body.at(key) : std::move(fallback);
}

bool signed_out(const App& app) {
    const auto& c = app.config();
    return c.backend_configured && c.backend_configured() && !(c.current_user && c.current_user());
}

Response not_signed_in() { return Response::json({{"error", "Non authentifié"}}, 401); }

// A store refusal as the route answers it.
Response store_refusal(const Error& e, bool with_detail) {
    if (is_duplicate_agent_name_error(e)) return fail_json(e.message, 409);
    if (is_hotkey_taken_error(e)) {
        auto q = e.message.find('"');
        std::string holder = q == std::string::npos ? "" : e.message.substr(q + 1, e.message.rfind('"') - q - 1);
        return fail_json("Raccourci deja utilise par \"" + holder + "\"", 400);
    }
    if (e.kind == ErrorKind::invalid_input || e.kind == ErrorKind::conflict)
        return fail_json(
            with_detail ? "Validation error: " + utf8_truncate(e.message, 200) : std::string("Validation error"), 400);
    logger()->error("Agent store: {} ({})", e.message, e.detail);
    return fail_json(e.message.empty() ? std::string("Erreur interne") : e.message, 500);
}

Json load_yaml_map(const std::filesystem::path& path, bool& failed) {
    failed = false;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return Json::object();
    auto text = read_file(path);
    if (!text) {
        failed = true;
        return Json::object();
    }
    auto parsed = parse_yaml(*text);
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
        failed = true;
        return Json::object();
    }
    return parsed->is_null() ? Json::object() : *parsed;
}

Json object_member(const Json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_object() ? j[key] : Json::object();
}

std::vector<std::string> scope_ids(const Request& req) {
    std::vector<std::string> ids;
    std::string raw = req.query("scope").value_or("");
    std::size_t start = 0;
    while (start <= raw.size()) {
        auto comma = raw.find(',', start);
        std::string piece = trim(raw.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) ids.push_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return ids;
}

bool in(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::string template_text(const Json& t, const char* key, const std::string& fallback = "") {
    return t.contains(key) && t[key].is_string() ? t[key].get<std::string>() : fallback;
}

}  // namespace

void set_agents_route_hooks(AgentsRouteHooks h) {
    std::lock_guard lock(g_hooks_mutex);
    g_hooks = std::move(h);
}

void write_mcp_refresh_signal(const std::filesystem::path& data_dir) {
    try {
        std::error_code ec;
        std::filesystem::create_directories(data_dir, ec);
        if (ec) throw std::runtime_error(ec.message());
        double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto written = write_file_atomic(data_dir / MCP_REFRESH_SIGNAL_FILE, fmt::format("{:.6f}", now));
        if (!written) throw std::runtime_error(written.error().message + " " + written.error().detail);
    } catch (const std::exception& e) {
        logger()->warn("Could not trigger MCP refresh: {}", e.what());
    }
}

void register_agents_routes(App& app) {
    ApiServices sv = api_services();
    Router& r = app.router();
    App* a = &app;
    const std::filesystem::path data_dir = sv.data_dir;
    auto signal = [data_dir] { write_mcp_refresh_signal(data_dir); };

    r.get("/agents", [a](Request&) { return render_page(*a, "agents"); });

    // ---- fixed paths first (the router prefers literal segments over <id>)

    r.get("/api/agents", [sv](Request& req) {
        std::string flag = utf8_lower(req.query("include_archived").value_or("true"));
        // Serialised once per change of the list, not per request.
        return Response::text(*sv.agents().get_all_as_json_text(flag != "false"), 200, "application/json");
    });

    r.get("/api/agents/favorites", [sv](Request&) {
        std::vector<Agent> favs;
        for (auto& ag : sv.agents().list_agents())
            if (ag.favorite && !ag.archived) favs.push_back(std::move(ag));
        std::stable_sort(favs.begin(), favs.end(),
                         [](const Agent& x, const Agent& y) { return utf8_lower(x.name) < utf8_lower(y.name); });
        Json list = Json::array();
        for (const auto& ag : favs) list.push_back({{"id", ag.id}, {"name", ag.name}, {"hotkey", ag.hotkey}});
        return Response::json({{"agents", list}});
    });

    r.get("/api/agents/hotkeys", [sv](Request& req) {
        AgentManager& store = sv.agents();
        return Response::json({{"used", store.get_used_hotkeys()},
                               {"available", store.get_available_hotkeys(req.query("exclude").value_or(""))},
                               {"pool", store.pool_keys()}});
    });

    // The write policy a new agent without one gets from these connectors (?mcps=a,b), so that
    // the agent form shows what will be saved.
    r.get("/api/agents/write-defaults", [](Request& req) {
        std::vector<std::string> ids;
        const std::string list = req.query("mcps").value_or("");
        for (std::size_t start = 0; start <= list.size();) {
            std::size_t comma = list.find(',', start);
            if (comma == std::string::npos) comma = list.size();
            if (comma > start && ids.size() < 64) ids.push_back(list.substr(start, comma - start));
            start = comma + 1;
        }
        return Response::json(suggest_write_defaults(ids, hooks().defaults_dir));
    });

    r.get("/api/agents/mcp-accessible", [sv](Request& req) {
        Json out = Json::array();
        if (!sv.settings().mcp().expose_agents_enabled) return Response::json(out);
        auto scope = scope_ids(req);
        for (const auto& ag : sv.agents().list_agents())
            if (ag.mcp_accessible && ag.enabled && !ag.archived && !ag.is_orchestrator &&
                (scope.empty() || in(scope, ag.id)))
                out.push_back(ag.to_dict());
        return Response::json(out);
    });

    r.get("/api/agents/permissions", [](Request&) {
        Json perms = Json::array();
        perms.push_back({{"id", "allow_file_write"},
                         {"name", "Écriture fichiers"},
                         {"description", "Autorise la création/modification de fichiers"},
                         {"category", "filesystem"}});
        perms.push_back({{"id", "allow_browser_actions"},
                         {"name", "Actions navigateur"},
                         {"description", "Autorise les clics et interactions web"},
                         {"category", "browser"}});
        return Response::json({{"deprecated", true},
                               {"message", "Les permissions sont maintenant configurées au niveau MCP, pas de l'agent"},
                               {"redirect", "/api/mcps/permissions"},
                               {"permissions", perms}});
    });

    r.get("/api/agents/library", [](Request&) {
        const auto dir = hooks().defaults_dir;
        bool failed = false;
        Json connected = load_yaml_map(dir / "agents_library.yaml", failed);
        if (failed) {
            logger()->error("agents_library.yaml illisible");
            return Response::json({{"error", "Operation failed"}}, 500);
        }
        Json library = Json::object(), categories = object_member(connected, "categories");
        const Json connected_library = object_member(connected, "library");
        for (auto& [id, t] : connected_library.items()) {
            Json entry = t.is_object() ? t : Json::object();
            entry["source"] = "connected";
            library[id] = entry;
        }
        Json packages = object_member(connected, "packages");
        Json simple = load_yaml_map(dir / "simple_agents_library.yaml", failed);
        if (!failed) {
            const Json simple_library = object_member(simple, "library");
            for (auto& [id, t] : simple_library.items()) {
                Json entry = t.is_object() ? t : Json::object();
                entry["source"] = "simple";
                library[id] = entry;
            }
            const Json simple_categories = object_member(simple, "categories");
            for (auto& [id, c] : simple_categories.items())
                if (!categories.contains(id)) categories[id] = c;
        }
        return Response::json({{"library", library}, {"categories", categories}, {"packages", packages}});
    });

    r.post("/api/agents/add-from-library/<template_id>", [sv](Request& req) {
        const std::string id = req.param("template_id");
        const auto dir = hooks().defaults_dir;
        Json t;
        for (const char* file : {"agents_library.yaml", "simple_agents_library.yaml"}) {
            bool failed = false;
            Json data = load_yaml_map(dir / file, failed);
            if (failed) logger()->error("{} illisible", file);
            Json lib = object_member(data, "library");
            if (lib.contains(id) && lib[id].is_object()) {
                t = lib[id];
                break;
            }
        }
        if (!t.is_object()) return fail_json("Template " + id + " not found", 404);
        AgentManager& store = sv.agents();
        if (store.get_agent(id)) return fail_json("Agent \"" + template_text(t, "name", id) + "\" existe déjà", 409);
        if (!store.can_install_library_item(id, true)) return fail_json("Un agent lié à ce template existe déjà", 409);
        auto pick = [&](const char* key, Json fallback) {
            return t.contains(key) && !t[key].is_null() ? t[key] : std::move(fallback);
        };
        Json f = Json::object();
        f["agent_id"] = id;
        f["library_id"] = id;
        f["source"] = "library";
        f["library_version"] = pick("version", 1);
        f["library_prompt_hash"] = compute_prompt_hash(template_text(t, "system_prompt"));
        f["mcps"] = pick("mcps", Json::array());
        f["system_prompt"] = pick("system_prompt", "");
        f["output_mode"] = pick("output_mode", "capsule");
        f["capture_selection"] = pick("capture_selection", false);
        Json shot = pick("capture_screenshot", "never");
        if (shot.is_boolean()) shot = shot.get<bool>() ? "always" : "never";
        f["capture_screenshot"] = shot;
        f["capture_window"] = pick("capture_window", false);
        f["is_chain"] = pick("is_chain", false);
        f["required_categories"] = pick("required_categories", Json::array());
        f["fallback_behavior"] = pick("fallback_behavior", "warn");
        f["blocked_tools"] = pick("blocked_tools", Json::array());
        f["write_mode"] = pick("write_mode", "none");
        f["max_writes"] = pick("max_writes", 1);
        f["mcp_permissions"] = pick("mcp_permissions", Json::object());
        f["orchestrable"] = pick("orchestrable", false);
        f["llm_tier"] = pick("llm_tier", "thinking");
        f["max_retries"] = pick("max_retries", 1);
        f["requires_voice"] = pick("requires_voice", true);
        f["description"] = pick("description", "");
        f["category"] = pick("category", "");
        auto created = store.create_agent(template_text(t, "name", id), f);
        if (!created) {
            logger()->error("Installation de {}: {} ({})", id, created.error().message, created.error().detail);
            return created.error().kind == ErrorKind::io ? store_refusal(created.error(), false)
                                                         : fail_json("Operation failed", 500);
        }
        try {
            sv.settings().restore_library_id(id);
        } catch (const std::exception& e) {
            logger()->warn("Marque de retrait de {} non levée: {}", id, e.what());
        }
        return ok_json({{"agent_id", created->id}, {"message", "Agent \"" + created->name + "\" ajouté"}});
    });

    r.post("/api/agents/generate-description", json_guarded([](Request& req) {
               Json body = object_body(req);
               Json prompt = value_or(body.is_object() ? body : Json::object(), "system_prompt", nullptr);
               if (!prompt.is_string() || prompt.get_ref<const std::string&>().empty())
                   return fail_json("system_prompt requis", 400);
               if (utf8_length(prompt.get_ref<const std::string&>()) > AGENT_PROMPT_MAX_CHARS)
                   return fail_json("system_prompt trop long", 400);
               std::string name = text_field(body, "name").value_or("");
               return ok_json({{"description", hooks().describe(prompt.get<std::string>(), name)}});
           }));

    r.get("/api/mcps", [](Request&) {
        Json rows = hooks().available_mcps();
        Json out = Json::array();
        if (rows.is_array())
            for (auto& row : rows)
                if (!(row.is_object() && row.value("id", "") == "memory")) out.push_back(row);
        return Response::json(out);
    });

    r.post("/api/mcp/refresh", [signal](Request&) {
        signal();
        return ok_json({{"message", "MCP refresh triggered"}});
    });

    // ---- create

    r.post("/api/agents", json_guarded([sv, a, signal](Request& req) {
               if (signed_out(*a)) return not_signed_in();
               Json body = object_body(req);
               if (!body.is_object() || body.empty()) return fail_json("No data", 400);
               if (auto e = validate_agent_create(body)) return fail_json(*e, 400);

               Json name = value_or(body, "name", "Nouvel Agent");
               if (!name.is_string()) return fail_json("Validation error: Valeur invalide pour le champ 'name'", 400);
               int retries = 1;
               (void)check_max_retries(value_or(body, "max_retries", 1), retries);
               Json mcps = value_or(body, "mcps", Json::array());
               Json write_mode = value_or(body, "write_mode", "none");
               Json max_writes = value_or(body, "max_writes", 1);
               Json blocked = value_or(body, "blocked_tools", Json::array());
               Json allowed = value_or(body, "allowed_tools", Json::array());
               if (allowed.is_null()) allowed = Json::array();
               if (!body.contains("write_mode") && mcps.is_array() && !mcps.empty()) {
                   std::vector<std::string> ids;
                   for (const auto& m : mcps)
                       if (m.is_string()) ids.push_back(m.get<std::string>());
                   Json s = suggest_write_defaults(ids, hooks().defaults_dir);
                   if (s.contains("write_mode")) write_mode = s["write_mode"];
                   if (s.contains("max_writes")) max_writes = s["max_writes"];
                   if (s.contains("blocked_tools") && blocked.empty()) blocked = s["blocked_tools"];
               }
               Json tier = value_or(body, "llm_tier", "thinking");
               for (const char* key : {"mcps", "required_categories", "is_chain", "is_orchestrator"})
                   if (truthy(value_or(body, key, nullptr))) tier = "thinking";

               Json f = Json::object();
               auto pass = [&](const char* key, Json fallback) { f[key] = value_or(body, key, std::move(fallback)); };
               auto flag = [&](const char* key) { f[key] = truthy(value_or(body, key, false)); };
               f["mcps"] = mcps;
               pass("system_prompt", "");
               if (body.contains("hotkey")) {
                   // A pool combination or none; a new one must not type text in other programs.
                   const Json& h = body["hotkey"];
                   if (h.is_string() && !trim(h.get<std::string>()).empty()) {
                       const std::string normal = normalize_hotkey(h.get<std::string>());
                       if (!sv.pool().get_entry(normal))
                           if (auto refusal = hotkey_refusal(normal)) return fail_json(*refusal, 400);
                   }
                   f["hotkey"] = body["hotkey"];
               }
               pass("output_mode", "capsule");
               flag("tts_enabled");
               flag("accepts_followup");
               pass("capture_selection", true);
               pass("capture_screenshot", "never");
               pass("capture_window", true);
               pass("is_chain", false);
               pass("modules", Json::array());
               pass("final_output_modules", Json::array());
               pass("description", "");
               pass("mcp_accessible", false);
               flag("orchestrable");
               pass("category", "");
               pass("permissions", Json::object());
               pass("requires_voice", true);
               f["max_retries"] = retries;
               flag("web_search_enabled");
               flag("is_orchestrator");
               pass("orchestrator_mode", "router");
               pass("orchestrator_scope", Json::array());
               pass("orchestrator_agent_output", "display");
               pass("mcp_services", Json::object());
               f["llm_tier"] = tier;
               pass("stt_model", "");
               f["blocked_tools"] = blocked;
               f["allowed_tools"] = allowed;
               f["write_mode"] = write_mode;
               f["max_writes"] = max_writes;
               pass("mcp_permissions", Json::object());
               flag("memory_enabled");
               pass("memory_write_mode", "none");
               pass("memory_max_writes", 1);
               pass("routing_keywords", Json::array());
               pass("script_connectors", Json::array());
               for (auto it = f.begin(); it != f.end();)
                   it = it.value().is_null() && it.key() != "hotkey" ? f.erase(it) : std::next(it);

               auto created = sv.agents().create_agent(name.get<std::string>(), f);
               if (!created) return store_refusal(created.error(), true);
               if (created->mcp_accessible) signal();
               return ok_json({{"agent", created->to_dict()}});
           }),
           rate_limited(AGENT_CREATE_LIMIT));

    // ---- one agent

    r.get("/api/agents/<id>", [sv](Request& req) {
        auto ag = sv.agents().get_agent(req.param("id"));
        if (!ag) return fail_json(AGENT_NOT_FOUND, 404);
        return ok_json({{"agent", ag->to_dict()}});
    });

    r.put("/api/agents/<id>", json_guarded([sv, signal](Request& req) {
              Json body = object_body(req);
              if (!body.is_object() || body.empty()) return fail_json("No data", 400);
              const std::string id = req.param("id");
              AgentManager& store = sv.agents();
              std::optional<Agent> stored = store.get_agent(id);
              Json up = Json::object();
              for (const auto& key : allowed_update_fields())
                  if (body.contains(key)) up[key] = body[key];

              if (up.contains("hotkey") && truthy(up["hotkey"])) {
                  if (!up["hotkey"].is_string()) return fail_json(INVALID_FIELD_MESSAGE, 400);
                  const std::string key = up["hotkey"].get<std::string>();
                  if (auto e = check_hotkey_modifiers(key)) return fail_json(*e, 400);
                  const std::string normal = normalize_hotkey(key);
                  // The agent's key is taken from every other program: one that types text there
                  // (Shift and a letter) or names no key is refused, unless the agent holds it already.
                  if (!(stored && normalize_hotkey(stored->hotkey) == normal))
                      if (auto refusal = hotkey_refusal(normal)) return fail_json(*refusal, 400);
                  for (const auto& other : store.list_agents())
                      if (other.id != id && !other.hotkey.empty() && normalize_hotkey(other.hotkey) == normal)
                          return fail_json("Raccourci deja utilise par \"" + other.name + "\"", 400);
              } else if (up.contains("hotkey")) {
                  up["hotkey"] = "";
              }
              if (auto e = validate_agent_update(up)) return fail_json(*e, 400);

              bool needs_thinking = false;
              if (up.contains("mcps") && truthy(up["mcps"])) needs_thinking = true;
              if (stored) {
                  if (!(up.contains("mcps") && truthy(up["mcps"])) && !stored->mcps.empty()) needs_thinking = true;
                  if (!stored->required_categories.empty() || stored->is_chain) needs_thinking = true;
              }
              bool orchestrator =
                  up.contains("is_orchestrator") ? truthy(up["is_orchestrator"]) : (stored && stored->is_orchestrator);
              if (needs_thinking || orchestrator) up["llm_tier"] = "thinking";
              if (up.contains("max_retries")) {
                  int retries = 1;
                  (void)check_max_retries(up["max_retries"], retries);
                  up["max_retries"] = retries;
              }

              if (up.contains("system_prompt") && stored && stored->source == "library" &&
                  !stored->library_id.empty() && !stored->customized && !stored->library_prompt_hash.empty()) {
                  const Json& p = up["system_prompt"];
                  std::string hash = p.is_string() ? compute_prompt_hash(p.get<std::string>()) : std::string();
                  if (hash != stored->library_prompt_hash && !truthy(value_or(body, "confirm_detach", false)))
                      return Response::json({{"ok", false}, {"detach_required", true}, {"error", DETACH_MESSAGE}}, 409);
              }

              auto updated = store.update_agent(id, up);
              if (!updated) return store_refusal(updated.error(), true);
              if (!*updated) return fail_json(AGENT_NOT_FOUND, 404);
              if ((*updated)->mcp_accessible || (stored && stored->mcp_accessible)) signal();
              return ok_json({{"agent", (*updated)->to_dict()}});
          }));

    r.del("/api/agents/<id>", [sv, signal](Request& req) {
        const std::string id = req.param("id");
        AgentManager& store = sv.agents();
        auto ag = store.get_agent(id);
        if (!ag) return fail_json(AGENT_NOT_FOUND, 404);
        auto removed = store.delete_agent(id);
        if (!removed) return store_refusal(removed.error(), true);
        if (!*removed) return fail_json(AGENT_NOT_FOUND, 404);
        if (ag->mcp_accessible) signal();
        return ok_json();
    });

    r.get("/api/agents/<id>/library-status", [sv](Request& req) {
        AgentManager& store = sv.agents();
        const std::string id = req.param("id");
        if (!store.get_agent(id)) return fail_json(AGENT_NOT_FOUND, 404);
        auto status = store.get_library_status(id);
        if (!status) return ok_json({{"is_library", false}});
        return ok_json(status->to_json());
    });

    r.get("/api/agents/<id>/library-diff", [sv](Request& req) {
        auto diff = sv.agents().get_library_diff(req.param("id"));
        if (!diff) return fail_json(LIBRARY_NOT_FOUND, 404);
        return ok_json(diff->to_json());
    });

    r.post(
        "/api/agents/<id>/reset-to-library",
        [sv](Request& req) {
            AgentManager& store = sv.agents();
            const std::string id = req.param("id");
            if (!store.reset_to_library(id)) return fail_json(LIBRARY_NOT_FOUND, 404);
            auto ag = store.get_agent(id);
            if (!ag) return fail_json(LIBRARY_NOT_FOUND, 404);
            return ok_json({{"agent", ag->to_dict()}});
        },
        rate_limited(LIBRARY_RESET_LIMIT));

    r.get("/api/agents/<id>/hotkey-status", [sv](Request& req) {
        auto ag = sv.agents().get_agent(req.param("id"));
        if (!ag) return fail_json(AGENT_NOT_FOUND, 404);
        bool registered = true;
        if (!ag->hotkey.empty()) {
            auto map = hooks().hotkey_registration();
            auto it = map.find(normalize_hotkey(ag->hotkey));
            if (it == map.end()) it = map.find(ag->hotkey);
            registered = it != map.end() && it->second;
        }
        return ok_json({{"agent_id", ag->id},
                        {"has_hotkey", !ag->hotkey.empty()},
                        {"enabled", ag->enabled},
                        {"hotkey", ag->hotkey},
                        {"registered", registered}});
    });

    r.post("/api/agents/<id>/favorite", [sv](Request& req) {
        AgentManager& store = sv.agents();
        const std::string id = req.param("id");
        auto ag = store.get_agent(id);
        if (!ag) return fail_json(AGENT_NOT_FOUND, 404);
        auto updated = store.update_agent(id, {{"favorite", !ag->favorite}});
        if (!updated) return store_refusal(updated.error(), false);
        if (!*updated) return fail_json("Update failed", 500);
        return ok_json({{"favorite", (*updated)->favorite}});
    });

    auto archive = [sv, signal](bool restore) {
        return [sv, signal, restore](Request& req) {
            AgentManager& store = sv.agents();
            const std::string id = req.param("id");
            auto ag = store.get_agent(id);
            auto done = restore ? store.restore_agent(id) : store.archive_agent(id);
            if (!done) return store_refusal(done.error(), true);
            if (!*done) return fail_json(AGENT_NOT_FOUND, 404);
            if (ag && ag->mcp_accessible) signal();
            return ok_json();
        };
    };
    r.post("/api/agents/<id>/archive", archive(false));
    r.post("/api/agents/<id>/restore", archive(true));
    r.post("/api/agents/<id>/unarchive", archive(true));

    r.post("/api/agents/<id>/run", json_guarded([sv, a](Request& req) {
               if (signed_out(*a)) return not_signed_in();
               auto ag = sv.agents().get_agent(req.param("id"));
               if (!ag) return fail_json(AGENT_NOT_FOUND, 404);
               Json body = object_body(req);
               if (!body.is_object()) body = Json::object();
               Json text_value = value_or(body, "text", "");
               std::string text = text_value.is_string() ? trim(text_value.get<std::string>()) : std::string();
               if (text.empty()) return fail_json("Le champ \"text\" est requis", 400);
               const bool via_mcp = truthy(value_or(body, "via_mcp", false));
               const bool also_output = truthy(value_or(body, "also_output", false));
               if (via_mcp && !ag->mcp_accessible) return fail_json("Agent not accessible via MCP", 403);
               if (sv.session().processing()) return fail_json("Un traitement est déjà en cours", 409);

               const auto started = std::chrono::steady_clock::now();
               auto result = hooks().run_agent_sync(
                   text, *ag, via_mcp, also_output ? std::optional<std::string>("also_output") : std::nullopt);
               const long long ms =
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                       .count();
               if (!result) {
                   logger()->error("Exécution de l'agent {}: {} ({})", ag->id, result.error().message,
                                   result.error().detail);
                   // The runner refuses a top-level run while the session is busy (a recording, or a
                   // run that took the token after the check above): the caller may try again.
                   const Error& e = result.error();
                   const bool busy = e.kind == ErrorKind::conflict;
                   // The model's service down, a key missing or refused: the cause is the answer, in
                   // French; only an unforeseen failure stays "Erreur interne".
                   int status = busy ? 409 : 500;
                   std::string error = busy ? "Un traitement est déjà en cours" : "Erreur interne";
                   if (!busy && !e.message.empty()) {
                       if (e.kind == ErrorKind::invalid_input && is_api_key_missing(e)) {
                           status = 400;
                           error = e.message;
                       } else if (e.kind == ErrorKind::cancelled) {
                           // The run's own time bound ended it ("Agent timeout après 40s").
                           error = e.message;
                       } else if (e.kind == ErrorKind::network || e.kind == ErrorKind::timeout ||
                                  e.kind == ErrorKind::http_status || e.kind == ErrorKind::unavailable) {
                           status = 503;
                           error = "Service du modèle indisponible — " + utf8_truncate(e.message, 200);
                       }
                   }
                   Json out = {{"ok", false}, {"error", error}};
                   if (via_mcp) out["metadata"] = {{"status", "error"}};
                   return Response::json(out, status);
               }
               UsageEvent ev;
               ev.metric_type = "agent_execution";
               ev.duration_ms = ms;
               UsageAgent who;
               who.agent_id = ag->id;
               who.agent_source = ag->source.empty() ? "user" : ag->source;
               if (ag->source == "library") who.agent_name = ag->name;
               who.agent_category = ag->category;
               who.orchestrator = ag->is_orchestrator;
               who.voice = ag->requires_voice;
               who.llm_tier = ag->llm_tier;
               ev.agent = who;
               if (via_mcp) ev.metadata = {{"via_mcp", true}};
               track_usage(ev);
               Json out = {{"ok", true}, {"result", *result}, {"agent_name", ag->name}};
               if (via_mcp)
                   out["metadata"] = {{"duration_ms", ms}, {"status", "completed"}, {"also_output", also_output}};
               return Response::json(out);
           }),
           rate_limited(AGENT_RUN_LIMIT));
}

}  // namespace orbelo::api
