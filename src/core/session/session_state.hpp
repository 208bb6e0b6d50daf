#pragma once
// The one record of what the desktop process is doing (idle, recording, processing), with the
// process-wide flags shared by hotkeys, voice modes, agent runs, the local API and the shell.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/threads.hpp"

namespace orbelo {

enum class AppState { idle, recording, processing };
const char* to_string(AppState state);

struct PopupItem {
    std::string id;
    std::string title;
    std::string html;
    std::string raw_text;
};

// A token is never 0; 0 means "refused" (the false of the callers).
using StateToken = std::uint64_t;

inline constexpr std::chrono::milliseconds PROCESSING_WATCHDOG_TIMEOUT{90'000};

class SessionState {
public:
    explicit SessionState(std::chrono::milliseconds watchdog_timeout = PROCESSING_WATCHDOG_TIMEOUT);
    ~SessionState();
    SessionState(const SessionState&) = delete;
    SessionState& operator=(const SessionState&) = delete;

    AppState state() const { return state_.load(); }
    bool is_recording() const { return state_.load() == AppState::recording; }
    bool processing() const { return state_.load() == AppState::processing; }

    StateToken acquire_recording(const std::string& mode);
    bool check_recording_token(StateToken token) const;
    bool release_recording(StateToken token);
    StateToken start_processing_from_recording();
    StateToken acquire_processing();
    // Without a token the release is unconditional.
    void release_processing(std::optional<StateToken> token = std::nullopt);
    // Whether this processing token is still the current processing (a run freed by the
    // watchdog or a reset uses it to keep quiet).
    bool is_processing_token_current(StateToken token) const;
    void set_recording(bool value);
    void soft_reset();

    void set_current_mode(const std::optional<std::string>& mode);
    std::optional<std::string> get_current_mode() const;
    void set_context(const std::string& text);
    std::optional<std::string> get_context() const;
    void clear_context();
    void set_mcp_initialized(bool value);
    bool is_mcp_initialized() const;
    void request_cancel();
    void clear_cancel();
    bool is_cancel_requested() const;
    // Grows at every cancel request (Escape, the watchdog, shutdown): a run that noted it at
    // its start sees a cancel even after another run cleared the flag.
    unsigned long long cancel_epoch() const { return cancel_epoch_.load(); }
    void set_paused(bool value);
    bool is_paused() const;
    void update_last_hotkey_time(double ms);
    double get_last_hotkey_time() const;
    // The global debounce in one step under the lock: true, with now_ms stored as the last
    // hotkey time, when no hotkey was accepted yet or at least debounce_ms have passed since;
    // otherwise false with the time since the last accepted one in *elapsed_ms.
    bool try_accept_hotkey(double now_ms, double debounce_ms, double* elapsed_ms = nullptr);

    void start_waiting_for_human();
    void signal_human_done(const std::string& answer = "");
    // The wait ended without an answer (its time ran out): nobody waits any more, so the
    // agent's key starts a run again and the status route stops showing the question.
    void stop_waiting_for_human();
    bool is_waiting_for_human() const;
    // No timeout: waits without limit. True when signalled.
    bool wait_for_human_signal(std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    void set_delegation_question(const std::string& question);
    std::string get_delegation_question() const;
    std::string get_delegation_answer() const;

    void push_popup(PopupItem item);
    std::optional<PopupItem> pop_popup();
    bool has_popup() const;
    // The paused flag and whether a popup waits, read under one lock (the status route's poll).
    std::pair<bool, bool> paused_and_popup() const;

    StateToken recording_token() const;
    StateToken processing_token() const;

    // Called by a watchdog that forced idle, to stop the microphone when it still records.
    void set_recorder_stop_hook(std::function<void()> hook);
    // Processing watchdogs that have not ended yet (one ends at its processing's end or once it
    // has acted).
    std::size_t watchdogs_running() const;
    // Ends every watchdog, the running one included (the processing itself goes on), joins
    // them, and starts none afterwards. Called at exit, so that no watchdog thread outlives it.
    void stop_watchdogs();

private:
    StateToken begin_processing_locked();
    void start_watchdog(std::shared_ptr<Event> end_signal);
    void join_ended_watchdogs_locked();

    mutable std::mutex mutex_;
    std::atomic<AppState> state_{AppState::idle};
    std::optional<std::string> current_mode_;
    std::optional<std::string> handler_context_;
    bool mcp_initialized_ = false;
    std::atomic<bool> cancel_requested_{false};
    std::atomic<unsigned long long> cancel_epoch_{0};
    bool waiting_for_human_ = false;
    bool paused_ = false;
    double last_hotkey_time_ = 0;
    std::string delegation_question_;
    std::string delegation_answer_;
    std::deque<PopupItem> popups_;
    StateToken recording_token_ = 0;
    StateToken processing_token_ = 0;
    std::shared_ptr<Event> end_signal_;
    double processing_start_ = 0;
    Event continue_signal_;
    std::function<void()> recorder_stop_hook_;
    std::chrono::milliseconds watchdog_timeout_;

    struct Watchdog {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    mutable std::mutex watchdogs_mutex_;
    std::vector<Watchdog> watchdogs_;
    bool watchdogs_stopped_ = false;
};

SessionState& get_session_state();

}  // namespace orbelo
