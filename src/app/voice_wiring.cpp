/*
 * Connects the voice pipeline, the hotkeys and the agent runner at start-up. Two slots, the agent
 * engine's hooks and the update checker's starter, are filled by installers and read during the
 * wiring, so the installers have to run first: a later install is not picked up by a step that has
 * already read its slot. wire_voice_and_agents reads the hooks, hands over the collaborators,
 * binds callbacks and keys, and ends by starting the listener, after which the update starter
 * runs. One mutex guards the two slots, another the flag that lets the listener start once.
 */
#include "app/voice_wiring.hpp"

#include "connectors/mcp_client.hpp"

#include <exception>
#include <mutex>
#include <thread>

#include "app/hotkey_callbacks.hpp"
#include "app/hotkey_listener.hpp"
#include "app/hotkey_registration.hpp"
#include "app/lifecycle.hpp"
#include "base/console.hpp"
#include "base/installed_interfaces.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/voice/audio_recorder.hpp"
#include "core/session/keyboard_layouts.hpp"
#include "core/llm/llm_client.hpp"
#include "core/voice/output.hpp"
#include "core/config/settings.hpp"
#include "core/session/history.hpp"
#include "core/session/session_state.hpp"
#include "handlers/voice_modes.hpp"
#include "platform/permissions.hpp"

