/*
 * Exercises the checks on connector data sent by a user: command, arguments, environment variables
 * and custom parameters. Each validator returns a verdict with a message, which is empty on
 * acceptance and compared word for word on refusal. The parameter check applies the argument and
 * variable rules to the parts of a parameter that end up in those places, so a change to one of
 * these rules shows in several tests.
 */
#include "connectors/mcp_input_rules.hpp"

#include <gtest/gtest.h>

#include "connectors/mcp_config.hpp"
#include "core/config/api_keys.hpp"

namespace orbelo {
namespace {

// One row of the table below; "what" is printed on failure to tell which row broke.
struct CommandCase {
    const char* what;
    std::string command;
    Json args;
    bool ok;
    std::string message;
};

TEST(McpInputRules, CommandAndArguments) {
    // The allowed names appear in the refusal message in this sorted order, so adding a program
    // means changing this text as well.
    const std::string allowed = "dotnet, node, npx, python, python3, uv, uvx";
    // The command must equal an allowed name exactly. "/tmp/evil/node" is refused here, although
    // check_launch_command looks at the last part of a path and accepts such forms; an empty
    // command is refused here too. Arguments that are not strings are checked in their JSON text:
    // 8080 passes, while {"k":"a;b"} fails because of its semicolon. The NUL rows give the length
    // 3 explicitly, since a plain literal would end at the NUL.
    const std::vector<CommandCase> cases = {
        {"npx package", "npx", Json::array({"-y", "@modelcontextprotocol/server-memory"}), true, ""},
        {"no arguments", "uvx", nullptr, true, ""},
        {"shell", "bash", Json::array({"-c", "id"}), false, "Commande non autorisee: bash. Autorisees: " + allowed},
        {"path to an allowed name", "/tmp/evil/node", Json::array(), false,
         "Commande non autorisee: /tmp/evil/node. Autorisees: " + allowed},
        {"empty command", "", Json::array(), false, "Commande non autorisee: . Autorisees: " + allowed},
        {"semicolon", "node", Json::array({"server.js", "a;rm -rf ~"}), false,
         "Argument invalide (caracteres interdits): a;rm -rf ~"},
        {"pipe", "python3", Json::array({"x|y"}), false, "Argument invalide (caracteres interdits): x|y"},
        {"dollar", "npx", Json::array({"$HOME"}), false, "Argument invalide (caracteres interdits): $HOME"},
        {"backtick", "npx", Json::array({"`id`"}), false, "Argument invalide (caracteres interdits): `id`"},
        {"ampersand", "npx", Json::array({"a&b"}), false, "Argument invalide (caracteres interdits): a&b"},
        {"line feed", "npx", Json::array({"a\nb"}), false, "Argument invalide (caracteres interdits): a\nb"},
        {"carriage return", "npx", Json::array({"a\rb"}), false, "Argument invalide (caracteres interdits): a\rb"},
        {"NUL", "npx", Json::array({std::string("a\0b", 3)}), false,
         "Argument invalide (caracteres interdits): " + std::string("a\0b", 3)},
        {"number argument taken as text", "node", Json::array({"s.js", 8080}), true, ""},
        {"object argument taken as text", "node", Json::array({Json{{"k", "a;b"}}}), false,
         "Argument invalide (caracteres interdits): {\"k\":\"a;b\"}"},
        {"args not a list", "node", Json("a;b"), false, "args doit etre une liste"},
    };
    for (const auto& c : cases) {
        // A null args value counts as no arguments, but a value of another kind than a list is
        // refused before its content is looked at.
        auto [ok, message] = _validate_mcp_command(c.command, c.args);
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
    }
}

// The rule on arguments alone gives the verdict of the whole rule for an allowed command.
TEST(McpInputRules, ArgumentsAloneFollowTheSameRule) {
    // "npx" is an allowed name, so the arguments alone decide the result on the right. The whole
    // pair is compared, message included, over null, lists, a string and an object.
    for (const Json& args : {Json(nullptr), Json::array(), Json("-y x"), Json::array({"-y", "a;b"}),
                             Json::array({"s.js", 8080}), Json::array({Json{{"k", "a|b"}}}), Json::object()})
        EXPECT_EQ(_validate_mcp_args(args), _validate_mcp_command("npx", args)) << args.dump();
}

TEST(McpInputRules, EnvironmentVariables) {
    struct Case {
        const char* what;
        Json env;
        bool ok;
        std::string message;
    };
    // A name starts with a letter or an underscore and goes on with letters, digits or
    // underscores. Its value may be empty but must be a string: the number 8080 is refused here,
    // whereas the argument check takes it as text. The name comparison ignores case, hence the
    // refusal of "path".
    const std::vector<Case> cases = {
        {"ordinary names", Json{{"GITHUB_TOKEN", "x"}, {"_private1", ""}}, true, ""},
        {"empty object", Json::object(), true, ""},
        {"not an object", Json::array({"A=1"}), false, "env doit etre un dictionnaire"},
        {"string", Json("A=1"), false, "env doit etre un dictionnaire"},
        {"digit first", Json{{"1ABC", "x"}}, false, "Nom de variable invalide: 1ABC"},
        {"path traversal in name", Json{{"../X", "x"}}, false, "Nom de variable invalide: ../X"},
        {"equals in name", Json{{"A=B", "x"}}, false, "Nom de variable invalide: A=B"},
        {"empty name", Json{{"", "x"}}, false, "Nom de variable invalide: "},
        {"lower-case path", Json{{"path", "/tmp"}}, false, "Variable systeme interdite: path"},
        {"number value", Json{{"PORT", 8080}}, false, "Valeur de PORT doit etre une chaine"},
        {"null value", Json{{"PORT", nullptr}}, false, "Valeur de PORT doit etre une chaine"},
    };
    for (const auto& c : cases) {
        auto [ok, message] = _validate_env_vars(c.env);
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
    }
    // Every variable that changes how a child loads its code, in any case, is refused.
    for (const char* name : {"HOME", "PATH", "USER", "SHELL", "LD_PRELOAD", "PYTHONPATH", "LD_LIBRARY_PATH",
                             "DYLD_LIBRARY_PATH", "NODE_OPTIONS", "PYTHONSTARTUP", "PYTHONHOME", "LD_AUDIT",
                             "DYLD_INSERT_LIBRARIES", "BASH_ENV", "node_options", "Ld_Preload"}) {
        // The harmless OK_VAR comes first, so the check has to go on past a good entry to find the
        // bad one.
        auto [ok, message] = _validate_env_vars(Json{{"OK_VAR", "1"}, {name, "x"}});
        EXPECT_FALSE(ok) << name;
        // The message repeats the name as the user typed it, not its upper-case form.
        EXPECT_EQ(message, std::string("Variable systeme interdite: ") + name);
    }
}

// The loop runs over the shared list itself, so a name added there is covered without touching
// this test. An empty return from check_custom_env_var means the name is accepted.
TEST(McpInputRules, ChildControlListIsSharedWithTheKeyStore) {
    // A user-added API-key provider may not claim a variable a connector may not set.
    for (auto name : CHILD_CONTROL_ENV_VARS) EXPECT_FALSE(check_custom_env_var(name).empty()) << name;
}

TEST(McpInputRules, CustomParameters) {
    struct Case {
        const char* what;
        Json params;
        bool ok;
        std::string message;
    };
    // Where the value goes decides how strict the check is. "s;e|c" is fine for an environment
    // variable, but "x|y" is refused once a flag puts it on the command line. A masked password
    // passes, because it means that the stored value is to be kept. The variable name is checked
    // even when no value comes with it.
    const std::vector<Case> cases = {
        {"none", nullptr, true, ""},
        {"ordinary", Json::array({{{"env_var", "API_TOKEN"}, {"type", "password"}, {"value", "s;e|c"}}}), true, ""},
        {"flag and value", Json::array({{{"args_inject", "--token"}, {"value", "abc"}}}), true, ""},
        {"masked password left alone",
         Json::array({{{"args_inject", "--key"}, {"type", "password"}, {"value", MASKED_SECRET}}}), true, ""},
        {"blocked variable", Json::array({{{"env_var", "NODE_OPTIONS"}, {"value", "--require x"}}}), false,
         "Variable systeme interdite: NODE_OPTIONS"},
        {"bad variable name", Json::array({{{"env_var", "A B"}}}), false, "Nom de variable invalide: A B"},
        {"flag with a semicolon", Json::array({{{"args_inject", "--a;b"}, {"value", "x"}}}), false,
         "Argument invalide (caracteres interdits): --a;b"},
        {"injected value with a pipe", Json::array({{{"args_inject", "--a"}, {"value", "x|y"}}}), false,
         "Argument invalide (caracteres interdits): x|y"},
        {"not a list", Json::object(), false, "custom_params doit etre une liste"},
        {"element not an object", Json::array({"x"}), false, "Parametre personnalise invalide"},
    };
    for (const auto& c : cases) {
        // Null means no parameters and is accepted; an empty object is not a list and is refused.
        auto [ok, message] = _validate_custom_params(c.params);
        EXPECT_EQ(ok, c.ok) << c.what;
        EXPECT_EQ(message, c.message) << c.what;
    }
}

}  // namespace
}  // namespace orbelo
