// A small X11 application for the desktop tests: a text editor whose input events are written
// to standard output as JSON lines, driven by commands read from standard input:
//   text | set <json string> | select_all | select_none | focus | pointer_center | quit
// Each command is answered by {"reply": <command>, ...}. {"event":"ready"} comes once the
// editor has the keyboard focus.
#include <QApplication>
#include <QCursor>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTimer>
#include <QWheelEvent>

#include <unistd.h>
#include <cstdio>
#include <string>

namespace {

// Compact JSON contains no raw line break, so one object is exactly one line for the reader. The
// flush matters because stdout is fully buffered on a pipe: without it, lines would wait in the
// buffer while the test runs out of time.
void emit_line(const QJsonObject& object) {
    QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The order is fixed, whatever order the keys were pressed in, so Shift then Ctrl still gives
// ["ctrl", "shift"].
QJsonArray modifier_names(Qt::KeyboardModifiers modifiers) {
    QJsonArray names;
    if (modifiers & Qt::ControlModifier) names.append("ctrl");
    if (modifiers & Qt::ShiftModifier) names.append("shift");
    if (modifiers & Qt::AltModifier) names.append("alt");
    if (modifiers & Qt::MetaModifier) names.append("meta");
    return names;
}

QString button_name(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton: return "left";
        case Qt::RightButton: return "right";
        case Qt::MiddleButton: return "middle";
        default: return "other";
    }
}

// Logs input events as an application-wide event filter and announces once that the editor is
// ready. It watches without consuming, so the editor behaves as it would without it.
class EventLog : public QObject {
public:
    explicit EventLog(QPlainTextEdit* editor) : editor_(editor) {}

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        // A filter on the application also sees events sent to QWindow objects, which get mouse
        // and key input before the widgets do. Without this check the same input would be logged
        // for both.
        if (!target->isWidgetType()) return false;
        switch (event->type()) {
            case QEvent::KeyPress:
            case QEvent::KeyRelease: {
                auto* key = static_cast<QKeyEvent*>(event);
                // The key name is Qt's portable name in lower case, for example "esc" or "a".
                // "text" is what the key types, and may be empty. Auto-repeat is marked so that a
                // held key can be told from several presses.
                QJsonObject line{{"event", event->type() == QEvent::KeyPress ? "key_press" : "key_release"},
                                 {"key", QKeySequence(key->key()).toString().toLower()},
                                 {"text", key->text()},
                                 {"modifiers", modifier_names(key->modifiers())},
                                 {"repeat", key->isAutoRepeat()}};
                emit_line(line);
                break;
            }
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::MouseButtonDblClick: {
                auto* mouse = static_cast<QMouseEvent*>(event);
                const char* name = event->type() == QEvent::MouseButtonPress     ? "mouse_press"
                                   : event->type() == QEvent::MouseButtonRelease ? "mouse_release"
                                                                                 : "mouse_double";
                // Screen coordinates, like those of the ready event, so the two can be compared
                // wherever the window was placed.
                QPoint global = mouse->globalPosition().toPoint();
                emit_line(
                    {{"event", name}, {"button", button_name(mouse->button())}, {"x", global.x()}, {"y", global.y()}});
                break;
            }
            case QEvent::MouseMove: {
                auto* mouse = static_cast<QMouseEvent*>(event);
                QPoint global = mouse->globalPosition().toPoint();
                emit_line({{"event", "mouse_move"}, {"x", global.x()}, {"y", global.y()}});
                break;
            }
            case QEvent::Wheel: {
                auto* wheel = static_cast<QWheelEvent*>(event);
                // Qt counts in eighths of a degree: one 15-degree notch away from the user gives
                // 120, and one towards the user gives -120.
                emit_line({{"event", "wheel"}, {"dy", wheel->angleDelta().y()}});
                break;
            }
            case QEvent::FocusIn:
                // The focus can come and go many times, and other widgets can receive it too. The
                // flag limits the announcement to the editor's first FocusIn.
                if (target == editor_ && !ready_) {
                    ready_ = true;
                    QPoint center = editor_->viewport()->mapToGlobal(editor_->viewport()->rect().center());
                    emit_line({{"event", "ready"}, {"x", center.x()}, {"y", center.y()}});
                }
                break;
            default: break;
        }
        // Returning true would stop the event here, and the editor would not receive the typed
        // text, the clicks or the focus.
        return false;
    }

private:
    QPlainTextEdit* editor_;
    bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QPlainTextEdit editor;
    editor.setWindowTitle("orbelo-test-window");
    editor.setMouseTracking(true);
    // Without tracking, Qt reports moves only while a button is held. The viewport needs it as
    // well, being the widget that lies under the pointer.
    editor.viewport()->setMouseTracking(true);
    editor.move(100, 100);
    editor.resize(600, 400);
    EventLog log(&editor);
    // Installed before show(), so the first FocusIn cannot slip past the log and leave the parent
    // waiting for the ready event.
    app.installEventFilter(&log);
    editor.show();

