#pragma once
// The v3 pages of the web interface: one frame (header, navigation, error place) around each
// page's own template; the page's script and the shared module come from /static/.
#include <string>

#include "api/http.hpp"

namespace orbelo::api {

class App;

// Renders templates_v3/v3/<page>.html inside the frame, with the page globals.
Response render_page(App& app, const std::string& page);

void register_v3_pages(App& app);

}  // namespace orbelo::api
