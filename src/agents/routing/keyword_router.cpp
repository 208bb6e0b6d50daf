/*
 * Turns a request and keyword lists into a group, agent or project choice, using text matching
 * alone. Both sides are normalised, then compared by substring, irregular verb form and stem; a
 * Scorer prepares the request and counts the keywords that match. Group routing ranks the profiles
 * by weighted count, then picks an agent from the best group, or from the two best when their
 * scores are close. The profile builders supply the keyword lists that this ranking reads. Nothing
 * mutable is shared between calls, and the agent lookups hand out pointers into lists that the
 * caller must keep alive for the call.
 */
#include "agents/routing/keyword_router.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "base/text.hpp"

namespace orbelo {
namespace {

// Order matters because stem_fr takes the first suffix that fits: with "ent" ahead of "ment",
// "rapidement" would give "rapidem" instead of "rapide". Entries are plain ASCII, so their byte
// size is also their length in characters.
constexpr std::array<std::string_view, 11> kFrSuffixes = {"tion", "ment", "eur", "eux", "ons", "ent",
                                                          "ant",  "er",   "ir",  "re",  "e"};

// Conjugated forms too far from their infinitive for suffix stripping. Keys and values are spelled
// as normalize_routing_text leaves them, lower case without accents, or the lookup would miss.
const std::map<std::string, std::string, std::less<>>& irregular_forms() {
    static const std::map<std::string, std::string, std::less<>> forms = {
        {"lis", "lire"},    {"lit", "lire"},    {"lisons", "lire"}, {"lisez", "lire"}, {"lisent", "lire"},
        {"lu", "lire"},     {"fait", "faire"},  {"font", "faire"},  {"fais", "faire"}, {"va", "aller"},
        {"vais", "aller"},  {"vont", "aller"},  {"vas", "aller"},   {"vois", "voir"},  {"voit", "voir"},
        {"voient", "voir"}, {"sais", "savoir"}, {"sait", "savoir"}};
    return forms;
}

// Spelled without accents because they are compared with normalised text. has_write_intent looks
// for them anywhere in the request, whereas is_writer wants a whole keyword to equal one.
constexpr std::array<std::string_view, 18> kWriteIntentVerbs = {
    "cree",     "ajoute", "modifie", "envoie",  "redige", "ecris",      "nouveau",    "continue", "ameliore",
    "complete", "finis",  "termine", "corrige", "genere", "transforme", "raccourcis", "allonge",  "reformule"};

// Keywords that mark an agent as a writer: the verbs above and the infinitives that generated
// routing keywords use.
constexpr std::array<std::string_view, 17> kWriteIntentInfinitives = {
    "creer", "ajouter",  "modifier", "envoyer", "rediger",     "ecrire",     "continuer", "ameliorer", "completer",
    "finir", "terminer", "corriger", "generer", "transformer", "raccourcir", "allonger",  "reformuler"};

// Added to a request that no tied agent's keywords match, so that an agent with a keyword such as
// "question" is preferred to one picked by position alone.
constexpr std::string_view kImplicitQueryTag = "question generale";

// Filters words taken from connector descriptions; the parts of connector ids and the categories
// are not checked against it. Words of three characters or fewer need no entry, since the length
// test drops them already.
constexpr std::array<std::string_view, 17> kConnectorStopWords = {
    "pour",      "avec",   "dans",       "voix",    "tout",   "lecture",   "ecriture",   "seule", "recommandee",
    "confirmer", "tester", "connecteur", "gestion", "outils", "recherche", "brouillons", "envoi"};

// Looked up by the lower-cased category. A category without an entry still becomes a keyword
// itself, just without synonyms.
const std::map<std::string, std::vector<std::string>, std::less<>>& category_synonyms() {
    static const std::map<std::string, std::vector<std::string>, std::less<>> synonyms = {
        {"email", {"mail", "mails", "emails", "e-mail", "courriel", "messagerie", "inbox", "boite"}},
        {"calendar",
         {"calendrier", "agenda", "rdv", "rendez-vous", "reunion", "reunions", "meeting", "meetings", "seance",
          "conference"}},
        {"crm", {"contacts", "clients"}},
        {"billing", {"facture", "factures", "paiement"}}};
    return synonyms;
}

const std::vector<std::string> kReadKeywords = {"lire", "consulter", "afficher", "chercher", "rechercher"};
const std::vector<std::string> kWriteKeywords = {"ecrire", "creer", "rediger", "modifier", "ajouter", "envoyer"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view word) {
    return std::find(list.begin(), list.end(), word) != list.end();
}

// ASCII without upper case: what utf8_lower gives back unchanged.
bool is_plain_lower(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z'); });
}

// Runs of white space count as one separator, so no empty word comes out; empty or blank input
// gives an empty list.
std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        std::size_t start = i;
        while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        // After trailing white space, i and start both stand at the end of the text; without this
        // test an empty word would be added.
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// `from` must not be empty, as find would then succeed at the same place again and again and the
// loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Resumes after the inserted text, so a replacement that contains `from` is not replaced
        // again.
        pos += to.size();
    }
    return s;
}

