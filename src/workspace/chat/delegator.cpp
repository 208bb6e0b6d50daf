/*
 * Offers the assistant its tools for a chat turn and carries out the calls that come back. A
 * tool's name is its routing: a prefix followed by an agent, connector or project id is put
 * together when the tools are listed and taken apart again in execute, is_write_tool and
 * tool_title, so both sides must change together. Script edits and tickets also have a French
 * confirmation text, built from the same arguments that execute receives later. Collaborators are
 * reached through the replaceable functions of deps_, which the constructor completes. Script
 * forms are kept in the project store, where a successful edit renews them for the next listing. A
 * source that cannot be read costs its own tools, not the whole list.
 */
#include "workspace/chat/delegator.hpp"

#include <algorithm>

#include "account/account.hpp"
#include "agents/run/agent_runner.hpp"
#include "agents/store/agent_manager.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/backend/supabase.hpp"
#include "mail/mail_delegation.hpp"
#include "workspace/chat/text_rules.hpp"
#include "workspace/chat/unified_diff.hpp"
#include "workspace/projects/script_metadata.hpp"
#include "workspace/projects/script_tools.hpp"
#include "workspace/projects/script_vetting.hpp"

namespace orbelo::workspace::chat {

namespace {

auto logger() { return get_logger("chat"); }

// `raw` stays an empty object unless the caller has details to hand on, as execute_edit_script
// does with the report of a refused script.
ToolResult failure(std::string error, Json raw = Json::object()) {
    ToolResult r;
    r.ok = false;
    r.error = std::move(error);
    r.raw = std::move(raw);
    return r;
}

// An argument as text: a text as it is, nothing or null as the empty text, another value as
// its JSON text.
std::string arg_text(const Json& arguments, const char* key) {
    // Arguments that are no object give the empty text too, so the previews can be built from
    // whatever was sent.
    if (!arguments.is_object()) return {};
    auto it = arguments.find(key);
    if (it == arguments.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    // The number 3 becomes "3" and a list becomes its compact JSON. Invalid UTF-8 inside the value
    // is replaced, because the default error handler would throw.
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Text made of spaces alone counts as absent. The fallback is returned as it is, without trimming.
std::string trimmed_or(const std::string& text, const std::string& fallback) {
    std::string t = strip_space(text);
    return t.empty() ? fallback : t;
}

Json string_param(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

// Three fields are required. A missing priority is not filled in here: ticket_preview shows
// "normale" for it, while execute_create_ticket passes the arguments on as they came.
ToolSchema ticket_tool() {
    ToolSchema t;
    t.name = TICKET_TOOL;
    t.description =
        "Cree un ticket (besoin, bug, support ou prospect) dans Kadrel a partir de la conversation en cours (ex. "
        "compte-rendu de reunion). A utiliser UNIQUEMENT quand l'utilisateur demande explicitement de "
        "generer/creer un ticket. Extrais titre, type, priorite et resume depuis le contexte de la conversation — "
        "ne jamais inventer une information absente.";
    t.parameters =
        Json{{"type", "object"},
             {"properties",
              {{"title", string_param("Titre court du ticket")},
               {"type", {{"type", "string"}, {"enum", {"besoin", "bug", "support", "prospect"}}}},
               {"priority",
                {{"type", "string"},
                 {"enum", {"basse", "normale", "haute", "urgente"}},
                 {"description", "Defaut normale si non precise"}}},
               {"summary", string_param("Resume en 1-2 phrases")},
               {"body", string_param("Details complets (optionnel)")},
               {"company_name",
                string_param("Entreprise concernee. Laisser vide si aucune ne correspond (nouveau prospect).")},
               {"suggested_solution_type",
                {{"type", "string"}, {"enum", {"script", "agent", "groupe", "mcp", "indetermine"}}}}}},
             {"required", {"title", "type", "summary"}}};
    return t;
}

// The project's id is part of the name, so execute can find the project from the call alone. The
// model must send the complete code, because execute_edit_script saves `content` as the whole
// script and not as a patch. `summary` is optional and an absent one is simply left out of the
// texts.
ToolSchema edit_tool(const Project& project) {
    ToolSchema t;
    t.name = std::string(EDIT_SCRIPT_TOOL_PREFIX) + project.id;
    t.description =
        "Cree ou modifie le code Python du script de CE projet. A utiliser UNIQUEMENT quand l'utilisateur demande "
        "d'ecrire, corriger ou faire evoluer le script. Le script suit le contrat mini-app : fonctions describe() "
        "-> {title, form} (optionnelle) et run(inputs) -> {dashboard, report}. La modification passe par une "
        "confirmation (diff) de l'utilisateur avant d'etre appliquee.";
    t.parameters = Json{{"type", "object"},
                        {"properties",
                         {{"content", string_param("Le code Python COMPLET du nouveau script (remplace l'actuel).")},
                          {"summary", string_param("Resume court de ce qui change (1 phrase).")}}},
                        {"required", {"content"}}};
    return t;
}

// The inputs schema of a script's form: one property per field with an id, the ids of the
// required ones.
Json inputs_schema(const std::optional<Json>& describe) {
    // Without a usable form the schema stays this bare object, which names no field and requires
    // none.
    Json schema{{"type", "object"}};
    if (!describe || !describe->is_object()) return schema;
    auto form = describe->find("form");
    if (form == describe->end() || !form->is_array() || form->empty()) return schema;
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& raw : *form) {
        const FormField f = FormField::from_json(raw);
        // A field without an id has no name to pass its value under, so it is skipped. For
        // example, a required number field with id "n" and label "Nombre", followed by a field
        // without id, gives the single property n of type number, described as "Nombre", and
        // required ["n"].
        if (f.id.empty()) continue;
        // Form types other than "number" are declared as strings, whatever widget they stand for
        // in the form. The id serves as description when the label is empty.
        properties[f.id] =
            Json{{"type", f.type == "number" ? "number" : "string"}, {"description", f.label.empty() ? f.id : f.label}};
        if (f.required) required.push_back(f.id);
    }
    // Empty collections are left out, so a form whose fields all lack an id gives the same bare
    // schema as no form.
    if (!properties.empty()) schema["properties"] = properties;
    if (!required.empty()) schema["required"] = required;
    return schema;
}

// A fence longer than any run of backticks of the lines, so that no line of the script can
// close the block early.
std::string fence_for(const std::vector<std::string>& lines) {
    std::size_t longest = 0;
    for (const auto& line : lines) {
        std::size_t run = 0;
        for (char c : line) {
            // Any other character ends the run, and each line starts again from zero, so backticks
            // at the end of one line do not add up with those of the next.
            run = c == '`' ? run + 1 : 0;
            longest = std::max(longest, run);
        }
    }
    // Three backticks are the minimum of a Markdown fence: a longest run of 0, 1 or 2 gives 3, a
    // run of 3 gives 4, a run of 5 gives 6.
    return std::string(std::max<std::size_t>(3, longest + 1), '`');
}

// Puts line breaks between the lines but none after the last, so callers add the one that precedes
// the closing fence. An empty range gives the empty text.
std::string join_lines(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
    std::string out;
    for (auto it = first; it != last; ++it) {
        if (it != first) out += '\n';
        out += *it;
    }
    return out;
}

}  // namespace

// ---- confirmation texts ---------------------------------------------------------------------

std::string ticket_preview(const Json& arguments) {
    // Priority and company are read first because an empty one is replaced by a wording of its
    // own; the title, type and summary are shown even when empty.
    const std::string priority = arg_text(arguments, "priority");
    const std::string company = arg_text(arguments, "company_name");
    return "L'assistant propose de creer ce ticket :\n\n- Titre : " + arg_text(arguments, "title") +
           "\n- Type : " + arg_text(arguments, "type") + "\n- Priorite : " + (priority.empty() ? "normale" : priority) +
           "\n- Entreprise : " + (company.empty() ? "(non rattache — prospect)" : company) +
           "\n- Resume : " + arg_text(arguments, "summary") + "\n\nConfirmer la creation ?";
}

// Compares the two scripts line by line, with three lines of context around a change, and puts the
// result in a fenced diff block that ends with the question to the user.
std::string script_edit_preview(const std::string& current_script, const std::string& proposed_script,
                                const std::string& summary) {
    const std::vector<std::string> lines =
        unified_diff(split_lines(current_script), split_lines(proposed_script), "script actuel", "script propose", 3);
    // Measured over the whole diff, not just the part shown first, because the folded block below
    // uses the same fence.
    const std::string fence = fence_for(lines);
    std::string text = "L'assistant propose de modifier le script du projet.";
    if (!summary.empty()) text += "\nResume : " + summary;
    text += "\n\n" + fence + "diff\n";
    // A diff of PREVIEW_DIFF_LINES + 10 lines shows the first PREVIEW_DIFF_LINES in the open block
    // and announces 10 in the folded one; a diff of exactly PREVIEW_DIFF_LINES has no folded
    // block.
    const std::size_t shown = std::min(lines.size(), PREVIEW_DIFF_LINES);
    text += lines.empty() ? std::string("(nouveau script)")
                          : join_lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(shown));
    text += "\n" + fence;
    // The whole diff is shown: its lines past the first ones are folded, never dropped.
    if (lines.size() > shown)
        text += "\n\n<details>\n<summary>Suite du diff (" + std::to_string(lines.size() - shown) +
                " lignes)</summary>\n\n" + fence + "diff\n" +
                join_lines(lines.begin() + static_cast<std::ptrdiff_t>(shown), lines.end()) + "\n" + fence +
                "\n\n</details>";
    text += "\n\nAppliquer cette modification ?";
    return text;
}

// ---- the delegator --------------------------------------------------------------------------

AgentDelegator::AgentDelegator() : AgentDelegator(Deps{}) {}

// Fills in just the members the caller left unset, so a test can replace one collaborator and keep
// the others. The lambdas ask for the process's agent manager, runner and account at each call and
// not here, whereas the connector delegation is made at once and kept for the life of this object.
AgentDelegator::AgentDelegator(Deps deps) : deps_(std::move(deps)) {
    if (!deps_.list_agents) deps_.list_agents = [] { return get_agent_manager().list_agents(); };
    if (!deps_.get_agent) deps_.get_agent = [](const std::string& id) { return get_agent_manager().get_agent(id); };
    if (!deps_.agent_connectors)
        deps_.agent_connectors = [](const Agent& a) { return get_agent_runner().resolve_agent_mcps(a); };
    if (!deps_.run_agent)
        deps_.run_agent = [](const std::string& instruction, const Agent& a) {
            return get_agent_runner().run_sub_agent(instruction, a);
        };
    if (!deps_.projects) deps_.projects = workspace::get_project_store;
    if (!deps_.runner) deps_.runner = [] { return std::make_unique<workspace::ScriptRunner>(); };
    if (!deps_.connectors) deps_.connectors = mail::make_mail_tool_delegation();
    if (!deps_.hosted) deps_.hosted = is_supabase_configured;
    if (!deps_.create_ticket)
        deps_.create_ticket = [](const Json& fields) {
            // `message` has two meanings that execute_create_ticket relies on: the ticket's id
            // when ok, the reason otherwise.
            AccountReply reply = get_account().create_ticket(fields);
            return TicketReply{reply.ok, reply.message};
        };
    if (!deps_.assess)
        deps_.assess = [](const std::string& source, const std::vector<std::string>& dependencies) {
            return workspace::assess_script(source, dependencies);
        };
}

// One tool per agent that is orchestrable and not archived, narrowed to the project's connectors
// when it names some.
std::vector<ToolSchema> AgentDelegator::agent_tools(const std::optional<Project>& project) {
    std::vector<ToolSchema> tools;
    std::vector<Agent> agents;
    try {
        // The list is read inside the try so that a failure costs the agent tools alone;
        // available_tools still adds the others.
        agents = deps_.list_agents();
    } catch (const std::exception& e) {
        logger()->warn("Agents illisibles, aucun outil agent: {}", e.what());
        return tools;
    }
    // A project without connectors sets no limit, and neither does a conversation without a
    // project.
    const bool filter = project && !project->connectors.empty();
    for (const auto& agent : agents) {
        if (!agent.orchestrable || agent.archived) continue;
        if (filter) {
            // Stays empty when the connectors cannot be resolved, and the agent is then left out,
            // since nothing shows that it shares one with the project.
            std::vector<std::string> effective;
            try {
                effective = deps_.agent_connectors(agent);
            } catch (const std::exception& e) {
                logger()->warn("Connecteurs de l'agent {} illisibles: {}", agent.id, e.what());
            }
            // One connector in common is enough: with project connectors a and b, an agent having
            // b and c is offered and an agent having c alone is not.
            const bool shared = std::any_of(effective.begin(), effective.end(), [&](const std::string& id) {
                return std::find(project->connectors.begin(), project->connectors.end(), id) !=
                       project->connectors.end();
            });
            if (!shared) continue;
        }
        ToolSchema t;
        // execute_agent removes this prefix to get the id back.
        t.name = std::string(AGENT_TOOL_PREFIX) + agent.id;
        t.description = trimmed_or(agent.description, agent.name);
        t.parameters = Json{{"type", "object"},
                            {"properties", {{"instruction", string_param("Ce que cet agent doit faire")}}},
                            {"required", {"instruction"}}};
        tools.push_back(std::move(t));
    }
    return tools;
}

// Returns the form description of the project's script, running the script's describe step when
// the store has none. Exceptions go through to script_tool, which then offers the tool without a
// form.
std::optional<Json> AgentDelegator::cached_describe(const Project& project, const fs::path& script) {
    auto store = deps_.projects();
    if (auto cached = store->get_script_describe(project.id)) return cached;
    // Nothing cached yet (a script stored before the cache existed, or by a path that does not
    // describe it): described once, and the answer kept for the next turns.
    workspace::ScriptResult described = deps_.runner()->describe(script, false);
    // A failed description, or one that is no object, becomes an empty object, which inputs_schema
    // turns into the bare schema.
    const Json answer = described.ok && described.data.is_object() ? described.data : Json::object();
    if (!described.ok)
        logger()->warn("Description du script {} impossible: {}", project.id, described.error.value_or(""));
    store->save_script_describe(project.id, answer);
    return answer;
}

// Describes the stored script again without looking at the cache, which still holds the form of
// the previous script after an edit. It must therefore run after save_script. When describing
// fails, an empty object replaces the old form, so that fields of the former script do not remain
// on offer. Exceptions are left to the caller.
void AgentDelegator::refresh_describe(const std::string& project_id) {
    auto store = deps_.projects();
    auto script = store->get_script_path(project_id);
    if (!script) return;
    workspace::ScriptResult described = deps_.runner()->describe(*script, false);
    if (!described.ok)
        logger()->warn("Description du script {} impossible: {}", project_id, described.error.value_or(""));
    store->save_script_describe(project_id,
                                described.ok && described.data.is_object() ? described.data : Json::object());
}

// A project without a script has no such tool. One whose description throws still has it, with
// `describe` unset and so a schema without fields.
std::optional<ToolSchema> AgentDelegator::script_tool(const Project& project) {
    auto store = deps_.projects();
    auto script = store->get_script_path(project.id);
    if (!script) return std::nullopt;
    std::optional<Json> describe;
    try {
        describe = cached_describe(project, *script);
    } catch (const std::exception& e) {
        logger()->warn("Description du script {} illisible: {}", project.id, e.what());
    }
    ToolSchema t;
    t.name = std::string(SCRIPT_TOOL_PREFIX) + project.id;
    t.description = trimmed_or(project.description, project.name);
    // The form's fields sit one level down, under "inputs", and "inputs" itself is not listed as
    // required, so a script without a form can be called with no arguments.
    t.parameters = Json{{"type", "object"}, {"properties", {{"inputs", inputs_schema(describe)}}}};
    return t;
}

// Lists agents, connectors, the ticket tool, then the project's own tools.
std::vector<ToolSchema> AgentDelegator::available_tools(const std::optional<Project>& project) {
    std::vector<ToolSchema> tools = agent_tools(project);
    for (auto& t : connector_tools()) tools.push_back(std::move(t));
    // Tickets are created through the account, so the tool is offered only with the hosted backend
    // configured.
    if (deps_.hosted()) tools.push_back(ticket_tool());
    if (project) {
        if (auto script = script_tool(*project)) tools.push_back(std::move(*script));
        // Offered even when the project has no script yet, since this is also how the first one
        // gets written.
        tools.push_back(edit_tool(*project));
    }
    return tools;
}

// Without a connector delegation, or when it throws, the list is empty and the turn goes on with
// the other tools.
std::vector<ToolSchema> AgentDelegator::connector_tools() {
    if (!deps_.connectors) return {};
    try {
        return deps_.connectors->connector_tools();
    } catch (const std::exception& e) {
        logger()->warn("Connecteurs illisibles: {}", e.what());
        return {};
    }
}

// The id taken from the tool name decides. The project given by the caller merely saves a read
// when it is the same one; otherwise the store is asked. An unknown project and an unreadable one
// both give nothing, the second with a log line.
std::optional<Project> AgentDelegator::resolve_project(const std::string& project_id,
                                                       const std::optional<Project>& given) {
    if (project_id.empty()) return std::nullopt;
    if (given && given->id == project_id) return given;
    try {
        if (auto found = deps_.projects()->get_project(project_id)) return std::move(*found);
        return std::nullopt;
    } catch (const std::exception& e) {
        logger()->warn("Projet {} illisible: {}", project_id, e.what());
        return std::nullopt;
    }
}

// Routes a call by its name. The first test that fits wins, so a new prefix that begins with an
// existing one must be tested before it. A name that fits none is taken for an agent.
ToolResult AgentDelegator::execute(const std::string& tool_name, const Json& arguments,
                                   const std::optional<Project>& project) {
    // From here on the arguments are an object, empty if something else was sent, so a missing
    // field is reported by the tool concerned.
    const Json args = arguments.is_object() ? arguments : Json::object();
    if (tool_name.starts_with(CONNECTOR_TOOL_PREFIX))
        return execute_connector(tool_name.substr(std::string_view(CONNECTOR_TOOL_PREFIX).size()), args);
    if (tool_name == TICKET_TOOL) return execute_create_ticket(args);
    if (tool_name.starts_with(EDIT_SCRIPT_TOOL_PREFIX)) {
        auto p = resolve_project(tool_name.substr(std::string_view(EDIT_SCRIPT_TOOL_PREFIX).size()), project);
        if (!p) return failure("Projet introuvable pour ce script");
        return execute_edit_script(*p, args);
    }
    if (tool_name.starts_with(SCRIPT_TOOL_PREFIX)) {
        auto p = resolve_project(tool_name.substr(std::string_view(SCRIPT_TOOL_PREFIX).size()), project);
        if (!p) return failure("Projet introuvable pour ce script");
        // The script engine works on its own Project type, hence the conversion;
        // execute_edit_script takes the workspace one as it is.
        return execute_script(workspace::engine_project(*p), args);
    }
    return execute_agent(tool_name, args);
}

// With no project at hand, script and edit calls find theirs in the store through the id in the
// name.
ToolResult AgentDelegator::execute(const std::string& tool_name, const Json& arguments) {
    return execute(tool_name, arguments, std::nullopt);
}

// Accepts the prefixed name as well as a bare agent id, because execute sends every name it does
// not recognise here.
ToolResult AgentDelegator::execute_agent(const std::string& tool_name, const Json& arguments) {
    const std::string id = tool_name.starts_with(AGENT_TOOL_PREFIX)
                               ? tool_name.substr(std::string_view(AGENT_TOOL_PREFIX).size())
                               : tool_name;
    if (id.empty()) return failure("Nom d'outil invalide : '" + tool_name + "'");
    std::optional<Agent> agent;
    try {
        agent = deps_.get_agent(id);
    } catch (const std::exception& e) {
        // The cause goes to the log; the caller gets the same "introuvable" answer as for an agent
        // that does not exist.
        logger()->warn("Agent {} illisible: {}", id, e.what());
    }
    if (!agent) return failure("Agent introuvable : '" + id + "'");
    // Result needs a value from the start. This one is never seen: the call below replaces it, or
    // the catch returns first.
    Result<std::string> answer = fail(ErrorKind::internal, "");
    try {
        answer = deps_.run_agent(arg_text(arguments, "instruction"), *agent);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    if (!answer) return failure(answer.error().message);
    ToolResult r;
    r.ok = true;
    r.content = *answer;
    r.raw = Json{{"agent_id", agent->id}, {"agent_name", agent->name}};
    return r;
}

// `short_id` arrives with its prefix already removed by execute.
ToolResult AgentDelegator::execute_connector(const std::string& short_id, const Json& arguments) {
    if (!deps_.connectors) return failure("Connecteur inconnu : '" + short_id + "'");
    return deps_.connectors->execute_connector(short_id, arguments);
}

// The delegation is built for this one call and receives the same store and runner functions as
// this object, so replacements passed to the constructor reach script runs too.
ToolResult AgentDelegator::execute_script(const orbelo::Project& project, const Json& arguments) {
    workspace::ScriptToolDelegation::Deps scripts;
    scripts.store = deps_.projects;
    scripts.runner = deps_.runner;
    return workspace::ScriptToolDelegation(std::move(scripts)).execute_script(project, arguments);
}

// Checks the proposed script, stores it, then stores what goes with it: report, metadata, form.
// Everything that can refuse the content comes before the first write, so a refused script leaves
// the current one in place.
ToolResult AgentDelegator::execute_edit_script(const Project& project, const Json& arguments) {
    const std::string content = arg_text(arguments, "content");
    if (is_blank(content)) return failure("Le contenu du script est vide.");
    const std::string summary = strip_space(arg_text(arguments, "summary"));
    // Read from the proposed text and not from the store, because the dependencies to be assessed
    // are those the new script declares.
    const Json metadata = workspace::parse_pep723_metadata(content);
    const Json report = deps_.assess(content, workspace::metadata_texts(metadata, "dependencies"));
    if (report.is_object() && json_bool(report, "blocked", false)) {
        std::string error = "Script refuse : juge dangereux apres double verification.";
        // The reason is added only when the report holds a verdict object with a non-empty one;
        // otherwise the general sentence stands alone.
        if (auto v = report.find("llm_verdict"); v != report.end() && v->is_object())
            if (const std::string reason = json_string(*v, "reason"); !reason.empty()) error += " " + reason;
        return failure(std::move(error), Json{{"security", report}});
    }
    auto store = deps_.projects();
    // An existing script keeps its filename; the default serves a project that has none yet.
    const std::string filename =
        project.script_filename.empty() ? std::string(workspace::DEFAULT_SCRIPT_FILENAME) : project.script_filename;
    if (auto saved = store->save_script(project.id, content, filename); !saved) return failure(saved.error().message);
    // The report and the consent speak for the script in place: one the disk refuses fails the edit.
    if (auto saved = store->save_security_report(project.id, report); !saved) return failure(saved.error().message);
    // Model access stays granted only while the new script still asks for it.
    const auto previous = store->get_script_metadata(project.id);
    // An edit can keep or lose the access but never gain it: granted before and still requested
    // gives true, granted but no longer requested gives false, requested but never granted gives
    // false.
    const bool granted = previous && previous->is_object() && json_bool(*previous, "llm_access_granted", false) &&
                         workspace::metadata_llm_access(metadata);
    Json stored = metadata.is_object() ? metadata : Json::object();
    stored["llm_access_granted"] = granted;
    if (auto saved = store->save_script_metadata(project.id, stored); !saved) return failure(saved.error().message);
    // The script tool's form follows the new script from the next turn on.
    try {
        // The script is already stored at this point, so a failure here is logged and the edit
        // still counts as done.
        refresh_describe(project.id);
    } catch (const std::exception& e) {
        logger()->warn("Description du script {} non rafraîchie: {}", project.id, e.what());
    }

    ToolResult r;
    r.ok = true;
    r.content = "Script mis a jour.";
    if (!summary.empty()) r.content += " " + summary;
    const std::string level = json_string(report, "level");
    // The level is mentioned for "medium" and "high" alone; the full report travels in `raw` in
    // any case.
    if (level == "medium" || level == "high") r.content += " (analyse securite : niveau " + level + ")";
    r.raw = Json{{"security", report}, {"summary", summary}};
    return r;
}

// The reply's message is the error text on failure and the new ticket's id on success.
ToolResult AgentDelegator::execute_create_ticket(const Json& arguments) {
    const TicketReply reply = deps_.create_ticket(arguments);
    if (!reply.ok) return failure(reply.message);
    ToolResult r;
    r.ok = true;
    r.content = "Ticket cree (id " + reply.message + ").";
    r.raw = Json{{"ticket_id", reply.message}};
    return r;
}

// Script edits and tickets count as writing, script runs and connector calls do not. An agent
// answers by its write_mode, where an empty mode means the same as "none".
bool AgentDelegator::is_write_tool(const std::string& tool_name, const std::optional<Project>&) {
    if (tool_name.starts_with(EDIT_SCRIPT_TOOL_PREFIX) || tool_name == TICKET_TOOL) return true;
    if (tool_name.starts_with(SCRIPT_TOOL_PREFIX) || tool_name.starts_with(CONNECTOR_TOOL_PREFIX)) return false;
    const std::string id = tool_name.starts_with(AGENT_TOOL_PREFIX)
                               ? tool_name.substr(std::string_view(AGENT_TOOL_PREFIX).size())
                               : tool_name;
    // An empty id names no agent, and execute_agent refuses such a call itself.
    if (id.empty()) return false;
    try {
        auto agent = deps_.get_agent(id);
        return agent && !agent->write_mode.empty() && agent->write_mode != "none";
    } catch (const std::exception& e) {
        logger()->warn("Agent {} illisible: {}", id, e.what());
        return false;
    }
}

// With no script, or a file that cannot be read, `current` stays empty and the diff shows the
// whole proposal as added lines. The bytes are made valid UTF-8 because they end up in a chat
// text.
std::string AgentDelegator::edit_preview(const Project& project, const Json& arguments) {
    std::string current;
    if (auto script = deps_.projects()->get_script_path(project.id))
        if (auto bytes = read_file(*script)) current = sanitize_utf8(*bytes);
    return script_edit_preview(current, arg_text(arguments, "content"), strip_space(arg_text(arguments, "summary")));
}

// Gives the question to put to the user before a ticket or an edit of the given project's script,
// and nothing for other names. It reads the arguments without changing anything in the store.
std::optional<std::string> AgentDelegator::confirm_preview(const std::string& tool_name, const Json& arguments,
                                                           const std::optional<Project>& project) {
    if (tool_name == TICKET_TOOL) return ticket_preview(arguments);
    if (project && tool_name == std::string(EDIT_SCRIPT_TOOL_PREFIX) + project->id)
        return edit_preview(*project, arguments);
    return std::nullopt;
}

// Agents have a display name to show; for the other kinds of tool, and for an agent that is
// missing, unreadable or has a blank name, the caller gets nothing and chooses its own title.
std::optional<std::string> AgentDelegator::tool_title(const std::string& tool_name, const std::optional<Project>&) {
    if (tool_name.starts_with(EDIT_SCRIPT_TOOL_PREFIX) || tool_name.starts_with(SCRIPT_TOOL_PREFIX) ||
        tool_name.starts_with(CONNECTOR_TOOL_PREFIX) || tool_name == TICKET_TOOL)
        return std::nullopt;
    const std::string id = tool_name.starts_with(AGENT_TOOL_PREFIX)
                               ? tool_name.substr(std::string_view(AGENT_TOOL_PREFIX).size())
                               : tool_name;
    if (id.empty()) return std::nullopt;
    try {
        // Trimming serves the blank test alone; the name is returned as stored.
        if (auto agent = deps_.get_agent(id); agent && !strip_space(agent->name).empty()) return agent->name;
    } catch (const std::exception& e) {
        logger()->warn("Agent {} illisible: {}", id, e.what());
    }
    return std::nullopt;
}

// Uses the default collaborators throughout, and returns the interface so that callers do not
// depend on AgentDelegator.
std::unique_ptr<ToolDelegation> make_agent_delegator() { return std::make_unique<AgentDelegator>(); }

}  // namespace orbelo::workspace::chat
