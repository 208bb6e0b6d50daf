// Our MCP client beside the official SDK client, against the same server-everything over
// stdio, in one run: spawn -> initialized (with the tool list, i.e. ensure_servers) and the
// tools/call round trip (median and p99 over the calls). Prints both and their ratios.
//   bench_mcp_client [calls=2000] [spawns=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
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

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    int calls = argc > 1 ? std::stoi(argv[1]) : 2000;
    int spawns = argc > 2 ? std::stoi(argv[2]) : 5;
    const auto peers = std::filesystem::path(ORBELO_SOURCE_DIR) / "tests" / "peers";
    const auto server = peers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

    test::TempDir dir;
    Json entry = {{"command", "node"}, {"args", {server.string(), "stdio"}}, {"type", "stdio"}};
    dir.write(".orbelo-mcp.json", Json{{"mcpServers", {{"everything", entry}}}}.dump());
    MCPClientOptions o;
    o.config_file = dir / ".orbelo-mcp.json";
    o.is_verified_builtin = [](const std::string&) { return false; };

    std::vector<double> spawn_times, call_times;
    MCPClient client(o);
    for (int i = 0; i < spawns; ++i) {
        client.close_server("everything");
        auto t0 = Clock::now();
        auto r = client.ensure_servers({"everything"});
        if (!r || !r->all_connected) {
            std::fprintf(stderr, "connection failed\n");
            return 1;
        }
        spawn_times.push_back(ms_since(t0));
    }
    for (int i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        auto r = client.execute_tool("echo", Json{{"message", "m" + std::to_string(i)}});
        call_times.push_back(ms_since(t0));
        if (!r || r->starts_with("Error")) {
            std::fprintf(stderr, "call failed\n");
            return 1;
        }
    }
    client.stop();
    Json ours = {{"client", "orbelo"},
                 {"spawn_ms", pct(spawn_times, 0.5)},
                 {"call_median_ms", pct(call_times, 0.5)},
                 {"call_p99_ms", pct(call_times, 0.99)}};

    ProcessOptions po;
    po.argv = {"node", (std::filesystem::path(ORBELO_SOURCE_DIR) / "bench/mcp/sdk_client.mjs").string(), peers.string(),
               std::to_string(calls), std::to_string(spawns)};
    po.stderr_mode = OutputMode::inherit;
    auto sdk_run = run_process(po, {}, std::chrono::minutes(10));
    if (!sdk_run || sdk_run->exit_code != 0) {
        std::fprintf(stderr, "SDK bench failed\n");
        return 1;
    }
    auto sdk = parse_json(sdk_run->stdout_text);
    if (!sdk) return 1;
    std::printf("%s\n%s\n", ours.dump().c_str(), sdk->dump().c_str());
    for (const char* k : {"spawn_ms", "call_median_ms", "call_p99_ms"})
        std::printf("ratio %s (orbelo / sdk): %.2f\n", k, ours[k].get<double>() / (*sdk)[k].get<double>());
    return 0;
}
