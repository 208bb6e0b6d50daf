/*
 * Holds the rules that keep an agent's tool loop from repeating itself or overspending, both as
 * French prompt text for the model and as checks that refuse a call. Both sides work from the same
 * success counts, email call count and list of repeatable tools. A refusal or loop stop comes back
 * as a message, and an empty optional lets the call go on. The caller owns the counters and the
 * window of recent signatures. Other functions here derive the write policy and the opening
 * context.
 */
#include "agents/run/safety_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"

namespace orbelo {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Strings lose their JSON quotes, so "abc" gives abc, while other types are dumped as JSON, such
// as 12 or [1,2]. Call signatures and rendered arguments both rely on this form.
std::string value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return value.dump();
}

std::string cents(double usd) { return fmt::format("{:.1f}", usd * 100.0); }

}  // namespace

const std::vector<std::string>& write_prefixes() {
    static const std::vector<std::string> prefixes = {"create_", "send_",   "update_", "post_", "write_",
                                                      "add_",    "insert_", "draft_",  "reply_"};
    return prefixes;
}

// A tool listed here may succeed several times: hard_rule_refusal skips its repeat check and the
// prompt leaves it out of the completed actions. search_emails and list_email_labels are also
// email tools, so the email call limit still applies to them.
const std::vector<std::string>& repeatable_tools() {
    static const std::vector<std::string> tools = {"memory_read",
                                                   "brave_search",
                                                   "search_emails",
                                                   "applescript_run",
                                                   "playwright_fill",
                                                   "playwright_click",
                                                   "playwright_press",
                                                   "list_email_labels",
                                                   "brave_local_search",
                                                   "playwright_navigate",
                                                   "playwright_screenshot",
                                                   "filesystem_read_text_file",
                                                   "playwright_query_selector",
                                                   "playwright_get_page_content"};
    return tools;
}

const std::vector<std::string>& email_tools() {
    static const std::vector<std::string> tools = {"read_email", "search_emails", "preview_emails",
                                                   "list_email_labels"};
    return tools;
}

bool is_repeatable_tool(const std::string& tool) { return contains(repeatable_tools(), tool); }
bool is_email_tool(const std::string& tool) { return contains(email_tools(), tool); }

// Hints win over the name. Read-only true settles it first, even if the destructive hint is set
// too; then read-only false or destructive true means a write. Otherwise the prefix decides, so
// send_report counts as a write and list_reports does not.
bool is_write_tool(const std::string& tool, const ToolHints& hints) {
    if (hints.read_only == true) return false;
    if (hints.read_only == false || hints.destructive == true) return true;
    for (const auto& prefix : write_prefixes())
        if (tool.starts_with(prefix)) return true;
    return false;
}

// Keeps one entry per tool, in order of first success. The prompt lists them in that order, and
// success_count relies on there being no duplicates because it stops at the first match.
void count_success(SuccessCounts& counts, const std::string& tool) {
    for (auto& [name, count] : counts)
        if (name == tool) {
            ++count;
            return;
        }
    counts.emplace_back(tool, 1);
}

int success_count(const SuccessCounts& counts, const std::string& tool) {
    for (const auto& [name, count] : counts)
        if (name == tool) return count;
    return 0;
}

