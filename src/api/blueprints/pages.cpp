#include "api/blueprints/pages.hpp"

#include <stdexcept>

#include "api/blueprints/miniapp.hpp"
#include "api/server.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "workspace/chat/chat_store.hpp"
#include "workspace/automations/automation.hpp"
#include "workspace/documents/stores.hpp"

namespace orbelo::api {

namespace {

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
    bool in_nav = true;
};
// The navigation, in order; each has a route /v3/<id>.
const Page PAGES[] = {
    {"agents", "Accueil"},
    {"chat", "Chat", [](const fs::path& d) { return chat_page_enabled(d); }},
    {"hotkeys", "Raccourcis"}, {"memory", "Mémoire"}, {"history", "Historique"},
    {"artifacts", "Documents", [](const fs::path& d) { return documents::is_artifacts_enabled(d); }},
    {"scripts", "Projets", projects_enabled},
    {"projects", "Projet", projects_enabled, false},
    {"automation", "Automatisations", [](const fs::path&) { return automations::is_automation_enabled(); }},
    {"connections", "Connexions"}, {"telecommande", "Télécommande"}, {"settings", "Réglages"},
    {"help", "Aide"},
};

}  // namespace

Response render_page(App& app, const std::string& page) {
    std::string title = page;
    Json nav = Json::array();
    for (const auto& p : PAGES) {
        if (page == p.id) title = p.title;
        if (!p.in_nav || (p.enabled && !p.enabled(app.config().data_dir))) continue;
        // A project's own page belongs to the projects entry.
        const bool active = page == p.id || (page == std::string("projects") && p.id == std::string("scripts"));
        nav.push_back({{"id", p.id}, {"title", p.title}, {"href", std::string("/v3/") + p.id}, {"active", active}});
    }
    Json context = {{"page", page}, {"title", title}, {"nav", nav}};
    auto body = app.templates().render("v3/" + page + ".html", context);
    if (!body) {
        get_logger("api")->error("Modele v3/{}.html: {} ({})", page, body.error().message, body.error().detail);
        throw std::runtime_error("template " + page);
    }
    context["content"] = *body;
    return app.render("v3/frame.html", context);
}

void register_v3_pages(App& app) {
    app.templates().add_folder(app.config().web_root / "templates_v3");
    Router& r = app.router();
    App* a = &app;
    r.get("/v3", [a](Request&) { return render_page(*a, "agents"); });
    for (const auto& p : PAGES) {
        if (p.enabled) continue;
        std::string id = p.id;
        r.get(std::string("/v3/") + p.id, [a, id](Request&) { return render_page(*a, id); });
    }
}

}  // namespace orbelo::api
