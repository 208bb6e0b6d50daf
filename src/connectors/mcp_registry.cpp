/*
 * Keeps the list of connector records in memory and in step with two files: mcps.yaml, which
 * stores the user's settings, and the client configuration that launches the enabled connectors. A
 * load seeds the built-in records, lays the user's entries over them with help from the library
 * and the catalog, and leaves one enabled provider for each unique category. The changing methods
 * edit a record under the registry's mutex and then call save_locked, which writes both files.
 * When mcps.yaml cannot be written, the records go back to stored_records_, the state the file
 * last stood for. Helpers ending in _locked expect the caller to hold the mutex.
 */
#include "connectors/mcp_registry.hpp"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/singleton.hpp"
#include "base/store_problems.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "connectors/token_stores.hpp"
#include "core/config/crypto.hpp"

namespace orbelo {

namespace {

// Parsing the file into Json loses its comment lines, so save_locked puts this text in front of
// every document it writes.
constexpr const char* MCPS_HEADER =
    "# Orbelo - Configuration MCPs\n"
    "# Modifiez enabled pour activer/désactiver\n"
    "# Ajoutez vos MCPs custom en bas\n"
    "\n";

// Every write of mcps.yaml and .orbelo-mcp.json, whichever registry makes it.
std::recursive_mutex& write_lock() {
    // One mutex for the whole process, as two registries may target the same files. It is
    // recursive because save_locked still holds it when it calls regenerate_locked, which locks it
    // again; a plain mutex would deadlock there.
    static std::recursive_mutex m;
    return m;
}

std::shared_ptr<spdlog::logger> log() { return get_logger("mcps"); }

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

Error not_found_error(const std::string& id) { return Error{ErrorKind::not_found, "Connecteur introuvable", id}; }

Error builtin_refused(const std::string& id) {
    return Error{ErrorKind::conflict, "Connecteur intégré : modification impossible", id};
}

// Elements that are not text are skipped, and anything but a list gives an empty one: ["-y", 3]
// becomes ["-y"], null becomes [].
std::vector<std::string> text_list(const Json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& x : v)
        if (x.is_string()) out.push_back(x.get<std::string>());
    return out;
}

// Environment values must be text, so others are turned into their JSON form: 8080 becomes "8080"
// and true becomes "true".
Json string_object(const Json& v) {
    Json out = Json::object();
    if (!v.is_object()) return out;
    for (auto it = v.begin(); it != v.end(); ++it)
        out[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    return out;
}

// Null clears the field, which is how an update removes a hint or a required key.
std::optional<std::string> optional_text(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// Drops a variable that a custom parameter placed in this process's environment.
void forget_param_variables(const MCPConfig& record) {
    for (const auto& p : record.custom_params) {
        if (p.env_var.empty() || p.value.empty()) continue;
        const char* current = std::getenv(p.env_var.c_str());
        if (!current) continue;
        // The stored value may be encrypted while the environment holds the clear one, so both
        // forms are compared.
        std::string clear = p.encrypted ? decrypt(p.value) : p.value;
        // Only a variable that still holds this parameter's value is removed; one of the same name
        // with another value came from elsewhere and stays.
        if (current == p.value || (!clear.empty() && current == clear)) ::unsetenv(p.env_var.c_str());
    }
}

// The reason in the user's words (a full disk, a read-only folder) follows the summary.
Status save_error(const Error& e) {
    return fail(ErrorKind::io, "Impossible d'enregistrer la configuration des connecteurs : " + e.message,
                e.detail.empty() ? e.message : e.detail);
}

}  // namespace

// Records whose platform is neither "all" nor this text are left out at load. It is fixed at build
// time, and a build for anything but Apple systems answers "windows".
std::string current_mcp_platform() {
#ifdef __APPLE__
    return "mac";
#else
    return "windows";
#endif
}

// Entries of the user's file under these ids are dropped at load and the file is written again
// without them. The built-in records do not pass through this list.
const std::vector<std::string>& removed_mcp_ids() {
    static const std::vector<std::string> ids = {"outlook-com", "autodesk-aps", "google-sheets", "google-calendar",
                                                 "n8n",         "gmail",        "github",        "vercel",
                                                 "zapier",      "pipedrive",    "solidworks",    "orbelo-kadrel"};
    return ids;
}

// Pairs of old and new id, applied in order at load: with {a, b} followed by {b, c}, an entry "a"
// ends up as "c" in one pass. An empty table renames nothing.
const std::vector<std::pair<std::string, std::string>>& renamed_mcp_ids() {
    static const std::vector<std::pair<std::string, std::string>> ids;
    return ids;
}

Json DeleteMcpResult::to_json() const {
    return Json{{"deleted", deleted}, {"token_revoked", token_revoked}, {"agents_affected", agents_affected}};
}

// Hooks left unset are filled in first, so the other methods can call them without testing. The
// load then runs at once: a constructed registry already holds its records and has tried to bring
// its files up to date.
MCPRegistry::MCPRegistry(MCPRegistryOptions options) : options_(std::move(options)) {
    if (!options_.provider_lookup) options_.provider_lookup = [](const std::string& id) { return get_provider(id); };
    if (!options_.revoke_token) options_.revoke_token = [](const std::string& id) { return revoke_token(id); };
    load();
}

// Looked up at each use instead of being stored: an injected library wins, otherwise the
// process-wide one is fetched at the moment it is needed. The two accessors below work the same
// way.
std::shared_ptr<ConnectorLibrary> MCPRegistry::library() const {
    return options_.library ? options_.library : connector_library();
}
std::shared_ptr<ConnectorAuthStatus> MCPRegistry::auth_status() const {
    return options_.auth_status ? options_.auth_status : connector_auth_status();
}
std::shared_ptr<AgentConnectorStore> MCPRegistry::agents() const {
    return options_.agents ? options_.agents : agent_connector_store();
}

// The pointer leads into records_, so it is good only while the mutex is held and until a record
// is added or erased. Callers that add or erase must finish with it first, or look the id up
// again.
MCPConfig* MCPRegistry::find_locked(const std::string& mcp_id) {
    for (auto& r : records_)
        if (r.id == mcp_id) return &r;
    return nullptr;
}

const MCPConfig* MCPRegistry::find_locked(const std::string& mcp_id) const {
    for (const auto& r : records_)
        if (r.id == mcp_id) return &r;
    return nullptr;
}

// The base itself when free, otherwise the first free number: with "notes" and "notes-1" taken,
// the answer is "notes-2". The loop ends because the list of records is finite.
std::string MCPRegistry::free_id_locked(const std::string& base) const {
    if (!find_locked(base)) return base;
    for (int n = 1;; ++n) {
        std::string candidate = base + "-" + std::to_string(n);
        if (!find_locked(candidate)) return candidate;
    }
}

// ---------------------------------------------------------------- load

void MCPRegistry::load() {
    std::lock_guard lock(mutex_);
    load_locked();
}

namespace {

// The user file read once: its document, or what makes it unusable. A missing file gives
// neither.
struct UserFile {
    std::optional<Json> doc;
    // Can be set together with doc: a file that parsed but has the wrong shape keeps its document
    // next to the reason.
    std::optional<std::string> unreadable;
};

// Only reads: renaming a bad file is left to save_locked, so a check or a load never moves the
// user's file.
UserFile read_user_file(const fs::path& file) {
    UserFile out;
    const StoreFileRead read = read_store_file(file);
    if (read.state == StoreFileRead::State::missing) return out;
    if (read.state == StoreFileRead::State::unreadable) {
        out.unreadable = read.error;
        return out;
    }
    const std::optional<std::string> text = read.text;
    auto parsed = parse_yaml(*text);
    if (!parsed) {
        out.unreadable = parsed.error().detail.empty() ? parsed.error().message : parsed.error().detail;
        return out;
    }
    // An empty file, or one holding only comments, parses to null and counts as an empty table,
    // not as an unreadable file.
    out.doc = parsed->is_null() ? Json::object() : *parsed;
    if (!out.doc->is_object()) {
        out.unreadable = "le document n'est pas une table";
        return out;
    }
    auto it = out.doc->find("mcps");
    // A missing key or a bare "mcps:" is accepted and means no entries; "mcps: 3" is reported.
    if (it != out.doc->end() && !it->is_null() && !it->is_array()) out.unreadable = "la clé mcps n'est pas une liste";
    return out;
}

// The user is told on the home page and in a notice, as for every store that cannot read its
// file: kept as it is until a connector changes, then set aside as `copy`.
void report_unreadable(const fs::path& file, const std::string& copy) {
    const std::string name = file.filename().string();
    // The wording depends on `copy`: empty while the file is still in place, the path of the copy
    // once save_locked has renamed it.
    report_store_problem(
        {name, file.string(), copy,
         "Le fichier " + name + " est illisible : Orbelo utilise les connecteurs par défaut. " +
             (copy.empty() ? std::string("Il est gardé tel quel ; à la prochaine modification d'un "
                                         "connecteur, il sera mis de côté à son nom suivi de .illisible. ")
                           : "Une copie est gardée dans " + copy + ". ") +
             "Pour retrouver vos connecteurs, quittez Orbelo, corrigez le fichier (ou remettez la "
             "copie à sa place sous le nom " +
             name + "), puis relancez Orbelo."});
}

}  // namespace

namespace {

// The newest copy an earlier run set aside ("mcps.yaml.illisible-<date>"), when one is left.
std::optional<fs::path> set_aside_copy(const fs::path& mcps_file) {
    const std::string prefix = mcps_file.filename().string() + ".illisible-";
    std::optional<fs::path> newest;
    std::error_code ec;
    // The error-code forms are used so that a folder that is missing or cannot be listed ends the
    // search without an exception, with whatever was found until then.
    for (fs::directory_iterator it(mcps_file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The names hold their date: the greatest is the newest.
        if (name.rfind(prefix, 0) == 0 && (!newest || name > newest->filename().string())) newest = it->path();
    }
    return newest;
}

}  // namespace

void report_unreadable_mcps_file(const fs::path& mcps_file) {
    // A problem already recorded for this path, for instance by a load, is kept as it is; a second
    // report could replace its details.
    for (const auto& known : store_problems())
        if (known.path == mcps_file.string()) return;
    // Works on the file alone, without building a registry, and leaves the file untouched.
    const UserFile user = read_user_file(mcps_file);
    if (user.unreadable) {
        log()->error("mcps.yaml illisible, connecteurs par défaut utilisés: {}", *user.unreadable);
        report_unreadable(mcps_file, {});
        return;
    }
    // What the unreadable file held is in its copy until the user restores or removes it.
    if (auto copy = set_aside_copy(mcps_file)) {
        const std::string name = mcps_file.filename().string();
        report_store_problem(
            {name, mcps_file.string(), copy->string(),
             "Le fichier " + name + " était illisible : il a été mis de côté dans " + copy->string() +
                 " et Orbelo en a écrit un nouveau avec les connecteurs que vous avez réglés depuis. "
                 "Pour retrouver ceux qu'il contenait, quittez Orbelo, corrigez la copie et remettez-la "
                 "à sa place sous le nom " +
                 name +
                 ", puis relancez Orbelo ; si vous n'en avez plus besoin, supprimez-la. Cet avis "
                 "reste affiché tant que la copie est là."});
    }
}

// The library and catalog entries a load reads, only those whose id is fit for a file name.
struct MCPRegistry::LoadSources {
    // Kept so that a whole load works with the same library object, even if another one would be
    // returned later.
    std::shared_ptr<ConnectorLibrary> lib;
    Json local;
    Json catalog;
    Json combined;
};

// Starts the list from nothing, so a reload keeps no record of the previous one. builtin_ids_
// remembers which ids were seeded here; upsert_mcp needs it to recognise a built-in record.
void MCPRegistry::seed_builtins_locked() {
    records_.clear();
    builtin_ids_.clear();
    for (const auto& b : options_.builtins) {
        if (b.platform == "all" || b.platform == options_.platform) {
            records_.push_back(b);
            builtin_ids_.push_back(b.id);
        }
    }
}

MCPRegistry::LoadSources MCPRegistry::load_sources() const {
    LoadSources sources;
    sources.lib = library();
    sources.local = sources.lib->local_library();
    sources.catalog = sources.lib->remote_catalog();
    // With both guaranteed to be objects, the rest of the load can iterate and look up ids without
    // testing the type.
    if (!sources.local.is_object()) sources.local = Json::object();
    if (!sources.catalog.is_object()) sources.catalog = Json::object();
    // Ids become file names: entries with an unfit id are not taken.
    auto keep_valid = [](Json& map, const char* what) {
        for (auto it = map.begin(); it != map.end();) {
            if (!is_valid_connector_id(it.key())) {
                log()->warn("[mcps] identifiant {} invalide ignoré: {}", what, it.key());
                // erase returns the entry after the removed one, so the iterator advances by
                // itself only when nothing was erased.
                it = map.erase(it);
            } else {
                ++it;
            }
        }
    };
    // Both maps are filtered before they are merged, so the combined map needs no filter of its
    // own.
    keep_valid(sources.local, "de bibliothèque");
    keep_valid(sources.catalog, "de catalogue");
    sources.combined = sources.catalog;
    // Laid over the catalog: when both know an id, the local library's entry is the one installed
    // and synchronised from.
    for (auto it = sources.local.begin(); it != sources.local.end(); ++it) sources.combined[it.key()] = it.value();
    return sources;
}

// One entry of the user's file taken into the records; `dirty` set when the file needs writing
// again (an entry renamed, dropped, installed or brought up to date).
void MCPRegistry::load_entry_locked(const Json& entry, LoadSources& sources, bool& dirty) {
    if (!entry.is_object()) {
        dirty = true;
        return;
    }
    std::string id = json_string(entry, "id");
    for (const auto& [old_id, new_id] : renamed_mcp_ids())
        if (id == old_id) {
            id = new_id;
            dirty = true;
        }
    // Tested after the renames, so an entry whose new id is on the removed list is dropped as
    // well.
    if (contains(removed_mcp_ids(), id)) {
        dirty = true;
        return;
    }
    if (!is_valid_connector_id(id)) {
        log()->warn("[mcps] identifiant invalide ignoré: {}", id);
        dirty = true;
        return;
    }
    // The id is already in the list. A record with builtin set, which includes library ones, takes
    // only the enabled flag from this entry, true when missing, and keeps its own command and
    // other fields. For the remaining records the first entry wins and this one disappears at the
    // next write.
    if (MCPConfig* existing = find_locked(id)) {
        if (existing->builtin) {
            existing->enabled = json_bool(entry, "enabled", true);
        } else {
            dirty = true;  // a second entry under a taken id
        }
        return;
    }
    const Json& local = sources.local;
    const Json& catalog = sources.catalog;
    MCPConfig record = MCPConfig::from_dict(entry);
    record.id = id;
    // An entry with neither name nor command, such as {id, enabled}, asks for the connector to be
    // installed from the library or catalog. The record then comes from there with the flag of the
    // entry. If the installation fails or answers another id, the entry gives no record.
    if (record.name.empty() && record.command.empty() && sources.combined.contains(id)) {
        auto installed = sources.lib->install_from_local_library(id, json_bool(entry, "enabled", true));
        dirty = true;
        if (!installed || installed->id != id) return;
        record = std::move(*installed);
    }
    // Seeded built-in records were dealt with above, so an entry still marked "builtin" is not one
    // of them. Its source is worked out from where the id is known: local library first, then
    // catalog, else custom.
    if (record.source == "builtin") {
        record.source = local.contains(id) ? "library" : catalog.contains(id) ? "catalog" : "custom";
    } else if (record.source == "library" && !local.contains(id) && catalog.contains(id)) {
        record.source = "catalog";
        dirty = true;
    }
    // Derived from the source, whatever the file says. The flag decides whether update_custom and
    // delete_custom accept the record, so catalog records can be edited and library ones cannot.
    record.builtin = record.source != "custom" && record.source != "catalog";
    if (record.platform != "all" && record.platform != options_.platform) return;
    // There is nothing older to compare with at load: a password that is only the mask has no
    // stored value to return to and is emptied.
    std::vector<CustomParam> none;
    std::vector<CustomParam> params = record.custom_params;
    // Encrypts passwords that were typed in clear into the file. It works on a copy, so a failure
    // leaves the record with the parameters as read.
    if (auto st = normalize_params(params, none); st) {
        bool changed = false;
        for (std::size_t i = 0; i < params.size(); ++i)
            changed = changed || params[i].value != record.custom_params[i].value;
        // Only a changed value counts, as when a clear password came back encrypted; the file is
        // then rewritten so the clear text does not stay in it.
        if (changed) {
            record.custom_params = std::move(params);
            dirty = true;
        }
    }
    records_.push_back(std::move(record));
    // Taken after the push because `record` has been moved from; later steps must work on the
    // stored element.
    MCPConfig& added = records_.back();
    if ((added.source == "library" || added.source == "catalog") && sources.combined.contains(id)) {
        if (sources.lib->sync_library_metadata(added, sources.combined[id])) dirty = true;
        // The synchronisation receives the whole record, so the id under which the entry was found
        // is put back afterwards.
        added.id = id;
    }
}

// One provider per unique category, in the order the records first hold them; true when one was disabled.
bool MCPRegistry::migrate_unique_providers_locked() {
    bool dirty = false;
    // Built from disabled records too; whether a category is really contested is decided below
    // from the enabled ones.
    std::vector<std::string> order;
    for (const auto& r : records_)
        for (const auto& c : r.categories)
            if (is_unique_provider_category(c) && !contains(order, c)) order.push_back(c);
    auto status = auth_status();
    for (const auto& cat : order) {
        std::vector<MCPConfig*> holders;
        // Collected anew for each category, because a connector disabled for one no longer
        // competes for the next. If A and B share email and calendar and B wins email, A is
        // already out when calendar is examined.
        for (auto& r : records_)
            if (r.enabled && r.has_category(cat)) holders.push_back(&r);
        // With zero or one enabled holder there is no conflict, and no credentials need to be
        // examined.
        if (holders.size() < 2) continue;
        MCPConfig* winner = nullptr;
        for (MCPConfig* r : holders) {
            // The starting value stands when the check throws: that connector is passed over and
            // the search goes on with the next one.
            CredentialState s = CredentialState::check_failed;
            try {
                s = status->credential_state(*r);
            } catch (const std::exception& e) {
                log()->warn("Vérification des identifiants du connecteur {} impossible: {}", r->id, e.what());
            }
            // The first usable holder in record order wins; one to which credentials do not apply
            // counts the same as one that has them.
            if (s == CredentialState::not_applicable || s == CredentialState::has_credentials) {
                winner = r;
                break;
            }
        }
        // When no holder is usable the first is kept, so the category does not lose its provider
        // altogether.
        if (!winner) winner = holders.front();
        for (MCPConfig* r : holders) {
            if (r == winner) continue;
            r->enabled = false;
            log()->warn("[mcps] Migration unique-provider (cat={}): {} désactivé (gagnant: {})", cat, r->id,
                        winner->id);
            dirty = true;
        }
    }
    return dirty;
}

void MCPRegistry::load_locked() {
    CommandLookupMemo memo;
    remove_stale_temp_files(options_.mcps_file);
    remove_stale_temp_files(options_.mcp_json_file);
    // Reset at every load, so a file repaired in the meantime is treated normally again.
    unreadable_file_ = false;
    UserFile user = read_user_file(options_.mcps_file);
    if (user.unreadable) {
        // Makes this load leave mcps.yaml alone; the first save_locked after it sets the file
        // aside before writing a new one.
        unreadable_file_ = true;
        log()->error(
            "mcps.yaml illisible, connecteurs par défaut utilisés; le fichier est conservé "
            "tel quel jusqu'à la prochaine modification d'un connecteur: {}",
            *user.unreadable);
        report_unreadable(options_.mcps_file, {});
    }
    // Must come before the entries of the file: load_entry_locked finds these records by id and
    // only switches them on or off.
    seed_builtins_locked();
    LoadSources sources = load_sources();

    // A file that parsed is used even when its shape is wrong (nothing is taken from it then);
    // a missing or unparsable one gives the packaged seed.
    Json doc = user.doc ? std::move(*user.doc)
                        : load_yaml_with_defaults(options_.mcps_file.filename().string(), options_.defaults_dir,
                                                  options_.defaults_dir);
    bool dirty = false;
    // An exception from one entry ends the reading, but the records taken so far stay and the load
    // continues with them.
    try {
        Json entries = doc.is_object() && doc.contains("mcps") ? doc["mcps"] : Json::array();
        if (!entries.is_array()) entries = Json::array();
        for (const auto& entry : entries) load_entry_locked(entry, sources, dirty);
    } catch (const std::exception& e) {
        log()->error("Erreur chargement config MCPs: {}", e.what());
    }
    // Runs once all entries are in, since the choice depends on every enabled holder of a
    // category.
    if (migrate_unique_providers_locked()) dirty = true;

    // What the load made of the file stands for it, saved or not.
    stored_records_ = records_;
    // save_locked ends by regenerating the client configuration, so one call is enough either way.
    // An unreadable file is not rewritten even when something is dirty. stored_records_ had to be
    // set before this, because a failed save falls back to it.
    Status st = dirty && !unreadable_file_ ? save_locked() : regenerate_locked();
    if (!st) log()->error("[mcps] {}: {}", st.error().message, st.error().detail);
}

// ---------------------------------------------------------------- reads

std::vector<MCPConfig> MCPRegistry::list_all() const {
    std::lock_guard lock(mutex_);
    // Readers get copies: they can be used after the mutex is released, and later changes do not
    // show in them.
    return records_;
}

std::pair<int, int> MCPRegistry::enabled_and_total() const {
    // Both numbers are taken under one lock, so they describe the same list.
    std::lock_guard lock(mutex_);
    int enabled = 0;
    for (const auto& r : records_) enabled += r.enabled ? 1 : 0;
    return {enabled, static_cast<int>(records_.size())};
}

std::vector<MCPConfig> MCPRegistry::list_enabled() const {
    std::lock_guard lock(mutex_);
    std::vector<MCPConfig> out;
    for (const auto& r : records_)
        if (r.enabled) out.push_back(r);
    return out;
}

// A disabled connector is returned as well; nullopt means only that the id is unknown.
std::optional<MCPConfig> MCPRegistry::get_mcp(const std::string& mcp_id) const {
    std::lock_guard lock(mutex_);
    if (const MCPConfig* r = find_locked(mcp_id)) return *r;
    return std::nullopt;
}

// A reduced view of the records: command, arguments, environment, address, user configuration and
// custom parameters are left out. Disabled connectors are listed too, with their flag.
Json MCPRegistry::get_for_agents() const {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& r : records_) {
        Json row = Json::object();
        row["id"] = r.id;
        row["name"] = r.name;
        row["description"] = r.description;
        // Present as null when there is no hint, so each row has the same keys.
        row["config_hint"] = r.config_hint ? Json(*r.config_hint) : Json(nullptr);
        row["platform"] = r.platform;
        row["enabled"] = r.enabled;
        row["categories"] = r.categories;
        row["icon"] = r.icon;
        row["auth_type"] = r.auth_type;
        row["display_label"] = get_mcp_display_label(r.id, r.categories);
        row["permissions"] = r.permissions;
        row["builtin"] = r.builtin;
        row["services"] = r.services;
        row["write_risk"] = r.write_risk;
        row["transport"] = r.transport;
        row["system"] = r.system;
        out.push_back(std::move(row));
    }
    return out;
}

// Disabled connectors are included, unlike in the next two methods, which look at enabled ones
// only.
std::vector<MCPConfig> MCPRegistry::get_by_category(const std::string& category) const {
    std::lock_guard lock(mutex_);
    std::vector<MCPConfig> out;
    for (const auto& r : records_)
        if (r.has_category(category)) out.push_back(r);
    return out;
}

std::vector<MCPConfig> MCPRegistry::get_enabled_by_category(const std::string& category) const {
    std::lock_guard lock(mutex_);
    std::vector<MCPConfig> out;
    for (const auto& r : records_)
        if (r.enabled && r.has_category(category)) out.push_back(r);
    return out;
}

bool MCPRegistry::has_category(const std::string& category) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
        if (r.enabled && r.has_category(category)) return true;
    return false;
}

// Follows the order of CATEGORY_INFO, not that of the records. A connector with two known
// categories appears under both, a category nobody holds is left out, and a category text missing
// from the table is ignored. Disabled connectors are included.
std::vector<std::pair<std::string, std::vector<MCPConfig>>> MCPRegistry::get_categories_with_mcps() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::vector<MCPConfig>>> out;
    for (const auto& info : CATEGORY_INFO) {
        std::vector<MCPConfig> holders;
        for (const auto& r : records_)
            if (r.has_category(info.value)) holders.push_back(r);
        if (!holders.empty()) out.emplace_back(std::string(info.value), std::move(holders));
    }
    return out;
}

