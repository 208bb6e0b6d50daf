#pragma once
// Semantic half of routing: a vector per agent, group and scripted project, computed by the
// Mistral AI embeddings service from a short profile text and kept in routing_embeddings.json
// with a hash of that text, so a vector is recomputed only when its profile changes.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/store/agent.hpp"

namespace orbelo {

inline constexpr const char* ROUTING_EMBED_MODEL = "mistral-embed";
inline constexpr double MIN_SCORE = 0.5;
inline constexpr double MIN_GAP = 0.05;
inline constexpr double GROUP_AMBIGUITY_GAP = 0.12;
inline constexpr const char* GROUP_KEY_PREFIX = "__group__";
inline constexpr const char* PROJECT_KEY_PREFIX = "__project__";
inline constexpr const char* ROUTING_EMBEDDINGS_FILE = "routing_embeddings.json";

using Embedding = std::vector<double>;
// Text -> vector, or nothing on failure.
using EmbedFn = std::function<std::optional<Embedding>(const std::string&)>;
// Texts -> one vector per text in their order, or nothing when the request failed.
using BatchEmbedFn = std::function<std::optional<std::vector<Embedding>>(const std::vector<std::string>&)>;

// What one embeddings request carries at most: the service refuses more than 256 inputs and
// about 16,000 tokens in one request.
inline constexpr std::size_t EMBED_BATCH_MAX_INPUTS = 128;
inline constexpr std::size_t EMBED_BATCH_MAX_CHARS = 32'000;

// Time-outs and the pause before the one retry of the embeddings call.
struct EmbedTimings {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds read{30000};
    std::chrono::milliseconds retry_delay{1000};
};
EmbedTimings& embed_timings();

// Routing fields of an agent besides its name, description and system prompt.
struct AgentProfileExtras {
    std::vector<std::string> routing_keywords;
    std::string write_mode = "none";
    std::vector<std::string> blocked_tools;
    bool web_search_enabled = false;
    bool memory_enabled = false;
};
AgentProfileExtras profile_extras(const Agent& agent);

std::string embedding_text(const std::string& name, const std::string& description, const std::string& system_prompt,
                           const AgentProfileExtras& extras = {});
std::string group_embedding_text(const std::string& name, const std::string& description,
                                 const std::vector<std::string>& mcp_ids,
                                 const std::map<std::string, std::string>& mcp_descriptions,
                                 const std::map<std::string, std::vector<std::string>>& mcp_categories = {},
                                 const std::vector<std::string>& child_descriptions = {});
std::string project_embedding_text(const std::string& name, const std::string& description = {},
                                   const std::string& prompt = {}, const std::vector<std::string>& keywords = {});

// First 16 lower-case hex characters of the SHA-256 of the text.
std::string embedding_hash(const std::string& text);
// Dot product over the shorter length (the service's vectors have unit length).
double cosine_similarity(const Embedding& a, const Embedding& b);
// POST /v1/embeddings with the Mistral key; nothing on any failure (logged).
std::optional<Embedding> call_mistral_embed(const std::string& text);
// The same for several texts in one request (at most the batch bounds above).
std::optional<std::vector<Embedding>> call_mistral_embed_batch(const std::vector<std::string>& texts);

struct GroupProfileFields {
    std::string name;
    std::string description;
    std::vector<std::string> mcp_ids;
    std::map<std::string, std::string> mcp_descriptions;
    std::map<std::string, std::vector<std::string>> mcp_categories;
    std::vector<std::string> child_descriptions;
};

struct ProjectProfileFields {
    std::string id;
    std::string name;
    std::string description;
    std::string prompt;
    std::vector<std::string> keywords;
};

struct CombinedRoute {
    std::string group_id;
    std::string agent_id;
    double score = 0.0;
};

// The vectors are held in memory and shared with every reader; a change asks for a save, which
// a thread of its own makes (changes made meanwhile join the next one), so neither a change
// nor a route ever waits on writing the file.
class EmbeddingRouter {
public:
    // Loads the file at once (a missing or unreadable file starts an empty index) and removes
    // the temporary files a killed writer left beside it.
    explicit EmbeddingRouter(std::filesystem::path path);
    // Waits for the pending save.
    ~EmbeddingRouter();
    EmbeddingRouter(const EmbeddingRouter&) = delete;
    EmbeddingRouter& operator=(const EmbeddingRouter&) = delete;

