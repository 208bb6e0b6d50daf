#include "api/blueprints/dashboard.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "agents/store/agent_manager.hpp"
#include "api/blueprints/app_services.hpp"
#include "api/blueprints/capsule_routes.hpp"
#include "api/blueprints/pages.hpp"
#include "api/blueprints/route_helpers.hpp"
#include "api/responses.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "base/store_problems.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/settings.hpp"
#include "core/session/history.hpp"
#include "core/session/log_ring.hpp"
#include "core/session/session_state.hpp"
#include "update/updater.hpp"
#include "platform/platform.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api.control"); }

const char* agent_icon(const std::string& id) {
    if (id == "transcription") return "🎤";
    if (id == "traduction-fr-en") return "🌍";
    if (id == "ghostwriter") return "✍️";
    if (id == "email") return "📧";
    if (id == "correction") return "✏️";
    if (id == "question") return "❓";
    return "🤖";
}

// Runs `step` on a thread of its own after `delay`, so that the answer leaves first.
void after_answer(const char* name, std::chrono::milliseconds delay, std::function<void()> step) {
    start_detached(name, [delay, step = std::move(step)] {
        std::this_thread::sleep_for(delay);
        step();
    });
}

// The name of the agent that made a history entry: the agent whose id is the entry's mode (an
// agent's run is kept under its id, which may also be a built-in mode's name), else the agent
// whose key runs that built-in mode; empty when no such agent exists now.
std::string history_agent_name(const ApiServices& sv, const std::string& mode) {
    if (mode.empty()) return {};
    AgentManager& agents = sv.agents();
    if (auto agent = agents.get_agent(mode)) return agent->name;
    if (auto id = sv.control.recording_agent(mode))
        if (auto agent = agents.get_agent(*id)) return agent->name;
    return {};
}

std::mutex g_apply_mutex;
std::atomic<bool> g_package_applying{false};

const char* const APPLY_RUNNING = "Mise a jour deja en cours";

bool apply_running(update::Updater& up) {
    if (g_package_applying.load()) return true;
    const Json status = up.source_update_status();
    return status.is_object() && status.value("running", false);
}

}  // namespace

Json shortcut_overview() {
    ApiServices sv = api_services();
    // The keys as they are bound (registration of the utility keys), not fixed examples.
    const SystemHotkeySettings keys = sv.settings().system_hotkeys();
    auto label = [](const std::string& key) {
        return key.empty() ? std::string("non assigné") : format_hotkey_label(key);
    };
    Json utilities = Json::array();
    utilities.push_back({{"id", "repeat"},
                         {"hotkey", keys.repeat},
                         {"label", label(keys.repeat)},
                         {"name", "Répéter dernière action"},
                         {"icon", "🔁"},
                         {"type", "utility"},
                         {"enabled", !keys.repeat.empty()},
                         {"use_count", 0},
                         {"last_used", nullptr}});
    const bool history_bound = !keys.history.empty() && keys.history_output_mode == "paste";
    Json history = {
        {"id", "history"},     {"hotkey", keys.history}, {"label", label(keys.history)}, {"name", "Historique récent"},
        {"icon", "📜"},         {"type", "utility"},      {"enabled", history_bound},     {"use_count", 0},
        {"last_used", nullptr}};
    if (!keys.history.empty() && !history_bound)
        history["note"] = "le dernier résultat reste dans le presse-papier (réglable dans Raccourcis)";
    utilities.push_back(history);
    Json system = Json::array();
    system.push_back({{"id", "cancel"},
                      {"hotkey", keys.escape},
                      {"label", keys.escape == "escape" ? std::string("Échap") : label(keys.escape)},
                      {"name", "Annuler action"},
                      {"icon", "⏹️"},
                      {"type", "system"},
                      {"enabled", true}});
    system.push_back({{"id", "quit"},
                      {"hotkey", "escape x2"},
                      {"label", "Échap x2"},
                      // Double Escape relaunches the program (its emergency stop), it does not quit.
                      {"name", "Relancer l'app"},
                      {"icon", "🔄"},
                      {"type", "system"},
                      {"enabled", true}});
    auto entries = sv.history().entries();
    Json agents = Json::array();
    for (const auto& a : sv.agents().list_agents()) {
        int count = 0;
        std::string last;
        for (const auto& e : entries)
            if (e.mode == a.id) {
                ++count;
                if (e.timestamp > last) last = e.timestamp;
            }
        agents.push_back({{"id", a.id},
                          {"hotkey", a.hotkey},
                          {"name", a.name},
                          {"icon", agent_icon(a.id)},
                          {"type", "agent"},
                          {"enabled", a.enabled},
                          {"use_count", count},
                          {"last_used", last.empty() ? Json(nullptr) : Json(last)}});
    }
    return {{"builtin", Json::array()}, {"utilities", utilities}, {"system", system}, {"agents", agents}};
}

