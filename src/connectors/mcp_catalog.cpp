/*
 * Gathers connector entries from a local YAML library and a remote table with a disk cache, and
 * turns them into registry records that can be installed, refreshed and updated. Entries stay raw
 * JSON until record_from_entry strips, checks and converts them, and both entry installs and
 * updates pass through it. A local entry wins over a remote one with the same id. The remote
 * entries are held in one in-memory copy behind a mutex, while the local file is read again on
 * each call. An update is first computed as a list of field differences, then replayed on the
 * stored record.
 */
#include "connectors/mcp_catalog.hpp"

#include <algorithm>
#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/singleton.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/token_stores.hpp"
#include "core/backend/account_services.hpp"
#include "core/backend/supabase.hpp"

namespace orbelo {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("mcps"); }

// Entries beyond this many in one catalog answer are not taken.
constexpr std::size_t MAX_CATALOG_ENTRIES = 5000;

// Items that are not text are dropped, not converted: ["a", 3, "b"] gives "a" and "b".
std::vector<std::string> text_list(const Json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& x : v)
        if (x.is_string()) out.push_back(x.get<std::string>());
    return out;
}

// A JSON null means no value; a number or another type is kept as its JSON text, so 3 becomes "3".
std::optional<std::string> opt_text_of(const Json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

// The categories of an entry: the list, else [category], else nothing when it names neither.
std::optional<std::vector<std::string>> entry_categories(const Json& entry) {
    // Callers rely on the difference between nothing and an empty list: nothing leaves a record's
    // categories alone, an empty list replaces them. An empty "categories" beside "category":
    // "mail" still gives ["mail"].
    bool has_list = entry.contains("categories");
    bool has_one = entry.contains("category");
    if (!has_list && !has_one) return std::nullopt;
    std::vector<std::string> list = has_list ? text_list(entry["categories"]) : std::vector<std::string>{};
    if (list.empty() && has_one && entry["category"].is_string()) list.push_back(entry["category"].get<std::string>());
    return list;
}

// The update counter of an entry: version_counter, else an integer version, else 0.
long long entry_counter(const Json& entry) {
    // "version" has two meanings, told apart by its type: 7 is an update counter, "1.2.0" is a
    // package version and leaves the counter at 0.
    if (auto it = entry.find("version_counter"); it != entry.end() && it->is_number_integer())
        return it->get<long long>();
    if (auto it = entry.find("version"); it != entry.end() && it->is_number_integer()) return it->get<long long>();
    return 0;
}

// The package version of an entry: its version when text.
std::optional<std::string> entry_package_version(const Json& entry) {
    if (auto it = entry.find("version"); it != entry.end() && it->is_string() && !it->get<std::string>().empty())
        return it->get<std::string>();
    return std::nullopt;
}

std::string entry_package_manager(const Json& entry) {
    // Any value other than "pypi" counts as npm, so the launcher is always one of the two runners.
    std::string pm = json_string(entry, "package_manager", "npm");
    return pm == "pypi" ? "pypi" : "npm";
}

// Command and arguments of an entry's package: the resolved npx or uvx, the pinned package,
// then default_args.
std::pair<std::string, std::vector<std::string>> package_launch(const Json& entry) {
    std::string package = json_string(entry, "package");
    std::string pm = entry_package_manager(entry);
    // The package comes first because npx and uvx hand whatever follows it to the program they
    // start.
    std::vector<std::string> args = _make_versioned_args(package, entry_package_version(entry), pm);
    for (const auto& a : text_list(entry.value("default_args", Json::array()))) args.push_back(a);
    return {pm == "pypi" ? _get_uvx_path() : _get_npx_path(), args};
}

// What the entry would launch, as the record keeps it: (command, args).
std::pair<std::string, std::vector<std::string>> entry_launch(const Json& entry) {
    std::string command = json_string(entry, "command");
    // A package entry that names a command of its own, such as "node", keeps that command and its
    // args; only an empty command or a bare runner name is replaced by the pinned launch.
    bool has_package = !json_string(entry, "package").empty();
    if (has_package && (command.empty() || command == "npx" || command == "uvx")) return package_launch(entry);
    return {command, text_list(entry.value("args", Json::array()))};
}

bool same_command(const std::string& a, const std::string& b) {
    if (a == b) return true;
    // Only the file names are compared, so a record holding "/usr/bin/npx" matches an entry saying
    // "npx" and no update is announced for a resolved path.
    return fs::path(a).filename() == fs::path(b).filename();
}

Json json_list(const std::vector<std::string>& v) {
    Json out = Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}

}  // namespace

// ---------------------------------------------------------------- cache state

