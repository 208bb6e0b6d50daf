#include "base/singleton.hpp"

namespace orbelo {

std::recursive_mutex& singleton_lock() {
    static std::recursive_mutex lock;
    return lock;
}

}  // namespace orbelo
