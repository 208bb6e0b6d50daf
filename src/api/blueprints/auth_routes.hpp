#pragma once
// The account route group: the login page and form, OAuth through the system browser and its
// landing pages, sign-out, sign-up, password reset, data export, account deletion, the
// account's company, template re-synchronisation and the legal documents.
#include <filesystem>
#include <functional>
#include <string>

#include "account/account.hpp"
#include "api/http.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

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

// The fields of a JSON sign-in: both present and texts, else an invalid_input error (the
// route logs it and answers its internal error, as for any other failure of the sign-in).
struct LoginFields {
    std::string email;
    std::string password;
};
Result<LoginFields> parse_login(const Json& body);

// Sign-up and password reset read their fields leniently: a field that is absent or not a text
// counts as empty, and an empty one is refused (invalid_input, "Email et mot de passe requis"
// or "Email requis"). The hosted backend judges the rest.
struct RegistrationFields {
    std::string email;
    std::string password;
};
Result<RegistrationFields> parse_registration(const Json& body);
struct PasswordResetFields {
    std::string email;
};
Result<PasswordResetFields> parse_password_reset(const Json& body);

void register_account_routes(App& app);

}  // namespace orbelo::api
