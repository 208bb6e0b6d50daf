#pragma once
// Records a meeting of any length straight to a WAV file, with pause and resume. The audio
// thread only queues raw blocks; one writer thread owns the file and rewrites the header
// sizes after every block, so a crash leaves a readable file up to the last block written.
// A write that fails (a full disk) ends the writing: the file keeps the frames written before,
// its header counts them, and the status and the stop say so.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/voice/audio_recorder.hpp"

namespace orbelo {

struct MeetingStatus {
    bool recording = false;
    bool paused = false;
    double duration_s = 0.0;  // seconds written, rounded to 1 decimal
    bool duration_warning = false;
    std::optional<std::string> problem;  // why the recording no longer writes, in French
};

struct MeetingResult {
    std::optional<std::string> path;  // nothing when no recording was under way, or none was kept
    double duration_s = 0.0;
    // A recording cut short: what was kept and why, in French. With no path, nothing was kept
    // (the file is removed).
    std::optional<std::string> problem;
};

class MeetingRecorder {
public:
    static constexpr int SAMPLE_RATE = AUDIO_SAMPLE_RATE;
    static constexpr int CHANNELS = AUDIO_CHANNELS;
    static constexpr double WARN_DURATION_S = 5400.0;
    static constexpr std::chrono::milliseconds WRITER_JOIN_TIMEOUT{5000};

    explicit MeetingRecorder(AudioOpener opener = portaudio_opener());
    ~MeetingRecorder();  // stops a recording still under way
    MeetingRecorder(const MeetingRecorder&) = delete;
    MeetingRecorder& operator=(const MeetingRecorder&) = delete;

    // False when already recording or the microphone cannot be opened (the file is then
    // removed); an Error, in French, when the file cannot be created (nothing is left behind).
    Result<bool> start(const std::filesystem::path& output_path);
    void pause() { paused_.store(true); }
    void resume() { paused_.store(false); }
    MeetingResult stop();
    MeetingStatus status() const;

private:
    struct Writer;
    void on_block(const std::int16_t* samples, std::size_t count);

    AudioOpener opener_;
    std::mutex lock_;
    std::atomic<bool> recording_{false};
    std::atomic<bool> paused_{false};
    std::unique_ptr<AudioStream> stream_;
    std::shared_ptr<Writer> writer_;
    std::filesystem::path path_;
};

// Stops every meeting still recording (graceful shutdown, restart, signal clean-up), so its
// file is finalised. Safe to call from any exit path; a no-op when none records.
void stop_all_meeting_recorders();

}  // namespace orbelo
