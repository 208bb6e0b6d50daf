#pragma once
// Reply shapes, the security headers, the French error page and the frame's error replies.
#include <initializer_list>
#include <string>
#include <vector>

#include "api/http.hpp"
#include "base/error.hpp"

namespace orbelo::api {

// {ok: true} merged with the keys of data, then of extra; status 200.
Response success_response(const Json& data = Json::object(), const Json& extra = Json::object());
// {ok: false, error: message}.
Response error_response(const std::string& message, int status = 500);

// The status every route answers an error of this kind with: invalid_input 400, not_found
// 404, conflict 409, unavailable 503, network and http_status 502, timeout 504, the rest 500.
int http_status_of(ErrorKind kind);
// A kind a route answers with another status than http_status_of's, and that status.
struct StatusOverride {
    ErrorKind kind;
    int status;
};
// {ok: false, error: e.message} with the status of e.kind, unless `overrides` names that kind.
Response error_reply(const Error& e, std::initializer_list<StatusOverride> overrides = {});

// "ctrl+alt+b" -> "Ctrl+Alt+B", "cmd+k" -> "CMD+K", "" -> "".
std::string format_hotkey_label(const std::string& key);

// The headers every response carries; they replace what a route set.
const std::vector<std::pair<std::string, std::string>>& security_headers();
void apply_security_headers(Response& response);

// The self-contained French error page.
std::string render_error_page(const std::string& title, const std::string& message,
                              const std::vector<std::string>& steps = {});

// The frame's reply to an HTTP error: JSON under /api/, the error page for 404 and 500
// elsewhere, a plain page for other statuses.
Response frame_error(const Request& request, int status, const std::string& description);

}  // namespace orbelo::api
