/*
 * Stores each project as a folder of files: a JSON record, the current script, archived versions,
 * reports and recorded runs. Work on records, scripts and reports holds one process-wide lock, and
 * a change reads the record, alters it and writes it back whole under that lock. Saving a script
 * archives the old one and removes the files that described it before the record is updated. Runs
 * are listed and trimmed under a separate lock for each runs folder, with an index that spares
 * opening old records. Two checks close the code: whether mini-apps are enabled, and which
 * projects have a newer library script.
 */
#include "workspace/projects/project_store.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/store_problems.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace orbelo::workspace {

namespace {

auto log() { return get_logger("miniapp"); }

// Every store object of the process takes its turn on this one lock.
std::recursive_mutex& store_mutex() {
    // Recursive because locked methods call one another: restore_script_version holds the lock
    // while save_script and, inside it, get_project take it again.
    static std::recursive_mutex m;
    return m;
}

// Gives nothing for a file that cannot be used. One that cannot be read or parsed is also logged
// and reported; any other state without text stays silent.
std::optional<Json> read_json_file(const fs::path& path) {
    const StoreFileRead read = read_store_file(path);
    if (read.state == StoreFileRead::State::unreadable) {
        log()->warn("Fichier illisible {}: {}", path.filename().string(), read.error);
        report_unreadable_record(path.string(), "ce projet (ou une de ses données)");
    }
    if (read.state != StoreFileRead::State::read) return std::nullopt;
    const std::optional<std::string> text = read.text;
    auto parsed = parse_json(*text);
    if (!parsed) {
        log()->warn("Fichier JSON illisible {}: {}", path.filename().string(), parsed.error().detail);
        report_unreadable_record(path.string(), "ce projet (ou une de ses données)");
        return std::nullopt;
    }
    return *parsed;
}

tl::unexpected<Error> project_not_found(const std::string& id) {
    return fail(ErrorKind::not_found, PROJECT_NOT_FOUND, "project " + id);
}

// "Impossible d'écrire …" -> "impossible d'écrire …": a cause told after what was not saved.
std::string lower_first(const std::string& text) {
    std::size_t n = 1;  // the bytes of the first character
    while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
    // The first character may span several bytes: "É" is 0xC3 0x89, and the loop above counts the
    // second as a continuation byte, so two bytes are lower-cased together.
    return utf8_lower(text.substr(0, n)) + text.substr(std::min(n, text.size()));
}

// What was not saved, then why in the words of the file layer: "Projet non enregistré :
// impossible d'écrire le fichier … : le disque est plein". The cause keeps its kind.
tl::unexpected<Error> not_saved(const char* what, const Error& cause) {
    return tl::unexpected(Error{cause.kind, std::string(what) + " : " + lower_first(cause.message), cause.detail});
}

// The folder of `path` inside the store `root`, made when missing and never through a link.
Status make_folder_inside(const fs::path& root, const fs::path& folder) {
    // The folder is handed over relative to the root, as "<id>/versions" for example, so that each
    // step below the root can be checked.
    auto made = make_store_folder(root, folder.lexically_relative(root));
    if (!made) {
        log()->warn("{}", made.error().message);
        return tl::unexpected(made.error());
    }
    return {};
}

// Makes the parent folder when it is missing. A caller that must not bring back a deleted project
// therefore has to check for its folder first, as save_report does.
Status write_json_file(const fs::path& root, const fs::path& path, const Json& value) {
    if (auto made = make_folder_inside(root, path.parent_path()); !made) return made;
    auto written = write_file_atomic(path, dump_json(value, 2) + "\n");
    if (!written) log()->warn("Écriture impossible de {}: {}", path.string(), written.error().detail);
    return written;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    // A file that was not there gives false without an error and stays silent; only a real failure
    // is logged.
    if (!fs::remove(path, ec) && ec) log()->warn("Suppression impossible de {}: {}", path.string(), ec.message());
}

// The time comes first so that sorting by name sorts by age, which list_script_versions relies on.
// Colons are replaced because Windows forbids them in file names, and the six random characters
// keep apart two versions with the same time.
std::string version_name() {
    std::string stamp = now_iso_utc();
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return stamp + "_" + new_uuid4().substr(0, 6) + ".py";
}

}  // namespace

