#pragma once
// The newest console lines, for the local API's log route.
#include <cstddef>
#include <vector>

#include "base/console.hpp"

namespace orbelo {

// The newest `limit` entries of the console ring, oldest first.
std::vector<LogLine> get_recent_logs(std::size_t limit = 200);

}  // namespace orbelo
