/*
 * Converts automations and their runs to and from JSON, reads the automation settings, checks
 * triggers and works out when they are due, and signs webhook bodies. normalize_trigger produces
 * the form that is_due and next_due read, but from_json keeps a stored trigger object as it finds
 * it, so those two check its values again. next_due puts its daily candidates to is_due, which
 * keeps both answers in step. Malformed record fields become empty values instead of errors.
 */
#include "workspace/automations/automation.hpp"

#include <ctime>

#include "base/encoding.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace orbelo::automations {

namespace {

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Missing, null and unsuitable values all give nothing. A number is kept as its JSON text,
// fractions included, whereas read_text takes whole numbers only.
std::optional<std::string> read_optional_text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

std::string read_text(const Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
    return {};
}

bool read_bool(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

Json read_object(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_object() ? *it : Json::object();
}

// An empty object stands in for settings of the wrong shape; the readers below then see no
// "automation" block and use their defaults.
Json settings_block() {
    Json settings = load_yaml_with_defaults("settings.yaml");
    if (!settings.is_object()) return Json::object();
    return settings;
}

// A JSON whole number that is not a boolean.
std::optional<long long> whole_number(const Json& v) {
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_unsigned()) {
        auto u = v.get<unsigned long long>();
        return u > 1000000000ULL ? 1000000000LL : static_cast<long long>(u);
    }
    return std::nullopt;
}

// The limit of four digits keeps std::stoi in range. Signs and spaces are refused, leading zeros
// are not: "0005" gives 5.
std::optional<int> small_digits(const std::string& s) {
    if (s.empty() || s.size() > 4) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    return std::stoi(s);
}

// "HH:MM" read leniently (single digits accepted): nothing when not whole numbers; the range
// is checked apart.
std::optional<std::pair<int, int>> parse_hour_minute(const Json& at) {
    if (!at.is_string()) return std::nullopt;
    const std::string text = at.get<std::string>();
    auto colon = text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    auto h = small_digits(text.substr(0, colon));
    // Everything after the first colon must be digits, so "7:5" gives (7, 5) and "12:30:15" gives
    // nothing.
    auto m = small_digits(text.substr(colon + 1));
    if (!h || !m) return std::nullopt;
    return std::pair<int, int>{*h, *m};
}

}  // namespace

// The public form plus webhook_secret, inserted right after "hosted" during the copy and null when
// there is none. This output carries the secret, so use to_public_json wherever it must not
// appear.
Json Automation::to_json() const {
    Json j = to_public_json();
    Json out = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
        out[it.key()] = it.value();
        if (it.key() == "hosted") out["webhook_secret"] = optional_text(webhook_secret);
    }
    return out;
}

// Leaves out the webhook secret. to_json is built from this result, so a field added here shows up
// in both forms.
Json Automation::to_public_json() const {
    return Json{{"id", id},
                {"name", name},
                {"project_id", project_id},
                {"inputs", inputs.is_object() ? inputs : Json::object()},
                {"trigger", trigger.is_object() ? trigger : Json::object()},
                {"enabled", enabled},
                {"hosted", hosted},
                {"last_run", optional_text(last_run)},
                {"created_at", optional_text(created_at)},
                {"updated_at", optional_text(updated_at)}};
}

// Does not report bad input: a value that is no object gives a default Automation, and an
// unsuitable field comes out empty or false. The caller has to check the id and the trigger
// itself.
Automation Automation::from_json(const Json& j) {
    Automation a;
    if (!j.is_object()) return a;
    a.id = read_text(j, "id");
    a.name = read_text(j, "name");
    a.project_id = read_text(j, "project_id");
    a.inputs = read_object(j, "inputs");
    a.trigger = read_object(j, "trigger");
    a.enabled = read_bool(j, "enabled");
    a.hosted = read_bool(j, "hosted");
    a.webhook_secret = read_optional_text(j, "webhook_secret");
    // An empty secret counts as none, so to_json writes it back as null.
    if (a.webhook_secret && a.webhook_secret->empty()) a.webhook_secret.reset();
    a.last_run = read_optional_text(j, "last_run");
    a.created_at = read_optional_text(j, "created_at");
    a.updated_at = read_optional_text(j, "updated_at");
    return a;
}

std::string Automation::trigger_type() const {
    return trigger.is_object() ? json_string(trigger, "type") : std::string();
}

Json AutomationRun::to_json() const {
    return Json{{"id", id},           {"automation_id", automation_id}, {"ok", ok}, {"started_at", started_at},
                {"summary", summary}, {"error", optional_text(error)}};
}

AutomationRun AutomationRun::from_json(const Json& j) {
    AutomationRun r;
    if (!j.is_object()) return r;
    r.id = read_text(j, "id");
    r.automation_id = read_text(j, "automation_id");
    r.ok = read_bool(j, "ok");
    r.started_at = read_text(j, "started_at");
    r.summary = read_text(j, "summary");
    r.error = read_optional_text(j, "error");
    return r;
}

