#pragma once
// The settings window's thread as seen from other threads: work is posted to it and runs in
// its event loop; once the window has ended, posting does nothing.
#include <functional>

class QObject;

namespace orbelo {

// Set by the window thread while its loop runs; nullptr once it has ended.
void set_gui_context(QObject* context);
// Queues fn on the window thread; false when no window thread runs.
bool gui_post(std::function<void()> fn);
bool on_gui_thread();

// Ends the tray on the window thread before its application goes (poller joined, icon gone,
// run_tray released). Nothing when no tray runs.
void shutdown_tray();

}  // namespace orbelo
