/*
 * Records takes from the microphone through a PortAudio library loaded at run time, and returns
 * each one as WAV data. The driver's thread delivers blocks to on_block(), which sends them to the
 * take, to the buffer kept since a key press or to the health probe, according to atomic flags.
 * start() finds or opens a stream, probes it if due, then begins a numbered take with its timers;
 * the stop functions end it and encode it. stop_lock_ guards the stream and the take's life and is
 * taken before blocks_mutex_, which guards the samples; on_block() takes only the latter. The free
 * functions at the end serve one process-wide recorder.
 */
#include "core/voice/audio_recorder.hpp"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <portaudio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/console.hpp"
#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/shared_library.hpp"
#include "core/config/settings.hpp"

namespace orbelo {

namespace {

auto logger() {
    static auto l = get_logger("audio");
    return l;
}

std::uint32_t get_u32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    // Little-endian, built from the highest byte down: 80 3E 00 00 becomes 0x00003E80 = 16000. The
    // cast to unsigned char stops bytes from 0x80 up from being sign-extended. The caller checks
    // that four bytes are there.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
std::uint16_t get_u16(std::string_view s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// ---- PortAudio ------------------------------------------------------------------------------

// Opened at the first use of the microphone: PortAudio, ALSA, JACK and the libraries under
// them are not loaded with the program. ALSA and JACK answer through PortAudio's handle.
// clang-format off
#define ORBELO_PORTAUDIO_FUNCTIONS(F)                                                          \
    F(Pa_Initialize) F(Pa_GetErrorText) F(Pa_OpenDefaultStream) F(Pa_StartStream)            \
    F(Pa_IsStreamActive) F(Pa_StopStream) F(Pa_CloseStream) F(Pa_GetDeviceCount) F(Pa_GetDeviceInfo)
// clang-format on
// clang-format off
#define ORBELO_SOUND_FUNCTIONS(F) \
    F(snd_lib_error_set_handler) F(snd_strerror) F(jack_set_error_function) F(jack_set_info_function)
// clang-format on

struct PortAudio {
    // The lists are expanded twice, here to declare the members and in loaded_portaudio() to fill
    // them, so a function added to a list gets both.
    ORBELO_PORTAUDIO_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)
    ORBELO_SOUND_FUNCTIONS(ORBELO_LIBRARY_FUNCTION)  // each may be missing
};

// Either api is set, or it is null and failure holds the detail that portaudio_init() reports.
struct LoadedPortAudio {
    const PortAudio* api = nullptr;
    std::string failure;
};

const LoadedPortAudio& loaded_portaudio() {
    // One attempt per process, its failure included: later calls return the same result without
    // trying again.
    static const LoadedPortAudio loaded = [] {
        LoadedPortAudio out;
        void* library = open_shared_library(ORBELO_PORTAUDIO_SONAME, &out.failure);
        if (!library) return out;
        auto* pa = new PortAudio();
        bool ok = true;
#define ORBELO_BIND_PA(fn) ORBELO_BIND_LIBRARY_FUNCTION(library, *pa, ok, fn)
        ORBELO_PORTAUDIO_FUNCTIONS(ORBELO_BIND_PA)
        // ALSA's and JACK's are optional: a missing one leaves its messages on the console.
        bool sound = true;
#define ORBELO_BIND_SOUND(fn) ORBELO_BIND_LIBRARY_FUNCTION(library, *pa, sound, fn)
        ORBELO_SOUND_FUNCTIONS(ORBELO_BIND_SOUND)
#undef ORBELO_BIND_SOUND
#undef ORBELO_BIND_PA
        if (!ok) {
            out.failure = std::string(ORBELO_PORTAUDIO_SONAME) + ": fonction absente";
            delete pa;
            return out;
        }
        // Never freed, so references from pa() stay good until exit.
        out.api = pa;
        return out;
    }();
    return loaded;
}

// Only once portaudio_init() succeeded.
const PortAudio& pa() { return *loaded_portaudio().api; }

// ALSA and JACK print dozens of lines while PortAudio probes the devices (missing cards,
// no JACK server): their messages go to the debug log, the console keeps ours.
void alsa_message(const char* file, int line, const char* function, int err, const char* fmt, ...) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    // Longer messages are cut to 511 characters and a terminator.
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // snd_strerror is one of the optional functions; without it the message goes out with no error
    // text.
    const auto describe = pa().snd_strerror;
    get_logger("alsa")->debug("{}:{} {}: {}{}", file ? file : "?", line, function ? function : "?", text,
                              err && describe ? std::string(" (") + describe(err) + ")" : std::string());
}

void jack_message(const char* text) { get_logger("jack")->debug("{}", text ? text : ""); }

// Each setter is tested because ALSA's and JACK's functions may be missing from the table.
void quiet_sound_libraries(const PortAudio& api) {
    if (api.snd_lib_error_set_handler) api.snd_lib_error_set_handler(alsa_message);
    if (api.jack_set_error_function) api.jack_set_error_function(jack_message);
    if (api.jack_set_info_function) api.jack_set_info_function(jack_message);
}

Status portaudio_init() {
    // Concurrent first callers wait for the one initialization, and all later callers get its
    // result.
    static const PaError err = [] {
        const PortAudio* api = loaded_portaudio().api;
        // Only a filler value: the check on api below returns first, before pa() could dereference
        // a null table to describe it.
        if (!api) return static_cast<PaError>(paNotInitialized);
        // Must come before Pa_Initialize, which is what probes the devices and sets off the
        // messages.
        quiet_sound_libraries(*api);
        return api->Pa_Initialize();  // once for the process; never terminated
    }();
    if (!loaded_portaudio().api) return fail(ErrorKind::unavailable, "Micro indisponible", loaded_portaudio().failure);
    if (err != paNoError) return fail(ErrorKind::unavailable, "Micro indisponible", pa().Pa_GetErrorText(err));
    return {};
}

// Joins the names of the flags that are set: underflow and overflow on the input give "input
// underflow, input overflow". Flags not listed here add nothing.
std::string status_text(PaStreamCallbackFlags flags) {
    std::string out;
    auto add = [&](PaStreamCallbackFlags f, const char* name) {
        if (flags & f) out += (out.empty() ? "" : ", ") + std::string(name);
    };
    add(paInputUnderflow, "input underflow");
    add(paInputOverflow, "input overflow");
    add(paOutputUnderflow, "output underflow");
    add(paOutputOverflow, "output overflow");
    add(paPrimingOutput, "priming output");
    return out;
}

// One capture stream on the default input. PortAudio holds its address as callback data, so the
// object must stay in place while the stream is open; portaudio_opener() keeps it on the heap.
class PortAudioStream final : public AudioStream {
public:
    explicit PortAudioStream(AudioBlockSink sink) : sink_(std::move(sink)) {}
    ~PortAudioStream() override { close(); }

