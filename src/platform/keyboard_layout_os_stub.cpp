/*
 * Serves systems with no native look-ups: each query fails with ErrorKind::unavailable and the
 * same message, so a caller handles one error path instead of testing the platform. The key system
 * is settled at build time.
 */
#include "platform/keyboard_layout_os.hpp"

namespace orbelo::platform {

namespace {

class StubKeyboardLayoutOs final : public KeyboardLayoutOs {
public:
    Result<std::string> mac_key_string(int) override { return unsupported(); }
    Result<std::uint32_t> windows_map_vk(int) override { return unsupported(); }
    Result<InputSourceInfo> mac_input_source() override { return unsupported(); }
    Result<std::uint32_t> windows_keyboard_layout() override { return unsupported(); }

private:
    static tl::unexpected<Error> unsupported() {
        return fail(ErrorKind::unavailable, "Non pris en charge sur ce système",
                    "keyboard layout look-ups not supported on this system");
    }
};

}  // namespace

KeySystem current_key_system() {
#if defined(__APPLE__)
    return KeySystem::mac;
#elif defined(_WIN32)
    return KeySystem::windows;
#else
    return KeySystem::other;
#endif
}

#if !defined(__APPLE__) && !defined(_WIN32)
// Built on the first call and kept for the whole process, so the reference stays valid.
KeyboardLayoutOs& keyboard_layout_os() {
    static StubKeyboardLayoutOs stub;
    return stub;
}
#endif

}  // namespace orbelo::platform
