// The agent store's cost per change and per first start.
// 1. One create_agent at 10,000 agents beside the floor of writing and syncing the same bytes
//    (write_file_atomic of the file the create left), medians, ratio (goal: at most 5).
// 2. A first start on a store of 1,000 agents written by hand or by an older version (older
//    shapes: "vocal" output, "small" tier, use_llm, chain steps; python-style quoting), with
//    the start-up chain over the packaged library: time and number of saves (goal: under 0.5 s).
//   bench_agent_store [agents for 1] [creates] [agents for 2]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/library/library.hpp"
#include "agents/store/agent_manager.hpp"
#include "agents/store/migrations.hpp"
#include "base/files.hpp"
#include "base/yaml.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Two independent measures run one after the other in main, each on its own temporary directory
// and its own AgentManager. The first writes own_store's text, opens a store with the plain hook
// classes and times create_agent against a bare write of the file it just left. The second writes
// foreign_store's text, opens a store with the packaged library and the start-up migrations, and
// times the constructor alone. In both, the file must be on disk before the manager is built. A
// missed goal is only printed; exit code 1 means a write, a read or a create failed.
constexpr double CREATE_GOAL_RATIO = 5.0;
constexpr double FIRST_START_GOAL_MS = 500.0;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Sorts its own copy, so the caller's measures keep their order. An even count gives the upper of
// the two middle values: 4 measures give index 2. An empty list gives 0.0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Answers with an error at once, so no model's answer time can enter a measure.
AgentChatFn no_model() {
    return [](const std::string&, const std::string&, const std::string&) -> Result<std::string> {
        return fail(ErrorKind::unavailable, "pas de modèle");
    };
}

// An agents.yaml as this program writes it.
std::string own_store(int count) {
    // Goes through to_dict and dump_yaml, so the text follows the program's own field order and
    // quoting, accents and line breaks included.
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        Agent a;
        // The offset keeps the ids at one width: 0 gives a1000000 and 9,999 gives a1009999.
        a.id = "a" + std::to_string(1000000 + i);
        a.name = "Agent numéro " + std::to_string(i);
        a.description = "Résume et reformule les textes du domaine " + std::to_string(i % 50);
        a.system_prompt = "Tu es l'agent " + std::to_string(i) +
                          ". Réponds en français, brièvement : reformule, corrige et résume.\n"
                          "Ne dis jamais « je suis une IA ».";
        a.mcps = {"fetch", "memory"};
        a.routing_keywords = {"résumer", "reformuler", "domaine" + std::to_string(i % 50)};
        // A non-zero remainder gives "none", so agents 0, 3, 6 and so on get "ask".
        a.write_mode = i % 3 ? "none" : "ask";
        a.favorite = i % 10 == 0;
        list.push_back(a.to_dict());
    }
    return std::string(AGENTS_FILE_HEADER) + dump_yaml(Json{{"agents", list}});
}

