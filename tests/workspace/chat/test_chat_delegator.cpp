// The chat's tool delegation: the tools offered per project, a real python3 script described
// once and run through the real runner (a form, a dashboard), the script edit with its
// confirmation diff, agent calls and write tools, a recording stand-in of a mail connector,
// and tickets against the fake hosted backend.
#include <gtest/gtest.h>

#include <fstream>

#include "account/account.hpp"
#include "base/files.hpp"
#include "fakes/fake_supabase.hpp"
#include "mail/mail_delegation.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "workspace/chat/delegator.hpp"
#include "workspace/chat/unified_diff.hpp"
#include "workspace/projects/python_here.hpp"
#include "workspace/projects/script_tools.hpp"

namespace orbelo::workspace::chat {
namespace {

using test::TempDir;

// Keeps the order of the tools, so the comparisons below check the order in which they are offered
// as well as which ones are there.
std::vector<std::string> names(const std::vector<ToolSchema>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
}

// The agent comes out orchestrable, so it is offered unless a test says otherwise. The id is read
// again for the name, so only the description and write mode are moved. "Agent " + id is the text
// a tool shows when the description is empty.
Agent agent(std::string id, std::string description = "", std::string write_mode = "none") {
    Agent a;
    a.id = id;
    a.name = "Agent " + id;
    a.description = std::move(description);
    a.orchestrable = true;
    a.write_mode = std::move(write_mode);
    return a;
}

// What the stand-in connector was called with.
struct ConnectorCall {
    std::string id;
    Json inputs;
};

// The delegator's hooks capture this fixture and read its members when they are called, not when
// they are set. A test can therefore change agents, listed, hosted or signed_in after building a
// delegator and see the effect at the next call. A delegator must not outlive the fixture.
class DelegatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each agent covers one case: "mail" has spaces to trim and no write mode, "redacteur" has
        // no description and writes drafts. "cache" and "ancien" must stay out of the offered
        // tools, one for not being orchestrable and the other for being archived.
        agents = {agent("mail", "  Lit le courrier  "), agent("redacteur", "", "draft"), agent("cache")};
        agents[2].orchestrable = false;
        Agent archived = agent("ancien");
        archived.archived = true;
        agents.push_back(archived);
        connectors_of["mail"] = {"orbelo-gmail"};
        connectors_of["redacteur"] = {"filesystem"};
    }

    // Builds a new delegator over the same fixture state. Two of them share the store, the agents
    // and the recorded calls but no memory of their own, which lets a test tell what is kept in
    // the store from what is kept in the object.
    std::unique_ptr<AgentDelegator> delegator() {
        AgentDelegator::Deps d;
        d.list_agents = [this] { return agents; };
        d.get_agent = [this](const std::string& id) -> std::optional<Agent> {
            // Stands for an agent source that fails instead of answering. Callers must see the
            // same "Agent introuvable" as for an unknown id, and no exception.
            if (id == "panne") throw std::runtime_error("agents illisibles");
            for (const auto& a : agents)
                if (a.id == id) return a;
            return std::nullopt;
        };
        d.agent_connectors = [this](const Agent& a) { return connectors_of[a.id]; };
        d.run_agent = [this](const std::string& instruction, const Agent& a) -> Result<std::string> {
            // Recorded before the outcome is chosen, so a call that fails is in runs too.
            runs.emplace_back(a.id, instruction);
            if (a.id == "redacteur") return fail(ErrorKind::internal, "Le rédacteur a échoué");
            return "Fait : " + instruction;
        };
        d.projects = [this] { return store; };
        // The runner is made on each request from the options below, while the store above is one
        // shared object.
        d.runner = [this] { return std::make_unique<workspace::ScriptRunner>(runner_options()); };
        mail::MailToolDelegation::Hooks hooks;
        hooks.listed = [this](const std::string& id) { return listed.count(id) > 0; };
        hooks.load_token = [this](const std::string& id) -> std::optional<std::string> {
            if (!signed_in) return std::nullopt;
            return "jeton-" + id;
        };
        std::vector<mail::BuiltinConnector> stand_ins;
        // The loop variable is a std::string built from each literal, and both lambdas copy it:
        // they are called long after the loop has ended, so a reference would dangle.
        for (const std::string id : {"orbelo-gmail", "orbelo-outlook"})
            stand_ins.push_back({id,
                                 [id] {
                                     mail::ConnectorDescription c;
                                     c.script = id;
                                     // Skips the 7 characters of "orbelo-": "orbelo-gmail" gives
                                     // "Courrier gmail".
                                     c.description = "Courrier " + id.substr(7);
                                     return c;
                                 },
                                 [this, id](const Json& inputs) { return connector_run(id, inputs); }});
        d.connectors = std::make_unique<mail::MailToolDelegation>(hooks, stand_ins);
        d.hosted = [this] { return hosted; };
        d.create_ticket = [this](const Json& fields) {
            // The account stays null until the ticket test sets it, and it is looked up at call
            // time, so it may be set before or after the delegator is built.
            if (!account) return TicketReply{false, "Service de comptes non configuré"};
            AccountReply r = account->create_ticket(fields);
            return TicketReply{r.ok, r.message};
        };
        // Stands in for the security assessment by searching the source text. The rmtree test
        // comes first, so a script holding both words is blocked rather than rated medium. Each
        // request is recorded first, with the dependencies it came with.
        d.assess = [this](const std::string& source, const std::vector<std::string>& deps) {
            assessed.emplace_back(source, deps);
            if (source.find("shutil.rmtree") != std::string::npos)
                return Json{
                    {"level", "high"},
                    {"findings", Json::array()},
                    {"blocked", true},
                    {"llm_verdict", {{"available", true}, {"dangerous", true}, {"reason", "Efface le disque."}}}};
            return Json{{"level", source.find("subprocess") != std::string::npos ? "medium" : "low"},
                        {"findings", Json::array()},
                        {"blocked", false},
                        {"llm_verdict", nullptr}};
        };
        return std::make_unique<AgentDelegator>(std::move(d));
    }

