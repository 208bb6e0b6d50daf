#include "api/socketio/worker_pool.hpp"

#include <algorithm>
#include <exception>

#include "base/log.hpp"
#include "base/threads.hpp"

namespace orbelo::sio {

std::shared_ptr<WorkerPool> WorkerPool::create(std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                                               std::chrono::microseconds stall_tick) {
    return std::shared_ptr<WorkerPool>(new WorkerPool(max_threads == 0 ? 1 : max_threads, idle_timeout, stall_tick));
}

void WorkerPool::start_threads_locked(std::size_t n) {
    for (std::size_t i = 0; i < n && threads_ < max_threads_; ++i) {
        ++threads_;
        try {
            start_detached("sio-worker", [self = shared_from_this()] { self->run(); });
        } catch (const std::exception& e) {
            --threads_;
            get_logger("socketio")->error("Thread de traitement impossible à démarrer: {}", e.what());
            return;
        }
    }
}

void WorkerPool::wake_one_locked(bool& notify_worker, bool& notify_watcher) {
    if (tasks_.empty() || waking_ > 0) return;  // an awake thread takes it
    if (idle_ > 0) {
        ++waking_;
        notify_worker = true;
        return;
    }
    if (threads_ == 0) {
        start_threads_locked(1);
        return;
    }
    // Every thread runs a call: the watcher adds threads if none of them comes back in time.
    if (!watch_armed_) {
        watch_armed_ = true;
        notify_watcher = true;
    }
    if (!watcher_alive_) {
        watcher_alive_ = true;
        try {
            start_detached("sio-pool", [self = shared_from_this()] { self->watch(); });
        } catch (const std::exception& e) {
            watcher_alive_ = false;
            start_threads_locked(1);  // no watcher: fall back to a thread per waiting call
            get_logger("socketio")->error("Thread de surveillance impossible à démarrer: {}", e.what());
        }
    }
}

bool WorkerPool::post(std::function<void()> task) {
    bool notify_worker = false;
    bool notify_watcher = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        tasks_.push_back(std::move(task));
        wake_one_locked(notify_worker, notify_watcher);
    }
    if (notify_worker) work_cv_.notify_one();
    if (notify_watcher) watch_cv_.notify_one();
    return true;
}

void WorkerPool::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            ++taken_;
            bool notify_worker = false;
            bool notify_watcher = false;
            wake_one_locked(notify_worker, notify_watcher);  // calls left behind this one
            lock.unlock();
            if (notify_worker) work_cv_.notify_one();
            if (notify_watcher) watch_cv_.notify_one();
            try {
                task();
            } catch (const std::exception& e) {
                get_logger("socketio")->error("Gestionnaire Socket.IO en échec: {}", e.what());
            } catch (...) {
                get_logger("socketio")->error("Gestionnaire Socket.IO en échec");
            }
            task = nullptr;  // release what the task held before taking the lock again
            lock.lock();
            continue;
        }
        if (stopping_) break;
        ++idle_;
        bool woke = work_cv_.wait_for(lock, idle_timeout_, [&] { return waking_ > 0 || stopping_; });
        --idle_;
        if (waking_ > 0) --waking_;
        if (!woke) break;
    }
    --threads_;
    // This thread may have taken a wake-up meant for a call still queued.
    bool notify_worker = false;
    bool notify_watcher = false;
    wake_one_locked(notify_worker, notify_watcher);
    lock.unlock();
    if (notify_worker) work_cv_.notify_one();
    if (notify_watcher) watch_cv_.notify_one();
    done_cv_.notify_all();
}

void WorkerPool::watch() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (!watch_armed_) {
            bool armed = watch_cv_.wait_for(lock, idle_timeout_, [&] { return watch_armed_ || stopping_; });
            if (!armed || (stopping_ && tasks_.empty())) break;
            watch_armed_ = true;  // stopping with calls left: see them through
            continue;
        }
        std::uint64_t seen = taken_;
        watch_cv_.wait_for(lock, stall_tick_, [&] { return tasks_.empty(); });
        if (tasks_.empty()) {
            watch_armed_ = false;
            continue;
        }
        if (taken_ != seen) continue;  // calls move on: the threads are not stuck
        // No call was taken for a whole tick: every thread is held by a call (or starved of CPU,
        // where more threads would not help). One more thread per tick, an idle one first.
        if (idle_ > waking_) {
            ++waking_;
            work_cv_.notify_one();
        } else {
            start_threads_locked(1);
        }
    }
    watcher_alive_ = false;
    watch_armed_ = false;
    done_cv_.notify_all();
}

void WorkerPool::stop(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_cv_.notify_all();
    watch_cv_.notify_all();
    done_cv_.wait_for(lock, bound, [&] { return threads_ == 0 && !watcher_alive_; });
    closed_ = true;
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

}  // namespace orbelo::sio
