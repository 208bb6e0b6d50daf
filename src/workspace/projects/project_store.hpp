#pragma once
// The project folders under the data directory's "projects" folder, one per project named by
// its id: meta.json, the script with its archived versions and dependency lock, the vetting
// and metadata reports, the cached form, the explanation and the recorded runs. The store never
// throws for missing or corrupt files: reads give nothing, and an operation that fails says why
// with its error: not_found (PROJECT_NOT_FOUND) for an id that names no project (not a plain
// name, no folder, or a meta.json that cannot be read as one: the store's problems list names
// those), io with the French cause for a write the disk refused ("Projet non enregistré :
// impossible d'écrire le fichier … : le disque est plein"), conflict for a link in the way.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "workspace/projects/project.hpp"

namespace orbelo::workspace {

namespace fs = std::filesystem;

inline constexpr const char* PROJECTS_DIRNAME = "projects";
inline constexpr const char* PROJECT_NOT_FOUND = "Projet introuvable";
inline constexpr const char* VERSION_NOT_FOUND = "Version introuvable";
inline constexpr const char* META_FILENAME = "meta.json";
inline constexpr const char* VERSIONS_DIRNAME = "script_versions";
inline constexpr const char* SECURITY_FILENAME = "security.json";
inline constexpr const char* METADATA_FILENAME = "metadata.json";
inline constexpr const char* DESCRIBE_FILENAME = "describe.json";
inline constexpr const char* EXPLANATION_FILENAME = "explanation.md";
inline constexpr const char* RUNS_DIRNAME = "runs";
inline constexpr std::size_t DEFAULT_RUNS_LIMIT = 20;
// Run records kept per project: the newest by `created_at`; older files are removed as new
// runs come, and when a folder holding more is first listed.
inline constexpr std::size_t MAX_KEPT_RUNS = 200;
// In runs/: the `created_at` of each kept record by its file name, so that ordering and
// bounding the records reads none of them again (file times do not survive every copy).
inline constexpr const char* RUNS_INDEX_FILENAME = ".index";

// Beside a script: its dependency lock, the lock's pinned export, and the signature of a
// script installed from the library ({signature, key_version}).
fs::path lock_path_of(const fs::path& script);
fs::path lock_req_path_of(const fs::path& script);
fs::path signature_path_of(const fs::path& script);

// What update_config changes: only the fields given, in one write of meta.json. `model` has
// three states: not given, given as nothing (inherit the global tier), or a tier.
struct ProjectConfigUpdate {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> prompt;
    std::optional<std::vector<std::string>> connectors;
    std::optional<std::string> artifact_template;
    std::optional<std::string> artifact_template_id;
    std::optional<std::vector<std::string>> artifact_template_ids;
    std::optional<std::optional<std::string>> model;
    std::optional<std::vector<std::string>> routing_keywords;
    std::optional<bool> available_as_connector;
    std::optional<bool> mini_app_enabled;
};

class ProjectStore {
public:
    virtual ~ProjectStore() = default;

    // No folder is left behind when meta.json cannot be written.
    virtual Result<Project> create_project(const std::string& name, const std::string& description = "",
                                           const std::string& library_id = "", long long library_version = 0) = 0;
    // Newest `updated_at` first, projects without one last.
    virtual std::vector<Project> list_projects() = 0;
    virtual Result<Project> get_project(const std::string& id) = 0;
    virtual Status rename_project(const std::string& id, const std::string& name) = 0;
    virtual Result<Project> update_config(const std::string& id, const ProjectConfigUpdate& update) = 0;
    virtual Status delete_project(const std::string& id) = 0;

    // Archives the current script, writes the new one, drops the lock files (and the library
    // signature) when the script changes. invalid_input for a file name that is no plain name.
    virtual Status save_script(const std::string& id, const std::string& source,
                               const std::string& filename = DEFAULT_SCRIPT_FILENAME) = 0;
    // A script installed from the library: saved as above, then its digest kept as
    // `script_hash` and its signature beside it, so that the runner checks it before each run.
    virtual Status install_library_script(const std::string& id, const std::string& source,
                                          const std::string& signature_hex, int key_version) = 0;
    virtual std::optional<fs::path> get_script_path(const std::string& id) = 0;
    virtual std::optional<fs::path> get_script_lock_path(const std::string& id) = 0;
    virtual std::vector<std::string> list_script_versions(const std::string& id) = 0;
    virtual std::optional<std::string> get_script_version(const std::string& id, const std::string& name) = 0;
    // not_found (VERSION_NOT_FOUND) for a version the project does not keep.
    virtual Status restore_script_version(const std::string& id, const std::string& name) = 0;