    // The reply depends on the action: "panne" throws, "refus" returns a message without setting
    // ok, anything else succeeds. The call is recorded before any of these, so the size of calls
    // counts failures too, and a tool call missing from it never reached the connector.
    mail::ConnectorResult connector_run(const std::string& id, const Json& inputs) {
        calls.push_back({id, inputs});
        mail::ConnectorResult r;
        const std::string action = inputs.value("action", "");
        if (action == "panne") throw std::runtime_error("API injoignable");
        if (action == "refus") {
            r.vocal = "Boîte pleine";
            return r;
        }
        r.ok = true;
        r.vocal = "3 messages urgents";
        Json suggested = Json::array();
        // Four suggestions, one more than the answer shows: the mail test expects Marie, Paul and
        // Zoé, and Luc left out.
        for (const std::string who : {"Marie", "Paul", "Zoé", "Luc"})
            suggested.push_back({{"label", "Preparer reponse pour " + who}, {"action", "creer_brouillon"}});
        r.data = Json{{"count", 3}, {"suggested_actions", suggested}};
        return r;
    }

    // Gives scripts the python3 found on the machine but a fixed environment, with HOME in the
    // temporary directory and no Mistral key, so the results don't depend on the variables of
    // whoever runs the tests.
    workspace::ScriptRunnerOptions runner_options() {
        workspace::ScriptRunnerOptions o;
        o.settings = [] { return Json{{"miniapp", {{"python_executable", test::python_here()}}}}; };
        o.environment = [this] {
            return Environment{
                {"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"HOME", dir.path().string()}, {"LANG", "C.UTF-8"}};
        };
        o.working_dir = dir.path();
        o.mistral_key = [] { return std::optional<std::string>(); };
        o.report_usage = [](const Json&, const std::string&) {};
        o.trusted_dir = dir / "own-scripts";
        return o;
    }

    // The project is read again from the store after the script is saved, so the returned copy
    // reflects what was stored. The spaces around the description are there to be trimmed when it
    // becomes a tool description.
    Project project_with(const std::string& script = "") {
        auto p = store->create_project("Météo", "  Prévisions du jour  ");
        EXPECT_TRUE(p);
        if (!script.empty()) {
            EXPECT_TRUE(store->save_script(p->id, script));
        }
        return *store->get_project(p->id);
    }

    // Must stay declared before store, whose initializer uses it: members are built in declaration
    // order. They are destroyed in reverse, so the directory object also outlasts the store and
    // the account working in it.
    TempDir dir;
    std::shared_ptr<workspace::LocalProjectStore> store =
        std::make_shared<workspace::LocalProjectStore>(dir / "projects");
    std::vector<Agent> agents;
    std::map<std::string, std::vector<std::string>> connectors_of;
    std::vector<std::pair<std::string, std::string>> runs;
    std::set<std::string> listed{"orbelo-gmail", "orbelo-outlook"};
    bool signed_in = true;
    bool hosted = true;
    std::vector<ConnectorCall> calls;
    std::vector<std::pair<std::string, std::vector<std::string>>> assessed;
    std::unique_ptr<Account> account;
};

TEST_F(DelegatorTest, ToolsOfferedDependOnTheProject) {
    auto d = delegator();
    // With no project there is neither a script tool nor an edit tool. The hidden and archived
    // agents are absent, and the rest come in a fixed order: agents, connectors, then the ticket
    // tool.
    EXPECT_EQ(names(d->available_tools(std::nullopt)),
              (std::vector<std::string>{"agent_mail", "agent_redacteur", "connector_gmail", "connector_outlook",
                                        "create_ticket"}));
    auto tools = d->available_tools(std::nullopt);
    EXPECT_EQ(tools[0].description, "Lit le courrier");
    EXPECT_EQ(tools[1].description, "Agent redacteur");  // no description: the name
    EXPECT_EQ(tools[0].parameters["required"], Json::array({"instruction"}));
    // rfind with position 0 can only match at the start, so this is a "starts with" test that
    // doesn't depend on the rest of the action list.
    EXPECT_EQ(tools[2].description.rfind("Courrier gmail Actions disponibles — lire_urgences: ", 0), 0u);
    EXPECT_EQ(tools[2].parameters["properties"]["action"]["description"], "Nom de l'action a executer");
    EXPECT_EQ(tools[2].parameters["properties"]["action"]["enum"].size(), 7u);
    EXPECT_EQ(tools[4].parameters["required"], Json::array({"title", "type", "summary"}));

    // Local mode: no ticket tool; a registry without Outlook: Gmail only; neither: none.
    hosted = false;
    listed = {"orbelo-gmail"};
    EXPECT_EQ(names(d->available_tools(std::nullopt)),
              (std::vector<std::string>{"agent_mail", "agent_redacteur", "connector_gmail"}));
    listed.clear();
    EXPECT_EQ(names(d->available_tools(std::nullopt)), (std::vector<std::string>{"agent_mail", "agent_redacteur"}));

    // A project without a script: the edit tool only; with connectors: agents sharing one.
    Project p = project_with();
    EXPECT_EQ(names(d->available_tools(p)),
              (std::vector<std::string>{"agent_mail", "agent_redacteur", "edit_script_" + p.id}));
    // Only this local copy is changed, not the store: the tools follow the project passed in.
    // "mail" shares orbelo-gmail with it and stays; "redacteur" has only filesystem and goes. With
    // slack alone, further down, no agent is left.
    p.connectors = {"orbelo-gmail", "slack"};
    EXPECT_EQ(names(d->available_tools(p)), (std::vector<std::string>{"agent_mail", "edit_script_" + p.id}));
    p.connectors = {"slack"};
    EXPECT_EQ(names(d->available_tools(p)), (std::vector<std::string>{"edit_script_" + p.id}));
    // The edit tool is last in the list. It is copied out because the vector is a temporary that
    // ends with this statement.
    const ToolSchema edit = d->available_tools(p).back();
    EXPECT_EQ(edit.parameters["required"], Json::array({"content"}));
}

TEST_F(DelegatorTest, RealScriptDescribedOnceForItsSchemaThenRunForAFormAndADashboard) {
    ORBELO_REQUIRE_PREREQUISITE(!test::python_here().empty(), "python3 absent");
    const fs::path counter = dir / "describe_count";
    // Each run of describe() appends one "x" to the counter file, so its length is the number of
    // times the script was described. The path is spliced in as a JSON string, whose quotes and
    // escapes Python reads as well. run() takes its branch from the inputs: no town asks for a
    // form, "boum" raises, and "rapport" adds a report to the widgets.
    const std::string script = R"(from sdk import stat, status, markdown, table

def describe():
    with open()" + Json(counter.string()).dump() +
                               R"(, "a") as f:
        f.write("x")
    return {"title": "Météo", "form": [
        {"id": "ville", "type": "text", "label": "Ville", "required": True},
        {"id": "jours", "type": "number", "label": ""},
        {"type": "text", "label": "sans id"},
        {"id": "note", "type": "textarea", "label": "Note", "required": False}]}

def run(inputs):
    ville = inputs.get("ville")
    if not ville:
        return {"need_input": {"message": "Quelle ville ?", "form": [
            {"id": "ville", "type": "select-linked", "label": "Ville", "source": "pays",
             "options_map": {"fr": [{"value": "lyon", "label": "Lyon"}]}, "placeholder": "Choisir"}]}}
    if ville == "boum":
        raise ValueError("Ville inconnue")
    widgets = [stat("Température", 21), status("Vent", "warning", "fort"), markdown("**Beau**"),
               table(["h"], [[1]], label="Heures"), {"type": "bars", "items": []}, {"type": "inconnu"}, "x"]
    if inputs.get("rapport"):
        return {"report": "Rapport pour " + ville, "dashboard": widgets}
    return {"dashboard": widgets, "extra": 1}
)";
    Project p = project_with(script);
    auto d = delegator();
    auto tools = d->available_tools(p);
    // The four agent and connector tools, the ticket tool, then the script tool at index 5 and the
    // edit tool at index 6. The assertion is fatal because the next line indexes into the list.
    ASSERT_EQ(names(tools).size(), 7u);
    const ToolSchema& tool = tools[5];
    EXPECT_EQ(tool.name, "script_" + p.id);
    EXPECT_EQ(tool.description, "Prévisions du jour");
    // Text and textarea fields become strings and number stays a number. "jours" has an empty
    // label, so its id serves as the description. The field without an id is dropped, and only
    // "ville", marked True, is required.
    EXPECT_EQ(tool.parameters, Json::parse(R"({"type": "object", "properties": {"inputs": {"type": "object",
        "properties": {"ville": {"type": "string", "description": "Ville"},
                       "jours": {"type": "number", "description": "jours"},
                       "note": {"type": "string", "description": "Note"}},
        "required": ["ville"]}}})"));
    // The schema of later turns comes from the cached describe: the script is not started again.
    d->available_tools(p);
    // A second delegator has nothing in memory, so a counter still at one "x" shows that the
    // description is cached in the store.
    delegator()->available_tools(p);
    EXPECT_EQ(read_file(counter).value_or(""), "x");
    EXPECT_EQ(store->get_script_describe(p.id).value_or(Json())["title"], "Météo");
    // A script saved by another path (a restored version, a library install) is described anew.
    ASSERT_TRUE(store->save_script(p.id, script + "\n"));
    // Saving drops the cached description even though only a newline was added. The two calls that
    // follow start the script once more between them, hence "xx".
    EXPECT_FALSE(store->get_script_describe(p.id));
    d->available_tools(p);
    d->available_tools(p);
    EXPECT_EQ(read_file(counter).value_or(""), "xx");

    // A form: ok, no content, every key of the fields kept.
    ToolResult form = d->execute("script_" + p.id, Json{{"inputs", Json::object()}}, p);
    ASSERT_TRUE(form.ok) << form.error.value_or("");
    EXPECT_TRUE(form.content.empty());
    ASSERT_TRUE(form.form);
    EXPECT_EQ(form.form->message, "Quelle ville ?");
    EXPECT_EQ(form.form->raw["form"][0]["placeholder"], "Choisir");
    EXPECT_EQ(form.form->raw["form"][0]["options_map"]["fr"][0]["value"], "lyon");

    // A dashboard: its summary as the content, the payload as raw.
    ToolResult board = d->execute("script_" + p.id, Json{{"inputs", {{"ville", "Lyon"}}}}, std::nullopt);
    ASSERT_TRUE(board.ok) << board.error.value_or("");
    EXPECT_FALSE(board.form);
    // One line per widget that can be told in text: the stat as label and value, the status with
    // its level in brackets, the markdown as it is, the table by its label, and the bars, which
    // have no label, by their type. The unknown type and the bare string "x" give no line.
    EXPECT_EQ(board.content, "Température: 21\nVent [warning] fort\n**Beau**\nHeures\nbars");
    EXPECT_EQ(board.raw["extra"], 1);
    ToolResult report = d->execute("script_" + p.id, Json{{"inputs", {{"ville", "Lyon"}, {"rapport", true}}}}, p);
    // A report takes the place of the widget summary when the script returns both.
    EXPECT_EQ(report.content, "Rapport pour Lyon");
    ToolResult raised = d->execute("script_" + p.id, Json{{"inputs", {{"ville", "boum"}}}}, p);
    EXPECT_FALSE(raised.ok);
    EXPECT_EQ(raised.error, "Ville inconnue");
    // The form, the dashboard, the report and the raised error each count as a run; the
    // descriptions made earlier don't.
    EXPECT_EQ(store->list_runs(p.id).size(), 4u);

    // The engine's door runs the same script.
    ToolDelegation& engine = *d;
    EXPECT_EQ(engine.execute("script_" + p.id, Json{{"inputs", {{"ville", "Nice"}, {"rapport", true}}}}).content,
              "Rapport pour Nice");
    // The project is handed over directly instead of being looked up by tool name. The 1 for
    // "rapport" is enough, since Python only tests whether it is true.
    EXPECT_EQ(engine.execute_script(workspace::engine_project(p), Json{{"inputs", {{"ville", "Nice"}, {"rapport", 1}}}})
                  .content,
              "Rapport pour Nice");

    // An empty id and an unknown one give the same error. A project that exists but has no script
    // gets another, checked below.
    EXPECT_EQ(d->execute("script_", Json::object(), p).error, "Projet introuvable pour ce script");
    EXPECT_EQ(d->execute("script_absent", Json::object(), p).error, "Projet introuvable pour ce script");
    Project bare = project_with();
    EXPECT_EQ(d->execute("script_" + bare.id, Json::object(), std::nullopt).error, "Script introuvable pour ce projet");
}