namespace orbelo {

namespace {

void print(const std::string& line) { console_line(line); }

std::shared_ptr<spdlog::logger> logger() { return get_logger("wiring"); }

// The mutex and both slots are function-local statics, built on first use, so an installer can be
// called even before this file's globals are initialised.
std::mutex& hooks_mutex() {
    static std::mutex mutex;
    return mutex;
}

AgentEngineHooks& engine_hooks() {
    static AgentEngineHooks hooks;
    return hooks;
}

std::function<Status()>& update_scheduler() {
    static std::function<Status()> start;
    return start;
}

// Held through the whole listener start, not just around the flag: a second caller waits for the
// first to finish, then sees true and returns.
std::mutex listening_mutex;
bool listening = false;

}  // namespace

// osascript without a file argument reads its program from standard input, so the script needs no
// quoting or temporary file. The time-out is tested before the exit code, so a script that was
// stopped reports the time-out and not whatever it left on standard error. Success gives the
// trimmed standard output, which may be empty.
std::string run_applescript(const std::string& script, std::chrono::milliseconds timeout) {
    try {
        ProcessOptions options;
        options.argv = {"osascript"};
        options.stdin_mode = StdinMode::pipe;
        auto result = run_process(std::move(options), script, timeout);
        if (!result) return "Error: " + result.error().message;
        if (result->timed_out) return "Error: Script timeout";
        if (result->exit_code != 0) return "Error: " + trim(result->stderr_text);
        return trim(result->stdout_text);
    } catch (const std::exception& e) {
        return std::string("Error: ") + e.what();
    } catch (...) {
        return "Error: échec inconnu";
    }
}

// Replaces the whole set: a member left empty clears what an earlier call had put there. The hook
// is tested for the note before the move, because a moved-from std::function may no longer hold
// its target.
void install_agent_engine_hooks(AgentEngineHooks hooks) {
    std::lock_guard lock(hooks_mutex());
    note_interface_installed("agent_engine_hooks", static_cast<bool>(hooks.set_runner_dependencies));
    engine_hooks() = std::move(hooks);
}

void install_update_scheduler(std::function<Status()> start) {
    std::lock_guard lock(hooks_mutex());
    note_interface_installed("update_scheduler", static_cast<bool>(start));
    update_scheduler() = std::move(start);
}

// Runs in two stages under separate locks: first the listener, with listening_mutex held, then the
// update starter with neither mutex held. The readiness wait is skipped when the start failed or
// when no key is bound.
void start_hotkeys_listener(HotkeyListener& listener, std::chrono::milliseconds ready_bound) {
    {
        std::lock_guard lock(listening_mutex);
        if (listening) return;
        // A start failure is printed by the listener; the application goes on without hotkeys.
        if (listener.start() && listener.has_bindings() && !listener.wait_ready(ready_bound))
            logger()->warn("hotkey listener not ready after {} ms", ready_bound.count());
        // Set even after a failed start or a readiness time-out, so the start is not tried again.
        // The flag says that this step has run, not that keys are arriving.
        listening = true;
    }
    print("En attente de raccourcis...");

    std::function<Status()> start_updates;
    {
        // The starter is copied out so that it runs without hooks_mutex; if it called
        // install_update_scheduler while the lock was held, it would deadlock, as std::mutex is
        // not recursive.
        std::lock_guard lock(hooks_mutex());
        start_updates = update_scheduler();
    }
    if (!start_updates) {
        logger()->debug("no update checker in this build");
        return;
    }
    // A failure can come back as an error Status or as an exception; both end as a printed line,
    // and the hotkeys stay up.
    try {
        Status started = start_updates();
        if (!started) print("[main] start_update_scheduler failed: " + started.error().message);
    } catch (const std::exception& e) {
        print(std::string("[main] start_update_scheduler failed: ") + e.what());
    }
}

void start_hotkeys_listener() { start_hotkeys_listener(get_hotkey_listener()); }

// Takes the same mutex as the start, so a call made during a start blocks until the readiness wait
// is over, up to 2000 ms with the default bound.
bool hotkeys_listening() {
    std::lock_guard lock(listening_mutex);
    return listening;
}

// Only the listener step is guarded against repetition; a second call would run all the other
// steps again.
void wire_voice_and_agents() {
    // 0. The stream every take records opens now, beside the wiring, where that asks the user
    // nothing: the first take then hears what follows its press as the later ones do. (Begun
    // before the server starts, it would slow its first answers.)
    auto microphone_opened = std::make_shared<Event>();
    // The event is held by shared_ptr because the detached thread may still be opening the stream
    // after this function has given up waiting and returned. When opening would ask the user, the
    // event is set at once, so the wait before the listener costs nothing.
    if (platform::microphone_opens_unasked())
        start_detached("audio_ahead", [microphone_opened] {
            get_audio_recorder().open_ahead();
            microphone_opened->set();
        });
    else
        microphone_opened->set();

    // 1. The agent engine's collaborators.
    AgentEngineHooks hooks;
    {
        // Copied under the lock, so the hooks below are called without it and may themselves use
        // the installers.
        std::lock_guard lock(hooks_mutex());
        hooks = engine_hooks();
    }
    AgentRunnerDeps deps;
    deps.state = &get_session_state();
    deps.mcp_client = hooks.get_mcp_client ? hooks.get_mcp_client() : get_mcp_client();
    deps.llm = get_llm_client();
    deps.notify = [](const std::string& title, const std::string& message) { notify(title, message); };
    // The runner's callback has no time-out parameter, so each script it sends gets the default of
    // 30 seconds.
    deps.run_applescript = [](const std::string& script) { return run_applescript(script); };
    deps.show_choice_popup = [](const std::string& question, const std::vector<ChoiceOption>& options,
                                bool allow_custom) { return show_choice_popup(question, options, allow_custom); };
    deps.output = &get_output();
    // deps is a local passed by const reference: a receiver that needs it after this call has to
    // copy it.
    if (hooks.set_runner_dependencies)
        hooks.set_runner_dependencies(deps);
    else
        logger()->info("no agent engine in this build: its collaborators are not handed on");

    // The history's copy of each result in its "clipboard" mode, read live from the settings.
    History& history = get_history();
    history.set_clipboard_copy([](const std::string& text) { return get_output().copy_to_clipboard(text); });
    history.set_output_mode_source([] { return get_settings_manager().system_hotkeys().history_output_mode; });

    // 2. Double Escape, and the recorder's warning and time-out.
    set_emergency_callback([] { emergency_stop(get_lifecycle()); });
    set_take_timeout_callback([](AudioRecorder::TakeId take) { on_audio_timeout(take); });
    set_warning_callback([] { on_audio_warning(); });

    // 3. The built-in modes' keys and their recording modes.
    TranscriptionHandler& transcription = get_transcription_handler();
    TranslationHandler& translation = get_translation_handler();
    GhostwriterHandler& ghostwriter = get_ghostwriter_handler();
    CorrectionHandler& correction = get_correction_handler();
    transcription.set_thread_func(start_tracked_thread);
    translation.set_thread_func(start_tracked_thread);
    ghostwriter.set_thread_func(start_tracked_thread);

    // The captured names are themselves references, so the lambdas bind to the handlers and not to
    // this function's locals. They stay valid after it returns, for as long as the handlers live.
    BuiltinHandlers builtin_handlers = {
        {"transcription", [&transcription] { transcription.on_hotkey(); }},
        {"ghostwriter", [&ghostwriter] { ghostwriter.on_hotkey(); }},
        {"traduction-fr-en", [&translation] { translation.on_hotkey(); }},
        {"correction", [&correction] { correction.on_hotkey(); }},
    };
    // Leads from each handler's mode name to the same four ids that key builtin_handlers above; an
    // id changed in one table has to be changed in the other.
    set_builtin_mode_map({
        {transcription.mode_name(), "transcription"},
        {ghostwriter.mode_name(), "ghostwriter"},
        {translation.mode_name(), "traduction-fr-en"},
        {correction.mode_name(), "correction"},
    });

    // 4. Every key.
    register_all_hotkeys([] { on_repeat_last_hotkey(); }, [] { on_escape_hotkey(); },
                         [](int index) { on_history_hotkey(index); },
                         [](HotkeyAction callback, std::string name, bool bypass_pause) {
                             return debounced_gated(std::move(callback), std::move(name), bypass_pause);
                         },
                         std::move(builtin_handlers),
                         // A take for the scripted projects, through the agents' voice handler.
                         agent_handler_factory()->make_voice_handler(build_project_router_agent()));

    // 5. Warm-ups: what the first key press needs.
    try {
        (void)detect_layout();
        (void)vk_to_char(0);
    } catch (const std::exception& e) {
        // A layout failure is only logged, so the shell warm-up and the listener still get their
        // turn.
        logger()->warn("keyboard layout warm-up: {}", e.what());
    }
    warmup_shell();

    // 6. Listening starts before any window loop exists, once the microphone is open (or could
    // not be): no key is taken that would lose the start of its take.
    if (!microphone_opened->wait_for(MICROPHONE_OPEN_WAIT))
        logger()->warn("microphone still opening after {} ms: hotkeys start without it", MICROPHONE_OPEN_WAIT.count());
    // Has to follow the registration of the keys, since the listener is waited for only when it
    // already has bindings. The two waits are bounded by 3000 and 2000 ms on a plain build; under
    // the thread sanitizer the first grows to 5 × 3000 = 15000 ms.
    start_hotkeys_listener();
}

}  // namespace orbelo
