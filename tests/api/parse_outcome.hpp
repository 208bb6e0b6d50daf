#pragma once
// What a route group's body parser made of a body, as JSON, for tables of cases: the record as
// the test renders it, or {"error": text} for a refusal, with its "kind" when it is not
// invalid_input (a refusal the route answers with another status).
#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::api::test {

template <class Record, class Render>
Json parse_outcome(const Result<Record>& parsed, Render render) {
    if (parsed) return render(*parsed);
    Json out = {{"error", parsed.error().message}};
    if (parsed.error().kind != ErrorKind::invalid_input) out["kind"] = to_string(parsed.error().kind);
    return out;
}

inline Json refusal(const std::string& message) { return {{"error", message}}; }

}  // namespace orbelo::api::test
