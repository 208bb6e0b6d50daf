/*
 * Stores artifacts and templates on disk, one folder per record, named by its id and holding the
 * record file META_FILE beside images, renderings or the template's Word or PowerPoint file. Ids
 * and file names from callers are checked before they become part of a path on reading, saving or
 * removal; record files are then read or written under a lock shared by all stores of the kind.
 * Creation removes its folder again when a write fails, so a half-made record should not stay
 * behind. The end of the file builds stores for a data folder and reads the feature's on/off
 * setting.
 */
#include "workspace/documents/stores.hpp"

#include <algorithm>
#include <mutex>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/store_problems.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/time.hpp"
#include "workspace/documents/placeholders.hpp"

namespace orbelo::documents {

namespace {

auto logger() { return get_logger("artifacts"); }

// One lock per store kind, shared by every store object of that kind.
std::recursive_mutex& artifacts_lock() {
    // A function's static is created once, on first use, and that creation is thread-safe. The
    // mutex is recursive because update, save_image and save_rendered call get, which locks it
    // again on the same thread.
    static std::recursive_mutex m;
    return m;
}
std::recursive_mutex& templates_lock() {
    static std::recursive_mutex m;
    return m;
}

std::optional<Json> read_meta(const fs::path& file) {
    const StoreFileRead read = read_store_file(file);
    // A missing file is an ordinary answer, for instance an unknown id, so it is neither logged
    // nor reported, unlike the two failures below.
    if (read.state == StoreFileRead::State::missing) return std::nullopt;
    if (read.state == StoreFileRead::State::unreadable) {
        logger()->warn("artifacts: lecture {}: fichier illisible ({})", file.string(), read.error);
        report_unreadable_record(file.string(), "cet élément");
        return std::nullopt;
    }
    const std::optional<std::string> text = read.text;
    // The depth limit makes an excessively nested file fail here as a parse error, which is then
    // reported like an unreadable file.
    auto j = parse_json(*text, MAX_STORED_JSON_DEPTH);
    if (!j) {
        logger()->warn("artifacts: lecture {}: {}", file.string(),
                       j.error().detail.empty() ? j.error().message : j.error().detail);
        report_unreadable_record(file.string(), "cet élément");
        return std::nullopt;
    }
    // Valid JSON that is not an object, or is an empty one, counts as no record and leaves no
    // message.
    if (!j->is_object() || j->empty()) return std::nullopt;
    return *j;
}

// The record's folder <root>/<id>, made inside the store: never through a link.
Result<fs::path> record_folder(const fs::path& root, const std::string& id) {
    auto folder = make_store_folder(root, id);
    if (!folder) logger()->warn("artifacts: {}", folder.error().message);
    return folder;
}

Status write_meta(const fs::path& root, const std::string& id, const Json& record) {
    // The folder has to exist before the file can be written, and its error is passed on
    // unchanged. This serves both new records and updates.
    auto folder = record_folder(root, id);
    if (!folder) return tl::unexpected(folder.error());
    return write_file_atomic(*folder / META_FILE, dump_json(record, 2) + "\n");
}

// Subfolders of a store folder, in name order.
std::vector<fs::path> record_folders(const fs::path& folder, const char* operation) {
    std::vector<fs::path> out;
    std::error_code ec;
    // A store folder that does not exist yet gives an empty list without a warning. The error_code
    // overloads used here report failures through ec instead of throwing.
    if (!fs::is_directory(folder, ec)) return out;
    fs::directory_iterator it(folder, ec), end;
    if (ec) {
        logger()->warn("{}: {}", operation, ec.message());
        return out;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            logger()->warn("{}: {}", operation, ec.message());
            break;
        }
        if (it->is_directory(ec)) out.push_back(it->path());
    }
    // Directory order is unspecified, so sorting makes the result repeatable and settles the order
    // of records whose times are equal.
    std::sort(out.begin(), out.end());
    return out;
}

bool remove_folder(const fs::path& folder, const char* operation) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return false;
    // Deletion goes entry by entry, so a failure can leave the folder partly emptied; false
    // therefore does not mean that nothing was removed.
    fs::remove_all(folder, ec);
    if (ec) {
        logger()->warn("{}: {}", operation, ec.message());
        return false;
    }
    return true;
}

