#pragma once

#include "platform/system.hpp"

namespace orbelo {

enum class CapsuleWindowKind { mac_panel, qt, fallback };

// Which window the capsule process runs: the fallback flag wins, the Qt flag moves macOS off
// its native panel.
CapsuleWindowKind choose_capsule_window(platform::System system, bool force_tk, bool force_qt);

// Main of the capsule process: returns its exit code when the capsule ends, at once
// CAPSULE_EXIT_NO_WINDOW (said on standard error) when no window can be opened.
int run_capsule();

}  // namespace orbelo
