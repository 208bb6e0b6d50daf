#pragma once
// The one bridge between YAML files and Json values: safe loading (plain data only),
// key order kept, block style on output, non-ASCII kept as is.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo {

// Parses a YAML document. Scalars become strings, integers, floats, booleans or null as
// YAML 1.1 core rules give them (unquoted true/false/yes/no/on/off, ~ and null, numbers);
// quoted scalars stay strings. An empty document gives null.
Result<Json> parse_yaml(std::string_view text);

// Writes a value as block-style YAML that python3's yaml.safe_load reads back to the same
// value: strings that would read as another type are quoted; a trailing newline is added.
std::string dump_yaml(const Json& value);

// One item of a block sequence whose items start at `column` ("- " and the item, each line
// ended), laid out as dump_yaml lays out a sequence's items: a sequence under a key of
// dump_yaml's output is the concatenation of its items at column 2.
void append_yaml_sequence_item(std::string& out, const Json& item, std::size_t column);

}  // namespace orbelo
