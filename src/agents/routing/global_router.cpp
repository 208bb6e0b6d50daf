#include "agents/routing/global_router.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include "agents/store/agent_manager.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "connectors/mcp_config.hpp"
#include "connectors/mcp_registry.hpp"

namespace orbelo {
namespace {

auto logger() { return get_logger("routing"); }

// Words of a normalised text; hyphens, apostrophes and punctuation separate words.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const auto u = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        const bool separator = u < 0x80 && !std::isalnum(u);
        if (!separator && start == std::string_view::npos) start = i;
        if (separator && start != std::string_view::npos) {
            out.emplace_back(text.substr(start, i - start));
            start = std::string_view::npos;
        }
    }
    return out;
}

// The words of a name that can be said outright; empty for names under 3 characters.
std::vector<std::string> name_words(const std::string& name) {
    if (utf8_length(trim(name)) < 3) return {};
    return words_of(normalize_routing_text(name));
}

bool all_words_said(const std::map<std::string, std::vector<std::string>>& names, const std::string& id,
                    const std::set<std::string>& said) {
    auto it = names.find(id);
    if (it == names.end() || it->second.empty()) return false;
    for (const auto& w : it->second)
        if (!said.count(w)) return false;
    return true;
}

bool counted(const Agent& a) { return !a.is_orchestrator && !a.archived; }

}  // namespace

GlobalRoutingCache::GlobalRoutingCache(GlobalRoutingSources sources) : sources_(std::move(sources)) {}

void GlobalRoutingCache::set_sources(GlobalRoutingSources sources) {
    std::lock_guard lock(mutex_);
    sources_ = std::move(sources);
    valid_ = false;
}

bool GlobalRoutingCache::valid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

void GlobalRoutingCache::invalidate() {
    std::lock_guard lock(mutex_);
    valid_ = false;
}

std::shared_ptr<RoutingSnapshot> GlobalRoutingCache::build() const {
    GlobalRoutingSources src;
    {
        std::lock_guard lock(mutex_);
        src = sources_;
    }
    auto snap = std::make_shared<RoutingSnapshot>();
    snap->built_at = std::chrono::steady_clock::now();
    try {
        std::map<std::string, std::string> mcp_descriptions;
        std::map<std::string, std::vector<std::string>> mcp_categories;
        if (src.connectors)
            for (const auto& c : src.connectors()) {
                if (!c.description.empty()) mcp_descriptions[c.id] = c.description;
                if (!c.categories.empty()) mcp_categories[c.id] = c.categories;
            }
        std::shared_ptr<const std::vector<Agent>> list;
        if (src.agent_list)
            list = src.agent_list();
        else
            list = std::make_shared<const std::vector<Agent>>(src.agents ? src.agents() : std::vector<Agent>{});
        const std::vector<Agent>& all = *list;
        // Counted agents by id with their place in the store: each group looks its scope up
        // here instead of walking every agent.
        std::unordered_map<std::string_view, std::size_t> counted_at;
        counted_at.reserve(all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Agent& a = all[i];
            if (!counted(a)) continue;
            counted_at.emplace(a.id, i);
            if (!a.routing_keywords.empty()) snap->agent_keywords[a.id] = a.routing_keywords;
            if (!a.name.empty()) snap->agent_names[a.id] = a.name;
            if (auto w = name_words(a.name); !w.empty()) snap->agent_name_words[a.id] = std::move(w);
            if (!a.description.empty()) snap->agent_descriptions[a.id] = a.description;
        }
        for (const auto& g : all) {
            // Archived groups are never routed to, so they get no profile.
            if (!g.is_orchestrator || g.orchestrator_mode == "global" || g.archived) continue;
            if (g.orchestrator_scope.empty()) continue;
            std::vector<std::string> scope;
            std::vector<std::vector<std::string>> keywords;
            std::set<std::string> connector_set;
            std::vector<std::string> child_descriptions;
            // The scope's counted members, visited in store order (a repeated id once).
            std::vector<std::size_t> members;
            members.reserve(g.orchestrator_scope.size());
            for (const auto& id : g.orchestrator_scope)
                if (auto it = counted_at.find(id); it != counted_at.end()) members.push_back(it->second);
            std::sort(members.begin(), members.end());
            members.erase(std::unique(members.begin(), members.end()), members.end());
            for (const std::size_t i : members) {
                const Agent& a = all[i];
                scope.push_back(a.id);
                keywords.push_back(a.routing_keywords);
                connector_set.insert(a.mcps.begin(), a.mcps.end());
                if (!a.description.empty()) child_descriptions.push_back(a.description);
            }
            // A set in sorted order, so the group's profile text (and its vector) stays put.
            std::vector<std::string> connectors(connector_set.begin(), connector_set.end());
            GroupRoutingProfile p =
                build_group_routing_profile(g.id, scope, keywords, connectors, mcp_descriptions,
                                            g.write_mode, g.blocked_tools, mcp_categories, g.name);
            snap->profiles.push_back(std::move(p));
            if (auto w = name_words(g.name); !w.empty()) snap->group_name_words[g.id] = std::move(w);
            GroupProfileFields fields;
            fields.name = g.name;
            fields.description = g.description;
            fields.mcp_ids = connectors;
            for (const auto& id : connectors) {
                if (auto it = mcp_descriptions.find(id); it != mcp_descriptions.end())
                    fields.mcp_descriptions[id] = it->second;
                if (auto it = mcp_categories.find(id); it != mcp_categories.end())
                    fields.mcp_categories[id] = it->second;
            }
            fields.child_descriptions = child_descriptions;
            snap->group_inputs[g.id] = std::move(fields);
        }
        logger()->info("Global routing cache rebuilt: {} profiles (0 fallback)", snap->profiles.size());
    } catch (const std::exception& e) {
        logger()->warn("Failed to rebuild global routing cache: {}", e.what());
        auto failed = std::make_shared<RoutingSnapshot>();
        failed->failed = true;
        failed->built_at = snap->built_at;
        return failed;
    }
    if (src.embeddings) {
        try {
            // The stale groups in one pass (one request when the service is called).
            std::vector<std::pair<std::string, GroupProfileFields>> groups;
            groups.reserve(snap->profiles.size());
            for (const auto& p : snap->profiles)
                groups.emplace_back(p.group_id, snap->group_inputs.at(p.group_id));
            if (const int done = src.embeddings->backfill_groups(groups, src.embed); done > 0)
                logger()->info("Backfilled {} group embedding(s)", done);
        } catch (const std::exception& e) {
            logger()->debug("Group embedding backfill skipped: {}", e.what());
        }
    }
    return snap;
}

