#pragma once
// The settings route group: general sections, keyboard layout, screenshot permission, the
// onboarding mark, API keys and user-defined providers, the variables connectors may use,
// the factory reset, the data folder, the orchestrator's provider and the vocabulary.
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::api {

class App;

inline constexpr std::size_t VOCAB_LIMIT_LOCAL = 100;
inline constexpr std::size_t VOCAB_WORD_MAX_CHARS = 50;

// Each element as text, split at runs of white space or commas; pieces holding a letter of
// a-z, A-Z or U+00C0..U+00FF kept, each cut to 50 characters; order and duplicates kept.
std::vector<std::string> normalize_vocabulary(const Json& words);

// The factory-reset names, in order (memory.jsonl last, only when not preserved).
std::vector<std::string> factory_reset_names(bool preserve_memory);

// The bodies of the group's routes as records. A parse function checks every field, in the
// order the route names its faults, before the route changes anything; its error is the
// route's answer (error_reply).

// PUT /api/settings. A value left out (or null) leaves its setting as it is; the store reads
// and bounds the values it is given.
struct SettingsUpdate {
    std::optional<Json> max_recording_seconds;  // audio
    std::optional<std::string> stt, llm;        // models, checked model ids
    std::optional<Json> allow_screenshots;      // permissions
    std::optional<Json> layout;                 // keyboard
    std::optional<Json> enter_to_finish;        // system_hotkeys
    // What the route does not apply, as "section" or "section.field".
    std::vector<std::string> ignored;
};
Result<SettingsUpdate> parse_settings_update(const Json& body);

// PUT /api/settings/api-keys/<provider_id>.
struct ApiKeySave {
    std::string api_key;  // trimmed, fit for one .env line
    bool test = true;     // "test", else the older "test_first"
};
Result<ApiKeySave> parse_api_key_save(const Json& body);

// POST /api/settings/api-keys/<provider_id>/test: a key to try, else the stored one.
struct ApiKeyTrial {
    std::optional<std::string> api_key;  // trimmed; blank is none
};
Result<ApiKeyTrial> parse_api_key_trial(const Json& body);

// POST /api/settings/api-providers (the store checks the variable's name).
struct ProviderDraft {
    std::string name, env_var;  // trimmed, not empty
    std::string description;
    std::string category = "other";  // llm, stt or other
};
Result<ProviderDraft> parse_provider_draft(const Json& body);

// PUT /api/settings/api-providers/<provider_id>: the fields given, as given.
struct ProviderEdit {
    std::optional<std::string> name, env_var, description;
    std::optional<std::string> category;  // llm, stt or other
};
Result<ProviderEdit> parse_provider_edit(const Json& body);

// POST /api/settings/reset; a body that is no object asks for the defaults.
struct FactoryResetRequest {
    bool preserve_memory = true;
};
Result<FactoryResetRequest> parse_factory_reset(const Json& body);

// PUT /api/orchestrator/settings.
struct OrchestratorUpdate {
    std::optional<std::string> provider;  // one of provider_ids()
    std::optional<Json> model;            // a checked model id, or null to clear it
    std::optional<bool> enabled;
};
Result<OrchestratorUpdate> parse_orchestrator_update(const Json& body);

// PUT /api/settings/vocabulary: the whole list, normalised (normalize_vocabulary); no words
// clears it. A list over VOCAB_LIMIT_LOCAL words is refused with kind conflict (answered 403).
struct VocabularyUpdate {
    std::vector<std::string> words;
};
Result<VocabularyUpdate> parse_vocabulary_update(const Json& body);

void register_settings_routes(App& app);

}  // namespace orbelo::api
