#pragma once
// The global router's view of the agent store: a keyword profile and an embedding per group,
// each agent's keywords, name and description, rebuilt lazily after the store changes and
// published as one snapshot. route() runs the cascade: a name said outright, group
// embeddings, combined group-and-agent embeddings with a model tie-break for thin leads,
// keywords, a group without connectors, nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agents/store/agent.hpp"
#include "agents/routing/keyword_router.hpp"
#include "agents/routing/routing_embeddings.hpp"
#include "core/llm/llm_client.hpp"

namespace orbelo {

struct MCPConfig;

inline constexpr double THIN_COMBINED_GAP = 0.05;
inline constexpr std::size_t TIEBREAK_MAX_CANDIDATES = 3;
inline constexpr std::chrono::milliseconds ROUTING_REBUILD_RETRY_DELAY{30000};

// (request, candidates) -> the chosen id, or nothing.
using RoutingTiebreakFn =
    std::function<std::optional<std::string>(const std::string&, const std::vector<TiebreakCandidate>&)>;

struct GlobalRoutingSources {
    std::function<std::vector<Agent>()> agents;
    // The store's published list itself, read without a copy; preferred to `agents` when set.
    std::function<SharedAgentList()> agent_list;
    std::function<std::vector<MCPConfig>()> connectors;
    // Absent: no embedding routing.
    EmbeddingRouter* embeddings = nullptr;
    // Absent: call_mistral_embed.
    EmbedFn embed;
    // Absent: tiebreak_with_llm through the process-wide client.
    RoutingTiebreakFn tiebreak;
    std::chrono::milliseconds retry_delay = ROUTING_REBUILD_RETRY_DELAY;
};

// Built in one pass over the store's list, which it keeps: agents' names, descriptions and
// keywords are read there in place rather than copied, and looked up by id in one hash table.
struct RoutingSnapshot {
    struct Span {
        std::uint32_t at = 0;
        std::uint32_t count = 0;
    };
    // For an id the store holds twice, the last non-empty value of each field.
    struct CountedAgent {
        std::size_t first_at = 0;  // where the id first comes in the store
        const std::string* name = nullptr;
        const std::string* description = nullptr;
        const std::vector<std::string>* keywords = nullptr;
        Span name_words;
    };
    SharedAgentList agents;
    // Counted agents (neither orchestrators nor archived), keyed by views of their ids in `agents`.
    std::unordered_map<std::string_view, CountedAgent> counted;
    std::vector<GroupRoutingProfile> profiles;
    // The inputs of each profile's group vector, in the profiles' order.
    std::vector<std::pair<std::string, GroupProfileFields>> group_inputs;
    // Normalised words of the names that can be said outright (3 characters or more), as spans
    // of `words`.
    std::unordered_map<std::string_view, Span> group_name_words;
    std::vector<std::string> words;
    bool failed = false;
    std::chrono::steady_clock::time_point built_at{};

    const CountedAgent* find(std::string_view id) const;
    const std::vector<std::string>* keywords(const std::string& id) const;
};

class GlobalRoutingCache {
public:
    explicit GlobalRoutingCache(GlobalRoutingSources sources);
    GlobalRoutingCache(const GlobalRoutingCache&) = delete;
    GlobalRoutingCache& operator=(const GlobalRoutingCache&) = delete;

    void set_sources(GlobalRoutingSources sources);

    std::vector<GroupRoutingProfile> profiles();
    std::map<std::string, std::vector<std::string>> agent_keywords();
    void invalidate();
    void rebuild();
    bool valid() const;

    // `router_scope`: the active router's groups; empty or absent means every group.
    GlobalRouteResult route(const std::string& user_input, const std::vector<std::string>& router_scope = {});

private:
    std::shared_ptr<const RoutingSnapshot> current();
    std::shared_ptr<RoutingSnapshot> build() const;
    void publish(std::shared_ptr<const RoutingSnapshot> snap);
    std::optional<GlobalRouteResult> explicit_name(const std::string& input, const RoutingSnapshot& snap,
                                                   const std::vector<GroupRoutingProfile>& profiles) const;
    std::optional<std::string> tiebreak(const std::string& input, const std::vector<CombinedRoute>& ranked,
                                        const RoutingSnapshot& snap) const;

    mutable std::mutex mutex_;  // guards sources_, snapshot_, valid_
    std::mutex rebuild_mutex_;  // one rebuild at a time
    GlobalRoutingSources sources_;
    std::shared_ptr<const RoutingSnapshot> snapshot_;
    bool valid_ = false;
};

// The process-wide cache over the agent store, the connector registry and the routing
// embeddings, made on first use.
GlobalRoutingCache& get_global_routing_cache();

}  // namespace orbelo
