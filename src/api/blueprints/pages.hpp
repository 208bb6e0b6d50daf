#pragma once
// The v3 pages of the web interface: one frame (header, navigation, error place) around each
// page's own template; the page's script and the shared module come from /static/.
#include <optional>
#include <string>

#include "base/json.hpp"

#include "api/http.hpp"

namespace orbelo::api {

class App;

// Renders templates_v3/v3/<page>.html inside the frame, with the page globals; `values` are
// passed to the page's template and win over the frame's own. `content` names another
// template of the page (a lesson's), whose script is still pages/<page>.js.
Response render_page(App& app, const std::string& page, const Json& values = Json::object(),
                     const std::string& content = {});

// The whole number a path part writes without sign ("3", "08"), or nothing.
std::optional<int> lesson_number(const std::string& text);

// The v3 group: every navigation page, the academy and its lessons, /v3/onboarding.
void register_v3_pages(App& app);
// The older interface: templates_v2, looked up after templates_v3.
void register_v2_pages(App& app);

}  // namespace orbelo::api