// Hyphens and apostrophes separate words here, so "l'agenda" gives "l" and "agenda". The caller's
// string keeps them, which lets a keyword such as "rendez-vous" still match as a substring.
std::vector<std::string> input_words(const std::string& normalized) {
    std::string s = normalized;
    for (char& c : s)
        if (c == '-' || c == '\'') c = ' ';
    return split_ws(s);
}

std::string map_irregular(const std::string& word) {
    auto it = irregular_forms().find(word);
    return it == irregular_forms().end() ? word : it->second;
}

// Matching against an already normalised input and its words.
// A word of the request with its irregular form mapped and its stem, computed once per request.
struct InputWord {
    std::string mapped;
    // Taken from `mapped`, not from the raw word, to mirror how a keyword's stem is made.
    std::string stem;
};

// Tries the cheapest test first: substring, then irregular form, then stem. For "lis mes mails",
// the keyword "lire" is no substring, but "lis" maps to "lire" and matches. For "modifie le
// texte", the keyword "modifier" matches because both words have the stem "modifi". `input` and
// `words` must come from the same normalised request.
bool matches_normalized(std::string_view keyword, const std::string& input, const std::vector<InputWord>& words) {
    const std::string kw = normalize_routing_text(keyword);
    if (trim(kw).empty()) return false;  // an empty keyword would match every request
    // Word boundaries are ignored, so "mail" also matches inside "emails".
    if (input.find(kw) != std::string::npos) return true;
    // The request's words contain no spaces, so a keyword of several words can match only as the
    // whole phrase tested above.
    if (kw.find(' ') != std::string::npos) return false;
    const std::string kw_mapped = map_irregular(kw);
    const std::string kw_stem = stem_fr(kw_mapped);
    for (const InputWord& word : words) {
        if (word.mapped == kw_mapped) return true;
        // Stems count only when the keyword itself lost a suffix; a keyword too short to be
        // stemmed has to match by one of the earlier tests.
        if (kw_stem != kw_mapped && word.stem == kw_stem) return true;
    }
    return false;
}

// Normalises, splits and stems the request once, so that scoring many keywords against it repeats
// only the work on the keywords.
struct Scorer {
    std::string input;
    std::vector<InputWord> words;
    explicit Scorer(std::string_view user_input) : input(normalize_routing_text(user_input)) {
        for (const std::string& w : input_words(input)) {
            std::string mapped = map_irregular(w);
            std::string stem = stem_fr(mapped);
            words.push_back({std::move(mapped), std::move(stem)});
        }
    }
    // Each list entry adds at most 1 however often it occurs in the request, but an entry listed
    // twice counts twice. Scores are therefore whole numbers, which is what makes the exact
    // comparisons in route_among_agents reliable.
    double count(const std::vector<std::string>& keywords) const {
        double n = 0.0;
        for (const auto& kw : keywords)
            if (matches_normalized(kw, input, words)) n += 1.0;
        return n;
    }
};

// Expects normalised text, as the verbs have neither capitals nor accents. Being a substring
// search, it accepts longer forms too: "ajoutez" contains "ajoute".
bool has_write_intent(const std::string& normalized_input) {
    for (std::string_view verb : kWriteIntentVerbs)
        if (normalized_input.find(verb) != std::string::npos) return true;
    return false;
}

// One matching keyword is enough. Keywords are normalised first, so "Créer" equals the listed
// "creer".
bool is_writer(const std::vector<std::string>& keywords) {
    for (const auto& kw : keywords) {
        const std::string k = normalize_routing_text(kw);
        if (contains(kWriteIntentVerbs, k) || contains(kWriteIntentInfinitives, k)) return true;
    }
    return false;
}

