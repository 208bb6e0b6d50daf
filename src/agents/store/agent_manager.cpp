/*
 * Keeps the agent list in memory as an immutable, shared list of nodes and mirrors it in a YAML
 * file. Readers take a snapshot pointer and work on it without blocking writers. A writer holds
 * the recursive write lock, copies the node pointers, replaces the nodes it changes, saves the
 * result and then publishes it, so a failed save leaves the old list in place. Loading reads and
 * checks the file, then runs the migration chain inside a batch that groups its saves. Hotkey
 * callbacks are sent while the write lock is held; routing embeddings and the routing cache are
 * refreshed after the method has released it.
 */
#include "agents/store/agent_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/files.hpp"
#include "base/installed_interfaces.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/singleton.hpp"
#include "base/store_problems.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "core/backend/account_services.hpp"
#include "core/session/hotkey_combo.hpp"
#include "core/session/hotkeys_pool.hpp"
#include "core/config/settings.hpp"

namespace orbelo {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- installed hooks

void AgentMigrationHooks::run_startup_chain(AgentManager& store, bool entries_changed) {
    // The default chain has no migration of its own: it writes the list back when the load dropped
    // or enriched an entry. Called from load, it runs inside a SaveBatch, so this save is merely
    // noted and the write happens when the batch ends.
    if (!entries_changed) return;
    if (auto saved = store.save(); !saved)
        get_logger("agents")->error("Erreur sauvegarde agents: {}", saved.error().detail);
}

namespace {

// A slot is never empty: it starts with a default-constructed T, and setting null puts a default
// one back. Callers can therefore use the hooks without a null check, and T must be default
// constructible.
template <class T>
struct HookSlot {
    std::mutex mutex;
    std::shared_ptr<T> value = std::make_shared<T>();

