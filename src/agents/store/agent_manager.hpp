#pragma once
// The process-wide agent store over agents.yaml.
//
// Readers (list_agents, get_agent, hotkey queries, get_all_as_dict) read an immutable
// snapshot and never wait on a writer. Writers serialise on one re-entrant lock, apply their
// change to a copy of the list, save it and only then publish it, so a refused or failed
// change leaves memory and file as they were. The list holds shared, never-changed records,
// so a copy shares every agent it does not change, and each keeps its rendered entry of the
// file: a change costs the agents it touches and the writing of the file. Model and
// embedding calls run outside the lock; what they were checked against is checked again
// under the lock before saving.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agents/store/agent.hpp"
#include "agents/store/agent_store_hooks.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

// Called with "register" or "unregister" and an agent. For an "unregister" after a key
// change or a switch-off the agent is a placeholder with only the id and the old hotkey.
using AgentHotkeyCallback = std::function<void(const std::string& action, const Agent& agent)>;

// Moves the temporary file over the target; an error code on failure.
using FileReplaceFn =
    std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

inline constexpr int AGENTS_SAVE_REPLACE_ATTEMPTS = 8;
inline constexpr std::chrono::milliseconds AGENTS_SAVE_FIRST_RETRY_WAIT{10};

inline constexpr const char* AGENTS_FILE_HEADER =
    "# Orbelo Agents\n# Liste dynamique - agents ajoutés/modifiés via Admin UI\n\n";

// Collaborators of one store; empty members take the process-wide ones.
struct AgentStoreOptions {
    AgentChatFn chat;                                     // default_agent_chat()
    std::function<std::vector<std::string>()> pool_keys;  // get_pool_keys()
    FileReplaceFn replace;                                // std::filesystem::rename
    std::chrono::milliseconds first_retry_wait = AGENTS_SAVE_FIRST_RETRY_WAIT;
    // Tombstones of deleted library agents; default: the settings manager.
    std::function<void(const std::string& library_id)> mark_library_id_removed;
    std::function<void(const std::string& library_id)> restore_library_id;
    std::function<std::vector<std::string>()> removed_library_ids;
    std::shared_ptr<AgentRoutingHooks> routing;       // agent_routing_hooks()
    std::shared_ptr<AgentLibraryHooks> library;       // agent_library_hooks()
    std::shared_ptr<AgentMigrationHooks> migrations;  // agent_migration_hooks()
};

// One agent of the store's list with what the store derives from it: the keys of its checks
// and, once a save has rendered it, its entry of agents.yaml. Shared by the published list
// and the writers' copies and never changed once made, except that the first save that
// needs the entry fills it in, under the store's write lock.
struct StoredAgent {
    explicit StoredAgent(Agent a);
    Agent agent;
    std::string name_key;    // the trimmed name in lower case
    std::string hotkey_key;  // the normalised combination; empty for none
    mutable std::optional<std::string> entry;
};

struct LibraryStatus {
    std::string library_id;
    int current_version = 0;
    int latest_version = 0;
    bool customized = false;
    bool has_update = false;
    std::string changelog;
    Json to_json() const;  // is_library true, then the fields
};

struct LibraryDiff {
    std::string library_id;
    int current_version = 0;
    int latest_version = 0;
    std::string current_prompt, library_prompt, changelog;
    bool customized = false;
    Json to_json() const;
};

struct LibraryInstallResult {
    std::vector<std::string> installed_agents;  // library ids
    std::vector<std::string> installed_groups;
    std::vector<std::string> errors;
    Json to_json() const;
};

struct LibraryGroupAddition {
    std::string orch_id;
    std::vector<std::string> child_library_ids;
};

// Refusal of a hotkey another agent already holds (a conflict error).
Error HotkeyTakenError(const std::string& hotkey, const std::string& holder_name);
bool is_hotkey_taken_error(const Error& error);

class AgentManager {
public:
    // Loads `file` (and runs the start-up chain) before returning.
    explicit AgentManager(std::filesystem::path file, AgentStoreOptions options = {});
    AgentManager(const AgentManager&) = delete;
    AgentManager& operator=(const AgentManager&) = delete;

    const std::filesystem::path& file_path() const { return file_; }

    // The signed-in user's id handed to the library reader (empty: none).
    void set_user_id(const std::string& user_id);
    std::string user_id() const;