// Covers both an empty lookup function and an id without keywords by returning a shared empty
// list, so callers can bind a reference without testing for null. A list that is found stays where
// it is kept and must outlive the reference.
const std::vector<std::string>& keywords_of(const AgentKeywordLookup& agent_keywords, const std::string& id) {
    static const std::vector<std::string> none;
    const std::vector<std::string>* found = agent_keywords ? agent_keywords(id) : nullptr;
    return found ? *found : none;
}

// The lambda holds a reference to the map, so the map must outlive the lookup. The overloads below
// meet this by using it only within their own call.
AgentKeywordLookup lookup_in(const std::map<std::string, std::vector<std::string>>& agent_keywords) {
    return [&agent_keywords](const std::string& id) -> const std::vector<std::string>* {
        auto it = agent_keywords.find(id);
        return it == agent_keywords.end() ? nullptr : &it->second;
    };
}

// Picks the candidate with the most matching keywords. Ties are settled in steps: a writer if the
// request asks for writing, then, when nobody matched at all, the best match for the implicit tag,
// and finally the earliest candidate. The result is empty only when there are no candidates, so a
// returned agent may well have a score of 0.
std::optional<std::pair<std::string, double>> route_among_agents(std::string_view user_input,
                                                                 const std::vector<std::string>& candidates,
                                                                 const AgentKeywordLookup& agent_keywords) {
    if (candidates.empty()) return std::nullopt;
    const Scorer scorer(user_input);
    // With a single candidate there is nothing to rank; it is returned even when none of its
    // keywords match.
    if (candidates.size() == 1)
        return std::pair{candidates[0], scorer.count(keywords_of(agent_keywords, candidates[0]))};
    std::vector<std::pair<std::string, double>> scored;
    for (const auto& id : candidates) scored.emplace_back(id, scorer.count(keywords_of(agent_keywords, id)));
    // The sort has to be stable: equal scores keep the candidates' order, and the tie rules below
    // favour whoever comes first.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const double best = scored[0].second;
    // At least two candidates remain at this point, so scored[1] exists. A different second score
    // means the first stands alone.
    if (scored[1].second != best) return scored[0];

    std::vector<std::pair<std::string, double>> tied;
    for (const auto& s : scored)
        if (s.second == best) tied.push_back(s);
    // Checked before the zero-score case, so a request to write goes to a writer even when no
    // candidate's keywords matched.
    if (has_write_intent(scorer.input)) {
        for (const auto& t : tied)
            if (is_writer(keywords_of(agent_keywords, t.first))) return t;
    }
    if (best == 0.0) {
        const Scorer tagged(std::string(user_input) + " " + std::string(kImplicitQueryTag));
        std::optional<std::pair<std::string, double>> pick;
        for (const auto& t : tied) {
            const double s = tagged.count(keywords_of(agent_keywords, t.first));
            // The strict comparison keeps the earlier agent when two match the tag equally, and a
            // score of 0 never becomes a pick.
            if (s > 0.0 && (!pick || s > pick->second)) pick = std::pair{t.first, s};
        }
        // The agent keeps its score on the request itself.
        if (pick) return std::pair{pick->first, best};
    }
    return tied[0];
}

bool in_scope(const GroupRoutingProfile& profile, const std::string& agent_id) {
    return std::find(profile.agent_scope.begin(), profile.agent_scope.end(), agent_id) != profile.agent_scope.end();
}

// Removes every `open` ... "]" marker and the white space after it.
std::string strip_markers(std::string text, std::string_view open) {
    std::size_t pos = 0;
    // `pos` is not moved after an erase, so a marker that directly follows the removed one is
    // found on the next turn.
    while ((pos = text.find(open, pos)) != std::string::npos) {
        const std::size_t close = text.find(']', pos + open.size());
        // A marker that is never closed stays in the text, together with everything after it.
        if (close == std::string::npos) break;
        std::size_t end = close + 1;
        while (end < text.size() && std::isspace(static_cast<unsigned char>(text[end]))) ++end;
        text.erase(pos, end - pos);
    }
    return text;
}

}  // namespace

std::string normalize_routing_text(std::string_view text) {
    // Plain ASCII only needs lower case; the Unicode path is for everything else.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out(text);
        for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    return fold_accents(text);
}

