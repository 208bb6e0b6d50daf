/*
 * Brings a loaded agent list up to date at start-up through an ordered chain of small edits. A
 * list step takes the agent vector, changes it in place and returns whether it changed something;
 * ChainRun passes it to the store and collects that answer, so one save at the end covers the
 * chain. The store's lock is held while the steps run, and their order matters because later steps
 * rely on ids, hashes and hotkeys settled by earlier ones. Keyword generation and embedding
 * backfill start as background jobs after the lock is released. The rest builds library entries
 * from packaged data and registers these components with the code that uses them.
 */
#include "agents/store/migrations.hpp"

#include <algorithm>
#include <set>

#include "agents/store/agent_manager.hpp"
#include "agents/library/library.hpp"
#include "base/files.hpp"
#include "base/store_problems.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "base/yaml.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/registry_hooks.hpp"
#include "core/config/api_keys.hpp"
#include "core/config/settings.hpp"
#include "core/session/hotkey_combo.hpp"

namespace orbelo {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("agents"); }

// An id listed here is erased from the list on every run of the chain, whatever the user changed
// in that agent.
const std::vector<std::string>& removed_agent_ids() {
    static const std::vector<std::string> ids = {"agent-builder"};
    return ids;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// The form in which hotkeys are compared. An empty hotkey stays empty without reaching
// normalize_hotkey, so callers can test the result for "no hotkey".
std::string key_of(const std::string& hotkey) { return hotkey.empty() ? std::string() : normalize_hotkey(hotkey); }

// A file that cannot be read or parsed gives an empty object, the same value as an empty document,
// so a caller that must tell them apart has to pass `ok`. The root can also be a list or a scalar,
// which is why callers test is_object() before looking up keys.
Json read_yaml_file(const fs::path& file, bool* ok = nullptr) {
    if (ok) *ok = false;
    auto text = read_file(file);
    if (!text) return Json::object();
    auto doc = parse_yaml(*text);
    if (!doc) {
        log()->warn("{} illisible: {}", file.filename().string(), doc.error().detail);
        return Json::object();
    }
    if (ok) *ok = true;
    return doc->is_null() ? Json::object() : *doc;
}

// An explicit null counts as missing, so a key left blank in YAML takes the fallback. `obj` must
// be a JSON object.
Json value_or(const Json& obj, const char* key, Json fallback) {
    auto it = obj.find(key);
    return (it == obj.end() || it->is_null()) ? fallback : *it;
}

// Archived orchestrators and those in "global" mode do not count as groups, so the global router
// never ends up in its own scope.
bool is_group(const Agent& a) {
    return a.is_orchestrator && !a.archived && (a.orchestrator_mode == "router" || a.orchestrator_mode == "multi");
}

// The first match in list order wins. The pointer leads into the vector, so inserting or erasing
// agents makes it invalid.
Agent* active_global(std::vector<Agent>& agents) {
    for (auto& a : agents)
        if (a.is_orchestrator && a.orchestrator_mode == "global" && !a.archived) return &a;
    return nullptr;
}

// An empty hotkey is held by nobody, even when several agents have none. Archived and disabled
// agents still hold theirs.
bool held_by_any(const std::vector<Agent>& agents, const std::string& hotkey) {
    const std::string k = key_of(hotkey);
    for (const auto& a : agents)
        if (!k.empty() && key_of(a.hotkey) == k) return true;
    return false;
}

// "**X**" around one character becomes X.
std::string unbold_letters(const std::string& s) {
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        // For "**R**apide" the character is one byte long, the closing pair is found at offset 3,
        // "R" is appended and i jumps to 5, giving "Rapide". "**Bold**" stays as it is, because
        // "ol" and not "**" follows the B.
        if (s.compare(i, 2, "**") == 0 && i + 2 < s.size()) {
            const unsigned char c = static_cast<unsigned char>(s[i + 2]);
            // The byte length of a UTF-8 character, read from its first byte: "é" starts with
            // 0xC3, and 0xC3 >> 5 is 6, so it takes 2 bytes. A byte that starts no valid sequence
            // counts as one byte, so the scan still moves on.
            const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
            // The length test comes first so that compare never starts past the end of the string.
            // The last test leaves runs of asterisks alone instead of treating one of them as the
            // bold character.
            if (i + 2 + len + 2 <= s.size() && s.compare(i + 2 + len, 2, "**") == 0 && s[i + 2] != '*') {
                out.append(s, i + 2, len);
                i += 4 + len;
                continue;
            }
        }
        out += s[i++];
    }
    return out;
}

// An empty result means "unknown", not "no connectors": the two connector steps then leave the
// agents' connectors as they are.
std::optional<ConnectorRegistryView> default_registry_view() {
    try {
        // A connector file that no longer reads would make every connector look unknown.
        const fs::path mcps = get_user_file_path("mcps.yaml");
        std::error_code ec;
        // A missing file is fine and the registry is still asked. A file that exists but does not
        // parse to an object ends the attempt here.
        if (fs::exists(mcps, ec)) {
            bool ok = false;
            Json doc = read_yaml_file(mcps, &ok);
            if (!ok || !doc.is_object()) return std::nullopt;
        }
        auto all = get_mcp_registry().list_all();
        // With an empty view, drop_unknown_connectors would find no connector known and strip them
        // from every agent.
        if (all.empty()) return std::nullopt;
        ConnectorRegistryView view;
        for (const auto& r : all) {
            // Disabled connectors are known too. The cleanup of unknown ids therefore keeps them,
            // while the choice of one provider prefers an enabled one.
            view.known.push_back(r.id);
            if (r.enabled) view.enabled.insert(r.id);
            view.categories[r.id] = r.categories;
        }
        return view;
    } catch (const std::exception& e) {
        log()->warn("Registre des connecteurs inaccessible: {}", e.what());
        return std::nullopt;
    }
}

}  // namespace

