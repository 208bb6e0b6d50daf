#pragma once
// What an agent's own key does. Voice agents: the first press records, the second transcribes
// on a worker thread and hands the request to the agent runner (or pastes the transcription
// for agents without a model). Quick actions: one press takes the selection, makes at most one
// model call and outputs the answer. Also the start-up step that gives the runner its
// collaborators.
#include <memory>

#include "app/hotkey_registration.hpp"
#include "handlers/voice_modes.hpp"

namespace orbelo {

inline constexpr double AGENT_MIN_AUDIO_DURATION = 0.3;
inline constexpr const char* AGENT_DEFAULT_STT_MODEL = "voxtral-mini-latest";
inline constexpr const char* SCREENSHOT_NOTE =
    "[NOTE: Capture d'ecran non disponible. Reponds a partir du texte uniquement.]";
// The request shown on the console is cut to this many characters (it may hold a selection).
inline constexpr std::size_t CONSOLE_REQUEST_MAX = 80;

// The handlers above, on the runner and output of the process; a voice agent's take is held in
// the state and recorder of `services` (the process-wide ones where none is given).
std::shared_ptr<AgentHandlerFactory> make_agent_handler_factory(VoiceServices services = {});

// Installs the agent-engine hooks and the handler factory; called once at start-up, before
// the voice wiring.
void install_agent_engine();

}  // namespace orbelo
