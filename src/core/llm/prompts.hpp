#pragma once
// The built-in system prompts (French), keyed by prompt id, and the ghost-writer message pair.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace orbelo {

struct PromptEntry {
    const char* id;
    const char* text;
};

// Nine entries, in table order.
const std::vector<PromptEntry>& prompts();

// The entry for an id with every {name} placeholder of `values` replaced; without values the
// text as it stands. Kind not_found for an unknown id (never a default prompt).
Result<std::string> get_prompt(const std::string& prompt_id, const std::map<std::string, std::string>& values = {});

// (user message, system prompt): with a non-empty selection, "Texte source:\n{context}\n\n
// Instructions: {instructions}" and "ghostwriter_with_context"; else the instructions and
// "ghostwriter_simple".
std::pair<std::string, std::string> get_ghostwriter_prompt(const std::string& instructions,
                                                           const std::optional<std::string>& context = {});

}  // namespace orbelo