// ---------------------------------------------------------------- library hooks

PackagedLibraryHooks::PackagedLibraryHooks(fs::path defaults) : defaults_(std::move(defaults)) {}

Json PackagedLibraryHooks::load_library_data(const std::string& user_id) {
    Json data =
        defaults_.empty() ? get_library_data(user_id) : get_library_data(user_id, get_library_cache(), defaults_);
    // When the lookup yields nothing usable, the packaged library stands in, so callers still get
    // templates to compare with.
    if (!data.is_object() || data.empty()) data = load_packaged_library(defaults_);
    return data;
}

std::optional<LibraryTemplate> PackagedLibraryHooks::find_template(const std::string& library_id,
                                                                   const Json& library_data) {
    return find_library_template(library_id, library_data);
}

// Rebuilds a full agent entry from the packaged library for a stored entry that may hold little
// more than its id. It gives nothing when the library has no matching source, which leaves the
// decision to the caller.
std::optional<Json> PackagedLibraryHooks::enrich_builtin_entry(const Json& entry) {
    const Json lib = load_packaged_library(defaults_);
    if (lib.empty()) return std::nullopt;
    const std::string id = json_string(entry, "id");
    Json out = Json::object();
    out["id"] = id;
    if (id == "agent-builder") {
        if (!lib.contains("library") || !lib["library"].is_object() || !lib["library"].contains("agent-kadrel"))
            return std::nullopt;
        // The content comes from the "agent-kadrel" template while out["id"] stays
        // "agent-builder", so references to the old id keep matching.
        const Json& t = lib["library"]["agent-kadrel"];
        out["name"] = value_or(t, "name", id);
        out["system_prompt"] = value_or(t, "system_prompt", "");
        out["output_mode"] = value_or(t, "output_mode", "capsule");
        out["capture_selection"] = value_or(t, "capture_selection", false);
        out["capture_screenshot"] = value_or(t, "capture_screenshot", false);
        out["capture_window"] = value_or(t, "capture_window", false);
        out["mcps"] = value_or(t, "mcps", Json::array());
        out["llm_tier"] = value_or(t, "llm_tier", "thinking");
        out["requires_voice"] = value_or(t, "requires_voice", true);
        // These keys have no fallback: when the template lacks them they stay out of the entry
        // rather than being set to an invented value.
        for (const char* k : {"description", "category", "blocked_tools", "mcp_permissions"})
            if (t.contains(k) && !t[k].is_null()) out[k] = t[k];
        out["max_retries"] = value_or(t, "max_retries", 1);
        out["write_mode"] = value_or(t, "write_mode", "none");
        out["max_writes"] = value_or(t, "max_writes", 1);
    } else {
        if (!lib.contains("packages") || !lib["packages"].is_object() || !lib["packages"].contains("base") ||
            !lib["packages"]["base"].is_object())
            return std::nullopt;
        const Json& base = lib["packages"]["base"];
        auto orch = base.find("orchestrator");
        // The base package holds a single orchestrator, so an entry with another id has no source
        // here and is not enriched.
        if (orch == base.end() || !orch->is_object() || json_string(*orch, "id") != id) return std::nullopt;
        out["name"] = value_or(*orch, "name", "Routeur vocal");
        out["system_prompt"] = value_or(*orch, "system_prompt", "");
        out["output_mode"] = value_or(*orch, "output_mode", "capsule");
        out["capture_selection"] = value_or(*orch, "capture_selection", true);
        out["capture_window"] = value_or(*orch, "capture_window", true);
        out["orchestrator_mode"] = value_or(*orch, "orchestrator_mode", "router");
        if (orch->contains("description")) out["description"] = (*orch)["description"];
        // These three values are fixed and ignore what the packaged orchestrator says about them.
        out["is_orchestrator"] = true;
        out["llm_tier"] = "thinking";
        out["category"] = "orchestrator";
    }
    // Copied last so that the stored state wins over the packaged values: an entry with enabled
    // set to false stays disabled. A null is skipped and leaves the packaged value. Other stored
    // fields, the prompt among them, are not carried over.
    for (const char* k : {"hotkey", "enabled", "favorite", "archived", "output_mode"})
        if (entry.contains(k) && !entry[k].is_null()) out[k] = entry[k];
    return out;
}

// ---------------------------------------------------------------- the steps

bool remove_retired_agents(std::vector<Agent>& agents) {
    // The erase keeps the order of the remaining agents, so comparing sizes is enough to know
    // whether something was removed.
    const size_t before = agents.size();
    agents.erase(std::remove_if(agents.begin(), agents.end(),
                                [](const Agent& a) { return contains(removed_agent_ids(), a.id); }),
                 agents.end());
    return agents.size() != before;
}

