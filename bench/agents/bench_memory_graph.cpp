// The memory graph's operations beside the npm memory server doing the same on the same file:
// a memory.jsonl of 10,000 and of 100,000 entities (three observations each, one relation per
// two entities) is copied twice, one copy for the program's MemoryManager, one for the npm
// server (driven over MCP, as the built-in memory connector is); each operation runs on both,
// interleaved, and the medians are printed with their ratio (goal: at most 0.5).
// Also shown: the program's first operation after an outside writer replaced its file.
//   bench_memory_graph [repeats at 10,000] [sizes...]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agents/memory/memory_graph.hpp"
#include "base/files.hpp"
#include "base/json_writer.hpp"
#include "connectors/mcp_client.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using Clock = std::chrono::steady_clock;

namespace {

// For each size, main writes one generated graph to two files, starts the npm server on one and
// opens a MemoryManager on the other, then walks a table of paired operations. Both halves of a
// pair get the same repeat number and build the same names from it, so the two graphs receive the
// same changes. The operations share these files in table order, so later ones work on a graph the
// earlier ones have changed. The npm side's times include the trip through the MCP client, while
// the program's side is a direct call.
constexpr double GOAL_RATIO = 0.5;
const char* const TYPES[] = {"personne", "entreprise", "projet", "lieu", "concept"};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Works on a copy, so the measures stay in order. With an even count it takes the upper middle
// value, and an empty list gives 0.0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Ties the operations to the generated graph: a number below the graph's size names an entity that
// graph_text wrote.
std::string entity_name(int i) { return "Entité " + std::to_string(i); }

// Writes one JSON object per line, entities first and relations after them. Names and observations
// go through append_json_string for their quotes and escapes; the types are plain letters and are
// placed between literal quotes.
std::string graph_text(int entities) {
    std::string out;
    for (int i = 0; i < entities; ++i) {
        out += R"({"type":"entity","name":)";
        append_json_string(out, entity_name(i));
        out += R"(,"entityType":")";
        out += TYPES[i % 5];
        out += R"(","observations":[)";
        // The remainder spreads 100 project numbers evenly, which gives the search its 1%: "projet
        // 40" stands in entities 40, 140, 240 and so on.
        append_json_string(out, "travaille sur le projet " + std::to_string(i % 100));
        out += ',';
        append_json_string(out, "aime le café du matin");
        out += ',';
        append_json_string(out, "note numéro " + std::to_string(i));
        out += "]}\n";
    }
    // Joins neighbours in separate pairs, 0 with 1, then 2 with 3. With an odd count the last
    // entity stays without a relation: 5 entities give 2 relations.
    for (int i = 0; i + 1 < entities; i += 2) {
        out += R"({"type":"relation","from":)";
        append_json_string(out, entity_name(i));
        out += R"(,"to":)";
        append_json_string(out, entity_name(i + 1));
        out += R"(,"relationType":"travaille avec"})";
        out += '\n';
    }
    return out;
}

// The functions capture main's locals by reference, so a table is valid only within the pass for
// its size.
struct Operation {
    const char* name;
    std::function<void(int)> ours;  // the repeat number picks distinct names
    std::function<void(int)> theirs;
};

}  // namespace

