// The agent engine's own time per tool turn: runs of five tool turns against the npm memory
// server with a model that answers at once, less the time spent in the MCP calls and in the
// model. Prints the median and the worst per-turn figure over the runs.
//   bench_tool_turn [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>

#include "agents/run/agent_runner.hpp"
#include "connectors/mcp_client.hpp"
#include "core/llm/llm_provider.hpp"
#include "core/session/session_state.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Tally of one run, filled by both InstantModel and TimedHost through references. main makes a new
// one for each run and declares it before the runner, so it outlives the wrappers that write to
// it.
struct Spent {
    double tools_ms = 0, model_ms = 0;
    int tool_calls = 0;
};

// Plays back a fixed list of replies, one per chat call and in order, and adds its own time to the
// shared tally. Once the list is empty it answers with a "done" reply, so a run that asks for more
// turns than were scripted still gets an ending.
class InstantModel : public LLMProvider {
public:
    InstantModel(std::deque<std::string> replies, Spent& spent) : replies_(std::move(replies)), spent_(spent) {}
    std::string name() const override { return "instant"; }
    std::string provider_id() const override { return "mistral"; }
    bool is_available() override { return true; }
    Result<LLMResponse> chat(const std::vector<LLMMessage>&, const std::optional<std::string>&,
                             const std::optional<std::string>&) override {
        // The clock covers the copy of the reply and the building of the response, so the cost of
        // the scripted model is charged to model_ms and not to the engine.
        const auto t = Clock::now();
        std::string reply = replies_.empty() ? R"({"done": true, "response": "fin"})" : replies_.front();
        // The front element was copied into reply above; popping it first would destroy the text
        // before it is used.
        if (!replies_.empty()) replies_.pop_front();
        LLMResponse r{reply, {}, {}, TokenUsage::of(50, 10)};
        spent_.model_ms += ms_since(t);
        return r;
    }
    Result<LLMResponse> chat_with_tools(const std::vector<LLMMessage>&, const std::vector<ToolSchema>&,
                                        const std::optional<std::string>&, const std::optional<std::string>&,
                                        const std::optional<std::string>&) override {
        // The script is served by chat alone. This path always fails, so the tool turns have to
        // come from the JSON text that call() builds.
        return fail(ErrorKind::unavailable, "non");
    }

private:
    std::deque<std::string> replies_;
    Spent& spent_;
};

// Passes every request on to the inner host and times execute_tool alone. What the engine spends
// in ensure_servers, tools_description and the lookups is not subtracted, so it stays in the
// engine's figure.
class TimedHost : public ToolHost {
public:
    TimedHost(std::shared_ptr<ToolHost> inner, Spent& spent) : inner_(std::move(inner)), spent_(spent) {}
    Result<EnsureServersResult> ensure_servers(const std::vector<std::string>& ids) override {
        return inner_->ensure_servers(ids);
    }
    std::map<std::string, std::string> last_failure_reasons() const override { return inner_->last_failure_reasons(); }
    std::vector<std::string> connected_servers() const override { return inner_->connected_servers(); }
    std::string tools_description(const std::vector<std::string>& s, const std::vector<std::string>& b,
                                  const std::vector<std::string>& a) const override {
        return inner_->tools_description(s, b, a);
    }
    std::optional<std::string> tool_server(const std::string& t, const std::vector<std::string>& s) const override {
        return inner_->tool_server(t, s);
    }
    ToolHints tool_hints(const std::string& t, const std::vector<std::string>& s) const override {
        return inner_->tool_hints(t, s);
    }
    Result<std::string> execute_tool(const std::string& tool, const Json& params,
                                     const std::vector<std::string>& servers) override {
        const auto t = Clock::now();
        auto r = inner_->execute_tool(tool, params, servers);
        spent_.tools_ms += ms_since(t);
        // Counted whether or not the call succeeded: the check for five calls in main counts
        // attempts, not successes.
        ++spent_.tool_calls;
        return r;
    }

private:
    std::shared_ptr<ToolHost> inner_;
    Spent& spent_;
};

