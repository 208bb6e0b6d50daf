// The question window of the choice dialog's child process.
#include <QApplication>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/json.hpp"
#include "base/text.hpp"
#include "ui/choice_dialog.hpp"
#include "ui/qt_language.hpp"
#include "ui/qt_messages.hpp"

namespace orbelo {

namespace {

// One non-empty variable is enough, and an empty one counts as unset. This reads the environment
// and connects to nothing, so QT_QPA_PLATFORM=offscreen passes even with no DISPLAY.
bool has_display() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

}  // namespace

// The request must be a single line of JSON. Exit code 0 covers both a choice and a dismissed
// window, so the caller tells them apart by the printed text. The no-display exit prints nothing.
int run_choice_dialog_process() {
    std::string line;
    std::getline(std::cin, line);
    // Unparsable or empty input becomes a null value, which the object test below rejects.
    Json request = parse_json(line).value_or(Json());
    if (!request.is_object()) {
        std::printf("cancel\n");
        return 1;
    }
    const std::string question = request.value("question", std::string());
    const bool allow_custom = request.value("allow_custom", true);
    std::vector<ChoiceOption> options;
    // Anything but an array leaves the list empty, and entries that are not objects are skipped.
    if (request.contains("options") && request["options"].is_array())
        for (const auto& o : request["options"])
            if (o.is_object()) options.push_back({o.value("id", std::string()), o.value("label", std::string())});
    // Must come before QApplication is built: Qt aborts the process when it finds no usable
    // display, and the caller would lose this exit code.
    if (!has_display()) return CHOICE_DIALOG_EXIT_NO_DISPLAY;

    // QApplication keeps references to argc and argv, so both are declared before it and outlive
    // it.
    int argc = 1;
    char name[] = "orbelo";
    char* argv[] = {name, nullptr};
    route_qt_messages();
    QApplication app(argc, argv);
    use_french_ui(app);
    // Closing the window or pressing Escape runs none of the handlers below, so this value is what
    // gets printed.
    std::string answer = "cancel";

    QDialog dialog;
    dialog.setWindowTitle("Orbelo");
    dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
    const QRect screen =
        QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->geometry() : QRect(0, 0, 1280, 800);
    const ChoiceGeometry g = choice_geometry(screen.width(), screen.height(), options.size(), allow_custom);
    dialog.setGeometry(g.x, g.y, g.width, g.height);

    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(20, 20, 20, 20);
    auto* text = new QLabel(QString::fromStdString(question));
    text->setWordWrap(true);
    // Fits the 400 px window, whose two 20 px margins leave 360 px.
    text->setMaximumWidth(350);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(text);
    layout->addSpacing(20);
    for (const auto& option : options) {
        auto* button = new QPushButton(QString::fromStdString(option_text(option)));
        button->setMinimumWidth(button->fontMetrics().averageCharWidth() * 30);
        button->setAccessibleName(QString::fromStdString(option_text(option)));
        // The id is copied into the handler, while answer and dialog are held by reference; both
        // outlive the exec call below.
        QObject::connect(button, &QPushButton::clicked, &dialog, [&answer, &dialog, id = option.id] {
            answer = id;
            dialog.accept();
        });
        layout->addWidget(button, 0, Qt::AlignHCenter);
        layout->addSpacing(5);
    }
    if (allow_custom) {
        auto* line_sep = new QFrame;
        line_sep->setFrameShape(QFrame::HLine);
        layout->addSpacing(10);
        layout->addWidget(line_sep);
        layout->addSpacing(10);
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel("Autre:"));
        auto* entry = new QLineEdit;
        entry->setMinimumWidth(entry->fontMetrics().averageCharWidth() * 25);
        row->addWidget(entry);
        auto* ok = new QPushButton("OK");
        row->addWidget(ok);
        layout->addLayout(row);
        auto submit = [&answer, &dialog, entry] {
            const std::string typed = trim(entry->text().toStdString());
            // Text is trimmed first: "  demain " gives "custom: demain", and blanks alone count as
            // not answering.
            answer = typed.empty() ? "cancel" : "custom: " + typed;
            dialog.accept();
        };
        QObject::connect(ok, &QPushButton::clicked, &dialog, submit);
        QObject::connect(entry, &QLineEdit::returnPressed, &dialog, submit);
    }
    layout->addStretch(1);
    // The given size is the least one: a question or labels that need more room (a larger
    // font, a long question) grow the window rather than being cut.
    layout->activate();
    // The wrapped question gets taller as the window gets narrower, so the width is settled first
    // and the height is computed for it.
    const int width = std::max(g.width, layout->totalMinimumSize().width());
    const int height = std::max(
        g.height, layout->hasHeightForWidth() ? layout->totalHeightForWidth(width) : layout->totalSizeHint().height());
    if (width != g.width || height != g.height)
        dialog.setGeometry(screen.x() + (screen.width() - width) / 2, screen.y() + (screen.height() - height) / 2,
                           width, height);
    dialog.show();
    dialog.raise();
    dialog.activateWindow();
    // Blocks in its own event loop until a handler accepts or the user dismisses the window.
    dialog.exec();
    std::printf("%s\n", answer.c_str());
    std::fflush(stdout);
    return 0;
}

}  // namespace orbelo
