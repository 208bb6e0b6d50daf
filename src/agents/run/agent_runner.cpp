/*
 * Runs one agent on one request and turns the outcome into an answer, a failure text or an error.
 * process_agent_request serves background runs and run_sync serves callers that wait; both look
 * after the processing token, history and delivery, and both use choose_path to pick a chain, a
 * plain model call or a tool run. A tool run connects its servers, lists their tools, then loops
 * through turns that ask the model, check limits and write policy, execute and record, with
 * IterativeRun carrying the state between them. The outside world is reached through services_,
 * whose callbacks may be unset and are tested before use. One RunCancel accompanies a run: the
 * user and the timers trip it, and the steps poll it, so a run ends by noticing the cancel and
 * returning.
 */
#include "agents/run/agent_runner.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "agents/run/mail_connector_run.hpp"
#include "base/console.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "connectors/mcp_config.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/llm/prompts.hpp"
#include "core/session/session_state.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("agent"); }

// run_agent fills the single placeholder with the names of the missing connectors and appends the
// text to the system prompt when it falls back to a plain model answer. Without it the model would
// not know that its data source is absent.
const char* const NO_TOOL_NOTE =
    "⚠️ Le(s) connecteur(s) « {} » ne sont pas connectés. Tu n'as donc PAS accès aux "
    "données/actions externes correspondantes : n'invente AUCUNE donnée. Réponds au mieux à la "
    "demande (rédige le texte si pertinent), explique clairement cette limite, et conseille à "
    "l'utilisateur de configurer ce(s) connecteur(s) dans Connexions (ou de créer un agent "
    "dédié).";
// Explanation for a run whose loop ended with no step and a blank message, when the agent lists no
// connector.
const char* const NOTHING_PRODUCED = "L'agent n'a produit aucun résultat.";

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

bool has_text(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The separator depends on whether the output is still empty, not on the position: {"a", "b"}
// gives "a, b", while a leading empty item leaves no separator behind.
std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += sep;
        out += item;
    }
    return out;
}

// An absent key, a value of another type and a non-object all come back as an empty string, so
// callers test for emptiness alone. The key is checked before the const lookup, which cannot
// create a missing one.
std::string json_text(const Json& object, const char* key) {
    if (object.is_object() && object.contains(key) && object[key].is_string()) return object[key].get<std::string>();
    return {};
}

// The reply's "response" wins and "reasoning" stands in when it is empty. An empty return means
// that the model gave neither, which the budget stops test for separately.
std::string answer_text(const NextAction& reply) {
    std::string text = json_text(reply, "response");
    if (text.empty()) text = json_text(reply, "reasoning");
    return text;
}

// With no answer text the head keeps a trailing space, and both callers remove it with pop_back.
// Changing the ending here without changing them would make them cut the final full stop instead.
std::string with_answer(const std::string& head, const NextAction& reply) {
    const std::string text = answer_text(reply);
    return text.empty() ? head + " " : head + " " + text;
}

// USD per million tokens; a model missing from the table is charged at the flat fallback price, so
// a budget still advances for it.
double price_for(const std::string& model) {
    const auto& table = price_per_m_usd();
    auto it = table.find(model);
    return it == table.end() ? UNKNOWN_MODEL_PRICE_PER_M_USD : it->second;
}

// The hard-stop markers of a voice run, and the cancel marker.
bool voice_stop_marker(const std::string& text) {
    // These are substrings of messages built further down, such as "Max 2 tentative(s) atteint
    // pour 'x'" or "Arrêté après 3 erreurs consécutives". Rewording one of those messages means
    // changing these tests and is_failed_run_message with it.
    return has_text(text, "tentative(s) atteint") || has_text(text, "Arrêté après") || has_text(text, "Arrêté:") ||
           has_text(text, "Annulé par");
}
// Narrower than voice_stop_marker: a cancel text does not count as a hard stop here. run_sync
// applies it both to the explanation and to single step results.
bool sync_hard_stop(const std::string& text) {
    return has_text(text, "tentative(s) atteint") || has_text(text, "Arrêté après");
}

}  // namespace

// Only a library agent sends its name; for the others the name is left out of the usage data. An
// empty source is reported as "user".
UsageAgent usage_agent_of(const Agent& agent) {
    UsageAgent u;
    u.agent_id = agent.id;
    u.agent_source = agent.source.empty() ? "user" : agent.source;
    if (agent.source == "library") u.agent_name = agent.name;
    u.agent_category = agent.category;
    u.orchestrator = agent.is_orchestrator;
    u.voice = agent.requires_voice;
    u.llm_tier = agent.llm_tier;
    return u;
}

// Takes the session's cancel epoch as the reference point, so a cancel made before construction is
// not seen by requested(). Without a session the reference is 0 and only a request on this object
// can trip it.
RunCancel::RunCancel(const SessionState* state) : state_(state), epoch_(state ? state->cancel_epoch() : 0) {}

// Trips for two reasons: this run alone was asked to stop, as the timers do, or the session's
// epoch has moved since construction. Comparing the epoch rather than a flag lets another run's
// clear_cancel leave this run's cancel in force.
bool RunCancel::requested() const { return own_.load() || (state_ && state_->cancel_epoch() != epoch_); }

// Built without a session and handed out as const, so neither a session cancel nor a run's timer
// reaches the confirmation dialog that receives it. The user's choice is what ends the question.
const RunCancel& confirmation_never_cancelled() {
    static const RunCancel never(nullptr);
    return never;
}

AgentRunner::AgentRunner(AgentRunnerServices services) : services_(std::move(services)) {}

// Replaces the whole set without a lock, while runs on other threads read services_ directly. Call
// it before runs start.
void AgentRunner::set_services(AgentRunnerServices services) { services_ = std::move(services); }

void AgentRunner::notify(const std::string& title, const std::string& message) const {
    if (services_.notify) services_.notify(title, message);
}

// A missing callback counts as signed out, and report then drops the event.
bool AgentRunner::signed_in() const { return services_.signed_in && services_.signed_in(); }

// A failure to send is logged and swallowed, so that counting usage cannot end the run being
// counted. The event is a copy, which lets track_llm_usage change its own and send it again.
void AgentRunner::report(UsageEvent event) const {
    if (!signed_in() || !services_.track_usage) return;
    try {
        services_.track_usage(event);
    } catch (const std::exception& e) {
        logger()->warn("[AGENT] usage non envoyé: {}", e.what());
    }
}

// Without an agent the default model is used with no reasoning effort. An installed resolver takes
// precedence; otherwise the choice rests on whether the agent has connectors, whether it requires
// categories, and its tier.
ModelChoice AgentRunner::model_for(const Agent* agent) const {
    if (!agent) return {LLMClient::MODEL, std::nullopt};
    if (services_.resolve_model) return services_.resolve_model(*agent);
    return resolve_llm_model(
        AgentModelInputs{!agent->mcps.empty(), !agent->required_categories.empty(), agent->llm_tier});
}

// Both settings are needed. A true result sends an agent without connectors through the tool path,
// with "memory" as its server.
bool AgentRunner::writes_memory(const Agent& agent) const {
    return agent.memory_enabled && agent.memory_write_mode != "none";
}

// Tool failures travel as ordinary text recognised by this exact, case-sensitive prefix. Refusals
// made in execute_tool_with_notification start with "Error:" for that reason, while a French
// "Erreur" does not match.
bool AgentRunner::is_error_result(const std::string& result) { return result.rfind("Error", 0) == 0; }

// The "fast" tier is tested first and decides whatever the model is. Then the medium model has its
// own ceiling, and the rest share the fallback.
double AgentRunner::compute_cost_budget_usd(const Agent& agent, const std::string& model) const {
    if (agent.llm_tier == "fast") return COST_BUDGET_FAST_USD;
    if (model == LLMClient::MODEL_MEDIUM) return COST_BUDGET_THINKING_USD;
    return COST_BUDGET_FALLBACK_USD;
}

// Missing usage or a zero total sends nothing. A medium-model call is reported twice with the same
// value: 1,200 tokens give an "llm_tokens" event of 1,200 and a "medium_tokens" event of 1,200, so
// the second is a subset of the first and the two must not be added.
void AgentRunner::track_llm_usage(const Agent* agent, const std::string& model,
                                  const std::optional<TokenUsage>& usage) const {
    if (!usage || usage->total_tokens <= 0) return;
    UsageEvent event;
    event.metric_type = "llm_tokens";
    event.value = static_cast<double>(usage->total_tokens);
    event.model = model;
    if (agent) event.agent = usage_agent_of(*agent);
    event.fields["completion_tokens"] = usage->completion_tokens;
    report(event);
    if (model == LLMClient::MODEL_MEDIUM) {
        event.metric_type = "medium_tokens";
        report(event);
    }
}

// ---- connectors of an agent ---------------------------------------------------------------

