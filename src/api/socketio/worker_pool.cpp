#include "api/socketio/worker_pool.hpp"

#include <exception>

#include "base/log.hpp"
#include "base/threads.hpp"

namespace orbelo::sio {

std::shared_ptr<WorkerPool> WorkerPool::create(std::size_t max_threads,
                                               std::chrono::milliseconds idle_timeout) {
    return std::shared_ptr<WorkerPool>(new WorkerPool(max_threads == 0 ? 1 : max_threads, idle_timeout));
}

bool WorkerPool::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    if (tasks_.size() > idle_ && threads_ < max_threads_) {
        ++threads_;
        try {
            start_detached("sio-worker", [self = shared_from_this()] { self->run(); });
        } catch (const std::exception& e) {
            --threads_;
            get_logger("socketio")->error("Thread de traitement impossible à démarrer: {}", e.what());
        }
    }
    work_cv_.notify_one();
    return true;
}

void WorkerPool::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        if (tasks_.empty()) {
            if (stopping_) break;
            ++idle_;
            bool woke = work_cv_.wait_for(lock, idle_timeout_,
                                          [&] { return !tasks_.empty() || stopping_; });
            --idle_;
            if (!woke) break;
            continue;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (const std::exception& e) {
            get_logger("socketio")->error("Gestionnaire Socket.IO en échec: {}", e.what());
        } catch (...) {
            get_logger("socketio")->error("Gestionnaire Socket.IO en échec");
        }
        task = nullptr;  // release what the task held before taking the lock again
        lock.lock();
    }
    --threads_;
    done_cv_.notify_all();
}

void WorkerPool::stop(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    work_cv_.notify_all();
    done_cv_.wait_for(lock, bound, [&] { return threads_ == 0; });
    closed_ = true;
}

std::size_t WorkerPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

}  // namespace orbelo::sio
