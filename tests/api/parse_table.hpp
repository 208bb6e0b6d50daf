#pragma once
// Tables of bodies for the parse functions of the route groups: each row names the record a
// body gives (written as JSON by the table's `show`, so that a mismatch prints) or the exact
// error. check_parse_table runs such a table; parse_outcome renders one result for tables that
// compare JSON themselves.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace orbelo::api::test {

struct ParseRow {
    std::string body;  // JSON text
    Json want;         // the record, when the body is accepted
    std::optional<Error> error;
};

inline ParseRow accepted(std::string body, Json want) { return {std::move(body), std::move(want), std::nullopt}; }
inline ParseRow refused(std::string body, std::string message, ErrorKind kind = ErrorKind::invalid_input) {
    return {std::move(body), Json(), Error{kind, std::move(message)}};
}

// An optional field of a record as `show` writes it: a key only when the field holds a value.
template <class T>
void put(Json& record, const char* key, const std::optional<T>& field) {
    if (field) record[key] = *field;
}

template <class Record>
void check_parse_table(Result<Record> (*parse)(const Json&), const std::function<Json(const Record&)>& show,
                       const std::vector<ParseRow>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body.substr(0, 200));
        const Result<Record> got = parse(Json::parse(row.body));
        if (row.error) {
            if (got) {
                ADD_FAILURE() << "accepted: " << show(*got).dump();
                continue;
            }
            EXPECT_EQ(got.error().message, row.error->message);
            EXPECT_EQ(got.error().kind, row.error->kind);
        } else {
            if (!got) {
                ADD_FAILURE() << "refused: " << got.error().message;
                continue;
            }
            EXPECT_EQ(show(*got), row.want);
        }
    }
}

// The record as `render` writes it, or {"error": text} for a refusal, with its "kind" when it
// is not invalid_input (a refusal the route answers with another status).
template <class Record, class Render>
Json parse_outcome(const Result<Record>& parsed, Render render) {
    if (parsed) return render(*parsed);
    Json out = {{"error", parsed.error().message}};
    if (parsed.error().kind != ErrorKind::invalid_input) out["kind"] = to_string(parsed.error().kind);
    return out;
}

inline Json refusal(const std::string& message) { return {{"error", message}}; }

}  // namespace orbelo::api::test