    void set(std::shared_ptr<T> v) {
        std::lock_guard lock(mutex);
        value = v ? std::move(v) : std::make_shared<T>();
    }
    // Returns its own shared reference, so hooks replaced by another thread stay alive until the
    // caller is done with them.
    std::shared_ptr<T> get() {
        std::lock_guard lock(mutex);
        return value;
    }
};

// A function-local static is built at its first use, so hooks can be installed from other static
// initialisers whatever their order.
HookSlot<AgentRoutingHooks>& routing_slot() {
    static HookSlot<AgentRoutingHooks> slot;
    return slot;
}
HookSlot<AgentLibraryHooks>& library_slot() {
    static HookSlot<AgentLibraryHooks> slot;
    return slot;
}
HookSlot<AgentMigrationHooks>& migration_slot() {
    static HookSlot<AgentMigrationHooks> slot;
    return slot;
}

}  // namespace

// The null test comes before the move: afterwards the pointer would be empty and the note would
// report nothing installed.
void install_agent_routing_hooks(std::shared_ptr<AgentRoutingHooks> hooks) {
    note_interface_installed("agent_routing_hooks", hooks != nullptr);
    routing_slot().set(std::move(hooks));
}
void install_agent_library_hooks(std::shared_ptr<AgentLibraryHooks> hooks) {
    note_interface_installed("agent_library_hooks", hooks != nullptr);
    library_slot().set(std::move(hooks));
}
void install_agent_migration_hooks(std::shared_ptr<AgentMigrationHooks> hooks) {
    note_interface_installed("agent_migration_hooks", hooks != nullptr);
    migration_slot().set(std::move(hooks));
}
std::shared_ptr<AgentRoutingHooks> agent_routing_hooks() { return routing_slot().get(); }
std::shared_ptr<AgentLibraryHooks> agent_library_hooks() { return library_slot().get(); }
std::shared_ptr<AgentMigrationHooks> agent_migration_hooks() { return migration_slot().get(); }

// ---------------------------------------------------------------- helpers

namespace {

std::shared_ptr<spdlog::logger> store_log() { return get_logger("agents"); }

// An empty hotkey means "none" and stays empty instead of going through the normaliser.
std::string hotkey_key(const std::string& hotkey) { return hotkey.empty() ? std::string() : normalize_hotkey(hotkey); }

// The form in which names are compared: "  Mail " and "mail" give the same key.
std::string name_key(const std::string& name) { return utf8_lower(trim(name)); }

using AgentNode = std::shared_ptr<const StoredAgent>;
using AgentNodes = std::vector<AgentNode>;

// The agent in a node is const, so a change means a new node. The rendered entry alone is filled
// in later, by the first save.
AgentNode make_node(Agent agent) { return std::make_shared<const StoredAgent>(std::move(agent)); }

// The position of the first agent with that id, or the list's size.
std::size_t index_of(const AgentNodes& nodes, const std::string& id) {
    std::size_t i = 0;
    while (i < nodes.size() && nodes[i]->agent.id != id) ++i;
    return i;
}

// The pointer leads into a node, so it is valid as long as some list still holds that node.
const Agent* find_by_id(const AgentNodes& nodes, const std::string& id) {
    const std::size_t i = index_of(nodes, id);
    return i < nodes.size() ? &nodes[i]->agent : nullptr;
}

// The agent (other than `exclude_id`) holding the same normalised combination.
const Agent* hotkey_holder(const AgentNodes& nodes, const std::string& key, const std::string& exclude_id) {
    // Without this test, agents that have no hotkey would all conflict with each other. Archived
    // and disabled agents do count as holders below.
    if (key.empty()) return nullptr;
    for (const auto& n : nodes)
        if (n->hotkey_key == key && n->agent.id != exclude_id) return &n->agent;
    return nullptr;
}

// Names are unique among active user agents (trimmed, case-insensitive).
bool user_name_taken(const AgentNodes& nodes, const std::string& name, const std::string& exclude_id) {
    const std::string key = name_key(name);
    // An empty name is never reported as taken.
    if (key.empty()) return false;
    for (const auto& n : nodes) {
        const Agent& a = n->agent;
        if (n->name_key == key && a.id != exclude_id && !a.archived && a.source == "user") return true;
    }
    return false;
}

// Replaces the agent at `i` by an edited copy.
void edit_node(AgentNodes& nodes, std::size_t i, const std::function<void(Agent&)>& edit) {
    // The node may be shared with the published snapshot, hence the copy. The new node gets fresh
    // comparison keys and no rendered entry, so the next save renders it again.
    Agent copy = nodes[i]->agent;
    edit(copy);
    nodes[i] = make_node(std::move(copy));
}

// The "global" mode is left out on purpose: groups are what a global router lists in its scope.
bool is_group(const Agent& a) {
    return a.is_orchestrator && (a.orchestrator_mode == "router" || a.orchestrator_mode == "multi");
}

bool is_global_router(const Agent& a) { return a.is_orchestrator && a.orchestrator_mode == "global"; }

// The position of the first non-archived global router, or the list's size.
std::size_t active_global_router(const AgentNodes& nodes) {
    std::size_t i = 0;
    while (i < nodes.size() && !(is_global_router(nodes[i]->agent) && !nodes[i]->agent.archived)) ++i;
    return i;
}

// Both conditions are needed, because the library functions look a template up by its id.
bool is_library_agent(const Agent& a) { return a.source == "library" && !a.library_id.empty(); }

// Used for new agents; update_agent decides by the fields it was passed instead.
bool wants_embedding(const Agent& a) {
    return !a.is_orchestrator && (!a.description.empty() || !a.system_prompt.empty());
}

// Carries just what is needed to drop a binding: the agent's id and the key it had before the
// update.
Agent hotkey_placeholder(const Agent& a) {
    Agent p;
    p.id = a.id;
    p.hotkey = a.hotkey;
    return p;
}

Error invalid_field(const std::string& key, const std::exception& e) {
    return Error{ErrorKind::invalid_input, "Valeur invalide pour le champ '" + key + "'", key + ": " + e.what()};
}

Error invalid_chain(const std::vector<std::string>& errors) {
    std::string text = "Chaîne invalide: ";
    // The separator goes before every error but the first: "a" and "b" give "Chaîne invalide: a;
    // b".
    for (size_t i = 0; i < errors.size(); ++i) text += (i ? "; " : "") + errors[i];
    return Error{ErrorKind::invalid_input, text, "invalid_chain"};
}

// Keyword fields of create_agent, in the order they are applied.
const std::vector<std::string>& create_fields() {
    // A key that is not listed is ignored by the main loop of create_agent. That method handles
    // modules, agent_id and hotkey itself, after the loop, because each has a rule of its own.
    static const std::vector<std::string> keys = {
        "mcps",
        "system_prompt",
        "output_mode",
        "tts_enabled",
        "accepts_followup",
        "capture_selection",
        "capture_screenshot",
        "capture_window",
        "is_chain",
        "final_output_modules",
        "step_timeout",
        "required_categories",
        "preferred_mcps",
        "fallback_behavior",
        "description",
        "mcp_accessible",
        "orchestrable",
        "permissions",
        "requires_voice",
        "max_retries",
        "web_search_enabled",
        "mcp_services",
        "llm_tier",
        "stt_model",
        "is_orchestrator",
        "orchestrator_mode",
        "orchestrator_scope",
        "orchestrator_agent_output",
        "blocked_tools",
        "allowed_tools",
        "write_mode",
        "max_writes",
        "mcp_permissions",
        "category",
        "memory_enabled",
        "memory_write_mode",
        "memory_max_writes",
        "routing_keywords",
        "script_connectors",
        "source",
        "library_id",
        "library_version",
        "library_prompt_hash",
    };
    return keys;
}

// Passing any of these to update_agent refreshes the routing embedding.
const std::set<std::string>& routing_fields() {
    static const std::set<std::string> keys = {
        "name",          "write_mode",     "description",      "blocked_tools",
        "system_prompt", "memory_enabled", "routing_keywords", "web_search_enabled"};
    return keys;
}

// False for null or a non-object, so callers may pass null to mean "no fields".
bool has_key(const Json& fields, const std::string& key) { return fields.is_object() && fields.contains(key); }

// The type name a reader of the file would report for an unexpected top-level value.
std::string yaml_type_name(const Json& v) {
    // The names follow Python's types; null and object fall through to the JSON library's own
    // names.
    switch (v.type()) {
        case Json::value_t::array: return "list";
        case Json::value_t::string: return "str";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        default: return v.type_name();
    }
}

// Used in log lines about entries that may be malformed, so it copes with any shape: an id of 12
// gives "12", a missing or null one gives "?".
std::string entry_id(const Json& entry) {
    if (entry.is_object()) {
        auto it = entry.find("id");
        if (it != entry.end() && !it->is_null()) return it->is_string() ? it->get<std::string>() : it->dump();
    }
    return "?";
}

// Writes the pieces in order, as few calls as the system allows.
Error save_error(const std::string& message, const std::string& detail) {
    return Error{ErrorKind::io, "Agents non enregistrés : " + message, detail};
}

// A failed system call on `file`, in the words every store uses.
Error save_error(int err, const fs::path& file) {
    return save_error("impossible d'écrire le fichier " + file.string() + " : " + system_error_text(err),
                      file.string() + ": " + std::strerror(err));
}

// These are the errors for which save_list_locked tries the replacement again; any other ends the
// save at once.
bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

// Both keys are computed from the agent member, since the parameter has been moved from by then;
// agent must therefore be declared before them in the class. The qualified names are needed
// because the members hide the functions.
StoredAgent::StoredAgent(Agent a)
    : agent(std::move(a)), name_key(orbelo::name_key(agent.name)), hotkey_key(orbelo::hotkey_key(agent.hotkey)) {}

// The detail "hotkey_taken" is a code that is_hotkey_taken_error tests, so the two must change
// together.
Error HotkeyTakenError(const std::string& hotkey, const std::string& holder_name) {
    return Error{ErrorKind::conflict,
                 "Le raccourci " + hotkey + " est déjà utilisé par l'agent \"" + holder_name + "\"", "hotkey_taken"};
}

bool is_hotkey_taken_error(const Error& error) {
    return error.kind == ErrorKind::conflict && error.detail == "hotkey_taken";
}

// ---------------------------------------------------------------- store

AgentManager::AgentManager(fs::path file, AgentStoreOptions options)
    : file_(std::move(file)), options_(std::move(options)), agents_(std::make_shared<const AgentNodes>()) {
    chat_ = options_.chat ? options_.chat : default_agent_chat();
    // The defaults below fill what the caller left unset. The replacement returns its error code
    // rather than throwing, which lets the retry loop of save_list_locked look at it.
    if (!options_.replace)
        options_.replace = [](const fs::path& from, const fs::path& to) {
            std::error_code ec;
            fs::rename(from, to, ec);
            return ec;
        };
    if (!options_.mark_library_id_removed)
        options_.mark_library_id_removed = [](const std::string& id) {
            get_settings_manager().mark_library_id_removed(id);
        };
    if (!options_.restore_library_id)
        options_.restore_library_id = [](const std::string& id) { get_settings_manager().restore_library_id(id); };
    if (!options_.removed_library_ids)
        options_.removed_library_ids = [] { return get_settings_manager().removed_library_ids(); };
    // Comes last because the load uses the options completed above. The migration chain thus runs
    // while the store is being constructed, before any user id or hotkey callback is set.
    load();
}

// state_mutex_ guards the user id and the callback alone; the agent list has its own mutexes.
void AgentManager::set_user_id(const std::string& user_id) {
    std::lock_guard lock(state_mutex_);
    user_id_ = user_id;
}

std::string AgentManager::user_id() const {
    std::lock_guard lock(state_mutex_);
    return user_id_;
}

void AgentManager::set_hotkey_callback(AgentHotkeyCallback callback) {
    std::lock_guard lock(state_mutex_);
    callback_ = std::move(callback);
}

// Runs in the caller's thread while the create, update, delete, archive and restore methods hold
// the write lock. A callback may use the store from that same thread, but it must not wait for
// another thread that needs to write to it.
void AgentManager::notify(const std::string& action, const Agent& agent) const {
    AgentHotkeyCallback cb;
    {
        std::lock_guard lock(state_mutex_);
        // Copied out so that the callback runs without state_mutex_: it can then read the user id
        // or replace the callback without a deadlock.
        cb = callback_;
    }
    if (!cb) return;
    try {
        cb(action, agent);
    } catch (const std::exception& e) {
        // An exception stops here because the change is already stored by the time of the call:
        // the caller must not take it for a failed change.
        store_log()->error("Hotkey callback ({}) a échoué pour '{}': {}", action, agent.id, e.what());
    } catch (...) {
        store_log()->error("Hotkey callback ({}) a échoué pour '{}'", action, agent.id);
    }
}

// Copies a pointer, not the agents. The list behind it never changes, so a reader sees one
// consistent state even if a writer publishes meanwhile.
AgentManager::Snapshot AgentManager::snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return agents_;
}

void AgentManager::publish(AgentNodes nodes) {
    auto next = std::make_shared<const AgentNodes>(std::move(nodes));
    // Declared before the lock so that it is destroyed after it: when this was the last reference,
    // the old list is freed without keeping readers waiting on the mutex.
    Snapshot old;
    std::lock_guard lock(snapshot_mutex_);
    old = std::exchange(agents_, std::move(next));
}

AgentNodes AgentManager::nodes_for(std::vector<Agent> agents, const AgentNodes& from) {
    // An agent left as it was keeps its node, and with it its rendered entry; the agents
    // usually keep their places, else they are found by id.
    std::unordered_map<std::string_view, const AgentNode*> by_id;
    // Returns the node to keep, or null if the agent is new or edited. With nodes A, B, C and the
    // edited list A, C: A matches at position 0; at position 1 C meets B, so the map is built and
    // C's node is found there.
    auto unchanged = [&](std::size_t i, const Agent& a) -> const AgentNode* {
        if (i < from.size() && from[i]->agent.id == a.id) return from[i]->agent == a ? &from[i] : nullptr;
        // Built at the first agent that is not at its old place, so edits that move nothing never
        // pay for it. The keys are views of ids inside the nodes of `from`, which outlives the
        // map.
        if (by_id.empty())
            for (const auto& n : from) by_id.emplace(n->agent.id, &n);
        auto it = by_id.find(a.id);
        return it != by_id.end() && (*it->second)->agent == a ? it->second : nullptr;
    };
    AgentNodes nodes;
    nodes.reserve(agents.size());
    for (std::size_t i = 0; i < agents.size(); ++i) {
        if (const AgentNode* kept = unchanged(i, agents[i]))
            nodes.push_back(*kept);
        else
            nodes.push_back(make_node(std::move(agents[i])));
    }
    return nodes;
}

// The caller must hold the write lock. Saving comes first: when it fails, memory still shows the
// previous list. Inside a SaveBatch the save is just noted, so the list is published at once and
// the file follows when the batch ends.
Status AgentManager::commit_locked(AgentNodes nodes) {
    if (auto saved = save_list_locked(nodes); !saved) return saved;
    publish(std::move(nodes));
    return {};
}

// Holds the write lock for its whole life, so writers in other threads wait until it is destroyed.
// Batches may nest in one thread, since the lock is recursive and the saves are counted.
AgentManager::SaveBatch::SaveBatch(AgentManager& store) : store_(store), held_(store.lock()) {
    ++store_.deferred_saves_;
}

AgentManager::SaveBatch::~SaveBatch() {
    // A destructor cannot return the error, so it is logged; a caller that needs the result calls
    // finish() first. The lock is a member and is released after this body, so the write is still
    // covered by it.
    if (auto saved = finish(); !saved) store_log()->error("Erreur sauvegarde agents: {}", saved.error().detail);
}

// Only the outermost batch writes. With two nested batches, the inner one takes the counter from 2
// to 1 and returns success without writing; the outer one takes it to 0 and saves once if any save
// was asked for. Success from an inner batch therefore does not mean the file is up to date.
Status AgentManager::SaveBatch::finish() {
    if (finished_) return {};
    // Set before anything else so that the destructor does not count the batch down a second time.
    finished_ = true;
    if (--store_.deferred_saves_ > 0 || !store_.deferred_pending_) return {};
    // Cleared before the save, so a failed write is reported once and not repeated by a later
    // batch that changed nothing.
    store_.deferred_pending_ = false;
    return store_.save();
}

// Recursive because the calls nest: save() takes the lock again under a SaveBatch, and so do hooks
// and callbacks that use the store from the same thread.
std::unique_lock<std::recursive_mutex> AgentManager::lock() const {
    return std::unique_lock<std::recursive_mutex>(write_mutex_);
}

std::vector<std::string> AgentManager::pool_keys() const {
    try {
        return options_.pool_keys ? options_.pool_keys() : get_pool_keys();
    } catch (const std::exception& e) {
        store_log()->warn("Pool de raccourcis illisible: {}", e.what());
        // With no pool, create_agent still works: the agent is stored without a hotkey.
        return {};
    }
}

// Hooks given in the options win over the installed ones. The installed ones are looked up at each
// call, so a later installation takes effect at once.
std::shared_ptr<AgentRoutingHooks> AgentManager::routing_hooks() const {
    return options_.routing ? options_.routing : agent_routing_hooks();
}

std::shared_ptr<AgentLibraryHooks> AgentManager::library_hooks() const {
    return options_.library ? options_.library : agent_library_hooks();
}

// ---------------------------------------------------------------- readers

std::vector<Agent> AgentManager::list_agents() const { return list_agents_of(*snapshot()); }

// Gives access to the agents without copying them. The returned pointer leads to the list of
// pointers but owns the whole Held object, and through it the snapshot; the agent pointers must
// not outlive it.
SharedAgentList AgentManager::shared_agents() const {
    struct Held {
        Snapshot nodes;
        std::vector<const Agent*> list;
    };
    auto held = std::make_shared<Held>();
    held->nodes = snapshot();
    held->list.reserve(held->nodes->size());
    for (const auto& n : *held->nodes) held->list.push_back(&n->agent);
    return SharedAgentList(held, &held->list);
}

// Full copies, which the caller may change without touching the published list.
std::vector<Agent> AgentManager::list_agents_of(const AgentNodes& nodes) {
    std::vector<Agent> out;
    out.reserve(nodes.size());
    for (const auto& n : nodes) out.push_back(n->agent);
    return out;
}

std::optional<Agent> AgentManager::get_agent(const std::string& agent_id) const {
    auto snap = snapshot();
    if (const Agent* a = find_by_id(*snap, agent_id)) return *a;
    return std::nullopt;
}

std::optional<Agent> AgentManager::get_global_router() const {
    auto snap = snapshot();
    if (const std::size_t i = active_global_router(*snap); i < snap->size()) return (*snap)[i]->agent;
    return std::nullopt;
}

// Returns the hotkeys as they are stored, in list order and without repeats, archived and disabled
// agents included.
std::vector<std::string> AgentManager::get_used_hotkeys() const {
    auto snap = snapshot();
    std::vector<std::string> used;
    for (const auto& n : *snap) {
        const Agent& a = n->agent;
        if (!a.hotkey.empty() && std::find(used.begin(), used.end(), a.hotkey) == used.end()) used.push_back(a.hotkey);
    }
    return used;
}

// Leaving out the agent being edited keeps its own key on offer: with a pool of K1 and K2 and
// agent X on K1, excluding X returns both, while excluding nobody returns K2.
std::vector<std::string> AgentManager::get_available_hotkeys(const std::string& exclude_agent_id) const {
    auto snap = snapshot();
    std::set<std::string> used;
    for (const auto& n : *snap)
        if (!n->hotkey_key.empty() && (exclude_agent_id.empty() || n->agent.id != exclude_agent_id))
            used.insert(n->hotkey_key);
    std::vector<std::string> out;
    // The comparison uses the normalised form, but the key is returned as the pool spells it.
    for (const auto& key : pool_keys())
        if (!used.count(hotkey_key(key))) out.push_back(key);
    return out;
}

Json AgentManager::get_all_as_dict(bool include_archived, bool include_library_status) const {
    auto snap = snapshot();
    return dict_list(*snap, include_archived, include_library_status, nullptr);
}

// Keeps one rendered text for each value of include_archived and returns it again while both the
// snapshot and the library data are the same. The library is loaded at each call, because it can
// change while the agents do not.
std::shared_ptr<const std::string> AgentManager::get_all_as_json_text(bool include_archived) const {
    auto snap = snapshot();
    // The library data matters only to the library agents listed.
    std::optional<Json> library;
    for (const auto& n : *snap)
        if ((include_archived || !n->agent.archived) && is_library_agent(n->agent)) {
            try {
                library = library_hooks()->load_library_data(user_id());
            } catch (const std::exception& e) {
                store_log()->warn("Bibliothèque illisible: {}", e.what());
                library = Json::object();
            }
            // One listed library agent is enough to need the data, and a single load serves them
            // all.
            break;
        }
    ListText& slot = list_text_[include_archived ? 1 : 0];
    {
        std::lock_guard lock(list_text_mutex_);
        // The slot refers to its list weakly, so the cache does not keep an old list alive. Going
        // through lock() also means a freed list can never match a new one that happens to reuse
        // its address.
        if (slot.text && slot.agents.lock() == snap && slot.library == library) return slot.text;
    }
    // Rendered without the mutex, so a slow rendering does not block other callers. Two threads
    // may both render the same text; the last one to finish fills the slot.
    std::string text = dump_json(dict_list(*snap, include_archived, true, library ? &*library : nullptr), -1);
    text += '\n';
    auto shared = std::make_shared<const std::string>(std::move(text));
    std::lock_guard lock(list_text_mutex_);
    slot.agents = snap;
    slot.library = std::move(library);
    slot.text = shared;
    return shared;
}

// With include_library_status, library agents get an extra library_status object. A null
// given_library means the data is loaded here, at the first agent that needs it.
Json AgentManager::dict_list(const AgentNodes& nodes, bool include_archived, bool include_library_status,
                             const Json* given_library) const {
    std::vector<const Agent*> picked;
    for (const auto& n : nodes)
        if (include_archived || !n->agent.archived) picked.push_back(&n->agent);
    std::vector<std::pair<std::string, const Agent*>> keyed;
    // The lowercase names are computed once for each agent rather than at every comparison of the
    // sort.
    for (const Agent* a : picked) keyed.emplace_back(utf8_lower(a->name), a);
    // Favourites come first, then active before archived, then by name; so an archived favourite
    // still precedes an active agent that is not one. Names are compared byte by byte, which puts
    // "é" after "z". Agents equal on all three keep their list order.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) {
        const Agent& a = *x.second;
        const Agent& b = *y.second;
        if (a.favorite != b.favorite) return a.favorite;
        if (a.archived != b.archived) return !a.archived;
        return x.first < y.first;
    });

    std::optional<Json> loaded;
    const Json* library = given_library;
    Json out = Json::array();
    for (const auto& [_, a] : keyed) {
        Json d = a->to_dict();
        if (include_library_status && is_library_agent(*a)) {
            if (!library) {
                try {
                    loaded = library_hooks()->load_library_data(user_id());
                } catch (const std::exception& e) {
                    store_log()->warn("Bibliothèque illisible: {}", e.what());
                    // The empty object stands in for the library for the rest of the call, so a
                    // failing load is tried and logged once, not for each agent.
                    loaded = Json::object();
                }
                library = &*loaded;
            }
            std::optional<LibraryTemplate> found;
            try {
                found = library_hooks()->find_template(a->library_id, *library);
            } catch (const std::exception& e) {
                store_log()->warn("Modèle '{}' introuvable: {}", a->library_id, e.what());
            }
            const int current = a->library_version;
            // Without a template, the latest version equals the current one and no update is
            // offered. An agent at 2 with a template at 3 has an update; with a template at 1 it
            // has none, though latest_version then says 1.
            const int latest = found ? found->version : current;
            Json changelog = "";
            if (found && found->definition.is_object()) {
                auto it = found->definition.find("changelog");
                if (it != found->definition.end() && !it->is_null()) changelog = *it;
            }
            // With no stored hash there is nothing to compare the prompt with, so the agent counts
            // as customised.
            const bool customized = a->customized || a->library_prompt_hash.empty() ||
                                    compute_prompt_hash(a->system_prompt) != a->library_prompt_hash;
            d["library_status"] = Json{{"current_version", current},
                                       {"latest_version", latest},
                                       {"customized", customized},
                                       {"has_update", found.has_value() && latest > current},
                                       {"changelog", changelog}};
        }
        out.push_back(std::move(d));
    }
    return out;
}

