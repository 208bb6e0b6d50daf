#pragma once
// The browser view, built as a module of its own (liborbelo_webview.so) that the settings
// window loads only when it opens: a headless run, the capsule child and the MCP servers
// never load Qt WebEngine. Included only by the window and the module.
#include <functional>

class QString;
class QWidget;

namespace orbelo {

inline constexpr const char* WEBVIEW_MODULE_FILE = "liborbelo_webview.so";
inline constexpr const char* WEBVIEW_CREATE_SYMBOL = "orbelo_webview_create";

class WebView {
public:
    virtual ~WebView() = default;
    // The top-level widget showing the page.
    virtual QWidget* widget() = 0;
    virtual void load(const QString& url) = 0;
    // Runs a script in the page; done (may be empty) once it has run.
    virtual void run_script(const QString& script, std::function<void()> done) = 0;
    // Called after each load with its success.
    virtual void on_load_finished(std::function<void(bool ok)> fn) = 0;
};

using WebViewCreate = WebView* (*)();

}  // namespace orbelo
