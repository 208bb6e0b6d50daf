/*
 * Picks a group, and an agent inside it, for a user's request. build() turns the agent store and
 * the connector list into an immutable snapshot, publish() swaps it in, and current() hands out a
 * shared pointer, so a route keeps one consistent view even if a rebuild happens meanwhile.
 * route() goes from strongest evidence to weakest: a name said outright, embeddings, keywords,
 * then a low-confidence default. mutex_ guards the sources, the snapshot pointer and the valid
 * flag and is held only briefly; rebuild_mutex_ lets one build run at a time and is taken before
 * mutex_.
 */
#include "agents/routing/global_router.hpp"

#include <algorithm>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agents/store/agent_manager.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "connectors/mcp_config.hpp"
#include "connectors/mcp_registry.hpp"

namespace orbelo {
namespace {

auto logger() { return get_logger("routing"); }

// Words of a normalised text, appended to `out`; hyphens, apostrophes and punctuation separate
// words.
void add_words(std::string_view text, std::vector<std::string>& out) {
    // npos means "not inside a word". The loop runs one position past the end and reads a made-up
    // space there, which closes a word that ends the text: "crm-42" gives "crm" at i = 3 and "42"
    // at i = 6.
    std::size_t start = std::string_view::npos;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        const auto u = i < text.size() ? static_cast<unsigned char>(text[i]) : ' ';
        // Bytes from 0x80 up are parts of multi-byte UTF-8 characters and count as word
        // characters, so a non-ASCII letter does not cut a word in two.
        const bool separator =
            u < 0x80 && !((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'));
        if (!separator && start == std::string_view::npos) start = i;
        if (separator && start != std::string_view::npos) {
            out.emplace_back(text.substr(start, i - start));
            start = std::string_view::npos;
        }
    }
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    add_words(text, out);
    return out;
}

using Span = RoutingSnapshot::Span;

// Appends the words of a name that can be said outright to `words`; none for names under 3
// characters.
Span add_name_words(const std::string& name, std::vector<std::string>& words) {
    // A span stores a position and a count rather than pointers, because `words` keeps growing and
    // may move its strings.
    Span span{static_cast<std::uint32_t>(words.size()), 0};
    // Count 0 marks a name that cannot be said; the same comes out of a longer name made of
    // separators alone.
    if (utf8_length(trim(name)) < 3) return span;
    add_words(normalize_routing_text(name), words);
    span.count = static_cast<std::uint32_t>(words.size() - span.at);
    return span;
}

// Order and distance do not matter: a name with the words "suivi" and "client" matches any request
// holding both. An empty span has to be refused first, since the loop would otherwise accept it
// for every request.
bool all_words_said(const std::vector<std::string>& words, Span span, const std::set<std::string>& said) {
    if (span.count == 0) return false;
    for (std::uint32_t k = span.at; k < span.at + span.count; ++k)
        if (!said.count(words[k])) return false;
    return true;
}

// The lookup refers to `snap` without owning it, so it may be used only while the caller holds the
// snapshot.
AgentKeywordLookup keywords_in(const RoutingSnapshot& snap) {
    return [&snap](const std::string& id) { return snap.keywords(id); };
}

// Agents that can be a routing target. A group's scope may list other ids, but those are not found
// in the snapshot and drop out of its profile.
bool counted(const Agent& a) { return !a.is_orchestrator && !a.archived; }

// A group's embedding text reads at most this many member descriptions.
constexpr std::size_t GROUP_TEXT_CHILDREN = 4;

}  // namespace

GlobalRoutingCache::GlobalRoutingCache(GlobalRoutingSources sources) : sources_(std::move(sources)) {}

// Only marks the snapshot stale; building is left to current() or rebuild(). Routes already under
// way keep the snapshot they hold.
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

// The map's keys are views into the ids of the snapshot's own agents, so the returned pointer is
// good only as long as the snapshot. Null for an unknown id, a group or an archived agent.
const RoutingSnapshot::CountedAgent* RoutingSnapshot::find(std::string_view id) const {
    auto it = counted.find(id);
    return it == counted.end() ? nullptr : &it->second;
}

// Null covers two cases: the agent is not counted, or it has no keywords.
const std::vector<std::string>* RoutingSnapshot::keywords(const std::string& id) const {
    const CountedAgent* a = find(id);
    return a ? a->keywords : nullptr;
}

std::shared_ptr<RoutingSnapshot> GlobalRoutingCache::build() const {
    GlobalRoutingSources src;
    {
        // The sources are copied so that the slow part, reading the store and computing
        // embeddings, runs without mutex_ and does not hold up readers.
        std::lock_guard lock(mutex_);
        src = sources_;
    }
    auto snap = std::make_shared<RoutingSnapshot>();
    // Taken before the work starts and copied to a failed snapshot, so the retry pause runs from
    // the start of the attempt.
    snap->built_at = std::chrono::steady_clock::now();
    try {
        std::map<std::string, std::string> mcp_descriptions;
        std::map<std::string, std::vector<std::string>> mcp_categories;
        if (src.connectors)
            for (const auto& c : src.connectors()) {
                // Empty values are not stored, so an id found in these maps has real text or
                // categories.
                if (!c.description.empty()) mcp_descriptions[c.id] = c.description;
                if (!c.categories.empty()) mcp_categories[c.id] = c.categories;
            }
        if (src.agent_list) snap->agents = src.agent_list();
        // Used when there is no shared list or it came back null. With no agent source at all the
        // list is empty, which gives a snapshot without profiles rather than a failure.
        if (!snap->agents) snap->agents = share_agent_list(src.agents ? src.agents() : std::vector<Agent>{});
        const std::vector<const Agent*>& all = *snap->agents;
        // One pass over the agents: each group then looks its scope up by id.
        std::vector<const Agent*> groups;
        snap->counted.reserve(all.size());
        snap->words.reserve(2 * all.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Agent& a = *all[i];
            // Archived groups are never routed to, so they get no profile.
            if (a.is_orchestrator && a.orchestrator_mode != "global" && !a.archived && !a.orchestrator_scope.empty())
                groups.push_back(&a);
            if (!counted(a)) continue;
            // With a repeated id, the position stays that of the first agent, while each field
            // below is taken from the last agent that has a non-empty value for it.
            auto [it, fresh] = snap->counted.try_emplace(std::string_view(a.id));
            RoutingSnapshot::CountedAgent& c = it->second;
            if (fresh) c.first_at = i;
            if (!a.routing_keywords.empty()) c.keywords = &a.routing_keywords;
            if (!a.name.empty()) c.name = &a.name;
            if (!a.description.empty()) c.description = &a.description;
            if (const Span w = add_name_words(a.name, snap->words); w.count) c.name_words = w;
        }
        snap->profiles.reserve(groups.size());
        snap->group_inputs.reserve(groups.size());
        snap->group_name_words.reserve(groups.size());
        std::vector<std::size_t> members;
        std::vector<const std::vector<std::string>*> keywords;
        std::vector<std::string_view> connector_ids;
        for (const Agent* group : groups) {
            const Agent& g = *group;
            // The scope's counted members, visited in store order (a repeated id once).
            members.clear();
            // Ids become store positions so that they can be sorted: a scope of c, a, c with a at
            // 0 and c at 2 gives 2, 0, 2 and ends as 0, 2. Sorting must come first because
            // unique() removes only neighbours.
            for (const auto& id : g.orchestrator_scope)
                if (const auto* c = snap->find(id)) members.push_back(c->first_at);
            std::sort(members.begin(), members.end());
            members.erase(std::unique(members.begin(), members.end()), members.end());
            std::vector<std::string> scope;
            scope.reserve(members.size());
            keywords.clear();
            connector_ids.clear();
            GroupProfileFields fields;
            for (const std::size_t i : members) {
                const Agent& a = *all[i];
                scope.push_back(a.id);
                // Pushed even when empty, so keywords[k] belongs to scope[k].
                keywords.push_back(&a.routing_keywords);
                // Views into the agents' own strings; they are copied only once duplicates are
                // gone.
                connector_ids.insert(connector_ids.end(), a.mcps.begin(), a.mcps.end());
                // The limit counts non-empty descriptions, so members without one do not use up a
                // place.
                if (!a.description.empty() && fields.child_descriptions.size() < GROUP_TEXT_CHILDREN)
                    fields.child_descriptions.push_back(a.description);
            }
            // A set in sorted order, so the group's profile text (and its vector) stays put.
            std::sort(connector_ids.begin(), connector_ids.end());
            connector_ids.erase(std::unique(connector_ids.begin(), connector_ids.end()), connector_ids.end());
            fields.mcp_ids.assign(connector_ids.begin(), connector_ids.end());
            // A group whose scope has no counted member still gets a profile, with an empty scope,
            // and can be matched by its own name.
            snap->profiles.push_back(group_routing_profile_of(g.id, std::move(scope), keywords, fields.mcp_ids,
                                                              mcp_descriptions, g.write_mode, g.blocked_tools,
                                                              mcp_categories, g.name));
            if (const Span w = add_name_words(g.name, snap->words); w.count)
                snap->group_name_words[std::string_view(g.id)] = w;
            fields.name = g.name;
            fields.description = g.description;
            // Only this group's connectors go into its fields, so a change to an unrelated
            // connector leaves them as they were.
            for (const auto& id : fields.mcp_ids) {
                if (auto it = mcp_descriptions.find(id); it != mcp_descriptions.end())
                    fields.mcp_descriptions[id] = it->second;
                if (auto it = mcp_categories.find(id); it != mcp_categories.end())
                    fields.mcp_categories[id] = it->second;
            }
            snap->group_inputs.emplace_back(g.id, std::move(fields));
        }
        logger()->info("Global routing cache rebuilt: {} profiles (0 fallback)", snap->profiles.size());
    } catch (const std::exception& e) {
        logger()->warn("Failed to rebuild global routing cache: {}", e.what());
        // Whatever was built before the error is dropped: an empty snapshot is published instead
        // of a partial one, and its flag lets current() try again later.
        auto failed = std::make_shared<RoutingSnapshot>();
        failed->failed = true;
        failed->built_at = snap->built_at;
        return failed;
    }
    // Kept apart from the block above because embeddings are optional: an error here is logged and
    // the finished snapshot is still used.
    if (src.embeddings) {
        try {
            // The stale groups in one pass (one request when the service is called).
            if (const int done = src.embeddings->backfill_groups(snap->group_inputs, src.embed); done > 0)
                logger()->info("Backfilled {} group embedding(s)", done);
        } catch (const std::exception& e) {
            logger()->debug("Group embedding backfill skipped: {}", e.what());
        }
    }
    return snap;
}

// Builds even when the snapshot is still valid, after waiting for any build in progress.
void GlobalRoutingCache::rebuild() {
    std::lock_guard one(rebuild_mutex_);
    publish(build());
}

void GlobalRoutingCache::publish(std::shared_ptr<const RoutingSnapshot> snap) {
    // The old snapshot is freed after the lock, so routes do not wait on it.
    std::shared_ptr<const RoutingSnapshot> old;
    // The lock must stay declared after `old`: locals are destroyed in reverse order, so the mutex
    // is released before the old snapshot is freed.
    std::lock_guard lock(mutex_);
    old = std::exchange(snapshot_, std::move(snap));
    valid_ = true;
}

std::shared_ptr<const RoutingSnapshot> GlobalRoutingCache::current() {
    // Takes mutex_ itself, so it must be called without that lock held.
    auto fresh = [this] {
        std::lock_guard lock(mutex_);
        if (!valid_ || !snapshot_) return false;
        // A failed rebuild is tried again after a pause instead of waiting for a store change.
        if (snapshot_->failed && std::chrono::steady_clock::now() - snapshot_->built_at >= sources_.retry_delay)
            return false;
        return true;
    };
    if (!fresh()) {
        std::lock_guard one(rebuild_mutex_);
        // Checked again because another thread may have finished a build during the wait for
        // rebuild_mutex_; otherwise each waiting thread would repeat the whole work.
        if (!fresh()) publish(build());
    }
    std::lock_guard lock(mutex_);
    return snapshot_;
}

std::vector<GroupRoutingProfile> GlobalRoutingCache::profiles() { return current()->profiles; }

std::map<std::string, std::vector<std::string>> GlobalRoutingCache::agent_keywords() {
    const auto snap = current();
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [id, a] : snap->counted)
        if (a.keywords) out.emplace(std::string(id), *a.keywords);
    return out;
}

// Agents are tried before groups, so an agent's name wins over a group's when the request holds
// both; among several matches the first in profile order, then scope order, wins. `profiles` is
// already limited to the router's scope, so names outside it are ignored.
std::optional<GlobalRouteResult> GlobalRoutingCache::explicit_name(
    const std::string& input, const RoutingSnapshot& snap, const std::vector<GroupRoutingProfile>& profiles) const {
    const auto words = words_of(normalize_routing_text(input));
    const std::set<std::string> said(words.begin(), words.end());
    for (const auto& p : profiles)
        for (const auto& id : p.agent_scope) {
            const auto* a = snap.find(id);
            if (!a || !all_words_said(snap.words, a->name_words, said)) continue;
            GlobalRouteResult r;
            r.group_id = p.group_id;
            r.agent_id = id;
            r.group_score = 1.0;
            r.agent_score = 1.0;
            r.confidence = "high";
            return r;
        }
    for (const auto& p : profiles) {
        const auto w = snap.group_name_words.find(p.group_id);
        if (w == snap.group_name_words.end() || !all_words_said(snap.words, w->second, said)) continue;
        // The name settles only the group; the agent is still chosen among its members by
        // keywords, and its agent score is kept.
        GlobalRouteResult r = route_within_group(input, p, keywords_in(snap));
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
        // An agent in several groups can be ranked more than once; only its best-placed row
        // becomes a candidate.
        if (!seen.insert(t.agent_id).second) continue;
        TiebreakCandidate c;
        c.id = t.agent_id;
        if (const auto* a = snap.find(t.agent_id)) {
            if (a->name) c.name = *a->name;
            if (a->description) c.description = *a->description;
        }
        candidates.push_back(std::move(c));
    }
    // With fewer than two distinct agents there is nothing to decide, so no model is asked.
    if (candidates.size() < 2)
        return candidates.empty() ? std::nullopt : std::optional<std::string>(candidates.front().id);
    RoutingTiebreakFn fn;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and called after it, so a slow answer does not block other routes.
        fn = sources_.tiebreak;
    }
    if (fn) return fn(input, candidates);
    return tiebreak_with_llm(input, candidates);
}

