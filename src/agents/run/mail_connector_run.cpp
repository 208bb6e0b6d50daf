/*
 * Runs an agent's mail connectors and offers its workspace scripts as tools to a model. A mail
 * request can take a shortcut, where keywords pick a read action and the delegation runs it with
 * no model call, or a loop of streamed model rounds in which the model asks for connector tools
 * and reads their results. One ConnectorRun carries the loop's conversation, answer pieces and
 * write counts from round to round, and each call passes the agent's block list and write policy
 * before it is executed. Scripts work in two steps: their descriptions and a name-to-project map
 * are built first, then a chosen script is run with the model's inputs. Failures of the
 * delegation, the token check or the project store are caught here and become a missing tool, a
 * refusal or a text for the model.
 */
#include "agents/run/mail_connector_run.hpp"

#include <ctime>

#include <fmt/format.h>

#include "agents/run/safety_rules.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("agent"); }

// These lists are compared as plain substrings with lowercased text, and accents are not folded.
// An entry must therefore be in lowercase, and a word that users type with or without accents
// needs one entry for each spelling.
const char* const DIGEST_KEYWORDS[] = {"resume",   "résume",    "resumé",     "résumé",        "synthese",
                                       "synthèse", "recap",     "récap",      "recapitulatif", "récapitulatif",
                                       "bilan",    "mes mails", "mes emails", "mes e-mails",   "mes courriels",
                                       "ma boite", "ma boîte",  "boite mail", "boîte mail",    "non lus",
                                       "non-lus",  "non lu",    "j'ai recu",  "j'ai reçu"};
const char* const URGENT_KEYWORDS[] = {"urgent", "urgence", "important", "priorit", "a traiter", "à traiter"};
// Words that point at one particular mail or ask for something to be written. They win over the
// two lists above: "résume ce mail" holds the digest word "résume", but "ce mail" keeps it out of
// the shortcut.
const char* const FASTPATH_VETO[] = {"ce mail",    "cet email",  "cet e-mail", "ce message", "ce courriel",
                                     "ce mail-ci", "le mail de", "du mail de", "au mail de", "repond",
                                     "répond",     "ecris",      "écris",      "redige",     "rédige",
                                     "brouillon",  "envoie",     "reponse a",  "réponse à",  "reply"};
// The actions that go through the write policy. The match is on the exact name, so an action that
// writes and is missing here would run without a question and without being counted.
const char* const WRITE_ACTIONS[] = {"creer_brouillon", "creer_evenement"};

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

template <std::size_t N>
bool any_of(const std::string& text, const char* const (&words)[N]) {
    for (const char* w : words)
        if (has(text, w)) return true;
    return false;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The prefix is 7 characters long: "orbelo-gmail" gives "gmail", and an id without it is returned
// unchanged. connector_of makes the way back from the tool name.
std::string short_id(const std::string& id) { return id.rfind("orbelo-", 0) == 0 ? id.substr(7) : id; }

void notify(const AgentRunnerServices& s, const std::string& title, const std::string& message) {
    if (s.notify) s.notify(title, message);
}

// An error of the token check counts as no token.
bool token_valid(const AgentRunnerServices& s, const std::string& id) {
    if (!s.builtin_token_valid) return false;
    try {
        return s.builtin_token_valid(id);
    } catch (const std::exception& e) {
        logger()->warn("[AGENT] token {} illisible: {}", id, e.what());
        return false;
    }
}

// Null stands both for no factory and for a factory that threw, so callers have a single case to
// handle. Each call asks the factory again; nothing is kept here between runs.
std::unique_ptr<ToolDelegation> delegator(const AgentRunnerServices& s) {
    if (!s.make_delegator) return nullptr;
    try {
        return s.make_delegator();
    } catch (const std::exception& e) {
        logger()->warn("[AGENT] délégation indisponible: {}", e.what());
        return nullptr;
    }
}

// Without a resolver in the services, the choice falls back to the default one, fed with whether
// the agent has connectors, whether it requires categories, and its tier.
ModelChoice model_of(const AgentRunnerServices& s, const Agent& agent) {
    if (s.resolve_model) return s.resolve_model(agent);
    return resolve_llm_model(AgentModelInputs{!agent.mcps.empty(), !agent.required_categories.empty(), agent.llm_tier});
}

std::string local_now_minutes() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min);
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
    std::string out;
    // The separator depends on the text built so far, not on the position, so empty items at the
    // start leave no separator behind: {"", "a"} gives "a".
    for (const auto& item : items) out += (out.empty() ? "" : sep) + item;
    return out;
}

