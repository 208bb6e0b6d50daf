/*
 * Carries a hotkey press through to text in the user's application. In a voice mode one press
 * takes the recording slot and opens the microphone; the next moves the slot to processing and
 * hands the audio to the thread function, where it is transcribed, optionally reworked by the
 * language model, output and stored in the history. A selection mode takes the processing slot
 * directly and does its work inside on_hotkey. The token received with a slot identifies the run:
 * cancellation checks compare it with the session state, and finish_processing uses it to avoid
 * clearing what belongs to a newer run.
 */
#include "handlers/voice_modes.hpp"

#include <cmath>
#include <cstdlib>
#include <exception>
#include <thread>
#include <typeinfo>

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/log.hpp"
#include "base/singleton.hpp"
#include "base/text.hpp"
#include "core/backend/account_services.hpp"
#include "core/config/api_keys.hpp"
#include "core/voice/audio_recorder.hpp"
#include "core/session/history.hpp"
#include "core/voice/output.hpp"
#include "core/llm/prompts.hpp"
#include "core/config/settings.hpp"
#include "core/session/shell.hpp"
#include "core/voice/speech_to_text.hpp"
#include "core/backend/supabase.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("voice"); }

void sleep_for(std::chrono::milliseconds ms) {
    if (ms.count() > 0) std::this_thread::sleep_for(ms);
}

long long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

std::string flag(bool value) { return value ? "True" : "False"; }

// Text without a line break comes back whole; "a\nb" gives "a".
std::string first_line(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// The key store's own error for a missing key.
bool is_missing_key(const Error& error) { return is_api_key_missing(error); }

// "<kind>: <first line of the message>", cut to 100 characters.
std::string error_summary(const std::string& kind, const std::string& message) {
    return utf8_truncate(kind + ": " + first_line(message), 100);
}

// Empty when Supabase is not configured or when there is no current user; run_processing sends
// usage reports only if it holds a value.
std::optional<User> reporting_user() {
    if (!is_supabase_configured()) return std::nullopt;
    return get_current_user();
}

std::optional<LlmTokenCounts> token_counts(const std::optional<TokenUsage>& usage) {
    if (!usage) return std::nullopt;
    return LlmTokenCounts{usage->total_tokens, usage->completion_tokens};
}

void report_stt(double value, bool success, const std::string& mode, Json extra = Json::object()) {
    Json fields = {{"mode", mode}};
    // Extra fields are copied last, so an extra named "mode" would replace the one set above.
    for (auto it = extra.begin(); it != extra.end(); ++it) fields[it.key()] = it.value();
    track_usage(stt_minutes_event(value, VoiceHandler::STT_MODEL, std::move(fields), success));
}

// Whether the run holding `token` was cancelled: Escape set the flag, or the slot was freed
// and may already belong to another run (which cleared the flag when it began).
bool run_cancelled(const SessionState& state, StateToken token) {
    return state.is_cancel_requested() || !state.is_processing_token_current(token);
}

// Pastes the result; a refused paste leaves it on the clipboard. A cancel, even one that comes
// while the paste is being prepared, leaves nothing anywhere: false then.
bool paste_or_copy(OutputModule& output, const std::string& title, const std::string& result,
                   const std::function<bool()>& cancelled) {
    // False covers a cancel as well as a failure, so the cancel test has to come before the
    // fallback: otherwise a cancelled result would end up on the clipboard.
    if (output.paste_text(result, std::nullopt, cancelled)) {
        notify("✅ " + title, "Collé!");
        return true;
    }
    if (cancelled()) {
        console_line("⚠️  " + title + " annulé");
        return false;
    }
    if (auto copied = output.copy_to_clipboard(result); !copied)
        logger()->warn("[{}] copie impossible: {}", title, copied.error().message);
    notify("⚠️ " + title, "Copié (paste échoué)");
    // True means the run was not cancelled, so the caller goes on to the history even though the
    // paste itself failed.
    return true;
}

void add_to_history(History& history, const std::string& title, HistoryEntry entry) {
    // A failed write is only logged: by then the result has its own way to the user and the run
    // continues.
    if (auto added = history.add(std::move(entry)); !added)
        logger()->warn("[{}] historique non enregistré: {}", title, added.error().message);
}

}  // namespace

