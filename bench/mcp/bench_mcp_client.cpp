// Our MCP client beside the official SDK client, each against a server-everything of its own
// over stdio, in one run: spawn -> initialized (with the tool list, i.e. ensure_servers), then
// the tools/call round trip in interleaved rounds after one of each not counted, the order
// turning every round. Ours runs twice: as the program runs it, and with a loop that sleeps as
// soon as it is idle (answer_spin 0), to show what the loop's look for the answer is worth.
// Prints each round's medians and ratios, then the rounds' min, median and max ratio.
//   bench_mcp_client [calls per round=500] [rounds=10] [spawns=3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "connectors/mcp_client.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Sorts a copy and reads the element at p times the size, cut to a whole number. Ten values give
// index 5 for 0.5; for 1.0 the index would be 10 and is held at 9, the maximum. v must hold at
// least one value.
double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Round {
    double median = 0, p99 = 0;
};

std::string spread(const std::vector<double>& v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f-%.2f-%.2f", pct(v, 0.0), pct(v, 0.5), pct(v, 1.0));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::stoi(argv[1]) : 500;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 10;
    const int spawns = argc > 3 ? std::stoi(argv[3]) : 3;
    const auto peers = std::filesystem::path(ORBELO_SOURCE_DIR) / "tests" / "peers";
    const auto server = peers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

    // Declared before the clients, so it is destroyed after them and their config file is there
    // for as long as they live.
    test::TempDir dir;
    Json entry = {{"command", "node"}, {"args", {server.string(), "stdio"}}, {"type", "stdio"}};
    dir.write(".orbelo-mcp.json", Json{{"mcpServers", {{"everything", entry}}}}.dump());
    // Both clients get their options here and differ only in answer_spin, so a gap between their
    // figures can be put down to the spin.
    auto options = [&](std::chrono::microseconds spin) {
        MCPClientOptions o;
        o.config_file = dir / ".orbelo-mcp.json";
        o.is_verified_builtin = [](const std::string&) { return false; };
        o.answer_spin = spin;
        return o;
    };
    MCPClient client(options(MCP_ANSWER_SPIN));
    MCPClient sleeper(options(std::chrono::microseconds(0)));

    std::vector<double> spawn_times;
    for (int i = 0; i < spawns; ++i) {
        // Without this, the second pass would find the server of the first still connected and
        // time almost nothing. The server of the last pass stays up and answers the rounds below.
        client.close_server("everything");
        auto t0 = Clock::now();
        auto r = client.ensure_servers({"everything"});
        if (!r || !r->all_connected) {
            std::fprintf(stderr, "connection failed\n");
            return 1;
        }
        spawn_times.push_back(ms_since(t0));
    }
    // Connected once and not timed: the spawn figure comes from the first client alone.
    if (auto r = sleeper.ensure_servers({"everything"}); !r || !r->all_connected) {
        std::fprintf(stderr, "connection failed\n");
        return 1;
    }
    // Shared by both clients and by all rounds, warm-up included, so no call repeats an earlier
    // message text.
    int sent = 0;
    // Times each call on its own. The clock is read before the reply is checked, so the check is
    // not in the figure. A missing result or a text starting with "Error" drops the whole round,
    // since a failed call may return sooner than a real one.
    auto ours = [&](MCPClient& c) -> std::optional<Round> {
        std::vector<double> times;
        for (int i = 0; i < calls; ++i) {
            auto t0 = Clock::now();
            auto r = c.execute_tool("echo", Json{{"message", "m" + std::to_string(sent++)}});
            times.push_back(ms_since(t0));
            if (!r || r->starts_with("Error")) return std::nullopt;
        }
        return Round{pct(times, 0.5), pct(times, 0.99)};
    };

    ProcessOptions po;
    po.argv = {"node", (std::filesystem::path(ORBELO_SOURCE_DIR) / "bench/mcp/sdk_client.mjs").string(), peers.string(),
               std::to_string(spawns)};
    // Commands go in through stdin and JSON lines come back through stdout, while stderr goes
    // straight to the terminal so that the child's own messages can be seen.
    po.stdin_mode = StdinMode::pipe;
    po.stdout_mode = OutputMode::capture;
    po.stderr_mode = OutputMode::inherit;
    auto sdk_process = ChildProcess::spawn(po);
    if (!sdk_process) {
        std::fprintf(stderr, "SDK bench failed to start\n");
        return 1;
    }
    auto& sdk_child = **sdk_process;
    // One reply is one line of JSON. A line that does not come within five minutes and one that
    // does not parse both give nullopt, as the callers stop in either case.
    auto sdk_line = [&]() -> std::optional<Json> {
        auto line = sdk_child.read_line(std::chrono::minutes(5));
        if (!line) return std::nullopt;
        auto parsed = parse_json(*line);
        if (!parsed) return std::nullopt;
        return *parsed;
    };
    // This line comes before any command is sent and holds the spawn_ms printed at the end. It has
    // to be read here, or the first round would take it for its own answer.
    auto sdk_spawn = sdk_line();
    if (!sdk_spawn) {
        std::fprintf(stderr, "SDK bench failed\n");
        return 1;
    }
    // One command asks for a whole round. The child reports the two figures itself and nothing is
    // timed on this side, so the exchange over this pipe is not added to them.
    auto sdk = [&]() -> std::optional<Round> {
        if (!sdk_child.write_stdin("calls " + std::to_string(calls) + "\n")) return std::nullopt;
        auto j = sdk_line();
        if (!j) return std::nullopt;
        return Round{(*j)["call_median_ms"].get<double>(), (*j)["call_p99_ms"].get<double>()};
    };

    // orbelo, orbelo with a loop that sleeps at once, the SDK.
    const std::vector<std::function<std::optional<Round>()>> runs = {[&] { return ours(client); },
                                                                     [&] { return ours(sleeper); }, sdk};
    // Runs the three contenders in an order shifted by turn: turn 1 goes 1, 2, 0 and turn 2 goes
    // 2, 0, 1. Each result is stored under the contender's own index, so callers read fixed places
    // whatever the order. One failure gives up the round.
    auto round = [&](int turn) -> std::optional<std::vector<Round>> {
        std::vector<Round> out(runs.size());
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(turn)) % runs.size();
            auto r = runs[i]();
            if (!r) return std::nullopt;
            out[i] = *r;
        }
        return out;
    };
    if (!round(0)) {  // warm-up: the SDK's code is compiled by then, as ours is
        std::fprintf(stderr, "warm-up failed\n");
        return 1;
    }
    std::printf("calls per round=%d rounds=%d answer_spin=%lldus\n", calls, rounds,
                static_cast<long long>(MCP_ANSWER_SPIN.count()));
    std::printf("round  orbelo_ms  sleeping_ms  sdk_ms  orbelo/sdk  sleeping/sdk  p99: orbelo  sdk  orbelo/sdk\n");
    std::vector<double> ratio, ratio_sleeping, ratio_p99;
    for (int r = 0; r < rounds; ++r) {
        // Turn 0 was the warm-up, so the counted rounds start at turn 1.
        auto m = round(r + 1);
        if (!m) {
            std::fprintf(stderr, "round %d failed\n", r + 1);
            return 1;
        }
        // The places follow the order of runs: ours, the sleeping loop, the SDK. Ratios are taken
        // within a round, so a slow spell of the machine weighs on both sides. Below 1 means ours
        // is faster: 0.30 ms against 0.40 ms gives 0.75.
        const Round &a = (*m)[0], &s = (*m)[1], &b = (*m)[2];
        ratio.push_back(a.median / b.median);
        ratio_sleeping.push_back(s.median / b.median);
        ratio_p99.push_back(a.p99 / b.p99);
        std::printf("%5d  %9.4f  %11.4f  %6.4f  %10.2f  %12.2f  %11.3f  %5.3f  %10.2f\n", r + 1, a.median, s.median,
                    b.median, ratio.back(), ratio_sleeping.back(), a.p99, b.p99, ratio_p99.back());
    }
    // No quit command exists on this side: the end of its input is what tells the child that no
    // more rounds will come. The wait is bounded, and its result does not change the figures.
    sdk_child.close_stdin();
    (void)sdk_child.wait(std::chrono::seconds(30));
    client.stop();
    sleeper.stop();
    const double sdk_spawn_ms = (*sdk_spawn)["spawn_ms"].get<double>();
    std::printf("spawn_ms orbelo %.1f sdk %.1f ratio %.2f\n", pct(spawn_times, 0.5), sdk_spawn_ms,
                pct(spawn_times, 0.5) / sdk_spawn_ms);
    // These are spreads of the ratios of single rounds, not one ratio of overall medians, so they
    // show how steady the result is.
    std::printf("call median ratio orbelo/sdk min-median-max: %s\n", spread(ratio).c_str());
    std::printf("call median ratio sleeping loop/sdk min-median-max: %s\n", spread(ratio_sleeping).c_str());
    std::printf("call p99 ratio orbelo/sdk min-median-max: %s\n", spread(ratio_p99).c_str());
    return 0;
}