    // Replaces the callback (an empty one removes it).
    void set_hotkey_callback(AgentHotkeyCallback callback);

    // Distinct non-empty hotkeys of all agents, archived included.
    std::vector<std::string> get_used_hotkeys() const;
    // Pool keys in pool order minus the used ones; the excluded agent's own key counts free.
    std::vector<std::string> get_available_hotkeys(const std::string& exclude_agent_id = "") const;

    // A copy of every agent in store order, archived and disabled included.
    std::vector<Agent> list_agents() const;
    // The published list read in place, without a copy of any agent; it keeps that list
    // alive (a change publishes a new one).
    SharedAgentList shared_agents() const;
    std::vector<Agent> get_all_agents() const { return list_agents(); }
    std::optional<Agent> get_agent(const std::string& agent_id) const;
    // The first non-archived orchestrator in mode "global".
    std::optional<Agent> get_global_router() const;

    // `fields` holds the keyword fields in their dict form (`agent_id`, `hotkey`, `mcps`,
    // `modules`, ...); an absent or null `hotkey` takes the first free pool key, an empty one
    // stays empty; unknown keys are ignored. Errors: a taken id or name
    // (DuplicateAgentNameError), a taken hotkey, an invalid chain or field value, a failed save.
    Result<Agent> create_agent(const std::string& name, const Json& fields = Json::object());
    // Nothing for an unknown id. Errors as for create; on any error the stored agent is
    // left as it was.
    Result<std::optional<Agent>> update_agent(const std::string& agent_id, const Json& fields);
    // False for an unknown id; an error when the save failed (nothing changed then).
    Result<bool> delete_agent(const std::string& agent_id);
    Result<bool> archive_agent(const std::string& agent_id);
    Result<bool> restore_agent(const std::string& agent_id);

    // Dict forms sorted favourites first, then active before archived, then by lower-case
    // name; library agents carry `library_status` when asked.
    Json get_all_as_dict(bool include_archived = true, bool include_library_status = true) const;
    // get_all_as_dict(include_archived) serialised as compact JSON with a final line break,
    // made again only when the list or the library data it shows changed.
    std::shared_ptr<const std::string> get_all_as_json_text(bool include_archived = true) const;

    // Empties the list and loads the file again with the start-up chain.
    void reload();

    // Removes a connector id from every agent's `mcps`; the number of agents changed.
    Result<int> scrub_mcp_from_all_agents(const std::string& connector_id);

    // ---- library (library_install.cpp)

    // The library data for this store's user; the packaged library when that is empty.
    Json load_library_data() const;
    std::optional<LibraryStatus> get_library_status(const std::string& agent_id) const;
    std::optional<LibraryDiff> get_library_diff(const std::string& agent_id) const;
    // True when the prompt was reset to the template's.
    bool reset_to_library(const std::string& agent_id);
    bool can_install_library_item(const std::string& library_id, bool ignore_tombstone = false) const;
    void install_package_agents(const Json& library, const Json& package);
    void install_package_groups(const Json& package);
    LibraryInstallResult install_library_items(const std::vector<std::string>& library_ids,
                                               const std::vector<LibraryGroupAddition>& group_additions = {});
    // The base and starter packs, then the global router; saves.
    void install_starter_pack();
    // The starter pack's agents and groups not installed yet.
    void install_starter_upgrade();
    // Scan against the library, adoptions applied, written to library_review.json; true
    // when legacy groups were adopted.
    bool scan_and_persist_library();
    // New library items and group additions from the review; the `auto_installed` entries.
    Json auto_install_library_items();
    std::filesystem::path review_path() const { return file_.parent_path() / "library_review.json"; }
    std::vector<std::string> removed_library_ids() const;

    // ---- for the start-up chain and the library components

    // Holds the write lock (re-entrant) across several operations.
    std::unique_lock<std::recursive_mutex> lock() const;
    // Holds the write lock and defers every save until the outermost batch ends, which then
    // writes the file once when any save was asked meanwhile (a failure is logged).
    class SaveBatch {
    public:
        explicit SaveBatch(AgentManager& store);
        ~SaveBatch();
        SaveBatch(const SaveBatch&) = delete;
        SaveBatch& operator=(const SaveBatch&) = delete;
        // Ends the batch now with the one save it owes: its outcome (success when nothing
        // changed or an outer batch goes on).
        Status finish();

