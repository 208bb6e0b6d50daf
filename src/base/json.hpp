#pragma once
// JSON values keep their key order everywhere in the program.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orbelo {

using Json = nlohmann::ordered_json;

// Parses text; a malformed document is an Error of kind parse.
Result<Json> parse_json(std::string_view text);

// UTF-8, indented by `indent` (-1: compact), non-ASCII kept; invalid UTF-8 is replaced.
std::string dump_json(const Json& value, int indent = 2);

// Typed reads that tolerate a missing key or a value of the wrong type.
std::string json_string(const Json& obj, std::string_view key, std::string_view fallback = {});
bool json_bool(const Json& obj, std::string_view key, bool fallback);
long long json_int(const Json& obj, std::string_view key, long long fallback);
double json_number(const Json& obj, std::string_view key, double fallback);

}  // namespace orbelo
