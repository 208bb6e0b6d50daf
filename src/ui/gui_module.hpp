#pragma once
// The desktop windows (Qt and Tk) are a module of their own, liborbelo_gui.so beside the
// executable, opened only by the processes that show one: the capsule and choice dialog
// children, and the settings window and tray at the end of a start with a display. A headless
// run, the MCP servers and every start before its window never load Qt or Tk.
#include <functional>
#include <string>

#include "base/error.hpp"
#include "ui/tray.hpp"

namespace orbelo {

inline constexpr const char* GUI_MODULE_FILE = "liborbelo_gui.so";
inline constexpr const char* GUI_ENTRY_SYMBOL = "orbelo_gui_entry";

// What the module offers, filled in by the module itself.
struct GuiEntry {
    int (*run_capsule)();
    int (*run_choice_dialog_process)();
    Status (*run_webview_window)(const std::string& url, std::function<void()> on_ready);
    Status (*run_tray)(TrayOptions options);
};
using GuiEntryFn = const GuiEntry* (*)();

namespace gui {

// Opened at the first call, never closed; an error (the loader's reason) when it cannot be.
Result<const GuiEntry*> module();

// The module's entries. Without the module the capsule ends as one that cannot open a window,
// the choice dialog as one without a display, and the window and tray fail as unavailable.
int run_capsule();
int run_choice_dialog_process();
Status run_webview_window(const std::string& url, std::function<void()> on_ready);
Status run_tray(TrayOptions options);

}  // namespace gui
}  // namespace orbelo
