// Opening a project with many run records: list_runs of the newest 20 in a folder holding
// 20,000 record files (written as a long-used project would have them before records were
// bounded): the first listing, which bounds the folder, then the next ones and those after the
// project's next run, beside get_project on the same store (the project's own meta.json); and
// how long another project takes to open (its record and its runs) while that first listing
// runs on another thread. Interleaved, median over the rounds, in one run.
//
//   bench_project_runs [records=20000] [rounds=20]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "workspace/projects/project_store.hpp"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace orbelo;
using namespace orbelo::workspace;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    const int records = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    const fs::path dir = fs::temp_directory_path() / ("orbelo_bench_runs_" + std::to_string(::getpid()));
    LocalProjectStore store(dir);
    auto project = store.create_project("Rapport");
    if (!project) {
        std::fprintf(stderr, "store unusable\n");
        return 1;
    }
    const fs::path runs = dir / project->id / RUNS_DIRNAME;
    fs::create_directories(runs);
    for (int i = 0; i < records; ++i) {
        RunRecord r;
        r.id = "run-" + std::to_string(i);
        r.project_id = project->id;
        r.ok = true;
        r.inputs = Json{{"n", i}};
        r.result = Json{{"report", "Rapport numéro " + std::to_string(i)}};
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "2030-01-01T%02d:%02d:%02d+00:00", i / 3600 % 24, i / 60 % 60, i % 60);
        r.created_at = stamp;
        std::ofstream(runs / (r.id + ".json")) << dump_json(r.to_json(), 2);
    }
    auto other = store.create_project("Autre");
    for (int i = 0; other && i < 5; ++i) store.add_run(other->id, RunRecord{});
    // The first listing on its own thread; the other project opened as soon as it started.
    std::atomic<bool> listing{false};
    double first = 0;
    std::thread first_listing([&] {
        const auto first_start = Clock::now();
        listing = true;
        (void)store.list_runs(project->id);
        first = ms_since(first_start);
    });
    while (!listing) std::this_thread::yield();
    auto other_start = Clock::now();
    if (other) {
        LocalProjectStore own(dir);  // another caller's store object, as a route takes
        (void)own.get_project(other->id);
        (void)own.list_runs(other->id);
    }
    const double meanwhile = ms_since(other_start);
    first_listing.join();
    std::size_t kept = 0;
    for (const auto& entry : fs::directory_iterator(runs)) kept += entry.path().extension() == ".json";
    std::vector<double> listed, opened;
    std::size_t shown = 0;
    for (int round = 0; round < rounds; ++round) {
        auto t = Clock::now();
        shown = store.list_runs(project->id).size();
        listed.push_back(ms_since(t));
        t = Clock::now();
        (void)store.get_project(project->id);
        opened.push_back(ms_since(t));
    }
    // One new run bounds the folder to the newest records kept.
    store.add_run(project->id, RunRecord{});
    std::vector<double> bounded, reopened;
    for (int round = 0; round < rounds; ++round) {
        auto t = Clock::now();
        (void)store.list_runs(project->id);
        bounded.push_back(ms_since(t));
        t = Clock::now();
        (void)store.get_project(project->id);
        reopened.push_back(ms_since(t));
    }
    const double l = median(listed), o = median(opened);
    const double b = median(bounded), r = median(reopened);
    std::printf("records %d, rounds %d, runs shown %zu, record files kept %zu\n", records, rounds, shown, kept);
    std::printf("first listing:       list_runs(20) %8.3f ms\n", first);
    std::printf("meanwhile:           another project opened in %8.3f ms\n", meanwhile);
    std::printf("next listings:       list_runs(20) %8.3f ms, get_project %8.3f ms, ratio %8.1f\n", l, o,
                o > 0 ? l / o : 0.0);
    std::printf("after the next run:  list_runs(20) %8.3f ms, get_project %8.3f ms, ratio %8.1f\n", b, r,
                r > 0 ? b / r : 0.0);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