// ---------------------------------------------------------------- changes

std::vector<std::string> MCPRegistry::unique_provider_locked(const MCPConfig& record) {
    std::vector<std::string> disabled;
    std::vector<std::string> cats;
    for (const auto& c : record.categories)
        if (is_unique_provider_category(c)) cats.push_back(c);
    // Most categories can be shared; without a unique one there is nobody to disable.
    if (cats.empty()) return disabled;
    for (auto& other : records_) {
        if (other.id == record.id || !other.enabled) continue;
        bool clash = std::any_of(cats.begin(), cats.end(), [&](const std::string& c) { return other.has_category(c); });
        if (!clash) continue;
        // The other connector is disabled as a whole: enabling one for "email" switches off one
        // holding "email" and "notes", for its notes too. Only memory changes here; the caller has
        // to save.
        other.enabled = false;
        disabled.push_back(other.id);
        log()->warn("[mcps] Exclusivité unique-provider: {} désactivé suite à activation de {}", other.id, record.id);
    }
    return disabled;
}

// Disables the competitors of a record and returns their ids, but writes nothing: without a later
// save the files still hold the old flags. An unknown id gives an empty list.
std::vector<std::string> MCPRegistry::apply_unique_provider(const std::string& mcp_id) {
    std::lock_guard lock(mutex_);
    const MCPConfig* r = find_locked(mcp_id);
    if (!r) return {};
    MCPConfig copy = *r;
    return unique_provider_locked(copy);
}