// The text reflects the counters passed in, so it has to be rebuilt when they change. Section
// numbers are fixed: 0, 7, 8 and 9 appear only under their conditions, and the others keep their
// numbers without them. A null agent gets the no-interaction mode and one retry.
std::string build_safety_prompt(const Agent* agent, const SuccessCounts& successful_tools, double cost_used_usd,
                                double cost_budget_usd, int email_calls_used) {
    std::string out = "[RÈGLES SYSTÈME - SÉCURITÉ ANTI-BOUCLE - NE PAS IGNORER]\n";
    const std::string mode = agent ? agent->interaction_mode : "none";
    if (mode == "none") {
        out +=
            "0. MODE AUTONOME STRICT - AUCUNE INTERACTION AUTORISÉE:\n"
            "   - Tu ne peux PAS interagir avec l'utilisateur : n'utilise JAMAIS le champ "
            "\"delegate\".\n"
            "   - S'il manque une information, continue avec une valeur par défaut ou un "
            "marqueur à compléter.\n"
            "   - Tu n'es bloqué que par ce qu'aucun marqueur ne contourne (erreur serveur, outil "
            "inexistant).\n"
            "   - Ne réponds jamais done=true tant que des outils disponibles n'ont pas été "
            "appelés pour la tâche.\n"
            "   - Un brouillon d'email sans destinataire se crée avec \"to\" vide ou \"À "
            "compléter\".\n";
    }
    out +=
        "1. ACTIONS DÉJÀ RÉUSSIES:\n"
        "   Ces outils ont déjà réussi : ne les rappelle pas sauf nécessité évidente.\n";
    bool any = false;
    for (const auto& [tool, count] : successful_tools) {
        // Listed tools are ones the model is told not to call again, so repeatable ones are
        // skipped. If only those have succeeded, the text still says that no tool was called.
        if (count <= 0 || is_repeatable_tool(tool)) continue;
        out += fmt::format("   - {} (appelé {} fois)\n", tool, count);
        any = true;
    }
    if (!any) out += "   (aucun outil encore appelé)\n";
    const int retries = agent ? agent->max_retries : 1;
    out +=
        "2. NE JAMAIS VÉRIFIER APRÈS UNE CRÉATION RÉUSSIE:\n"
        "   Après une création réussie (brouillon, événement...), réponds done=true "
        "immédiatement. Il est interdit de chercher ou de lister pour vérifier.\n";
    out += fmt::format(
        "3. RETRIES CONFIGURÉ: Max {} retry sur erreur explicite\n"
        "   Ne réessaie qu'une erreur claire (404, permission refusée), au plus {} fois. Une "
        "réponse vague compte comme un succès.\n",
        retries, retries);
    out +=
        "4. TÂCHE TERMINÉE:\n"
        "   Réponds done=true dès que la demande est satisfaite.\n";
    out +=
        "5. BUDGET D'APPELS MCP — RÈGLE STRICTE:\n"
        "   Lire des emails : recherche, aperçu (preview_emails), done. Rédiger un email : "
        "recherche facultative, brouillon, done. Au plus 3 appels email. Conclus tout de "
        "suite si le contexte contient déjà les données.\n";
    out +=
        "6. RÈGLE EMAIL:\n"
        "   Sans destinataire donné par l'utilisateur, crée le brouillon avec \"to\" vide ou "
        "\"À compléter\", n'utilise jamais \"delegate\" pour demander l'adresse, et dis à "
        "l'utilisateur : \"Brouillon créé — complétez le destinataire dans Gmail\". "
        "\"delegate\" reste permis pour lever une intention ambiguë avant d'agir (par "
        "exemple deux contacts du même prénom).\n";
    if (agent && !agent->mcps.empty()) {
        out +=
            "7. EFFICACITÉ DES OUTILS (tu as des connecteurs MCP actifs):\n"
            "   Avant chaque appel, vérifie si l'information est déjà dans le contexte. "
            "Préfère les outils groupés (plusieurs emails en un appel preview_emails plutôt "
            "que plusieurs read_email). N'appelle que ce que la tâche demande.\n";
    }
    if (cost_budget_usd > 0 && cost_used_usd > 0) {
        // Rounding down keeps a tier from starting early: 0.899 spent out of 1.00 gives 89, so the
        // 75 tier applies and shows 89.9/100.0 cts. Below 50 nothing is added. The test above also
        // prevents a division by zero.
        const int p = static_cast<int>(std::floor(100.0 * cost_used_usd / cost_budget_usd));
        const std::string used = cents(cost_used_usd);
        const std::string budget = cents(cost_budget_usd);
        if (p >= 90) {
            out += fmt::format(
                "8. ⚠️ LIMITE D'UTILISATION PROCHE: {}/{} cts ({}%) — CONCLURE IMMÉDIATEMENT\n"
                "   N'appelle plus aucun outil : réponds done=true avec ce que tu sais.\n",
                used, budget, p);
        } else if (p >= 75) {
            out += fmt::format(
                "8. UTILISATION ÉLEVÉE: {}/{} cts ({}%) — limite les appels\n"
                "   Évite tout appel qui n'est pas indispensable.\n",
                used, budget, p);
        } else if (p >= 50) {
            out += fmt::format(
                "8. UTILISATION MODÉRÉE: {}/{} cts ({}%) — prépare-toi à conclure\n"
                "   La moitié du budget est dépensée.\n",
                used, budget, p);
        }
    }
    if (email_calls_used > 0) {
        const int max = EMAIL_TOOLS_MAX_PER_SESSION;
        // Same limit and comparison as hard_rule_refusal, so the model is told to stop at the very
        // count where email calls start being refused.
        if (email_calls_used >= max) {
            out += fmt::format(
                "9. ⛔ LIMITE D'OUTILS EMAIL ATTEINTE: {}/{} appels Gmail/Outlook utilisés\n"
                "Plus aucun appel email autorisé. Conclus avec ce que tu sais déjà (done=true).\n",
                email_calls_used, max);
        } else {
            out += fmt::format("9. OUTILS EMAIL: {}/{} appels Gmail/Outlook — {} restant(s)\n", email_calls_used, max,
                               max - email_calls_used);
        }
    }
    return out;
}

