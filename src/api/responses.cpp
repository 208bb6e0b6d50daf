/*
 * Builds the answers that routes and the framework send: JSON envelopes with an "ok" flag, error
 * kinds mapped to HTTP statuses, and French error pages. frame_error chooses between JSON and HTML
 * by the kind of request. The security headers live in one list, and apply_security_headers only
 * clears the way for them and sets a flag on the response.
 */
#include "api/responses.hpp"

#include <cctype>

#include "api/templates.hpp"
#include "core/session/hotkey_combo.hpp"

namespace orbelo::api {

namespace {

// Compares names without regard to case. Both must have the same length, which the caller checks
// first: the loop runs over a's length and indexes b with it.
bool same_name(const std::string& a, const std::string& b) {
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

// Merges both objects into the top level of the body. Later keys win: `extra` replaces `data`, and
// either can replace "ok". An argument that is not an object adds nothing.
Response success_response(const Json& data, const Json& extra) {
    Json body = {{"ok", true}};
    for (const Json* part : {&data, &extra})
        if (part->is_object())
            for (auto it = part->begin(); it != part->end(); ++it) body[it.key()] = it.value();
    return Response::json(body, 200);
}

Response error_response(const std::string& message, int status) {
    return Response::json({{"ok", false}, {"error", message}}, status);
}

// Failures of a remote service become 502 or 504, so a client can tell them from the 500 of a
// local failure.
int http_status_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::invalid_input: return 400;
        case ErrorKind::not_found: return 404;
        case ErrorKind::conflict: return 409;
        case ErrorKind::unavailable: return 503;
        case ErrorKind::network:
        case ErrorKind::http_status: return 502;
        case ErrorKind::timeout: return 504;
        case ErrorKind::io:
        case ErrorKind::parse:
        case ErrorKind::cancelled:
        case ErrorKind::internal: return 500;
    }
    // Covers a value that no case above names.
    return 500;
}

// The first override with the error's kind wins, so a route can change the status of one kind and
// leave the others to the common table. The message is sent as it is in both cases.
Response error_reply(const Error& e, std::initializer_list<StatusOverride> overrides) {
    for (const auto& o : overrides)
        if (o.kind == e.kind) return error_response(e.message, o.status);
    return error_response(e.message, http_status_of(e.kind));
}

std::string format_hotkey_label(const std::string& key) { return hotkey_label(key); }

const std::vector<std::pair<std::string, std::string>>& security_headers() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid.
    static const std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "SAMEORIGIN"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' "
         "'unsafe-inline'; img-src 'self' data: blob:; frame-src 'self'"},
        {"Permissions-Policy", "microphone=(), camera=(), geolocation=()"},
        {"Cache-Control", "no-store, no-cache, must-revalidate"},
        {"Pragma", "no-cache"},
        {"Expires", "0"},
    };
    return headers;
}

// Has to run after the route has set its headers, since a name added later would not be removed. A
// route's "cache-control", in any case, is dropped in favour of the "Cache-Control" of the list.
void apply_security_headers(Response& response) {
    // Whatever the route set under these names gives way; the values themselves are written
    // from the one list when the head is serialised.
    std::erase_if(response.headers, [](const auto& h) {
        // The size test must come before same_name, which relies on equal lengths.
        for (const auto& [name, value] : security_headers())
            if (h.first.size() == name.size() && same_name(h.first, name)) return true;
        return false;
    });
    response.security_headers = true;
}

namespace {

// The page carries its style inline and loads nothing else, so it needs no other request to
// display and fits the policy above, which allows inline styles. The steps card is left out when
// there are no steps. The raw string ends at the first parenthesis followed by a double quote, so
// that pair must not appear in the text.
constexpr const char* ERROR_PAGE = R"(<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Orbelo — {{ title }}</title>
<style>
:root { --bg: #fff; --card: #f9fafb; --text: #1f2937; --muted: #6b7280; --border: #e5e7eb; --tint: #fff7ed; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #111827; --card: #1f2937; --text: #f9fafb; --muted: #9ca3af; --border: #374151; --tint: #431407; }
}
body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
       background: var(--bg); color: var(--text); font-family: system-ui, -apple-system, "Segoe UI", sans-serif; }
main { max-width: 400px; width: 100%; padding: 2rem 1.5rem; text-align: center; }
.icon { width: 56px; height: 56px; margin: 0 auto 1.25rem; border-radius: 50%; background: var(--tint);
        color: #f97316; display: flex; align-items: center; justify-content: center; font-size: 28px; font-weight: 700; }
h1 { font-size: 1.4rem; margin: 0 0 .5rem; }
p { color: var(--muted); margin: 0 0 1.5rem; line-height: 1.5; }
.card { background: var(--card); border: 1px solid var(--border); border-radius: 12px; padding: 1rem 1.25rem;
        text-align: left; margin-bottom: 1.5rem; }
.card h2 { font-size: .95rem; margin: 0 0 .5rem; }
.card ol { margin: 0; padding-left: 1.25rem; color: var(--muted); line-height: 1.6; }
a.button { display: inline-block; background: #f97316; color: #fff; text-decoration: none; padding: .6rem 1.4rem;
           border-radius: 8px; font-weight: 600; }
</style>
</head>
<body>
<main>
<div class="icon">!</div>
<h1>{{ title }}</h1>
<p>{{ message }}</p>
{% if steps %}<div class="card">
<h2>Comment resoudre :</h2>
<ol>{% for step in steps %}<li>{{ step }}</li>{% endfor %}</ol>
</div>
{% endif %}<a class="button" href="/v3/agents">Retour</a>
</main>
</body>
</html>
)";

}  // namespace

std::string render_error_page(const std::string& title, const std::string& message,
                              const std::vector<std::string>& steps) {
    // Parsed once, on the first call, and reused. The result is dereferenced without a check, so
    // an edit to ERROR_PAGE has to leave it a valid template.
    static const Template page = *Template::parse(ERROR_PAGE);
    return page.render({{"title", title}, {"message", message}, {"steps", steps}});
}

// For 404 and 500 the description is replaced by a fixed text, in JSON and HTML alike, so details
// of an internal error do not reach the client. Other statuses show it.
Response frame_error(const Request& request, int status, const std::string& description) {
    if (request.is_api()) {
        if (status == 404) return error_response("Route introuvable", 404);
        if (status == 500) return error_response("Erreur interne", 500);
        return error_response(description, status);
    }
    if (status == 404)
        return Response::html(render_error_page("Page introuvable", "Cette page n'existe pas ou a ete deplacee."), 404);
    if (status == 500)
        return Response::html(render_error_page("Erreur interne", "Orbelo a rencontre un probleme inattendu.",
                                                {"Cliquez sur « Retour » pour revenir a l'accueil",
                                                 "Si le probleme persiste, relancez l'application"}),
                              500);
    // The remaining statuses get a minimal page put together by hand, without the template, so
    // each inserted text is escaped here.
    std::string title = std::to_string(status) + " " + reason_phrase(status);
    return Response::html("<!doctype html>\n<html lang=\"fr\"><title>" + html_escape(title) + "</title>\n<h1>" +
                              html_escape(title) + "</h1>\n<p>" + html_escape(description) + "</p></html>\n",
                          status);
}

}  // namespace orbelo::api
