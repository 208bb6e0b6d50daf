#include "base/wiring_gate.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace orbelo {

namespace {

struct WiringGate {
    std::mutex mutex;
    std::condition_variable changed;
    // Written under the mutex; read without it on the request path once the wiring is done.
    std::atomic<bool> wiring{false};
    int waiters = 0;
};

WiringGate& wiring_gate() {
    static auto* gate = new WiringGate();  // reached by server threads until exit
    return *gate;
}

}  // namespace

void begin_wiring() {
    std::lock_guard lock(wiring_gate().mutex);
    wiring_gate().wiring = true;
}

void end_wiring() {
    WiringGate& gate = wiring_gate();
    {
        std::lock_guard lock(gate.mutex);
        gate.wiring = false;
    }
    gate.changed.notify_all();
}

bool await_wiring(std::chrono::milliseconds bound) {
    WiringGate& gate = wiring_gate();
    if (!gate.wiring.load(std::memory_order_acquire)) return true;
    std::unique_lock lock(gate.mutex);
    if (!gate.wiring) return true;
    ++gate.waiters;
    const bool done = gate.changed.wait_for(lock, bound, [&] { return !gate.wiring; });
    --gate.waiters;
    return done;
}

int wiring_waiters() {
    std::lock_guard lock(wiring_gate().mutex);
    return wiring_gate().waiters;
}

}  // namespace orbelo