Json CatalogCacheState::to_json() const {
    Json j = Json::object();
    j["exists"] = exists;
    j["fetched_at"] = fetched_at ? Json(*fetched_at) : Json(nullptr);
    j["age_seconds"] = age_seconds ? Json(*age_seconds) : Json(nullptr);
    j["fresh"] = fresh;
    j["count"] = count;
    return j;
}

// ---------------------------------------------------------------- catalog

ConnectorCatalog::ConnectorCatalog(ConnectorCatalogOptions options) : options_(std::move(options)) {
    // Only options left empty get a default, so a caller can supply its own files, client, sign-in
    // test, program lookup or clock.
    if (options_.library_file.empty()) options_.library_file = defaults_dir() / MCP_LIBRARY_FILENAME;
    if (options_.cache_file.empty()) options_.cache_file = get_user_file_path(CATALOG_CACHE_FILENAME);
    // This and the sign-in default look the state up at each call, so a sign-in made after
    // construction is noticed.
    if (!options_.client) options_.client = [] { return get_supabase(); };
    if (!options_.signed_in) options_.signed_in = [] { return get_current_user().has_value(); };
    if (!options_.command_exists)
        options_.command_exists = [](const std::string& cmd) { return find_program(cmd).has_value(); };
    if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
}

namespace {

// A file that cannot be read gives an empty object silently; one that is not a YAML table gives
// the same result but is logged.
Json read_library_doc(const fs::path& file) {
    auto text = read_file(file);
    if (!text) return Json::object();
    auto parsed = parse_yaml(*text);
    if (!parsed || !parsed->is_object()) {
        log()->warn("[mcps] Erreur lecture bibliothèque locale: {}",
                    parsed ? std::string("le document n'est pas une table")
                           : (parsed.error().detail.empty() ? parsed.error().message : parsed.error().detail));
        return Json::object();
    }
    return *parsed;
}

}  // namespace

Json ConnectorCatalog::local_library() {
    Json doc = read_library_doc(options_.library_file);
    auto it = doc.find("library");
    if (it == doc.end() || !it->is_object()) return Json::object();
    Json out = Json::object();
    // Entries that are not objects are dropped here, which is why find_entry and the installs use
    // local entries without testing their type again.
    for (auto e = it->begin(); e != it->end(); ++e)
        if (e->is_object()) out[e.key()] = *e;
    return out;
}

Json ConnectorCatalog::library_categories() {
    Json doc = read_library_doc(options_.library_file);
    auto it = doc.find("categories");
    return it != doc.end() && it->is_object() ? *it : Json::object();
}

// An empty result can mean no file, a damaged file, a stale one or a catalog with no entries.
// Callers that must tell these apart go by the fresh flag, not by emptiness.
Json ConnectorCatalog::read_cache_catalog(bool fresh_only, bool* fresh) const {
    if (fresh) *fresh = false;
    auto text = read_file(options_.cache_file);
    if (!text) return Json::object();
    auto parsed = parse_json(*text, MAX_STORED_JSON_DEPTH);
    if (!parsed || !parsed->is_object()) return Json::object();
    Json catalog = parsed->value("catalog", Json::object());
    if (!catalog.is_object()) catalog = Json::object();
    bool is_fresh = false;
    if (auto at = parsed->find("_fetched_at"); at != parsed->end() && at->is_string()) {
        if (auto t = parse_iso(at->get<std::string>())) {
            auto age = options_.now() - *t;
            // The window is open on both sides. With a ttl of one hour, a stamp 59 minutes old is
            // fresh and one 61 minutes old is not; a stamp two hours in the future is stale too,
            // otherwise a clock set back would keep the cache fresh far too long.
            is_fresh = age < options_.ttl && age > -options_.ttl;
        }
    }
    if (fresh) *fresh = is_fresh;
    if (fresh_only && !is_fresh) return Json::object();
    return catalog;
}

CatalogCacheState ConnectorCatalog::cache_state() const {
    CatalogCacheState s;
    auto text = read_file(options_.cache_file);
    if (!text) return s;
    // Set before parsing, so a damaged file is reported as existing while the other members keep
    // their initial values.
    s.exists = true;
    auto parsed = parse_json(*text, MAX_STORED_JSON_DEPTH);
    if (!parsed || !parsed->is_object()) return s;
    if (auto c = parsed->find("catalog"); c != parsed->end() && c->is_object()) s.count = c->size();
    if (auto at = parsed->find("_fetched_at"); at != parsed->end() && at->is_string()) {
        s.fetched_at = at->get<std::string>();
        if (auto t = parse_iso(*s.fetched_at)) {
            auto age = options_.now() - *t;
            // Cut to whole seconds for display and negative for a stamp in the future; freshness
            // below is judged on the exact age.
            s.age_seconds = std::chrono::duration_cast<std::chrono::seconds>(age).count();
            s.fresh = age < options_.ttl && age > -options_.ttl;
        }
    }
    return s;
}