// The suffix is added to the full name instead of replacing the extension: script.py gives
// script.py.lock.
fs::path lock_path_of(const fs::path& script) { return fs::path(script.string() + ".lock"); }
fs::path lock_req_path_of(const fs::path& script) { return fs::path(script.string() + ".lock.req"); }
fs::path signature_path_of(const fs::path& script) { return fs::path(script.string() + ".sig"); }

LocalProjectStore::LocalProjectStore(std::optional<fs::path> base)
    : base_(base ? *base : get_app_data_dir() / PROJECTS_DIRNAME) {
    // A save cut short by a crash leaves its temporary file: projects/<id>/ and versions/.
    remove_stale_temp_files_once(base_, 2);
}

// Turns an id into a path without looking at the disk: nothing means the id is no plain name,
// while a path may still lead to a missing folder.
std::optional<fs::path> LocalProjectStore::folder_of(const std::string& id) const {
    if (!is_plain_name(id)) return std::nullopt;
    return base_ / id;
}

// Replaces the whole record and leaves `updated_at` to the caller. The project passed in must have
// been read under the same hold of the store lock, or a change made in between would be
// overwritten.
Status LocalProjectStore::write_meta(const Project& project) {
    auto folder = folder_of(project.id);
    if (!folder) return project_not_found(project.id);
    if (auto written = write_json_file(base_, *folder / META_FILENAME, project.to_json()); !written)
        return not_saved("Projet non enregistré", written.error());
    return {};
}

Result<Project> LocalProjectStore::create_project(const std::string& name, const std::string& description,
                                                  const std::string& library_id, long long library_version) {
    std::lock_guard lock(store_mutex());
    Project p;
    p.id = new_uuid4();
    p.name = name;
    p.description = description;
    p.library_id = library_id;
    p.library_version = library_version;
    p.created_at = p.updated_at = now_iso_utc();
    if (auto made = make_folder_inside(base_, base_ / p.id); !made)
        return not_saved("Projet non enregistré", made.error());
    if (auto written = write_meta(p); !written) {
        // No folder without its record: it would be an empty project nobody can open.
        std::error_code ec;
        // This removes the folder only if it is empty; its own error is ignored because the failed
        // write is the one to tell.
        fs::remove(base_ / p.id, ec);
        return tl::unexpected(written.error());
    }
    return p;
}

std::vector<Project> LocalProjectStore::list_projects() {
    std::lock_guard lock(store_mutex());
    std::vector<Project> out;
    std::error_code ec;
    fs::directory_iterator it(base_, ec), end;
    // A base folder that does not exist yet simply means there are no projects.
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        // A separate error code, so that an entry whose type cannot be read is skipped without
        // touching the one that steers the walk.
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) continue;
        auto meta = read_json_file(it->path() / META_FILENAME);
        if (!meta || !meta->is_object()) continue;
        Project p = Project::from_json(*meta);
        if (p.id.empty()) continue;
        out.push_back(std::move(p));
    }
    // Newest first, with undated projects at the end. The dates are compared as text, which
    // follows time for ISO stamps of one layout; the stable sort keeps equal ones in the order
    // found.
    std::stable_sort(out.begin(), out.end(), [](const Project& a, const Project& b) {
        if (a.updated_at.has_value() != b.updated_at.has_value()) return a.updated_at.has_value();
        return a.updated_at && *a.updated_at > *b.updated_at;
    });
    return out;
}

// An invalid id, a missing or unreadable record and a record without an id all end as the same
// not-found error; the log tells an unreadable file apart.
Result<Project> LocalProjectStore::get_project(const std::string& id) {
    std::lock_guard lock(store_mutex());
    auto folder = folder_of(id);
    if (!folder) return project_not_found(id);
    auto meta = read_json_file(*folder / META_FILENAME);
    if (!meta || !meta->is_object()) return project_not_found(id);
    Project p = Project::from_json(*meta);
    if (p.id.empty()) return project_not_found(id);
    // The folder names the project: a copied meta.json never speaks for another one.
    p.id = id;
    return p;
}

