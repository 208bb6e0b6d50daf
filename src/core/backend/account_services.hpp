#pragma once
// What the rest of the program asks of the hosted account: the signed-in user, the session
// restored at start, the sign-in gate and usage reporting. The hosted implementation is
// installed by start-up once the account code exists; without it, and in local mode, these
// functions give the local answers (nobody signed in, nothing reported, no gate).
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "core/backend/supabase.hpp"

namespace orbelo {

struct User {
    std::string id;
    std::string email;
};

// What an agent contributes to a usage row's metadata.
struct UsageAgent {
    std::string agent_id;
    std::string agent_source;    // "user" when unset
    std::string agent_name;      // library agents only
    std::string agent_category;  // may be empty
    bool orchestrator = false;
    bool voice = false;
    std::string llm_tier;  // may be empty
};

// One usage row before it is shaped for the hosted table.
struct UsageEvent {
    std::string metric_type;  // "stt_minutes", "agent_execution", "llm_tokens", ...
    double value = 1;
    Json metadata;  // explicit entries, added last
    std::optional<long long> duration_ms;
    bool success = true;
    std::optional<UsageAgent> agent;
    std::optional<std::string> model;
    Json fields = Json::object();  // further named fields (error_type, completion_tokens, ...)
};

class AccountService {
public:
    virtual ~AccountService() = default;
    // Under the account's lock, without network; never throws.
    virtual std::optional<User> current_user() = 0;
    // Signs in again from the saved session; false on any failure.
    virtual bool restore_session() = 0;
    // Inserts one row for the signed-in user; never throws (failures are logged).
    virtual void report_usage(const User& user, const UsageEvent& event) = 0;
};

// Replaces the account service (start-up, tests); nullptr restores the local one.
void install_account_service(std::shared_ptr<AccountService> service);

// The signed-in user, or nothing (always nothing in local mode).
std::optional<User> get_current_user();
// False without a hosted backend or without an installed account service.
bool restore_session();
// True when somebody is signed in or the hosted backend is not configured; otherwise calls
// notify_func("Orbelo", "Connexion requise") and returns false.
bool require_auth_or_open_login(const std::function<void(const std::string&, const std::string&)>& notify_func);

// The row of speech sent to the vendor: its minutes, the model, and fields saying where it came
// from ({"mode": ...}).
UsageEvent stt_minutes_event(double minutes, std::string model, Json fields, bool success = true);

// Reports when a user is signed in with a configured backend; otherwise nothing. Never throws.
void track_usage(const UsageEvent& event);

inline constexpr const char* THINKING_MODEL_FOR_USAGE = "mistral-medium-2604";

struct LlmTokenCounts {
    long long total_tokens = 0;
    long long completion_tokens = 0;
};
// An "llm_tokens" row (and a "medium_tokens" copy for the thinking model) when the call used
// tokens; nothing without usage, without tokens or without a signed-in user. No model (or an
// empty one) reports the LLM client's default model.
void track_llm_call(const std::optional<LlmTokenCounts>& usage, const std::optional<std::string>& model,
                    const std::optional<UsageAgent>& agent = {}, Json fields = Json::object());

// The tracker a track_metric scope hands to its body.
struct MetricTracker {
    double value = 1;
    Json metadata = Json::object();
};

// Runs fn(tracker) and reports one row with its duration: success true when fn returns,
// success false with error_type and the first 200 characters of the error when it throws;
// the exception then goes on to the caller.
void track_metric(const std::string& metric_type, const std::function<void(MetricTracker&)>& fn,
                  const std::optional<UsageAgent>& agent = {}, const std::optional<std::string>& model = {},
                  Json fields = Json::object());

}  // namespace orbelo