// An unknown id answers false; an error means the files could not be written properly. Enabling
// also disables the competing providers, and all of it goes into one save, so a refused write of
// mcps.yaml undoes both together.
Result<bool> MCPRegistry::enable(const std::string& mcp_id, bool enabled) {
    std::lock_guard lock(mutex_);
    MCPConfig* r = find_locked(mcp_id);
    if (!r) return false;
    r->enabled = enabled;
    if (enabled) {
        MCPConfig copy = *r;
        unique_provider_locked(copy);
    }
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return true;
}

// Rewrites references by provider id into references by variable: if provider "acme" uses
// ACME_KEY, "Bearer ${acme}" becomes "Bearer ${ACME_KEY}". Only the name changes, so no key value
// enters the record. Unknown names and "${}" stay as written.
Json MCPRegistry::resolve_env_references(const Json& env) const {
    Json out = Json::object();
    if (!env.is_object()) return out;
    for (auto it = env.begin(); it != env.end(); ++it) {
        std::string value = it->is_string() ? it->get<std::string>() : it->dump();
        std::string result;
        std::size_t pos = 0;
        while (true) {
            std::size_t start = value.find("${", pos);
            // In "a${x}b" the start is 1 and the closing brace 4, so the name is the single
            // character at 3. "a" is copied, then the reference, and the search resumes at 5,
            // leaving "b" for the final append.
            if (start == std::string::npos) break;
            std::size_t end = value.find('}', start + 2);
            // An opening without its brace ends the search; the append after the loop copies it
            // unchanged.
            if (end == std::string::npos) break;
            std::string name = value.substr(start + 2, end - start - 2);
            result.append(value, pos, start - pos);
            auto provider = name.empty() ? std::nullopt : options_.provider_lookup(name);
            if (provider && !provider->env_var.empty())
                result += "${" + provider->env_var + "}";
            else
                result.append(value, start, end - start + 1);
            // Resumes after the closing brace of the original text, so what was inserted is not
            // searched again and a replacement cannot loop.
            pos = end + 1;
        }
        result.append(value, pos, std::string::npos);
        out[it.key()] = result;
    }
    return out;
}

