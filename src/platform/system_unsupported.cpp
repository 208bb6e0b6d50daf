// Systems without a desktop implementation: every service answers "not supported".
#include "platform/clipboard.hpp"
#include "platform/input.hpp"

namespace orbelo::platform {

std::unique_ptr<Clipboard> make_system_clipboard() { return make_unsupported_clipboard(); }
std::unique_ptr<InputInjector> make_system_input() { return make_unsupported_input(); }

}  // namespace orbelo::platform
