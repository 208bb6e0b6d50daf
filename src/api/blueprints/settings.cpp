#include "api/blueprints/settings.hpp"

#include <algorithm>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/config_transfer.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/settings.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/session/history.hpp"
#include "core/session/hotkeys_pool.hpp"
#include "core/session/shell.hpp"
#include "platform/platform.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.settings"); }

bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xFF); }

std::string element_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

Json providers_json() {
    Json out = Json::array();
    for (const auto& p : get_available_providers())
        out.push_back({{"id", p.id}, {"name", p.name}, {"available", p.available}});
    return out;
}

Json orchestrator_json(const OrchestratorSettings& o) {
    return {{"provider", o.provider}, {"model", o.model ? Json(*o.model) : Json(nullptr)}, {"enabled", o.enabled}};
}

// The sections and fields PUT /api/settings applies; anything else in a body is left alone.
const std::vector<std::pair<const char*, std::vector<const char*>>>& applied_settings() {
    static const std::vector<std::pair<const char*, std::vector<const char*>>> table = {
        {"audio", {"max_recording_seconds"}},    {"models", {"stt", "llm"}},
        {"permissions", {"allow_screenshots"}},  {"keyboard", {"layout"}},
        {"system_hotkeys", {"enter_to_finish"}},
    };
    return table;
}

