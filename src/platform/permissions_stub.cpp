/*
 * Answers both questions with a fixed no, without asking the system.
 */
#include "platform/permissions.hpp"

namespace orbelo::platform {

bool x11_input_extensions_available(const std::string&) { return false; }

bool microphone_opens_unasked() { return false; }

}  // namespace orbelo::platform