void register_dashboard_routes(App& app) {
    ApiServices sv = api_services();
    Router& r = app.router();

    r.get("/", [](Request&) { return Response::redirect("/v3/agents"); });

    r.get("/api/logs", [](Request& req) {
        int limit = LOGS_DEFAULT_LIMIT;
        if (auto text = req.query("limit")) {
            std::string t = trim(*text);
            bool digits = !t.empty() && t.size() <= 9 &&
                          t.find_first_not_of("0123456789", t[0] == '-' ? 1 : 0) == std::string::npos && t != "-";
            if (!digits) return fail_json("limit doit être un nombre entier", 400);
            limit = std::stoi(t);
        }
        Json out = Json::array();
        if (limit <= 0) return Response::json(out);
        for (const auto& line : get_recent_logs(static_cast<std::size_t>(std::min(limit, LOGS_MAX_LIMIT))))
            out.push_back({{"time", line.time}, {"stream", line.stream}, {"message", line.message}});
        return Response::json(out);
    });

    r.get("/api/status", [sv](Request&) {
        SessionState& s = sv.session();
        update::Updater& up = sv.updater();
        const std::optional<std::string> last = sv.history().last_timestamp();
        auto [active, total] = sv.connector_counts();
        const update::UpdateSummary summary = up.update_summary();
        // The first status after start (and once a day) fills the update cache in the background.
        if (!summary.fresh) up.start_background_check();
        // The tray and every open page poll this route: its answer is written as text, member
        // by member, as the JSON serialiser writes the object (strings and the update's
        // progress through it), without building the object first.
        std::string body;
        body.reserve(256);
        auto key = [&body](const char* name) {
            body += body.empty() ? "{\"" : ",\"";
            body += name;
            body += "\":";
        };
        auto flag = [&](const char* name, bool value) {
            key(name);
            body += value ? "true" : "false";
        };
        // Printable ASCII without a quote or a backslash is written as it stands, as the
        // serialiser would; anything else goes through it.
        auto text = [&](const char* name, const std::string* value) {
            key(name);
            if (!value) {
                body += "null";
                return;
            }
            const bool plain = std::all_of(value->begin(), value->end(), [](char c) {
                const auto u = static_cast<unsigned char>(c);
                return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
            });
            if (!plain) {
                body += dump_json(Json(*value), -1);
                return;
            }
            body += '"';
            body += *value;
            body += '"';
        };
        const auto [paused, popup_pending] = s.paused_and_popup();
        flag("paused", paused);
        flag("recording", s.is_recording());
        flag("processing", s.processing());
        const std::string version = up.current_version();
        text("version", &version);
        text("last_action", last ? &*last : nullptr);
        key("mcps");
        body += "{\"active\":";
        body += std::to_string(active);
        body += ",\"total\":";
        body += std::to_string(total);
        body += '}';
        flag("update_available", summary.available);
        text("update_version", summary.version ? &*summary.version : nullptr);
        flag("popup_pending", popup_pending);
        // A development update's progress: {running, success, message}.
        key("update_apply");
        const Json apply = up.source_update_status();
        body += apply.is_null() ? std::string("null") : dump_json(apply, -1);
        body += "}\n";
        return Response::text(std::move(body), 200, "application/json");
    });

    r.get("/api/history", [sv](Request&) {
        auto entries = sv.history().get_last(HISTORY_ROUTE_LIMIT);
        Json out = Json::array();
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            Json entry = it->to_json();
            const std::string name = history_agent_name(sv, it->mode);
            if (!name.empty()) entry["agent_name"] = name;
            out.push_back(std::move(entry));
        }
        return Response::json(out);
    });

    r.get("/api/shortcuts", [](Request&) { return Response::json(shortcut_overview()); });

    r.get("/api/stats", [sv](Request&) {
        History& h = sv.history();
        Json stats = h.get_stats().to_json();
        stats["periods"] = h.get_stats_by_periods().to_json();
        return Response::json(stats);
    });

    r.post("/api/pause", [sv](Request&) {
        sv.control.toggle_pause();
        return ok_json({{"paused", sv.session().is_paused()}});
    });

    r.post("/api/quit", [sv](Request&) {
        after_answer("api-quit", CONTROL_EXIT_DELAY, sv.control.quit);
        return ok_json({{"message", "Arrêt en cours..."}});
    });

    r.post("/api/restart", [sv](Request&) {
        after_answer("api-restart", CONTROL_EXIT_DELAY, sv.control.restart);
        return ok_json({{"message", "Redémarrage en cours..."}});
    });

    r.post("/api/kill", [sv](Request&) {
        sv.control.kill();
        // Reached only when no kill is installed.
        return Response::json({{"ok", false}}, 503);
    });

    r.del("/api/history/<entry_id>", [sv](Request& req) {
        auto removed = sv.history().remove(req.param("entry_id"));
        if (!removed)
            return fail_json(removed.error().message.empty() ? std::string("Erreur de sauvegarde de l'historique")
                                                             : removed.error().message,
                             500);
        if (!*removed) return fail_json("Entrée non trouvée", 404);
        return ok_json();
    });
}