namespace {

// Gives a copy of the first match, so the result does not depend on the lifetime of `entries`.
// Elements that are not objects are passed over.
std::optional<Json> entry_with_id(const Json& entries, const std::string& id) {
    for (const auto& e : entries)
        if (e.is_object() && json_string(e, "id") == id) return e;
    return std::nullopt;
}

// An agent entry from a profile of an older version.
Json entry_from_profile(const std::string& id, const Json& p) {
    Json e = Json::object();
    e["id"] = id;
    e["name"] = value_or(p, "name", id);
    e["hotkey"] = value_or(p, "hotkey", "");
    e["enabled"] = value_or(p, "enabled", true);
    e["system_prompt"] = value_or(p, "system_prompt", "");
    e["output_mode"] = value_or(p, "output_mode", "paste");
    e["requires_voice"] = value_or(p, "requires_voice", true);
    e["capture_selection"] = value_or(p, "capture_selection", false);
    // A profile stored a boolean where an agent has a mode: true becomes "auto", while false, a
    // missing key or a value of another type becomes "never".
    e["capture_screenshot"] =
        value_or(p, "capture_screenshot", false).is_boolean() && value_or(p, "capture_screenshot", false).get<bool>()
            ? Json("auto")
            : Json("never");
    // The profile's key for this setting was capture_context, so looking up capture_window here
    // would lose the user's choice.
    e["capture_window"] = value_or(p, "capture_context", false);
    // A profile without use_llm counts as using the model and gets "fast"; an explicit false gives
    // "none".
    e["llm_tier"] = json_bool(p, "use_llm", true) ? "fast" : "none";
    e["archived"] = value_or(p, "archived", false);
    e["favorite"] = value_or(p, "favorite", false);
    return e;
}

}  // namespace

// The key of each profile becomes the agent id, so `profiles` must be an object. An agent already
// in the list is never overwritten, which makes a repeated import harmless for ids that are
// present. A profile that fails to convert is logged and left out of the count.
int import_profiles(std::vector<Agent>& agents, const Json& profiles, const Json& packaged) {
    int added = 0;
    for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        const Json& p = it.value();
        if (!p.is_object()) continue;
        const std::string target = it.key();
        bool exists = false;
        for (const auto& a : agents)
            if (a.id == target) exists = true;
        if (exists) continue;
        try {
            // A packaged entry with the same id is preferred over the old profile, since it
            // describes the agent in full. From the profile only the hotkey is then used, and only
            // when the packaged entry has none.
            if (auto entry = entry_with_id(packaged, target)) {
                Agent a = Agent::from_dict(*entry);
                if (a.hotkey.empty()) a.hotkey = key_of(json_string(p, "hotkey"));
                agents.push_back(std::move(a));
            } else {
                agents.push_back(Agent::from_dict(entry_from_profile(target, p)));
            }
            ++added;
        } catch (const std::exception& ex) {
            log()->warn("Profil '{}' non importé: {}", target, ex.what());
        }
    }
    return added;
}

// Puts back packaged agents whose id is on the essential list and absent from the store. An
// archived essential agent is still present, so it is not restored a second time.
bool restore_essential_agents(std::vector<Agent>& agents, const Json& packaged) {
    // Hotkeys are checked against the list as it was before any restore. Two restored agents that
    // share a hotkey are not caught here; the "hotkeys" step that follows keeps it for the first
    // one in the list.
    const std::vector<Agent> start = agents;
    bool did = false;
    for (const auto& e : packaged) {
        if (!e.is_object()) continue;
        const std::string id = json_string(e, "id");
        if (!contains(essential_agent_ids(), id)) continue;
        bool present = false;
        for (const auto& a : agents)
            if (a.id == id) present = true;
        if (present) continue;
        try {
            Agent a = Agent::from_dict(e);
            a.hotkey = key_of(a.hotkey);
            // Restored agents go to the front, and clear_duplicate_hotkeys favours the front of
            // the list. Without this check a restored agent would take the hotkey away from the
            // agent the user already had on it.
            if (held_by_any(start, a.hotkey)) {
                log()->warn("Essential agent '{}': hotkey '{}' déjà prise, restauré sans hotkey", id, a.hotkey);
                a.hotkey.clear();
            }
            // Inserting at the front reverses the packaged order when several are missing: A then
            // B in the file ends up as B, A.
            agents.insert(agents.begin(), std::move(a));
            did = true;
        } catch (const std::exception& ex) {
            log()->warn("Agent essentiel '{}' illisible: {}", id, ex.what());
        }
    }
    return did;
}

// The first agent in list order keeps a hotkey and later ones lose theirs, so the order of the
// list decides who wins. Comparison uses the normalized form, and archived or disabled agents take
// part as well.
bool clear_duplicate_hotkeys(std::vector<Agent>& agents) {
    std::set<std::string> seen;
    bool did = false;
    for (auto& a : agents) {
        const std::string k = key_of(a.hotkey);
        if (k.empty()) continue;
        if (!seen.insert(k).second) {
            log()->info("Hotkey doublon '{}' retiré de '{}'", a.hotkey, a.id);
            a.hotkey.clear();
            did = true;
        }
    }
    return did;
}