TEST_F(DelegatorTest, ScriptEditShowsItsWholeDiffThenReplacesTheScript) {
    ORBELO_REQUIRE_PREREQUISITE(!test::python_here().empty(), "python3 absent");
    Project p = project_with();
    auto d = delegator();
    const std::string first = "def run(inputs):\n    return {\"report\": \"v1\"}\n";
    const std::string tool = "edit_script_" + p.id;
    EXPECT_TRUE(d->is_write_tool(tool, p));
    // With no script yet, the diff starts from an empty text, so the old range is 0,0 and both
    // lines are additions. The summary is trimmed before it is shown.
    EXPECT_EQ(*d->confirm_preview(tool, Json{{"content", first}, {"summary", " Premier jet "}}, p),
              "L'assistant propose de modifier le script du projet.\nResume : Premier jet\n\n```diff\n"
              "--- script actuel\n+++ script propose\n@@ -0,0 +1,2 @@\n+def run(inputs):\n"
              "+    return {\"report\": \"v1\"}\n```\n\nAppliquer cette modification ?");
    // A preview needs the project itself and a tool name carrying that project's id. With no
    // project, another id or a tool of another kind there is none.
    EXPECT_FALSE(d->confirm_preview(tool, Json{{"content", first}}, std::nullopt));
    EXPECT_FALSE(d->confirm_preview("edit_script_autre", Json{{"content", first}}, p));
    EXPECT_FALSE(d->confirm_preview("agent_mail", Json::object(), p));

    // Access is granted beforehand so that the edit has something to take back: the new script
    // doesn't declare llm_access, and the grant must end up false.
    ASSERT_TRUE(store->save_script_metadata(p.id, Json{{"llm_access_granted", true}}));
    ToolResult made = d->execute(tool, Json{{"content", first}}, p);
    ASSERT_TRUE(made.ok) << made.error.value_or("");
    EXPECT_EQ(made.content, "Script mis a jour.");
    EXPECT_EQ(made.raw["security"]["level"], "low");
    EXPECT_EQ(read_file(*store->get_script_path(p.id)).value_or(""), first);
    EXPECT_EQ(store->get_script_metadata(p.id).value_or(Json())["llm_access_granted"], false);  // not declared

    // The script tool follows the new script at once.
    const std::string second =
        "# /// script\n# [tool.orbelo]\n"
        "# llm_access = true\n# ///\nimport subprocess\n"
        "def describe():\n    return {\"title\": \"v2\", \"form\": [{\"id\": \"q\", "
        "\"type\": \"text\", \"label\": \"Question\"}]}\n"
        "def run(inputs):\n    return {\"report\": \"v2\"}\n";
    // Proposing the text already in place gives an empty diff, and the block then holds "(nouveau
    // script)". Without a summary in the arguments, the "Resume" line is left out as well.
    EXPECT_EQ(*d->confirm_preview(tool, Json{{"content", first}}, p),
              "L'assistant propose de modifier le script du projet.\n\n```diff\n(nouveau script)\n```\n\n"
              "Appliquer cette modification ?");
    ASSERT_TRUE(store->save_script_metadata(p.id, Json{{"llm_access_granted", true}}));
    ToolResult changed = d->execute(tool, Json{{"content", second}, {"summary", "Ajoute une question"}}, p);
    ASSERT_TRUE(changed.ok) << changed.error.value_or("");
    // The summary and the security level are added to the message only when there is something to
    // say: the first edit, rated low and without a summary, gave the bare sentence.
    EXPECT_EQ(changed.content, "Script mis a jour. Ajoute une question (analyse securite : niveau medium)");
    EXPECT_EQ(store->get_security_report(p.id).value_or(Json())["level"], "medium");
    // Same grant as before the first edit, but this script declares llm_access, so it is kept.
    EXPECT_EQ(store->get_script_metadata(p.id).value_or(Json())["llm_access_granted"], true);
    EXPECT_EQ(store->list_script_versions(p.id).size(), 1u);  // the first one archived
    const auto script_tool = d->script_tool(p);
    ASSERT_TRUE(script_tool);
    EXPECT_EQ(script_tool->parameters["properties"]["inputs"]["properties"]["q"]["description"], "Question");
    EXPECT_EQ(d->execute("script_" + p.id, Json::object(), p).content, "v2");

    // Blocked or blank: nothing written, no report stored.
    ToolResult blocked = d->execute(
        tool,
        Json{{"content",
              "# /// script\n# dependencies = [\"requests>=2\"]\n# ///\nimport shutil\nshutil.rmtree('/')\n"}},
        p);
    // The dependencies reach the assessment as read from the script's header block, and before the
    // refusal.
    EXPECT_EQ(assessed.back().second, std::vector<std::string>{"requests>=2"});
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.error, "Script refuse : juge dangereux apres double verification. Efface le disque.");
    EXPECT_EQ(blocked.raw["security"]["blocked"], true);
    // The second script and its medium report are still there, so a refused edit leaves both the
    // file and the stored verdict as they were.
    EXPECT_EQ(read_file(*store->get_script_path(p.id)).value_or(""), second);
    EXPECT_EQ(store->get_security_report(p.id).value_or(Json())["level"], "medium");
    EXPECT_EQ(d->execute(tool, Json{{"content", " \n\t"}}, p).error, "Le contenu du script est vide.");
    EXPECT_EQ(d->execute("edit_script_absent", Json{{"content", first}}, p).error, "Projet introuvable pour ce script");
}

