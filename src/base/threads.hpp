#pragma once
// Named threads and a cancellable one-shot timer.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orbelo {

// Names the calling thread (first 15 bytes are kept).
void set_thread_name(const std::string& name);
std::string current_thread_name();

// A thread that names itself, catches and logs anything thrown by fn.
std::thread start_thread(std::string name, std::function<void()> fn);
// Same, detached: for daemon workers that end with the process.
void start_detached(std::string name, std::function<void()> fn);

// Runs fn on the calling thread, on a stack of LARGE_STACK_BYTES that the thread keeps for
// its later calls; what fn throws is thrown here. For work called from a library thread whose
// stack is small. A call from inside fn runs where it is.
inline constexpr std::size_t LARGE_STACK_BYTES = 8u << 20;
void run_on_large_stack(const std::function<void()>& fn);

// A manual-reset event.
class Event {
public:
    void set();
    void clear();
    bool is_set() const;
    // True when set before the time ran out.
    bool wait_for(std::chrono::milliseconds timeout) const;
    void wait() const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// Runs fn once after a delay on its own named thread unless cancelled first.
// The destructor cancels and joins.
class OneShotTimer {
public:
    OneShotTimer(std::string name, std::chrono::milliseconds delay, std::function<void()> fn);
    ~OneShotTimer();
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // True when it stopped the timer before fn started.
    bool cancel();
    bool fired() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool cancelled_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace orbelo