// The arguments of a streamed call as a map: a text is decoded, an undecodable one is empty.
Json call_arguments(const Json& raw) {
    if (raw.is_object()) return raw;
    if (raw.is_string()) {
        // A text that decodes to something other than an object, such as a list, is not logged but
        // also ends as the empty map, so callers can look up keys without checking the type.
        auto j = parse_json(raw.get<std::string>());
        if (!j)
            logger()->warn("Arguments d'appel illisibles, appel sans arguments: {}", j.error().message);
        else if (j->is_object())
            return *j;
    }
    return Json::object();
}

// The call as the assistant message carries it back to the model.
Json assistant_tool_call(const Json& event) {
    auto text = [&](const char* key) {
        return event.contains(key) && event[key].is_string() ? event[key].get<std::string>() : std::string();
    };
    // The function-call format wants the arguments as text. A text is passed back exactly as the
    // model wrote it, even if call_arguments could not decode it; an object is serialised, with
    // invalid UTF-8 replaced instead of throwing; absent or null becomes "{}".
    std::string arguments;
    if (event.contains("arguments") && event["arguments"].is_string())
        arguments = event["arguments"].get<std::string>();
    else if (event.contains("arguments") && !event["arguments"].is_null())
        arguments = event["arguments"].dump(-1, ' ', false, Json::error_handler_t::replace);
    else
        arguments = "{}";
    return Json{
        {"id", text("id")}, {"type", "function"}, {"function", {{"name", text("name")}, {"arguments", arguments}}}};
}

// The connector a "connector_<short>" tool stands for.
std::string connector_of(const std::string& tool) {
    // "connector_gmail" gives "orbelo-gmail", the id under which the write policy is looked up and
    // writes are counted. A name without the prefix is its own key.
    const std::string prefix = "connector_";
    return tool.rfind(prefix, 0) == 0 ? "orbelo-" + tool.substr(prefix.size()) : tool;
}

}  // namespace

const std::vector<std::string>& builtin_connectors() {
    static const std::vector<std::string> ids{GMAIL_CONNECTOR_ID, OUTLOOK_CONNECTOR_ID};
    return ids;
}

// The action names in this prompt are the ones the model sends back, so they are tied to the code:
// the two "creer_" names must stay identical to those in WRITE_ACTIONS, or a renamed write would
// no longer meet the write policy.
const char* const CONNECTOR_SYSTEM_NOTE =
    "Tu disposes d'un connecteur email via l'outil de fonction fourni (connector_gmail / "
    "connector_outlook). Utilise UNIQUEMENT cet outil pour toute action email ; n'invente aucun "
    "autre outil.\n"
    "Actions :\n"
    "- synthese(periode='jour'|'semaine', scope='non_lus'|'tous') : synthese de la boite\n"
    "- lire_urgences : top des mails importants non lus\n"
    "- chercher(query, max_results) : recherche libre (ex Gmail : from:marie facture)\n"
    "- lire_email(from_name|email_id, index) : lit un mail precis avec son corps\n"
    "- creer_brouillon(to, subject, body, reply_to_id) : cree un BROUILLON (jamais d'envoi)\n"
    "- voir_agenda(periode='jour'|'semaine') : lit les evenements de l'agenda\n"
    "- creer_evenement(titre, debut, duree, invites) : cree un evenement (debut au format ISO ex "
    "2026-06-06T14:00 ; n'envoie JAMAIS d'invitation)\n"
    "Pour repondre a un mail existant : chercher puis lire_email pour le contexte, puis "
    "creer_brouillon(reply_to_id=...). Pour proposer un RDV : voir_agenda pour un creneau libre, "
    "puis creer_brouillon proposant l'horaire (ou creer_evenement). Tu ne peux JAMAIS envoyer un "
    "mail ni une invitation, uniquement des brouillons/evenements. Donne ta reponse finale en une "
    "a deux phrases claires et concises.";

