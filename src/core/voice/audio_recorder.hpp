#pragma once
// Microphone capture at 16 kHz, mono, signed 16-bit: AudioRecorder keeps dictations in memory
// on one input stream kept open for the life of the process; MeetingRecorder writes meetings
// of any length to a WAV file on disk. Both open their stream through an AudioOpener, the
// PortAudio one by default.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/threads.hpp"

namespace orbelo {

inline constexpr int AUDIO_SAMPLE_RATE = 16000;
inline constexpr int AUDIO_CHANNELS = 1;
inline constexpr int AUDIO_SAMPLE_WIDTH = 2;

// ---- WAV ------------------------------------------------------------------------------------

// Recordings are written with wav_header and encode_wav (base/encoding.hpp) at these figures.
// Frames divided by the frame rate of the header; 0.0 for empty or unreadable data.
double get_audio_duration(std::string_view wav_bytes);
// Root mean square of the samples scaled to -1..1 (0.0 for no samples).
double block_rms(const std::int16_t* samples, std::size_t count);

// ---- input streams --------------------------------------------------------------------------

// Receives every block on the driver's audio thread; must not block. `status` is the
// driver's status text for the block (null when all is well); `captured` is when its first
// sample was heard (a block can reach the sink well after that on a busy machine).
using AudioBlockSink = std::function<void(const std::int16_t* samples, std::size_t count, const char* status,
                                          std::chrono::steady_clock::time_point captured)>;

class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual bool is_active() = 0;
    // Stops and closes; may block inside the driver (callers bound it).
    virtual void close() = 0;
};

// Opens and starts an input stream delivering to the sink.
using AudioOpener = std::function<Result<std::unique_ptr<AudioStream>>(AudioBlockSink)>;
AudioOpener portaudio_opener();

// ---- dictation recorder ---------------------------------------------------------------------

struct AudioRecorderLimits {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    std::chrono::milliseconds open_timeout{30000};  // sanitized builds open the driver slowly
#else
    std::chrono::milliseconds open_timeout{5000};
#endif
    std::chrono::milliseconds close_timeout{5000};
    int open_retries = 2;
    std::chrono::milliseconds open_retry_delay{600};
    int silence_threshold = 3;
    double min_duration_for_check_s = 0.5;
    std::chrono::milliseconds probe_duration{200};
    std::chrono::seconds probe_after_idle{300};
    std::chrono::milliseconds tail_capture{50};
    bool probe_on_start = true;
    int warning_before_s = 15;
};

class AudioRecorder {
public:
    explicit AudioRecorder(AudioOpener opener = portaudio_opener(), AudioRecorderLimits limits = {});
    ~AudioRecorder();
    AudioRecorder(const AudioRecorder&) = delete;
    AudioRecorder& operator=(const AudioRecorder&) = delete;

    // Each take has its own id, never 0.
    using TakeId = std::uint64_t;

    // Opens the kept stream now, ahead of the first take, so that the first take hears what
    // follows its press as later ones do (blocks stay dropped between takes). One attempt,
    // bounded by the open time-out; a failure is only logged and leaves the first start() to
    // open as usual. True when a stream is open on return; does nothing when one is already
    // open or opening.
    bool open_ahead();
    // max_seconds caps this take, else max_recording_seconds(); false when the microphone
    // cannot be opened. Waits for an open_ahead() under way rather than opening a second stream.
    bool start(std::optional<int> max_seconds = {});
    // A key press that may start a take: from now on what an already open stream hears is
    // kept (up to PRESS_KEEP), and the take that start() begins opens with it, so the first
    // word said with the press is not lost to the pause before start(). Nothing heard before
    // the press is kept, not even in a block that reaches the recorder after it, and no stream
    // is opened for it.
    void mark_press();
    // 5 s at 16 kHz: the start of a first take on a busy machine (its capsule and notices
    // starting) stays well within it.
    static constexpr std::size_t PRESS_KEEP_SAMPLES = 5 * AUDIO_SAMPLE_RATE;
    // The take as WAV bytes (with 0.05 s of zero tail); empty when nothing was recorded or the
    // take was already stopped.
    std::string stop();
    // stop() of that take only: empty, and nothing stopped, once another take has begun.
    std::string stop_take(TakeId take);
    bool is_recording() const { return recording_.load(); }
    // The take under way, 0 when none.
    TakeId current_take() const;
    void shutdown();

