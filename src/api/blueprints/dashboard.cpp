#include "api/blueprints/dashboard.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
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

Response apply_refused_running() { return Response::json({{"success", false}, {"message", APPLY_RUNNING}}, 409); }

// ---- dashboard

Response handle_home(Request&) { return Response::redirect("/v3/agents"); }

Response handle_logs(Request& req) {
    auto limit = parse_logs_limit(req.query("limit"));
    if (!limit) return error_reply(limit.error());
    Json out = Json::array();
    if (*limit <= 0) return Response::json(out);
    for (const auto& line : get_recent_logs(static_cast<std::size_t>(std::min(*limit, LOGS_MAX_LIMIT))))
        out.push_back({{"time", line.time}, {"stream", line.stream}, {"message", line.message}});
    return Response::json(out);
}

// The tray and every open page poll this route: its answer is written as text, member by
// member, as the JSON serialiser writes the object (strings and the update's progress through
// it), without building the object first.
class StatusWriter {
public:
    StatusWriter() { body_.reserve(256); }
    void key(const char* name) {
        body_ += body_.empty() ? "{\"" : ",\"";
        body_ += name;
        body_ += "\":";
    }
    void flag(const char* name, bool value) {
        key(name);
        body_ += value ? "true" : "false";
    }
    // Printable ASCII without a quote or a backslash is written as it stands, as the
    // serialiser would; anything else goes through it.
    void text(const char* name, const std::string* value) {
        key(name);
        if (!value) {
            body_ += "null";
            return;
        }
        const bool plain = std::all_of(value->begin(), value->end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
        });
        if (!plain) {
            body_ += dump_json(Json(*value), -1);
            return;
        }
        body_ += '"';
        body_ += *value;
        body_ += '"';
    }
    void raw(const std::string& text) { body_ += text; }
    std::string finish() {
        body_ += "}\n";
        return std::move(body_);
    }

private:
    std::string body_;
};

Response handle_status(const ApiServices& sv, Request&) {
    SessionState& s = sv.session();
    update::Updater& up = sv.updater();
    const std::optional<std::string> last = sv.history().last_timestamp();
    auto [active, total] = sv.connector_counts();
    const update::UpdateSummary summary = up.update_summary();
    // The first status after start (and once a day) fills the update cache in the background.
    if (!summary.fresh) up.start_background_check();
    StatusWriter w;
    const auto [paused, popup_pending] = s.paused_and_popup();
    w.flag("paused", paused);
    w.flag("recording", s.is_recording());
    w.flag("processing", s.processing());
    const std::string version = up.current_version();
    w.text("version", &version);
    w.text("last_action", last ? &*last : nullptr);
    w.key("mcps");
    w.raw("{\"active\":" + std::to_string(active) + ",\"total\":" + std::to_string(total) + "}");
    w.flag("update_available", summary.available);
    w.text("update_version", summary.version ? &*summary.version : nullptr);
    w.flag("popup_pending", popup_pending);
    // A development update's progress: {running, success, message}.
    w.key("update_apply");
    const Json apply = up.source_update_status();
    w.raw(apply.is_null() ? std::string("null") : dump_json(apply, -1));
    return Response::text(w.finish(), 200, "application/json");
}

Response handle_history(const ApiServices& sv, Request&) {
    auto entries = sv.history().get_last(HISTORY_ROUTE_LIMIT);
    Json out = Json::array();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        Json entry = it->to_json();
        const std::string name = history_agent_name(sv, it->mode);
        if (!name.empty()) entry["agent_name"] = name;
        out.push_back(std::move(entry));
    }
    return Response::json(out);
}

Response handle_shortcuts(Request&) { return Response::json(shortcut_overview()); }

Response handle_stats(const ApiServices& sv, Request&) {
    History& h = sv.history();
    Json stats = h.get_stats().to_json();
    stats["periods"] = h.get_stats_by_periods().to_json();
    return Response::json(stats);
}

Response handle_pause(const ApiServices& sv, Request&) {
    sv.control.toggle_pause();
    return ok_json({{"paused", sv.session().is_paused()}});
}

Response handle_quit(const ApiServices& sv, Request&) {
    after_answer("api-quit", CONTROL_EXIT_DELAY, sv.control.quit);
    return ok_json({{"message", "Arrêt en cours..."}});
}

