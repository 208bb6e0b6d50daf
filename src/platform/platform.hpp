#pragma once

namespace orbelo::platform {

// The system this build runs on, as the crash log and the web UI name it.
const char* system_name();

}  // namespace orbelo::platform
