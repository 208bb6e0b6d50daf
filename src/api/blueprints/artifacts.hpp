#pragma once
// The artifacts route group: the documents page and the JSON and file routes to list, create,
// edit, delete and export artifacts, to make templates from artifacts or uploaded files, and to
// fill a template into a new artifact. Registered only when the feature is on at start-up;
// every route but the page answers 404 once it is switched off.
#include <string>

namespace orbelo::api {

class App;

// "Rapport d'été 2026" -> "rapport-d-t-2026"; "document" when nothing is left.
std::string export_file_stem(const std::string& title);
// The upload name made safe: ASCII letters, digits, "_", "." and "-", white space as "_".
std::string secure_filename(const std::string& name);

void register_artifacts_routes(App& app);

}  // namespace orbelo::api
