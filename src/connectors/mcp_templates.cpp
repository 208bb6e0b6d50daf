/*
 * Loads the personas once at construction, applies one to the registry on request, and edits two
 * connectors for the older screen. The template manager keeps its state in config.yaml: applying a
 * persona or completing the first-run setup changes the registry first and writes that file last,
 * so a failed change is not recorded as completed. The config manager stores nothing of its own:
 * it reads the generated client configuration from disk at each call, while its updates change
 * registry records. The template manager's mutex is not re-entrant, so code holding it calls
 * helpers that do not take it.
 */
#include "connectors/mcp_templates.hpp"

#include <algorithm>
#include <set>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/singleton.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "connectors/mcp_catalog.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/token_stores.hpp"

namespace orbelo {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("mcps"); }

// Inserts the keys in ascending byte order, so the dump does not depend on the order in which they
// were set: {b, a} is rebuilt as {a, b}. Expects an object, since iterating an array has no keys
// to ask for.
Json sorted_keys(const Json& map) {
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = map[k];
    return out;
}

}  // namespace

// ---------------------------------------------------------------- template manager

MCPTemplateManager::MCPTemplateManager(TemplateManagerOptions options) : options_(std::move(options)) {
    // Each empty option is filled on its own, so a caller can override just the data directory and
    // keep the packaged defaults.
    if (options_.defaults_dir.empty()) options_.defaults_dir = defaults_dir();
    if (options_.data_dir.empty()) options_.data_dir = get_app_data_dir();
    if (options_.platform.empty()) options_.platform = current_mcp_platform();

    fs::path file = options_.defaults_dir / TEMPLATES_FILE;
    std::error_code ec;
    // The older file name is tried only when the current one is absent; the two are not merged.
    if (!fs::exists(file, ec)) file = options_.defaults_dir / LEGACY_TEMPLATES_FILE;
    if (!fs::exists(file, ec)) {
        log()->warn("[templates] Fichier non trouvé: {}", file.string());
    } else {
        // A file that cannot be read or parsed is logged and does not stop construction: the
        // manager then works with the personas loaded so far, possibly none.
        try {
            auto text = read_file(file);
            if (!text) throw std::runtime_error("lecture impossible");
            auto doc = parse_yaml(*text);
            if (!doc) throw std::runtime_error(doc.error().detail.empty() ? doc.error().message : doc.error().detail);
            Json map = Json::object();
            if (doc->is_object()) {
                // A "personas" map wins over "templates". The second key is also used when the
                // first exists but is not a map.
                if (auto it = doc->find("personas"); it != doc->end() && it->is_object())
                    map = *it;
                else if (auto jt = doc->find("templates"); jt != doc->end() && jt->is_object())
                    map = *jt;
            }
            for (auto it = map.begin(); it != map.end(); ++it) {
                if (!it->is_object()) continue;
                MCPTemplate t = MCPTemplate::from_dict(it.key(), *it);
                // Personas for another platform are dropped here, so later lookups treat them as
                // unknown ids and apply_template answers false for them.
                if (t.platform == "all" || t.platform == options_.platform) templates_.push_back(std::move(t));
            }
        } catch (const std::exception& e) {
            log()->warn("[templates] Erreur chargement: {}", e.what());
        }
    }
    // The first of "persona" and "template" that holds a string gives the current persona. With
    // persona: 3 and template: "office", the result is "office". The id is not checked against the
    // loaded personas.
    Json config = read_config();
    for (const char* key : {"persona", CONFIG_KEY})
        if (auto it = config.find(key); it != config.end() && it->is_string()) {
            current_ = it->get<std::string>();
            break;
        }
}

fs::path MCPTemplateManager::config_file() const { return options_.data_dir / TEMPLATE_CONFIG_FILENAME; }

// Takes no lock, because write_config calls it while holding mutex_. A missing file, a parse error
// and a document that is not a map give the same empty map.
Json MCPTemplateManager::read_config() const {
    auto text = read_file(config_file());
    if (!text) return Json::object();
    auto doc = parse_yaml(*text);
    if (!doc || !doc->is_object()) return Json::object();
    return *doc;
}

