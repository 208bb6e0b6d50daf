/*
 * Runs due automations on a worker pool and records each outcome in the automation store. The
 * scheduler thread alternates between look(), which submits what is due and returns the next due
 * moment, and a timed wait that stop() or wake() cuts short. Scheduled, manual and webhook runs
 * all end in run_and_record() on a pool worker; scheduled ones also pass through in_flight_, which
 * keeps them from overlapping for one automation. mutex_ guards in_flight_ and start(), while
 * stop_mutex_ guards the two flags the thread waits on. Teardown keeps an order: change listener,
 * thread, then pool.
 */
#include "workspace/automations/scheduler.hpp"

#include <algorithm>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "core/session/shell.hpp"
#include "core/voice/output.hpp"
#include "workspace/projects/project_store.hpp"
#include "workspace/chat/delegator.hpp"

namespace orbelo::automations {

namespace {

auto logger() { return get_logger("automations"); }

std::string display_name(const Automation& a) { return a.name.empty() ? std::string("Automation") : a.name; }

// Keys of `extra` win over those of `inputs`, one level deep: {"a":1,"b":2} with {"b":3} gives
// {"a":1,"b":3}. Inputs that are no object are replaced by an empty one first.
Json overlay(Json inputs, const Json& extra) {
    if (!inputs.is_object()) inputs = Json::object();
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) inputs[it.key()] = it.value();
    return inputs;
}

ToolResult failed(std::string error) {
    ToolResult r;
    r.ok = false;
    r.error = std::move(error);
    return r;
}

}  // namespace

AutomationExecutor script_executor(std::function<std::shared_ptr<workspace::ProjectStore>()> projects,
                                   std::function<std::unique_ptr<ToolDelegation>()> delegation) {
    return [projects, delegation](const Automation& a) -> ToolResult {
        // Both callables are asked at every run, so a run follows whatever store and delegation
        // they return at that moment. The temporary delegation lives until execute() has returned.
        if (a.project_id.empty() || !projects()->get_project(a.project_id)) return failed("Projet introuvable");
        return delegation()->execute("script_" + a.project_id, Json{{"inputs", a.inputs}});
    };
}

AutomationExecutor default_executor() {
    return [](const Automation& a) -> ToolResult {
        std::optional<workspace::Project> project;
        if (!a.project_id.empty()) {
            if (auto found = workspace::get_project_store()->get_project(a.project_id)) project = std::move(*found);
        }
        if (!project) return failed("Projet introuvable");
        return workspace::chat::AgentDelegator().execute("script_" + a.project_id, Json{{"inputs", a.inputs}}, project);
    };
}

AutomationDisplay default_display() {
    AutomationDisplay d;
    // The capsule's result is dropped, so a label that cannot be shown does not turn into a failed
    // run.
    d.show_processing = [](const std::string& label) { (void)get_capsule_client().show_processing(label); };
    d.show_error = [](const std::string& label) { (void)get_capsule_client().show_error(label); };
    d.show_popup = [](const std::string& text, const std::string& title) {
        if (auto st = show_popup(text, title); !st)
            logger()->warn("Automation: affichage du rapport impossible: {}", st.error().message);
    };
    return d;
}

// ---- pool ------------------------------------------------------------------------------------

WorkerPool::WorkerPool(int workers, std::string name_prefix) {
    // With no worker, queued jobs would have nobody to take them.
    if (workers < 1) workers = 1;
    for (int i = 0; i < workers; ++i) {
        // Workers start inside the constructor and use mutex_, cv_, queue_ and closing_ at once;
        // threads_ is declared after them so that they exist by then.
        threads_.emplace_back([this, name = name_prefix + "-" + std::to_string(i)] {
            set_thread_name(name);
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(mutex_);
                    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
                    // On closing, a worker still takes what is queued and leaves once the queue is
                    // empty; this is how close() drains it.
                    if (queue_.empty()) return;
                    job = std::move(queue_.front());
                    queue_.pop_front();
                }
                // The job runs outside the lock, so other workers and submitters are not held up.
                // An exception leaving a thread function would end the process, so it stops here
                // and the worker goes on.
                try {
                    job();
                } catch (const std::exception& e) {
                    logger()->error("automation: tâche en échec: {}", e.what());
                } catch (...) {
                    logger()->error("automation: tâche en échec");
                }
            }
        });
    }
}