// Gives each parameter an id and each password an encrypted value, editing `params` in place. A
// failure can leave the list half converted, so callers pass a working copy and store it only on
// success. `previous` holds the stored parameters a masked value can refer to.
Status MCPRegistry::normalize_params(std::vector<CustomParam>& params, const std::vector<CustomParam>& previous) const {
    for (auto& p : params) {
        // Masked values are matched by id on the next update, so a parameter needs one from the
        // start.
        if (p.id.empty()) p.id = new_uuid4();
        if (p.param_type != "password" || p.value.empty()) continue;
        if (p.value == MASKED_SECRET) {
            // A masked form sent back: the stored value stays.
            auto old =
                std::find_if(previous.begin(), previous.end(), [&](const CustomParam& o) { return o.id == p.id; });
            if (old != previous.end()) {
                p.value = old->value;
                p.encrypted = old->encrypted;
            } else {
                // A mask whose id is not stored stands for nothing; it is emptied, otherwise the
                // bullets themselves would be encrypted as the password.
                p.value.clear();
                p.encrypted = false;
            }
            continue;
        }
        // Left alone only when the flag and the text agree. The flag alone is not enough: a clear
        // value sent as encrypted is encrypted now.
        if (p.encrypted && is_encrypted(p.value)) continue;
        auto enc = encrypt(p.value);
        if (!enc)
            return fail(ErrorKind::internal, "Impossible de chiffrer le paramètre " + p.label, enc.error().detail);
        p.value = *enc;
        p.encrypted = true;
    }
    return {};
}

