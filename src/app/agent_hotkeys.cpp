/*
 * Connects agents to hotkeys and supplies the agent runner with its services. A voice agent's key
 * toggles: the first press starts a take, the second stops it and hands the audio to a worker,
 * which transcribes it and runs the agent; a quick action does its work from a single press.
 * SessionState tokens carry the right to record or process, and whoever holds one must release it
 * or pass it on. install_agent_engine registers the hooks and the handler factory; the runner's
 * services are built when the dependency hook is called.
 */
#include "app/agent_hotkeys.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agents/store/agent_manager.hpp"
#include "agents/run/agent_runner.hpp"
#include "agents/routing/chain_executor.hpp"
#include "agents/routing/global_router.hpp"
#include "agents/routing/orchestrator.hpp"
#include "agents/memory/memory_graph.hpp"
#include "api/server.hpp"
#include "app/hotkey_callbacks.hpp"
#include "app/hotkey_registration.hpp"
#include "app/llm_agent_run.hpp"
#include "app/voice_wiring.hpp"
#include "base/console.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/yaml.hpp"
#include "connectors/mcp_registry.hpp"
#include "core/backend/account_services.hpp"
#include "core/backend/supabase.hpp"
#include "core/config/settings.hpp"
#include "core/llm/llm_client.hpp"
#include "core/session/history.hpp"
#include "core/session/session_state.hpp"
#include "core/session/shell.hpp"
#include "core/voice/audio_recorder.hpp"
#include "core/voice/context_capture.hpp"
#include "core/voice/output.hpp"
#include "core/voice/speech_to_text.hpp"
#include "mail/mail_delegation.hpp"
#include "ui/choice_dialog.hpp"
#include "workspace/chat/delegator.hpp"
#include "workspace/projects/script_tools.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("agent"); }

// From the start beep to the microphone's opening: long enough for the short beep to have
// played out, so that the take does not begin with it.
constexpr std::chrono::milliseconds START_BEEP_SETTLE{150};
// Before a quick action reads the selection: the user is still releasing the hotkey, and the
// copy chord sent with its modifiers held would be another shortcut.
constexpr std::chrono::milliseconds HOTKEY_RELEASE_WAIT{150};

