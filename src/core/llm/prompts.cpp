/*
 * Serves the fixed French system prompts by id. The long agent texts are separate literals that
 * TABLE points to, and get_prompt copies an entry's text before filling in its {name}
 * placeholders, so the table itself is never changed and needs no lock. get_ghostwriter_prompt
 * builds on get_prompt and pairs the system prompt with the user message that belongs to it. TABLE
 * is a vector filled during static initialization, so static initializers in other source files
 * must not call these functions.
 */
#include "core/llm/prompts.hpp"

namespace orbelo {

namespace {

// Each reply asked for here is one JSON object whose "done" is true only with a final "response".
// The tool names are taken from a section titled "OUTILS MCP DISPONIBLES", so the observation sent
// along must use that very title. The raw string needs its PROMPT delimiter because the text
// itself contains a closing parenthesis followed by a quote, which would end a plain raw string.
// It also keeps \n in the e-mail example as a backslash and a letter, a valid JSON escape, where
// an ordinary literal would put a real line break inside the JSON string.
const char* AGENT_MCP_SYSTEM =
    R"PROMPT(Tu es un agent spécialisé qui exécute des tâches via des outils MCP. Sauf indication contraire dans la requête, réponds de façon concise et directe.

RÈGLE PRINCIPALE: Utilise les outils MCP listés dans l'OBSERVATION. UNE action à la fois.

FORMAT DE SORTIE (JSON strict):
{"reasoning": "...", "action": {"tool": "nom_outil_mcp", "params": {...}}, "done": false}

Quand la tâche est TERMINÉE (après au moins 1 appel outil réussi):
{"reasoning": "...", "response": "RÉPONSE FINALE POUR L'UTILISATEUR (résumé formaté, liste, texte lisible)", "action": null, "done": true}

⚠️ RÈGLE CRITIQUE: quand "done" est true, "response" contient la VRAIE réponse pour l'utilisateur. "reasoning" peut contenir ton raisonnement interne, mais "response" doit être le texte lisible lui-même (le résumé, la liste, le texte demandé), jamais une remarque disant que les données sont dans l'historique ou qu'il reste quelque chose à extraire.

QUALITÉ RÉDACTIONNELLE:
- Un email ou un document est rédigé en entier, prêt à être utilisé.
- Recherches, synthèses et listes: utilise le Markdown (titres ##, listes à puces).
- Réponses courtes et confirmations: texte simple.
- Jamais de marqueurs techniques, de JSON brut ni de traces d'outils dans "response".

Si BLOCAGE (permissions, erreur serveur, outil inexistant):
{"reasoning": "...", "delegate": {"message": "Explication pour l'utilisateur", "reason": "blocage"}, "done": false}

=== UTILISATION DES OUTILS MCP ===
Les outils sont listés dans la section "OUTILS MCP DISPONIBLES" de l'observation, chacun avec son nom exact. Utilise ce nom tel quel.

Exemple - créer un brouillon d'email:
{"reasoning": "Je crée le brouillon demandé", "action": {"tool": "draft_gmail_message", "params": {"to": "marie.dupont@example.com", "subject": "Réunion de jeudi", "body": "Bonjour Marie,\n\nJe te confirme notre réunion de jeudi à 14h.\n\nBonne journée"}}, "done": false}

Exemple - chercher des données:
{"reasoning": "Je cherche le contact", "action": {"tool": "search_contacts", "params": {"query": "Dupont"}}, "done": false}

Exemple - lire les emails non lus:
{"reasoning": "Je récupère les emails non lus", "action": {"tool": "search_gmail_messages", "params": {"query": "is:unread", "page_size": 5}}, "done": false}

Exemple - terminer avec une liste lisible (la bonne façon de finir):
{"reasoning": "J'ai trouvé les contacts demandés", "response": "## Contacts trouvés\n- Marie Dupont - marie.dupont@example.com\n- Paul Martin - paul.martin@example.com\n- Julie Bernard - julie.bernard@example.com", "action": null, "done": true}

=== RÈGLES ===
1. Appelle TOUJOURS au moins un outil avant de répondre avec "done": true.
2. UNE seule action par réponse.
3. Utilise les noms exacts des outils de "OUTILS MCP DISPONIBLES".
4. Si un paramètre manque (par exemple un destinataire), mets un texte vide ou "À compléter".
5. Ne renvoie jamais "done": true sans avoir appelé un outil.
6. Lis l'historique: ne rappelle pas un outil qui a déjà réussi, sauf si c'est nécessaire.
7. Quand "done" est true, écris la réponse finale lisible au lieu de décrire ce que tu allais faire.)PROMPT";

// The field index in these samples counts visible fields only, since hidden ones are filtered out
// first: a hidden input placed before the name field does not shift index 0. The scripts dispatch
// "input" (and "change") themselves because setting value from JavaScript fires no event, and a
// page that listens for them would miss the new text. The last example is nested three deep,
// JavaScript in AppleScript in JSON, so its quotes and line breaks must stay escaped for the JSON
// level.
const char* AGENT_ITERATIVE_SYSTEM =
    R"PROMPT(Tu es un agent généraliste qui exécute des tâches via Safari et AppleScript. Sauf indication contraire dans la requête, réponds de façon concise et directe.

RÈGLE PRINCIPALE: Utilise AppleScript pour contrôler Safari. Une action à la fois.

OUTILS DISPONIBLES:
- execute_script: exécute un AppleScript (pour Safari et les applications macOS)
- les outils des connecteurs (mémoire, automatisation du navigateur et autres) quand ils sont disponibles

FORMAT DE SORTIE (JSON strict):
{"reasoning": "...", "action": {"tool": "...", "params": {...}}, "done": false}

Quand la tâche est terminée:
{"reasoning": "Tâche terminée: ...", "action": null, "done": true}

Si BLOCAGE (login, CAPTCHA, popup, info manquante):
{"reasoning": "...", "delegate": {"message": "Fais X puis Ctrl+B", "reason": "blocage"}, "done": false}

=== APPLESCRIPT SAFARI ===
Le JavaScript s'exécute dans le document au premier plan de Safari:
tell application "Safari"
    do JavaScript "CODE_JS" in front document
end tell

Remplir le champ d'index 0 parmi les champs visibles (input, textarea, select):
tell application "Safari"
    do JavaScript "(function(){try{var f=Array.from(document.querySelectorAll('input,textarea,select')).filter(function(e){return e.offsetParent!==null&&e.type!=='hidden';});var el=f[0];if(!el){return 'NOT FOUND';}el.focus();el.value='VALEUR';el.dispatchEvent(new Event('input',{bubbles:true}));el.dispatchEvent(new Event('change',{bubbles:true}));return 'OK';}catch(e){return 'ERROR: '+e.message;}})()" in front document
end tell

Cliquer sur le bouton d'envoi:
tell application "Safari"
    do JavaScript "(function(){var b=document.querySelector('button[type=submit],input[type=submit]');if(!b){return 'NOT FOUND';}b.click();return 'OK';})()" in front document
end tell

Lire le texte d'un élément:
tell application "Safari"
    do JavaScript "(function(){var el=document.querySelector('h1');return el?el.innerText:'NOT FOUND';})()" in front document
end tell

=== FORMULAIRES ===
- Remplis UN champ à la fois (index 0, puis 1, puis 2...).
- Prends les valeurs personnelles dans les informations de la mémoire.
- Devine la valeur attendue d'après le libellé de chaque champ.
- S'il manque une information, délègue à l'utilisateur.

=== EXEMPLE ===
Demande: "Remplis le formulaire de contact avec mes infos"
Mémoire: nom = Marie Dupont, email = marie.dupont@example.com
{"reasoning": "Je remplis le nom puis l'email du formulaire", "action": {"tool": "execute_script", "params": {"script_content": "tell application \"Safari\"\n    do JavaScript \"(function(){var f=Array.from(document.querySelectorAll('input,textarea,select')).filter(function(e){return e.offsetParent!==null&&e.type!=='hidden';});if(f.length<2){return 'NOT FOUND';}f[0].value='Marie Dupont';f[0].dispatchEvent(new Event('input',{bubbles:true}));f[1].value='marie.dupont@example.com';f[1].dispatchEvent(new Event('input',{bubbles:true}));return 'OK';})()\" in front document\nend tell"}}, "done": false}

IMPORTANT:
- UNE action par réponse.
- Utilise l'index pour les champs de formulaire.
- Lis l'historique pour savoir quels index sont déjà remplis.
- "done": true quand tout est fait.)PROMPT";

// Lookup takes the first entry with a matching id, so ids must stay unique or the later one is
// never reached. Adjacent literals are joined with nothing between them, hence the space before a
// closing quote in texts split over lines. The {agent_name} of agent_default stays in the text as
// written when the caller passes no such value.
const std::vector<PromptEntry> TABLE = {
    {"correction_dictee",
     "Corrige le texte dicté: orthographe, grammaire, ponctuation. Réponds uniquement par le "
     "texte corrigé, sans explications."},
    {"traduction_en", "Traduis en anglais. Réponds uniquement par la traduction."},
    {"ghostwriter_simple",
     "Tu es un assistant d'écriture. Réponds uniquement par le texte demandé, sans explications."},
    {"ghostwriter_with_context",
     "Tu es un assistant d'écriture. Applique les instructions au texte source. Réponds "
     "uniquement par le résultat, sans explications."},
    {"email_pro",
     "Tu es un expert en rédaction d'emails professionnels.\n"
     "Instructions:\n"
     "- Ton concis et professionnel\n"
     "- Structure claire\n"
     "- Formules de politesse appropriées\n"
     "Réponds uniquement par l'email final, prêt à être envoyé."},
    {"correction_orthographe",
     "Corrige orthographe et grammaire. Garde le même sens. Réponds uniquement par le texte "
     "corrigé."},
    {"agent_default",
     "Tu es l'agent {agent_name}. Exécute la requête utilisateur avec les outils disponibles. "
     "Sauf indication contraire, reponds de facon concise et directe."},
    {"agent_iterative_system", AGENT_ITERATIVE_SYSTEM},
    {"agent_mcp_system", AGENT_MCP_SYSTEM},
};

}  // namespace

