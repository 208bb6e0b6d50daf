#pragma once
// JSON values keep their key order everywhere in the program.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace orbelo {

using Json = nlohmann::ordered_json;

// Nesting of arrays and objects accepted from outside input: request bodies, imported files,
// protocol messages, model answers. Deeper documents are refused before anything walks them,
// so that no value is ever copied, compared, written or destroyed by a recursion deeper than
// this.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;
// Files this program writes keep such values a few levels down (a record in a list in a
// document): they are read back with room for that, so nothing accepted once becomes
// unreadable when stored.
inline constexpr std::size_t MAX_STORED_JSON_DEPTH = 2 * MAX_JSON_DEPTH;

// Parses text; a malformed document, or one nested deeper than `max_depth`, is an Error of
// kind parse.
Result<Json> parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// True when arrays and objects in `text` nest deeper than `max_depth` (counted outside
// strings, whatever else the text holds).
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth);

// One past the "}" that closes the object whose "{" is at `open`, braces inside strings not
// counted: the object a model's answer holds among its words. Nothing when it is not closed,
// or nests deeper than `max_depth`, so that a deep answer costs a bounded scan from each of its
// braces instead of one to its end.
std::optional<std::size_t> json_object_end(std::string_view text, std::size_t open,
                                           std::size_t max_depth = MAX_JSON_DEPTH);

// UTF-8, indented by `indent` (-1: compact), non-ASCII kept; invalid UTF-8 is replaced.
std::string dump_json(const Json& value, int indent = 2);

// Typed reads that tolerate a missing key or a value of the wrong type.
std::string json_string(const Json& obj, std::string_view key, std::string_view fallback = {});
bool json_bool(const Json& obj, std::string_view key, bool fallback);
long long json_int(const Json& obj, std::string_view key, long long fallback);
double json_number(const Json& obj, std::string_view key, double fallback);

}  // namespace orbelo
