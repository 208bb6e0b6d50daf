/*
 * Turns key presses and the recorder's time alarms into changes of the session state. A gated
 * press must pass the sign-in, pause and debounce tests before its callback runs; the control
 * actions then stop the recorder, reset the state, paste from the history or start work. Work that
 * follows a recording, or repeats an entry through the model, first takes the processing slot and
 * keeps its token, so that giving the slot back late cannot free one that newer work holds. Worker
 * threads are listed with an event that tells when they ended. The free functions at the end
 * forward to one process-wide control.
 */
#include "app/hotkey_callbacks.hpp"

#include <cmath>
#include <exception>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/singleton.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "core/backend/account_services.hpp"
#include "core/voice/audio_recorder.hpp"
#include "core/voice/output.hpp"
#include "core/llm/prompts.hpp"
#include "core/config/settings.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("hotkeys"); }

std::string flag(bool value) { return value ? "True" : "False"; }

// Sets the thread's finished event however its work ends.
struct FinishedOnExit {
    // Shared with the entry in the tracked list, so the event stays valid whichever of the two
    // goes first.
    std::shared_ptr<Event> finished;
    ~FinishedOnExit() { finished->set(); }
};

}  // namespace

// From the mode of a history entry to the name of the prompt that remakes it: "email" is run again
// with "email_pro". A mode missing here is pasted as it was, except "ghostwriter", whose prompt
// also needs the saved context and is built apart.
const std::map<std::string, std::string>& repeat_prompt_map() {
    static const std::map<std::string, std::string> map = {
        {"transcription_correct", "correction_dictee"},
        {"traduction", "traduction_en"},
        {"correction", "correction_orthographe"},
        {"email", "email_pro"},
    };
    return map;
}

// ---- tracked worker threads -----------------------------------------------------------------

std::size_t TrackedThreads::cleanup_locked() {
    // The caller holds `mutex_`. An entry without an event is dropped like a finished one, since
    // nothing could ever mark it as ended. With five entries of which two are done, the console
    // shows 5 → 3 and 3 is returned.
    const std::size_t before = threads_.size();
    std::erase_if(threads_, [](const TrackedThread& t) { return !t.finished || t.finished->is_set(); });
    const std::size_t after = threads_.size();
    if (after != before)
        console_line("🧹 Cleanup threads: " + std::to_string(before) + " → " + std::to_string(after));
    return after;
}

// The entry is listed before the thread starts, so a snapshot cannot miss a thread that is already
// working.
void TrackedThreads::start(std::function<void()> work, std::string name) {
    auto finished = std::make_shared<Event>();
    {
        std::lock_guard lock(mutex_);
        // Pruning at each start keeps the list from growing with every press, without a timer of
        // its own.
        cleanup_locked();
        threads_.push_back(TrackedThread{name, finished});
    }
    try {
        start_detached(name, [work = std::move(work), finished] {
            FinishedOnExit guard{finished};
            work();
        });
    } catch (...) {
        // No thread exists to set the event, so it is set here; otherwise the entry would count as
        // running for good.
        finished->set();
        throw;
    }
}

void TrackedThreads::cleanup_finished() {
    std::lock_guard lock(mutex_);
    cleanup_locked();
}

// The copy is taken under the lock, but its events are shared with the threads, so `is_set` on a
// copied entry still tells the present state.
std::vector<TrackedThread> TrackedThreads::snapshot() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

// Hands out pointers into this object: they are valid only as long as it lives, and the list must
// be read under the mutex. The cleanup function takes that mutex itself, so call it without
// holding the lock.
ThreadTracking TrackedThreads::tracking() {
    return ThreadTracking{&mutex_, &threads_, [this] { cleanup_finished(); }};
}

TrackedThreads& get_tracked_threads() { return instance<TrackedThreads>(); }

void start_tracked_thread(std::function<void()> work, std::string name) {
    get_tracked_threads().start(std::move(work), std::move(name));
}

// ---- the gate -------------------------------------------------------------------------------

HotkeyControl::HotkeyControl(HotkeyControlServices services) : services_(std::move(services)) {}

// An injected handler wins; the process-wide one is looked up only when none was given.
TranscriptionHandler& HotkeyControl::transcription() const {
    return services_.transcription ? *services_.transcription : get_transcription_handler();
}

TrackedThreads& HotkeyControl::threads() const {
    return services_.threads ? *services_.threads : get_tracked_threads();
}