// Absent and malformed settings differ: no block, a null block or no "enabled" key means on, while
// a block of another type or a value other than true means off. The text "true" therefore switches
// automations off.
bool is_automation_enabled(const Json& settings) {
    try {
        if (!settings.is_object()) return true;
        auto block = settings.find("automation");
        if (block == settings.end() || block->is_null()) return true;
        if (!block->is_object()) return false;
        auto v = block->find("enabled");
        if (v == block->end()) return true;
        return v->is_boolean() && v->get<bool>();
    } catch (...) {
        return false;
    }
}

// Settings that throw while loading count as off, unlike settings that load without the block,
// which count as on.
bool is_automation_enabled() {
    try {
        return is_automation_enabled(settings_block());
    } catch (...) {
        return false;
    }
}

// Accepts a whole number or a text of up to four digits. Values below 1 fall back to the default
// and large ones are capped at 64: the number 10000 gives 64, but the text "10000" has five digits
// and gives the default.
int get_max_concurrent(const Json& settings) {
    try {
        if (!settings.is_object()) return DEFAULT_MAX_CONCURRENT;
        auto block = settings.find("automation");
        if (block == settings.end() || !block->is_object()) return DEFAULT_MAX_CONCURRENT;
        auto v = block->find("max_concurrent");
        if (v == block->end()) return DEFAULT_MAX_CONCURRENT;
        long long n = 0;
        if (auto w = whole_number(*v)) {
            n = *w;
        } else if (v->is_string()) {
            const std::string t = trim(v->get<std::string>());
            auto d = small_digits(t);
            if (!d) return DEFAULT_MAX_CONCURRENT;
            n = *d;
        } else {
            return DEFAULT_MAX_CONCURRENT;
        }
        if (n < 1) return DEFAULT_MAX_CONCURRENT;
        return static_cast<int>(std::min<long long>(n, 64));
    } catch (...) {
        return DEFAULT_MAX_CONCURRENT;
    }
}

int get_max_concurrent() {
    try {
        return get_max_concurrent(settings_block());
    } catch (...) {
        return DEFAULT_MAX_CONCURRENT;
    }
}

// Drops the fraction only when it is all zeros: a text ending in "09:00:00.000000" then ends in
// "09:00:00", while "09:00:00.250000" stays whole.
std::string scheduler_time_text(SystemTime t) {
    std::string text = iso_local(t);
    const std::string zero = ".000000";
    if (text.size() > zero.size() && text.compare(text.size() - zero.size(), zero.size(), zero) == 0)
        text.erase(text.size() - zero.size());
    return text;
}

std::optional<SystemTime> parse_scheduler_time(const std::string& raw) {
    std::string text = trim(raw);
    // A date and time down to the seconds, as in "2024-05-01T09:00:00", takes 19 characters.
    if (text.size() < 19) return std::nullopt;
    // Drop an offset ("Z", "+HH:MM", "-HH:MM") after the time part.
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.pop_back();
    // The search starts after the seconds because the date has hyphens of its own. The offset is
    // cut off, not applied: "2024-05-01T09:00:00+02:00" is read as 09:00:00.
    auto sign = text.find_first_of("+-", 19);
    if (sign != std::string::npos) text.erase(sign);
    return parse_iso(text);
}

// Tells whether the clock should start the trigger at now. A last_run that is missing or
// unreadable counts as never run. Webhook and unknown types are never due here.
bool is_due(const Json& trigger, const std::optional<std::string>& last_run, SystemTime now) {
    if (!trigger.is_object()) return false;
    const std::string type = json_string(trigger, "type");
    std::optional<SystemTime> last;
    if (last_run) last = parse_scheduler_time(*last_run);
    if (type == "interval") {
        auto it = trigger.find("every_minutes");
        if (it == trigger.end()) return false;
        auto minutes = whole_number(*it);
        if (!minutes || *minutes <= 0) return false;
        if (!last) return true;
        // Reaching the interval exactly is enough: with 30 minutes and a last run at 10:00, it is
        // due from 10:30 on.
        return now - *last >= std::chrono::minutes(*minutes);
    }
    if (type == "daily") {
        auto it = trigger.find("at");
        if (it == trigger.end()) return false;
        auto hm = parse_hour_minute(*it);
        if (!hm || hm->first > 23 || hm->second > 59) return false;
        std::time_t now_t = std::chrono::system_clock::to_time_t(now);
        std::tm local{};
        localtime_r(&now_t, &local);
        local.tm_hour = hm->first;
        local.tm_min = hm->second;
        local.tm_sec = 0;
        // Lets mktime work out whether daylight saving time applies at the target. The flag copied
        // from now could be wrong on a changeover day and move the target by an hour.
        local.tm_isdst = -1;
        const SystemTime target = std::chrono::system_clock::from_time_t(std::mktime(&local));
        if (now < target) return false;
        if (!last) return true;
        // One run at or after today's target settles the day. For "09:00" at 09:05, a last run
        // yesterday at 09:00 is due and one today at 09:01 is not.
        return *last < target;
    }
    return false;
}

