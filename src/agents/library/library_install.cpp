// Library operations of the agent store: status, diff, reset, installs of packs, groups and
// selected items, the scan written for the review and the automatic install at start-up.
#include <algorithm>
#include <set>

#include "agents/store/agent_manager.hpp"
#include "agents/library/library.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/session/hotkey_combo.hpp"

namespace orbelo {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("agents"); }

// Both conditions count: an agent linked by library_child_agent gets a library_id while its source
// stays as it was, so a link alone does not open status, diff or reset for it.
bool is_library_agent(const Agent& a) { return a.source == "library" && !a.library_id.empty(); }

// Reads through double, so a version written 2.0 or 2.9 gives 2. A missing key, a non-object or a
// value of another type, such as the string "3", gives the fallback.
int int_or(const Json& obj, const char* key, int fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number()) return fallback;
    return static_cast<int>(it->get<double>());
}

// A null counts as missing, so a template can hold an explicit null and still get the fallback.
// Any other value is returned as it is, with no check of its type.
Json value_or(const Json& obj, const char* key, Json fallback) {
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    return *it;
}

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Groups the global router may send to. The "global" mode is left out, so a router never gets into
// its own scope this way.
bool is_routable_group(const Agent& a) {
    return a.is_orchestrator && !a.archived && (a.orchestrator_mode == "router" || a.orchestrator_mode == "multi");
}

std::string key_of(const std::string& hotkey) { return hotkey.empty() ? std::string() : normalize_hotkey(hotkey); }

// Both sides are compared in normalised form, so two spellings of one combination count as the
// same key. Archived agents count as holders too, and an empty hotkey is never held.
bool hotkey_held(const std::vector<Agent>& agents, const std::string& hotkey) {
    const std::string key = key_of(hotkey);
    if (key.empty()) return false;
    for (const auto& a : agents)
        if (key_of(a.hotkey) == key) return true;
    return false;
}

// Matches the agent's own id as well as its library link: a user agent "my-mail" linked to "mail"
// counts as having "mail", which keeps a second copy from being installed.
bool has_agent_with(const std::vector<Agent>& agents, const std::string& id) {
    for (const auto& a : agents)
        if (a.id == id || a.library_id == id) return true;
    return false;
}

}  // namespace

Json LibraryStatus::to_json() const {
    // is_library is a constant here because get_library_status gives no status at all for an agent
    // outside the library.
    return Json{{"is_library", true},
                {"library_id", library_id},
                {"current_version", current_version},
                {"latest_version", latest_version},
                {"customized", customized},
                {"has_update", has_update},
                {"changelog", changelog}};
}

Json LibraryDiff::to_json() const {
    return Json{{"library_id", library_id},         {"current_version", current_version},
                {"latest_version", latest_version}, {"current_prompt", current_prompt},
                {"library_prompt", library_prompt}, {"changelog", changelog},
                {"customized", customized}};
}

Json LibraryInstallResult::to_json() const {
    return Json{{"installed_agents", installed_agents}, {"installed_groups", installed_groups}, {"errors", errors}};
}

// Works on the caller's vector, so it is run inside edit_agents, and its result says whether a
// router was added. Any existing global orchestrator, even an archived one, stops it. At least one
// active group in "router" mode is needed: with only a "multi" group nothing is created, but next
// to a "router" group the "multi" one joins the scope too.
bool create_global_router_if_needed(std::vector<Agent>& agents) {
    bool has_router_group = false;
    for (const auto& a : agents) {
        if (a.is_orchestrator && a.orchestrator_mode == "global") return false;
        if (a.is_orchestrator && !a.archived && a.orchestrator_mode == "router") has_router_group = true;
    }
    if (!has_router_group) return false;
    Agent g;
    g.id = "global-router";
    g.name = "Orbelo";
    g.description = "Raccourci global — route vers le bon groupe d'agents";
    // An agent that already holds ctrl+g keeps it; the router is then created without a hotkey.
    g.hotkey = hotkey_held(agents, "ctrl+g") ? "" : "ctrl+g";
    g.is_orchestrator = true;
    g.orchestrator_mode = "global";
    // The scope is a snapshot of the groups present now, so the groups have to be installed before
    // this runs.
    for (const auto& a : agents)
        if (is_routable_group(a)) g.orchestrator_scope.push_back(a.id);
    g.orchestrator_agent_output = "return";
    g.output_mode = "capsule";
    g.capture_selection = true;
    g.capture_screenshot = "auto";
    g.capture_window = true;
    g.llm_tier = "thinking";
    g.write_mode = "none";
    g.category = "orchestrator";
    g.routing_scope_initialized = true;
    agents.push_back(std::move(g));
    log()->info("Routeur global créé: global-router");
    return true;
}

