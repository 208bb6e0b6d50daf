// The global routing cache's rebuild as the store grows: 1,000 agents in 100 groups up to 5,000
// agents in 500 groups (ten agents per group, every group vector already in the index), the
// median rebuild time at each size and the growth exponent between the ends (1 is linear);
// beside it, what copying the agent list alone costs at that size.
//   bench_routing_cache [rebuilds]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "agents/routing/global_router.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double GOAL_MS = 20.0;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// This thread's processor time: what the rebuild itself costs, whatever else the machine runs.
double cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

std::vector<Agent> store_of(int groups) {
    std::vector<Agent> agents;
    for (int g = 0; g < groups; ++g) {
        Agent group;
        group.id = "g" + std::to_string(g);
        group.name = "Groupe " + std::to_string(g);
        group.is_orchestrator = true;
        group.orchestrator_mode = "router";
        for (int i = 0; i < 10; ++i) {
            Agent a;
            const int n = g * 10 + i;
            a.id = "a" + std::to_string(n);
            a.name = "Agent " + std::to_string(n);
            a.description = "Fait la tâche " + std::to_string(n);
            a.routing_keywords = {"tache" + std::to_string(n), "verbe" + std::to_string(i)};
            a.mcps = {"connecteur" + std::to_string(g % 7)};
            group.orchestrator_scope.push_back(a.id);
            agents.push_back(a);
        }
        agents.push_back(group);
    }
    return agents;
}

}  // namespace

int main(int argc, char** argv) {
    const int rebuilds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
    std::printf("%8s %8s %12s %12s %14s\n", "agents", "groups", "rebuild ms", "of it cpu ms", "list copy ms");
    double first_ms = 0, last_ms = 0, first_copy = 0, last_copy = 0;
    int first_n = 0, last_n = 0;
    for (const int groups : {100, 200, 500}) {
        test::TempDir dir;
        EmbeddingRouter index(dir.path() / "routing_embeddings.json");
        const std::vector<Agent> agents = store_of(groups);
        const SharedAgentList list = share_agent_list(agents);
        GlobalRoutingSources s;
        s.agents = [&] { return agents; };
        s.agent_list = [&] { return list; };  // as the store hands its list out
        s.embeddings = &index;
        s.embed = [](const std::string&) { return std::optional<Embedding>(Embedding(1024, 0.03125)); };
        GlobalRoutingCache cache(s);
        cache.rebuild();  // the group vectors are made here, before the measures
        index.flush();
        std::vector<double> rebuild_ms, rebuild_cpu, copy_ms;
        for (int k = 0; k < rebuilds; ++k) {
            auto t = Clock::now();
            const double c = cpu_ms();
            cache.rebuild();
            rebuild_cpu.push_back(cpu_ms() - c);
            rebuild_ms.push_back(ms_since(t));
            t = Clock::now();
            const std::vector<Agent> copy = s.agents();
            copy_ms.push_back(ms_since(t));
        }
        const int n = groups * 10;
        std::printf("%8d %8d %12.2f %12.2f %14.2f\n", n, groups, median(rebuild_ms), median(rebuild_cpu),
                    median(copy_ms));
        if (!first_n) first_n = n, first_ms = median(rebuild_cpu), first_copy = median(copy_ms);
        last_n = n;
        last_ms = median(rebuild_cpu);
        last_copy = median(copy_ms);
    }
    const double span = std::log(static_cast<double>(last_n) / first_n);
    const double exponent = std::log(last_ms / first_ms) / span;
    // The plain copy touches the same memory once: its exponent is what the machine's caches
    // alone add to a linear walk.
    const double copy_exponent = std::log(last_copy / first_copy) / span;
    std::printf(
        "growth exponent of the processor time %.2f (1 = linear; the list copy's %.2f); %d agents rebuilt in %.2f ms "
        "of it, %.1fx the copy (goal < %.0f ms: %s)\n",
        exponent, copy_exponent, last_n, last_ms, last_ms / last_copy, GOAL_MS, last_ms < GOAL_MS ? "met" : "missed");
    return 0;
}