// Never again after they were applied, and never over a write mode the user chose.
bool apply_write_safety_defaults(std::vector<Agent>& agents, const fs::path& defaults) {
    bool did = false;
    // The packaged connector library is read once for the whole store, at the first agent
    // that needs it.
    std::optional<Json> library;
    for (auto& a : agents) {
        // Any one of these signs excludes the agent: defaults already applied, no connector to
        // protect, a write mode other than "none", or tool restrictions of its own.
        if (a.write_defaults_applied || a.mcps.empty() || a.write_mode != "none" || !a.blocked_tools.empty() ||
            (a.mcp_permissions.is_object() && !a.mcp_permissions.empty()))
            continue;
        if (!library) library = read_write_risk_library(defaults);
        Json s = suggest_write_defaults_from(a.mcps, *library);
        // Without a suggestion the flag stays unset, so the agent is looked at again on a later
        // run, for instance after its connectors have changed.
        if (!s.is_object() || s.empty()) continue;
        // Keys missing from the suggestion keep the agent's current values, so write_mode may
        // still be "none" afterwards. That is why write_defaults_applied, and not the mode,
        // records that the step was done.
        a.write_mode = json_string(s, "write_mode", a.write_mode);
        a.max_writes = static_cast<int>(json_int(s, "max_writes", a.max_writes));
        if (s.contains("blocked_tools")) a.blocked_tools = s["blocked_tools"].get<std::vector<std::string>>();
        a.write_defaults_applied = true;
        log()->info("Write-safety defaults applied to '{}' ({})", a.id, a.write_mode);
        did = true;
    }
    return did;
}

// Links agents without a library id to the template that has the same id as the agent. No other
// resemblance is used, so an agent with a different id stays unlinked even if its prompt matches a
// template.
bool link_library_provenance(std::vector<Agent>& agents, const fs::path& defaults) {
    // When every agent is linked, or the list is empty, the step ends before it reads the library
    // files.
    bool all_linked = true;
    for (const auto& a : agents)
        if (a.library_id.empty()) all_linked = false;
    if (all_linked) return false;
    Json templates = Json::object();
    Json lib = load_packaged_library(defaults);
    if (lib.empty()) log()->warn("Could not read agents_library.yaml for provenance migration");
    if (lib.contains("library") && lib["library"].is_object()) templates = lib["library"];
    Json simple = load_simple_library(defaults);
    // The simple library is merged second, so its template replaces a packaged one with the same
    // id.
    for (auto it = simple.begin(); it != simple.end(); ++it) templates[it.key()] = it.value();
    bool did = false;
    for (auto& a : agents) {
        if (!a.library_id.empty() || !templates.contains(a.id) || !templates[a.id].is_object()) continue;
        // Setting the source and the id makes the agent eligible for the customized, silent-update
        // and description steps, which all come later in the chain.
        a.source = "library";
        a.library_id = a.id;
        a.library_version = static_cast<int>(json_int(templates[a.id], "version", 1));
        // The template's prompt hash: a prompt the user rewrote before provenance existed
        // then counts as customised and is never replaced silently.
        const std::string tpl_prompt = json_string(templates[a.id], "system_prompt");
        // A template without a prompt offers nothing to compare with, so the agent's own prompt is
        // hashed and the agent then counts as not customised.
        a.library_prompt_hash = compute_prompt_hash(tpl_prompt.empty() ? a.system_prompt : tpl_prompt);
        did = true;
    }
    return did;
}

// Recomputes the flag by comparing the hash of the current prompt with the stored library hash. It
// works both ways: a user who puts the library prompt back gets the flag cleared.
bool refresh_customized_flags(std::vector<Agent>& agents, const Json& library_data, AgentLibraryHooks& hooks) {
    bool did = false;
    for (auto& a : agents) {
        if (a.source != "library" || a.library_id.empty()) continue;
        bool next;
        if (!a.library_prompt_hash.empty()) {
            next = compute_prompt_hash(a.system_prompt) != a.library_prompt_hash;
        } else {
            // Without a stored hash the template's present prompt is the reference. If it matches,
            // the hash is saved for later runs; if it differs or the template is gone, the agent
            // is marked customised, which errs on the side of keeping the user's text.
            auto t = hooks.find_template(a.library_id, library_data);
            const std::string h = compute_prompt_hash(a.system_prompt);
            if (t && h == compute_prompt_hash(json_string(t->definition, "system_prompt"))) {
                a.library_prompt_hash = h;
                next = false;
                did = true;
                log()->info("Customized backfill: '{}' réparé (hash restauré)", a.id);
            } else {
                next = true;
            }
        }
        if (next != a.customized) {
            a.customized = next;
            did = true;
        }
    }
    return did;
}

// Moves library agents to a newer template prompt without asking. The name, connectors, hotkey and
// other settings are not touched.
bool apply_silent_prompt_updates(std::vector<Agent>& agents, const Json& library_data, AgentLibraryHooks& hooks) {
    bool did = false;
    for (auto& a : agents) {
        if (a.source != "library" || a.library_id.empty()) continue;
        auto t = hooks.find_template(a.library_id, library_data);
        // The template version must be strictly higher: version 3 updates an agent at 2, while an
        // equal or lower version does nothing. Customised agents keep their prompt and their old
        // version number.
        if (!t || t->version <= a.library_version || is_agent_customized(a)) continue;
        a.system_prompt = json_string(t->definition, "system_prompt");
        a.library_version = t->version;
        // The hash has to follow the prompt. With the old hash left in place,
        // refresh_customized_flags would take the new library text for a user edit at the next
        // start.
        a.library_prompt_hash = compute_prompt_hash(a.system_prompt);
        log()->info("Silent prompt update: '{}' → v{}", a.id, t->version);
        did = true;
    }
    return did;
}