std::string strip_routing_context(std::string_view text) {
    if (text.empty()) return std::string(text);
    std::string s = strip_markers(std::string(text), "[FENETRE ACTIVE:");
    s = strip_markers(std::move(s), "[NOTE:");
    constexpr std::string_view kSelection = "S\xC3\x89LECTION:\n";
    // Only the first selection header is handled, and only after the bracketed markers are gone.
    const std::size_t start = s.find(kSelection);
    if (start != std::string::npos) {
        const std::size_t body = start + kSelection.size();
        // Searching from the end lets a selection contain blank lines of its own: with "A", a
        // blank line, "B", a blank line and "Court" after the header, everything through the
        // second blank line goes and "Court" stays. The `last >= body` test ignores a blank line
        // that lies before the selection, which would put the end ahead of the start.
        const std::size_t last = s.rfind("\n\n");
        // A selection at the very end of the request has no closing blank line: it runs to
        // the end.
        const std::size_t end = (last != std::string::npos && last >= body) ? last + 2 : s.size();
        s.erase(start, end - start);
    }
    return trim(s);
}

// Removes at most one suffix and leaves at least four characters. "faire" cannot lose "re", which
// would leave three, so it goes on to "e" and gives "fair"; "lire" fits neither and comes back
// whole.
std::string stem_fr(std::string_view word) {
    const std::size_t length = utf8_length(word);
    for (std::string_view suffix : kFrSuffixes) {
        // The ends_with test must come before the subtraction: it ensures that the length is no
        // smaller than the suffix, so the unsigned difference cannot wrap.
        if (word.size() >= suffix.size() && word.ends_with(suffix) && length - suffix.size() >= 4)
            return std::string(word.substr(0, word.size() - suffix.size()));
    }
    return std::string(word);
}

bool keyword_matches(std::string_view keyword, std::string_view user_input) {
    const Scorer scorer(user_input);
    return matches_normalized(keyword, scorer.input, scorer.words);
}

double score_agent(std::string_view user_input, const std::vector<std::string>& keywords) {
    if (keywords.empty()) return 0.0;
    return Scorer(user_input).count(keywords);
}

// Connector matches weigh double, so a single one reaches the default MIN_GROUP_SCORE of 2. One
// connector match and one permission match give 2 * 1 + 1 = 3.
double score_group(std::string_view user_input, const GroupRoutingProfile& profile) {
    const Scorer scorer(user_input);
    return 2.0 * scorer.count(profile.connector_keywords) + scorer.count(profile.permission_keywords) +
           scorer.count(profile.action_keywords);
}

GlobalRouteResult route_within_group(std::string_view user_input, const GroupRoutingProfile& profile,
                                     const std::map<std::string, std::vector<std::string>>& agent_keywords) {
    return route_within_group(user_input, profile, lookup_in(agent_keywords));
}

// Fills in the group and, unless its scope is empty, an agent. The group score and confidence keep
// their defaults of 0 and "none"; global_route sets them afterwards.
GlobalRouteResult route_within_group(std::string_view user_input, const GroupRoutingProfile& profile,
                                     const AgentKeywordLookup& agent_keywords) {
    GlobalRouteResult result;
    result.group_id = profile.group_id;
    if (auto pick = route_among_agents(user_input, profile.agent_scope, agent_keywords)) {
        result.agent_id = pick->first;
        result.agent_score = pick->second;
    }
    return result;
}

GlobalRouteResult global_route(std::string_view user_input, const std::vector<GroupRoutingProfile>& profiles,
                               const std::map<std::string, std::vector<std::string>>& agent_keywords,
                               double min_group_score, double min_gap_ratio) {
    return global_route(user_input, profiles, lookup_in(agent_keywords), min_group_score, min_gap_ratio);
}

// A blank request, no profiles or a best score under the minimum all give an empty result with
// confidence "none". Otherwise a clear leader is "high" and a close race is "medium".
GlobalRouteResult global_route(std::string_view user_input, const std::vector<GroupRoutingProfile>& profiles,
                               const AgentKeywordLookup& agent_keywords, double min_group_score, double min_gap_ratio) {
    GlobalRouteResult result;
    if (trim(user_input).empty() || profiles.empty()) return result;
    std::vector<std::pair<const GroupRoutingProfile*, double>> scored;
    // The stored pointers refer to elements of `profiles`, so sorting moves small pairs rather
    // than whole profiles.
    for (const auto& p : profiles) scored.emplace_back(&p, score_group(user_input, p));
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    const auto& [best, best_score] = scored[0];
    if (best_score < min_group_score) return result;

    // With the default ratio of 1.5, scores of 4 and 3 are too close, since 4 < 4.5, and the
    // agents of both groups compete; 5 against 3 is a clear lead.
    if (scored.size() >= 2 && scored[1].second > 0.0 && best_score < min_gap_ratio * scored[1].second) {
        const GroupRoutingProfile* second = scored[1].first;
        std::vector<std::string> candidates = best->agent_scope;
        // The best group's agents go first, so they win a tie that the other rules leave open. An
        // agent in both scopes appears twice, which is harmless: it ties only with itself.
        candidates.insert(candidates.end(), second->agent_scope.begin(), second->agent_scope.end());
        auto pick = route_among_agents(user_input, candidates, agent_keywords);
        // The group follows the chosen agent. An agent that belongs to both scopes counts for the
        // best group, as does the case where both scopes are empty.
        result.group_id = (!pick || in_scope(*best, pick->first)) ? best->group_id : second->group_id;
        if (pick) {
            result.agent_id = pick->first;
            result.agent_score = pick->second;
        }
        // This is the leading group's score even when the chosen agent moved the result to the
        // second group.
        result.group_score = best_score;
        result.confidence = "medium";
        return result;
    }
    result = route_within_group(user_input, *best, agent_keywords);
    result.group_score = best_score;
    result.confidence = "high";
    return result;
}

