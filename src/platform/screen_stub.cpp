/*
 * Stands in where there is no way to reach a screen: both calls fail at once with
 * ErrorKind::unavailable.
 */
#include "platform/screen.hpp"

namespace orbelo::platform {

Result<ScreenRect> primary_screen() {
    return fail(ErrorKind::unavailable, "Écran principal inconnu sur ce système", "no screen backend");
}

Result<RgbImage> capture_primary_screen() {
    return fail(ErrorKind::unavailable, "Capture d'écran indisponible sur ce système", "no screen backend");
}

}  // namespace orbelo::platform