// ---- services -------------------------------------------------------------------------------

SessionState& VoiceServices::session() const { return state ? *state : get_session_state(); }
// A service left unset falls back to the process-wide instance, looked up at each call. The same
// rule holds for the accessors around it.
AudioRecorder& VoiceServices::audio() const { return recorder ? *recorder : get_audio_recorder(); }
OutputModule& VoiceServices::out() const { return output ? *output : get_output(); }
History& VoiceServices::hist() const { return history ? *history : get_history(); }
// The factory is called on each use and may return null, so callers test the pointer first.
std::shared_ptr<LLMClient> VoiceServices::llm_client() const { return llm ? llm() : get_llm_client(); }
std::vector<std::string> VoiceServices::vocabulary() const {
    if (custom_vocabulary) return custom_vocabulary();
    return get_settings_manager().stt().custom_vocabulary;
}

// Covers a stop that arrives after the recording slot was taken but before the microphone finished
// opening: the token no longer holds the recording, so the take that has just started must be
// ended here. True tells start_recording to leave without touching the session.
bool drop_take_ended_while_opening(const SessionState& state, StateToken token, AudioRecorder& recorder) {
    // Read first: a stop that comes after the check finds the take under way and ends it itself.
    const AudioRecorder::TakeId take = recorder.current_take();
    if (state.check_recording_token(token)) return false;
    console_line("⏹️  Enregistrement annulé pendant l'ouverture du micro");
    // Ends the take read above by its id, not whichever take is current by now.
    recorder.stop_take(take);
    return true;
}

// Ends a run on behalf of its token, in three cases: the run still holds the slot, the slot was
// freed and nothing has started since, or another run has taken over. Only in the first two are
// the context and the cancel flag cleared.
void finish_processing(SessionState& state, StateToken token) {
    if (state.is_processing_token_current(token)) {
        // Both are cleared while the slot is still held; after the release a new run could begin
        // and lose its own context or cancel request.
        state.clear_context();
        state.clear_cancel();
        state.release_processing(token);
        return;
    }
    // The slot was freed early, but the state is idle and the last processing token is still ours,
    // so the leftovers belong to this run.
    if (state.state() == AppState::idle && state.processing_token() == token) {
        state.clear_cancel();
        state.clear_context();
    }
    state.release_processing(token);  // refused (and logged) when another run holds the slot
}

// ---- voice modes ----------------------------------------------------------------------------

VoiceHandler::VoiceHandler(VoiceServices services) : services_(std::move(services)) {}

// The plain mode returns the transcript unchanged and ignores the context. With no usage attached,
// there are no tokens to count.
Result<ChatAnswer> VoiceHandler::process_transcription(const std::string& text, const std::optional<std::string>&) {
    return ChatAnswer{text, std::nullopt};
}

Result<ChatAnswer> VoiceHandler::chat(const std::string& message, const std::string& system_prompt) {
    auto client = services_.llm_client();
    if (!client) return fail(ErrorKind::unavailable, "Client LLM indisponible");
    ChatOptions options;
    options.system_prompt = system_prompt;
    return client->chat(message, options);
}

void VoiceHandler::set_thread_func(ThreadFunc func) {
    // stop_recording copies the function under this same lock, so replacing it cannot collide with
    // a stop in progress.
    std::lock_guard lock(thread_func_mutex_);
    thread_func_ = std::move(func);
}

