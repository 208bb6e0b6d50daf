#pragma once
// Run kind and the folders that follow from it; the one data-directory resolver.
#include <filesystem>
#include <string>

#include "base/json.hpp"

namespace orbelo {

namespace fs = std::filesystem;

enum class RunKind { packaged, development };

// Fixed at first use for the life of the process. A run is packaged when the executable
// does not sit in a build tree of the project (no CMakeCache.txt in its parents) or when
// ORBELO_PACKAGED=1 is set at start.
RunKind run_kind();
inline bool is_packaged() { return run_kind() == RunKind::packaged; }

// The folder of the running executable.
fs::path executable_dir();
fs::path executable_path();
// Packaged: the folder beside the executable that holds the shipped data (share/orbelo);
// development: the project tree.
fs::path project_root();
fs::path defaults_dir();

// Whether the run was given a data directory of its own (ORBELO_DATA_DIR set and not empty).
bool data_dir_given();
// ORBELO_DATA_DIR when set and not empty, else the per-system folder (packaged) or
// project_root()/data (development). Does not create it.
fs::path resolve_data_dir();
// The data directory of a packaged run: ~/.local/share/Orbelo on Linux, Library/Application
// Support/Orbelo on macOS, %APPDATA%/Orbelo on Windows.
fs::path per_system_data_dir();
// The data directory, created with its parents when missing.
fs::path get_app_data_dir();
// get_app_data_dir() / filename, creating nothing but the data directory itself.
fs::path get_user_file_path(const std::string& filename);

// The per-system folder for the crash log: ~/.orbelo on Linux.
fs::path crash_log_dir();

// YAML from the data directory if the file exists, else from defaults_dir(); an empty
// mapping when neither gives anything. Read and parse errors print
// "[config_loader] Erreur lecture {path}: {error}" and move to the next source.
// Never throws.
Json load_yaml_with_defaults(const std::string& filename);
// Same, with explicit folders (for components built on private folders).
Json load_yaml_with_defaults(const std::string& filename, const fs::path& data_dir, const fs::path& defaults);

// For tests only: forget the cached run kind and folders (re-read the environment).
void reset_paths_for_tests();

}  // namespace orbelo