Status LocalProjectStore::rename_project(const std::string& id, const std::string& name) {
    std::lock_guard lock(store_mutex());
    auto p = get_project(id);
    if (!p) return tl::unexpected(p.error());
    p->name = name;
    p->updated_at = now_iso_utc();
    return write_meta(*p);
}

// A field left unset in `u` keeps its stored value, while one set to an empty text or list clears
// it. The lock spans reading and writing, so two updates cannot lose each other's fields.
Result<Project> LocalProjectStore::update_config(const std::string& id, const ProjectConfigUpdate& u) {
    std::lock_guard lock(store_mutex());
    auto p = get_project(id);
    if (!p) return p;
    if (u.name) p->name = *u.name;
    if (u.description) p->description = *u.description;
    if (u.prompt) p->prompt = *u.prompt;
    if (u.connectors) p->connectors = *u.connectors;
    if (u.artifact_template) p->artifact_template = *u.artifact_template;
    if (u.artifact_template_id) p->artifact_template_id = *u.artifact_template_id;
    if (u.artifact_template_ids) p->artifact_template_ids = *u.artifact_template_ids;
    if (u.model) p->model = *u.model;
    if (u.routing_keywords) p->routing_keywords = *u.routing_keywords;
    if (u.available_as_connector) p->available_as_connector = *u.available_as_connector;
    if (u.mini_app_enabled) p->mini_app_enabled = *u.mini_app_enabled;
    p->updated_at = now_iso_utc();
    // On failure the caller gets the error, not the changed project, since the record on disk
    // still holds the old values.
    if (auto written = write_meta(*p); !written) return tl::unexpected(written.error());
    return p;
}

Status LocalProjectStore::delete_project(const std::string& id) {
    std::lock_guard lock(store_mutex());
    auto folder = folder_of(id);
    if (!folder) return project_not_found(id);
    std::error_code ec;
    // Checked first because remove_all treats a missing folder as success; a second deletion is
    // thus told as not found.
    if (!fs::is_directory(*folder, ec)) return project_not_found(id);
    fs::remove_all(*folder, ec);
    if (ec) {
        log()->warn("Suppression du projet {} impossible: {}", id, ec.message());
        return fail(ErrorKind::io,
                    "Projet non supprimé : impossible de supprimer le dossier " + folder->string() + " : " +
                        system_error_text(ec.value()),
                    ec.message());
    }
    return {};
}

