#include "base/memory_release.hpp"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/threads.hpp"

namespace orbelo {

namespace {

using Clock = std::chrono::steady_clock;
constexpr Clock::rep WORK_NOTE_STEP_NS =
    std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(1)).count();

class Releaser {
public:
    void note(std::size_t bytes) {
        const auto now = Clock::now();
        // The common case takes no lock: the thread already waits for a quiet moment and reads
        // the time of the last work when its wait ends.
        // Written only when it moved on by a millisecond: the workers of a busy server do not
        // all write one cache line at every answer.
        const auto ns = now.time_since_epoch().count();
        if (ns - last_work_ns_.load(std::memory_order_relaxed) >= WORK_NOTE_STEP_NS)
            last_work_ns_.store(ns, std::memory_order_relaxed);
        if (bytes < LARGE_WORK_BYTES && pending_.load(std::memory_order_acquire)) return;
        bool now_release = false;
        {
            std::lock_guard lock(mutex_);
            if (bytes >= LARGE_WORK_BYTES && now - last_release_ >= std::chrono::seconds(1)) {
                last_release_ = now;
                now_release = true;
            }
            if (!pending_.load(std::memory_order_relaxed)) {
                pending_.store(true, std::memory_order_release);
                if (!running_) {
                    running_ = true;
                    start_detached("mem-release", [this] { run(); });
                } else {
                    cv_.notify_one();
                }
            }
        }
        if (now_release) release();
    }
    std::size_t releases() const { return releases_.load(); }

private:
    void release() {
        ::malloc_trim(0);
        releases_.fetch_add(1);
    }

    Clock::time_point last_work() const {
        return Clock::time_point(Clock::duration(last_work_ns_.load(std::memory_order_relaxed)));
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            cv_.wait(lock, [&] { return pending_.load(std::memory_order_relaxed); });
            // Wait for a quiet moment: each piece of work moves it on.
            for (auto at = last_work() + RELEASE_QUIET; Clock::now() < at; at = last_work() + RELEASE_QUIET)
                cv_.wait_until(lock, at);
            // Work noted from here on sees no pending release and asks for another one.
            pending_.store(false, std::memory_order_seq_cst);
            last_release_ = Clock::now();
            lock.unlock();
            release();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::atomic<Clock::rep> last_work_ns_{0};
    Clock::time_point last_release_{};
    std::atomic<bool> pending_{false};
    bool running_ = false;
    std::atomic<std::size_t> releases_{0};
};

Releaser& releaser() {
    static auto* r = new Releaser();  // its thread lives as long as the process
    return *r;
}

}  // namespace

void set_server_allocator_policy() {
    static const bool done = [] {
        ::mallopt(M_ARENA_MAX, ALLOCATOR_ARENAS);
        ::mallopt(M_MMAP_THRESHOLD, ALLOCATOR_MMAP_THRESHOLD);
        return true;
    }();
    (void)done;
}

void release_memory_soon(std::size_t bytes) { releaser().note(bytes); }

std::size_t memory_releases() { return releaser().releases(); }

}  // namespace orbelo
