#include "core/voice/audio_recorder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <thread>
#include <vector>

#include "base/encoding.hpp"
#include "core/voice/meeting_recorder.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;

constexpr auto WAIT = 10s;  // bound of every wait on a callback

// A stream the test drives: blocks are pushed by hand, or fed every 10 ms by a thread.
class FakeStream final : public AudioStream {
public:
    FakeStream(AudioBlockSink sink, std::optional<std::int16_t> feed) : sink_(std::move(sink)) {
        if (feed)
            feeder_ = std::thread([this, v = *feed] {
                std::vector<std::int16_t> block(160, v);
                while (!stop_) {
                    sink_(block.data(), block.size(), nullptr, std::chrono::steady_clock::now());
                    std::this_thread::sleep_for(10ms);  // a microphone's pace: what this fake is
                }
            });
    }
    ~FakeStream() override { close(); }
    // `captured`: when the block's first sample was heard (now by default).
    void push(std::size_t samples, std::int16_t value,
              std::optional<std::chrono::steady_clock::time_point> captured = std::nullopt) {
        std::vector<std::int16_t> block(samples, value);
        sink_(block.data(), block.size(), nullptr, captured.value_or(std::chrono::steady_clock::now()));
    }
    bool is_active() override { return active; }
    void close() override {
        stop_ = true;
        if (feeder_.joinable()) feeder_.join();
    }
    std::atomic<bool> active{true};

private:
    AudioBlockSink sink_;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

struct FakeMicrophone {
    std::atomic<int> opens{0};
    std::atomic<int> failures_left{0};
    std::atomic<bool> hang{false};
    std::chrono::milliseconds delay{0};  // each open takes this long; set before opening
    std::optional<std::int16_t> feed;    // set before opening
    std::atomic<FakeStream*> last{nullptr};
    Event release;