TEST_F(DelegatorTest, LongDiffsAreFoldedNeverCut) {
    std::string old_script, new_script;
    // Every line differs between the two texts, so nothing is kept as context and the diff is a
    // single block of removals followed by additions.
    for (int i = 0; i < 300; ++i) {
        old_script += "ligne " + std::to_string(i) + "\n";
        new_script += "ligne " + std::to_string(i) + " modifiée\n";
    }
    // Three backticks inside the script would close an ordinary fence, so the preview must open
    // its blocks with four.
    new_script += "x = '```'\n";
    const std::string preview = script_edit_preview(old_script, new_script, "");
    const auto lines =
        unified_diff(split_lines(old_script), split_lines(new_script), "script actuel", "script propose");
    // Two file headers, one hunk header, 300 removed lines and 301 added ones.
    ASSERT_EQ(lines.size(), 604u);
    // Every diff line is there, in order; the block opens with a fence no script line can close.
    std::size_t at = 0;
    for (const auto& line : lines) {
        // The search restarts at the previous match and not after it, because the newline that
        // ends one line is also the one that starts the next. All the diff lines differ, so the
        // same one can't be found twice.
        at = preview.find("\n" + line + "\n", at);
        ASSERT_NE(at, std::string::npos) << line;
    }
    EXPECT_EQ(preview.rfind("L'assistant propose de modifier le script du projet.\n\n````diff\n--- script actuel\n", 0),
              0u);
    // The first 200 lines stay in view: three header lines, then "-ligne 0" to "-ligne 196". The
    // other 404 of the 604 go into the folded part, which opens a fence of its own.
    EXPECT_NE(preview.find("-ligne 196\n````\n\n<details>\n<summary>Suite du diff (404 lignes)</summary>\n\n````diff\n"
                           "-ligne 197\n"),
              std::string::npos);
    const std::string end = "+x = '```'\n````\n\n</details>\n\nAppliquer cette modification ?";
    ASSERT_GT(preview.size(), end.size());
    EXPECT_EQ(preview.substr(preview.size() - end.size()), end);
    EXPECT_EQ(preview.find("(diff tronque)"), std::string::npos);
}

