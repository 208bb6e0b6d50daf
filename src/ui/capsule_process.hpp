#pragma once

namespace orbelo {

// Main of the capsule process: returns when the capsule ends.
void run_capsule();

}  // namespace orbelo