    virtual Status save_security_report(const std::string& id, const Json& report) = 0;
    virtual std::optional<Json> get_security_report(const std::string& id) = 0;
    virtual Status save_script_metadata(const std::string& id, const Json& metadata) = 0;
    virtual std::optional<Json> get_script_metadata(const std::string& id) = 0;
    virtual Status save_script_describe(const std::string& id, const Json& description) = 0;
    virtual std::optional<Json> get_script_describe(const std::string& id) = 0;
    // A blank text is not written (invalid_input; an earlier explanation stays).
    virtual Status save_script_explanation(const std::string& id, const std::string& markdown) = 0;
    virtual std::optional<std::string> get_script_explanation(const std::string& id) = 0;

    // Fills an empty id, project id and time, writes runs/<id>.json, touches the project. The
    // record is returned filled even when it could not be written (the failure is logged): a
    // run that happened is not undone by its record.
    virtual RunRecord add_run(const std::string& id, RunRecord record) = 0;
    virtual std::vector<RunRecord> list_runs(const std::string& id, std::size_t limit = DEFAULT_RUNS_LIMIT) = 0;
};

class LocalProjectStore : public ProjectStore {
public:
    // Default folder: the data directory's "projects".
    explicit LocalProjectStore(std::optional<fs::path> base = std::nullopt);
    const fs::path& base() const { return base_; }

    Result<Project> create_project(const std::string& name, const std::string& description = "",
                                   const std::string& library_id = "", long long library_version = 0) override;
    std::vector<Project> list_projects() override;
    Result<Project> get_project(const std::string& id) override;
    Status rename_project(const std::string& id, const std::string& name) override;
    Result<Project> update_config(const std::string& id, const ProjectConfigUpdate& update) override;
    Status delete_project(const std::string& id) override;

    Status save_script(const std::string& id, const std::string& source,
                       const std::string& filename = DEFAULT_SCRIPT_FILENAME) override;
    Status install_library_script(const std::string& id, const std::string& source, const std::string& signature_hex,
                                  int key_version) override;
    std::optional<fs::path> get_script_path(const std::string& id) override;
    std::optional<fs::path> get_script_lock_path(const std::string& id) override;
    std::vector<std::string> list_script_versions(const std::string& id) override;
    std::optional<std::string> get_script_version(const std::string& id, const std::string& name) override;
    Status restore_script_version(const std::string& id, const std::string& name) override;

    Status save_security_report(const std::string& id, const Json& report) override;
    std::optional<Json> get_security_report(const std::string& id) override;
    Status save_script_metadata(const std::string& id, const Json& metadata) override;
    std::optional<Json> get_script_metadata(const std::string& id) override;
    Status save_script_describe(const std::string& id, const Json& description) override;
    std::optional<Json> get_script_describe(const std::string& id) override;
    Status save_script_explanation(const std::string& id, const std::string& markdown) override;
    std::optional<std::string> get_script_explanation(const std::string& id) override;

    RunRecord add_run(const std::string& id, RunRecord record) override;
    std::vector<RunRecord> list_runs(const std::string& id, std::size_t limit = DEFAULT_RUNS_LIMIT) override;

private:
    std::optional<fs::path> folder_of(const std::string& id) const;
    Status write_meta(const Project& project);
    Status save_report(const std::string& id, const char* filename, const Json& value);
    std::optional<Json> read_report(const std::string& id, const char* filename);
    void touch(const std::string& id);
    // The lock of one project's runs folder, shared by every store object of the process.
    static std::mutex& runs_mutex(const fs::path& runs);
    // Under that lock: the record file names of runs/, newest `created_at` first, after
    // removing those beyond the newest MAX_KEPT_RUNS; the index is brought up to date.
    std::vector<std::string> indexed_runs(const fs::path& runs);
    fs::path base_;
};

// A new store on the default folder at each call; every store of the process shares one lock.
std::shared_ptr<ProjectStore> get_project_store();

// settings.yaml `miniapp.enabled`: true when the block or the key is missing; false when the
// settings cannot be read, the block is not a mapping or the value is not true.
bool is_miniapp_enabled();
bool is_miniapp_enabled(const Json& settings);

// Library updates of installed projects (read-only): templates of `project_library` whose
// version is above the installed one, for projects whose script exists.
std::vector<ProjectUpdate> scan_project_updates(const std::vector<Project>& projects, const Json& library_data,
                                                ProjectStore& store);

}  // namespace orbelo::workspace
