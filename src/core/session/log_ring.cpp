/*
 * Takes the console ring's lines and drops the oldest until at most limit remain.
 */
#include "core/session/log_ring.hpp"

namespace orbelo {

std::vector<LogLine> get_recent_logs(std::size_t limit) {
    auto lines = get_log_ring().lines();
    if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - static_cast<long>(limit));
    return lines;
}

}  // namespace orbelo
