/*
 * Turns the JSON bodies of agent create, update, run and description requests into typed values,
 * or into a refusal that carries a message for the client. The checks return no value when the
 * input passes and the message of the first failure otherwise; the parse functions wrap that
 * message with refused(). A create is judged with defaults standing in for absent keys, then its
 * full field set is built. An update is first cut down to the accepted keys, and only the keys it
 * brings are judged. Stored agents, pool keys and the write policy come in through the context
 * arguments, so nothing is kept between calls.
 */
#include "api/blueprints/agents_validate.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "api/blueprints/route_helpers.hpp"
#include "base/text.hpp"
#include "core/session/hotkey_combo.hpp"

namespace orbelo::api {

namespace {

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

// A field's value, or `fallback` when the key is absent (a null given stays null).
Json field_or(const Json& body, const char* key, Json fallback) {
    // Returns a copy, so callers can change the result, as parse_agent_create does with its policy
    // fields, without touching the body.
    return body.contains(key) ? body.at(key) : std::move(fallback);
}

// The limit is in characters, not bytes, and a text of exactly max_chars passes. A value that is
// not a string yields false, so the type has to be refused by another check.
bool longer_than(const Json& value, std::size_t max_chars) {
    return value.is_string() && utf8_length(value.get_ref<const std::string&>()) > max_chars;
}

// Replaces every "blocked_tools" of a message by the list's own name.
std::string for_field(std::string message, std::string_view field) {
    static constexpr std::string_view BLOCKED = "blocked_tools";
    if (field == BLOCKED) return message;
    // The search resumes after the inserted name, so the loop ends even if that name itself
    // contained the searched text.
    for (auto at = message.find(BLOCKED); at != std::string::npos; at = message.find(BLOCKED, at + field.size()))
        message.replace(at, BLOCKED.size(), field);
    return message;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The order of the entries shows in the refusal texts, where joined() gives "paste,
// capsule".
const std::vector<std::string>& valid_output_modes() {
    static const std::vector<std::string> v = {"paste", "capsule"};
    return v;
}
const std::vector<std::string>& valid_write_modes() {
    static const std::vector<std::string> v = {"ask", "auto", "none"};
    return v;
}
const std::vector<std::string>& valid_update_tiers() {
    static const std::vector<std::string> v = {"fast", "large", "small", "thinking"};
    return v;
}
const std::vector<std::string>& valid_capture_screenshot() {
    static const std::vector<std::string> v = {"never", "auto", "always"};
    return v;
}
const std::vector<std::string>& valid_orchestrator_agent_outputs() {
    static const std::vector<std::string> v = {"libre", "return", "display"};
    return v;
}
const std::vector<std::string>& valid_interaction_modes() {
    static const std::vector<std::string> v = {"none", "text"};
    return v;
}
const std::vector<std::string>& valid_stt_models() {
    static const std::vector<std::string> v = {"voxtral-mini-2602", "voxtral-mini-latest",
                                               "voxtral-mini-transcribe-2507", "voxtral-mini-transcribe-realtime", ""};
    return v;
}

// Exact, case-sensitive match. A null or any other non-string fails, so a create body with
// "write_mode": null is refused while one without the key passes on its default.
bool is_one_of(const Json& value, const std::vector<std::string>& values) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    for (const auto& v : values)
        if (s == v) return true;
    return false;
}

// Both bounds are included. Only JSON integers qualify: true, "3" and 3.0 are all refused.
bool is_int_between(const Json& value, long long lo, long long hi) {
    if (!value.is_number_integer()) return false;
    long long v = 0;
    if (value.is_number_unsigned()) {
        auto u = value.get<unsigned long long>();
        // An unsigned value above the signed maximum would turn negative in the cast below, so it
        // is refused first: 9223372036854775808 is out of range here, not a very small number.
        if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) return false;
        v = static_cast<long long>(u);
    } else {
        v = value.get<long long>();
    }
    return v >= lo && v <= hi;
}

// Expects an object that maps an id to an entry object. Absent keys of an entry count as "auto"
// and 1, so {"x": {}} passes, as does an empty object; a null given for either key is refused.
// Other keys of an entry are not looked at, and the first bad entry ends the check.
std::optional<std::string> check_mcp_permissions(const Json& value) {
    if (!value.is_object()) return "mcp_permissions doit être un objet";
    for (const auto& [id, entry] : value.items()) {
        if (!entry.is_object()) return "mcp_permissions[" + id + "] doit être un objet";
        if (!is_one_of(field_or(entry, "write_mode", "auto"), valid_write_modes()))
            return "write_mode invalide pour " + id;
        if (!is_int_between(field_or(entry, "max_writes", 1), MAX_WRITES_MIN, MAX_WRITES_MAX))
            return "max_writes invalide pour " + id;
    }
    return std::nullopt;
}

// The messages are written for blocked_tools and renamed by for_field, so both tool lists share
// one rule. The count is tested before the items, so an oversized list is not walked. An empty
// list and repeated items pass.
std::optional<std::string> check_tool_patterns(const Json& value, std::string_view field) {
    if (!value.is_array()) return for_field("blocked_tools must be a list", field);
    if (value.size() > TOOL_PATTERNS_MAX) return for_field("blocked_tools max 50 items", field);
    for (const auto& item : value)
        if (!item.is_string() || utf8_length(item.get_ref<const std::string&>()) > TOOL_PATTERN_MAX_CHARS)
            return for_field("blocked_tools items must be strings (max 100 chars)", field);
    return std::nullopt;
}

// Accepts several spellings of a count: true gives 1, 3 gives 3, 2.9 gives 2 and " +4 " gives 4.
// `out` is written only on success, so after a refusal the caller still holds its initial value.
std::optional<std::string> check_max_retries(const Json& value, int& out) {
    static const std::string NOT_INT = "max_retries must be an integer";
    static const std::string RANGE = "max_retries must be between 0 and 5";
    long long n = 0;
    if (value.is_boolean()) {
        n = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer()) {
        if (!is_int_between(value, 0, MAX_RETRIES_MAX)) return RANGE;
        n = value.get<long long>();
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        // NaN and infinity have no integer form, so they get the type message instead of the range
        // one.
        if (!std::isfinite(d)) return NOT_INT;
        // Truncation goes toward zero and comes before the range test, so -0.5 becomes 0 and
        // passes while -1.0 is refused. The range is tested on the double because casting one that
        // does not fit a long long is undefined.
        d = std::trunc(d);
        if (d < 0 || d > MAX_RETRIES_MAX) return RANGE;
        n = static_cast<long long>(d);
    } else if (value.is_string()) {
        std::string s = trim(value.get_ref<const std::string&>());
        // One sign is allowed before the digits. An empty text or a lone sign is refused, and the
        // digit loop makes sure that strtoll reads the whole text: "3x" and "3.5" are refused,
        // although the JSON number 3.5 is truncated to 3.
        std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
        if (i >= s.size()) return NOT_INT;
        for (std::size_t k = i; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9') return NOT_INT;
        // strtoll reports overflow through errno and does not clear it on success, so a value left
        // by an earlier call would look like an overflow. A text of thirty nines ends in the range
        // message.
        errno = 0;
        n = std::strtoll(s.c_str(), nullptr, 10);
        if (errno == ERANGE) return RANGE;
    } else {
        return NOT_INT;
    }
    // This is the range test for texts: "-1" passes the digit loop and is refused here.
    if (n < 0 || n > MAX_RETRIES_MAX) return RANGE;
    out = static_cast<int>(n);
    return std::nullopt;
}

namespace {

// A name without control characters (NUL included): it reaches files, menus and the hook.
std::optional<std::string> check_agent_name(const Json& name) {
    // A name that is not a string passes here and in longer_than; parse_agent_create refuses it
    // with its own message.
    if (!name.is_string()) return std::nullopt;
    return check_control_characters(name.get_ref<const std::string&>(), "Nom d'agent");
}

// A hotkey text that is one combination (empty: none).
std::optional<std::string> check_hotkey_text(const Json& hotkey) {
    // A null or other non-string passes too, which lets a create send a null hotkey to ask for a
    // pool key.
    if (!hotkey.is_string() || hotkey.get_ref<const std::string&>().empty()) return std::nullopt;
    if (!is_valid_hotkey(hotkey.get_ref<const std::string&>()))
        return "Raccourci invalide : des modificateurs (alt, cmd, ctrl, shift) puis une seule touche";
    return std::nullopt;
}

}  // namespace

// Stricter than check_hotkey_text alone: the text must have at least two parts around "+", with a
// modifier among those before the last. "Ctrl+K" splits into "ctrl" and "k" and goes on; "k" has
// one part, and "k+ctrl" has its modifier only at the end, so both are refused.
std::optional<std::string> check_hotkey_modifiers(const std::string& hotkey) {
    std::vector<std::string> parts;
    std::string lower = utf8_lower(hotkey);
    std::size_t start = 0;
    for (;;) {
        auto plus = lower.find('+', start);
        // The piece after the last "+" is pushed before the loop ends, so `parts` holds at least
        // one entry even for an empty text.
        parts.push_back(lower.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    bool modifier = false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) modifier = modifier || is_modifier_name(trim(parts[i]));
    if (parts.size() < 2 || !modifier) return "Raccourci invalide : au moins un modificateur requis (ctrl/shift/alt)";
    // The split only proves that a modifier is present. The complete form, modifiers and then a
    // single key, is checked on the text as given.
    if (auto e = check_hotkey_text(Json(hotkey))) return e;
    return std::nullopt;
}

// Each check reads the given value or the default, so an absent key passes and a given null is
// judged as null. The defaults here must stay in step with those of parse_agent_create, which
// reads the body again to build the fields.
std::optional<std::string> validate_agent_create(const Json& body) {
    if (longer_than(field_or(body, "name", "Nouvel Agent"), AGENT_NAME_MAX_CHARS))
        return "Agent name too long (max 200 chars)";
    if (auto e = check_agent_name(field_or(body, "name", "Nouvel Agent"))) return e;
    if (auto e = check_hotkey_text(field_or(body, "hotkey", ""))) return e;
    if (longer_than(field_or(body, "system_prompt", ""), AGENT_PROMPT_MAX_CHARS))
        return "System prompt too long (max 10000 chars)";
    if (!is_one_of(field_or(body, "output_mode", "capsule"), valid_output_modes()))
        return "Invalid output_mode. Must be one of: " + joined(valid_output_modes());
    // Only the verdict matters here; parse_agent_create converts the value again to keep the
    // number.
    int retries = 0;
    if (auto e = check_max_retries(field_or(body, "max_retries", 1), retries)) return e;
    if (!is_one_of(field_or(body, "write_mode", "none"), valid_write_modes()))
        return "Invalid write_mode. Must be one of: " + joined(valid_write_modes());
    if (!is_int_between(field_or(body, "max_writes", 1), MAX_WRITES_MIN, MAX_WRITES_MAX))
        return "max_writes doit être un entier entre 1 et 6";
    if (auto e = check_mcp_permissions(field_or(body, "mcp_permissions", Json::object()))) return e;
    if (auto e = check_tool_patterns(field_or(body, "blocked_tools", Json::array()))) return e;
    // A null or an empty array counts as no list and skips the pattern check. parse_agent_create
    // then turns the null into an empty array.
    Json allowed = field_or(body, "allowed_tools", Json::array());
    bool allowed_empty =
        allowed.is_null() || ((allowed.is_array() || allowed.is_object() || allowed.is_string()) && allowed.empty());
    if (!allowed_empty)
        if (auto e = check_tool_patterns(allowed, "allowed_tools")) return e;
    Json modules = field_or(body, "modules", Json::array());
    if ((modules.is_array() || modules.is_object() || modules.is_string()) && modules.size() > CREATE_MAX_MODULES)
        return "Too many modules (max 20)";
    return std::nullopt;
}

// Only the keys present are judged, with no defaults, so a partial update is not refused for what
// it leaves out. parse_agent_update passes the filtered fields, not the raw body.
std::optional<std::string> validate_agent_update(const Json& body) {
    // This guard must come before each read: `body` is const, and in nlohmann::json operator[] on
    // a const object has undefined behaviour for a missing key.
    auto has = [&](const char* key) { return body.contains(key); };
    if (has("name") && longer_than(body["name"], AGENT_NAME_MAX_CHARS)) return "Agent name too long (max 200 chars)";
    if (has("name"))
        if (auto e = check_agent_name(body["name"])) return e;
    if (has("hotkey"))
        if (auto e = check_hotkey_text(body["hotkey"])) return e;
    if (has("output_mode") && !is_one_of(body["output_mode"], valid_output_modes()))
        return "output_mode invalide. Valeurs: " + joined(valid_output_modes());
    if (has("llm_tier") && !is_one_of(body["llm_tier"], valid_update_tiers())) return "llm_tier invalide";
    if (has("write_mode") && !is_one_of(body["write_mode"], valid_write_modes())) return "write_mode invalide";
    if (has("max_writes") && !is_int_between(body["max_writes"], MAX_WRITES_MIN, MAX_WRITES_MAX))
        return "max_writes doit être un entier entre 1 et 6";
    if (has("memory_write_mode") && !is_one_of(body["memory_write_mode"], valid_write_modes()))
        return "memory_write_mode invalide";
    if (has("memory_max_writes") && !is_int_between(body["memory_max_writes"], MAX_WRITES_MIN, MAX_WRITES_MAX))
        return "memory_max_writes doit être entre 1 et 6";
    if (has("capture_screenshot") && !is_one_of(body["capture_screenshot"], valid_capture_screenshot()))
        return "capture_screenshot: never, auto ou always";
    if (has("routing_keywords")) {
        // The array test comes first, so the size is that of a real list. An empty list passes and
        // so clears the keywords.
        const Json& k = body["routing_keywords"];
        if (!k.is_array() || k.size() > ROUTING_KEYWORDS_MAX) return "routing_keywords: liste de 20 max";
        for (const auto& item : k)
            if (!item.is_string() || utf8_length(item.get_ref<const std::string&>()) > ROUTING_KEYWORD_MAX_CHARS)
                return "routing_keywords: chaque mot-cle max 50 chars";
    }
    if (has("mcp_permissions"))
        if (auto e = check_mcp_permissions(body["mcp_permissions"])) return e;
    if (has("blocked_tools"))
        if (auto e = check_tool_patterns(body["blocked_tools"])) return e;
    // Unlike on create, a null is refused here, since check_tool_patterns wants an array; an empty
    // array is the way to send no patterns.
    if (has("allowed_tools"))
        if (auto e = check_tool_patterns(body["allowed_tools"], "allowed_tools")) return e;
    if (has("script_connectors")) {
        const Json& s = body["script_connectors"];
        // `ok` starts from the array test and can only fall to false. Looping over a non-array
        // does not throw in nlohmann::json, and the result is then already false. An empty array
        // passes.
        bool ok = s.is_array();
        for (const auto& item : s) ok = ok && item.is_string();
        if (!ok) return "script_connectors must be a list of strings";
    }
    if (has("orchestrator_agent_output") &&
        !is_one_of(body["orchestrator_agent_output"], valid_orchestrator_agent_outputs()))
        return "orchestrator_agent_output invalide";
    if (has("stt_model") && !is_one_of(body["stt_model"], valid_stt_models())) return "stt_model invalide";
    if (has("interaction_mode") && !is_one_of(body["interaction_mode"], valid_interaction_modes()))
        return "interaction_mode invalide";
    if (has("max_retries")) {
        int retries = 0;
        if (auto e = check_max_retries(body["max_retries"], retries)) return e;
    }
    return std::nullopt;
}

namespace {

// A body that is not an object is read as one without fields, so the caller answers with its
// "required" message. The result refers to the argument itself, which must outlive it, or to the
// static empty object.
const Json& object_or_empty(const Json& body) {
    static const Json EMPTY = Json::object();
    return body.is_object() ? body : EMPTY;
}

// Truthiness of a JSON value as a loosely typed client means it.
bool truthy(const Json& v) {
    // Null, false, 0, 0.0, an empty text, [] and {} are false. Text is judged by its length and
    // not its meaning, so "false" and "0" are true, and so is [0].
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer())
        return v.get<long long>() != 0 || (v.is_number_unsigned() && v.get<unsigned long long>() != 0);
    if (v.is_number_float()) return v.get<double>() != 0.0;
    // A JSON string is never "empty" to nlohmann::json: its text is what counts.
    if (v.is_string()) return !v.get_ref<const std::string&>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return false;
}

// Exact comparison, so the hotkey caller passes a combination that is already normalised.
bool listed(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The keys an update takes; any other key of the body is ignored.
const std::vector<std::string>& allowed_update_fields() {
    static const std::vector<std::string> keys = {"mcps",
                                                  "name",
                                                  "hotkey",
                                                  "enabled",
                                                  "modules",
                                                  "category",
                                                  "llm_tier",
                                                  "stt_model",
                                                  "max_writes",
                                                  "write_mode",
                                                  "description",
                                                  "max_retries",
                                                  "output_mode",
                                                  "permissions",
                                                  "tts_enabled",
                                                  "mcp_services",
                                                  "orchestrable",
                                                  "allowed_tools",
                                                  "blocked_tools",
                                                  "system_prompt",
                                                  "capture_window",
                                                  "mcp_accessible",
                                                  "memory_enabled",
                                                  "requires_voice",
                                                  "is_orchestrator",
                                                  "mcp_permissions",
                                                  "accepts_followup",
                                                  "interaction_mode",
                                                  "routing_keywords",
                                                  "capture_selection",
                                                  "memory_max_writes",
                                                  "memory_write_mode",
                                                  "orchestrator_mode",
                                                  "script_connectors",
                                                  "capture_screenshot",
                                                  "orchestrator_scope",
                                                  "web_search_enabled",
                                                  "final_output_modules",
                                                  "orchestrator_agent_output"};
    return keys;
}

// The new key of an update: a text with a modifier before the key, that can be bound (unless
// the agent holds it already) and that no other agent holds.
std::optional<std::string> update_hotkey_refusal(const Json& hotkey, const AgentUpdateContext& context) {
    // parse_agent_update sends only truthy values here, so this stops such things as 5 or
    // ["ctrl+k"] before they are read as text.
    if (!hotkey.is_string()) return INVALID_FIELD_MESSAGE;
    const std::string& key = hotkey.get_ref<const std::string&>();
    if (auto e = check_hotkey_modifiers(key)) return e;
    // Both sides of the comparisons below are normalised, so two spellings with the same normal
    // form count as the same key.
    const std::string normal = normalize_hotkey(key);
    // The agent's key is taken from every other program: one that types text there (Shift and
    // a letter) or names no key is refused, unless the agent holds it already.
    if (!(context.stored && normalize_hotkey(context.stored->hotkey) == normal))
        if (auto refusal = hotkey_refusal(normal)) return refusal;
    // Without a list of agents the duplicate test is skipped. The agent's own id is passed over so
    // that it can send its current key again.
    if (context.agents)
        for (const Agent* other : *context.agents)
            if (other->id != context.id && !other->hotkey.empty() && normalize_hotkey(other->hotkey) == normal)
                return "Raccourci deja utilise par \"" + other->name + "\"";
    return std::nullopt;
}

// Connectors, a chain or an orchestrator need the thinking tier, given or kept from the agent.
bool update_needs_thinking(const Json& up, const std::optional<Agent>& stored) {
    const bool given_mcps = up.contains("mcps") && truthy(up["mcps"]);
    if (given_mcps) return true;
    // An update does not accept required_categories or is_chain, so only the stored agent can tell
    // about them.
    if (stored && (!stored->mcps.empty() || !stored->required_categories.empty() || stored->is_chain)) return true;
    // A given is_orchestrator wins over the stored one: sending false for a stored orchestrator no
    // longer asks for the thinking tier on that ground.
    return up.contains("is_orchestrator") ? truthy(up["is_orchestrator"]) : (stored && stored->is_orchestrator);
}

// A prompt that is not the library's, on a library agent that follows its updates.
bool leaves_library_prompt(const Json& up, const std::optional<Agent>& stored) {
    // Nothing can be left when there is no stored agent, when it does not come from the library,
    // when it is already customised, or when no library hash was recorded to compare with.
    if (!up.contains("system_prompt") || !stored || stored->source != "library" || stored->library_id.empty() ||
        stored->customized || stored->library_prompt_hash.empty())
        return false;
    const Json& p = up["system_prompt"];
    // A prompt that is not text gets an empty hash. The recorded hash is known to be non-empty at
    // this point, so such a prompt counts as leaving the library's.
    const std::string hash = p.is_string() ? compute_prompt_hash(p.get<std::string>()) : std::string();
    return hash != stored->library_prompt_hash;
}

}  // namespace

// Validation comes first and the later steps rely on it. The write policy and the tier rule then
// settle their values before the fields are filled, and null fields are dropped last.
Result<AgentCreate> parse_agent_create(const Json& body, const AgentCreateContext& context) {
    if (!body.is_object() || body.empty()) return refused("No data");
    if (auto e = validate_agent_create(body)) return refused(*e);

    const Json name = field_or(body, "name", "Nouvel Agent");
    if (!name.is_string()) return refused("Validation error: Valeur invalide pour le champ 'name'");
    // The verdict can be ignored because validate_agent_create has accepted the same value; the
    // call is repeated for the converted number.
    int retries = 1;
    (void)check_max_retries(field_or(body, "max_retries", 1), retries);
    const Json mcps = field_or(body, "mcps", Json::array());
    Json write_mode = field_or(body, "write_mode", "none");
    Json max_writes = field_or(body, "max_writes", 1);
    Json blocked = field_or(body, "blocked_tools", Json::array());
    Json allowed = field_or(body, "allowed_tools", Json::array());
    if (allowed.is_null()) allowed = Json::array();
    // The policy is asked only when the body names connectors but no write_mode, so an explicit
    // write_mode, even "none", keeps the client's choice.
    if (!body.contains("write_mode") && mcps.is_array() && !mcps.empty() && context.write_policy) {
        std::vector<std::string> ids;
        for (const auto& m : mcps)
            if (m.is_string()) ids.push_back(m.get<std::string>());
        Json s = context.write_policy(ids);
        if (s.contains("write_mode")) write_mode = s["write_mode"];
        // The policy's max_writes replaces one from the body, while its blocked_tools fill in only
        // for an empty list.
        if (s.contains("max_writes")) max_writes = s["max_writes"];
        if (s.contains("blocked_tools") && blocked.empty()) blocked = s["blocked_tools"];
    }
    // Connectors, required categories, a chain or an orchestrator override the tier asked for:
    // {"llm_tier": "fast", "mcps": ["a"]} ends as "thinking".
    Json tier = field_or(body, "llm_tier", "thinking");
    for (const char* key : {"mcps", "required_categories", "is_chain", "is_orchestrator"})
        if (truthy(field_or(body, key, nullptr))) tier = "thinking";

    AgentCreate out;
    out.name = name.get<std::string>();
    Json& f = out.fields;
    // `pass` keeps the given value as it is, null included, and the loop at the end removes such
    // nulls. `flag` turns the value into a boolean, so a null becomes false and the field stays.
    auto pass = [&](const char* key, Json fallback) { f[key] = field_or(body, key, std::move(fallback)); };
    auto flag = [&](const char* key) { f[key] = truthy(field_or(body, key, false)); };
    f["mcps"] = mcps;
    pass("system_prompt", "");
    // Absent and null differ: an absent key leaves the field out, and a null stays in the result
    // as a request for a pool key.
    if (body.contains("hotkey")) {
        // A pool combination or none; a new one must not type text in other programs.
        const Json& h = body.at("hotkey");
        // A combination from the pool skips hotkey_refusal. The normalised form serves only these
        // tests; the field keeps the spelling of the body.
        if (h.is_string() && !trim(h.get_ref<const std::string&>()).empty()) {
            const std::string normal = normalize_hotkey(h.get_ref<const std::string&>());
            if (!listed(context.pool_keys, normal))
                if (auto refusal = hotkey_refusal(normal)) return refused(*refusal);
        }
        f["hotkey"] = h;
    }
    pass("output_mode", "capsule");
    flag("tts_enabled");
    flag("accepts_followup");
    pass("capture_selection", true);
    pass("capture_screenshot", "never");
    pass("capture_window", true);
    pass("is_chain", false);
    pass("modules", Json::array());
    pass("final_output_modules", Json::array());
    pass("description", "");
    pass("mcp_accessible", false);
    flag("orchestrable");
    pass("category", "");
    pass("permissions", Json::object());
    pass("requires_voice", true);
    // Stored as the converted integer, so "3" and 3.7 both arrive as 3.
    f["max_retries"] = retries;
    flag("web_search_enabled");
    flag("is_orchestrator");
    pass("orchestrator_mode", "router");
    pass("orchestrator_scope", Json::array());
    pass("orchestrator_agent_output", "display");
    pass("mcp_services", Json::object());
    f["llm_tier"] = tier;
    pass("stt_model", "");
    f["blocked_tools"] = blocked;
    f["allowed_tools"] = allowed;
    f["write_mode"] = write_mode;
    f["max_writes"] = max_writes;
    pass("mcp_permissions", Json::object());
    flag("memory_enabled");
    pass("memory_write_mode", "none");
    pass("memory_max_writes", 1);
    pass("routing_keywords", Json::array());
    pass("script_connectors", Json::array());
    // A null given is a field left to the store's default; a null hotkey asks for the next
    // free pool key.
    for (auto it = f.begin(); it != f.end();)
        it = it.value().is_null() && it.key() != "hotkey" ? f.erase(it) : std::next(it);
    return out;
}

// The order matters: filter the keys, settle the hotkey, validate, then derive the tier and the
// retry count. A body with only unknown keys is not refused; it gives an update without fields.
Result<AgentUpdate> parse_agent_update(const Json& body, const AgentUpdateContext& context) {
    if (!body.is_object() || body.empty()) return refused("No data");
    AgentUpdate out;
    Json& up = out.fields;
    for (const auto& key : allowed_update_fields())
        if (body.contains(key)) up[key] = body.at(key);

    if (up.contains("hotkey") && truthy(up["hotkey"])) {
        // A truthy hotkey goes through the full check against the stored agent and the others. Any
        // falsy one, such as null or false, becomes an empty text below, which removes the key and
        // passes validation.
        if (auto refusal = update_hotkey_refusal(up["hotkey"], context)) return refused(*refusal);
    } else if (up.contains("hotkey")) {
        up["hotkey"] = "";
    }
    if (auto e = validate_agent_update(up)) return refused(*e);

    // Runs after validation, so a bad llm_tier is refused even where it would be overwritten. The
    // tier is also added when the body did not mention it.
    if (update_needs_thinking(up, context.stored)) up["llm_tier"] = "thinking";
    if (up.contains("max_retries")) {
        int retries = 1;
        (void)check_max_retries(up["max_retries"], retries);
        up["max_retries"] = retries;
    }
    // Leaving the library's prompt is reported beside the fields and is not a refusal, so the
    // caller decides what follows. confirm_detach is read from the body because the key filter
    // drops it from the fields.
    out.detach_required = leaves_library_prompt(up, context.stored) && !truthy(field_or(body, "confirm_detach", false));
    return out;
}

Result<AgentRun> parse_agent_run(const Json& body) {
    const Json& fields = object_or_empty(body);
    const Json text = field_or(fields, "text", "");
    AgentRun out;
    // Trimming comes before the empty test, so "  " is refused like a missing or non-text value,
    // and "  hi " runs as "hi".
    if (text.is_string()) out.text = trim(text.get_ref<const std::string&>());
    if (out.text.empty()) return refused("Le champ \"text\" est requis");
    out.via_mcp = truthy(field_or(fields, "via_mcp", false));
    out.also_output = truthy(field_or(fields, "also_output", false));
    return out;
}

Result<DescriptionRequest> parse_description_request(const Json& body) {
    const Json& fields = object_or_empty(body);
    // The null fallback lets an absent prompt, a null and a non-text value share one refusal. The
    // prompt is not trimmed.
    const Json prompt = field_or(fields, "system_prompt", nullptr);
    if (!prompt.is_string() || prompt.get_ref<const std::string&>().empty()) return refused("system_prompt requis");
    if (utf8_length(prompt.get_ref<const std::string&>()) > AGENT_PROMPT_MAX_CHARS)
        return refused("system_prompt trop long");
    DescriptionRequest out;
    out.system_prompt = prompt.get<std::string>();
    // A null name counts as absent and leaves the default in place; any other non-text name is
    // refused.
    if (fields.contains("name") && !fields.at("name").is_null()) {
        if (!fields.at("name").is_string()) return refused(INVALID_FIELD_MESSAGE);
        out.name = fields.at("name").get<std::string>();
    }
    return out;
}

}  // namespace orbelo::api
