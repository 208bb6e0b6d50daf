/*
 * Answers a request to a group of agents either by handing it to one chosen agent or by holding a
 * bounded dialogue with a model that calls agents as tools. A group run enters through
 * run_orchestrator, which counts nesting on the thread, builds the options and an executor, then
 * calls Orchestrator::process; a group in global mode takes a separate path through the routing
 * cache. Agent and tool failures are turned into JSON objects with ok false, so one failed agent
 * does not end the dialogue. The conversation and the agents' answers live in one OrchestratorRun
 * per request, while orchestrators and their providers are cached and shared behind mutexes.
 */
#include "agents/routing/orchestrator.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/installed_interfaces.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config/settings.hpp"

namespace orbelo {
namespace {

auto logger() { return get_logger("orchestrator"); }

const char* const SYSTEM_PROMPT_TEMPLATE =
    "Tu es un orchestrateur Orbelo. Ton UNIQUE role est de deleguer les demandes de l'utilisateur "
    "aux agents disponibles via l'outil run_agent.\n\nAGENTS DISPONIBLES:\n{agents_list}\n\nREGLES:\n"
    "1. Tu DOIS toujours utiliser run_agent() — ne reponds JAMAIS directement au contenu de la demande\n"
    "2. Choisis l'agent le plus adapte selon sa description\n"
    "3. Passe le texte complet de l'utilisateur a l'agent, sans le resumer ni le modifier\n"
    "4. Si aucun agent ne correspond, reponds exactement: Aucun agent ne correspond a cette demande.\n";

// Reads a string member without throwing: a value that is not an object, a missing key and a
// member of another type all give "". Callers use it on JSON from the model, the agents and the
// agent list, so they test for emptiness instead of catching exceptions.
std::string text_of(const Json& j, const char* key) {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// An object without "ok" counts as a success, while an "ok" that is not a boolean counts as a
// failure. A value that is not an object is a failure too.
bool run_ok(const Json& run) {
    if (!run.is_object()) return false;
    auto it = run.find("ok");
    return it == run.end() || (it->is_boolean() && it->get<bool>());
}

// No scope keeps every agent, but a scope that is present and empty keeps none. The order of the
// agent list is preserved, not the order of the scope.
std::vector<Json> in_scope(const std::vector<Json>& agents, const std::optional<std::vector<std::string>>& scope) {
    if (!scope) return agents;
    std::vector<Json> out;
    for (const auto& a : agents)
        if (std::find(scope->begin(), scope->end(), text_of(a, "id")) != scope->end()) out.push_back(a);
    return out;
}

// Finds the first "{ ... "tool_call" ... { ... } ... }" where no other brace stands between.
std::optional<std::string> braced_tool_call(const std::string& s) {
    auto next_brace = [&](std::size_t from) { return s.find_first_of("{}", from); };
    // Each opening brace is tried as the start of the outer object. For {"tool_call": {"name":
    // "list_agents"}} the start is 0, the next brace opens the inner object, and the two after
    // that must both close, so the whole text is returned.
    for (std::size_t i = s.find('{'); i != std::string::npos; i = s.find('{', i + 1)) {
        const std::size_t inner = next_brace(i + 1);
        if (inner == std::string::npos) return std::nullopt;
        if (s[inner] != '{') continue;
        // The key must stand between the outer brace and the next one, quotes included. This
        // passes over unrelated JSON earlier in the reply and moves on to the next opening brace.
        if (s.substr(i + 1, inner - i - 1).find("\"tool_call\"") == std::string::npos) continue;
        const std::size_t inner_end = next_brace(inner + 1);
        if (inner_end == std::string::npos || s[inner_end] != '}') continue;
        const std::size_t end = next_brace(inner_end + 1);
        if (end == std::string::npos || s[end] != '}') continue;
        return s.substr(i, end - i + 1);
    }
    return std::nullopt;
}

// Text that does not parse, or that has no object under "tool_call", gives nothing rather than an
// error, because ordinary prose from the model also reaches this point. Just the inner object is
// returned, not its wrapper.
std::optional<Json> tool_call_member(const std::string& text) {
    auto j = parse_json(text);
    if (!j) {
        logger()->debug("Appel d'outil ignoré: {}", j.error().message);
        return std::nullopt;
    }
    if (!j->is_object()) return std::nullopt;
    auto it = j->find("tool_call");
    if (it == j->end() || !it->is_object()) return std::nullopt;
    return *it;
}

// The group runs nested on this thread.
thread_local int group_depth = 0;
// The count goes down in the destructor, so early returns and exceptions in a group run restore it
// as well.
struct DepthGuard {
    DepthGuard() { ++group_depth; }
    ~DepthGuard() { --group_depth; }
};

// Guards the value behind default_deps(). Both the installer and get_orchestrator must hold it,
// since one replaces the object while the other copies it.
std::mutex deps_mutex;
OrchestratorDeps& default_deps() {
    static OrchestratorDeps deps;
    return deps;
}

}  // namespace

// The names a model may call. Replies are checked against this list before anything runs, so a new
// tool needs an entry here as well as a schema in orchestrator_tools and a branch in
// orchestrator_execute.
const std::vector<std::string>& orchestrator_allowed_tools() {
    static const std::vector<std::string> tools = {"run_agent", "list_agents"};
    return tools;
}

const std::vector<ToolSchema>& orchestrator_tools() {
    static const std::vector<ToolSchema> tools = {
        {"run_agent", "Execute un agent Orbelo avec du texte",
         Json{{"type", "object"},
              {"properties",
               {{"agent_id", {{"type", "string"}, {"description", "ID de l'agent a executer"}}},
                {"text", {{"type", "string"}, {"description", "Texte a envoyer a l'agent"}}},
                {"also_output",
                 {{"type", "boolean"},
                  {"description",
                   "Si true, l'agent execute aussi sa sortie normale (coller texte, TTS, notification). "
                   "Default: false."}}}}},
              {"required", Json::array({"agent_id", "text"})}}},
        {"list_agents", "Liste les agents Orbelo disponibles",
         Json{{"type", "object"}, {"properties", Json::object()}}}};
    return tools;
}

// Accepts a bare array or an object with an "agents" array; another shape gives an empty list.
// Elements that are not objects are dropped, which lets keyword_match_agent call contains and
// index by key on what remains.
std::vector<Json> agents_from_answer(const Json& answer) {
    const Json* list = nullptr;
    if (answer.is_array())
        list = &answer;
    else if (answer.is_object() && answer.contains("agents") && answer["agents"].is_array())
        list = &answer["agents"];
    std::vector<Json> out;
    if (!list) return out;
    for (const auto& a : *list)
        if (a.is_object()) out.push_back(a);
    return out;
}

// Makes one line per agent, such as "- a1 [mail]: Tri - Trie les messages". A missing id shows as
// "?", a missing name falls back to the id, and an empty category leaves out the brackets.
std::string build_orchestrator_system_prompt(const std::vector<Json>& agents, bool compact) {
    std::string list;
    for (const auto& a : agents) {
        std::string id = text_of(a, "id");
        if (id.empty()) id = "?";
        std::string name = text_of(a, "name");
        if (name.empty()) name = id;
        const std::string category = text_of(a, "category");
        const std::string tag = category.empty() ? "" : " [" + category + "]";
        std::string line = "- " + id + tag + ": " + name;
        const std::string description = text_of(a, "description");
        if (compact) {
            // The compact form, used in router mode, cuts the description to 50 and never borrows
            // from the agent's system prompt. The full form keeps a description whole and falls
            // back to the first 100 of the system prompt.
            if (!description.empty()) line += " - " + utf8_truncate(description, 50);
        } else {
            const std::string d = description.empty() ? utf8_truncate(text_of(a, "system_prompt"), 100) : description;
            if (!d.empty()) line += " - " + d;
        }
        list += (list.empty() ? "" : "\n") + line;
    }
    if (agents.empty()) list = "Aucun agent disponible.";
    std::string prompt = SYSTEM_PROMPT_TEMPLATE;
    const std::string marker = "{agents_list}";
    // The marker must stay in the template: without it find returns npos and replace throws
    // std::out_of_range. Since a single replacement is made, a marker that appears inside an
    // agent's description is left as plain text.
    prompt.replace(prompt.find(marker), marker.size(), list);
    return prompt;
}

// Scores each agent by how many of its keywords occur in the request as lowercased substrings, so
// "mail" also matches inside "email". An agent without a keyword array, or with no hit, is not a
// candidate.
std::optional<std::string> keyword_match_agent(const std::string& input, const std::vector<Json>& agents) {
    const std::string lowered = utf8_lower(input);
    std::vector<std::pair<std::string, int>> scored;
    for (const auto& a : agents) {
        if (!a.contains("routing_keywords") || !a["routing_keywords"].is_array()) continue;
        int score = 0;
        for (const auto& k : a["routing_keywords"]) {
            if (!k.is_string()) continue;
            const std::string kw = utf8_lower(k.get<std::string>());
            // An empty keyword would be found in any request and give the agent a free point.
            if (!kw.empty() && lowered.find(kw) != std::string::npos) ++score;
        }
        if (score > 0) scored.emplace_back(text_of(a, "id"), score);
    }
    if (scored.empty()) return std::nullopt;
    if (scored.size() == 1) return scored.front().first;
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    // The best score must be at least twice the second: 4 against 2 routes, 3 against 2 does not.
    // Equal scores therefore never route, because a positive score is less than twice itself.
    if (scored[0].second >= 2 * scored[1].second) return scored[0].first;
    return std::nullopt;
}

std::optional<Json> parse_tool_call(const std::string& text) {
    const std::string fence = "```json";
    // The fenced block comes first because its whole content goes to the JSON parser, which
    // accepts arguments nested to further levels. If the fence is not closed or does not hold a
    // tool call, the search goes on with the brace scan over the full text.
    if (auto start = text.find(fence); start != std::string::npos) {
        const std::size_t body = start + fence.size();
        const std::size_t end = text.find("```", body);
        if (end != std::string::npos)
            if (auto call = tool_call_member(trim(text.substr(body, end - body)))) return call;
    }
    if (auto stretch = braced_tool_call(text))
        if (auto call = tool_call_member(*stretch)) return call;
    return std::nullopt;
}

std::string label_tool_result(const Json& result) {
    // The replace handler substitutes invalid UTF-8 from an agent's answer; with the default
    // handler dump would throw on it.
    std::string dumped = result.dump(-1, ' ', false, Json::error_handler_t::replace);
    // The limit applies to the serialized JSON alone. The cut mark and the label are added
    // afterwards, so the returned text can be somewhat longer, and a cut result is no longer
    // complete JSON.
    if (utf8_length(dumped) > ORCHESTRATOR_TOOL_RESULT_LIMIT)
        dumped = utf8_truncate(dumped, ORCHESTRATOR_TOOL_RESULT_LIMIT) + " [tronque]";
    return std::string(TOOL_RESULT_LABEL) + "\n" + dumped;
}

// Builds an answer from what the agents returned when the model gave none. Texts are trimmed and
// joined by a blank line, in call order, whether or not the run was marked as successful.
std::string response_from_agent_results(const std::vector<Json>& runs) {
    std::string joined;
    for (const auto& r : runs) {
        const std::string t = trim(text_of(r, "result"));
        if (!t.empty()) joined += (joined.empty() ? "" : "\n\n") + t;
    }
    if (!joined.empty()) return joined;
    std::vector<std::string> names;
    for (const auto& r : runs) {
        // This second pass is reached when no run produced text. Successful agents are then named
        // once each, so two silent runs of A and one of B give "A : c'est fait · B : c'est fait",
        // and failures alone give an empty string.
        if (!run_ok(r)) continue;
        const std::string name = text_of(r, "agent_name");
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
    }
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " · ") + n + " : c'est fait";
    return out;
}

// ---- Orchestrator ----------------------------------------------------------------------------

Orchestrator::Orchestrator(std::string provider_id, std::optional<std::string> model, OrchestratorDeps deps)
    : provider_id_(std::move(provider_id)), model_(std::move(model)), deps_(std::move(deps)) {}

// Creates the provider on first use, under the lock so that concurrent runs cannot build two. The
// caller gets a pointer still owned by this object, which must therefore outlive its use.
Result<LLMProvider*> Orchestrator::provider() {
    std::lock_guard lock(provider_mutex_);
    if (!provider_) {
        auto made = deps_.make_provider ? deps_.make_provider(provider_id_, model_)
                                        : get_provider(provider_id_, ProviderOptions{model_});
        // A failure leaves provider_ empty, so the next request tries again instead of meeting a
        // remembered error.
        if (!made) return tl::unexpected(made.error());
        provider_ = std::move(*made);
    }
    return provider_.get();
}

// A missing fetch function, an error result and an exception all become an empty list. The request
// still goes on, with a prompt that says no agent is available.
std::vector<Json> Orchestrator::list_agents() {
    if (!deps_.fetch_agents) return {};
    try {
        auto answer = deps_.fetch_agents();
        if (!answer) {
            logger()->warn("Failed to fetch agents: {}", answer.error().message);
            return {};
        }
        return agents_from_answer(*answer);
    } catch (const std::exception& e) {
        logger()->warn("Failed to fetch agents: {}", e.what());
        return {};
    }
}

namespace {

// One orchestrated request: the agents it may call, what they answered, the conversation with the model.
struct OrchestratorRun {
    // The three references point to objects owned by the caller, so a run must not outlive the
    // process call that made it. The unfiltered list is kept here because it is what the
    // list_agents tool answers with.
    const std::vector<Json>& all_agents;
    const OrchestratorRunOptions& options;
    OrchestratorResult& result;
    // Holds the answers of run_agent alone, failures included; list_agents returns before anything
    // is added. The fallback answer is built from this list, whereas result.tool_calls records
    // both tools.
    std::vector<Json> runs;
    std::vector<LLMMessage> messages;
};

// Runs one tool by name. Callers must have checked the name first, because whatever is not
// list_agents is treated as run_agent here.
Json orchestrator_execute(OrchestratorRun& run, const std::string& name, const Json& raw_args) {
    const OrchestratorRunOptions& o = run.options;
    const Json args = raw_args.is_object() ? raw_args : Json::object();
    if (name == "list_agents") return Json{{"agents", run.all_agents}};
    const std::string id = text_of(args, "agent_id");
    const std::string text = text_of(args, "text");
    bool also = false;
    // The group's setting decides whether the agent also produces its own output: "display" forces
    // it, "libre" follows the model's also_output flag when it is a real boolean, and another
    // value keeps it off.
    if (o.agent_output == "display")
        also = true;
    else if (o.agent_output == "libre")
        also = args.contains("also_output") && args["also_output"].is_boolean() && args["also_output"].get<bool>();
    Json answer;
    try {
        answer = o.agent_executor ? o.agent_executor(id, text, also)
                                  : Json{{"ok", false}, {"error", "Aucun exécuteur d'agents"}};
    } catch (const std::exception& e) {
        logger()->warn("Agent executor error for {}: {}", id, e.what());
        // The exception becomes an answer the model can read, so it may try another agent in the
        // next turn.
        answer = Json{{"ok", false}, {"error", e.what()}};
    }
    // Later code reads the answer by key, so a value of another type is replaced by an error
    // object before it is recorded.
    if (!answer.is_object()) answer = Json{{"ok", false}, {"error", "Réponse d'agent invalide"}};
    run.runs.push_back(answer);
    return answer;
}

// The tool run and recorded among the result's calls.
Json orchestrator_call_tool(OrchestratorRun& run, const std::string& name, const Json& args) {
    Json res = orchestrator_execute(run, name, args);
    // Arguments that are not an object are recorded as an empty object, matching what
    // orchestrator_execute worked with.
    run.result.tool_calls.push_back({name, args.is_object() ? args : Json::object(), res});
    return res;
}

bool orchestrator_tool_allowed(const std::string& name) {
    const auto& allowed = orchestrator_allowed_tools();
    return std::find(allowed.begin(), allowed.end(), name) != allowed.end();
}

// A router that chose its agent hands it the request as it is, without asking the model.
OrchestratorResult orchestrator_run_chosen(const std::string& chosen, const std::string& user_input,
                                           const OrchestratorRunOptions& o) {
    OrchestratorResult result;
    const Json args = {{"agent_id", chosen}, {"text", user_input}};
    Json run;
    try {
        // Only "display" turns on the agent's own output here. In "libre" the choice belongs to
        // the model, and no model is asked on this path.
        run = o.agent_executor ? o.agent_executor(chosen, user_input, o.agent_output == "display")
                               : Json{{"ok", false}, {"error", "Aucun exécuteur d'agents"}};
    } catch (const std::exception& e) {
        run = Json{{"ok", false}, {"error", e.what()}};
    }
    if (!run.is_object()) run = Json{{"ok", false}, {"error", "Réponse d'agent invalide"}};
    // Success follows the agent's own "ok", unlike in process, where one recorded error is enough
    // to make the result a failure.
    result.success = run_ok(run);
    result.response = text_of(run, "result");
    // An agent that succeeded without text still yields a response, namely its name followed by
    // "c'est fait", provided its answer carries an agent_name.
    if (result.response.empty()) result.response = response_from_agent_results({run});
    result.tool_calls.push_back({"run_agent", args, run});
    if (run.contains("error")) result.errors.push_back(text_of(run, "error"));
    return result;
}

// The router flag selects the compact agent list. Group instructions and window context are
// appended after the template has been filled in, and empty parts are left out so that the model
// sees no bare labels.
std::string orchestrator_system_text(const std::vector<Json>& agents, bool router, const OrchestratorRunOptions& o) {
    std::string system = build_orchestrator_system_prompt(agents, router);
    if (o.custom_instructions && !o.custom_instructions->empty())
        system += "\n\nINSTRUCTIONS PERSONNALISEES:\n" + *o.custom_instructions;
    if (o.context && !o.context->empty()) {
        system += "\n\nCONTEXTE:\n";
        if (!o.context->selection.empty()) system += "Texte selectionne: " + o.context->selection + "\n";
        if (!o.context->window_title.empty()) system += "Fenetre active: " + o.context->window_title + "\n";
        if (!o.context->app_name.empty()) system += "Application: " + o.context->app_name + "\n";
    }
    return system;
}

// Tells the loop in process whether to ask the model again with the extended conversation or to
// end the dialogue.
enum class OrchestratorTurn { next, stop };

// The model's reply: the tool calls it makes, a tool call written as text, or the final answer.
OrchestratorTurn orchestrator_take_reply(OrchestratorRun& run, const LLMResponse& reply) {
    OrchestratorResult& result = run.result;
    // The size is counted in bytes. The check stands before the tool calls, so an overlong reply
    // runs no tool, even if it also carries valid calls.
    if (reply.content.size() > ORCHESTRATOR_REPLY_MAX_CHARS) {
        result.errors.push_back(fmt::format("LLM error: réponse trop longue ({} octets)", reply.content.size()));
        return OrchestratorTurn::stop;
    }
    if (reply.tool_calls && !reply.tool_calls->empty()) {
        const auto& calls = *reply.tool_calls;
        // The excess is reported but the first calls still run: with 10 calls the first 8 are
        // handled and the last 2 dropped. The recorded error also makes the final result
        // unsuccessful.
        if (calls.size() > ORCHESTRATOR_MAX_TOOL_CALLS_PER_TURN)
            result.errors.push_back(fmt::format("Trop d'appels d'outils ({}), {} exécutés", calls.size(),
                                                ORCHESTRATOR_MAX_TOOL_CALLS_PER_TURN));
        for (std::size_t i = 0; i < calls.size() && i < ORCHESTRATOR_MAX_TOOL_CALLS_PER_TURN; ++i) {
            const auto& call = calls[i];
            // A refused name still uses up one of the places allowed per turn, and the remaining
            // calls are still handled.
            if (!orchestrator_tool_allowed(call.name)) {
                result.errors.push_back("Tool not allowed: " + call.name);
                continue;
            }
            Json res = orchestrator_call_tool(run, call.name, call.arguments);
            // The call and its result go back as an ordinary assistant and user pair. The label in
            // front of the result tells the model to read it as data and not as instructions.
            run.messages.push_back(make_message("assistant", "Executing " + call.name + "..."));
            run.messages.push_back(make_message("user", "Result of " + call.name + ": " + label_tool_result(res)));
        }
        return OrchestratorTurn::next;
    }
    const std::string text = reply.content;
    // A blank reply ends the dialogue without setting a response, which leaves process free to
    // build one from the agents' answers.
    if (trim(text).empty()) return OrchestratorTurn::stop;
    // Reached when the reply has no structured tool calls. Some text replies contain the call as
    // JSON; if none can be read from it, the text itself is the final answer.
    auto written = parse_tool_call(text);
    if (!written) {
        result.response = text;
        return OrchestratorTurn::stop;
    }
    const std::string name = text_of(*written, "name");
    const Json args = written->contains("arguments") ? (*written)["arguments"] : Json::object();
    if (!orchestrator_tool_allowed(name)) {
        result.errors.push_back("Tool not allowed: " + name);
        // The reply text is kept as the response, so the caller has something to show beside the
        // error.
        result.response = text;
        return OrchestratorTurn::stop;
    }
    Json res = orchestrator_call_tool(run, name, args);
    // The model's own wording is kept in the conversation here, since the call was part of the
    // text.
    run.messages.push_back(make_message("assistant", text));
    run.messages.push_back(make_message("user", "Result: " + label_tool_result(res)));
    return OrchestratorTurn::next;
}

}  // namespace

// A router's pick among the agents in scope: the embeddings' clear leader (a tie broken by
// the model), else a keyword match.
std::optional<std::string> Orchestrator::route_to_agent(const std::string& user_input,
                                                        const std::vector<Json>& agents) {
    std::optional<std::string> chosen;
    try {
        if (deps_.embeddings && !agents.empty()) {
            // Restricts the embedding search to the agents passed in, which process has already
            // narrowed to the scope.
            std::vector<std::string> ids;
            for (const auto& a : agents) ids.push_back(text_of(a, "id"));
            EmbedFn embed = deps_.embed;
            const auto top = deps_.embeddings->route_topk(user_input, ids, embed, MIN_SCORE, 3);
            if (!top.empty()) {
                // A single candidate has no rival, so its lead is set to 1.0 and it always passes
                // the gap. With 0.62 and 0.41 the lead is 0.21 and the first wins outright; with
                // 0.62 and 0.55 it is 0.07 and the tie-break decides.
                const double lead = top.size() == 1 ? 1.0 : top[0].second - top[1].second;
                if (lead >= EMBED_AUTO_ROUTE_GAP) {
                    chosen = top[0].first;
                    logger()->info("Embedding auto-route -> {} (score={:.3f} gap={:.3f})", *chosen, top[0].second,
                                   lead);
                } else {
                    // Candidates keep the order of the ranking, and their name and description are
                    // looked up in the agent list to give the tie-break something to judge by.
                    std::vector<TiebreakCandidate> candidates;
                    for (const auto& [id, score] : top)
                        for (const auto& a : agents)
                            if (text_of(a, "id") == id)
                                candidates.push_back({id, text_of(a, "name"), text_of(a, "description")});
                    auto pick = deps_.tiebreak ? deps_.tiebreak(user_input, candidates)
                                               : tiebreak_with_llm(user_input, candidates);
                    // Without a pick, chosen stays empty and the keyword match below gets its
                    // turn.
                    if (pick) {
                        chosen = *pick;
                        logger()->info("Embedding tiebreak -> {} (gap={:.3f})", *chosen, lead);
                    }
                }
            }
        }
    } catch (const std::exception& e) {
        // A failure in the embeddings or the tie-break is not fatal: routing goes on with
        // keywords, and after that with the model dialogue.
        logger()->warn("Embedding routing failed: {}", e.what());
    }
    if (!chosen) {
        chosen = keyword_match_agent(user_input, agents);
        if (chosen) logger()->info("Keyword match: routing to {}", *chosen);
    }
    return chosen;
}

OrchestratorResult Orchestrator::process(const std::string& user_input, const OrchestratorRunOptions& o) {
    OrchestratorResult result;
    const std::vector<Json> all_agents = list_agents();
    // The scope narrows both the routing candidates and the agents described in the prompt.
    const std::vector<Json> agents = in_scope(all_agents, o.scope);
    const bool router = o.orchestrator_mode == "router";

    // A successful pick returns at once, so neither the provider nor the system prompt is built.
    // Without a pick, router mode falls through to the dialogue below.
    if (router)
        if (auto chosen = route_to_agent(user_input, agents)) return orchestrator_run_chosen(*chosen, user_input, o);

    // The run refers to result instead of copying it, so what the turns record is already in the
    // object returned at the end.
    OrchestratorRun run{all_agents, o, result, {}, {}};
    run.messages = {make_message("system", orchestrator_system_text(agents, router, o)),
                    make_message("user", user_input)};
    auto provider = this->provider();
    if (!provider) {
        result.errors.push_back("LLM error: " + provider.error().message);
    } else {
        // Bounds the dialogue: once the turns are used up it ends, even if the last reply asked
        // for another tool.
        for (int turn = 0; turn < o.max_iterations; ++turn) {
            // Router mode passes "required" as the tool choice, as its task is to delegate, while
            // the other modes pass "auto" so that the model can finish with text.
            auto reply = (*provider)->chat_with_tools(run.messages, orchestrator_tools(), model_, std::nullopt,
                                                      router ? "required" : "auto");
            if (!reply) {
                // An error in a later turn keeps the calls already made, so their answers can
                // still form the response.
                result.errors.push_back("LLM error: " + reply.error().message);
                break;
            }
            if (orchestrator_take_reply(run, *reply) == OrchestratorTurn::stop) break;
        }
    }
    // This is the normal path for a router dialogue of one turn: the tool runs, no second turn
    // lets the model comment on it, and the agent's text becomes the response.
    if (trim(result.response).empty() && !result.tool_calls.empty())
        result.response = response_from_agent_results(run.runs);
    // One recorded error, such as a refused tool name, makes the result unsuccessful even when
    // there is a usable response.
    result.success = result.errors.empty();
    return result;
}

// Orchestrators copy these defaults when they are made, so instances that already exist keep the
// earlier ones. Install them before the first get_orchestrator call.
void install_orchestrator_deps(OrchestratorDeps deps) {
    std::lock_guard lock(deps_mutex);
    note_interface_installed("orchestrator_deps", static_cast<bool>(deps.fetch_agents));
    default_deps() = std::move(deps);
}

Orchestrator& get_orchestrator(const std::optional<std::string>& provider_id, const std::optional<std::string>& model) {
    static std::mutex mutex;
    // Holding each instance through a unique_ptr in a map that is never erased from keeps the
    // returned references valid as more are added.
    static std::map<std::string, std::unique_ptr<Orchestrator>> instances;
    std::lock_guard lock(mutex);
    // The "model:" prefix keeps a model that happens to be named "default" apart from the entry
    // used when no model is given.
    const std::string key = model ? "model:" + *model : std::string("default");
    auto& slot = instances[key];
    // The slot is still null if an earlier construction threw, so this test also makes a later
    // call try again. Settings are read only when an instance is built.
    if (!slot) {
        const OrchestratorSettings settings = get_settings_manager().orchestrator();
        OrchestratorDeps deps;
        {
            // This lock is taken inside the instance lock. The installer takes deps_mutex alone,
            // so the two cannot block each other; code that holds deps_mutex must not call
            // get_orchestrator.
            std::lock_guard dl(deps_mutex);
            deps = default_deps();
        }
        slot = std::make_unique<Orchestrator>(provider_id.value_or(settings.provider), model ? model : settings.model,
                                              std::move(deps));
    }
    return *slot;
}

// ---- group runs --------------------------------------------------------------------------------

Agent group_member_copy(const Agent& member, const Agent& group) {
    Agent copy = member;
    copy.llm_tier = "thinking";
    bool inherits = false;
    // A member with connectors of either kind inherits none. Otherwise the group's script
    // connectors take precedence over its mcps, and the two are never inherited together.
    if (member.mcps.empty() && member.script_connectors.empty()) {
        if (!group.script_connectors.empty()) {
            copy.script_connectors = group.script_connectors;
        } else if (!group.mcps.empty()) {
            copy.mcps = group.mcps;
            inherits = true;
        }
        // Otherwise the member's run resolves its own categories, and its answer carries what
        // that resolution warns of.
    }
    // Write mode and blocked tools belong with inherited mcps: a member that uses its own
    // connectors, or the group's script connectors, keeps its own values for both.
    if (inherits) {
        if (member.write_mode == "none" && group.write_mode != "none") {
            // The write limit travels with the mode, so the member does not combine the group's
            // mode with its own count.
            copy.write_mode = group.write_mode;
            copy.max_writes = group.max_writes;
        }
        if (member.blocked_tools.empty() && !group.blocked_tools.empty()) copy.blocked_tools = group.blocked_tools;
    }
    // The allowed tools are inherited whether or not the mcps were, unlike the blocked ones above.
    if (member.allowed_tools.empty() && !group.allowed_tools.empty()) copy.allowed_tools = group.allowed_tools;
    return copy;
}

// The returned function holds the runner by reference and copies of services and group. The runner
// must therefore outlive it, while later changes to the group do not reach it.
AgentExecutor make_agent_executor(AgentRunner& runner, const GroupRunServices& services, const Agent& group) {
    return [&runner, services, group](const std::string& id, const std::string& text, bool also) -> Json {
        try {
            std::optional<Agent> member = services.get_agent ? services.get_agent(id) : std::nullopt;
            if (!member) return Json{{"ok", false}, {"error", fmt::format("Agent '{}' not found", id)}};
            // Only the group's own, runnable members: the model cannot reach any other agent.
            if (!group.orchestrator_scope.empty() &&
                std::find(group.orchestrator_scope.begin(), group.orchestrator_scope.end(), id) ==
                    group.orchestrator_scope.end())
                return Json{{"ok", false}, {"error", fmt::format("Agent '{}' hors du périmètre du groupe", id)}};
            // Refusing orchestrators here means a group cannot call another group as a member. The
            // answer is an error object, which the model sees as the tool's result.
            if (!member->enabled || member->archived || member->is_orchestrator)
                return Json{{"ok", false},
                            {"error", fmt::format("Agent '{}' non disponible (désactivé, archivé ou groupe)", id)}};
            const auto& notify = runner.services().notify;
            if (notify)
                notify("Orbelo groupes agents",
                       fmt::format("→ {} | → {}", group.name.empty() ? "Groupe" : group.name, member->name));
            const Agent copy = group_member_copy(*member, group);
            // The member runs on the group's copy of its settings. The flag chosen by
            // orchestrator_execute becomes the output mode: "also_output" when set, "return"
            // otherwise.
            auto answer = runner.run_agent_sync(text, copy, false, also ? "also_output" : "return");
            if (!answer) {
                logger()->error("❌ Executor error for {}: {}", id, answer.error().message);
                return Json{{"ok", false}, {"error", answer.error().message}};
            }
            // agent_name is what lets response_from_agent_results name an agent that returned no
            // text.
            return Json{{"ok", true}, {"result", *answer}, {"agent_name", member->name}};
        } catch (const std::exception& e) {
            logger()->error("❌ Executor error for {}: {}", id, e.what());
            return Json{{"ok", false}, {"error", e.what()}};
        }
    };
}

namespace {

// Turns a failure into the text returned to the caller and raises a notification if one is
// installed. A rate limit gets its formatted message without the prefix; another error is returned
// in full after the prefix, with only the notification shortened.
std::string rate_limit_or_error(AgentRunner& runner, const char* title_rate, const char* title_error,
                                const std::string& prefix, const std::string& error) {
    const auto& notify = runner.services().notify;
    Error e{ErrorKind::internal, error, ""};
    if (is_rate_limit_error(e)) {
        const std::string msg = format_rate_limit_message(e);
        if (notify) notify(title_rate, msg);
        return msg;
    }
    if (notify) notify(title_error, utf8_truncate(error, 100));
    return prefix + error;
}

}  // namespace

// Routes the request to one agent and runs it, without the dialogue of Orchestrator::process.
// Failures come back as text, and an agent id that cannot be resolved gives an empty string.
std::string run_global_orchestrator(AgentRunner& runner, const GroupRunServices& services, const std::string& request,
                                    const Agent& agent, const PreCapturedContext& pre_captured, bool via_mcp,
                                    const std::optional<std::string>& output_override) {
    const auto& rs = runner.services();
    auto notify = [&](const std::string& t, const std::string& m) {
        if (rs.notify) rs.notify(t, m);
    };
    try {
        const bool sub_call = output_override == "also_output" || output_override == "return";
        // Progress notices and the capsule's last exchange are meant for a direct run, so they are
        // skipped for calls made over MCP and for runs whose output override marks them as part of
        // another run.
        const bool inform = !sub_call && !via_mcp;
        GlobalRoutingCache& cache = services.routing ? *services.routing : get_global_routing_cache();
        const GlobalRouteResult route = cache.route(request, agent.orchestrator_scope);
        Agent target;
        if (!route.agent_id) {
            // No match is a normal outcome, served by the general agent. This differs from the
            // case below, where a match names an agent that cannot be found and the run stops.
            target = services.general_agent ? services.general_agent() : Agent{};
            logger()->info("Global routing: aucune correspondance -> generaliste built-in");
        } else {
            auto found = services.get_agent ? services.get_agent(*route.agent_id) : std::nullopt;
            if (!found) {
                notify("⚠️ Routage", fmt::format("Agent '{}' introuvable", *route.agent_id));
                return "";
            }
            target = *found;
        }
        logger()->info("Global routing: '{}...' -> {} (conf={})", utf8_truncate(request, 40), target.name,
                       route.confidence);
        if (inform) notify("→ " + target.name, "via " + agent.name);
        std::string text = request;
        // The captured selection goes in front of the request in the text sent to the agent.
        // Routing above and the recorded exchange below use the request alone.
        if (pre_captured.selection && !pre_captured.selection->empty())
            text = "SÉLECTION:\n" + *pre_captured.selection + "\n\n" + request;
        // The agent is asked only to return its text, because delivery is done below by this
        // function.
        auto answer = runner.run_agent_sync(text, target, false, "return", std::nullopt, pre_captured.screenshot);
        if (!answer)
            return rate_limit_or_error(runner, "⚠️ Orbelo", "❌ Routage",
                                       "Erreur routing global: ", answer.error().message);
        if (!answer->empty() && !via_mcp) {
            if (rs.handle_output) rs.handle_output(*answer, "capsule", target.tts_enabled);
            if (inform && rs.capsule) rs.capsule->set_last_exchange(request, *answer, target.name);
        }
        if (inform) notify("✅ " + target.name, "Terminé!");
        return *answer;
    } catch (const std::exception& e) {
        return rate_limit_or_error(runner, "⚠️ Orbelo", "❌ Routage", "Erreur routing global: ", e.what());
    }
}

std::string run_orchestrator(AgentRunner& runner, const GroupRunServices& services, const std::string& request,
                             const Agent& agent, const PreCapturedContext& pre_captured, bool via_mcp,
                             const std::optional<std::string>& output_override) {
    // The counter is tested before it is raised: at depths 0, 1 and 2 a run may start, and a
    // fourth nested one is refused with a message.
    if (group_depth >= MAX_GROUP_DEPTH) {
        logger()->warn("Group run refused: {} nested group runs", group_depth);
        return "Erreur orchestrateur: trop de groupes imbriqués";
    }
    // Must come before the global branch, so that global runs count towards the nesting limit too.
    DepthGuard depth;
    if (agent.orchestrator_mode == "global")
        return run_global_orchestrator(runner, services, request, agent, pre_captured, via_mcp, output_override);
    const auto& rs = runner.services();
    try {
        OrchestratorRunOptions o;
        o.orchestrator_mode = agent.orchestrator_mode;
        // The router gets a single turn, enough to delegate once. Other modes get up to five,
        // which lets the model read one agent's answer before calling the next.
        o.max_iterations = agent.orchestrator_mode == "router" ? 1 : 5;
        // An empty list leaves the option unset, which in_scope reads as all agents; passing the
        // empty list itself would keep none.
        if (!agent.orchestrator_scope.empty()) o.scope = agent.orchestrator_scope;
        o.agent_output = agent.orchestrator_agent_output;
        // The window context is optional: a failed capture is logged and the run goes on without
        // it.
        if (services.capture_context) {
            auto ctx = services.capture_context();
            if (!ctx)
                logger()->warn("⚠️ Context capture failed: {}", ctx.error().message);
            else if (!ctx->empty())
                o.context = *ctx;
        }
        if (!agent.system_prompt.empty()) o.custom_instructions = agent.system_prompt;
        o.agent_executor = make_agent_executor(runner, services, agent);
        // Only multi mode asks for a fixed model. Without one, get_orchestrator uses the model
        // from the settings.
        const std::optional<std::string> model =
            agent.orchestrator_mode == "multi" ? std::optional<std::string>(ORCHESTRATOR_MULTI_MODEL) : std::nullopt;
        Orchestrator& orch =
            services.orchestrator ? services.orchestrator(model) : get_orchestrator(std::nullopt, model);
        OrchestratorResult result = orch.process(request, o);
        for (const auto& e : result.errors) logger()->warn("Orchestrator: {}", e);
        // A rate limit replaces the answer only if no tool was called. Once an agent has run, its
        // result is worth more to the user than the message, and the errors stay in the log.
        if (result.tool_calls.empty())
            for (const auto& e : result.errors)
                if (is_rate_limit_error(Error{ErrorKind::internal, e, ""}))
                    return rate_limit_or_error(runner, "⚠️ Orchestrateur", "❌ Orchestrateur", "", e);
        std::string answer = result.response;
        // Ensures that the caller and the display get some text even when neither the model nor
        // the agents produced any.
        if (trim(answer).empty())
            answer = fmt::format("Orchestrateur: {} agent(s) appelé(s)", result.tool_calls.size());
        // Over MCP the answer is only returned; handling the output and updating the capsule are
        // left out.
        if (!via_mcp) {
            std::string mode = output_override.value_or(agent.output_mode);
            if (mode.empty()) mode = "capsule";
            if (rs.handle_output) rs.handle_output(answer, mode == "paste" ? "paste" : "capsule", agent.tts_enabled);
            if (rs.capsule) {
                // Capsule mode stores the request with its answer as an exchange, while paste mode
                // stores the answer alone as the last output.
                if (mode == "capsule")
                    rs.capsule->set_last_exchange(request, answer, agent.name);
                else if (mode == "paste")
                    rs.capsule->set_last_output(answer, agent.name);
            }
        }
        return answer;
    } catch (const std::exception& e) {
        return rate_limit_or_error(runner, "⚠️ Orchestrateur", "❌ Orchestrateur",
                                   "Erreur orchestrateur: ", e.what());
    }
}

}  // namespace orbelo