Status MCPTemplateManager::write_config(const Json& values) {
    // Held from the read to the write, so that two callers setting different keys through this
    // manager cannot overwrite each other's change.
    std::lock_guard lock(mutex_);
    Json config = read_config();
    // Only top-level keys are replaced: a nested map in values takes the place of the stored one
    // and is not merged into it.
    if (values.is_object())
        for (auto it = values.begin(); it != values.end(); ++it) config[it.key()] = it.value();
    if (auto made = create_private_folders(options_.data_dir); !made) return made;
    return write_file_atomic(config_file(), dump_yaml(sorted_keys(config)));
}

std::vector<MCPTemplate> MCPTemplateManager::list_templates() const {
    std::lock_guard lock(mutex_);
    return templates_;
}

std::optional<MCPTemplate> MCPTemplateManager::get_template(const std::string& id) const {
    std::lock_guard lock(mutex_);
    for (const auto& t : templates_)
        if (t.id == id) return t;
    return std::nullopt;
}

std::optional<std::string> MCPTemplateManager::get_current_template() const {
    std::lock_guard lock(mutex_);
    return current_;
}

// Reads the file again at each call instead of caching the answer. The value must be the boolean
// true: the string "true" or the number 1 still counts as a first run.
bool MCPTemplateManager::is_first_run() const {
    Json config = read_config();
    auto it = config.find("first_run_completed");
    return !(it != config.end() && it->is_boolean() && it->get<bool>());
}

Result<bool> MCPTemplateManager::apply_template(MCPRegistry& registry, ConnectorCatalog& catalog,
                                                const std::string& id) {
    // The id is checked before anything changes, so an unknown persona leaves the registry and
    // config.yaml as they were.
    auto persona = get_template(id);
    if (!persona) return false;
    const std::string platform = options_.platform;
    // list_all returns copies, so records can be switched off while the loop walks them. Starting
    // from everything off keeps connectors of the previous persona from staying on.
    for (const auto& r : registry.list_all())
        if (r.enabled)
            if (auto off = registry.enable(r.id, false); !off) return tl::unexpected(off.error());
    for (const auto& mcp_id : persona->mcps) {
        auto record = registry.get_mcp(mcp_id);
        if (!record) {
            // A connector that cannot be installed is logged and passed over, so one missing entry
            // does not cost the user the rest of the persona. A failing enable, in contrast, ends
            // the operation with its error.
            auto installed = install_from_library(registry, catalog, mcp_id);
            if (!installed) {
                log()->info("[templates] {} passé: {}", mcp_id, installed.error().message);
                continue;
            }
            record = *installed;
        }
        if (record->platform != "all" && record->platform != platform) continue;
        if (auto on = registry.enable(mcp_id, true); !on) return tl::unexpected(on.error());
    }
    if (auto st = registry.save(); !st) return tl::unexpected(st.error());
    // Written after the registry save, so a refused save does not mark the first run as completed.
    // The id goes under both keys that the constructor reads.
    if (auto st = write_config(Json{{"persona", id}, {CONFIG_KEY, id}, {"first_run_completed", true}}); !st)
        return tl::unexpected(st.error());
    // Locked only now: get_template and write_config take the same mutex themselves and would
    // deadlock if it were already held.
    std::lock_guard lock(mutex_);
    current_ = id;
    return true;
}

Status MCPTemplateManager::complete_setup(MCPRegistry& registry, const std::vector<std::string>& mcps) {
    std::set<std::string> wanted(mcps.begin(), mcps.end());
    for (const auto& r : registry.list_all()) {
        bool want = wanted.count(r.id) > 0;
        // The state compared comes from the copies taken before the loop. Skipping records already
        // in the wanted state avoids a needless registry change for each of them.
        if (r.enabled == want) continue;
        if (auto st = registry.enable(r.id, want); !st) return tl::unexpected(st.error());
    }
    // Reached only when each change succeeded; after an error the flag is left as it was, so an
    // unfinished first run can be repeated.
    return write_config(Json{{"first_run_completed", true}});
}

MCPTemplateManager& get_template_manager() { return instance<MCPTemplateManager>(); }

