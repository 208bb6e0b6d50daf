// The guide sent to the client at initialisation: what Orbelo is and how to configure it
// through the tools of this server.
#include "mcp/kadrel/kadrel_server.hpp"

namespace orbelo::kadrel_mcp {

// Built on the first call and kept until the program ends, so later calls cost nothing and the
// returned reference stays valid. run_kadrel_mcp puts the text in the server information given to
// McpServer. Nothing is filled in at run time: tool names, argument names, defaults and limits are
// plain words here, and the compiler can't notice when one no longer matches the tool table or the
// behaviour of a tool. Whoever renames a tool or changes a default must search this text too,
// since a client that follows it would otherwise send calls that check_arguments or
// KadrelServer::call turns down.
const std::string& kadrel_instructions() {
    // The raw literal ends only at a closing parenthesis followed by GUIDE and a quote, so quotes,
    // backslashes, backticks and parentheses inside need no escape. Everything between the
    // delimiters is content: a C++ comment or an indent added for looks would be sent to the
    // client. The text begins right after the opening parenthesis to avoid a blank first line, and
    // ends with a newline. Some agent names carry accents and are given as list_agents shows them,
    // so the source must stay in UTF-8, the encoding JSON needs. Limits stated twice must agree:
    // 36 polls 5 seconds apart make 180 seconds, the 3 minutes named beside them.
    static const std::string text = R"GUIDE(# Orbelo Kadrel — Guide de configuration

## Qu'est-ce que Orbelo

Orbelo est un assistant pilote a la voix : l'utilisateur appuie sur un raccourci, parle, puis relache.

- **Agents autonomes** (raccourci propre) : ce que dit l'utilisateur est le CONTENU a traiter (dictee, correction, traduction). L'agent fait toujours la meme chose.
- **Groupes** (orchestrateur + agents enfants) : ce que dit l'utilisateur est une INSTRUCTION, et le routeur choisit l'agent enfant adapte (ex : "lis mes derniers mails", "cherche un vol pour Lyon").

Regle : un agent ne va dans un groupe que si l'instruction vocale change son comportement. Sinon, il recoit son propre raccourci.

## Creation simplifiee

`create_agent` n'exige que `name`. Le reste est derive :
- hotkey : pris dans le pool libre (ne pas le fournir) ;
- description : generee par le LLM a partir du system_prompt ;
- routing_keywords : extraits par le LLM du nom et de la description ;
- llm_tier : "thinking" par defaut.

`voice=true` (defaut) : requires_voice true, capture_window true, capture_screenshot auto.
`voice=false` : requires_voice false, capture_window false, capture_screenshot never.
`memory=true` active la memoire persistante de l'agent ; `web_search=true` la recherche web native du fournisseur du modele.

output_mode vaut "capsule" par defaut ; "paste" est reserve aux agents texte (dictee, correction, ghost-writing). `tts_enabled=true` ajoute la lecture vocale (capsule uniquement).

`create_group` cree l'orchestrateur et les agents inline en un seul appel : le connecteur du groupe est herite par les enfants, orchestrable=true est pose sur chaque agent inline, output_mode "capsule" est le defaut pour tous, et les champs de securite (write_mode, blocked_tools, max_writes) sont definis sur le groupe et propages aux enfants.

## Regles absolues

1. JAMAIS inventer une cle API, un token ou un secret. Toujours demander a l'utilisateur.
2. JAMAIS afficher une cle API en clair. Confirmer avec "Cle configuree" seulement.
3. Toujours appeler get_mcp_config avant configure_mcp pour connaitre les champs exacts.
4. Toujours verifier le catalogue (browse_mcp_library) avant install_mcp pour confirmer l'ID.
5. Pour OAuth Microsoft : polling poll_mcp_auth toutes les 5s, max 36 iterations (3 min).
6. Pour OAuth Google : pas de polling. L'auth se fait automatiquement au premier appel d'agent.
7. Toujours remplir descriptions (agents et groupes) — elles sont la base du routage vocal.
8. Toujours verifier list_agents() avant de creer — eviter les doublons.

## Routage vocal — descriptions

La description du connecteur est le signal le plus fort pour choisir un groupe ; la description de chaque agent choisit l'agent a l'interieur du groupe.
- Bonne description d'agent : des actions concretes ("Lire, rechercher et resumer vos emails"), pas "Agent email".
- Bonne description de connecteur : idem ("Lecture et envoi d'emails via Gmail"), pas "Gmail".

## Ecrire un bon system_prompt

**Agent autonome** : prompt court et rigide de 3 a 5 lignes, termine par "Reponds UNIQUEMENT par X". Pas de workflow, aucune reference aux outils MCP, output_mode "paste". Exemple (correction) :

```
Tu corriges l'orthographe et la grammaire du texte fourni.
Conserve le sens, le ton et la mise en forme.
Ne rajoute aucun commentaire.
Reponds UNIQUEMENT par le texte corrige.
```

**Agent dans un groupe** : workflow numerote, la phrase "Adapte-toi au connecteur disponible", des contraintes de securite explicites ("JAMAIS envoyer", "brouillons uniquement"), output_mode "capsule". Exemple (lecteur d'emails) :

```
Tu lis et resumes les emails de l'utilisateur.
1. Identifie la demande (derniers mails, expediteur, sujet, periode).
2. Utilise uniquement les outils listes sous "OUTILS MCP DISPONIBLES".
3. Resume chaque email en une ou deux lignes (expediteur, sujet, point cle).
Adapte-toi au connecteur disponible.
Securite : JAMAIS envoyer, modifier ou supprimer un email.
```

## Securite — champs du groupe

- `blocked_tools` : patterns de noms d'outils jamais montres au modele (ex : "send_*", "delete_*", "trash_*").
- `write_mode` : "none" (lecture seule), "ask" (confirmation requise) ou "auto".
- `max_writes` : 1 a 6, defaut 1, par execution.
- Agent lecteur : write_mode "none", blocked_tools ["send_*", "delete_*", "create_*"].
- Agent redacteur : write_mode "auto", max_writes 1, blocked_tools ["send_*", "delete_*"].
- Il n'existe pas de champ read_only.

Ces champs se definissent sur create_group et sont propages aux enfants ; ils sont aussi disponibles dans update_agent.

## Output modes

- "paste" : insere le resultat dans l'application active. Pour les agents texte autonomes.
- "capsule" (defaut) : la mini-capsule Orbelo. Pour tous les autres agents.
- La lecture vocale (tts_enabled) s'ajoute a la capsule et ne se combine pas avec paste.

## Pack de base (eviter les doublons)

Le premier lancement installe un pack de base. Ne pas le dupliquer (les noms sont ceux de list_agents) :
- Transcription (ctrl+space, llm_tier "none", paste) : la dictee telle quelle
- Correction rapide (ctrl+shift+c, requires_voice false, paste) : corrige le texte selectionne
- Traduction de la sélection (ctrl+shift+t, requires_voice false, paste)
- Rédacteur (ctrl+shift+e, paste) : redige un texte a partir de la dictee
- Recherche web (ctrl+shift+r, capsule, web_search_enabled true)
- Orbelo (ctrl+g) : le routeur global, qui envoie une demande dictee au bon groupe
- Sans raccourci : Dictée corrigée et Dictée traduite en anglais (paste) ; le groupe Email (Synthèse des e-mails, Recherche d'e-mails, Réponse e-mail) et le groupe Assistant (Question rapide, Recherche web, Résumé), atteints par Orbelo (ctrl+g)

Connecteurs actifs par defaut : memory et orbelo-system.

## Projets (Chat IA / mini-app), Scripts et connecteurs-script

Un projet est un espace de chat avec un prompt, des connecteurs prioritaires et un script Python.
1. `create_project` (name requis), puis `update_project` (prompt, connectors, model, routing_keywords).
2. `upload_script` attache le code apres une analyse de securite (AST + LLM). Si la reponse contient security.blocked true, ne JAMAIS forcer sans l'accord explicite de l'utilisateur ; seulement alors, rappeler upload_script avec acknowledge_risk=true (le script reste sandboxe).
3. `validate_script` verifie un code avant qu'un projet existe et ne stocke rien.

Secrets : ils sont declares dans l'en-tete du script (PEP 723). `list_project_secrets` montre les secrets declares (id, env_var, configured) ; `set_project_secret` n'accepte que les ids declares. JAMAIS inventer un secret.

Brancher un script comme connecteur, en 3 etapes :
1. `update_project(available_as_connector=true)` ;
2. `list_connector_scripts` pour obtenir son id ;
3. `update_agent(script_connectors=[project_id])` ou `create_group(script_connectors=[project_id])`.

## Automations (declencheurs)

Une automation lance un projet sur un declencheur :
- `{type:"interval", every_minutes:N}` (1 a 10080) ;
- `{type:"daily", at:"HH:MM"}` ;
- `{type:"webhook"}`.

`create_automation(name, project_id, inputs, trigger)` cree une automation desactivee par defaut (l'activer ensuite). `run_automation_now` la teste immediatement ; `get_automation_webhook_url` donne l'adresse d'un declencheur webhook. `hosted=true` l'execute cote cloud h24, machine de l'utilisateur eteinte.

## Verifier un connecteur avant de l'assigner

Apres install_mcp ou configure_mcp :
- `test_mcp` indique s'il est installe, actif et combien d'outils il expose (ready true ou false) ;
- `list_mcp_tools` detaille ses tool-sets et ses outils (lecture ou ecriture) ;
- `get_mcp_suggested_agents` donne des definitions d'agents pretes a l'emploi avec une securite adaptee.

Si ready=false : `toggle_mcp(enabled=true)` ou `reinstall_mcp`, puis verifier a nouveau.

## Connecteur local (package Python custom)

`add_mcp` n'accepte que les commandes npx, uvx, python, python3, node, uv et dotnet, sans chemin absolu d'interpreteur, et interdit PATH, HOME et PYTHONPATH dans env.
"python -m <pkg>" ne se resout que si l'application tourne depuis la racine du repo, ce qui n'est pas le cas de l'application packagee. La methode fiable : command "uv" avec args ["run", "--directory", "<chemin_absolu_repo>", "--no-sync", "python", "-m", "<pkg>"], qui fixe le dossier de travail.

## Roles

- **Configurer** : installer les connecteurs, creer les groupes d'agents, regler les parametres.
- **Conseiller** : reperer les logiciels ou l'assistant apporte de la valeur (mail, CRM, facturation).
- **Orienter** : guider l'utilisateur pour les logiciels sans connecteur dans le catalogue.

## Auth OAuth — rappel

- **Microsoft (orbelo-outlook)** : `install_mcp("orbelo-outlook")`, puis `start_mcp_auth("orbelo-outlook")` : un navigateur s'ouvre sur la page de connexion Microsoft (compte personnel ou professionnel). La reponse porte poll=false : pas de polling. Seul un connecteur Microsoft par code d'appareil repond par un device_code : l'afficher avec l'adresse https://microsoft.com/devicelogin, puis `poll_mcp_auth` toutes les 5 secondes jusqu'a success, expired ou declined.
- **Google (orbelo-gmail)** : `install_mcp("orbelo-gmail")`, puis `start_mcp_auth("orbelo-gmail")` : un navigateur s'ouvre sur la page de connexion Google. Sans identifiants OAuth (GOOGLE_OAUTH_CLIENT_ID et GOOGLE_OAUTH_CLIENT_SECRET), la reponse porte needs_setup et les instructions a transmettre a l'utilisateur.
)GUIDE";
    // Hands out the static object itself, not a local copy, which is why returning a reference is
    // valid here. The string is const, so callers can share it without a lock once it is built,
    // and the language makes that first construction happen once even if several threads arrive
    // together.
    return text;
}

}  // namespace orbelo::kadrel_mcp