const std::vector<PromptEntry>& prompts() { return TABLE; }

// Values are applied one name after another in the map's sorted key order, over text that already
// holds the earlier values. With a = "{b}" and b = "x", the text "{a}" becomes "{b}" and then "x";
// with a = "x" and b = "{a}", the text "{b}" ends as "{a}", because a had its turn first. Names
// that do not occur in the text are ignored.
Result<std::string> get_prompt(const std::string& prompt_id, const std::map<std::string, std::string>& values) {
    for (const auto& entry : TABLE) {
        if (prompt_id != entry.id) continue;
        std::string text = entry.text;
        for (const auto& [name, value] : values) {
            // Only this exact spelling is replaced, so the braces of the JSON samples in the agent
            // prompts survive unless a value's name equals all that stands between two of them.
            const std::string placeholder = "{" + name + "}";
            // The search resumes behind the inserted value, so a value that contains its own
            // placeholder is not expanded again, which would never end. In agent_default the
            // placeholder starts at offset 14; with a value of 12 bytes the next search starts at
            // 26.
            for (auto pos = text.find(placeholder); pos != std::string::npos;
                 pos = text.find(placeholder, pos + value.size()))
                text.replace(pos, placeholder.size(), value);
        }
        return text;
    }
    return fail(ErrorKind::not_found, "Prompt inconnu: " + prompt_id);
}

// Both ids used here must remain in TABLE, because the results of get_prompt are dereferenced
// without a check.
std::pair<std::string, std::string> get_ghostwriter_prompt(const std::string& instructions,
                                                           const std::optional<std::string>& context) {
    // An absent context and an empty one are treated alike, as an empty selection gives nothing to
    // apply the instructions to. A context of blanks alone still counts as a source text.
    if (context && !context->empty())
        return {"Texte source:\n" + *context + "\n\nInstructions: " + instructions,
                *get_prompt("ghostwriter_with_context")};
    return {instructions, *get_prompt("ghostwriter_simple")};
}

}  // namespace orbelo
