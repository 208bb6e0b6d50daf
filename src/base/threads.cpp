#include "base/threads.hpp"

#include <pthread.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"

namespace orbelo {
namespace {

constexpr std::size_t THREAD_NAME_MAX = 15;  // bytes, without the terminating NUL

void log_exception(const std::string& thread_name, const char* what) {
    try {
        get_logger("threads")->error("Exception non gérée dans le thread {}: {}", thread_name, what);
    } catch (...) {
        // Logging must never take the thread down with it.
    }
}

// Runs fn, logging anything it throws.
void run_guarded(const std::string& name, const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log_exception(name, e.what());
    } catch (...) {
        log_exception(name, "exception inconnue");
    }
}

std::function<void()> named_body(std::string name, std::function<void()> fn) {
    return [name = std::move(name), fn = std::move(fn)] {
        set_thread_name(name);
        run_guarded(name, fn);
    };
}

}  // namespace

void set_thread_name(const std::string& name) {
    std::string cut = name.substr(0, THREAD_NAME_MAX);
    // Do not leave half of a UTF-8 sequence at the end.
    if (name.size() > THREAD_NAME_MAX) {
        std::size_t end = cut.size();
        std::size_t start = end;
        while (start > 0 && (static_cast<unsigned char>(cut[start - 1]) & 0xC0) == 0x80) --start;
        if (start > 0) {
            unsigned char lead = static_cast<unsigned char>(cut[start - 1]);
            std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (need > 1 && end - (start - 1) < need) cut.resize(start - 1);
        }
    }
    pthread_setname_np(pthread_self(), cut.c_str());
}

std::string current_thread_name() {
    char buf[THREAD_NAME_MAX + 1] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
    return buf;
}

std::thread start_thread(std::string name, std::function<void()> fn) {
    return std::thread(named_body(std::move(name), std::move(fn)));
}

void start_detached(std::string name, std::function<void()> fn) {
    std::thread(named_body(std::move(name), std::move(fn))).detach();
}

// ---- Event ------------------------------------------------------------------------------

void Event::set() {
    // Broadcast under the lock: a waiter that wakes may destroy the Event at once, so the
    // condition variable must not be touched after the lock is released.
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool Event::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
}

void Event::wait() const {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return set_; });
}

// ---- OneShotTimer -----------------------------------------------------------------------

OneShotTimer::OneShotTimer(std::string name, std::chrono::milliseconds delay,
                           std::function<void()> fn) {
    const auto due = std::chrono::steady_clock::now() + delay;
    thread_ = std::thread([this, name = std::move(name), due, fn = std::move(fn)] {
        set_thread_name(name);
        {
            std::unique_lock lock(mutex_);
            if (cv_.wait_until(lock, due, [this] { return cancelled_; })) return;
            fired_ = true;
        }
        run_guarded(name, fn);  // outside the lock: fn may call cancel() or fired()
    });
}

OneShotTimer::~OneShotTimer() {
    cancel();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // destroyed from its own fn
    else
        thread_.join();
}

bool OneShotTimer::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (fired_ || cancelled_) return false;
        cancelled_ = true;
    }
    cv_.notify_all();
    return true;
}

bool OneShotTimer::fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
}

namespace {

struct LargeStackCall {
    const std::function<void()>* fn;
    std::exception_ptr error;
};

void* large_stack_entry(void* arg) {
    auto* call = static_cast<LargeStackCall*>(arg);
    try {
        (*call->fn)();
    } catch (...) {
        call->error = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void run_on_large_stack(const std::function<void()>& fn) {
    LargeStackCall call{&fn, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, LARGE_STACK_BYTES);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &large_stack_entry, &call);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fn();  // no thread to be had: run here rather than drop the work
        return;
    }
    pthread_join(thread, nullptr);
    if (call.error) std::rethrow_exception(call.error);
}

}  // namespace orbelo
