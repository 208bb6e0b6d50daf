// Whole-process measurement of the Qt capsule window: time from starting the process to its
// first painted frame, and resident memory once idle. Needs an X display (DISPLAY).
//   bench_capsule_window [runs]      prints one line per run and the median start time
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "ui/capsule_qt.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto IDLE_BEFORE_RSS = 3s;  // past the prefetch's first attempts and the first frames
// Applies to each of the parent's three waits separately, so one run can take up to three times
// this long.
constexpr auto CHILD_BOUND = 60s;

// Cuts the six characters of the label; stol then skips the blanks and stops at the unit, so
// "VmRSS:   51200 kB" gives 51200. Returns -1 when the line is not found.
long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The measured side. It reports to the parent in two lines, in this order: "painted" at the first
// frame, then the memory figure after the idle time. The close message pushed last is what ends
// the window and so the process.
int run_child() {
    orbelo::CapsuleMessageQueue queue;
    orbelo::QtCapsuleOptions options;
    options.saved_position = std::optional<orbelo::CapsulePoint>{};
    options.on_first_paint = [&queue] {
        std::printf("painted\n");
        // stdout is a pipe here and would be buffered. The parent stops its clock when the line
        // arrives, so a late flush would count as start time.
        std::fflush(stdout);
        // The wait has a thread of its own, as sleeping in the callback would hold up the window's
        // code that called it.
        std::thread([&queue] {
            std::this_thread::sleep_for(IDLE_BEFORE_RSS);
            std::printf("rss_kib %ld\n", resident_kib());
            std::fflush(stdout);
            queue.push(orbelo::Json{{"type", "close"}});
        }).detach();
    };
    return orbelo::run_qt_capsule(queue, std::move(options));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return run_child();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<double> starts;
    for (int i = 0; i < runs; ++i) {
        orbelo::ProcessOptions o;
        // The bench starts its own program again for each run, so loading the program and its
        // libraries is part of the measured start.
        o.argv = {orbelo::executable_path().string(), "--child"};
        o.env = orbelo::current_environment();
        o.stderr_mode = orbelo::OutputMode::discard;
        const auto t0 = std::chrono::steady_clock::now();
        auto child = orbelo::ChildProcess::spawn(o);
        if (!child) {
            std::cerr << "start failed: " << child.error().message << "\n";
            return 1;
        }
        const auto painted = (*child)->read_line(CHILD_BOUND);
        // Taken before the second read, which lasts at least the three idle seconds.
        const auto t1 = std::chrono::steady_clock::now();
        const auto rss = (*child)->read_line(CHILD_BOUND);
        (*child)->wait(CHILD_BOUND);
        // Checked after the wait, so a child that failed to paint has been given time to exit.
        if (!painted || *painted != "painted" || !rss) {
            std::cerr << "the capsule did not paint (no display?)\n";
            return 1;
        }
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        starts.push_back(ms);
        std::printf("run %d: first frame %.1f ms, idle %s\n", i + 1, ms, rss->c_str());
    }
    std::sort(starts.begin(), starts.end());
    std::printf("median start to first frame: %.1f ms over %d runs\n", starts[starts.size() / 2], runs);
    return 0;
}