    Status open() {
        if (auto s = portaudio_init(); !s) return s;
        // One direction only: 0 output channels, 16-bit samples, and a block size left to
        // PortAudio, so the sink must accept blocks of varying length.
        PaError err = pa().Pa_OpenDefaultStream(&stream_, AUDIO_CHANNELS, 0, paInt16, AUDIO_SAMPLE_RATE,
                                                paFramesPerBufferUnspecified, &PortAudioStream::callback, this);
        if (err != paNoError) {
            stream_ = nullptr;
            return fail(ErrorKind::unavailable, "Micro indisponible", pa().Pa_GetErrorText(err));
        }
        err = pa().Pa_StartStream(stream_);
        if (err != paNoError) {
            // The stream was opened though it did not start, so it has to be closed here; clearing
            // stream_ keeps the destructor from closing it twice.
            pa().Pa_CloseStream(stream_);
            stream_ = nullptr;
            return fail(ErrorKind::unavailable, "Micro indisponible", pa().Pa_GetErrorText(err));
        }
        return {};
    }
    // Pa_IsStreamActive returns 1, 0 or a negative error code; comparing with 1 makes an error
    // count as inactive.
    bool is_active() override { return stream_ && pa().Pa_IsStreamActive(stream_) == 1; }
    void close() override {
        if (!stream_) return;
        PaStream* s = stream_;
        // Cleared first, so that a second close(), such as the destructor's, does nothing. A
        // failed stop is logged and the close is still tried.
        stream_ = nullptr;
        if (PaError err = pa().Pa_StopStream(s); err != paNoError)
            logger()->warn("arrêt du flux audio: {}", pa().Pa_GetErrorText(err));
        if (PaError err = pa().Pa_CloseStream(s); err != paNoError)
            logger()->warn("fermeture du flux audio: {}", pa().Pa_GetErrorText(err));
    }

private:
    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo* time,
                        PaStreamCallbackFlags flags, void* self) {
        auto* me = static_cast<PortAudioStream*>(self);
        // Runs on PortAudio's thread. The string lives until the sink returns, and the sink gets a
        // pointer into it, so a sink that wants to keep the status must copy it.
        const std::string status = flags ? status_text(flags) : std::string();
        if (input)
            me->sink_(static_cast<const std::int16_t*>(input), frames * AUDIO_CHANNELS,
                      status.empty() ? nullptr : status.c_str(), captured_at(time));
        // The stream keeps running whatever the block held; it ends only through close().
        return paContinue;
    }
    // The driver tells how long ago the block's first sample was heard; a driver that tells
    // nothing sensible (0, or an age past any buffer) leaves the block heard now.
    static std::chrono::steady_clock::time_point captured_at(const PaStreamCallbackTimeInfo* time) {
        const auto now = std::chrono::steady_clock::now();
        if (!time || time->inputBufferAdcTime <= 0) return now;
        const double age = time->currentTime - time->inputBufferAdcTime;
        // Written as a negation so that a NaN age is refused too. With currentTime 10.50 and
        // inputBufferAdcTime 10.48 the age is 0.02 s and the block is dated 20 ms ago; an age of 3
        // s is refused and the block counts as heard now.
        if (!(age > 0 && age < MAX_BLOCK_AGE_S)) return now;
        return now -
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(age));
    }
    static constexpr double MAX_BLOCK_AGE_S = 2.0;
    AudioBlockSink sink_;
    PaStream* stream_ = nullptr;
};

}  // namespace

