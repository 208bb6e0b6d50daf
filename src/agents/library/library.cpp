/*
 * Supplies the agent template library, compares it with the installed agents, and signs or checks
 * library scripts. Library data comes from the checksummed cache file when that holds templates
 * and otherwise from the packaged YAML; a stale cache is renewed on a background thread, so fresh
 * rows show up in a later read. The scan takes that data and the agent list, and fills one result
 * with new items, missing group members, update conflicts and same-named groups, linking legacy
 * groups on the way when asked. Signing and checking share the hex decoding and the Ed25519 calls
 * of OpenSSL, and a signature is released only after the same check that verifies scripts accepts
 * it.
 */
#include "agents/library/library.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/store_problems.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "base/yaml.hpp"
#include "core/backend/supabase.hpp"

namespace orbelo {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("library"); }

fs::path defaults_or(const fs::path& defaults) { return defaults.empty() ? defaults_dir() : defaults; }

// Both a syntax error and a document that is not a map end as an empty object, so callers can call
// find on the result without testing its type. Only the syntax error is logged.
Json parse_yaml_map(const fs::path& file, const std::string& text) {
    auto doc = parse_yaml(text);
    if (!doc) {
        log()->warn("{} illisible: {}", file.filename().string(), doc.error().detail);
        return Json::object();
    }
    return doc->is_object() ? *doc : Json::object();
}

// Library files are read on every agent listing: the parsed form of each file is kept with
// its text, and parsed again only when the text changed.
Json load_by_text(const fs::path& file, const std::function<Json(const std::string&)>& parse) {
    struct Parsed {
        std::string text;
        Json value;
    };
    // One map serves the YAML files and the cache file, keyed by path alone. A given path must
    // therefore always come with the same parse function, or a caller would receive the form
    // another parser produced.
    static std::mutex mutex;
    static std::map<fs::path, Parsed> parsed;
    // The file itself is read on every call; only the parsing is saved. Comparing the whole text
    // avoids relying on modification times.
    auto text = read_file(file);
    if (!text) return Json::object();
    {
        // The lock covers the lookup and the copy of the value, not the parsing. Two threads may
        // parse the same new text at once; each stores its own result and the later one stays.
        std::lock_guard lock(mutex);
        auto it = parsed.find(file);
        if (it != parsed.end() && it->second.text == *text) return it->second.value;
    }
    Json value = parse(*text);
    std::lock_guard lock(mutex);
    // An empty object returned for a broken file is stored too, so its warning appears once per
    // change of the text and not on each listing.
    parsed[file] = Parsed{std::move(*text), value};
    return value;
}

Json read_yaml_map(const fs::path& file) {
    return load_by_text(file, [&file](const std::string& text) { return parse_yaml_map(file, text); });
}

// Falls back when obj is not a map, the key is absent or the value is not a number, so the text
// "3" gives the fallback. A fraction is cut towards zero: 2.9 gives 2.
int int_or(const Json& obj, const char* key, int fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return fallback;
    return static_cast<int>(it->get<double>());
}

