#pragma once
// Threads for handler calls. Every call runs on a pool thread, never on the caller's, and a call
// that blocks never holds up the calls queued behind it: for every STALL_TICK in which calls wait
// and none is taken, one more thread starts (up to `max_threads`; beyond that, calls wait).
//
// The hand-off is kept cheap: a post wakes a sleeping thread only when no thread is awake to take
// the call, and a woken thread wakes the next one only when calls are still left. A thread that
// runs out of calls sleeps at once: one that spun for the next call took the processor from the
// transport thread and the peers on a busy machine, for less than it saved on a quiet one. Idle
// threads are kept for `idle_timeout`, then end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orbelo::sio {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    static constexpr std::chrono::milliseconds IDLE_TIMEOUT{10000};
    static constexpr std::chrono::microseconds STALL_TICK{1000};

    static std::shared_ptr<WorkerPool> create(std::size_t max_threads,
                                              std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT,
                                              std::chrono::microseconds stall_tick = STALL_TICK);

    // False once stop() has returned.
    bool post(std::function<void()> task);
    // Lets queued calls finish, then waits up to `bound` for every thread to end. Calls posted
    // meanwhile still run; later ones are dropped.
    void stop(std::chrono::milliseconds bound);
    // Worker threads alive (the stall watcher not counted).
    std::size_t thread_count() const;

private:
    WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout, std::chrono::microseconds stall_tick)
        : max_threads_(max_threads), idle_timeout_(idle_timeout), stall_tick_(stall_tick) {}
    void run();
    void watch();
    // Under mutex_: calls are left with no thread awake to take them.
    void wake_one_locked(bool& notify_worker, bool& notify_watcher);
    void start_threads_locked(std::size_t n);

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;
    const std::chrono::microseconds stall_tick_;
    mutable std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable watch_cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> tasks_;
    std::uint64_t taken_ = 0;  // calls taken so far: the watcher's measure of progress
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;    // sleeping on work_cv_
    std::size_t waking_ = 0;  // notified, not yet awake
    bool watcher_alive_ = false;
    bool watch_armed_ = false;
    bool stopping_ = false;
    bool closed_ = false;
};

}  // namespace orbelo::sio
