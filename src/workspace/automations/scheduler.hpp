#pragma once
// The automation scheduler: one thread finds the enabled local automations that are due and
// hands them to a bounded pool; each execution leaves a run. Between looks it sleeps until the
// next automation comes due, a store of the process changes an automation, a run ends, or
// IDLE_RECHECK has passed (a change made elsewhere, a clock set anew).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agents/run/tool_delegation.hpp"
#include "workspace/automations/automation_store.hpp"
#include "workspace/projects/project_store.hpp"

namespace orbelo::automations {

inline constexpr std::chrono::minutes IDLE_RECHECK{10};
inline constexpr const char* NEED_INPUT_ERROR =
    "Ce script demande une saisie interactive (need_input) : non executable en automatisation. "
    "Lance-le depuis le chat du projet.";

// Runs one automation's script; failures come back as ok false. The default runs the
// project's script through the chat's AgentDelegator, as a chat or an agent would.
using AutomationExecutor = std::function<ToolResult(const Automation&)>;
// The automation's project looked up in `projects`, its script run through `delegation`
// ("script_<project id>" with the automation's inputs).
AutomationExecutor script_executor(std::function<std::shared_ptr<workspace::ProjectStore>()> projects,
                                   std::function<std::unique_ptr<ToolDelegation>()> delegation);
// The process's project store and AgentDelegator.
AutomationExecutor default_executor();

// What a run may show on the desktop; every call is best effort.
struct AutomationDisplay {
    std::function<void(const std::string& label)> show_processing;
    std::function<void(const std::string& label)> show_error;
    std::function<void(const std::string& text, const std::string& title)> show_popup;
};
AutomationDisplay default_display();

// A fixed number of named workers over one first-in, first-out queue; never shut down
// while the process lives (the destructor lets the workers finish what is queued).
class WorkerPool {
public:
    WorkerPool(int workers, std::string name_prefix);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    void submit(std::function<void()> job);
    // Lets the workers finish what is queued, then ends them; idempotent.
    void close();
    int size() const { return static_cast<int>(threads_.size()); }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

class AutomationScheduler {
public:
    struct Options {
        std::function<std::shared_ptr<AutomationStore>()> store;  // default get_automation_store
        std::optional<int> max_concurrent;                        // default get_max_concurrent()
        AutomationExecutor executor;                              // default default_executor()
        std::function<SystemTime()> clock;                        // default the wall clock
        std::optional<AutomationDisplay> display;                 // default the capsule
        std::chrono::milliseconds idle_recheck = IDLE_RECHECK;
    };
    AutomationScheduler();
    explicit AutomationScheduler(Options options);
    ~AutomationScheduler();

    void start();
    void stop();
    bool is_running() const;
    void tick(std::optional<SystemTime> now = std::nullopt);
    // Makes the thread look again now.
    void wake();
    // Runs it whatever its trigger or switch, waits for the record; nothing when absent.
    std::optional<AutomationRun> run_now(const std::string& id, const Json& extra_inputs = Json());
    // Queues a run; false when the automation is absent.
    bool fire_webhook(const std::string& id, const Json& extra_inputs = Json());

    int max_concurrent() const { return pool_.size(); }
    bool in_flight(const std::string& id) const;

private:
    enum class Origin { scheduled, manual };
    void submit(const Automation& automation, SystemTime now);
    AutomationRun run_and_record(const Automation& automation, SystemTime started, Origin origin);
    std::optional<Automation> lookup(const std::string& id, const Json& extra_inputs);
    std::shared_ptr<AutomationStore> store();
    void loop();
    // One look: submits what is due; the next moment one comes due (nothing when none will).
    std::optional<SystemTime> look(SystemTime now);

    Options options_;
    AutomationDisplay display_;
    WorkerPool pool_;
    mutable std::mutex mutex_;
    std::set<std::string> in_flight_;
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(false);
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_ = false;
    bool woken_ = false;
    std::size_t change_listener_ = 0;
};

// The process-wide scheduler, built on first use.
AutomationScheduler& get_scheduler();
// Starts the process-wide scheduler when the feature is on; never throws.
bool start_scheduler_if_enabled();

}  // namespace orbelo::automations
