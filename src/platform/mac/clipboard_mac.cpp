// macOS: the pasteboard through pbcopy / pbpaste (text only).
#include "platform/clipboard.hpp"

namespace orbelo::platform {

std::unique_ptr<Clipboard> make_system_clipboard() { return make_command_clipboard({"pbcopy"}, {"pbpaste"}); }

}  // namespace orbelo::platform