// The tests run from sign-in to pause to debounce, and the first refusal ends them. The debounce
// is last so that a press refused for another reason never reaches `try_accept_hotkey`.
// `bypass_pause` skips all three tests, not just the pause, and leaves only the console line.
bool HotkeyControl::pass_gates(const std::string& name, bool bypass_pause) {
    SessionState& st = state();
    console_line("[DEBOUNCE] " + name + " (recording=" + flag(st.is_recording()) +
                 ", processing=" + flag(st.processing()) + ")");
    if (bypass_pause) return true;
    if (!require_auth_or_open_login(
            [](const std::string& title, const std::string& message) { notify(title, message); })) {
        console_line("[DEBOUNCE] BLOQUÉ: non authentifié");
        return false;
    }
    if (st.is_paused()) {
        console_line("⏸️  Ignoré (en pause)");
        return false;
    }
    // A monotonic clock by default, so a change of the system time cannot stretch or cut the
    // debounce interval.
    const double now = services_.clock_ms ? services_.clock_ms() : monotonic_ms();
    double elapsed = 0;
    if (!st.try_accept_hotkey(now, DEBOUNCE_MS, &elapsed)) {
        console_line("⚠️  Ignoré (debounce, " + std::to_string(std::lround(elapsed)) + "ms)");
        return false;
    }
    return true;
}

// The result tells whether the callback ran, not whether it succeeded. The returned function keeps
// `this`, so the control must outlive every key bound to it.
GatedCallback HotkeyControl::gated(std::function<void()> callback, std::string name, bool bypass_pause) {
    return [this, callback = std::move(callback), name = std::move(name), bypass_pause] {
        if (!pass_gates(name, bypass_pause)) return false;
        callback();
        return true;
    };
}

// Same gate, with the answer dropped for places that take a plain `void()` callback.
std::function<void()> HotkeyControl::debounced(std::function<void()> callback, std::string name, bool bypass_pause) {
    GatedCallback inner = gated(std::move(callback), std::move(name), bypass_pause);
    return [inner = std::move(inner)] { inner(); };
}

// ---- control callbacks ----------------------------------------------------------------------

std::string HotkeyControl::stop_recorder_quietly() {
    // Gives the audio of the stopped take, or an empty string when nothing was recording or the
    // stop threw. Exceptions end here so that callers always get to the state reset that follows.
    AudioRecorder& recorder = services_.voice.audio();
    try {
        if (recorder.is_recording()) return recorder.stop();
    } catch (const std::exception& e) {
        logger()->warn("arrêt du micro: {}", e.what());
    } catch (...) {
        logger()->warn("arrêt du micro: {}", current_exception_text());
    }
    return {};
}

// Frees the recording side without a token, whoever holds it. The processing slot is not given
// back here: `on_escape` does that itself.
void HotkeyControl::force_idle() {
    state().set_recording(false);
    state().set_current_mode(std::nullopt);
    // The selection captured for the take that just ended must not feed the next one.
    state().clear_context();
}

// The cases are tried in order and at most one applies: a recorder running while the state says
// idle, a recording, then processing. With none of them Escape does nothing.
void HotkeyControl::on_escape() {
    SessionState& st = state();
    const bool recorder_running = services_.voice.audio().is_recording();
    if (st.state() == AppState::idle && recorder_running) {
        console_line("⚠️  Échap - Désync audio/state — reset forcé");
        stop_recorder_quietly();
        force_idle();
        notify("⚠️ Reset", "Enregistrement arrêté (sync)");
        return;
    }
    if (st.is_recording()) {
        console_line("⏹️  Échap - Arrêt enregistrement");
        stop_recorder_quietly();  // the take is dropped
        force_idle();
        notify_stopped();
        return;
    }
    if (st.processing()) {
        console_line("⏹️  Échap - Annulation traitement");
        // The flag is raised before the slot is freed, so a worker that finds its token outdated
        // can already see the request too.
        st.request_cancel();
        notify_stopped();
        // Without a token: idle at once; the worker's own release later is ignored.
        st.release_processing();
        stop_recorder_quietly();
        force_idle();
    }
}

void HotkeyControl::on_pause_resume() {
    SessionState& st = state();
    if (st.is_paused()) {
        st.set_paused(false);
        console_line("▶️  REPRISE - Hotkeys actifs");
        // A finished action, not a step under way: the capsule shows it, then goes back to
        // rest on its own (a plain title would leave it on working dots until the next take).
        notify("✅ Reprise", "Hotkeys actifs");
        return;
    }
    // The recorder is asked as well as the state, so a microphone running out of step with the
    // state is also stopped. Processing under way is not cancelled by a pause.
    if (st.is_recording() || services_.voice.audio().is_recording()) {
        console_line("⏹️  PAUSE - Arrêt de l'enregistrement en cours");
        stop_recorder_quietly();
        force_idle();
        notify_stopped();
    }
    st.set_paused(true);
    console_line("⏸️  PAUSE - Hotkeys désactivés");
    // A state reached, not a step under way: the capsule shows it and rests, rather than
    // working dots and a stop button for the whole pause.
    notify("✅ Pause", "Hotkeys désactivés (reprise depuis l'interface web)");
}

