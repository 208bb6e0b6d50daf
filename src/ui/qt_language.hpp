#pragma once
// The program's windows speak French: Qt's own buttons and dialogs (Oui, Annuler, the file
// dialogs) and the browser view's controls follow the French locale.
class QCoreApplication;

namespace orbelo {

// Sets French as the default locale and loads Qt's French translations when they are
// installed (qt6-translations-l10n); without them Qt's few words stay as shipped. Call once
// the application object exists, before any window is made.
void use_french_ui(QCoreApplication& app);

}  // namespace orbelo
