#pragma once
// The settings window's loop on an existing Qt application and browser view: the close
// question, hiding, showing from other threads, the ready callback. Returns once the window is
// let go (request_close). Apart from run_webview_window so that it runs on any view.
#include <functional>
#include <string>

namespace orbelo {

class WebView;

void run_settings_window_loop(WebView& view, const std::string& url, std::function<void()> on_ready);

}  // namespace orbelo
