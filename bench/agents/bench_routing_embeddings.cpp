// Routing vectors at scale (1,024 numbers each, as the embeddings service gives them):
// 1. a backfill of 1,000 agents against the fake embeddings service (tests/fakes, over HTTP):
//    the pass's own time beside the time spent in the service's requests (goal: under 2 s of
//    our own time);
// 2. one update at 1,000 agents: the call, and the call with its save, beside the former save
//    (a Json copy of the whole index dumped and written) on the same index (goal: under 50 ms);
// 3. a route over the 1,000 agents while a backfill makes all 1,000 vectors again (and saves),
//    beside the same route idle (goal: within 2x).
//   bench_routing_embeddings [agents] [routes]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "agents/routing/routing_embeddings.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/llm/mistral_api.hpp"
#include "fakes/fake_mistral.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

using namespace orbelo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t DIM = 1024;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Unit vectors whose numbers look like the service's (float32 values).
Embedding unit(std::mt19937& rng) {
    std::normal_distribution<double> d;
    Embedding v(DIM);
    double n = 0;
    for (auto& x : v) {
        x = d(rng);
        n += x * x;
    }
    for (auto& x : v) x = static_cast<double>(static_cast<float>(x / std::sqrt(n)));
    return v;
}

std::vector<Agent> agents_named(const std::string& prefix, int count) {
    std::vector<Agent> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        Agent& a = out[static_cast<std::size_t>(i)];
        a.id = prefix + std::to_string(i);
        a.name = "Agent " + prefix + " " + std::to_string(i);
        a.description = "Traite les demandes du domaine " + std::to_string(i % 40);
        a.routing_keywords = {"traiter", "domaine" + std::to_string(i % 40)};
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
    const int routes = argc > 2 ? std::max(10, std::atoi(argv[2])) : 200;
    std::mt19937 rng(7);

    // 1. Backfill against the fake service.
    {
        test::TempDir dir;
        test::FakeMistral fake;
        fake.start();
        test::EnvGuard env;
        env.set(mistral::BASE_URL_ENV, fake.url()).set("MISTRAL_API_KEY", fake.api_key());
        EmbeddingRouter router(dir.path() / "routing_embeddings.json");
        double service_ms = 0;
        int requests = 0;
        BatchEmbedFn timed = [&](const std::vector<std::string>& texts) {
            const auto t = Clock::now();
            auto v = call_mistral_embed_batch(texts);
            service_ms += ms_since(t);
            ++requests;
            return v;
        };
        const auto agents = agents_named("a", count);
        const auto t = Clock::now();
        const int filled = router.backfill(agents, timed);
        router.flush();
        const double total = ms_since(t);
        std::printf("backfill of %d agents (%d filled, %d request(s), saved once)\n", count, filled, requests);
        std::printf("  total %.1f ms, in the fake service's requests %.1f ms, our own %.1f ms (goal < 2000 ms: %s)\n\n",
                    total, service_ms, total - service_ms, total - service_ms < 2000 ? "met" : "missed");
        fake.stop();
    }

    test::TempDir dir;
    const auto file = dir.path() / "routing_embeddings.json";
    EmbeddingRouter router(file);
    std::vector<Embedding> vectors;
    for (int i = 0; i < count; ++i) vectors.push_back(unit(rng));
    {
        std::size_t next = 0;
        EmbedFn fixed = [&](const std::string&) { return std::optional<Embedding>(vectors[next++ % vectors.size()]); };
        router.backfill(agents_named("a", count), fixed);
        router.flush();
    }

    // 2. One update, beside the former way of saving the same index.
    {
        std::vector<double> call_ms, saved_ms, former_ms;
        const auto size = std::filesystem::file_size(file);
        for (int k = 0; k < 7; ++k) {
            const Embedding v = unit(rng);
            EmbedFn fixed = [&](const std::string&) { return std::optional<Embedding>(v); };
            auto t = Clock::now();
            router.update("a" + std::to_string(k), "Agent modifié " + std::to_string(k), "", "", fixed);
            call_ms.push_back(ms_since(t));
            router.flush();
            saved_ms.push_back(ms_since(t));

            // The former save: the whole index as a Json value, dumped, written.
            const auto text = read_file(file);
            auto parsed = parse_json(*text);
            t = Clock::now();
            Json out = Json::object();
            for (const auto& [key, value] : parsed->items())
                out[key] = Json{{"embedding", value["embedding"].get<Embedding>()}, {"hash", value["hash"]}};
            const std::string dumped = out.dump(-1, ' ', true);
            (void)write_file_atomic(dir.path() / "former.json", dumped);
            former_ms.push_back(ms_since(t));
        }
        std::printf("one update at %d agents (file %.1f MiB), 7 updates, medians\n", count,
                    static_cast<double>(size) / (1 << 20));
        std::printf("  update() returns after %.2f ms (goal < 50 ms: %s); with its save written %.1f ms\n",
                    median(call_ms), median(call_ms) < 50 ? "met" : "missed", median(saved_ms));
        std::printf("  former save of the same index (Json copy, dump, write): %.1f ms; save now / former %.2f\n\n",
                    median(former_ms), median(saved_ms) / median(former_ms));
    }

    // 3. Routes idle and during a backfill (with its saves).
    {
        const Embedding query = unit(rng);
        EmbedFn request = [&](const std::string&) { return std::optional<Embedding>(query); };
        auto route_times = [&](int n) {
            std::vector<double> out;
            for (int i = 0; i < n; ++i) {
                const auto t = Clock::now();
                (void)router.route_topk("demande", std::nullopt, request, 0.0, 3);
                out.push_back(ms_since(t));
            }
            return out;
        };
        route_times(20);
        const double idle = median(route_times(routes));
        std::atomic<bool> done{false};
        std::thread backfill([&] {
            // A service answering at once: the pass is all ours, its saves included.
            BatchEmbedFn instant = [&](const std::vector<std::string>& texts) {
                std::vector<Embedding> out;
                for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(vectors[i % vectors.size()]);
                return std::optional<std::vector<Embedding>>(std::move(out));
            };
            // The same agents with a changed profile each round: every one is stale again, and
            // the index keeps its size.
            for (int round = 0; round < 3; ++round) {
                auto agents = agents_named("a", count);
                for (auto& a : agents) a.routing_keywords.push_back("tour" + std::to_string(round));
                router.backfill(agents, instant);
                router.flush();
            }
            done = true;
        });
        std::vector<double> busy;
        while (!done) {
            auto more = route_times(5);
            busy.insert(busy.end(), more.begin(), more.end());
        }
        backfill.join();
        const double during = median(busy);
        std::printf(
            "route over %d agents: idle %.3f ms, during a backfill %.3f ms (%zu routes), ratio %.2f (goal <= 2: %s)\n",
            count, idle, during, busy.size(), during / idle, during / idle <= 2 ? "met" : "missed");
    }
    return 0;
}
