// Reconciliation of library duplicates: copies of one library agent, legacy leaves bearing a
// template's name, and duplicate groups. Only library-sourced copies, or copies whose prompts
// are equal, are merged; a user's own agent that merely shares a name is left alone (the scan
// reports it as a weak duplicate).
#include <algorithm>
#include <map>
#include <set>

#include "agents/store/agent_manager.hpp"
#include "agents/library/library.hpp"
#include "agents/store/migrations.hpp"
#include "base/log.hpp"

namespace orbelo {

namespace {

std::shared_ptr<spdlog::logger> log() { return get_logger("agents"); }

bool contains(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

bool is_linked_library(const Agent& a) { return !a.archived && a.source == "library" && !a.library_id.empty(); }

// Fields compared when identical copies are collapsed; two agents count as equal when the values
// of these fields agree. The id, the hotkey and the favourite mark are left out, so copies that
// differ in those can still collapse into one. Adding a field here makes the collapse stricter.
const std::vector<std::string>& signature_fields() {
    static const std::vector<std::string> f = {"system_prompt",
                                               "name",
                                               "description",
                                               "output_mode",
                                               "mcps",
                                               "capture_selection",
                                               "capture_screenshot",
                                               "capture_window",
                                               "is_chain",
                                               "is_orchestrator",
                                               "orchestrator_mode",
                                               "orchestrator_scope",
                                               "write_mode",
                                               "max_writes",
                                               "llm_tier",
                                               "requires_voice",
                                               "web_search_enabled",
                                               "allowed_tools",
                                               "blocked_tools",
                                               "category",
                                               "required_categories",
                                               "max_retries",
                                               "memory_enabled",
                                               "routing_keywords"};
    return f;
}

std::string signature(const Agent& a) {
    const Json d = a.to_dict();
    Json sig = Json::array();
    // The values go in by position, without their names. A field that to_dict does not give is
    // entered as null, so the later ones keep their place.
    for (const auto& k : signature_fields()) sig.push_back(d.contains(k) ? d[k] : Json());
    return canonical_json(sig);
}

// What a display name stands for in the library: `kind` is "agent" for an entry of `library` and
// "group" for one of `packages`.
struct IndexEntry {
    std::string library_id, kind;
    Json definition;
    int version = 1;
};

// Maps the strict form of each library name to its entry. Library agents go in first and the
// groups are added with emplace, so when an agent and a group share a strict name the agent keeps
// it. Phase B then treats the name as a leaf's, and phase C finds no group under it.
std::map<std::string, IndexEntry> name_index(const Json& data) {
    std::map<std::string, IndexEntry> index;
    if (auto lib = data.find("library"); lib != data.end() && lib->is_object())
        for (auto it = lib->begin(); it != lib->end(); ++it) {
            if (!it.value().is_object()) continue;
            const std::string name = json_string(it.value(), "name");
            if (name.empty()) continue;
            // Plain assignment: of two library entries with the same strict name, the one iterated
            // later stays.
            index[strict_name(name)] = {it.key(), "agent", it.value(),
                                        static_cast<int>(json_int(it.value(), "version", 1))};
        }
    if (auto packs = data.find("packages"); packs != data.end() && packs->is_object())
        for (auto p = packs->begin(); p != packs->end(); ++p) {
            const Json& pack = p.value();
            if (!pack.is_object()) continue;
            // Groups and the orchestrator take the version of their pack; a version inside their
            // own definition is not read.
            const int version = static_cast<int>(json_int(pack, "version", 1));
            std::vector<Json> defs;
            if (auto g = pack.find("groups"); g != pack.end() && g->is_array())
                for (const auto& d : *g) defs.push_back(d);
            if (auto o = pack.find("orchestrator"); o != pack.end()) defs.push_back(*o);
            for (const auto& d : defs) {
                if (!d.is_object()) continue;
                const std::string name = json_string(d, "name"), id = json_string(d, "id");
                if (name.empty() || id.empty()) continue;
                index.emplace(strict_name(name), IndexEntry{id, "group", d, version});
            }
        }
    return index;
}

// Hotkey, connectors and (for groups) scope of `from` go to `to` where `to` lacks them.
void absorb(Agent& to, const Agent& from) {
    if (to.hotkey.empty() && !from.hotkey.empty()) to.hotkey = from.hotkey;
    // Connectors are taken as a whole or not at all: a winner with [a] facing a loser with [a, b]
    // keeps [a]. The scope below is a union instead, the winner's order first. It may hold ids
    // that are about to disappear; remove_with_remap filters them out.
    if (to.mcps.empty() && !from.mcps.empty()) to.mcps = from.mcps;
    if (to.is_orchestrator)
        for (const auto& id : from.orchestrator_scope)
            if (!contains(to.orchestrator_scope, id)) to.orchestrator_scope.push_back(id);
}

// Takes the agents at the indices `losers` out of the list and repairs what refers to them: group
// scopes, embeddings and the routing cache. `remap` tells which id replaces a removed one. The
// backup comes first, before the list is replaced.
void remove_with_remap(AgentManager& store, std::vector<Agent>& agents, const std::set<size_t>& losers,
                       const std::map<std::string, std::string>& remap, const std::string& reason) {
    if (losers.empty()) return;
    store.make_safety_backup(reason);
    std::vector<Agent> survivors;
    std::set<std::string> surviving_ids;
    // The surviving ids are gathered completely before scopes are rewritten, because a scope may
    // name an agent further down the list.
    for (size_t i = 0; i < agents.size(); ++i)
        if (!losers.count(i)) {
            surviving_ids.insert(agents[i].id);
            survivors.push_back(agents[i]);
        }
    for (auto& s : survivors) {
        std::vector<std::string> scope;
        for (const auto& id : s.orchestrator_scope) {
            auto it = remap.find(id);
            const std::string mapped = it != remap.end() ? it->second : id;
            // Drops a group's reference to itself, ids without a surviving agent, and repeats.
            // With b remapped to a and c gone, the scope [a, b, c] becomes [a]: b turns into a
            // second a, and c has no survivor.
            if (mapped == s.id || !surviving_ids.count(mapped) || contains(scope, mapped)) continue;
            scope.push_back(mapped);
        }
        s.orchestrator_scope = std::move(scope);
    }
    auto routing = store.routing_hooks();
    std::size_t stale_embeddings = 0;
    std::string embedding_error;
    // Embeddings are addressed by agent id, and copies may share an id. When a survivor bears the
    // same id as a loser, the embedding is still needed and stays.
    for (size_t i : losers)
        if (!surviving_ids.count(agents[i].id)) {
            try {
                routing->remove_embedding(agents[i].id);
            } catch (...) {
                // One failed embedding does not stop the removal of the others or of the agents.
                // The log gets a single line with the count and the last error.
                ++stale_embeddings;
                embedding_error = agents[i].id + ": " + current_exception_text();
            }
        }
    if (stale_embeddings)
        log()->warn("Dédup: {} embedding(s) de doublons supprimés restent en place (dernier {})", stale_embeddings,
                    embedding_error);
    // The list is replaced after the embedding loop, which still reads the losers by their old
    // indices.
    agents = std::move(survivors);
    try {
        routing->invalidate_routing_cache();
    } catch (...) {
        log()->warn("Dédup: cache de routage non invalidé: {}", current_exception_text());
    }
}

// One reconciliation's state: the agents to drop, where their ids now point, whether a legacy agent was adopted.
struct Reconciliation {
    // The store's own list, changed in place. The phases neither insert nor erase, so the indices
    // gathered in `losers` stay valid until remove_with_remap runs at the end.
    std::vector<Agent>& agents;
    const Json& data;
    const std::set<std::string>& removed;
    const std::map<std::string, IndexEntry> index;
    std::set<size_t> losers;
    std::map<std::string, std::string> remap;
    bool adopted = false;
};

void reconcile_mark(Reconciliation& rec, size_t loser, const Agent& winner) {
    // The first mark stands: an agent already dropped is not pointed at a second winner. Copies
    // with the winner's id need no remap entry, since references to that id still hold.
    if (!rec.losers.insert(loser).second) return;
    if (rec.agents[loser].id != winner.id) rec.remap[rec.agents[loser].id] = winner.id;
}

// The copies of one library agent competing to stay: the customised one, copies that agree on
// their customisation, or all; nothing when customisations diverge.
std::optional<std::vector<size_t>> reconcile_competitors(const Reconciliation& rec, const std::string& lid,
                                                         const std::vector<size_t>& members) {
    std::vector<size_t> custom;
    for (size_t i : members)
        if (is_agent_customized(rec.agents[i])) custom.push_back(i);
    // A single customised copy competes alone, so the user's edit wins even when an untouched copy
    // is the favourite or holds the hotkey.
    if (custom.size() == 1) return custom;
    if (custom.size() >= 2) {
        std::set<std::string> hashes;
        // Customised copies are compared by prompt hash alone. Two with the same prompt both
        // compete; two with different prompts make phase A leave this library id as it is,
        // untouched copies included.
        for (size_t i : custom) hashes.insert(compute_prompt_hash(rec.agents[i].system_prompt));
        if (hashes.size() > 1) {
            log()->warn("reconcile: {} customisations divergentes pour library_id={} → conservées", custom.size(), lid);
            return std::nullopt;
        }
        return custom;
    }
    return members;
}

// Phase A: copies of one library agent.
void reconcile_library_copies(Reconciliation& rec) {
    std::vector<Agent>& agents = rec.agents;
    // Library ids in order of first appearance, so the groups are handled in list order and not in
    // the sorted order of the map.
    std::vector<std::string> order;
    std::map<std::string, std::vector<size_t>> by_lid;
    for (size_t i = 0; i < agents.size(); ++i)
        if (is_linked_library(agents[i])) {
            if (!by_lid.count(agents[i].library_id)) order.push_back(agents[i].library_id);
            by_lid[agents[i].library_id].push_back(i);
        }
    for (const auto& lid : order) {
        const auto& members = by_lid[lid];
        if (members.size() < 2) continue;
        auto chosen = reconcile_competitors(rec, lid, members);
        if (!chosen) continue;
        std::vector<size_t> competitors = std::move(*chosen);
        auto t = find_library_template(lid, rec.data);
        // How many of four fields equal the template's, from 0 to 4. Without a template it is 0
        // for everyone, and the choice falls through to the id.
        auto proximity = [&](const Agent& a) {
            if (!t) return 0;
            int p = 0;
            p += a.system_prompt == json_string(t->definition, "system_prompt");
            p += a.name == json_string(t->definition, "name");
            p += a.description == json_string(t->definition, "description");
            p += a.output_mode == json_string(t->definition, "output_mode");
            return p;
        };
        // Criteria in falling weight: favourite, hotkey, connectors, closeness to the template,
        // smaller id. A copy with a hotkey and closeness 1 therefore beats one without hotkey and
        // closeness 4, if neither is a favourite. The winner is settled before absorb changes any
        // field these criteria read.
        std::stable_sort(competitors.begin(), competitors.end(), [&](size_t x, size_t y) {
            const Agent &a = agents[x], &b = agents[y];
            if (a.favorite != b.favorite) return a.favorite;
            if (a.hotkey.empty() != b.hotkey.empty()) return !a.hotkey.empty();
            if (a.mcps.empty() != b.mcps.empty()) return !a.mcps.empty();
            if (proximity(a) != proximity(b)) return proximity(a) > proximity(b);
            return a.id < b.id;
        });
        const size_t w = competitors.front();
        // Runs over the members and not just the competitors: copies that were kept out of the
        // contest also hand over their hotkey and connectors, and are dropped.
        for (size_t i : members) {
            if (i == w) continue;
            absorb(agents[w], agents[i]);
            reconcile_mark(rec, i, agents[w]);
        }
    }
}

// Phase B: legacy leaves bearing a template's name.
void reconcile_legacy_leaves(Reconciliation& rec) {
    std::vector<Agent>& agents = rec.agents;
    for (size_t i = 0; i < agents.size(); ++i) {
        Agent& a = agents[i];
        if (rec.losers.count(i) || !a.library_id.empty() || a.archived || a.is_orchestrator ||
            (a.source != "library" && a.source != "user"))
            continue;
        auto it = rec.index.find(strict_name(a.name));
        // A library id in the removed set is passed over, so a leaf that happens to bear its name
        // is neither adopted nor merged.
        if (it == rec.index.end() || it->second.kind == "group" || rec.removed.count(it->second.library_id)) continue;
        std::optional<size_t> twin;
        // The first linked copy in list order is the twin. A leaf adopted earlier in this same
        // loop counts too: of two library leaves without id that bear one template's name, the
        // first is adopted and the second merges into it.
        for (size_t j = 0; j < agents.size(); ++j)
            if (j != i && !rec.losers.count(j) && is_linked_library(agents[j]) &&
                agents[j].library_id == it->second.library_id) {
                twin = j;
                break;
            }
        if (twin) {
            // A user's own agent is only merged into its twin when the prompts agree.
            if (a.source == "user" &&
                compute_prompt_hash(a.system_prompt) != compute_prompt_hash(agents[*twin].system_prompt))
                continue;
            if (agents[*twin].hotkey.empty()) agents[*twin].hotkey = a.hotkey;
            if (agents[*twin].mcps.empty()) agents[*twin].mcps = a.mcps;
            reconcile_mark(rec, i, agents[*twin]);
        } else if (a.source == "library") {
            // Adoption is for library-sourced leaves; a user's agent without a twin stays as it
            // is. The stored hash is that of the template's prompt, not of the agent's, so a
            // prompt that was edited still differs from its recorded hash afterwards.
            a.library_id = it->second.library_id;
            a.library_version = it->second.version;
            a.library_prompt_hash = compute_prompt_hash(json_string(it->second.definition, "system_prompt"));
            rec.adopted = true;
        }
    }
}

// Phase C: duplicate groups.
void reconcile_duplicate_groups(Reconciliation& rec) {
    std::vector<Agent>& agents = rec.agents;
    std::vector<std::string> border;
    std::map<std::string, std::vector<size_t>> buckets;
    for (size_t i = 0; i < agents.size(); ++i) {
        const Agent& a = agents[i];
        if (rec.losers.count(i) || a.archived || !a.is_orchestrator ||
            (a.orchestrator_mode != "router" && a.orchestrator_mode != "multi"))
            continue;
        // Groups are bucketed by library id, or by the id their name has in the index when they
        // carry none. A group without id thus meets the linked copy of the same packaged group.
        std::string key = a.library_id;
        if (key.empty()) {
            auto it = rec.index.find(strict_name(a.name));
            if (it != rec.index.end() && it->second.kind == "group") key = it->second.library_id;
        }
        if (key.empty()) continue;
        if (!buckets.count(key)) border.push_back(key);
        buckets[key].push_back(i);
    }
    for (const auto& key : border) {
        auto members = buckets[key];
        if (members.size() < 2) continue;
        std::vector<size_t> library_members;
        for (size_t i : members)
            if (agents[i].source == "library") library_members.push_back(i);
        // The winner must come from the library; a bucket holding just the user's groups is left
        // alone.
        if (library_members.empty()) continue;
        // Groups of the user are merged only when their prompt is the library one's.
        std::stable_sort(library_members.begin(), library_members.end(), [&](size_t x, size_t y) {
            // Hotkey first, then connectors, then the larger scope, then the smaller id.
            const Agent &a = agents[x], &b = agents[y];
            if (a.hotkey.empty() != b.hotkey.empty()) return !a.hotkey.empty();
            if (a.mcps.empty() != b.mcps.empty()) return !a.mcps.empty();
            if (a.orchestrator_scope.size() != b.orchestrator_scope.size())
                return a.orchestrator_scope.size() > b.orchestrator_scope.size();
            return a.id < b.id;
        });
        const size_t w = library_members.front();
        for (size_t i : members) {
            if (i == w) continue;
            // Tested member by member against the winner: a user's group with another prompt
            // stays, while the rest of the bucket is still merged.
            if (agents[i].source != "library" &&
                compute_prompt_hash(agents[i].system_prompt) != compute_prompt_hash(agents[w].system_prompt))
                continue;
            absorb(agents[w], agents[i]);
            reconcile_mark(rec, i, agents[w]);
        }
    }
}

}  // namespace

bool reconcile_library_duplicates(AgentManager& store, std::vector<Agent>& agents, const Json& data,
                                  const std::set<std::string>& removed) {
    // Without library data no phase runs, not even the merging of plain copies.
    if (!data.is_object() || data.empty()) return false;
    Reconciliation rec{agents, data, removed, name_index(data), {}, {}, false};
    // The order matters: phase A thins out the linked copies before B looks for a twin among them,
    // and B and C skip what is already marked as dropped.
    reconcile_library_copies(rec);
    reconcile_legacy_leaves(rec);
    reconcile_duplicate_groups(rec);

    // Fields taken over by a winner need no flag of their own, since each takeover goes with a
    // marked loser. An adoption alone also returns true, but remove_with_remap then does nothing
    // and makes no backup.
    if (rec.losers.empty() && !rec.adopted) return false;
    const size_t count = rec.losers.size();
    remove_with_remap(store, agents, rec.losers, rec.remap, "reconcile-library-dups");
    log()->info("Réconciliation library: {} doublon(s) supprimé(s), adoptions={}", count,
                rec.adopted ? "True" : "False");
    return true;
}

// Works without library data, by comparing the copies with each other. Connectors and scopes are
// part of the signature, so they are equal among the copies and the hotkey is all that is moved to
// the winner.
bool remove_identical_library_duplicates(AgentManager& store, std::vector<Agent>& agents) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<size_t>> by_lid;
    for (size_t i = 0; i < agents.size(); ++i)
        if (is_linked_library(agents[i])) {
            if (!by_lid.count(agents[i].library_id)) order.push_back(agents[i].library_id);
            by_lid[agents[i].library_id].push_back(i);
        }
    std::set<size_t> losers;
    std::map<std::string, std::string> remap;
    for (const auto& lid : order) {
        auto members = by_lid[lid];
        if (members.size() < 2) continue;
        const std::string first = signature(agents[members.front()]);
        bool same = true;
        // One differing copy is enough to keep the whole group, including those in it that are
        // equal.
        for (size_t i : members)
            if (signature(agents[i]) != first) same = false;
        if (!same) continue;
        std::stable_sort(members.begin(), members.end(), [&](size_t x, size_t y) {
            const Agent &a = agents[x], &b = agents[y];
            if (a.favorite != b.favorite) return a.favorite;
            if (a.hotkey.empty() != b.hotkey.empty()) return !a.hotkey.empty();
            return a.id < b.id;
        });
        Agent& winner = agents[members.front()];
        std::string removed_ids;
        for (size_t k = 1; k < members.size(); ++k) {
            const Agent& loser = agents[members[k]];
            // Hotkey holders sort first among equals, so this applies when a favourite without
            // hotkey wins over a copy that has one: the favourite takes the key over.
            if (winner.hotkey.empty() && !loser.hotkey.empty()) {
                log()->info("Dédup: transferred hotkey '{}' from {} to {}", loser.hotkey, loser.id, winner.id);
                winner.hotkey = loser.hotkey;
            }
            losers.insert(members[k]);
            if (loser.id != winner.id) remap[loser.id] = winner.id;
            removed_ids += (removed_ids.empty() ? "" : ", ") + loser.id;
        }
        log()->info("Dédup library: {} × {} → 1 (kept={}, removed={})", lid, members.size(), winner.id, removed_ids);
    }
    if (losers.empty()) return false;
    remove_with_remap(store, agents, losers, remap, "dedup-identical");
    return true;
}

}  // namespace orbelo