std::vector<std::string> AgentRunner::dedupe_unique_provider_mcps(const std::vector<std::string>& ids) const {
    // Leaves one connector for each category that allows a single provider, and removes repeated
    // ids. For [a, b], both of one such category with a disabled and b enabled, b wins and a is
    // dropped. Without a lookup no category is known, so the list comes back untouched, repeats
    // included.
    if (!services_.lookup_connector) return ids;
    std::map<std::string, std::optional<MCPConfig>> known;
    // Looks each id up once and remembers unknown ids too, as an empty optional. The returned
    // reference stays valid while other ids are added, because std::map does not move its nodes;
    // an unordered or vector cache would need checking for that.
    auto info = [&](const std::string& id) -> const std::optional<MCPConfig>& {
        auto it = known.find(id);
        if (it == known.end()) it = known.emplace(id, services_.lookup_connector(id)).first;
        return it->second;
    };
    // An unknown connector yields no exclusive category, so the final pass keeps it.
    auto exclusive = [&](const std::string& id) {
        std::vector<std::string> cats;
        if (const auto& c = info(id))
            for (const auto& cat : c->categories)
                if (is_unique_provider_category(cat)) cats.push_back(cat);
        return cats;
    };
    std::map<std::string, std::string> winner;
    for (const auto& id : ids) {
        for (const auto& cat : exclusive(id)) {
            // The first id that brings a category settles its winner for the whole list; later ids
            // of that category only find it decided.
            if (winner.count(cat)) continue;
            std::string chosen;
            // First pass: the earliest listed provider that is enabled, which may come before or
            // after the id being examined.
            for (const auto& other : ids) {
                const auto& c = info(other);
                if (c && c->has_category(cat) && c->enabled) {
                    chosen = other;
                    break;
                }
            }
            // With no enabled provider, the earliest listed one wins although it is disabled, so
            // the category is still represented in the result.
            if (chosen.empty())
                for (const auto& other : ids) {
                    const auto& c = info(other);
                    if (c && c->has_category(cat)) {
                        chosen = other;
                        break;
                    }
                }
            winner[cat] = chosen;
        }
    }
    std::vector<std::string> out;
    for (const auto& id : ids) {
        if (contains(out, id)) continue;
        // A connector must win each of its exclusive categories to stay. Losing a single one
        // removes it, even if it won another.
        bool keep = true;
        for (const auto& cat : exclusive(id))
            if (winner[cat] != id) keep = false;
        if (keep) out.push_back(id);
    }
    return out;
}

std::vector<std::string> AgentRunner::filter_enabled_mcps(const std::vector<std::string>& ids,
                                                          const std::string& agent_name) const {
    // Keeps the order of the ids and names each dropped one on the console, telling an unknown
    // connector from a disabled one. Without a lookup nothing can be judged and the whole list
    // passes.
    if (!services_.lookup_connector) return ids;
    std::vector<std::string> out;
    for (const auto& id : ids) {
        auto c = services_.lookup_connector(id);
        if (!c) {
            console_line(fmt::format("⏭️  [{}] MCP '{}' inconnu du registry, ignore", agent_name, id));
        } else if (!c->enabled) {
            console_line(fmt::format("⏭️  [{}] MCP '{}' desactive, ignore", agent_name, id));
        } else {
            out.push_back(id);
        }
    }
    return out;
}

namespace {

// The connectors of a category resolution; what it warns of (a category without connector, a
// connector nobody signed in to) goes to the console and, for a run, to `notices`.
std::vector<std::string> resolved_mcps(const CategoryResolution& resolution, const Agent& agent,
                                       std::vector<std::string>* notices) {
    // Errors do not void the resolution: the connectors found are returned along with them.
    // `notices` receives warnings first, then errors, and is null when the caller merely asks
    // which connectors apply, as runs_llm_only does.
    for (const auto& w : resolution.warnings) console_line(fmt::format("⚠️ [{}] {}", agent.name, w));
    for (const auto& e : resolution.errors) console_line(fmt::format("❌ [{}] {}", agent.name, e));
    if (notices) {
        notices->insert(notices->end(), resolution.warnings.begin(), resolution.warnings.end());
        notices->insert(notices->end(), resolution.errors.begin(), resolution.errors.end());
    }
    return resolution.mcps;
}

}  // namespace

std::vector<std::string> AgentRunner::resolve_agent_mcps(const Agent& agent, std::vector<std::string>* notices) const {
    // Sources are tried in a fixed order: the agent's own list, script connectors, required
    // categories, then its library template. The first that applies decides, even when it gives
    // nothing, and a later one is not consulted.
    if (!agent.mcps.empty()) return dedupe_unique_provider_mcps(agent.mcps);
    // Script tools need no server, so the list is empty on purpose. choose_path tests
    // script_connectors as well, which keeps this empty list from being read as "no tools at all".
    if (!agent.script_connectors.empty()) return {};
    if (!agent.required_categories.empty()) {
        if (!services_.resolve_categories) return {};
        try {
            return resolved_mcps(services_.resolve_categories(agent), agent, notices);
        } catch (const std::exception& e) {
            // A failed resolution is treated as having no connector; the run goes on and may end
            // up as a plain model answer.
            console_line(fmt::format("⚠️ resolve_mcps failed for {}: {}", agent.id, e.what()));
            return {};
        }
    }
    if (!agent.library_id.empty() && services_.library_template) {
        try {
            Json tpl = services_.library_template(agent.library_id);
            if (!tpl.is_object()) return {};
            // A template that names no category falls back to its fixed connector ids. Entries
            // that are not strings are skipped.
            if (!tpl.contains("required_categories") || !tpl["required_categories"].is_array() ||
                tpl["required_categories"].empty()) {
                std::vector<std::string> ids;
                if (tpl.contains("mcps") && tpl["mcps"].is_array())
                    for (const auto& v : tpl["mcps"])
                        if (v.is_string()) ids.push_back(v.get<std::string>());
                return ids;
            }
            if (!services_.resolve_categories) return {};
            // The template's categories are put on a copy, so the same resolver can be used
            // without changing the caller's agent. "warn" is the behaviour when the template
            // states none.
            Agent copy = agent;
            copy.required_categories.clear();
            for (const auto& v : tpl["required_categories"])
                if (v.is_string()) copy.required_categories.push_back(v.get<std::string>());
            copy.fallback_behavior = json_text(tpl, "fallback_behavior");
            if (copy.fallback_behavior.empty()) copy.fallback_behavior = "warn";
            return resolved_mcps(services_.resolve_categories(copy), agent, notices);
        } catch (const std::exception& e) {
            console_line(fmt::format("⚠️ library_id fallback failed for {}: {}", agent.id, e.what()));
            return {};
        }
    }
    return {};
}

// Has to agree with the test in choose_path that selects run_llm_only, or the answer given here
// will differ from what the run does. It passes no notices, so warnings of this resolution reach
// the console alone.
bool AgentRunner::runs_llm_only(const Agent& agent) const {
    return resolve_agent_mcps(agent).empty() && !writes_memory(agent) && agent.script_connectors.empty();
}

// Splits the failures by reason, because one kind is solved by signing in again and the other is
// not. For failed [a, b] with a's reason starting with "auth" and none known for b, the user gets
// one notice about reconnecting a and another saying b is unavailable.
void AgentRunner::notify_mcp_failures(const std::string& agent_name, const std::vector<std::string>& failed) {
    if (failed.empty()) return;
    const auto reasons =
        services_.tools ? services_.tools->last_failure_reasons() : std::map<std::string, std::string>{};
    std::vector<std::string> auth, other;
    for (const auto& id : failed) {
        auto it = reasons.find(id);
        if (it != reasons.end() && it->second.rfind("auth", 0) == 0)
            auth.push_back(id);
        else
            other.push_back(id);
    }
    if (!auth.empty()) notify("Connexion requise", join(auth, ", ") + " — reconnectez dans Connexions");
    if (!other.empty()) notify("⚠️ " + agent_name, "Connecteurs indisponibles: " + join(other, ", "));
}

// Reads the last failure reasons held by the tool service, without narrowing them to one agent's
// connectors. An empty return means that no failure begins with "auth".
std::string AgentRunner::auth_failure_summary() const {
    if (!services_.tools) return {};
    std::vector<std::string> ids;
    for (const auto& [id, reason] : services_.tools->last_failure_reasons())
        if (reason.rfind("auth", 0) == 0) ids.push_back(id);
    if (ids.empty()) return {};
    return join(ids, ", ") + " — reconnectez dans Connexions";
}

// ---- model context ------------------------------------------------------------------------

std::string AgentRunner::prepare_memory_context(const Agent* agent) const {
    // Memory is optional to a run: disabled, without a provider or unreadable, it becomes an empty
    // text and the run continues.
    if (!agent || !agent->memory_enabled || !services_.memory_context) return {};
    try {
        return services_.memory_context();
    } catch (const std::exception& e) {
        logger()->warn("[AGENT] mémoire illisible: {}", e.what());
        return {};
    }
}

std::string AgentRunner::prepare_safari_context() const {
    // Brings Safari to the front, closes a popup that could cover the form, then returns the
    // address, title and a numbered field list. Calling it therefore has a visible effect on the
    // user's screen.
    if (!services_.run_applescript) return "Impossible de lire Safari";
    // Clicks at most one button, the first match. The AppleScript try and the JavaScript catch
    // both absorb failures, since a page without a popup is the ordinary case.
    static const char* const CLOSE_POPUPS = R"(tell application "Safari"
    activate
    delay 0.3
    try
        do JavaScript "try{var b=document.querySelector('.modal .btn-close,.modal .close,[data-bs-dismiss=modal],[data-dismiss=modal],.popup-close,.close-button');if(b)b.click();}catch(e){}" in front document
    end try
end tell)";
    // The JS delimiter is required because the script itself contains a parenthesis followed by a
    // quote, which would end a plain raw string. The doubled backslash before n is for
    // AppleScript, which reduces it to the one JavaScript expects. At most 15 fields are listed;
    // each label comes from the enclosing label, else a heading of its group, else placeholder,
    // name, id or "input" plus the index, and is cut to 40 characters.
    static const char* const READ_FIELDS = R"JS(tell application "Safari"
    set u to URL of front document
    set t to name of front document
    set f to do JavaScript "(function(){try{var els=Array.prototype.slice.call(document.querySelectorAll('input:not([type=hidden]),textarea,select'),0,15);return els.map(function(el,i){var lab='';var l=el.closest('label');if(l){lab=(l.innerText||'').trim();}if(!lab||lab.length>40){var g=el.closest('.form-group,.field,.input-group');if(g){var h=g.querySelector('label,h3,h4,.label,.title');if(h){lab=(h.innerText||'').trim();}}}if(!lab){lab=el.placeholder||el.name||el.id||('input'+i);}return '['+i+'] '+lab.substring(0,40)+' ('+(el.type||el.tagName.toLowerCase())+')';}).join('\\n');}catch(e){return '';}})()" in front document
    return "URL: " & u & return & "Titre: " & t & return & "" & return & "CHAMPS (index, label, type):" & return & f