// Agents that do not come from the library keep their descriptions, since bold letters there may
// be the user's own formatting.
bool unbold_library_descriptions(std::vector<Agent>& agents) {
    bool did = false;
    for (auto& a : agents) {
        if (a.source != "library") continue;
        std::string d = unbold_letters(a.description);
        if (d != a.description) {
            a.description = std::move(d);
            did = true;
        }
    }
    return did;
}

// A router the user named differently is left alone. The new name no longer meets the condition,
// so the step has nothing to do on later runs.
bool rename_global_router(std::vector<Agent>& agents) {
    bool did = false;
    for (auto& a : agents)
        if (a.is_orchestrator && a.orchestrator_mode == "global" && (a.name == "Groupes" || a.name == "Global")) {
            a.name = "Orbelo";
            a.description = "Raccourci global — route vers le bon groupe d'agents";
            did = true;
        }
    return did;
}

// Later removals by the user are never undone: the flag keeps the step from running again.
bool init_global_router_scope(std::vector<Agent>& agents) {
    Agent* g = active_global(agents);
    // Without an active global router the flag cannot be set, so the step waits for a later run.
    // Within one run it comes after the router-create step, which lets a router added there get
    // its scope at once.
    if (!g || g->routing_scope_initialized) return false;
    std::vector<std::string> add;
    // Ids already in the scope are skipped, so none of them is listed twice.
    for (const auto& a : agents)
        if (is_group(a) && !contains(g->orchestrator_scope, a.id)) add.push_back(a.id);
    g = active_global(agents);
    for (auto& id : add) g->orchestrator_scope.push_back(id);
    // Set, and reported as a change, even when no group was added. Otherwise the flag would not be
    // saved, and a group the user removed later could be put back.
    g->routing_scope_initialized = true;
    return true;
}

// The hotkey is given only when the router has none and nobody holds ctrl+g, archived agents
// included. An agent the user placed on that key therefore keeps it.
bool assign_global_router_hotkey(std::vector<Agent>& agents) {
    Agent* g = active_global(agents);
    if (!g || !g->hotkey.empty() || held_by_any(agents, "ctrl+g")) return false;
    g->hotkey = "ctrl+g";
    return true;
}

// The winner of a category is the first of the agent's connectors in it that the registry
// knows and has enabled, else the first of them.
bool keep_one_provider_per_category(std::vector<Agent>& agents, const ConnectorRegistryView& registry) {
    // Suppose an agent has connectors a, b and c, where a and b are in "email" and only b is
    // enabled. Then in_cat is {a, b}, the winner moves from a to b, drop becomes {a}, and the
    // agent keeps {b, c} in their former order.
    bool did = false;
    for (auto& a : agents) {
        if (a.mcps.size() < 2) continue;
        std::vector<std::string> drop;
        for (const auto& cat : {std::string("email"), std::string("calendar")}) {
            std::vector<std::string> in_cat;
            for (const auto& m : a.mcps) {
                auto it = registry.categories.find(m);
                if (it != registry.categories.end() && contains(it->second, cat)) in_cat.push_back(m);
            }
            // A category with no connector or a single one has no conflict, even if that connector
            // is disabled or unknown.
            if (in_cat.size() < 2) continue;
            std::string winner = in_cat.front();
            for (const auto& m : in_cat)
                if (contains(registry.known, m) && registry.enabled.count(m)) {
                    winner = m;
                    break;
                }
            // A connector can belong to both categories, and the check on `drop` keeps one that
            // loses in both from being listed twice.
            for (const auto& m : in_cat)
                if (m != winner && !contains(drop, m)) drop.push_back(m);
        }
        if (drop.empty()) continue;
        std::vector<std::string> next;
        for (const auto& m : a.mcps)
            if (!contains(drop, m)) next.push_back(m);
        log()->info("[agents] Migration unique-provider agent '{}' ({}): {} → {}", a.name, a.id, a.mcps.size(),
                    next.size());
        a.mcps = std::move(next);
        did = true;
    }
    return did;
}

// Removes connector ids that the registry does not list. A disabled connector is still known and
// stays, so switching one off does not detach it from its agents.
bool drop_unknown_connectors(std::vector<Agent>& agents, const ConnectorRegistryView& registry) {
    bool did = false;
    for (auto& a : agents) {
        std::vector<std::string> keep, dropped;
        for (const auto& m : a.mcps) (contains(registry.known, m) ? keep : dropped).push_back(m);
        if (dropped.empty()) continue;
        std::string ids;
        for (const auto& d : dropped) ids += (ids.empty() ? "" : ", ") + d;
        log()->info("[agents] Ghost MCP cleanup agent '{}' ({}): drop {}", a.name, a.id, ids);
        a.mcps = std::move(keep);
        did = true;
    }
    return did;
}