void VoiceHandler::on_hotkey() {
    // A press that may start a take: what is said from now on belongs to it, though the
    // microphone starts after the settle.
    if (!services_.session().is_recording()) services_.audio().mark_press();
    sleep_for(services_.timings.hotkey_settle);
    SessionState& state = services_.session();
    const bool state_recording = state.is_recording();
    const bool audio_recording = services_.audio().is_recording();
    // A mismatch is only logged; the session state, not the recorder, decides below whether this
    // press starts or stops a take.
    if (state_recording != audio_recording)
        logger()->warn("[VOICE] Désync détecté (state={}, audio={}, self={})", flag(state_recording),
                       flag(audio_recording), mode_name());

    if (state.is_recording()) {
        // A take can be stopped only by the mode that started it. Pressing the translation key
        // during a ghostwriter take is ignored and the take goes on.
        const std::string current = state.get_current_mode().value_or("");
        if (current != mode_name()) {
            console_line("⚠️  Ignoré (mode " + current + " actif, self=" + mode_name() + ")");
            return;
        }
        stop_recording();
        return;
    }
    start_recording();
}

// Takes the slot first, so that no other run can begin while the selection is read and the
// microphone opens. From there a failure has to release the token, except when
// drop_take_ended_while_opening finds that a stop has already taken the recording away.
void VoiceHandler::start_recording() {
    SessionState& state = services_.session();
    const std::string title = notification_title();
    const StateToken token = state.acquire_recording(mode_name());
    if (!token) {
        if (state.processing())
            notify("⚠️ " + title, "Traitement en cours...");
        else
            console_line("⚠️  [" + title + "] Enregistrement déjà en cours");
        return;
    }
    try {
        // Read before the microphone starts and kept in a local; it enters the session only once
        // the take is known to be under way.
        const std::optional<std::string> context = capture_context();
        beep(1);
        notify(title, "Enregistrement...");
        AudioRecorder& recorder = services_.audio();
        // These hooks only feed the capsule, so a failure to install them is logged and the
        // recording still starts.
        try {
            recorder.set_rms_callback([](double rms) { get_capsule_client().push_rms(rms); });
            recorder.set_silence_callback([] { get_capsule_client().show_reconnecting(); });
        } catch (...) {
            logger()->warn("[{}] niveau du micro et alerte de silence non branchés: {}", title,
                           current_exception_text());
        }
        // Stays false both when start refuses and when it throws a standard exception, so the two
        // failures share one clean-up below.
        bool started = false;
        try {
            started = recorder.start();
            if (!started) console_line("❌ [" + title + "] Micro indisponible");
        } catch (const std::exception& e) {
            console_line("❌ [" + title + "] Erreur démarrage micro: " + e.what());
        }
        if (!started) {
            notify("❌ " + title, "Erreur micro");
            state.release_recording(token);
            return;
        }
        if (drop_take_ended_while_opening(state, token, recorder)) return;
        // A take without a selection must not inherit one left by an earlier take.
        if (context && !context->empty())
            state.set_context(*context);
        else
            state.clear_context();
    } catch (...) {
        // Without this release an exception would leave the recording slot taken, and the next
        // press would be treated as a stop.
        state.release_recording(token);
        throw;
    }
}

