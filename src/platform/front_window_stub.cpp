/*
 * Reports an empty front window and answers a screen capture with an unavailable error.
 */
#include "platform/front_window.hpp"

namespace orbelo::platform {

FrontWindow front_window() { return {}; }

Result<std::string> capture_screen_png() {
    return fail(ErrorKind::unavailable, "Capture d'écran indisponible sur ce système");
}

}  // namespace orbelo::platform