// Picks agents whose routing keywords merely repeat words of their name or description and so add
// nothing for routing. Named "Mail Rapide" with an empty description, an agent with keywords
// "mail" and "rapide" is picked; with "mail" and "courriel" it is not. Agents without a prompt or
// without keywords are passed over.
std::vector<Agent> keyword_regeneration_candidates(const std::vector<Agent>& agents) {
    std::vector<Agent> out;
    for (const auto& a : agents) {
        if (a.is_orchestrator || a.system_prompt.empty() || a.routing_keywords.empty()) continue;
        std::set<std::string> words;
        for (const std::string& text : {a.name, a.description}) {
            std::string w;
            // The added space closes the last word, which would otherwise never reach the set.
            // Splitting is on whitespace alone, so punctuation stays attached to a word.
            for (char c : utf8_lower(text) + " ") {
                if (std::isspace(static_cast<unsigned char>(c))) {
                    if (!w.empty()) words.insert(w);
                    w.clear();
                } else {
                    w += c;
                }
            }
        }
        // One keyword outside the set is enough to spare the agent. A keyword that contains a
        // space can never match, because the collected words hold none.
        bool all_words = true;
        for (const auto& k : a.routing_keywords)
            if (!words.count(utf8_lower(k))) all_words = false;
        if (all_words) out.push_back(a);
    }
    return out;
}

// ---------------------------------------------------------------- the chain

namespace {

// One run of the chain under the store's lock: what the steps read, each loaded where the
// first step that needs it comes, and whether any step changed something.
struct ChainRun {
    // `changed` starts from what the load already altered, so such changes are saved even if no
    // step finds anything to do.
    ChainRun(AgentManager& s, const StartupMigrationOptions& o, bool entries_changed)
        : store(s), options(o), changed(entries_changed) {}

    AgentManager& store;
    const StartupMigrationOptions& options;
    bool changed;
    const char* step = "";
    Json packaged = Json::array();  // the packaged agents.yaml entries

