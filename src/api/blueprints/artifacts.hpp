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
// The longest file name the file systems take, in bytes.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;
// A name a store writes atomically: room left for the temporary name beside it
// ("<name>.<pid>.<tid>.tmp").
inline constexpr std::size_t MAX_STORED_FILE_NAME_BYTES = MAX_FILE_NAME_BYTES - 20;
// The upload name made safe: letters, digits and marks of any script (Latin accents dropped),
// ASCII "_", "." and "-", white space as "_"; no separator, control or format character; cut to
// MAX_FILE_NAME_BYTES as fit_file_name cuts it. A stem of which nothing stays becomes "fichier",
// so that the name keeps its extension.
std::string secure_filename(const std::string& name);
// The name cut to at most `max_bytes` bytes, never inside a UTF-8 character: its stem is cut
// and its extension (from the last ".") kept, unless the extension alone is too long.
std::string fit_file_name(const std::string& name, std::size_t max_bytes = MAX_FILE_NAME_BYTES);

void register_artifacts_routes(App& app);

}  // namespace orbelo::api
