// The recorders on a real PulseAudio server through PortAudio's ALSA default device: the null
// sink's monitor (pure silence) and a second null sink fed with French speech from espeak-ng.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/process.hpp"
#include "core/voice/audio_recorder.hpp"
#include "core/voice/meeting_recorder.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/prerequisite.hpp"

namespace orbelo {
namespace {

using namespace std::chrono_literals;

// Bounds on waits for the recorder and the sound server, as this build needs them.
constexpr std::chrono::milliseconds WAIT = test::scaled(20s);

ProcessResult run(std::vector<std::string> argv, std::chrono::milliseconds bound = 30s) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.env = current_environment();
    auto r = run_process(std::move(o), {}, bound);
    return r ? *r : ProcessResult{};
}

bool pulse_answers() { return run({"pactl", "info"}, 10s).exit_code == 0; }

#define REQUIRE_PULSE() ORBELO_REQUIRE_PREREQUISITE(pulse_answers(), "no PulseAudio server answers")

// "frames rate" as python3's wave module reads them, or empty.
std::string python_wave(const std::filesystem::path& path) {
    auto r = run({"/usr/bin/python3", "-c",
                  "import sys, wave\nw = wave.open(sys.argv[1])\n"
                  "print(w.getnframes(), w.getframerate(), w.getnchannels(), w.getsampwidth())",
                  path.string()});
    if (r.exit_code != 0) return {};
    return r.stdout_text;
}

int peak(const std::string& wav) {
    int p = 0;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
        const auto s = static_cast<std::int16_t>(static_cast<unsigned char>(wav[i]) |
                                                 (static_cast<unsigned char>(wav[i + 1]) << 8));
        p = std::max(p, std::abs(static_cast<int>(s)));
    }
    return p;
}

using test::wait_until;

TEST(PulseDictation, SilentMonitorMarksTheStreamSuspicious) {
    REQUIRE_PULSE();
    AudioRecorderLimits limits;
    limits.probe_on_start = false;
    AudioRecorder rec(portaudio_opener(), limits);
    Event silence;
    std::atomic<int> levels{0};
    rec.set_silence_callback([&] { silence.set(); });
    rec.set_rms_callback([&](double) { ++levels; });
    // The clock of the take is a second recorder's frames on the same source.
    test::TempDir dir;
    MeetingRecorder witness;
    ASSERT_TRUE(rec.start(60));
    ASSERT_TRUE(wait_until([&] { return levels.load() > 0; }));  // the first block came
    ASSERT_TRUE(*witness.start(dir / "witness.wav"));
    // A second of blocks, well past the 0.5 s the check needs.
    ASSERT_TRUE(wait_until([&] { return witness.status().duration_s >= 1.0; }));
    witness.stop();
    const std::string wav = rec.stop();
    ASSERT_GT(get_audio_duration(wav), 0.55);
    EXPECT_LT(peak(wav), 3);
    ASSERT_TRUE(silence.wait_for(WAIT));
    EXPECT_TRUE(rec.stream_suspicious());
    rec.shutdown();
}

