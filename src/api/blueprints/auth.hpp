#pragma once
// The account routes served by this build: the sign-in status polled by the web interface
// and by the start-up readiness probes.
#include <string>

#include <optional>

#include "base/json.hpp"
#include "core/backend/account_services.hpp"

namespace orbelo::api {

class App;

// ADMIN_EMAILS: split at each comma without trimming, empty entries dropped, exact match.
bool is_admin_email(const std::string& email);
// The body of GET /api/auth/status.
Json auth_status(bool backend_configured, const std::optional<User>& user);
void register_auth_routes(App& app);

}  // namespace orbelo::api