end tell)JS";
    // The result is ignored, as closing a popup is only an attempt. The pause after it gives the
    // page time to react before its fields are read.
    services_.run_applescript(CLOSE_POPUPS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string result = services_.run_applescript(READ_FIELDS);
    if (result.rfind("Error", 0) == 0) return "Impossible de lire Safari";
    return result;
}

// Returns the opening context and, apart from it, the memory text, which handle_delegation needs
// again later. A null agent is accepted and appears in the default prompt under the name "Agent".
std::pair<std::string, std::string> AgentRunner::build_initial_observation(const Agent* agent) const {
    InitialContextInputs in;
    in.memory_text = prepare_memory_context(agent);
    in.memory_hint = services_.memory_hint;
    // Done only for Safari agents, as it activates the browser and waits.
    if (is_safari_agent(agent)) in.safari_context = prepare_safari_context();
    if (agent && contains(agent->mcps, "google-workspace"))
        in.google_account = google_account(services_.google_credentials_dir);
    auto prompt = get_prompt("agent_default", {{"agent_name", agent ? agent->name : "Agent"}});
    in.default_prompt = prompt ? *prompt : std::string();
    return {build_initial_context(agent, in), in.memory_text};
}

std::string AgentRunner::handle_delegation(const Json& delegate, bool safari, const std::string& memory_text,
                                           const Agent* agent, const RunCancel& cancel) {
    // Its return value is the next observation for the model, in refusal and timeout too, so
    // asking the user can never fail the run. An agent in mode "none", or a run without a session,
    // is told at once to go on with what it has.
    std::string message = json_text(delegate, "message");
    if (message.empty()) message = "Action requise";
    const std::string mode = agent ? agent->interaction_mode : "none";
    if (mode == "none" || !services_.state)
        return "Info manquante ('" + message + "'). Procède avec les données disponibles, ne bloque pas.";
    const int timeout_s = agent ? agent->delegation_timeout : 30;
    // The question is stored before the waiting state begins, so whoever reacts to that state
    // finds it already in place.
    services_.state->set_delegation_question(message);
    services_.state->start_waiting_for_human();
    notify("Action requise", message);
    // 1000LL makes the product a long long, so a large delay in seconds does not overflow int.
    const bool signalled = services_.state->wait_for_human_signal(std::chrono::milliseconds(timeout_s * 1000LL));
    // Left waiting, the next press of any agent's key would be taken as this answer.
    if (!signalled) services_.state->stop_waiting_for_human();
    // A cancel during the wait returns the same text as a timeout. The loop ends anyway, because
    // iterative_turn tests the cancel first.
    if (!signalled || cancel.requested())
        return fmt::format("Timeout ({}s). Procède sans cette information.", timeout_s);
    const std::string answer = services_.state->get_delegation_answer();
    notify("Agent", "Reprise...");
    // This text replaces the whole observation and the user may have changed the page meanwhile,
    // so the fields are read afresh and the memory is written in again.
    if (safari) {
        return "CONTEXTE SAFARI (après action utilisateur):\n" + prepare_safari_context() + "\n\n" +
               (answer.empty() ? std::string() : "RÉPONSE UTILISATEUR: " + answer) + "\n\nMÉMOIRE:\n" + memory_text +
               "\n\nCONSIGNE: Continue à remplir les champs restants avec cette nouvelle "
               "information.\n";
    }
    // An empty answer is valid: the user acted and signalled without adding words.
    return answer.empty() ? "Reprise après action utilisateur" : "Reprise avec réponse: " + answer;
}

std::string AgentRunner::web_search_wait_message(const std::string& error_text) const {
    // Reads the delay between "Retry-After=" (12 characters) and the next "s": "Retry-After=25s"
    // gives "25". With no marker, no "s" after it or nothing between the two, 60 stands.
    std::string wait = "60";
    auto pos = error_text.find("Retry-After=");
    if (pos != std::string::npos) {
        pos += 12;
        auto end = error_text.find('s', pos);
        if (end != std::string::npos && end > pos) wait = error_text.substr(pos, end - pos);
    }
    return "Recherche web saturée, réessayez dans " + wait + "s";
}

// ---- LLM-only path ------------------------------------------------------------------------

Result<AgentRunOutcome> AgentRunner::run_llm_only(const std::string& request, const Agent* agent, RunCancel& cancel,
                                                  const std::optional<std::string>& image_base64,
                                                  const std::string& extra_note) {
    // Answers with a single model call and no tools, for agents that have none and for tool runs
    // that found none. `extra_note` carries the warning about missing connectors in the second
    // case.
    const ModelChoice choice = model_for(agent);
    std::string prompt = agent ? agent->system_prompt : std::string();
    // Blocks are parted by a blank line, and the first gets none before it. The resulting order is
    // system prompt, memory, note.
    auto append = [&](const std::string& block) { prompt = prompt.empty() ? block : prompt + "\n\n" + block; };
    const std::string memory = prepare_memory_context(agent);
    if (!memory.empty()) append(services_.memory_hint + "\n\n" + memory);
    if (!extra_note.empty()) append(extra_note);

    if (agent && agent->web_search_enabled && services_.llm) {
        auto provider = services_.llm->provider();
        auto* mistral = provider ? dynamic_cast<MistralProvider*>(*provider) : nullptr;
        // Web search exists on the Mistral provider only, hence the cast. A successful search is
        // the whole answer; a failed one falls through to the ordinary chat below, except at a
        // rate limit.
        if (mistral) {
            auto answer = mistral->web_search(request, choice.model,
                                              prompt.empty() ? std::nullopt : std::optional<std::string>(prompt));
            if (answer) {
                UsageEvent ev;
                ev.metric_type = "web_search";
                ev.agent = usage_agent_of(*agent);
                ev.model = choice.model;
                report(ev);
                return AgentRunOutcome{std::vector<std::string>{*answer}, *answer};
            }
            if (is_rate_limit_error(answer.error()))
                return AgentRunOutcome{std::nullopt, format_rate_limit_message(answer.error())};
        }
    }

    // The timer's callback refers to locals by reference. The flag is declared before the timer
    // and thus destroyed after it, and it is set before the cancel is requested, so the cancel
    // does not appear ahead of its reason.
    RunCancel* run_cancel = &cancel;
    std::atomic<bool> timed_out{false};
    OneShotTimer timer("llm_timeout", services_.run_timeout, [&] {
        timed_out = true;
        run_cancel->request();
    });
    std::string answer;
    // With neither system prompt, memory nor note there is nothing to instruct the model with: no
    // call is made and the request itself becomes the answer.
    if (!prompt.empty()) {
        if (!services_.llm) return fail(ErrorKind::unavailable, "Aucun modèle de langage disponible");
        ChatOptions options;
        options.system_prompt = prompt;
        options.reasoning_effort = choice.reasoning_effort;
        options.model = choice.model;
        options.image_base64 = image_base64;
        // The call is not handed the cancel, so the timer does not cut it short here; a late
        // answer is discarded once the call returns.
        auto reply = services_.llm->chat(request, options);
        timer.cancel();
        if (!reply) return tl::unexpected(reply.error());
        track_llm_usage(agent, choice.model, reply->usage);
        answer = reply->text;
    } else {
        timer.cancel();
        answer = request;
    }
    const long long limit_s = std::chrono::duration_cast<std::chrono::seconds>(services_.run_timeout).count();
    // The third field marks the time bound as reached, which run_sync turns into an error of kind
    // cancelled. An empty `results` is what tells callers that the run failed.
    if (timed_out) return AgentRunOutcome{std::nullopt, fmt::format("LLM timeout après {}s", limit_s), true};
    if (trim(answer).empty()) return AgentRunOutcome{std::nullopt, "Resultat LLM vide"};
    return AgentRunOutcome{std::vector<std::string>{answer}, answer};
}

// ---- tool run ------------------------------------------------------------------------------

