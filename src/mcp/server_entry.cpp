/*
 * Forwards each server's command line to that server's own run function, so callers need neither
 * server's header.
 */
#include "mcp/server_entry.hpp"

#include "mcp/kadrel/kadrel_server.hpp"
#include "mcp/system/system_server.hpp"

namespace orbelo {

void run_system_mcp_server(const std::vector<std::string>& argv) { system_mcp::run_system_mcp(argv); }
void run_kadrel_mcp_server(const std::vector<std::string>& argv) { kadrel_mcp::run_kadrel_mcp(argv); }

}  // namespace orbelo