    private:
        AgentManager& store_;
        std::unique_lock<std::recursive_mutex> held_;
        bool finished_ = false;
    };
    // Saves the current list.
    Status save();
    enum class SaveAfterEdit { no, yes };
    // Runs `edit` on a copy of the list under the write lock; when it returns true the copy
    // becomes the list (saved first when asked). Returns whether it changed something.
    Result<bool> edit_agents(const std::function<bool(std::vector<Agent>&)>& edit,
                             SaveAfterEdit save = SaveAfterEdit::yes);
    // Byte copy "agents.yaml.bak-<YYYYmmdd-HHMMSS>-<reason>" of the file; nothing when there
    // is no file or the copy failed (logged).
    std::optional<std::filesystem::path> make_safety_backup(const std::string& reason) const;

    const AgentChatFn& chat() const { return chat_; }
    std::vector<std::string> pool_keys() const;
    std::shared_ptr<AgentRoutingHooks> routing_hooks() const;
    std::shared_ptr<AgentLibraryHooks> library_hooks() const;

private:
    using Nodes = std::vector<std::shared_ptr<const StoredAgent>>;
    using Snapshot = std::shared_ptr<const Nodes>;

    Snapshot snapshot() const;
    static std::vector<Agent> list_agents_of(const Nodes& nodes);
    // The records of `agents`: those of `from` for the agents left as they were, new ones
    // for the others.
    static Nodes nodes_for(std::vector<Agent> agents, const Nodes& from);
    // The sorted dict forms of `nodes`; the library data read when first needed, or `library`.
    Json dict_list(const Nodes& nodes, bool include_archived, bool include_library_status, const Json* library) const;
    // The serialised lists (without, with archived agents) and what each was made from.
    struct ListText {
        std::weak_ptr<const Nodes> agents;
        std::optional<Json> library;
        std::shared_ptr<const std::string> text;
    };
    mutable std::mutex list_text_mutex_;
    mutable ListText list_text_[2];
    void publish(Nodes nodes);
    void load();
    // Writes the file (nothing while a batch defers saves), rendering the entries not
    // rendered yet.
    Status save_list_locked(const Nodes& nodes);
    // Saves the list, then publishes it.
    Status commit_locked(Nodes nodes);
    void notify(const std::string& action, const Agent& agent) const;
    void after_change(const std::optional<std::string>& embed_agent_id) const;

    // The steps of install_library_items (library_install.cpp).
    struct LibraryInstallPlan;
    void index_library_packs(LibraryInstallPlan& plan);
    bool lift_library_tombstone(const std::string& id);
    void restore_library_tombstone(const std::string& id);
    bool install_library_agent(LibraryInstallPlan& plan, const std::string& id);
    void install_library_agent_items(LibraryInstallPlan& plan, const std::vector<std::string>& library_ids);
    bool install_library_group(LibraryInstallPlan& plan, const std::string& id);
    void install_library_group_items(LibraryInstallPlan& plan, const std::vector<std::string>& library_ids);
    std::optional<std::string> library_child_agent(LibraryInstallPlan& plan, const std::string& child);
    void apply_library_group_addition(LibraryInstallPlan& plan, const LibraryGroupAddition& add);

    std::filesystem::path file_;
    AgentStoreOptions options_;
    AgentChatFn chat_;

    mutable std::recursive_mutex write_mutex_;
    int deferred_saves_ = 0;             // under write_mutex_: a batch saves once at its end
    std::atomic<bool> starting_{false};  // the start-up chain runs (its backfill embeds all)
    bool deferred_pending_ = false;      // under write_mutex_: a save was asked during the batch
    // Under write_mutex_: why the file read at the last load can be neither used nor kept aside
    // (no right to read it, a folder in its place, no room for a copy). No save replaces it.
    std::optional<std::string> unreadable_;
    mutable std::mutex snapshot_mutex_;
    Snapshot agents_;

    mutable std::mutex state_mutex_;  // callback and user id
    AgentHotkeyCallback callback_;
    std::string user_id_;
};

// Appends the global router when a router group exists and no global one (archived
// included); true when it did.
bool create_global_router_if_needed(std::vector<Agent>& agents);

// The process-wide store over agents.yaml of the data directory; every call stamps the
// signed-in user's id (or clears it).
AgentManager& get_agent_manager();

}  // namespace orbelo
