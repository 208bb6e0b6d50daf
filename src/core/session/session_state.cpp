/*
 * Keeps the idle, recording and processing state behind mutex_, along with cancel, pause, popup
 * and human-answer data. Acquiring a state hands out a rising token, and a release with an
 * outdated token is refused. Each processing run has its own end signal and, until shutdown, a
 * watchdog thread. A release sets the signal; a timeout forces idle, requests a cancel and runs
 * the recorder stop hook. The thread list has its own mutex, and the hook runs outside both locks.
 */
#include "core/session/session_state.hpp"

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/singleton.hpp"
#include "core/session/shell.hpp"

namespace orbelo {

namespace {

auto logger() { return get_logger("state"); }

// Serves only the elapsed time in the watchdog's log message; the timeout itself is counted by
// wait_for.
double wall_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* to_string(AppState state) {
    switch (state) {
        case AppState::idle: return "idle";
        case AppState::recording: return "recording";
        case AppState::processing: return "processing";
    }
    return "idle";
}

SessionState::SessionState(std::chrono::milliseconds watchdog_timeout) : watchdog_timeout_(watchdog_timeout) {}

// The watchdog threads use this object, so they must be joined before its members are destroyed.
SessionState::~SessionState() { stop_watchdogs(); }

// Works only from idle. Zero means refused, which is why the token checks reject it.
StateToken SessionState::acquire_recording(const std::string& mode) {
    std::lock_guard lock(mutex_);
    if (state_ != AppState::idle) return 0;
    state_ = AppState::recording;
    current_mode_ = mode;
    return ++recording_token_;
}

bool SessionState::check_recording_token(StateToken token) const {
    std::lock_guard lock(mutex_);
    return state_ == AppState::recording && token != 0 && token == recording_token_;
}

// Only the current token ends the recording: once token 4 is issued, a late release with 3 returns
// false and recording goes on.
bool SessionState::release_recording(StateToken token) {
    std::lock_guard lock(mutex_);
    if (state_ != AppState::recording) {
        logger()->debug("[STATE] release_recording() ignoré — état {}", to_string(state_));
        return false;
    }
    if (token != recording_token_) {
        logger()->warn("[STATE] release_recording() REJETÉ — token stale (token={}, current={})", token,
                       recording_token_);
        return false;
    }
    state_ = AppState::idle;
    current_mode_.reset();
    return true;
}

// The caller holds mutex_. The cancel flag is cleared so that a request meant for an earlier run
// does not stop this one, and the new Event gives the run an identity its watchdog can compare.
StateToken SessionState::begin_processing_locked() {
    state_ = AppState::processing;
    cancel_requested_ = false;
    processing_start_ = wall_seconds();
    end_signal_ = std::make_shared<Event>();
    return ++processing_token_;
}

// Goes from recording to processing under one lock, so no other caller can find the state idle in
// between.
StateToken SessionState::start_processing_from_recording() {
    std::shared_ptr<Event> signal;
    StateToken token = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_ != AppState::recording) {
            logger()->warn("[STATE] start_processing_from_recording: état inattendu {} — abandon", to_string(state_));
            return 0;
        }
        current_mode_.reset();
        token = begin_processing_locked();
        // Copied under the lock, because end_signal_ may already be cleared or belong to another
        // run when the watchdog starts.
        signal = end_signal_;
    }
    start_watchdog(signal);
    return token;
}

StateToken SessionState::acquire_processing() {
    std::shared_ptr<Event> signal;
    StateToken token = 0;
    {
        std::lock_guard lock(mutex_);
        if (state_ != AppState::idle) return 0;
        token = begin_processing_locked();
        signal = end_signal_;
    }
    start_watchdog(signal);
    return token;
}

// Without a token, whichever run is current ends. With one, a late worker cannot end its
// successor: if run 5 timed out and run 6 started, a release with 5 is refused.
void SessionState::release_processing(std::optional<StateToken> token) {
    std::shared_ptr<Event> signal;
    {
        std::lock_guard lock(mutex_);
        if (state_ != AppState::processing) {
            logger()->debug("[STATE] release_processing() ignoré — état {}", to_string(state_));
            return;
        }
        if (token && *token != processing_token_) {
            logger()->warn("[STATE] release_processing() REJETÉ — zombie thread (token={}, current={})", *token,
                           processing_token_);
            return;
        }
        state_ = AppState::idle;
        current_mode_.reset();
        // Moved out under the lock, so one path alone ends the run; it is set after unlocking to
        // wake the watchdog.
        signal = std::move(end_signal_);
        end_signal_.reset();
    }
    if (signal) signal->set();
}

bool SessionState::is_processing_token_current(StateToken token) const {
    std::lock_guard lock(mutex_);
    return state_ == AppState::processing && token != 0 && token == processing_token_;
}

