// The write policy against a real MCP server (written with the official SDK) and the real
// question window under Xvfb, answered with xdotool.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agents/run/agent_runner.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "connectors/mcp_client.hpp"
#include "core/session/session_state.hpp"
#include "../scripted_model.hpp"
#include "support/prerequisite.hpp"
#include "support/temp_dir.hpp"
#include "ui/choice_dialog.hpp"
#include "support/question_window.hpp"

using namespace orbelo;
using namespace orbelo::test;

namespace {

// The folder is found through the ORBELO_SOURCE_DIR macro, set at build time, so the lookup does
// not depend on the directory the test binary is started from.
std::filesystem::path peers() { return std::filesystem::path(ORBELO_SOURCE_DIR) / "tests" / "peers"; }

// One row drives one full run: a new folder, a new server process, a new model script and a new
// runner. Nothing carries over from row to row, so rows can be added or moved freely.
struct LiveCase {
    const char* name;
    std::string tool;
    std::string write_mode;
    int max_writes;
    // The value "none" means that no key is sent, and it also picks the 2000 ms dialog bound in
    // place of 60000 ms.
    std::string key;                // how the question is answered
    bool written;                   // the notes file changed
    std::string message;            // the run's final message ("" : not checked)
    std::string first_result = "";  // the first step's result ("" : not checked)
};

TEST(WritePolicyLive, RealServerAndRealQuestion) {
    const char* display = std::getenv("DISPLAY");
    // The pointer is tested before it is read, because getenv gives null when DISPLAY is not set.
    ORBELO_REQUIRE_PREREQUISITE(display && *display && find_program("xdotool") && find_program("node"),
                                "an X display, xdotool and node");
    ORBELO_REQUIRE_PREREQUISITE(std::filesystem::exists(peers() / "node_modules/@modelcontextprotocol/sdk"),
                                "the npm packages of tests/peers");
    const std::vector<LiveCase> cases = {
        {"read-only mode refuses", "add_note", "none", 1, "none", false, "",
         "Action bloquée : notes est en lecture seule."},
        {"confirmed", "add_note", "ask", 5, "Return", true, ""},
        {"cancelled", "add_note", "ask", 5, "Escape", false, ""},
        {"unanswered", "add_note", "ask", 5, "none", false, ""},
        {"destructive hint is a write", "tidy", "none", 1, "none", false, "",
         "Action bloquée : notes est en lecture seule."},
        {"read-only hint is a read", "list_notes", "none", 1, "none", false, "", "première\n"},
        {"the last allowed write ends the run", "add_note", "auto", 1, "none", true, "Note ajoutée"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto notes = dir.path() / "notes.txt";
        // This exact text is what the end of the loop compares with, so the two literals must stay
        // equal.
        write_file_atomic(notes, "première\n");
        // The server gets the path of this row's file through its NOTES_FILE variable, so the
        // check below reads the same file that the server was told to use.
        dir.write(".orbelo-mcp.json", Json{{"mcpServers",
                                            {{"notes",
                                              {{"command", "node"},
                                               {"args", {(peers() / "mcp_write_server.mjs").string()}},
                                               {"type", "stdio"},
                                               {"env", {{"NOTES_FILE", notes.string()}}}}}}}}
                                          .dump());
        MCPClientOptions o;
        o.config_file = dir.path() / ".orbelo-mcp.json";
        o.is_verified_builtin = [](const std::string&) { return false; };
        auto client = std::make_shared<MCPClient>(o);
        ASSERT_TRUE(client->start());

        SessionState state;
        // The script has two turns: a call of the row's tool, then "fini". The row with "auto" and
        // a limit of 1 expects "Note ajoutée" as the final message, not "fini", so there the run
        // has to end on the tool's own result.
        auto provider = std::make_unique<ScriptedProvider>(
            std::deque<ScriptedProvider::Turn>{{call(c.tool, {{"text", "deuxième"}})}, {done("fini")}});
        AgentRunnerServices s;
        s.state = &state;
        s.tools = mcp_tool_host(client);
        s.llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::move(provider));
        s.resolve_model = [](const Agent&) { return ModelChoice{LLMClient::MODEL, "high"}; };
        // An unanswered question times out soon; an answered one leaves a slow machine time.
        const auto bound = std::chrono::milliseconds(c.key == "none" ? 2000 : 60000);
        // The bound is captured by value because the function outlives this statement inside the
        // runner. The inner lambda may hold the cancel object by reference, since it serves a
        // window call that ends before this function returns. A window that yields no value counts
        // as "cancel".
        s.show_choice = [bound](const std::string& q, const std::vector<ChoiceOption>& options, bool custom,
                                const RunCancel& cancel) {
            ChoiceDialogOptions d;
            d.executable = ORBELO_EXECUTABLE;
            d.timeout = bound;
            d.should_cancel = [&cancel] { return cancel.requested(); };
            return show_choice_popup_window(q, options, custom, d).value_or("cancel");
        };
        AgentRunner runner(std::move(s));
        Agent agent;
        agent.id = "notes-agent";
        agent.name = "Notes";
        agent.mcps = {"notes"};
        agent.write_mode = c.write_mode;
        agent.max_writes = c.max_writes;
        agent.max_retries = 3;

        // The run blocks its own thread while the question is open, so the key press has to come
        // from another one. For "none" the task ends at once.
        auto answering = std::async(std::launch::async, [&] {
            if (c.key != "none") answer_question_window(c.key);
        });
        RunCancel cancel(&state);
        auto outcome = runner.run_agent("ajoute une note", agent, true, cancel);
        // Collecting the task before the checks waits for its end and rethrows here any exception
        // it raised.
        answering.get();
        ASSERT_TRUE(outcome) << outcome.error().message;
        const std::string after = read_file(notes).value_or("");
        EXPECT_EQ(after != "première\n", c.written) << after;
        if (!c.message.empty()) {
            EXPECT_EQ(outcome->explanation, c.message);
        }
        if (!c.first_result.empty()) {
            // This stops the test when there is no result, since front() on an empty list is
            // undefined.
            ASSERT_TRUE(outcome->results && !outcome->results->empty());
            EXPECT_EQ(outcome->results->front(), c.first_result);
        }
        client->stop();
    }
}

}  // namespace