Response handle_restart(const ApiServices& sv, Request&) {
    after_answer("api-restart", CONTROL_EXIT_DELAY, sv.control.restart);
    return ok_json({{"message", "Redémarrage en cours..."}});
}

Response handle_kill(const ApiServices& sv, Request&) {
    sv.control.kill();
    // Reached only when no kill is installed.
    return Response::json({{"ok", false}}, 503);
}

Response handle_delete_history(const ApiServices& sv, Request& req) {
    auto removed = sv.history().remove(req.param("entry_id"));
    if (!removed) {
        Error e = removed.error();
        if (e.message.empty()) e.message = "Erreur de sauvegarde de l'historique";
        return error_reply(e);
    }
    if (!*removed) return fail_json("Entrée non trouvée", 404);
    return ok_json();
}

// ---- system

Response handle_help(App& app, Request&) { return render_page(app, "help"); }

Response handle_system_health(const ApiServices& sv, Request&) {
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
    checks.push_back({{"id", "accessibility"},
                      {"name", "Permissions accessibilite"},
                      {"ok", access},
                      {"message", access ? "OK" : "Permissions refusees"},
                      {"fix", "Allez dans Reglages > Securite > Confidentialite > Accessibilite et cochez Orbelo."}});
    bool all = true;
    for (const auto& c : checks) all = all && c["ok"].get<bool>();
    return Response::json({{"ok", all}, {"checks", checks}, {"platform", platform::system_name()}});
}

Response handle_update_check(const ApiServices& sv, Request& req) {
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
}

Response handle_update_cached_status(const ApiServices& sv, Request&) {
    if (auto banner = sv.updater().get_persistent_update_status()) return Response::json(*banner);
    return Response::json({{"update_available", false}});
}

// A pull and a build may take half an hour: they run on their own thread and the status
// route shows how far they are.
Response apply_source_update(update::Updater& up) {
    if (auto refusal = up.source_update_refusal())
        return Response::json({{"success", false}, {"message", *refusal}}, 400);
    if (!up.start_source_update()) return apply_refused_running();
    return Response::json(
        {{"success", true}, {"message", "Mise à jour lancée : récupération des sources puis compilation…"}});
}