// ---- WAV ------------------------------------------------------------------------------------

double get_audio_duration(std::string_view wav) {
    // Returns 0 for data that is not a RIFF/WAVE file, for a file without a data chunk, and for
    // one whose data comes before its format.
    if (wav.size() < 12 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return 0.0;
    std::size_t at = 12;
    std::uint32_t rate = 0;
    std::uint16_t block_align = 0;
    while (at + 8 <= wav.size()) {
        const std::string_view id = wav.substr(at, 4);
        const std::uint32_t size = get_u32(wav, at + 4);
        const std::size_t body = at + 8;
        // Within the format chunk, the sample rate is at offset 4 and the bytes per frame at
        // offset 12; a chunk cut short is skipped and leaves both at 0.
        if (id == "fmt " && body + 16 <= wav.size()) {
            rate = get_u32(wav, body + 4);
            block_align = get_u16(wav, body + 12);
        } else if (id == "data") {
            if (rate == 0 || block_align == 0) return 0.0;
            // The declared size may exceed what is there, as when a header was written before the
            // length was known; only the bytes present count. With 32000 bytes, 2 bytes per frame
            // and 16000 Hz, this gives 16000 frames, so 1.0 s.
            const std::size_t avail = std::min<std::size_t>(size, wav.size() - body);
            return static_cast<double>(avail / block_align) / rate;
        }
        // RIFF chunks are padded to an even length: a chunk of 5 bytes is followed by one padding
        // byte, so the next starts 6 bytes after the body.
        at = body + size + (size & 1);
    }
    return 0.0;
}

// Root mean square of the samples scaled to -1..1, so the level lies between 0 (silence) and 1.
// For 16384 and -16384 both squares are 0.25 and the result is 0.5.
double block_rms(const std::int16_t* samples, std::size_t count) {
    if (count == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double v = samples[i] / 32768.0;
        sum += v * v;
    }
    return std::min(1.0, std::sqrt(sum / static_cast<double>(count)));
}

// The opener wraps the PortAudio stream behind the AudioStream interface. When open() fails, the
// half-made stream is destroyed here and only its error goes back.
AudioOpener portaudio_opener() {
    return [](AudioBlockSink sink) -> Result<std::unique_ptr<AudioStream>> {
        auto stream = std::make_unique<PortAudioStream>(std::move(sink));
        if (auto s = stream->open(); !s) return tl::unexpected(s.error());
        return std::unique_ptr<AudioStream>(std::move(stream));
    };
}

// ---- AudioRecorder --------------------------------------------------------------------------

AudioRecorder::AudioRecorder(AudioOpener opener, AudioRecorderLimits limits)
    : opener_(std::move(opener)), limits_(limits) {}

AudioRecorder::~AudioRecorder() { shutdown(); }

// May wait a while: start() and the stop functions hold stop_lock_ through their sleeps and driver
// calls.
bool AudioRecorder::has_stream() const {
    std::lock_guard lock(stop_lock_);
    return stream_ != nullptr;
}

void AudioRecorder::on_block(const std::int16_t* samples, std::size_t count, const char* status,
                             std::chrono::steady_clock::time_point captured) {
    if (status) console_line(std::string("Audio status: ") + status);
    // Read once, so that one block is treated the same way throughout even if the probe ends
    // meanwhile.
    const bool probing = probing_.load(std::memory_order_acquire);
    if (probing || !recording_.load(std::memory_order_acquire)) {
        // Dropped between takes, but for a probe's judging and for what follows a press that
        // may start a take: a probe at the take's start hears the take's first words too.
        if (!probing && !keeping_press_.load(std::memory_order_acquire)) return;
        std::lock_guard lock(blocks_mutex_);
        if (probing) {
            probe_blocks_.insert(probe_blocks_.end(), samples, samples + count);
            // Counted apart from the samples, because probe_healthy() treats "no block came"
            // differently from "the blocks were silent".
            ++probe_block_count_;
        }
        if (keeping_press_.load(std::memory_order_acquire)) {
            // What the block heard before the press stays out, though it arrived after it.
            std::size_t heard_before = 0;
            // The share heard before the press is turned into samples, rounded up and limited to
            // the block. At 16000 Hz mono, a block captured 10 ms before the press loses its first
            // 160 samples; one captured after it loses none.
            if (captured < pressed_)
                heard_before = std::min<std::size_t>(
                    count,
                    static_cast<std::size_t>(std::ceil(std::chrono::duration<double>(pressed_ - captured).count() *
                                                       AUDIO_SAMPLE_RATE * AUDIO_CHANNELS)));
            // The take may have begun meanwhile: the block is its own then.
            auto& into = recording_.load() ? blocks_ : since_press_;
            into.insert(into.end(), samples + heard_before, samples + count);
            if (since_press_.size() > PRESS_KEEP_SAMPLES) {
                // Past the cap, no take followed: keep nothing.
                since_press_.clear();
                keeping_press_.store(false, std::memory_order_release);
            }
        }
        return;
    }
    {
        std::lock_guard lock(blocks_mutex_);
        blocks_.insert(blocks_.end(), samples, samples + count);
    }
    // The loaded pointer keeps the callback alive during the call, even if set_rms_callback()
    // replaces it. It runs on the driver's thread, outside blocks_mutex_, for blocks of a take
    // only; an exception must not escape into PortAudio's C code, hence the catch-all.
    if (auto cb = rms_cb_.load(); cb && *cb) {
        try {
            (*cb)(block_rms(samples, count));
        } catch (...) {
            // Once only: the callback runs for every block, a line each would flood the log.
            static std::atomic<bool> said{false};
            if (!said.exchange(true))
                logger()->warn("[AudioRecorder] niveau du micro non transmis (les échecs suivants sont tus): {}",
                               current_exception_text());
        }
    }
}

// Opens on a separate thread so that a stuck driver costs the caller at most open_timeout. hung
// tells that case apart from an ordinary failure, since only the latter is worth another try.
Result<std::unique_ptr<AudioStream>> AudioRecorder::open_once(bool& hung) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        Result<std::unique_ptr<AudioStream>> result = fail(ErrorKind::internal, "");
    };
    // Shared ownership lets a thread that finishes after the timeout still write its result
    // somewhere valid. A stream that comes this late is destroyed along with the shared state.
    auto shared = std::make_shared<Shared>();
    // The thread works on its own copy of the opener, but the sink it passes calls on_block() on
    // this recorder, which must therefore outlive the stream.
    start_detached("audio_open", [shared, opener = opener_, this] {
        auto r = opener([this](const std::int16_t* s, std::size_t n, const char* st,
                               std::chrono::steady_clock::time_point captured) { on_block(s, n, st, captured); });
        std::lock_guard lock(shared->m);
        shared->result = std::move(r);
        shared->done = true;
        shared->cv.notify_all();
    });
    std::unique_lock lock(shared->m);
    // The predicate covers both a spurious wake-up and a thread that finished before the wait
    // began.
    hung = !shared->cv.wait_for(lock, limits_.open_timeout, [&] { return shared->done; });
    // A hung open's thread is abandoned.
    if (hung) return fail(ErrorKind::unavailable, "Micro indisponible", "pilote audio bloqué");
    return std::move(shared->result);
}