// ---------------------------------------------------------------- load and save

void AgentManager::reload() { load(); }

// Works in two steps: under the write lock it empties the list, reads the file and publishes what
// it could use; then it runs the migration chain. Readers can see an empty list in between. The
// early returns for an unreadable or corrupt file leave the list empty and skip the chain.
void AgentManager::load() {
    bool entries_changed = false;
    {
        auto held = lock();
        // Done under the write lock, when no save of this store can have a temporary file in use.
        remove_stale_temp_files(file_);
        publish(AgentNodes{});
        // Forgets the result of the previous load, so that reloading a repaired file allows saves
        // again.
        unreadable_.reset();
        // Stays an empty object when the file was neither read nor found unreadable; the load then
        // goes on with no agents and the migration chain still runs.
        Json doc = Json::object();
        const StoreFileRead file = read_store_file(file_);
        if (file.state == StoreFileRead::State::unreadable) {
            // Nothing can be copied from a file that cannot be read: it stays as it is and no
            // save replaces it until a load reads it.
            unreadable_ = file.error;
            store_log()->error("agents.yaml illisible — chargement abandonné: {}", file.error);
            report_store_problem(
                {file_.filename().string(),
                 file_.string(),
                 {},
                 "Le fichier " + file_.filename().string() + " est illisible (" + file.error +
                     ") : Orbelo a démarré sans vos agents ni leurs raccourcis, et n'enregistre aucune "
                     "modification d'agent tant qu'il ne peut pas être lu. Le fichier est gardé tel quel (" +
                     file_.string() +
                     "). Pour retrouver vos agents, quittez Orbelo, rendez le fichier lisible (ou remettez "
                     "une sauvegarde à sa place), puis relancez Orbelo."});
            return;
        }
        if (file.state == StoreFileRead::State::read) {
            // A syntax error and an unexpected structure both end up as exceptions, so that one
            // handler makes the copy, decides about saves and tells the user.
            try {
                const std::optional<std::string> text = file.text;
                auto parsed = parse_yaml(*text);
                if (!parsed) throw std::runtime_error(parsed.error().message + " " + parsed.error().detail);
                // An empty document parses as null and simply means that there are no agents.
                doc = parsed->is_null() ? Json::object() : *parsed;
                if (!doc.is_object()) throw std::runtime_error("structure inattendue: " + yaml_type_name(doc));
                // Anything but a list here would read as no agents and be saved over.
                auto it = doc.find("agents");
                if (it != doc.end() && !it->is_null() && !it->is_array())
                    throw std::runtime_error("structure inattendue: agents est de type " + yaml_type_name(*it));
            } catch (const std::exception& e) {
                store_log()->error("agents.yaml illisible/corrompu — chargement abandonné: {}", e.what());
                // One copy per run: a reload of the same broken file keeps the first one.
                const fs::path copy = keep_unreadable_copy(file_.string());
                std::error_code cec;
                // An empty path is how a failed copy shows; the error code made from it drives the
                // log line and the wording of the notice.
                if (copy.empty()) cec = std::make_error_code(std::errc::io_error);
                if (cec) {
                    // Without a copy, the file is the only place its agents are: kept as it is.
                    unreadable_ = "aucune copie n'a pu en être faite";
                    store_log()->error("Impossible de sauvegarder le fichier corrompu: {}", cec.message());
                } else
                    store_log()->warn("Copie de sauvegarde du fichier corrompu: {}", copy.string());
                // The user is told on the home page and in a notice: which file, where its copy
                // is and how to get the agents back.
                report_store_problem(
                    {file_.filename().string(), file_.string(), cec ? std::string() : copy.string(),
                     "Le fichier " + file_.filename().string() +
                         " est illisible : Orbelo a démarré sans vos agents ni leurs raccourcis. " +
                         (cec ? std::string("Aucune copie n'a pu être faite : il est gardé tel quel et aucune "
                                            "modification d'agent n'est enregistrée. ")
                              : "Une copie est gardée dans " + copy.string() + ". ") +
                         "Pour retrouver vos agents, quittez Orbelo, corrigez le fichier (ou remettez "
                         "une sauvegarde à sa place), puis relancez Orbelo."});
                // When a copy was made, unreadable_ stays unset and this load does not forbid
                // later saves; without one, it was set above and they are refused.
                return;
            }
        }

        std::vector<Agent> loaded;
        try {
            const Json empty = Json::array();
            auto it = doc.find("agents");
            const Json& entries = (it == doc.end() || it->is_null()) ? empty : *it;
            for (const auto& raw : entries) {
                Json entry = raw;
                // Concerns builtin entries whose system_prompt is missing or null. If the hook
                // returns nothing or throws, the entry is used as it stands.
                if (entry.is_object() && entry.value("builtin", false) == true &&
                    (!entry.contains("system_prompt") || entry["system_prompt"].is_null())) {
                    try {
                        if (auto enriched = library_hooks()->enrich_builtin_entry(entry)) {
                            entry = *enriched;
                            entries_changed = true;
                            store_log()->info("Migrated builtin agent '{}' to full format", entry_id(entry));
                        }
                    } catch (const std::exception& e) {
                        store_log()->warn("Migration builtin '{}' impossible: {}", entry_id(entry), e.what());
                    }
                }
                try {
                    Agent a = Agent::from_dict(entry);
                    // Orchestrators may have an empty name; any other agent without one is left
                    // out. Setting entries_changed makes the default chain save the list without
                    // it.
                    if (trim(a.name).empty() && !a.is_orchestrator) {
                        store_log()->warn("Skipping agent with empty name: {}", a.id);
                        entries_changed = true;
                        continue;
                    }
                    loaded.push_back(std::move(a));
                } catch (const std::exception& e) {
                    // A bad entry is dropped alone, and the entries after it are still read.
                    store_log()->warn("Skipping malformed agent {}: {}", entry_id(entry), e.what());
                    entries_changed = true;
                }
            }
        } catch (const std::exception& e) {
            store_log()->error("Erreur chargement agents: {}", e.what());
        }
        // There is no earlier list to reuse nodes from, so every agent gets a new node, rendered
        // at the first save.
        publish(nodes_for(std::move(loaded), {}));
    }

    try {
        auto chain = options_.migrations ? options_.migrations : agent_migration_hooks();
        // The whole start-up pass writes the file at most once, and its agents are embedded
        // by the chain's one backfill pass at its end rather than one by one.
        SaveBatch batch(*this);
        // Raises starting_ for the length of the chain and lowers it even if the chain throws. The
        // flag is atomic because after_change reads it without the write lock. Declared after the
        // batch, it is lowered before the batch writes the file.
        struct Starting {
            std::atomic<bool>& flag;
            explicit Starting(std::atomic<bool>& f) : flag(f) { flag = true; }
            ~Starting() { flag = false; }
        } starting(starting_);
        chain->run_startup_chain(*this, entries_changed);
    } catch (const std::exception& e) {
        // Changes the chain made before it threw are kept: the batch writes any pending save as it
        // is destroyed.
        store_log()->error("Erreur chargement agents: {}", e.what());
    }
}

