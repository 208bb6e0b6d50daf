/*
 * Serves the account pages and JSON routes: sign-in by password or OAuth, sign-out, registration,
 * password reset, data export, account deletion, company and legal texts. Registration takes a
 * snapshot of the shared context, fills its gaps with defaults and binds it to the handlers
 * through one shared AccountRoutes. A handler checks the request, calls the account service and
 * turns the reply into a redirect, a page or JSON. OAuth runs over three routes in order: start
 * opens the system browser, the callback exchanges the code, and the connected page ends the flow.
 */
#include "api/blueprints/auth_routes.hpp"

#include <exception>
#include <mutex>

#include "api/blueprints/route_helpers.hpp"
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

// Guards g_context, which set_auth_routes_context writes and context_with_defaults copies.
std::mutex g_context_mutex;
AuthRoutesContext g_context;

// Copies the context under the lock, then fills the blanks in the copy, so g_context keeps only
// what was set. The default getters are lambdas: the account and the port are looked up when a
// handler needs them, not at registration, when the port may not be known yet.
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

// `key` is the last part of the URL, `file` a name under legal_dir. The requested text is only
// compared with `key` and never becomes part of a path, so a new document needs a row in the table
// below.
struct LegalDoc {
    const char* key;
    const char* file;
    const char* title;
};
constexpr LegalDoc LEGAL_DOCS[] = {
    {"cgu", "cgu.md", "Conditions Generales d'Utilisation"},
    {"confidentialite", "politique_confidentialite.md", "Politique de confidentialite"},
};

// The first field of that name wins. A missing field gives "", the same as an empty one.
std::string form_value(const std::string& body, const char* name) {
    for (auto& [k, v] : parse_query(body))
        if (k == name) return v;
    return {};
}

// Gives "" for a body that is not an object, a missing key or a value that is not a string, so
// callers need one emptiness test. The contains test must come first: operator[] on a const Json
// requires the key to exist.
std::string field(const Json& j, const char* key) {
    if (!j.is_object() || !j.contains(key) || !(*j.find(key)).is_string()) return {};
    return j[key].get<std::string>();
}

// Returns the 403 to send, or nothing when the handler may go on. Handlers call it before anything
// else, so a refused request changes nothing.
std::optional<Response> refuse_cross_site(const Request& request) {
    if (!is_cross_site_request(request)) return std::nullopt;
    logger()->warn("Requête d'un autre site refusée sur {}", request.path);
    return Response::json({{"error", "Requête d'un autre site refusée"}}, 403);
}

// Shows the Markdown source as plain text in a <pre>, without rendering it. Escaping goes
// character by character into a new string, so an "&" it has just written is not escaped again:
// "a<b" becomes "a&lt;b".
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

// What the group's handlers act on.
struct AccountRoutes {
    AuthRoutesContext ctx;
    std::function<bool()> hosted;  // a hosted backend is configured
    fs::path data_dir;
    std::shared_ptr<TemplateStore> pages;

    // Runs the getter at each use; no reference to the account is kept between requests.
    Account& account() const { return ctx.account(); }
};

// A template that fails to render throws, and the page handlers that call this let the exception
// through to their own caller.
Response render_template(const AccountRoutes& routes, const char* name, const Json& context) {
    auto html = routes.pages->render(name, context);
    if (!html) throw std::runtime_error(std::string("template ") + name + ": " + html.error().message);
    return Response::html(std::move(*html));
}

// An unknown key and a file that cannot be read end in the same 404.
Response handle_legal(const AccountRoutes& routes, Request& req) {
    std::string key = req.param("doc");
    for (const auto& doc : LEGAL_DOCS) {
        if (key != doc.key) continue;
        auto text = read_file(routes.ctx.legal_dir / doc.file);
        if (!text) break;
        return Response::html(legal_page(doc.title, *text));
    }
    return Response::text("Document non trouve", 404);
}

