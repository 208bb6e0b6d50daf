#pragma once
// The tool delegation of the built-in mail connectors: one function tool per connector the
// registry lists, and each call run in process with the connector's stored sign-in token.
// Project scripts are the workspace's (workspace/projects/script_tools.hpp), which hands the
// connector calls on to this one; here a script call is refused.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/run/tool_delegation.hpp"
#include "mail/mail_core.hpp"

namespace orbelo::mail {

struct BuiltinConnector {
    std::string id;  // "orbelo-gmail"
    std::function<ConnectorDescription()> describe;
    std::function<ConnectorResult(const Json& inputs)> run;
};
// Gmail, then Outlook.
const std::vector<BuiltinConnector>& builtin_mail_connectors();

class MailToolDelegation : public ToolDelegation {
public:
    struct Hooks {
        // Whether the connector registry lists the id; throws when it cannot be read.
        std::function<bool(const std::string& id)> listed;
        // The connector's access token, or nothing.
        std::function<std::optional<std::string>(const std::string& id)> load_token;
    };
    explicit MailToolDelegation(Hooks hooks, std::vector<BuiltinConnector> connectors = builtin_mail_connectors());

    std::vector<ToolSchema> connector_tools() override;
    ToolResult execute(const std::string& tool_name, const Json& arguments) override;
    ToolResult execute_connector(const std::string& short_id, const Json& arguments) override;
    ToolResult execute_script(const Project& project, const Json& arguments) override;

private:
    Hooks hooks_;
    std::vector<BuiltinConnector> connectors_;
};

// Over the process's connector registry and token stores.
std::unique_ptr<ToolDelegation> make_mail_tool_delegation();
// has_valid_gmail_token / has_valid_ms365_token by connector id; false for any other id.
bool builtin_connector_token_valid(const std::string& connector_id);

}  // namespace orbelo::mail