// Writes the published list as it is now, or just notes the request inside a batch.
Status AgentManager::save() {
    auto held = lock();
    return save_list_locked(*snapshot());
}

Status AgentManager::save_list_locked(const AgentNodes& nodes) {
    // In a batch, success is returned before any check, so an unreadable file or a full disk shows
    // up when the outermost batch finishes.
    if (deferred_saves_ > 0) {
        deferred_pending_ = true;
        return {};
    }
    // A file that cannot be read is never written over: what it holds is not in memory.
    if (auto why = unreadable_ ? unreadable_ : unreadable_reason(file_))
        return tl::unexpected(Error{ErrorKind::io,
                                    "Agents non enregistrés : le fichier " + file_.string() + " est illisible (" +
                                        *why + ") ; il est gardé tel quel",
                                    "unreadable agents file"});
    // The document is the concatenation of the entries, as dump_yaml lays out
    // {"agents": [...]}; an agent's entry is rendered once, by the first save of its node.
    std::vector<std::string_view> pieces;
    // The two extra pieces are the header and the "agents:" line. The pieces are views: the
    // entries they point to belong to the nodes, which must stay alive until the write is done.
    pieces.reserve(nodes.size() + 2);
    pieces.emplace_back(AGENTS_FILE_HEADER);
    // The empty list is spelt out, since a bare "agents:" would be null in YAML and not a list.
    pieces.emplace_back(nodes.empty() ? "agents: []\n" : "agents:\n");
    for (const auto& n : nodes) {
        // Agents that did not change keep their node, so a save renders just the new and edited
        // ones. The entry is written into a node other threads may be sharing, which is why the
        // write lock is required here.
        if (!n->entry) {
            std::string entry;
            append_yaml_sequence_item(entry, n->agent.to_dict(), 2);
            n->entry = std::move(entry);
        }
        pieces.emplace_back(*n->entry);
    }
    // A configuration import holds the file until all of its files can be written.
    if (FileTransaction* tx = FileTransaction::current(); tx && tx->holds(file_)) {
        // Once staged, the content belongs to the transaction and success here does not yet mean a
        // written file. If the staging is refused, the normal write below takes over.
        std::string content;
        for (const auto& piece : pieces) content += piece;
        if (stage_file_write(file_, content)) return {};
    }

    if (auto made = create_private_folders(file_.parent_path()); !made)
        return tl::unexpected(save_error(made.error().message, made.error().detail));
    // A linked file is written through to the file it leads to; the link stays.
    auto resolved = write_target(file_);
    if (!resolved) return tl::unexpected(save_error(resolved.error().message, resolved.error().detail));
    const fs::path target = *resolved;

    AtomicFileWriter writer(target);
    writer.write_gathered(pieces);
    // A replace refused for lack of rights (the file held open by another program, where the
    // system refuses that) is tried again a few times, waiting longer each time.
    auto replace_retrying = [&](const fs::path& temp, const fs::path& to) {
        auto wait = options_.first_retry_wait;
        for (int attempt = 1;; ++attempt) {
            const std::error_code rc = options_.replace(temp, to);
            if (!rc) return rc;
            // Only a lack of rights is worth waiting for; another error, or the last attempt, ends
            // the save with that error.
            if (!is_permission_error(rc) || attempt >= AGENTS_SAVE_REPLACE_ATTEMPTS) {
                store_log()->error("Remplacement de {} impossible ({} essai(s)): {}", file_.string(), attempt,
                                   rc.message());
                return rc;
            }
            std::this_thread::sleep_for(wait);
            wait *= 2;
        }
    };
    if (auto done = writer.commit(replace_retrying); !done)
        return tl::unexpected(save_error(writer.error_number(), target));
    return {};
}

