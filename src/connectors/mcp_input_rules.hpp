#pragma once
// Checks for every command, argument and environment variable a user supplies for a local
// connector (added by hand, pasted as JSON or imported from another client's configuration).
// Each answers (accepted, French message); the message is empty when accepted.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace orbelo {

using InputCheck = std::pair<bool, std::string>;

// The only commands a user-supplied local connector may run, compared exactly (a path or a
// different name is refused, so the program found on PATH is the one that runs).
inline constexpr std::array<std::string_view, 7> ALLOWED_MCP_COMMANDS = {"uv",     "npx",    "uvx",    "node",
                                                                         "dotnet", "python", "python3"};

// Characters no argument may hold: line feed, carriage return, "$", "&", ";", backtick, "|"
// (and NUL, which no argument can carry).
inline constexpr std::string_view FORBIDDEN_ARG_CHARS{"\n\r$&;`|\0", 8};

// The command must be one of ALLOWED_MCP_COMMANDS; `args` a list (or null: none) whose every
// element, taken as text, is free of FORBIDDEN_ARG_CHARS.
InputCheck _validate_mcp_command(std::string_view command, const Json& args);
// The rule on arguments alone, for arguments kept while the command is still empty:
// they obey it all the same, or a later command would run them unchecked.
InputCheck _validate_mcp_args(const Json& args);

// `env` must be an object; each name ^[A-Za-z_][A-Za-z0-9_]*$ and, in upper case, not one of
// CHILD_CONTROL_ENV_VARS (core/config/api_keys.hpp); each value a string.
InputCheck _validate_env_vars(const Json& env);

// Custom parameters as submitted (a list of objects, or null): a non-empty `env_var` passes the
// variable-name rules above; an `args_inject` flag and the value it injects pass the argument
// rule (a password left as the mask is not checked again).
InputCheck _validate_custom_params(const Json& params);

}  // namespace orbelo