// ---------------------------------------------------------------- legacy editor

bool _is_path_arg(const std::string& arg) {
    // Purely textual, nothing is looked up on disk. "C:\data" and "~/docs" match; "C:" is too
    // short, and "-y" or a package name starting with "@" does not match.
    if (arg.empty()) return false;
    if (arg[0] == '/' || arg[0] == '~') return true;
    return arg.size() >= 3 && arg[1] == ':' && (arg[2] == '/' || arg[2] == '\\');
}

// Both the syntax and the resolved location are checked. The refusal message quotes the folder as
// given, and the detail holds the technical reason.
Result<fs::path> _validate_folder(const std::string& folder, const fs::path& home) {
    auto refused = [&](const std::string& why) {
        return fail(ErrorKind::invalid_input, "Dossier refusé : " + folder, why);
    };
    const std::string trimmed = trim(folder);
    if (trimmed.empty()) return refused("empty");
    try {
        fs::path p;
        // "~/Documents" loses two characters and becomes home/Documents; "~" alone loses one and
        // becomes home itself. "~name" is not expanded: it is a relative path and ends up under
        // home.
        if (trimmed == "~" || trimmed.starts_with("~/"))
            p = home / trimmed.substr(trimmed.size() > 1 ? 2 : 1);
        else
            p = fs::path(trimmed);
        if (p.is_relative()) p = home / p;
        std::error_code ec;
        // Resolving links and ".." must come before the containment test, otherwise "~/../other"
        // or a link leading out of home would pass by its spelling. The weak form also accepts a
        // folder that does not exist yet.
        fs::path resolved = fs::weakly_canonical(p, ec);
        if (ec) return refused(ec.message());
        if (!path_inside(resolved, home)) return refused("outside home");
        return resolved;
    } catch (const std::exception& e) {
        return refused(e.what());
    }
}

MCPConfigManager::MCPConfigManager(MCPRegistry& registry) : registry_(registry) {}

// A missing file gives an empty map without a log line, whereas a file with unusable content is
// logged. Callers cannot tell the two apart from the result.
Json MCPConfigManager::read_servers() const {
    auto text = read_file(registry_.options().mcp_json_file);
    if (!text) return Json::object();
    auto doc = parse_json(*text);
    if (!doc || !doc->is_object()) {
        log()->warn("Erreur chargement .orbelo-mcp.json: {}",
                    doc ? std::string("le document n'est pas une table") : doc.error().detail);
        return Json::object();
    }
    Json servers = doc->value("mcpServers", Json::object());
    return servers.is_object() ? servers : Json::object();
}

namespace {

std::vector<std::string> args_of(const Json& entry) {
    std::vector<std::string> out;
    if (auto it = entry.find("args"); it != entry.end() && it->is_array())
        for (const auto& a : *it)
            if (a.is_string()) out.push_back(a.get<std::string>());
    return out;
}

// Rebuilds the form values from the launch arguments, the reverse of what update_server writes. An
// id other than the two known ones gets just its description.
Json editable_of(const std::string& id, const Json& entry) {
    Json p = Json::object();
    p["description"] = json_string(entry, "description");
    auto args = args_of(entry);
    if (id == "filesystem") {
        Json folders = Json::array();
        // The package name and "-y" do not look like paths, so what remains of the arguments is
        // the folder list.
        for (const auto& a : args)
            if (_is_path_arg(a)) folders.push_back(a);
        p["folders"] = folders;
    } else if (id == "playwright") {
        std::string browser = "chrome";
        // Stopping one short of the end guarantees a value after the flag, and writing i + 1 <
        // size avoids underflow on an empty list. If the flag is repeated, the last value wins.
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--browser") browser = args[i + 1];
        p["browser"] = browser;
    }
    return p;
}

}  // namespace

Json MCPConfigManager::get_servers_summary() const {
    Json out = Json::array();
    Json servers = read_servers();
    for (auto it = servers.begin(); it != servers.end(); ++it) {
        bool editable = it.key() == "filesystem" || it.key() == "playwright";
        out.push_back({{"id", it.key()},
                       {"description", json_string(*it, "description")},
                       {"editable", editable},
                       {"params", editable ? editable_of(it.key(), *it) : Json::object()}});
    }
    return out;
}