Result<AgentRunOutcome> AgentRunner::run_agent(const std::string& request, const Agent& agent, bool is_sub_agent,
                                               RunCancel& cancel) {
    // Cancel is tested again after each slow step, so that a cancelled run starts no further
    // connection, model call or tool.
    if (cancel.requested()) return AgentRunOutcome{std::nullopt, "Annulé"};
    // The built-in mail connectors run in process, never through an MCP server.
    if (auto digest = try_gmail_digest_fastpath(*this, request, agent, is_sub_agent, cancel)) return *digest;
    if (agent_uses_builtin_connector(agent)) return run_connector_agent(*this, request, agent, is_sub_agent, cancel);
    const std::string name = agent.name.empty() ? "Agent" : agent.name;
    if (!is_sub_agent) notify(name, "Connexion MCP...");

    // `required` is what gets connected: the agent's connectors, plus "memory" when it may write
    // there, minus unknown and disabled ones.
    std::vector<std::string> required = agent.mcps;
    if (writes_memory(agent) && !contains(required, "memory")) required.push_back("memory");
    required = filter_enabled_mcps(required, name);
    if (!required.empty() && services_.tools) {
        // The run's bound and its cancel reach the connections too: a connector that never
        // answers its handshake holds the run no longer than a tool call would.
        auto ensured = services_.tools->ensure_servers(required, [&cancel] { return cancel.requested(); });
        // A failure of the connecting step as a whole ends the run, while single connectors that
        // fail are only announced and the run goes on with the others.
        if (!ensured) return tl::unexpected(ensured.error());
        // Tested before the failures are announced: a cancelled handshake would otherwise be shown
        // to the user as an unavailable connector.
        if (cancel.requested()) return AgentRunOutcome{std::nullopt, "Annulé"};
        if (!ensured->all_connected) notify_mcp_failures(name, ensured->failed);
    }
    if (services_.state) services_.state->set_mcp_initialized(true);
    if (cancel.requested()) return AgentRunOutcome{std::nullopt, "Annulé"};

    // An agent that lists no connector sees only what it asked for (its memory), never the
    // tools of whatever else happens to be connected.
    std::string tools_desc;
    if (services_.tools) {
        std::vector<std::string> servers = agent.mcps;
        if (servers.empty()) servers = required;
        if (!servers.empty())
            tools_desc = services_.tools->tools_description(servers, agent.blocked_tools, agent.allowed_tools);
    }
    // Gives both the text shown to the model and the map by which iterative_turn recognises a
    // script tool's name, so the two must come from the same call.
    auto [script_desc, script_tools] = script_connector_tools(services_, &agent);
    if (!script_desc.empty()) tools_desc = trim(tools_desc).empty() ? script_desc : tools_desc + "\n" + script_desc;
    // Without any tool there are two ways out. If a connector failed on sign-in, the run ends
    // asking the user to reconnect; otherwise the model answers alone, warned of what is missing.
    if (trim(tools_desc).empty()) {
        const std::string summary = auth_failure_summary();
        if (!summary.empty()) return AgentRunOutcome{std::nullopt, "Connexion requise : " + summary};
        const std::string missing = required.empty() ? "le connecteur requis" : join(required, ", ");
        // fmt::runtime is needed because the note is a pointer variable, not a format string that
        // can be checked at compile time.
        return run_llm_only(request, &agent, cancel, std::nullopt, fmt::format(fmt::runtime(NO_TOOL_NOTE), missing));
    }
    if (cancel.requested()) return AgentRunOutcome{std::nullopt, "Annulé"};

    // Starts as an empty success; `done` tells whether the web search has filled it, since an
    // empty loop result is also a possible outcome of a real loop.
    Result<LoopResult> loop = LoopResult{};
    bool done = false;
    if (agent.web_search_enabled && services_.llm) {
        auto provider = services_.llm->provider();
        auto* mistral = provider ? dynamic_cast<MistralProvider*>(*provider) : nullptr;
        if (mistral) {
            const std::string model = model_for(&agent).model;
            auto answer = mistral->web_search(
                request, model,
                agent.system_prompt.empty() ? std::nullopt : std::optional<std::string>(agent.system_prompt));
            if (answer) {
                UsageEvent ev;
                ev.metric_type = "web_search";
                ev.agent = usage_agent_of(agent);
                ev.model = model;
                report(ev);
                // The search stands in for the tool loop as one step with a null action. Having a
                // step, it passes the check for runs that used no tool.
                loop = LoopResult{{ToolStep{Json(nullptr), *answer}}, *answer};
                done = true;
            } else if (has_text(answer.error().message, "(429)") || has_text(answer.error().detail, "(429)")) {
                // A rate limit ends the run with the delay to wait. Other search errors are passed
                // over, and the tool loop below handles the request.
                const std::string msg = web_search_wait_message(answer.error().message + " " + answer.error().detail);
                notify("⚠️ " + name, msg);
                return AgentRunOutcome{std::nullopt, msg};
            }
        }
    }
    if (!done) loop = run_agent_iterative(request, agent, tools_desc, cancel, script_tools);
    if (!loop) return tl::unexpected(loop.error());

    // An agent that lists connectors but called none has failed, even if the model wrote an
    // answer: that text becomes the explanation and `results` stays empty. Agents without listed
    // connectors are judged by their text instead.
    if (loop->steps.empty()) {
        if (!agent.mcps.empty()) {
            notify("⚠️ " + name, "Aucune action effectuée. Reformulez ou vérifiez la config.");
            return AgentRunOutcome{std::nullopt,
                                   loop->message.empty() ? "L'agent n'a appelé aucun outil MCP." : loop->message};
        }
        // No tool ran: only an answer of the model's own is a result; a loop that stopped on
        // a failure, or that gave nothing, is a failed run.
        if (trim(loop->message).empty() || is_failed_run_message(loop->message))
            return AgentRunOutcome{std::nullopt,
                                   trim(loop->message).empty() ? std::string(NOTHING_PRODUCED) : loop->message};
        return AgentRunOutcome{std::vector<std::string>{loop->message}, loop->message};
    }
    // One result per step, in order. process_agent_request reads the last one to decide whether
    // the run ended on an error.
    std::vector<std::string> results;
    for (const auto& step : loop->steps) results.push_back(step.result);
    return AgentRunOutcome{results, loop->message};
}

// The state one tool loop carries from turn to turn.
struct AgentRunner::IterativeRun {
    // The members bound here are references, so this object must not outlive the arguments of
    // run_agent_iterative, where it lives on the stack.
    IterativeRun(const std::string& request, const Agent& agent, const std::string& tools_desc, RunCancel& cancel,
                 const ScriptToolMap& script_tools)
        : request(request), agent(agent), tools_desc(tools_desc), cancel(cancel), script_tools(script_tools) {}

    const std::string& request;
    const Agent& agent;
    const std::string& tools_desc;
    RunCancel& cancel;
    const ScriptToolMap& script_tools;
    std::string prompt_id;
    std::string run_model;
    // Set when the resolved model is the medium one; the model is then chosen again at each turn.
    bool dynamic = false;
    // Ceiling in USD for cost_used; zero or less switches the check off.
    double budget = 0;
    bool safari = false;
    std::size_t history_limit = 200;
    std::string initial;
    std::string memory_text;
    // Servers the tools are looked up and executed on, fixed for the run by run_servers.
    std::vector<std::string> servers;
    LoopResult out;
    // Counts failures in a row across tools, unreadable model replies included; `retries` counts
    // repeated failures of one tool.
    int consecutive_errors = 0;
    bool browser_ready = false;
    // Indexes of form fields already filled, without repeats, listed in the observation so that
    // the model leaves them alone.
    std::vector<int> filled;
    std::deque<std::string> recent;
    // Times a loop was detected, keyed by tool name and dumped parameters, so a different call
    // gets its own warning.
    std::map<std::string, int> loop_warnings;
    SuccessCounts successes;
    int retries = 0;
    std::optional<std::string> last_failed;
    // Successful writes per write key, which is the tool's server or GLOBAL_WRITE_KEY when no
    // server is found.
    std::map<std::string, int> writes;
    // USD, counted on prompt tokens alone, whereas exec_tokens adds up the total tokens.
    double cost_used = 0;
    int email_used = 0;
    long long exec_tokens = 0;
    // Asks for the medium model at the next turn. It stays set until an executed tool call assigns
    // it again in iterative_turn.
    bool escalate = false;
    // What the next model call sees. It is replaced at each turn, not extended; earlier results
    // travel in the history.
    std::string observation;
};

// What one turn of the tool loop decided and did.
struct AgentRunner::IterativeTurn {
    int index = 0;
    std::string model;
    NextAction reply;
    Json action;
    std::string tool;
    Json params;
    std::string result;
    bool is_error = false;
    // When set, `result` already holds the refusal and the tool is not called.
    bool write_refused = false;
    bool is_write = false;
    std::string write_key;
    WritePolicy policy;
};

std::string AgentRunner::iterative_observation(const IterativeRun& run, const std::string& tool,
                                               const std::string& result, bool error) const {
    // Rebuilds the observation from the opening context, because the tool list and memory in it
    // would otherwise be gone after the first turn.
    std::string obs = run.initial;
    if (!run.filled.empty()) {
        std::string list;
        for (std::size_t i = 0; i < run.filled.size(); ++i) list += (i ? ", " : "") + std::to_string(run.filled[i]);
        obs += "\n\n⚠️ INDEX DÉJÀ REMPLIS (NE PAS RETOUCHER): [" + list + "]";
    }
    obs += "\nDERNIER RÉSULTAT: ";
    // After a successful browser action the new state of the page tells the model more than the
    // tool's own reply, so a snapshot is taken and shown instead, cut to 500. A click thus yields
    // the page after the click; if the snapshot fails, the result is left blank.
    if (!error && tool.rfind("browser_", 0) == 0 && tool != "browser_snapshot" && services_.tools) {
        auto snap = services_.tools->execute_tool("browser_snapshot", Json::object(), run.servers);
        obs += utf8_truncate(snap ? *snap : std::string(), 500);
    } else if (tool == "browser_snapshot") {
        obs += utf8_truncate(result, 500);
    } else {
        obs += result;
    }
    return obs;
}