    AudioOpener opener() {
        return [this](AudioBlockSink sink) -> Result<std::unique_ptr<AudioStream>> {
            ++opens;
            if (hang) release.wait_for(30s);
            std::this_thread::sleep_for(delay);
            if (failures_left > 0) {
                --failures_left;
                return fail(ErrorKind::unavailable, "Micro indisponible", "device busy");
            }
            auto s = std::make_unique<FakeStream>(std::move(sink), feed);
            last = s.get();
            return std::unique_ptr<AudioStream>(std::move(s));
        };
    }
};

AudioRecorderLimits fast_limits() {
    AudioRecorderLimits l;
    l.open_timeout = 300ms;
    l.close_timeout = 2s;
    l.open_retry_delay = 1ms;
    l.probe_duration = 60ms;
    return l;
}

std::int16_t sample_at(const std::string& wav, std::size_t i) {
    return static_cast<std::int16_t>(static_cast<unsigned char>(wav[44 + 2 * i]) |
                                     (static_cast<unsigned char>(wav[45 + 2 * i]) << 8));
}

TEST(Wav, CanonicalHeaderAndDuration) {
    const std::string wav = encode_wav(std::vector<std::int16_t>(16000, -2), AUDIO_SAMPLE_RATE);
    ASSERT_EQ(wav.size(), 44u + 32000u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(sample_at(wav, 5), -2);
    EXPECT_DOUBLE_EQ(get_audio_duration(wav), 1.0);
    EXPECT_DOUBLE_EQ(get_audio_duration(""), 0.0);
    EXPECT_DOUBLE_EQ(get_audio_duration("RIFF garbage that is not a wav"), 0.0);
}

TEST(Wav, LevelOfFullScaleAndSilence) {
    std::vector<std::int16_t> full(512, -32768);
    EXPECT_NEAR(block_rms(full.data(), full.size()), 1.0, 1e-9);
    EXPECT_LE(block_rms(full.data(), full.size()), 1.0);
    std::vector<std::int16_t> zero(512, 0);
    EXPECT_EQ(block_rms(zero.data(), zero.size()), 0.0);
    EXPECT_EQ(block_rms(nullptr, 0), 0.0);
}

TEST(AudioRecorder, TakeGetsTheZeroTailAndStopsOnce) {
    FakeMicrophone mic;
    AudioRecorder rec(mic.opener(), fast_limits());
    std::vector<double> levels;
    rec.set_rms_callback([&](double l) { levels.push_back(l); });
    ASSERT_TRUE(rec.start(60));
    EXPECT_TRUE(rec.is_recording());
    mic.last.load()->push(3200, 1000);  // 0.2 s
    const std::string wav = rec.stop();
    EXPECT_FALSE(rec.is_recording());
    EXPECT_NEAR(get_audio_duration(wav), 0.25, 1e-9);
    EXPECT_EQ(sample_at(wav, 3199), 1000);
    EXPECT_EQ(sample_at(wav, 3200), 0);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_NEAR(levels[0], 1000.0 / 32768.0, 1e-9);
    EXPECT_EQ(rec.stop(), "");
    // Blocks between takes are dropped and the stream is kept.
    mic.last.load()->push(1600, 500);
    ASSERT_TRUE(rec.start(60));
    EXPECT_EQ(rec.stop(), "");
    EXPECT_EQ(mic.opens, 1);
}

// A take opens with what the already open stream heard since the key press that started it
// (the word said with the press); nothing from before the press, nothing past the cap, and no
// stream opened for it.
TEST(AudioRecorder, ATakeOpensWithWhatFollowedItsPress) {
    struct Case {
        const char* name;
        bool pressed;
        std::size_t after_press;  // samples heard between the press and start()
        std::size_t kept;
    } cases[] = {
        {"a press", true, 2400, 2400},
        {"no press", false, 2400, 0},
        {"a press left without a take past the cap", true, AudioRecorder::PRESS_KEEP_SAMPLES + 800, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMicrophone mic;
        AudioRecorder rec(mic.opener(), fast_limits());
        // Before the first take no stream is open: a press opens none.
        rec.mark_press();
        EXPECT_EQ(mic.opens, 0);
        ASSERT_TRUE(rec.start(60));
        mic.last.load()->push(160, 100);
        rec.stop();
        mic.last.load()->push(800, 11);  // before the press: never kept
        if (c.pressed) rec.mark_press();
        mic.last.load()->push(c.after_press, 22);
        ASSERT_TRUE(rec.start(60));
        mic.last.load()->push(1600, 33);
        const std::string wav = rec.stop();
        ASSERT_NEAR(get_audio_duration(wav), double(c.kept + 1600) / 16000 + 0.05, 1e-9);
        if (c.kept) {
            EXPECT_EQ(sample_at(wav, 0), 22);
            EXPECT_EQ(sample_at(wav, c.kept - 1), 22);
        }
        EXPECT_EQ(sample_at(wav, c.kept), 33);
        EXPECT_EQ(mic.opens, 1);
    }
}

// The stream opened ahead of the first take (at start-up): the first take keeps everything
// heard from its press on, the pre-flight probe's blocks included, and nothing from before it.
TEST(AudioRecorder, TheFirstTakeOnAStreamOpenedAheadKeepsAllThatFollowedItsPress) {
    FakeMicrophone mic;
    AudioRecorder rec(mic.opener(), fast_limits());
    ASSERT_TRUE(rec.open_ahead());
    EXPECT_TRUE(rec.open_ahead());  // already open: nothing more
    EXPECT_EQ(mic.opens, 1);
    EXPECT_FALSE(rec.is_recording());
    FakeStream* stream = mic.last.load();
    stream->push(800, 11);  // before the press: never kept
    rec.mark_press();
    stream->push(2400, 22);
    // Speech goes on while the take starts, through its probe.
    std::atomic<bool> started{false};
    std::size_t spoken = 0;
    std::thread speaker([&] {
        while (!started) {
            stream->push(160, 22);
            spoken += 160;
            std::this_thread::sleep_for(5ms);
        }
    });
    ASSERT_TRUE(rec.start(60));
    started = true;
    speaker.join();
    ASSERT_GT(spoken, 0u);
    stream->push(1600, 33);
    const std::string wav = rec.stop();
    const std::size_t heard = 2400 + spoken;
    ASSERT_NEAR(get_audio_duration(wav), double(heard + 1600) / 16000 + 0.05, 1e-9);
    for (std::size_t i = 0; i < heard; ++i) ASSERT_EQ(sample_at(wav, i), 22) << i;
    EXPECT_EQ(sample_at(wav, heard), 33);
    EXPECT_EQ(mic.opens, 1);
}

// Opening ahead shares the one stream with the takes: a take started while it opens waits for
// it; a failed open leaves the first take to open as before; a shutdown while it opens keeps
// nothing open.
TEST(AudioRecorder, OpeningAheadKeepsOneStream) {
    {
        FakeMicrophone mic;
        mic.delay = 100ms;
        AudioRecorder rec(mic.opener(), fast_limits());
        std::thread ahead([&] { EXPECT_TRUE(rec.open_ahead()); });
        ASSERT_TRUE(test::wait_until([&] { return mic.opens == 1; }, WAIT));
        ASSERT_TRUE(rec.start(60));
        ahead.join();
        EXPECT_EQ(mic.opens, 1);
        rec.stop();
    }
    {
        FakeMicrophone mic;
        mic.failures_left = 1;
        AudioRecorder rec(mic.opener(), fast_limits());
        EXPECT_FALSE(rec.open_ahead());
        EXPECT_EQ(mic.opens, 1);  // one attempt: the first take makes its own
        EXPECT_FALSE(rec.has_stream());
        ASSERT_TRUE(rec.start(60));
        EXPECT_EQ(mic.opens, 2);
        rec.stop();
    }
    {
        FakeMicrophone mic;
        mic.delay = 100ms;
        AudioRecorder rec(mic.opener(), fast_limits());
        std::thread ahead([&] { EXPECT_FALSE(rec.open_ahead()); });
        ASSERT_TRUE(test::wait_until([&] { return mic.opens == 1; }, WAIT));
        rec.shutdown();
        ahead.join();
        EXPECT_FALSE(rec.has_stream());
    }
}

// A block that reaches the recorder after the press but was heard partly before it (a busy
// machine delivers late): only its part heard after the press opens the take.
TEST(AudioRecorder, WhatALateBlockHeardBeforeThePressIsNotKept) {
    FakeMicrophone mic;
    AudioRecorder rec(mic.opener(), fast_limits());
    ASSERT_TRUE(rec.open_ahead());
    FakeStream* stream = mic.last.load();
    const auto before_press = std::chrono::steady_clock::now();
    rec.mark_press();
    // Heard from 1 s before the press to 1 s after it.
    stream->push(32000, 22, before_press - 1s);
    ASSERT_TRUE(rec.start(60));
    stream->push(1600, 33);
    const std::string wav = rec.stop();
    const std::size_t kept = static_cast<std::size_t>(std::lround((get_audio_duration(wav) - 0.05) * 16000)) - 1600;
    // The time between the clock's reading above and the press is heard after it: at most the
    // second after the press is kept.
    EXPECT_LE(kept, 16000u);
    EXPECT_GT(kept, 8000u);
    EXPECT_EQ(sample_at(wav, 0), 22);
    EXPECT_EQ(sample_at(wav, kept), 33);
}

TEST(AudioRecorder, SilentTakeMarksTheStreamAndIsReplacedNextStart) {
    FakeMicrophone mic;
    AudioRecorder rec(mic.opener(), fast_limits());
    std::atomic<int> silences{0};
    Event called;
    rec.set_silence_callback([&] {
        ++silences;
        called.set();
    });
    ASSERT_TRUE(rec.start(60));
    mic.last.load()->push(16000, 2);  // 1 s below the threshold
    EXPECT_FALSE(rec.stop().empty());
    ASSERT_TRUE(called.wait_for(WAIT));
    EXPECT_TRUE(rec.stream_suspicious());
    ASSERT_TRUE(rec.start(60));
    EXPECT_EQ(mic.opens, 2);
    EXPECT_FALSE(rec.stream_suspicious());
    mic.last.load()->push(16000, 40);
    rec.stop();
    EXPECT_EQ(silences, 1);
}

TEST(AudioRecorder, ProbeStillSilentFlagsTheStreamAndCallsNothing) {
    FakeMicrophone mic;
    mic.feed = 0;
    AudioRecorder rec(mic.opener(), fast_limits());
    std::atomic<int> silences{0};
    rec.set_silence_callback([&] { ++silences; });
    ASSERT_TRUE(rec.start(60));
    EXPECT_EQ(mic.opens, 2);  // the silent probe recreated it once
    EXPECT_TRUE(rec.stream_suspicious());
    mic.last.load()->push(16000, 0);
    rec.stop();
    EXPECT_EQ(silences, 0);  // already suspicious: no second notice
    ASSERT_TRUE(rec.start(60));
    EXPECT_EQ(mic.opens, 3);  // replaced at the next start
    rec.shutdown();
}

TEST(AudioRecorder, InactiveStreamIsReplaced) {
    FakeMicrophone mic;
    AudioRecorder rec(mic.opener(), fast_limits());
    ASSERT_TRUE(rec.start(60));
    rec.stop();
    mic.last.load()->active = false;
    ASSERT_TRUE(rec.start(60));
    EXPECT_EQ(mic.opens, 2);
    rec.stop();
}

TEST(AudioRecorder, OpenFailuresAndDeadlock) {
    {
        FakeMicrophone mic;
        mic.failures_left = 5;
        AudioRecorder rec(mic.opener(), fast_limits());
        EXPECT_FALSE(rec.start(60));
        EXPECT_EQ(mic.opens, 3);
        EXPECT_FALSE(rec.is_recording());
    }
    {
        FakeMicrophone mic;
        mic.failures_left = 2;
        AudioRecorder rec(mic.opener(), fast_limits());
        EXPECT_TRUE(rec.start(60));  // third attempt succeeds
        rec.stop();
    }
    // Left to the process, and kept reachable: the abandoned open thread still uses it.
    static auto* const abandoned = new std::vector<FakeMicrophone*>;
    auto* mic = abandoned->emplace_back(new FakeMicrophone);
    mic->hang = true;
    AudioRecorder rec(mic->opener(), fast_limits());
    EXPECT_FALSE(rec.start(60));
    EXPECT_EQ(mic->opens, 1);  // a driver deadlock is not retried
    mic->release.set();
    rec.shutdown();
}

TEST(AudioRecorder, TimeoutFiresWithoutWarningForShortTakes) {
    FakeMicrophone mic;
    AudioRecorder rec(mic.opener(), fast_limits());
    Event timeout;
    std::atomic<int> warnings{0};
    rec.set_timeout_callback([&] { timeout.set(); });
    rec.set_warning_callback([&] { ++warnings; });
    ASSERT_TRUE(rec.start(1));
    ASSERT_TRUE(timeout.wait_for(WAIT));
    EXPECT_TRUE(rec.is_recording());  // the timer does not stop the take itself
    rec.stop();
    EXPECT_EQ(warnings, 0);
}

TEST(AudioRecorder, WarningComesBeforeTheMaximumAndStopCancelsIt) {
    FakeMicrophone mic;
    AudioRecorder rec(mic.opener(), fast_limits());
    Event warning;
    std::atomic<int> timeouts{0};
    rec.set_warning_callback([&] { warning.set(); });
    rec.set_timeout_callback([&] { ++timeouts; });
    ASSERT_TRUE(rec.start(16));  // warning at 1 s
    ASSERT_TRUE(warning.wait_for(WAIT));
    rec.stop();
    EXPECT_EQ(timeouts, 0);
}

TEST(AudioRecorder, TimeoutCallbackMayStopTheTake) {
    FakeMicrophone mic;
    AudioRecorder rec(mic.opener(), fast_limits());
    Event stopped;
    std::string wav;
    rec.set_timeout_callback([&] {
        wav = rec.stop();
        stopped.set();
    });
    ASSERT_TRUE(rec.start(1));
    mic.last.load()->push(1600, 300);
    ASSERT_TRUE(stopped.wait_for(WAIT));
    EXPECT_NEAR(get_audio_duration(wav), 0.15, 1e-9);
}

TEST(AudioFacade, UpdateTimeoutsSetsTheCap) {
    test::TempDir data;
    test::EnvGuard env;
    env.set("ORBELO_DATA_DIR", data.path().string());
    update_timeouts(42);
    EXPECT_EQ(max_recording_seconds(), 42);
    update_timeouts(std::nullopt);
    EXPECT_EQ(max_recording_seconds(), 42);
}

// ---- meeting ---------------------------------------------------------------------------------

TEST(MeetingRecorder, PauseLeavesNoGapAndHeaderIsValidWhileRecording) {
    test::TempDir dir;
    FakeMicrophone mic;
    MeetingRecorder rec(mic.opener());
    const auto path = dir / "meeting.wav";
    auto started = rec.start(path);
    ASSERT_TRUE(started && *started);
    EXPECT_FALSE(*rec.start(dir / "other.wav"));
    FakeStream* s = mic.last;
    s->push(48000, 7);  // 3 s
    rec.pause();
    EXPECT_TRUE(rec.status().paused);
    s->push(32000, 9);  // dropped
    rec.resume();
    s->push(48000, 7);
    // The writer catches up; the header on disk already names what is written.
    ASSERT_TRUE(test::wait_until([&] { return rec.status().duration_s >= 6.0; }));
    const std::string during = test::read_text(path);
    EXPECT_NEAR(get_audio_duration(during), 6.0, 1e-9);
    const MeetingStatus st = rec.status();
    EXPECT_TRUE(st.recording);
    EXPECT_FALSE(st.duration_warning);
    const MeetingResult r = rec.stop();
    ASSERT_TRUE(r.path);
    EXPECT_EQ(*r.path, path.string());
    EXPECT_DOUBLE_EQ(r.duration_s, 6.0);
    const std::string wav = test::read_text(path);
    ASSERT_EQ(wav.size(), 44u + 96000u * 2);
    EXPECT_EQ(wav.find(std::string("\x09\x00", 2), 44), std::string::npos);
    EXPECT_FALSE(rec.status().recording);
    EXPECT_FALSE(rec.stop().path);
}

TEST(MeetingRecorder, MicrophoneFailureLeavesNoFile) {
    test::TempDir dir;
    FakeMicrophone mic;
    mic.failures_left = 1;
    MeetingRecorder rec(mic.opener());
    auto started = rec.start(dir / "m.wav");
    ASSERT_TRUE(started);
    EXPECT_FALSE(*started);
    EXPECT_FALSE(rec.status().recording);
    EXPECT_FALSE(std::filesystem::exists(dir / "m.wav"));
    EXPECT_FALSE(rec.start(dir / "missing" / "m.wav"));  // cannot be created: an error
    // The microphone back: a recording starts on the same path.
    ASSERT_TRUE(*rec.start(dir / "m.wav"));
    EXPECT_TRUE(rec.stop().path);
}

TEST(MeetingRecorder, StopAllFinalisesEveryRecording) {
    test::TempDir dir;
    FakeMicrophone mic;
    MeetingRecorder rec(mic.opener());
    ASSERT_TRUE(*rec.start(dir / "m.wav"));
    mic.last.load()->push(16000, 3);
    stop_all_meeting_recorders();
    EXPECT_FALSE(rec.status().recording);
    EXPECT_DOUBLE_EQ(get_audio_duration(test::read_text(dir / "m.wav")), 1.0);
}

// The files this process writes may grow no further than `bytes` while it lives (as on a disk
// that filled): a write past it is refused (EFBIG; its signal is ignored meanwhile).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = before_;
        limit.rlim_cur = bytes;
        ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        std::signal(SIGXFSZ, old_handler_);
    }
    bool ok = false;

private:
    rlimit before_{};
    void (*old_handler_)(int) = SIG_DFL;
};

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

// A disk that fills while a meeting records: what reached it is kept, whole frames only, under
// a header that counts them; the status says the writing stopped, the stop what was kept and
// why; a recording that kept nothing, or could not even begin its file, leaves no file.
TEST(MeetingRecorder, AFullDiskKeepsWhatWasWrittenAndSaysSo) {
    test::TempDir dir;
    FakeMicrophone mic;
    MeetingRecorder rec(mic.opener());
    {
        // Room for the header, 1 s of audio and half a frame more.
        FileSizeLimit limit(44 + 32000 + 1);
        ASSERT_TRUE(limit.ok);
        const auto path = dir / "meeting.wav";
        ASSERT_TRUE(*rec.start(path));
        FakeStream* s = mic.last;
        s->push(48000, 7);  // 3 s: two of them do not fit
        ASSERT_TRUE(test::wait_until([&] { return rec.status().problem.has_value(); }));
        s->push(16000, 7);  // nothing more is written, not even were there room again
        const MeetingStatus st = rec.status();
        EXPECT_TRUE(st.recording);
        EXPECT_DOUBLE_EQ(st.duration_s, 1.0);
        EXPECT_NE(st.problem->find("n'écrit plus depuis 1,0 s"), std::string::npos) << *st.problem;
        const MeetingResult r = rec.stop();
        ASSERT_TRUE(r.path);
        EXPECT_DOUBLE_EQ(r.duration_s, 1.0);
        ASSERT_TRUE(r.problem);
        EXPECT_NE(r.problem->find("Les 1,0 s enregistrées sont gardées"), std::string::npos) << *r.problem;
        const std::string wav = test::read_text(path);
        ASSERT_EQ(wav.size(), 44u + 32000u);
        EXPECT_EQ(u32_at(wav, 4), 36u + 32000u);
        EXPECT_EQ(u32_at(wav, 40), 32000u);
        EXPECT_DOUBLE_EQ(get_audio_duration(wav), 1.0);
    }
    {
        FileSizeLimit limit(44);  // the header only
        ASSERT_TRUE(limit.ok);
        ASSERT_TRUE(*rec.start(dir / "empty.wav"));
        mic.last.load()->push(16000, 7);
        ASSERT_TRUE(test::wait_until([&] { return rec.status().problem.has_value(); }));
        const MeetingResult r = rec.stop();
        EXPECT_FALSE(r.path);
        ASSERT_TRUE(r.problem);
        EXPECT_NE(r.problem->find("Rien n'a été enregistré"), std::string::npos) << *r.problem;
        EXPECT_FALSE(std::filesystem::exists(dir / "empty.wav"));
    }
    {
        FileSizeLimit limit(10);  // not even the header
        ASSERT_TRUE(limit.ok);
        auto refused = rec.start(dir / "none.wav");
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().message.find("Impossible de créer le fichier d'enregistrement : "), std::string::npos)
            << refused.error().message;
        EXPECT_FALSE(rec.status().recording);
        EXPECT_FALSE(std::filesystem::exists(dir / "none.wav"));
    }
}

