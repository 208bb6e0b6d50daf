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

void register_capsule_routes(App& app);

}  // namespace orbelo::api
