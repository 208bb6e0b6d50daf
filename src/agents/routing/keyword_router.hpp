#pragma once
// Keyword half of routing: French-aware keyword matching, group/agent scoring, the two-level
// keyword route, group keyword profiles and scripted-project scoring. No network, no files.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbelo {

inline constexpr double MIN_GROUP_SCORE = 2.0;
inline constexpr double MIN_GAP_RATIO = 1.5;
inline constexpr double MIN_PROJECT_SCORE = 2.0;

struct GroupRoutingProfile {
    std::string group_id;
    std::vector<std::string> agent_scope;
    std::vector<std::string> connector_keywords;   // weight 2
    std::vector<std::string> permission_keywords;  // weight 1
    std::vector<std::string> action_keywords;      // weight 1
    std::string group_name;
};

struct GlobalRouteResult {
    std::optional<std::string> group_id;
    std::optional<std::string> agent_id;
    double group_score = 0.0;
    double agent_score = 0.0;
    std::string confidence = "none";  // "none", "low", "medium" or "high"
};

struct ProjectRoutingProfile {
    std::string project_id;
    std::string name;
    std::vector<std::string> keywords;
};

// Lower case, accents removed: "Résumé" -> "resume".
std::string normalize_routing_text(std::string_view text);
// The request without its context markers (active window, notes, selection), trimmed.
std::string strip_routing_context(std::string_view text);
// Light French stemming of a normalised word.
std::string stem_fr(std::string_view word);
// Whether `keyword` matches `user_input` (substring, irregular forms, stems).
bool keyword_matches(std::string_view keyword, std::string_view user_input);

double score_agent(std::string_view user_input, const std::vector<std::string>& keywords);
double score_group(std::string_view user_input, const GroupRoutingProfile& profile);

// An agent's routing keywords by id, read where they are kept; nothing when it has none.
using AgentKeywordLookup = std::function<const std::vector<std::string>*(const std::string& agent_id)>;

GlobalRouteResult global_route(std::string_view user_input, const std::vector<GroupRoutingProfile>& profiles,
                               const std::map<std::string, std::vector<std::string>>& agent_keywords,
                               double min_group_score = MIN_GROUP_SCORE, double min_gap_ratio = MIN_GAP_RATIO);
GlobalRouteResult global_route(std::string_view user_input, const std::vector<GroupRoutingProfile>& profiles,
                               const AgentKeywordLookup& agent_keywords, double min_group_score = MIN_GROUP_SCORE,
                               double min_gap_ratio = MIN_GAP_RATIO);
// The profile's group with the best agent of its scope.
GlobalRouteResult route_within_group(std::string_view user_input, const GroupRoutingProfile& profile,
                                     const std::map<std::string, std::vector<std::string>>& agent_keywords);
GlobalRouteResult route_within_group(std::string_view user_input, const GroupRoutingProfile& profile,
                                     const AgentKeywordLookup& agent_keywords);

std::vector<std::string> generate_connector_keywords(
    const std::vector<std::string>& mcp_ids, const std::map<std::string, std::string>& mcp_descriptions,
    const std::map<std::string, std::vector<std::string>>& mcp_categories);
std::vector<std::string> generate_permission_keywords(std::string_view write_mode,
                                                      const std::vector<std::string>& blocked_tools);
GroupRoutingProfile build_group_routing_profile(
    const std::string& group_id, const std::vector<std::string>& agent_scope,
    const std::vector<std::vector<std::string>>& sub_agents_keywords, const std::vector<std::string>& mcp_ids,
    const std::map<std::string, std::string>& mcp_descriptions, const std::string& write_mode = "none",
    const std::vector<std::string>& blocked_tools = {},
    const std::map<std::string, std::vector<std::string>>& mcp_categories = {}, const std::string& group_name = {});

// The same from the scope already chosen and the members' keyword lists where they are kept
// (one list per member, none for a member without keywords).
GroupRoutingProfile group_routing_profile_of(std::string group_id, std::vector<std::string> agent_scope,
                                             const std::vector<const std::vector<std::string>*>& sub_agents_keywords,
                                             const std::vector<std::string>& mcp_ids,
                                             const std::map<std::string, std::string>& mcp_descriptions,
                                             const std::string& write_mode,
                                             const std::vector<std::string>& blocked_tools,
                                             const std::map<std::string, std::vector<std::string>>& mcp_categories,
                                             std::string group_name);

std::optional<std::pair<std::string, double>> route_projects(std::string_view user_input,
                                                             const std::vector<ProjectRoutingProfile>& profiles,
                                                             double min_score = MIN_PROJECT_SCORE);

}  // namespace orbelo