// An unset callback and one that throws both read as an empty list, so callers need no error path
// of their own.
std::vector<std::string> AgentManager::removed_library_ids() const {
    try {
        return options_.removed_library_ids ? options_.removed_library_ids() : std::vector<std::string>{};
    } catch (const std::exception& e) {
        log()->warn("Bibliothèque: identifiants supprimés illisibles: {}", e.what());
        return {};
    }
}

Json AgentManager::load_library_data() const {
    Json data;
    try {
        data = library_hooks()->load_library_data(user_id());
    } catch (const std::exception& e) {
        log()->warn("Bibliothèque illisible: {}", e.what());
    }
    // Covers a hook that threw (data is still null) as well as one that returned something empty
    // or not an object. The hosted form may come without packs; callers that install go through
    // library_with_packs for that reason.
    if (!data.is_object() || data.empty()) data = load_packaged_library();
    return data;
}

std::optional<LibraryStatus> AgentManager::get_library_status(const std::string& agent_id) const {
    auto a = get_agent(agent_id);
    if (!a || !is_library_agent(*a)) return std::nullopt;
    LibraryStatus s;
    s.library_id = a->library_id;
    s.current_version = a->library_version;
    // Starts equal to the installed version so that an agent whose template cannot be found
    // reports no update and no changelog.
    s.latest_version = a->library_version;
    s.customized = is_agent_customized(*a);
    if (auto t = library_hooks()->find_template(a->library_id, load_library_data())) {
        s.latest_version = t->version;
        // Strictly greater: installed 2 and template 3 is an update, while installed 3 and
        // template 2 is not, although latest_version then shows 2.
        s.has_update = t->version > s.current_version;
        s.changelog = json_string(t->definition, "changelog");
    }
    return s;
}

std::optional<LibraryDiff> AgentManager::get_library_diff(const std::string& agent_id) const {
    auto a = get_agent(agent_id);
    if (!a || !is_library_agent(*a)) return std::nullopt;
    auto t = library_hooks()->find_template(a->library_id, load_library_data());
    if (!t) return std::nullopt;
    // Filled by position, so the order must follow the fields of LibraryDiff. The prompts and the
    // changelog are adjacent strings, and swapping them would still compile.
    return LibraryDiff{a->library_id,
                       a->library_version,
                       t->version,
                       a->system_prompt,
                       json_string(t->definition, "system_prompt"),
                       json_string(t->definition, "changelog"),
                       is_agent_customized(*a)};
}

// Puts back the template's prompt and version and leaves the rest, such as hotkey, tools and
// scope, as the user has it. The lock is held from the lookup to the edit so that both see the
// same agent. False means that the agent, its library link or its template was not found, or that
// the edit failed.
bool AgentManager::reset_to_library(const std::string& agent_id) {
    auto held = lock();
    auto a = get_agent(agent_id);
    if (!a || !is_library_agent(*a)) return false;
    auto t = library_hooks()->find_template(a->library_id, load_library_data());
    if (!t) return false;
    const std::string prompt = json_string(t->definition, "system_prompt");
    auto changed = edit_agents([&](std::vector<Agent>& agents) {
        for (auto& x : agents)
            if (x.id == agent_id) {
                x.system_prompt = prompt;
                x.library_version = t->version;
                // The hash must be that of the prompt just stored. is_agent_customized compares
                // the two, so an old hash would make the agent look customised right after the
                // reset.
                x.library_prompt_hash = compute_prompt_hash(prompt);
                x.customized = false;
                return true;
            }
        return false;
    });
    // Two separate failures: the edit itself returned an error, or it ran and found no agent with
    // this id.
    if (!changed || !*changed) return false;
    log()->info("Agent '{}' reset to library template v{}", agent_id, t->version);
    return true;
}

// An empty id has nothing to clash with and passes. With ignore_tombstone only the presence of an
// agent is checked; the selective installs use that after lifting the tombstone themselves.
bool AgentManager::can_install_library_item(const std::string& library_id, bool ignore_tombstone) const {
    if (library_id.empty()) return true;
    if (has_agent_with(list_agents(), library_id)) return false;
    if (ignore_tombstone) return true;
    return !contains(removed_library_ids(), library_id);
}