// The form is shown only when a backend is hosted and nobody is signed in; otherwise the browser
// goes straight to the application.
Response handle_login_page(const AccountRoutes& routes, Request& req) {
    if (!routes.hosted() || routes.account().current_user()) return Response::redirect("/v3/agents");
    std::string last_email;
    if (auto text = read_file(routes.data_dir / LAST_EMAIL_FILE)) last_email = trim(*text);
    // `error` is null when the query has none, so the template finds the key in both cases.
    Json context = {{"error", nullptr}, {"last_email", last_email}};
    if (auto error = req.query("error")) context["error"] = *error;
    return render_template(routes, "login.html", context);
}

// A sign-in that failed on our side: the form goes back to the login page, JSON gets a 500.
Response login_internal_error(bool is_json, const std::string& why) {
    // The cause goes to the log only; the client gets a general message.
    logger()->error("Erreur interne lors du login: {}", why);
    if (!is_json) return Response::redirect("/login?error=Erreur+de+connexion");
    return Response::json({{"success", false}, {"message", "Erreur interne"}}, 500);
}

Response handle_login(const AccountRoutes& routes, Request& req) {
    if (auto refused = refuse_cross_site(req)) return *refused;
    // Decides both how the body is read and how the reply is sent. "application/json;
    // charset=utf-8" counts as JSON; a body whose type lacks "json" is read as a form.
    const bool is_json = req.header("content-type").find("json") != std::string::npos;
    try {
        LoginFields fields;
        if (is_json) {
            auto parsed = parse_json(req.body);
            if (!parsed) return Response::json({{"success", false}, {"message", "JSON invalide"}}, 400);
            auto read = parse_login(*parsed);
            if (!read) return login_internal_error(is_json, read.error().message);
            fields = std::move(*read);
        } else {
            fields.email = form_value(req.body, "email");
            fields.password = form_value(req.body, "password");
        }
        auto reply = routes.account().login(fields.email, fields.password);
        // Remembered only after a successful sign-in, to fill in the login page next time. A
        // failed write is ignored because the user is already signed in.
        if (reply.ok) (void)write_file_atomic(routes.data_dir / LAST_EMAIL_FILE, trim(fields.email));
        // A form gets a redirect, with the refusal carried in the login page's query. JSON gets a
        // 200 even when the sign-in is refused, so the caller must read `success`.
        if (!is_json)
            return Response::redirect(
                reply.ok ? "/v3/agents" : login_error_location(reply.message.empty() ? "Erreur" : reply.message));
        return Response::json({{"success", reply.ok}, {"message", reply.message}});
    } catch (const std::exception& e) {
        return login_internal_error(is_json, e.what());
    }
}

Response handle_oauth_start(const AccountRoutes& routes, Request& req) {
    if (auto refused = refuse_cross_site(req)) return *refused;
    if (!routes.hosted()) return Response::json({{"error", "Supabase non configuré"}}, 400);
    // Our own address, never the request's Host: the code must come back to this server.
    std::string callback = "http://localhost:" + std::to_string(routes.ctx.server_port()) + "/auth/callback";
    // On success reply.message holds the address to open in the browser; on failure it holds the
    // error text.
    auto reply = routes.account().login_with_oauth(req.query("provider").value_or(""), callback);
    if (!reply.ok) return Response::json({{"error", reply.message}}, 400);
    // A browser that does not open is only logged, and the reply is still ok.
    if (!routes.ctx.open_browser(reply.message))
        logger()->warn("Ouverture du navigateur impossible pour la connexion OAuth");
    return Response::json({{"ok", true}});
}

Response handle_oauth_callback(const AccountRoutes& routes, Request& req) {
    // Looked at first: a provider that reports an error has given no code to exchange.
    if (auto error = req.query("error")) return Response::redirect(login_error_location(*error));
    auto code = req.query("code");
    if (!code || code->empty()) return Response::redirect("/login?error=Code+OAuth+manquant");
    auto reply = routes.account().handle_oauth_callback(*code);
    if (!reply.ok) return Response::redirect(login_error_location(reply.message));
    // Redirecting instead of rendering here takes the code out of the address, so reloading the
    // final page does not send it again.
    return Response::redirect("/auth/connected");
}