std::unique_ptr<AudioStream> AudioRecorder::open_stream() {
    // open_retries counts the tries after the first one: a value of 2 gives three attempts.
    for (int attempt = 0; attempt <= limits_.open_retries; ++attempt) {
        bool hung = false;
        auto opened = open_once(hung);
        if (hung) {
            logger()->error(
                "[AudioRecorder] ouverture du micro bloquée (pilote audio) — "
                "redémarrez l'application");
            // No retry after a hang: each further try could leave one more blocked thread behind.
            return nullptr;
        }
        if (opened) return std::move(*opened);
        if (attempt < limits_.open_retries) {
            logger()->warn("[AudioRecorder] ouverture du micro échouée (essai {}/{}): {} — nouvel essai", attempt + 1,
                           limits_.open_retries + 1, opened.error().detail);
            std::this_thread::sleep_for(limits_.open_retry_delay);
        } else {
            logger()->error("[AudioRecorder] ouverture du micro impossible: {}", opened.error().detail);
        }
    }
    return nullptr;
}

// Opens the microphone before the first take, without holding stop_lock_ during the slow part.
// opening_ marks that work is under way: a second call returns at once, and start() waits for the
// end instead of opening a second stream. It makes a single attempt, without retries.
bool AudioRecorder::open_ahead() {
    std::uint64_t shutdowns = 0;
    {
        std::lock_guard lock(stop_lock_);
        if (stream_ || opening_) return stream_ != nullptr;
        opening_ = true;
        // Noted so that a shutdown() occurring during the open can be noticed afterwards.
        shutdowns = shutdowns_;
    }
    bool hung = false;
    auto opened = open_once(hung);
    std::shared_ptr<AudioStream> unused;
    bool kept = false;
    {
        std::lock_guard lock(stop_lock_);
        opening_ = false;
        // The new stream is kept only if no other took its place and no shutdown() came in
        // between; otherwise it is closed below, outside the lock.
        if (opened && !stream_ && shutdowns == shutdowns_) {
            stream_ = std::move(*opened);
            kept = true;
        } else if (opened) {
            unused = std::move(*opened);
        }
    }
    // Wakes a start() waiting for opening_ to become false, after success and failure alike.
    opened_.notify_all();
    close_stream(std::move(unused));
    // No microphone yet is no failure: the first take tries again, and says so if it cannot.
    if (!opened) logger()->info("[AudioRecorder] micro pas encore ouvert: {}", opened.error().detail);
    return kept;
}