// Newest first by the text of the time; records without one last.
template <class T, class Key>
void newest_first(std::vector<T>& records, Key key) {
    // Times are compared as text, which follows time order as long as they share one format and
    // zone. A missing time becomes "", which is smaller than any other text and so sorts last. The
    // stable sort keeps equal times in the order they came.
    std::stable_sort(records.begin(), records.end(),
                     [&](const T& a, const T& b) { return key(a).value_or("") > key(b).value_or(""); });
}

}  // namespace

// Guards each path built from an id or a file name: "a/b", "a\b", ".." and "" are refused, while
// "..a" passes. Both separators are refused on every platform, and a NUL because system calls
// would end the path there.
bool is_single_component(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// ---- artifacts ------------------------------------------------------------------------------

LocalArtifactStore::LocalArtifactStore(fs::path folder) : folder_(std::move(folder)) {
    // A save cut short by a crash leaves its temporary file: <id>/meta.json, exports, images/.
    remove_stale_temp_files_once(folder_, 2);
}

Result<Artifact> LocalArtifactStore::create(const std::string& title, const std::string& content,
                                            const std::string& fmt, const std::optional<ArtifactSource>& source,
                                            const std::optional<std::string>& template_id) {
    std::lock_guard lock(artifacts_lock());
    Artifact a;
    a.id = new_uuid4();
    a.title = title;
    a.content = content;
    // An unknown format does not fail the creation; it becomes "markdown".
    a.format = is_artifact_format(fmt) ? fmt : "markdown";
    a.source = source.value_or(ArtifactSource{});
    a.template_id = template_id;
    // Both times come from one call, so a record that was never updated has them exactly equal.
    a.created_at = a.updated_at = now_iso_utc();
    const fs::path folder = folder_ / a.id;
    if (auto written = write_meta(folder_, a.id, a.to_json()); !written) {
        // The folder may already exist when the write of the record fails. It is removed as far as
        // possible, and the caller gets the write error, not one from this cleanup.
        std::error_code ec;
        fs::remove_all(folder, ec);
        return tl::unexpected(written.error());
    }
    return a;
}

std::vector<Artifact> LocalArtifactStore::list() {
    std::lock_guard lock(artifacts_lock());
    std::vector<Artifact> out;
    // A folder whose record is missing, damaged or without an id is passed over, so one bad record
    // does not hide the others.
    for (const auto& dir : record_folders(folder_, "LocalArtifactStore.list"))
        if (auto j = read_meta(dir / META_FILE))
            if (auto a = Artifact::from_json(*j)) out.push_back(std::move(*a));
    newest_first(out, [](const Artifact& a) { return a.updated_at; });
    return out;
}

std::optional<Artifact> LocalArtifactStore::get(const std::string& id) {
    // Checked before the id is joined to the folder, so an id such as ".." never reaches the file
    // system.
    if (!is_single_component(id)) return std::nullopt;
    std::lock_guard lock(artifacts_lock());
    auto j = read_meta(folder_ / id / META_FILE);
    return j ? Artifact::from_json(*j) : std::nullopt;
}

Result<std::optional<Artifact>> LocalArtifactStore::update(const std::string& id,
                                                           const std::optional<std::string>& title,
                                                           const std::optional<std::string>& content,
                                                           const std::optional<std::string>& fmt) {
    // Held across the whole read, change and write, so two updates in this process cannot
    // overwrite each other's fields. get checks the id.
    std::lock_guard lock(artifacts_lock());
    auto a = get(id);
    // An unknown id is a success holding an empty optional; an error is kept for a record that
    // could not be written.
    if (!a) return std::optional<Artifact>{};
    // Must be worked out before the fields are overwritten. A new title alone, or the same content
    // again, leaves it false and keeps the renderings.
    const bool changed = (content && *content != a->content) || (fmt && *fmt != a->format);
    if (title) a->title = *title;
    if (content) a->content = *content;
    if (fmt) a->format = *fmt;
    a->updated_at = now_iso_utc();
    // The record is written before any rendering is removed: if this fails, the old record and its
    // matching renderings are both still there.
    if (auto written = write_meta(folder_, id, a->to_json()); !written) return tl::unexpected(written.error());
    if (changed) {
        for (const char* file : {RENDERED_DOCX, RENDERED_PPTX}) {
            std::error_code ec;
            // remove returns false without an error when the file was not there, so this case logs
            // nothing. A real failure is logged, but the update still succeeds because the record
            // is already saved.
            if (fs::remove(folder_ / id / file, ec))
                logger()->info("artefact {} modifié: {} retiré, l'export suit le contenu", id, file);
            else if (ec)
                logger()->warn("LocalArtifactStore.update: {}: {}", file, ec.message());
        }
    }
    return a;
}

bool LocalArtifactStore::remove(const std::string& id) {
    if (!is_single_component(id)) return false;
    std::lock_guard lock(artifacts_lock());
    return remove_folder(folder_ / id, "LocalArtifactStore.delete");
}

fs::path LocalArtifactStore::images_dir(const std::string& id) const { return folder_ / id / "images"; }

std::optional<fs::path> LocalArtifactStore::save_image(const std::string& id, const std::string& bytes,
                                                       const std::string& filename) {
    if (!is_single_component(id) || !is_single_component(filename)) return std::nullopt;
    std::lock_guard lock(artifacts_lock());
    // Only an artifact with a readable record gets images, so an unknown id does not leave a
    // folder holding nothing but pictures.
    if (!get(id)) return std::nullopt;
    auto made = make_store_folder(folder_, fs::path(id) / "images");
    if (!made) {
        logger()->warn("LocalArtifactStore.save_image: {}", made.error().message);
        return std::nullopt;
    }
    const fs::path dir = *made;
    if (auto written = write_file_atomic(dir / filename, bytes); !written) {
        logger()->warn("LocalArtifactStore.save_image: {}", written.error().detail);
        return std::nullopt;
    }
    return dir / filename;
}

// Common path of both renderings: `file` is the fixed name inside the record's folder, and
// `operation` only labels the warning. Every failure gives nothing, whether the id is bad, the
// record unknown or the write failed.
std::optional<fs::path> LocalArtifactStore::save_rendered(const std::string& id, const std::string& bytes,
                                                          const char* file, const char* operation) {
    if (!is_single_component(id)) return std::nullopt;
    std::lock_guard lock(artifacts_lock());
    if (!get(id) || !record_folder(folder_, id)) return std::nullopt;
    if (auto written = write_file_atomic(folder_ / id / file, bytes); !written) {
        logger()->warn("{}: {}", operation, written.error().detail);
        return std::nullopt;
    }
    return folder_ / id / file;
}

std::optional<fs::path> LocalArtifactStore::save_rendered_docx(const std::string& id, const std::string& bytes) {
    return save_rendered(id, bytes, RENDERED_DOCX, "LocalArtifactStore.save_rendered_docx");
}

std::optional<fs::path> LocalArtifactStore::save_rendered_pptx(const std::string& id, const std::string& bytes) {
    return save_rendered(id, bytes, RENDERED_PPTX, "LocalArtifactStore.save_rendered_pptx");
}

std::optional<fs::path> LocalArtifactStore::rendered_docx_path(const std::string& id) const {
    if (!is_single_component(id)) return std::nullopt;
    std::error_code ec;
    fs::path p = folder_ / id / RENDERED_DOCX;
    // The answer holds for the moment of the call and takes no lock: a later update that changes
    // the content removes this file.
    return fs::is_regular_file(p, ec) ? std::optional(p) : std::nullopt;
}

std::optional<fs::path> LocalArtifactStore::rendered_pptx_path(const std::string& id) const {
    if (!is_single_component(id)) return std::nullopt;
    std::error_code ec;
    fs::path p = folder_ / id / RENDERED_PPTX;
    return fs::is_regular_file(p, ec) ? std::optional(p) : std::nullopt;
}

// ---- templates ------------------------------------------------------------------------------

LocalTemplateStore::LocalTemplateStore(fs::path folder) : folder_(std::move(folder)) {
    // Template files lie directly in the record's folder, with no subfolder like images/, hence 1
    // where the artifact store passes 2.
    remove_stale_temp_files_once(folder_, 1);
}

std::vector<Template> LocalTemplateStore::list() {
    std::lock_guard lock(templates_lock());
    std::vector<Template> out;
    for (const auto& dir : record_folders(folder_, "LocalTemplateStore.list"))
        if (auto j = read_meta(dir / META_FILE))
            if (auto t = Template::from_json(*j)) out.push_back(std::move(*t));
    // Templates have no update time, so their creation time gives the order.
    newest_first(out, [](const Template& t) { return t.created_at; });
    return out;
}

std::optional<Template> LocalTemplateStore::get(const std::string& id) {
    if (!is_single_component(id)) return std::nullopt;
    std::lock_guard lock(templates_lock());
    auto j = read_meta(folder_ / id / META_FILE);
    return j ? Template::from_json(*j) : std::nullopt;
}

Result<Template> LocalTemplateStore::create_html(const std::string& name, const std::string& body,
                                                 const std::optional<std::vector<Placeholder>>& placeholders) {
    std::lock_guard lock(templates_lock());
    Template t;
    t.id = new_uuid4();
    t.name = name;
    t.kind = "html";
    t.body = body;
    // A given list is taken as it is, even when empty; the body is searched only when no list was
    // passed.
    t.placeholders = placeholders ? *placeholders : detect_placeholders(body);
    t.created_at = now_iso_utc();
    if (auto written = write_meta(folder_, t.id, t.to_json()); !written) {
        std::error_code ec;
        fs::remove_all(folder_ / t.id, ec);
        return tl::unexpected(written.error());
    }
    return t;
}

// Stores the file first and the record last, because a folder shows up in list() only once its
// record can be read. A failure at either step discards the whole folder. Any kind other than
// "docx" is handled as pptx, so callers must pass one of these two.
Result<Template> LocalTemplateStore::create_file(const std::string& kind, const std::string& name,
                                                 const std::string& bytes, const std::string& filename,
                                                 const std::optional<std::vector<Placeholder>>& placeholders) {
    const char* operation = kind == "docx" ? "LocalTemplateStore.create_docx" : "LocalTemplateStore.create_pptx";
    // The file shares its folder with the record, so a file named like META_FILE would be replaced
    // when the record is written.
    if (!is_single_component(filename) || filename == META_FILE) {
        logger()->warn("{}: nom de fichier refusé: {}", operation, filename);
        return fail(ErrorKind::invalid_input, "Nom de fichier invalide");
    }
    std::lock_guard lock(templates_lock());
    Template t;
    t.id = new_uuid4();
    t.name = name;
    t.kind = kind;
    const fs::path folder = folder_ / t.id;
    // Captures by reference but runs only inside this function; its own errors are ignored so that
    // the caller gets the first failure.
    auto discard = [&] {
        std::error_code ec;
        fs::remove_all(folder, ec);
    };
    auto made = record_folder(folder_, t.id);
    // Status is spelled out so that both branches have one type. Without a folder the write is
    // skipped and the folder's error goes through the same handling as a failed write.
    Status file_written = !made ? Status(tl::unexpected(made.error())) : write_file_atomic(folder / filename, bytes);
    if (!file_written) {
        logger()->warn("{}: {}", operation, file_written.error().detail);
        discard();
        return fail(ErrorKind::io, "Fichier du template impossible à enregistrer", file_written.error().detail);
    }
    if (kind == "docx")
        t.docx_filename = filename;
    else
        t.pptx_filename = filename;
    // Detection reads the bytes in memory, not the saved file. Bytes that cannot be opened as a
    // document give an empty list, and the template is still created.
    t.placeholders = placeholders     ? *placeholders
                     : kind == "docx" ? detect_placeholders_docx(bytes)
                                      : detect_placeholders_pptx(bytes);
    t.created_at = now_iso_utc();
    if (auto written = write_meta(folder_, t.id, t.to_json()); !written) {
        discard();
        return tl::unexpected(written.error());
    }
    return t;
}

Result<Template> LocalTemplateStore::create_docx(const std::string& name, const std::string& bytes,
                                                 const std::string& filename,
                                                 const std::optional<std::vector<Placeholder>>& placeholders) {
    return create_file("docx", name, bytes, filename, placeholders);
}

Result<Template> LocalTemplateStore::create_pptx(const std::string& name, const std::string& bytes,
                                                 const std::string& filename,
                                                 const std::optional<std::vector<Placeholder>>& placeholders) {
    return create_file("pptx", name, bytes, filename, placeholders);
}

std::optional<fs::path> LocalTemplateStore::file_path(const std::string& id, const std::string& kind) {
    auto t = get(id);
    // Asking for the Word file of a PowerPoint or HTML template gives nothing, even if the record
    // holds a file name.
    if (!t || t->kind != kind) return std::nullopt;
    const std::string& name = kind == "docx" ? t->docx_filename : t->pptx_filename;
    // The name comes from the record file, which may have been changed on disk, so it is checked
    // again before use. This also refuses an empty name, which would otherwise lead to the folder
    // itself.
    if (!is_single_component(name)) return std::nullopt;
    std::error_code ec;
    fs::path p = folder_ / id / name;
    return fs::is_regular_file(p, ec) ? std::optional(p) : std::nullopt;
}

std::optional<fs::path> LocalTemplateStore::get_docx_path(const std::string& id) { return file_path(id, "docx"); }
std::optional<fs::path> LocalTemplateStore::get_pptx_path(const std::string& id) { return file_path(id, "pptx"); }

bool LocalTemplateStore::remove(const std::string& id) {
    if (!is_single_component(id)) return false;
    std::lock_guard lock(templates_lock());
    return remove_folder(folder_ / id, "LocalTemplateStore.delete");
}

// ---- accessors and flag ------------------------------------------------------------------------

LocalArtifactStore artifact_store_in(const fs::path& data_dir) { return LocalArtifactStore(data_dir / ARTIFACTS_DIR); }
LocalTemplateStore template_store_in(const fs::path& data_dir) { return LocalTemplateStore(data_dir / TEMPLATES_DIR); }
// Each call builds a new store object. They still exclude one another because the locks belong to
// the kind of store and not to the object.
LocalArtifactStore get_artifact_store() { return artifact_store_in(get_app_data_dir()); }
LocalTemplateStore get_template_store() { return template_store_in(get_app_data_dir()); }

// On unless told otherwise: a missing "artifacts" block or "enabled" key gives true. A value that
// is present must be a real boolean, so the text "true" or the number 1 turns the feature off, as
// does an exception while reading.
bool is_artifacts_enabled(const fs::path& data_dir) {
    try {
        Json settings = load_yaml_with_defaults("settings.yaml", data_dir, defaults_dir());
        if (!settings.is_object() || !settings.contains("artifacts")) return true;
        const Json& block = settings["artifacts"];
        if (!block.is_object() || !block.contains("enabled")) return true;
        const Json& v = block["enabled"];
        return v.is_boolean() ? v.get<bool>() : false;
    } catch (...) {
        return false;
    }
}

bool is_artifacts_enabled() {
    try {
        // The data folder is found before the other overload is entered, outside its try block, so
        // this function needs its own to stay free of exceptions.
        return is_artifacts_enabled(get_app_data_dir());
    } catch (...) {
        return false;
    }
}

}  // namespace orbelo::documents