// Creates the pack's agents from their templates. Nothing is returned: an id that is present,
// removed, without a template or refused by create_agent is passed over and the loop goes on, so
// callers that need the outcome look for the agent afterwards, as install_library_agent does.
void AgentManager::install_package_agents(const Json& library, const Json& package) {
    auto held = lock();
    if (!package.is_object() || !package.contains("agents") || !package["agents"].is_array()) return;
    for (const auto& idv : package["agents"]) {
        if (!idv.is_string()) continue;
        const std::string id = idv.get<std::string>();
        // Called with the tombstone check on, which is why a selective install has to lift the
        // tombstone before it gets here.
        if (!can_install_library_item(id)) {
            log()->warn("install_package_agents: skip '{}' — already installed or removed (tombstone)", id);
            continue;
        }
        if (!library.is_object() || !library.contains(id) || !library[id].is_object()) continue;
        const Json& t = library[id];
        Json f = Json::object();
        f["agent_id"] = id;
        f["library_id"] = id;
        f["source"] = "library";
        // The version is the template's own, default 1; a version in the pack is not read for
        // agents, whereas install_package_groups stamps the pack's version on its groups.
        f["library_version"] = int_or(t, "version", 1);
        const std::string prompt = json_string(t, "system_prompt");
        f["library_prompt_hash"] = compute_prompt_hash(prompt);
        f["system_prompt"] = prompt;
        // Three outcomes: no starter key gives an empty string, a free starter key is used, and a
        // taken one gives null. The agent list is read again on each pass, so a key given to an
        // agent earlier in this loop already counts as taken.
        auto hk = starter_hotkeys().find(id);
        if (hk == starter_hotkeys().end())
            f["hotkey"] = "";
        else if (hotkey_held(list_agents(), hk->second))
            f["hotkey"] = nullptr;  // the next free pool key
        else
            f["hotkey"] = hk->second;
        // The template fields carried over to the agent, with the value used when the template
        // lacks one or holds null. A field absent from this table and from the assignments above
        // does not reach the agent, so a new template field has to be added here.
        static const std::vector<std::pair<const char*, Json>> copied = {
            {"mcps", Json::array()},
            {"required_categories", Json::array()},
            {"fallback_behavior", "warn"},
            {"output_mode", "capsule"},
            {"capture_selection", false},
            {"capture_screenshot", "never"},
            {"capture_window", false},
            {"blocked_tools", Json::array()},
            {"allowed_tools", Json::array()},
            {"write_mode", "none"},
            {"max_writes", 1},
            {"mcp_permissions", Json::object()},
            {"orchestrable", false},
            {"llm_tier", "thinking"},
            {"max_retries", 1},
            {"description", ""},
            {"category", ""},
            {"requires_voice", true},
            {"web_search_enabled", false},
            {"routing_keywords", Json::array()},
        };
        for (const auto& [key, fallback] : copied) f[key] = value_or(t, key, fallback);
        // The id stands in for a missing name. A refusal is logged and the remaining agents are
        // still tried.
        auto created = create_agent(json_string(t, "name", id), f);
        if (!created) log()->warn("install_package_agents: '{}' non installé: {}", id, created.error().message);
    }
}