    void set_timeout_callback(std::function<void()> callback);
    // The same, told which take reached its cap.
    void set_take_timeout_callback(std::function<void(TakeId)> callback);
    void set_warning_callback(std::function<void()> callback);
    // Called on the audio thread with each block's level: must return at once.
    void set_rms_callback(std::function<void(double)> callback);
    void set_silence_callback(std::function<void()> callback);

    bool stream_suspicious() const { return suspicious_.load(); }
    bool has_stream() const;

private:
    using Callback = std::function<void()>;
    using TakeCallback = std::function<void(TakeId)>;
    std::string stop_locked_take(std::optional<TakeId> only);
    using RmsCallback = std::function<void(double)>;

    void on_block(const std::int16_t* samples, std::size_t count, const char* status,
                  std::chrono::steady_clock::time_point captured);
    // One attempt bounded by the open time-out; `hung` tells a driver that never answered.
    Result<std::unique_ptr<AudioStream>> open_once(bool& hung);
    std::unique_ptr<AudioStream> open_stream();
    void close_stream(std::shared_ptr<AudioStream> stream);
    // 0.2 s of blocks: false only when blocks came and all were below the threshold.
    bool probe_healthy();

    AudioOpener opener_;
    AudioRecorderLimits limits_;
    mutable std::mutex stop_lock_;  // serialises start, stop and shutdown
    std::mutex blocks_mutex_;       // the audio thread's hand-over
    std::vector<std::int16_t> blocks_;
    // Since the last mark_press(), until start() takes it or the cap drops its start.
    std::vector<std::int16_t> since_press_;
    std::atomic<bool> keeping_press_{false};
    std::chrono::steady_clock::time_point pressed_;  // under blocks_mutex_
    std::vector<std::int16_t> probe_blocks_;
    std::size_t probe_block_count_ = 0;
    std::shared_ptr<AudioStream> stream_;
    bool opening_ = false;            // an open_ahead() under way; under stop_lock_
    std::uint64_t shutdowns_ = 0;     // an open_ahead() that a shutdown overtook keeps nothing
    std::condition_variable opened_;  // with stop_lock_: the open_ahead() under way ended
    std::atomic<bool> recording_{false};
    std::atomic<bool> probing_{false};
    std::atomic<bool> suspicious_{false};
    std::optional<std::chrono::steady_clock::time_point> last_start_;
    std::unique_ptr<OneShotTimer> timeout_timer_;
    std::unique_ptr<OneShotTimer> warning_timer_;
    std::mutex callbacks_mutex_;
    Callback warning_cb_, silence_cb_;
    TakeCallback timeout_cb_;
    TakeId take_ = 0;  // under stop_lock_
    std::atomic<std::shared_ptr<const RmsCallback>> rms_cb_;
};

// ---- module facade over the one process-wide recorder ---------------------------------------

inline constexpr int DEFAULT_MAX_RECORDING_SECONDS = 300;
// The cap of one dictation: the audio settings' max_recording_seconds at first use (300 when
// they cannot be read), then whatever update_timeouts set.
int max_recording_seconds();
// Sets the cap when given and prints "Audio: max_recording_seconds = {s}s".
void update_timeouts(std::optional<int> max_seconds);

AudioRecorder& get_audio_recorder();
bool start_recording(std::optional<int> max_seconds = {});
std::string stop_recording();
bool is_recording();
void set_timeout_callback(std::function<void()> callback);
void set_take_timeout_callback(std::function<void(AudioRecorder::TakeId)> callback);
void set_warning_callback(std::function<void()> callback);
void set_rms_callback(std::function<void(double)> callback);
void set_silence_callback(std::function<void()> callback);
void shutdown_audio();
// Audio devices with at least one input channel; an error when the list cannot be read.
Result<int> count_input_devices();

}  // namespace orbelo
