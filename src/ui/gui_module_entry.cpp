// The entry table of liborbelo_gui.so.
#include "ui/capsule_process.hpp"
#include "ui/choice_dialog.hpp"
#include "ui/gui_module.hpp"
#include "ui/settings_window.hpp"

// C linkage keeps the name unmangled, so that dlsym finds it as GUI_ENTRY_SYMBOL. The initialisers
// must follow the field order of GuiEntry.
extern "C" __attribute__((visibility("default"))) const orbelo::GuiEntry* orbelo_gui_entry() {
    static const orbelo::GuiEntry entry{&orbelo::run_capsule, &orbelo::run_choice_dialog_process,
                                        &orbelo::run_webview_window, &orbelo::run_tray};
    return &entry;
}
