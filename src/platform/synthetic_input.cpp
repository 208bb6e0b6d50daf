#include "platform/synthetic_input.hpp"

#include <atomic>

namespace orbelo::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> depth{0};
std::atomic<Clock::rep> last_end{0};
std::atomic<bool> ever_ended{false};

}  // namespace

SyntheticInputScope::SyntheticInputScope() { depth.fetch_add(1); }

SyntheticInputScope::~SyntheticInputScope() {
    last_end.store(Clock::now().time_since_epoch().count());
    ever_ended.store(true);
    depth.fetch_sub(1);
}

bool synthetic_input_active(std::chrono::milliseconds tail) {
    if (depth.load() > 0) return true;
    if (!ever_ended.load()) return false;
    const Clock::time_point ended{Clock::duration{last_end.load()}};
    return Clock::now() - ended < tail;
}

}  // namespace orbelo::platform