// Copies the file under a name such as agents.yaml.bak-YYYYMMDD-HHMMSS-reason, in local time.
// Returns nothing both when there is no file yet and when the copy failed, so a caller must check
// before relying on a backup.
std::optional<fs::path> AgentManager::make_safety_backup(const std::string& reason) const {
    std::error_code ec;
    if (!fs::exists(file_, ec)) return std::nullopt;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // The variant with a caller-supplied buffer, because std::localtime shares one between
    // threads.
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    fs::path backup = file_;
    backup += std::string(".bak-") + stamp + "-" + reason;
    if (auto copied = copy_file_private(file_, backup, true); !copied) {
        store_log()->warn("Failed to create safety backup ({}): {}", reason, copied.error().detail);
        return std::nullopt;
    }
    return backup;
}

// Runs `edit` on copies of the agents, under the write lock. Returning false drops whatever it
// changed and writes nothing. No hotkey notification is sent, no uniqueness check is made and
// after_change is not called: a caller whose edit needs them must see to it.
Result<bool> AgentManager::edit_agents(const std::function<bool(std::vector<Agent>&)>& edit, SaveAfterEdit save) {
    auto held = lock();
    const Snapshot current = snapshot();
    std::vector<Agent> work = list_agents_of(*current);
    if (!edit(work)) return false;
    AgentNodes nodes = nodes_for(std::move(work), *current);
    // Published in memory without noting a pending save: the file receives the change at the next
    // save made for another reason.
    if (save == SaveAfterEdit::no) {
        publish(std::move(nodes));
        return true;
    }
    if (auto saved = commit_locked(std::move(nodes)); !saved) return tl::unexpected(saved.error());
    return true;
}

