// Dictation latency of the whole program: from the second key press of a take to the paste
// chord seen in the test window, less the fake speech service's own answer time and the fixed
// waits on that road (the voice key's settle pause, the recorder's tail capture, the paste's
// modifier settle and its Control-to-V gap). Median and worst over the takes.
//
//   scripts/test-env.sh build/<preset>/bench/e2e/bench_e2e_dictation [takes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/voice/audio_recorder.hpp"
#include "core/voice/output.hpp"
#include "e2e_rig.hpp"
#include "handlers/voice_modes.hpp"
#include "support/net_namespace.hpp"

using namespace orbelo;
using namespace orbelo::test;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

int main(int argc, char** argv) {
    const int takes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    // Before any thread or child exists, as in the e2e checks: the program and the fake
    // service get a network of their own.
    std::string refused;
    enter_own_network(refused);
    if (auto missing = e2e_missing_requirement(); !missing.empty()) {
        std::fprintf(stderr, "bench_e2e_dictation: %s\n", missing.c_str());
        return 2;
    }
    std::string why;
    auto rig = Rig::start(why);
    if (!rig) {
        std::fprintf(stderr, "bench_e2e_dictation: %s\n", why.c_str());
        return 1;
    }
    const std::string text = "Mesure de latence.";
    const Clip speech = speak_french(text, rig->work_dir());
    rig->fake().set_transcription_text(text);

    const Ms fixed_waits = Ms(VOICE_HOTKEY_SETTLE) + Ms(AudioRecorderLimits{}.tail_capture) +
                           Ms(OutputTimings{}.modifier_release_settle) +
                           Ms(OutputTimings{}.modifier_to_key_gap);
    std::printf("take  press→paste  service  latency (ms; fixed waits %.0f ms removed)\n",
                fixed_waits.count());
    std::vector<double> latencies;
    for (int i = 0; i < takes; ++i) {
        rig->window().set_text("");
        rig->window().clear_events();
        const std::size_t entries = rig->history().size();
        const std::size_t served = rig->fake().served(FakeMistral::Endpoint::transcriptions).size();
        if (!rig->dictate(KEY_TRANSCRIPTION, speech)) {
            std::fprintf(stderr, "take %d: a key press was refused\n%s", i + 1,
                         rig->app().output_since(0).c_str());
            return 1;
        }
        const auto pressed = rig->last_press_time();
        auto chord = rig->window().wait_event(
            [](const Json& e) {
                if (e.value("event", "") != "key_press" || e.value("key", "") != "v") return false;
                for (const auto& m : e.value("modifiers", Json::array()))
                    if (m == "ctrl") return true;
                return false;
            },
            std::chrono::milliseconds(E2E_WAIT));
        const auto pasted = Clock::now();
        if (!chord || !rig->wait_history(entries + 1)) {
            std::fprintf(stderr, "take %d: no paste\n%s", i + 1, rig->app().output_since(0).c_str());
            return 1;
        }
        const auto requests = rig->fake().served(FakeMistral::Endpoint::transcriptions);
        if (requests.size() != served + 1 || !requests.back().answered) {
            std::fprintf(stderr, "take %d: expected one transcription request\n", i + 1);
            return 1;
        }
        const Ms service = *requests.back().answered - requests.back().arrived;
        const Ms total = pasted - pressed;
        const double latency = (total - service - fixed_waits).count();
        latencies.push_back(latency);
        std::printf("%4d  %11.1f  %7.1f  %7.1f\n", i + 1, total.count(), service.count(), latency);
    }
    std::sort(latencies.begin(), latencies.end());
    const std::size_t n = latencies.size();
    const double median = n % 2 ? latencies[n / 2] : (latencies[n / 2 - 1] + latencies[n / 2]) / 2;
    std::printf("takes %zu  median %.1f ms  worst %.1f ms\n", n, median, latencies.back());
    return 0;
}
