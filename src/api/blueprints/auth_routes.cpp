#include "api/blueprints/auth_routes.hpp"

#include <exception>
#include <mutex>

#include "api/responses.hpp"
#include "api/server.hpp"
#include "api/templates.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "platform/browser.hpp"

namespace orbelo::api {

namespace {

auto logger() { return get_logger("api"); }

std::mutex g_context_mutex;
AuthRoutesContext g_context;

AuthRoutesContext context_with_defaults() {
    AuthRoutesContext c;
    {
        std::lock_guard lock(g_context_mutex);
        c = g_context;
    }
    if (!c.account) c.account = []() -> Account& { return get_account(); };
    if (!c.open_browser) c.open_browser = [](const std::string& url) { return open_in_system_browser(url); };
    if (!c.server_port) c.server_port = [] { return get_active_port(); };
    if (c.legal_dir.empty()) c.legal_dir = project_root() / "docs" / "legal";
    return c;
}

struct LegalDoc {
    const char* key;
    const char* file;
    const char* title;
};
constexpr LegalDoc LEGAL_DOCS[] = {
    {"cgu", "cgu.md", "Conditions Generales d'Utilisation"},
    {"confidentialite", "politique_confidentialite.md", "Politique de confidentialite"},
};

RouteOptions limited(const char* text) {
    RouteOptions o;
    o.limit = parse_rate_limit(text);
    return o;
}

std::string form_value(const std::string& body, const char* name) {
    for (auto& [k, v] : parse_query(body))
        if (k == name) return v;
    return {};
}

std::string field(const Json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || !(*j.find(key)).is_string()) return {};
    return j[key].get<std::string>();
}

std::optional<Response> refuse_cross_site(const Request& request) {
    if (!is_cross_site_request(request)) return std::nullopt;
    logger()->warn("Requête d'un autre site refusée sur {}", request.path);
    return Response::json({{"error", "Requête d'un autre site refusée"}}, 403);
}

std::string legal_page(const std::string& title, const std::string& text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '&')
            escaped += "&amp;";
        else if (c == '<')
            escaped += "&lt;";
        else if (c == '>')
            escaped += "&gt;";
        else
            escaped += c;
    }
    return "<!doctype html>\n<html lang=\"fr\">\n<head>\n<meta charset=\"UTF-8\">\n<title>Orbelo - " +
           html_escape(title) +
           "</title>\n<style>\nbody { font-family: -apple-system, BlinkMacSystemFont, 'Segoe UI', "
           "Roboto, sans-serif; max-width: 800px; margin: 2rem auto; padding: 0 1.5rem; "
           "line-height: 1.7; color: #1a1a1a; }\npre { white-space: pre-wrap; font-family: "
           "inherit; font-size: 0.95rem; }\n</style>\n</head>\n<body>\n<pre>" +
           escaped + "</pre>\n</body>\n</html>\n";
}

}  // namespace

void set_auth_routes_context(AuthRoutesContext context) {
    std::lock_guard lock(g_context_mutex);
    g_context = std::move(context);
}

bool is_cross_site_request(const Request& request) {
    std::string site = request.header("sec-fetch-site");
    if (!site.empty()) return site != "same-origin" && site != "none";
    if (!request.has_header("origin")) return false;  // not sent by a browser page
    std::string origin = request.header("origin");
    std::string host = request.header("host");
    return host.empty() || (origin != "http://" + host && origin != "https://" + host);
}