// A trailing star makes the pattern a prefix: mail_* blocks mail_send, and a lone * blocks every
// tool. A star elsewhere is compared literally, and case matters.
bool matches_blocked(const std::string& tool, const std::vector<std::string>& blocked) {
    for (const auto& pattern : blocked) {
        if (!pattern.empty() && pattern.back() == '*') {
            if (tool.starts_with(pattern.substr(0, pattern.size() - 1))) return true;
        } else if (pattern == tool) {
            return true;
        }
    }
    return false;
}

// The first rule that matches supplies the message, so a blocked tool past the email limit is
// reported under the limit. Nothing is counted here, and without an agent only the block list is
// skipped.
std::optional<std::string> hard_rule_refusal(const std::string& tool, const Agent* agent,
                                             const SuccessCounts& successful_tools, int email_calls_used) {
    if (is_email_tool(tool) && email_calls_used >= EMAIL_TOOLS_MAX_PER_SESSION)
        return fmt::format(
            "Limite d'outils Gmail/Outlook pour cette commande ({} appels max). Conclus avec ce "
            "que tu sais déjà.",
            EMAIL_TOOLS_MAX_PER_SESSION);
    // One recorded success is enough to refuse a non-repeatable tool, whatever its parameters are
    // this time. An attempt that was not recorded as a success leaves it open to a retry.
    if (success_count(successful_tools, tool) > 0 && !is_repeatable_tool(tool)) {
        if (tool == "read_email")
            return std::string(
                "read_email déjà appelé une fois. Pour lire ou résumer plusieurs emails, utilise "
                "preview_emails([id1, id2, ...]) en un seul appel (max 4 IDs).");
        return fmt::format(
            "Action '{}' déjà effectuée avec succès. Vérifie si une nouvelle action est vraiment "
            "nécessaire.",
            tool);
    }
    if (agent && matches_blocked(tool, agent->blocked_tools))
        return fmt::format("Action bloquée : '{}' est interdit pour cet agent.", tool);
    return std::nullopt;
}

WritePolicy write_policy_for(const Agent& agent, const std::string& write_key) {
    WritePolicy policy{agent.write_mode, agent.max_writes};
    if (agent.mcp_permissions.is_object() && agent.mcp_permissions.contains(write_key)) {
        const Json& p = agent.mcp_permissions[write_key];
        if (p.is_object()) {
            // An entry replaces the agent's settings as a whole, starting from these defaults.
            // With max_writes 5 on the agent and an entry holding only write_mode "none", the
            // result is "none" with a limit of 1, not 5. A field of the wrong type also leaves its
            // default.
            policy.mode = "auto";
            policy.max_writes = 1;
            if (p.contains("write_mode") && p["write_mode"].is_string())
                policy.mode = p["write_mode"].get<std::string>();
            if (p.contains("max_writes") && p["max_writes"].is_number_integer())
                policy.max_writes = p["max_writes"].get<int>();
        }
    }
    return policy;
}