// After a committed change, outside the lock: the routing embedding of the agent as it now
// is (a later change may have replaced it meanwhile), then the routing cache.
void AgentManager::after_change(const std::optional<std::string>& embed_agent_id) const {
    // Skipped during the start-up chain, which embeds the agents in one pass; the cache is still
    // invalidated. An agent deleted in the meantime is simply not found.
    if (embed_agent_id && !starting_) {
        if (auto current = get_agent(*embed_agent_id); current && !current->is_orchestrator) {
            try {
                routing_hooks()->update_embedding(*current);
            } catch (const std::exception& e) {
                store_log()->warn("Embedding de routage de '{}' non mis à jour: {}", current->id, e.what());
            }
        }
    }
    try {
        routing_hooks()->invalidate_routing_cache();
    } catch (const std::exception& e) {
        // Failures of the routing hooks are logged and not returned, since the change itself is
        // already stored.
        store_log()->debug("Invalidation du cache de routage impossible: {}", e.what());
    }
}

// ---------------------------------------------------------------- create

Result<Agent> AgentManager::create_agent(const std::string& name, const Json& fields) {
    // Null is accepted and means that every field keeps its default.
    if (!fields.is_null() && !fields.is_object())
        return fail(ErrorKind::invalid_input, "Champs d'agent invalides", "fields is not a map");

    Agent a;
    a.name = name;
    for (const auto& key : create_fields()) {
        if (!has_key(fields, key)) continue;
        try {
            // A value the field cannot take throws. The agent is still a local object here, so
            // returning leaves the store untouched.
            set_agent_field(a, key, fields.at(key));
        } catch (const std::exception& e) {
            return tl::unexpected(invalid_field(key, e));
        }
    }
    // A write mode given at creation is the creator's choice.
    if (has_key(fields, "write_mode")) a.write_defaults_applied = true;
    // Modules are taken for chains alone, and after the loop because the loop is what sets
    // is_chain.
    if (a.is_chain && has_key(fields, "modules")) {
        try {
            set_agent_field(a, "modules", fields.at("modules"));
        } catch (const std::exception& e) {
            return tl::unexpected(invalid_field("modules", e));
        }
    }

    std::string given_id;
    // has_key must be tested first: operator[] on a const JSON object requires the key to exist.
    if (has_key(fields, "agent_id") && !fields["agent_id"].is_null()) {
        if (!fields["agent_id"].is_string())
            return fail(ErrorKind::invalid_input, "Valeur invalide pour le champ 'agent_id'",
                        "agent_id is not a string");
        given_id = fields["agent_id"].get<std::string>();
    }
    // Absent or null: the first free pool key, chosen when the agent is stored.
    const bool auto_hotkey = !has_key(fields, "hotkey") || fields["hotkey"].is_null();
    // An empty string is an explicit "no hotkey", unlike null, which asks for a free one from the
    // pool.
    if (!auto_hotkey) {
        if (!fields["hotkey"].is_string())
            return fail(ErrorKind::invalid_input, "Valeur invalide pour le champ 'hotkey'", "hotkey is not a string");
        a.hotkey = hotkey_key(fields["hotkey"].get<std::string>());
    }
    // Fixed for every new agent; none of these is in create_fields(), so a caller cannot choose
    // them here.
    a.enabled = true;
    a.archived = false;
    a.favorite = false;
    a.customized = false;
    a.interaction_mode = "none";
    a.delegation_timeout = 30;

    // Checks against the current list; repeated under the lock before storing, since the
    // model calls below run without it.
    auto check = [&](const AgentNodes& agents) -> Status {
        if (!given_id.empty() && find_by_id(agents, given_id))
            return fail(ErrorKind::invalid_input, "Un agent avec l'id '" + given_id + "' existe déjà");
        // Names are checked for agents of source "user" only, so a library agent may share its
        // name with one of them. With an automatic hotkey, a.hotkey is still empty at this point
        // and the hotkey test passes.
        if (a.source == "user" && user_name_taken(agents, a.name, ""))
            return tl::unexpected(DuplicateAgentNameError(trim(a.name)));
        if (const Agent* holder = hotkey_holder(agents, a.hotkey, ""))
            return tl::unexpected(HotkeyTakenError(a.hotkey, holder->name));
        return {};
    };
    // A description is written from the prompt, so there must be one. Orchestrators get neither a
    // description nor keywords.
    const bool describe = !a.is_orchestrator && a.description.empty() && !a.system_prompt.empty();
    const bool find_keywords = !a.is_orchestrator && a.routing_keywords.empty();
    // Checked before any model call, so that a refused agent costs none; without one, the
    // checks under the lock below are enough.
    const bool early = describe || find_keywords;
    if (early) {
        if (auto ok = check(*snapshot()); !ok) return tl::unexpected(ok.error());
        if (auto errors = a.validate_chain(); !errors.empty()) return tl::unexpected(invalid_chain(errors));
    }

    // The description goes first because the keywords are generated from it too. These calls can
    // be slow, so they run before the write lock is taken here.
    if (describe) a.description = generate_agent_description(a.name, a.system_prompt, chat_);
    if (find_keywords && (!a.name.empty() || !a.description.empty()))
        a.routing_keywords = generate_routing_keywords(a.name, a.description, a.system_prompt, chat_);

    {
        auto held = lock();
        // The other agents' nodes are shared with the published list, never copied.
        AgentNodes work = *snapshot();
        if (auto ok = check(work); !ok) return tl::unexpected(ok.error());
        if (!early)
            if (auto errors = a.validate_chain(); !errors.empty()) return tl::unexpected(invalid_chain(errors));

        // A given id was found free just above and is kept; otherwise ids are drawn until one is
        // not in use.
        a.id = given_id;
        while (a.id.empty() || find_by_id(work, a.id)) a.id = new_agent_id();
        // Chosen under the lock, so two agents created at the same time cannot get the same key.
        // If the whole pool is in use, the agent is stored without a hotkey.
        if (auto_hotkey) {
            a.hotkey.clear();
            for (const auto& key : pool_keys())
                if (!hotkey_holder(work, hotkey_key(key), "")) {
                    a.hotkey = hotkey_key(key);
                    break;
                }
        }

        // A global router created without a scope starts with every active group; a scope given by
        // the caller is left alone.
        if (is_global_router(a) && a.orchestrator_scope.empty()) {
            for (const auto& other : work)
                if (is_group(other->agent) && !other->agent.archived) a.orchestrator_scope.push_back(other->agent.id);
            a.routing_scope_initialized = true;
        }
        work.push_back(make_node(a));
        // A new group joins the scope of the first active global router, so that it can be reached
        // from there. Both changes go into the same commit below. `scope` refers to the router's
        // old node and must not be used after edit_node.
        if (is_group(a)) {
            if (const std::size_t r = active_global_router(work); r < work.size()) {
                const auto& scope = work[r]->agent.orchestrator_scope;
                if (std::find(scope.begin(), scope.end(), a.id) == scope.end())
                    edit_node(work, r, [&](Agent& router) { router.orchestrator_scope.push_back(a.id); });
            }
        }

        if (auto saved = commit_locked(std::move(work)); !saved) return tl::unexpected(saved.error());
        // Sent after the commit, so a failed save binds nothing, and under the lock, so that
        // callbacks arrive in the order of the changes.
        if (!a.hotkey.empty()) notify("register", a);
    }

    // An agent without any text to embed still has the routing cache invalidated.
    after_change(wants_embedding(a) ? std::optional<std::string>(a.id) : std::nullopt);
    return a;
}

