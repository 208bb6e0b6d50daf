/*
 * Drives AgentRunner through whole runs for agents whose tools are mail connectors or user
 * scripts, with the model, the workspace and the project store replaced by in-memory fakes. The
 * fixture hands the fakes to the runner as services; a test queues model replies and tool results,
 * starts a run, then compares the outcome with what the model was sent, what was executed and what
 * the user was asked. Streamed rounds serve the connector loop and plain chat replies serve the
 * next-action loop, so the records of each show which path a run took. The recorded state lives in
 * the fixture and is reached by reference, so it outlasts the delegations that write to it.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "agents/run/agent_runner.hpp"
#include "agents/run/mail_connector_run.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/session/session_state.hpp"

using namespace orbelo;

namespace {

// A model whose streamed rounds are scripted: each round is a list of events.
class StreamedModel : public LLMProvider {
public:
    std::string name() const override { return "streamed"; }
    std::string provider_id() const override { return "mistral"; }
    bool is_available() override { return true; }
    // Counted so that a test can prove this path was not taken. The reply is already marked done,
    // so it asks for no tool.
    Result<LLMResponse> chat(const std::vector<LLMMessage>&, const std::optional<std::string>&,
                             const std::optional<std::string>&) override {
        ++chats;
        return LLMResponse{R"({"done": true, "response": "fin"})", {}, {}, TokenUsage::of(1, 1)};
    }
    Result<LLMResponse> chat_with_tools(const std::vector<LLMMessage>&, const std::vector<ToolSchema>&,
                                        const std::optional<std::string>&, const std::optional<std::string>&,
                                        const std::optional<std::string>&) override {
        return fail(ErrorKind::unavailable, "non");
    }
    Status stream_chat(const std::vector<LLMMessage>& messages, const StreamOptions& options,
                       const StreamSink& sink) override {
        // Recorded before the error check, so a call that fails still shows up. The messages are
        // copied, which makes each entry a snapshot of the conversation at that call.
        seen.push_back(messages);
        std::vector<std::string> names;
        for (const auto& t : options.tools) names.push_back(t.name);
        tools.push_back(names);
        // The error is not consumed: each call fails until the test clears the string, and queued
        // rounds stay in place because nothing has been popped yet.
        if (!error.empty()) return fail(ErrorKind::unavailable, error);
        std::vector<Json> round;
        // When the script runs dry the model answers with plain text and no tool call, which lets
        // the loop end. Tests that queue only the round with the write rely on this for the
        // closing turn.
        if (!rounds.empty()) {
            round = rounds.front();
            rounds.pop_front();
        } else {
            round = {Json{{"type", "text"}, {"delta", "Fini."}}};
        }
        for (const auto& ev : round) sink(ev);
        // Usage and end events are added to each round here, so a scripted round lists only its
        // text and tool calls.
        sink(Json{{"type", "usage"}, {"prompt_tokens", 10}, {"completion_tokens", 2}});
        sink(Json{{"type", "done"}});
        return {};
    }
    // Taken from the front, one entry per streamed call; an entry is the full event list of that
    // reply.
    std::deque<std::vector<Json>> rounds;
    // One message list per streamed call. The conversation grows within a run, so a later entry
    // repeats the earlier messages and adds the new ones.
    std::vector<std::vector<LLMMessage>> seen;
    // Names of the tools offered, one list per streamed call, at the same index as in seen.
    std::vector<std::vector<std::string>> tools;
    std::string error;
    int chats = 0;
};

// The arguments travel as JSON text inside the event, not as a nested object, which is why they
// are dumped here. A test that wants undecodable arguments builds the event by hand instead.
Json tool_call(const std::string& id, const std::string& tool, const Json& arguments) {
    return Json{{"type", "tool_call"}, {"id", id}, {"name", tool}, {"arguments", arguments.dump()}};
}

struct Executed {
    std::string tool;
    Json arguments;
};

// The workspace side, recorded.
class FakeDelegation : public ToolDelegation {
public:
    // Kept apart from the delegation because the runner gets a new delegation from the factory;
    // records held in the object itself would be gone when the test looks at them.
    struct Shared {
        std::vector<std::string> listed{"connector_gmail", "connector_outlook"};
        std::vector<Executed> executed;
        std::map<std::string, ToolResult> results;  // by action or script id
        // Used up in order, one per script launch, so successive launches of the same script can
        // end differently.
        std::deque<ToolResult> script_results;
    };
    explicit FakeDelegation(Shared& s) : s_(s) {}
    std::vector<ToolSchema> connector_tools() override {
        std::vector<ToolSchema> out;
        for (const auto& n : s_.listed) out.push_back(ToolSchema{n, "outil " + n, Json::object()});
        return out;
    }
    ToolResult execute(const std::string& tool, const Json& arguments) override {
        // Recorded before the result is chosen, so a call scripted to fail counts as executed too.
        // A call that policy stopped never gets here, and that is how the tests tell the two
        // apart.
        s_.executed.push_back({tool, arguments});
        const std::string action = arguments.value("action", "");
        auto it = s_.results.find(action);
        if (it != s_.results.end()) return it->second;
        // An action without a scripted result succeeds and echoes its name: "chercher" gives
        // "fait: chercher". With no action in the arguments the echo is just the prefix.
        return ToolResult{true, "fait: " + action, Json::object(), std::nullopt, std::nullopt};
    }
    // Adds the prefix and goes through execute, so "gmail" is recorded as "connector_gmail" and
    // both entry points leave the same trace.
    ToolResult execute_connector(const std::string& short_id, const Json& arguments) override {
        return execute("connector_" + short_id, arguments);
    }
    ToolResult execute_script(const Project& project, const Json& arguments) override {
        // The arguments are stored whole, so a test can check that the "inputs" wrapper reaches
        // the script.
        s_.executed.push_back({"script_" + project.id, arguments});
        // An empty queue means success with no output, not an error.
        if (s_.script_results.empty()) return ToolResult{true, "", Json::object(), std::nullopt, std::nullopt};
        ToolResult r = s_.script_results.front();
        s_.script_results.pop_front();
        return r;
    }

private:
    Shared& s_;
};

class FakeProjects : public WorkspaceProjects {
public:
    bool is_miniapp_enabled() override { return enabled; }
    std::vector<Project> list_projects() override {
        std::vector<Project> out;
        for (const auto& [id, p] : projects) out.push_back(p);
        return out;
    }
    std::optional<Project> get_project(const std::string& id) override {
        auto it = projects.find(id);
        if (it == projects.end()) return std::nullopt;
        return it->second;
    }
    // Held separately from the projects, so a project can exist without a cached form and the
    // fallback description can be tested.
    std::optional<Json> get_script_describe(const std::string& id) override {
        auto it = describes.find(id);
        if (it == describes.end()) return std::nullopt;
        return it->second;
    }
    bool enabled = true;
    std::map<std::string, Project> projects;
    std::map<std::string, Json> describes;
};

class MailConnectorRunTest : public ::testing::Test {
protected:
    // Some tests call this again in mid-test to get a new model, with no leftover rounds or
    // records, and a new runner. It does not touch shared, choice, valid, notices or questions; a
    // test that repeats it must reset those it depends on.
    void SetUp() override {
        auto p = std::make_unique<StreamedModel>();
        // The raw pointer is taken before ownership moves into the client. It stays valid as long
        // as the fixture's llm holds that client, even after a test gives the runner another one.
        model = p.get();
        llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::move(p));
        AgentRunnerServices s;
        s.state = &state;
        s.llm = llm;
        s.notify = [this](const std::string& t, const std::string& m) { notices.push_back(t + "|" + m); };
        // The question is logged and the answer is read from the fixture at the moment of asking,
        // so a test can switch from "confirm" to "cancel" between runs without rebuilding the
        // runner.
        s.show_choice = [this](const std::string& q, const std::vector<ChoiceOption>&, bool, const RunCancel&) {
            questions.push_back(q);
            return choice;
        };
        s.resolve_model = [](const Agent&) { return ModelChoice{LLMClient::MODEL, std::nullopt}; };
        // Each delegation is new, but all of them write to the same shared record.
        s.make_delegator = [this] { return std::make_unique<FakeDelegation>(shared); };
        // Looks the id up in the fixture's set at call time, so editing the set takes effect on
        // the next run.
        s.builtin_token_valid = [this](const std::string& id) {
            if (id == "boom") throw std::runtime_error("illisible");
            return valid.count(id) > 0;
        };
        s.projects = projects;
        runner = std::make_unique<AgentRunner>(std::move(s));
    }
    // One write is the smallest limit that still lets a write through. Tests that need a write to
    // be followed by more steps raise it, and zero forbids writes altogether.
    Agent mail_agent(std::vector<std::string> mcps = {"orbelo-gmail"}) {
        Agent a;
        a.id = "mail";
        a.name = "Courrier";
        a.mcps = std::move(mcps);
        a.write_mode = "auto";
        a.max_writes = 1;
        return a;
    }
    // An agent that fails still gives an outcome, with empty results and the reason in its
    // explanation, so the call itself is expected to hold a value. If it does not, the check is
    // reported and a blank outcome is returned instead of dereferencing an error.
    AgentRunOutcome run(const std::string& request, const Agent& a) {
        RunCancel cancel(&state);
        auto r = runner->run_agent(request, a, false, cancel);
        EXPECT_TRUE(r.has_value());
        return r ? *r : AgentRunOutcome{};
    }
    // The tool message the model got back for a call id.
    std::string tool_reply(const std::string& call_id) {
        // Goes through the calls from the oldest. Later calls repeat the same history, so the
        // first match is enough.
        for (const auto& round : model->seen)
            for (const auto& m : round)
                if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id)
                    return m.value("content", "");
        // A marker distinct from the empty string, so a missing reply is not mistaken for an empty
        // one.
        return "<none>";
    }

    SessionState state;
    StreamedModel* model = nullptr;
    std::shared_ptr<LLMClient> llm;
    FakeDelegation::Shared shared;
    std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
    std::set<std::string> valid{"orbelo-gmail", "orbelo-outlook"};
    std::string choice = "confirm";
    std::vector<std::string> notices, questions;
    std::unique_ptr<AgentRunner> runner;
};

// An empty action means the request is not a digest. Words about replying or drafting win over
// summary words: "rédige un brouillon pour le résumé" holds "résumé" yet gives no action. Without
// a period the digest covers "jour", and without a scope "non_lus"; "7 jours" becomes "semaine",
// and "tous les non lus" stays "non_lus" although it contains "tous".
TEST(MailDigestIntent, KeywordsPickTheActionAndItsParameters) {
    struct Case {
        const char* request;
        std::optional<std::string> action;
        const char* periode;
        const char* scope;
    };
    const std::vector<Case> cases = {
        {"Résumé de mes mails de la semaine", "synthese", "semaine", "non_lus"},
        {"fais-moi le bilan de ma boîte", "synthese", "jour", "non_lus"},
        {"synthèse de tous mes mails sur 7 jours", "synthese", "semaine", "tous"},
        {"récap de tous les non lus", "synthese", "jour", "non_lus"},
        {"quels mails urgents dans mes mails ?", "lire_urgences", "", ""},
        {"Réponds à ce mail de Marie, mes mails d'abord", std::nullopt, "", ""},
        {"rédige un brouillon pour le résumé", std::nullopt, "", ""},
        {"quel temps fait-il ?", std::nullopt, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(gmail_digest_action(c.request), c.action);
        // An empty optional compares unequal to the text, so rows without an action skip the
        // parameter check along with the urgent-mail row.
        if (c.action == "synthese") {
            Json p = gmail_digest_params(c.request);
            EXPECT_EQ(p["periode"], c.periode);
            EXPECT_EQ(p["scope"], c.scope);
        }
    }
}

// A recognised digest goes straight to the connector, with parameters drawn from the request, and
// its output is trimmed to become the answer. No round is queued, and both model records must stay
// empty.
TEST_F(MailConnectorRunTest, DigestIsServedWithoutAnyModelCall) {
    shared.results["synthese"] = ToolResult{true, "  3 messages cette semaine.  ", Json::object(), {}, {}};
    auto out = run("résumé de mes mails de la semaine", mail_agent());
    ASSERT_TRUE(out.results);
    EXPECT_EQ(out.explanation, "3 messages cette semaine.");
    ASSERT_EQ(shared.executed.size(), 1u);
    EXPECT_EQ(shared.executed[0].tool, "connector_gmail");
    EXPECT_EQ(shared.executed[0].arguments,
              (Json{{"action", "synthese"}, {"params", {{"periode", "semaine"}, {"scope", "non_lus"}}}}));
    EXPECT_TRUE(model->seen.empty());
    EXPECT_EQ(model->chats, 0);
    EXPECT_NE(std::find(notices.begin(), notices.end(), "Courrier|Lecture Gmail..."), notices.end());
}

// A failed digest is not reported as such: the same request is handed to the streamed loop, and
// the model's text becomes the answer. One text-only round is enough to finish.
TEST_F(MailConnectorRunTest, FailedDigestFallsBackToTheLoop) {
    shared.results["synthese"] = ToolResult{false, "", Json::object(), "Erreur Gmail : 500", {}};
    model->rounds.push_back({Json{{"type", "text"}, {"delta", "Je n'ai pas pu lire la boite."}}});
    auto out = run("résumé de mes mails", mail_agent());
    EXPECT_EQ(out.explanation, "Je n'ai pas pu lire la boite.");
    EXPECT_EQ(model->seen.size(), 1u);
}

// Two rounds: the first mixes text with two calls, the second is text only and so ends the loop.
// The texts of both rounds are joined by a newline in the final answer.
TEST_F(MailConnectorRunTest, LoopFeedsCallsBackAndAnswers) {
    model->rounds.push_back(
        {Json{{"type", "text"}, {"delta", "Je cherche."}},
         tool_call("c1", "connector_gmail", {{"action", "chercher"}, {"params", {{"query", "facture"}}}}),
         Json{{"type", "tool_call"}, {"name", "connector_gmail"}, {"arguments", "pas du json"}}});
    model->rounds.push_back({Json{{"type", "text"}, {"delta", "Deux factures trouvées."}}});
    auto out = run("cherche la facture de Marie", mail_agent());
    ASSERT_TRUE(out.results);
    EXPECT_EQ(out.explanation, "Je cherche.\nDeux factures trouvées.");
    ASSERT_EQ(model->seen.size(), 2u);
    const auto& first = model->seen[0];
    EXPECT_EQ(first[0]["role"], "system");
    const std::string system = first[0]["content"];
    // rfind with position 0 can match only at the start, so this checks that the system message
    // begins with the note.
    EXPECT_EQ(system.rfind(CONNECTOR_SYSTEM_NOTE, 0), 0u);
    EXPECT_NE(system.find("\nDate et heure actuelles : "), std::string::npos);
    EXPECT_EQ(first[1], make_message("user", "cherche la facture de Marie"));
    // The second call carries system, user, assistant and then the tool replies, so index 2 is the
    // assistant turn and index 3 the reply to its first call.
    const auto& second = model->seen[1];
    const Json& assistant = second[2];
    EXPECT_EQ(assistant["role"], "assistant");
    EXPECT_EQ(assistant["content"], "Je cherche.");
    EXPECT_EQ(assistant["tool_calls"][0]["id"], "c1");
    EXPECT_EQ(assistant["tool_calls"][0]["type"], "function");
    // A call that came without an id is echoed with an empty one, and its argument text is sent
    // back as received, even though it could not be decoded.
    EXPECT_EQ(assistant["tool_calls"][1]["id"], "");
    EXPECT_EQ(assistant["tool_calls"][1]["function"]["arguments"], "pas du json");
    EXPECT_EQ(tool_reply("c1"), "fait: chercher");
    EXPECT_EQ(second[3]["name"], "connector_gmail");
    // An undecodable argument text is an empty map: the tool name stands for the action.
    ASSERT_EQ(shared.executed.size(), 2u);
    EXPECT_EQ(shared.executed[1].arguments, Json::object());
    EXPECT_NE(std::find(notices.begin(), notices.end(), "Courrier|→ chercher"), notices.end());
    EXPECT_NE(std::find(notices.begin(), notices.end(), "Courrier|→ connector_gmail"), notices.end());
}

// Each row sets a policy and scripts one call, then checks whether it ran, how often the user was
// asked and what the model read back. Creating a draft or an event counts as a write, while
// "voir_agenda" is a read and passes under "ask" even though the dialog would answer "cancel".
TEST_F(MailConnectorRunTest, WritePolicyAppliesToDraftsAndEvents) {
    struct Case {
        const char* label;
        std::string write_mode;
        int max_writes;
        // Patterns may hold a wildcard: "creer_*" stops "creer_brouillon" before it reaches the
        // connector, even in "auto" mode.
        std::vector<std::string> blocked;
        std::string choice;
        const char* action;
        bool executed;
        std::string fed_back;  // empty: the run ended on the write
        // Number of dialogs expected. Read-only and blocked rows expect none, since the refusal
        // comes without asking.
        std::size_t questions;
    };
    const std::vector<Case> cases = {
        {"read-only",
         "none",
         1,
         {},
         "confirm",
         "creer_brouillon",
         false,
         "Action bloquée : orbelo-gmail est en lecture seule.",
         0},
        {"asked and refused", "ask", 1, {}, "cancel", "creer_evenement", false, "Action annulée par l'utilisateur.", 1},
        {"asked and confirmed: the write ends the run", "ask", 1, {}, "confirm", "creer_brouillon", true, "", 1},
        {"blocked by pattern",
         "auto",
         1,
         {"creer_*"},
         "confirm",
         "creer_brouillon",
         false,
         "Action bloquée : 'creer_brouillon' est interdit pour cet agent.",
         0},
        {"auto under the limit", "auto", 3, {}, "confirm", "creer_evenement", true, "fait: creer_evenement", 0},
        {"reads are never asked", "ask", 1, {}, "cancel", "voir_agenda", true, "fait: voir_agenda", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Rows share one fixture, so the model, the runner and the execution record are renewed
        // for each; otherwise unused rounds and old calls from the previous row would distort the
        // counts.
        SetUp();
        shared = {};
        model->rounds.push_back(
            {tool_call("w1", "connector_gmail", {{"action", c.action}, {"params", {{"to", "a@b.fr"}}}})});
        model->rounds.push_back({Json{{"type", "text"}, {"delta", "Voilà."}}});
        Agent a = mail_agent();
        a.write_mode = c.write_mode;
        a.max_writes = c.max_writes;
        a.blocked_tools = c.blocked;
        choice = c.choice;
        questions.clear();
        auto out = run("prépare un brouillon pour a@b.fr", a);
        EXPECT_EQ(shared.executed.size(), c.executed ? 1u : 0u);
        EXPECT_EQ(questions.size(), c.questions);
        if (c.questions) {
            // The dialog text must open with the action and list its parameters as name=value, so
            // that the user sees what is being confirmed.
            EXPECT_EQ(questions[0].rfind(std::string("L'agent veut exécuter :\n") + c.action, 0), 0u);
            EXPECT_NE(questions[0].find("Args : to=a@b.fr"), std::string::npos) << questions[0];
        }
        // When the write reaches its limit the run stops there: the model is called once, the
        // queued "Voilà." is never used and the connector's output is the answer. In the other
        // rows the result or refusal goes back to the model, whose next text closes the run.
        if (c.fed_back.empty()) {
            EXPECT_EQ(model->seen.size(), 1u);
            EXPECT_EQ(out.explanation, std::string("fait: ") + c.action);
        } else {
            EXPECT_EQ(tool_reply("w1"), c.fed_back);
            EXPECT_EQ(out.explanation, "Voilà.");
        }
    }
}

TEST_F(MailConnectorRunTest, WriteLimitRefusesTheWriteAfterIt) {
    Agent a = mail_agent();
    a.max_writes = 2;
    // Both writes arrive in a single reply. With a limit of two, the first leaves room and the run
    // carries on; the second brings the count to two and ends it.
    model->rounds.push_back({tool_call("w1", "connector_gmail", {{"action", "creer_brouillon"}}),
                             tool_call("w2", "connector_gmail", {{"action", "creer_evenement"}})});
    auto out = run("deux brouillons", a);
    // Two writes reach the limit of two: the second ends the run with its answer.
    EXPECT_EQ(shared.executed.size(), 2u);
    EXPECT_EQ(out.explanation, "fait: creer_evenement");

    // Restarts with a clean model and record, keeping the same agent with its limit lowered to
    // zero. The write is then refused before it reaches the connector, and the model reads the
    // refusal as the reply to w1.
    SetUp();
    shared = {};
    a.max_writes = 0;
    model->rounds.push_back({tool_call("w1", "connector_gmail", {{"action", "creer_brouillon"}})});
    out = run("un brouillon", a);
    EXPECT_TRUE(shared.executed.empty());
    EXPECT_EQ(tool_reply("w1"), "Limite d'écritures atteinte (0 max pour orbelo-gmail). Action ignorée.");
}

// The steps share one fixture and each builds on the state left by the one before, so their order
// matters: tokens, then listed tools, then the model error, then a failing connector call.
TEST_F(MailConnectorRunTest, TokensToolsAndFailures) {
    // Only the Outlook token is valid: only its tool is offered.
    valid = {"orbelo-outlook"};
    model->rounds.push_back({Json{{"type", "text"}, {"delta", "ok"}}});
    run("cherche la facture", mail_agent({"orbelo-gmail", "orbelo-outlook"}));
    ASSERT_EQ(model->tools.size(), 1u);
    EXPECT_EQ(model->tools[0], std::vector<std::string>{"connector_outlook"});

    // With no valid token left, even a digest request stops with the reconnection message and no
    // results.
    valid.clear();
    auto out = run("résumé de mes mails", mail_agent());
    EXPECT_FALSE(out.results);
    EXPECT_EQ(out.explanation, "Connexion requise : reconnectez Courrier dans Connexions.");

    valid = {"orbelo-gmail"};
    // The token is valid but the workspace lists no connector tool, which gives a different
    // message from a missing token.
    shared.listed.clear();
    out = run("cherche", mail_agent());
    EXPECT_EQ(out.explanation, "Connecteur indisponible (non installe ?).");

    shared.listed = {"connector_gmail"};
    model->error = "Mistral API (503)";
    out = run("cherche", mail_agent());
    EXPECT_FALSE(out.results);
    EXPECT_EQ(out.explanation, "Erreur IA : Mistral API (503)");

    // A connector call that fails goes back to the model as its error text.
    model->error.clear();
    shared.results["lire_email"] = ToolResult{false, "", Json::object(), "Lecture impossible : Graph HTTP 404", {}};
    model->rounds.push_back({tool_call("r1", "connector_gmail", {{"action", "lire_email"}})});
    model->rounds.push_back({Json{{"type", "text"}, {"delta", "Introuvable."}}});
    out = run("lis le mail", mail_agent());
    EXPECT_EQ(tool_reply("r1"), "Lecture impossible : Graph HTTP 404");
    EXPECT_EQ(out.explanation, "Introuvable.");
}

// Eight rounds are queued and each asks for a call. The model is called six times but only five
// calls are executed: the sixth reply adds its text, "tour 5", while its call is not run and the
// last two rounds stay in the queue.
TEST_F(MailConnectorRunTest, FiveRoundsOfCallsAtMost) {
    for (int i = 0; i < 8; ++i)
        model->rounds.push_back({Json{{"type", "text"}, {"delta", "tour " + std::to_string(i)}},
                                 tool_call("c" + std::to_string(i), "connector_gmail", {{"action", "chercher"}})});
    auto out = run("cherche encore", mail_agent());
    EXPECT_EQ(model->seen.size(), 6u);
    EXPECT_EQ(shared.executed.size(), 5u);
    EXPECT_EQ(out.explanation, "tour 0\ntour 1\ntour 2\ntour 3\ntour 4\ntour 5");
}

// Covers the text offered to the model for each script. The description is trimmed and falls back
// to the project name when empty, as for p2; the unknown id "missing" is skipped; a form field
// without an id is dropped; a "select" is shown as a string; and a field without a label shows its
// id.
TEST_F(MailConnectorRunTest, ScriptToolsAreDescribedFromTheirCachedForm) {
    projects->projects["p1"] = Project{"p1", "Devis", "  Calcule un devis  ", "", "", {}};
    projects->projects["p2"] = Project{"p2", "Rapport", "", "", "", {}};
    projects->describes["p1"] =
        Json{{"title", "Devis"},
             {"form", Json::array({{{"id", "montant"}, {"type", "number"}, {"label", "Montant"}, {"required", true}},
                                   {{"id", "client"}, {"type", "select"}},
                                   {{"label", "sans id"}}})}};
    Agent a;
    a.script_connectors = {"p1", "missing", "p2"};
    auto [desc, map] = script_connector_tools(runner->services(), &a);
    EXPECT_EQ(desc,
              "- script_p1: Calcule un devis\n  Params (sous la clé 'inputs'):\n"
              "    montant: number — Montant (requis)\n    client: string — client\n"
              "- script_p2: Rapport  Params: {inputs: object}");
    EXPECT_EQ(map.size(), 2u);
    // Switching the mini-apps off empties the description, although the projects and the agent's
    // list are unchanged.
    projects->enabled = false;
    EXPECT_EQ(script_connector_tools(runner->services(), &a).first, "");
}

// Same fixture under a separate suite name, for runs whose tools are scripts.
class ScriptLoopTest : public MailConnectorRunTest {};

TEST_F(ScriptLoopTest, FailedScriptsAreErrorsAndFormsAskAgain) {
    // The ordinary tool loop over next-action replies (chat), with the script as its only tool.
    struct NextActions : public StreamedModel {
        // Asks for the same script each time and is never done, so the run can end only by the
        // runner's own decision.
        Result<LLMResponse> chat(const std::vector<LLMMessage>&, const std::optional<std::string>&,
                                 const std::optional<std::string>&) override {
            ++chats;
            return LLMResponse{Json{{"reasoning", "r"},
                                    {"action", {{"tool", "script_p1"}, {"params", {{"inputs", {{"n", 1}}}}}}},
                                    {"done", false}}
                                   .dump(),
                               {},
                               {},
                               TokenUsage::of(10, 2)};
        }
    };
    auto p = std::make_unique<NextActions>();
    auto* next = p.get();
    auto client = std::make_shared<LLMClient>(LLMClient::MODEL, std::move(p));
    // Copies the current services and replaces only the model client, so the dialog, delegation
    // and project hooks of the fixture stay connected.
    AgentRunnerServices s = runner->services();
    s.llm = client;
    runner->set_services(s);
    projects->projects["p1"] = Project{"p1", "Devis", "Devis", "", "", {}};

    Agent a;
    a.id = "s";
    a.name = "Scripteur";
    a.script_connectors = {"p1"};
    a.max_retries = 5;
    // Script permissions are keyed by "script:" and the project id. With "ask", each launch needs
    // its own confirmation, hence four questions for four launches.
    a.mcp_permissions = Json{{"script:p1", {{"write_mode", "ask"}}}};
    // The second field has no name and must appear as "?" in the message sent back to the model.
    FormRequest form{"Il manque", {FormField{"montant", "number", "", {}, true}, FormField{}}};
    // The first launch asks for missing fields and counts as a step, not as an error. The next
    // three fail, which makes three errors in a row and stops the run after four launches. The
    // step text takes the error if there is one, then the output, then a fixed sentence.
    shared.script_results = {
        ToolResult{true, "", Json::object(), {}, form}, ToolResult{false, "", Json::object(), "division par zéro", {}},
        ToolResult{false, "", Json::object(), {}, {}}, ToolResult{false, "sortie", Json::object(), {}, {}}};
    RunCancel cancel(&state);
    auto out = runner->run_agent("lance le devis", a, false, cancel);
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->results);
    const auto& r = *out->results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0],
              "Le script demande des paramètres manquants (montant, ?). Relance script_p1 avec ces "
              "champs dans 'inputs'.");
    EXPECT_EQ(r[1], "Error: division par zéro");
    EXPECT_EQ(r[2], "Error: le script a échoué");
    EXPECT_EQ(r[3], "Error: sortie");
    EXPECT_EQ(out->explanation, "Arrêté après 3 erreurs consécutives");
    ASSERT_EQ(questions.size(), 4u);
    EXPECT_EQ(questions[0], "L'agent veut lancer le script :\nDevis\n\nParamètres : n=1");
    EXPECT_EQ(shared.executed[0].arguments, (Json{{"inputs", {{"n", 1}}}}));
    EXPECT_EQ(next->chats, 4);

    // Refused in the dialog: the script does not run, and the refusal is the step.
    shared = {};
    choice = "cancel";
    questions.clear();
    auto refused = runner->run_agent("lance le devis", a, false, cancel);
    ASSERT_TRUE(refused && refused->results);
    EXPECT_TRUE(shared.executed.empty());
    EXPECT_EQ(refused->results->front(), "Action annulée par l'utilisateur.");
}

// A sub-agent whose only tools are the user's scripts and whose replies are never readable
// produced nothing: a failed run with its reason, never the "no connector action" placeholder
// as a result; and a chat sub-agent leaves nothing in the history (which would copy it to the
// clipboard). An answer of its own without a tool stays a result.
TEST_F(ScriptLoopTest, ScriptSubAgentThatProducedNothingFails) {
    struct Replies : public StreamedModel {
        std::deque<std::string> texts;
        Result<LLMResponse> chat(const std::vector<LLMMessage>&, const std::optional<std::string>&,
                                 const std::optional<std::string>&) override {
            // An empty queue yields text that is not JSON, again and again, so running out of
            // replies is itself the unreadable case.
            std::string t = texts.empty() ? std::string("pas du json") : texts.front();
            if (!texts.empty()) texts.pop_front();
            return LLMResponse{t, {}, {}, TokenUsage::of(10, 2)};
        }
    };
    std::vector<std::string> history;
    // Runs the agent as a sub-agent on a model with the given replies. The services it installs,
    // including the history hook, stay in the runner after it returns.
    auto run_with = [&](std::deque<std::string> texts) {
        auto p = std::make_unique<Replies>();
        p->texts = std::move(texts);
        AgentRunnerServices s = runner->services();
        s.llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::move(p));
        // Only the output text is kept, which is enough to count the entries.
        s.add_history = [&](const std::string&, const std::string&, const std::string& out, long long, bool,
                            const Json&) { history.push_back(out); };
        runner->set_services(s);
        Agent a;
        a.id = "s";
        a.name = "Scripteur";
        a.script_connectors = {"p1"};
        return runner->run_sub_agent("lance le devis", a);
    };
    projects->projects["p1"] = Project{"p1", "Devis", "Devis", "", "", {}};

    // With no readable reply at all, the run must come back as an error carrying its reason, with
    // no script launched.
    auto failed = run_with({});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Erreur répétée de format JSON — l'agent n'a pas pu répondre correctement.");
    EXPECT_TRUE(shared.executed.empty());

    // A finished answer that uses no tool. It is queued three times because, once the queue is
    // empty, the model would turn to unreadable text.
    const std::string answer = Json{{"reasoning", "r"}, {"done", true}, {"response", "Rien à lancer."}}.dump();
    auto answered = run_with({answer, answer, answer});
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_NE(answered->find("Rien à lancer."), std::string::npos) << *answered;
    EXPECT_EQ(answered->find("sans action MCP"), std::string::npos);
    // Checked after both sub-agent runs, the failed one and the answered one, so neither may have
    // written an entry.
    EXPECT_TRUE(history.empty());

    // A voice run of the same agent is still recorded.
    auto p = std::make_unique<Replies>();
    p->texts = {answer, answer, answer};
    // This copy still holds the history hook installed by run_with, so the run below records into
    // the same list. That list was empty until now, so the single entry can come only from this
    // run.
    AgentRunnerServices s = runner->services();
    s.llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::move(p));
    runner->set_services(s);
    Agent a;
    a.id = "s";
    a.name = "Scripteur";
    a.script_connectors = {"p1"};
    ASSERT_TRUE(runner->run_agent_sync("lance le devis", a));
    EXPECT_EQ(history.size(), 1u);
}

}  // namespace
