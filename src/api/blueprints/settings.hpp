#pragma once
// The settings route group: general sections, keyboard layout, screenshot permission, the
// onboarding mark, API keys and user-defined providers, the variables connectors may use,
// the factory reset, the data folder, the orchestrator's provider and the vocabulary.
#include <string>
#include <vector>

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

void register_settings_routes(App& app);

}  // namespace orbelo::api
