// The connector registry's load: 100 connectors in mcps.yaml (library, catalog and custom
// ones), the packaged library file and a catalog cache fetched a minute ago, so nothing
// reaches the network. Each load builds a new catalog and registry, as a start of the program
// does, and writes the client configuration. Prints the median over the loads beside the
// 20 ms target, in wall time and in this thread's CPU time (the second is what a machine
// shared with other work still measures fairly).
//   bench_registry_load [loads]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/time.hpp"
#include "base/yaml.hpp"
#include "connectors/mcp_catalog.hpp"
#include "connectors/mcp_registry.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using Clock = std::chrono::steady_clock;

// Counts the calling thread only: waiting costs nothing here, and work done on other threads is
// not seen. 1 s and 250,000,000 ns give 1250 ms.
static double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    const int loads = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    constexpr double TARGET_MS = 20.0;
    // The temporary directory also becomes HOME, so a path looked up under the home directory
    // leads here and not to the user's own files.
    test::TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);

    Json library = Json::object();
    Json catalog = Json::object();
    Json mcps = Json::array();
    // Numbers 0 to 49 become library connectors, 50 to 79 catalog ones and 80 to 99 custom ones.
    // Each gets a record in mcps, but only the first 80 get an entry in one of the two tables.
    for (int i = 0; i < 100; ++i) {
        std::string id = "conn-" + std::to_string(i);
        Json entry = {
            {"name", "Connecteur " + std::to_string(i)},
            {"description", "Un connecteur de mesure"},
            {"categories", Json::array({i % 2 ? "notes" : "productivity"})},
            {"package", "@bench/" + id},
            {"version", "1.0." + std::to_string(i)},
            {"write_risk", "low"},
            {"config_schema",
             {{"fields",
               Json::array({{{"id", "token"}, {"type", "password"}, {"label", "Jeton"}, {"env_var", "TOKEN"}}})}}}};
        // What a user's store holds for the connector, with package and version matching the
        // entry. Every third one, starting with conn-0, is disabled: 34 of the 100.
        Json record = {{"id", id},
                       {"name", entry["name"]},
                       {"enabled", i % 3 != 0},
                       {"command", "npx"},
                       {"args", Json::array({"-y", "@bench/" + id + "@1.0." + std::to_string(i)})},
                       {"package", "@bench/" + id},
                       {"version", "1.0." + std::to_string(i)},
                       {"library_id", id},
                       {"library_version", 1}};
        if (i < 50) {
            library[id] = entry;
            record["source"] = "library";
        } else if (i < 80) {
            catalog[id] = entry;
            record["source"] = "catalog";
            record["builtin"] = false;
        } else {
            // conn-80 to conn-99 appear in neither table although their records carry a
            // library_id, so the record is all there is about them. They also bring an environment
            // value of their own.
            record["source"] = "custom";
            record["builtin"] = false;
            record["env"] = {{"API_URL", "https://example.test/" + id}};
        }
        mcps.push_back(record);
    }
    // These three relative paths have to agree with the ones set in the options inside the loop,
    // or the load would not find the prepared data.
    dir.write("defaults/mcp_library.yaml", dump_yaml(Json{{"library", library}}));
    dir.write("data/mcps.yaml", dump_yaml(Json{{"mcps", mcps}}));
    dir.write("data/mcp_catalog_cache.json",
              Json{{"_fetched_at", iso_utc(std::chrono::system_clock::now() - std::chrono::minutes(1))},
                   {"_version", 1},
                   {"catalog", catalog}}
                  .dump(2));

    std::vector<double> times, cpu;
    std::size_t count = 0;
    for (int n = 0; n < loads; ++n) {
        // The options are rebuilt for each load, but before the clocks start, so the call to
        // builtin_mcps is not part of the figure.
        ConnectorCatalogOptions co;
        co.library_file = dir / "defaults/mcp_library.yaml";
        co.cache_file = dir / "data/mcp_catalog_cache.json";
        // Gives a null client, so the catalog has no Supabase connection to fetch with and depends
        // on the cache file written above.
        co.client = [] { return std::shared_ptr<const SupabaseClient>(); };
        co.signed_in = [] { return true; };
        MCPRegistryOptions ro;
        ro.mcps_file = dir / "data/mcps.yaml";
        ro.mcp_json_file = dir / "data/.orbelo-mcp.json";
        ro.defaults_dir = dir / "defaults";
        ro.builtins = builtin_mcps(dir / "data", dir / "bin/orbelo");
        ro.provider_lookup = [](const std::string&) { return std::optional<APIProvider>(); };
        const auto t = Clock::now();
        const double c = thread_cpu_ms();
        // The catalog is built inside the timed part and put into the options before the registry,
        // which receives it through them. Both constructions together make up one load.
        ro.library = std::make_shared<ConnectorCatalog>(co);
        MCPRegistry registry(ro);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        cpu.push_back(thread_cpu_ms() - c);
        // Called after both clocks are read, so listing costs nothing in the figures. The count
        // printed at the end is that of the last load.
        count = registry.list_all().size();
    }
    // The two lists are sorted separately, so the wall median and the CPU median may come from
    // different loads.
    std::sort(times.begin(), times.end());
    std::sort(cpu.begin(), cpu.end());
    const double median = times[times.size() / 2];
    const double cpu_median = cpu[cpu.size() / 2];
    // A ratio under 1 means the target is met: a median of 5 ms against 20 ms prints 0.25. The
    // exit code stays 0 whatever the ratio.
    std::printf(
        "registry load, %zu connectors, fresh catalog cache, %d loads: median %.2f ms wall "
        "(best %.2f, worst %.2f), %.2f ms CPU; target %.0f ms; ratio %.2f wall, %.2f CPU\n",
        count, loads, median, times.front(), times.back(), cpu_median, TARGET_MS, median / TARGET_MS,
        cpu_median / TARGET_MS);
    return 0;
}