TEST(UnifiedDiff, HunksWithTheirContext) {
    const std::vector<std::string> a{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"};
    std::vector<std::string> b = a;
    // The change at "b" and the one at "l" have nine unchanged lines between them, more than the
    // three of context on each side can cover, so f, g and h are left out and two hunks result.
    // Removing "l" and adding "n" are only "m" apart and share the second hunk.
    b[1] = "B";
    b.erase(b.begin() + 11);
    b.push_back("n");
    // As Python's difflib.unified_diff(a, b, "x", "y", lineterm="") gives it.
    EXPECT_EQ(unified_diff(a, b, "x", "y"),
              (std::vector<std::string>{"--- x", "+++ y", "@@ -1,5 +1,5 @@", " a", "-b", "+B", " c", " d", " e",
                                        "@@ -9,5 +9,5 @@", " i", " j", " k", "-l", " m", "+n"}));
    EXPECT_TRUE(unified_diff(a, a, "x", "y").empty());
    EXPECT_TRUE(unified_diff({}, {}, "x", "y").empty());
    // A range of one line is written without its count, and an empty one as 0,0.
    EXPECT_EQ(unified_diff({"a"}, {}, "x", "y"), (std::vector<std::string>{"--- x", "+++ y", "@@ -1 +0,0 @@", "-a"}));
    // "\r\n" counts as one break, and "\r" alone and the U+2028 separator as breaks too. A blank
    // line is kept, but the final newline adds no empty entry. The literal is cut before "e"
    // because that letter is a hex digit and would be read as part of the \xA8 escape.
    EXPECT_EQ(split_lines("a\r\nb\rc\n\nd\xE2\x80\xA8"
                          "e\n"),
              (std::vector<std::string>{"a", "b", "c", "", "d", "e"}));

    // Shortest edit scripts: the kept lines are a longest common subsequence (checked against a
    // table of lengths on small random texts), and the hunks rebuild the new text.
    std::srand(7);
    // The fixed seed lets a failing round be replayed with the same C library. Texts of 0 to 11
    // lines drawn from four letters repeat a lot, which gives many possible alignments and also
    // covers empty texts.
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> x, y;
        for (int i = std::rand() % 12; i > 0; --i)
            x.push_back(std::string(1, static_cast<char>('a' + std::rand() % 4)));
        for (int i = std::rand() % 12; i > 0; --i)
            y.push_back(std::string(1, static_cast<char>('a' + std::rand() % 4)));
        // L[i][j] is the length of the longest common subsequence of x from i on and y from j on.
        // It is filled from the end, where the extra row and column of zeros stand for an
        // exhausted text, so L[0][0] is the answer for the whole texts.
        std::vector<std::vector<int>> L(x.size() + 1, std::vector<int>(y.size() + 1, 0));
        for (std::size_t i = x.size(); i-- > 0;)
            for (std::size_t j = y.size(); j-- > 0;)
                L[i][j] = x[i] == y[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);
        const auto diff = unified_diff(x, y, "x", "y", 1000);  // one hunk with every line
        std::size_t kept = 0, removed = 0;
        std::vector<std::string> rebuilt;
        // Starts after the two file headers and the hunk header. Kept and added lines, without
        // their one-character mark, must give y back in order.
        for (std::size_t k = 3; k < diff.size(); ++k) {
            if (diff[k][0] == ' ') ++kept;
            if (diff[k][0] == '-') ++removed;
            if (diff[k][0] != '-') rebuilt.push_back(diff[k].substr(1));
        }
        // Equal texts give an empty diff, so no line was counted as kept and the comparison with
        // L[0][0] would not hold.
        if (x == y) continue;
        ASSERT_EQ(static_cast<int>(kept), L[0][0]) << round;
        EXPECT_EQ(kept + removed, x.size()) << round;
        EXPECT_EQ(rebuilt, y) << round;
    }
}

