#include "ui/capsule_process.hpp"

namespace orbelo {

void run_capsule() {}

}  // namespace orbelo
