/*
 * Adapts an MCPClient to the ToolHost interface, so that code holding a ToolHost can start
 * servers, describe tools and run them without depending on the client. Calls go straight to the
 * shared client, and the host keeps no state of its own. Only the tool annotations are converted,
 * from raw JSON to ToolHints.
 */
#include "agents/run/agent_runner.hpp"

namespace orbelo {

namespace {

class McpToolHost final : public ToolHost {
public:
    explicit McpToolHost(std::shared_ptr<MCPClient> client) : client_(std::move(client)) {}
    Result<EnsureServersResult> ensure_servers(const std::vector<std::string>& ids) override {
        return client_->ensure_servers(ids);
    }
    Result<EnsureServersResult> ensure_servers(const std::vector<std::string>& ids,
                                               const std::function<bool()>& should_stop) override {
        return client_->ensure_servers(ids, should_stop);
    }
    std::map<std::string, std::string> last_failure_reasons() const override { return client_->last_failure_reasons(); }
    std::vector<std::string> connected_servers() const override { return client_->connected_servers(); }
    std::string tools_description(const std::vector<std::string>& servers, const std::vector<std::string>& blocked,
                                  const std::vector<std::string>& allowed) const override {
        return client_->get_tools_description(servers, blocked, allowed);
    }
    std::optional<std::string> tool_server(const std::string& tool,
                                           const std::vector<std::string>& servers) const override {
        return client_->get_tool_server(tool, servers);
    }
    // A hint is set only when the annotation is a real boolean. A missing or mistyped one stays
    // unset, which is_write_tool treats differently from false: it then falls back to the tool's
    // name.
    ToolHints tool_hints(const std::string& tool, const std::vector<std::string>& servers) const override {
        ToolHints hints;
        const Json a = client_->get_tool_annotations(tool, servers);
        if (!a.is_object()) return hints;
        if (auto it = a.find("readOnlyHint"); it != a.end() && it->is_boolean()) hints.read_only = it->get<bool>();
        if (auto it = a.find("destructiveHint"); it != a.end() && it->is_boolean()) hints.destructive = it->get<bool>();
        return hints;
    }
    Result<std::string> execute_tool(const std::string& tool, const Json& params,
                                     const std::vector<std::string>& servers) override {
        return client_->execute_tool(tool, params, std::nullopt, servers);
    }
    Result<std::string> execute_tool(const std::string& tool, const Json& params,
                                     const std::vector<std::string>& servers,
                                     const std::function<bool()>& should_stop) override {
        return client_->execute_tool(tool, params, std::nullopt, servers, should_stop);
    }

private:
    std::shared_ptr<MCPClient> client_;
};

}  // namespace

// A null client gives a null host, so callers must test the result. The check is needed here
// because every method of the host dereferences client_ without testing it.
std::shared_ptr<ToolHost> mcp_tool_host(std::shared_ptr<MCPClient> client) {
    if (!client) return nullptr;
    return std::make_shared<McpToolHost>(std::move(client));
}

}  // namespace orbelo