TEST_F(DelegatorTest, AgentCallsAndWriteTools) {
    auto d = delegator();
    ToolResult r = d->execute("agent_mail", Json{{"instruction", "Lis mes mails de Paul"}}, std::nullopt);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.content, "Fait : Lis mes mails de Paul");
    EXPECT_EQ(r.raw, (Json{{"agent_id", "mail"}, {"agent_name", "Agent mail"}}));
    // The agent's id is accepted without the "agent_" prefix, and a missing instruction is passed
    // on as an empty string rather than refused.
    EXPECT_EQ(d->execute("mail", Json::object(), std::nullopt).content, "Fait : ");  // bare id, no instruction
    EXPECT_EQ(runs.back(), (std::pair<std::string, std::string>{"mail", ""}));
    ToolResult failed = d->execute("agent_redacteur", Json{{"instruction", "Écris"}}, std::nullopt);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.error, "Le rédacteur a échoué");
    EXPECT_TRUE(failed.content.empty());
    EXPECT_EQ(d->execute("agent_", Json::object(), std::nullopt).error, "Nom d'outil invalide : 'agent_'");
    EXPECT_EQ(d->execute("agent_inconnu", Json::object(), std::nullopt).error, "Agent introuvable : 'inconnu'");
    // The lookup throws for this id, and the caller gets the same answer as for an agent that
    // doesn't exist.
    EXPECT_EQ(d->execute("agent_panne", Json::object(), std::nullopt).error, "Agent introuvable : 'panne'");

    struct Case {
        const char* tool;
        bool write;
    };
    // Added after the delegator was built, and still found. It covers an empty write mode, which
    // must count as no writing, like "none".
    agents.push_back(agent("vide", "", ""));
    // For agents the answer comes from their write mode, with or without the prefix, and an agent
    // that can't be found or read counts as not writing. For the other tools the name decides:
    // "edit_script_x" is a write although no such project exists, while running a script or a
    // connector is not.
    const Case cases[] = {{"agent_redacteur", true}, {"redacteur", true},       {"agent_mail", false},
                          {"agent_vide", false},     {"agent_inconnu", false},  {"agent_panne", false},
                          {"agent_", false},         {"create_ticket", true},   {"edit_script_x", true},
                          {"script_x", false},       {"connector_gmail", false}};
    for (const auto& c : cases) EXPECT_EQ(d->is_write_tool(c.tool, std::nullopt), c.write) << c.tool;
}