namespace {

// A connector's name is shown and written like every other name the program keeps.
Status check_connector_name(std::string_view name) {
    if (has_control_character(name))
        return fail(ErrorKind::invalid_input, "Nom invalide : caractère de contrôle", "control character in name");
    return {};
}

}  // namespace

Result<MCPConfig> MCPRegistry::add_custom(const CustomConnectorInput& input) {
    if (auto st = check_connector_name(input.name); !st) return tl::unexpected(st.error());
    if (auto st = check_launch_command(input.command); !st) return tl::unexpected(st.error());
    std::lock_guard lock(mutex_);
    MCPConfig r;
    // Needs the mutex, as the id must stay free until the push. Two connectors both named "Notes"
    // become "notes" and "notes-1".
    r.id = free_id_locked(connector_id_from_name(input.name));
    r.name = input.name;
    r.description = input.description;
    r.command = input.command;
    r.args = input.args;
    Json env = input.env.is_object() ? input.env : Json::object();
    if (input.required_api_key && !input.required_api_key->empty()) {
        // A key id with no known provider adds nothing to the environment, though it is still
        // stored in the record.
        if (auto provider = options_.provider_lookup(*input.required_api_key)) {
            std::string by_var = "${" + provider->env_var + "}";
            std::string by_id = "${" + provider->id + "}";
            bool referenced = false;
            for (auto it = env.begin(); it != env.end(); ++it) {
                std::string v = it->is_string() ? it->get<std::string>() : it->dump();
                // Both spellings count, because references by provider id are only rewritten
                // further down.
                if (v.find(by_var) != std::string::npos || v.find(by_id) != std::string::npos) referenced = true;
            }
            // The environment does not mention the key yet, so a reference is added, for example
            // ACME_KEY set to "${ACME_KEY}". A reference the user placed under another variable
            // name is respected.
            if (!referenced) env[provider->env_var] = by_var;
        }
    }
    // Done after the addition above, so the stored environment refers to known providers by
    // variable name only.
    r.env = resolve_env_references(env);
    r.platform = "all";
    r.enabled = input.enabled;
    r.builtin = false;
    r.source = "custom";
    r.config_hint = input.config_hint;
    r.required_api_key = input.required_api_key;
    // An explicit type wins; otherwise it follows from whether a key is required.
    if (input.auth_type && !input.auth_type->empty())
        r.auth_type = *input.auth_type;
    else
        r.auth_type = (input.required_api_key && !input.required_api_key->empty()) ? "api_key" : "none";
    r.custom_params = input.custom_params;
    // A new connector has no stored parameters, so a password that is only the mask ends up empty.
    if (auto st = normalize_params(r.custom_params, {}); !st) return tl::unexpected(st.error());
    records_.push_back(r);
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return r;
}