TEST(PulseDictation, FrenchSpeechIsRecorded) {
    REQUIRE_PULSE();
    test::TempDir dir;
    const auto speech = dir / "speech.wav";
    ASSERT_EQ(run({"espeak-ng", "-v", "fr", "-w", speech.string(), "Bonjour, ceci est un essai du micro."}).exit_code,
              0);
    const std::string sink = "orbelo_speech_" + std::to_string(getpid());
    const auto loaded = run({"pactl", "load-module", "module-null-sink", "sink_name=" + sink});
    ASSERT_EQ(loaded.exit_code, 0) << loaded.stderr_text;
    const std::string module_id = loaded.stdout_text.substr(0, loaded.stdout_text.find('\n'));
    struct Unload {
        std::string id;
        ~Unload() { run({"pactl", "unload-module", id}); }
    } unload{module_id};
    test::EnvGuard env;
    env.set("PULSE_SOURCE", sink + ".monitor");

    AudioRecorderLimits limits;
    limits.probe_on_start = false;
    AudioRecorder rec(portaudio_opener(), limits);
    ASSERT_TRUE(rec.start(60));
    const auto played = run({"paplay", "--device=" + sink, speech.string()});
    ASSERT_EQ(played.exit_code, 0) << played.stderr_text;
    const std::string wav = rec.stop();
    rec.shutdown();

    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(36, 4), "data");
    const auto spoken = run({"/usr/bin/python3", "-c",
                             "import sys, wave\nw = wave.open(sys.argv[1])\n"
                             "print(w.getnframes() / w.getframerate())",
                             speech.string()});
    EXPECT_GT(get_audio_duration(wav), std::stod(spoken.stdout_text) * 0.8);
    EXPECT_GT(peak(wav), 1000);
    const auto path = dir / "take.wav";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(wav.data(), 1, wav.size(), f);
    std::fclose(f);
    EXPECT_EQ(python_wave(path).substr(python_wave(path).find(' ') + 1), "16000 1 2\n");
}

// Durations are frames, never the wall clock: a second recorder on the same source, never
// paused, measures how much audio went by during the pause.
TEST(PulseMeeting, PausedTimeIsNotCounted) {
    REQUIRE_PULSE();
    test::TempDir dir;
    MeetingRecorder rec;
    MeetingRecorder witness;
    const auto path = dir / "meeting.wav";
    ASSERT_TRUE(*rec.start(path));
    ASSERT_TRUE(*witness.start(dir / "witness.wav"));
    ASSERT_TRUE(wait_until([&] { return rec.status().duration_s >= 3.0; }));
    rec.pause();
    const double at_pause = rec.status().duration_s;
    const double witness_at_pause = witness.status().duration_s;
    ASSERT_TRUE(wait_until([&] { return witness.status().duration_s >= witness_at_pause + 2.0; }));
    const double at_resume = rec.status().duration_s;
    rec.resume();
    ASSERT_TRUE(wait_until([&] { return rec.status().duration_s >= at_resume + 3.0; }));
    const MeetingResult r = rec.stop();
    const MeetingResult w = witness.stop();
    ASSERT_TRUE(r.path);
    // At most the block under way when the pause came, and the writer's last catch-up.
    EXPECT_LE(at_resume - at_pause, 0.2);
    EXPECT_GE(r.duration_s, at_resume + 3.0);
    // The 2 s the witness heard during the pause are not in the meeting.
    EXPECT_LE(r.duration_s + 2.0, w.duration_s + 0.2);
    const std::string wave = python_wave(path);
    ASSERT_FALSE(wave.empty());
    EXPECT_NEAR(std::stod(wave) / 16000.0, r.duration_s, 0.1);
}

// The recording is killed in a process of its own (tests/core/voice/meeting_recorder_child.cpp),
// not in a fork of this one: the cases before this one started PortAudio here, and a fork keeps
// none of the sound server's threads that PortAudio counts on.
TEST(PulseMeeting, KilledRecordingLeavesAReadableFile) {
    REQUIRE_PULSE();
    test::TempDir dir;
    const auto path = dir / "killed.wav";
    ProcessOptions po;
    po.argv = {MEETING_RECORDER_CHILD, path.string()};
    po.env = current_environment();
    po.stderr_mode = OutputMode::inherit;
    auto child = ChildProcess::spawn(po);
    ASSERT_TRUE(child);
    // Once it says so, a second of the take is in the file.
    const auto line = (*child)->read_line(WAIT);
    (*child)->kill();
    const auto ended = (*child)->wait(WAIT);
    ASSERT_EQ(line, "recording") << "the child never said it was recording";
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->term_signal, SIGKILL);
    const std::string wave = python_wave(path);
    ASSERT_FALSE(wave.empty()) << "python3 could not read the file";
    EXPECT_GE(std::stod(wave) / 16000.0, 0.9);
}

}  // namespace
}  // namespace orbelo