Response handle_oauth_connected(const AccountRoutes& routes, Request&) {
    return render_template(routes, "oauth_success.html", Json::object());
}

Response handle_logout(const AccountRoutes& routes, Request& req) {
    if (auto refused = refuse_cross_site(req)) return *refused;
    routes.account().logout();
    return Response::json({{"success", true}});
}

// Missing fields are answered through error_reply. A refusal by the account service is a normal
// JSON reply with `success` false.
Response handle_register(const AccountRoutes& routes, Request& req) {
    if (auto refused = refuse_cross_site(req)) return *refused;
    auto fields = parse_registration(req.json_lenient());
    if (!fields) return error_reply(fields.error());
    auto reply = routes.account().register_user(fields->email, fields->password);
    return Response::json({{"success", reply.ok}, {"message", reply.message}});
}

Response handle_forgot_password(const AccountRoutes& routes, Request& req) {
    if (auto refused = refuse_cross_site(req)) return *refused;
    auto fields = parse_password_reset(req.json_lenient());
    if (!fields) return error_reply(fields.error());
    auto reply = routes.account().forgot_password(fields->email);
    return Response::json({{"success", reply.ok}, {"message", reply.message}});
}

Response handle_export_data(const AccountRoutes& routes, Request&) {
    auto user = routes.account().current_user();
    if (!user) return Response::json({{"error", "Non authentifié"}}, 401);
    auto [ok, record] = routes.account().export_user_data(user->id);
    // When `ok` is false, `record` holds the error instead of the data.
    if (!ok) return Response::json({{"error", record}}, 500);
    Response resp;
    // Indented by two spaces. Invalid UTF-8 is replaced, where the default error handler would
    // throw and lose the whole export.
    resp.body = record.dump(2, ' ', false, Json::error_handler_t::replace);
    resp.set_header("Content-Type", "application/octet-stream");
    resp.set_header("Content-Disposition", "attachment; filename=orbelo-data-" + user->id + ".json");
    return resp;
}

Response handle_delete_account(const AccountRoutes& routes, Request&) {
    auto user = routes.account().current_user();
    if (!user) return Response::json({{"error", "Non authentifié"}}, 401);
    // The id comes from the signed-in user, not from the request, so the caller cannot name
    // another account.
    auto reply = routes.account().delete_account(user->id);
    if (!reply.ok) return Response::json({{"error", reply.message}}, 500);
    return Response::json({{"success", true}, {"message", reply.message}});
}

// No hosted backend and no company give the same null, so `company` is present in every reply.
Response handle_company(const AccountRoutes& routes, Request&) {
    if (!routes.hosted()) return Response::json({{"company", nullptr}});
    auto company = routes.account().company_of_current_user();
    if (!company) return Response::json({{"company", nullptr}});
    return Response::json({{"company", {{"id", company->id}, {"name", company->name}}}});
}

Response handle_sync_company(const AccountRoutes& routes, Request&) {
    if (!routes.hosted()) return Response::json({{"ok", false}, {"installed", 0}});
    if (!routes.account().current_user()) return Response::json({{"ok", false}, {"error", "Non authentifie"}}, 401);
    // An empty token can occur even with a user present; the reply then reports nothing installed,
    // without an error.
    std::string token = routes.account().access_token();
    if (token.empty()) return Response::json({{"ok", false}, {"installed", 0}});
    try {
        int installed = get_account_provisioning()->sync_company_templates(token);
        return Response::json({{"ok", true}, {"installed", installed}});
    } catch (const std::exception& e) {
        logger()->error("api_sync_company failed: {}", e.what());
        return Response::json({{"ok", false}, {"error", e.what()}}, 500);
    }
}

}  // namespace