// Changes only the fields that are present. All checks run on the copy `next`, and the record is
// replaced once they have passed, so a refused update leaves it untouched. Records with the
// builtin flag are refused.
Result<MCPConfig> MCPRegistry::update_custom(const std::string& mcp_id, const Json& fields) {
    std::lock_guard lock(mutex_);
    MCPConfig* r = find_locked(mcp_id);
    if (!r) return tl::unexpected(not_found_error(mcp_id));
    if (r->builtin) return tl::unexpected(builtin_refused(mcp_id));
    if (!fields.is_object()) return fail(ErrorKind::invalid_input, "Champs invalides", "fields not an object");
    MCPConfig next = *r;
    if (fields.contains("name") && fields["name"].is_string()) {
        if (auto st = check_connector_name(fields["name"].get<std::string>()); !st) return tl::unexpected(st.error());
        next.name = fields["name"];
    }
    if (fields.contains("command") && fields["command"].is_string()) next.command = fields["command"];
    // Lists and objects replace the old ones entirely; arguments are not merged. A value that is
    // not a list leaves none.
    if (fields.contains("args")) next.args = text_list(fields["args"]);
    if (fields.contains("env")) next.env = resolve_env_references(string_object(fields["env"]));
    if (fields.contains("description") && fields["description"].is_string()) next.description = fields["description"];
    if (fields.contains("config_hint")) next.config_hint = optional_text(fields["config_hint"]);
    if (fields.contains("required_api_key")) {
        next.required_api_key = optional_text(fields["required_api_key"]);
        // The type follows the key unless the same request sets it: clearing the key gives "none",
        // setting one gives "api_key".
        if (!fields.contains("auth_type"))
            next.auth_type = (next.required_api_key && !next.required_api_key->empty()) ? "api_key" : "none";
    }
    if (fields.contains("auth_type")) {
        std::string a = fields["auth_type"].is_string() ? fields["auth_type"].get<std::string>() : std::string();
        next.auth_type = a.empty() ? "none" : a;
    }
    if (fields.contains("custom_params")) {
        next.custom_params.clear();
        if (fields["custom_params"].is_array())
            for (const auto& p : fields["custom_params"])
                if (p.is_object()) next.custom_params.push_back(CustomParam::from_dict(p));
        // Passes the stored parameters, so a password that came back masked keeps its value as
        // long as its id is the same.
        if (auto st = normalize_params(next.custom_params, r->custom_params); !st) return tl::unexpected(st.error());
    }
    // The resulting command is checked, so a request that changes only the arguments still has the
    // existing command examined.
    if (fields.contains("command") || fields.contains("args"))
        if (auto st = check_launch_command(next.command); !st) return tl::unexpected(st.error());
    *r = next;
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return next;
}

// False covers both an unknown id and a record with the builtin flag. Agents that use the
// connector are not touched here; delete_mcp does that.
Result<bool> MCPRegistry::delete_custom(const std::string& mcp_id) {
    std::lock_guard lock(mutex_);
    MCPConfig* r = find_locked(mcp_id);
    if (!r || r->builtin) return false;
    // Must come before the erase, after which `r` no longer points to this record.
    forget_param_variables(*r);
    // Turns the pointer into a position: the distance from the start of the vector's storage is
    // the index to erase.
    records_.erase(records_.begin() + (r - records_.data()));
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return true;
}

Result<MCPConfig> MCPRegistry::duplicate_mcp(const std::string& mcp_id, const std::string& new_name) {
    std::lock_guard lock(mutex_);
    const MCPConfig* src = find_locked(mcp_id);
    if (!src) return tl::unexpected(not_found_error(mcp_id));
    // The copy becomes a custom connector, so the command it takes over must be one such a
    // connector may run; otherwise the duplication is refused.
    if (auto st = check_launch_command(src->command); !st) return tl::unexpected(st.error());
    MCPConfig copy;
    copy.name = new_name.empty() ? src->name + " (copie)" : new_name;
    std::string base;
    for (char c : copy.name)
        if (c != '(' && c != ')') base += c;
    copy.id = free_id_locked(connector_id_from_name(base));
    copy.description = src->description;
    copy.command = src->command;
    copy.args = src->args;
    copy.env = src->env;
    copy.platform = src->platform;
    copy.config_hint = src->config_hint;
    copy.package = src->package;
    copy.categories = src->categories;
    copy.icon = src->icon;
    copy.auth_type = src->auth_type;
    copy.required_api_key = src->required_api_key;
    copy.user_config = src->user_config;
    // Goes through the stored form, so an encrypted password is copied as it is, without being
    // decrypted on the way.
    for (const auto& p : src->custom_params) copy.custom_params.push_back(CustomParam::from_dict(p.to_dict()));
    copy.permissions = src->permissions;
    copy.enabled = true;
    copy.builtin = false;
    // Together with the library fields left at their defaults, this keeps the copy out of the
    // library synchronisation at load.
    copy.source = "custom";
    records_.push_back(copy);
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return copy;
}