// Writes one fixed text for a value, whatever the key order of the input: {"b":1,"a":[true,null]}
// becomes {"a": [true, null], "b": 1}. Checksums are taken over this text, so changing a
// separator, the sort or the escaping makes every stored checksum fail.
void canonical_into(const Json& v, std::string& out) {
    switch (v.type()) {
        case Json::value_t::object: {
            std::vector<std::pair<std::string, const Json*>> items;
            for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
            // UTF-8 byte order is code-point order.
            std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            out += '{';
            for (size_t i = 0; i < items.size(); ++i) {
                if (i) out += ", ";
                out += Json(items[i].first).dump(-1, ' ', true, Json::error_handler_t::replace);
                out += ": ";
                canonical_into(*items[i].second, out);
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& x : v) {
                if (!first) out += ", ";
                first = false;
                canonical_into(x, out);
            }
            out += ']';
            break;
        }
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::null: out += "null"; break;
        default: out += v.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

const std::vector<std::string>& essential_agent_ids() {
    static const std::vector<std::string> ids = {"transcription", "correction-quick", "traduction-selection"};
    return ids;
}

const std::map<std::string, std::string>& starter_hotkeys() {
    static const std::map<std::string, std::string> keys = {
        {"transcription", "ctrl+space"},      {"ghostwriter", "ctrl+shift+e"},
        {"recherche-web", "ctrl+shift+r"},    {"traduction-selection", "ctrl+shift+t"},
        {"correction-quick", "ctrl+shift+c"},
    };
    return keys;
}

Json load_packaged_library(const fs::path& defaults) {
    return read_yaml_map(defaults_or(defaults) / "agents_library.yaml");
}

// Returns only the map under "library", not the whole document; a missing or mistyped entry gives
// an empty object.
Json load_simple_library(const fs::path& defaults) {
    Json doc = read_yaml_map(defaults_or(defaults) / "simple_agents_library.yaml");
    auto it = doc.find("library");
    return (it != doc.end() && it->is_object()) ? *it : Json::object();
}

std::string canonical_json(const Json& value) {
    std::string out;
    canonical_into(value, out);
    return out;
}

// Hashes the canonical text, so templates written in one key order and read back in another still
// match.
std::string library_checksum(const Json& templates) { return sha256_hex(canonical_json(templates)); }

// Turns rows keyed by id into three maps by type. A row without a type counts as an agent, and one
// of an unknown type is left out. The result carries no "packages" key, so for data built here
// library_has_packs is false and the pack part of a scan adds nothing.
Json split_templates_by_type(const Json& templates) {
    Json out = {{"library", Json::object()}, {"mcp_library", Json::object()}, {"project_library", Json::object()}};
    if (!templates.is_object()) return out;
    for (auto it = templates.begin(); it != templates.end(); ++it) {
        const Json& row = it.value();
        if (!row.is_object()) continue;
        const std::string type = json_string(row, "type", "agent");
        const char* target = (type == "agent" || type == "group")      ? "library"
                             : type == "mcp"                           ? "mcp_library"
                             : (type == "project" || type == "script") ? "project_library"
                                                                       : nullptr;
        if (!target) continue;
        auto data = row.find("data");
        Json tpl = (data != row.end() && data->is_object()) ? *data : Json::object();
        // Version and changelog are taken from the row and overwrite what its data holds under
        // those names. A row without them gets 1 and an empty text, so later version comparisons
        // have a number to work with.
        tpl["version"] = row.contains("version") ? row["version"] : Json(1);
        tpl["changelog"] = row.contains("changelog") ? row["changelog"] : Json("");
        out[target][it.key()] = std::move(tpl);
    }
    return out;
}

// ---------------------------------------------------------------- cache

LibraryCache::LibraryCache(LibraryCacheOptions options) : options_(std::move(options)) {
    if (options_.path.empty()) options_.path = get_app_data_dir() / "library_cache.json";
    // The client is asked for at fetch time and not here, so building the cache needs no
    // configured backend.
    if (!options_.client) options_.client = [] { return get_supabase(); };
    if (options_.platform.empty()) {
#ifdef __APPLE__
        options_.platform = "mac";
#else
        options_.platform = "windows";
#endif
    }
}

// A copy that is missing, does not parse or has no readable synced_at counts as stale, which leads
// to a new fetch. The age must exceed the ttl: with a ttl of one hour, a copy of exactly 60
// minutes is still current and one of 61 is not.
bool LibraryCache::is_stale() const {
    auto text = read_file(options_.path);
    if (!text) return true;
    auto doc = parse_json(*text, MAX_STORED_JSON_DEPTH);
    if (!doc || !doc->is_object()) return true;
    auto at = parse_iso(json_string(*doc, "synced_at"));
    if (!at) return true;
    return std::chrono::system_clock::now() - *at > options_.ttl;
}

namespace {

Json parse_cache_file(const std::string& text) {
    auto doc = parse_json(text, MAX_STORED_JSON_DEPTH);
    if (!doc || !doc->is_object()) {
        log()->warn("library_cache: JSON corrompu, fallback YAML local");
        return Json::object();
    }
    auto templates = doc->find("templates");
    // Without a "templates" entry the checksum is computed over null, so the comparison below
    // still has a defined input.
    const Json tpl = templates != doc->end() ? *templates : Json();
    // The checksum is recomputed from the parsed templates, not from the file's bytes, so the
    // file's layout does not matter. A missing, non-text or different checksum rejects the whole
    // document, and get_library_data then uses the packaged files.
    if (!doc->contains("checksum") || !(*doc)["checksum"].is_string() ||
        (*doc)["checksum"].get<std::string>() != library_checksum(tpl)) {
        log()->warn("library_cache: checksum invalide, fallback YAML local");
        return Json::object();
    }
    return *doc;
}

}  // namespace

namespace {

// A cache file that does not read is named and kept: it is neither read nor replaced.
bool cache_unreadable(const fs::path& file) {
    auto why = unreadable_reason(file);
    if (!why) return false;
    log()->warn("library_cache: {} illisible ({})", file.string(), *why);
    report_unreadable_file(file.string(), *why,
                           "la bibliothèque d'agents vient des fichiers livrés avec Orbelo et n'est pas mise à jour");
    return true;
}

}  // namespace

// Returns the whole stored document, or an empty object. The readability test comes first because
// load_by_text turns a failed read into an empty object without reporting it.
Json LibraryCache::load() const {
    if (cache_unreadable(options_.path)) return Json::object();
    return load_by_text(options_.path, parse_cache_file);
}

// Returns true only once the file is written. A file that exists but cannot be read is left alone,
// as the reader leaves it. The checksum is made from the same templates value that goes into the
// payload; storing one without the other would make the next load reject the file.
bool LibraryCache::save(const Json& templates, const std::string& synced_at) const {
    if (cache_unreadable(options_.path)) return false;
    Json payload = Json::object();
    payload["synced_at"] = synced_at;
    payload["checksum"] = library_checksum(templates);
    payload["templates"] = templates;
    (void)create_private_folders(options_.path.parent_path());
    auto written = write_file_atomic(options_.path, dump_json(payload, -1));
    if (!written) {
        log()->warn("library_cache: écriture impossible: {}", written.error().detail);
        return false;
    }
    return true;
}

// Gives the templates keyed by id, or nothing when there is no client, a query fails or no row
// comes back. Nothing means that the caller does not save, so the copy on disk stays as it was.
std::optional<Json> LibraryCache::fetch_from_supabase(const std::string& user_id) const {
    std::shared_ptr<const SupabaseClient> client;
    try {
        client = options_.client();
    } catch (...) {
        log()->warn("library: client Supabase indisponible, bibliothèque distante ignorée: {}",
                    current_exception_text());
    }
    // Reached with a null pointer both when the factory threw and when it returned none; the first
    // case has already been logged.
    if (!client) return std::nullopt;
    try {
        // The token is optional: without the callback, or with an empty answer, the queries go out
        // without a user token.
        const std::string token = options_.access_token ? options_.access_token() : std::string();
        TableQuery q1(*client, "library_templates");
        q1.select("*").in("platform", {"all", options_.platform});
        if (!token.empty()) q1.auth(token);
        auto rows = q1.execute();
        // Backend errors are turned into exceptions so that a failure of either query leaves
        // through the single catch below. If the second one fails, the rows of the first are
        // dropped as well, so a partial library is never saved.
        if (!rows) throw std::runtime_error(rows.error().message);
        Json templates = Json::object();
        for (const auto& row : *rows)
            if (row.is_object() && row.contains("id") && row["id"].is_string())
                templates[row["id"].get<std::string>()] = row;
        // Assignments come second and are merged into the same map, so the joined template
        // replaces a general row of the same id. The platform filter above does not apply to them.
        // Assignments whose template is absent from the join are skipped.
        if (!user_id.empty()) {
            TableQuery q2(*client, "client_assignments");
            q2.select("template_id,pack_name,library_templates(*)")
                .eq("user_id", user_id)
                .not_("template_id", "is", "null");
            if (!token.empty()) q2.auth(token);
            auto assigned = q2.execute();
            if (!assigned) throw std::runtime_error(assigned.error().message);
            for (const auto& a : *assigned) {
                if (!a.is_object()) continue;
                auto joined = a.find("library_templates");
                if (joined == a.end() || !joined->is_object()) continue;
                const std::string id = json_string(*joined, "id");
                if (!id.empty()) templates[id] = *joined;
            }
        }
        // An empty answer is treated like a failure: saving it would replace a filled cache with
        // an empty library.
        if (templates.empty()) return std::nullopt;
        return templates;
    } catch (const std::exception& e) {
        log()->debug("library_cache: fetch Supabase échoué ({})", e.what());
        return std::nullopt;
    }
}

// Returns true only when this call started a refresh; false means the copy is current or a refresh
// is already running. The thread uses this cache after the call has returned, so the cache must
// outlive it: an instance that will be destroyed has to go through wait_for_refresh first.
bool LibraryCache::refresh_if_stale(const std::string& user_id) {
    if (!is_stale()) return false;
    {
        std::lock_guard lock(mutex_);
        // Test and set happen under one lock, so of two simultaneous callers only one starts a
        // thread.
        if (refreshing_) return false;
        refreshing_ = true;
    }
    start_detached("library-cache-refresh", [this, user_id] {
        try {
            if (auto templates = fetch_from_supabase(user_id)) save(*templates, now_iso_utc());
        } catch (const std::exception& e) {
            log()->debug("library_cache: rafraîchissement échoué: {}", e.what());
        }
        // The flag is cleared after the save, so whoever waits finds the new file in place. It is
        // also cleared when the fetch brought nothing or the save failed; the copy then remains
        // stale and a later call tries again.
        std::lock_guard lock(mutex_);
        refreshing_ = false;
        idle_.notify_all();
    });
    return true;
}

// Returns at once when no refresh is running. The end of the wait says that the thread has
// finished its work, not that new templates were stored.
void LibraryCache::wait_for_refresh() const {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !refreshing_; });
}

