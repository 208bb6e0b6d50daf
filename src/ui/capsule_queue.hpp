#pragma once
// The in-process queue between the capsule's input (standard input or a demonstration) and
// its window: many producers, the window's thread drains it.
#include <deque>
#include <istream>
#include <mutex>
#include <optional>

#include "base/json.hpp"

namespace orbelo {

class CapsuleMessageQueue {
public:
    void push(Json message);
    // The oldest message, or nothing when empty. Never blocks.
    std::optional<Json> try_pop();
    bool empty() const;

private:
    mutable std::mutex mutex_;
    std::deque<Json> messages_;
};

// Reads JSON lines until end of input: trims each line, skips blank and unparsable lines and
// anything that is not an object, pushes the rest; at the end pushes {"type": "close"}.
void read_capsule_lines(std::istream& in, CapsuleMessageQueue& queue);

}  // namespace orbelo
