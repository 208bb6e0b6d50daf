#pragma once
// Which installed scripted projects have a newer template in the library (read-only).
#include <functional>

#include "base/json.hpp"

namespace orbelo::api {

class App;

// The library data the scan reads; empty: get_library_data() without a user.
void set_projects_library_data(std::function<Json()> library_data);

void register_projects_library_routes(App& app);

}  // namespace orbelo::api
