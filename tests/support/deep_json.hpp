#pragma once
// The one list of deeply nested documents that every reader of outside input is tested with
// (request bodies, imported files, MCP and Socket.IO messages, stored files, model answers).
// Each reader refuses all of them as bad input, and keeps working afterwards.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orbelo::test {

struct DeepJsonCase {
    std::string name;
    std::string text;
};

// Depths of the large cases: far past any bound, as a hostile peer would send them.
inline constexpr std::size_t DEEP_LEVELS = 80'000;

// The deep values, each put between `prefix` and `suffix` so that a reader gets it in the
// place it reads (`{"name":"x","permissions":` ... `}` for a field of a request body; nothing
// around it for a whole document). Every case nests past MAX_JSON_DEPTH whatever the prefix.
std::vector<DeepJsonCase> deep_json_cases(std::string_view prefix = {}, std::string_view suffix = {});

// `depth` arrays around `inner`: nested_arrays(3) is "[[[1]]]".
std::string nested_arrays(std::size_t depth, std::string_view inner = "1");

}  // namespace orbelo::test
