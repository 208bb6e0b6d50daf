#pragma once
// The notices the capsule windows are sent, from the texts the program gives them, the longest
// first: the window checks draw each one.
#include <algorithm>
#include <string>
#include <vector>

namespace orbelo {

struct CapsuleNotice {
    const char* type;
    std::string label;
    const char* kind = "";
};

inline std::vector<CapsuleNotice> capsule_notices() {
    std::vector<CapsuleNotice> notices = {
        // A quick action's failure: its kind and first line, cut to 100 characters.
        {"error",
         "Error: La requête vers l'API Mistral a échoué (HTTP 503) : service temporairement indisponible, réessayez"},
        {"error", "⚠ Interface native indisponible - ouverture dans le navigateur"},
        {"error", "⚠ Aucune action effectuée. Reformulez ou vérifiez la config."},
        {"done", "La télécommande est pilotée depuis 192.168.178.254"},
        // The pause.
        {"done", "Hotkeys désactivés (reprise depuis l'interface web)"},
        {"error", "⚠ Sélectionnez du texte avant de lancer cet agent"},
        {"tool_done", "Brouillon enregistré : « Réponse à la proposition »", "write"},
        // An agent's name as the title of a recording or processing notice; a tool's name, one
        // long word.
        {"recording", "Rédacteur de comptes rendus de réunion hebdomadaire"},
        {"processing", "Rédacteur de comptes rendus de réunion hebdomadaire"},
        {"tool", "search_gmail_messages_with_attachments_and_labels", "read"},
        {"error", "⚠ Recherche web saturée, réessayez dans 60s"},
        {"processing", "⚠ Encore Échap pour arrêter"},
        {"done", "Terminé!"},
        {"stopped", "Arrêté"},
    };
    std::stable_sort(notices.begin(), notices.end(),
                     [](const CapsuleNotice& a, const CapsuleNotice& b) { return a.label.size() > b.label.size(); });
    return notices;
}

}  // namespace orbelo