// Forces the state without a token check and moves neither counter. The mode is left as it is.
void SessionState::set_recording(bool value) {
    std::shared_ptr<Event> signal;
    {
        std::lock_guard lock(mutex_);
        AppState was = state_;
        if (was == AppState::processing) {
            logger()->warn("[STATE] set_recording({}): état inattendu {} — forcé {}", value ? "True" : "False",
                           to_string(was), value ? "RECORDING" : "IDLE");
            // The processing is over: free its watchdog.
            signal = std::move(end_signal_);
            end_signal_.reset();
        }
        state_ = value ? AppState::recording : AppState::idle;
    }
    if (signal) signal->set();
}

// Ends any recording or processing at once. The counters stay, so old tokens fail while idle and
// the next acquire issues a higher one. Pause, popups and the human-answer data are kept.
void SessionState::soft_reset() {
    std::shared_ptr<Event> signal;
    {
        std::lock_guard lock(mutex_);
        state_ = AppState::idle;
        cancel_requested_ = false;
        current_mode_.reset();
        handler_context_.reset();
        signal = std::move(end_signal_);
        end_signal_.reset();
    }
    if (signal) signal->set();
}

// The caller holds watchdogs_mutex_. Joining under it is brief, since finished is set as the last
// step of the thread.
void SessionState::join_ended_watchdogs_locked() {
    for (auto it = watchdogs_.begin(); it != watchdogs_.end();) {
        if (it->finished->load()) {
            it->thread.join();
            it = watchdogs_.erase(it);
        } else {
            ++it;
        }
    }
}

void SessionState::stop_watchdogs() {
    std::vector<Watchdog> stopping;
    {
        std::lock_guard wlock(watchdogs_mutex_);
        // Set in the same locked section as the swap, so start_watchdog cannot add a thread that
        // nobody joins.
        watchdogs_stopped_ = true;
        stopping.swap(watchdogs_);
    }
    {
        // The end signal only wakes the watchdog; a later release finds none to set.
        std::lock_guard lock(mutex_);
        if (end_signal_) end_signal_->set();
        // With the pointer gone, a watchdog whose wait has just timed out finds no match and
        // leaves the state alone.
        end_signal_.reset();
    }
    // Joined outside the locks: a watchdog that acts stops the microphone through the hook.
    for (auto& w : stopping)
        if (w.thread.joinable()) w.thread.join();
}

// Called without mutex_ held. After stop_watchdogs it returns at once, and the run goes on without
// a watchdog.
void SessionState::start_watchdog(std::shared_ptr<Event> end_signal) {
    std::lock_guard wlock(watchdogs_mutex_);
    if (watchdogs_stopped_) return;
    // Collects ended threads at each start, so the list does not grow with the number of runs.
    join_ended_watchdogs_locked();
    // Shared by the thread and its list entry, so the flag stays valid for both.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto timeout = watchdog_timeout_;
    std::thread t([this, end_signal, finished, timeout] {
        set_thread_name("processing_watchdog");
        if (!end_signal->wait_for(timeout)) {
            bool forced = false;
            {
                std::lock_guard lock(mutex_);
                // The state alone is not enough: a later run is also processing, but it has
                // another Event. Comparing the pointers keeps an old watchdog from ending a new
                // run.
                if (state_ == AppState::processing && end_signal_ == end_signal) {
                    long elapsed = std::lround(wall_seconds() - processing_start_);
                    logger()->error("[WATCHDOG] Processing bloqué depuis {}s — force release (timeout {}s)", elapsed,
                                    std::lround(watchdog_timeout_.count() / 1000.0));
                    state_ = AppState::idle;
                    current_mode_.reset();
                    // The next run clears the flag but not the epoch, so the epoch still shows
                    // that a cancel took place.
                    ++cancel_epoch_;
                    cancel_requested_ = true;
                    end_signal_.reset();
                    forced = true;
                }
            }
            if (forced) {
                end_signal->set();
                // Copied under the lock and called outside it, so the hook can call methods of
                // this object without a deadlock.
                std::function<void()> hook;
                {
                    std::lock_guard lock(mutex_);
                    hook = recorder_stop_hook_;
                }
                if (hook) {  // the hook stops the microphone only when it still records
                    // An exception that left the thread function would terminate the program.
                    try {
                        hook();
                    } catch (...) {
                        logger()->warn("Reset automatique: arrêt du micro impossible: {}", current_exception_text());
                    }
                }
                notify("⚠️ Orbelo", "Traitement bloqué — reset automatique");
            }
        }
        finished->store(true);
    });
    watchdogs_.push_back(Watchdog{std::move(t), finished});
}

std::size_t SessionState::watchdogs_running() const {
    std::lock_guard lock(watchdogs_mutex_);
    return static_cast<std::size_t>(
        std::count_if(watchdogs_.begin(), watchdogs_.end(), [](const Watchdog& w) { return !w.finished->load(); }));
}