// Closes on another thread and waits at most close_timeout. That thread holds its own reference to
// the stream and to the event, so both survive when the caller gives up waiting. A null stream
// returns at once.
void AudioRecorder::close_stream(std::shared_ptr<AudioStream> owned) {
    if (!owned) return;
    auto done = std::make_shared<Event>();
    start_detached("audio_close", [owned, done] {
        try {
            owned->close();
        } catch (const std::exception& e) {
            logger()->warn("[AudioRecorder] fermeture du flux: {}", e.what());
        }
        done->set();
    });
    if (!done->wait_for(limits_.close_timeout))
        logger()->warn("[AudioRecorder] fermeture du flux bloquée — abandonnée");
}

// Listens for probe_duration and tells whether the stream delivers sound. start() calls it with
// stop_lock_ held, which does not hinder on_block().
bool AudioRecorder::probe_healthy() {
    {
        std::lock_guard lock(blocks_mutex_);
        // Also discards what a block still in progress may have added after the previous probe
        // ended.
        probe_blocks_.clear();
        probe_block_count_ = 0;
    }
    probing_.store(true, std::memory_order_release);
    std::this_thread::sleep_for(limits_.probe_duration);
    probing_.store(false, std::memory_order_release);
    std::lock_guard lock(blocks_mutex_);
    // Without a single block there is nothing to judge, and the stream gets the benefit of the
    // doubt.
    if (probe_block_count_ == 0) return true;
    int peak = 0;
    // Widened to int before taking the absolute value, as 32768, the magnitude of the lowest
    // sample, does not fit in 16 bits.
    for (std::int16_t s : probe_blocks_) peak = std::max(peak, std::abs(static_cast<int>(s)));
    probe_blocks_.clear();
    return peak >= limits_.silence_threshold;
}