// Gives one model reply as JSON text asking for a single tool. call("search_nodes", {{"query",
// "Personne0"}}) yields an object whose action holds that tool name and those params, with done
// false so that the run goes on to another turn.
std::string call(const std::string& tool, const Json& params) {
    return Json{{"reasoning", "r"}, {"action", {{"tool", tool}, {"params", params}}}, {"done", false}}.dump();
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number and max lifts it to 1, so at least one run is
    // made and the median below has an element to read.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const auto script = std::filesystem::path(ORBELO_SOURCE_DIR) /
                        "tests/peers/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
    if (!std::filesystem::exists(script)) {
        std::fprintf(stderr, "npm ci in tests/peers first\n");
        return 1;
    }
    test::TempDir dir;
    // The server's memory file is placed in the temporary directory beside the configuration, so
    // the entities made here go to a file of this bench alone.
    dir.write(".orbelo-mcp.json", Json{{"mcpServers",
                                        {{"memory",
                                          {{"command", "node"},
                                           {"args", {script.string()}},
                                           {"type", "stdio"},
                                           {"env", {{"MEMORY_FILE_PATH", (dir.path() / "memory.jsonl").string()}}}}}}}}
                                      .dump());
    MCPClientOptions o;
    o.config_file = dir.path() / ".orbelo-mcp.json";
    o.is_verified_builtin = [](const std::string&) { return false; };
    auto client = std::make_shared<MCPClient>(o);
    // Connected once, ahead of the loop: starting the node process is outside every measured run,
    // and all runs talk to the same server.
    if (!client->start() || !client->ensure_servers({"memory"})) return 1;

    std::vector<double> per_turn;
    for (int run = 0; run < runs; ++run) {
        // The server keeps its memory from one run to the next, so each run works on a name of its
        // own: Personne0, Personne1 and so on.
        const std::string who = "Personne" + std::to_string(run);
        // Six replies make five tool turns, the last one only closing the run. The order matters:
        // the entity has to exist before observations are added to it, before it is opened and
        // before a relation names it.
        const std::deque<std::string> replies = {
            call("create_entities",
                 {{"entities", {{{"name", who}, {"entityType", "personne"}, {"observations", {"a"}}}}}}),
            call("add_observations", {{"observations", {{{"entityName", who}, {"contents", {"b"}}}}}}),
            call("search_nodes", {{"query", who}}),
            call("open_nodes", {{"names", {who}}}),
            call("create_relations", {{"relations", {{{"from", who}, {"to", who}, {"relationType", "connaît"}}}}}),
            R"({"done": true, "response": "fini"})"};
        Spent spent;
        SessionState state;
        AgentRunnerServices s;
        s.state = &state;
        // The host and the model below share one Spent, which lets main subtract both costs from a
        // single total.
        s.tools = std::make_shared<TimedHost>(mcp_tool_host(client), spent);
        s.llm = std::make_shared<LLMClient>(LLMClient::MODEL, std::make_unique<InstantModel>(replies, spent));
        s.resolve_model = [](const Agent&) { return ModelChoice{LLMClient::MODEL, "high"}; };
        AgentRunner runner(std::move(s));
        Agent agent;
        agent.id = "bench";
        agent.name = "Bench";
        agent.mcps = {"memory"};
        agent.write_mode = "auto";
        // Three of the five scripted calls write (create_entities, add_observations,
        // create_relations), which stays under this limit.
        agent.max_writes = 10;
        RunCancel cancel(&state);
        // Started after the runner, the agent and the cancel object are built, so only run_agent
        // is measured.
        const auto t = Clock::now();
        auto outcome = runner.run_agent("retiens", agent, true, cancel);
        const double total = ms_since(t);
        // Exactly five calls are required because the figure below divides by five; a run that
        // stopped early or called more tools would give a wrong per-turn time. The bench then ends
        // with the run's explanation or its error.
        if (!outcome || spent.tool_calls != 5) {
            std::fprintf(stderr, "run %d: %d tool calls (%s)\n", run, spent.tool_calls,
                         outcome ? outcome->explanation.c_str() : outcome.error().message.c_str());
            return 1;
        }
        // A run of 12 ms with 9.5 ms in tools and 0.5 ms in the model leaves 2 ms for the engine,
        // so 0.4 ms per turn. The closing reply's turn is part of that time but not of the
        // divisor.
        per_turn.push_back((total - spent.tools_ms - spent.model_ms) / 5.0);
    }
    std::sort(per_turn.begin(), per_turn.end());
    // With an even number of runs the upper of the two middle values is taken: for 20 runs, index
    // 10, the eleventh smallest. The vector is sorted, so its last element is the worst.
    std::printf("engine time per tool turn over %d runs of 5 turns: median %.3f ms, worst %.3f ms\n", runs,
                per_turn[per_turn.size() / 2], per_turn.back());
    client->stop();
    return 0;
}
