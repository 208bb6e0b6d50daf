#include "mcp/server_entry.hpp"

namespace orbelo {

void run_system_mcp_server(const std::vector<std::string>&) {}
void run_kadrel_mcp_server(const std::vector<std::string>&) {}

}  // namespace orbelo
