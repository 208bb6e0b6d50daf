#pragma once
// Small pieces shared by the JSON route groups: reading a body, typed fields, replies and rate
// limits.
#include <optional>
#include <string>
#include <string_view>

#include "api/http.hpp"
#include "api/responses.hpp"
#include "api/router.hpp"
#include "base/error.hpp"

namespace orbelo::api {

inline constexpr const char* INVALID_JSON_MESSAGE = "Corps JSON invalide";
inline constexpr const char* INVALID_HOTKEY_MESSAGE =
    "Raccourci invalide : des modificateurs (alt, cmd, ctrl, shift) puis une seule touche";

// Names given to a store (agents, memory entities and their types, relation types) where their
// own rules give no other bound: the length the agents API allows a name.
inline constexpr std::size_t NAME_MAX_CHARS = 200;
// "<what> trop long (200 caractères au plus)" or "<what> invalide : caractère de contrôle",
// else nothing.
std::optional<std::string> check_name_text(const std::string& text, const std::string& what,
                                           std::size_t max_chars = NAME_MAX_CHARS);
// "<what> invalide : caractère de contrôle" when the text holds one (NUL, line break, tab,
// DEL), else nothing: the rule of every name and title a store keeps.
std::optional<std::string> check_control_characters(std::string_view text, const std::string& what);

// The body as JSON: null when empty; a body that does not parse answers 400.
Json json_body(const Request& request);
// An object body, else null (a body of another JSON kind answers 400).
Json object_body(const Request& request);

// A refused body, as the parse functions answer it: invalid_input with the route's text.
tl::unexpected<Error> refused(std::string message);
// A member of a body read leniently (anything but an object counts as an empty one); null when
// absent.
Json member(const Json& body, const char* key);

// The text of a field, or nothing when absent or null; another kind answers 400.
std::optional<std::string> text_field(const Json& body, const char* key);
bool has_field(const Json& body, const char* key);

// The readers of parse functions, which answer instead of throwing: nothing when the field is
// absent or null (or the body no object), an invalid_input error worded INVALID_FIELD_MESSAGE
// when it holds another kind.
Result<std::optional<std::string>> body_text(const Json& body, const char* key);
Result<std::optional<bool>> body_flag(const Json& body, const char* key);

// The store's own words for a refusal the caller can act on (a status under 500 once
// `overrides` apply, see error_reply); any other failure answers `failure` with 500, so that
// no file or system detail reaches the page.
Response refusal_or(const Error& e, const std::string& failure, std::initializer_list<StatusOverride> overrides = {});

// {ok: false, error: message} with that status (error_response).
Response fail_json(const std::string& message, int status);
// {ok: true} and the keys of extra (success_response).
Response ok_json(Json extra = Json::object());

RouteOptions rate_limited(const char* limit);

}  // namespace orbelo::api