// Must run before register_account_routes: the routes keep the copy made at registration and do
// not see a later change.
void set_auth_routes_context(AuthRoutesContext context) {
    std::lock_guard lock(g_context_mutex);
    g_context = std::move(context);
}

// Sec-Fetch-Site decides alone when present: "same-origin" and "none" (an address typed by the
// user) pass, while "same-site" and "cross-site" do not. Without it, Origin is compared with Host.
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
    // Bytes are taken as unsigned: a negative char would be invalid for isalnum and would index
    // `hex` out of range. "É 1" is the bytes C3 89, a space and "1", and gives "%C3%89+1".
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

// Stricter than the two parsers below about types: a value that is not a string is refused by
// name. Empty strings pass and are left to the account service.
Result<LoginFields> parse_login(const Json& body) {
    if (!body.is_object() || !body.contains("email") || !body.contains("password"))
        return fail(ErrorKind::invalid_input, "champs email/password absents");
    LoginFields fields;
    // Each key is paired with the member it fills, so both get the same check, and the first bad
    // one ends the parse.
    for (auto [key, into] : {std::pair{"email", &fields.email}, std::pair{"password", &fields.password}}) {
        const Json& value = body[key];
        if (!value.is_string()) return fail(ErrorKind::invalid_input, std::string("champ ") + key + " : texte attendu");
        *into = value.get<std::string>();
    }
    return fields;
}

// Reads through `field`, so a number or a null counts as missing and gets the same message as an
// empty string.
Result<RegistrationFields> parse_registration(const Json& body) {
    RegistrationFields fields{field(body, "email"), field(body, "password")};
    if (fields.email.empty() || fields.password.empty())
        return fail(ErrorKind::invalid_input, "Email et mot de passe requis");
    return fields;
}

Result<PasswordResetFields> parse_password_reset(const Json& body) {
    PasswordResetFields fields{field(body, "email")};
    if (fields.email.empty()) return fail(ErrorKind::invalid_input, "Email requis");
    return fields;
}

void register_account_routes(App& app) {
    auto configured = app.config().backend_configured;
    auto routes = std::make_shared<AccountRoutes>();
    routes->ctx = context_with_defaults();
    // Evaluated at each call, so handlers see the backend's current state; an unset callback means
    // not hosted.
    routes->hosted = [configured] { return configured && configured(); };
    routes->data_dir = app.config().data_dir;
    routes->pages = std::make_shared<TemplateStore>(std::vector<fs::path>{app.config().web_root / "templates_v3"});
    routes->pages->set_globals(app.page_globals());
    // Each handler keeps the group's services alive for as long as its route exists.
    auto bound = [routes](Response (*handler)(const AccountRoutes&, Request&)) {
        // The returned lambda copies the shared pointer; capturing it by reference would dangle
        // once this function returns.
        return [routes, handler](Request& req) { return handler(*routes, req); };
    };
    Router& r = app.router();

    // The name between the angle brackets must match the one handle_legal passes to req.param.
    r.get("/legal/<doc>", bound(handle_legal));
    r.get("/login", bound(handle_login_page));
    r.post("/api/auth/login", bound(handle_login), rate_limited("5 per minute"));
    r.get("/api/auth/login/oauth", bound(handle_oauth_start), rate_limited("10 per minute"));
    r.get("/auth/callback", bound(handle_oauth_callback), rate_limited("20 per minute"));
    r.get("/auth/connected", bound(handle_oauth_connected));
    r.post("/api/auth/logout", bound(handle_logout));
    r.post("/api/auth/register", bound(handle_register), rate_limited("5 per minute"));
    r.post("/api/auth/forgot-password", bound(handle_forgot_password), rate_limited("5 per minute"));
    r.get("/api/auth/export-data", bound(handle_export_data));
    r.del("/api/auth/account", bound(handle_delete_account));
    r.get("/api/auth/company", bound(handle_company));
    r.post("/api/auth/sync-company", bound(handle_sync_company));
}

}  // namespace orbelo::api
