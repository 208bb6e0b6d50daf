#include "platform/permissions.hpp"
#include "platform/x11_display.hpp"

// Last: Xlib's macros would rename what the headers above declare.
#include "platform/x11_library.hpp"
#include <X11/Xlib.h>

namespace orbelo::platform {

bool x11_input_extensions_available(const std::string& display_name) {
    auto display = X11Display::open(display_name);
    if (!display) return false;
    for (const char* name : {"RECORD", "XTEST"}) {
        int opcode = 0, event = 0, error = 0;
        if (!x11().XQueryExtension(display->get(), name, &opcode, &event, &error)) return false;
    }
    return true;
}

// PulseAudio and ALSA ask nothing of the user.
bool microphone_opens_unasked() { return true; }

}  // namespace orbelo::platform
