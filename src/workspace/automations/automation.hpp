#pragma once
// Automations: a project script run with fixed inputs on a trigger (every N minutes, daily at a
// local time, or on a signed webhook call), and the record each execution leaves.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"
#include "base/time.hpp"

namespace orbelo::automations {

namespace fs = std::filesystem;

inline constexpr int DEFAULT_MAX_CONCURRENT = 2;
inline constexpr long long MAX_INTERVAL_MINUTES = 10080;
inline constexpr std::size_t MAX_NAME_CHARS = 200;
inline constexpr std::size_t MAX_SUMMARY_CHARS = 500;

struct Automation {
    std::string id;
    std::string name;
    std::string project_id;
    Json inputs = Json::object();
    Json trigger = Json::object();
    bool enabled = false;
    bool hosted = false;
    std::optional<std::string> webhook_secret;
    std::optional<std::string> last_run;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;

    // Every field, the secret included: for the store only.
    Json to_json() const;
    // What API answers show: every field but the secret.
    Json to_public_json() const;
    static Automation from_json(const Json& j);
    std::string trigger_type() const;
};

struct AutomationRun {
    std::string id;
    std::string automation_id;
    bool ok = false;
    std::string started_at;
    std::string summary;
    std::optional<std::string> error;

    Json to_json() const;
    static AutomationRun from_json(const Json& j);
};

// settings.yaml block `automation`, read at every call; never throw.
bool is_automation_enabled();
bool is_automation_enabled(const Json& settings);
int get_max_concurrent();
int get_max_concurrent(const Json& settings);

// A scheduler moment as stored in `last_run` / `started_at`: local time without offset,
// microseconds only when not zero.
std::string scheduler_time_text(SystemTime t);
// A stored time read for the due test: any offset is dropped, the rest read as local time.
std::optional<SystemTime> parse_scheduler_time(const std::string& text);

// Whether a trigger is due at `now`, given the last scheduled start.
bool is_due(const Json& trigger, const std::optional<std::string>& last_run, SystemTime now);
// The first moment from `now` on at which is_due holds, nothing changing meanwhile (`now`
// itself when it is due already); nothing when the trigger never comes due.
std::optional<SystemTime> next_due(const Json& trigger, const std::optional<std::string>& last_run, SystemTime now);

// A trigger reduced to its stored form, or the French refusal.
std::variant<Json, std::string> normalize_trigger(const Json& trigger);

// Record ids are single path components.
bool is_valid_record_id(const std::string& id);

}  // namespace orbelo::automations

namespace orbelo::automations {

// "sha256=" + lower-case hex HMAC-SHA256 of the body keyed with the secret.
std::string webhook_signature(const std::string& secret, std::string_view body);
// Constant-time comparison of a received header with the expected signature; false for an
// empty header or one holding characters outside ASCII.
bool signature_matches(const std::string& expected, const std::string& received);
// A fresh random webhook secret (64 hex characters).
std::string generate_webhook_secret();

}  // namespace orbelo::automations