std::string login_error_location(const std::string& message) {
    std::string encoded;
    for (unsigned char c : message) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else if (c == ' ') {
            encoded += '+';
        } else {
            static const char* hex = "0123456789ABCDEF";
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return "/login?error=" + encoded;
}

void register_account_routes(App& app) {
    AuthRoutesContext ctx = context_with_defaults();
    auto configured = app.config().backend_configured;
    auto hosted = [configured] { return configured && configured(); };
    fs::path data_dir = app.config().data_dir;
    auto pages = std::make_shared<TemplateStore>(std::vector<fs::path>{app.config().web_root / "templates_v3"});
    pages->set_globals(app.page_globals());
    auto account = ctx.account;
    Router& r = app.router();

    r.get("/legal/<doc>", [ctx](Request& req) {
        std::string key = req.param("doc");
        for (const auto& doc : LEGAL_DOCS) {
            if (key != doc.key) continue;
            auto text = read_file(ctx.legal_dir / doc.file);
            if (!text) break;
            return Response::html(legal_page(doc.title, *text));
        }
        return Response::text("Document non trouve", 404);
    });

    r.get("/login", [hosted, account, data_dir, pages](Request& req) {
        if (!hosted() || account().current_user()) return Response::redirect("/v3/agents");
        std::string last_email;
        if (auto text = read_file(data_dir / LAST_EMAIL_FILE)) last_email = trim(*text);
        Json context = {{"error", nullptr}, {"last_email", last_email}};
        if (auto error = req.query("error")) context["error"] = *error;
        auto html = pages->render("login.html", context);
        if (!html) throw std::runtime_error("template login.html: " + html.error().message);
        return Response::html(std::move(*html));
    });

    r.post(
        "/api/auth/login",
        [account, data_dir](Request& req) {
            if (auto refused = refuse_cross_site(req)) return *refused;
            bool is_json = req.header("content-type").find("json") != std::string::npos;
            try {
                std::string email, password;
                if (is_json) {
                    auto parsed = parse_json(req.body);
                    if (!parsed) return Response::json({{"success", false}, {"message", "JSON invalide"}}, 400);
                    const Json& body = *parsed;
                    if (!body.is_object() || !body.contains("email") || !body.contains("password"))
                        throw std::runtime_error("champs email/password absents");
                    email = body.at("email").get<std::string>();
                    password = body.at("password").get<std::string>();
                } else {
                    email = form_value(req.body, "email");
                    password = form_value(req.body, "password");
                }
                auto reply = account().login(email, password);
                if (reply.ok) (void)write_file_atomic(data_dir / LAST_EMAIL_FILE, trim(email));
                if (!is_json)
                    return Response::redirect(
                        reply.ok ? "/v3/agents"
                                 : login_error_location(reply.message.empty() ? "Erreur" : reply.message));
                return Response::json({{"success", reply.ok}, {"message", reply.message}});
            } catch (const std::exception& e) {
                logger()->error("Erreur interne lors du login: {}", e.what());
                if (!is_json) return Response::redirect("/login?error=Erreur+de+connexion");
                return Response::json({{"success", false}, {"message", "Erreur interne"}}, 500);
            }
        },
        limited("5 per minute"));

    r.get(
        "/api/auth/login/oauth",
        [hosted, ctx](Request& req) {
            if (auto refused = refuse_cross_site(req)) return *refused;
            if (!hosted()) return Response::json({{"error", "Supabase non configuré"}}, 400);
            // Our own address, never the request's Host: the code must come back to this server.
            std::string callback = "http://localhost:" + std::to_string(ctx.server_port()) + "/auth/callback";
            auto reply = ctx.account().login_with_oauth(req.query("provider").value_or(""), callback);
            if (!reply.ok) return Response::json({{"error", reply.message}}, 400);
            if (!ctx.open_browser(reply.message))
                logger()->warn("Ouverture du navigateur impossible pour la connexion OAuth");
            return Response::json({{"ok", true}});
        },
        limited("10 per minute"));

    r.get(
        "/auth/callback",
        [account](Request& req) {
            if (auto error = req.query("error")) return Response::redirect(login_error_location(*error));
            auto code = req.query("code");
            if (!code || code->empty()) return Response::redirect("/login?error=Code+OAuth+manquant");
            auto reply = account().handle_oauth_callback(*code);
            if (!reply.ok) return Response::redirect(login_error_location(reply.message));
            return Response::redirect("/auth/connected");
        },
        limited("20 per minute"));

    r.get("/auth/connected", [pages](Request&) {
        auto html = pages->render("oauth_success.html", Json::object());
        if (!html) throw std::runtime_error("template oauth_success.html: " + html.error().message);
        return Response::html(std::move(*html));
    });

    r.post("/api/auth/logout", [account](Request& req) {
        if (auto refused = refuse_cross_site(req)) return *refused;
        account().logout();
        return Response::json({{"success", true}});
    });

    r.post(
        "/api/auth/register",
        [account](Request& req) {
            if (auto refused = refuse_cross_site(req)) return *refused;
            Json body = req.json_lenient();
            std::string email = field(body, "email"), password = field(body, "password");
            if (email.empty() || password.empty())
                return Response::json({{"ok", false}, {"error", "Email et mot de passe requis"}}, 400);
            auto reply = account().register_user(email, password);
            return Response::json({{"success", reply.ok}, {"message", reply.message}});
        },
        limited("5 per minute"));

    r.post(
        "/api/auth/forgot-password",
        [account](Request& req) {
            if (auto refused = refuse_cross_site(req)) return *refused;
            Json body = req.json_lenient();
            std::string email = field(body, "email");
            if (email.empty()) return Response::json({{"ok", false}, {"error", "Email requis"}}, 400);
            auto reply = account().forgot_password(email);
            return Response::json({{"success", reply.ok}, {"message", reply.message}});
        },
        limited("5 per minute"));

    r.get("/api/auth/export-data", [account](Request&) {
        auto user = account().current_user();
        if (!user) return Response::json({{"error", "Non authentifié"}}, 401);
        auto [ok, record] = account().export_user_data(user->id);
        if (!ok) return Response::json({{"error", record}}, 500);
        Response resp;
        resp.body = record.dump(2, ' ', false, Json::error_handler_t::replace);
        resp.set_header("Content-Type", "application/octet-stream");
        resp.set_header("Content-Disposition", "attachment; filename=orbelo-data-" + user->id + ".json");
        return resp;
    });

    r.del("/api/auth/account", [account](Request&) {
        auto user = account().current_user();
        if (!user) return Response::json({{"error", "Non authentifié"}}, 401);
        auto reply = account().delete_account(user->id);
        if (!reply.ok) return Response::json({{"error", reply.message}}, 500);
        return Response::json({{"success", true}, {"message", reply.message}});
    });

    r.get("/api/auth/company", [hosted, account](Request&) {
        if (!hosted()) return Response::json({{"company", nullptr}});
        auto company = account().company_of_current_user();
        if (!company) return Response::json({{"company", nullptr}});
        return Response::json({{"company", {{"id", company->id}, {"name", company->name}}}});
    });

    r.post("/api/auth/sync-company", [hosted, account](Request&) {
        if (!hosted()) return Response::json({{"ok", false}, {"installed", 0}});
        if (!account().current_user()) return Response::json({{"ok", false}, {"error", "Non authentifie"}}, 401);
        std::string token = account().access_token();
        if (token.empty()) return Response::json({{"ok", false}, {"installed", 0}});
        try {
            int installed = get_account_provisioning()->sync_company_templates(token);
            return Response::json({{"ok", true}, {"installed", installed}});
        } catch (const std::exception& e) {
            logger()->error("api_sync_company failed: {}", e.what());
            return Response::json({{"ok", false}, {"error", e.what()}}, 500);
        }
    });
}

}  // namespace orbelo::api