// Accepts two forms of pack: a "groups" array, or a single "orchestrator" object. The array wins
// even when it is empty, since its branch returns. Run it after install_package_agents, because
// scopes are built from agents that exist by then.
void AgentManager::install_package_groups(const Json& package) {
    auto held = lock();
    if (!package.is_object()) return;
    const int version = int_or(package, "version", 1);
    bool global_exists = false;
    // An archived global router does not block a new one here, unlike in
    // create_global_router_if_needed.
    for (const auto& a : list_agents())
        if (a.is_orchestrator && a.orchestrator_mode == "global" && !a.archived) global_exists = true;
    std::vector<std::string> used;
    for (const auto& a : list_agents())
        if (!a.hotkey.empty()) used.push_back(key_of(a.hotkey));

    // Turns the library ids of a definition's scope into the ids of the user's agents. For a scope
    // of "mail" and "notes", with "my-mail" linked to "mail" and no "notes", the result is
    // ["my-mail"]. Members not installed are dropped, and the order is that of the agent list, not
    // of the definition.
    auto scope_of = [&](const Json& def, const std::string& self) {
        Json scope = Json::array();
        std::vector<std::string> wanted;
        if (auto s = def.find("scope"); s != def.end() && s->is_array())
            for (const auto& v : *s)
                if (v.is_string()) wanted.push_back(v.get<std::string>());
        // The list is read at each call, so a group can include groups created earlier in the same
        // pack but not those that come after it. The self test keeps a group from routing to
        // itself.
        for (const auto& a : list_agents())
            if (a.id != self && (contains(wanted, a.id) || contains(wanted, a.library_id))) scope.push_back(a.id);
        return scope;
    };

    if (auto groups = package.find("groups"); groups != package.end() && groups->is_array()) {
        for (const auto& def : *groups) {
            if (!def.is_object()) continue;
            const std::string id = json_string(def, "id", "group");
            if (!can_install_library_item(id)) {
                log()->warn("install_package_groups: skip group '{}' — already installed or removed (tombstone)", id);
                continue;
            }
            const std::string mode = json_string(def, "orchestrator_mode", "router");
            // Keeps a pack from adding a second global router, whether the first was the user's or
            // came from an earlier entry of this loop.
            if (mode == "global" && global_exists) {
                log()->warn("install_package_groups: skip global router '{}' — global router already exists", id);
                continue;
            }
            // Only a global router is given a key; other groups start with an empty hotkey.
            std::string hotkey;
            if (mode == "global" && !contains(used, "ctrl+g")) {
                hotkey = "ctrl+g";
                used.push_back(hotkey);
            }
            const std::string prompt = json_string(def, "system_prompt");
            Json f = {{"agent_id", id},
                      {"library_id", id},
                      {"source", "library"},
                      {"library_version", version},
                      {"library_prompt_hash", compute_prompt_hash(prompt)},
                      {"system_prompt", prompt},
                      {"hotkey", hotkey},
                      {"output_mode", value_or(def, "output_mode", "capsule")},
                      {"capture_selection", value_or(def, "capture_selection", true)},
                      {"capture_screenshot", value_or(def, "capture_screenshot", "never")},
                      {"capture_window", value_or(def, "capture_window", true)},
                      {"is_orchestrator", true},
                      {"orchestrator_mode", mode},
                      {"orchestrator_scope", scope_of(def, id)},
                      {"orchestrator_agent_output", value_or(def, "orchestrator_agent_output", "return")},
                      {"description", value_or(def, "description", "")},
                      {"llm_tier", "thinking"},
                      {"category", "orchestrator"}};
            // global_exists is set after a successful creation, so if one global definition is
            // refused, a later one in the pack can still be tried.
            auto created = create_agent(json_string(def, "name", id), f);
            if (!created)
                log()->warn("install_package_groups: '{}' non installé: {}", id, created.error().message);
            else if (mode == "global")
                global_exists = true;
        }
        return;
    }
    // The single-router form. Its scope is not read from the definition: it takes in the agents
    // flagged orchestrable at this moment, the user's own included.
    auto orch = package.find("orchestrator");
    if (orch == package.end() || !orch->is_object()) return;
    const std::string id = json_string(*orch, "id", "routeur");
    if (!can_install_library_item(id)) return;
    Json scope = Json::array();
    for (const auto& a : list_agents())
        if (a.orchestrable && a.id != id) scope.push_back(a.id);
    const std::string prompt = json_string(*orch, "system_prompt");
    Json f = {{"agent_id", id},
              {"library_id", id},
              {"source", "library"},
              {"library_version", version},
              {"library_prompt_hash", compute_prompt_hash(prompt)},
              {"system_prompt", prompt},
              {"hotkey", ""},
              {"output_mode", value_or(*orch, "output_mode", "capsule")},
              {"capture_selection", value_or(*orch, "capture_selection", true)},
              {"capture_screenshot", value_or(*orch, "capture_screenshot", "never")},
              {"capture_window", value_or(*orch, "capture_window", true)},
              {"is_orchestrator", true},
              {"orchestrator_mode", value_or(*orch, "orchestrator_mode", "router")},
              {"orchestrator_scope", scope},
              {"description", value_or(*orch, "description", "")},
              {"llm_tier", "thinking"},
              {"category", "orchestrator"}};
    auto created = create_agent(json_string(*orch, "name", "Routeur vocal"), f);
    if (!created) log()->warn("install_package_groups: '{}' non installé: {}", id, created.error().message);
}

namespace {

// The packaged packs whenever the library in use has none: a synced hosted cache must not
// leave a first run without agents.
Json library_with_packs(const AgentManager& store) {
    Json data = store.load_library_data();
    // The whole library is swapped, not just its packs, so that pack ids and templates come from
    // the same source. If the packaged file has no packs either, the loaded data is kept for its
    // templates.
    if (!library_has_packs(data)) {
        Json packaged = load_packaged_library();
        if (library_has_packs(packaged)) return packaged;
    }
    return data;
}

}  // namespace

