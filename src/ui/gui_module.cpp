/*
 * Loads the window library on first use and forwards four calls to it through its table of
 * function pointers. The outcome of the single load is shared by the whole process, so each
 * forwarder first asks for the table and turns a failed load into the error or exit code its
 * caller expects.
 */
#include "ui/gui_module.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#include "base/paths.hpp"
#include "ui/capsule_client.hpp"
#include "ui/choice_dialog.hpp"

namespace orbelo::gui {

namespace {

Result<const GuiEntry*> open_module() {
    const std::filesystem::path path = executable_dir() / GUI_MODULE_FILE;
    // RTLD_NOW: a symbol it needs and cannot find fails here, not in the middle of a window.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror may return null, in which case the path serves as the detail.
        const char* e = dlerror();
        return fail(ErrorKind::unavailable, "fenêtres indisponibles", e ? e : path.string());
    }
    // A missing symbol gives a null pointer, which must not be called; it ends in the same error
    // as a null table.
    auto entry = reinterpret_cast<GuiEntryFn>(dlsym(handle, GUI_ENTRY_SYMBOL));
    const GuiEntry* table = entry ? entry() : nullptr;
    if (!table) return fail(ErrorKind::unavailable, "fenêtres indisponibles", path.string() + ": symbole absent");
    return table;
}

std::string why(const Error& e) { return e.detail.empty() ? e.message : e.message + ": " + e.detail; }

}  // namespace

Result<const GuiEntry*> module() {
    static std::once_flag once;
    static Result<const GuiEntry*>* loaded = nullptr;  // kept to the end: windows outlive main
    // A failure is kept as well, so later calls return the same error without trying again.
    std::call_once(once, [] { loaded = new Result<const GuiEntry*>(open_module()); });
    return *loaded;
}

int run_capsule() {
    auto gui = module();
    if (!gui) return capsule_exit_without_window(why(gui.error()));
    return (*gui)->run_capsule();
}

int run_choice_dialog_process() {
    auto gui = module();
    if (!gui) {
        // Goes to stderr because stdout is reserved for the answer.
        std::fprintf(stderr, "[dialog] %s\n", why(gui.error()).c_str());
        return CHOICE_DIALOG_EXIT_NO_DISPLAY;
    }
    return (*gui)->run_choice_dialog_process();
}

Status run_webview_window(const std::string& url, std::function<void()> on_ready) {
    auto gui = module();
    if (!gui) return tl::unexpected(gui.error());
    return (*gui)->run_webview_window(url, std::move(on_ready));
}

Status run_tray(TrayOptions options) {
    auto gui = module();
    if (!gui) return tl::unexpected(gui.error());
    return (*gui)->run_tray(std::move(options));
}

}  // namespace orbelo::gui