TEST_F(DelegatorTest, MailConnectorGetsTheProgramsTokenAndActionWhateverTheModelSends) {
    auto d = delegator();
    // The arguments collide on purpose: max, action and _token each appear both at the top and
    // inside params, with different values.
    ToolResult r = d->execute("connector_gmail",
                              Json{{"action", "lire_urgences"},
                                   {"params", {{"max", 5}, {"_token", "volé"}, {"action", "creer_brouillon"}}},
                                   {"max", 9},
                                   {"query", "facture"},
                                   {"_token", "volé aussi"}},
                              std::nullopt);
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, "orbelo-gmail");
    // Both tokens sent by the model are replaced by the program's own. The top-level action wins
    // over the one in params, while for max the value in params, 5, wins over 9. "query", given
    // only at the top, is passed on.
    EXPECT_EQ(calls[0].inputs,
              (Json{{"_token", "jeton-orbelo-gmail"}, {"action", "lire_urgences"}, {"max", 5}, {"query", "facture"}}));
    EXPECT_EQ(r.content,
              "3 messages urgents\n\nActions suggérees :\n- Preparer reponse pour Marie\n"
              "- Preparer reponse pour Paul\n- Preparer reponse pour Zoé");
    EXPECT_EQ(r.raw["count"], 3);

    // Through the engine's door, and with no action at all.
    ToolDelegation& engine = *d;
    // An action given only inside params is not taken up: the connector receives an empty one.
    EXPECT_TRUE(engine.execute_connector("outlook", Json{{"params", {{"action", "x"}}}}).ok);
    EXPECT_EQ(calls.back().inputs, (Json{{"_token", "jeton-orbelo-outlook"}, {"action", ""}}));

    EXPECT_EQ(d->execute("connector_gmail", Json{{"action", "refus"}}, std::nullopt).error, "Boîte pleine");
    // An exception from the connector comes back as an error naming it, while the refusal above
    // returns the connector's own message unchanged.
    EXPECT_EQ(d->execute("connector_gmail", Json{{"action", "panne"}}, std::nullopt).error,
              "Erreur gmail: API injoignable");
    EXPECT_EQ(d->execute("connector_yahoo", Json::object(), std::nullopt).error, "Connecteur inconnu : 'yahoo'");
    signed_in = false;
    EXPECT_EQ(d->execute("connector_outlook", Json{{"action", "synthese"}}, std::nullopt).error,
              "Token Outlook indisponible. Connectez votre compte dans Connexions → Outlook.");
    // The two successes, the refusal and the exception. The unknown connector and the call made
    // while signed out add nothing.
    EXPECT_EQ(calls.size(), 4u);  // never run without a token
}