// The keys of a body that the route does not apply, as "section" or "section.field".
Json ignored_settings(const Json& body) {
    Json out = Json::array();
    for (const auto& [key, value] : body.items()) {
        const auto& table = applied_settings();
        auto known = std::find_if(table.begin(), table.end(), [&](const auto& e) { return key == e.first; });
        if (known == table.end()) {
            out.push_back(key);
            continue;
        }
        if (!value.is_object()) continue;
        for (const auto& [field, unused] : value.items()) {
            (void)unused;
            const auto& fields = known->second;
            if (std::none_of(fields.begin(), fields.end(), [&](const char* f) { return field == f; }))
                out.push_back(key + "." + field);
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> normalize_vocabulary(const Json& words) {
    std::vector<std::string> out;
    if (!words.is_array()) return out;
    for (const Json& w : words) {
        std::string text = trim(element_text(w));
        std::string piece;
        auto flush = [&] {
            if (piece.empty()) return;
            bool letter = false;
            for (char32_t c : utf8_code_points(piece, U'\uFFFD')) letter = letter || is_letter(c);
            if (letter) out.push_back(utf8_truncate(piece, VOCAB_WORD_MAX_CHARS));
            piece.clear();
        };
        for (char c : text) {
            if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
                flush();
            else
                piece += c;
        }
        flush();
    }
    return out;
}

std::vector<std::string> factory_reset_names(bool preserve_memory) {
    std::vector<std::string> names = {"profiles.yaml", "agents.yaml", "hotkeys.yaml",
                                      "settings.yaml", ".env",        "history.jsonl"};
    if (!preserve_memory) names.push_back("memory.jsonl");
    return names;
}

void register_settings_routes(App& app) {
    ApiServices sv = api_services();
    auto hosted_cfg = app.config().backend_configured;
    auto hosted = [hosted_cfg] { return hosted_cfg && hosted_cfg(); };
    Router& r = app.router();
    App* a = &app;

    r.get("/settings", [a](Request&) { return render_page(*a, "settings"); });

    r.get("/api/settings", [sv](Request&) { return Response::json(sv.settings().get_all()); });

    r.put("/api/settings", json_guarded([sv](Request& req) {
              Json body = object_body(req);
              if (body.is_null() || body.empty()) return fail_json("No data", 400);
              SettingsManager& s = sv.settings();
              auto section = [&](const char* key) -> const Json* {
                  if (!body.contains(key) || body[key].is_null()) return nullptr;
                  if (!body[key].is_object()) throw HttpError(400, INVALID_FIELD_MESSAGE);
                  return &body[key];
              };
              auto opt = [](const Json& o, const char* key) -> SettingValue {
                  if (!o.contains(key)) return std::nullopt;
                  return o[key];
              };
              // Every value is checked before any section is applied.
              const Json* models = section("models");
              if (models)
                  for (const char* key : {"stt", "llm"})
                      if (auto id = text_field(*models, key))
                          if (auto e = check_model_id(*id)) return fail_json(*e, 400);
              if (const Json* audio = section("audio")) s.update_audio(opt(*audio, "max_recording_seconds"));
              if (models) s.update_models(text_field(*models, "stt"), text_field(*models, "llm"));
              if (const Json* perms = section("permissions")) s.update_permissions(opt(*perms, "allow_screenshots"));
              if (const Json* kb = section("keyboard")) s.update_keyboard(opt(*kb, "layout"));
              if (const Json* sh = section("system_hotkeys")) {
                  if (sh->contains("enter_to_finish") && !(*sh)["enter_to_finish"].is_null()) {
                      s.set_enter_to_finish((*sh)["enter_to_finish"]);
                      sv.control.refresh_enter_to_finish();
                  }
              }
              if (auto unsaved = s.save_failure()) return fail_json(unsaved->message, 500);
              // What this route does not change is named, so that a caller never takes it for applied.
              Json answer = {{"settings", s.get_all()}};
              if (Json ignored = ignored_settings(body); !ignored.empty()) answer["ignored"] = std::move(ignored);
              return ok_json(std::move(answer));
          }));

    r.get("/api/settings/keyboard-detected", [sv](Request&) {
        KeyboardLayoutInfo detected = sv.detect_layout();
        std::string override_layout = sv.settings().keyboard().layout;
        std::string family = override_layout != "auto" ? override_layout
                             : detected.family.empty() ? "qwerty"
                                                       : detected.family;
        return Response::json(
            {{"detected", {{"id", detected.id}, {"name", detected.name}, {"family", detected.family}}},
             {"override", override_layout},
             {"effective_family", family}});
    });

    r.get("/api/settings/screenshot-permission", [sv](Request&) {
        bool allowed = sv.settings().permissions().allow_screenshots;
        // Only macOS gates screen capture behind a system permission.
        const bool mac = std::string(platform::system_name()) == "darwin";
        return Response::json({{"allowed", allowed},
                               {"platform", platform::system_name()},
                               {"os_permission", mac && allowed ? shell().check_screen_recording_permission() : true},
                               {"needs_os_permission", mac}});
    });

    r.post("/api/settings/request-screen-recording", [](Request&) {
        if (std::string(platform::system_name()) != "darwin")
            return ok_json({{"message", "Not needed on this platform"}});
        if (!shell().request_screen_recording_permission()) return fail_json("Failed to request permission", 500);
        return ok_json();
    });

    r.post("/api/settings/mark-setup", [sv](Request&) {
        sv.settings().set_setup_completed(true);
        if (auto unsaved = sv.settings().save_failure()) return fail_json(unsaved->message, 500);
        return ok_json();
    });

    r.get("/api/settings/api-keys", [sv](Request&) { return Response::json(sv.keys().get_all_status().to_json()); });

    auto managed = [hosted](const APIProvider& p) { return hosted() && p.builtin && p.category == "llm"; };

    r.put("/api/settings/api-keys/<provider_id>", json_guarded([sv, managed](Request& req) {
              ApiKeyManager& keys = sv.keys();
              auto provider = keys.get_provider(req.param("provider_id"));
              if (!provider) return fail_json("Provider inconnu", 404);
              if (managed(*provider)) return fail_json("Clé gérée par Orbelo", 403);
              Json body = object_body(req);
              auto key = text_field(body, "api_key");
              if (!key) return fail_json("api_key requis", 400);
              std::string trimmed = trim(*key);
              if (trimmed.empty()) return fail_json("Clé vide", 400);
              if (auto why = check_env_value(trimmed); !why.empty()) return fail_json(why, 400);
              bool test = true;
              const char* flag = has_field(body, "test") && !body["test"].is_null()               ? "test"
                                 : has_field(body, "test_first") && !body["test_first"].is_null() ? "test_first"
                                                                                                  : nullptr;
              if (flag) {
                  if (!body[flag].is_boolean()) throw HttpError(400, INVALID_FIELD_MESSAGE);
                  test = body[flag].get<bool>();
              }
              if (test) {
                  KeyTestResult result = keys.test_api_key(provider->id, trimmed);
                  if (!result.ok) return fail_json("Test échoué: " + result.message, 400);
              }
              if (auto saved = keys.save_api_key(provider->id, trimmed); !saved) {
                  logger()->error("Sauvegarde de la clé {}: {}", provider->id, saved.error().detail);
                  return fail_json("Erreur de sauvegarde", 500);
              }
              return ok_json({{"message", "Clé sauvegardée"}});
          }));

    r.del("/api/settings/api-keys/<provider_id>", [sv, managed](Request& req) {
        ApiKeyManager& keys = sv.keys();
        auto provider = keys.get_provider(req.param("provider_id"));
        if (!provider) return fail_json("Provider inconnu", 404);
        if (managed(*provider)) return fail_json("Clé gérée par Orbelo", 403);
        if (auto done = keys.delete_api_key(provider->id); !done) return fail_json("Erreur de suppression", 500);
        return ok_json({{"message", "Clé supprimée"}});
    });

    r.post("/api/settings/api-keys/<provider_id>/test", json_guarded([sv](Request& req) {
               ApiKeyManager& keys = sv.keys();
               auto provider = keys.get_provider(req.param("provider_id"));
               if (!provider) return fail_json("Provider inconnu", 404);
               Json body = object_body(req);
               auto key = text_field(body, "api_key");
               if (key && trim(*key).empty()) key.reset();
               KeyTestResult result = keys.test_api_key(provider->id, key ? std::optional(trim(*key)) : std::nullopt);
               return Response::json({{"ok", result.ok}, {"message", result.message}});
           }));

    r.post("/api/settings/api-providers", json_guarded([sv](Request& req) {
               Json body = object_body(req);
               if (body.is_null() || body.empty()) return fail_json("Données requises", 400);
               std::string name = trim(text_field(body, "name").value_or(""));
               std::string env_var = trim(text_field(body, "env_var").value_or(""));
               if (name.empty() || env_var.empty()) return fail_json("name et env_var requis", 400);
               std::string category = text_field(body, "category").value_or("other");
               if (category != "llm" && category != "stt" && category != "other")
                   return fail_json("Catégorie invalide (llm, stt ou other)", 400);
               auto added =
                   sv.keys().add_custom_provider(name, env_var, text_field(body, "description").value_or(""), category);
               if (!added) return fail_json(added.error().message, 400);
               return ok_json({{"provider", added->to_json()}});
           }));

    r.put("/api/settings/api-providers/<provider_id>", json_guarded([sv](Request& req) {
              ApiKeyManager& keys = sv.keys();
              auto provider = keys.get_provider(req.param("provider_id"));
              if (!provider) return fail_json("Provider inconnu", 404);
              if (provider->builtin) return fail_json("Impossible de modifier un provider builtin", 400);
              Json body = object_body(req);
              if (body.is_null() || body.empty()) return fail_json("Données requises", 400);
              Json fields = Json::object();
              for (const char* k : {"name", "env_var", "description", "category"})
                  if (auto v = text_field(body, k)) fields[k] = *v;
              if (fields.contains("category")) {
                  std::string c = fields["category"];
                  if (c != "llm" && c != "stt" && c != "other")
                      return fail_json("Catégorie invalide (llm, stt ou other)", 400);
              }
              auto updated = keys.update_custom_provider(provider->id, fields);
              if (!updated) {
                  if (updated.error().kind == ErrorKind::invalid_input || updated.error().kind == ErrorKind::conflict)
                      return fail_json(updated.error().message, 400);
                  return fail_json("Erreur mise à jour", 500);
              }
              return ok_json({{"provider", updated->to_json()}});
          }));

    r.del("/api/settings/api-providers/<provider_id>", [sv](Request& req) {
        ApiKeyManager& keys = sv.keys();
        auto provider = keys.get_provider(req.param("provider_id"));
        if (!provider) return fail_json("Provider inconnu", 404);
        if (provider->builtin) return fail_json("Impossible de supprimer un provider builtin", 400);
        (void)keys.delete_api_key(provider->id);
        if (!keys.delete_custom_provider(provider->id)) return fail_json("Erreur suppression", 500);
        return ok_json({{"message", "Provider supprimé"}});
    });

    r.get("/api/settings/env-vars", [sv](Request&) {
        ApiKeyManager& keys = sv.keys();
        Json out = Json::array();
        for (const auto& p : keys.get_all_providers()) {
            auto value = keys.env(p.env_var);
            out.push_back({{"env_var", p.env_var}, {"name", p.name}, {"configured", value && value->size() > 10}});
        }
        return Response::json(out);
    });

    r.post("/api/settings/reset", json_guarded([sv](Request& req) {
               Json body = json_body(req);
               bool preserve = true;
               if (body.is_object() && body.contains("preserve_memory") && !body["preserve_memory"].is_null()) {
                   if (!body["preserve_memory"].is_boolean()) throw HttpError(400, INVALID_FIELD_MESSAGE);
                   preserve = body["preserve_memory"].get<bool>();
               }
               try {
                   std::vector<std::string> deleted;
                   ApiKeyManager& keys = sv.keys();
                   const std::vector<Agent> before = sv.agents().list_agents();
                   for (const auto& name : factory_reset_names(preserve)) {
                       if (name == ".env") {
                           // The key store's own file, so that its memory forgets the keys too.
                           auto gone = keys.forget_env_file();
                           if (!gone) throw std::runtime_error(gone.error().detail);
                           std::error_code ec;
                           bool other = keys.env_file() != sv.data_dir / name && fs::exists(sv.data_dir / name, ec);
                           if (other) fs::remove(sv.data_dir / name);
                           if (*gone || other) deleted.push_back(name);
                           continue;
                       }
                       fs::path target = sv.data_dir / name;
                       std::error_code ec;
                       if (!fs::exists(fs::symlink_status(target, ec))) continue;
                       if (fs::is_directory(fs::symlink_status(target, ec)))
                           fs::remove_all(target);
                       else
                           fs::remove(target);
                       deleted.push_back(name);
                   }
                   try {
                       sv.agents().reload();
                   } catch (const std::exception& e) {
                       logger()->debug("Could not reinstall starter pack: {}", e.what());
                   }
                   try {
                       sv.settings().reload();
                   } catch (const std::exception& e) {
                       logger()->debug("Could not reload settings: {}", e.what());
                   }
                   // What memory still holds would otherwise write the deleted files back.
                   sv.history().reload();
                   sv.pool().reload();
                   sv.control.reregister_hotkeys(before, sv.agents().list_agents());
                   std::string message = "Aucun fichier trouvé";
                   if (!deleted.empty()) {
                       message = "Supprimé: ";
                       for (std::size_t i = 0; i < deleted.size(); ++i) message += (i ? ", " : "") + deleted[i];
                   }
                   return ok_json({{"message", message}, {"deleted", deleted}});
               } catch (const std::exception& e) {
                   logger()->error("Failed to reset data: {}", e.what());
                   return fail_json("Settings error", 500);
               }
           }));

    r.post("/api/settings/open-data-folder", [sv](Request&) {
        auto opened = sv.control.open_folder(sv.data_dir);
        if (!opened) {
            logger()->error("Failed to open data folder: {}", opened.error().message);
            return fail_json("Settings error", 500);
        }
        return ok_json();
    });

    r.get("/api/orchestrator/providers", [](Request&) { return Response::json(providers_json()); });

    r.get("/api/orchestrator/settings",
          [sv](Request&) { return Response::json(orchestrator_json(sv.settings().orchestrator())); });

    r.put("/api/orchestrator/settings", json_guarded([sv](Request& req) {
              Json body = object_body(req);
              if (body.is_null() || body.empty()) return fail_json("No data", 400);
              SettingValue provider, model, enabled;
              if (auto p = text_field(body, "provider")) {
                  Json known = providers_json();
                  bool found = false;
                  std::string list;
                  for (const auto& k : known) {
                      found = found || k["id"] == *p;
                      list += (list.empty() ? "'" : ", '") + k["id"].get<std::string>() + "'";
                  }
                  if (!found) return fail_json("Provider inconnu: " + *p + ". Disponibles: [" + list + "]", 400);
                  provider = Json(*p);
              }
              if (body.contains("model")) {
                  if (!body["model"].is_null() && !body["model"].is_string())
                      throw HttpError(400, INVALID_FIELD_MESSAGE);
                  if (body["model"].is_string())
                      if (auto e = check_model_id(body["model"].get<std::string>())) return fail_json(*e, 400);
                  model = body["model"];
              }
              if (body.contains("enabled") && !body["enabled"].is_null()) {
                  if (!body["enabled"].is_boolean()) throw HttpError(400, INVALID_FIELD_MESSAGE);
                  enabled = body["enabled"];
              }
              SettingsManager& s = sv.settings();
              s.update_orchestrator(provider, model, enabled);
              if (auto unsaved = s.save_failure()) return fail_json(unsaved->message, 500);
              return ok_json({{"settings", orchestrator_json(s.orchestrator())}});
          }));

    r.get("/api/orchestrator/status", [sv](Request&) {
        OrchestratorSettings o = sv.settings().orchestrator();
        Json providers = providers_json();
        bool available = false;
        for (const auto& p : providers)
            if (p["id"] == o.provider) available = p["available"].get<bool>();
        return Response::json({{"enabled", o.enabled},
                               {"provider", o.provider},
                               {"provider_available", available},
                               {"model", o.model ? Json(*o.model) : Json(nullptr)},
                               {"providers", providers}});
    });

    r.get("/api/settings/vocabulary", [sv](Request&) {
        return Response::json({{"words", sv.settings().stt().custom_vocabulary}, {"max_words", VOCAB_LIMIT_LOCAL}});
    });

    r.put("/api/settings/vocabulary", json_guarded([sv](Request& req) {
              Json body = json_body(req);
              Json words = body.is_object() && body.contains("words") ? body["words"] : Json::array();
              if (!words.is_array()) return fail_json("Format invalide", 400);
              auto list = normalize_vocabulary(words);
              if (list.size() > VOCAB_LIMIT_LOCAL)
                  return fail_json("Limite atteinte (" + std::to_string(list.size()) + "/" +
                                       std::to_string(VOCAB_LIMIT_LOCAL) + " mots)",
                                   403);
              sv.settings().update_stt(list);
              if (auto unsaved = sv.settings().save_failure()) return fail_json(unsaved->message, 500);
              return ok_json({{"words", list}});
          }));

    register_config_transfer_routes(app);
}

}  // namespace orbelo::api
