/*
 * Points Qt's message handler at the program's logger and adds a log-level switch to Chromium's
 * environment variable; both changes apply to the whole process.
 */
#include "ui/qt_messages.hpp"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <cstdlib>

#include "base/log.hpp"

namespace orbelo {

namespace {

void qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const std::string where = context.category ? context.category : "qt";
    const std::string message = text.toStdString();
    get_logger("qt")->debug("[{}] {}", where, message);
    // Repeated at error level because the debug line may be filtered out, and abort leaves no
    // later chance to log.
    if (type == QtFatalMsg) {
        get_logger("qt")->error("[{}] {}", where, message);
        std::abort();
    }
}

}  // namespace

void route_qt_messages() { qInstallMessageHandler(qt_message); }

void quiet_chromium_log() {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Either switch already present wins; otherwise "--foo" becomes "--foo --log-level=3".
    if (flags.contains("--log-level") || flags.contains("--enable-logging")) return;
    if (!flags.isEmpty()) flags += ' ';
    flags += "--log-level=3";
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

}  // namespace orbelo