    // Runs `fn` on the list as step `step`; a failure is logged and changes nothing.
    void edit(const std::function<bool(std::vector<Agent>&)>& fn) {
        try {
            // Saving is left to the end of the chain. `changed` is only ever raised, so a step
            // that does nothing cannot hide the work of an earlier one.
            auto r = store.edit_agents(fn, AgentManager::SaveAfterEdit::no);
            if (r && *r) changed = true;
        } catch (const std::exception& e) {
            log()->warn("Migration '{}' interrompue: {}", step, e.what());
        }
    }
    // `list_step(list, args...)` as one edit.
    template <typename ListStep, typename... Args>
    void edit(ListStep list_step, Args&&... args) {
        // The explicit std::function is what selects the other overload. Passing the lambda
        // directly would match this template better and make it call itself without end. The
        // arguments are captured by reference, so they must live until the edit has run.
        edit(std::function<bool(std::vector<Agent>&)>(
            [&](std::vector<Agent>& agents) { return list_step(agents, args...); }));
    }
    // The data and the hooks are fetched together at the first request and kept for the run, so
    // the steps that compare prompts work from the same library state. The returned reference is
    // valid as long as the ChainRun.
    const Json& library_data() {
        if (!library_) {
            library_ = store.load_library_data();
            hooks_ = store.library_hooks();
        }
        return *library_;
    }
    AgentLibraryHooks& hooks() {
        // Called for its effect: it fills hooks_, which is null until the library has been loaded.
        library_data();
        return *hooks_;
    }
    // Nothing when the registry cannot be reached or its load was degraded.
    const std::optional<ConnectorRegistryView>& registry() {
        if (!registry_fetched_) {
            // Set before the attempt, so a registry that fails is asked once and the second
            // connector step sees the same empty result without trying again.
            registry_fetched_ = true;
            try {
                registry_ = options.registry();
            } catch (const std::exception& e) {
                log()->warn("Registre des connecteurs inaccessible: {}", e.what());
            }
        }
        return registry_;
    }

private:
    std::optional<Json> library_;
    std::shared_ptr<AgentLibraryHooks> hooks_;
    bool registry_fetched_ = false;
    std::optional<ConnectorRegistryView> registry_;
};

// An empty list is a usable result: no essential agent is restored, and imported profiles are
// built from their own fields.
Json read_packaged_agents(const fs::path& defaults) {
    Json doc = read_yaml_file(defaults / "agents.yaml");
    if (doc.is_object() && doc.contains("agents") && doc["agents"].is_array()) return doc["agents"];
    return Json::array();
}

// Once: profiles.yaml is cleared after at least one profile became an agent, and read again
// at the next load otherwise.
void import_profiles_file(ChainRun& run) {
    try {
        const fs::path profiles_file = run.store.file_path().parent_path() / "profiles.yaml";
        // Tested before the existence check, because a file that is there but cannot be read must
        // be reported to the user rather than pass for a missing one.
        if (auto why = unreadable_reason(profiles_file)) {
            log()->warn("Cannot read profiles.yaml: {}", *why);
            report_unreadable_file(profiles_file.string(), *why,
                                   "ses profils ne deviennent pas des agents tant qu'il ne peut pas être lu");
            return;
        }
        std::error_code ec;
        if (!fs::exists(profiles_file, ec)) return;
        bool ok = false;
        Json doc = read_yaml_file(profiles_file, &ok);
        if (!ok) {
            log()->warn("Cannot read profiles.yaml: illisible");
            return;
        }
        // An empty profiles map, which is what a successful import leaves behind, also ends here,
        // so later starts do no work.
        if (!doc.is_object() || !doc.contains("profiles") || !doc["profiles"].is_object() || doc["profiles"].empty())
            return;
        int added = 0;
        run.edit([&](std::vector<Agent>& agents) {
            added = import_profiles(agents, doc["profiles"], run.packaged);
            return added > 0;
        });
        if (added > 0) {
            Json cleared = Json::object();
            cleared["profiles"] = Json::object();
            // If this write fails, the same profiles are read again at the next load, and
            // import_profiles skips those whose ids are already in the list.
            auto written = write_file_atomic(profiles_file, dump_yaml(cleared));
            if (!written) log()->warn("Could not clear profiles.yaml: {}", written.error().detail);
        }
    } catch (const std::exception& e) {
        log()->warn("Cannot read profiles.yaml: {}", e.what());
    }
}

// skip_rest leaves the chain at once: the remaining steps, the final save and the keyword job do
// not run, while the embedding job still does.
enum class StepEnd { next, skip_rest };

struct StartupStep {
    const char* name;  // in the log of a failed step
    // A plain function pointer, so the lambdas in the table must not capture anything; what a step
    // needs comes through the ChainRun.
    StepEnd (*run)(ChainRun&);
};

// Makes a table entry from a step that needs nothing but the list. The step is a template argument
// because a captured one would not convert to the plain function pointer in StartupStep.
template <bool (*Step)(std::vector<Agent>&)>
StepEnd on_list(ChainRun& run) {
    run.edit(Step);
    return StepEnd::next;
}

// The chain, in order. The network steps (routing keywords, embeddings) run after it, off
// the load.
const StartupStep STARTUP_STEPS[] = {
    {"removed", on_list<remove_retired_agents>},
    {"profiles",
     [](ChainRun& run) {
         import_profiles_file(run);
         return StepEnd::next;
     }},
    // First run: the library's first-run install saves by itself and no other step runs.
    {"first-run",
     [](ChainRun& run) {
         // Tested after the profile import, so a user who arrives with old profiles keeps those
         // agents and does not get the starter pack.
         if (!run.store.list_agents().empty()) return StepEnd::next;
         run.store.install_starter_pack();
         return StepEnd::skip_rest;
     }},
    {"essentials",
     [](ChainRun& run) {
         // Placed after the import, so an essential agent that came from a profile counts as
         // present, and before the duplicate check, which settles hotkeys shared by restored
         // agents.
         run.edit(restore_essential_agents, run.packaged);
         return StepEnd::next;
     }},
    {"hotkeys", on_list<clear_duplicate_hotkeys>},
    {"write-safety",
     [](ChainRun& run) {
         run.edit(apply_write_safety_defaults, run.options.defaults);
         return StepEnd::next;
     }},
    {"provenance",
     [](ChainRun& run) {
         run.edit(link_library_provenance, run.options.defaults);
         return StepEnd::next;
     }},
    {"customized",
     [](ChainRun& run) {
         // Must follow the provenance step: an agent linked there already has its hash, so its
         // prompt is judged against that rather than through the backfill.
         const Json& data = run.library_data();
         run.edit(refresh_customized_flags, data, run.hooks());
         return StepEnd::next;
     }},
    {"silent-update",
     [](ChainRun& run) {
         const Json& data = run.library_data();
         run.edit(apply_silent_prompt_updates, data, run.hooks());
         return StepEnd::next;
     }},
    {"descriptions", on_list<unbold_library_descriptions>},
    {"reconcile",
     [](ChainRun& run) {
         const auto removed_list = run.store.removed_library_ids();
         const std::set<std::string> removed(removed_list.begin(), removed_list.end());
         const Json& data = run.library_data();
         run.edit([&](std::vector<Agent>& agents) {
             return reconcile_library_duplicates(run.store, agents, data, removed);
         });
         return StepEnd::next;
     }},
    {"dedup",
     [](ChainRun& run) {
         run.edit([&](std::vector<Agent>& agents) { return remove_identical_library_duplicates(run.store, agents); });
         return StepEnd::next;
     }},
    {"scan",
     [](ChainRun& run) {
         // The scan works on the store directly and not through run.edit, so its result has to be
         // added to `changed` by hand.
         if (run.store.scan_and_persist_library()) run.changed = true;
         return StepEnd::next;
     }},
    {"auto-install",
     [](ChainRun& run) {
         // This call does not pass through run.edit either, so it catches its own failures; the
         // router and connector steps still run after a failed installation.
         try {
             if (!run.store.auto_install_library_items().empty()) run.changed = true;
         } catch (const std::exception& e) {
             log()->warn("Installation automatique impossible: {}", e.what());
         }
         return StepEnd::next;
     }},
    {"router-name", on_list<rename_global_router>},
    {"router-create", on_list<create_global_router_if_needed>},
    {"router-scope", on_list<init_global_router_scope>},
    {"router-hotkey", on_list<assign_global_router_hotkey>},
    {"unique-provider",
     [](ChainRun& run) {
         if (const auto& registry = run.registry()) run.edit(keep_one_provider_per_category, *registry);
         return StepEnd::next;
     }},
    {"ghost-mcps",
     [](ChainRun& run) {
         if (const auto& registry = run.registry()) run.edit(drop_unknown_connectors, *registry);
         return StepEnd::next;
     }},
};

}  // namespace