// Unlike update_custom it accepts every record, but on one with the builtin flag a sent command or
// argument list is ignored without an error.
Result<MCPConfig> MCPRegistry::update_mcp_config(const std::string& mcp_id, const Json& fields) {
    std::lock_guard lock(mutex_);
    MCPConfig* r = find_locked(mcp_id);
    if (!r) return tl::unexpected(not_found_error(mcp_id));
    if (!fields.is_object()) return fail(ErrorKind::invalid_input, "Champs invalides", "fields not an object");
    MCPConfig next = *r;
    if (fields.contains("categories")) next.categories = text_list(fields["categories"]);
    if (fields.contains("description") && fields["description"].is_string()) next.description = fields["description"];
    if (!next.builtin) {
        if (fields.contains("command") && fields["command"].is_string()) next.command = fields["command"];
        if (fields.contains("args")) next.args = text_list(fields["args"]);
        if (fields.contains("command") || fields.contains("args"))
            if (auto st = check_launch_command(next.command); !st) return tl::unexpected(st.error());
    }
    if (fields.contains("permissions") && fields["permissions"].is_object()) {
        // The permissions sent replace the whole set; those not mentioned are gone. Only the
        // boolean true grants one: "true" or 1 is stored as false.
        next.permissions = Json::object();
        for (auto it = fields["permissions"].begin(); it != fields["permissions"].end(); ++it)
            next.permissions[it.key()] = it->is_boolean() && it->get<bool>();
    }
    *r = next;
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return next;
}

// The steps go from the outside in: token, agents, record, files. A token that cannot be revoked
// stops the deletion before anything else has changed, so it can be tried again. An unknown id is
// not an error and answers deleted = false.
Result<DeleteMcpResult> MCPRegistry::delete_mcp(const std::string& mcp_id) {
    std::lock_guard lock(mutex_);
    DeleteMcpResult result;
    MCPConfig* r = find_locked(mcp_id);
    if (!r) return result;
    // Only remote connectors with this sign-in have a token revoked here; for others token_revoked
    // keeps its initial value.
    if (r->transport == "http" && r->auth_type == "oauth") {
        auto revoked = options_.revoke_token(mcp_id);
        if (!revoked) return tl::unexpected(revoked.error());
        result.token_revoked = *revoked;
    }
    // A failure in the agent store is only logged: the connector is removed all the same.
    try {
        auto store = agents();
        // The affected agents are collected before the scrub, because afterwards they no longer
        // list the connector.
        for (const auto& agent : store->list_agents())
            if (contains(agent.connectors, mcp_id))
                result.agents_affected.push_back({{"id", agent.id}, {"name", agent.name}});
        if (auto st = store->scrub_mcp_from_all_agents(mcp_id); !st)
            log()->warn("[mcps] delete_mcp: scrub des agents échoué pour {}", mcp_id);
    } catch (const std::exception&) {
        log()->warn("[mcps] delete_mcp: scrub des agents échoué pour {}", mcp_id);
    }
    // Looked up again because the calls above leave this class, and the earlier pointer would not
    // survive a change to the list.
    r = find_locked(mcp_id);
    if (r) {
        forget_param_variables(*r);
        records_.erase(records_.begin() + (r - records_.data()));
    }
    result.deleted = true;
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return result;
}

// `change` edits a copy while the mutex is held; an error from it, or from a check after it,
// leaves the record as it was.
Result<MCPConfig> MCPRegistry::modify_mcp(const std::string& mcp_id, const std::function<Status(MCPConfig&)>& change) {
    std::lock_guard lock(mutex_);
    MCPConfig* r = find_locked(mcp_id);
    if (!r) return tl::unexpected(not_found_error(mcp_id));
    MCPConfig next = *r;
    if (auto st = change(next); !st) return tl::unexpected(st.error());
    // The id is the key in both files and for agents, so a callback cannot change it.
    next.id = mcp_id;
    // Checked only when the launch really changes, so a built-in record whose command is not on
    // the list can still have its other fields edited.
    if (next.command != r->command || next.args != r->args)
        if (auto st = check_launch_command(next.command); !st) return tl::unexpected(st.error());
    if (auto st = normalize_params(next.custom_params, r->custom_params); !st) return tl::unexpected(st.error());
    *r = next;
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return next;
}

// Replaces the record with the same id or adds a new one. Competing providers are disabled only
// when the rule asks for it and the record is enabled.
Result<MCPConfig> MCPRegistry::upsert_mcp(MCPConfig record, UniqueProviderRule rule) {
    if (!is_valid_connector_id(record.id))
        return fail(ErrorKind::invalid_input, "Identifiant de connecteur invalide", record.id);
    std::lock_guard lock(mutex_);
    MCPConfig* existing = find_locked(record.id);
    // A seeded built-in keeping its present command and arguments skips the command check, since
    // it may run a program the list does not name. Any difference in either brings the check back.
    bool own_builtin = contains(builtin_ids_, record.id) && existing && existing->command == record.command &&
                       existing->args == record.args;
    if (!own_builtin)
        if (auto st = check_launch_command(record.command); !st) return tl::unexpected(st.error());
    if (auto st =
            normalize_params(record.custom_params, existing ? existing->custom_params : std::vector<CustomParam>{});
        !st)
        return tl::unexpected(st.error());
    // Replacing in place keeps the record's position, which matters because the order decides
    // between providers at load.
    if (existing)
        *existing = record;
    else
        records_.push_back(record);
    if (rule == UniqueProviderRule::apply && record.enabled) unique_provider_locked(record);
    if (auto st = save_locked(); !st) return tl::unexpected(st.error());
    return record;
}

// ---------------------------------------------------------------- files

Status MCPRegistry::save() {
    std::lock_guard lock(mutex_);
    return save_locked();
}

Status MCPRegistry::regenerate_mcp_json() {
    std::lock_guard lock(mutex_);
    return regenerate_locked();
}

