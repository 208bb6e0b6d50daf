#include "support/deep_json.hpp"

#include "base/json.hpp"

namespace orbelo::test {

namespace {

std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

}  // namespace

std::string nested_arrays(std::size_t depth, std::string_view inner) {
    return repeat("[", depth) + std::string(inner) + repeat("]", depth);
}

std::vector<DeepJsonCase> deep_json_cases(std::string_view prefix, std::string_view suffix) {
    const std::string p(prefix), s(suffix);
    std::vector<DeepJsonCase> cases = {
        {"arrays", nested_arrays(DEEP_LEVELS)},
        // 80,000 levels in 480 KB, the shape that ended the process in every route.
        {"objects", repeat("{\"a\":", DEEP_LEVELS) + "1" + repeat("}", DEEP_LEVELS)},
        {"arrays and objects", repeat("[{\"k\":", DEEP_LEVELS / 2) + "null" + repeat("}]", DEEP_LEVELS / 2)},
        {"one level past the bound", nested_arrays(MAX_JSON_DEPTH + 1)},
        {"never closed", repeat("[", DEEP_LEVELS)},
        // Closing brackets inside a string do not end the nesting that follows.
        {"after a string of closers", "[\"" + repeat("]}", 1000) + "\"," + nested_arrays(DEEP_LEVELS) + "]"},
    };
    for (auto& c : cases) c.text = p + c.text + s;
    return cases;
}

}  // namespace orbelo::test