// The package the last check found: downloaded, checked and installed, then the process
// quits so that the new version starts.
Response apply_package_update(const ApiServices& sv) {
    auto info = sv.updater().get_cached_update_info();
    std::string url = info && (*info)["download_url"].is_string() ? (*info)["download_url"].get<std::string>() : "";
    if (url.empty())
        return Response::json(
            {{"success", false}, {"message", "URL de telechargement non disponible. Relancez la verification."}}, 400);
    if (!info->value("package_available", true))
        return Response::json({{"success", false}, {"message", update::NO_PACKAGE_MESSAGE}}, 400);
    std::optional<std::string> sha;
    if ((*info)["expected_sha256"].is_string()) sha = (*info)["expected_sha256"].get<std::string>();
    auto [ok, message] = sv.install_update(url, sha);
    if (!ok || message != "QUIT_FOR_UPDATE") return Response::json({{"success", false}, {"message", message}}, 400);
    SessionState& s = sv.session();
    bool busy = s.is_recording() || s.processing();
    AppControl control = sv.control;
    after_answer("update-quit", UPDATE_EXIT_DELAY, [control] {
        // A recording or agent run finishes first (bounded), then the process ends.
        (void)control.wait_for_idle(std::chrono::milliseconds(180'000));
        control.quit_for_update();
    });
    return Response::json({{"success", true},
                           {"action", "quit_for_update"},
                           {"message", busy ? "Enregistrement en cours, mise a jour apres finalisation..."
                                            : "Installation en cours, redemarrage automatique..."}});
}

Response handle_update_apply(const ApiServices& sv, Request&) {
    std::unique_lock lock(g_apply_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return apply_refused_running();
    struct Applying {
        Applying() { g_package_applying = true; }
        ~Applying() { g_package_applying = false; }
    } applying;
    try {
        update::Updater& up = sv.updater();
        if (up.is_development_mode()) return apply_source_update(up);
        return apply_package_update(sv);
    } catch (const std::exception& e) {
        logger()->error("Erreur apply_update: {}", e.what());
        return Response::json({{"success", false}, {"message", "Erreur interne"}}, 500);
    }
}

// Files a store could not read and set aside: the home page tells the user.
Response handle_store_problems(Request&) {
    Json list = Json::array();
    for (const auto& p : store_problems()) list.push_back({{"file", p.file}, {"copy", p.copy}, {"message", p.message}});
    return Response::json({{"problems", list}});
}

Response handle_delegation_status(const ApiServices& sv, Request&) {
    SessionState& s = sv.session();
    bool waiting = s.is_waiting_for_human();
    return Response::json({{"waiting", waiting}, {"question", waiting ? s.get_delegation_question() : ""}});
}

Response handle_resume(const ApiServices& sv, Request& req) {
    auto answer = parse_resume(json_body(req));
    if (!answer) return error_reply(answer.error());
    SessionState& s = sv.session();
    if (!s.is_waiting_for_human()) return fail_json("Aucun agent en attente", 400);
    s.signal_human_done(answer->text);
    return ok_json();
}

Response handle_popup(const ApiServices& sv, Request&) {
    auto popup = sv.session().pop_popup();
    if (!popup) return Response::json({{"pending", false}});
    return Response::json({{"pending", true},
                           {"id", popup->id},
                           {"title", popup->title},
                           {"html", popup->html},
                           {"raw_text", popup->raw_text}});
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

Result<int> parse_logs_limit(const std::optional<std::string>& text) {
    if (!text) return LOGS_DEFAULT_LIMIT;
    std::string t = trim(*text);
    bool digits = !t.empty() && t.size() <= 9 &&
                  t.find_first_not_of("0123456789", t[0] == '-' ? 1 : 0) == std::string::npos && t != "-";
    if (!digits) return fail(ErrorKind::invalid_input, "limit doit être un nombre entier");
    return std::stoi(t);
}

Result<ResumeAnswer> parse_resume(const Json& body) {
    // No body, or one that is not an object, resumes with an empty answer.
    ResumeAnswer answer;
    if (!body.is_object()) return answer;
    auto text = body.find("text");
    if (text == body.end() || text->is_null()) return answer;
    if (!text->is_string()) return fail(ErrorKind::invalid_input, INVALID_FIELD_MESSAGE);
    answer.text = trim(text->get<std::string>());
    return answer;
}

void register_dashboard_routes(App& app) {
    ApiServices sv = api_services();
    Router& r = app.router();

    r.get("/", handle_home);
    r.get("/api/logs", handle_logs);
    r.get("/api/status", std::bind_front(handle_status, sv));
    r.get("/api/history", std::bind_front(handle_history, sv));
    r.get("/api/shortcuts", handle_shortcuts);
    r.get("/api/stats", std::bind_front(handle_stats, sv));
    r.post("/api/pause", std::bind_front(handle_pause, sv));
    r.post("/api/quit", std::bind_front(handle_quit, sv));
    r.post("/api/restart", std::bind_front(handle_restart, sv));
    r.post("/api/kill", std::bind_front(handle_kill, sv));
    r.del("/api/history/<entry_id>", std::bind_front(handle_delete_history, sv));
}

void register_system_routes(App& app) {
    ApiServices sv = api_services();
    Router& r = app.router();
    App* a = &app;

    r.get("/help", [a](Request& req) { return handle_help(*a, req); });
    r.get("/api/system-health", std::bind_front(handle_system_health, sv), rate_limited("10 per minute"));
    r.get("/api/update/check", std::bind_front(handle_update_check, sv), rate_limited("3 per minute"));
    r.get("/api/update/cached-status", std::bind_front(handle_update_cached_status, sv));
    // A second apply while one runs answers 409, before the rate limit would answer 429.
    RouteOptions apply_options = rate_limited("1 per minute");
    apply_options.before_limit = [sv](Request&) -> std::optional<Response> {
        if (!apply_running(sv.updater())) return std::nullopt;
        return apply_refused_running();
    };
    r.post("/api/update/apply", std::bind_front(handle_update_apply, sv), apply_options);
    r.get("/api/store-problems", handle_store_problems);
    r.get("/api/agent/delegation-status", std::bind_front(handle_delegation_status, sv));
    r.post("/api/agent/resume", std::bind_front(handle_resume, sv));
    r.get("/api/ui/popup", std::bind_front(handle_popup, sv));

    register_capsule_routes(app);
}

}  // namespace orbelo::api
