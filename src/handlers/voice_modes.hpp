#pragma once
// The built-in voice modes (press to record, press again to transcribe, rework and paste) and
// selection modes (rework the selected text and paste it back over the selection).
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "core/llm/llm_client.hpp"
#include "core/session/session_state.hpp"

namespace orbelo {

class AudioRecorder;
class History;
class OutputModule;

// Starts `work` on a worker thread named `name` (the tracked-thread starter of the app).
using ThreadFunc = std::function<void(std::function<void()> work, std::string name)>;

// The pause at the start of a voice key press, so the hotkey's own key events settle.
inline constexpr std::chrono::milliseconds VOICE_HOTKEY_SETTLE{150};
// The pause before a selection mode copies the selection.
inline constexpr std::chrono::milliseconds SELECTION_HOTKEY_SETTLE{150};

struct VoiceTimings {
    std::chrono::milliseconds hotkey_settle = VOICE_HOTKEY_SETTLE;
    std::chrono::milliseconds selection_settle = SELECTION_HOTKEY_SETTLE;
};

// What the modes work with. An unset member means the process-wide one, looked up at each use.
struct VoiceServices {
    SessionState* state = nullptr;
    AudioRecorder* recorder = nullptr;
    OutputModule* output = nullptr;
    History* history = nullptr;
    std::function<std::shared_ptr<LLMClient>()> llm;              // get_llm_client()
    std::function<std::vector<std::string>()> custom_vocabulary;  // the stt settings
    VoiceTimings timings;

    SessionState& session() const;
    AudioRecorder& audio() const;
    OutputModule& out() const;
    History& hist() const;
    std::shared_ptr<LLMClient> llm_client() const;
    std::vector<std::string> vocabulary() const;
};

// A voice mode: the first press records, the second stops and hands the take to a worker
// thread that transcribes, reworks (process_transcription), outputs and logs it.
class VoiceHandler {
public:
    // Shortest take processed, measured on the WAV (its 0.05 s of tail silence included).
    static constexpr double MIN_AUDIO_DURATION = 0.3;
    static constexpr const char* STT_MODEL = "voxtral-mini-latest";

    explicit VoiceHandler(VoiceServices services = {});
    virtual ~VoiceHandler() = default;
    VoiceHandler(const VoiceHandler&) = delete;
    VoiceHandler& operator=(const VoiceHandler&) = delete;

    // The history mode and the session state's recording mode.
    virtual std::string mode_name() const = 0;
    // The title of every notice.
    virtual std::string notification_title() const = 0;
    virtual bool use_llm() const { return false; }
    // "paste", or "notification" (the result shown in a notice); anything else outputs nothing.
    virtual std::string output_method() const { return "paste"; }
    // Taken at the first press, before the beep.
    virtual std::optional<std::string> capture_context() { return std::nullopt; }
    // The result for a transcription, with the usage of the LLM call it made (if any).
    virtual Result<ChatAnswer> process_transcription(const std::string& text,
                                                     const std::optional<std::string>& context);

    void set_thread_func(ThreadFunc func);
    // The toggle; returns once the take has started or stopped.
    void on_hotkey();
    // The processing of one take on its worker thread; releases `token` at the end.
    void process(const std::string& audio, const std::optional<std::string>& context, StateToken token);

protected:
    // One chat through the services' client; the answer carries the call's usage.
    Result<ChatAnswer> chat(const std::string& message, const std::string& system_prompt);
    const VoiceServices& services() const { return services_; }

private:
    void start_recording();
    void stop_recording();
    // Everything of process() but the final release; notices and usage rows included.
    void run_processing(const std::string& audio, const std::optional<std::string>& context, StateToken token,
                        std::chrono::steady_clock::time_point started);

    VoiceServices services_;
    mutable std::mutex thread_func_mutex_;
    ThreadFunc thread_func_;
};

// A selection mode: copies the selection, reworks it with the LLM and pastes the result
// back, all on the calling thread.
class SelectionHandler {
public:
    explicit SelectionHandler(VoiceServices services = {});
    virtual ~SelectionHandler() = default;
    SelectionHandler(const SelectionHandler&) = delete;
    SelectionHandler& operator=(const SelectionHandler&) = delete;

    virtual std::string mode_name() const = 0;
    virtual std::string notification_title() const = 0;
    // The id of the system prompt (core/llm/prompts.hpp).
    virtual std::string prompt_key() const = 0;

    // Returns after the whole job.
    void on_hotkey();

protected:
    const VoiceServices& services() const { return services_; }

private:
    void run(StateToken token);
    VoiceServices services_;
};

class TranscriptionHandler final : public VoiceHandler {
public:
    using VoiceHandler::VoiceHandler;
    std::string mode_name() const override { return "transcription"; }
    std::string notification_title() const override { return "Transcription"; }
};

class TranslationHandler final : public VoiceHandler {
public:
    using VoiceHandler::VoiceHandler;
    std::string mode_name() const override { return "traduction"; }
    std::string notification_title() const override { return "Traduction"; }
    bool use_llm() const override { return true; }
    Result<ChatAnswer> process_transcription(const std::string& text,
                                             const std::optional<std::string>& context) override;
};

class GhostwriterHandler final : public VoiceHandler {
public:
    using VoiceHandler::VoiceHandler;
    std::string mode_name() const override { return "ghostwriter"; }
    std::string notification_title() const override { return "Assistant"; }
    bool use_llm() const override { return true; }
    // The selected text, copied at the first press.
    std::optional<std::string> capture_context() override;
    Result<ChatAnswer> process_transcription(const std::string& text,
                                             const std::optional<std::string>& context) override;
};

class CorrectionHandler final : public SelectionHandler {
public:
    using SelectionHandler::SelectionHandler;
    std::string mode_name() const override { return "correction"; }
    std::string notification_title() const override { return "Correction"; }
    std::string prompt_key() const override { return "correction_orthographe"; }
};

// The one instance of each mode in the process, on the process-wide services.
TranscriptionHandler& get_transcription_handler();
TranslationHandler& get_translation_handler();
GhostwriterHandler& get_ghostwriter_handler();
CorrectionHandler& get_correction_handler();

// Ends a processing slot: releases it when `token` still holds it and clears the cancel flag
// and the stored context, but only while no newer recording or processing owns them (a run
// freed by Escape must not touch the next one).
void finish_processing(SessionState& state, StateToken token);

// Once the microphone has opened for the take of recording `token`: when Escape or a pause
// ended that take meanwhile, stops the microphone and answers true; the take is dropped.
bool drop_take_ended_while_opening(const SessionState& state, StateToken token, AudioRecorder& recorder);

}  // namespace orbelo