WorkerPool::~WorkerPool() { close(); }

// The flag is set under mutex_, so a worker that has just found nothing to do cannot miss the
// notification. threads_ keeps its elements after the join: size() still gives the count, and a
// second call finds nothing joinable.
void WorkerPool::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    cv_.notify_one();
}

// ---- scheduler -------------------------------------------------------------------------------

namespace {

AutomationScheduler::Options with_defaults(AutomationScheduler::Options o) {
    if (!o.store) o.store = get_automation_store;
    // An absent or non-positive limit falls back to the configured one; the pool raises that to 1
    // should it still be lower.
    if (!o.max_concurrent || *o.max_concurrent < 1) o.max_concurrent = get_max_concurrent();
    if (!o.executor) o.executor = default_executor();
    if (!o.clock) o.clock = [] { return std::chrono::system_clock::now(); };
    return o;
}

}  // namespace

AutomationScheduler::AutomationScheduler() : AutomationScheduler(Options{}) {}

// Members are built in declaration order: options_ comes first because display_ and pool_ read its
// completed values. The pool's threads run before the later members exist, but have no job until
// something is submitted.
AutomationScheduler::AutomationScheduler(Options options)
    : options_(with_defaults(std::move(options))),
      display_(options_.display ? *options_.display : default_display()),
      pool_(*options_.max_concurrent, "automation") {}

AutomationScheduler::~AutomationScheduler() {
    // The registered callback holds `this`, so it is removed before anything else is taken down.
    if (change_listener_) remove_automation_change_listener(change_listener_);
    stop();
    // stop() merely signals; the join waits for a look under way, after which the thread submits
    // nothing more.
    if (thread_.joinable()) thread_.join();
    // Queued runs use the members below: they end before those go.
    pool_.close();
}

std::shared_ptr<AutomationStore> AutomationScheduler::store() {
    // Read at every use: a sign-in or sign-out after start-up moves the scheduler with it.
    return options_.store();
}

void AutomationScheduler::start() {
    std::lock_guard lock(mutex_);
    if (alive_->load()) return;
    // A former thread that has set alive_ to false has left loop() and will not ask for mutex_
    // again, so joining under the lock cannot deadlock. Assigning to thread_ while it is still
    // joinable would end the process.
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard s(stop_mutex_);
        // Cleared before the thread exists, else loop() would return at its first check after an
        // earlier stop().
        stop_ = false;
    }
    alive_->store(true);
    // Registered once and kept across stop() and a new start(); 0 stands for no listener.
    if (!change_listener_) change_listener_ = add_automation_change_listener([this] { wake(); });
    thread_ = std::thread([this, alive = alive_] {
        set_thread_name("automation-scheduler");
        loop();
        alive->store(false);
    });
    logger()->info("AutomationScheduler demarre (max_concurrent={})", pool_.size());
}

// The flag carries the request, not just the notification: a wake() arriving during a look finds
// nobody waiting, and the wait that follows sees woken_ and returns at once.
void AutomationScheduler::wake() {
    {
        std::lock_guard s(stop_mutex_);
        woken_ = true;
    }
    stop_cv_.notify_all();
}

// Returns without waiting for the thread, which may still finish a look; runs already in the pool
// go on.
void AutomationScheduler::stop() {
    {
        std::lock_guard s(stop_mutex_);
        stop_ = true;
    }
    stop_cv_.notify_all();
}

bool AutomationScheduler::is_running() const { return alive_->load(); }

// True from the submission of a scheduled run, its time in the queue included, until it ends.
// Manual and webhook runs do not enter the set.
bool AutomationScheduler::in_flight(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return in_flight_.count(id) > 0;
}

