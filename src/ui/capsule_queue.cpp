/*
 * Passes parsed input lines from a blocking reader to the window's thread in arrival order,
 * holding the mutex only around each deque operation.
 */
#include "ui/capsule_queue.hpp"

#include <string>

#include "base/text.hpp"

namespace orbelo {

void CapsuleMessageQueue::push(Json message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

std::optional<Json> CapsuleMessageQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    Json m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

bool CapsuleMessageQueue::empty() const {
    std::lock_guard lock(mutex_);
    return messages_.empty();
}

void read_capsule_lines(std::istream& in, CapsuleMessageQueue& queue) {
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty()) continue;
        auto parsed = parse_json(t);
        if (parsed && parsed->is_object()) queue.push(std::move(*parsed));
    }
    // Reached on end of file and on a stream error alike, so the window is told to close either
    // way.
    queue.push(Json{{"type", "close"}});
}

}  // namespace orbelo
