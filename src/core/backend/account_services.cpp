/*
 * Passes account questions and usage rows to whichever AccountService is installed, and gives
 * local answers when there is none. Each call first takes its own reference to the service and
 * then works without the global lock. Usage rows are built by the track functions and all go
 * through track_usage, which drops them unless a backend is configured and a user is signed in,
 * and which turns exceptions into log lines so that reporting cannot break the work it measures.
 */
#include "core/backend/account_services.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <cstdlib>
#include <typeinfo>

#include "base/installed_interfaces.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/llm/llm_client.hpp"

namespace orbelo {

namespace {

std::mutex g_mutex;
std::shared_ptr<AccountService> g_service;

// Returns a copy of the pointer: the service stays alive for the caller even if it is replaced
// meanwhile, and g_mutex is not held during calls into it.
std::shared_ptr<AccountService> current_service() {
    std::lock_guard lock(g_mutex);
    return g_service;
}

// The user to report for, when reporting applies.
std::optional<User> reporting_user(std::shared_ptr<AccountService>& service) {
    if (!service || !is_supabase_configured()) return std::nullopt;
    return service->current_user();
}

}  // namespace

void install_account_service(std::shared_ptr<AccountService> service) {
    std::lock_guard lock(g_mutex);
    // Must come before the move below, which leaves service null.
    note_interface_installed("account_service", service != nullptr);
    g_service = std::move(service);
}

std::optional<User> get_current_user() {
    auto service = current_service();
    if (!service) return std::nullopt;
    try {
        return service->current_user();
    } catch (...) {
        // A failure here counts as signed out, so callers such as the sign-in gate need no error
        // path.
        get_logger("account")->warn("Utilisateur courant illisible, tenu pour déconnecté: {}",
                                    current_exception_text());
        return std::nullopt;
    }
}

bool restore_session() {
    auto service = current_service();
    if (!service || !is_supabase_configured()) return false;
    try {
        return service->restore_session();
    } catch (const std::exception& e) {
        get_logger("account")->warn("Restauration de session impossible: {}", e.what());
        return false;
    }
}

bool require_auth_or_open_login(const std::function<void(const std::string&, const std::string&)>& notify_func) {
    if (!is_supabase_configured() || get_current_user()) return true;
    if (notify_func) notify_func("Orbelo", "Connexion requise");
    return false;
}

UsageEvent stt_minutes_event(double minutes, std::string model, Json fields, bool success) {
    UsageEvent event;
    event.metric_type = "stt_minutes";
    event.value = minutes;
    event.success = success;
    event.model = std::move(model);
    // Anything but an object becomes an empty one, so fields is an object in each row built here.
    event.fields = fields.is_object() ? std::move(fields) : Json::object();
    return event;
}

void track_usage(const UsageEvent& event) {
    auto service = current_service();
    try {
        auto user = reporting_user(service);
        if (user) service->report_usage(*user, event);
    } catch (const std::exception& e) {
        get_logger("account")->warn("Erreur track_usage: {}", e.what());
    } catch (...) {
        get_logger("account")->warn("Erreur track_usage");
    }
}

void track_llm_call(const std::optional<LlmTokenCounts>& usage, const std::optional<std::string>& model,
                    const std::optional<UsageAgent>& agent, Json fields) {
    // Calls without usage, or with a zero or negative count, leave no row.
    if (!usage || usage->total_tokens <= 0) return;
    UsageEvent event;
    event.metric_type = "llm_tokens";
    event.value = static_cast<double>(usage->total_tokens);
    event.agent = agent;
    // A call without a model name used the client's default model.
    event.model = model && !model->empty() ? *model : std::string(LLMClient::MODEL);
    event.fields = fields.is_object() ? std::move(fields) : Json::object();
    event.fields["completion_tokens"] = usage->completion_tokens;
    track_usage(event);
    // The model was always set above, so it can be dereferenced. The copy differs in its type
    // only: 1200 tokens on this model give an "llm_tokens" row of 1200 and a "medium_tokens" row
    // of 1200.
    if (*event.model == THINKING_MODEL_FOR_USAGE) {
        event.metric_type = "medium_tokens";
        track_usage(event);
    }
}

void track_metric(const std::string& metric_type, const std::function<void(MetricTracker&)>& fn,
                  const std::optional<UsageAgent>& agent, const std::optional<std::string>& model, Json fields) {
    MetricTracker tracker;
    auto start = std::chrono::steady_clock::now();
    // Captures by reference and reads the tracker when called, so a value or metadata that fn set
    // before throwing still reaches the failure row.
    auto report = [&](bool success, const std::string& error_type, const std::string& error) {
        UsageEvent event;
        event.metric_type = metric_type;
        event.value = tracker.value;
        event.metadata = tracker.metadata;
        event.agent = agent;
        event.model = model;
        event.fields = fields.is_object() ? fields : Json::object();
        if (!success) {
            event.fields["error_type"] = error_type;
            event.fields["error"] = utf8_truncate(error, 200);
        }
        event.duration_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        event.success = success;
        track_usage(event);
    };
    try {
        fn(tracker);
    } catch (const std::exception& e) {
        report(false, type_name(typeid(e)), e.what());
        // Rethrows the original exception. track_usage lets none of its own out, so a reporting
        // failure there does not take its place.
        throw;
    } catch (...) {
        report(false, "unknown", "");
        throw;
    }
    // Outside the try block, so nothing thrown while reporting success can be taken for a failure
    // of fn and reported a second time.
    report(true, {}, {});
}

}  // namespace orbelo
