#pragma once
// multipart/form-data bodies (RFC 7578) read from a body already held in memory: the router
// reads every body itself, under the route's cap, so CivetWeb's form reader (which reads from
// its connection) has nothing left to read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace orbelo::api {

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;  // empty when the part names none
    std::string_view data;     // points into the parsed body
};

// The boundary of a multipart/form-data content type, or nothing for another type.
std::optional<std::string> multipart_boundary(std::string_view content_type);
// Every part of the body, in order. Errors (invalid_input): no closing delimiter, a part
// without its blank line or Content-Disposition name, a boundary over 70 characters.
Result<std::vector<FormPart>> parse_multipart(std::string_view body, const std::string& boundary);

}  // namespace orbelo::api