// The turn's model call, its usage counted; stops the run once the execution's token budget is spent.
Result<AgentRunner::TurnStep> AgentRunner::iterative_ask_model(IterativeRun& run, IterativeTurn& turn) {
    // Built anew each turn, since it depends on the successes, cost and emails counted so far.
    const std::string safety =
        build_safety_prompt(&run.agent, run.successes, run.cost_used, run.budget, run.email_used);
    turn.model = run.run_model;
    // A run resolved to the medium model works on the base model and moves up for a turn when an
    // earlier failure asked for it or when the last result exceeds the size threshold. Runs
    // resolved to another model keep it throughout.
    if (run.dynamic) {
        if (run.escalate)
            turn.model = LLMClient::MODEL_MEDIUM;
        else if (!run.out.steps.empty() &&
                 utf8_length(run.out.steps.back().result) > MCP_RESULT_SIZE_ESCALATION_THRESHOLD)
            turn.model = LLMClient::MODEL_MEDIUM;
        else
            turn.model = LLMClient::MODEL;
    }
    NextActionRequest req;
    req.user_request = run.request;
    req.history = run.out.steps;
    req.observation = run.observation;
    req.extra_system = safety;
    req.history_result_limit = run.history_limit;
    req.prompt_id = run.prompt_id;
    req.model_override = turn.model;
    auto answer = services_.llm->generate_next_action(req);
    if (!answer) return tl::unexpected(answer.error());
    // A reply that is not an object becomes an empty one, which iterative_read_reply then handles
    // as a reply that names no tool.
    turn.reply = answer->action.is_object() ? answer->action : Json::object();
    if (answer->usage) {
        // Prompt tokens times the price per million: 50,000 tokens at 2 USD per million add 0.10
        // USD. A reply without usage advances neither the cost nor the token count.
        run.cost_used += static_cast<double>(answer->usage->prompt_tokens) * price_for(turn.model) / 1e6;
        run.exec_tokens += answer->usage->total_tokens;
        track_llm_usage(&run.agent, turn.model, answer->usage);
    }
    // Checked after the reply is paid for, so the call that crosses the limit is the last one. Its
    // action is not executed, but its text is added to the closing message.
    if (run.exec_tokens > EXEC_TOKEN_BUDGET) {
        run.out.message = with_answer("Réponse tronquée (budget IA de l'exécution atteint).", turn.reply);
        if (answer_text(turn.reply).empty()) run.out.message.pop_back();
        UsageEvent ev;
        ev.metric_type = "agent_execution";
        ev.agent = usage_agent_of(run.agent);
        ev.model = turn.model;
        ev.fields["budget_stop"] = true;
        ev.fields["iterations"] = turn.index + 1;
        ev.fields["exec_tokens_used"] = run.exec_tokens;
        report(ev);
        return TurnStep::finished;
    }
    return TurnStep::go_on;
}

// A reply that calls no tool: a delegation, an unreadable reply, or the final answer.
AgentRunner::TurnStep AgentRunner::iterative_read_reply(IterativeRun& run, IterativeTurn& turn) {
    const NextAction& reply = turn.reply;
    // A delegation is looked at first and wins over "done" or an action in the same reply. It
    // records no step and counts as no error, though it does use up one of the loop's turns.
    if (reply.contains("delegate") && reply["delegate"].is_object() && !reply["delegate"].empty()) {
        run.observation = handle_delegation(reply["delegate"], run.safari, run.memory_text, &run.agent, run.cancel);
        return TurnStep::next_turn;
    }
    // Only a JSON boolean counts; the string "true" is not accepted as done.
    const bool done = reply.contains("done") && reply["done"].is_boolean() && reply["done"].get<bool>();
    turn.action = reply.contains("action") ? reply["action"] : Json(nullptr);
    const std::string reasoning = json_text(reply, "reasoning");
    // Done, no action and one of these phrases in the reasoning together mean an unreadable reply,
    // not a final answer. Without this test the parsing error would be given to the user as the
    // result.
    if (done && turn.action.is_null() &&
        (has_text(reasoning, "JSON invalide") || has_text(reasoning, "Erreur parsing"))) {
        // Shares its counter with tool failures, so unreadable replies and failed calls in a row
        // add up to the same limit.
        ++run.consecutive_errors;
        if (run.consecutive_errors >= MAX_CONSECUTIVE_ERRORS) {
            run.out.message = "Erreur répétée de format JSON — l'agent n'a pas pu répondre correctement.";
            return TurnStep::finished;
        }
        run.observation =
            "ERREUR: Ta réponse n'était pas du JSON valide. Réponds UNIQUEMENT avec un objet "
            "JSON valide.";
        // Moving up makes sense only from the base model; a turn already on the medium model has
        // nowhere to go.
        if (run.dynamic && turn.model == LLMClient::MODEL) run.escalate = true;
        return TurnStep::next_turn;
    }
    turn.tool = turn.action.is_object() ? json_text(turn.action, "tool") : std::string();
    if (done || turn.tool.empty()) {
        // Finishing without having used a tool is refused on the first two turns (index 0 and 1)
        // when tools are available. On the third the model's answer is accepted, so a request that
        // needs no tool can still end.
        if (run.out.steps.empty() && !trim(run.tools_desc).empty() && turn.index < 2) {
            run.observation =
                "ERREUR: Tu n'as appelé AUCUN outil. Tu DOIS appeler au moins un outil MCP "
                "parmi ceux listés dans OUTILS MCP DISPONIBLES avant de retourner done=true. "
                "Relis la liste d'outils et exécute la tâche demandée.";
            if (run.dynamic && turn.model == LLMClient::MODEL) run.escalate = true;
            return TurnStep::next_turn;
        }
        run.out.message = answer_text(reply);
        return TurnStep::finished;
    }
    // Missing parameters or any other type become an empty object, so later code can call contains
    // on them directly.
    turn.params =
        turn.action.contains("params") && turn.action["params"].is_object() ? turn.action["params"] : Json::object();
    return TurnStep::go_on;
}

AgentRunner::TurnStep AgentRunner::iterative_run_script(IterativeRun& run, IterativeTurn& turn,
                                                        const Project& project) {
    // Counts its own successes and errors, since iterative_turn returns straight after it and
    // never reaches iterative_count_outcome. The step is recorded before the error limit is
    // tested, so the last error remains among the results.
    const ScriptToolStep step = run_script_tool(services_, run.agent, project, turn.params, turn.index);
    run.out.steps.push_back(ToolStep{turn.action, step.result});
    run.observation = step.result;
    if (!step.error) {
        run.consecutive_errors = 0;
        count_success(run.successes, turn.tool);
    } else if (++run.consecutive_errors >= MAX_CONSECUTIVE_ERRORS) {
        notify("❌ Agent", fmt::format("Arrêté: {} erreurs", run.consecutive_errors));
        run.out.message = fmt::format("Arrêté après {} erreurs consécutives", run.consecutive_errors);
        return TurnStep::finished;
    }
    return TurnStep::next_turn;
}

// The cost budget nearly spent, or a hard safety rule refusing the tool.
AgentRunner::TurnStep AgentRunner::iterative_check_limits(IterativeRun& run, IterativeTurn& turn) {
    // Stops at nine tenths of the budget, before the tool runs: with 0.10 USD the run ends once
    // 0.09 is spent. The margin leaves room because a call's cost is known only after it was made.
    if (run.budget > 0 && run.cost_used >= 0.9 * run.budget) {
        run.out.message = with_answer("Réponse abrégée (commande trop longue).", turn.reply);
        if (answer_text(turn.reply).empty()) run.out.message.pop_back();
        return TurnStep::finished;
    }
    // The refusal is recorded as the step's result, so the model reads in the history and the
    // observation why the tool did not run. It is not counted as an error.
    if (auto refusal = hard_rule_refusal(turn.tool, &run.agent, run.successes, run.email_used)) {
        run.out.steps.push_back(ToolStep{turn.action, *refusal});
        run.observation = *refusal;
        return TurnStep::next_turn;
    }
    return TurnStep::go_on;
}

// A write tool under the agent's write policy: read-only, asked for, or past its count.
AgentRunner::TurnStep AgentRunner::iterative_apply_write_policy(IterativeRun& run, IterativeTurn& turn) {
    // Without a tool service the default hints are used, and the tool's name is then what
    // is_write_tool has to judge by.
    const ToolHints hints = services_.tools ? services_.tools->tool_hints(turn.tool, run.servers) : ToolHints{};
    turn.is_write = is_write_tool(turn.tool, hints);
    if (!turn.is_write) return TurnStep::go_on;
    auto server = services_.tools ? services_.tools->tool_server(turn.tool, run.servers) : std::nullopt;
    // Policy and count are kept per server, so writes to one connector do not use up another's
    // allowance.
    turn.write_key = server ? *server : GLOBAL_WRITE_KEY;
    turn.policy = write_policy_for(run.agent, turn.write_key);
    // A refusal does not end the run here. It fills `result`, and iterative_execute_tool turns it
    // into an error that the model can react to.
    if (turn.policy.mode == "none") {
        turn.result = "Action bloquée : " + turn.write_key + " est en lecture seule.";
        turn.write_refused = true;
    } else {
        if (turn.policy.mode == "ask") {
            const std::string question =
                "L'agent veut exécuter :\n" + turn.tool + "\n\nArgs : " + render_arguments(turn.params);
            // Cancelling is the default, so without a dialog to ask the user a write that needs
            // consent is refused.
            std::string choice = "cancel";
            if (services_.show_choice)
                choice = services_.show_choice(question, {{"confirm", "Confirmer"}, {"cancel", "Annuler"}}, false,
                                               confirmation_never_cancelled());
            // Only an explicit confirmation lets the write go on; once given, the
            // write runs even when the run's timer fired meanwhile.
            if (choice != "confirm") {
                turn.result = "Action annulée par l'utilisateur.";
                turn.write_refused = true;
            }
        }
        // Tests the successes counted so far, before the new call; failed writes have not used any
        // of the allowance.
        if (!turn.write_refused && run.writes[turn.write_key] >= turn.policy.max_writes) {
            turn.result = fmt::format("Limite d'écritures atteinte ({} max pour {}). Action ignorée.",
                                      turn.policy.max_writes, turn.write_key);
            turn.write_refused = true;
        }
    }
    // The dialog may have stayed open for long, so the cancel is tested once more before a tool
    // that changes something. A write the user has just confirmed is exempt.
    const bool confirmed = turn.policy.mode == "ask" && !turn.write_refused;
    if (run.cancel.requested() && !confirmed) {
        run.out.message = "Annulé par l'utilisateur";
        return TurnStep::finished;
    }
    return TurnStep::go_on;
}