bool agent_uses_builtin_connector(const Agent& agent) {
    for (const auto& id : builtin_connectors())
        if (contains(agent.mcps, id)) return true;
    return false;
}

// The order of the tests decides. The veto comes first, then urgency before digest, so "résume mes
// mails urgents" gives lire_urgences although it also holds digest words. Nothing means that the
// request needs the model.
std::optional<std::string> gmail_digest_action(const std::string& request) {
    const std::string text = utf8_lower(request);
    if (any_of(text, FASTPATH_VETO)) return std::nullopt;
    if (any_of(text, URGENT_KEYWORDS)) return "lire_urgences";
    if (any_of(text, DIGEST_KEYWORDS)) return "synthese";
    return std::nullopt;
}

// Defaults to today's unread mails, and words in the request widen that. "Bilan de la semaine"
// gives semaine and non_lus; "tous mes mails non lus" stays on non_lus, because "non lu" cancels
// the effect of "tous".
Json gmail_digest_params(const std::string& request) {
    const std::string text = utf8_lower(request);
    const bool week = has(text, "semaine") || has(text, "7 jours") || has(text, "hebdo");
    const bool all = (has(text, "tous") || has(text, "tout") || has(text, "toute")) && !has(text, "non lu");
    return Json{{"periode", week ? "semaine" : "jour"}, {"scope", all ? "tous" : "non_lus"}};
}

// One usable token is enough: with Gmail signed out and Outlook signed in the answer is true, and
// connector_run_tools then leaves the Gmail tool out. An agent that lists no built-in connector
// has no token to check here and also passes.
bool connector_token_ok(const AgentRunnerServices& services, const Agent& agent) {
    bool listed = false;
    for (const auto& id : builtin_connectors()) {
        if (!contains(agent.mcps, id)) continue;
        listed = true;
        if (token_valid(services, id)) return true;
    }
    return !listed;
}

// Answers a digest request without a model. Every condition that is not met, and every failure of
// the delegation, returns nothing instead of an error, so that the caller can still take another
// path with the same request. The actions chosen here only read, which is why no write policy is
// consulted.
std::optional<AgentRunOutcome> try_gmail_digest_fastpath(AgentRunner& runner, const std::string& request,
                                                         const Agent& agent, bool is_sub_agent,
                                                         const RunCancel& cancel) {
    const AgentRunnerServices& s = runner.services();
    if (!contains(agent.mcps, GMAIL_CONNECTOR_ID)) return std::nullopt;
    const auto action = gmail_digest_action(request);
    if (!action) return std::nullopt;
    if (!token_valid(s, GMAIL_CONNECTOR_ID)) return std::nullopt;
    // Only the digest takes a period and a scope. For "bilan de la semaine" the call becomes
    // action synthese with params periode=semaine and scope=non_lus; lire_urgences gets an empty
    // object.
    Json params = *action == "synthese" ? gmail_digest_params(request) : Json::object();
    if (!is_sub_agent && !cancel.requested()) notify(s, agent.name.empty() ? "Gmail" : agent.name, "Lecture Gmail...");
    auto d = delegator(s);
    if (!d) return std::nullopt;
    ToolResult result;
    try {
        result = d->execute_connector("gmail", Json{{"action", *action}, {"params", params}});
    } catch (const std::exception& e) {
        logger()->warn("[AGENT] raccourci Gmail: {}", e.what());
        return std::nullopt;
    }
    if (!result.ok) return std::nullopt;
    std::string answer = trim(result.content);
    // A successful call with a blank text is still an answer. Returning nothing here would send
    // the request down the other path although the mailbox was read.
    if (answer.empty()) answer = "Aucun resultat.";
    return AgentRunOutcome{std::vector<std::string>{answer}, answer};
}