Json ConnectorCatalog::remote_catalog() { return fetch_catalog(false); }

Json ConnectorCatalog::fetch_catalog(bool force) {
    // Held through the disk read and the network request, so callers arriving meanwhile wait, and
    // unforced ones then take the copy just stored instead of sending a request of their own.
    std::lock_guard lock(catalog_mutex_);
    // No age is checked here: the ttl governs only the cache file, and the in-memory copy is
    // served until a forced fetch replaces it.
    if (!force && catalog_) return *catalog_;
    if (!force) {
        bool fresh = false;
        Json cached = read_cache_catalog(true, &fresh);
        // Tests the flag rather than the content, because a fresh catalog with no entries is a
        // valid answer and needs no request.
        if (fresh) {
            catalog_ = cached;
            return cached;
        }
    }
    // The fallback of each failing path below: the cache file whatever its age, or an empty object
    // without one. The result also becomes the in-memory copy, so later unforced calls return it
    // without trying the network again.
    auto stale = [&] {
        catalog_ = read_cache_catalog(false, nullptr);
        return *catalog_;
    };
    std::shared_ptr<const SupabaseClient> client;
    bool signed_in = false;
    // Both callbacks can be supplied by the caller and may throw; an exception leads to the cached
    // entries instead of leaving this method.
    try {
        client = options_.client();
        signed_in = options_.signed_in();
    } catch (const std::exception& e) {
        log()->warn("[mcps] Échec fetch catalogue: {}", e.what());
        return stale();
    }
    // Without a client or a signed-in user no request is sent, and the cached entries are served
    // without a warning.
    if (!client || !signed_in) return stale();
    try {
        auto rows = client->from(CATALOG_TABLE).select("*").execute();
        if (!rows) {
            log()->warn("[mcps] Échec fetch catalogue: {}",
                        rows.error().detail.empty() ? rows.error().message : rows.error().detail);
            return stale();
        }
        if (!rows->is_array()) {
            log()->warn("[mcps] Échec fetch catalogue: {}", "réponse qui n'est pas une liste");
            return stale();
        }
        Json map = Json::object();
        for (const auto& row : *rows) {
            // Counts accepted entries, not rows: rejected rows do not use up the limit, and
            // neither does a repeated id, whose later row replaces the earlier one.
            if (map.size() >= MAX_CATALOG_ENTRIES) break;
            if (!row.is_object()) continue;
            auto id_it = row.find("id");
            if (id_it == row.end() || !id_it->is_string()) continue;
            std::string id = id_it->get<std::string>();
            // record_from_entry refuses the same ids, so an entry that could not be installed is
            // not offered.
            if (!is_valid_connector_id(id)) continue;
            Json entry = row;
            entry.erase("id");
            // Readers can count on these four lists being present. One effect is that
            // entry_categories finds a "categories" key in each remote entry, and gives an empty
            // list instead of nothing when the row names no category.
            for (const char* key : {"categories", "tools", "default_args", "prerequisites"})
                if (!entry.contains(key) || entry[key].is_null()) entry[key] = Json::array();
            map[id] = std::move(entry);
        }
        // The id is now the key of the map and no longer part of the entry. The stamp written here
        // is the one read_cache_catalog and cache_state measure the age from.
        Json doc = {{"_fetched_at", iso_utc(options_.now())}, {"_version", CATALOG_CACHE_VERSION}, {"catalog", map}};
        (void)create_private_folders(options_.cache_file.parent_path());
        // A failed write is only logged, since the fetched entries are still served from memory.
        // The replace handler substitutes invalid UTF-8, where the default one would throw and
        // lose the whole fetch.
        if (auto st = write_file_atomic(options_.cache_file, doc.dump(2, ' ', false, Json::error_handler_t::replace));
            !st)
            log()->warn("[mcps] Cache catalogue non écrit: {}", st.error().detail);
        log()->info("[mcps] Catalogue distant chargé: {} MCPs", map.size());
        catalog_ = map;
        return map;
    } catch (const std::exception& e) {
        log()->warn("[mcps] Échec fetch catalogue: {}", e.what());
        return stale();
    }
}

Json ConnectorCatalog::all_entries() {
    Json combined = fetch_catalog(false);
    if (!combined.is_object()) combined = Json::object();
    Json local = local_library();
    // A local entry replaces the remote one whole; their fields are not merged.
    for (auto it = local.begin(); it != local.end(); ++it) combined[it.key()] = it.value();
    return combined;
}

