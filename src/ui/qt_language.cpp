#include "ui/qt_language.hpp"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "base/log.hpp"

namespace orbelo {

void use_french_ui(QCoreApplication& app) {
    const QLocale french(QLocale::French, QLocale::France);
    QLocale::setDefault(french);
    // Owned by the application: it lives as long as the windows that use it.
    auto* qt = new QTranslator(&app);
    if (qt->load(french, QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        QCoreApplication::installTranslator(qt);
    } else {
        get_logger("ui")->debug("Traductions françaises de Qt absentes: boutons de Qt en anglais");
        delete qt;
    }
}

}  // namespace orbelo