namespace {

// One connector agent's run: its tools, the conversation, the answers so far and the writes made.
struct ConnectorRun {
    // The services, the agent and the cancel are references, so this object must not outlive the
    // call to run_connector_agent that creates it.
    const AgentRunnerServices& s;
    const Agent& agent;
    bool is_sub_agent;
    RunCancel& cancel;
    std::string name;
    std::unique_ptr<ToolDelegation> d;
    std::vector<ToolSchema> tools;
    std::vector<LLMMessage> messages;
    // Texts of the model's rounds, plus the result of a write that ends the run. They are joined
    // in this order to form the final answer.
    std::vector<std::string> parts;
    // Successful writes by connector key, not by action: a draft and a calendar event made through
    // connector_gmail both add to "orbelo-gmail" and share one limit.
    std::map<std::string, int> writes;
};

// One tool call of the model's and what the agent's rules make of it.
struct ConnectorRunCall {
    std::string tool;
    std::string call_id;
    Json arguments;
    std::string action;
    std::string key;
    // What the model will read as the tool's result: the output, the error or the reason of the
    // refusal.
    std::string content;
    bool refused = false;
    bool is_write = false;
    // Filled in only for a write action that is not blocked, so read it only when is_write is set.
    WritePolicy policy;
};

// The connector tools the agent may call: those of its connectors, a built-in one only with a valid token.
std::vector<ToolSchema> connector_run_tools(ConnectorRun& run) {
    std::vector<std::string> wanted;
    for (const auto& id : run.agent.mcps) {
        // A built-in connector that is signed out is dropped rather than offered, so the model is
        // not given a tool whose calls lack a token.
        if (contains(builtin_connectors(), id) && !token_valid(run.s, id)) continue;
        wanted.push_back("connector_" + short_id(id));
    }
    std::vector<ToolSchema> tools;
    if (run.d) {
        try {
            // A delegation that throws leaves the list empty, exactly like a missing one.
            // run_connector_agent then reports the connector as unavailable.
            for (auto& t : run.d->connector_tools())
                if (contains(wanted, t.name)) tools.push_back(std::move(t));
        } catch (const std::exception& e) {
            logger()->warn("[AGENT] outils des connecteurs illisibles: {}", e.what());
        }
    }
    return tools;
}

// The same text goes into the results and the message. Results are present even when nothing was
// said, because an absent value marks a failed run.
AgentRunOutcome connector_run_answer(const ConnectorRun& run) {
    std::string text = trim(join(run.parts, "\n"));
    if (text.empty()) text = "Aucune reponse.";
    return AgentRunOutcome{std::vector<std::string>{text}, text};
}

// A write action under the agent's write policy: read-only, asked for, or past its count. A
// question refused while the run was cancelled ends the run.
std::optional<AgentRunOutcome> connector_run_write_policy(ConnectorRun& run, ConnectorRunCall& call) {
    // A refusal is not an end: it sets the flag and the text, returns nothing, and the model reads
    // the reason and may go on. Only a question left unconfirmed in a cancelled run gives an
    // outcome. Set before the checks, is_write also holds for refused calls, so counting must look
    // at success too.
    call.is_write = true;
    call.policy = write_policy_for(run.agent, call.key);
    if (call.policy.mode == "none") {
        call.content = "Action bloquée : " + call.key + " est en lecture seule.";
        call.refused = true;
        return std::nullopt;
    }
    if (call.policy.mode == "ask") {
        const Json& arguments = call.arguments;
        // The question shows the inner "params" object when there is one, since the action is
        // already named on the line above; arguments sent flat are shown whole.
        Json shown = arguments.contains("params") && arguments["params"].is_object() ? arguments["params"] : arguments;
        const std::string question =
            "L'agent veut exécuter :\n" + call.action + " (" + call.tool + ")\n\nArgs : " + render_arguments(shown);
        // Refusal is the starting value, so where no question can be asked a write that needs
        // consent does not run.
        std::string picked = "cancel";
        if (run.s.show_choice)
            picked = run.s.show_choice(question, {{"confirm", "Confirmer"}, {"cancel", "Annuler"}}, false,
                                       confirmation_never_cancelled());
        // A confirmed write runs, whatever the run's timer did meanwhile.
        if (picked != "confirm" && run.cancel.requested()) return AgentRunOutcome{std::nullopt, "Annulé"};
        if (picked != "confirm") {
            call.content = "Action annulée par l'utilisateur.";
            call.refused = true;
        }
    }
    // Looking up a key not yet written to creates it with 0. The count is the one left by earlier
    // successful calls; this call is added to it only after it has succeeded.
    if (!call.refused && run.writes[call.key] >= call.policy.max_writes) {
        call.content = fmt::format("Limite d'écritures atteinte ({} max pour {}). Action ignorée.",
                                   call.policy.max_writes, call.key);
        call.refused = true;
    }
    return std::nullopt;
}

// Runs one tool call and adds its result to the conversation; an outcome when it ends the run.
std::optional<AgentRunOutcome> connector_run_call(ConnectorRun& run, const Json& raw) {
    // Handles the call in a fixed order: block list, write policy, execution, then the message to
    // the model. A refused or failed call still adds its message, because each tool call in the
    // assistant message must be answered under its id before the next model round.
    ConnectorRunCall call;
    call.tool = raw.contains("name") && raw["name"].is_string() ? raw["name"].get<std::string>() : "";
    call.call_id = raw.contains("id") && raw["id"].is_string() ? raw["id"].get<std::string>() : "";
    call.arguments = call_arguments(raw.contains("arguments") ? raw["arguments"] : Json());
    // The tool name stands in when the arguments name no action, so the notice, the block list and
    // the write test have a value to work with.
    call.action = call.tool;
    if (call.arguments.contains("action") && call.arguments["action"].is_string())
        call.action = call.arguments["action"].get<std::string>();
    if (!run.is_sub_agent) notify(run.s, run.name, "→ " + call.action);

    call.key = connector_of(call.tool);
    // Either name is enough to block: the whole connector through the tool's name, or one of its
    // actions. The test comes before the write policy, so the user is not asked to confirm
    // something that is forbidden anyway.
    if (matches_blocked(call.tool, run.agent.blocked_tools) || matches_blocked(call.action, run.agent.blocked_tools)) {
        call.content = "Action bloquée : '" + call.action + "' est interdit pour cet agent.";
        call.refused = true;
    } else if (std::find(std::begin(WRITE_ACTIONS), std::end(WRITE_ACTIONS), call.action) != std::end(WRITE_ACTIONS)) {
        if (auto stop = connector_run_write_policy(run, call)) return stop;
    }
    bool succeeded = false;
    if (!call.refused) {
        if (!run.d) {
            call.content = "Délégation indisponible";
        } else {
            // Errors returned and errors thrown both end as text for the model with succeeded
            // still false, so a failed write does not use up the limit.
            try {
                ToolResult r = run.d->execute(call.tool, call.arguments);
                succeeded = r.ok;
                call.content = r.ok ? r.content : r.error.value_or("");
            } catch (const std::exception& e) {
                call.content = e.what();
            }
        }
    }
    Json message = make_message("tool", call.content);
    message["name"] = call.tool;
    message["tool_call_id"] = call.call_id;
    run.messages.push_back(message);
    if (call.is_write && succeeded) {
        // With a limit of 2, the first successful write brings the count to 1 and the run goes on;
        // the second brings it to 2 and ends the run. Calls of the same round still waiting are
        // then not made.
        const int count = ++run.writes[call.key];
        // The limit reached: the write ends the run, as in the tool loop.
        if (call.policy.max_writes != 0 && count >= call.policy.max_writes) {
            // The write's own result becomes part of the answer because no further model round
            // will put it into words.
            if (!trim(call.content).empty()) run.parts.push_back(trim(call.content));
            return connector_run_answer(run);
        }
    }
    return std::nullopt;
}

// One streamed model round: its text and the tool calls it asks for; an outcome when it ends the run.
std::optional<AgentRunOutcome> connector_run_stream(ConnectorRun& run, AgentRunner& runner, const ModelChoice& choice,
                                                    std::string& text, std::vector<Json>& calls) {
    // Clears the previous call's figures, so that the usage read after the stream belongs to this
    // round.
    run.s.llm->reset_last_token_usage();
    LLMProvider::StreamOptions options;
    options.model = choice.model;
    options.tools = run.tools;
    options.reasoning_effort = choice.reasoning_effort;
    auto streamed = run.s.llm->stream_chat(run.messages, options, [&](const LLMStreamEvent& ev) {
        const std::string type = ev.is_object() ? ev.value("type", "") : std::string();
        if (type == "text" && ev.contains("delta") && ev["delta"].is_string())
            text += ev["delta"].get<std::string>();
        else if (type == "tool_call")
            calls.push_back(ev);
        // Evaluated on each event, which lets a cancel take effect in the middle of a reply
        // instead of at the next round.
        return !run.cancel.requested();
    });
    if (!streamed) {
        // The cancel is looked at first, so that a stream broken off by it is reported as
        // cancelled and not as a model error. Both outcomes leave the results absent, which marks
        // the run as failed.
        if (run.cancel.requested()) return AgentRunOutcome{std::nullopt, "Annulé"};
        return AgentRunOutcome{std::nullopt, "Erreur IA : " + streamed.error().message};
    }
    runner.track_llm_usage(&run.agent, choice.model, run.s.llm->last_token_usage());
    return std::nullopt;
}

}  // namespace