std::optional<Json> ConnectorCatalog::find_entry(const std::string& mcp_id) {
    // Searched first, so an entry found locally costs no cache read and no request.
    Json local = local_library();
    if (auto it = local.find(mcp_id); it != local.end()) return *it;
    Json catalog = fetch_catalog(false);
    if (auto it = catalog.find(mcp_id); it != catalog.end() && it->is_object()) return *it;
    return std::nullopt;
}

std::optional<std::string> ConnectorCatalog::get_library_hint(const std::string& mcp_id) {
    auto entry = find_entry(mcp_id);
    if (!entry) return std::nullopt;
    auto it = entry->find("config_hint");
    if (it == entry->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> ConnectorCatalog::missing_prerequisite(const Json& entry) const {
    auto it = entry.find("prerequisites");
    if (it == entry.end() || !it->is_array()) return std::nullopt;
    // Stops at the first one missing, so a user lacking two programs learns of the second only
    // after installing the first. An item without "cmd" is passed over.
    for (const auto& p : *it) {
        if (!p.is_object()) continue;
        std::string cmd = json_string(p, "cmd");
        if (cmd.empty()) continue;
        // A prerequisite is a program name, never a path or an option.
        bool plain = cmd.find('/') == std::string::npos && cmd.find('\\') == std::string::npos && cmd[0] != '-';
        // A name that is not plain, such as "./tool" or "-v", is reported as missing without being
        // looked up.
        if (plain && options_.command_exists(cmd)) continue;
        std::string label = json_string(p, "label");
        // For cmd "git", label "Git" and install "apt install git" the text is "Prerequis manquant
        // : Git — installer avec : apt install git". Without a label the command name stands in.
        std::string message = "Prerequis manquant : " + (label.empty() ? cmd : label);
        std::string install = json_string(p, "install");
        if (!install.empty()) message += " — installer avec : " + install;
        return message;
    }
    return std::nullopt;
}

std::optional<MCPConfig> ConnectorCatalog::install_from_local_library(const std::string& mcp_id, bool enabled) {
    try {
        Json local = local_library();
        auto it = local.find(mcp_id);
        if (it == local.end()) return std::nullopt;
        // Only builds the record; saving it is left to the caller. record_from_entry switches
        // every record on, so the wanted state is set afterwards.
        auto record = record_from_entry(mcp_id, *it, "library");
        if (!record) {
            log()->warn("[mcps] {} ignoré: {}", mcp_id, record.error().message);
            return std::nullopt;
        }
        record->enabled = enabled;
        return *record;
    } catch (const std::exception& e) {
        log()->warn("[mcps] Erreur lecture bibliothèque locale: {}", e.what());
        return std::nullopt;
    }
}

bool ConnectorCatalog::sync_library_metadata(MCPConfig& r, const Json& entry) {
    // Refreshes only descriptive fields. Command, args, version and address are left to the update
    // scan, so this sync does not alter what a connector runs. The result tells the caller whether
    // the record differs from before.
    if (!entry.is_object()) return false;
    bool changed = false;
    // The three setters share one rule, that an absent key leaves the field alone, and differ on
    // odd values: this one ignores anything that is not text, null included.
    auto set_text = [&](std::string& field, const char* key) {
        auto it = entry.find(key);
        if (it == entry.end() || !it->is_string()) return;
        if (field != it->get<std::string>()) {
            field = it->get<std::string>();
            changed = true;
        }
    };
    // Here a key present with null clears the field, so an entry can withdraw a hint or a required
    // key.
    auto set_opt = [&](std::optional<std::string>& field, const char* key) {
        auto it = entry.find(key);
        if (it == entry.end()) return;
        auto v = opt_text_of(*it);
        if (field != v) {
            field = v;
            changed = true;
        }
    };
    // Accepts arrays only and replaces the field whole; an empty array therefore empties it.
    auto set_json = [&](Json& field, const char* key) {
        auto it = entry.find(key);
        if (it == entry.end() || !it->is_array()) return;
        if (field != *it) {
            field = *it;
            changed = true;
        }
    };
    set_text(r.name, "name");
    set_text(r.description, "description");
    set_text(r.icon, "icon");
    set_opt(r.config_hint, "config_hint");
    set_text(r.auth_type, "auth_type");
    set_json(r.services, "services");
    set_text(r.platform, "platform");
    set_opt(r.required_api_key, "required_api_key");
    set_text(r.write_risk, "write_risk");
    set_json(r.tool_sets, "tool_sets");
    set_json(r.access_modes, "access_modes");
    if (auto cats = entry_categories(entry); cats && *cats != r.categories) {
        r.categories = *cats;
        changed = true;
    }
    if (auto it = entry.find("config_schema"); it != entry.end()) {
        std::optional<ConfigSchema> schema;
        if (it->is_object() && !it->empty()) schema = ConfigSchema::from_dict(*it);
        // Both schemas are compared in their to_dict form, so content that from_dict does not
        // carry over is not taken for a change. An entry with null or {} removes the record's
        // schema.
        Json now = r.config_schema ? r.config_schema->to_dict() : Json(nullptr);
        Json next = schema ? schema->to_dict() : Json(nullptr);
        if (now != next) {
            r.config_schema = schema;
            changed = true;
        }
    }
    return changed;
}

ConnectorCatalog& get_connector_catalog() { return instance<ConnectorCatalog>(); }

void install_connector_catalog() {
    // The registry holds it through a shared pointer that never deletes the process-wide one.
    install_connector_library(std::shared_ptr<ConnectorLibrary>(&get_connector_catalog(), [](ConnectorLibrary*) {}));
}

// ---------------------------------------------------------------- installs

Result<MCPConfig> record_from_entry(const std::string& mcp_id, const Json& entry_in, const std::string& source) {
    if (!is_valid_connector_id(mcp_id))
        return fail(ErrorKind::invalid_input, "Identifiant de connecteur invalide", mcp_id);
    if (!entry_in.is_object()) return fail(ErrorKind::invalid_input, "Entrée de catalogue invalide", mcp_id);
    // The stripped copy feeds the conversion, while entry_in stays whole because later steps still
    // need values removed here, such as an integer version.
    Json entry = entry_in;
    // Keys that only the user or this program sets never come from an entry.
    for (const char* key : {"custom_params", "user_config", "permissions", "system", "builtin", "source", "enabled"})
        entry.erase(key);
    // Checked before the conversion, so a refused environment never reaches a record.
    if (entry.contains("env") && !entry["env"].is_null())
        if (auto st = check_connector_env(entry["env"]); !st) return tl::unexpected(st.error());
    // A version that is not text is a counter or has no use as a package version. It must not land
    // in the record's version; entry_counter reads it further down from entry_in.
    if (auto it = entry.find("version"); it != entry.end() && !it->is_string()) entry.erase(it);
    // A value of the wrong shape is treated as absent and does not make the whole entry fail.
    for (const char* key : {"args", "categories"})
        if (entry.contains(key) && !entry[key].is_array()) entry.erase(key);
    MCPConfig r = MCPConfig::from_dict(entry);
    r.id = mcp_id;
    r.enabled = true;
    r.source = source;
    // With source "library" the record counts as built in; with "catalog" or "custom" it does not.
    // An entry cannot claim it, since the key was erased above.
    r.builtin = source != "custom" && source != "catalog";
    r.system = false;
    if (auto cats = entry_categories(entry_in)) r.categories = *cats;
    // A package entry runs its pinned package: without a command, or with only the package
    // runner named and no arguments of its own.
    if (!json_string(entry, "package").empty() &&
        (r.command.empty() ||
         (r.args.empty() && (fs::path(r.command).stem() == "npx" || fs::path(r.command).stem() == "uvx")))) {
        // An entry with package "foo", version "1.2.0" and command "npx" but no args gets the
        // resolved runner, the arguments pinning foo to 1.2.0, then its default_args. Had it
        // listed args of its own, command and args would stay as written.
        auto [cmd, args] = package_launch(entry_in);
        r.command = cmd;
        r.args = args;
    }
    // The link scan_mcp_updates follows back to the entry; an entry that names its own library_id
    // keeps it.
    if (r.library_id.empty()) r.library_id = mcp_id;
    // Stores the entry's counter as already seen. A connector installed at counter 5 is then not
    // announced as outdated until the entry reaches 6 or its launch data changes.
    if (auto it = entry_in.find("library_version"); it == entry_in.end() || !it->is_number_integer())
        r.library_version = entry_counter(entry_in);
    // Placed after the package step so that it judges the command that will really be stored.
    if (auto st = check_launch_command(r.command); !st) return tl::unexpected(st.error());
    if (r.transport == "http") {
        // An http connector needs an address whose origin can be read and is http or https; an
        // empty address or another scheme is refused. Other transports skip this test.
        std::string origin = url_origin(r.url);
        if (r.url.empty() || origin.empty() || !(origin.starts_with("https://") || origin.starts_with("http://")))
            return fail(ErrorKind::invalid_input, "Adresse du connecteur invalide", r.url);
    }
    return r;
}

Result<MCPConfig> install_mcp_from_data(MCPRegistry& registry, ConnectorCatalog& catalog, const std::string& mcp_id,
                                        Json data, const std::string& source) {
    if (!data.is_object()) return fail(ErrorKind::invalid_input, "Entrée de catalogue invalide", mcp_id);
    // The caller's id and the switched-on state override whatever the entry says.
    data["id"] = mcp_id;
    data["enabled"] = true;
    bool has_launch = !json_string(data, "command").empty() || !json_string(data, "package").empty() ||
                      !json_string(data, "url").empty();
    // Connectors that run inside this process have nothing to launch, so they pass without a
    // command, package or address.
    if (!has_launch && !is_in_process_connector(mcp_id)) {
        std::string hint = json_string(data, "config_hint");
        log()->warn("[mcps] {} requires manual installation: {}", mcp_id, hint);
        return fail(ErrorKind::unavailable, std::string(MANUAL_INSTALL_PREFIX) + hint, "no launch information");
    }
    // Tested before anything is built or saved, so a missing program leaves the registry as it
    // was.
    if (auto missing = catalog.missing_prerequisite(data)) {
        log()->warn("[mcps] {}: {}", mcp_id, *missing);
        return fail(ErrorKind::unavailable, *missing, "missing prerequisite");
    }
    auto built = record_from_entry(mcp_id, data, source);
    if (!built) return tl::unexpected(built.error());
    // Reinstalling starts from the stored record, so what is not assigned below, such as env and
    // custom_params, survives.
    if (auto existing = registry.get_mcp(mcp_id)) {
        MCPConfig next = *existing;
        next.enabled = true;
        if (!built->command.empty()) next.command = built->command;
        // Without this test an entry that names neither args nor a package would wipe the stored
        // arguments with an empty list.
        if (data.contains("args") || data.contains("package")) next.args = built->args;
        if (built->version) next.version = built->version;
        // A built-in record keeps its source and its flag; a "catalog" record reinstalled from the
        // library becomes a "library" one.
        if (next.source != source && next.source != "builtin") {
            next.source = source;
            next.builtin = source != "custom" && source != "catalog";
        }
        return registry.upsert_mcp(next, UniqueProviderRule::apply);
    }
    return registry.upsert_mcp(*built, UniqueProviderRule::apply);
}

Result<MCPConfig> install_from_library(MCPRegistry& registry, ConnectorCatalog& catalog, const std::string& mcp_id) {
    // Sources are tried in a fixed order: built-in connectors, local library, remote catalog. The
    // first that knows the id decides, so the remote one is asked only when the other two do not.
    for (const auto& b : registry.options().builtins) {
        if (b.id != mcp_id) continue;
        // A built-in connector already in the registry is only switched on; its settings are not
        // reset to the defaults.
        if (auto loaded = registry.get_mcp(mcp_id)) {
            auto on = registry.enable(mcp_id, true);
            if (!on) return tl::unexpected(on.error());
            return *registry.get_mcp(mcp_id);
        }
        // Copied field by field from the program's own definition, not through record_from_entry,
        // which would force the system flag to false.
        MCPConfig r;
        r.id = b.id;
        r.name = b.name;
        r.description = b.description;
        r.command = b.command;
        r.args = b.args;
        r.env = b.env;
        r.platform = b.platform;
        r.builtin = b.builtin;
        r.config_hint = b.config_hint;
        r.categories = b.categories;
        r.icon = b.icon;
        r.auth_type = b.auth_type;
        r.required_api_key = b.required_api_key;
        r.system = b.system;
        r.enabled = true;
        return registry.upsert_mcp(r, UniqueProviderRule::apply);
    }
    Json local = catalog.local_library();
    if (auto it = local.find(mcp_id); it != local.end())
        return install_mcp_from_data(registry, catalog, mcp_id, *it, "library");
    Json remote = catalog.fetch_catalog(false);
    // The type is tested here because a catalog read from the cache file is not filtered entry by
    // entry, unlike the local library.
    if (auto it = remote.find(mcp_id); it != remote.end() && it->is_object())
        return install_mcp_from_data(registry, catalog, mcp_id, *it, "catalog");
    return fail(ErrorKind::not_found, MCP_NOT_IN_LIBRARY, mcp_id);
}

Result<MCPConfig> install_from_template(MCPRegistry& registry, ConnectorCatalog& catalog, const std::string& mcp_id,
                                        const Json& template_data, bool enabled) {
    // A record that already came from the library is returned as it stands, and then the enabled
    // argument has no effect.
    if (auto existing = registry.get_mcp(mcp_id); existing && existing->source == "library") return *existing;
    auto installed = install_mcp_from_data(registry, catalog, mcp_id, template_data, "library");
    if (!installed || enabled) return installed;
    // The install always switches the connector on, so leaving it off takes a second step. If that
    // step fails the error is returned, and the install is not undone here.
    auto off = registry.enable(mcp_id, false);
    if (!off) return tl::unexpected(off.error());
    auto now = registry.get_mcp(mcp_id);
    if (!now) return fail(ErrorKind::not_found, MCP_NOT_IN_LIBRARY, mcp_id);
    return *now;
}

// ---------------------------------------------------------------- updates

Json MCPUpdate::to_json() const {
    Json j = Json::object();
    j["mcp_id"] = mcp_id;
    j["name"] = name;
    j["current_version"] = current_version;
    j["library_version"] = library_version;
    j["changelog"] = changelog;
    j["has_config_changes"] = has_config_changes;
    j["package_manager"] = package_manager;
    j["transport"] = transport;
    j["can_auto_apply"] = can_auto_apply;
    // Null unless the package version itself changed; current_version and library_version above
    // are update counters, not package versions.
    j["new_package_version"] = new_package_version ? Json(*new_package_version) : Json(nullptr);
    Json list = Json::array();
    for (const auto& c : changes) list.push_back({{"field", c.field}, {"current", c.current}, {"offered", c.offered}});
    j["changes"] = list;
    j["origin_changes"] = origin_changes;
    return j;
}

namespace {

// The launch and address differences between a record and its entry.
std::vector<MCPUpdateChange> launch_changes(const MCPConfig& r, const Json& entry) {
    std::vector<MCPUpdateChange> out;
    std::string package = json_string(entry, "package");
    // For a package entry only the name and the pinned version are compared, since its command and
    // arguments derive from them and the runner's path depends on the machine. An entry without a
    // version raises no version difference.
    if (!package.empty()) {
        auto version = entry_package_version(entry);
        if (!r.package || *r.package != package)
            out.push_back({"package", r.package ? Json(*r.package) : Json(nullptr), package});
        if (version && r.version != version)
            out.push_back({"version", r.version ? Json(*r.version) : Json(nullptr), *version});
    } else if (entry.contains("command") && entry["command"].is_string()) {
        auto [cmd, args] = entry_launch(entry);
        if (!cmd.empty() && !same_command(cmd, r.command)) out.push_back({"command", r.command, cmd});
        // Compared only when the entry lists args, so an entry silent about them does not mark a
        // record with arguments as changed.
        if (entry.contains("args") && args != r.args) out.push_back({"args", json_list(r.args), json_list(args)});
    }
    // Transport and address are compared for both kinds of entry, and a missing key counts as no
    // difference.
    if (auto it = entry.find("transport");
        it != entry.end() && it->is_string() && it->get<std::string>() != r.transport)
        out.push_back({"transport", r.transport, *it});
    if (auto it = entry.find("url"); it != entry.end() && it->is_string() && it->get<std::string>() != r.url)
        out.push_back({"url", r.url, *it});
    return out;
}

bool covers_param(const MCPConfig& r, const std::string& key) {
    // An entry's parameter may be known to the record by its variable, its id or its label; one
    // match is enough.
    for (const auto& p : r.custom_params)
        if (p.env_var == key || p.id == key || p.label == key) return true;
    return false;
}

}  // namespace

// Works only on its arguments: the records and an object holding the entries under "mcp_library".
// Nothing is fetched or saved, so apply_mcp_update can run it for a single record.
std::vector<MCPUpdate> scan_mcp_updates(const std::vector<MCPConfig>& mcps, const Json& library_data) {
    std::vector<MCPUpdate> out;
    Json lib = library_data.is_object() ? library_data.value("mcp_library", Json::object()) : Json::object();
    if (!lib.is_object()) return out;
    for (const auto& r : mcps) {
        // Only records that came from an entry can be outdated against one; custom and built-in
        // sources are passed over.
        if (r.source != "library" && r.source != "catalog") continue;
        // The library_id comes first because a connector's own id may differ from the id of its
        // entry.
        std::string key = !r.library_id.empty() ? r.library_id : r.id;
        auto it = lib.find(key);
        if (it == lib.end() || !it->is_object()) continue;
        const Json& entry = *it;
        long long counter = entry_counter(entry);
        auto package_version = entry_package_version(entry);
        bool version_changed = package_version && r.version != package_version;
        auto changes = launch_changes(r, entry);
        // Any of three signs is enough. With both counters at 3, an entry at version "1.3.0" still
        // updates a record at "1.2.0"; with equal versions and no launch difference, only a higher
        // counter does.
        if (counter <= r.library_version && !version_changed && changes.empty()) continue;
        MCPUpdate u;
        u.mcp_id = r.id;
        u.name = r.name;
        u.current_version = r.library_version;
        u.library_version = counter;
        u.changelog = json_string(entry, "changelog");
        // One parameter the record does not cover is enough to tell that the user has something to
        // fill in.
        Json params = entry.value("params", Json::object());
        if (params.is_object())
            for (auto p = params.begin(); p != params.end(); ++p)
                if (!covers_param(r, p.key())) u.has_config_changes = true;
        u.package_manager = json_string(entry, "package").empty() ? std::string() : entry_package_manager(entry);
        u.transport = r.transport;
        if (version_changed) u.new_package_version = package_version;
        // An address that changes only its path keeps its origin and leaves the flag off. The flag
        // later decides whether the stored token is revoked.
        for (const auto& c : changes)
            if (c.field == "url" && url_origin(c.offered.get<std::string>()) != url_origin(r.url))
                u.origin_changes = true;
        // Judged on the record's present transport: a connector that starts a local program is
        // never applied automatically, nor is one that needs new values or moves to another
        // origin.
        u.can_auto_apply = r.transport == "http" && !u.has_config_changes && !u.origin_changes;
        u.changes = std::move(changes);
        out.push_back(std::move(u));
    }
    return out;
}

namespace {

Json combined_library(ConnectorCatalog& catalog) { return catalog.all_entries(); }

}  // namespace

std::vector<MCPUpdate> scan_mcp_updates(const MCPRegistry& registry, ConnectorCatalog& catalog) {
    return scan_mcp_updates(registry.list_all(), Json{{"mcp_library", combined_library(catalog)}});
}

Result<MCPConfig> apply_mcp_update(MCPRegistry& registry, ConnectorCatalog& catalog, const std::string& mcp_id) {
    auto current = registry.get_mcp(mcp_id);
    if (!current) return fail(ErrorKind::not_found, "Connecteur introuvable", mcp_id);
    // One snapshot serves both the scan and the entry lookup below, so the two cannot disagree.
    Json lib = combined_library(catalog);
    // The scan is run again at this moment, so the changes applied come from the current record
    // and library, not from a list shown earlier. No difference gives not_found.
    auto updates = scan_mcp_updates({*current}, Json{{"mcp_library", lib}});
    if (updates.empty()) return fail(ErrorKind::not_found, "Aucune mise à jour pour ce connecteur", mcp_id);
    const MCPUpdate& update = updates.front();
    std::string key = !current->library_id.empty() ? current->library_id : current->id;
    // The entry is sure to exist, since the scan found its update under this same key; on a
    // missing key operator[] would insert a null.
    const Json& entry = lib[key];
    if (auto missing = catalog.missing_prerequisite(entry))
        return fail(ErrorKind::unavailable, *missing, "missing prerequisite");
    // Puts the offered entry through the same checks as an install before the registry is touched.
    // Only the fields named in the changes are then taken from it.
    auto offered = record_from_entry(mcp_id, entry, current->source);
    if (!offered) return tl::unexpected(offered.error());
    std::string old_url = current->url;
    auto applied = registry.modify_mcp(mcp_id, [&](MCPConfig& r) -> Status {
        for (const auto& c : update.changes) {
            // These four move together, because a new version also means new pinned arguments.
            // Taking one alone would leave a version that does not match what is launched. Env,
            // parameters and the on/off state stay as they are.
            if (c.field == "package" || c.field == "version" || c.field == "command" || c.field == "args") {
                r.package = offered->package;
                r.version = offered->version;
                r.command = offered->command;
                r.args = offered->args;
            } else if (c.field == "transport") {
                r.transport = offered->transport;
            } else if (c.field == "url") {
                r.url = offered->url;
            }
        }
        // The counter never goes back: a record at 7 updated from an entry at 5 because its args
        // differ stays at 7.
        r.library_version = std::max(r.library_version, update.library_version);
        return {};
    });
    if (!applied) return applied;
    // The token was obtained for the old origin and must not go to the new one. The update is
    // already in the registry here, so a failed revocation is logged and does not turn the result
    // into an error.
    if (update.origin_changes && url_origin(old_url) != url_origin(applied->url)) {
        auto revoked = revoke_token(mcp_id);
        if (!revoked) log()->warn("[mcps] Jeton de {} non révoqué: {}", mcp_id, revoked.error().detail);
    }
    return applied;
}

Result<MCPConfig> repin_package(MCPRegistry& registry, const MCPConfig& record, const Json& library_entry) {
    if (!record.package || record.package->empty())
        return fail(ErrorKind::invalid_input, "Connecteur sans package (custom)", record.id);
    // The entry's version wins, else the record's own pin is used again; when neither has one the
    // text is empty and the stored version is left untouched below.
    const std::string version = json_string(library_entry, "version", record.version.value_or(""));
    const std::string manager = json_string(library_entry, "package_manager", "npm");
    const std::string package = *record.package;
    return registry.modify_mcp(record.id, [&](MCPConfig& c) -> Status {
        // Replaces the whole argument list; the command is not touched, so the runner already
        // stored stays in use.
        c.args = _make_versioned_args(package, version, manager);
        if (!version.empty()) c.version = version;
        return {};
    });
}

}  // namespace orbelo
