#pragma once
// The start-up chain of the agent store, the packaged-library hooks it reads through, and the
// reconciliation of library duplicates.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/store/agent.hpp"
#include "agents/store/agent_store_hooks.hpp"
#include "base/json.hpp"

namespace orbelo {

// What the chain needs of the connector registry.
struct ConnectorRegistryView {
    std::vector<std::string> known;  // every connector id, any source
    std::set<std::string> enabled;
    std::map<std::string, std::vector<std::string>> categories;
};

struct StartupMigrationOptions {
    std::filesystem::path defaults;  // default: defaults_dir()
    // The registry, or nothing when it cannot be reached or its load was degraded (then no
    // connector is dropped from any agent).
    std::function<std::optional<ConnectorRegistryView>()> registry;
    // Whether the Mistral key is configured (keyword regeneration needs it).
    std::function<bool()> llm_configured;
    // Runs the network steps (keyword regeneration, embeddings backfill) off the load;
    // default: a detached thread, so the store's construction never waits on the network.
    std::function<void(const std::string& name, std::function<void()> job)> run_background;
};

// Runs the table of start-up steps in order under the store's lock, saves once when any of
// them (or the reading of the entries) changed something, then starts the network steps.
class StartupMigrations : public AgentMigrationHooks {
public:
    explicit StartupMigrations(StartupMigrationOptions options = {});
    void run_startup_chain(AgentManager& store, bool entries_changed) override;

private:
    void regenerate_keywords_later(AgentManager& store, std::vector<Agent> candidates);
    void backfill_embeddings_later(AgentManager& store);
    StartupMigrationOptions options_;
};

// The steps of the chain that work on the list; each returns whether it changed something
// and finds nothing to do when run again on its own result.

// Agents whose id was retired leave the list.
bool remove_retired_agents(std::vector<Agent>& agents);
// Each profile of `profiles` (profiles.yaml's `profiles` map) whose id is no agent yet
// becomes one: the packaged entry of that id when `packaged` (the packaged agents.yaml list)
// has it, else an agent built from the profile. Returns how many were added.
int import_profiles(std::vector<Agent>& agents, const Json& profiles, const Json& packaged);
// The essential agents of `packaged` missing from the list, inserted at its front; without
// hotkey when theirs is already held.
bool restore_essential_agents(std::vector<Agent>& agents, const Json& packaged);
// In list order the first holder of a hotkey keeps it, later holders lose it.
bool clear_duplicate_hotkeys(std::vector<Agent>& agents);
// The write-safety suggestion of their connectors (from `defaults`/mcp_library.yaml), once per
// agent, for agents with connectors and no write choice of their own.
bool apply_write_safety_defaults(std::vector<Agent>& agents, const std::filesystem::path& defaults);
// Agents without library id whose id is a template of the packaged libraries become library
// agents of that template.
bool link_library_provenance(std::vector<Agent>& agents, const std::filesystem::path& defaults);
// `customized` of every library agent from its prompt hash, the hash restored from the
// template when it was lost.
bool refresh_customized_flags(std::vector<Agent>& agents, const Json& library_data, AgentLibraryHooks& hooks);
// Library agents the user never edited take their template's newer prompt.
bool apply_silent_prompt_updates(std::vector<Agent>& agents, const Json& library_data, AgentLibraryHooks& hooks);
// "**X**" around one character becomes X in the descriptions of library agents.
bool unbold_library_descriptions(std::vector<Agent>& agents);
// The global router's older names ("Groupes", "Global") become "Orbelo".
bool rename_global_router(std::vector<Agent>& agents);
// Once: the routable groups missing from the active global router's scope are appended.
bool init_global_router_scope(std::vector<Agent>& agents);
// The active global router takes "ctrl+g" when it has no hotkey and the key is free.
bool assign_global_router_hotkey(std::vector<Agent>& agents);
// In each exclusive connector category (mail, calendar) an agent keeps one of its connectors.
bool keep_one_provider_per_category(std::vector<Agent>& agents, const ConnectorRegistryView& registry);
// Connector ids the registry does not know leave every agent.
bool drop_unknown_connectors(std::vector<Agent>& agents, const ConnectorRegistryView& registry);
// The agents whose routing keywords are only words of their name and description: their
// keywords are generated again.
std::vector<Agent> keyword_regeneration_candidates(const std::vector<Agent>& agents);

// Reads the library through get_library_data (the packaged file when empty) and completes
// older `builtin` entries from the packaged agents_library.yaml.
class PackagedLibraryHooks : public AgentLibraryHooks {
public:
    explicit PackagedLibraryHooks(std::filesystem::path defaults = {});
    Json load_library_data(const std::string& user_id) override;
    std::optional<LibraryTemplate> find_template(const std::string& library_id, const Json& library_data) override;
    std::optional<Json> enrich_builtin_entry(const Json& entry) override;

private:
    std::filesystem::path defaults_;
};

// The reconciliation of library duplicates (three phases) over the store's list; true when
// records were removed or adopted. Backs up agents.yaml before removing anything.
bool reconcile_library_duplicates(AgentManager& store, std::vector<Agent>& agents, const Json& library_data,
                                  const std::set<std::string>& removed_ids);
// Collapses strictly identical copies of one library agent; true when it removed any.
bool remove_identical_library_duplicates(AgentManager& store, std::vector<Agent>& agents);

// Installs the library and migration hooks and the registry's agent store; call before the
// agent store is first used.
void install_agent_library_components();

}  // namespace orbelo
