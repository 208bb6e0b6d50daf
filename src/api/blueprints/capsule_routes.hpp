#pragma once
// The second half of the `system` group: what the capsule's buttons call (actions list,
// agent run, finish, stop, raise, position, lock), the forced state reset, the transcription
// of an audio file uploaded by the web interface and the vendor's web-search diagnostic.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "agents/store/agent.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::api {

class App;

inline constexpr std::size_t CAPSULE_MAX_FAVORITES = 4;
// The id the capsule and the phone send for "the transcription agent of the microphone mode".
inline constexpr const char* CAPSULE_TRANSCRIPTION_ID = "__transcription__";
inline constexpr std::size_t MAX_AUDIO_SIZE = 52428800;  // 50 MiB
// Room for the multipart delimiters and part headers around the audio.
inline constexpr std::size_t AUDIO_FORM_OVERHEAD = 64 * 1024;
inline constexpr const char* AUDIO_TOO_LARGE_MESSAGE = "Fichier trop volumineux (max 50 MB)";
inline constexpr const char* BLOB_STT_MODEL = "voxtral-mini-latest";
inline constexpr const char* WEB_SEARCH_FAST_MODEL = "mistral-small-2603";
inline constexpr const char* WEB_SEARCH_THINKING_MODEL = "mistral-medium-2604";

struct WebSearchTimeouts {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds read{60000};
};
WebSearchTimeouts& web_search_timeouts();

// The capsule's buttons for these agents (the store's list, in order): the raw transcription
// agent, the global router, then at most four favourites by lower-cased name.
std::vector<Json> capsule_actions(const std::vector<Agent>& agents, const std::optional<Agent>& global_router);

// Whether an upload's content type is accepted (empty is).
bool accepted_audio_type(const std::string& content_type);

// The bodies of the capsule's buttons as records. These routes read a body leniently: one that
// does not parse or is no JSON object counts as an empty one. The parse function's error is
// the route's answer (error_reply).

// POST /api/ui/agent-run.
struct CapsuleAgentRun {
    std::string agent_id;          // trimmed, not empty (may be CAPSULE_TRANSCRIPTION_ID)
    std::string mic_mode = "raw";  // raw or corrected: which transcription agent
};
Result<CapsuleAgentRun> parse_capsule_agent_run(const Json& body);

// POST /api/ui/capsule-position: whole numbers at most 1e9 either side of zero (a number is
// truncated toward zero, a text of at most nine digits read, a boolean is 1 or 0).
struct CapsulePosition {
    long long x = 0, y = 0;
};
Result<CapsulePosition> parse_capsule_position(const Json& body);

// POST /api/ui/capsule-locked: `locked` as the web interface means truth (false, null, zero,
// empty text, list or object are false).
struct CapsuleLock {
    bool locked = false;
};
Result<CapsuleLock> parse_capsule_lock(const Json& body);

void register_capsule_routes(App& app);

}  // namespace orbelo::api