// Installs "base", then "starter" when present, each with agents before groups because group
// scopes are resolved against installed agents. Ids already present or removed are skipped, so a
// second run does not duplicate them. Errors end in the log and do not reach the caller.
void AgentManager::install_starter_pack() {
    auto held = lock();
    try {
        Json data = library_with_packs(*this);
        if (!data.is_object() || data.empty()) {
            log()->warn("Library file not found, skipping starter pack");
            return;
        }
        // Indexing a mutable object inserts a null for a missing key; the check below rejects it.
        // packs refers into data, so data must stay alive and unchanged while it is used.
        const Json& packs = data["packages"];
        if (!packs.is_object() || !packs.contains("base")) return;
        const Json library = data.value("library", Json::object());
        {
            // One write of agents.yaml for the whole install, global router included.
            SaveBatch batch(*this);
            install_package_agents(library, packs["base"]);
            install_package_groups(packs["base"]);
            if (packs.contains("starter")) {
                install_package_agents(library, packs["starter"]);
                install_package_groups(packs["starter"]);
            }
            // Run after both packs so that the router's scope holds the groups of both. The lambda
            // returns true even when no router was needed.
            auto saved = edit_agents([](std::vector<Agent>& agents) {
                create_global_router_if_needed(agents);
                return true;
            });
            // Thrown to reach the handler below, which skips both the hotkey notification and the
            // success message.
            if (!saved) throw std::runtime_error(saved.error().message);
            // Said installed only once it is on disk.
            if (auto written = batch.finish(); !written) throw std::runtime_error(written.error().message);
        }
        // The router is pushed straight into the vector rather than made by create_agent, so its
        // hotkey is announced here, after the batch has been written. Without a hotkey there is
        // nothing to register.
        if (auto router = get_agent("global-router"); router && !router->hotkey.empty()) notify("register", *router);
        log()->info("Pack de base installé avec succès");
    } catch (const std::exception& e) {
        log()->error("Erreur installation pack de base: {}", e.what());
    }
}

// Adds the "starter" pack alone to an existing set of agents. It does not touch "base", and like
// the first install it skips ids that are present or removed.
void AgentManager::install_starter_upgrade() {
    auto held = lock();
    try {
        Json data = library_with_packs(*this);
        if (!data.is_object() || !data.contains("packages") || !data["packages"].is_object() ||
            !data["packages"].contains("starter")) {
            log()->warn("packages.starter introuvable dans la bibliothèque");
            return;
        }
        // The install functions return nothing, so a change in the number of agents is how this
        // method learns that something was added. With an equal count, the router and the change
        // notification are skipped.
        const size_t before = list_agents().size();
        const Json library = data.value("library", Json::object());
        install_package_agents(library, data["packages"]["starter"]);
        install_package_groups(data["packages"]["starter"]);
        if (list_agents().size() != before) {
            auto held_router =
                edit_agents([](std::vector<Agent>& agents) { return create_global_router_if_needed(agents); });
            (void)held_router;
            after_change(std::nullopt);
        }
    } catch (const std::exception& e) {
        log()->error("Erreur installation pack starter: {}", e.what());
    }
}

// The library and its packs as one install call reads them: which pack holds each id, which ids are groups.
struct AgentManager::LibraryInstallPlan {
    Json library;
    Json packs;
    std::map<std::string, std::string> pack_of;  // id -> pack name
    std::set<std::string> group_ids;
    // Filled by each step along the way, so one failing item adds an error and the others still
    // get installed.
    LibraryInstallResult result;
    // Set when a requested agent or group was installed. With the group additions it decides
    // whether install_library_items saves, notifies and rescans.
    bool anything = false;
};

// Must run before the install steps, which look ids up in pack_of and group_ids. When two packs
// hold the same id, the one visited last wins. A pack's single "orchestrator" is not indexed, so
// it cannot be chosen by id.
void AgentManager::index_library_packs(LibraryInstallPlan& plan) {
    const Json& packs = plan.packs;
    for (auto p = packs.begin(); p != packs.end(); ++p) {
        if (!p.value().is_object()) continue;
        if (auto ids = p.value().find("agents"); ids != p.value().end() && ids->is_array())
            for (const auto& v : *ids)
                if (v.is_string()) plan.pack_of[v.get<std::string>()] = p.key();
        if (auto gs = p.value().find("groups"); gs != p.value().end() && gs->is_array())
            for (const auto& g : *gs)
                if (g.is_object() && !json_string(g, "id").empty()) {
                    plan.pack_of[json_string(g, "id")] = p.key();
                    plan.group_ids.insert(json_string(g, "id"));
                }
    }
}

// Lifts the id's tombstone for an install; true when there was one.
bool AgentManager::lift_library_tombstone(const std::string& id) {
    if (!contains(removed_library_ids(), id)) return false;
    try {
        options_.restore_library_id(id);
    } catch (const std::exception& e) {
        log()->warn("Tombstone de '{}' non levé: {}", id, e.what());
    }
    // True even if the callback threw, because the value says that a tombstone existed; the caller
    // uses it to decide whether to put the mark back.
    return true;
}