    bool is_stale(const std::string& agent_id, const std::string& name, const std::string& description,
                  const std::string& system_prompt, const AgentProfileExtras& extras = {}) const;
    bool update(const std::string& agent_id, const std::string& name, const std::string& description,
                const std::string& system_prompt, const EmbedFn& embed = {}, const AgentProfileExtras& extras = {});
    void remove(const std::string& agent_id);
    // One pass over the stale agents that have an id and are not orchestrators: their texts go
    // in as few requests as the batch bounds allow, and the first failed request ends the pass
    // (those agents stay stale); the index is saved once. The number embedded.
    int backfill(const std::vector<Agent>& agents, const BatchEmbedFn& embed = {});
    // The same with a function of one text: a failed text leaves only its agent stale.
    int backfill(const std::vector<Agent>& agents, const EmbedFn& embed);

    bool is_group_stale(const std::string& group_id, const GroupProfileFields& group) const;
    bool update_group(const std::string& group_id, const GroupProfileFields& group, const EmbedFn& embed = {});
    // The stale ones of `groups` in one pass, as backfill does for agents (per text when
    // `embed` is given). The number embedded.
    int backfill_groups(const std::vector<std::pair<std::string, GroupProfileFields>>& groups,
                        const EmbedFn& embed = {});

    bool is_project_stale(const ProjectProfileFields& project) const;
    bool update_project(const ProjectProfileFields& project, const EmbedFn& embed = {});
    void remove_project(const std::string& project_id);
    int backfill_projects(const std::vector<ProjectProfileFields>& projects, const EmbedFn& embed = {});

    // Agents scoring at least min_score, at most top_k, best first. Every agent entry when
    // agent_ids is absent.
    std::vector<std::pair<std::string, double>> route_topk(const std::string& user_input,
                                                           const std::optional<std::vector<std::string>>& agent_ids,
                                                           const EmbedFn& embed = {}, double min_score = MIN_SCORE,
                                                           std::size_t top_k = 3) const;
    std::optional<std::string> route_group(const std::string& user_input, const std::vector<std::string>& group_ids,
                                           const EmbedFn& embed = {}, double min_score = MIN_SCORE,
                                           double min_gap = MIN_GAP) const;
    std::optional<std::string> route_project(const std::string& user_input, const std::vector<std::string>& project_ids,
                                             const EmbedFn& embed = {}, double min_score = MIN_SCORE,
                                             double min_gap = MIN_GAP) const;
    // group_to_agents: (group id, its agent ids) in the caller's order.
    std::vector<CombinedRoute> route_combined_ranked(
        const std::string& user_input,
        const std::vector<std::pair<std::string, std::vector<std::string>>>& group_to_agents, const EmbedFn& embed = {},
        double min_score = MIN_SCORE, double agent_weight = 3.0, double group_gap_window = MIN_GAP,
        std::size_t top_k_max = 5) const;

    bool has_entry(const std::string& key) const;
    const std::filesystem::path& path() const { return path_; }

    // Waits until the file holds every change made before the call.
    void flush();

private:
    struct Entry {
        Embedding embedding;
        std::string hash;
    };
    using EntryPtr = std::shared_ptr<const Entry>;
    // (key, profile text) pairs to embed.
    using Pending = std::vector<std::pair<std::string, std::string>>;

    bool stale_key(const std::string& key, const std::string& text) const;
    bool store(const std::string& key, const std::string& text, const EmbedFn& embed);
    // Embeds the pending texts (a batch function, or one text at a time) and stores what
    // came back under one lock; the number stored.
    int fill(const Pending& pending, const BatchEmbedFn& batch, const EmbedFn& single);
    void put_locked(const std::string& key, EntryPtr entry);
    void erase(const std::string& key);
    void load();
    void request_save_locked();
    void run_saver();
    void write_file(const std::vector<std::pair<std::string, EntryPtr>>& entries) const;
    // Scores of the given keys that have a vector, best first (stable); empty when there is
    // none or the request cannot be embedded.
    std::vector<std::pair<std::string, double>> score_keys(const std::string& user_input,
                                                           const std::vector<std::string>& keys,
                                                           const EmbedFn& embed) const;

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    std::condition_variable saved_cv_;
    std::vector<std::string> order_;
    std::unordered_map<std::string, EntryPtr> entries_;
    // Under mutex_: changes counted, the count the file holds, whether the saver runs.
    std::uint64_t changes_ = 0;
    std::uint64_t saved_changes_ = 0;
    bool saver_running_ = false;
};

// The process-wide router on the data directory's routing_embeddings.json, made on first use.
EmbeddingRouter& get_embedding_router();

}  // namespace orbelo

namespace orbelo {
// Installs the agent store's routing hooks backed by get_embedding_router(). An agent's
// embedding asked by a change of the store is made by a worker thread of its own, started on
// demand, so that a create or an update never waits on the network.
void install_routing_embedding_hooks();
// Waits until the worker has embedded every agent handed to it so far (tests, shutdown).
void wait_for_agent_embeddings();
}  // namespace orbelo