bool AudioRecorder::start(std::optional<int> max_seconds) {
    const int max_s = max_seconds.value_or(max_recording_seconds());
    std::unique_lock lock(stop_lock_);
    // An open_ahead() under way is allowed to finish, and its stream is then used.
    opened_.wait(lock, [this] { return !opening_; });

    std::shared_ptr<AudioStream> stale;
    std::string reason;
    // A stream is replaced when an earlier silence marked it suspicious, or when it no longer
    // runs, as can happen after the system slept.
    if (stream_ && (suspicious_.load() || !stream_->is_active())) {
        reason = suspicious_.load() ? "silencieux fantôme" : "veille OS?";
        stale = std::move(stream_);
        suspicious_.store(false);
    }
    if (stale) {
        // The close may take up to close_timeout, so the lock is released for it. Others can act
        // meanwhile, an open_ahead() included, which is why opening_ is awaited again and stream_
        // is tested again further down.
        lock.unlock();
        logger()->warn("[AudioRecorder] Stream inactif ({}) — recréation", reason);
        close_stream(std::move(stale));
        lock.lock();
        opened_.wait(lock, [this] { return !opening_; });
    }

    // Timers of a take that was never stopped: cancelled now, so that they do not fire during the
    // new one.
    std::unique_ptr<OneShotTimer> old_timeout = std::move(timeout_timer_);
    std::unique_ptr<OneShotTimer> old_warning = std::move(warning_timer_);
    if (old_timeout) old_timeout->cancel();
    if (old_warning) old_warning->cancel();
    {
        std::lock_guard b(blocks_mutex_);
        // Besides an unfinished take, this drops a block that passed on_block()'s recording check
        // but got the lock only after the last stop had emptied the buffer.
        blocks_.clear();
        // What a replaced stream heard is not the take's: it opens with what its own stream heard.
        if (stale) since_press_.clear();
    }
    if (!stream_) {
        auto s = open_stream();
        if (!s) return false;
        stream_ = std::move(s);
    }
    const auto now = std::chrono::steady_clock::now();
    // The first take is probed, then only one that begins more than probe_after_idle after the
    // previous one began, so takes in quick succession avoid the delay.
    const bool probe_due = limits_.probe_on_start && (!last_start_ || now - *last_start_ > limits_.probe_after_idle);
    if (probe_due && !probe_healthy()) {
        logger()->warn("[AudioRecorder] Pre-flight probe : stream silencieux — recréation");
        auto old = std::move(stream_);
        close_stream(std::move(old));
        {
            std::lock_guard b(blocks_mutex_);
            // What was kept since the press came from the silent stream just closed.
            since_press_.clear();
        }
        auto s = open_stream();
        if (!s) return false;
        stream_ = std::move(s);
        if (!probe_healthy()) {
            logger()->warn("[AudioRecorder] Probe toujours silencieux après recréation — flag suspicious");
            // The take goes ahead all the same; the mark makes the next start() replace the
            // stream.
            suspicious_.store(true);
        }
    }
    // Numbered once a stream is there, so a start that fails uses up no number. The number lets a
    // late timeout name the take it was meant for.
    const TakeId take = ++take_;
    {
        // The take opens with what its stream heard since the press, the probe's blocks included.
        std::lock_guard b(blocks_mutex_);
        // blocks_ was emptied above, so the swap gives the take what was kept since the press.
        // Without a marked press it begins empty.
        if (keeping_press_.load()) blocks_.swap(since_press_);
        since_press_.clear();
        keeping_press_.store(false, std::memory_order_release);
        // Set under blocks_mutex_, together with the swap, so that later blocks are appended after
        // the ones kept.
        recording_.store(true, std::memory_order_release);
    }
    last_start_ = std::chrono::steady_clock::now();

    Callback warning_cb;
    TakeCallback timeout_cb;
    {
        std::lock_guard c(callbacks_mutex_);
        // The timers get copies: a callback replaced during the take counts from the next start
        // on.
        warning_cb = warning_cb_;
        timeout_cb = timeout_cb_;
    }
    // With a maximum of 120 s and warning_before_s at 15, the warning comes at 105 s. With a
    // maximum of 10 s the result is -5, and no warning is set.
    const int warn_at = max_s - limits_.warning_before_s;
    if (warn_at > 0 && warning_cb) {
        warning_timer_ = std::make_unique<OneShotTimer>("audio_warning", std::chrono::seconds(warn_at), [warning_cb] {
            console_line("⚠️ WARNING - 15s restantes");
            warning_cb();
        });
    }
    // The take's own maximum is named (not the module-wide one, which a capped take overrides).
    timeout_timer_ =
        std::make_unique<OneShotTimer>("audio_timeout", std::chrono::seconds(max_s), [timeout_cb, max_s, take] {
            console_line("⏰ TIMEOUT - Enregistrement > " + std::to_string(max_s) + "s");
            // Passing the take's number lets the handler call stop_take(), which leaves a newer
            // take alone.
            if (timeout_cb) timeout_cb(take);
        });
    lock.unlock();  // the old timers are joined outside the lock
    return true;
}