// The order protects the old script: its bytes are read and archived before the new ones are
// written, usually over the same path. Only after a successful write are the dependent files
// removed and the record updated, so a failed write leaves the lock files, signature and
// description in place.
Status LocalProjectStore::save_script(const std::string& id, const std::string& source, const std::string& filename) {
    std::lock_guard lock(store_mutex());
    auto p = get_project(id);
    if (!p) return tl::unexpected(p.error());
    if (!is_plain_name(filename))
        return fail(ErrorKind::invalid_input, "Nom de fichier de script invalide", "script file name " + filename);
    const fs::path folder = base_ / id;
    const fs::path old_path = folder / p->script_filename;
    const fs::path new_path = folder / filename;
    std::error_code ec;
    // The old path comes from the record and may differ from the new one, for instance when
    // main.py is followed by script.py.
    const bool existed = fs::is_regular_file(old_path, ec);
    std::optional<std::string> old_bytes;
    if (existed) {
        old_bytes = read_file(old_path);
        if (old_bytes) {
            const fs::path versions = folder / VERSIONS_DIRNAME;
            auto archived = make_folder_inside(base_, versions);
            if (archived) archived = write_file_atomic(versions / version_name(), *old_bytes);
            // A failed archive is logged and does not stop the save.
            if (!archived) log()->warn("Archivage du script de {} impossible: {}", id, archived.error().detail);
        } else {
            log()->warn("Script actuel de {} illisible: archivage impossible", id);
        }
    }
    if (auto made = make_folder_inside(base_, folder); !made) return not_saved("Script non enregistré", made.error());
    auto written = write_file_atomic(new_path, source);
    if (!written) {
        log()->warn("Écriture du script de {} impossible: {}", id, written.error().detail);
        return not_saved("Script non enregistré", written.error());
    }
    // Saving identical bytes under the same name keeps the lock files. An old script that could
    // not be read counts as changed, since nothing shows that it is the same.
    if (existed && (!old_bytes || *old_bytes != source || filename != p->script_filename)) {
        for (const auto& f :
             {lock_path_of(old_path), lock_req_path_of(old_path), lock_path_of(new_path), lock_req_path_of(new_path)})
            remove_quietly(f);
    }
    // The cached describe speaks for the old script: the next reader describes the new one.
    remove_quietly(folder / DESCRIBE_FILENAME);
    // A signature speaks for the library's bytes only: any save makes the script the user's.
    remove_quietly(signature_path_of(old_path));
    // Both names are cleared, because a signature left beside the new name by an earlier script
    // would otherwise be taken for this one's.
    remove_quietly(signature_path_of(new_path));
    // The record comes last, so it does not name a script before that file has been written.
    p->script_filename = filename;
    p->updated_at = now_iso_utc();
    return write_meta(*p);
}

// Saves the script like any other, then adds the signature and the hash. The signature has to
// follow save_script, which deletes any signature beside the script.
Status LocalProjectStore::install_library_script(const std::string& id, const std::string& source,
                                                 const std::string& signature_hex, int key_version) {
    std::lock_guard lock(store_mutex());
    if (auto saved = save_script(id, source, DEFAULT_SCRIPT_FILENAME); !saved) return saved;
    // Read again because save_script has just written a new file name and date; an earlier copy
    // would put the old ones back.
    auto p = get_project(id);
    if (!p) return tl::unexpected(p.error());
    const fs::path script = base_ / id / p->script_filename;
    if (auto signed_ = write_json_file(base_, signature_path_of(script),
                                       Json{{"signature", signature_hex}, {"key_version", key_version}});
        !signed_)
        return not_saved("Signature du script non enregistrée", signed_.error());
    // The reference scan_project_updates compares with later to tell whether the user has changed
    // the script.
    p->script_hash = sha256_hex(source);
    return write_meta(*p);
}