    // Shared by the retry timer and the "focus" command.
    auto take_focus = [&editor] {
        editor.activateWindow();
        editor.raise();
        editor.setFocus();
    };
    // A single request for the focus may come too early or be ignored by the window manager, so it
    // is repeated every 50 ms until the window is active and the editor has the focus. After that
    // the timer stops, and a later loss of focus is left alone until a "focus" command.
    QTimer focus_retry;
    QObject::connect(&focus_retry, &QTimer::timeout, [&] {
        if (editor.hasFocus() && editor.isActiveWindow())
            focus_retry.stop();
        else
            take_focus();
    });
    focus_retry.start(50);

    // Holds input that does not yet form a full line. If a read gives "te" and the next
    // "xt\nquit\n", nothing runs after the first, then "text" and "quit" run in turn.
    std::string pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero means that the parent closed the pipe or ended, so the window does not outlive the
        // test that started it. A read error ends it too.
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            QString line = QString::fromStdString(pending.substr(0, end));
            pending.erase(0, end + 1);
            QString command = line.section(' ', 0, 0);
            // Everything after the first space, with its own spaces kept: "set \"a b\"" gives the
            // argument "a b", still in quotes.
            QString argument = line.section(' ', 1);
            QJsonObject reply{{"reply", command}};
            if (command == "text") {
                reply["text"] = editor.toPlainText();
            } else if (command == "set") {
                // The string is wrapped in an array because a JSON document traditionally has an
                // array or object at its top. An argument that does not parse yields an empty
                // string, which empties the editor.
                QJsonDocument doc = QJsonDocument::fromJson(("[" + argument + "]").toUtf8());
                editor.setPlainText(doc.array().at(0).toString());
            } else if (command == "select_all") {
                editor.selectAll();
            } else if (command == "select_none") {
                QTextCursor cursor = editor.textCursor();
                // Moving the cursor without keeping its anchor drops the selection and leaves the
                // cursor after the last character.
                cursor.movePosition(QTextCursor::End);
                editor.setTextCursor(cursor);
            } else if (command == "focus") {
                take_focus();
            } else if (command == "pointer_center") {
                // Computed afresh, since the window may have moved since the ready event. The
                // reply tells the caller where the pointer was sent.
                QPoint center = editor.viewport()->mapToGlobal(editor.viewport()->rect().center());
                QCursor::setPos(center);
                reply["x"] = center.x();
                reply["y"] = center.y();
            } else if (command == "quit") {
                // The reply goes out before the loop ends, and the return leaves any commands
                // after "quit" unanswered.
                emit_line(reply);
                app.quit();
                return;
            } else {
                // An unknown command still gets its reply, so the caller does not have to wait for
                // its deadline.
                reply["error"] = "unknown command";
            }
            emit_line(reply);
        }
    });
    return app.exec();
}