// Cuts an error message at its first newline so that it fits a notification.
std::string first_line(const std::string& text) {
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

// Failures are reported with 0 minutes and an explanation in `fields`.
void report_stt(double minutes, bool success, const std::string& model, Json fields = Json::object()) {
    track_usage(stt_minutes_event(minutes, model, std::move(fields), success));
}

// The record as it stands now: a key bound earlier still runs the agent's latest settings.
Agent current(const Agent& bound) {
    if (auto fresh = get_agent_manager().get_agent(bound.id)) return *fresh;
    return bound;
}

// One take of a voice agent, on its own thread; releases `token` unless it hands it on.
void process_agent_recording(SessionState& state, const Agent& agent, const std::string& audio, StateToken token,
                             std::string screenshot, std::optional<std::string> selection) {
    // The body runs in an immediately called lambda, so each early return and each caught
    // exception still reaches the release at the bottom. `handed_on` skips that release once a run
    // has taken over the token.
    bool handed_on = false;
    const std::string& name = agent.name;
    try {
        [&] {
            if (state.is_cancel_requested()) {
                console_line("Annulé (avant transcription)");
                return;
            }
            console_line("🔄 Transcription...");
            notify(name, "Transcription...");
            const std::string model = agent.stt_model.empty() ? AGENT_DEFAULT_STT_MODEL : agent.stt_model;
            std::optional<std::string> bias;
            const auto words = get_settings_manager().stt().custom_vocabulary;
            if (!words.empty()) {
                std::string joined;
                // Joins the custom vocabulary with commas, as in "alpha,beta"; with no words
                // `bias` stays unset.
                for (const auto& w : words) joined += (joined.empty() ? "" : ",") + w;
                bias = joined;
            }
            auto text = transcribe(audio, model, "audio.wav", bias);
            // An invalid_input error carrying a detail is treated as a missing key: its message
            // goes to the user and the fallback model is not tried.
            if (!text && text.error().kind == ErrorKind::invalid_input && !text.error().detail.empty()) {
                notify("⚠️ " + name, text.error().message);
                report_stt(0, false, model, {{"error_type", "APIKeyMissingError"}});
                return;
            }
            // One retry, and only if the agent's model is not already the default. The next branch
            // therefore handles a failure of the default model itself.
            if (!text && model != AGENT_DEFAULT_STT_MODEL) {
                console_line(fmt::format("⚠️  Modèle STT {} échoué ({}), fallback {}", model,
                                         text.error().message, AGENT_DEFAULT_STT_MODEL));
                text = transcribe(audio, AGENT_DEFAULT_STT_MODEL, "audio.wav", bias);
                if (!text) {
                    notify("❌ " + name, "Erreur transcription");
                    report_stt(0, false, AGENT_DEFAULT_STT_MODEL,
                               {{"primary_model", model}, {"error", utf8_truncate(text.error().message, 200)}});
                    return;
                }
            } else if (!text) {
                notify("❌ " + name, stt_failure_message(text.error()));
                report_stt(0, false, model, {{"error", utf8_truncate(text.error().message, 200)}});
                return;
            }
            // Blank speech ends the take here, before any usage or history is recorded.
            const std::string transcription = trim(*text);
            if (transcription.empty()) {
                notify("❌ " + name, "Vide");
                return;
            }
            if (state.is_cancel_requested()) {
                console_line("Annulé (après transcription)");
                return;
            }
            // Seconds become minutes rounded to two decimals: a 10-second take is 0.1667 minutes
            // and is reported as 0.17.
            report_stt(std::round(get_audio_duration(audio) / 60.0 * 100.0) / 100.0, true, model);

            // `wanted` records that a picture was expected. With "always" it was taken at the
            // first press; with "auto" the words just spoken decide, so it can only be taken now.
            bool wanted = agent.capture_screenshot == "always";
            if (agent.capture_screenshot == "auto" && screenshot.empty() && should_capture_screenshot(transcription)) {
                wanted = true;
                screenshot = capture_screenshot();
            }
            std::string request = transcription;
            // The picture was expected but capture gave nothing, so the request carries
            // SCREENSHOT_NOTE in its place.
            if (wanted && screenshot.empty()) request += std::string("\n\n") + SCREENSHOT_NOTE;
            // The selection goes ahead of the spoken request under its own heading. An
            // orchestrator is left out because it receives the selection through the context
            // below.
            if (selection && !selection->empty() && agent.capture_selection && !agent.is_orchestrator)
                request = "SÉLECTION:\n" + *selection + "\n\n" + request;
            console_line("📝 Requête: " + utf8_truncate(request, CONSOLE_REQUEST_MAX));
            if (state.is_cancel_requested()) {
                console_line("Annulé (avant traitement)");
                return;
            }
            // The project router gets the bare transcription, without the selection or screenshot
            // note. The token is not handed on, so it is released on return.
            if (agent.id == PROJECT_ROUTER_AGENT_ID) {
                (void)get_agent_runner().route_voice_to_project(transcription);
                return;
            }
            // With tier "none" no model is called: the transcription is both input and answer. It
            // is pasted or shown, and history and usage are recorded in either case.
            if (agent.llm_tier == "none") {
                if (agent.output_mode == "paste")
                    deliver_agent_answer(default_llm_agent_services(), agent, transcription, transcription);
                else
                    notify("✅ " + name, utf8_truncate(transcription, 200));
                (void)get_history().add(HistoryEntry::create(agent.id, transcription, transcription, 0, true));
                UsageEvent e;
                e.metric_type = "agent_execution";
                e.agent = usage_agent_of(agent);
                track_usage(e);
                return;
            }
            PreCapturedContext context;
            // Orchestrators and chains receive what was captured around the take; for other agents
            // the context stays empty. The screenshot goes to orchestrators only, the window title
            // to chains that ask for it.
            if (agent.is_orchestrator || agent.is_chain) {
                context.selection = selection;
                if (agent.is_orchestrator && !screenshot.empty()) context.screenshot = screenshot;
            }
            if (agent.is_chain && agent.capture_window) {
                const std::string title = get_window_info().first;
                if (!title.empty()) context.window_title = title;
            }
            // From here the token belongs to the run. The model-only path releases it after
            // run_llm_agent returns; the other passes it to run_agent_async.
            handed_on = true;
            if (!agent.is_orchestrator && !agent.is_chain && get_agent_runner().runs_llm_only(agent)) {
                // One model call on a worker of its own; the screenshot goes with it.
                std::optional<std::string> image;
                if (!screenshot.empty()) image = screenshot;
                // The agent is copied because the reference belongs to the calling thread, which
                // may finish first. The session state is captured by reference and must outlive
                // the worker.
                start_tracked_thread(
                    [&state, request, agent, transcription, token, image] {
                        run_llm_agent(default_llm_agent_services(), request, agent, transcription, image);
                        state.release_processing(token);
                    },
                    "llm_" + agent.id);
                return;
            }
            get_agent_runner().run_agent_async(request, agent, token, context);
        }();
    } catch (const std::exception& e) {
        console_line(std::string("❌ Erreur agent processing: ") + e.what());
        notify("❌ " + name, "Erreur");
    }
    // Covers the paths that kept the token: cancelled, empty, failed, routed to a project or
    // finished without a model.
    if (!handed_on) state.release_processing(token);
}

// Builds the action bound to each agent's key. An action keeps the agent as it was at binding and
// looks up the current record when pressed, so edited settings apply without binding the key
// again.
class AgentHotkeys final : public AgentHandlerFactory {
public:
    explicit AgentHotkeys(VoiceServices services) : services_(std::move(services)) {}

    HotkeyAction make_voice_handler(const Agent& bound) override {
        // Carries the screenshot from the first press to the second. A std::mutex cannot be
        // copied, so it sits behind a shared pointer and copies of the action share one slot.
        auto holder = std::make_shared<std::pair<std::mutex, std::string>>();
        return [bound, holder, services = services_] {
            const Agent agent = current(bound);
            const std::string name = agent.name;
            // Names the session's mode after the agent's id, which lets the second press recognise
            // its own take.
            const std::string mode = "agent_" + agent.id;
            SessionState& state = services.session();
            AudioRecorder& recorder = services.audio();
            // Comes before any recording logic: while a run waits for the user, the key means
            // "resume" and starts no take.
            if (state.is_waiting_for_human()) {
                beep(1);
                console_line("▶️  Signal de reprise envoyé!");
                notify("Agent", "Reprise...");
                state.signal_human_done();
                return;
            }
            // A press that may start a take: what is said from now on belongs to it, though the
            // microphone starts after the notices and the pause below.
            if (!state.is_recording()) recorder.mark_press();
            // A mismatch between session and microphone is only logged; the session's view decides
            // what the press does.
            if (state.is_recording() != recorder.is_recording())
                logger()->warn("[AGENT] Désync détecté (state={}, audio={})", state.is_recording(),
                               recorder.is_recording());
            const auto current_mode = state.get_current_mode();
            // Another mode's recording is left running: only the key that started a take may stop
            // it.
            if (state.is_recording() && current_mode != mode) {
                console_line("⚠️  Ignoré (mode " + current_mode.value_or("") + " actif)");
                return;
            }
            auto clear_holder = [&] {
                std::lock_guard lock(holder->first);
                holder->second.clear();
            };
            try {
                if (!state.is_recording()) {
                    // An empty token means the session refused. The message then depends on
                    // whether a run is being processed or a recording is already open.
                    const StateToken token = state.acquire_recording(mode);
                    if (!token) {
                        if (state.processing())
                            notify("⚠️ " + name, "Traitement en cours...");
                        else
                            console_line("⚠️  [" + name + "] Enregistrement déjà en cours");
                        return;
                    }
                    try {
                        // Taken before the start notice goes out, so the picture shows the screen
                        // as it was at the press. The slow capture runs outside the lock, which
                        // covers only the store.
                        if (agent.capture_screenshot == "always") {
                            std::string shot = capture_screenshot();
                            std::lock_guard lock(holder->first);
                            holder->second = std::move(shot);
                        }
                        beep(1);
                        notify(name, "Enregistrement...");
                        std::this_thread::sleep_for(START_BEEP_SETTLE);
                        // If the microphone does not open, the recording right is given back and
                        // the stored picture dropped, so the next press starts from nothing.
                        if (!recorder.start()) {
                            notify("❌ " + name, "Erreur micro");
                            state.release_recording(token);
                            clear_holder();
                        } else if (drop_take_ended_while_opening(state, token, recorder)) {
                            clear_holder();
                        }
                    } catch (...) {
                        // Undoes the start whatever was thrown, then rethrows so that the outer
                        // handler can tell the user.
                        state.release_recording(token);
                        clear_holder();
                        throw;
                    }
                    return;
                }
                console_line("⏹️  [" + name + "] Arrêt...");
                const StateToken token = state.start_processing_from_recording();
                // The session would not move to processing, but the microphone is still stopped so
                // that it does not stay open.
                if (!token) {
                    try {
                        recorder.stop();
                    } catch (...) {
                        logger()->warn("[{}] arrêt du micro impossible: {}", name, current_exception_text());
                    }
                    return;
                }
                std::string audio;
                // A failed stop leaves `audio` empty, so the check below tells the user and
                // releases the token.
                try {
                    audio = recorder.stop();
                } catch (...) {
                    logger()->warn("[{}] prise perdue, arrêt du micro en échec: {}", name, current_exception_text());
                }
                if (audio.empty()) {
                    notify("⚠️ " + name, "Pas d'audio");
                    state.release_processing(token);
                    return;
                }
                // Drops a take shorter than AGENT_MIN_AUDIO_DURATION before a worker is started or
                // transcription is called.
                if (get_audio_duration(audio) < AGENT_MIN_AUDIO_DURATION) {
                    notify("⚠️ " + name, "Trop court");
                    state.release_processing(token);
                    return;
                }
                std::string shot;
                {
                    std::lock_guard lock(holder->first);
                    // The swap takes the picture and empties the slot in one step, so a later take
                    // cannot pick it up again.
                    shot.swap(holder->second);
                }
                // A "global" orchestrator gets a picture even if none was taken at the start; this
                // one shows the screen at the second press.
                if (shot.empty() && agent.orchestrator_mode == "global") shot = capture_screenshot();
                std::optional<std::string> selection;
                // Read before the worker starts, so it is the text selected at the second press,
                // not whatever is selected once transcription ends.
                if (agent.capture_selection) selection = get_output().get_selected_text();
                // The worker takes over the token; process_agent_recording releases it or passes
                // it on.
                start_tracked_thread(
                    [&state, agent, audio = std::move(audio), token, shot, selection] {
                        process_agent_recording(state, agent, audio, token, shot, selection);
                    },
                    "agent_process_" + agent.id);
            } catch (const std::exception& e) {
                console_line(std::string("❌ Erreur agent hotkey: ") + e.what());
                notify("❌ " + name, "Erreur");
                clear_holder();
                // Only what this handler holds is released.
                if (state.processing() && state.get_current_mode() == mode)
                    state.release_processing(state.processing_token());
                else if (state.is_recording() && state.get_current_mode() == mode)
                    state.release_recording(state.recording_token());
            }
        };
    }

    HotkeyAction make_quick_action_handler(const Agent& bound) override {
        return [bound] {
            SessionState& state = get_session_state();
            if (state.processing()) return;
            // The check above is only a quick exit. Acquiring the token is what claims the
            // session, so a press that loses the race stops at the empty token.
            const StateToken token = state.acquire_processing();
            if (!token) return;
            beep(1);
            const Agent agent = current(bound);
            start_tracked_thread([agent, token] { run_quick_action(agent, token); }, "quick_" + agent.id);
        };
    }

private:
    VoiceServices services_;

    // Runs a quick action on its worker thread and owns `token` until the release at the end,
    // which early returns and caught exceptions also reach.
    static void run_quick_action(const Agent& agent, StateToken token) {
        SessionState& state = get_session_state();
        const std::string& name = agent.name;
        try {
            [&] {
                std::this_thread::sleep_for(HOTKEY_RELEASE_WAIT);
                std::vector<std::string> inputs;
                if (agent.capture_selection) {
                    const std::string selection = get_output().get_selected_text();
                    if (!selection.empty()) inputs.push_back("SÉLECTION:\n" + selection);
                    // A missing selection stops the run only when it is the agent's sole source.
                    // If the window or a screenshot is also configured, the checks further down
                    // decide.
                    if (selection.empty() && !agent.capture_window && agent.capture_screenshot == "never") {
                        notify("⚠️ " + name, "Sélectionnez du texte avant de lancer cet agent");
                        return;
                    }
                }
                std::string shot;
                if (agent.capture_screenshot == "always") {
                    shot = capture_screenshot();
                    // A failed capture puts the note into the inputs, so the emptiness check below
                    // lets the run go on without a picture.
                    if (shot.empty()) inputs.push_back(SCREENSHOT_NOTE);
                }
                if (inputs.empty() && shot.empty() && !agent.capture_window) {
                    notify("⚠️ " + name, "Aucune entrée");
                    return;
                }
                notify(name, "En cours...");
                const auto started = std::chrono::steady_clock::now();
                std::string message;
                // Inputs are separated by a blank line, with none before the first.
                for (const auto& in : inputs) message += (message.empty() ? "" : "\n\n") + in;
                const ModelChoice choice = resolve_llm_model(
                    AgentModelInputs{!agent.mcps.empty(), !agent.required_categories.empty(), agent.llm_tier});
                const std::string block =
                    get_capsule_client().consume_last_exchange_block(agent.output_mode, agent.accepts_followup);
                // With neither a system prompt nor a previous-exchange block there is nothing to
                // ask a model, so the message itself is delivered as the answer. Otherwise the
                // block goes ahead of the system prompt.
                std::string answer = message;
                if (!agent.system_prompt.empty() || !block.empty()) {
                    ChatOptions options;
                    options.system_prompt = block + agent.system_prompt;
                    options.reasoning_effort = choice.reasoning_effort;
                    options.model = choice.model;
                    if (!shot.empty()) options.image_base64 = shot;
                    auto reply = get_llm_client()->chat(message, options);
                    // Turned into an exception so that a model error ends in the same notification
                    // as any other failure here.
                    if (!reply) throw std::runtime_error(reply.error().message);
                    answer = reply->text;
                }
                if (trim(answer).empty()) {
                    notify("❌ " + name, "Résultat vide");
                    return;
                }
                deliver_agent_answer(default_llm_agent_services(), agent, message, answer);
                // Measured on the steady clock, which wall-clock changes do not affect, and
                // including the delivery. A 2.5-second run is stored in the history as 2500 ms.
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                console_line(fmt::format("⏱️  Quick Agent terminé en {:.1f}s", seconds));
                (void)get_history().add(
                    HistoryEntry::create(agent.id, message, answer, static_cast<long long>(seconds * 1000), true));
            }();
        } catch (const std::exception& e) {
            // Only the first line, cut to 100, reaches the notification. Failed runs add no
            // history entry, since that step is skipped.
            notify("❌ " + name, utf8_truncate(std::string("Error: ") + first_line(e.what()), 100));
        }
        state.release_processing(token);
    }
};

// Looks an id up in the two bundled libraries, in this order, so the first file wins if both
// define it. A file that is missing, unreadable or without a `library` entry is passed over; an
// unknown id gives JSON null. The files are read again on each call.
Json library_template(const std::string& library_id) {
    for (const char* file : {"agents_library.yaml", "simple_agents_library.yaml"}) {
        const auto text = read_file(defaults_dir() / file);
        if (!text) continue;
        auto data = parse_yaml(*text);
        if (!data || !data->is_object() || !data->contains("library")) continue;
        const Json& library = (*data)["library"];
        if (library.is_object() && library.contains(library_id)) return library[library_id];
    }
    return nullptr;
}

// Gathers what group runs need. Agents are looked up when asked for, so edits made after this call
// are seen.
GroupRunServices group_run_services() {
    GroupRunServices g;
    g.get_agent = [](const std::string& id) { return get_agent_manager().get_agent(id); };
    g.general_agent = build_general_agent;
    g.routing = &get_global_routing_cache();
    g.capture_context = []() -> Result<OrchestratorContext> {
        const CapturedContext c = capture_context(false, true);
        // A capture error is fatal only if it left neither a window title nor selected text. With
        // a title but no selection, for example, the partial context is still used.
        if (c.error && c.window_title.empty() && c.selected_text.empty()) return fail(ErrorKind::unavailable, *c.error);
        return OrchestratorContext{c.selected_text, c.window_title, c.app_name};
    };
    return g;
}

// The orchestrator reads its agent list from the local API, like any other client.
OrchestratorDeps orchestrator_deps() {
    OrchestratorDeps d;
    d.fetch_agents = []() -> Result<Json> {
        HttpRequest req;
        // Built inside the callback, so each fetch uses the port active at that moment.
        req.url = fmt::format("http://127.0.0.1:{}/api/agents/orchestrable", api::get_active_port());
        req.headers.push_back({"X-Orbelo-Token", api::orbelo_csrf_token()});
        // The total timeout equals the connect timeout, so connecting and reading share one
        // budget.
        req.connect_timeout = ORCHESTRABLE_FETCH_TIMEOUT;
        req.total_timeout = ORCHESTRABLE_FETCH_TIMEOUT;
        auto res = http_request(req);
        if (!res) return tl::unexpected(res.error());
        // An HTTP error status is not a transport failure, so it is turned into an error here,
        // before the body is parsed: a 503 gives "(503)".
        if (!res->ok()) return fail(ErrorKind::http_status, fmt::format("({})", res->status));
        auto body = parse_json(res->body);
        if (!body) return fail(ErrorKind::parse, "réponse illisible", body.error().detail);
        return *body;
    };
    d.embeddings = &get_embedding_router();
    return d;
}

}  // namespace