// Notes the moment of a key press that may lead to a take and starts keeping what is heard from
// then on. During a take it does nothing; a second press before the take discards what the first
// had kept.
void AudioRecorder::mark_press() {
    std::lock_guard lock(blocks_mutex_);
    if (recording_.load()) return;
    since_press_.clear();
    // Written under blocks_mutex_, where on_block() compares it with the time of each block.
    pressed_ = std::chrono::steady_clock::now();
    keeping_press_.store(true, std::memory_order_release);
}

std::string AudioRecorder::stop() { return stop_locked_take(std::nullopt); }

// Returns an empty string, and changes nothing, when the given take is not the one under way.
std::string AudioRecorder::stop_take(TakeId take) { return stop_locked_take(take); }

AudioRecorder::TakeId AudioRecorder::current_take() const {
    std::lock_guard lock(stop_lock_);
    // 0 stands for "no take under way".
    return recording_.load() ? take_ : 0;
}

std::string AudioRecorder::stop_locked_take(std::optional<TakeId> only) {
    std::vector<std::int16_t> take;
    // Declared outside the locked block, so the timers are destroyed after stop_lock_ is released.
    std::unique_ptr<OneShotTimer> t1, t2;
    {
        std::lock_guard lock(stop_lock_);
        // A late stop of an earlier take leaves the one under way alone.
        if (only && (!recording_.load() || take_ != *only)) return {};
        // recording_ is still on during this pause, so the last words, still on their way through
        // the driver, reach the take. The lock stays held, and a start() made meanwhile waits.
        if (recording_.load()) std::this_thread::sleep_for(limits_.tail_capture);
        t1 = std::move(timeout_timer_);
        t2 = std::move(warning_timer_);
        if (t1) t1->cancel();
        if (t2) t2->cancel();
        recording_.store(false, std::memory_order_release);
        std::lock_guard b(blocks_mutex_);
        take.swap(blocks_);
    }
    // Nothing recorded gives an empty string, not a WAV file without samples.
    if (take.empty()) return {};
    try {
        const double seconds = static_cast<double>(take.size()) / AUDIO_SAMPLE_RATE;
        int peak = 0;
        for (std::int16_t s : take) peak = std::max(peak, std::abs(static_cast<int>(s)));
        // Short takes are not judged, as they may well hold no speech. The exchange comes last, so
        // only a take found silent sets the mark, and the callback runs once until start() clears
        // it. The silent take is still returned.
        if (seconds >= limits_.min_duration_for_check_s && peak < limits_.silence_threshold &&
            !suspicious_.exchange(true)) {
            logger()->warn("[AudioRecorder] WAV silencieux post-stop — stream marqué suspect");
            Callback cb;
            {
                std::lock_guard c(callbacks_mutex_);
                cb = silence_cb_;
            }
            // On its own thread, so the callback does not delay the return of the take.
            if (cb) start_detached("audio_silence_cb", cb);
        }
    } catch (...) {
        logger()->warn("[AudioRecorder] contrôle du silence post-stop sauté: {}", current_exception_text());
    }
    // Adds 50 ms of silence at the end: 800 zero samples at 16000 Hz.
    take.resize(take.size() + static_cast<std::size_t>(AUDIO_SAMPLE_RATE * 0.05), 0);
    return encode_wav(take, AUDIO_SAMPLE_RATE, AUDIO_CHANNELS);
}

// Ends the take and closes the stream, outside the lock because closing can block. Samples already
// recorded stay in the buffer, where stop() can still fetch them. A later start() opens a new
// stream.
void AudioRecorder::shutdown() {
    std::shared_ptr<AudioStream> s;
    std::unique_ptr<OneShotTimer> t1, t2;
    {
        std::lock_guard lock(stop_lock_);
        recording_.store(false);
        // Tells an open_ahead() still at work that its stream is no longer wanted.
        ++shutdowns_;
        t1 = std::move(timeout_timer_);
        t2 = std::move(warning_timer_);
        if (t1) t1->cancel();
        if (t2) t2->cancel();
        s = std::move(stream_);
    }
    close_stream(std::move(s));
}