// The earliest moment, not before now, at which is_due would say yes; nothing for a trigger that
// the clock does not start or whose values are invalid.
std::optional<SystemTime> next_due(const Json& trigger, const std::optional<std::string>& last_run, SystemTime now) {
    if (!trigger.is_object()) return std::nullopt;
    const std::string type = json_string(trigger, "type");
    std::optional<SystemTime> last;
    if (last_run) last = parse_scheduler_time(*last_run);
    if (type == "interval") {
        auto it = trigger.find("every_minutes");
        if (it == trigger.end()) return std::nullopt;
        auto minutes = whole_number(*it);
        if (!minutes || *minutes <= 0) return std::nullopt;
        if (!last) return now;
        // An overdue interval gives now instead of a past time: 30 minutes after a 10:00 run is
        // 10:30 when asked at 10:10, but 10:45 when asked at 10:45.
        return std::max(now, *last + std::chrono::minutes(*minutes));
    }
    if (type == "daily") {
        auto it = trigger.find("at");
        if (it == trigger.end()) return std::nullopt;
        auto hm = parse_hour_minute(*it);
        if (!hm || hm->first > 23 || hm->second > 59) return std::nullopt;
        // Today's time, else the next day's (the local clock's, as is_due reads it).
        for (int day = 0; day < 3; ++day) {
            std::time_t now_t = std::chrono::system_clock::to_time_t(now);
            std::tm local{};
            localtime_r(&now_t, &local);
            // The day may run past the end of the month; mktime carries it over, so 31 January
            // plus one becomes 1 February.
            local.tm_mday += day;
            local.tm_hour = hm->first;
            local.tm_min = hm->second;
            local.tm_sec = 0;
            local.tm_isdst = -1;
            const SystemTime target = std::chrono::system_clock::from_time_t(std::mktime(&local));
            const SystemTime at = std::max(now, target);
            // For "09:00", asked at 10:00 after a run at 09:01, today fails because the run is
            // past the target, and tomorrow at 09:00 is returned.
            if (is_due(trigger, last_run, at)) return at;
        }
        // Reached when last_run lies at or after the target of all three days, as with a time
        // stamped far in the future.
        return std::nullopt;
    }
    return std::nullopt;
}

// Returns the cleaned trigger as Json, or the error message as a string. The result is built anew,
// so keys that do not belong to the type are dropped.
std::variant<Json, std::string> normalize_trigger(const Json& trigger) {
    if (!trigger.is_object()) return std::string("Declencheur requis");
    // Fetched as Json and tested afterwards: asking value() for a string directly would throw when
    // the type is, say, a number.
    const Json type = trigger.value("type", Json());
    const std::string t = type.is_string() ? type.get<std::string>() : std::string();
    if (t != "interval" && t != "daily" && t != "webhook")
        return std::string("Type de declencheur invalide (interval/daily)");
    if (t == "interval") {
        auto minutes = whole_number(trigger.value("every_minutes", Json()));
        if (!minutes) return std::string("every_minutes doit etre un entier");
        if (*minutes < 1 || *minutes > MAX_INTERVAL_MINUTES)
            return "every_minutes doit etre entre 1 et " + std::to_string(MAX_INTERVAL_MINUTES);
        return Json{{"type", "interval"}, {"every_minutes", *minutes}};
    }
    if (t == "webhook") return Json{{"type", "webhook"}};
    auto hm = parse_hour_minute(trigger.value("at", Json()));
    if (!hm) return std::string("at doit etre au format HH:MM");
    if (hm->first > 23 || hm->second > 59) return std::string("at doit etre une heure valide (00:00 - 23:59)");
    auto two = [](int n) { return std::string(n < 10 ? "0" : "") + std::to_string(n); };
    // Pads to two digits, so "7:5" is returned as "07:05".
    return Json{{"type", "daily"}, {"at", two(hm->first) + ":" + two(hm->second)}};
}

// Accepts what can stand as a single path component. A separator or ".." would lead to another
// folder, and a NUL would end a C path early; "a..b" is allowed.
bool is_valid_record_id(const std::string& id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\\') == std::string::npos && id.find('\0') == std::string::npos;
}

}  // namespace orbelo::automations

namespace orbelo::automations {

// The HMAC-SHA256 of the body, keyed with the secret and written in hex after "sha256=". Pass the
// body exactly as received: JSON parsed and written again may differ in its bytes and so in its
// signature.
std::string webhook_signature(const std::string& secret, std::string_view body) {
    return "sha256=" + hex_encode(hmac_sha256(secret, body));
}

// received must include the "sha256=" prefix, since the whole texts are compared. An empty text on
// either side never matches, so a missing signature is refused even if expected is empty too.
bool signature_matches(const std::string& expected, const std::string& received) {
    if (received.empty() || expected.empty()) return false;
    for (unsigned char c : received)
        if (c > 0x7f) return false;
    return constant_time_equals(expected, received);
}

std::string generate_webhook_secret() { return random_hex_token(32); }

}  // namespace orbelo::automations