int main(int argc, char** argv) {
    const int repeats_small = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    std::vector<int> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    // Sizes given on the command line replace both defaults rather than adding to them.
    if (sizes.empty()) sizes = {10'000, 100'000};
    const auto script = std::filesystem::path(ORBELO_SOURCE_DIR) /
                        "tests/peers/node_modules/@modelcontextprotocol/server-memory/dist/index.js";
    if (!std::filesystem::exists(script)) {
        std::fprintf(stderr, "npm ci in tests/peers first\n");
        return 1;
    }

    for (const int size : sizes) {
        // Large graphs get a third of the repeats but at least 3: the default 15 becomes 5 at
        // 100,000 entities.
        const int repeats = size >= 100'000 ? std::max(3, repeats_small / 3) : repeats_small;
        test::TempDir dir;
        const auto ours_file = dir.path() / "ours" / "memory.jsonl";
        const auto theirs_file = dir.path() / "theirs" / "memory.jsonl";
        std::filesystem::create_directories(ours_file.parent_path());
        std::filesystem::create_directories(theirs_file.parent_path());
        const std::string text = graph_text(size);
        if (!write_file_atomic(ours_file, text) || !write_file_atomic(theirs_file, text)) return 1;

        // The environment entry points the npm server at its own copy. The file has to exist
        // before the client starts, since the client is given its path.
        dir.write(".orbelo-mcp.json", Json{{"mcpServers",
                                            {{"memory",
                                              {{"command", "node"},
                                               {"args", {script.string()}},
                                               {"type", "stdio"},
                                               {"env", {{"MEMORY_FILE_PATH", theirs_file.string()}}}}}}}}
                                          .dump());
        MCPClientOptions o;
        o.config_file = dir.path() / ".orbelo-mcp.json";
        o.is_verified_builtin = [](const std::string&) { return false; };
        MCPClient client(o);
        // The client starts first and the server is asked for second; if the start fails, the
        // second call is not made.
        if (!client.start() || !client.ensure_servers({"memory"})) return 1;
        // A failed call ends the bench, but for an answer the MCP client refuses as oversized
        // (the whole graph at the larger sizes): that operation is then left out.
        bool oversized = false;
        // A result that holds text beginning with "Error" counts as failed, just like a result
        // without a value. Only read_graph may fail and let the bench go on, through the flag that
        // the measuring loop checks.
        auto call = [&](const char* tool, const Json& args) {
            auto r = client.execute_tool(tool, args);
            if (r && !r->starts_with("Error")) return;
            if (std::string(tool) == "read_graph") {
                oversized = true;
                return;
            }
            std::fprintf(stderr, "%s: %s\n", tool, r ? r->c_str() : r.error().detail.c_str());
            std::exit(1);
        };

        MemoryManager memory(ours_file);
        // Order and numbers keep the operations apart. Changes to existing entities start at
        // number 0, while deletions of entities count down from the end: 15 repeats at 10,000
        // remove 9,999 to 9,985. Each change carries a single item, so one call is one change on
        // both sides.
        const std::vector<Operation> operations = {
            {"add an observation",
             [&](int k) { (void)memory.add_observation(entity_name(k), "nouvelle observation " + std::to_string(k)); },
             [&](int k) {
                 call("add_observations", {{"observations",
                                            {{{"entityName", entity_name(k)},
                                              {"contents", {"nouvelle observation " + std::to_string(k)}}}}}});
             }},
            {"search (1% match)", [&](int k) { (void)memory.search("projet " + std::to_string(40 + k)); },
             [&](int k) {
                 // Two digits matter here: "projet 4" would also occur in "projet 40" to "projet
                 // 49". From repeat 60 on, the number passes 99 and the generated graph has no
                 // such project.
                 call("search_nodes", {{"query", "projet " + std::to_string(40 + k)}});
             }},
            {"create an entity",
             [&](int k) { (void)memory.create_entity("Nouvelle " + std::to_string(k), "personne", {"créée"}); },
             [&](int k) {
                 call("create_entities", {{"entities",
                                           {{{"name", "Nouvelle " + std::to_string(k)},
                                             {"entityType", "personne"},
                                             {"observations", {"créée"}}}}}});
             }},
            {"create a relation",
             [&](int k) { (void)memory.create_relation(entity_name(k), entity_name(k + 7), "connaît"); },
             [&](int k) {
                 // Entity k is tied to k + 7, while the generated relations tie direct neighbours,
                 // so each repeat adds a new relation.
                 call("create_relations",
                      {{"relations",
                        {{{"from", entity_name(k)}, {"to", entity_name(k + 7)}, {"relationType", "connaît"}}}}});
             }},
            {"delete an observation",
             [&](int k) { (void)memory.delete_observation(entity_name(k), "aime le café du matin"); },
             [&](int k) {
                 // Each generated entity holds this observation, and each repeat takes the next
                 // entity, so there is one to remove every time.
                 call("delete_observations",
                      {{"deletions", {{{"entityName", entity_name(k)}, {"observations", {"aime le café du matin"}}}}}});
             }},
            {"delete an entity", [&](int k) { (void)memory.delete_entity(entity_name(size - 1 - k)); },
             [&](int k) {
                 call("delete_entities", {{"entityNames", {entity_name(size - 1 - k)}}});
             }},
            {"read the whole graph", [&](int) { (void)memory.get_all_text(); },
             [&](int) { call("read_graph", Json::object()); }},
        };

        std::printf("%d entities, %d relations (%.1f MiB), %d repeats, medians\n", size, size / 2,
                    static_cast<double>(text.size()) / (1 << 20), repeats);
        std::printf("  %-24s %12s %12s %8s\n", "operation", "orbelo ms", "npm ms", "ratio");
        double worst = 0;
        for (const auto& op : operations) {
            std::vector<double> ours, theirs;
            // Cleared for each operation, so that one left out does not stop the next.
            oversized = false;
            for (int k = 0; k < repeats && !oversized; ++k) {
                // The two sides alternate within a repeat, so a slow spell of the machine tends to
                // weigh on both.
                auto t = Clock::now();
                op.ours(k);
                ours.push_back(ms_since(t));
                t = Clock::now();
                op.theirs(k);
                theirs.push_back(ms_since(t));
            }
            // The loop stopped at the first refusal, so the median shown is the program's single
            // measure. Skipping the rest keeps this operation out of the worst ratio.
            if (oversized) {
                std::printf("  %-24s %12.2f %12s %8s\n", op.name, median(ours), "n/a", "");
                continue;
            }
            // Below 1 the program is faster: 2 ms against 8 ms gives 0.25. The verdict rests on
            // the highest ratio, so one slow operation is enough to miss the goal.
            const double ratio = median(ours) / median(theirs);
            worst = std::max(worst, ratio);
            std::printf("  %-24s %12.2f %12.2f %8.2f\n", op.name, median(ours), median(theirs), ratio);
        }
        std::printf("  worst ratio %.2f (goal <= %.1f: %s)\n", worst, GOAL_RATIO,
                    worst <= GOAL_RATIO ? "met" : "missed");

        // An outside writer (the connector) replaces the file: the next operation reads it again.
        std::vector<double> reread;
        for (int k = 0; k < std::min(repeats, 3); ++k) {
            auto current = read_file(ours_file);
            // The added line break makes the file differ from the one the manager last used
            // without changing the graph.
            if (!current || !write_file_atomic(ours_file, *current + "\n")) return 1;
            // Started after the replacement is written, so only the lookup and the reading it
            // causes are counted.
            const auto t = Clock::now();
            (void)memory.get_entity(entity_name(k));
            reread.push_back(ms_since(t));
        }
        std::printf("  first operation after an outside write (file read again): %.2f ms\n\n", median(reread));
        // Ends this size's session; the next size makes a new client, with a configuration that
        // names its own files.
        client.stop();
    }
    return 0;
}
