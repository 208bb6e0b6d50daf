/*
 * Checks what a user supplies for a local connector: command, arguments, environment variables and
 * custom parameters. Each public check answers (accepted, French message) and stops at the first
 * refusal, so the message names a single problem. Two private helpers hold the rules for one
 * argument and one variable name, and the public checks apply them to whole lists and objects.
 * Nothing here changes its input or keeps state.
 */
#include "connectors/mcp_input_rules.hpp"

#include <algorithm>
#include <vector>

#include "connectors/mcp_config.hpp"
#include "core/config/api_keys.hpp"

namespace orbelo {

namespace {

// Plain ASCII ranges keep the answer independent of the locale: "_KEY1" passes, "1KEY" and "CLÉ"
// do not.
bool valid_var_name(std::string_view n) {
    auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (n.empty() || !letter(n[0])) return false;
    return std::all_of(n.begin() + 1, n.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Lets a number or boolean be checked as the text it would become: 8080 is checked as "8080".
std::string as_text(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

InputCheck check_argument(const std::string& arg) {
    if (arg.find_first_of(FORBIDDEN_ARG_CHARS) != std::string::npos)
        return {false, "Argument invalide (caracteres interdits): " + arg};
    return {true, {}};
}

InputCheck check_var_name(const std::string& name) {
    if (!valid_var_name(name)) return {false, "Nom de variable invalide: " + name};
    // Compared in upper case, so a reserved name written in small letters is refused too.
    if (is_child_control_env_var(upper(name))) return {false, "Variable systeme interdite: " + name};
    return {true, {}};
}

}  // namespace

InputCheck _validate_mcp_command(std::string_view command, const Json& args) {
    // An exact comparison: "node" passes, while "/usr/bin/node" and "node.exe" are refused.
    if (std::find(ALLOWED_MCP_COMMANDS.begin(), ALLOWED_MCP_COMMANDS.end(), command) == ALLOWED_MCP_COMMANDS.end()) {
        std::vector<std::string> sorted(ALLOWED_MCP_COMMANDS.begin(), ALLOWED_MCP_COMMANDS.end());
        std::sort(sorted.begin(), sorted.end());
        std::string list;
        for (const auto& c : sorted) list += (list.empty() ? "" : ", ") + c;
        return {false, "Commande non autorisee: " + std::string(command) + ". Autorisees: " + list};
    }
    return _validate_mcp_args(args);
}

InputCheck _validate_mcp_args(const Json& args) {
    if (args.is_null()) return {true, {}};
    if (!args.is_array()) return {false, "args doit etre une liste"};
    for (const auto& a : args)
        if (auto r = check_argument(as_text(a)); !r.first) return r;
    return {true, {}};
}

InputCheck _validate_env_vars(const Json& env) {
    // Unlike the argument list, null is refused here: the caller must send at least an empty
    // object.
    if (!env.is_object()) return {false, "env doit etre un dictionnaire"};
    for (const auto& [name, value] : env.items()) {
        if (auto r = check_var_name(name); !r.first) return r;
        if (!value.is_string()) return {false, "Valeur de " + name + " doit etre une chaine"};
    }
    return {true, {}};
}

InputCheck _validate_custom_params(const Json& params) {
    if (params.is_null()) return {true, {}};
    if (!params.is_array()) return {false, "custom_params doit etre une liste"};
    for (const auto& p : params) {
        if (!p.is_object()) return {false, "Parametre personnalise invalide"};
        // An absent, null or empty name means the parameter sets no variable.
        if (auto it = p.find("env_var"); it != p.end() && !it->is_null()) {
            if (!it->is_string()) return {false, "Nom de variable invalide: " + it->dump()};
            if (!it->get<std::string>().empty())
                if (auto r = check_var_name(it->get<std::string>()); !r.first) return r;
        }
        auto inject = p.find("args_inject");
        // Without a flag the value never reaches the command line, so the argument characters are
        // not checked in it.
        if (inject == p.end() || inject->is_null()) continue;
        if (auto r = check_argument(as_text(*inject)); !r.first) return r;
        if (auto v = p.find("value"); v != p.end() && !v->is_null()) {
            std::string value = as_text(*v);
            if (value == MASKED_SECRET) continue;
            if (auto r = check_argument(value); !r.first) return r;
        }
    }
    return {true, {}};
}

}  // namespace orbelo
