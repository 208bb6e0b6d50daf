/*
 * Chooses the name at build time; targets other than macOS and Windows report "linux".
 */
#include "platform/platform.hpp"

namespace orbelo::platform {

const char* system_name() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(_WIN32)
    return "win32";
#else
    return "linux";
#endif
}

}  // namespace orbelo::platform
