#pragma once
// Reply shapes, the security headers, the French error page and the frame's error replies.
#include <string>
#include <vector>

#include "api/http.hpp"

namespace orbelo::api {

// {ok: true} merged with the keys of data, then of extra; status 200.
Response success_response(const Json& data = Json::object(), const Json& extra = Json::object());
// {ok: false, error: message}.
Response error_response(const std::string& message, int status = 500);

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