// Puts back the tombstone an install lifted and did not use.
void AgentManager::restore_library_tombstone(const std::string& id) {
    try {
        options_.mark_library_id_removed(id);
    } catch (const std::exception& e) {
        log()->warn("Tombstone de '{}' non rétabli: {}", id, e.what());
    }
}

// Wraps the id in a pack of one, so a single install goes through the same checks and defaults as
// a full pack. The id must already be in pack_of: the index operator would otherwise add an empty
// pack name and look that up. Presence afterwards is the result, since install_package_agents
// reports nothing.
bool AgentManager::install_library_agent(LibraryInstallPlan& plan, const std::string& id) {
    const Json& packs = plan.packs;
    Json one = {{"version", int_or(packs[plan.pack_of[id]], "version", 1)}, {"agents", Json::array({id})}};
    install_package_agents(plan.library, one);
    return has_agent_with(list_agents(), id);
}

// First pass over the requested ids, agents only. Groups wait for install_library_group_items so
// that their members exist when the scopes are built.
void AgentManager::install_library_agent_items(LibraryInstallPlan& plan, const std::vector<std::string>& library_ids) {
    for (const auto& id : library_ids) {
        if (plan.group_ids.count(id)) continue;
        // Has to come before the install: install_package_agents checks tombstones again and would
        // refuse the id.
        const bool lifted = lift_library_tombstone(id);
        bool installed = false;
        try {
            if (!can_install_library_item(id, true)) continue;
            if (!plan.pack_of.count(id)) {
                plan.result.errors.push_back("library_id inconnu: " + id);
            } else if (plan.library.contains(id)) {
                installed = install_library_agent(plan, id);
                if (installed) {
                    plan.result.installed_agents.push_back(id);
                    plan.anything = true;
                }
            }
        } catch (const std::exception& e) {
            plan.result.errors.push_back("install agent " + id + ": " + e.what());
        }
        // An install that did not happen must leave the id marked as removed, or the next
        // automatic install would bring back an agent the user had deleted.
        if (lifted && !installed) restore_library_tombstone(id);
    }
}

// The group's members not installed yet, each from its pack; then the group itself.
bool AgentManager::install_library_group(LibraryInstallPlan& plan, const std::string& id) {
    const Json& packs = plan.packs;
    const std::string pack = plan.pack_of[id];
    Json def;
    for (const auto& g : packs[pack]["groups"])
        if (g.is_object() && json_string(g, "id") == id) def = g;
    // def stays null when the pack has no group with this id, and nothing is installed.
    if (!def.is_object()) return false;
    bool child_failed = false;
    // Members come before the group because install_package_groups fills the scope from agents
    // that exist. A member that is unknown or fails is left out of the scope, and the group is
    // still created.
    if (def.contains("scope") && def["scope"].is_array())
        for (const auto& cv : def["scope"]) {
            if (!cv.is_string()) continue;
            const std::string child = cv.get<std::string>();
            if (has_agent_with(list_agents(), child)) continue;
            if (!plan.pack_of.count(child)) {
                log()->warn("install group {}: child {} not found in any pack — skipping", id, child);
                continue;
            }
            try {
                // No tombstone is lifted for a member: one the user removed is refused by
                // install_package_agents, counts as failed here and stays out of the group.
                if (!install_library_agent(plan, child)) child_failed = true;
            } catch (const std::exception& e) {
                plan.result.errors.push_back("auto-install child " + child + ": " + e.what());
                child_failed = true;
            }
        }
    if (child_failed) log()->warn("Group {}: some children failed to install — group may have incomplete scope", id);
    // The pack's version goes along because install_package_groups records it on the group: from a
    // pack at version 4, the group gets library_version 4.
    Json one = {{"version", int_or(packs[pack], "version", 1)}, {"groups", Json::array({def})}};
    install_package_groups(one);
    const bool installed = has_agent_with(list_agents(), id);
    if (installed) {
        plan.result.installed_groups.push_back(id);
        plan.anything = true;
    }
    return installed;
}

// Second pass, over the group ids alone. Tombstones follow the same rule as for agents: lifted
// first, put back when the group did not get installed.
void AgentManager::install_library_group_items(LibraryInstallPlan& plan, const std::vector<std::string>& library_ids) {
    for (const auto& id : library_ids) {
        if (!plan.group_ids.count(id)) continue;
        const bool lifted = lift_library_tombstone(id);
        bool installed = false;
        try {
            if (can_install_library_item(id, true) && plan.pack_of.count(id))
                installed = install_library_group(plan, id);
        } catch (const std::exception& e) {
            plan.result.errors.push_back("install group " + id + ": " + e.what());
        }
        if (lifted && !installed) restore_library_tombstone(id);
    }
}

