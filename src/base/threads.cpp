#include "base/threads.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cstdint>

#include <exception>
#include <stdexcept>
#include <utility>

#include "base/log.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__has_feature)
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#include <sanitizer/tsan_interface.h>
#endif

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

OneShotTimer::OneShotTimer(std::string name, std::chrono::milliseconds delay, std::function<void()> fn) {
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

// Handlers run on a large stack kept by each calling thread and entered with swapcontext:
// creating a thread per call costs far more than the work it carries.
#if defined(__SANITIZE_ADDRESS__)
#define ORBELO_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORBELO_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define ORBELO_TSAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORBELO_TSAN_FIBERS 1
#endif
#endif

class LargeStack {
public:
    ~LargeStack() {
        if (base_) ::munmap(base_, GUARD + LARGE_STACK_BYTES);
#if defined(ORBELO_TSAN_FIBERS)
        if (fiber_) __tsan_destroy_fiber(fiber_);
#endif
    }
    // The usable range (the page below it is a guard): null when it cannot be mapped.
    char* bottom() {
        if (!base_ && !failed_) {
            void* p = ::mmap(nullptr, GUARD + LARGE_STACK_BYTES, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
            if (p == MAP_FAILED || ::mprotect(p, GUARD, PROT_NONE) != 0) {
                if (p != MAP_FAILED) ::munmap(p, GUARD + LARGE_STACK_BYTES);
                failed_ = true;
                return nullptr;
            }
            base_ = static_cast<char*>(p);
        }
        return base_ ? base_ + GUARD : nullptr;
    }
#if defined(ORBELO_TSAN_FIBERS)
    void* fiber() {
        if (!fiber_) fiber_ = __tsan_create_fiber(0);
        return fiber_;
    }
#endif
    bool in_use = false;

private:
    static constexpr std::size_t GUARD = 64 * 1024;
    char* base_ = nullptr;
    bool failed_ = false;
#if defined(ORBELO_TSAN_FIBERS)
    void* fiber_ = nullptr;
#endif
};

thread_local LargeStack t_large_stack;

struct LargeStackCall {
    const std::function<void()>* fn;
    std::exception_ptr error;
    ucontext_t caller;
    ucontext_t callee;
#if defined(ORBELO_ASAN_FIBERS)
    void* caller_fake_stack = nullptr;
    const void* caller_bottom = nullptr;
    std::size_t caller_size = 0;
#endif
#if defined(ORBELO_TSAN_FIBERS)
    void* caller_fiber = nullptr;
#endif
};

void large_stack_entry(unsigned low, unsigned high) {
    auto* call =
        reinterpret_cast<LargeStackCall*>((static_cast<std::uintptr_t>(high) << 32) | static_cast<std::uintptr_t>(low));
#if defined(ORBELO_ASAN_FIBERS)
    __sanitizer_finish_switch_fiber(nullptr, &call->caller_bottom, &call->caller_size);
    // While the thread runs here the leak check scans this stack as the thread's, not the one
    // it came from, whose frames still hold what the caller made (a request, its answer): a
    // check that comes meanwhile (the program's stop) scans that one too.
    __lsan_register_root_region(call->caller_bottom, call->caller_size);
#endif
    try {
        (*call->fn)();
    } catch (...) {
        call->error = std::current_exception();
    }
#if defined(ORBELO_ASAN_FIBERS)
    __lsan_unregister_root_region(call->caller_bottom, call->caller_size);
    // Leaving for good: nothing of this frame's fake stack is kept.
    __sanitizer_start_switch_fiber(nullptr, call->caller_bottom, call->caller_size);
#endif
#if defined(ORBELO_TSAN_FIBERS)
    __tsan_switch_to_fiber(call->caller_fiber, 0);
#endif
    ::swapcontext(&call->callee, &call->caller);
}

void run_on_fresh_thread(const std::function<void()>& fn);

#if defined(__x86_64__) && !defined(ORBELO_ASAN_FIBERS) && !defined(ORBELO_TSAN_FIBERS)
#define ORBELO_DIRECT_STACK_SWITCH 1

struct DirectCall {
    const std::function<void()>* fn;
    std::exception_ptr error;
};

// Never lets anything unwind past it: the frames below it are on another stack.
void direct_entry(void* arg) noexcept {
    auto* call = static_cast<DirectCall*>(arg);
    try {
        (*call->fn)();
    } catch (...) {
        call->error = std::current_exception();
    }
}

// Calls entry(arg) with the stack pointer at `top` (16-byte aligned) and comes back to the
// caller's stack. Unlike swapcontext it leaves the signal mask alone, so a request costs no
// system call for it.
__attribute__((noinline)) void call_on_stack(char* top, void (*entry)(void*) noexcept, void* arg) {
    asm volatile(
        "movq %%rsp, %%rbx\n\t"
        "movq %0, %%rsp\n\t"
        "movq %2, %%rdi\n\t"
        "callq *%1\n\t"
        "movq %%rbx, %%rsp\n\t"
        :
        : "r"(top), "r"(entry), "r"(arg)
        : "rbx", "rax", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "memory", "cc");
}
#endif

}  // namespace

void run_on_large_stack(const std::function<void()>& fn) {
    LargeStack& stack = t_large_stack;
    if (stack.in_use) {
        fn();  // already on it
        return;
    }
    char* bottom = stack.bottom();
    if (!bottom) {
        run_on_fresh_thread(fn);
        return;
    }
#if defined(ORBELO_DIRECT_STACK_SWITCH)
    {
        DirectCall call{&fn, nullptr};
        stack.in_use = true;
        call_on_stack(bottom + LARGE_STACK_BYTES, &direct_entry, &call);
        stack.in_use = false;
        if (call.error) std::rethrow_exception(call.error);
        return;
    }
#endif
    LargeStackCall call{&fn, nullptr, {}, {}};
    if (::getcontext(&call.callee) != 0) {
        run_on_fresh_thread(fn);
        return;
    }
    call.callee.uc_stack.ss_sp = bottom;
    call.callee.uc_stack.ss_size = LARGE_STACK_BYTES;
    call.callee.uc_link = nullptr;
    const auto address = reinterpret_cast<std::uintptr_t>(&call);
    ::makecontext(&call.callee, reinterpret_cast<void (*)()>(&large_stack_entry), 2,
                  static_cast<unsigned>(address & 0xffffffffu), static_cast<unsigned>(address >> 32));
    stack.in_use = true;
#if defined(ORBELO_TSAN_FIBERS)
    call.caller_fiber = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(stack.fiber(), 0);
#endif
#if defined(ORBELO_ASAN_FIBERS)
    __sanitizer_start_switch_fiber(&call.caller_fake_stack, bottom, LARGE_STACK_BYTES);
#endif
    ::swapcontext(&call.caller, &call.callee);
#if defined(ORBELO_ASAN_FIBERS)
    __sanitizer_finish_switch_fiber(call.caller_fake_stack, nullptr, nullptr);
#endif
    stack.in_use = false;
    if (call.error) std::rethrow_exception(call.error);
}

namespace {

struct ThreadCall {
    const std::function<void()>* fn;
    std::exception_ptr error;
};

void* thread_call_entry(void* arg) {
    auto* call = static_cast<ThreadCall*>(arg);
    try {
        (*call->fn)();
    } catch (...) {
        call->error = std::current_exception();
    }
    return nullptr;
}

// Where no stack could be mapped for this thread.
void run_on_fresh_thread(const std::function<void()>& fn) {
    ThreadCall call{&fn, nullptr};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, LARGE_STACK_BYTES);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, &thread_call_entry, &call);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        fn();  // no thread to be had: run here rather than drop the work
        return;
    }
    pthread_join(thread, nullptr);
    if (call.error) std::rethrow_exception(call.error);
}

}  // namespace

}  // namespace orbelo
