#pragma once
// The inline metadata block at the head of a project script (the "# /// script" block of
// PEP 723: requires-python, dependencies and the [tool.orbelo] table) and the warnings the
// user gets about it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace orbelo::workspace {

inline constexpr int SUPPORTED_CONTRACT = 1;

// The parsed block as stored in metadata.json: {stability, requires_python, tested_on,
// dependencies, description, llm_access, modes, secrets, version, changelog, contract}; an
// empty object when the script has no usable block. Never fails.
Json parse_pep723_metadata(std::string_view source);

// Readers of a metadata object with the defaults of a missing block.
std::vector<std::string> metadata_texts(const Json& metadata, const char* key);
bool metadata_llm_access(const Json& metadata);
int metadata_contract(const Json& metadata);

// "<name> non borne — ..." for each dependency without a version operator.
std::vector<std::string> unbounded_dependency_warnings(const std::vector<std::string>& dependencies);

// The warning when a changed script keeps or lowers its declared version, else nothing.
std::optional<std::string> check_version_regression(const Json& old_metadata, const Json& new_metadata,
                                                    bool source_changed);

// The warnings of a script's metadata against the interpreter version that runs it
// ("3.11.7"; nothing skips the version checks). An unreadable file gives none.
std::vector<std::string> metadata_warnings(const Json& metadata, const std::optional<std::string>& python_version);
std::vector<std::string> metadata_warnings(const std::filesystem::path& script,
                                           const std::optional<std::string>& python_version);

}  // namespace orbelo::workspace