Result<AgentRunner::TurnStep> AgentRunner::iterative_execute_tool(IterativeRun& run, IterativeTurn& turn) {
    // Counting a refusal as an error puts it under the error and retry limits, so a model that
    // keeps asking for a refused write is stopped.
    if (turn.write_refused) {
        turn.is_error = true;
        return TurnStep::go_on;
    }
    auto executed = execute_tool_with_notification(turn.tool, turn.params, turn.index, run.browser_ready, run.agent,
                                                   run.servers, run.cancel);
    // A cancelled call ends the loop normally and keeps the steps already made. Any other failure
    // of the call itself is passed up as the error of the run, unlike a tool's "Error" text, which
    // goes back to the model.
    if (!executed && executed.error().kind == ErrorKind::cancelled) {
        run.out.message = "Annulé par l'utilisateur";
        return TurnStep::finished;
    }
    if (!executed) return tl::unexpected(executed.error());
    turn.result = *executed;
    turn.is_error = is_error_result(turn.result);
    if (turn.is_write && !turn.is_error) {
        // Only a successful write counts. With a maximum of 2, the second success records its step
        // and ends the run with that result as the message, without another model call.
        const int count = ++run.writes[turn.write_key];
        if (turn.policy.max_writes != 0 && count >= turn.policy.max_writes) {
            run.out.steps.push_back(ToolStep{turn.action, turn.result});
            run.out.message = turn.result;
            return TurnStep::finished;
        }
    }
    // Read by the hard rules and by the safety prompt; a failed send leaves it as it was.
    if (!turn.is_error && is_email_tool(turn.tool)) ++run.email_used;
    return TurnStep::go_on;
}

// Error and retry counts after the tool's result; a success clears them.
AgentRunner::TurnStep AgentRunner::iterative_count_outcome(IterativeRun& run, IterativeTurn& turn) {
    if (turn.is_error) {
        // Both stops below return before iterative_record_step, so the failing result itself is
        // not added to the steps.
        ++run.consecutive_errors;
        if (run.consecutive_errors >= MAX_CONSECUTIVE_ERRORS) {
            notify("❌ Agent", fmt::format("Arrêté: {} erreurs", run.consecutive_errors));
            run.out.message = fmt::format("Arrêté après {} erreurs consécutives", run.consecutive_errors);
            return TurnStep::finished;
        }
        // Failures of another tool start a new count. An empty optional differs from any name, so
        // the first failure passes here too.
        if (run.last_failed != turn.tool) {
            run.retries = 0;
            run.last_failed = turn.tool;
        }
        ++run.retries;
        // With max_retries at 2, the third failure in a row of the same tool stops the run, unless
        // the limit on consecutive errors is met first. The wording below is matched by the
        // stop-marker functions.
        if (run.retries > run.agent.max_retries) {
            run.out.message = fmt::format("Max {} tentative(s) atteint pour '{}'", run.agent.max_retries, turn.tool);
            notify("❌ Agent", run.out.message);
            return TurnStep::finished;
        }
        return TurnStep::go_on;
    }
    run.consecutive_errors = 0;
    run.retries = 0;
    run.last_failed.reset();
    // Repeatable tools are left out, so their successes do not weigh on the rules that read these
    // counts.
    if (!is_repeatable_tool(turn.tool)) count_success(run.successes, turn.tool);
    // Remembers which form field the script filled. A script that is not a JSON string is searched
    // in its dumped form, and an index already known is not added twice.
    if (turn.tool == "execute_script" && turn.params.contains("script_content")) {
        const Json& sc = turn.params["script_content"];
        if (auto index = script_field_index(sc.is_string() ? sc.get<std::string>() : sc.dump()))
            if (std::find(run.filled.begin(), run.filled.end(), *index) == run.filled.end())
                run.filled.push_back(*index);
    }
    return TurnStep::go_on;
}

// The step recorded and the next observation made; a call repeated in a loop is warned of once, then stops.
AgentRunner::TurnStep AgentRunner::iterative_record_step(IterativeRun& run, IterativeTurn& turn) {
    // Runs after the tool has been executed; when a loop is found, the loop message takes the
    // place of the result in the step and the observation.
    if (auto loop_message = detect_loop(turn.tool, turn.params, run.recent)) {
        notify("❌ Agent", "Boucle détectée - arrêt");
        const std::string key = turn.tool + "|" + turn.params.dump();
        // The post-increment reads 0 at the first detection of a call, which only warns the model,
        // and 1 at the second, which ends the run.
        if (run.loop_warnings[key]++ >= 1) {
            run.out.message = *loop_message;
            return TurnStep::finished;
        }
        run.out.steps.push_back(ToolStep{turn.action, *loop_message});
        run.observation = *loop_message;
        return TurnStep::next_turn;
    }
    run.out.steps.push_back(ToolStep{turn.action, turn.result});
    run.observation = iterative_observation(run, turn.tool, turn.result, turn.is_error);
    return TurnStep::next_turn;
}

Result<AgentRunner::TurnStep> AgentRunner::iterative_turn(IterativeRun& run, int index) {
    // One turn, in an order that matters: the limits and the write policy come before execution,
    // the counters after it, recording last. Each stage may finish the run or skip to the next
    // turn, and only go_on lets the following stage work.
    if (run.cancel.requested()) {
        run.out.message = "Annulé par l'utilisateur";
        return TurnStep::finished;
    }
    IterativeTurn turn;
    turn.index = index;
    auto asked = iterative_ask_model(run, turn);
    if (!asked || *asked != TurnStep::go_on) return asked;
    if (auto step = iterative_read_reply(run, turn); step != TurnStep::go_on) return step;
    // Script tools are matched by name before the servers' tools, so a script tool takes
    // precedence over one of the same name.
    if (auto script = run.script_tools.find(turn.tool); script != run.script_tools.end())
        return iterative_run_script(run, turn, script->second);
    if (auto step = iterative_check_limits(run, turn); step != TurnStep::go_on) return step;
    if (auto step = iterative_apply_write_policy(run, turn); step != TurnStep::go_on) return step;
    auto executed = iterative_execute_tool(run, turn);
    if (!executed || *executed != TurnStep::go_on) return executed;
    // A failure on the base model moves the next turn up to the medium one. A success, or a
    // failure already on the medium model, clears the request.
    if (run.dynamic) run.escalate = turn.is_error && turn.model == LLMClient::MODEL;
    if (auto step = iterative_count_outcome(run, turn); step != TurnStep::go_on) return step;
    return iterative_record_step(run, turn);
}

Result<AgentRunner::LoopResult> AgentRunner::run_agent_iterative(const std::string& request, const Agent& agent,
                                                                 const std::string& tools_desc, RunCancel& cancel,
                                                                 const ScriptToolMap& script_tools) {
    // Checked once here, which is what allows iterative_ask_model to use the model client without
    // testing it.
    if (!services_.llm) return fail(ErrorKind::unavailable, "Aucun modèle de langage disponible");
    IterativeRun run(request, agent, tools_desc, cancel, script_tools);
    run.prompt_id = contains(agent.mcps, "applescript") ? "agent_iterative_system" : "agent_mcp_system";
    run.run_model = model_for(&agent).model;
    run.dynamic = run.run_model == LLMClient::MODEL_MEDIUM;
    run.budget = compute_cost_budget_usd(agent, run.run_model);
    run.safari = is_safari_agent(&agent);
    // Email agents keep more of each earlier result in the history, 600 instead of 200.
    run.history_limit = contains(agent.required_categories, "email") ? 600 : 200;
    std::tie(run.initial, run.memory_text) = build_initial_observation(&agent);
    // Placed in the opening context, the tool list returns in each observation that
    // iterative_observation builds from it.
    if (!trim(tools_desc).empty()) run.initial += "\n\nOUTILS MCP DISPONIBLES:\n" + tools_desc + "\n";
    run.servers = run_servers(agent);
    run.observation = run.initial;

    for (int turn = 0; turn < AGENT_MAX_ITER; ++turn) {
        auto step = iterative_turn(run, turn);
        if (!step) return tl::unexpected(step.error());
        // The move has to be written out: `out` is a member of a local object, and such a return
        // is not moved implicitly.
        if (*step == TurnStep::finished) return std::move(run.out);
    }
    notify("⚠️ Agent", fmt::format("Arrêté après {} étapes", AGENT_MAX_ITER));
    // Reached when the turns run out. The steps are kept, and the text counts as a hard stop for
    // sync_hard_stop but not as a failed run for is_failed_run_message, which also wants "erreurs
    // consécutives".
    run.out.message = fmt::format("Arrêté après {} itérations", AGENT_MAX_ITER);
    return std::move(run.out);
}

std::vector<std::string> AgentRunner::run_servers(const Agent& agent) const {
    // The agent's own connectors take precedence; "memory" alone serves an agent that lists none
    // but may write there.
    if (!agent.mcps.empty()) return agent.mcps;
    if (writes_memory(agent)) return {"memory"};
    return {};
}

