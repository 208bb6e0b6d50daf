/*
 * Answers the sign-in status and decides whose email counts as an administrator's. The status
 * route asks the configuration callbacks at each request: without a hosted backend it returns the
 * ready-made local answer and does not look for a user, otherwise the body depends on who is
 * signed in. Registering this group also registers the account routes on the same app.
 */
#include "api/blueprints/auth.hpp"

#include <cstdlib>

#include "api/blueprints/auth_routes.hpp"
#include "api/server.hpp"
#include "core/backend/account_services.hpp"

namespace orbelo::api {

bool is_admin_email(const std::string& email) {
    const char* env = std::getenv("ADMIN_EMAILS");
    if (!env || email.empty()) return false;
    std::string list = env;
    std::size_t i = 0;
    for (;;) {
        auto comma = list.find(',', i);
        // A trailing comma leaves i equal to the length, where substr gives an empty entry instead
        // of throwing. For "x,,y" the entries are "x", "" and "y".
        std::string entry = list.substr(i, comma == std::string::npos ? std::string::npos : comma - i);
        if (!entry.empty() && entry == email) return true;
        if (comma == std::string::npos) return false;
        i = comma + 1;
    }
}

Json auth_status(bool backend_configured, const std::optional<User>& user) {
    if (!backend_configured) return {{"configured", false}, {"authenticated", false}, {"mode", "local"}};
    if (!user) return {{"configured", true}, {"authenticated", false}};
    return {{"configured", true},
            {"authenticated", true},
            {"user", {{"id", user->id}, {"email", user->email}, {"is_admin", is_admin_email(user->email)}}}};
}

void register_auth_routes(App& app) {
    auto configured = app.config().backend_configured;
    auto current_user = app.config().current_user;
    // The local-mode answer never changes: made once, not built and serialised per request.
    app.router().get("/api/auth/status",
                     [configured, current_user, local = Response::json(auth_status(false, std::nullopt))](Request&) {
                         // Either callback may be unset, so each is tested before its call.
                         bool hosted = configured && configured();
                         if (!hosted) return local;
                         std::optional<User> user;
                         if (hosted && current_user) user = current_user();
                         return Response::json(auth_status(hosted, user));
                     });
    register_account_routes(app);
}

}  // namespace orbelo::api