Result<AgentRunOutcome> run_connector_agent(AgentRunner& runner, const std::string& request, const Agent& agent,
                                            bool is_sub_agent, RunCancel& cancel) {
    const AgentRunnerServices& s = runner.services();
    // The values follow the order of ConnectorRun's fields; a field added in the middle of the
    // struct must be added at the same place here.
    ConnectorRun run{s,  agent, is_sub_agent, cancel, agent.name.empty() ? "Connecteur" : agent.name,
                     {}, {},    {},           {},     {}};
    // Must come before the tools are built. With its token expired the connector would be dropped
    // from the list, and the user would read that it is not installed instead of being asked to
    // reconnect.
    if (!connector_token_ok(s, agent))
        return AgentRunOutcome{std::nullopt, "Connexion requise : reconnectez " + run.name + " dans Connexions."};

    run.d = delegator(s);
    run.tools = connector_run_tools(run);
    if (run.tools.empty()) return AgentRunOutcome{std::nullopt, "Connecteur indisponible (non installe ?)."};
    if (!s.llm) return fail(ErrorKind::unavailable, "Aucun modèle de langage disponible");

    const ModelChoice choice = model_of(s, agent);
    // The model needs the current time to turn words such as "demain à 14h" into the ISO start
    // that creer_evenement expects. The agent's own prompt comes last, after the connector rules.
    std::string system =
        std::string(CONNECTOR_SYSTEM_NOTE) + "\nDate et heure actuelles : " + local_now_minutes() + ".";
    if (!agent.system_prompt.empty()) system += "\n\n" + agent.system_prompt;
    run.messages = {make_message("system", system), make_message("user", request)};
    if (!is_sub_agent) notify(s, run.name, "Connecteur...");

    // The bound is inclusive and the last round runs no tool. If the constant were 3, there would
    // be up to four model calls and three rounds of tools, the fourth call serving to word an
    // answer from the last results.
    for (int round = 0; round <= CONNECTOR_MAX_ITER; ++round) {
        // Checked between rounds, not between calls: the calls of a round already started are
        // carried out, including a write the user has just confirmed.
        if (cancel.requested()) return AgentRunOutcome{std::nullopt, "Annulé"};
        std::string text;
        std::vector<Json> calls;
        if (auto stop = connector_run_stream(run, runner, choice, text, calls)) return std::move(*stop);
        // Text that comes along with tool calls is kept too, so the answer can hold remarks from
        // several rounds, one per line.
        if (!trim(text).empty()) run.parts.push_back(trim(text));
        if (calls.empty() || round == CONNECTOR_MAX_ITER) break;

        // The assistant message with its calls has to enter the conversation before their results,
        // since each tool message refers back to an id announced here.
        Json assistant = make_message("assistant", text);
        Json tool_calls = Json::array();
        for (const auto& c : calls) tool_calls.push_back(assistant_tool_call(c));
        assistant["tool_calls"] = tool_calls;
        run.messages.push_back(assistant);
        for (const auto& call : calls)
            if (auto stop = connector_run_call(run, call)) return std::move(*stop);
    }
    return connector_run_answer(run);
}

