#pragma once
// Process-wide managers. Each get_<manager>() returns instance<T>(args...): constructed once,
// on first use, under one process-wide re-entrant lock (a constructor may ask for another
// manager on the same thread). A constructor that throws leaves nothing behind, so the next
// call tries again; later calls return the same object and ignore their arguments.
#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

namespace orbelo {

std::recursive_mutex& singleton_lock();

template <class T>
struct SingletonSlot {
    static inline std::atomic<T*> instance{nullptr};
};

template <class T, class... Args>
T& instance(Args&&... args) {
    T* existing = SingletonSlot<T>::instance.load(std::memory_order_acquire);
    if (existing) return *existing;
    std::lock_guard lock(singleton_lock());
    existing = SingletonSlot<T>::instance.load(std::memory_order_relaxed);
    if (existing) return *existing;
    // Lives until exit on purpose: threads may still use a manager during shutdown.
    T* made = new T(std::forward<Args>(args)...);
    SingletonSlot<T>::instance.store(made, std::memory_order_release);
    return *made;
}

// The same, with the constructor's arguments made by `args()` (a tuple) only when the instance
// is built: once it exists a call costs one atomic load, not the arguments' own work (paths
// whose folder is created on the way, files looked up).
template <class T, class ArgsFn>
T& instance_from(ArgsFn&& args) {
    T* existing = SingletonSlot<T>::instance.load(std::memory_order_acquire);
    if (existing) return *existing;
    return std::apply([](auto&&... a) -> T& { return instance<T>(std::forward<decltype(a)>(a)...); }, args());
}

}  // namespace orbelo