void register_system_routes(App& app) {
    ApiServices sv = api_services();
    Router& r = app.router();
    App* a = &app;

    r.get("/help", [a](Request&) { return render_page(*a, "help"); });

    r.get(
        "/api/system-health",
        [sv](Request&) {
            Json checks = Json::array();
            bool mistral = sv.keys().is_configured("mistral");
            checks.push_back({{"id", "mistral_api"},
                              {"name", "Clé API Mistral"},
                              {"ok", mistral},
                              {"message", mistral ? "Configurée" : "Non configurée"},
                              {"fix", "Allez dans Settings > API Keys pour configurer votre clé Mistral."}});
            auto devices = sv.control.input_device_count();
            bool mic = devices && *devices > 0;
            checks.push_back({{"id", "microphone"},
                              {"name", "Microphone"},
                              {"ok", mic},
                              {"message", mic       ? std::string("Accessible")
                                          : devices ? std::string("Aucun périphérique d'entrée détecté")
                                                    : devices.error().message},
                              {"fix",
                               "Vérifiez que votre microphone est branché et autorisé dans Préférences Système > "
                               "Sécurité > Confidentialité > Microphone."}});
            bool access = true;
            try {
                access = sv.control.accessibility_ok();
            } catch (...) {
                access = true;
            }
            checks.push_back(
                {{"id", "accessibility"},
                 {"name", "Permissions accessibilite"},
                 {"ok", access},
                 {"message", access ? "OK" : "Permissions refusees"},
                 {"fix", "Allez dans Reglages > Securite > Confidentialite > Accessibilite et cochez Orbelo."}});
            bool all = true;
            for (const auto& c : checks) all = all && c["ok"].get<bool>();
            return Response::json({{"ok", all}, {"checks", checks}, {"platform", platform::system_name()}});
        },
        rate_limited("10 per minute"));

    r.get(
        "/api/update/check",
        [sv](Request& req) {
            update::Updater& up = sv.updater();
            bool force = req.query("force").value_or("") == "1";
            if (!force)
                if (auto cached = up.get_cached_update_info()) return Response::json(*cached);
            Json info = up.get_update_info();
            up.set_update_cache(info);
            if (force) {
                std::optional<std::string> latest;
                if (info.value("update_available", false) && info["latest_version"].is_string())
                    latest = info["latest_version"].get<std::string>();
                up.mark_manual_check_done(latest);
            }
            return Response::json(info);
        },
        rate_limited("3 per minute"));

    r.get("/api/update/cached-status", [sv](Request&) {
        if (auto banner = sv.updater().get_persistent_update_status()) return Response::json(*banner);
        return Response::json({{"update_available", false}});
    });

    // A second apply while one runs answers 409, before the rate limit would answer 429.
    RouteOptions apply_options = rate_limited("1 per minute");
    apply_options.before_limit = [sv](Request&) -> std::optional<Response> {
        if (!apply_running(sv.updater())) return std::nullopt;
        return Response::json({{"success", false}, {"message", APPLY_RUNNING}}, 409);
    };
    r.post(
        "/api/update/apply",
        [sv](Request&) {
            std::unique_lock lock(g_apply_mutex, std::try_to_lock);
            if (!lock.owns_lock()) return Response::json({{"success", false}, {"message", APPLY_RUNNING}}, 409);
            struct Applying {
                Applying() { g_package_applying = true; }
                ~Applying() { g_package_applying = false; }
            } applying;
            try {
                update::Updater& up = sv.updater();
                if (up.is_development_mode()) {
                    // A pull and a build may take half an hour: they run on their own thread and
                    // the status route shows how far they are.
                    if (auto refusal = up.source_update_refusal())
                        return Response::json({{"success", false}, {"message", *refusal}}, 400);
                    if (!up.start_source_update())
                        return Response::json({{"success", false}, {"message", APPLY_RUNNING}}, 409);
                    return Response::json(
                        {{"success", true},
                         {"message", "Mise à jour lancée : récupération des sources puis compilation…"}});
                }
                auto info = up.get_cached_update_info();
                std::string url =
                    info && (*info)["download_url"].is_string() ? (*info)["download_url"].get<std::string>() : "";
                if (url.empty())
                    return Response::json(
                        {{"success", false},
                         {"message", "URL de telechargement non disponible. Relancez la verification."}},
                        400);
                if (!info->value("package_available", true))
                    return Response::json({{"success", false}, {"message", update::NO_PACKAGE_MESSAGE}}, 400);
                std::optional<std::string> sha;
                if ((*info)["expected_sha256"].is_string()) sha = (*info)["expected_sha256"].get<std::string>();
                auto [ok, message] = sv.install_update(url, sha);
                if (ok && message == "QUIT_FOR_UPDATE") {
                    SessionState& s = sv.session();
                    bool busy = s.is_recording() || s.processing();
                    AppControl control = sv.control;
                    after_answer("update-quit", UPDATE_EXIT_DELAY, [control] {
                        // A recording or agent run finishes first (bounded), then the process ends.
                        (void)control.wait_for_idle(std::chrono::milliseconds(180'000));
                        control.quit_for_update();
                    });
                    return Response::json(
                        {{"success", true},
                         {"action", "quit_for_update"},
                         {"message", busy ? "Enregistrement en cours, mise a jour apres finalisation..."
                                          : "Installation en cours, redemarrage automatique..."}});
                }
                return Response::json({{"success", false}, {"message", message}}, 400);
            } catch (const std::exception& e) {
                logger()->error("Erreur apply_update: {}", e.what());
                return Response::json({{"success", false}, {"message", "Erreur interne"}}, 500);
            }
        },
        apply_options);

    // Files a store could not read and set aside: the home page tells the user.
    r.get("/api/store-problems", [](Request&) {
        Json list = Json::array();
        for (const auto& p : store_problems())
            list.push_back({{"file", p.file}, {"copy", p.copy}, {"message", p.message}});
        return Response::json({{"problems", list}});
    });

    r.get("/api/agent/delegation-status", [sv](Request&) {
        SessionState& s = sv.session();
        bool waiting = s.is_waiting_for_human();
        return Response::json({{"waiting", waiting}, {"question", waiting ? s.get_delegation_question() : ""}});
    });

    r.post("/api/agent/resume", json_guarded([sv](Request& req) {
               Json body = json_body(req);
               std::string text = trim(text_field(body.is_object() ? body : Json::object(), "text").value_or(""));
               SessionState& s = sv.session();
               if (!s.is_waiting_for_human()) return fail_json("Aucun agent en attente", 400);
               s.signal_human_done(text);
               return ok_json();
           }));

    r.get("/api/ui/popup", [sv](Request&) {
        auto popup = sv.session().pop_popup();
        if (!popup) return Response::json({{"pending", false}});
        return Response::json({{"pending", true},
                               {"id", popup->id},
                               {"title", popup->title},
                               {"html", popup->html},
                               {"raw_text", popup->raw_text}});
    });

    register_capsule_routes(app);
}

}  // namespace orbelo::api
