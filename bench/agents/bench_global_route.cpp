// Global routing time for one request over 200 agents in 20 groups, every vector already in
// the index and the request's vector at hand (no network). Prints the median and the worst
// route time against the 1 ms target.
//   bench_global_route [routes]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "agents/routing/global_router.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using Clock = std::chrono::steady_clock;

namespace {

// Everything costly is prepared first: agents and groups are built in memory, their vectors go
// into the index, the cache builds its profiles and each request's text is embedded once. Only
// then does the loop time cache.route, one request at a time. The sources hold the agent list, the
// index and the vector map by reference or pointer, so these must outlive the cache. A result with
// an empty confidence ends the run with exit code 1.
constexpr std::size_t DIM = 1024;  // the embeddings service's vector length

// Draws normal numbers and divides them by their length, so the vector has length 1: (3, 4) would
// become (0.6, 0.8). The sum of squares must be complete before the first division.
Embedding unit(std::mt19937& rng) {
    std::normal_distribution<double> d;
    Embedding v(DIM);
    double n = 0;
    for (auto& x : v) {
        x = d(rng);
        n += x * x;
    }
    for (auto& x : v) x /= std::sqrt(n);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const int routes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 500;
    // A fixed seed repeats the same draws from run to run with the same standard library.
    std::mt19937 rng(42);
    orbelo::test::TempDir dir;
    EmbeddingRouter index(dir.path() / "routing_embeddings.json");
    std::map<std::string, Embedding> vectors;
    // The first call for a text draws and stores its vector; later calls return the stored one.
    EmbedFn embed = [&](const std::string& text) -> std::optional<Embedding> {
        auto it = vectors.find(text);
        if (it == vectors.end()) it = vectors.emplace(text, unit(rng)).first;
        return it->second;
    };

    std::vector<Agent> agents;
    for (int g = 0; g < 20; ++g) {
        Agent group;
        group.id = "g" + std::to_string(g);
        group.name = "Groupe " + std::to_string(g);
        group.is_orchestrator = true;
        for (int i = 0; i < 10; ++i) {
            Agent a;
            a.id = "a" + std::to_string(g * 10 + i);
            a.name = "Agent " + std::to_string(g * 10 + i);
            a.description = "Fait la tâche " + std::to_string(g * 10 + i);
            a.routing_keywords = {"tache" + std::to_string(g * 10 + i), "verbe" + std::to_string(i)};
            a.mcps = {"connecteur" + std::to_string(g % 5)};
            group.orchestrator_scope.push_back(a.id);
            index.update(a.id, a.name, a.description, a.system_prompt, embed, profile_extras(a));
            agents.push_back(a);
        }
        // The group follows its ten members, so the list holds 220 entries, of which 20 are
        // groups.
        agents.push_back(group);
    }
    GlobalRoutingSources s;
    s.agents = [&] { return agents; };
    s.embeddings = &index;
    s.embed = embed;
    s.tiebreak = [](const std::string&, const std::vector<TiebreakCandidate>& c) {
        return std::optional<std::string>(c.front().id);  // a model answering at once
    };
    GlobalRoutingCache cache(s);
    cache.profiles();  // the build and the group vectors happen before the first measure

    std::vector<std::string> requests;
    for (int i = 0; i < routes; ++i) {
        // Numbers from 200 to 249 name no agent's task, and from 250 routes on the texts repeat.
        requests.push_back("Peux-tu faire la tache numero " + std::to_string(i % 250) + " pour demain ?");
        // The map is keyed by exact text, so the vector is stored under the stripped request; a
        // route embedding that same text draws nothing within the measure.
        embed(strip_routing_context(requests.back()));
    }
    std::vector<double> ms;
    ms.reserve(requests.size());
    for (const auto& r : requests) {
        const auto t = Clock::now();
        const auto result = cache.route(r);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        if (result.confidence.empty()) return 1;
    }
    std::sort(ms.begin(), ms.end());
    // Relies on the sort above; at least one route keeps both accesses valid.
    const double median = ms[ms.size() / 2], worst = ms.back();
    std::printf(
        "global route, 200 agents / 20 groups, %d routes: median %.3f ms, worst %.3f ms "
        "(target 1 ms: median x%.2f, worst x%.2f)\n",
        routes, median, worst, median / 1.0, worst / 1.0);
    return 0;
}