// Gathers words from three sources per connector: its description, its id and its categories with
// their synonyms. The set removes duplicates across connectors and makes the returned list sorted.
// A connector missing from either map still contributes the parts of its id.
std::vector<std::string> generate_connector_keywords(
    const std::vector<std::string>& mcp_ids, const std::map<std::string, std::string>& mcp_descriptions,
    const std::map<std::string, std::vector<std::string>>& mcp_categories) {
    std::set<std::string> keywords;
    for (const auto& id : mcp_ids) {
        if (auto d = mcp_descriptions.find(id); d != mcp_descriptions.end() && !d->second.empty()) {
            std::string text = utf8_lower(d->second);
            text = replace_all(std::move(text), ",", " ");
            text = replace_all(std::move(text), "\xE2\x80\x94", " ");
            text = replace_all(std::move(text), "-", " ");
            for (std::string word : split_ws(text)) {
                constexpr std::string_view kStrip = "()[].";
                const std::size_t b = word.find_first_not_of(kStrip);
                // A word made solely of these characters has nothing left to keep. Otherwise they
                // are cut from the ends alone, so "(agenda)." becomes "agenda".
                if (b == std::string::npos) continue;
                word = word.substr(b, word.find_last_not_of(kStrip) - b + 1);
                if (utf8_length(word) > 3 && !contains(kConnectorStopWords, word)) keywords.insert(word);
            }
        }
        // Id parts may be one character shorter than description words: "crm-sync" yields both
        // "crm" and "sync", while "crm" in a description is dropped.
        std::string name = utf8_lower(id);
        for (char& c : name)
            if (c == '-' || c == '_') c = ' ';
        for (const auto& part : split_ws(name))
            if (utf8_length(part) > 2) keywords.insert(part);
        if (auto c = mcp_categories.find(id); c != mcp_categories.end()) {
            for (const auto& category : c->second) {
                const std::string cat = utf8_lower(category);
                // Skips the synonyms along with the category.
                if (utf8_length(cat) <= 2) continue;
                keywords.insert(cat);
                if (auto syn = category_synonyms().find(cat); syn != category_synonyms().end())
                    for (const auto& s : syn->second)
                        if (utf8_length(s) > 2) keywords.insert(s);
            }
        }
    }
    return {keywords.begin(), keywords.end()};
}

// The mode "none" yields reading verbs, "ask" and "auto" yield writing verbs, and any other value
// yields no keywords.
std::vector<std::string> generate_permission_keywords(std::string_view write_mode,
                                                      const std::vector<std::string>& blocked_tools) {
    if (write_mode == "none") return kReadKeywords;
    if (write_mode != "ask" && write_mode != "auto") return {};
    // One blocked pattern containing "send", in upper or lower case, is enough to leave out
    // "envoyer"; the other writing verbs remain.
    const bool send_blocked = std::any_of(blocked_tools.begin(), blocked_tools.end(), [](const std::string& pattern) {
        return utf8_lower(pattern).find("send") != std::string::npos;
    });
    std::vector<std::string> out;
    for (const auto& kw : kWriteKeywords)
        if (!(send_blocked && kw == "envoyer")) out.push_back(kw);
    return out;
}