Result<std::string> AgentRunner::execute_tool_with_notification(const std::string& tool, const Json& params, int turn,
                                                                bool& browser_ready, const Agent& agent,
                                                                const std::vector<std::string>& servers,
                                                                const RunCancel& cancel) {
    // Snapshots are taken as a by-product of other browser actions and would only clutter the
    // progress shown to the user.
    if (tool != "browser_snapshot") {
        std::string message = tool;
        if (tool == "execute_script" && params.contains("script_content")) {
            const Json& sc = params["script_content"];
            const std::string script = sc.is_string() ? sc.get<std::string>() : sc.dump();
            const auto index = script_field_index(script);
            std::optional<std::string> value;
            // Picks the value being typed for the progress message. "el.value=" is 9 characters,
            // so pos + 9 is the opening quote and the text starts at pos + 10; it ends at any
            // quote mark or after 30 bytes. A script setting el.value='Paris' on field 3 shows
            // "Champ 3: Paris...".
            auto pos = script.find("el.value=");
            if (pos != std::string::npos && pos + 9 < script.size()) {
                const char q = script[pos + 9];
                if (q == '\'' || q == '"' || q == '`') {
                    std::string v;
                    for (std::size_t i = pos + 10; i < script.size() && v.size() < 30; ++i) {
                        const char c = script[i];
                        if (c == '\'' || c == '"' || c == '`') break;
                        v.push_back(c);
                    }
                    value = v;
                }
            }
            if (index && value)
                message = fmt::format("Champ {}: {}...", *index, *value);
            else if (index)
                message = fmt::format("Remplissage champ {}", *index);
            else if (has_text(utf8_lower(script), "value"))
                message = "Remplissage champ...";
            else
                message = "Script Safari...";
        } else if (params.contains("text")) {
            const Json& v = params["text"];
            message = tool + ": " + utf8_truncate(v.is_string() ? v.get<std::string>() : v.dump(), 30) + "...";
        } else if (params.contains("url")) {
            const Json& v = params["url"];
            message = tool + ": " + utf8_truncate(v.is_string() ? v.get<std::string>() : v.dump(), 30) + "...";
        }
        notify(fmt::format("[{}]", turn + 1), message);
    }
    const std::string lower = utf8_lower(tool);
    // Recognises search tools by name: one like "brave_web_search" qualifies, one holding only
    // "search" does not. The event is sent before the call, whatever its outcome.
    if (has_text(lower, "search") && (has_text(lower, "brave") || has_text(lower, "web"))) {
        UsageEvent ev;
        ev.metric_type = "web_search";
        ev.agent = usage_agent_of(agent);
        report(ev);
    }
    // Other browser tools need a page opened first. The refusal is an "Error" text rather than a
    // failure, so the model can call browser_navigate and go on.
    if (tool.rfind("browser_", 0) == 0 && tool != "browser_navigate" && tool != "browser_snapshot" && !browser_ready)
        return std::string("Error: Browser non initialisé. Utilise d'abord browser_navigate.");
    if (!services_.tools) return std::string("Error: aucun connecteur disponible");
    const auto started = std::chrono::steady_clock::now();
    auto result = services_.tools->execute_tool(tool, params, servers, [&cancel] { return cancel.requested(); });
    // report tests this as well; testing it here avoids the server lookup and the building of an
    // event that would be dropped.
    if (signed_in()) {
        UsageEvent ev;
        ev.metric_type = "mcp_call";
        ev.value = 1;
        ev.agent = usage_agent_of(agent);
        // Tells whether the call came back at all; a reply whose text begins with "Error" counts
        // as a success here.
        ev.success = result.has_value();
        ev.duration_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
        ev.fields["tool_name"] = tool;
        auto server = services_.tools->tool_server(tool, servers);
        ev.fields["mcp_server"] = server ? Json(*server) : Json(nullptr);
        report(ev);
    }
    if (!result) return tl::unexpected(result.error());
    // Kept by the caller for the whole run, so one successful navigation opens the way for all
    // later browser tools.
    if (tool == "browser_navigate" && !is_error_result(*result)) browser_ready = true;
    return *result;
}

Result<AgentRunOutcome> AgentRunner::run_agent_with_timeout(const std::string& request, const Agent& agent,
                                                            bool is_sub_agent, RunCancel& cancel) {
    // The timer does not interrupt the thread. It sets the flag and requests the cancel, and
    // run_agent returns when it next notices it, which may be later than the limit.
    std::atomic<bool> timed_out{false};
    const long long limit_s = std::chrono::duration_cast<std::chrono::seconds>(services_.run_timeout).count();
    RunCancel* run_cancel = &cancel;
    OneShotTimer timer("agent_timeout", services_.run_timeout, [&, limit_s] {
        timed_out = true;
        run_cancel->request();
        notify("⚠️ Timeout", fmt::format("Agent arrêté après {}s", limit_s));
    });
    auto outcome = run_agent(request, agent, is_sub_agent, cancel);
    timer.cancel();
    // The flag outranks the outcome: a cancelled run looks like one the user stopped, and only
    // this flag tells the time bound apart.
    if (timed_out) return AgentRunOutcome{std::nullopt, fmt::format("Agent timeout après {}s", limit_s), true};
    return outcome;
}

// ---- the two doors -------------------------------------------------------------------------

std::optional<AgentRunOutcome> AgentRunner::choose_path(const std::string& request, const Agent* agent,
                                                        RunCancel& cancel, bool is_sub_agent,
                                                        const std::optional<std::string>& image, Status& error,
                                                        const PreCapturedContext& context) {
    Result<AgentRunOutcome> outcome = AgentRunOutcome{};
    // Chains come first because they have modules of their own to run; neither connectors nor the
    // timers below concern them.
    if (agent && agent->is_chain && !agent->modules.empty()) {
        if (!services_.run_chain) return AgentRunOutcome{std::nullopt, "Les chaînes d'agents ne sont pas disponibles"};
        return services_.run_chain(*agent, request, context);
    }
    std::vector<std::string> notices;
    // The notices stay empty without an agent, which is why the loop below can read agent->name
    // without a test.
    std::vector<std::string> effective = agent ? resolve_agent_mcps(*agent, &notices) : std::vector<std::string>{};
    // A run's answer carries these to a caller that shows it (the API, the chat step); a run
    // of its own shows them as notices, as it shows its other connector warnings.
    if (!is_sub_agent)
        for (const auto& n : notices) notify("⚠️ " + (agent->name.empty() ? std::string("Agent") : agent->name), n);
    if (!agent || (effective.empty() && !writes_memory(*agent) && agent->script_connectors.empty())) {
        // The image goes with the plain model call only; the tool run takes no image. run_llm_only
        // sets its own timer, so it is not wrapped in run_agent_with_timeout.
        outcome = run_llm_only(request, agent, cancel, image);
    } else {
        // The resolved connectors are written to a copy, and only when the agent lists none, so
        // later steps can read `mcps` whatever the source was.
        Agent copy = *agent;
        if (copy.mcps.empty()) copy.mcps = effective;
        outcome = run_agent_with_timeout(request, copy, is_sub_agent, cancel);
    }
    if (!outcome) {
        // An empty return tells the caller to read `error`. A run that failed with an explanation
        // comes back as an outcome without results instead.
        error = tl::unexpected(outcome.error());
        return std::nullopt;
    }
    outcome->notices = std::move(notices);
    return *outcome;
}

void AgentRunner::run_agent_async(const std::string& request, std::optional<Agent> agent,
                                  std::optional<StateToken> token, const PreCapturedContext& context) {
    // The work outlives this call, so request, agent, token and context are captured by value;
    // only the runner is held by pointer and must outlive the thread. `mutable` lets the agent be
    // moved onwards.
    auto work = [this, request, agent = std::move(agent), token, context]() mutable {
        process_agent_request(request, std::move(agent), token, context);
    };
    const std::string name = "agent_run";
    if (services_.start_thread)
        services_.start_thread(std::move(work), name);
    else
        start_detached(name, std::move(work));
}

