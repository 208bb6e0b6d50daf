#include "api/blueprints/hotkeys.hpp"

#include <set>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/text.hpp"
#include "core/config/settings.hpp"
#include "core/session/hotkey_combo.hpp"
#include "core/session/hotkeys_pool.hpp"

namespace orbelo::api {

namespace {

std::string label_or(const std::string& key, const char* empty) {
    return key.empty() ? empty : format_hotkey_label(key);
}

// Lower-cased and trimmed; refused when it cannot be one combination.
std::string checked_key(const std::string& raw) {
    std::string key = normalize_hotkey(raw);
    if (key.size() > HOTKEY_MAX_CHARS)
        throw HttpError(400, "Raccourci trop long (" + std::to_string(HOTKEY_MAX_CHARS) + " caractères au plus)");
    for (unsigned char c : key)
        if (c < 0x20 || c == 0x7f) throw HttpError(400, "Raccourci invalide");
    if (!key.empty() && !is_valid_hotkey(key)) throw HttpError(400, INVALID_HOTKEY_MESSAGE);
    return key;
}

const Agent* holder_of(const std::vector<Agent>& agents, const std::string& key, bool enabled_only = false) {
    for (const auto& a : agents)
        if (!a.hotkey.empty() && normalize_hotkey(a.hotkey) == key && (!enabled_only || a.enabled)) return &a;
    return nullptr;
}

}  // namespace

void register_hotkeys_routes(App& app) {
    ApiServices sv = api_services();
    Router& r = app.router();
    App* a = &app;
    auto miniapp = [data_dir = app.config().data_dir] { return read_feature_flags(data_dir).miniapp; };

    r.get("/hotkeys", [a](Request&) { return render_page(*a, "hotkeys"); });

    r.get("/api/hotkeys", [sv](Request&) {
        auto agents = sv.agents().list_agents();
        Json out = Json::array();
        for (const auto& e : sv.pool().list_all()) {
            const Agent* h = holder_of(agents, e.key);
            out.push_back({{"key", e.key},
                           {"label", e.label},
                           {"custom", e.custom},
                           {"used", h != nullptr},
                           {"usedBy", h ? Json(h->name) : Json(nullptr)}});
        }
        return Response::json(out);
    });

    r.post("/api/hotkeys", json_guarded([sv](Request& req) {
               Json body = object_body(req);
               auto raw = text_field(body, "key");
               if (!raw) return fail_json("Key required", 400);
               std::string key = checked_key(*raw);
               if (key.empty()) return fail_json("Key required", 400);
               std::string label = trim(text_field(body, "label").value_or(""));
               if (utf8_length(label) > HOTKEY_MAX_CHARS) return fail_json("Libellé trop long", 400);
               // Already in the pool: left as it is (an entry an agent holds stays allowed).
               if (sv.pool().get_entry(key)) return ok_json({{"key", key}});
               if (auto refusal = hotkey_refusal(key)) return fail_json(*refusal, 400);
               auto added = sv.pool().add(key, label);
               if (!added) {
                   if (added.error().kind == ErrorKind::invalid_input) return fail_json(added.error().message, 400);
                   return fail_json("Erreur de sauvegarde des raccourcis", 500);
               }
               return ok_json({{"key", key}});
           }));

    r.del("/api/hotkeys/<path:key>", [sv](Request& req) {
        std::string raw = req.param("key");
        for (const auto& agent : sv.agents().list_agents())
            if (!agent.hotkey.empty() &&
                (agent.hotkey == raw || normalize_hotkey(agent.hotkey) == normalize_hotkey(raw)))
                return fail_json("Hotkey utilise par agent \"" + agent.name + "\"", 400);
        auto removed = sv.pool().remove(normalize_hotkey(raw));
        if (!removed) return fail_json("Erreur de sauvegarde des raccourcis", 500);
        if (!*removed) return fail_json("Hotkey not found", 404);
        return ok_json();
    });

    r.get("/api/hotkeys/system", [sv, miniapp](Request&) {
        SystemHotkeySettings s = sv.settings().system_hotkeys();
        Json modes = Json::array();
        modes.push_back({{"value", "clipboard"}, {"label", "Copier dans le presse-papier"}});
        modes.push_back({{"value", "paste"}, {"label", "Coller dans la fenetre active"}});
        Json list = Json::array();
        // `active`: whether the key is bound now (the history key only in paste mode).
        list.push_back({{"id", "repeat"},
                        {"key", s.repeat},
                        {"label", label_or(s.repeat, "Non assigne")},
                        {"description", "Repeter la derniere action"},
                        {"category", "Utilitaire"},
                        {"active", !s.repeat.empty()}});
        list.push_back({{"id", "history"},
                        {"key", s.history},
                        {"label", label_or(s.history, "Non assigne")},
                        {"description", "Dernier resultat"},
                        {"category", "Historique"},
                        {"mode", s.history_output_mode},
                        {"mode_options", modes},
                        {"active", !s.history.empty() && s.history_output_mode == "paste"}});
        list.push_back({{"id", "escape"},
                        {"key", s.escape},
                        {"label", s.escape == "escape" ? std::string("Echap") : format_hotkey_label(s.escape)},
                        {"description", "Annuler action en cours"},
                        {"category", "Controle"}});
        list.push_back({{"id", "escape_x2"},
                        {"key", "escape x2"},
                        {"label", "Echap x2"},
                        {"description", "Relancer l'application"},
                        {"category", "Controle"},
                        {"editable", false}});
        bool with_router = false;
        try {
            with_router = miniapp();
        } catch (...) {
        }
        if (with_router)
            list.push_back({{"id", "project_router"},
                            {"key", s.project_router},
                            {"label", label_or(s.project_router, "Non assigne")},
                            {"description", "Voix -> lancer un projet (selon ses mots-cles)"},
                            {"category", "Projets"}});
        return Response::json({{"hotkeys", list}});
    });

    r.put("/api/hotkeys/system", json_guarded([sv](Request& req) {
              Json body = object_body(req);
              if (!body.is_object()) return fail_json("JSON body required", 400);
              auto id = text_field(body, "id");
              if (!id || id->empty()) return fail_json("id required", 400);
              if (*id == "escape_x2") return fail_json("Ce raccourci n'est pas modifiable", 400);
              std::optional<std::string> key;
              if (has_field(body, "key") && !body["key"].is_null()) {
                  const Json& k = body["key"];
                  std::string text = k.is_string() ? k.get<std::string>() : k.dump();
                  std::string normal = checked_key(text);
                  if (!normal.empty()) key = normal;
              }
              std::optional<std::string> mode;
              if (has_field(body, "mode") && !body["mode"].is_null()) {
                  if (*id != "history") return fail_json("Le mode est reserve au raccourci 'history'", 400);
                  std::string m = body["mode"].is_string() ? body["mode"].get<std::string>() : body["mode"].dump();
                  if (m != "clipboard" && m != "paste")
                      return fail_json("Mode invalide (valeurs: ['clipboard', 'paste'])", 400);
                  mode = m;
              }
              if (!key && !mode) return fail_json("key ou mode requis", 400);
              static const std::set<std::string> known = {"repeat", "history", "escape", "project_router"};
              if (!known.count(*id)) return fail_json("ID de raccourci invalide", 400);
              // Escape may stay the cancel key; any other combination is taken from every other
              // program once bound.
              if (key)
                  if (auto refusal = hotkey_refusal(*key, *id == "escape")) return fail_json(*refusal, 400);
              sv.settings().update_system_hotkey(*id, key, mode);
              if (auto unsaved = sv.settings().save_failure()) return fail_json(unsaved->message, 500);
              return ok_json({{"message", key ? "Raccourci modifie. Redemarrez l'application pour appliquer."
                                              : "Mode mis a jour."}});
          }));

    r.get("/api/hotkeys/layout-map", [sv](Request&) {
        std::string override_layout = sv.settings().keyboard().layout;
        if (override_layout != "auto") {
            std::string upper;
            for (char c : override_layout) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            Json map = Json::object();
            for (const auto& [code, ch] : get_static_layout_map(override_layout)) map[code] = ch;
            return Response::json({{"layout", {{"id", "override"}, {"name", upper}, {"family", override_layout}}},
                                   {"map", map},
                                   {"source", "override"}});
        }
        KeyboardLayoutInfo info = sv.detect_layout();
        Json map = Json::object();
        for (const auto& [code, ch] : sv.live_layout_map())
            if (!ch.empty()) map[code] = ch;
        return Response::json({{"layout", {{"id", info.id}, {"name", info.name}, {"family", info.family}}},
                               {"map", map},
                               {"source", "auto"}});
    });

    r.post("/api/hotkeys/pause", [sv](Request&) {
        sv.control.pause_listening(HOTKEY_CAPTURE_PAUSE_S);
        return ok_json();
    });
    r.post("/api/hotkeys/resume", [sv](Request&) {
        sv.control.resume_listening();
        return ok_json();
    });

    r.get("/api/hotkeys/status", [sv](Request&) {
        auto used = sv.agents().get_used_hotkeys();
        std::set<std::string> used_set;
        for (const auto& k : used) used_set.insert(normalize_hotkey(k));
        auto keys = sv.pool().get_keys();
        Json available = Json::array();
        for (const auto& k : keys)
            if (!used_set.count(k)) available.push_back(k);
        return Response::json({{"total", keys.size()}, {"used", used_set}, {"available", available}});
    });

    r.get("/api/hotkeys/all", [sv](Request&) {
        auto agents = sv.agents().list_agents();
        Json used = Json::array();
        for (const auto& ag : agents)
            if (ag.enabled && !ag.hotkey.empty())
                used.push_back({{"key", ag.hotkey},
                                {"label", format_hotkey_label(ag.hotkey)},
                                {"name", ag.name},
                                {"type", "agent"},
                                {"id", ag.id}});
        Json available = Json::array();
        for (const auto& e : sv.pool().list_all())
            if (!holder_of(agents, e.key, true))
                available.push_back({{"key", e.key}, {"label", e.label}, {"custom", e.custom}});
        return Response::json({{"used", used}, {"available", available}});
    });

    r.post("/api/hotkeys/reassign", json_guarded([sv](Request& req) {
               Json body = object_body(req);
               if (!body.is_object()) return fail_json("JSON body required", 400);
               std::string type = text_field(body, "type").value_or("");
               if (type != "agent" && type != "profile") return fail_json("Type must be \"agent\"", 400);
               auto id = text_field(body, "id");
               if (!id || id->empty()) return fail_json("ID required", 400);
               std::string key = checked_key(text_field(body, "new_key").value_or(""));
               AgentManager& agents = sv.agents();
               if (!key.empty()) {
                   // A pool combination stays allowed (an agent may hold it already); a new one must be
                   // a combination that can be bound.
                   if (!sv.pool().get_entry(key))
                       if (auto refusal = hotkey_refusal(key)) return fail_json(*refusal, 400);
                   auto list = agents.list_agents();
                   for (const auto& ag : list)
                       if (ag.id != *id && !ag.hotkey.empty() && normalize_hotkey(ag.hotkey) == key)
                           return fail_json("Hotkey deja utilise par agent \"" + ag.name + "\"", 400);
                   if (!sv.pool().get_entry(key)) (void)sv.pool().add(key, format_hotkey_label(key));
               }
               if (!agents.get_agent(*id)) return fail_json("Agent not found", 404);
               // The store checks the holder again under its lock: two reassignments at once cannot
               // both take the key.
               auto updated = agents.update_agent(*id, {{"hotkey", key}});
               if (!updated) {
                   if (is_hotkey_taken_error(updated.error())) {
                       std::string msg = updated.error().message;
                       auto q = msg.find('"');
                       std::string name = q == std::string::npos ? "" : msg.substr(q + 1, msg.rfind('"') - q - 1);
                       return fail_json("Hotkey deja utilise par agent \"" + name + "\"", 400);
                   }
                   return fail_json(updated.error().message, 400);
               }
               if (!*updated) return fail_json("Agent not found", 404);
               return ok_json({{"new_key", key}});
           }));
}

}  // namespace orbelo::api