// Builds the prompt text that describes an agent's scripts and the map that leads from a tool name
// back to its project. The two go together: the model picks a name from the text, and the caller
// finds the project under that name. Both are empty when there is no agent, no script, no store,
// or when mini-apps are off.
std::pair<std::string, ScriptToolMap> script_connector_tools(const AgentRunnerServices& services, const Agent* agent) {
    if (!agent || agent->script_connectors.empty() || !services.projects) return {"", {}};
    WorkspaceProjects& store = *services.projects;
    try {
        if (!store.is_miniapp_enabled()) return {"", {}};
    } catch (const std::exception& e) {
        logger()->warn("[AGENT] outils des scripts ignorés, état des mini-apps illisible: {}", e.what());
        return {"", {}};
    }
    std::vector<std::string> entries;
    ScriptToolMap map;
    for (const auto& id : agent->script_connectors) {
        std::optional<Project> project;
        try {
            project = store.get_project(id);
        } catch (const std::exception& e) {
            logger()->warn("[AGENT] script {} ignoré, projet illisible: {}", id, e.what());
            // An unreadable or unknown project costs only its own tool; the agent's other scripts
            // are still offered.
            continue;
        }
        if (!project) continue;
        const std::string tool = "script_" + id;
        std::string description = trim(project->description);
        if (description.empty()) description = project->name;
        std::vector<std::string> lines;
        std::optional<Json> describe;
        try {
            // The form only improves the description. When it cannot be read the tool is kept,
            // with the general "inputs" line in place of the field list.
            describe = store.get_script_describe(id);
        } catch (const std::exception& e) {
            logger()->warn("[AGENT] script {}: formulaire illisible, outil sans paramètres décrits: {}", id, e.what());
        }
        if (describe && describe->is_object() && describe->contains("form") && (*describe)["form"].is_array()) {
            for (const auto& raw : (*describe)["form"]) {
                const FormField f = FormField::from_json(raw);
                // A field without an id is left out, since the model would have no key under which
                // to send its value.
                if (f.id.empty()) continue;
                // A required number field "montant" labelled "Montant" gives "montant: number —
                // Montant (requis)". Every type other than number is described as a string, and a
                // missing label is replaced by the id.
                lines.push_back(fmt::format("    {}: {} — {}{}", f.id, f.type == "number" ? "number" : "string",
                                            f.label.empty() ? f.id : f.label, f.required ? " (requis)" : ""));
            }
        }
        if (lines.empty())
            entries.push_back("- " + tool + ": " + description + "  Params: {inputs: object}");
        else
            entries.push_back("- " + tool + ": " + description + "\n  Params (sous la clé 'inputs'):\n" +
                              join(lines, "\n"));
        map.emplace(tool, *project);
    }
    return {join(entries, "\n"), map};
}