// ---------------------------------------------------------------- update

Result<std::optional<Agent>> AgentManager::update_agent(const std::string& agent_id, const Json& fields) {
    // Has three outcomes: an error, an empty optional when no agent has that id, or the agent as
    // stored. All checks work on a copy, so a refusal changes nothing.
    if (!fields.is_null() && !fields.is_object())
        return fail(ErrorKind::invalid_input, "Champs d'agent invalides", "fields is not a map");

    Agent updated;
    bool embed = false;
    {
        auto held = lock();
        AgentNodes work = *snapshot();
        const std::size_t at = index_of(work, agent_id);
        if (at == work.size()) return std::optional<Agent>();
        // Keeps the old node alive: `before` refers into it and is still read after the commit has
        // replaced it in the list.
        const AgentNode stored = work[at];
        const Agent& before = stored->agent;
        Agent next = before;

        for (const auto& key : agent_updatable_fields()) {
            if (!has_key(fields, key)) continue;
            try {
                set_agent_field(next, key, fields.at(key));
            } catch (const std::exception& e) {
                return tl::unexpected(invalid_field(key, e));
            }
        }
        // Stored in normalised form, so the comparison below is between two normalised keys.
        if (has_key(fields, "hotkey")) next.hotkey = hotkey_key(next.hotkey);
        if (has_key(fields, "write_mode")) next.write_defaults_applied = true;

        // Tested only when a name is passed. The agent's own id is excluded, so sending its
        // current name again is accepted.
        if (has_key(fields, "name") && next.source == "user" && !next.archived &&
            user_name_taken(work, next.name, next.id))
            return tl::unexpected(DuplicateAgentNameError(trim(next.name)));

        // Another spelling of the combination it already has, when sent as the new hotkey, is not
        // a change and rebinds nothing.
        const bool hotkey_changed = next.hotkey != hotkey_key(before.hotkey);
        if (hotkey_changed)
            if (const Agent* holder = hotkey_holder(work, next.hotkey, next.id))
                return tl::unexpected(HotkeyTakenError(next.hotkey, holder->name));

        // Worked out again from the prompt: an edit marks the agent as customised, and putting the
        // library's own text back clears the mark.
        if (has_key(fields, "system_prompt") && is_library_agent(next))
            next.customized =
                next.library_prompt_hash.empty() || next.library_prompt_hash != compute_prompt_hash(next.system_prompt);

        // removed_children remembers the library ids of children taken out of the scope. From g1,
        // g2 to g2, g3: g1's library id is added and g3's is removed, while g2 is left alone.
        // Children that no longer exist or have no library id are not tracked.
        if (has_key(fields, "orchestrator_scope") && next.orchestrator_scope != before.orchestrator_scope) {
            auto contains = [](const std::vector<std::string>& v, const std::string& x) {
                return std::find(v.begin(), v.end(), x) != v.end();
            };
            auto& removed = next.removed_children;
            for (const auto& id : before.orchestrator_scope) {
                const Agent* child = find_by_id(work, id);
                if (!contains(next.orchestrator_scope, id) && child && !child->library_id.empty() &&
                    !contains(removed, child->library_id))
                    removed.push_back(child->library_id);
            }
            for (const auto& id : next.orchestrator_scope) {
                const Agent* child = find_by_id(work, id);
                if (!contains(before.orchestrator_scope, id) && child && !child->library_id.empty())
                    removed.erase(std::remove(removed.begin(), removed.end(), child->library_id), removed.end());
            }
            // Sorted so that the stored list does not depend on the order in which children were
            // removed.
            std::sort(removed.begin(), removed.end());
        }

        // A chain is validated at every update, even one that leaves its modules alone.
        if (next.is_chain)
            if (auto errors = next.validate_chain(); !errors.empty()) return tl::unexpected(invalid_chain(errors));

        work[at] = make_node(next);
        if (auto saved = commit_locked(std::move(work)); !saved) return tl::unexpected(saved.error());

        // A key change or a switch on/off rebinds: the old binding goes first.
        const bool enabled_changed = next.enabled != before.enabled;
        // Going from K1 to K2 sends an unregister for K1, then a register for K2; switching the
        // agent off sends the unregister alone. The unregister is sent even if the agent was
        // already disabled, so the callback must accept one for a key that is not bound.
        if (hotkey_changed || enabled_changed) {
            if (!before.hotkey.empty()) notify("unregister", hotkey_placeholder(before));
            if (!next.hotkey.empty() && next.enabled && !next.archived) notify("register", next);
        }

        // Being passed is enough: a field sent with the same value also refreshes the embedding.
        for (const auto& key : routing_fields())
            if (has_key(fields, key)) embed = true;
        embed = embed && !next.is_orchestrator;
        updated = std::move(next);
    }

    after_change(embed ? std::optional<std::string>(updated.id) : std::nullopt);
    return std::optional<Agent>(std::move(updated));
}