LibraryCache& get_library_cache() {
    // Allocated once and never freed, because a detached refresh may still be using it while the
    // process exits.
    static auto* cache = new LibraryCache();
    return *cache;
}

// Loads first and starts the refresh afterwards, so the caller gets the current copy without
// waiting for the network. The packaged library is used only when the cache has no templates map.
// Without a user id, or without a configured backend, no refresh is started.
Json get_library_data(const std::string& user_id, LibraryCache& cache, const fs::path& defaults) {
    Json data;
    Json loaded = cache.load();
    if (loaded.is_object() && loaded.contains("templates") && loaded["templates"].is_object())
        data = split_templates_by_type(loaded["templates"]);
    else
        data = load_packaged_library(defaults);
    if (!user_id.empty() && is_supabase_configured()) cache.refresh_if_stale(user_id);
    return data;
}

Json get_library_data(const std::string& user_id) { return get_library_data(user_id, get_library_cache()); }

bool library_has_packs(const Json& data) {
    return data.is_object() && data.contains("packages") && data["packages"].is_object() && !data["packages"].empty();
}

// Looks among the single templates first, then in each pack's groups and its orchestrator, and
// returns the first match. A template from "library" has its own version, while a group or
// orchestrator takes that of its pack: a group found in a pack of version 3 is returned with 3. An
// empty template does not count as found.
std::optional<LibraryTemplate> find_library_template(const std::string& library_id, const Json& data) {
    if (library_id.empty() || !data.is_object()) return std::nullopt;
    if (auto lib = data.find("library"); lib != data.end() && lib->is_object()) {
        auto it = lib->find(library_id);
        if (it != lib->end() && it->is_object() && !it->empty()) return LibraryTemplate{*it, int_or(*it, "version", 1)};
    }
    auto packs = data.find("packages");
    if (packs == data.end() || !packs->is_object()) return std::nullopt;
    for (auto p = packs->begin(); p != packs->end(); ++p) {
        const Json& pack = p.value();
        if (!pack.is_object()) continue;
        const int version = int_or(pack, "version", 1);
        if (auto groups = pack.find("groups"); groups != pack.end() && groups->is_array())
            for (const auto& g : *groups)
                if (g.is_object() && json_string(g, "id") == library_id) return LibraryTemplate{g, version};
        if (auto orch = pack.find("orchestrator"); orch != pack.end() && orch->is_object())
            if (json_string(*orch, "id") == library_id) return LibraryTemplate{*orch, version};
    }
    return std::nullopt;
}