// Finds the first literal index in a script. In "inputs[i] = inputs[3]" the first marker has no
// digits and is passed over, so the result is 3.
std::optional<int> script_field_index(const std::string& script) {
    static const std::string marker = "inputs[";
    std::size_t pos = 0;
    while ((pos = script.find(marker, pos)) != std::string::npos) {
        std::size_t i = pos + marker.size();
        std::size_t start = i;
        while (i < script.size() && std::isdigit(static_cast<unsigned char>(script[i]))) ++i;
        // The bracket must follow the digits directly, and at most eight digits are accepted,
        // which keeps the value within a 32-bit int for atoi.
        if (i > start && i < script.size() && script[i] == ']' && i - start < 9)
            return std::atoi(script.substr(start, i - start).c_str());
        pos += marker.size();
    }
    return std::nullopt;
}

// Reduces a call to its tool name and one parameter, so detect_loop sees two calls as equal when
// only other parameters differ. The first key present in this fixed order wins: a call with url
// and text is identified by url. With none of these keys, the signature is the tool name alone.
std::string call_signature(const std::string& tool, const Json& params) {
    std::string sig = tool;
    if (!params.is_object()) return sig;
    auto has = [&](const char* key) { return params.contains(key); };
    auto cut = [&](const char* key, std::size_t n) { return utf8_truncate(value_text(params[key]), n); };
    if (has("url")) {
        sig += "|url=" + cut("url", 50);
    } else if (has("script_content")) {
        // The script text is left out, so two different scripts aimed at inputs[2] both give
        // |field=2. Without a literal index the field stays empty.
        sig += "|field=";
        if (auto index = script_field_index(value_text(params["script_content"]))) sig += std::to_string(*index);
    } else if (has("selector")) {
        sig += "|sel=" + cut("selector", 30);
    } else if (has("email_id")) {
        sig += "|email_id=" + cut("email_id", 40);
    } else if (has("email_ids")) {
        const Json& ids = params["email_ids"];
        sig += "|email_ids=";
        if (ids.is_array()) {
            std::string joined;
            // Only the first three ids count, so lists that differ from the fourth on share a
            // signature.
            for (std::size_t i = 0; i < ids.size() && i < 3; ++i) {
                if (i) joined += ",";
                joined += utf8_truncate(value_text(ids[i]), 20);
            }
            sig += joined;
        } else {
            sig += cut("email_ids", 40);
        }
    } else if (has("message_id")) {
        sig += "|message_id=" + cut("message_id", 40);
    } else if (has("id")) {
        sig += "|id=" + cut("id", 40);
    } else if (has("query")) {
        sig += "|q=" + cut("query", 40);
    } else if (has("text")) {
        sig += "|txt=" + cut("text", 20);
    }
    return sig;
}

// The current call is recorded before counting, so the one that brings the count to
// LOOP_REPEAT_THRESHOLD is itself stopped. Equal calls need not be consecutive, only within the
// last max_recent, which must be at least the threshold for a stop to occur.
std::optional<std::string> detect_loop(const std::string& tool, const Json& params, std::deque<std::string>& recent,
                                       std::size_t max_recent) {
    const std::string sig = call_signature(tool, params);
    recent.push_back(sig);
    while (recent.size() > max_recent) recent.pop_front();
    const auto count = std::count(recent.begin(), recent.end(), sig);
    if (count < LOOP_REPEAT_THRESHOLD) return std::nullopt;
    if (tool == "search_emails")
        return std::string(
            "Arrêté: tu as appelé search_emails avec les mêmes paramètres 3 fois. Synthétise avec "
            "les résultats déjà obtenus, ou conclus que l'email est introuvable.");
    if (tool == "preview_emails")
        return std::string(
            "Arrêté: les données preview sont déjà dans ton contexte. Utilise-les pour faire la "
            "synthèse sans rappeler l'outil.");
    return fmt::format(
        "Arrêté: {} répété {} fois avec les mêmes paramètres. Conclus avec ce que "
        "tu as.",
        tool, count);
}

// An object with n 2 and to "x" becomes "n=2, to=x", null gives an empty text, and other values
// are shown alone. The cut comes last, on the joined text, so it can fall inside a value.
std::string render_arguments(const Json& params, std::size_t max_chars) {
    std::string text;
    if (params.is_object()) {
        for (auto it = params.begin(); it != params.end(); ++it) {
            if (!text.empty()) text += ", ";
            text += it.key() + "=" + value_text(it.value());
        }
    } else if (!params.is_null()) {
        text = value_text(params);
    }
    return utf8_truncate(text, max_chars);
}