void GlobalRoutingCache::rebuild() {
    std::lock_guard one(rebuild_mutex_);
    auto snap = build();
    std::lock_guard lock(mutex_);
    snapshot_ = std::move(snap);
    valid_ = true;
}

std::shared_ptr<const RoutingSnapshot> GlobalRoutingCache::current() {
    auto fresh = [this] {
        std::lock_guard lock(mutex_);
        if (!valid_ || !snapshot_) return false;
        // A failed rebuild is tried again after a pause instead of waiting for a store change.
        if (snapshot_->failed &&
            std::chrono::steady_clock::now() - snapshot_->built_at >= sources_.retry_delay)
            return false;
        return true;
    };
    if (!fresh()) {
        std::lock_guard one(rebuild_mutex_);
        if (!fresh()) {
            auto snap = build();
            std::lock_guard lock(mutex_);
            snapshot_ = std::move(snap);
            valid_ = true;
        }
    }
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::vector<GroupRoutingProfile> GlobalRoutingCache::profiles() { return current()->profiles; }

std::map<std::string, std::vector<std::string>> GlobalRoutingCache::agent_keywords() {
    return current()->agent_keywords;
}

std::optional<GlobalRouteResult> GlobalRoutingCache::explicit_name(
    const std::string& input, const RoutingSnapshot& snap,
    const std::vector<GroupRoutingProfile>& profiles) const {
    const auto words = words_of(normalize_routing_text(input));
    const std::set<std::string> said(words.begin(), words.end());
    for (const auto& p : profiles)
        for (const auto& id : p.agent_scope) {
            if (!all_words_said(snap.agent_name_words, id, said)) continue;
            GlobalRouteResult r;
            r.group_id = p.group_id;
            r.agent_id = id;
            r.group_score = 1.0;
            r.agent_score = 1.0;
            r.confidence = "high";
            return r;
        }
    for (const auto& p : profiles) {
        if (!all_words_said(snap.group_name_words, p.group_id, said)) continue;
        GlobalRouteResult r = route_within_group(input, p, snap.agent_keywords);
        r.group_score = 1.0;
        r.confidence = "high";
        return r;
    }
    return std::nullopt;
}

std::optional<std::string> GlobalRoutingCache::tiebreak(const std::string& input,
                                                        const std::vector<CombinedRoute>& ranked,
                                                        const RoutingSnapshot& snap) const {
    std::vector<TiebreakCandidate> candidates;
    std::set<std::string> seen;
    for (const auto& t : ranked) {
        if (candidates.size() >= TIEBREAK_MAX_CANDIDATES) break;
        if (!seen.insert(t.agent_id).second) continue;
        TiebreakCandidate c;
        c.id = t.agent_id;
        if (auto it = snap.agent_names.find(t.agent_id); it != snap.agent_names.end()) c.name = it->second;
        if (auto it = snap.agent_descriptions.find(t.agent_id); it != snap.agent_descriptions.end())
            c.description = it->second;
        candidates.push_back(std::move(c));
    }
    if (candidates.size() < 2)
        return candidates.empty() ? std::nullopt : std::optional<std::string>(candidates.front().id);
    RoutingTiebreakFn fn;
    {
        std::lock_guard lock(mutex_);
        fn = sources_.tiebreak;
    }
    if (fn) return fn(input, candidates);
    return tiebreak_with_llm(input, candidates);
}

GlobalRouteResult GlobalRoutingCache::route(const std::string& user_input,
                                            const std::vector<std::string>& router_scope) {
    const std::string input = strip_routing_context(user_input);
    auto snap = current();
    std::vector<GroupRoutingProfile> profiles;
    for (const auto& p : snap->profiles)
        if (router_scope.empty() ||
            std::find(router_scope.begin(), router_scope.end(), p.group_id) != router_scope.end())
            profiles.push_back(p);

    if (auto named = explicit_name(input, *snap, profiles)) return *named;

    EmbeddingRouter* embeddings = nullptr;
    EmbedFn embed;
    {
        std::lock_guard lock(mutex_);
        embeddings = sources_.embeddings;
        embed = sources_.embed;
    }
    if (!embed) embed = [](const std::string& t) { return call_mistral_embed(t); };

    std::optional<std::string> group;
    std::optional<std::string> agent;
    if (!profiles.empty() && embeddings) {
        try {
            const std::optional<Embedding> once = embed(input);
            EmbedFn reuse = [&](const std::string& t) -> std::optional<Embedding> {
                if (once && t == input) return once;
                return embed(t);
            };
            std::vector<std::string> group_ids;
            for (const auto& p : profiles) group_ids.push_back(p.group_id);
            group = embeddings->route_group(input, group_ids, reuse, MIN_SCORE, GROUP_AMBIGUITY_GAP);
            if (!group) {
                std::vector<std::pair<std::string, std::vector<std::string>>> g2a;
                for (const auto& p : profiles) g2a.emplace_back(p.group_id, p.agent_scope);
                const auto ranked =
                    embeddings->route_combined_ranked(input, g2a, reuse, MIN_SCORE, 3.0, GROUP_AMBIGUITY_GAP, 5);
                if (!ranked.empty()) {
                    const CombinedRoute& best = ranked.front();
                    double lead = 1.0;
                    for (std::size_t i = 1; i < ranked.size(); ++i)
                        if (ranked[i].agent_id != best.agent_id) {
                            lead = best.score - ranked[i].score;
                            break;
                        }
                    const CombinedRoute* pick = &best;
                    if (lead < THIN_COMBINED_GAP) {
                        if (auto chosen = tiebreak(input, ranked, *snap))
                            for (const auto& t : ranked)
                                if (t.agent_id == *chosen) {
                                    pick = &t;
                                    break;
                                }
                    }
                    group = pick->group_id;
                    agent = pick->agent_id;
                    logger()->debug("Combined embedding: group={} agent={} gap={:.3f}", *group, *agent, lead);
                }
            }
        } catch (const std::exception& e) {
            logger()->debug("Embedding routing failed, using keywords: {}", e.what());
        }
    }

    if (!group && !profiles.empty()) {
        GlobalRouteResult kw = global_route(input, profiles, snap->agent_keywords);
        if (kw.group_id) return kw;
    }
    if (group) {
        for (const auto& p : profiles) {
            if (p.group_id != *group) continue;
            if (agent) {
                GlobalRouteResult r;
                r.group_id = group;
                r.agent_id = agent;
                r.group_score = 1.0;
                r.agent_score = 1.0;
                r.confidence = "medium";
                return r;
            }
            GlobalRouteResult r = route_within_group(input, p, snap->agent_keywords);
            r.group_score = 1.0;
            r.confidence = "high";
            return r;
        }
    }
    for (const auto& p : profiles) {
        if (!p.connector_keywords.empty()) continue;
        GlobalRouteResult r = route_within_group(input, p, snap->agent_keywords);
        r.confidence = "low";
        return r;
    }
    return GlobalRouteResult{};
}

GlobalRoutingCache& get_global_routing_cache() {
    static GlobalRoutingCache cache([] {
        GlobalRoutingSources s;
        s.agents = [] { return get_agent_manager().list_agents(); };
        s.agent_list = [] { return get_agent_manager().shared_agents(); };
        s.connectors = [] { return get_mcp_registry().list_all(); };
        s.embeddings = &get_embedding_router();
        return s;
    }());
    return cache;
}

}  // namespace orbelo
