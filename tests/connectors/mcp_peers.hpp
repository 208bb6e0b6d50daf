#pragma once
// Paths of the npm MCP servers of tests/peers, a helper that writes a client configuration and
// one that starts a streamable-HTTP peer on a free loopback port.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace orbelo::test {

inline std::filesystem::path peers_dir() { return std::filesystem::path(ORBELO_SOURCE_DIR) / "tests" / "peers"; }
inline std::string everything_script() {
    return (peers_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}
inline std::string memory_server_script() {
    return (peers_dir() / "node_modules/@modelcontextprotocol/server-memory/dist/index.js").string();
}
inline std::string test_server_script() { return (peers_dir() / "mcp_test_server.mjs").string(); }

inline std::string session_server_script() { return (peers_dir() / "mcp_session_server.mjs").string(); }

// A node MCP server over streamable HTTP that prints "PORT <n>" once listening; stopped when
// dropped. port 0: it did not come up.
struct HttpPeer {
    std::unique_ptr<ChildProcess> child;
    int port = 0;
    HttpPeer() = default;
    HttpPeer(HttpPeer&&) = default;
    HttpPeer& operator=(HttpPeer&&) = default;
    ~HttpPeer() {
        if (child) child->stop(PROCESS_KILL_GRACE);
    }
    std::string url(const std::string& path = "/mcp") const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
};

inline HttpPeer start_http_peer(const std::string& script, const std::vector<std::string>& args,
                                const std::map<std::string, std::string>& env = {}) {
    HttpPeer p;
    ProcessOptions o;
    o.argv = {"node", script};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    auto base = base_child_environment();
    for (const auto& [k, v] : env) base[k] = v;
    o.env = base;
    o.cwd = peers_dir();
    o.stderr_mode = OutputMode::inherit;
    auto c = ChildProcess::spawn(o);
    if (!c) return p;
    p.child = std::move(*c);
    auto line = p.child->read_line(std::chrono::seconds(30));
    if (line && line->starts_with("PORT ")) p.port = std::stoi(line->substr(5));
    return p;
}

inline Json stdio_entry(const std::vector<std::string>& args, const Json& env = Json::object()) {
    Json e = {{"command", "node"}, {"args", args}, {"type", "stdio"}, {"description", ""}};
    if (!env.empty()) e["env"] = env;
    return e;
}

}  // namespace orbelo::test