// Moves the session from recording to processing, fetches the audio and starts the background
// work. Until the thread function has accepted the job, this method must give the slot back on
// every early exit; afterwards process does so through finish_processing.
void VoiceHandler::stop_recording() {
    SessionState& state = services_.session();
    AudioRecorder& recorder = services_.audio();
    const std::string title = notification_title();
    // Copied out here and passed along by value, since the session's own copy may be cleared
    // before the background work reads it.
    const std::optional<std::string> context = state.get_context();
    // An empty token means the state changed after on_hotkey looked at it, for instance because
    // another stop came first.
    const StateToken token = state.start_processing_from_recording();
    if (!token) {
        console_line("⚠️  [" + title + "] Stop ignoré (état changé — race condition)");
        try {
            // The microphone is stopped even though the press is ignored, so it cannot stay open
            // with no run to end it.
            recorder.stop();
        } catch (...) {
            logger()->warn("[{}] arrêt du micro: {}", title, current_exception_text());
        }
        state.clear_context();
        return;
    }

    std::string audio;
    try {
        audio = recorder.stop();
    } catch (const std::exception& e) {
        logger()->warn("[{}] arrêt du micro: {}", title, e.what());
        // A recorder that throws is handled like one that returned nothing: the user sees "Pas
        // d'audio" and the slot is freed.
        audio.clear();
    }
    try {
        recorder.set_rms_callback(nullptr);
    } catch (...) {
        logger()->warn("[{}] niveau du micro non débranché: {}", title, current_exception_text());
    }

    auto give_up = [&] {
        state.release_processing(token);
        state.clear_context();
    };
    if (audio.empty()) {
        notify("⚠️ " + title, "Pas d'audio");
        return give_up();
    }
    const double duration = get_audio_duration(audio);
    // Short takes are dropped before anything is sent: a tap of 0.2 s costs no transcription
    // request.
    if (duration < MIN_AUDIO_DURATION) {
        console_line("⚠️  Audio trop court (" + fmt::format("{:.1f}", duration) + "s < 0.3s)");
        notify("⚠️ " + title, "Trop court");
        return give_up();
    }
    ThreadFunc start;
    {
        std::lock_guard lock(thread_func_mutex_);
        // Copied under the lock and called outside it, so the function may itself call
        // set_thread_func without deadlock.
        start = thread_func_;
    }
    if (!start) {
        console_line("❌ Thread function not set");
        return give_up();
    }
    try {
        // The job owns the audio, the context and the token but holds a bare pointer to this
        // handler, which must therefore outlive it.
        start([this, audio = std::move(audio), context, token] { process(audio, context, token); }, mode_name());
    } catch (...) {
        give_up();
        throw;
    }
}

// The outer shell of the background job: it stops exceptions from reaching the thread function and
// reaches finish_processing whichever way run_processing ends.
void VoiceHandler::process(const std::string& audio, const std::optional<std::string>& context, StateToken token) {
    const auto started = std::chrono::steady_clock::now();
    SessionState& state = services_.session();
    const std::string title = notification_title();
    try {
        run_processing(audio, context, token, started);
    } catch (const std::exception& e) {
        // After a cancel an error is dropped silently, as the user no longer expects anything from
        // this run.
        if (!run_cancelled(state, token)) {
            console_line("❌ [" + title + "] " + type_name(typeid(e)) + ": " + e.what());
            notify("❌ " + title, error_summary(type_name(typeid(e)), e.what()));
        }
    } catch (...) {
        if (!run_cancelled(state, token)) {
            console_line("❌ [" + title + "] erreur inconnue");
            notify("❌ " + title, "Erreur");
        }
    }
    finish_processing(state, token);
}

