/*
 * Renders the HTML pages and registers their routes. One static table drives both the /v3
 * navigation and the plain /v3 routes, while the academy and lesson routes add the progress they
 * read from the settings on each request. Every /v3 page goes through render_page, which renders
 * the page's own template and then places the result in a common frame. The /v2 pages skip that
 * step and render their templates directly with no values.
 */
#include "api/blueprints/pages.hpp"

#include <map>
#include <stdexcept>

#include "api/blueprints/app_services.hpp"
#include "api/blueprints/miniapp.hpp"
#include "api/server.hpp"
#include "core/config/settings.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "workspace/chat/chat_store.hpp"
#include "workspace/automations/automation.hpp"
#include "workspace/documents/stores.hpp"

namespace orbelo::api {

namespace {

// Called while the navigation is built, so a settings file that fails to load hides the chat entry
// instead of failing whichever page is being rendered.
bool chat_page_enabled(const fs::path& data_dir) {
    try {
        return workspace::chat::is_chat_enabled(load_yaml_with_defaults("settings.yaml", data_dir, defaults_dir()));
    } catch (...) {
        return false;
    }
}

struct Page {
    const char* id;
    const char* title;
    // A page of a feature that can be switched off: its route group registers its route, and
    // the navigation shows it while the feature is on.
    bool (*enabled)(const fs::path& data_dir) = nullptr;
    // False hides the entry, but render_page still finds the page's title in the table.
    bool in_nav = true;
};
// The navigation, in order; each has a route /v3/<id>.
const Page PAGES[] = {
    {"agents", "Accueil"},
    {"chat", "Chat", [](const fs::path& d) { return chat_page_enabled(d); }},
    {"hotkeys", "Raccourcis"},
    {"memory", "Mémoire"},
    {"history", "Historique"},
    {"artifacts", "Documents", [](const fs::path& d) { return documents::is_artifacts_enabled(d); }},
    {"scripts", "Projets", projects_enabled},
    {"projects", "Projet", projects_enabled, false},
    {"automation", "Automatisations", [](const fs::path&) { return automations::is_automation_enabled(); }},
    {"connections", "Connexions"},
    {"telecommande", "Télécommande"},
    {"settings", "Réglages"},
    {"academy", "Académie"},
    {"help", "Aide"},
};
// Index 0 holds lesson 1. The list must grow with ACADEMY_TOTAL_LESSONS: a missing title would be
// a null pointer, which lesson_title cannot turn into a string.
const char* const LESSON_TITLES[ACADEMY_TOTAL_LESSONS] = {
    "Votre première dictée",
    "Corriger un texte",
    "Traduire une sélection",
    "Rédiger à partir d'une sélection",
    "Chercher sur le web",
    "Vos e-mails à la voix",
    "L'assistant qui choisit l'agent",
    "Le routeur global",
};
std::string lesson_title(int n) { return n >= 1 && n <= ACADEMY_TOTAL_LESSONS ? LESSON_TITLES[n - 1] : ""; }

// Pages of the navigation whose route is not the plain page (the academy passes its progress).
bool own_route(const std::string& id) { return id == "academy"; }

// JSON object keys are text, so lesson 1 is stored under "1".
Json progress_json(const std::map<int, bool>& progress) {
    Json out = Json::object();
    for (const auto& [n, done] : progress) out[std::to_string(n)] = done;
    return out;
}

}  // namespace

// Throws when the page's template cannot be rendered; the log gets the full error, the exception
// only the template name.
Response render_page(App& app, const std::string& page, const Json& values, const std::string& content) {
    std::string title = page;
    Json nav = Json::array();
    for (const auto& p : PAGES) {
        // Looked up before the skip below, so a page absent from the navigation keeps its title.
        // An id outside the table, such as "lesson", falls back to the id itself.
        if (page == p.id) title = p.title;
        if (!p.in_nav || (p.enabled && !p.enabled(app.config().data_dir))) continue;
        // A project's own page belongs to the projects entry.
        const bool active = page == p.id || (page == std::string("projects") && p.id == std::string("scripts"));
        nav.push_back({{"id", p.id}, {"title", p.title}, {"href", std::string("/v3/") + p.id}, {"active", active}});
    }
    const bool hosted = app.config().backend_configured && app.config().backend_configured();
    Json context = {{"page", page}, {"title", title}, {"nav", nav}, {"hosted", hosted}};
    // Copied after the defaults so that a caller can replace them, as the lesson route does with
    // "title".
    if (values.is_object())
        for (const auto& [k, v] : values.items()) context[k] = v;
    const std::string name = content.empty() ? "v3/" + page + ".html" : content;
    auto body = app.templates().render(name, context);
    if (!body) {
        get_logger("api")->error("Modele {}: {} ({})", name, body.error().message, body.error().detail);
        throw std::runtime_error("template " + name);
    }
    // Added only once the body is rendered; the frame then sees the same values as the page, plus
    // its markup.
    context["content"] = *body;
    return app.render("v3/frame.html", context);
}

// Accepts digits only, so signs and spaces are refused. Nine digits at most give 999999999, which
// fits an int and keeps stoi from throwing; "007" reads as 7.
std::optional<int> lesson_number(const std::string& text) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoi(text);
}