// The stem of the credentials file is taken as the account, but only when exactly one file
// qualifies. With none or several, GOOGLE_USER_EMAIL decides, and if that is unset or blank no
// account is returned.
std::optional<std::string> google_account(const std::string& credentials_dir) {
    std::error_code ec;
    std::vector<std::string> names;
    if (!credentials_dir.empty() && std::filesystem::is_directory(credentials_dir, ec)) {
        for (const auto& entry : std::filesystem::directory_iterator(credentials_dir, ec)) {
            const auto path = entry.path();
            if (path.extension() != ".json") continue;
            if (path.filename().string().find("placeholder") != std::string::npos) continue;
            names.push_back(path.stem().string());
        }
    }
    if (names.size() == 1) return names.front();
    if (const char* env = std::getenv("GOOGLE_USER_EMAIL")) {
        std::string value = trim(env);
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

bool is_safari_agent(const Agent* agent) { return agent && contains(agent->mcps, "applescript"); }

// Apart from Safari and memory, each block is put in front of the text so far, so the code runs in
// reverse of the reading order: Microsoft 365 restriction, Google account, duplicate rule, agent
// instructions, Safari, memory. Moving a block changes what the model reads first.
std::string build_initial_context(const Agent* agent, const InitialContextInputs& inputs) {
    std::string context;
    if (is_safari_agent(agent)) {
        context = "CONTEXTE SAFARI:\n" + inputs.safari_context +
                  "\n\nCONSIGNE: Remplis les champs UN PAR UN en utilisant leur index [0], [1], "
                  "[2]...\n";
    }
    if (!inputs.memory_text.empty()) context += "\n" + inputs.memory_hint + "\n\n" + inputs.memory_text + "\n";
    if (agent && !agent->system_prompt.empty())
        context = "INSTRUCTIONS AGENT (" + agent->name + "):\n" + agent->system_prompt + "\n\n" + context;
    if (agent && agent->write_mode != "none")
        context =
            "⚠️ RÈGLE ANTI-DOUBLON: Avant toute création, effectue TOUJOURS une recherche. Si "
            "l'enregistrement existe déjà, mets-le à jour au lieu de créer un doublon.\n\n" +
            context;
    if (agent && contains(agent->mcps, "google-workspace") && inputs.google_account)
        context = "ℹ️ COMPTE GOOGLE: " + *inputs.google_account +
                  " — utilise cet email pour le paramètre `user_google_email` de tous les outils "
                  "Google.\n\n" +
                  context;
    if (agent && contains(agent->mcps, "outlook-graph") && agent->mcp_services.is_object() &&
        agent->mcp_services.contains("outlook-graph") && agent->mcp_services["outlook-graph"].is_array() &&
        !agent->mcp_services["outlook-graph"].empty()) {
        static const std::vector<std::pair<std::string, std::string>> labels = {
            {"email", "Email (Outlook)"},
            {"calendar", "Calendrier"},
            {"teams", "Teams"},
            {"onedrive", "OneDrive / Excel Online"}};
        std::vector<std::string> listed;
        for (const auto& s : agent->mcp_services["outlook-graph"])
            if (s.is_string()) listed.push_back(s.get<std::string>());
        std::string enabled, disabled;
        for (const auto& [key, label] : labels) {
            // With email and teams listed, enabled becomes "Email (Outlook), Teams" and disabled
            // "Calendrier, OneDrive / Excel Online". Names without a label are ignored, and when
            // all four are listed no restriction is written.
            std::string& target = contains(listed, key) ? enabled : disabled;
            if (!target.empty()) target += ", ";
            target += label;
        }
        if (!disabled.empty())
            context = "⚠️ RESTRICTION MICROSOFT 365: Utilise UNIQUEMENT les services: " + enabled +
                      ". N'utilise PAS les outils liés à: " + disabled + ".\n\n" + context;
    }
    // The default only replaces a blank context and is not combined with other blocks, so an agent
    // whose write mode is not "none" does not receive it.
    if (trim(context).empty()) context = inputs.default_prompt;
    return context;
}

}  // namespace orbelo