// An agents.yaml of older shapes and another writer's quoting.
std::string foreign_store(int count) {
    // The text is joined by hand because dump_yaml would give it one uniform quoting; here double
    // quotes, single quotes, bare words and flow lists stand side by side.
    std::string out = "agents:\n";
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        out += "- id: \"old" + n + "\"\n";
        out += "  name: \"Ancien agent " + n + "\"\n";
        out += "  hotkey: ''\n";
        out += "  enabled: yes\n";
        out += "  output_mode: vocal\n";
        out += "  use_llm: true\n";
        out += "  llm_tier: small\n";
        // Odd numbers get "single" and even ones "multiple", so both values occur from two agents
        // on.
        out += "  write_mode: " + std::string(i % 2 ? "single" : "multiple") + "\n";
        out += "  capture_screenshot: " + std::string(i % 2 ? "true" : "false") + "\n";
        out += "  mcps: [fetch]\n";
        out += "  description: \"Agent importé numéro " + n + "\"\n";
        // The four-space lines are the content of the block text; the next key, back at two
        // spaces, ends it.
        out += "  system_prompt: |\n    Tu es un ancien agent.\n    Réponds poliment.\n";
        // One agent in ten is a chain: 1,000 agents hold 100 chains of two steps.
        if (i % 10 == 0) {
            out += "  is_chain: true\n  steps:\n";
            out += "  - {name: Lire, system_prompt: Lis le texte}\n";
            out += "  - {name: Résumer, system_prompt: Résume}\n";
        }
        out += "  extra_field_of_an_old_version: 1\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a word that is no number, and max lifts that and negative numbers to 1.
    const int store_size = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10'000;
    // At least one create keeps both lists of measures non-empty, so the ratio below has real
    // medians to divide.
    const int creates = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;
    const int foreign_size = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1'000;
    const fs::path defaults = fs::path(ORBELO_SOURCE_DIR) / "defaults";

    {
        test::TempDir dir;
        const fs::path file = dir.path() / "agents.yaml";
        if (!write_file_atomic(file, own_store(store_size))) return 1;
        AgentStoreOptions o;
        o.chat = no_model();
        o.pool_keys = [] { return std::vector<std::string>{}; };
        o.mark_library_id_removed = [](const std::string&) {};
        o.restore_library_id = [](const std::string&) {};
        o.removed_library_ids = [] { return std::vector<std::string>{}; };
        // The plain hook classes stand here where the second measure uses the packaged library and
        // the start-up migrations.
        o.routing = std::make_shared<AgentRoutingHooks>();
        o.library = std::make_shared<AgentLibraryHooks>();
        o.migrations = std::make_shared<AgentMigrationHooks>();
        AgentManager store(file, o);
        std::vector<double> create_ms, floor_ms;
        std::size_t bytes = 0;
        // The store grows by one agent a round: nine creates at 10,000 agents find 10,000 to
        // 10,008 agents already there.
        for (int k = 0; k < creates; ++k) {
            Json fields = {{"description", "Nouvel agent de mesure"},
                           {"system_prompt", "Tu mesures."},
                           {"routing_keywords", {"mesurer"}},
                           {"hotkey", ""}};
            auto t = Clock::now();
            auto created = store.create_agent("Mesure " + std::to_string(k), fields);
            create_ms.push_back(ms_since(t));
            if (!created) {
                std::fprintf(stderr, "create: %s\n", created.error().detail.c_str());
                return 1;
            }
            // Read after the clock has stopped. The floor then writes exactly the bytes this
            // create left, so both sides of the ratio grow together.
            const auto text = read_file(file);
            if (!text) return 1;
            bytes = text->size();
            t = Clock::now();
            // Goes to a second file in the same directory, so the store's own file stays as the
            // store left it.
            if (!write_file_atomic(dir.path() / "floor.yaml", *text)) return 1;
            floor_ms.push_back(ms_since(t));
        }
        // A ratio of the two medians, not a median of ratios: 12 ms over 4 ms gives 3.00.
        const double ratio = median(create_ms) / median(floor_ms);
        std::printf("create_agent at %d agents (%.1f MiB file), %d creates, medians\n", store_size,
                    static_cast<double>(bytes) / (1 << 20), creates);
        std::printf("  create_agent:                     %8.2f ms\n", median(create_ms));
        std::printf("  write and sync of the same bytes: %8.2f ms\n", median(floor_ms));
        std::printf("  ratio %.2f (goal <= %.0f: %s)\n\n", ratio, CREATE_GOAL_RATIO,
                    ratio <= CREATE_GOAL_RATIO ? "met" : "missed");
    }

    {
        std::vector<double> start_ms;
        int saves = 0;
        std::size_t agents = 0;
        // Each run takes a new directory and writes the old shapes again; a start on a file that
        // was already converted would be a different measure.
        for (int run = 0; run < 3; ++run) {
            test::TempDir dir;
            const fs::path file = dir.path() / "agents.yaml";
            if (!write_file_atomic(file, foreign_store(foreign_size))) return 1;
            std::atomic<int> replaced{0};
            AgentStoreOptions o;
            o.chat = no_model();
            o.pool_keys = [] { return std::vector<std::string>{"ctrl+shift+a", "ctrl+shift+b"}; };
            o.mark_library_id_removed = [](const std::string&) {};
            o.restore_library_id = [](const std::string&) {};
            o.removed_library_ids = [] { return std::vector<std::string>{}; };
            // Counts each call, even one whose rename fails, and hands the error code back to the
            // store. It holds the counter by reference, so the counter is declared before the
            // store and outlives it.
            o.replace = [&](const fs::path& from, const fs::path& to) {
                ++replaced;
                std::error_code ec;
                fs::rename(from, to, ec);
                return ec;
            };
            o.routing = std::make_shared<AgentRoutingHooks>();
            o.library = std::make_shared<PackagedLibraryHooks>(defaults);
            StartupMigrationOptions m;
            m.defaults = defaults;
            m.registry = [] { return std::optional<ConnectorRegistryView>(); };
            m.llm_configured = [] { return false; };
            // Drops the task it is given, so background work neither runs nor adds to the measure.
            m.run_background = [](const std::string&, std::function<void()>) {};
            o.migrations = std::make_shared<StartupMigrations>(m);
            const auto t = Clock::now();
            AgentManager store(file, o);
            start_ms.push_back(ms_since(t));
            // Overwritten in each run: the printed number of saves is that of the last run, not a
            // sum over the three.
            saves = replaced;
            agents = store.list_agents().size();
        }
        const double m = median(start_ms);
        std::printf("first start on a foreign store of %d agents (%zu after the start-up chain), 3 runs\n",
                    foreign_size, agents);
        std::printf("  load and start-up chain: median %.1f ms, %d save(s) of agents.yaml (goal < %.0f ms: %s)\n", m,
                    saves, FIRST_START_GOAL_MS, m < FIRST_START_GOAL_MS ? "met" : "missed");
    }
    return 0;
}