TEST_F(DelegatorTest, TicketsAreCreatedInTheHostedBackendAfterTheirPreview) {
    test::FakeSupabase fake;
    fake.set_rows("tickets", test::SupabaseJson::array());
    // The only company known to the backend. The ticket below names it in lower case and must
    // still be linked to c1.
    fake.set_rpc("list_companies_for_ticket", [](const test::SupabaseJson&, const std::string&, bool) {
        return test::SupabaseJson::array({{{"id", "c1"}, {"name", "Acme Conseil"}}});
    });
    fake.set_rpc("get_desktop_service_keys",
                 [](const test::SupabaseJson&, const std::string&, bool) { return test::SupabaseJson::array(); });
    fake.start();
    fake.add_user("ana@example.com", "secret-pass");
    AccountOptions o;
    o.data_dir = dir.path();
    auto client = std::make_shared<SupabaseClient>(fake.url(), fake.anon_key());
    o.client = [client] { return client; };
    o.admin_client = [] { return std::shared_ptr<const SupabaseClient>(); };
    // Encryption and decryption hand the text back unchanged, so the test needs no key.
    o.encrypt = [](std::string_view t) -> Result<std::string> { return std::string(t); };
    o.decrypt = [](std::string_view t) { return std::string(t); };
    o.set_service_key = [](const std::string&, const std::string&) {};
    // Drops the callback it is given, so no provisioning work runs during the test.
    o.start_provision = [](std::function<void()>) {};
    account = std::make_unique<Account>(o);
    // The ticket goes through this account, so a failed login ends the test here instead of
    // showing up later as a ticket error.
    ASSERT_TRUE(account->login("ana@example.com", "secret-pass").ok);

    auto d = delegator();
    const Json args{{"title", "Relance devis"},
                    {"type", "prospect"},
                    {"summary", "Rappeler le client."},
                    {"company_name", "acme conseil"}};
    // The preview shows the company as it was typed, before any matching with the backend, and
    // fills in "normale" for the missing priority.
    EXPECT_EQ(*d->confirm_preview("create_ticket", args, std::nullopt),
              "L'assistant propose de creer ce ticket :\n\n- Titre : Relance devis\n- Type : prospect\n"
              "- Priorite : normale\n- Entreprise : acme conseil\n- Resume : Rappeler le client.\n\n"
              "Confirmer la creation ?");
    // Without a company the line says that the ticket is not linked to one, and a missing summary
    // leaves its line empty.
    EXPECT_EQ(ticket_preview(Json{{"title", "T"}, {"type", "bug"}, {"priority", "urgente"}}),
              "L'assistant propose de creer ce ticket :\n\n- Titre : T\n- Type : bug\n- Priorite : urgente\n"
              "- Entreprise : (non rattache — prospect)\n- Resume : \n\nConfirmer la creation ?");

    ToolResult made = d->execute("create_ticket", args, std::nullopt);
    ASSERT_TRUE(made.ok) << made.error.value_or("");
    const auto rows = fake.rows("tickets");
    ASSERT_EQ(rows.size(), 1u);
    // The id is read from the stored row, so the checks below show that the message and the raw
    // result carry the one the backend holds.
    const std::string id = rows[0]["id"];
    EXPECT_EQ(made.content, "Ticket cree (id " + id + ").");
    EXPECT_EQ(made.raw, (Json{{"ticket_id", id}}));
    EXPECT_EQ(rows[0]["company_id"], "c1");
    EXPECT_EQ(rows[0]["summary"], "Rappeler le client.");

    // An unknown type is refused with its own message, and the row count below shows that nothing
    // was inserted.
    ToolResult refused = d->execute("create_ticket", Json{{"title", "x"}, {"type", "autre"}}, std::nullopt);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "Type invalide : 'autre'");
    EXPECT_EQ(fake.rows("tickets").size(), 1u);
}

}  // namespace
}  // namespace orbelo::workspace::chat