// An agent without a stored prompt hash counts as customised, since nothing shows that its prompt
// is still the library's. Beyond the flag only the prompt is compared; an edit to another field is
// not noticed here.
bool is_agent_customized(const Agent& a) {
    return a.customized || a.library_prompt_hash.empty() ||
           compute_prompt_hash(a.system_prompt) != a.library_prompt_hash;
}

std::string strict_name(const std::string& name) { return trim(fold_accents(trim(name))); }

// Ignores case and outer blanks but keeps accents: " Équipe " becomes "équipe", which differs from
// "equipe". The scan uses this form for its name comparisons; strict_name instead folds accents
// and does no lowercasing of its own.
std::string normalized_name(const std::string& name) { return utf8_lower(trim(name)); }

// ---------------------------------------------------------------- scan records

Json NewItem::to_json() const {
    return Json{{"library_id", library_id},   {"kind", kind}, {"name", name},
                {"description", description}, {"pack", pack}, {"pack_version", pack_version}};
}
Json GroupAddition::to_json() const {
    return Json{{"user_orchestrator_id", user_orchestrator_id},
                {"library_group_id", library_group_id},
                {"name", name},
                {"missing_children", missing_children}};
}
Json WeakDuplicate::to_json() const {
    return Json{{"name", name}, {"name_normalized", name_normalized}, {"candidates", candidates}};
}
Json DiffField::to_json() const { return Json{{"field", field}, {"current", current}, {"library", library}}; }
Json UpdateConflict::to_json() const {
    Json fields = Json::array();
    for (const auto& f : diff_fields) fields.push_back(f.to_json());
    return Json{{"agent_id", agent_id},
                {"library_id", library_id},
                {"kind", kind},
                {"name", name},
                {"current_version", current_version},
                {"library_version", library_version},
                {"changelog", changelog},
                {"diff_fields", fields}};
}
// Versions become a map keyed by pack name, so the pairs ("base", 2) and ("starter", 5) are
// written as {"base": 2, "starter": 5}.
Json LibraryScanResult::to_json() const {
    Json versions = Json::object();
    for (const auto& [pack, v] : library_versions) versions[pack] = v;
    auto list = [](const auto& items) {
        Json out = Json::array();
        for (const auto& i : items) out.push_back(i.to_json());
        return out;
    };
    Json adoptions = Json::array();
    for (const auto& id : legacy_adoptions) adoptions.push_back(id);
    return Json{{"library_versions", versions},
                {"new_items", list(new_items)},
                {"group_additions", list(group_additions)},
                {"weak_duplicates", list(weak_duplicates)},
                {"update_conflicts", list(update_conflicts)},
                {"legacy_adoptions", adoptions}};
}
// Adoptions and pack versions are left out of the test. A scan that only linked legacy groups is
// therefore empty although it changed agents; that change shows in legacy_adoptions alone.
bool LibraryScanResult::is_empty() const {
    return new_items.empty() && group_additions.empty() && weak_duplicates.empty() && update_conflicts.empty();
}

// ---------------------------------------------------------------- scan