// ---------------------------------------------------------------- delete, archive, restore

Result<bool> AgentManager::delete_agent(const std::string& agent_id) {
    Agent removed;
    {
        auto held = lock();
        AgentNodes work = *snapshot();
        const std::size_t at = index_of(work, agent_id);
        if (at == work.size()) return false;
        // Copied before the erase, since the hotkey, the library id and the callback still need
        // the agent afterwards.
        removed = work[at]->agent;
        work.erase(work.begin() + static_cast<std::ptrdiff_t>(at));
        // Takes the id out of every scope, archived orchestrators included, so that none refers to
        // an agent that is gone. All of it goes into one commit with the deletion.
        for (std::size_t i = 0; i < work.size(); ++i) {
            const auto& scope = work[i]->agent.orchestrator_scope;
            if (std::find(scope.begin(), scope.end(), agent_id) == scope.end()) continue;
            edit_node(work, i, [&](Agent& a) {
                auto& s = a.orchestrator_scope;
                s.erase(std::remove(s.begin(), s.end(), agent_id), s.end());
            });
        }
        if (auto saved = commit_locked(std::move(work)); !saved) return tl::unexpected(saved.error());
        if (!removed.hotkey.empty()) notify("unregister", removed);
        // Recorded under the lock so that no install sees the agent gone and not yet
        // tombstoned.
        if (is_library_agent(removed)) {
            try {
                options_.mark_library_id_removed(removed.library_id);
            } catch (const std::exception& e) {
                // The agent is already gone from the file, so a failure to record it is logged and
                // the deletion stands.
                store_log()->warn("Failed to track removed library_id '{}': {}", removed.library_id, e.what());
            }
        }
    }
    // Done after the lock is released, as is all the routing work that follows a change.
    try {
        routing_hooks()->remove_embedding(agent_id);
    } catch (const std::exception& e) {
        store_log()->debug("Embedding de '{}' non supprimé: {}", agent_id, e.what());
    }
    after_change(std::nullopt);
    return true;
}

Result<bool> AgentManager::archive_agent(const std::string& agent_id) {
    {
        auto held = lock();
        AgentNodes work = *snapshot();
        const std::size_t at = index_of(work, agent_id);
        if (at == work.size()) return false;
        // The agent stays in the list with its hotkey, so the key still counts as taken. That is
        // why restore_agent can register it again without looking for a conflict.
        edit_node(work, at, [](Agent& a) { a.archived = true; });
        // A copy, because `work` is moved into the commit before the callback needs the agent.
        const Agent archived = work[at]->agent;
        if (auto saved = commit_locked(std::move(work)); !saved) return tl::unexpected(saved.error());
        if (!archived.hotkey.empty()) notify("unregister", archived);
    }
    after_change(std::nullopt);
    return true;
}

Result<bool> AgentManager::restore_agent(const std::string& agent_id) {
    {
        auto held = lock();
        AgentNodes work = *snapshot();
        const std::size_t at = index_of(work, agent_id);
        if (at == work.size()) return false;
        edit_node(work, at, [](Agent& a) { a.archived = false; });
        const Agent restored = work[at]->agent;
        if (auto saved = commit_locked(std::move(work)); !saved) return tl::unexpected(saved.error());
        if (!restored.hotkey.empty()) notify("register", restored);
        // Lifts the mark that delete_agent records for a library id, so that a restored agent's
        // library id is not also listed as removed.
        if (is_library_agent(restored)) {
            try {
                options_.restore_library_id(restored.library_id);
            } catch (const std::exception& e) {
                store_log()->warn("Failed to restore library_id '{}' on restore: {}", restored.library_id, e.what());
            }
        }
    }
    after_change(std::nullopt);
    return true;
}

// Returns the number of agents changed, not of occurrences: one that lists the connector twice
// counts once. When none has it, the edit returns false and the file is not written.
Result<int> AgentManager::scrub_mcp_from_all_agents(const std::string& connector_id) {
    int count = 0;
    auto changed = edit_agents([&](std::vector<Agent>& agents) {
        for (auto& a : agents) {
            auto it = std::remove(a.mcps.begin(), a.mcps.end(), connector_id);
            if (it == a.mcps.end()) continue;
            a.mcps.erase(it, a.mcps.end());
            ++count;
            store_log()->info("[agents] Scrubbed '{}' from agent '{}' ({})", connector_id, a.name, a.id);
        }
        return count > 0;
    });
    if (!changed) return tl::unexpected(changed.error());
    return count;
}

// ---------------------------------------------------------------- accessor

AgentManager& get_agent_manager() {
    // The store is built, and the file loaded, at the first call. The user id is set again at each
    // call, so the store follows a change of account; with no user, or if it cannot be found out,
    // the id is empty.
    AgentManager& store = instance<AgentManager>(get_user_file_path("agents.yaml"));
    try {
        auto user = get_current_user();
        store.set_user_id(user ? user->id : std::string());
    } catch (const std::exception& e) {
        store_log()->debug("Utilisateur courant inconnu: {}", e.what());
        store.set_user_id("");
    }
    return store;
}

}  // namespace orbelo