void HotkeyControl::on_audio_warning() { notify("Attention", "15 secondes restantes"); }

// With a take id, only that take can be stopped and processed. Without one, the state and the
// recorder as they stand now decide.
void HotkeyControl::on_audio_timeout(std::optional<AudioRecorder::TakeId> take) {
    SessionState& st = state();
    AudioRecorder& recorder = services_.voice.audio();
    if (st.processing()) {
        console_line("⏰ Timeout audio ignoré (déjà en traitement)");
        return;
    }
    // The cap belongs to one take. Fired as the user stopped it, it is late: the slot and the
    // microphone may already serve the next take, which it must leave alone. The slot is
    // given up only with the token of the take's own recording.
    const StateToken recording = st.recording_token();
    // If the cap of take 3 fires while take 4 records, `current_take()` differs from 3, `late` is
    // true and the test below does not even try to release the slot of take 4.
    const bool late = take && recorder.current_take() != *take;
    if (late || (st.is_recording() && !st.release_recording(recording))) {
        console_line("⏰ Timeout audio ignoré (enregistrement déjà arrêté)");
        return;
    }
    console_line("⏰ Timeout audio - Traitement automatique");
    notify("Auto-stop", "Traitement automatique...");
    // Cleared before the audio is fetched, so the early returns below leave no mode or selection
    // behind for the next take.
    st.set_current_mode(std::nullopt);
    st.clear_context();

    std::string audio;
    if (take || recorder.is_recording()) {
        try {
            // `stop_take` names the take, so a newer one begun since the test above is not the one
            // asked to stop.
            audio = take ? recorder.stop_take(*take) : recorder.stop();
        } catch (const std::exception& e) {
            console_line(std::string("Erreur arret audio: ") + e.what());
            audio.clear();
        }
    }
    // Empty audio is caught first and never measured. A take exactly as long as the minimum goes
    // through.
    if (audio.empty() || get_audio_duration(audio) < MIN_AUDIO_DURATION) {
        notify("⚠️ Timeout", "Pas assez d'audio");
        return;
    }
    // Taken only once there is audio worth processing. An empty token means the slot could not be
    // had, and the audio is dropped.
    const StateToken token = st.acquire_processing();
    if (!token) return;
    TranscriptionHandler& handler = transcription();
    try {
        // The thread owns the audio and a copy of the token but only refers to the handler, which
        // must therefore outlive it.
        threads().start([&handler, audio = std::move(audio), token] { handler.process(audio, std::nullopt, token); },
                        "timeout_process");
    } catch (...) {
        // The worker that would have given the slot back never started, so it is released here
        // before the error goes on.
        st.release_processing(token);
        throw;
    }
}

void HotkeyControl::on_history(int index) {
    // Read at each press, so a changed output mode applies without binding the keys again.
    const std::string mode = services_.history_output_mode
                                 ? services_.history_output_mode()
                                 : get_settings_manager().system_hotkeys().history_output_mode;
    if (mode == "clipboard") return;  // every result was already copied when it was made
    SessionState& st = state();
    // A paste now could land in the middle of a take or of another result, so the press is dropped
    // without a message.
    if (st.is_recording() || st.processing()) return;
    auto entry = services_.voice.hist().get_by_index(index);
    if (!entry) {
        console_line("📜 Historique [" + std::to_string(index) + "]: vide");
        notify("⚠️ Historique", "Vide");
        return;
    }
    services_.voice.out().paste_text(entry->output_text);
}

// Pastes the last result again, or remakes it from its input when its mode has a prompt. The model
// call runs on the calling thread, so this returns only once the answer is handled.
void HotkeyControl::on_repeat_last() {
    SessionState& st = state();
    if (st.is_recording() || st.processing()) {
        console_line("⚠️  Ignoré (opération en cours)");
        return;
    }
    auto last = services_.voice.hist().get_last(1);
    if (last.empty()) {
        console_line("🔁 Repeat: historique vide");
        notify("⚠️ Repeat", "Historique vide");
        return;
    }
    const HistoryEntry& entry = last.front();
    OutputModule& output = services_.voice.out();
    // A failed paste falls back to the clipboard, so the user can still paste the text by hand.
    // The notification says copied even if the copy failed too; that failure goes to the log.
    auto paste_notified = [&](const std::string& text) {
        if (output.paste_text(text)) {
            notify("✅ Repeat", "Collé!");
            return;
        }
        if (auto copied = output.copy_to_clipboard(text); !copied)
            logger()->warn("[repeat] copie impossible: {}", copied.error().message);
        notify("⚠️ Repeat", "Copié (paste échoué)");
    };
    const bool reworked = entry.mode == "ghostwriter" || repeat_prompt_map().count(entry.mode) != 0;
    if (!reworked) {
        paste_notified(entry.output_text);
        return;
    }
    // Only the remake needs the slot: a plain paste has already returned above.
    const StateToken token = st.acquire_processing();
    if (!token) return;
    notify("Repeat", "Re-traitement " + entry.mode + "...");
    // Both handlers swallow the error so that the release below is reached on each path.
    try {
        repeat_with_llm(entry, token);
    } catch (const std::exception& e) {
        console_line(std::string("❌ Erreur repeat: ") + e.what());
        notify("❌ Repeat", "Erreur");
    } catch (...) {
        console_line("❌ Erreur repeat");
        notify("❌ Repeat", "Erreur");
    }
    // After an Escape this token is outdated and the release changes nothing, even if other work
    // holds the slot by now.
    st.release_processing(token);
}