namespace {

// Booleans are written "True" and "False" to match library_scan_current_field. A different
// spelling on one side would report a difference for equal values.
std::string value_text(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

// Pairs of template key and displayed label, in the order the differences are listed. Each key
// needs its branch in library_scan_current_field; without one the agent's value reads as empty and
// any filled template value looks like a change.
const std::vector<std::pair<std::string, std::string>>& comparable_fields() {
    static const std::vector<std::pair<std::string, std::string>> fields = {
        {"system_prompt", "Prompt"},           {"description", "Description"},
        {"output_mode", "Mode de sortie"},     {"llm_tier", "Modèle LLM"},
        {"requires_voice", "Nécessite voix"},  {"capture_selection", "Capture sélection"},
        {"capture_window", "Capture fenêtre"}, {"web_search_enabled", "Recherche web"},
    };
    return fields;
}

}  // namespace

namespace {

// What one library scan reads and fills.
struct LibraryScan {
    // The members refer to the caller's objects, so the scan must not outlive them. The helpers
    // hand out pointers into this vector; adding or removing agents during a scan would leave
    // those dangling.
    std::vector<Agent>& agents;
    const Json& library;
    const std::set<std::string>& removed;
    bool apply_adoptions;
    LibraryScanResult& result;
};

// Has to be true before scan.library[id] is used: on a const Json, operator[] with a missing key
// is undefined behaviour and does not insert or return null.
bool library_scan_has_template(const LibraryScan& scan, const std::string& id) {
    auto it = scan.library.find(id);
    return it != scan.library.end() && it->is_object();
}

std::vector<Agent*> library_scan_linked(const LibraryScan& scan, const std::string& lid) {
    std::vector<Agent*> out;
    for (auto& a : scan.agents)
        if (!a.archived && !a.library_id.empty() && a.library_id == lid) out.push_back(&a);
    return out;
}

// Finds an agent that carries the name without being tied to a template, such as one made by hand.
// The pack scan takes it as already installed and does not offer the template again.
Agent* library_scan_unlinked_named(const LibraryScan& scan, const std::string& name) {
    const std::string key = normalized_name(name);
    for (auto& a : scan.agents)
        if (!a.archived && a.library_id.empty() && normalized_name(a.name) == key) return &a;
    return nullptr;
}

// Unlike the two searches above, this one also returns archived agents, so an archived member of a
// group still counts as present in it.
const Agent* library_scan_find(const LibraryScan& scan, const std::string& id) {
    for (const auto& a : scan.agents)
        if (a.id == id) return &a;
    return nullptr;
}

// The pack's agents installed under no form: neither linked nor an unlinked agent of their name.
void library_scan_pack_agents(LibraryScan& scan, const Json& pack, const char* pack_name, int pack_version) {
    auto ids = pack.find("agents");
    if (ids == pack.end() || !ids->is_array()) return;
    for (const auto& idv : *ids) {
        if (!idv.is_string()) continue;
        const std::string id = idv.get<std::string>();
        // Linked agents are already there, ids in the removed set are not offered again, and an id
        // without a template has nothing to install.
        if (!library_scan_linked(scan, id).empty() || scan.removed.count(id) || !library_scan_has_template(scan, id))
            continue;
        const Json& tpl = scan.library[id];
        const std::string name = json_string(tpl, "name", id);
        if (library_scan_unlinked_named(scan, name)) continue;
        scan.result.new_items.push_back({id, "agent", name, json_string(tpl, "description"), pack_name, pack_version});
    }
}

// The installed group standing for a pack's group: linked, the global router for a global
// one, else a legacy library group of its name (adopted when asked).
Agent* library_scan_group_match(LibraryScan& scan, const Json& def, const std::string& gid, const std::string& gname,
                                int pack_version) {
    Agent* match = nullptr;
    if (auto linked = library_scan_linked(scan, gid); !linked.empty()) match = linked.front();
    // Any active global orchestrator stands for the pack's global group, whatever its name or
    // source, so a second router is not proposed. It is matched only and gets no library id here.
    if (!match && json_string(def, "orchestrator_mode") == "global")
        for (auto& a : scan.agents)
            if (!a.archived && a.is_orchestrator && a.orchestrator_mode == "global") {
                match = &a;
                break;
            }
    if (match) return match;
    const std::string key = normalized_name(gname);
    for (auto& a : scan.agents)
        if (!a.archived && a.is_orchestrator && a.library_id.empty() && a.source == "library" &&
            normalized_name(a.name) == key) {
            // Without apply_adoptions the group is still returned as the match, which keeps it
            // from being listed as new, but nothing in it changes.
            if (scan.apply_adoptions) {
                a.library_id = gid;
                a.library_version = pack_version;
                // The hash is that of the template's prompt, not of the agent's own. A group whose
                // prompt was edited before adoption thus differs from it and is seen as
                // customised.
                a.library_prompt_hash = compute_prompt_hash(json_string(def, "system_prompt"));
                log()->info("Legacy adoption: '{}' ({}) -> library_id='{}'", a.id, a.name, gid);
                scan.result.legacy_adoptions.push_back(a.id);
            }
            return &a;
        }
    return nullptr;
}

// The members of the group's definition its installed copy lacks and was never told to drop.
Json library_scan_missing_children(const LibraryScan& scan, const Json& def, const Agent& match) {
    Json missing = Json::array();
    auto scope = def.find("scope");
    if (scope == def.end() || !scope->is_array()) return missing;
    for (const auto& cv : *scope) {
        if (!cv.is_string()) continue;
        const std::string child = cv.get<std::string>();
        bool present = false;
        // The scope holds agent ids while the definition holds library ids, so each member is
        // looked up and compared by its library_id. With a definition of a, b and c, an installed
        // member linked to a and b among the removed children, only c is reported, provided the
        // library has its template.
        for (const auto& sid : match.orchestrator_scope)
            if (const Agent* s = library_scan_find(scan, sid); s && s->library_id == child) present = true;
        if (present || scan.removed.count(child) || contains(match.removed_children, child) ||
            !library_scan_has_template(scan, child))
            continue;
        const Json& tpl = scan.library[child];
        missing.push_back({{"library_id", child},
                           {"name", json_string(tpl, "name", child)},
                           {"description", json_string(tpl, "description")}});
    }
    return missing;
}

void library_scan_pack_groups(LibraryScan& scan, const Json& pack, const char* pack_name, int pack_version) {
    auto groups = pack.find("groups");
    if (groups == pack.end() || !groups->is_array()) return;
    for (const auto& def : *groups) {
        if (!def.is_object()) continue;
        const std::string gid = json_string(def, "id");
        // A group in the removed set is skipped entirely: it is neither offered as new nor checked
        // for missing members.
        if (gid.empty() || scan.removed.count(gid)) continue;
        const std::string gname = json_string(def, "name", gid);
        Agent* match = library_scan_group_match(scan, def, gid, gname, pack_version);
        if (!match) {
            scan.result.new_items.push_back(
                {gid, "group", gname, json_string(def, "description"), pack_name, pack_version});
            continue;
        }
        Json missing = library_scan_missing_children(scan, def, *match);
        if (!missing.empty()) scan.result.group_additions.push_back({match->id, gid, match->name, missing});
    }
}

// The agent's value of a compared template field, as the template writes it.
std::string library_scan_current_field(const Agent& a, const std::string& key) {
    if (key == "system_prompt") return a.system_prompt;
    if (key == "description") return a.description;
    if (key == "output_mode") return a.output_mode;
    if (key == "llm_tier") return a.llm_tier;
    if (key == "requires_voice") return a.requires_voice ? "True" : "False";
    if (key == "capture_selection") return a.capture_selection ? "True" : "False";
    if (key == "capture_window") return a.capture_window ? "True" : "False";
    if (key == "web_search_enabled") return a.web_search_enabled ? "True" : "False";
    return {};
}

// Update conflicts: customised agents whose template moved on.
void library_scan_update_conflicts(LibraryScan& scan) {
    for (const auto& a : scan.agents) {
        if (a.archived || a.source != "library" || a.library_id.empty()) continue;
        auto tit = scan.library.find(a.library_id);
        if (tit == scan.library.end() || !tit->is_object()) continue;
        const Json& tpl = *tit;
        const int latest = int_or(tpl, "version", 1);
        // A stored version of 0 is read as 1, so such an agent has no conflict with a template at
        // version 1 but is compared with one at version 2.
        const int current = a.library_version == 0 ? 1 : a.library_version;
        if (latest <= current) continue;
        // A matching hash means the prompt is still the one installed, so there is no customised
        // prompt to weigh against the update. An agent without a stored hash does not match and
        // goes on to the comparison.
        if (a.library_prompt_hash == compute_prompt_hash(a.system_prompt)) continue;
        UpdateConflict c{a.id,    a.library_id, a.is_orchestrator ? "group" : "agent", a.name,
                         current, latest,       json_string(tpl, "changelog"),         {}};
        for (const auto& [key, label] : comparable_fields()) {
            auto lv = tpl.find(key);
            // A field the template leaves out or sets to null expresses no wish, so the agent's
            // value is not shown as a difference.
            if (lv == tpl.end() || lv->is_null()) continue;
            const std::string cur = library_scan_current_field(a, key);
            const std::string lib = value_text(*lv);
            // Outer blanks do not count in the comparison, but the record keeps both texts
            // untrimmed. When every field agrees, the higher version alone makes no conflict.
            if (trim(cur) != trim(lib)) c.diff_fields.push_back({label, cur, lib});
        }
        if (!c.diff_fields.empty()) scan.result.update_conflicts.push_back(std::move(c));
    }
}

// Weak duplicates: groups sharing a name.
void library_scan_weak_duplicates(LibraryScan& scan) {
    // Keeps names in the order they first appear among the agents, because the map alone would
    // list them alphabetically. The count test below must precede by_name[key], which inserts the
    // key.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const Agent*>> by_name;
    for (const auto& a : scan.agents) {
        if (a.archived || !a.is_orchestrator || a.orchestrator_mode == "global") continue;
        const std::string key = normalized_name(a.name);
        if (!by_name.count(key)) order.push_back(key);
        by_name[key].push_back(&a);
    }
    for (const auto& key : order) {
        const auto& group = by_name[key];
        if (group.size() < 2) continue;
        // One library copy with neither hotkey nor tools is enough to drop the whole name from the
        // report. Two groups of the same name are listed if both have a hotkey, and not if one is
        // such an idle library copy.
        bool has_idle_library_copy = false;
        for (const Agent* a : group)
            if (a->source == "library" && a->hotkey.empty() && a->mcps.empty()) has_idle_library_copy = true;
        if (has_idle_library_copy) continue;
        WeakDuplicate d{group.front()->name, key, Json::array()};
        for (const Agent* a : group) {
            Json mcps = Json::array();
            for (const auto& m : a->mcps) mcps.push_back(m);
            d.candidates.push_back({{"id", a->id},
                                    {"hotkey", a->hotkey},
                                    {"mcps", mcps},
                                    {"scope_size", a->orchestrator_scope.size()},
                                    {"source", a->source},
                                    {"library_id", a->library_id}});
        }
        scan.result.weak_duplicates.push_back(std::move(d));
    }
}

}  // namespace

LibraryScanResult scan_library_diff(std::vector<Agent>& agents, const Json& data, const std::set<std::string>& removed,
                                    bool apply_adoptions) {
    LibraryScanResult result;
    const Json empty = Json::object();
    // Both branches are const lvalues, so the reference binds to the caller's data or to the local
    // empty object and copies no library.
    const Json& library =
        (data.is_object() && data.contains("library") && data["library"].is_object()) ? data["library"] : empty;
    LibraryScan scan{agents, library, removed, apply_adoptions, result};

    const Json& packs =
        (data.is_object() && data.contains("packages") && data["packages"].is_object()) ? data["packages"] : empty;
    // Only these two packs are scanned, base first, and those absent from the data are passed
    // over. They come before the conflict check because a group adopted here gains the library_id
    // which that check requires.
    for (const char* pack_name : {"base", "starter"}) {
        auto pit = packs.find(pack_name);
        if (pit == packs.end() || !pit->is_object()) continue;
        const Json& pack = *pit;
        const int pack_version = int_or(pack, "version", 1);
        result.library_versions.emplace_back(pack_name, pack_version);
        library_scan_pack_agents(scan, pack, pack_name, pack_version);
        library_scan_pack_groups(scan, pack, pack_name, pack_version);
    }
    library_scan_update_conflicts(scan);
    library_scan_weak_duplicates(scan);
    return result;
}

// A failed write is only logged; the caller gets no sign of it.
void save_review_json(const Json& review, const fs::path& path) {
    (void)create_private_folders(path.parent_path());
    auto written = write_file_atomic(path, dump_json(review, 2));
    if (!written) log()->warn("Failed to save library review state: {}", written.error().detail);
}

void save_review_state(const LibraryScanResult& result, const fs::path& path) {
    save_review_json(result.to_json(), path);
}

// A file that cannot be read gives an empty object silently, while one that is not a JSON map is
// logged first. Either way the caller receives a map.
Json load_review_state(const fs::path& path) {
    auto text = read_file(path);
    if (!text) return Json::object();
    auto doc = parse_json(*text, MAX_STORED_JSON_DEPTH);
    if (!doc || !doc->is_object()) {
        log()->warn("Corrupt library_review.json, ignoring: {}", doc ? std::string("not a map") : doc.error().detail);
        return Json::object();
    }
    return *doc;
}

// ---------------------------------------------------------------- signatures

namespace {

// Accepts both letter cases and gives nothing for an odd length or a foreign character. "1f"
// becomes the single byte 1 * 16 + 15 = 31. Empty input yields an empty string and not a failure,
// so callers check the decoded length themselves.
std::optional<std::string> from_hex(const std::string& hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    out.reserve(hex.size() / 2);
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

}  // namespace

ScriptKeys configured_script_keys() {
    ScriptKeys keys;
    try {
        Json settings = load_yaml_with_defaults("settings.yaml");
        auto it = settings.find("scripts_pub_keys");
        if (it == settings.end() || !it->is_object()) return keys;
        // The map key is the version number written as text. A key that does not start with a
        // number makes std::stoi throw, which ends the loop: the warning is logged and the entries
        // gathered before it are returned.
        for (auto k = it->begin(); k != it->end(); ++k)
            if (k.value().is_string()) keys[std::stoi(k.key())] = k.value().get<std::string>();
    } catch (const std::exception& e) {
        log()->warn("library_signing: clés de confiance illisibles: {}", e.what());
    }
    return keys;
}

// Every failure ends in false, never in an exception from the decoding or the checks here. The key
// is chosen by version alone with no try of the others, so scripts signed under an older version
// need that version to stay in the keys.
bool verify_script_signature(const std::string& script, const std::string& signature_hex, int key_version,
                             const ScriptKeys& keys) {
    auto kit = keys.find(key_version);
    if (kit == keys.end()) {
        log()->warn("library_signing: version de cle inconnue: {}", key_version);
        return false;
    }
    try {
        auto key = from_hex(trim(kit->second));
        auto sig = from_hex(trim(signature_hex));
        // Ed25519 uses raw public keys of 32 bytes and signatures of 64, that is 64 and 128 hex
        // characters. The size must be checked before the call below, which is told to read 32
        // bytes.
        if (!key || key->size() != 32) throw std::runtime_error("clé publique malformée");
        if (!sig || sig->size() != 64) throw std::runtime_error("signature malformée");
        EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                     reinterpret_cast<const unsigned char*>(key->data()), 32);
        if (!pkey) throw std::runtime_error("clé publique refusée par OpenSSL");
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // The digest argument is null because Ed25519 does its own hashing; OpenSSL therefore
        // takes the script in one call and not in pieces.
        const bool ready = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1;
        const int ok = ready ? EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                                                reinterpret_cast<const unsigned char*>(script.data()), script.size())
                             : -1;
        // Both objects are freed before the throw and the returns below, so no path leaks them;
        // freeing a null context does nothing.
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pkey);
        if (!ready) throw std::runtime_error("vérification impossible");
        // Only 1 means a valid signature. Zero and negative results are both refused, so the value
        // must not be tested as a plain boolean.
        if (ok == 1) return true;
        log()->warn("library_signing: signature invalide (key_version={})", key_version);
        return false;
    } catch (const std::exception& e) {
        log()->warn("library_signing: erreur verification — {}", e.what());
        return false;
    }
}