std::optional<fs::path> LocalProjectStore::get_script_path(const std::string& id) {
    std::lock_guard lock(store_mutex());
    auto p = get_project(id);
    // The name comes from a file on disk, so it is checked again before it is joined to the
    // folder.
    if (!p || !is_plain_name(p->script_filename)) return std::nullopt;
    fs::path path = base_ / id / p->script_filename;
    std::error_code ec;
    // A path is given only when the script exists, so callers can take an empty result as "no
    // script yet".
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

// Needs both files: a lock file without its script gives nothing.
std::optional<fs::path> LocalProjectStore::get_script_lock_path(const std::string& id) {
    std::lock_guard lock(store_mutex());
    auto script = get_script_path(id);
    if (!script) return std::nullopt;
    fs::path lock_file = lock_path_of(*script);
    std::error_code ec;
    if (!fs::is_regular_file(lock_file, ec)) return std::nullopt;
    return lock_file;
}

std::vector<std::string> LocalProjectStore::list_script_versions(const std::string& id) {
    std::lock_guard lock(store_mutex());
    std::vector<std::string> out;
    auto folder = folder_of(id);
    if (!folder) return out;
    std::error_code ec;
    fs::directory_iterator it(*folder / VERSIONS_DIRNAME, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (it->is_regular_file(type_ec) && it->path().extension() == ".py")
            out.push_back(it->path().filename().string());
    }
    // Sorting through reverse iterators gives descending names, and so the newest version first,
    // because the names begin with their time.
    std::sort(out.rbegin(), out.rend());
    return out;
}

std::optional<std::string> LocalProjectStore::get_script_version(const std::string& id, const std::string& name) {
    std::lock_guard lock(store_mutex());
    auto folder = folder_of(id);
    // Stricter than a plain name: ".." is refused anywhere, so "a..b.py" is turned away too.
    if (!folder || !is_plain_name(name) || name.find("..") != std::string::npos) return std::nullopt;
    return read_file(*folder / VERSIONS_DIRNAME / name);
}

// Goes through save_script, so the script being replaced is archived in its turn and a restore can
// itself be undone. The result is stored under the default script name, whatever the current one
// is.
Status LocalProjectStore::restore_script_version(const std::string& id, const std::string& name) {
    std::lock_guard lock(store_mutex());
    auto bytes = get_script_version(id, name);
    if (!bytes) {
        // Tells a missing project apart from a missing version of an existing one.
        if (auto p = get_project(id); !p) return tl::unexpected(p.error());
        return fail(ErrorKind::not_found, VERSION_NOT_FOUND, "script version " + name);
    }
    return save_script(id, *bytes, DEFAULT_SCRIPT_FILENAME);
}

Status LocalProjectStore::save_report(const std::string& id, const char* filename, const Json& value) {
    std::lock_guard lock(store_mutex());
    auto folder = folder_of(id);
    std::error_code ec;
    // Asks for the folder and not for a readable record. Without this test the write below would
    // create the folder again for a project deleted meanwhile.
    if (!folder || !fs::is_directory(*folder, ec)) {
        log()->warn("{} non enregistré: projet {} introuvable", filename, id);
        return project_not_found(id);
    }
    if (auto written = write_json_file(base_, *folder / filename, value); !written)
        return not_saved("Rapport du script non enregistré", written.error());
    return {};
}

// Hands back whatever JSON the file holds, so callers have to check its type themselves.
std::optional<Json> LocalProjectStore::read_report(const std::string& id, const char* filename) {
    std::lock_guard lock(store_mutex());
    auto folder = folder_of(id);
    if (!folder) return std::nullopt;
    return read_json_file(*folder / filename);
}

Status LocalProjectStore::save_security_report(const std::string& id, const Json& report) {
    return save_report(id, SECURITY_FILENAME, report);
}
std::optional<Json> LocalProjectStore::get_security_report(const std::string& id) {
    return read_report(id, SECURITY_FILENAME);
}
Status LocalProjectStore::save_script_metadata(const std::string& id, const Json& metadata) {
    return save_report(id, METADATA_FILENAME, metadata);
}
std::optional<Json> LocalProjectStore::get_script_metadata(const std::string& id) {
    return read_report(id, METADATA_FILENAME);
}
// A saved description lasts until the next save_script, which deletes the file even when the
// script's bytes are unchanged.
Status LocalProjectStore::save_script_describe(const std::string& id, const Json& description) {
    return save_report(id, DESCRIBE_FILENAME, description);
}
std::optional<Json> LocalProjectStore::get_script_describe(const std::string& id) {
    return read_report(id, DESCRIBE_FILENAME);
}

Status LocalProjectStore::save_script_explanation(const std::string& id, const std::string& markdown) {
    std::lock_guard lock(store_mutex());
    // Refused before anything is written, so a blank text cannot replace an earlier explanation.
    if (trim(markdown).empty()) return fail(ErrorKind::invalid_input, "Explication vide", "blank explanation");
    auto folder = folder_of(id);
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec)) return project_not_found(id);
    if (auto made = make_folder_inside(base_, *folder); !made)
        return not_saved("Explication non enregistrée", made.error());
    auto written = write_file_atomic(*folder / EXPLANATION_FILENAME, markdown);
    if (!written) {
        log()->warn("Explication du projet {} non enregistrée: {}", id, written.error().detail);
        return not_saved("Explication non enregistrée", written.error());
    }
    return {};
}

