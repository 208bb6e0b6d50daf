#include "api/blueprints/route_helpers.hpp"

#include "api/rate_limiter.hpp"

namespace orbelo::api {

Json json_body(const Request& request) {
    if (request.body.find_first_not_of(" \t\r\n") == std::string::npos) return nullptr;
    Json j = Json::parse(request.body, nullptr, false);
    if (j.is_discarded()) throw HttpError(400, INVALID_JSON_MESSAGE);
    return j;
}

Json object_body(const Request& request) {
    Json j = json_body(request);
    if (j.is_null() || j.is_object()) return j;
    throw HttpError(400, INVALID_JSON_MESSAGE);
}

bool has_field(const Json& body, const char* key) { return body.is_object() && body.contains(key); }

std::optional<std::string> text_field(const Json& body, const char* key) {
    if (!has_field(body, key) || body[key].is_null()) return std::nullopt;
    if (!body[key].is_string()) throw HttpError(400, INVALID_FIELD_MESSAGE);
    return body[key].get<std::string>();
}

Response fail_json(const std::string& message, int status) {
    return Response::json({{"ok", false}, {"error", message}}, status);
}

Response ok_json(Json extra) {
    Json out = {{"ok", true}};
    if (extra.is_object())
        for (auto& [k, v] : extra.items()) out[k] = v;
    return Response::json(out);
}

Handler json_guarded(Handler handler) {
    return [handler = std::move(handler)](Request& request) -> Response {
        try {
            return handler(request);
        } catch (const Json::exception&) {
            return fail_json(INVALID_FIELD_MESSAGE, 400);
        }
    };
}

RouteOptions rate_limited(const char* limit) {
    RouteOptions o;
    o.limit = parse_rate_limit(limit);
    return o;
}

}  // namespace orbelo::api