// The agent standing for a library child: by its library id, else an unlinked agent of the
// template's name (linked then), else installed from its pack.
std::optional<std::string> AgentManager::library_child_agent(LibraryInstallPlan& plan, const std::string& child) {
    std::optional<std::string> child_id;
    for (const auto& a : list_agents())
        if (a.library_id == child) {
            child_id = a.id;
            break;
        }
    if (!child_id) {
        // The template's name is used, or the library id itself when the template or its name is
        // missing. Both sides are lower-cased and trimmed, so " Mail" matches "mail".
        const std::string tname =
            normalized_name(plan.library.contains(child) ? json_string(plan.library[child], "name", child) : child);
        for (const auto& a : list_agents())
            if (a.library_id.empty() && normalized_name(a.name) == tname) {
                child_id = a.id;
                const std::string aid = a.id;
                (void)edit_agents([&](std::vector<Agent>& agents) {
                    // Sets the link alone; source, version and prompt hash stay as they were. From
                    // now on the first search above finds this agent by its library id.
                    for (auto& x : agents)
                        if (x.id == aid) x.library_id = child;
                    return true;
                });
                break;
            }
    }
    if (!child_id) {
        if (!plan.pack_of.count(child)) {
            plan.result.errors.push_back("child library_id inconnu: " + child);
            return std::nullopt;
        }
        // A child named in an addition is wanted explicitly, so its tombstone is lifted, unlike
        // that of a member pulled in by install_library_group.
        const bool lifted = lift_library_tombstone(child);
        bool installed = false;
        try {
            installed = install_library_agent(plan, child);
        } catch (const std::exception& e) {
            plan.result.errors.push_back("install child " + child + ": " + e.what());
        }
        if (lifted && !installed) restore_library_tombstone(child);
        if (!installed) return std::nullopt;
        plan.result.installed_agents.push_back(child);
        // Scopes hold agent ids, so the new agent's own id is looked up instead of taking the
        // library id for it.
        for (const auto& a : list_agents())
            if (a.id == child || a.library_id == child) child_id = a.id;
    }
    return child_id;
}

// Children are resolved, and installed if need be, before the scope is edited in one go. A child
// that cannot be resolved is left out. With scope [a, b] and children [b, c] the scope becomes [a,
// b, c]; the contains test also covers two library ids that resolve to the same agent.
void AgentManager::apply_library_group_addition(LibraryInstallPlan& plan, const LibraryGroupAddition& add) {
    auto orch = get_agent(add.orch_id);
    if (!orch || !orch->is_orchestrator) {
        plan.result.errors.push_back("orchestrateur introuvable: " + add.orch_id);
        return;
    }
    std::vector<std::string> children;
    for (const auto& child : add.child_library_ids)
        if (auto child_id = library_child_agent(plan, child)) children.push_back(*child_id);
    (void)edit_agents([&](std::vector<Agent>& agents) {
        bool changed = false;
        for (auto& x : agents)
            if (x.id == add.orch_id)
                for (const auto& c : children)
                    if (!contains(x.orchestrator_scope, c)) {
                        x.orchestrator_scope.push_back(c);
                        changed = true;
                    }
        return changed;
    });
}

// The order matters: agents, then groups whose scopes need them, then additions to existing
// groups. Failures are collected in errors, so a result can hold both installed items and errors.
LibraryInstallResult AgentManager::install_library_items(const std::vector<std::string>& library_ids,
                                                         const std::vector<LibraryGroupAddition>& group_additions) {
    auto held = lock();
    LibraryInstallPlan plan;
    Json data;
    try {
        data = library_with_packs(*this);
    } catch (const std::exception& e) {
        plan.result.errors.push_back(std::string("library load: ") + e.what());
        // The move is explicit because a member of a local object is not moved implicitly on
        // return.
        return std::move(plan.result);
    }
    // Malformed data becomes empty maps, so the requested ids are then reported as unknown instead
    // of causing an exception.
    plan.library = data.is_object() ? data.value("library", Json::object()) : Json::object();
    plan.packs = data.is_object() && data.contains("packages") && data["packages"].is_object() ? data["packages"]
                                                                                               : Json::object();
    index_library_packs(plan);
    (void)removed_library_ids();

    install_library_agent_items(plan, library_ids);
    install_library_group_items(plan, library_ids);
    for (const auto& add : group_additions) apply_library_group_addition(plan, add);

    // Additions count even when no requested item was installed, since they may have changed a
    // scope, linked an agent or installed a child without setting anything.
    if (plan.anything || !group_additions.empty()) {
        if (auto saved = save(); !saved) plan.result.errors.push_back(saved.error().message);
        after_change(std::nullopt);
        // Rewrites the review file, so that what has just been installed is no longer offered.
        scan_and_persist_library();
    }
    return std::move(plan.result);
}