std::optional<std::string> LocalProjectStore::get_script_explanation(const std::string& id) {
    std::lock_guard lock(store_mutex());
    auto folder = folder_of(id);
    if (!folder) return std::nullopt;
    return read_file(*folder / EXPLANATION_FILENAME);
}

// Takes no lock itself: the caller must hold the store lock across the read and the write, as
// add_run does. A project that cannot be read is left alone.
void LocalProjectStore::touch(const std::string& id) {
    auto p = get_project(id);
    if (!p) return;
    p->updated_at = now_iso_utc();
    (void)write_meta(*p);
}

// Fills in a missing id, project and date, saves the record, then trims the old ones. The
// completed record is returned even when it could not be saved; that failure is only logged.
RunRecord LocalProjectStore::add_run(const std::string& id, RunRecord record) {
    // The id names the record's file: anything but a plain name gets a fresh one.
    if (!is_plain_name(record.id)) record.id = new_uuid4();
    if (record.project_id.empty()) record.project_id = id;
    if (!record.created_at || record.created_at->empty()) record.created_at = now_iso_utc();
    fs::path runs;
    {
        // This block ends before the runs lock is taken, so the two locks are never held together
        // here and cannot block each other in opposite orders.
        std::lock_guard lock(store_mutex());
        auto folder = folder_of(id);
        std::error_code ec;
        if (!folder || !fs::is_directory(*folder, ec)) {
            log()->warn("Exécution non enregistrée: projet {} introuvable", id);
            return record;
        }
        runs = *folder / RUNS_DIRNAME;
        if (auto written = write_json_file(base_, runs / (record.id + ".json"), record.to_json()); !written) {
            log()->warn("Exécution du projet {} non enregistrée: {}", id, written.error().message);
            return record;
        }
        // A new run counts as activity, so the project moves up in list_projects.
        touch(id);
    }
    // The records are bounded under the project's own lock: the store stays free for others.
    std::lock_guard runs_lock(runs_mutex(runs));
    (void)indexed_runs(runs);
    return record;
}

namespace {

// The `created_at` of a record file's text: the last member of the object as the store
// writes it, read without parsing the whole record; any other layout is parsed.
std::string created_at_of(const std::string& text) {
    static constexpr std::string_view KEY = "\"created_at\"";
    // Searched from the end because a run's inputs or result may hold the same key earlier in the
    // text.
    const std::size_t at = text.rfind(KEY);
    if (at != std::string::npos) {
        std::size_t i = at + KEY.size();
        auto skip = [&] {
            while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r' || text[i] == '\t')) ++i;
        };
        skip();
        if (i < text.size() && text[i] == ':') {
            ++i;
            skip();
            std::string value;
            bool read = false;
            if (text.compare(i, 4, "null") == 0) {
                i += 4;
                read = true;
            } else if (i < text.size() && text[i] == '"') {
                const std::size_t close = text.find('"', i + 1);
                // Without any backslash the search gives npos, which is greater than `close`, so
                // the test passes; a backslash before the closing quote sends the text to the full
                // parser.
                if (close != std::string::npos &&
                    text.find('\\', i + 1) > close) {  // no escape inside: a plain time text
                    value = text.substr(i + 1, close - i - 1);
                    i = close + 1;
                    read = true;
                }
            }
            if (read) {
                skip();
                // The value counts only if the brace behind it ends the whole text. In {"result":
                // {"created_at": "x"}} a second brace follows, so the key was nested and the full
                // parser decides.
                if (i < text.size() && text[i] == '}') {
                    ++i;
                    skip();
                    if (i == text.size()) return value;
                }
            }
        }
    }
    auto parsed = parse_json(text);
    // An unreadable record gives the same empty text as one without a date.
    if (!parsed || !parsed->is_object()) return "";
    return json_string(*parsed, "created_at");
}

struct RunOrder {
    std::optional<SystemTime> at;
    // Points at a key of the map being sorted, so that map must outlive this entry.
    const std::string* stem;
    bool operator<(const RunOrder& o) const {  // newest first
        // An empty optional compares below any time, so with ">" the undated runs come last.
        if (at != o.at) return at > o.at;
        // Equal times fall back on the name, so the choice of runs to keep does not vary between
        // calls.
        return *stem < *o.stem;
    }
};

}  // namespace