void AudioRecorder::set_timeout_callback(std::function<void()> callback) {
    // Passed on as null: wrapped in the lambda below, an empty function would look set and throw
    // when the timer called it.
    if (!callback) return set_take_timeout_callback(nullptr);
    set_take_timeout_callback([callback = std::move(callback)](TakeId) { callback(); });
}
void AudioRecorder::set_take_timeout_callback(std::function<void(TakeId)> callback) {
    std::lock_guard c(callbacks_mutex_);
    timeout_cb_ = std::move(callback);
}
void AudioRecorder::set_warning_callback(std::function<void()> callback) {
    std::lock_guard c(callbacks_mutex_);
    warning_cb_ = std::move(callback);
}
// Looked up when a silent take is found, so a change counts even for the take under way.
void AudioRecorder::set_silence_callback(std::function<void()> callback) {
    std::lock_guard c(callbacks_mutex_);
    silence_cb_ = std::move(callback);
}
void AudioRecorder::set_rms_callback(std::function<void(double)> callback) {
    // Stored as one shared object that is swapped atomically, because the audio thread reads it
    // for each block of a take without a mutex.
    if (callback)
        rms_cb_.store(std::make_shared<const RmsCallback>(std::move(callback)));
    else
        rms_cb_.store(nullptr);
}

// ---- facade ---------------------------------------------------------------------------------

namespace {
// The default maximum length, read from the settings on first use, when the listener that follows
// later changes is also registered. A value of 0 or less, or settings that cannot be read, give
// DEFAULT_MAX_RECORDING_SECONDS.
std::atomic<int>& max_seconds_value() {
    static std::atomic<int> value = [] {
        try {
            get_settings_manager().set_audio_listener([](int s) { update_timeouts(s); });
            const int v = get_audio_settings().max_recording_seconds;
            return v > 0 ? v : DEFAULT_MAX_RECORDING_SECONDS;
        } catch (...) {
            logger()->warn("[AudioRecorder] réglages audio illisibles, durée maximale de {} s: {}",
                           DEFAULT_MAX_RECORDING_SECONDS, current_exception_text());
            return DEFAULT_MAX_RECORDING_SECONDS;
        }
    }();
    return value;
}
}  // namespace

int max_recording_seconds() { return max_seconds_value().load(); }

// Without a value nothing changes. The new maximum counts from the next start() on, since a take
// under way already has its timers.
void update_timeouts(std::optional<int> max_seconds) {
    if (!max_seconds) return;
    max_seconds_value().store(*max_seconds);
    console_line("Audio: max_recording_seconds = " + std::to_string(*max_seconds) + "s");
}

AudioRecorder& get_audio_recorder() {
    // Never deleted, because detached threads and the driver's callback may still use it while the
    // process exits.
    static AudioRecorder* recorder = new AudioRecorder();  // lives to the end of the process
    return *recorder;
}
bool start_recording(std::optional<int> max_seconds) { return get_audio_recorder().start(max_seconds); }
std::string stop_recording() { return get_audio_recorder().stop(); }
bool is_recording() { return get_audio_recorder().is_recording(); }
void set_timeout_callback(std::function<void()> cb) { get_audio_recorder().set_timeout_callback(std::move(cb)); }
void set_take_timeout_callback(std::function<void(AudioRecorder::TakeId)> cb) {
    get_audio_recorder().set_take_timeout_callback(std::move(cb));
}
void set_warning_callback(std::function<void()> cb) { get_audio_recorder().set_warning_callback(std::move(cb)); }
void set_rms_callback(std::function<void(double)> cb) { get_audio_recorder().set_rms_callback(std::move(cb)); }
void set_silence_callback(std::function<void()> cb) { get_audio_recorder().set_silence_callback(std::move(cb)); }
void shutdown_audio() { get_audio_recorder().shutdown(); }

Result<int> count_input_devices() {
    if (auto ok = portaudio_init(); !ok) return tl::unexpected(ok.error());
    const PaDeviceIndex n = pa().Pa_GetDeviceCount();
    // A negative count is a PortAudio error code, which is why it can be given to Pa_GetErrorText.
    if (n < 0) return fail(ErrorKind::unavailable, pa().Pa_GetErrorText(n));
    int inputs = 0;
    // Output-only devices report 0 input channels and are left out. PortAudio builds its device
    // list when initialized, so a microphone plugged in later is not counted.
    for (PaDeviceIndex i = 0; i < n; ++i)
        if (const PaDeviceInfo* info = pa().Pa_GetDeviceInfo(i); info && info->maxInputChannels > 0) ++inputs;
    return inputs;
}

}  // namespace orbelo
