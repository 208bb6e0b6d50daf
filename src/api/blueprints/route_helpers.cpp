/*
 * Turns request bodies into JSON and typed fields, and failures into replies, for the route
 * groups. Two styles live side by side: json_body, object_body and text_field throw
 * HttpError(400), while body_text and body_flag return an Error that a parse function hands back
 * to its handler.
 */
#include "api/blueprints/route_helpers.hpp"

#include "api/rate_limiter.hpp"
#include "api/responses.hpp"
#include "base/text.hpp"

namespace orbelo::api {

Json json_body(const Request& request) {
    // A body of blanks alone counts as empty and gives null, not a 400, so routes with an optional
    // body accept it.
    if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
    // Depth is checked on the raw text, before parse_json has to work through the nesting.
    if (json_nesting_exceeds(request.body, MAX_JSON_DEPTH))
        throw HttpError(400, std::string(INVALID_JSON_MESSAGE) + " : imbrication trop profonde (" +
                                 std::to_string(MAX_JSON_DEPTH) + " niveaux au plus)");
    auto j = parse_json(request.body);
    if (!j) throw HttpError(400, INVALID_JSON_MESSAGE);
    return std::move(*j);
}

std::optional<std::string> check_name_text(const std::string& text, const std::string& what, std::size_t max_chars) {
    // The bound is in characters, not bytes: 200 times "é" is 400 bytes in UTF-8 and still passes
    // a limit of 200. Length is judged first, so a text with both faults is answered with the
    // length message.
    if (utf8_length(text) > max_chars)
        return what + " trop long (" + std::to_string(max_chars) + " caractères au plus)";
    return check_control_characters(text, what);
}

std::optional<std::string> check_control_characters(std::string_view text, const std::string& what) {
    if (has_control_character(text)) return what + " invalide : caractère de contrôle";
    return std::nullopt;
}

Json object_body(const Request& request) {
    Json j = json_body(request);
    if (j.is_null() || j.is_object()) return j;
    throw HttpError(400, INVALID_JSON_MESSAGE);
}

tl::unexpected<Error> refused(std::string message) { return fail(ErrorKind::invalid_input, std::move(message)); }

Json member(const Json& body, const char* key) {
    if (!body.is_object()) return nullptr;
    auto it = body.find(key);
    return it == body.end() ? Json(nullptr) : *it;
}

bool has_field(const Json& body, const char* key) { return body.is_object() && body.contains(key); }

std::optional<std::string> text_field(const Json& body, const char* key) {
    if (!has_field(body, key) || body[key].is_null()) return std::nullopt;
    if (!body[key].is_string()) throw HttpError(400, INVALID_FIELD_MESSAGE);
    return body[key].get<std::string>();
}

Result<std::optional<std::string>> body_text(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return fail(ErrorKind::invalid_input, INVALID_FIELD_MESSAGE);
    return it->get<std::string>();
}

Result<std::optional<bool>> body_flag(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::optional<bool>();
    if (!it->is_boolean()) return fail(ErrorKind::invalid_input, INVALID_FIELD_MESSAGE);
    return it->get<bool>();
}

Response refusal_or(const Error& e, const std::string& failure, std::initializer_list<StatusOverride> overrides) {
    // The status after overrides decides: an override that maps a kind to 500 thereby hides the
    // store's words behind the generic failure text.
    Response answer = error_reply(e, overrides);
    return answer.status < 500 ? answer : error_response(failure, 500);
}

Response fail_json(const std::string& message, int status) { return error_response(message, status); }

Response ok_json(Json extra) { return success_response(extra); }

RouteOptions rate_limited(const char* limit) {
    RouteOptions o;
    o.limit = parse_rate_limit(limit);
    return o;
}

}  // namespace orbelo::api