std::shared_ptr<AgentHandlerFactory> make_agent_handler_factory(VoiceServices services) {
    return std::make_shared<AgentHotkeys>(std::move(services));
}

// Registers callbacks only. The services below are put together when the set_runner_dependencies
// hook is called with the state, client and output to use.
void install_agent_engine() {
    AgentEngineHooks hooks;
    hooks.set_runner_dependencies = [](const AgentRunnerDeps& deps) {
        AgentRunnerServices s;
        s.state = deps.state;
        s.tools = mcp_tool_host(deps.mcp_client);
        s.llm = deps.llm;
        s.notify = deps.notify;
        s.run_applescript = deps.run_applescript;
        // A run's question closes itself when the run is cancelled or after two minutes.
        s.show_choice = [](const std::string& q, const std::vector<ChoiceOption>& options, bool allow_custom,
                           const RunCancel& cancel) {
            ChoiceDialogOptions opts;
            // Refers to the caller's `cancel`, which stays valid for as long as this call lasts.
            opts.should_cancel = [&cancel] { return cancel.requested(); };
            return show_choice_popup_native(q, options, allow_custom, opts);
        };
        // `deps` is a reference that may be gone when the callback runs, so the pointer and the
        // notifier are copied out first. The output module may be null, in which case the text
        // goes nowhere; otherwise it must outlive the runner's services.
        OutputModule* output = deps.output;
        auto notify_fn = deps.notify;
        s.handle_output = [output, notify_fn](const std::string& text, const std::string& mode, bool tts) {
            if (output) output->handle_output(text, mode, notify_fn, tts);
        };
        s.add_history = [](const std::string& mode, const std::string& input, const std::string& out,
                           long long duration, bool success, const Json& meta) {
            (void)get_history().add(HistoryEntry::create(mode, input, out, duration, success, meta));
        };
        s.capsule = &get_capsule_client();
        s.memory_context = [] { return get_memory_manager().format_memory_context(); };
        s.memory_hint = MEMORY_SYSTEM_HINT;
        s.lookup_connector = [](const std::string& id) { return get_mcp_registry().get_mcp(id); };
        s.resolve_categories = [](const Agent& a) { return a.resolve_mcps(); };
        s.library_template = library_template;
        // The configuration check comes first, so the current user is not asked for when no
        // backend is set up.
        s.signed_in = [] { return is_supabase_configured() && get_current_user().has_value(); };
        s.track_usage = [](const UsageEvent& e) { track_usage(e); };
        // std::getenv returns null for an unset variable, and a std::string must not be built from
        // null. Without HOME the directory keeps its default.
        if (const char* home = std::getenv("HOME"))
            s.google_credentials_dir = std::string(home) + "/.google_workspace_mcp/credentials";
        // Project scripts and the built-in mail connectors, run in process by the workspace's
        // delegator.
        s.make_delegator = [] { return workspace::chat::make_agent_delegator(); };
        s.projects = std::make_shared<workspace::StoreProjects>();
        s.builtin_token_valid = mail::builtin_connector_token_valid;
        s.route_project_embedding = [](const std::string& request, const std::vector<std::string>& ids) {
            return get_embedding_router().route_project(request, ids);
        };
        // The services are gathered anew for each run. The inner call reaches the free function of
        // the same name, not this member.
        s.run_orchestrator = [](const std::string& request, const Agent& agent, const PreCapturedContext& context,
                                bool via_mcp, const std::optional<std::string>& output_override) {
            return run_orchestrator(get_agent_runner(), group_run_services(), request, agent, context, via_mcp,
                                    output_override);
        };
        // Steps are resolved by id while the chain runs, so each one uses the agent's current
        // settings.
        s.run_chain = [](const Agent& agent, const std::string& request, const PreCapturedContext& context) {
            return run_chain(
                get_agent_runner(), [](const std::string& id) { return get_agent_manager().get_agent(id); }, agent,
                request, context);
        };
        // Handed over in one piece once all the fields above are filled, since the local object is
        // moved from and must not be used afterwards.
        get_agent_runner().set_services(std::move(s));
        install_orchestrator_deps(orchestrator_deps());
    };
    install_agent_engine_hooks(std::move(hooks));
    install_agent_handler_factory(make_agent_handler_factory());
}

}  // namespace orbelo
