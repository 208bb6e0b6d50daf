#pragma once
// Qt's and Chromium's own messages (the browser view's start-up report, a GPU line, style
// warnings) go to the debug log; the console keeps the program's own lines.
namespace orbelo {

// Qt's messages to the "qt" logger at debug level (a fatal one still ends the process).
// Call before the application object is made.
void route_qt_messages();

// Chromium, inside Qt WebEngine, logs only fatal errors unless the user asked for more in
// QTWEBENGINE_CHROMIUM_FLAGS. Call before the first browser view exists.
void quiet_chromium_log();

}  // namespace orbelo
