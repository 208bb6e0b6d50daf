#pragma once
// Threads for handler calls: each call gets a thread to itself while it runs. Idle threads are
// kept for a while and reused; no more than `max_threads` run at once, further calls wait.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace orbelo::sio {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
public:
    static constexpr std::chrono::milliseconds IDLE_TIMEOUT{10000};

    static std::shared_ptr<WorkerPool> create(std::size_t max_threads,
                                              std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT);

    // False once stop() has returned.
    bool post(std::function<void()> task);
    // Lets queued calls finish, then waits up to `bound` for every thread to end. Calls posted
    // meanwhile still run; later ones are dropped.
    void stop(std::chrono::milliseconds bound);
    std::size_t thread_count() const;

private:
    WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
        : max_threads_(max_threads), idle_timeout_(idle_timeout) {}
    void run();

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<std::function<void()>> tasks_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    bool closed_ = false;
};

}  // namespace orbelo::sio
