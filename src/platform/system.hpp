#pragma once
// Which desktop system a behaviour is for. Code that differs per system takes it as a value so
// that the macOS and Windows branches of portable code can be exercised on any machine.

namespace orbelo::platform {

enum class System { linux, macos, windows };

// The system this build runs on.
constexpr System current_system() {
#if defined(__APPLE__)
    return System::macos;
#elif defined(_WIN32)
    return System::windows;
#else
    return System::linux;
#endif
}

}  // namespace orbelo::platform