// The steps run in order and return at the first failure or cancel; none of them frees the slot,
// which is left to process. Cancellation is tested again after each slow call because Escape can
// come while the call blocks.
void VoiceHandler::run_processing(const std::string& audio, const std::optional<std::string>& context, StateToken token,
                                  std::chrono::steady_clock::time_point started) {
    SessionState& state = services_.session();
    const std::function<bool()> cancelled = [&state, token] { return run_cancelled(state, token); };
    const std::string title = notification_title();
    const std::string mode = mode_name();
    if (cancelled()) {
        console_line("⚠️  " + title + " annulé");
        return;
    }
    notify(title, "Transcription...");
    const bool signed_in = reporting_user().has_value();

    std::optional<std::string> context_bias;
    const std::vector<std::string> words = services_.vocabulary();
    if (!words.empty()) {
        std::string joined;
        // The words "alpha" and "beta" become "alpha,beta". With an empty vocabulary context_bias
        // stays unset and transcribe sends no such field.
        for (const auto& w : words) joined += (joined.empty() ? "" : ",") + w;
        context_bias = joined;
    }

    Result<std::string> text = transcribe(audio, STT_MODEL, "audio.wav", context_bias);
    if (!text) {
        const Error& error = text.error();
        if (is_missing_key(error)) {
            // Failures are reported with zero minutes, as nothing was transcribed.
            if (signed_in) report_stt(0, false, mode, Json{{"error_type", "APIKeyMissingError"}});
            notify("⚠️ " + title, error.message);
            return;
        }
        console_line("❌ [" + title + "] Transcription: " + error.message);
        notify("❌ " + title, stt_failure_message(error));
        if (signed_in)
            report_stt(0, false, mode,
                       Json{{"error_type", to_string(error.kind)}, {"error", utf8_truncate(error.message, 200)}});
        return;
    }
    if (signed_in && !text->empty()) {
        // Rounded to hundredths of a minute: 47 s is 0.7833 minutes, reported as 0.78. This comes
        // before the cancel test, so a transcription that was completed is counted even if its
        // text is then thrown away.
        const double minutes = std::round(get_audio_duration(audio) / 60.0 * 100.0) / 100.0;
        report_stt(minutes, true, mode);
    }
    if (cancelled()) {
        console_line("⚠️  " + title + " annulé (après API)");
        return;
    }
    if (text->empty()) {
        notify("❌ " + title, "Vide");
        return;
    }

    if (use_llm()) notify(title, "Traitement...");
    // Called whether or not the mode uses the model; use_llm governs only the notice above and the
    // usage report below.
    Result<ChatAnswer> processed = process_transcription(*text, context);
    if (!processed) {
        const Error& error = processed.error();
        if (cancelled()) return;
        console_line("❌ [" + title + "] " + to_string(error.kind) + ": " + error.message +
                     (error.detail.empty() ? "" : " (" + error.detail + ")"));
        if (is_rate_limit_error(error))
            notify("⚠️ " + title, format_rate_limit_message(error));
        else
            notify("❌ " + title, error_summary(to_string(error.kind), error.message));
        return;
    }
    // Reported before the next cancel test, so an answer already received counts although it may
    // never be pasted.
    if (use_llm() && signed_in) {
        auto client = services_.llm_client();
        track_llm_call(token_counts(processed->usage),
                       client ? std::optional<std::string>(client->model()) : std::nullopt, {}, Json{{"mode", mode}});
    }
    if (cancelled()) {
        console_line("⚠️  " + title + " annulé (après traitement)");
        return;
    }
    const std::string& result = processed->text;
    if (result.empty()) {
        notify("❌ " + title, "Vide");
        return;
    }

    // Any method other than "paste" or "notification" shows nothing here, yet the result still
    // goes into the history.
    const std::string method = output_method();
    OutputModule& output = services_.out();
    if (method == "paste") {
        // Returning here keeps a result cancelled during the paste out of the history.
        if (!paste_or_copy(output, title, result, cancelled)) return;
    } else if (method == "notification") {
        notify(title, utf8_truncate(result, 200));
    }

    // Stores the raw transcript beside the final result; the duration runs from the start of
    // process, so it includes transcription and model time but not the recording.
    add_to_history(services_.hist(), title, HistoryEntry::create(mode, *text, result, elapsed_ms(started), true));
}

Result<ChatAnswer> TranslationHandler::process_transcription(const std::string& text,
                                                             const std::optional<std::string>&) {
    auto prompt = get_prompt("traduction_en");
    // A missing prompt is returned as an error, and run_processing shows it like a failed model
    // call.
    if (!prompt) return tl::unexpected(prompt.error());
    return chat(text, *prompt);
}

std::optional<std::string> GhostwriterHandler::capture_context() {
    std::string selected = services().out().get_selected_text();
    // An empty selection becomes "no context", which makes start_recording clear whatever the
    // session still held.
    if (selected.empty()) return std::nullopt;
    return selected;
}