Json MCPConfigManager::get_editable_params(const std::string& server_id) const {
    Json servers = read_servers();
    auto it = servers.find(server_id);
    if (it == servers.end()) return Json::object();
    return editable_of(server_id, *it);
}

Json MCPConfigManager::get_all_servers() const { return read_servers(); }

std::optional<Json> MCPConfigManager::get_server(const std::string& server_id) const {
    Json servers = read_servers();
    auto it = servers.find(server_id);
    if (it == servers.end()) return std::nullopt;
    return *it;
}

// Validates the folders and the browser completely before touching the registry, so a refused
// value changes nothing, not even a description sent along with it.
Result<bool> MCPConfigManager::update_server(const std::string& server_id, const Json& fields) {
    if (!registry_.get_mcp(server_id) || !fields.is_object()) return false;
    std::vector<std::string> folders;
    bool set_folders = false;
    if (server_id == "filesystem" && fields.contains("folders")) {
        std::vector<std::string> given;
        const Json& f = fields["folders"];
        if (f.is_array()) {
            for (const auto& x : f)
                if (x.is_string()) given.push_back(x.get<std::string>());
        } else if (f.is_string()) {
            // A text field is accepted as one folder per line: "a\r\n\nb" gives "a" and "b". Blank
            // lines are skipped here, while a blank string in an array goes on to validation and
            // is refused.
            std::string s = f.get<std::string>();
            std::size_t pos = 0;
            while (pos <= s.size()) {
                std::size_t nl = s.find('\n', pos);
                std::string line = s.substr(pos, nl == std::string::npos ? nl : nl - pos);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.find_first_not_of(" \t") != std::string::npos) given.push_back(line);
                if (nl == std::string::npos) break;
                pos = nl + 1;
            }
        }
        std::vector<std::string> rejected;
        fs::path home = home_dir();
        for (const auto& g : given) {
            auto ok = _validate_folder(g, home);
            if (ok)
                folders.push_back(ok->string());
            else
                rejected.push_back(g);
        }
        // One bad folder refuses the whole list, and so does an empty list, so the connector is
        // never left with part of what was asked or with no folder.
        if (!rejected.empty() || given.empty()) {
            std::string list;
            for (const auto& r : rejected) list += (list.empty() ? "" : ", ") + r;
            log()->warn("update_server: rejected folders {}", list);
            return fail(ErrorKind::invalid_input,
                        given.empty() ? "Aucun dossier indiqué" : "Dossiers refusés : " + list, "rejected folders");
        }
        set_folders = true;
    }
    std::optional<std::string> browser;
    if (server_id == "playwright" && fields.contains("browser") && fields["browser"].is_string()) {
        std::string b = fields["browser"].get<std::string>();
        static const std::set<std::string> known = {"chrome", "chromium", "firefox", "webkit", "msedge"};
        if (!known.count(b)) return fail(ErrorKind::invalid_input, "Navigateur inconnu : " + b, "browser");
        browser = b;
    }
    // The change runs inside the registry's own operation, which checks the launch command, saves
    // and regenerates the file that read_servers reads.
    auto changed = registry_.modify_mcp(server_id, [&](MCPConfig& r) -> Status {
        if (fields.contains("description") && fields["description"].is_string())
            r.description = fields["description"].get<std::string>();
        if (set_folders) {
            // The argument list is rebuilt from scratch with the resolved folders, not the text as
            // typed. Arguments added by other means are not carried over.
            r.args = {"-y", "@modelcontextprotocol/server-filesystem"};
            r.args.insert(r.args.end(), folders.begin(), folders.end());
        }
        if (browser) r.args = {"-y", PLAYWRIGHT_MCP_PACKAGE, "--browser", *browser};
        return {};
    });
    if (!changed) return tl::unexpected(changed.error());
    return true;
}

MCPConfigManager& get_mcp_config_manager() { return instance<MCPConfigManager>(get_mcp_registry()); }

}  // namespace orbelo
