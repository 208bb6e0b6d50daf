// A freedesktop notification server on the session bus that appends "summary<TAB>body" of
// every Notify call to a file, and prints "ready" once it owns the name.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QStringList>
#include <QVariantMap>

#include <cstdio>

namespace {

class Server final : public QDBusVirtualObject {
public:
    explicit Server(QString path) : path_(std::move(path)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (member == "Notify") {
            const auto args = message.arguments();
            QFile file(path_);
            // Summary and body are arguments 3 and 4, so five are needed before they are read.
            // With fewer, or when the file cannot be opened, nothing is written but the caller
            // still gets its reply.
            if (args.size() >= 5 && file.open(QIODevice::Append)) {
                file.write((args[3].toString() + "\t" + args[4].toString() + "\n").toUtf8());
                file.close();
            }
            // Incremented before use, so the first id handed out is 1.
            connection.send(message.createReply(QVariant::fromValue(++last_id_)));
        } else if (member == "GetServerInformation") {
            connection.send(
                message.createReply(QVariantList{QString("fake"), QString("orbelo"), QString("1.0"), QString("1.2")}));
        } else if (member == "GetCapabilities") {
            // Wrapped in a QVariant, the list travels as one array argument; the QVariantList of
            // the branch above becomes four separate arguments.
            connection.send(message.createReply(QVariant(QStringList{"body"})));
        } else {
            connection.send(message.createReply());
        }
        // True tells QtDBus that the message has been answered.
        return true;
    }

private:
    QString path_;
    uint last_id_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) return 2;
    auto bus = QDBusConnection::sessionBus();
    Server server(QString::fromLocal8Bit(argv[1]));
    // The object is registered before the name, so a client that sees the name appear finds the
    // object behind it.
    if (!bus.registerVirtualObject("/org/freedesktop/Notifications", &server)) return 3;
    if (!bus.registerService("org.freedesktop.Notifications")) return 4;
    std::printf("ready\n");
    // Standard output is buffered when it is a pipe; without the flush the reader would wait for
    // "ready".
    std::fflush(stdout);
    return app.exec();
}