Result<ChatAnswer> GhostwriterHandler::process_transcription(const std::string& text,
                                                             const std::optional<std::string>& context) {
    // The context is the selection read when the take began, not what is selected now.
    auto [message, system_prompt] = get_ghostwriter_prompt(text, context);
    return chat(message, system_prompt);
}

// ---- selection modes ------------------------------------------------------------------------

SelectionHandler::SelectionHandler(VoiceServices services) : services_(std::move(services)) {}

void SelectionHandler::on_hotkey() {
    SessionState& state = services_.session();
    // A busy session is left alone without a notice. The state may still change after this test,
    // so the token acquired next is what really decides.
    if (state.is_recording() || state.processing()) return;
    const StateToken token = state.acquire_processing();
    if (!token) return;
    try {
        run(token);
    } catch (const std::exception& e) {
        console_line("❌ Erreur " + mode_name() + ": " + e.what());
        notify("❌ " + notification_title(), "Erreur");
    } catch (...) {
        console_line("❌ Erreur " + mode_name());
        notify("❌ " + notification_title(), "Erreur");
    }
    // Reached after success, early return and exception alike, so run never has to free the slot.
    finish_processing(state, token);
}

void SelectionHandler::run(StateToken token) {
    SessionState& state = services_.session();
    const std::function<bool()> cancelled = [&state, token] { return run_cancelled(state, token); };
    OutputModule& output = services_.out();
    const std::string title = notification_title();
    const std::string mode = mode_name();
    // The cause goes to the console only; the user gets a plain "Erreur".
    auto failed = [&](const Error& error) {
        console_line("❌ Erreur " + mode + ": " + error.message);
        notify("❌ " + title, "Erreur");
    };

    // Leaves time for the hotkey to come up before get_selected_text, which may send keys of its
    // own to the focused application.
    sleep_for(services_.timings.selection_settle);
    notify(title, "Lecture...");
    // Started after the pause, so the duration in the history covers reading the selection and the
    // model's answer only.
    const auto started = std::chrono::steady_clock::now();
    const std::string selection = output.get_selected_text();
    if (selection.empty()) {
        notify("⚠️ " + title, "Sélectionne du texte");
        return;
    }

    notify(title, "Traitement...");
    auto prompt = get_prompt(prompt_key());
    if (!prompt) return failed(prompt.error());
    auto client = services_.llm_client();
    if (!client) return failed(Error(ErrorKind::unavailable, "Client LLM indisponible"));
    ChatOptions options;
    options.system_prompt = *prompt;
    auto answer = client->chat(selection, options);
    if (!answer) return failed(answer.error());
    // Escape while the model answered: nothing is pasted over the selection.
    if (cancelled()) {
        console_line("⚠️  " + title + " annulé");
        return;
    }
    const std::string& result = answer->text;
    if (result.empty()) {
        notify("⚠️ " + title, "Réponse vide");
        return;
    }
    // Stored before the paste, unlike in run_processing, so the entry remains even if the paste is
    // then cancelled or falls back to a copy.
    add_to_history(services_.hist(), title, HistoryEntry::create(mode, selection, result, elapsed_ms(started), true));
    paste_or_copy(output, title, result, cancelled);
}

// ---- process-wide instances -----------------------------------------------------------------

TranscriptionHandler& get_transcription_handler() { return instance<TranscriptionHandler>(); }
// The handlers made here use default services, so they work on the process-wide session, recorder
// and output. A background job keeps a pointer to its handler, which is why these need to live as
// long as such jobs can run.
TranslationHandler& get_translation_handler() { return instance<TranslationHandler>(); }
GhostwriterHandler& get_ghostwriter_handler() { return instance<GhostwriterHandler>(); }
CorrectionHandler& get_correction_handler() { return instance<CorrectionHandler>(); }

}  // namespace orbelo