// The caller has taken the slot for `token` and gives it back. Expected failures are reported here
// and not thrown; exceptions are left to the caller.
void HotkeyControl::repeat_with_llm(const HistoryEntry& entry, StateToken token) {
    SessionState& st = state();
    // Escape while the model answers: nothing is pasted, even once the paste is under way.
    const std::function<bool()> cancelled = [&st, token] {
        // The token test also covers a slot that was freed and taken again by newer work, which
        // the flag alone might not show.
        return st.is_cancel_requested() || !st.is_processing_token_current(token);
    };
    auto failed = [](const std::string& why) {
        console_line("❌ Erreur repeat: " + why);
        notify("❌ Repeat", "Erreur");
    };
    auto client = services_.voice.llm_client();
    if (!client) return failed("client LLM indisponible");
    ChatOptions options;
    // Starts from the saved input, not from the earlier output, so repeating does not rework an
    // already reworked text.
    std::string message = entry.input_text;
    if (entry.mode == "ghostwriter") {
        std::optional<std::string> context;
        // The metadata may be of another shape or lack the key; the prompt is then built without a
        // context.
        if (entry.metadata.is_object() && entry.metadata.contains("context") && entry.metadata["context"].is_string())
            context = entry.metadata["context"].get<std::string>();
        auto [user, system_prompt] = get_ghostwriter_prompt(entry.input_text, context);
        message = std::move(user);
        options.system_prompt = std::move(system_prompt);
    } else {
        // `at` cannot throw here: the caller lets through only "ghostwriter" and the modes in the
        // map.
        auto prompt = get_prompt(repeat_prompt_map().at(entry.mode));
        if (!prompt) return failed(prompt.error().message);
        options.system_prompt = *prompt;
    }
    auto answer = client->chat(message, options);
    if (!answer) return failed(answer.error().message);
    std::optional<LlmTokenCounts> counts;
    if (answer->usage) counts = LlmTokenCounts{answer->usage->total_tokens, answer->usage->completion_tokens};
    // Counted before the answer is judged, so a call whose answer turns out empty or cancelled is
    // still recorded. Without usage figures the counts are left out.
    track_llm_call(counts, client->model(), {}, Json{{"source", "repeat_hotkey"}, {"mode", entry.mode}});
    if (answer->text.empty()) return failed("réponse vide");
    if (cancelled()) {
        console_line("⚠️  Repeat annulé");
        return;
    }
    OutputModule& output = services_.voice.out();
    if (output.paste_text(answer->text, std::nullopt, cancelled)) {
        notify("✅ Repeat", "Collé!");
        return;
    }
    // A false from the paste can mean Escape as well as a failure. Asking again keeps a cancelled
    // answer off the clipboard.
    if (cancelled()) {
        console_line("⚠️  Repeat annulé");
        return;
    }
    if (auto copied = output.copy_to_clipboard(answer->text); !copied)
        logger()->warn("[repeat] copie impossible: {}", copied.error().message);
    notify("⚠️ Repeat", "Copié (paste échoué)");
}

// ---- process-wide ---------------------------------------------------------------------------

HotkeyControl& get_hotkey_control() { return instance<HotkeyControl>(); }

std::function<void()> debounced(std::function<void()> callback, std::string name, bool bypass_pause) {
    return get_hotkey_control().debounced(std::move(callback), std::move(name), bypass_pause);
}
// For callers that must know whether the press was accepted; `debounced` hides it.
GatedCallback debounced_gated(std::function<void()> callback, std::string name, bool bypass_pause) {
    return get_hotkey_control().gated(std::move(callback), std::move(name), bypass_pause);
}

void on_escape_hotkey() { get_hotkey_control().on_escape(); }
void on_pause_resume_hotkey() { get_hotkey_control().on_pause_resume(); }
void on_audio_warning() { get_hotkey_control().on_audio_warning(); }
void on_audio_timeout(std::optional<AudioRecorder::TakeId> take) { get_hotkey_control().on_audio_timeout(take); }
void on_history_hotkey(int index) { get_hotkey_control().on_history(index); }
void on_repeat_last_hotkey() { get_hotkey_control().on_repeat_last(); }

}  // namespace orbelo
