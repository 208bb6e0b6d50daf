#pragma once
// The callbacks that control the voice pipeline as a whole: the gate every hotkey passes
// (sign-in, pause, global debounce), Escape, pause and resume, the recorder's warning and
// time-out, the history paste and the repeat of the last action; and the tracked worker
// threads of the voice modes, which a graceful shutdown waits for.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/lifecycle.hpp"
#include "core/session/history.hpp"
#include "core/voice/audio_recorder.hpp"
#include "handlers/voice_modes.hpp"

namespace orbelo {

// Shortest time between two accepted hotkeys, across all keys.
inline constexpr double DEBOUNCE_MS = 500;
// Shortest take that a recording time-out still processes, in seconds.
inline constexpr double MIN_AUDIO_DURATION = 0.5;

// History mode -> prompt id for the repeat action ("ghostwriter" has its own prompt pair).
const std::map<std::string, std::string>& repeat_prompt_map();

// ---- tracked worker threads -----------------------------------------------------------------

class TrackedThreads {
public:
    // Starts `work` on a new detached thread named `name`, kept in the list until it has
    // ended and a clean-up drops it. No limit on their number.
    void start(std::function<void()> work, std::string name);
    // Drops the ended threads; prints the counts when that changed anything.
    void cleanup_finished();
    std::vector<TrackedThread> snapshot() const;
    // The list as graceful_shutdown reads it (copied under the lock there).
    ThreadTracking tracking();

private:
    std::size_t cleanup_locked();
    mutable std::mutex mutex_;
    std::vector<TrackedThread> threads_;
};

// The process-wide list the built-in voice modes start their workers on.
TrackedThreads& get_tracked_threads();
// start_tracked_thread fits ThreadFunc (set_thread_func of the voice modes).
void start_tracked_thread(std::function<void()> work, std::string name);

// ---- the hotkey gate and the control callbacks ----------------------------------------------

// A gated callback: true when the call passed the gates and the callback ran, false when the
// gate dropped it (signed out, paused, debounce).
using GatedCallback = std::function<bool()>;

struct HotkeyControlServices {
    VoiceServices voice;                               // state, recorder, output, history, LLM
    std::function<double()> clock_ms;                  // monotonic milliseconds
    std::function<std::string()> history_output_mode;  // system_hotkeys.history_output_mode
    TranscriptionHandler* transcription = nullptr;     // get_transcription_handler()
    TrackedThreads* threads = nullptr;                 // get_tracked_threads()
};

class HotkeyControl {
public:
    explicit HotkeyControl(HotkeyControlServices services = {});
    HotkeyControl(const HotkeyControl&) = delete;
    HotkeyControl& operator=(const HotkeyControl&) = delete;

    // The gates of one call, in order: sign-in (notifies "Connexion requise"), pause (silent),
    // global debounce (tested and recorded in one step). `bypass_pause` skips all three.
    bool pass_gates(const std::string& name, bool bypass_pause = false);
    GatedCallback gated(std::function<void()> callback, std::string name, bool bypass_pause = false);
    std::function<void()> debounced(std::function<void()> callback, std::string name, bool bypass_pause = false);

    void on_escape();
    void on_pause_resume();
    void on_audio_warning();
    // `take`: the take whose cap fired (nothing: whatever records).
    void on_audio_timeout(std::optional<AudioRecorder::TakeId> take = std::nullopt);
    void on_history(int index);
    void on_repeat_last();

private:
    SessionState& state() const { return services_.voice.session(); }
    TranscriptionHandler& transcription() const;
    TrackedThreads& threads() const;
    // Stops the recorder when it runs; errors ignored. Returns the take (empty when none).
    std::string stop_recorder_quietly();
    void force_idle();
    void repeat_with_llm(const HistoryEntry& entry, StateToken token);

    HotkeyControlServices services_;
};

// The process-wide control on the process-wide services.
HotkeyControl& get_hotkey_control();

// The wrappers registration binds: `debounced` for the listener, `debounced_gated` where the
// caller must know whether the call went through.
std::function<void()> debounced(std::function<void()> callback, std::string name, bool bypass_pause = false);
GatedCallback debounced_gated(std::function<void()> callback, std::string name, bool bypass_pause = false);

void on_escape_hotkey();
// Pause notice: "Hotkeys désactivés (reprise depuis l'interface web)".
void on_pause_resume_hotkey();
void on_audio_warning();
void on_audio_timeout(std::optional<AudioRecorder::TakeId> take = std::nullopt);
void on_history_hotkey(int index);
void on_repeat_last_hotkey();

}  // namespace orbelo
