#pragma once
// Paths of the npm MCP servers of tests/peers and a helper that writes a client configuration.
#include <filesystem>
#include <string>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace orbelo::test {

inline std::filesystem::path peers_dir() {
    return std::filesystem::path(ORBELO_SOURCE_DIR) / "tests" / "peers";
}
inline std::string everything_script() {
    return (peers_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string();
}
inline std::string memory_server_script() {
    return (peers_dir() / "node_modules/@modelcontextprotocol/server-memory/dist/index.js").string();
}
inline std::string test_server_script() { return (peers_dir() / "mcp_test_server.mjs").string(); }

inline Json stdio_entry(const std::vector<std::string>& args, const Json& env = Json::object()) {
    Json e = {{"command", "node"}, {"args", args}, {"type", "stdio"}, {"description", ""}};
    if (!env.empty()) e["env"] = env;
    return e;
}

}  // namespace orbelo::test