// Gives one mutex per runs folder, shared by all store objects of the process. Entries are never
// erased, so the reference stays valid after the map's own lock is released; normalising the path
// lets different spellings of it meet on one mutex.
std::mutex& LocalProjectStore::runs_mutex(const fs::path& runs) {
    static std::mutex map_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> mutexes;
    std::lock_guard lock(map_mutex);
    auto& m = mutexes[runs.lexically_normal().string()];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

// Returns the names of the kept runs, newest first and at most MAX_KEPT_RUNS of them, and deletes
// the others. The caller must hold the folder's runs_mutex, since the index is read, compared with
// the folder and rewritten here. Only records the index does not know are opened.
std::vector<std::string> LocalProjectStore::indexed_runs(const fs::path& runs) {
    // The index: record file name (without ".json") -> its created_at, as the records say.
    const fs::path index_path = runs / RUNS_INDEX_FILENAME;
    std::map<std::string, std::string> index;
    bool changed = false;
    if (auto text = read_file(index_path)) {
        auto parsed = parse_json(*text);
        if (parsed && parsed->is_object()) {
            for (const auto& [stem, at] : parsed->items())
                if (at.is_string()) index.emplace(stem, at.get<std::string>());
        } else {
            // A damaged index is rewritten even if the folder turns out to hold no record.
            changed = true;
        }
    }
    std::map<std::string, std::string> present;
    std::error_code ec;
    fs::directory_iterator it(runs, ec), end;
    // No folder means no run has been saved yet; nothing is created.
    if (ec) return {};
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        const std::string name = p.filename().string();
        if (p.extension() != ".json" || name.empty() || name[0] == '.') continue;
        std::string stem = p.stem().string();
        // The indexed date is taken as it stands, so editing a record's date by hand has no effect
        // on the order while its entry remains.
        if (auto known = index.find(stem); known != index.end()) {
            present.emplace(std::move(stem), known->second);
            continue;
        }
        // A record the index does not know (new, or a folder from before the index).
        changed = true;
        auto text = read_file(p);
        // A file that cannot be read gets an empty date. It stays listed but sorts last, so it is
        // among the first to go once there are too many.
        present.emplace(std::move(stem), text ? created_at_of(*text) : std::string());
    }
    // Catches index entries whose file has gone. Comparing sizes is enough: if no new record was
    // found, `present` is a subset of `index`, and otherwise `changed` is already set.
    if (present.size() != index.size()) changed = true;

    std::vector<RunOrder> order;
    order.reserve(present.size());
    // Dates are compared as points in time, not as text; a run without a date carries none into
    // the sort.
    for (const auto& [stem, at] : present) order.push_back({at.empty() ? std::nullopt : parse_iso(at), &stem});
    std::sort(order.begin(), order.end());
    std::vector<std::string> stale;
    if (order.size() > MAX_KEPT_RUNS) {
        // With MAX_KEPT_RUNS + 3 records, the three oldest names land in `stale`. They are copied
        // here because resize then drops their entries.
        for (auto o = order.begin() + MAX_KEPT_RUNS; o != order.end(); ++o) stale.push_back(*o->stem);
        order.resize(MAX_KEPT_RUNS);
        changed = true;
    }
    std::vector<std::string> kept;
    kept.reserve(order.size());
    Json written = Json::object();
    for (const auto& o : order) {
        kept.push_back(*o.stem);
        written[*o.stem] = present[*o.stem];
    }
    // The index first: a record it no longer names is one being removed.
    // Never a folder made for it: the project may have gone meanwhile.
    if (changed)
        if (auto w = write_file_atomic(index_path, dump_json(written, 2) + "\n"); !w)
            log()->warn("Index des exécutions non écrit: {}", w.error().detail);
    // A file that cannot be deleted is already out of the index, so the next call finds it as
    // unknown, sorts it past the limit again and retries.
    for (const auto& stem : stale) {
        std::error_code rec;
        fs::remove(runs / (stem + ".json"), rec);
        if (rec) log()->warn("Ancienne exécution {} non supprimée: {}", stem, rec.message());
    }
    return kept;
}