// Writes mcps.yaml, then the client configuration. On success stored_records_ moves forward to the
// present records; when mcps.yaml is not written the records go back to it. Callers therefore need
// no undo of their own, but must not rely on their change after an error.
Status MCPRegistry::save_locked() {
    Json list = Json::array();
    for (const auto& r : records_) {
        // For these the program supplies everything except the switch, so only that is stored; a
        // new version's command then takes effect without touching the file.
        if (r.source == "builtin")
            list.push_back(Json{{"id", r.id}, {"enabled", r.enabled}});
        else
            list.push_back(r.to_dict());
    }

    // Taken after the registry's own mutex, the same order as in regenerate_locked; taking them
    // the other way round elsewhere could deadlock.
    std::lock_guard wlock(write_lock());
    const fs::path& path = options_.mcps_file;
    if (unreadable_file_) {
        // The user changed a connector: what they had is kept beside the new file.
        const fs::path aside = set_aside_path(path, "illisible");
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            // Saved at once, because the calls below can overwrite errno before the message is
            // built.
            const int err = errno;
            // Not set aside, not replaced: the records are what the file stood for before.
            records_ = stored_records_;
            (void)regenerate_locked();
            return save_error(Error(ErrorKind::io,
                                    "le fichier " + path.string() + " est illisible et n'a pas pu être mis de côté (" +
                                        system_error_text(err) + ") ; il est gardé tel quel",
                                    std::strerror(err)));
        }
        log()->warn("mcps.yaml illisible mis de côté: {}", aside.filename().string());
        report_unreadable(path, aside.string());
        // Cleared only after the rename succeeded, so a failed attempt is made again at the next
        // save.
        unreadable_file_ = false;
    }
    // The file is read again so that its other top-level keys survive: only "mcps" is replaced.
    // After a file was set aside there is nothing to read, and the document starts empty.
    Json doc = Json::object();
    if (auto text = read_file(path)) {
        auto parsed = parse_yaml(*text);
        if (!parsed) {
            log()->warn("mcps.yaml illisible avant sauvegarde, clés inconnues perdues: {}",
                        parsed.error().detail.empty() ? parsed.error().message : parsed.error().detail);
        } else if (parsed->is_object()) {
            doc = *parsed;
        } else if (!parsed->is_null()) {
            log()->warn("mcps.yaml illisible avant sauvegarde, clés inconnues perdues: {}",
                        "le document n'est pas une table");
        }
    }
    doc["mcps"] = list;  // in place when present, else last

    Status saved = create_private_folders(path.parent_path());
    if (saved) {
        // Written with the secret mode because records can carry environment values and
        // parameters.
        saved = write_file_atomic(path, std::string(MCPS_HEADER) + dump_yaml(doc), FileMode::secret);
    }
    if (saved) {
        stored_records_ = records_;
    } else {
        log()->error("Impossible de sauvegarder mcps.yaml: {}",
                     saved.error().detail.empty() ? saved.error().message : saved.error().detail);
        // What is shown and started is what the file holds: the change it refused goes.
        records_ = stored_records_;
    }
    // Also done after a failed save: the records have just been put back, and the client
    // configuration has to match them.
    Status regenerated = regenerate_locked();
    // The failure to store the settings is reported first. When only the client configuration
    // fails, its error is returned although the change is kept in mcps.yaml.
    if (!saved) return save_error(saved.error());
    return regenerated;
}

// Builds the client configuration anew from the enabled records, so a disabled or deleted
// connector vanishes from it without being removed explicitly.
Status MCPRegistry::regenerate_locked() {
    CommandLookupMemo memo;
    Json servers = Json::object();
    for (const auto& r : records_) {
        if (!r.enabled) continue;
        // An http record without an address does not count as remote and is judged by its command
        // like a local one.
        bool remote = r.transport == "http" && !r.url.empty();
        // Neither an address nor a command: there is nothing to start, so the connector is left
        // out even though it is enabled.
        if (!remote && r.command.empty()) continue;
        Json entry = r.to_mcp_json();
        if (entry.contains("env")) {
            for (auto name : MCP_JSON_FORBIDDEN_ENV) entry["env"].erase(std::string(name));
            // The environment may be empty once the forbidden names are gone; the key is then
            // dropped as well.
            if (entry["env"].empty()) entry.erase("env");
        }
        if (r.id == "orbelo-outlook" && !remote) {
            // The object may have been dropped just above, so it is created again. The client id
            // is set at each regeneration, over any value the record holds.
            if (!entry.contains("env")) entry["env"] = Json::object();
            entry["env"]["MS365_MCP_CLIENT_ID"] = ms365_client_id();
        }
        servers[r.id] = entry;
    }
    Json doc = {{"mcpServers", servers}};
    std::string text = doc.dump(2, ' ', true, Json::error_handler_t::replace);

    std::lock_guard wlock(write_lock());
    const fs::path& path = options_.mcp_json_file;
    (void)create_private_folders(path.parent_path());
    // The result of creating the folder is ignored on purpose: if the folder is unusable, this
    // write fails and reports it.
    if (auto st = write_file_atomic(path, text, FileMode::secret); !st)
        return fail(ErrorKind::io, "Impossible d'écrire la configuration des connecteurs",
                    st.error().detail.empty() ? st.error().message : st.error().detail);
    return {};
}

// ---------------------------------------------------------------- process-wide

fs::path default_mcp_json_file() {
    // A development run keeps it in the project root, beside the project's data folder. A run
    // given a data directory of its own keeps it there, so that instances on other data
    // directories never start each other's connectors.
    return is_packaged() || data_dir_given() ? resolve_data_dir() / MCP_JSON_FILENAME
                                             : project_root() / MCP_JSON_FILENAME;
}

// Library, sign-in status and agent store are left unset, so the registry fetches the process-wide
// ones when it needs them.
MCPRegistryOptions default_mcp_registry_options() {
    MCPRegistryOptions o;
    o.mcps_file = get_user_file_path(MCPS_FILENAME);
    o.mcp_json_file = default_mcp_json_file();
    o.defaults_dir = defaults_dir();
    o.builtins = builtin_mcps(get_app_data_dir(), executable_path());
    return o;
}

// The first call builds the registry, whose constructor reads mcps.yaml and writes the client
// configuration; later calls return the same object.
MCPRegistry& get_mcp_registry() {
    // The options are worked out only for the first call.
    if (MCPRegistry* made = SingletonSlot<MCPRegistry>::instance.load(std::memory_order_acquire)) return *made;
    return instance_from<MCPRegistry>([] { return std::make_tuple(default_mcp_registry_options()); });
}

// Disabled connectors are included; callers have to look at each row's enabled flag.
Json get_available_mcps() { return get_mcp_registry().get_for_agents(); }

}  // namespace orbelo