// Returns the text for the model and whether the step counts as an error. Refusal, missing
// delegation, exception and failed script are errors; a request for more fields and a success are
// not.
ScriptToolStep run_script_tool(const AgentRunnerServices& services, const Agent& agent, const Project& project,
                               const Json& params, int turn) {
    Json inputs = Json::object();
    // Models do not reliably use the "inputs" wrapper, so both shapes are accepted: {"inputs":
    // {"montant": 12}} and {"montant": 12} give the same inputs. Parameters that are not an object
    // count as none.
    if (params.is_object()) inputs = params.contains("inputs") ? params["inputs"] : params;
    // Scripts share the permission map with other entries; for a project with id "abc" the entry
    // is "script:abc". Without an entry whose write_mode is "ask", the script starts without a
    // question.
    const std::string key = "script:" + project.id;
    if (agent.mcp_permissions.is_object() && agent.mcp_permissions.contains(key) &&
        agent.mcp_permissions[key].is_object() && agent.mcp_permissions[key].value("write_mode", "") == "ask") {
        const std::string question =
            "L'agent veut lancer le script :\n" + project.name + "\n\nParamètres : " + render_arguments(inputs);
        // As with mail writes, the answer is a refusal unless the user confirms, so a script set
        // to "ask" does not run where no question can be shown.
        std::string picked = "cancel";
        if (services.show_choice)
            picked = services.show_choice(question, {{"confirm", "Confirmer"}, {"cancel", "Annuler"}}, false,
                                          confirmation_never_cancelled());
        if (picked != "confirm") return {"Action annulée par l'utilisateur.", true};
    }
    // Turns are counted from 0 and shown from 1, so the first turn reads "[1]".
    notify(services, fmt::format("[{}]", turn + 1), "→ " + project.name);
    auto d = delegator(services);
    if (!d) return {"Error: délégation des scripts indisponible", true};
    ToolResult r;
    try {
        r = d->execute_script(project, Json{{"inputs", inputs}});
    } catch (const std::exception& e) {
        return {std::string("Error: ") + e.what(), true};
    }
    // Tested before the success flag, so that a script asking for fields is not taken for a
    // failure and does not add to the loop's errors. The model gets the ids to fill in and the
    // tool name to call again.
    if (r.form) {
        std::vector<std::string> ids;
        for (const auto& f : r.form->form) ids.push_back(f.id.empty() ? "?" : f.id);
        return {fmt::format("Le script demande des paramètres manquants ({}). Relance script_{} avec "
                            "ces champs dans 'inputs'.",
                            join(ids, ", "), project.id),
                false};
    }
    // A failed run is an error step, so that the loop's error counting sees it.
    if (!r.ok) {
        // The reason is looked for in the error, then in the output, then replaced by a fixed
        // sentence, so the model does not receive a bare "Error: ".
        std::string why = r.error.value_or("");
        if (trim(why).empty()) why = trim(r.content);
        if (why.empty()) why = "le script a échoué";
        return {"Error: " + why, true};
    }
    // An empty result would not tell the model whether anything happened; this text says that the
    // script ran.
    return {r.content.empty() ? "(script exécuté, aucune sortie)" : r.content, false};
}

// Tolerant reading: a key that is missing or of the wrong type leaves its field empty instead of
// throwing. An entry that is not an object gives a field without id, which script_connector_tools
// skips.
FormField FormField::from_json(const Json& j) {
    FormField f;
    if (!j.is_object()) return f;
    auto text = [&](const char* key) {
        return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
    };
    f.id = text("id");
    f.type = text("type");
    f.label = text("label");
    if (j.contains("options") && j["options"].is_array()) f.options = j["options"];
    // Only the boolean true counts; the text "true" or the number 1 leaves the field optional.
    f.required = j.contains("required") && j["required"].is_boolean() && j["required"].get<bool>();
    return f;
}

}  // namespace orbelo
