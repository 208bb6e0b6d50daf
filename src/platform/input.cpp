#include "platform/input.hpp"

#include <thread>

#include "base/singleton.hpp"

namespace orbelo::platform {

namespace {

tl::unexpected<Error> not_supported() {
    return fail(ErrorKind::unavailable, "Simulation du clavier et de la souris non prise en charge",
                "no input injector on this system");
}

class UnsupportedInput final : public InputInjector {
  public:
    Status key_down(const std::string&) override { return not_supported(); }
    Status key_up(const std::string&) override { return not_supported(); }
    Status release_modifiers() override { return not_supported(); }
    Status move_relative(int, int) override { return not_supported(); }
    Status button(MouseButton, bool) override { return not_supported(); }
    Status scroll(int) override { return not_supported(); }
    Result<ScreenSize> screen_size() override { return not_supported(); }
    Status paste_chord(std::chrono::milliseconds) override { return not_supported(); }
};

struct SystemInput {
    std::unique_ptr<InputInjector> input = make_system_input();
};

}  // namespace

Status InputInjector::move_to(int, int) {
    return not_supported();
}

Status InputInjector::paste_chord(std::chrono::milliseconds modifier_gap) {
    if (auto s = key_down("ctrl"); !s)
        return s;
    std::this_thread::sleep_for(modifier_gap);
    Status result = key_down("v");
    if (result)
        result = key_up("v");
    // Control goes up whatever happened, so it is never left held.
    Status released = key_up("ctrl");
    return result ? released : result;
}

std::unique_ptr<InputInjector> make_unsupported_input() {
    return std::make_unique<UnsupportedInput>();
}

InputInjector& get_input() {
    return *instance<SystemInput>().input;
}

}  // namespace orbelo::platform