// A disk that stalls: the file is a pipe nobody reads yet, so a write blocks once its buffer
// is full. The audio thread's blocks must still go through at once.
TEST(MeetingRecorder, AStalledDiskNeverHoldsTheAudioThread) {
    test::TempDir dir;
    const auto path = dir / "meeting.wav";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    FakeMicrophone mic;
    MeetingRecorder rec(mic.opener());
    ASSERT_TRUE(*rec.start(path));
    FakeStream* s = mic.last;
    s->push(64000, 5);  // 4 s, twice what the pipe holds: the writer now waits on the disk

    Event pushed;
    std::thread audio([&] {
        for (int i = 0; i < 10; ++i) s->push(1600, 5);
        pushed.set();
    });
    const bool went_through = pushed.wait_for(WAIT);

    // The disk comes back.
    std::uint64_t drained = 0;
    std::thread drain([&] {
        char buf[65536];
        for (;;) {  // until the end of the file: the recorder closed it
            pollfd ready{reader, POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(test::scaled(WAIT).count())) <= 0) break;
            const ssize_t n = read(reader, buf, sizeof buf);
            if (n == 0) break;
            if (n > 0) drained += static_cast<std::uint64_t>(n);
        }
    });
    audio.join();
    EXPECT_TRUE(went_through) << "a block of the audio thread waited for the disk";
    const MeetingResult r = rec.stop();
    drain.join();
    close(reader);
    EXPECT_DOUBLE_EQ(r.duration_s, 5.0);
    EXPECT_GE(drained, 44u + 80000u * 2);  // the pipe takes no header rewrite in place
}

}  // namespace
}  // namespace orbelo
