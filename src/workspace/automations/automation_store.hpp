#pragma once
// Where automations and their runs are kept: folders under the data directory, or two tables
// of the hosted backend for the signed-in user. Reads never throw; the writes that create or
// change an automation report their failure to the caller.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "workspace/automations/automation.hpp"

namespace orbelo {
class SupabaseClient;
}

namespace orbelo::automations {

inline constexpr const char* AUTOMATIONS_DIRNAME = "automations";
inline constexpr std::size_t DEFAULT_RUNS_LIMIT = 20;

// Only the fields given change. A secret given as empty text clears it.
struct AutomationUpdate {
    std::optional<std::string> name;
    std::optional<Json> inputs;
    std::optional<Json> trigger;
    std::optional<bool> enabled;
    std::optional<bool> hosted;
    std::optional<std::string> webhook_secret;
};

struct NewAutomation {
    std::string name;
    std::string project_id;
    Json inputs = Json::object();
    Json trigger = Json::object();
    bool enabled = false;
    bool hosted = false;
    std::optional<std::string> webhook_secret;
};

// A webhook automation is never left unsigned. A new one without a secret of its own gets a
// fresh one; a change leaving a webhook without one (a blank secret given asks for a new one)
// gets one too. The secret made is returned, to be shown once; nothing when none was needed.
std::optional<std::string> add_missing_webhook_secret(NewAutomation& spec);
std::optional<std::string> add_missing_webhook_secret(AutomationUpdate& update, const Automation& current);

class AutomationStore {
public:
    virtual ~AutomationStore() = default;
    virtual Result<Automation> create_automation(const NewAutomation& spec) = 0;
    // Newest `updated_at` first.
    virtual std::vector<Automation> list_automations() = 0;
    virtual std::optional<Automation> get_automation(const std::string& id) = 0;
    // Nothing inside when the automation is absent.
    virtual Result<std::optional<Automation>> update_automation(const std::string& id,
                                                                const AutomationUpdate& update) = 0;
    virtual bool delete_automation(const std::string& id) = 0;
    // False inside when the automation is absent.
    virtual Result<bool> touch_last_run(const std::string& id, const std::string& time_text) = 0;
    // The stored run with its id; an error when it could not be stored.
    virtual Result<AutomationRun> add_run(const std::string& id, AutomationRun run) = 0;
    // Newest `started_at` first, at most limit.
    virtual std::vector<AutomationRun> list_runs(const std::string& id, std::size_t limit = DEFAULT_RUNS_LIMIT) = 0;
};

// How the local store keeps webhook secrets at rest.
struct SecretCipher {
    std::function<Result<std::string>(const std::string&)> encrypt;
    std::function<std::string(const std::string&)> decrypt;  // empty text when unreadable
};
// The machine-bound credential cipher of the data directory.
SecretCipher default_secret_cipher();

class LocalAutomationStore : public AutomationStore {
public:
    // Default folder: the data directory's "automations".
    explicit LocalAutomationStore(std::optional<fs::path> base = std::nullopt,
                                  SecretCipher cipher = default_secret_cipher());
    const fs::path& base() const { return base_; }

    Result<Automation> create_automation(const NewAutomation& spec) override;
    std::vector<Automation> list_automations() override;
    std::optional<Automation> get_automation(const std::string& id) override;
    Result<std::optional<Automation>> update_automation(const std::string& id, const AutomationUpdate& update) override;
    bool delete_automation(const std::string& id) override;
    Result<bool> touch_last_run(const std::string& id, const std::string& time_text) override;
    Result<AutomationRun> add_run(const std::string& id, AutomationRun run) override;
    std::vector<AutomationRun> list_runs(const std::string& id, std::size_t limit = DEFAULT_RUNS_LIMIT) override;

private:
    std::optional<Automation> read_meta(const fs::path& file);
    Status write_meta(const Automation& automation);
    fs::path base_;
    SecretCipher cipher_;
};

class SupabaseAutomationStore : public AutomationStore {
public:
    // access_token: the signed-in user's bearer, read at every query.
    SupabaseAutomationStore(std::shared_ptr<const SupabaseClient> client, std::string user_id,
                            std::function<std::string()> access_token);

    Result<Automation> create_automation(const NewAutomation& spec) override;
    std::vector<Automation> list_automations() override;
    std::optional<Automation> get_automation(const std::string& id) override;
    Result<std::optional<Automation>> update_automation(const std::string& id, const AutomationUpdate& update) override;
    bool delete_automation(const std::string& id) override;
    Result<bool> touch_last_run(const std::string& id, const std::string& time_text) override;
    Result<AutomationRun> add_run(const std::string& id, AutomationRun run) override;
    std::vector<AutomationRun> list_runs(const std::string& id, std::size_t limit = DEFAULT_RUNS_LIMIT) override;

private:
    std::shared_ptr<const SupabaseClient> client_;
    std::string user_id_;
    std::function<std::string()> access_token_;
};

// The hosted store of the signed-in user when the backend is configured, else (or on any
// failure while deciding) the local store. A new object at each call.
std::shared_ptr<AutomationStore> get_automation_store();

// Told after each automation is created, changed or deleted through a store of this process
// (so a scheduler that sleeps until the next due run looks again). Returns a key for
// remove_automation_change_listener; listeners run on the changing thread and must not block.
std::size_t add_automation_change_listener(std::function<void()> listener);
void remove_automation_change_listener(std::size_t key);
void notify_automations_changed();

}  // namespace orbelo::automations
