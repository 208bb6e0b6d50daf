/*
 * Offers the built-in mail connectors as function tools and runs their calls in process.
 * connector_tools builds a schema for a connector the listed hook accepts; execute takes the tool
 * name apart again and hands a connector call to execute_connector, which loads the token, merges
 * the arguments, runs the connector and turns its ConnectorResult into a ToolResult. Standard
 * exceptions from the token hook or from run end as failed results instead of reaching the caller.
 * The short id ties both directions together: the tool "connector_gmail" stands for the connector
 * "orbelo-gmail".
 */
#include "mail/mail_delegation.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "connectors/mcp_registry.hpp"
#include "connectors/token_stores.hpp"
#include "mail/gmail/gmail_adapter.hpp"
#include "mail/outlook/outlook_adapter.hpp"

namespace orbelo::mail {

namespace {

auto logger() { return get_logger("mail"); }

// Raises a first letter in a to z only, so "gmail" is shown as "Gmail"; an accented first letter
// stays as it is.
std::string capitalised(const std::string& s) {
    if (s.empty()) return s;
    std::string out = s;
    if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

ToolResult failure(std::string error) {
    ToolResult r;
    r.ok = false;
    r.error = std::move(error);
    return r;
}

}  // namespace

// The ids are matched as text in load_token and builtin_connector_token_valid too, so a connector
// added here needs its branch in both.
const std::vector<BuiltinConnector>& builtin_mail_connectors() {
    static const std::vector<BuiltinConnector> list{
        {"orbelo-gmail", gmail_describe, [](const Json& in) { return gmail_run(in); }},
        {"orbelo-outlook", outlook_describe, [](const Json& in) { return outlook_run(in); }},
    };
    return list;
}

MailToolDelegation::MailToolDelegation(Hooks hooks, std::vector<BuiltinConnector> connectors)
    : hooks_(std::move(hooks)), connectors_(std::move(connectors)) {}

std::vector<ToolSchema> MailToolDelegation::connector_tools() {
    std::vector<ToolSchema> tools;
    try {
        for (const auto& c : connectors_) {
            // Without a listed hook no connector is offered. A hook that throws lands in the outer
            // catch, which drops the tools already built as well.
            if (!hooks_.listed || !hooks_.listed(c.id)) continue;
            ConnectorDescription d;
            // A failing description costs only its own connector; the loop goes on with the next.
            try {
                d = c.describe();
            } catch (const std::exception& e) {
                logger()->warn("Connecteur {} sans outil, description impossible: {}", c.id, e.what());
                continue;
            }
            // The action list goes out twice: as "name: description" pairs joined by "; " for the
            // model to read, and as the enum that names the accepted values.
            std::string actions;
            Json names = Json::array();
            for (const auto& spec : action_specs()) {
                actions += (actions.empty() ? "" : "; ") + spec.name + ": " + spec.description;
                names.push_back(spec.name);
            }
            ToolSchema t;
            // Cuts the seven characters of "orbelo-", so "orbelo-gmail" gives "connector_gmail";
            // execute_connector puts the same prefix back, and ids have to start with it.
            t.name = "connector_" + c.id.substr(7);
            t.description = d.description + " Actions disponibles — " + actions;
            t.parameters = Json{
                {"type", "object"},
                {"properties",
                 {{"action", {{"type", "string"}, {"description", "Nom de l'action a executer"}, {"enum", names}}},
                  {"params", {{"type", "object"}, {"description", "Parametres specifiques a l'action (optionnel)"}}}}},
                {"required", Json::array({"action"})}};
            tools.push_back(std::move(t));
        }
    } catch (const std::exception& e) {
        logger()->warn("Outils des connecteurs mail indisponibles: {}", e.what());
        return {};
    }
    return tools;
}

ToolResult MailToolDelegation::execute(const std::string& tool_name, const Json& arguments) {
    const std::string connector = "connector_";
    // rfind from position 0 matches only at the start of the name; "connector_gmail" passes
    // "gmail" on.
    if (tool_name.rfind(connector, 0) == 0) return execute_connector(tool_name.substr(connector.size()), arguments);
    if (tool_name.rfind("script_", 0) == 0) return failure("Script introuvable pour ce projet");
    return failure("Outil inconnu : " + tool_name);
}

ToolResult MailToolDelegation::execute_connector(const std::string& short_id, const Json& arguments) {
    const std::string id = "orbelo-" + short_id;
    const BuiltinConnector* c = nullptr;
    // There is no break, so of two connectors with the same id the later one is taken.
    for (const auto& each : connectors_)
        if (each.id == id) c = &each;
    if (!c) return failure("Connecteur inconnu : '" + short_id + "'");
    std::optional<std::string> token;
    // A token that cannot be read is treated like one that was never stored: the cause goes to the
    // log and the user is asked to connect the account.
    try {
        if (hooks_.load_token) token = hooks_.load_token(id);
    } catch (const std::exception& e) {
        logger()->warn("Token du connecteur {} illisible: {}", id, e.what());
        token.reset();
    }
    const std::string Short = capitalised(short_id);
    if (!token || token->empty())
        return failure("Token " + Short + " indisponible. Connectez votre compte dans Connexions → " + Short + ".");
    // The action's parameters from `params`, then those the model put beside `action`; the
    // token and the action are set last, so that no input of the model can replace them.
    const Json args = arguments.is_object() ? arguments : Json::object();
    // Both keys are present from the start, so the second loop skips a "_token" placed beside
    // `action`; one inside `params` does get written and is replaced after the loops.
    Json inputs{{"_token", *token}, {"action", ""}};
    if (args.contains("params") && args["params"].is_object())
        for (const auto& [k, v] : args["params"].items()) inputs[k] = v;
    // On a clash `params` wins: with {"params": {"a": 1}, "a": 2, "b": 3} the connector receives a
    // = 1 and b = 3.
    for (const auto& [k, v] : args.items())
        if (k != "params" && k != "action" && !inputs.contains(k)) inputs[k] = v;
    inputs["_token"] = *token;
    // A missing or non-string action becomes the empty string, and its name is not checked against
    // action_specs here.
    inputs["action"] = args.contains("action") && args["action"].is_string() ? args["action"] : Json("");
    ConnectorResult result;
    try {
        result = c->run(inputs);
    } catch (const std::exception& e) {
        return failure("Erreur " + short_id + ": " + e.what());
    }
    // For a failed run the spoken text serves as the error message.
    if (!result.ok) return failure(result.vocal.empty() ? "Erreur inconnue" : result.vocal);
    ToolResult r;
    r.ok = true;
    r.content = result.vocal;
    // Null data becomes an empty object, so raw is not null after a successful run.
    r.raw = result.data.is_null() ? Json::object() : result.data;
    if (r.raw.is_object() && r.raw.contains("suggested_actions") && r.raw["suggested_actions"].is_array() &&
        !r.raw["suggested_actions"].empty()) {
        r.content += "\n\nActions suggérees :";
        int n = 0;
        for (const auto& s : r.raw["suggested_actions"]) {
            // The counter is compared before it grows, so the fourth entry ends the loop: five
            // suggestions give the first three.
            if (n++ == 3) break;
            std::string label = s.is_object() && s.contains("label") && s["label"].is_string()
                                    ? s["label"].get<std::string>()
                                    : std::string();
            r.content += "\n- " + label;
        }
    }
    return r;
}

// execute answers "script_" names with this same text itself and does not come through here.
ToolResult MailToolDelegation::execute_script(const Project&, const Json&) {
    return failure("Script introuvable pour ce projet");
}

std::unique_ptr<ToolDelegation> make_mail_tool_delegation() {
    MailToolDelegation::Hooks hooks;
    // Registry and token stores are asked on each call, not when the delegation is made, so an
    // account connected later needs no new delegation.
    hooks.listed = [](const std::string& id) { return get_mcp_registry().get_mcp(id).has_value(); };
    hooks.load_token = [](const std::string& id) -> std::optional<std::string> {
        if (id == "orbelo-gmail") return load_gmail_token();
        if (id == "orbelo-outlook") return load_ms365_token();
        return std::nullopt;
    };
    return std::make_unique<MailToolDelegation>(std::move(hooks));
}

bool builtin_connector_token_valid(const std::string& connector_id) {
    if (connector_id == "orbelo-gmail") return has_valid_gmail_token();
    if (connector_id == "orbelo-outlook") return has_valid_ms365_token();
    return false;
}

}  // namespace orbelo::mail