GlobalRouteResult GlobalRoutingCache::route(const std::string& user_input,
                                            const std::vector<std::string>& router_scope) {
    const std::string input = strip_routing_context(user_input);
    // Held until the function returns, since the keyword lookups below refer to it.
    auto snap = current();
    // An empty router scope allows every group. Snapshot order is kept, and it decides which group
    // wins wherever the first match is taken.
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
            // The request is embedded once and reused by both embedding steps. If that gave
            // nothing, `reuse` calls the service again when asked.
            const std::optional<Embedding> once = embed(input);
            EmbedFn reuse = [&](const std::string& t) -> std::optional<Embedding> {
                if (once && t == input) return once;
                return embed(t);
            };
            std::vector<std::string> group_ids;
            for (const auto& p : profiles) group_ids.push_back(p.group_id);
            group = embeddings->route_group(input, group_ids, reuse, MIN_SCORE, GROUP_AMBIGUITY_GAP);
            // No single group stood out, so groups and agents are ranked together and the best
            // pair settles both.
            if (!group) {
                std::vector<std::pair<std::string, std::vector<std::string>>> g2a;
                for (const auto& p : profiles) g2a.emplace_back(p.group_id, p.agent_scope);
                const auto ranked =
                    embeddings->route_combined_ranked(input, g2a, reuse, MIN_SCORE, 3.0, GROUP_AMBIGUITY_GAP, 5);
                if (!ranked.empty()) {
                    const CombinedRoute& best = ranked.front();
                    // Lead of the best row over the first row of a different agent; the same agent
                    // in another group is no rival. With A 0.80, A 0.79, B 0.78 the lead is 0.02.
                    // It stays 1.0 when no other agent is ranked.
                    double lead = 1.0;
                    for (std::size_t i = 1; i < ranked.size(); ++i)
                        if (ranked[i].agent_id != best.agent_id) {
                            lead = best.score - ranked[i].score;
                            break;
                        }
                    const CombinedRoute* pick = &best;
                    if (lead < THIN_COMBINED_GAP) {
                        // No answer, or an id that is not in the ranking, leaves the best row in
                        // place. Otherwise the chosen agent's highest row is taken, which also
                        // fixes its group.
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
            // `group` is still unset after an error in the embedding calls, so the keyword step
            // below takes over.
            logger()->debug("Embedding routing failed, using keywords: {}", e.what());
        }
    }

    if (!group && !profiles.empty()) {
        GlobalRouteResult kw = global_route(input, profiles, keywords_in(*snap));
        // A keyword result without a group is not returned, so the low-confidence default still
        // gets its turn.
        if (kw.group_id) return kw;
    }
    if (group) {
        for (const auto& p : profiles) {
            if (p.group_id != *group) continue;
            if (agent) {
                GlobalRouteResult r;
                // The combined ranking already settled both; the fixed scores mark a decision and
                // are not the similarity values.
                r.group_id = group;
                r.agent_id = agent;
                r.group_score = 1.0;
                r.agent_score = 1.0;
                r.confidence = "medium";
                return r;
            }
            GlobalRouteResult r = route_within_group(input, p, keywords_in(*snap));
            r.group_score = 1.0;
            r.confidence = "high";
            return r;
        }
    }
    for (const auto& p : profiles) {
        // Last resort: the first group not tied to connector keywords takes the request, with low
        // confidence.
        if (!p.connector_keywords.empty()) continue;
        GlobalRouteResult r = route_within_group(input, p, keywords_in(*snap));
        r.confidence = "low";
        return r;
    }
    // Reached when no profile qualifies, as with a failed snapshot or a router scope that matches
    // no group.
    return GlobalRouteResult{};
}

GlobalRoutingCache& get_global_routing_cache() {
    // Built once, on first use, even with several threads calling. The lambdas read the store and
    // the registry at each build, not here. `embed` and `tiebreak` are left at their defaults;
    // when they are empty, route() and tiebreak() use the built-in calls.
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