void AgentRunner::process_agent_request(const std::string& request, std::optional<Agent> agent,
                                        std::optional<StateToken> token, const PreCapturedContext& context) {
    SessionState* state = services_.state;
    RunCancel cancel(state);
    const auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    };
    // Each way out must call this once, or the session would keep its processing token and refuse
    // the next run.
    auto finish = [&] {
        // Other runs keep a cancel meant for them: theirs is tied to the epoch, not the flag.
        if (state) {
            state->release_processing(token);
            state->clear_cancel();
        }
    };
    try {
        // The flag is tested besides the epoch because RunCancel takes its reference only now: a
        // cancel made while this thread was starting shows in the flag alone.
        if ((state && state->is_cancel_requested()) || cancel.requested()) {
            finish();
            return;
        }
        if (agent && services_.capsule) {
            const std::string block =
                services_.capsule->consume_last_exchange_block(agent->output_mode, agent->accepts_followup);
            // The agent is this run's own copy, so putting the previous exchange before its prompt
            // changes nothing for later runs.
            if (!block.empty()) agent->system_prompt = block + agent->system_prompt;
        }
        const Agent* a = agent ? &*agent : nullptr;
        // An orchestrator bypasses choose_path and the delivery below; only history and usage are
        // recorded for it here.
        if (a && a->is_orchestrator) {
            std::string response = services_.run_orchestrator
                                       ? services_.run_orchestrator(request, *a, context, false, std::nullopt)
                                       : std::string("Error: les groupes d'agents ne sont pas disponibles");
            if (services_.add_history)
                services_.add_history(a->id, request, response, elapsed_ms(), !is_error_result(response),
                                      Json::object());
            UsageEvent ev;
            ev.metric_type = "agent_execution";
            ev.agent = usage_agent_of(*a);
            report(ev);
            finish();
            return;
        }
        Status error;
        auto outcome = choose_path(request, a, cancel, false, std::nullopt, error, context);
        if (!outcome) {
            // After a cancel an error is expected, so nothing is logged or shown.
            if (!cancel.requested()) {
                logger()->error("[AGENT] run failed: {} ({})", error.error().message, error.error().detail);
                notify("❌ Agent", "Erreur");
            }
            finish();
            return;
        }
        // The result of a cancelled run is dropped, with no delivery or history. A timed-out run
        // ends here too, since the timer trips the same RunCancel.
        if (cancel.requested()) {
            finish();
            return;
        }
        // No results means failure; the explanation, cut to 200, is all the user sees.
        if (!outcome->results) {
            notify("⚠️ Agent",
                   outcome->explanation.empty() ? "Erreur inconnue" : utf8_truncate(outcome->explanation, 200));
            finish();
            return;
        }
        const std::string text = outcome->explanation.empty() ? "Terminé!" : outcome->explanation;
        const std::string mode = a ? a->output_mode : "capsule";
        const bool chain = a && a->is_chain && !a->modules.empty();
        const auto& results = *outcome->results;
        const bool stop = voice_stop_marker(outcome->explanation);
        const bool cancel_marker = has_text(outcome->explanation, "Annulé par l'utilisateur");
        const bool last_error = !results.empty() && is_error_result(results.back());
        bool success = true;
        // Keeps the exchange for a possible follow-up: question and answer in "capsule" mode, the
        // output alone in "paste" mode, nothing in other modes.
        auto remember = [&] {
            if (!a || !services_.capsule) return;
            if (mode == "capsule")
                services_.capsule->set_last_exchange(request, text, a->name);
            else if (mode == "paste")
                services_.capsule->set_last_output(text, a->name);
        };
        auto deliver = [&] {
            if (services_.handle_output) services_.handle_output(text, mode, a && a->tts_enabled);
        };
        // The order of these cases decides the outcome. A chain is always delivered; a cancel, or
        // a hard stop without results, is not. A hard stop with results is delivered but not
        // remembered, and it is tested before the last result, so its explanation is shown even if
        // the last step was an error.
        if (chain) {
            deliver();
            remember();
        } else if (cancel_marker || (stop && results.empty())) {
            success = false;
        } else if (stop) {
            deliver();
        } else if (last_error) {
            notify("⚠️ Agent", "Échec: " + utf8_truncate(results.back(), 150));
            success = false;
        } else {
            deliver();
            remember();
        }
        if (services_.add_history) {
            Json meta = Json::object();
            if (chain) meta["steps_count"] = a->modules.size();
            services_.add_history(a ? a->id : "agent", request, text, elapsed_ms(), success, meta);
        }
        if (a) {
            UsageEvent ev;
            ev.metric_type = "agent_execution";
            ev.agent = usage_agent_of(*a);
            ev.success = success;
            report(ev);
        }
    } catch (const std::exception& e) {
        if (!cancel.requested()) {
            logger()->error("[AGENT] run failed: {}", e.what());
            notify("❌ Agent", "Erreur");
        }
    }
    // Reached after a normal end and after an exception alike; the early returns above have made
    // this call themselves.
    finish();
}

Result<std::string> AgentRunner::run_agent_sync(const std::string& request, std::optional<Agent> agent, bool via_mcp,
                                                const std::optional<std::string>& output_override,
                                                std::optional<StateToken> token,
                                                const std::optional<std::string>& image_base64) {
    return run_sync(request, std::move(agent), via_mcp, output_override, token, image_base64, nullptr);
}

Result<std::string> AgentRunner::run_sub_agent(const std::string& request, const Agent& agent) {
    // "return" makes run_sync treat this as a sub-agent: no processing token, no notices, no
    // history. The `failed` flag turns an answer that only describes a failure into an error, with
    // that text as its message, so a caller does not take it for a result.
    bool failed = false;
    auto answer =
        run_sync(request, agent, false, std::string("return"), std::nullopt, std::nullopt, &failed, History::skip);
    if (answer && failed) return fail(ErrorKind::internal, *answer, "sub-agent run failed");
    return answer;
}

bool AgentRunner::is_failed_run_message(const std::string& explanation) {
    // Matches the texts of repeated JSON errors, exhausted retries and too many errors in a row.
    // Running out of turns also says "Arrêté après" but ends in "itérations", so it does not count
    // as a failure.
    return has_text(explanation, "Erreur répétée de format JSON") || has_text(explanation, "tentative(s) atteint") ||
           (has_text(explanation, "Arrêté après") && has_text(explanation, "erreurs consécutives"));
}

Result<std::string> AgentRunner::run_sync(const std::string& request, std::optional<Agent> agent, bool via_mcp,
                                          const std::optional<std::string>& output_override,
                                          std::optional<StateToken> token,
                                          const std::optional<std::string>& image_base64, bool* failed,
                                          History history) {
    if (failed) *failed = false;
    const bool record = history == History::record;
    SessionState* state = services_.state;
    // Both overrides mark a run started inside another one, which already holds the processing
    // token. Such a run neither takes nor releases it, nor clears the cancel flag.
    const bool sub_agent = output_override == "return" || output_override == "also_output";
    bool took_token = false;
    if (!sub_agent && state) {
        if (!token) {
            // Zero means that another run holds the session, and the caller is refused at once
            // instead of waiting.
            const StateToken t = state->acquire_processing();
            if (t == 0) return fail(ErrorKind::conflict, "Un traitement est déjà en cours");
            token = t;
            took_token = true;
        }
        // Clears a cancel left from an earlier run, and does so before RunCancel takes its
        // reference epoch.
        state->clear_cancel();
    }
    RunCancel cancel(state);
    const auto started = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    };
    auto finish = [&] {
        if (!sub_agent && state) {
            // Releases a token handed in by the caller as well as one taken here, so the caller
            // must not count on still holding it.
            state->release_processing(token);
            state->clear_cancel();
        }
    };
    (void)took_token;
    const Agent* a = agent ? &*agent : nullptr;
    const std::string name = a && !a->name.empty() ? a->name : "Agent";
    if (!via_mcp && !sub_agent) notify(name, "Lancement...");
    try {
        if (a && a->is_orchestrator) {
            std::string response = services_.run_orchestrator
                                       ? services_.run_orchestrator(request, *a, {}, via_mcp, output_override)
                                       : std::string("Error: les groupes d'agents ne sont pas disponibles");
            if (record && services_.add_history)
                services_.add_history(a->id, request, response, elapsed_ms(), !is_error_result(response),
                                      Json::object());
            if (failed) *failed = is_error_result(response);
            finish();
            return response;
        }
        Status error;
        auto outcome = choose_path(request, a, cancel, sub_agent, image_base64, error);
        if (!outcome) {
            logger()->error("[AGENT] run failed: {} ({})", error.error().message, error.error().detail);
            finish();
            return tl::unexpected(error.error());
        }
        // A run ended by its time bound is an error to the caller, unlike the failures below,
        // which come back as text.
        if (outcome->bound_reached) {
            if (failed) *failed = true;
            logger()->warn("[AGENT] {}", outcome->explanation);
            finish();
            return fail(ErrorKind::cancelled, outcome->explanation, "the run's time bound ended it");
        }
        auto with_notices = [&](std::string answer) {
            for (const auto& n : outcome->notices) answer += "\n\n⚠️ " + n;
            return answer;
        };
        // The explanation is returned as a normal answer and only `failed` tells it from a
        // success, so callers passing no flag see just the text.
        if (!outcome->results) {
            if (failed) *failed = true;
            finish();
            return with_notices(outcome->explanation.empty() ? std::string("Pas de résultat") : outcome->explanation);
        }
        std::string text = outcome->explanation.empty() ? "Terminé!" : outcome->explanation;
        // Puts the last usable step result before the stop message. With results "3 messages lus"
        // and a blank one, the answer is "3 messages lus", a blank line, then the warning.
        if (sync_hard_stop(text)) {
            std::string useful;
            for (const auto& r : *outcome->results)
                if (!trim(r).empty() && !sync_hard_stop(r)) useful = r;
            if (!useful.empty()) text = useful + "\n\n⚠️ " + text;
        }
        text = with_notices(std::move(text));
        // Judged on the original explanation, as `text` has been extended by now. The run counts
        // as failed only if no step gave something other than a blank, an error or a stop message.
        if (failed && is_failed_run_message(outcome->explanation)) {
            bool useful = false;
            for (const auto& r : *outcome->results)
                if (!trim(r).empty() && !sync_hard_stop(r) && !is_error_result(r) && !is_failed_run_message(r))
                    useful = true;
            *failed = !useful;
        }
        if (output_override == "also_output" && a) {
            std::string mode = a->output_mode;
            // "paste" is replaced by "capsule", as is an empty mode, so a nested run's output is
            // not pasted into whatever the user has in front.
            if (mode.empty() || mode == "paste") mode = "capsule";
            if (services_.handle_output) services_.handle_output(text, mode, a->tts_enabled);
        } else if (!via_mcp && !sub_agent) {
            notify("✅ " + name, "Terminé!");
        }
        if (record && services_.add_history)
            services_.add_history(a ? a->id : "agent", request, text, elapsed_ms(), true, Json::object());
        finish();
        return text;
    } catch (const std::exception& e) {
        logger()->error("[AGENT] run failed: {}", e.what());
        finish();
        return fail(ErrorKind::internal, "Erreur de l'agent", e.what());
    }
}

AgentRunner& get_agent_runner() {
    // Created on first use with default services; until set_services is called, most paths end in
    // their "not available" answers.
    static AgentRunner runner;
    return runner;
}

}  // namespace orbelo