void register_v3_pages(App& app) {
    app.templates().add_folder(app.config().web_root / "templates_v3");
    Router& r = app.router();
    // The handlers keep this pointer, so the App must outlive them and stay at the same address.
    App* a = &app;
    r.get("/v3", [a](Request&) { return render_page(*a, "agents"); });
    for (const auto& p : PAGES) {
        if (p.enabled || own_route(p.id)) continue;
        std::string id = p.id;
        r.get(std::string("/v3/") + p.id, [a, id](Request&) { return render_page(*a, id); });
    }
    r.get("/v3/onboarding", [](Request&) { return Response::redirect("/v3/academy"); });
    r.get("/v3/academy", [a](Request&) {
        auto progress = api_services().settings().get_academy_progress();
        Json lessons = Json::array();
        for (const auto& [n, done] : progress)
            lessons.push_back({{"num", n}, {"title", lesson_title(n)}, {"done", done}});
        return render_page(
            *a, "academy",
            {{"progress", progress_json(progress)}, {"total", ACADEMY_TOTAL_LESSONS}, {"lessons", lessons}});
    });
    r.get("/v3/lesson/<n>", [a](Request& req) {
        auto n = lesson_number(req.param("n"));
        // Checked before the number is used to index the progress or to name a template.
        if (!n || *n < 1 || *n > ACADEMY_TOTAL_LESSONS) throw HttpError(404, "Route introuvable");
        auto progress = api_services().settings().get_academy_progress();
        // `progress` is a local copy, so reading a lesson it lacks through operator[] yields false
        // without touching the stored progress.
        Json values = {{"lesson_num", *n},
                       {"progress", progress_json(progress)},
                       {"done", progress[*n]},
                       {"title", "Leçon " + std::to_string(*n) + " — " + lesson_title(*n)}};
        // The last lesson leaves "next_num" out of the values.
        if (*n < ACADEMY_TOTAL_LESSONS) values["next_num"] = *n + 1;
        return render_page(*a, "lesson", values, "v3/lesson_" + std::to_string(*n) + ".html");
    });
}

void register_v2_pages(App& app) {
    app.templates().add_folder(app.config().web_root / "templates_v2");
    Router& r = app.router();
    App* a = &app;
    const std::pair<const char*, const char*> pages[] = {
        {"/v2", "agents.html"},        {"/v2/agents", "agents.html"},           {"/v2/hotkeys", "hotkeys.html"},
        {"/v2/memory", "memory.html"}, {"/v2/connections", "connections.html"}, {"/v2/settings", "settings.html"},
        {"/v2/help", "help.html"},
    };
    for (const auto& [path, name] : pages) {
        std::string n = name;
        r.get(path, [a, n](Request&) { return a->render(n, Json::object()); });
    }
}

}  // namespace orbelo::api
