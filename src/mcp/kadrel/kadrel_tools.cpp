// The 50 tools of orbelo-kadrel as data: name, description, input schema and the request to the
// local API. Composed tools point at their code in kadrel_composed.cpp.
#include "mcp/kadrel/kadrel_server.hpp"

namespace orbelo::kadrel_mcp {

namespace {

// Supplies one constant table that joins a tool's name and French text to a JSON Schema and to the
// way the call is served: either an HTTP method with a path template, or a pointer to a
// KadrelServer member function. The schema constants come first because the table shares them
// between tools that take the same arguments. Two small functions are stored in the table as reply
// shapers, so that two list tools answer with an object and a count. Nothing here sends a request
// or parses a schema; the table describes the work, is built on first use and is then only read.
const char* const NO_ARGUMENTS = R"J({"type":"object","properties":{}})J";
// Shared by get_agent, delete_agent, archive_agent and restore_agent, whose paths all contain
// {agent_id}. The property name and the placeholder have to be spelled alike, so renaming one
// means renaming the other in all four entries. As an example, the argument {"agent_id":"a1"}
// belongs to the path /api/agents/a1/archive. The schema demands a string and makes it required;
// it does not say whether such an agent exists, which is left to the API's answer.
const char* const AGENT_ID =
    R"J({"type":"object","properties":{"agent_id":{"type":"string"}},"required":["agent_id"]})J";
// The raw string keeps the JSON quotes readable without backslashes, and it ends only at the
// sequence )J followed by a quote. The J matters for the longer schemas in the table: text such as
// (defaut: false) followed directly by a quote would end a raw string that has no delimiter. This
// schema also serves test_mcp, which has no path and takes its argument through a member function,
// so a renamed property affects more than the path placeholders.
const char* const MCP_ID = R"J({"type":"object","properties":{"mcp_id":{"type":"string"}},"required":["mcp_id"]})J";
// Fits the tools that need a project id and nothing else: get_project, delete_project and
// list_project_secrets. Tools that take more, such as upload_script or delete_project_secret,
// spell out project_id again in their own schema, since these constants are whole JSON texts and
// cannot be extended in place. Adding a property here would therefore change those three tools and
// leave the others as they are.
const char* const PROJECT_ID =
    R"J({"type":"object","properties":{"project_id":{"type":"string"}},"required":["project_id"]})J";
// Used by the automation tools that act on one existing automation without further input,
// including run_automation_now, which is a POST with no body described. The placeholder does not
// sit in the same place in each path: most have it after /automations/, while
// get_automation_webhook_url has it at the end of /api/automation/webhook-url/. Only the name
// automation_id ties the argument to the path, not its position.
const char* const AUTOMATION_ID =
    R"J({"type":"object","properties":{"automation_id":{"type":"string"}},"required":["automation_id"]})J";

// Reply shaper of list_mcps. It turns a bare JSON array into an object that carries the list under
// mcps, with its length beside it, so the client reads a named field instead of a top-level array.
// The parameter is taken by value because the function gives up its content to the result; a
// caller that still needs the reply has to keep its own copy.
Json wrap_list_as_mcps(Json reply) {
    // A reply that is not an array is handed back unchanged. This keeps an error object intact:
    // {"error":"x"} comes out as {"error":"x"}, not marked ok and not buried under mcps. It also
    // means the shaper adds nothing to a reply that is already an object, so applying it to its
    // own result gives that same result again.
    if (!reply.is_array()) return reply;
    // The length has to be taken before the next statement moves the array away. Elements of a
    // braced list are evaluated from left to right, and the move stands in front of count, so
    // asking reply for its size at that point would look at a moved-from value and could report 0
    // for a full list.
    std::size_t n = reply.size();
    // Builds the object from key and value pairs. An input of [{"id":"a"},{"id":"b"}] becomes
    // {"ok":true,"mcps":[{"id":"a"},{"id":"b"}],"count":2}. An empty array is a success as well
    // and gives an empty mcps with count 0, so a client can tell that no connector is installed
    // from a reply that failed. The move avoids duplicating what may be a long list.
    return {{"ok", true}, {"mcps", std::move(reply)}, {"count", n}};
}

// Reply shaper of list_projects. Unlike wrap_list_as_mcps, it expects the API to have put the list
// inside an object already, so it lifts out the projects value and builds a fresh object around
// it. Since only that value is carried over, a new top-level key in the API reply stays invisible
// to the client until it is added to the result here.
Json wrap_projects(Json reply) {
    // Both tests are needed, and in this order: the reply must be an object before it makes sense
    // to ask for a key in it. A top-level array, or an object without projects such as
    // {"error":"x"}, goes back to the caller untouched. The check tests only that the key is
    // present, not what it holds, so {"projects":null} continues to the lines below.
    if (!reply.is_object() || !reply.contains("projects")) return reply;
    // Takes the value out under its own name so that it can be measured first and then moved into
    // the result. The key is known to exist at this point because of the check above. Indexing the
    // named variable reply yields an lvalue, so this line copies the list; the move further down
    // then spares a second copy.
    Json projects = reply["projects"];
    // The conditional operator binds more loosely than the or, so the whole test decides between
    // the size and 0. Both container forms are counted: an array of three projects gives 3, and an
    // object keyed by id, such as {"p1":{},"p2":{}}, gives 2. Null, a string or a number gives 0
    // instead of whatever size the library reports for a single value. As in the other shaper, the
    // count is read before the move.
    std::size_t n = projects.is_array() || projects.is_object() ? projects.size() : 0;
    // The result is a new object, not an edited reply. For
    // {"projects":[{"id":"p1"},{"id":"p2"}],"total":9} it is
    // {"ok":true,"projects":[{"id":"p1"},{"id":"p2"}],"count":2}: total is gone, and count is the
    // number of entries actually present. The projects value keeps its original form, so a client
    // may still receive an object or null under that key and has to allow for it.
    return {{"ok", true}, {"projects", std::move(projects)}, {"count", n}};
}

}  // namespace

// Hands out the same table on every call. Each entry is served in one of two ways, and no entry
// mixes them: it has a method together with a path, or it has composed and neither of those. Each
// name in braces in a path is also a required property of that entry's schema, as with project_id
// and secret_id in delete_project_secret. Names are distinct throughout, which a new entry should
// respect because the name is what identifies a tool to the client.
const std::vector<ToolDef>& tool_table() {
    // Designated initializers must follow the member order of ToolDef, so body stands before
    // fields and flag_query before shape; members left out take their defaults. In fields, each
    // triple gives the body key, the argument name and a default as JSON text or nullptr. For
    // set_project_secret, {"id","secret_id",nullptr} links the argument secret_id to the key id.
    // The default R"("")" is two quote characters, the JSON text of an empty string, not an empty
    // C++ string. A nullptr does not mean required: enabled and hosted in create_automation are
    // optional and have it too.
    static const std::vector<ToolDef> table = {
        // ------------------------------------------------------------ agents and groups
        {.name = "list_agents",
         .description = "Liste tous les agents Orbelo en format compact par defaut (id, name, hotkey, is_group, "
                        "parent_group, members pour les groupes). Utile pour eviter les doublons avant "
                        "create_agent. Passez full=true pour avoir les details complets.",
         .schema = R"J({"type":"object","properties":{
            "include_archived":{"type":"boolean","description":"Inclure les archives (defaut: false)"},
            "full":{"type":"boolean","description":"Retourne tous les champs (system_prompt, description, mcps, etc.) au lieu du format compact. Defaut: false."}}})J",
         .composed = &KadrelServer::list_agents},
        {.name = "get_agent",
         .description = "Details d'un agent par son ID",
         .schema = AGENT_ID,
         .method = "GET",
         .path = "/api/agents/{agent_id}"},
        {.name = "create_agent",
         .description = "Cree un agent Orbelo. Seul le nom est requis — tout le reste est auto-derive (hotkey, "
                        "description, routing_keywords, llm_tier). voice=true (defaut): agent vocal (micro -> LLM "
                        "-> sortie). voice=false: action directe sur texte selectionne (raccourci sans micro, non "
                        "orchestrable). group_id: ajoute directement l'agent dans un groupe existant.",
         .schema = R"J({"type":"object","properties":{
            "name":{"type":"string","description":"Nom de l'agent (max 200 chars)"},
            "system_prompt":{"type":"string","description":"Instructions pour l'agent"},
            "output_mode":{"type":"string","enum":["paste","capsule"],"description":"Mode de sortie (defaut: capsule). paste=colle dans l'app active, capsule=affiche dans la mini-capsule Orbelo."},
            "tts_enabled":{"type":"boolean","description":"Lecture vocale du resultat en plus de la capsule (defaut: false). Incompatible avec paste."},
            "voice":{"type":"boolean","description":"true (defaut): commande vocale. false: action directe sur selection."},
            "selection":{"type":"boolean","description":"Capturer le texte selectionne comme contexte (defaut: false)"},
            "web_search":{"type":"boolean","description":"Activer la recherche web (defaut: false)"},
            "memory":{"type":"boolean","description":"Activer la memoire persistante (defaut: false)"},
            "group_id":{"type":"string","description":"ID d'un groupe existant — l'agent sera ajoute a son scope"}},
            "required":["name"]})J",
         .composed = &KadrelServer::create_agent},
        {.name = "create_group",
         .description = "Cree un groupe d'agents (orchestrateur) qui route les commandes vocales vers le bon agent "
                        "enfant. Un connecteur (MCP) peut etre assigne au groupe — il est automatiquement herite "
                        "par les agents enfants. agents: liste optionnelle de definitions d'agents a creer et "
                        "ajouter au groupe. Les champs de securite (write_mode, blocked_tools, max_writes) se "
                        "definissent au niveau du GROUPE et sont propages automatiquement a tous les agents enfants.",
         .schema = R"J({"type":"object","properties":{
            "name":{"type":"string","description":"Nom du groupe (ex: Email, Compta, CRM)"},
            "description":{"type":"string","description":"A quoi sert ce groupe"},
            "mcp":{"type":"string","description":"ID du connecteur herite par les agents du groupe"},
            "write_mode":{"type":"string","enum":["none","ask","auto"],"description":"Strategie d'ecriture pour tous les agents du groupe (defaut: none). none=lecture seule, ask=confirmation avant ecriture, auto=ecritures automatiques. Propage aux agents enfants."},
            "blocked_tools":{"type":"array","items":{"type":"string"},"description":"Patterns de tools interdits pour tous les agents du groupe (ex: ['send_*', 'delete_*']). Propage aux agents enfants."},
            "max_writes":{"type":"integer","minimum":1,"maximum":6,"description":"Nombre max d'ecritures par session (defaut: 1). Propage aux agents enfants."},
            "script_connectors":{"type":"array","items":{"type":"string"},"description":"IDs de Projets (available_as_connector=true) branches comme connecteurs-script sur l'orchestrateur du groupe. Lister via list_connector_scripts."},
            "agents":{"type":"array","description":"Agents a creer dans le groupe","items":{"type":"object","properties":{
                "name":{"type":"string"},
                "system_prompt":{"type":"string"},
                "output_mode":{"type":"string","enum":["paste","capsule"],"description":"Mode de sortie (defaut: capsule). paste pour agents texte."},
                "tts_enabled":{"type":"boolean","description":"Lecture vocale en plus de la capsule (defaut: false). Incompatible avec paste."},
                "voice":{"type":"boolean"},
                "selection":{"type":"boolean"},
                "web_search":{"type":"boolean","description":"Activer la recherche web"},
                "memory":{"type":"boolean","description":"Activer la memoire persistante"}},
                "required":["name"]}}},
            "required":["name"]})J",
         .composed = &KadrelServer::create_group},
        {.name = "update_agent",
         .description = "Met a jour un agent existant. Seuls les champs fournis sont modifies. Pour les parametres "
                        "avances non exposes par create_agent.",
         .schema = R"J({"type":"object","properties":{
            "agent_id":{"type":"string"},
            "name":{"type":"string"},
            "system_prompt":{"type":"string"},
            "description":{"type":"string"},
            "mcps":{"type":"array","items":{"type":"string"}},
            "hotkey":{"type":"string"},
            "output_mode":{"type":"string","enum":["paste","capsule"]},
            "tts_enabled":{"type":"boolean","description":"Lecture vocale du resultat en plus de la capsule (capsule uniquement)"},
            "enabled":{"type":"boolean"},
            "requires_voice":{"type":"boolean"},
            "capture_selection":{"type":"boolean"},
            "capture_screenshot":{"type":"string","enum":["never","auto","always"]},
            "capture_window":{"type":"boolean"},
            "web_search_enabled":{"type":"boolean"},
            "mcp_accessible":{"type":"boolean"},
            "orchestrable":{"type":"boolean"},
            "routing_keywords":{"type":"array","items":{"type":"string"},"maxItems":20},
            "is_orchestrator":{"type":"boolean"},
            "orchestrator_mode":{"type":"string","enum":["router","multi"]},
            "orchestrator_scope":{"type":"array","items":{"type":"string"}},
            "orchestrator_agent_output":{"type":"string","enum":["return","display","libre"]},
            "write_mode":{"type":"string","enum":["none","ask","auto"]},
            "max_writes":{"type":"integer","minimum":1,"maximum":6},
            "blocked_tools":{"type":"array","items":{"type":"string"}},
            "allowed_tools":{"type":"array","items":{"type":"string"},"description":"Whitelist de tools visibles (prioritaire sur blocked_tools). Vide = tous les tools."},
            "mcp_permissions":{"type":"object"},
            "category":{"type":"string"},
            "confirm_detach":{"type":"boolean","description":"Confirme la personnalisation du prompt d'un agent bibliotheque lie (detache l'agent des mises a jour automatiques). Requis uniquement si le premier appel renvoie une erreur de detachement."},
            "script_connectors":{"type":"array","items":{"type":"string"},"description":"IDs de Projets (available_as_connector=true) branches comme connecteurs-script sur cet agent/groupe. L'agent peut alors appeler le script comme un outil. Lister les projets disponibles via list_connector_scripts."}},
            "required":["agent_id"]})J",
         .method = "PUT",
         .path = "/api/agents/{agent_id}",
         .body = BodyKind::rest,
         .shape = detach_hint},
        {.name = "delete_agent",
         .description = "Supprime un agent ou un groupe",
         .schema = AGENT_ID,
         .method = "DELETE",
         .path = "/api/agents/{agent_id}"},
        {.name = "archive_agent",
         .description = "Archive un agent (desactive le raccourci, l'agent reste accessible via MCP)",
         .schema = AGENT_ID,
         .method = "POST",
         .path = "/api/agents/{agent_id}/archive"},
        {.name = "restore_agent",
         .description = "Restaure un agent archive (reactive le raccourci)",
         .schema = AGENT_ID,
         .method = "POST",
         .path = "/api/agents/{agent_id}/restore"},
        {.name = "get_available_hotkeys",
         .description = "Retourne les raccourcis clavier disponibles",
         .schema = NO_ARGUMENTS,
         .method = "GET",
         .path = "/api/agents/hotkeys"},
        {.name = "list_groups",
         .description = "Liste les groupes (orchestrateurs) avec leurs agents enfants",
         .schema = NO_ARGUMENTS,
         .composed = &KadrelServer::list_groups},
        {.name = "add_to_group",
         .description = "Ajoute un agent a un groupe existant. L'agent doit avoir requires_voice=true.",
         .schema = R"J({"type":"object","properties":{
            "group_id":{"type":"string","description":"ID du groupe (orchestrateur)"},
            "agent_id":{"type":"string","description":"ID de l'agent a ajouter"}},
            "required":["group_id","agent_id"]})J",
         .composed = &KadrelServer::add_to_group},
        {.name = "remove_from_group",
         .description = "Retire un agent d'un groupe",
         .schema = R"J({"type":"object","properties":{"group_id":{"type":"string"},"agent_id":{"type":"string"}},
            "required":["group_id","agent_id"]})J",
         .composed = &KadrelServer::remove_from_group},
        {.name = "list_packages",
         .description = "Liste les packs d'agents pre-configures disponibles (base, mail, etc.)",
         .schema = NO_ARGUMENTS,
         .method = "GET",
         .path = "/api/agents/library"},

        // ------------------------------------------------------------ connectors
        {.name = "list_mcps",
         .description = "Liste les connecteurs installes avec leur statut (actif/inactif)",
         .schema = NO_ARGUMENTS,
         .method = "GET",
         .path = "/api/mcps/list",
         .shape = wrap_list_as_mcps},
        {.name = "get_mcp",
         .description = "Details d'un connecteur par son ID",
         .schema = MCP_ID,
         .method = "GET",
         .path = "/api/mcps/{mcp_id}"},
        {.name = "browse_mcp_library",
         .description = "Parcourt le catalogue des connecteurs disponibles a l'installation, par categorie ou "
                        "recherche textuelle.",
         .schema = R"J({"type":"object","properties":{
            "category":{"type":"string","description":"Filtrer par categorie (email, crm, billing, browser...)"},
            "search":{"type":"string","description":"Recherche par nom ou description (ex: 'qonto', 'email')"}}})J",
         .composed = &KadrelServer::browse_mcp_library},
        {.name = "install_mcp",
         .description = "Installe un connecteur depuis le catalogue. Si le retour contient config_fields, demandez "
                        "les valeurs a l'utilisateur puis appelez configure_mcp. Si auth_type est 'oauth', appelez "
                        "start_mcp_auth.",
         .schema = R"J({"type":"object","properties":{
            "mcp_id":{"type":"string","description":"ID du connecteur (ex: orbelo-gmail, slack, todoist)"}},
            "required":["mcp_id"]})J",
         .composed = &KadrelServer::install_mcp},
        {.name = "get_mcp_config",
         .description = "Obtient le formulaire de configuration d'un connecteur (champs requis, valeurs actuelles, "
                        "statut OAuth)",
         .schema = MCP_ID,
         .method = "GET",
         .path = "/api/mcps/{mcp_id}/config-schema"},
        {.name = "configure_mcp",
         .description = "Sauvegarde la configuration d'un connecteur (API key, dossiers, etc.). Utiliser "
                        "get_mcp_config d'abord pour voir les champs.",
         .schema = R"J({"type":"object","properties":{
            "mcp_id":{"type":"string"},
            "values":{"type":"object","description":"Valeurs de configuration (ex: {\"api_key\": \"sk-...\", \"folders\": [\"/Users/moi/Documents\"]})"}},
            "required":["mcp_id","values"]})J",
         .method = "PUT",
         .path = "/api/mcps/{mcp_id}/config",
         .body = BodyKind::argument,
         .body_argument = "values"},
        {.name = "start_mcp_auth",
         .description = "Lance le flow OAuth pour un connecteur (Microsoft: retourne un device_code a saisir sur "
                        "https://microsoft.com/devicelogin ; Google: lazy auth au premier usage)",
         .schema = MCP_ID,
         .method = "POST",
         .path = "/api/mcps/{mcp_id}/auth"},
        {.name = "poll_mcp_auth",
         .description = "Verifie si l'authentification OAuth est completee (Microsoft). Appeler toutes les 5s apres "
                        "start_mcp_auth. Status: pending/success/expired/declined.",
         .schema = MCP_ID,
         .method = "POST",
         .path = "/api/mcps/{mcp_id}/auth/poll"},
        {.name = "toggle_mcp",
         .description = "Active ou desactive un connecteur",
         .schema = R"J({"type":"object","properties":{"mcp_id":{"type":"string"},"enabled":{"type":"boolean"}},
            "required":["mcp_id","enabled"]})J",
         .method = "POST",
         .path = "/api/mcps/{mcp_id}/toggle",
         .body = BodyKind::fields,
         .fields = {{"enabled", "enabled", nullptr}}},
        {.name = "add_mcp",
         .description = "Ajoute un connecteur custom (commande + args + env). command doit etre dans la whitelist "
                        "(npx, uvx, python, python3, node, uv, dotnet) — PAS de chemin absolu d'interpreteur. env ne "
                        "peut pas contenir PATH/HOME/PYTHONPATH (bloques). MCP LOCAL (package Python livre avec un "
                        "repo) : 'python -m mon_pkg' ne se resout que si Orbelo tourne avec cwd=repo (KO en app "
                        "packagee). Contournement fiable et sandbox-safe : command=\"uv\", args=[\"run\", "
                        "\"--directory\", \"<chemin_repo>\", \"--no-sync\", \"python\", \"-m\", \"<pkg>\"].",
         .schema = R"J({"type":"object","properties":{
            "name":{"type":"string"},
            "command":{"type":"string","description":"Commande whitelistee (npx, uvx, python, python3, node, uv, dotnet)"},
            "args":{"type":"array","items":{"type":"string"}},
            "env":{"type":"object","description":"Variables d'env (PATH/HOME/PYTHONPATH interdits)"},
            "description":{"type":"string"}},
            "required":["name","command"]})J",
         .method = "POST",
         .path = "/api/mcps/custom",
         .body = BodyKind::fields,
         .fields = {{"name", "name", nullptr},
                    {"command", "command", nullptr},
                    {"args", "args", "[]"},
                    {"env", "env", "{}"},
                    {"description", "description", R"("")"}}},
        {.name = "delete_mcp",
         .description = "Supprime un connecteur custom",
         .schema = MCP_ID,
         .method = "DELETE",
         .path = "/api/mcps/{mcp_id}"},
        {.name = "list_mcp_tools",
         .description = "Liste les tool-sets (groupes d'outils) d'un connecteur avec le detail des outils exposes "
                        "(tool_count, read_count, write_count). Utile pour verifier ce qu'un MCP fournit avant de "
                        "l'assigner a un agent, sans avoir a le declencher a la voix.",
         .schema = MCP_ID,
         .method = "GET",
         .path = "/api/mcps/{mcp_id}/tool-sets"},
        {.name = "test_mcp",
         .description = "Verifie qu'un connecteur est installe, actif et expose des outils. Retourne son statut "
                        "(enabled), le nombre d'outils detectes et un diagnostic. Un connecteur sans tool-sets ou "
                        "desactive est signale comme non pret.",
         .schema = MCP_ID,
         .composed = &KadrelServer::test_mcp},
        {.name = "get_mcp_suggested_agents",
         .description = "Propose des definitions d'agents pretes a l'emploi pour un connecteur (un agent par "
                        "tool-set, avec securite adaptee).",
         .schema = MCP_ID,
         .method = "GET",
         .path = "/api/mcps/{mcp_id}/suggested-agents"},
        {.name = "reinstall_mcp",
         .description = "Force le re-telechargement d'un connecteur du catalogue au prochain usage (recalcule "
                        "args/version depuis la librairie).",
         .schema = MCP_ID,
         .method = "POST",
         .path = "/api/mcps/{mcp_id}/reinstall"},

        // ------------------------------------------------------------ projects, scripts, secrets
        {.name = "list_projects",
         .description = "Liste les Projets (Chat IA / mini-app). Un Projet = prompt + connecteurs MCP + script "
                        "Python. launcher_only=true ne retourne que les projets visibles dans le lanceur "
                        "(mini_app_enabled).",
         .schema = R"J({"type":"object","properties":{
            "launcher_only":{"type":"boolean","description":"Filtrer sur mini_app_enabled (defaut: false)"}}})J",
         .method = "GET",
         .path = "/api/miniapp/projects",
         .flag_query = "launcher=launcher_only",
         .shape = wrap_projects},
        {.name = "create_project",
         .description = "Cree un Projet (Chat IA / mini-app). Seul le nom est requis. Ensuite: upload_script, "
                        "update_project pour prompt/connecteurs.",
         .schema = R"J({"type":"object","properties":{
            "name":{"type":"string","description":"Nom du projet (max 200 chars)"},
            "description":{"type":"string","description":"Description courte (max 500 chars)"}},
            "required":["name"]})J",
         .method = "POST",
         .path = "/api/miniapp/projects",
         .body = BodyKind::fields,
         .fields = {{"name", "name", nullptr}, {"description", "description", R"("")"}}},
        {.name = "get_project",
         .description = "Details d'un projet: config, presence d'un script, historique de runs, securite, metadata "
                        "PEP 723, explication.",
         .schema = PROJECT_ID,
         .method = "GET",
         .path = "/api/miniapp/projects/{project_id}"},
        {.name = "update_project",
         .description = "Met a jour un projet. Seuls les champs fournis sont modifies. available_as_connector=true "
                        "expose le script comme connecteur branchable sur un agent/groupe (via update_agent "
                        "script_connectors). mini_app_enabled=false le cache du lanceur.",
         .schema = R"J({"type":"object","properties":{
            "project_id":{"type":"string"},
            "name":{"type":"string"},
            "description":{"type":"string"},
            "prompt":{"type":"string","description":"Instructions injectees dans le chat du projet"},
            "connectors":{"type":"array","items":{"type":"string"},"description":"IDs de MCPs prioritaires"},
            "artifact_template":{"type":"string"},
            "artifact_template_id":{"type":"string"},
            "model":{"type":"string","enum":["small","medium"],"description":"Tier LLM du projet (omettre pour heriter du global)"},
            "routing_keywords":{"type":"array","items":{"type":"string"}},
            "available_as_connector":{"type":"boolean","description":"Expose le script comme connecteur branchable sur un agent/groupe"},
            "mini_app_enabled":{"type":"boolean","description":"Visible dans le lanceur de Projets"}},
            "required":["project_id"]})J",
         .method = "PATCH",
         .path = "/api/miniapp/projects/{project_id}",
         .body = BodyKind::rest},
        {.name = "delete_project",
         .description = "Supprime (soft-delete) un projet",
         .schema = PROJECT_ID,
         .method = "DELETE",
         .path = "/api/miniapp/projects/{project_id}"},
        {.name = "upload_script",
         .description = "Televerse le code Python d'un projet (max 1 Mo). Le script passe une analyse de securite "
                        "(AST + LLM). Si bloque, le retour contient security.blocked=true — reappeler avec "
                        "acknowledge_risk=true pour forcer (le script reste sandboxe). Retourne security, metadata "
                        "(PEP 723: secrets declares, dependances), explanation et capabilities.",
         .schema = R"J({"type":"object","properties":{
            "project_id":{"type":"string"},
            "source":{"type":"string","description":"Code source Python complet"},
            "acknowledge_risk":{"type":"boolean","description":"Force l'upload malgre un blocage securite (defaut: false)"}},
            "required":["project_id","source"]})J",
         .method = "POST",
         .path = "/api/miniapp/projects/{project_id}/script",
         .body = BodyKind::fields,
         .fields = {{"source", "source", nullptr}, {"acknowledge_risk", "acknowledge_risk", "false"}}},
        {.name = "validate_script",
         .description = "Valide un script Python (securite AST+LLM, metadata PEP 723, capabilities) SANS le "
                        "persister. Utile avant upload_script.",
         .schema = R"J({"type":"object","properties":{
            "source":{"type":"string","description":"Code source Python a valider"}},
            "required":["source"]})J",
         .method = "POST",
         .path = "/api/miniapp/validate-script",
         .body = BodyKind::fields,
         .fields = {{"source", "source", nullptr}}},
        {.name = "list_connector_scripts",
         .description = "Liste les Projets exposes comme connecteurs (available_as_connector=true), avec leur "
                        "id/nom/description. Ces ids sont a passer dans update_agent(script_connectors=[...]) ou "
                        "create_group(script_connectors=[...]).",
         .schema = NO_ARGUMENTS,
         .method = "GET",
         .path = "/api/miniapp/connector-scripts"},
        {.name = "list_project_secrets",
         .description = "Liste les secrets declares (PEP 723) d'un projet: id, label, env_var, configured (bool), "
                        "valeur masquee.",
         .schema = PROJECT_ID,
         .method = "GET",
         .path = "/api/miniapp/projects/{project_id}/secrets"},
        {.name = "set_project_secret",
         .description = "Definit la valeur d'un secret DECLARE d'un projet (PEP 723). L'id doit exister dans les "
                        "secrets declares du script (voir list_project_secrets). JAMAIS inventer une valeur — "
                        "demander a l'utilisateur.",
         .schema = R"J({"type":"object","properties":{
            "project_id":{"type":"string"},
            "secret_id":{"type":"string","description":"ID du secret declare (PEP 723)"},
            "value":{"type":"string","description":"Valeur du secret (max 4096 chars)"}},
            "required":["project_id","secret_id","value"]})J",
         .method = "POST",
         .path = "/api/miniapp/projects/{project_id}/secrets",
         .body = BodyKind::fields,
         .fields = {{"id", "secret_id", nullptr}, {"value", "value", nullptr}}},
        {.name = "delete_project_secret",
         .description = "Supprime la valeur d'un secret d'un projet.",
         .schema = R"J({"type":"object","properties":{"project_id":{"type":"string"},"secret_id":{"type":"string"}},
            "required":["project_id","secret_id"]})J",
         .method = "DELETE",
         .path = "/api/miniapp/projects/{project_id}/secrets/{secret_id}"},

        // ------------------------------------------------------------ automations
        {.name = "list_automations",
         .description = "Liste les automations (declencheurs qui lancent un Projet: interval/daily/webhook).",
         .schema = NO_ARGUMENTS,
         .method = "GET",
         .path = "/api/automation/automations"},
        {.name = "create_automation",
         .description = "Cree une automation qui lance un Projet selon un declencheur. trigger: {type:'interval', "
                        "every_minutes:N} | {type:'daily', at:'HH:MM'} | {type:'webhook'}. hosted=true execute "
                        "cote cloud h24 machine eteinte.",
         .schema = R"J({"type":"object","properties":{
            "name":{"type":"string","description":"Nom de l'automation (max 200 chars)"},
            "project_id":{"type":"string","description":"ID du Projet a executer"},
            "inputs":{"type":"object","description":"Valeurs d'entree du script {field_id: value}"},
            "trigger":{"type":"object","description":"interval/daily/webhook — ex: {type:'interval', every_minutes:60}"},
            "enabled":{"type":"boolean","description":"Activer immediatement (defaut: false)"},
            "hosted":{"type":"boolean","description":"Execution cloud h24 (defaut: false)"},
            "webhook_secret":{"type":"string","description":"Secret HMAC pour trigger webhook (optionnel)"}},
            "required":["name","project_id","inputs","trigger"]})J",
         .method = "POST",
         .path = "/api/automation/automations",
         .body = BodyKind::fields,
         .fields = {{"name", "name", nullptr},
                    {"project_id", "project_id", nullptr},
                    {"inputs", "inputs", "{}"},
                    {"trigger", "trigger", nullptr},
                    {"enabled", "enabled", nullptr},
                    {"hosted", "hosted", nullptr},
                    {"webhook_secret", "webhook_secret", nullptr}}},
        {.name = "get_automation",
         .description = "Details d'une automation par son ID.",
         .schema = AUTOMATION_ID,
         .method = "GET",
         .path = "/api/automation/automations/{automation_id}"},
        {.name = "update_automation",
         .description = "Met a jour une automation (partiel). Champs: name, inputs, trigger, enabled, hosted, "
                        "webhook_secret.",
         .schema = R"J({"type":"object","properties":{
            "automation_id":{"type":"string"},
            "name":{"type":"string"},
            "inputs":{"type":"object"},
            "trigger":{"type":"object"},
            "enabled":{"type":"boolean"},
            "hosted":{"type":"boolean"},
            "webhook_secret":{"type":"string"}},
            "required":["automation_id"]})J",
         .method = "PATCH",
         .path = "/api/automation/automations/{automation_id}",
         .body = BodyKind::rest},
        {.name = "delete_automation",
         .description = "Supprime une automation.",
         .schema = AUTOMATION_ID,
         .method = "DELETE",
         .path = "/api/automation/automations/{automation_id}"},
        {.name = "run_automation_now",
         .description = "Declenche immediatement une automation (execution manuelle) et retourne le run.",
         .schema = AUTOMATION_ID,
         .method = "POST",
         .path = "/api/automation/automations/{automation_id}/run-now"},
        {.name = "get_automation_runs",
         .description = "Historique des executions (runs) d'une automation.",
         .schema = AUTOMATION_ID,
         .method = "GET",
         .path = "/api/automation/automations/{automation_id}/runs"},
        {.name = "get_automation_webhook_url",
         .description = "Retourne l'URL webhook d'une automation de type webhook (locale ou hebergee).",
         .schema = AUTOMATION_ID,
         .method = "GET",
         .path = "/api/automation/webhook-url/{automation_id}"},

        // ------------------------------------------------------------ settings and status
        {.name = "get_settings",
         .description = "Configuration globale Orbelo (langue, audio, modeles, permissions)",
         .schema = NO_ARGUMENTS,
         .method = "GET",
         .path = "/api/settings"},
        {.name = "update_settings",
         .description = "Met a jour la configuration globale. Seuls les champs fournis sont modifies.",
         .schema = R"J({"type":"object","properties":{
            "audio":{"type":"object"},
            "models":{"type":"object"},
            "permissions":{"type":"object"}}})J",
         .composed = &KadrelServer::update_settings},
        {.name = "get_orbelo_status",
         .description = "Etat actuel de Orbelo (pause, recording, etc.)",
         .schema = NO_ARGUMENTS,
         .method = "GET",
         .path = "/api/status"},
    };
    // Returns a reference to the function's static, so callers pay no copy. The language
    // guarantees that the first call builds it exactly once even when threads arrive together, and
    // that later calls find it complete. Because the vector is const it never grows or
    // reallocates, so pointers and references to its entries stay valid until static objects are
    // destroyed at exit. The schema constants and shaper addresses it uses are fixed before any
    // dynamic initialization, so a call made while another static is being set up also finds them
    // ready.
    return table;
}

}  // namespace orbelo::kadrel_mcp