// Options left empty get their live versions here, so the chain can call them without testing. A
// caller can supply its own folder, registry, model check or job runner instead.
StartupMigrations::StartupMigrations(StartupMigrationOptions options) : options_(std::move(options)) {
    if (options_.defaults.empty()) options_.defaults = defaults_dir();
    if (!options_.registry) options_.registry = default_registry_view;
    if (!options_.llm_configured) options_.llm_configured = [] { return is_configured("mistral"); };
    if (!options_.run_background)
        options_.run_background = [](const std::string& name, std::function<void()> job) {
            start_detached(name, std::move(job));
        };
}

void StartupMigrations::run_startup_chain(AgentManager& store, bool entries_changed) {
    auto held = store.lock();
    ChainRun run(store, options_, entries_changed);
    run.packaged = read_packaged_agents(options_.defaults);
    for (const auto& step : STARTUP_STEPS) {
        run.step = step.name;
        // On a first run there is no save here, because the starter pack installation has done it.
        // The new agents still need embeddings, so that job is started before returning.
        if (step.run(run) == StepEnd::skip_rest) {
            held.unlock();
            backfill_embeddings_later(store);
            return;
        }
    }

    // A failed save is logged and nothing is rolled back: the changes stay in memory and the
    // background jobs start all the same.
    if (run.changed)
        if (auto saved = store.save(); !saved) log()->error("Erreur sauvegarde agents: {}", saved.error().detail);

    // The network steps run off the load.
    std::vector<Agent> keyword_candidates;
    // The candidates are copied while the lock is still held, so they reflect the list as the
    // chain left it. Without a configured model the list stays empty and no keyword job is
    // started.
    if (options_.llm_configured()) keyword_candidates = keyword_regeneration_candidates(store.list_agents());
    held.unlock();
    regenerate_keywords_later(store, std::move(keyword_candidates));
    backfill_embeddings_later(store);
}

// New keywords replace a candidate's only while its keywords are still the ones it was
// chosen for.
void StartupMigrations::regenerate_keywords_later(AgentManager& store, std::vector<Agent> candidates) {
    if (candidates.empty()) return;
    // The job holds a plain pointer, so the store must outlive it. The candidates are captured by
    // value and do not depend on the store.
    AgentManager* s = &store;
    options_.run_background("agent-keywords", [s, candidates] {
        for (const auto& a : candidates) {
            // Generation happens before the edit is opened, so a slow model call does not take
            // place inside an edit of the list.
            auto fresh = generate_routing_keywords(a.name, a.description, a.system_prompt, s->chat());
            if (fresh.empty() || fresh == a.routing_keywords) continue;
            (void)s->edit_agents([&](std::vector<Agent>& agents) {
                // An agent deleted in the meantime matches nothing, and the edit then returns
                // false, which reports no change.
                for (auto& x : agents)
                    if (x.id == a.id && x.routing_keywords == a.routing_keywords) {
                        x.routing_keywords = fresh;
                        return true;
                    }
                return false;
            });
        }
    });
}

// Orchestrators are left out and only the agents they route to are handed over. The job captures
// the routing hooks and copies of the agents, not the store itself.
void StartupMigrations::backfill_embeddings_later(AgentManager& store) {
    std::vector<Agent> leaves;
    for (const auto& a : store.list_agents())
        if (!a.is_orchestrator) leaves.push_back(a);
    if (leaves.empty()) return;
    auto routing = store.routing_hooks();
    options_.run_background("agent-embeddings", [routing, leaves] {
        try {
            const int count = routing->backfill_embeddings(leaves);
            if (count > 0) log()->info("Backfilled {} routing embedding(s)", count);
        } catch (const std::exception& e) {
            // Logged at debug level and then dropped: a failed backfill does not affect the loaded
            // agents.
            log()->debug("Backfill des embeddings impossible: {}", e.what());
        }
    });
}

// ---------------------------------------------------------------- start-up wiring

namespace {

// Lets connector code see and edit the connectors of agents without depending on the agent
// manager. It keeps no state and asks the manager at every call, so the answers follow the current
// list.
class StoreConnectorUse : public AgentConnectorStore {
public:
    std::vector<AgentConnectorUse> list_agents() override {
        std::vector<AgentConnectorUse> out;
        for (const auto& a : get_agent_manager().list_agents()) out.push_back({a.id, a.name, a.mcps});
        return out;
    }
    Status scrub_mcp_from_all_agents(const std::string& mcp_id) override {
        auto r = get_agent_manager().scrub_mcp_from_all_agents(mcp_id);
        // An error is passed on unchanged, while the value of a success is dropped because the
        // interface reports a bare status.
        if (!r) return tl::unexpected(r.error());
        return {};
    }
};

}  // namespace

// Registers the three implementations as shared objects. StartupMigrations is built without
// options here, so its constructor fills in the default folder, the live registry, the model check
// and detached threads.
void install_agent_library_components() {
    install_agent_library_hooks(std::make_shared<PackagedLibraryHooks>());
    install_agent_migration_hooks(std::make_shared<StartupMigrations>());
    install_agent_connector_store(std::make_shared<StoreConnectorUse>());
}

}  // namespace orbelo