// Reading a list can also delete: indexed_runs trims the folder before the first record is opened.
std::vector<RunRecord> LocalProjectStore::list_runs(const std::string& id, std::size_t limit) {
    std::vector<RunRecord> out;
    auto folder = folder_of(id);
    if (!folder) return out;
    const fs::path runs = *folder / RUNS_DIRNAME;
    // The project's own lock, not the store's: a first listing of a folder holding thousands
    // of old records (it reads and bounds them) keeps no one else waiting.
    std::lock_guard lock(runs_mutex(runs));
    for (const auto& stem : indexed_runs(runs)) {
        // The limit counts records returned, not files tried, so an unreadable one is replaced by
        // the next older run.
        if (out.size() >= limit) break;
        auto j = read_json_file(runs / (stem + ".json"));
        if (!j || !j->is_object()) continue;
        RunRecord r = RunRecord::from_json(*j);
        if (r.id.empty()) continue;
        out.push_back(std::move(r));
    }
    return out;
}

// Each call builds a new object, yet all of them work safely side by side within the process
// because the store lock and the runs mutexes are static.
std::shared_ptr<ProjectStore> get_project_store() { return std::make_shared<LocalProjectStore>(); }

// What is missing counts as enabled and what is mistyped as disabled: without a `miniapp` block or
// an `enabled` key the answer is true, while the text "true" in place of a boolean gives false.
bool is_miniapp_enabled(const Json& settings) {
    if (!settings.is_object()) return false;
    auto block = settings.find("miniapp");
    if (block == settings.end()) return true;
    if (!block->is_object()) return false;
    auto enabled = block->find("enabled");
    if (enabled == block->end()) return true;
    return enabled->is_boolean() && enabled->get<bool>();
}

// Settings that cannot be loaded turn mini-apps off, unlike a missing key, which leaves them on.
bool is_miniapp_enabled() {
    try {
        return is_miniapp_enabled(load_yaml_with_defaults("settings.yaml"));
    } catch (const std::exception& e) {
        log()->warn("Réglages illisibles, mini-apps désactivées: {}", e.what());
        return false;
    }
}

// Lists the projects whose library entry has a higher version than the one recorded. It only
// reads: neither the projects nor the store's files are changed.
std::vector<ProjectUpdate> scan_project_updates(const std::vector<Project>& projects, const Json& library_data,
                                                ProjectStore& store) {
    std::vector<ProjectUpdate> out;
    if (!library_data.is_object()) return out;
    auto templates = library_data.find("project_library");
    if (templates == library_data.end() || !templates->is_object()) return out;
    for (const auto& p : projects) {
        if (p.library_id.empty()) continue;
        auto t = templates->find(p.library_id);
        if (t == templates->end() || !t->is_object()) continue;
        const long long version = json_int(*t, "version", 0);
        // An entry without a version reads as 0 and so never beats a project at 0 or above; a
        // project at 2 is listed when the library has 3.
        if (version <= p.library_version) continue;
        auto script = store.get_script_path(p.id);
        // A project whose script is missing or unreadable is left out, since whether it was
        // modified could not be told.
        if (!script) continue;
        auto bytes = read_file(*script);
        if (!bytes) continue;
        ProjectUpdate u;
        u.project_id = p.id;
        u.library_id = p.library_id;
        u.name = p.name;
        u.current_version = p.library_version;
        u.library_version = version;
        u.changelog = json_string(*t, "changelog");
        // Compares the script on disk with the hash kept at installation. A project that never
        // recorded one counts as modified.
        u.is_modified = sha256_hex(*bytes) != p.script_hash;
        // Only the presence of a signature is noted; `signature_valid` stays unset and is written
        // as null.
        u.has_signature = t->contains("signature");
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace orbelo::workspace
