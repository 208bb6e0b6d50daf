// Dictation recorder costs, on a stand-in stream fed by the bench itself:
//   BM_CallbackPerAudioSecond  CPU time of the block callback path for one second of audio
//                              (512-sample blocks, level callback on), recording
//   BM_StopToWav60s            time from stop to WAV bytes for a 60-second take
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "core/voice/audio_recorder.hpp"

namespace {

using namespace orbelo;

// Has no device and no thread: it only keeps the recorder's sink within reach, so that Bench::feed
// can push blocks through it on the calling thread.
class BenchStream final : public AudioStream {
public:
    explicit BenchStream(AudioBlockSink sink) : sink(std::move(sink)) {}
    bool is_active() override { return true; }
    void close() override {}
    AudioBlockSink sink;
};

// The recorder owns the stream and this struct keeps a plain pointer to it, set each time the
// recorder opens one. So feed needs a recorder that has been started. stream and last_level are
// declared before recorder because its callbacks use them: they are built first and destroyed
// last.
struct Bench {
    BenchStream* stream = nullptr;
    std::atomic<double> last_level{0.0};
    AudioRecorder recorder{[this](AudioBlockSink sink) -> Result<std::unique_ptr<AudioStream>> {
                               auto s = std::make_unique<BenchStream>(std::move(sink));
                               // Taken before the move below, which leaves s empty.
                               stream = s.get();
                               return std::unique_ptr<AudioStream>(std::move(s));
                           },
                           [] {
                               AudioRecorderLimits l;
                               l.probe_on_start = false;
                               l.tail_capture = std::chrono::milliseconds(0);
                               return l;
                           }()};
    Bench() {
        recorder.set_rms_callback([this](double v) { last_level.store(v, std::memory_order_relaxed); });
    }
    void feed(double seconds) {
        std::vector<std::int16_t> block(512);
        // The subtraction is done in an unsigned type and wraps below zero; the cast brings it
        // back to the range -2000 to 1999. For i = 0 it gives -2000, for i = 50 it gives 850 -
        // 2000 = -1150.
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::int16_t>((i * 97) % 4000 - 2000);
        // Cut down to whole blocks: at a rate of 16,000 one second would be 31 blocks, 15,872
        // samples, slightly less than asked for.
        const auto blocks = static_cast<std::size_t>(seconds * AUDIO_SAMPLE_RATE / block.size());
        for (std::size_t b = 0; b < blocks; ++b)
            stream->sink(block.data(), block.size(), nullptr, std::chrono::steady_clock::now());
    }
};

void BM_CallbackPerAudioSecond(benchmark::State& state) {
    Bench bench;
    bench.recorder.start(3600);
    for (auto _ : state) {
        bench.feed(1.0);
        // Stopping and restarting is kept off the clock. It also begins a new take for each
        // iteration, so the recording does not grow with the number of iterations.
        state.PauseTiming();
        bench.recorder.stop();
        bench.recorder.start(3600);
        state.ResumeTiming();
    }
    bench.recorder.stop();
    state.SetLabel("per second of audio");
}
// Process CPU time counts every thread, so work the recorder hands to another thread would be
// included.
BENCHMARK(BM_CallbackPerAudioSecond)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_StopToWav60s(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        // Filling the 60-second take is untimed; the clock runs for stop alone, and DoNotOptimize
        // keeps its result from being discarded.
        state.PauseTiming();
        bench.recorder.start(3600);
        bench.feed(60.0);
        state.ResumeTiming();
        benchmark::DoNotOptimize(bench.recorder.stop());
    }
}
BENCHMARK(BM_StopToWav60s)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