// Reads the configured keys anew on each call, so a changed setting needs no cached key set to be
// cleared.
bool verify_script_signature(const std::string& script, const std::string& signature_hex, int key_version) {
    return verify_script_signature(script, signature_hex, key_version, configured_script_keys());
}

// No result means that no key is configured, while a key with version 0 means that its version
// text is unusable; sign_script_for_library reports the two differently.
std::optional<ScriptSigningKey> configured_signing_key() {
    const char* hex = std::getenv(SCRIPTS_SIGNING_KEY_ENV);
    if (!hex || trim(hex).empty()) return std::nullopt;
    ScriptSigningKey key;
    key.private_hex = trim(hex);
    if (const char* v = std::getenv(SCRIPTS_SIGNING_KEY_VERSION_ENV); v && !trim(v).empty()) {
        try {
            std::size_t used = 0;
            const int version = std::stoi(trim(v), &used);
            // The whole text must be a positive number. For "2b" std::stoi reads 2 but uses one
            // character of two, so the version becomes 0; "-1" gives 0 as well.
            key.version = used == trim(v).size() && version > 0 ? version : 0;
        } catch (...) {
            key.version = 0;
        }
    }
    return key;
}

Result<std::string> sign_script(const std::string& script, const std::string& private_hex) {
    auto seed = from_hex(trim(private_hex));
    if (!seed || seed->size() != 32)
        return fail(ErrorKind::invalid_input, "Clé de signature des scripts invalide", "64 hex characters expected");
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                  reinterpret_cast<const unsigned char*>(seed->data()), 32);
    // OpenSSL has made its own copy of the key by now, so the decoded seed is wiped. This stands
    // before the null check so that it also happens when the key is refused.
    OPENSSL_cleanse(seed->data(), seed->size());
    if (!pkey) return fail(ErrorKind::invalid_input, "Clé de signature des scripts invalide", "refused by OpenSSL");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    // Goes in as the room available in sig and comes back as the length written, which the hex
    // loop then uses.
    std::size_t n = sizeof sig;
    const bool ok =
        ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestSign(ctx, sig, &n, reinterpret_cast<const unsigned char*>(script.data()), script.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) return fail(ErrorKind::internal, "Signature du script impossible", "EVP_DigestSign");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        // High half first, then low: the byte 175 gives 175 >> 4 = 10, "a", and 175 & 15 = 15,
        // "f". A 64-byte signature becomes 128 lower-case characters, the form from_hex reads
        // back.
        out += digits[sig[i] >> 4];
        out += digits[sig[i] & 15];
    }
    return out;
}

// The key's presence and version are tested before anything is signed, each with its own error.
// The final check uses the public key of the same version, so a private key of version 2 announced
// as version 1 is refused here and not later by the installs.
Result<std::string> sign_script_for_library(const std::string& script, const std::optional<ScriptSigningKey>& key,
                                            const ScriptKeys& keys) {
    if (!key)
        return fail(ErrorKind::unavailable, "Clé de signature des scripts non configurée", SCRIPTS_SIGNING_KEY_ENV);
    if (key->version <= 0)
        return fail(ErrorKind::invalid_input, "Version de la clé de signature invalide",
                    SCRIPTS_SIGNING_KEY_VERSION_ENV);
    auto signature = sign_script(script, key->private_hex);
    if (!signature) return signature;
    // Published only when the installs of this program would accept it.
    if (!verify_script_signature(script, *signature, key->version, keys))
        return fail(ErrorKind::invalid_input,
                    "Signature non reconnue par les clés de confiance (version " + std::to_string(key->version) + ")",
                    "scripts_pub_keys");
    return signature;
}

}  // namespace orbelo