void AutomationScheduler::loop() {
    for (;;) {
        {
            std::lock_guard s(stop_mutex_);
            if (stop_) return;
            // Cleared before the look, not after: a change signalled during the look stays set and
            // causes another one, while a change signalled earlier is read from the store by this
            // look.
            woken_ = false;
        }
        std::optional<SystemTime> next;
        // A failed look leaves `next` empty, so the thread tries again after idle_recheck or a
        // wake(), not in a tight loop.
        try {
            next = look(options_.clock());
        } catch (const std::exception& e) {
            logger()->error("AutomationScheduler tick a echoue: {}", e.what());
        } catch (...) {
            logger()->error("AutomationScheduler tick a echoue");
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(options_.idle_recheck);
        if (next) {
            // A moment of the scheduler's clock, waited for on the steady one.
            auto until = std::chrono::ceil<std::chrono::milliseconds>(*next - options_.clock());
            // Rounding up keeps the thread from waking a fraction of a millisecond early and
            // finding nothing due. With the default recheck of 10 minutes, a moment 90 s away
            // waits 90,000 ms, one 25 minutes away waits 10 minutes and looks again, and one
            // already past waits 0.
            wait = std::clamp(until, std::chrono::milliseconds(0), wait);
        }
        std::unique_lock s(stop_mutex_);
        stop_cv_.wait_for(s, wait, [this] { return stop_ || woken_; });
        if (stop_) return;
    }
}

// Does one look on the caller's thread, whether or not start() was called; here exceptions reach
// the caller.
void AutomationScheduler::tick(std::optional<SystemTime> now_arg) { (void)look(now_arg ? *now_arg : options_.clock()); }

std::optional<SystemTime> AutomationScheduler::look(SystemTime now) {
    std::optional<SystemTime> next;
    auto s = store();
    for (const auto& a : s->list_automations()) {
        if (!a.enabled || a.hosted) continue;
        {
            // A run in flight wakes the thread when it ends.
            std::lock_guard lock(mutex_);
            if (in_flight_.count(a.id)) continue;
        }
        // The list was read before submit() changes last_run in the store, so the run just
        // submitted is entered in this copy by hand. Otherwise next_due() would reckon from the
        // former run.
        std::optional<std::string> last_run = a.last_run;
        if (is_due(a.trigger, last_run, now)) {
            submit(a, now);
            last_run = scheduler_time_text(now);
        }
        // A moment at or before `now` is left out, since it would make the thread wait 0 ms over
        // and over.
        if (auto due = next_due(a.trigger, last_run, now); due && *due > now)
            next = next ? std::min(*next, *due) : *due;
    }
    return next;
}

void AutomationScheduler::submit(const Automation& automation, SystemTime now) {
    {
        std::lock_guard lock(mutex_);
        // insert() tests and marks in one step. A tick() on another thread may have passed the
        // check in look() for the same automation; the second to arrive leaves here.
        if (!in_flight_.insert(automation.id).second) return;
    }
    // last_run is written before the run is queued, so later looks reckon from this run even while
    // it waits or takes long. If that write fails the run still goes ahead.
    try {
        auto touched = store()->touch_last_run(automation.id, scheduler_time_text(now));
        if (!touched || !*touched) logger()->warn("touch_last_run a echoue pour {}", automation.id);
    } catch (...) {
        logger()->warn("touch_last_run a echoue pour {}", automation.id);
    }
    // The job holds its own copy of the automation, because the caller's list may be gone when a
    // worker gets to it.
    pool_.submit([this, automation, now] { (void)run_and_record(automation, now, Origin::scheduled); });
}

AutomationRun AutomationScheduler::run_and_record(const Automation& a, SystemTime started, Origin origin) {
    AutomationRun record;
    record.automation_id = a.id;
    record.ok = false;
    record.started_at = scheduler_time_text(started);
    // A JSON true is required: the text "true" or the number 1 leaves the display off.
    const bool show = a.trigger.is_object() && a.trigger.contains("show_capsule") &&
                      a.trigger["show_capsule"].is_boolean() && a.trigger["show_capsule"].get<bool>();
    bool shown_progress = false;
    try {
        if (show && display_.show_processing) {
            try {
                display_.show_processing(display_name(a));
                shown_progress = true;
            } catch (const std::exception& e) {
                logger()->warn("Automation {}: capsule indisponible: {}", a.id, e.what());
            }
        }
        ToolResult result = options_.executor(a);
        // A result that carries a form counts as a failure whatever its ok says, since the run has
        // nobody to fill it in.
        if (result.form) {
            record.ok = false;
            record.error = NEED_INPUT_ERROR;
        } else {
            record.ok = result.ok;
            // The content comes first and raw.report serves when that is blank. The summary is cut
            // to MAX_SUMMARY_CHARS, while the popup gets the whole report.
            std::string report = trim(result.content);
            if (report.empty() && result.raw.is_object() && result.raw.contains("report") &&
                result.raw["report"].is_string())
                report = trim(result.raw["report"].get<std::string>());
            record.summary = utf8_truncate(report, MAX_SUMMARY_CHARS);
            if (!result.ok) {
                record.error =
                    result.error && !result.error->empty() ? *result.error : std::string("Echec de l'execution");
            } else if (show && !report.empty() && display_.show_popup) {
                try {
                    display_.show_popup(report, display_name(a));
                } catch (const std::exception& e) {
                    logger()->warn("Automation {}: rapport non affiché: {}", a.id, e.what());
                }
            }
        }
    } catch (const std::exception& e) {
        record.ok = false;
        record.error = e.what();
    } catch (...) {
        record.ok = false;
        record.error = "Erreur inconnue";
    }
    // A failed run that showed its progress label must not leave the capsule on it.
    if (!record.ok && shown_progress && display_.show_error) {
        try {
            display_.show_error("❌ " + display_name(a));
        } catch (...) {
            logger()->warn("Automation {}: échec non affiché dans la capsule: {}", a.id, current_exception_text());
        }
    }
    if (origin == Origin::scheduled) {
        {
            // The id leaves the set before wake(): in the other order the thread could look, skip
            // this automation as in flight and go to sleep without its next time.
            std::lock_guard lock(mutex_);
            in_flight_.erase(a.id);
        }
        // Its next time is known once it is out of flight.
        wake();
    }
    // The store's version of the record replaces the local one. If storing fails, the caller still
    // gets the outcome, just unsaved.
    try {
        auto stored = store()->add_run(a.id, record);
        if (stored)
            record = *stored;
        else
            logger()->warn("add_run a echoue pour {}", a.id);
    } catch (...) {
        logger()->warn("add_run a echoue pour {}", a.id);
    }
    return record;
}

std::optional<Automation> AutomationScheduler::lookup(const std::string& id, const Json& extra) {
    auto a = store()->get_automation(id);
    if (!a) return std::nullopt;
    // The extras apply to this run alone; nothing is written back to the store here.
    if (extra.is_object() && !extra.empty()) a->inputs = overlay(a->inputs, extra);
    return a;
}

std::optional<AutomationRun> AutomationScheduler::run_now(const std::string& id, const Json& extra) {
    auto a = lookup(id, extra);
    if (!a) return std::nullopt;
    const SystemTime now = options_.clock();
    // std::function needs a copyable callable and a promise can only be moved, hence the shared
    // pointer.
    auto promise = std::make_shared<std::promise<AutomationRun>>();
    auto future = promise->get_future();
    pool_.submit(
        [this, automation = *a, now, promise] { promise->set_value(run_and_record(automation, now, Origin::manual)); });
    // Blocks through the time in the queue and the run itself. It must not be called from a job of
    // the same pool: with one worker, that job would wait for itself forever.
    return future.get();
}

bool AutomationScheduler::fire_webhook(const std::string& id, const Json& extra) {
    auto a = lookup(id, extra);
    if (!a) return false;
    // Taken when the request arrives, so started_at does not include the wait for a free worker.
    const SystemTime now = options_.clock();
    pool_.submit([this, automation = *a, now] { (void)run_and_record(automation, now, Origin::manual); });
    return true;
}

namespace {
std::mutex& scheduler_creation_lock() {
    static std::mutex m;
    return m;
}
}  // namespace

AutomationScheduler& get_scheduler() {
    std::lock_guard lock(scheduler_creation_lock());
    // Lives until exit: its thread and pool end with the process.
    static AutomationScheduler* scheduler = new AutomationScheduler();
    return *scheduler;
}

bool start_scheduler_if_enabled() {
    try {
        // Checked first, so that a disabled feature builds no scheduler and starts no worker
        // threads.
        if (!is_automation_enabled()) return false;
        get_scheduler().start();
        return true;
    } catch (const std::exception& e) {
        logger()->error("Echec du demarrage du scheduler d'automatisations: {}", e.what());
    } catch (...) {
        logger()->error("Echec du demarrage du scheduler d'automatisations");
    }
    return false;
}

}  // namespace orbelo::automations
