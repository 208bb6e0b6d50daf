#include "platform/keyboard_hook.hpp"

namespace orbelo::platform {

namespace {

class UnsupportedKeyboardHook final : public KeyboardHook {
public:
    Status start(KeyHandler) override {
        return fail(ErrorKind::unavailable, "Raccourcis globaux non pris en charge sur ce système",
                    "no keyboard hook on this system");
    }
    void stop() override {}
    bool running() const override { return false; }
};

}  // namespace

std::unique_ptr<KeyboardHook> make_unsupported_keyboard_hook() { return std::make_unique<UnsupportedKeyboardHook>(); }

#if !defined(ORBELO_HAVE_X11_HOOK) && !defined(__APPLE__) && !defined(_WIN32)
std::unique_ptr<KeyboardHook> make_keyboard_hook() { return make_unsupported_keyboard_hook(); }
std::unique_ptr<KeyboardHook> make_x11_keyboard_hook(const std::string&) { return make_unsupported_keyboard_hook(); }
#endif

}  // namespace orbelo::platform
