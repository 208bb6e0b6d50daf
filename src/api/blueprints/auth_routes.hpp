#pragma once
// The account route group: the login page and form, OAuth through the system browser and its
// landing pages, sign-out, sign-up, password reset, data export, account deletion, the
// account's company, template re-synchronisation and the legal documents.
#include <filesystem>
#include <functional>
#include <string>

#include "account/account.hpp"
#include "api/http.hpp"

namespace orbelo::api {

class App;

inline constexpr const char* LAST_EMAIL_FILE = "last_email.txt";

struct AuthRoutesContext {
    std::function<Account&()> account;                     // default get_account
    std::function<bool(const std::string&)> open_browser;  // default open_in_system_browser
    std::function<int()> server_port;                      // default get_active_port
    std::filesystem::path legal_dir;                       // default <program>/docs/legal
};
// Replaces what the route group uses (start-up, tests); call before the app is built.
void set_auth_routes_context(AuthRoutesContext context);

// A browser request sent by another site (Sec-Fetch-Site, else Origin against Host).
bool is_cross_site_request(const Request& request);
// "/login?error=" + the message, form-encoded (spaces as '+').
std::string login_error_location(const std::string& message);

void register_account_routes(App& app);

}  // namespace orbelo::api