GroupRoutingProfile build_group_routing_profile(
    const std::string& group_id, const std::vector<std::string>& agent_scope,
    const std::vector<std::vector<std::string>>& sub_agents_keywords, const std::vector<std::string>& mcp_ids,
    const std::map<std::string, std::string>& mcp_descriptions, const std::string& write_mode,
    const std::vector<std::string>& blocked_tools,
    const std::map<std::string, std::vector<std::string>>& mcp_categories, const std::string& group_name) {
    std::vector<const std::vector<std::string>*> lists;
    lists.reserve(sub_agents_keywords.size());
    // Passes pointers to the caller's lists to avoid copying the keywords; they are used only
    // until this call returns.
    for (const auto& list : sub_agents_keywords) lists.push_back(&list);
    return group_routing_profile_of(group_id, agent_scope, lists, mcp_ids, mcp_descriptions, write_mode, blocked_tools,
                                    mcp_categories, group_name);
}

// Action keywords are the members' keywords in lower case, without duplicates and without those
// already among the connector or permission keywords, so score_group does not count the same entry
// under two weights. Accents are kept here, since matching removes them later. Null entries in the
// list of lists are skipped.
GroupRoutingProfile group_routing_profile_of(std::string group_id, std::vector<std::string> agent_scope,
                                             const std::vector<const std::vector<std::string>*>& sub_agents_keywords,
                                             const std::vector<std::string>& mcp_ids,
                                             const std::map<std::string, std::string>& mcp_descriptions,
                                             const std::string& write_mode,
                                             const std::vector<std::string>& blocked_tools,
                                             const std::map<std::string, std::vector<std::string>>& mcp_categories,
                                             std::string group_name) {
    GroupRoutingProfile profile;
    profile.group_id = std::move(group_id);
    profile.agent_scope = std::move(agent_scope);
    profile.group_name = std::move(group_name);
    if (!mcp_ids.empty())
        profile.connector_keywords = generate_connector_keywords(mcp_ids, mcp_descriptions, mcp_categories);
    profile.permission_keywords = generate_permission_keywords(write_mode, blocked_tools);
    // Sorted vectors rather than sets: one allocation each instead of one per keyword.
    std::vector<std::string> taken(profile.connector_keywords.begin(), profile.connector_keywords.end());
    taken.insert(taken.end(), profile.permission_keywords.begin(), profile.permission_keywords.end());
    // binary_search below depends on this order.
    std::sort(taken.begin(), taken.end());
    // Keywords already in lower case are sorted as views of themselves; only the others are
    // lowered into `lowered`, kept apart so the views stay valid.
    std::size_t total = 0;
    for (const auto* list : sub_agents_keywords)
        if (list) total += list->size();
    std::vector<std::string> lowered;
    std::vector<std::string_view> actions;
    actions.reserve(total);
    for (const auto* list : sub_agents_keywords)
        if (list)
            for (const auto& kw : *list)
                if (!is_plain_lower(kw)) lowered.push_back(utf8_lower(kw));
    // This second pass must visit the lists in the same order and with the same is_plain_lower
    // test as the first, because `next` pairs each remaining keyword with its lowered copy by
    // position. `lowered` must be complete before views of it are taken, as growing it could move
    // the strings.
    std::size_t next = 0;
    for (const auto* list : sub_agents_keywords)
        if (list)
            for (const auto& kw : *list) {
                const std::string_view k = is_plain_lower(kw) ? std::string_view(kw) : lowered[next++];
                if (!std::binary_search(taken.begin(), taken.end(), k, std::less<>{})) actions.push_back(k);
            }
    std::sort(actions.begin(), actions.end());
    // unique drops only neighbouring duplicates, hence the sort just before.
    actions.erase(std::unique(actions.begin(), actions.end()), actions.end());
    // Copies the views into strings the profile owns; `lowered` is destroyed on return and the
    // members' lists belong to the caller.
    profile.action_keywords.assign(actions.begin(), actions.end());
    return profile;
}

// Returns the project with the most matching keywords, or nothing if that count is below
// `min_score`. Unlike global_route, it does not ask for a lead over the runner-up.
std::optional<std::pair<std::string, double>> route_projects(std::string_view user_input,
                                                             const std::vector<ProjectRoutingProfile>& profiles,
                                                             double min_score) {
    if (trim(user_input).empty()) return std::nullopt;
    const Scorer scorer(user_input);
    std::optional<std::pair<std::string, double>> best;
    for (const auto& p : profiles) {
        if (p.keywords.empty()) continue;
        const double s = scorer.count(p.keywords);
        // The strict comparison lets the earlier project win a tie: with two projects at 2, the
        // first in the list is returned.
        if (!best || s > best->second) best = std::pair{p.project_id, s};
    }
    if (best && best->second >= min_score) return best;
    return std::nullopt;
}

}  // namespace orbelo