// Refreshes the review file and returns whether legacy groups were linked to the library. The scan
// runs inside edit_agents because adoption writes the link into the live agents, and this call
// asks for no save of its own. False also stands for a failed scan.
bool AgentManager::scan_and_persist_library() {
    try {
        Json data = load_library_data();
        const auto removed_list = removed_library_ids();
        const std::set<std::string> removed(removed_list.begin(), removed_list.end());
        bool adopted = false;
        LibraryScanResult scan;
        (void)edit_agents(
            [&](std::vector<Agent>& agents) {
                scan = scan_library_diff(agents, data, removed, true);
                adopted = !scan.legacy_adoptions.empty();
                return adopted;
            },
            SaveAfterEdit::no);
        save_review_state(scan, review_path());
        return adopted;
    } catch (const std::exception& e) {
        log()->warn("Library scan failed: {}", e.what());
        return false;
    }
}

// Installs what the last scan wrote to the review file, within limits that leave the user's
// choices alone, and returns the entries actually installed. It depends on an earlier
// scan_and_persist_library: an empty review gives an empty array.
Json AgentManager::auto_install_library_items() {
    Json review = load_review_state(review_path());
    if (review.empty()) return Json::array();
    Json data = load_library_data();
    // Only an active "router" group counts; a "multi" group or a global router alone does not
    // allow new groups to be added.
    bool user_has_groups = false;
    for (const auto& a : list_agents())
        if (a.is_orchestrator && !a.archived && a.orchestrator_mode == "router") user_has_groups = true;

    std::map<std::string, std::pair<std::string, std::string>> names;  // id -> (name, kind)
    std::vector<std::string> ids;
    if (review.contains("new_items") && review["new_items"].is_array())
        for (const auto& item : review["new_items"]) {
            if (!item.is_object()) continue;
            const std::string id = json_string(item, "library_id");
            const std::string kind = json_string(item, "kind", "agent");
            if (id.empty()) continue;
            names[id] = {json_string(item, "name", id), kind};
            auto t = find_library_template(id, data);
            // A global router is not added from here, whatever groups the user has.
            if (t && json_string(t->definition, "orchestrator_mode") == "global") continue;
            // Someone who works without groups gets the new agents but no group: with one new
            // agent and one new group in the review, just the agent is kept.
            if (!user_has_groups && kind == "group") continue;
            ids.push_back(id);
        }
    std::vector<LibraryGroupAddition> additions;
    if (review.contains("group_additions") && review["group_additions"].is_array())
        for (const auto& add : review["group_additions"]) {
            if (!add.is_object()) continue;
            auto target = get_agent(json_string(add, "user_orchestrator_id"));
            // Groups the user made or customised are not extended automatically; their additions
            // stay in the review.
            if (!target || target->source != "library" || target->customized) continue;
            LibraryGroupAddition g{target->id, {}};
            if (add.contains("missing_children") && add["missing_children"].is_array())
                for (const auto& c : add["missing_children"]) {
                    const std::string cid = json_string(c, "library_id");
                    if (cid.empty()) continue;
                    g.child_library_ids.push_back(cid);
                    names[cid] = {json_string(c, "name", cid), "agent"};
                }
            if (!g.child_library_ids.empty()) additions.push_back(std::move(g));
        }
    // Returning here avoids a needless save and rescan when the filters left nothing.
    if (ids.empty() && additions.empty()) return Json::array();
    auto result = install_library_items(ids, additions);
    Json entries = Json::array();
    auto entry = [&](const std::string& id) {
        auto it = names.find(id);
        entries.push_back({{"library_id", id},
                           {"name", it != names.end() ? it->second.first : id},
                           {"kind", it != names.end() ? it->second.second : "agent"}});
    };
    // Built from what was installed, not from what was asked for, so failed items are not
    // announced. names supplies the label and kind recorded from the review.
    for (const auto& id : result.installed_agents) entry(id);
    for (const auto& id : result.installed_groups) entry(id);
    if (!entries.empty()) {
        try {
            // Loaded again because install_library_items has rescanned and rewritten the file;
            // saving the first copy would bring back suggestions that are now installed.
            Json again = load_review_state(review_path());
            again["auto_installed"] = entries;
            save_review_json(again, review_path());
        } catch (const std::exception& e) {
            log()->warn("Failed to persist auto_installed: {}", e.what());
        }
    }
    // Returned even when the file could not be updated, since the agents are installed either way.
    return entries;
}

}  // namespace orbelo