void SessionState::set_current_mode(const std::optional<std::string>& mode) {
    std::lock_guard lock(mutex_);
    current_mode_ = mode;
}
std::optional<std::string> SessionState::get_current_mode() const {
    std::lock_guard lock(mutex_);
    return current_mode_;
}
void SessionState::set_context(const std::string& text) {
    std::lock_guard lock(mutex_);
    handler_context_ = text;
}
std::optional<std::string> SessionState::get_context() const {
    std::lock_guard lock(mutex_);
    return handler_context_;
}
void SessionState::clear_context() {
    std::lock_guard lock(mutex_);
    handler_context_.reset();
}
void SessionState::set_mcp_initialized(bool value) {
    std::lock_guard lock(mutex_);
    mcp_initialized_ = value;
}
bool SessionState::is_mcp_initialized() const {
    std::lock_guard lock(mutex_);
    return mcp_initialized_;
}
// Takes no lock, so a cancel does not wait for a thread that holds mutex_.
void SessionState::request_cancel() {
    ++cancel_epoch_;
    cancel_requested_ = true;
}
void SessionState::clear_cancel() { cancel_requested_ = false; }
bool SessionState::is_cancel_requested() const { return cancel_requested_.load(); }
void SessionState::set_paused(bool value) {
    std::lock_guard lock(mutex_);
    paused_ = value;
}
bool SessionState::is_paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
}
void SessionState::update_last_hotkey_time(double ms) {
    std::lock_guard lock(mutex_);
    last_hotkey_time_ = ms;
}
double SessionState::get_last_hotkey_time() const {
    std::lock_guard lock(mutex_);
    return last_hotkey_time_;
}
// Test and update share one lock, so two threads cannot both be accepted for the same press. With
// a last time of 1000 and a debounce of 300, 1200 is refused and 1350 accepted. A refused press
// leaves the time alone, so repeated presses do not extend the wait. A last time of 0 accepts any
// press.
bool SessionState::try_accept_hotkey(double now_ms, double debounce_ms, double* elapsed_ms) {
    std::lock_guard lock(mutex_);
    const double elapsed = now_ms - last_hotkey_time_;
    if (last_hotkey_time_ != 0 && elapsed < debounce_ms) {
        if (elapsed_ms) *elapsed_ms = elapsed;
        return false;
    }
    last_hotkey_time_ = now_ms;
    if (elapsed_ms) *elapsed_ms = elapsed;
    return true;
}

// Must run before the answer can arrive: it clears the signal, which would otherwise let the next
// wait end on an earlier answer.
void SessionState::start_waiting_for_human() {
    std::lock_guard lock(mutex_);
    waiting_for_human_ = true;
    continue_signal_.clear();
}
void SessionState::signal_human_done(const std::string& answer) {
    {
        std::lock_guard lock(mutex_);
        waiting_for_human_ = false;
        delegation_answer_ = answer;
    }
    // Set after the answer is stored, so a woken waiter can read it with get_delegation_answer.
    continue_signal_.set();
}
// Lowers the flag only; the signal is not set, so this does not wake a waiter.
void SessionState::stop_waiting_for_human() {
    std::lock_guard lock(mutex_);
    waiting_for_human_ = false;
}
bool SessionState::is_waiting_for_human() const {
    std::lock_guard lock(mutex_);
    return waiting_for_human_;
}
// Waits without mutex_, which signal_human_done needs to store the answer. False means that the
// timeout passed.
bool SessionState::wait_for_human_signal(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) {
        continue_signal_.wait();
        return true;
    }
    return continue_signal_.wait_for(*timeout);
}
void SessionState::set_delegation_question(const std::string& question) {
    std::lock_guard lock(mutex_);
    delegation_question_ = question;
}
std::string SessionState::get_delegation_question() const {
    std::lock_guard lock(mutex_);
    return delegation_question_;
}
std::string SessionState::get_delegation_answer() const {
    std::lock_guard lock(mutex_);
    return delegation_answer_;
}

void SessionState::push_popup(PopupItem item) {
    std::lock_guard lock(mutex_);
    popups_.push_back(std::move(item));
}
// Oldest first; an empty queue gives nothing instead of blocking.
std::optional<PopupItem> SessionState::pop_popup() {
    std::lock_guard lock(mutex_);
    if (popups_.empty()) return std::nullopt;
    auto item = std::move(popups_.front());
    popups_.pop_front();
    return item;
}
bool SessionState::has_popup() const {
    std::lock_guard lock(mutex_);
    return !popups_.empty();
}

// Reads both under one lock, so the pair describes a single moment, which separate calls could not
// promise.
std::pair<bool, bool> SessionState::paused_and_popup() const {
    std::lock_guard lock(mutex_);
    return {paused_, !popups_.empty()};
}

StateToken SessionState::recording_token() const {
    std::lock_guard lock(mutex_);
    return recording_token_;
}
StateToken SessionState::processing_token() const {
    std::lock_guard lock(mutex_);
    return processing_token_;
}

// Replaces the earlier hook; a watchdog that has already copied the old one still runs it.
void SessionState::set_recorder_stop_hook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    recorder_stop_hook_ = std::move(hook);
}

SessionState& get_session_state() { return instance<SessionState>(); }

}  // namespace orbelo
