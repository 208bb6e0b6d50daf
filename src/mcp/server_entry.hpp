#pragma once
#include <string>
#include <vector>

namespace orbelo {

// The program's own MCP servers over standard input and output. argv[0] is the server's name.
void run_system_mcp_server(const std::vector<std::string>& argv);
void run_kadrel_mcp_server(const std::vector<std::string>& argv);

}  // namespace orbelo
